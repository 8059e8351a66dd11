// Owner and group name databases: the page format on its own, and the
// lookups through a handle on a file location.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/node_root.h"
#include "support/store_fixture.h"
#include "store/store.h"

namespace {

// Aligned so that its head can be read as a page header.
struct alignas(8) Page : std::array<u8, PROPR_PAGE_SIZE> {};

u32 be(const Page &p, u32 off) {
  u32 v;
  proprutgetbe32(p.data() + off, &v);
  return v;
}
// Changes one big-endian word and leaves the checksum as it was, so a page bound for disk needs
// proprut_set_checksum after this.
void put(Page &p, u32 off, u32 v) {
  proprutputbe32(v, p.data() + off);
}

// Two distinct names of two letters for every n below 256.
std::string name_of(u32 n) {
  // The letters run from a to p: 0 gives "aa", 17 gives "bb", 255 gives "pp". A name such as "zz"
  // therefore cannot collide with one made here.
  return {char('a' + n / 16), char('a' + n % 16)};
}

// Folds id and return code into one value: an id on success, 1000 plus the code on failure, so
// 1026 means code 26. This stays unambiguous while ids are below 1000.
u32 add(Page &p, const std::string &name) {
  u32 id = 0;
  const u32 rc = proprut_db_add(p.data(), name.data(), static_cast<u32>(name.size()), &id);
  return rc == 0 ? id : 1000 + rc;
}

u32 find(const Page &p, const std::string &name) {
  u32 id = 0;
  const u32 rc = proprut_db_find(p.data(), name.data(), static_cast<u32>(name.size()), &id);
  return rc == 0 ? id : 1000 + rc;
}

TEST(NameDbPage, NamesPackedFromTheEndWithIdsInOrder) {
  // A page of zeros counts as an empty database: the first add sets up the free-space words as
  // well as entering the name.
  Page p{};
  ASSERT_EQ(add(p, "alice"), 1u);
  EXPECT_EQ(be(p, PROPR_DB_NUM_ENTRY), 1u);
  // An entry is the name followed by its four-byte id, so "alice" takes 9 bytes and starts at 4096
  // - 9 = 4087, with the id at 4092.
  EXPECT_EQ(be(p, PROPR_DB_END_FREE), 4096u - 9);
  // The free count drops by the name length plus 12: four bytes for the id and eight for the slot,
  // which holds the entry's size and location.
  EXPECT_EQ(be(p, PROPR_DB_FREE_SIZE), 4052u - (5 + 12));
  EXPECT_EQ(be(p, PROPR_DB_SLOTS), 9u);
  EXPECT_EQ(be(p, PROPR_DB_SLOTS + 4), 4087u);
  EXPECT_EQ(std::memcmp(p.data() + 4087, "alice", 5), 0);
  EXPECT_EQ(be(p, 4092), 1u);
  ASSERT_EQ(add(p, "bob"), 2u);
  // The second entry lies directly below the first: "bob" needs 3 + 4 = 7 bytes, so it starts at
  // 4080.
  EXPECT_EQ(be(p, PROPR_DB_SLOTS + 8 + 4), 4087u - 7);

  const u8 *name;
  u32 len, id;
  ASSERT_EQ(proprut_db_entry(p.data(), 2, &name, &len, &id), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(name), len), "bob");
  EXPECT_EQ(id, 2u);
  // Entry numbers start at 1, so with two names stored both 3 and 0 are out of range.
  EXPECT_EQ(proprut_db_entry(p.data(), 3, &name, &len, &id), 26u);
  EXPECT_EQ(proprut_db_entry(p.data(), 0, &name, &len, &id), 26u);
}

// Stored names have no terminator, so a match needs equal lengths as well as equal bytes. "abc"
// goes in first so that a search for "ab" meets the longer name before its own.
TEST(NameDbPage, NamesThatArePrefixesOfEachOtherStayDistinct) {
  Page p{};
  EXPECT_EQ(add(p, "abc"), 1u);
  EXPECT_EQ(add(p, "ab"), 2u);
  EXPECT_EQ(add(p, "abcd"), 3u);
  EXPECT_EQ(find(p, "ab"), 2u);
  EXPECT_EQ(find(p, "abc"), 1u);
  EXPECT_EQ(find(p, "abcd"), 3u);
  EXPECT_EQ(find(p, "a"), 1000u + PROPR_ENTRY_NOT_FOUND);
  EXPECT_EQ(find(p, "abcde"), 1000u + PROPR_ENTRY_NOT_FOUND);
}

