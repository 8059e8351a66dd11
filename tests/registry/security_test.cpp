// Security attributes: levels kept as bytes, names mapped through the owner
// and group databases, and calls that must change nothing.
#include "support/value_util.h"

namespace krgtest {
namespace {

sec_attr get_sec(RegStore &s, prop_key *k, u32 *rc) {
  sec_attr out;
  std::memset(&out, 0x5A, sizeof out);
  *rc = prop_get_security(s.ctx, k, &out);
  return out;
}

// SYSTEM.s and its record as a new session of the store reads them
// (recovered first when asked); the fixture's handles must be closed already.
class SecurityTest : public ValueTest {
 protected:
  prop_key *reopen_s(bool recover, sec_attr *got) {
    keys_.clear();
    prop_close(store.ctx, system_);
    system_ = nullptr;
    EXPECT_EQ(store.terminate(), 0u);
    EXPECT_EQ(store.init(), 0u);
    if (recover) {
      EXPECT_EQ(prop_recover(store.ctx), 0u);
    }
    prop_key *k = open("SYSTEM.s");
    if (k == nullptr) {
      ADD_FAILURE() << "SYSTEM.s not found after the reopen";
      return nullptr;
    }
    u32 rc = 1;
    *got = get_sec(store, k, &rc);
    EXPECT_EQ(rc, 0u);
    return k;
  }
};

TEST_F(ValueTest, CreatedKeyReadsBackTheRecordItWasMadeWith) {
  prop_key *k = make("s");
  u32 rc = 1;
  const sec_attr got = get_sec(store, k, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(got.userperm, store.sec.userperm);
  EXPECT_EQ(got.groupperm, store.sec.groupperm);
  EXPECT_EQ(got.otherperm, store.sec.otherperm);
  EXPECT_STREQ(got.username, "root");
  EXPECT_STREQ(got.groupname, "dba");
}

// Levels keep their low byte on disk; the handle keeps what it was given
// until the key is opened again.  New names are added and stay after a
// reopen of the store.
TEST_F(SecurityTest, LevelsAreStoredAsBytesAndNewNamesAreAdded) {
  prop_key *k = make("s");
  sec_attr rec = make_sec(0x1FF, 3, 0, "newowner", "newgroup");
  ASSERT_EQ(prop_set_security(store.ctx, k, &rec), 0u);
  EXPECT_EQ(k->sec_attr.userperm, 0x1FFu);
  EXPECT_STREQ(k->sec_attr.username, "newowner");

  prop_close(store.ctx, k);
  sec_attr got;
  k = reopen_s(false, &got);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(got.userperm, 255u);
  EXPECT_EQ(got.groupperm, 3u);
  EXPECT_EQ(got.otherperm, 0u);
  EXPECT_STREQ(got.username, "newowner");
  EXPECT_STREQ(got.groupname, "newgroup");
  EXPECT_EQ(k->sec_attr.userperm, 255u);
  state();
}

TEST_F(ValueTest, KeyWithoutAGroupReadsAnEmptyGroupName) {
  prop_key *k = make("s");
  sec_attr rec = make_sec(ALL_ACCESS, NONE, NONE, "root", "");
  ASSERT_EQ(prop_set_security(store.ctx, k, &rec), 0u);
  EXPECT_EQ(RegStore::be32(node_of(k), PROPR_TN_GROUP_ID), 0u);
  u32 rc = 1;
  const sec_attr got = get_sec(store, k, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_STREQ(got.groupname, "");
  EXPECT_STREQ(got.username, "root");
}

TEST_F(ValueTest, OwnerIdWithoutANameIsAStorageErrorWithAZeroedRecord) {
  prop_key *k = make("s");
  Page node = node_of(k);
  RegStore::put_be32(node, PROPR_TN_OWNER_ID, 999);
  put_data_page(k->keydesc->child_addr, node);
  u32 rc = 0;
  const sec_attr got = get_sec(store, k, &rc);
  EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
  const sec_attr zero{};
  EXPECT_EQ(std::memcmp(&got, &zero, sizeof got), 0);
}

// A refused set-security neither begins a log nor touches the node.
TEST_F(ValueTest, RefusedSetSecurityLeavesTheStoreAlone) {
  prop_key *gone = make("gone");
  ASSERT_EQ(prop_delete_key(store.ctx, gone, 0), 0u);
  prop_key *k = make("s");
  const StoreState before = state();
  const u32 lsn = committed();
  sec_attr rec = make_sec(1, 1, 1, "x", "y");
  EXPECT_EQ(prop_set_security(store.ctx, gone, &rec), u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(prop_set_security(store.ctx, k, nullptr), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_set_security(store.ctx, nullptr, &rec), u32(PROPR_ERR_BAD_KEYHANDLE));
  EXPECT_EQ(prop_get_security(store.ctx, k, nullptr), u32(PROPR_ERR_NULL_ARG));
  u32 rc = 0;
  get_sec(store, gone, &rc);
  EXPECT_EQ(rc, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(committed(), lsn);
}

// An owner name with no room for its NUL cannot be mapped: the operation is
// undone and the handle keeps its old record.
TEST_F(ValueTest, UnterminatedOwnerNameIsUndone) {
  prop_key *k = make("s");
  const StoreState before = state();
  sec_attr rec = make_sec(1, 1, 1, "x", "y");
  std::memset(rec.username, 'u', sizeof rec.username);
  EXPECT_EQ(prop_set_security(store.ctx, k, &rec), u32(PROPR_ERR_STORAGE));
  EXPECT_STREQ(k->sec_attr.username, "root");
  EXPECT_TRUE(state() == before);
}

// The commit's own write (the boot block, its last) fails: the call fails,
// the handle keeps the attributes the key still has, and the store, once
// recovered, holds them too.
TEST_F(SecurityTest, FailedCommitLeavesTheHandleItsOldAttributes) {
  prop_key *k = make("s");
  sec_attr kept = make_sec(5, 4, 3, "root", "dba");
  unsigned start = krg_fault_count("WriteFile");
  ASSERT_EQ(prop_set_security(store.ctx, k, &kept), 0u);
  const unsigned writes = krg_fault_count("WriteFile") - start;
  sec_attr refused = make_sec(7, 6, 5, "root", "dba");
  start = krg_fault_count("WriteFile");
  krg_fault_add("WriteFile", start + writes, KRG_FAULT_FAIL, 0, nullptr);
  RegStore::trace();
  EXPECT_NE(prop_set_security(store.ctx, k, &refused), 0u);
  krg_fault_reset();
  EXPECT_NE(RegStore::trace().find("fsu:1: problem"), std::string::npos);
  EXPECT_EQ(k->sec_attr.userperm, 5u);
  EXPECT_EQ(k->sec_attr.groupperm, 4u);
  EXPECT_EQ(k->sec_attr.otherperm, 3u);

  for (prop_key *key : keys_) prop_close(store.ctx, key);
  sec_attr got;
  k = reopen_s(true, &got);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(got.userperm, 5u);
  EXPECT_EQ(got.groupperm, 4u);
  EXPECT_EQ(got.otherperm, 3u);
  state();
}

}  // namespace
}  // namespace krgtest
