// Owner and group names of a 10.x store (the name pages and the handle's
// caches) and the permission check.
#include <cstring>

#include "format10/v10_fixture.h"
#include "support/trace_capture.h"

namespace krgtest {
namespace {

// Maps owner and group names to ids and back, and runs the permission check over a table of
// callers and keys. propr10utnametoid finds a name or adds it to the name page under the next id;
// propr10utidtoname goes the other way, from the handle's cache for low ids and from the page
// beyond id 255. Opening the store loads the counts and caches from the page. A test that plants
// its own page therefore closes the store, stamps the checksum, writes the page and then opens
// again.
constexpr u32 kOwnerPage = 30;  // odbst / 4096 with 3 bitmaps

class V10Names : public V10Test {
 protected:
  void SetUp() override {
    V10Test::SetUp();
    format(false);
    ASSERT_EQ(open(), 0u);
  }
  // Adds the name if it is not stored yet, so the order of calls decides the ids. A failure is
  // recorded and the function still returns, with 0 unless the call set an id.
  u32 id_of(const char *name, u32 kind = PROPR_NAMEDB_OWNER) {
    u32 id = 0;
    EXPECT_EQ(propr10utnametoid(h(), name, &id, kind), 0u) << name;
    return id;
  }
  // An owner page of 300 names: ids 1 to 255 one byte each, then two bytes.
  static std::string name_for(u32 id) {
    // Id 300 becomes '~' followed by byte 100, which is "~d". The second byte runs from 56 to 100
    // and the single bytes from 1 to 255, so no name contains a terminator and none repeats.
    return id < 256 ? std::string(1, char(id)) : std::string{'~', char(id - 200)};
  }
  void write_300_owners() {
    V10Page page = raw(p0, kOwnerPage);
    for (u32 id = 1; id <= 300; ++id) {
      const std::string n = name_for(id);
      u32 got = 0;
      ASSERT_EQ(proprut_db_add(propr_fmt_v10, 0, "", page.data(), n.data(), u32(n.size()), &got),
                0u);
      // Later checks rely on name_for(id) being stored under that same id, so a gap in the
      // numbering stops the setup here.
      ASSERT_EQ(got, id);
    }
    propr10ut_set_checksum(page.data(), PROPR_PAGE_SIZE);
    put_raw(p0, kOwnerPage, page);
  }
};

TEST_F(V10Names, AFirstOwnerOfFiveCharactersOnAFreshPage) {
  EXPECT_EQ(id_of("alice"), 1u);
  const V10Page page = raw(p0, kOwnerPage);
  // The count is at 32, the start of the lowest name at 36 and the free bytes at 40. "alice" and
  // the four-byte id behind it fill the end of the page: 4096 - 4 - 5 = 4087. An entry costs 12
  // bytes plus its characters, here 17, and the header ends at 44, so 4096 - 44 - 17 = 4035 remain
  // free.
  EXPECT_EQ(proprut_be32_at(page.data(), 32), 1u);
  EXPECT_EQ(proprut_be32_at(page.data(), 36), 4087u);
  EXPECT_EQ(proprut_be32_at(page.data(), 40), 4035u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(page.data()) + 4087, 5), "alice");
  EXPECT_EQ(proprut_be32_at(page.data(), 4092), 1u);
  EXPECT_EQ(id_of("alice"), 1u) << "found again, not added";
}

// Stored names have to match in length as well as in bytes; otherwise "ab" would resolve to the id
// of "abc". Reopening repeats the lookup with a cache rebuilt from the page.
TEST_F(V10Names, PrefixesOfAStoredNameAreNamesOfTheirOwn) {
  EXPECT_EQ(id_of("abc"), 1u);
  EXPECT_EQ(id_of("ab"), 2u);
  EXPECT_EQ(id_of("abcde"), 3u);
  EXPECT_EQ(id_of("abc"), 1u);
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(h()->propr10handle_num_uid, 3u);
  EXPECT_EQ(id_of("ab"), 2u);
}

TEST_F(V10Names, IdsFrom256OnAreReadFromThePageEachTime) {
  close();
  write_300_owners();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(h()->propr10handle_num_uid, 300u);
  EXPECT_EQ(h()->propr10handle_num_cached_uid, 255u);
  EXPECT_EQ(id_of(name_for(300).c_str()), 300u);
  EXPECT_EQ(h()->propr10handle_num_cached_uid, 255u);
  // The second round shows that the first did not put id 300 into the cache: the read count has to
  // rise again.
  for (int round = 0; round < 2; ++round) {
    const unsigned reads = krg_fault_count("ReadFile");
    char buf[64] = {};
    u64 len = sizeof buf;
    ASSERT_EQ(propr10utidtoname(h(), 300, buf, &len, PROPR_NAMEDB_OWNER), 0u);
    EXPECT_EQ(std::string(buf), name_for(300));
    EXPECT_EQ(len, 2u);
    EXPECT_GT(krg_fault_count("ReadFile"), reads) << "round " << round;
  }
  // A buffer of the name's length: refused with the size needed.
  char buf[64] = {};
  // The two characters fit but their terminator does not, so the call reports 3.
  u64 len = 2;
  EXPECT_EQ(propr10utidtoname(h(), 300, buf, &len, PROPR_NAMEDB_OWNER), u32(PROPR_ERR_NO_MEMORY));
  EXPECT_EQ(len, 3u);
}

TEST_F(V10Names, IdZeroAndShortBuffers) {
  char buf[64] = "junk";
  u64 len = sizeof buf;
  EXPECT_EQ(propr10utidtoname(h(), 0, buf, &len, PROPR_NAMEDB_GROUP), 0u);
  EXPECT_EQ(std::string(buf), "");
  EXPECT_EQ(len, 0u);
  // The call before set the length to 0, so it is restored; the refusal then comes from owner id 0
  // and not from a short buffer. Groups have an empty name with id 0, owners do not.
  len = sizeof buf;
  EXPECT_EQ(propr10utidtoname(h(), 0, buf, &len, PROPR_NAMEDB_OWNER), u32(PROPR_ERR_STORAGE));
  u32 id = 9;
  EXPECT_EQ(propr10utnametoid(h(), "", &id, PROPR_NAMEDB_GROUP), 0u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(propr10utnametoid(h(), "", &id, PROPR_NAMEDB_OWNER), u32(PROPR_ERR_STORAGE));

  // From the cache: refused, the length left as it was.
  EXPECT_EQ(id_of("alice"), 1u);
  // Five bytes hold "alice" without its terminator. Unlike the page path above, this refusal does
  // not report the size needed, so a caller cannot use the length to retry.
  len = 5;
  EXPECT_EQ(propr10utidtoname(h(), 1, buf, &len, PROPR_NAMEDB_OWNER), u32(PROPR_ERR_NO_MEMORY));
  EXPECT_EQ(len, 5u);
}

TEST_F(V10Names, UnterminatedNamesAreRefusedBeforeAnythingIsRead) {
  char name[64];
  std::memset(name, 'a', sizeof name);
  const unsigned reads = krg_fault_count("ReadFile");
  u32 id = 0;
  EXPECT_EQ(propr10utnametoid(h(), name, &id, PROPR_NAMEDB_OWNER), u32(PROPR_ERR_STORAGE));
  tnode node{};
  sec_attr sec{1, 1, 1, {}, "g"};
  // Fills the whole field, leaving no terminator. Both calls must stop at the field's end and
  // refuse before a page is read or the node's owner is set.
  std::memset(sec.username, 'u', sizeof sec.username);
  EXPECT_EQ(propr10ssec_tnode(h(), &node, &sec), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(krg_fault_count("ReadFile"), reads);
  EXPECT_EQ(node.owner_id, 0u);
}

// A page whose slots would run into its names, or whose free count is short
// of a new name, refuses it with 26: page, counts and caches as they were.
TEST_F(V10Names, AFullNamePageRefusesANewName) {
  struct Case {
    const char *what;
    bool short_count;
    const char *line;
  } cases[] = {{"slots meet the names", false, "No more space to add name to KRG"},
               {"free count short", true, "new free space size is less than zero"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    close();
    format(false);
    V10Page page = raw(p0, kOwnerPage);
    // One name, or as many as fit.
    u32 got = 0;
    // An entry takes 12 bytes plus at least 6 characters, so fewer than 1000 fit in a page and the
    // loop ends at the first refusal.
    for (u32 n = 0; n < (c.short_count ? 1u : 1000u); ++n) {
      const std::string name = "user-" + std::to_string(n);
      if (proprut_db_add(propr_fmt_v10, 0, "", page.data(), name.data(), u32(name.size()), &got))
        break;
    }
    // Seven characters plus 12 bytes make 19, so 18 is one byte short although the page has plenty
    // of room between slots and names.
    if (c.short_count) proprut_put_be32_at(page.data(), 40, 18);  // "another" needs 19
    propr10ut_set_checksum(page.data(), PROPR_PAGE_SIZE);
    put_raw(p0, kOwnerPage, page);
    ASSERT_EQ(open(), 0u);
    // Taken after the open, which counted the planted names, so that a refused add can be seen to
    // leave both numbers alone.
    const u32 count = h()->propr10handle_num_uid, cached = h()->propr10handle_num_cached_uid;
    u32 id = 0;
    const std::string trace = traced([&] {
      EXPECT_EQ(propr10utnametoid(h(), "another", &id, PROPR_NAMEDB_OWNER), u32(PROPR_ERR_STORAGE));
    });
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
    EXPECT_EQ(raw(p0, kOwnerPage), page);
    EXPECT_EQ(h()->propr10handle_num_uid, count);
    EXPECT_EQ(h()->propr10handle_num_cached_uid, cached);
    EXPECT_EQ(id_of("user-0"), 1u) << "a stored name still resolves";
  }
}

// One call of the permission check: the caller, the key with its three permission masks, the bits
// required and the result.
struct PermCase {
  const char *what;
  u32 checking, privileged;
  const char *user, *group;       // the caller
  const char *owner, *key_group;  // the key
  u32 u, g, o, required;
  bool member;  // the identity service puts the caller in the key's group
  u32 expected;
};

// The first class that fits the caller decides, with no fall through to a wider one: an owner
// holding 1 of the required 3 is refused even with 63 for group and others. The required bits must
// all be present, so 2 does not satisfy 3.
const PermCase kPermCases[] = {
    {"checking off grants all", 0, 0, "x", "y", "o", "g", 0, 0, 0, 63, false, 0},
    {"a privileged caller is granted all", 1, 1, "x", "y", "o", "g", 0, 0, 0, 63, false, 0},
    {"the owner is judged by userperm alone", 1, 0, "o", "g", "o", "g", 1, 63, 63, 3, false,
     PROPR_ERR_ACCESS},
    {"the owner within userperm", 1, 0, "o", "y", "o", "g", 3, 0, 0, 3, false, 0},
    {"the primary group by name", 1, 0, "x", "g", "o", "g", 0, 3, 0, 3, false, 0},
    {"the primary group above groupperm", 1, 0, "x", "g", "o", "g", 0, 2, 63, 3, false,
     PROPR_ERR_ACCESS},
    {"a member by the identity service", 1, 0, "x", "y", "o", "g", 0, 4, 0, 4, true, 0},
    {"names compare with case", 1, 0, "O", "G", "o", "g", 63, 63, 1, 2, false, PROPR_ERR_ACCESS},
    {"anyone else by otherperm", 1, 0, "x", "y", "o", "g", 63, 63, 2, 2, false, 0},
};

TEST_F(V10Names, PermissionTable) {
  for (const PermCase &c : kPermCases) {
    SCOPED_TRACE(c.what);
    // Memberships outlast a single call, so the list is emptied before each case; a leftover entry
    // could turn an outsider into a group member.
    krg_iddb_clear();
    if (c.member) krg_iddb_add(c.user, c.key_group);
    secctx ctx{};
    u_set_tag(&ctx, PROPR_SECCTX_TAG);
    std::strcpy(ctx.secctx_username, c.user);
    std::strcpy(ctx.secctx_groupname, c.group);
    ctx.secctx_checking = c.checking;
    ctx.secctx_privileged = c.privileged;
    sec_attr rec{c.u, c.g, c.o, {}, {}};
    std::strcpy(rec.username, c.owner);
    std::strcpy(rec.groupname, c.key_group);
    EXPECT_EQ(propr10ut_check_permission(h(), &ctx, &rec, c.required), c.expected);
  }
  krg_iddb_clear();
  // The record grants 63 to everyone, so these refusals come from the missing or untagged context.
  // A null handle is reported first, with a different error.
  secctx untagged{};
  sec_attr rec{63, 63, 63, "o", "g"};
  EXPECT_EQ(propr10ut_check_permission(h(), nullptr, &rec, 1), u32(PROPR_ERR_ACCESS));
  EXPECT_EQ(propr10ut_check_permission(h(), &untagged, &rec, 1), u32(PROPR_ERR_ACCESS));
  EXPECT_EQ(propr10ut_check_permission(nullptr, &untagged, &rec, 1), u32(PROPR_ERR_STORAGE));
}

}  // namespace
}  // namespace krgtest