TEST(NameDbPage, FullPageIsRefusedAndLeftUnchanged) {
  Page p{};
  Page before{};
  u32 n = 0;
  while (true) {
    // Copied before each add, so that after the refused one it holds the page as that add found
    // it.
    before = p;
    // The number at the end keeps names distinct once the letters repeat. An add costs 15 to 17
    // bytes here, so 4052 bytes hold 244 names: 10 at 15, 90 at 16 and 144 at 17. That is well
    // below 1000, where failure codes begin.
    if (add(p, name_of(n % 256) + std::to_string(n)) != n + 1) break;
    ++n;
  }
  ASSERT_GT(n, 200u);
  EXPECT_EQ(p, before);
  EXPECT_EQ(find(p, name_of(0) + "0"), 1u);
  EXPECT_EQ(find(p, name_of((n - 1) % 256) + std::to_string(n - 1)), n);
}

// Fields read from a damaged page never take a read or a write outside it.
TEST(NameDbPage, DamagedFieldsAreRefused) {
  struct Case {
    const char *what;
    void (*damage)(Page &);
  };
  // Each change is made to a page holding just "alice" in 9 bytes at 4087. A size of 20 there
  // would end at 4107, past 4096, and 507 slots of 8 bytes would need 4056 bytes where an empty
  // page has 4052.
  const Case cases[] = {
      {"entry size 3, shorter than its id", [](Page &p) { put(p, PROPR_DB_SLOTS, 3); }},
      {"entry size 0", [](Page &p) { put(p, PROPR_DB_SLOTS, 0); }},
      {"entry past the page end", [](Page &p) { put(p, PROPR_DB_SLOTS, 20); }},
      {"entry location past the page", [](Page &p) { put(p, PROPR_DB_SLOTS + 4, 0xFFFFFFF0); }},
      {"entry inside the slot array", [](Page &p) { put(p, PROPR_DB_SLOTS + 4, 40); }},
      {"more entries than slots fit", [](Page &p) { put(p, PROPR_DB_NUM_ENTRY, 507); }},
      {"huge entry count", [](Page &p) { put(p, PROPR_DB_NUM_ENTRY, 0xFFFFFFFF); }},
      {"name area past the page", [](Page &p) { put(p, PROPR_DB_END_FREE, 5000); }},
      {"name area over the slots", [](Page &p) { put(p, PROPR_DB_END_FREE, 48); }},
  };
  for (const Case &c : cases) {
    Page p{};
    ASSERT_EQ(add(p, "alice"), 1u);
    c.damage(p);
    const u8 *name;
    u32 len, id;
    EXPECT_EQ(proprut_db_entry(p.data(), 1, &name, &len, &id), 26u) << c.what;
    EXPECT_EQ(find(p, "alice"), 1026u) << c.what;
  }
  Page p{};
  ASSERT_EQ(add(p, "alice"), 1u);
  // An add has to check the page before it writes: the refusal must leave the damaged bytes
  // exactly as they were.
  put(p, PROPR_DB_END_FREE, 5000);
  const Page damaged = p;
  EXPECT_EQ(add(p, "bob"), 1026u);
  EXPECT_EQ(p, damaged);
}

TEST(NameDbPage, RandomPagesStayInBounds) {
  // The fixed seed gives the same pages on every run, so a failing round can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    Page p{};
    for (auto &b : p) b = static_cast<u8>(rng());
    // Small header words reach the entry checks more often than random ones.
    put(p, PROPR_DB_NUM_ENTRY, rng() % 12);
    // Odd rounds put the start of the name area between 3897 and 4096, where it is plausible; even
    // rounds keep the random word.
    if (round % 2) put(p, PROPR_DB_END_FREE, 4096 - rng() % 200);
    for (u32 n = 0; n < 12; ++n) {
      put(p, PROPR_DB_SLOTS + 8 * n, rng() % 16);
      // Locations run from 4000 to 4119 and sizes from 0 to 15, so entries fall on both sides of
      // the page end at 4096.
      put(p, PROPR_DB_SLOTS + 8 * n + 4, 4000 + rng() % 120);
    }
    const u8 *name;
    u32 len, id;
    for (u32 i = 1; i <= 12; ++i) {
      if (proprut_db_entry(p.data(), i, &name, &len, &id) == 0) {
        ASSERT_GE(name, p.data() + PROPR_DB_SLOTS);
        // The four id bytes after the name must lie inside the page too.
        ASSERT_LE(name + len + 4, p.data() + p.size());
      }
    }
    // The results are ignored, since a random page may hold anything; the calls are there to run
    // the search and the insertion over damaged fields.
    find(p, "xy");
    add(p, "a-rather-long-name-for-the-remaining-room");
  }
}

