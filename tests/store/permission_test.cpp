// Permission check: the decision table, level comparisons, and refusal of
// missing, untagged or unterminated security data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "krghost.h"
#include "store/store.h"

namespace {

// Builds the caller's side of a check, tagged and with checking on unless told otherwise; key()
// builds the other side, and proprut_check_permission weighs the two. Names must stay below 64
// bytes, since strcpy does not look at the field's size, and the zeroed struct clears the bytes
// behind them.
secctx caller(const char *user, const char *group, u32 checking = 1, u32 privileged = 0) {
  secctx s{};
  u_set_tag(&s, PROPR_SECCTX_TAG);
  std::strcpy(s.secctx_username, user);
  std::strcpy(s.secctx_groupname, group);
  s.secctx_checking = checking;
  s.secctx_privileged = privileged;
  return s;
}

// The levels come first in make_sec and the names last, the reverse of the order here.
sec_attr key(const char *owner, const char *group, u32 u, u32 g, u32 o) {
  return krghost::make_sec(u, g, o, owner, group);
}

class Permission : public ::testing::Test {
 protected:
  // The identity table and the injected faults are global to the process, so they are reset both
  // before and after each test. Carol is the only member, which lets a test reach the group class
  // through the identity service.
  void SetUp() override {
    krg_iddb_clear();
    krg_iddb_add("carol", "dba");
    krg_fault_reset();
  }
  void TearDown() override {
    krg_iddb_clear();
    krg_fault_reset();
  }
  // make_unique value-initialises the handle, so it starts zeroed, and no test here opens a store.
  std::unique_ptr<proprhandle> handle = std::make_unique<proprhandle>();
};

// The first class that fits the caller settles the result, even when a later one would grant more:
// owner, then primary group, then membership, then other. Bob in dba is refused SET_KEY because
// groupperm is READ, although userperm and otherperm are ALL_ACCESS.
TEST_F(Permission, FirstMatchingClassDecides) {
  struct Case {
    const char *what;
    secctx who;
    sec_attr attr;
    u32 required, rc;
  } cases[] = {
      {"checking off grants anything", caller("eve", "x", 0), key("root", "dba", 0, 0, 0), 1000, 0},
      {"privileged grants", caller("eve", "x", 1, 1), key("root", "dba", 0, 0, 0), ALL_ACCESS, 0},
      {"owner within userperm", caller("root", "x"), key("root", "dba", READ, 0, 0), READ, 0},
      {"owner judged by userperm alone", caller("root", "dba"),
       key("root", "dba", READ, ALL_ACCESS, ALL_ACCESS), SET_KEY, 5},
      {"primary group by groupperm", caller("bob", "dba"), key("root", "dba", 0, WRITE, 0), WRITE,
       0},
      {"primary group not by otherperm", caller("bob", "dba"),
       key("root", "dba", ALL_ACCESS, READ, ALL_ACCESS), SET_KEY, 5},
      {"member through identity service", caller("carol", "users"),
       key("root", "dba", 0, DELETE_KEY, 0), DELETE_KEY, 0},
      {"member judged by groupperm", caller("carol", "users"),
       key("root", "dba", 0, READ, ALL_ACCESS), WRITE, 5},
      {"other by otherperm", caller("dave", "users"), key("root", "dba", 0, ALL_ACCESS, QUERY_KEY),
       QUERY_KEY, 0},
      {"other denied", caller("dave", "users"), key("root", "dba", ALL_ACCESS, ALL_ACCESS, READ),
       SET_KEY, 5},
      {"NONE always granted", caller("dave", "users"), key("root", "dba", 0, 0, 0), NONE, 0},
      {"names are case-sensitive", caller("ROOT", "DBA"),
       key("root", "dba", ALL_ACCESS, ALL_ACCESS, 0), QUERY_KEY, 5},
      {"empty group matches empty primary", caller("bob", ""), key("root", "", 0, READ, 0), READ,
       0},
      {"empty group no match", caller("bob", "users"), key("root", "", 0, READ, 0), READ, 5},
      {"level between names", caller("root", "x"), key("root", "", 10, 0, 0), SET_KEY, 0},
      {"level between names, above", caller("root", "x"), key("root", "", 10, 0, 0), CREATE_LINK,
       5},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proprut_check_permission(handle.get(), &c.who, &c.attr, c.required), c.rc);
  }
}

// Levels are ordered numbers, not bit sets, so a higher grant covers every lower request. The
// caller is the owner and the other two levels are 0, which leaves userperm alone to decide all
// 100 pairs.
TEST_F(Permission, LevelsCompareAsNumbers) {
  const u32 levels[] = {NONE,        QUERY_KEY,      ENUMERATE_SUB_KEYS, READ,  SET_KEY,
                        CREATE_LINK, CREATE_SUB_KEY, DELETE_KEY,         WRITE, ALL_ACCESS};
  secctx who = caller("root", "x");
  for (u32 granted : levels) {
    sec_attr attr = key("root", "", granted, 0, 0);
    for (u32 required : levels)
      EXPECT_EQ(proprut_check_permission(handle.get(), &who, &attr, required),
                required <= granted ? 0u : 5u)
          << "granted " << granted << " required " << required;
  }
}