// A handle with one file location holding the two database pages, as the
// open leaves it.  A second handle on the same file stands for another node.
class NameDb : public TempRootTest {
 protected:
  // Byte addresses of pages 1 and 2 of the three-page file; page 0 stays zero.
  static constexpr u32 kOdb = 4096, kGdb = 8192;

  void SetUp() override {
    TempRootTest::SetUp();
    path_ = root_ + "/store.krg";
    std::ofstream(path_, std::ios::binary) << std::string(3 * PROPR_PAGE_SIZE, '\0');
    // The handle must be open before the loop, because the two empty database pages are written
    // through it. The checksum is set last, once the header is in place.
    open(a_);
    for (u32 addr : {kOdb, kGdb}) {
      Page p{};
      proprut_init_hdr(&a_.h, reinterpret_cast<propr_hdr *>(p.data()), addr / 4096, PROPR_BLK_DB);
      proprut_set_checksum(p.data(), p.size());
      ASSERT_EQ(propriow(&a_.h, p.data(), PROPR_PAGE_SIZE, addr, PROPR_LOC_ALL), 0u);
    }
    // Loads the name caches and counts from the pages just written, so it has to follow them.
    ASSERT_EQ(proprutiid(&a_.h), 0u);
  }

  void TearDown() override {
    close(a_);
    // Does nothing in tests that never opened the second node.
    close(b_);
    TempRootTest::TearDown();
  }

  struct Node {
    proprhandle h{};
    HANDLE file = INVALID_HANDLE_VALUE;
    bool open = false;
  };

  void open(Node &n) {
    n.h.metactx = caller_.mem;
    n.h.proprhandle_sctx = caller_.sctx;
    n.h.proprhandle_bootlevel = prkrg_backup_level;  // the store image without prefix
    n.h.proprhandle_krgid = 77;
    n.h.proprhandle_odbst = kOdb;
    n.h.proprhandle_gdbst = kGdb;
    n.file = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(n.file, INVALID_HANDLE_VALUE);
    // The handle keeps the address of this member, so a Node must stay where it is while its
    // handle is in use.
    n.h.proprhandle_native[0] = &n.file;
    n.h.proprhandle_native_state[0] = PROPR_LOC_OPEN;
    n.h.proprhandle_storage_type[0] = PROPR_STORAGE_FILE;
    n.h.proprhandle_configured_device_count = 1;
    std::snprintf(n.h.proprhandle_filename[0], sizeof n.h.proprhandle_filename[0], "%s",
                  path_.c_str());
    ASSERT_EQ(sltsmxi(caller_.sctx, &n.h.proprhandle_idmutex), 0);
    n.open = true;
  }

  void close(Node &n) {
    if (!n.open) return;
    // The cached names are blocks from the caller's memory context and are freed one by one.
    // Unused slots are null because the handle starts zeroed.
    for (u32 i = 0; i < PROPR_NAMEDB_CACHE; ++i) {
      if (n.h.proprhandle_uid[i]) u_freem(caller_.mem, n.h.proprhandle_uid[i]);
      if (n.h.proprhandle_gid[i]) u_freem(caller_.mem, n.h.proprhandle_gid[i]);
    }
    sltsmxd(caller_.sctx, &n.h.proprhandle_idmutex);
    CloseHandle(n.file);
    n.open = false;
  }

  // Reads the file through its own stream, so tests see what was really stored and not what a
  // handle has cached.
  Page disk(u32 addr) {
    Page p{};
    std::ifstream f(path_, std::ios::binary);
    f.seekg(addr);
    f.read(reinterpret_cast<char *>(p.data()), p.size());
    return p;
  }
  void write_disk(u32 addr, const Page &p) {
    // Opening for input as well as output keeps the rest of the file; output alone would truncate
    // it.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(addr);
    f.write(reinterpret_cast<const char *>(p.data()), p.size());
  }

  u32 to_id(Node &n, const char *name, u32 kind) {
    // The starting value matches no id expected here, so a call that reports success without
    // setting the id is noticed.
    u32 id = 0xDEAD;
    const u32 rc = proprutnametoid(&n.h, name, &id, kind);
    return rc == 0 ? id : 1000 + rc;
  }
  std::string to_name(Node &n, u32 id, u32 kind, u64 room = 64, u32 *rc_out = nullptr,
                      u64 *len_out = nullptr) {
    char buf[300] = {};
    // The length goes in as the buffer size and comes back as the name length without its NUL.
    // When the buffer is too small, the page path returns the size needed instead.
    u64 len = room;
    const u32 rc = proprutidtoname(&n.h, id, buf, &len, kind);
    if (rc_out) *rc_out = rc;
    if (len_out) *len_out = len;
    if (rc != 0) return "rc=" + std::to_string(rc);
    EXPECT_EQ(len, std::strlen(buf));
    return buf;
  }

  krgtest::CallerCtx caller_;
  std::string path_;
  Node a_, b_;
};

TEST_F(NameDb, IdsInOrderPerKindAndNamesRoundTrip) {
  EXPECT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
  EXPECT_EQ(to_id(a_, "bob", PROPR_NAMEDB_OWNER), 2u);
  EXPECT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
  EXPECT_EQ(to_id(a_, "staff", PROPR_NAMEDB_GROUP), 1u);
  // Owners and groups are numbered separately: "bob" becomes group 2 because "staff" is group 1,
  // not because owner "bob" has id 2.
  EXPECT_EQ(to_id(a_, "bob", 7), 2u) << "any kind but owner is group";
  EXPECT_EQ(to_name(a_, 2, PROPR_NAMEDB_OWNER), "bob");
  EXPECT_EQ(to_name(a_, 2, PROPR_NAMEDB_GROUP), "bob");

  // The pages on disk carry valid headers and checksums, and a fresh load
  // of another handle sees the same names.
  for (u32 addr : {kOdb, kGdb}) {
    const Page p = disk(addr);
    EXPECT_EQ(proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(p.data()), PROPR_BLK_DB), 1);
    EXPECT_EQ(proprut_verify_checksum(p.data(), p.size()), 0);
  }
  EXPECT_EQ(be(disk(kOdb), PROPR_DB_NUM_ENTRY), 2u);
  open(b_);
  ASSERT_EQ(proprutiid(&b_.h), 0u);
  EXPECT_EQ(b_.h.proprhandle_num_uid, 2u);
  EXPECT_EQ(b_.h.proprhandle_num_cached_gid, 2u);
  EXPECT_EQ(to_name(b_, 1, PROPR_NAMEDB_OWNER), "alice");
  EXPECT_EQ(to_id(b_, "bob", PROPR_NAMEDB_OWNER), 2u);
}

TEST_F(NameDb, EmptyNamesIdZeroAndRefusals) {
  EXPECT_EQ(to_id(a_, "", PROPR_NAMEDB_GROUP), 0u);
  EXPECT_EQ(to_id(a_, "", PROPR_NAMEDB_OWNER), 1026u);
  EXPECT_EQ(to_name(a_, 0, PROPR_NAMEDB_GROUP), "");
  EXPECT_EQ(to_name(a_, 0, PROPR_NAMEDB_OWNER), "rc=26");
  EXPECT_EQ(to_name(a_, 1, PROPR_NAMEDB_OWNER), "rc=26") << "beyond the count";
  ASSERT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
  // Kind 3 is looked up among the groups, where id 1 does not exist, although owner 1 does.
  EXPECT_EQ(to_name(a_, 1, 3), "rc=26");
  u32 id;
  EXPECT_EQ(proprutnametoid(nullptr, "x", &id, 1), 26u);
  EXPECT_EQ(proprutiid(nullptr), 26u);
  char buf[64];
  u64 len = sizeof buf;
  EXPECT_EQ(proprutidtoname(nullptr, 1, buf, &len, 1), 26u);
  EXPECT_EQ(be(disk(kGdb), PROPR_DB_NUM_ENTRY), 0u) << "the empty group is never stored";
}