TEST_F(Permission, IdentityServiceFailureCountsAsNonMember) {
  secctx who = caller("carol", "users");
  // With NONE for others, losing the membership turns into a refusal; a higher level there would
  // hide the failed lookup.
  sec_attr attr = key("root", "dba", 0, ALL_ACCESS, NONE);
  // The fault strikes the first lookup only, so the second call finds carol in dba and is granted.
  krg_fault_add("scls_iddb_has_privgrp_by_name", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(proprut_check_permission(handle.get(), &who, &attr, QUERY_KEY), 5u);
  EXPECT_EQ(proprut_check_permission(handle.get(), &who, &attr, QUERY_KEY), 0u);
}

// The caller owns the key and holds ALL_ACCESS, so a refusal below can only come from the damaged
// argument. A null handle gives 26, while missing or malformed security gives 5, the same code as
// a denial.
TEST_F(Permission, MissingOrMalformedSecurityIsRefused) {
  sec_attr attr = key("root", "dba", ALL_ACCESS, ALL_ACCESS, ALL_ACCESS);
  secctx good = caller("root", "dba");
  EXPECT_EQ(proprut_check_permission(nullptr, &good, &attr, 1), 26u);
  EXPECT_EQ(proprut_check_permission(handle.get(), nullptr, &attr, 1), 5u);
  EXPECT_EQ(proprut_check_permission(handle.get(), &good, nullptr, 1), 5u);

  secctx untagged = good;
  std::memcpy(untagged.secctx_tag, "PROP KEY", 8);
  EXPECT_EQ(proprut_check_permission(handle.get(), &untagged, &attr, 1), 5u);

  // 64-byte names without a NUL are refused before they are read as text.
  secctx long_user = good;
  // Fills the whole field, so no byte is left for the NUL.
  std::memset(long_user.secctx_username, 'u', 64);
  EXPECT_EQ(proprut_check_permission(handle.get(), &long_user, &attr, 1), 5u);
  secctx long_group = good;
  std::memset(long_group.secctx_groupname, 'g', 64);
  EXPECT_EQ(proprut_check_permission(handle.get(), &long_group, &attr, 1), 5u);
  sec_attr long_owner = attr;
  std::memset(long_owner.username, 'o', 64);
  EXPECT_EQ(proprut_check_permission(handle.get(), &good, &long_owner, 1), 5u);
  sec_attr long_keygroup = attr;
  std::memset(long_keygroup.groupname, 'k', 64);
  EXPECT_EQ(proprut_check_permission(handle.get(), &good, &long_keygroup, 1), 5u);

  // Checking off reads no names at all.
  long_user.secctx_checking = 0;
  // The request is granted although both user names lack a NUL, so the checking flag has to be
  // tested before the names.
  EXPECT_EQ(proprut_check_permission(handle.get(), &long_user, &long_owner, 63), 0u);
}

// A usable name has at most 63 characters and a NUL within its 64 bytes. The zeroed arrays supply
// that NUL at index 63.
TEST(Name64, CompareAndCopyAtMost64Bytes) {
  char full[64], a63[64] = {}, b63[64] = {};
  std::memset(full, 'n', 64);
  std::memset(a63, 'n', 63);
  std::memset(b63, 'n', 63);
  EXPECT_EQ(proprut_name64_ok(full), 0u);
  EXPECT_EQ(proprut_name64_ok(a63), 1u);
  EXPECT_EQ(proprut_name64_eq(a63, b63), 1u);
  // A name without a NUL does not even equal itself, so two malformed names can never match.
  EXPECT_EQ(proprut_name64_eq(full, full), 0u);
  // Index 62 is the last character before the NUL, so the comparison has to run to the end.
  b63[62] = 'm';
  EXPECT_EQ(proprut_name64_eq(a63, b63), 0u);

  char dst[64];
  std::memset(dst, 'd', 64);
  // A refused copy returns 1 and leaves the first byte of the target as it was.
  EXPECT_EQ(proprut_name64_copy(dst, full), 1u);
  EXPECT_EQ(dst[0], 'd');
  EXPECT_EQ(proprut_name64_copy(dst, a63), 0u);
  EXPECT_EQ(std::memcmp(dst, a63, 64), 0);
  // The literal is four bytes long, so the copy has to stop reading at its NUL and not take 64
  // bytes from the source.
  EXPECT_EQ(proprut_name64_copy(dst, "dba"), 0u);
  EXPECT_STREQ(dst, "dba");
  EXPECT_EQ(dst[63], '\0');
}

}  // namespace