// Names arrive in 64-byte fields that need not hold a NUL.
TEST_F(NameDb, UnterminatedNameFieldIsRefused) {
  char field[PROPR_NAME64 + 8];
  std::memset(field, 'n', sizeof field);
  // The NUL lies beyond the 64-byte field, so the name must be refused by its length, while the
  // string still ends inside this array.
  field[sizeof field - 1] = '\0';
  const Page before = disk(kOdb);
  EXPECT_EQ(to_id(a_, field, PROPR_NAMEDB_OWNER), 1026u);
  EXPECT_EQ(disk(kOdb), before);
  field[PROPR_NAME64 - 1] = '\0';  // 63 characters fit a 64-byte field
  EXPECT_EQ(to_id(a_, field, PROPR_NAMEDB_OWNER), 1u);
  EXPECT_EQ(to_name(a_, 1, PROPR_NAMEDB_OWNER), field);
}

TEST_F(NameDb, BufferOfExactlyLengthPlusOne) {
  ASSERT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
  u32 rc;
  u64 len;
  // "alice" and its NUL take 6 bytes, so 6 is the smallest size that works and 5 gives 12.
  EXPECT_EQ(to_name(a_, 1, PROPR_NAMEDB_OWNER, 6), "alice");
  to_name(a_, 1, PROPR_NAMEDB_OWNER, 5, &rc, &len);
  EXPECT_EQ(rc, 12u);
  // The page path (a name not cached here) also reports the size needed.
  open(b_);
  // This handle has loaded no names. Ids beyond the count are refused, so the count is set by hand
  // to let the lookup go on to the page.
  b_.h.proprhandle_num_uid = 1;
  EXPECT_EQ(to_name(b_, 1, PROPR_NAMEDB_OWNER, 6), "alice");
  to_name(b_, 1, PROPR_NAMEDB_OWNER, 5, &rc, &len);
  EXPECT_EQ(rc, 12u);
  EXPECT_EQ(len, 6u);
}

TEST_F(NameDb, NamesBeyondTheCacheAreReadFromThePage) {
  // Ids are also the cache indexes, and ids 1 to 255 are cached. The 256th name is stored but must
  // be read from the page. At 14 bytes a name, 257 names take 3598 of the 4052 bytes, so the page
  // does not fill.
  for (u32 n = 0; n < 256; ++n) ASSERT_EQ(to_id(a_, name_of(n).c_str(), PROPR_NAMEDB_OWNER), n + 1);
  EXPECT_EQ(a_.h.proprhandle_num_cached_uid, 255u);
  EXPECT_EQ(a_.h.proprhandle_num_uid, 256u);
  EXPECT_EQ(to_id(a_, name_of(255).c_str(), PROPR_NAMEDB_OWNER), 256u);
  EXPECT_EQ(to_name(a_, 256, PROPR_NAMEDB_OWNER), name_of(255));
  EXPECT_EQ(to_name(a_, 255, PROPR_NAMEDB_OWNER), name_of(254));
  EXPECT_EQ(to_id(a_, "zz", PROPR_NAMEDB_OWNER), 257u);
  EXPECT_EQ(to_name(a_, 257, PROPR_NAMEDB_OWNER), "zz");

  open(b_);
  ASSERT_EQ(proprutiid(&b_.h), 0u);
  EXPECT_EQ(b_.h.proprhandle_num_uid, 257u);
  EXPECT_EQ(b_.h.proprhandle_num_cached_uid, 255u);
  EXPECT_STREQ(b_.h.proprhandle_uid[255], name_of(254).c_str());
  EXPECT_EQ(to_name(b_, 256, PROPR_NAMEDB_OWNER), name_of(255));
}

TEST_F(NameDb, FullPageGives26AndStaysUnchangedOnDisk) {
  u32 n = 0;
  std::string name;
  u32 id;
  do {
    name = "user-" + std::to_string(n);
    // Names cost 18 to 20 bytes, so 208 of them fit and 2 bytes remain, too few for the 19 that
    // "another" needs. Ids stay far below 1026, which can then mean only a refusal.
    id = to_id(a_, name.c_str(), PROPR_NAMEDB_GROUP);
    ASSERT_TRUE(id == n + 1 || id == 1026u) << id;
    ++n;
  } while (id != 1026u);
  const Page full = disk(kGdb);
  const u32 count = a_.h.proprhandle_num_gid;
  EXPECT_EQ(to_id(a_, "another", PROPR_NAMEDB_GROUP), 1026u);
  EXPECT_EQ(disk(kGdb), full);
  EXPECT_EQ(a_.h.proprhandle_num_gid, count);
  EXPECT_EQ(to_id(a_, "user-0", PROPR_NAMEDB_GROUP), 1u) << "existing names still resolve";
  // A free count short of a new name's need is a full page too.
  Page owners = disk(kOdb);
  // Added to a copy of the page and written back directly, so the handle has not cached "alice"
  // and must find it on the page at the end.
  ASSERT_EQ(proprut_db_add(owners.data(), "alice", 5, &id), 0u);
  put(owners, PROPR_DB_FREE_SIZE, 18);  // "another" needs 19
  proprut_set_checksum(owners.data(), PROPR_PAGE_SIZE);
  write_disk(kOdb, owners);
  EXPECT_EQ(to_id(a_, "another", PROPR_NAMEDB_OWNER), 1026u);
  EXPECT_EQ(disk(kOdb), owners);
  EXPECT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
}

// Another node adds a name after this handle loaded its caches: once the
// page has shown the name, every lookup of its id works here too.
TEST_F(NameDb, NameAddedByAnotherNodeIsUsableAfterItIsFound) {
  open(b_);
  ASSERT_EQ(proprutiid(&b_.h), 0u);
  ASSERT_EQ(to_id(b_, "carol", PROPR_NAMEDB_OWNER), 1u);
  EXPECT_EQ(to_id(a_, "carol", PROPR_NAMEDB_OWNER), 1u);
  EXPECT_EQ(to_name(a_, 1, PROPR_NAMEDB_OWNER), "carol");
  // Looking up another name also reads the page and sees b's second name.
  ASSERT_EQ(to_id(b_, "dave", PROPR_NAMEDB_OWNER), 2u);
  // The new id follows the names on the page, not this handle's older count: "carol" is 1 and
  // "dave" is 2, so "erin" gets 3.
  EXPECT_EQ(to_id(a_, "erin", PROPR_NAMEDB_OWNER), 3u);
  EXPECT_EQ(to_name(a_, 2, PROPR_NAMEDB_OWNER), "dave");
}

TEST_F(NameDb, DamagedPageIsAStorageError) {
  ASSERT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
  Page p = disk(kOdb);
  // The name length is the entry size less the four id bytes, and 3 - 4 wraps around in unsigned
  // arithmetic.
  put(p, PROPR_DB_SLOTS, 3);  // would otherwise copy 0xFFFFFFFF bytes
  write_disk(kOdb, p);
  open(b_);
  EXPECT_EQ(proprutiid(&b_.h), 26u);
  // Set by hand because the load failed; without a count the id would be refused before the page
  // is read.
  b_.h.proprhandle_num_uid = 1;
  EXPECT_EQ(to_name(b_, 1, PROPR_NAMEDB_OWNER), "rc=26");
  EXPECT_EQ(to_id(b_, "bob", PROPR_NAMEDB_OWNER), 1026u);

  Page wrong = disk(kOdb);
  reinterpret_cast<propr_hdr *>(wrong.data())->propr_hdr_block_type = PROPR_BLK_TNODE;
  write_disk(kOdb, wrong);
  EXPECT_EQ(to_id(b_, "bob", PROPR_NAMEDB_OWNER), 1026u);
  // A page of another block type must not be written over with a new name.
  EXPECT_EQ(disk(kOdb), wrong);
}

TEST_F(NameDb, FailedWriteLeavesCachesAndCountsAlone) {
  ASSERT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u);
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(to_id(a_, "bob", PROPR_NAMEDB_OWNER), 1026u);
  EXPECT_EQ(a_.h.proprhandle_num_uid, 1u);
  EXPECT_EQ(a_.h.proprhandle_num_cached_uid, 1u);
  // The cache slot for id 2 must stay empty: had "bob" been cached before the write succeeded,
  // this node would know an id that is not in the store.
  EXPECT_EQ(a_.h.proprhandle_uid[2], nullptr);
  EXPECT_EQ(be(disk(kOdb), PROPR_DB_NUM_ENTRY), 1u);
  EXPECT_EQ(to_id(a_, "alice", PROPR_NAMEDB_OWNER), 1u) << "cached names still resolve";
}

}  // namespace
