// Reading values and enumerating subkeys: capacities, required arguments,
// the name list's layout, and directories on disk that cannot be trusted.
#include <algorithm>
#include <cstring>
#include <set>

#include "support/value_util.h"

namespace krgtest {
namespace {

// Most tests make a key with a known value or set of subkeys, call prop_get_value or
// prop_enum_subkey, and check the status together with every out argument. Out arguments often
// start with junk, so that a value the call wrote can be told from one it left alone. The damage
// tests write a changed page back beneath the store and expect either a storage error or, with
// three locations, the good value from another one. EnumTest::names_of() turns a returned list
// into a string for the enumeration tests.
TEST_F(ValueTest, SmallBufferGivesTheSizeAndLeavesTheTypeAlone) {
  prop_key *k = make("v");
  const std::vector<u8> v = pattern(4321, 5);
  ASSERT_EQ(set(k, v, VEXTEXT), 0u);
  // Zeroed so that the check below proves the call refreshes the handle's size even when it fails.
  k->value_size = 0;
  std::vector<u8> buf(v.size());
  // One byte short: a capacity of 4320 for 4321 bytes. The 77 is a marker that must survive the
  // failed call.
  u32 type = 77, size = u32(v.size() - 1);
  EXPECT_EQ(prop_get_value(store.ctx, k, &type, buf.data(), &size, 0),
            u32(PROPR_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, v.size());
  EXPECT_EQ(type, 77u);
  EXPECT_EQ(k->value_size, v.size());
  // The size reported by the failed call is enough for the retry, which now also delivers the
  // type.
  size = u32(v.size());
  EXPECT_EQ(prop_get_value(store.ctx, k, &type, buf.data(), &size, PROPR_FLAG_WRITE_LOCK), 0u);
  EXPECT_EQ(buf, v);
  EXPECT_EQ(type, u32(VEXTEXT));
}

TEST_F(ValueTest, EmptyValueReadsAsItsTypeAndNoBytes) {
  prop_key *k = make("v");
  ASSERT_EQ(prop_set_value(store.ctx, k, MULTI_VEXTEXT, nullptr, 0), 0u);
  u8 byte = 0;
  u32 type = 0, size = 0;
  // Capacity 0 is enough for an empty value, so this succeeds where a longer value would give the
  // buffer-too-small status.
  EXPECT_EQ(prop_get_value(store.ctx, k, &type, &byte, &size, 0), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, u32(MULTI_VEXTEXT));
}

// A value page that is not one any more (a torn or foreign page) is a
// storage error, not data.
TEST_F(ValueTest, ValuePageWithAnotherTypeIsAStorageError) {
  prop_key *k = make("v");
  ASSERT_EQ(set(k, pattern(5000)), 0u);
  // 5000 bytes are 256 in the node, 4064 on the first value page and 680 on the second; the second
  // one is damaged, so the read fails only after good data.
  const u32 p = direct(k)[1];
  Page page = data_page(p);
  propr_hdr hdr;
  std::memcpy(&hdr, page.data(), sizeof hdr);
  // Another valid block type, with the value bytes untouched, so the mismatch of type is what the
  // read has to notice.
  hdr.propr_hdr_block_type = PROPR_BLK_TNODE;
  std::memcpy(page.data(), &hdr, sizeof hdr);
  put_data_page(p, page);
  u32 rc = 0;
  get(k, nullptr, &rc);
  EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
}

// One changed byte in a key's node page or value page on one of three
// locations: every read answers the good value and the damaged location
// leaves service with an alert.
TEST(ReplicaChecksum, DamagedCopyOnOneLocationIsNeverServed) {
  for (const bool value_page : {false, true}) {
    SCOPED_TRACE(value_page ? "value page" : "node page");
    RegStore s(3);
    s.fresh();
    const std::vector<u8> v = pattern(5000, 4);
    u32 data_page = 0;
    {
      const krghost::KeyRef parent(s.ctx, "SYSTEM");
      prop_key *k = nullptr;
      u32 disp = 0;
      ASSERT_EQ(prop_create_key(s.ctx, parent.key, "v", s.sec, &k, &disp), 0u);
      ASSERT_EQ(prop_set_value(s.ctx, k, BYTESTREAM, v.data(), u32(v.size())), 0u);
      // Addresses in the key descriptor and the node count pages from proprhandle_rtnst, a byte
      // offset, while page() counts from the start of the location. With an offset of 8 pages,
      // address 5 is page 13.
      Page node = s.page(0, static_cast<proprhandle *>(s.ctx->propb_ctx)->proprhandle_rtnst /
                                    PROPR_PAGE_SIZE +
                                k->keydesc->child_addr);
      data_page = value_page ? RegStore::be32(node, PROPR_TN_DIRECT) : k->keydesc->child_addr;
      data_page += static_cast<proprhandle *>(s.ctx->propb_ctx)->proprhandle_rtnst / PROPR_PAGE_SIZE;
      prop_close(s.ctx, k);
    }
    // The store is closed while the byte is changed and opened again afterwards, so the reads
    // below start from the damaged location on disk.
    ASSERT_EQ(s.terminate(), 0u);
    Page bad = s.page(0, data_page);
    // Both offsets fall within the 5000 value bytes, and XOR with a nonzero mask is certain to
    // change the byte.
    bad[value_page ? 1000 : PROPR_TN_VALUE_HEAD + 10] ^= 0x44;
    s.put_page(0, data_page, bad);
    ASSERT_EQ(s.init(), 0u);
    RegStore::alerts();
    const krghost::KeyRef k(s.ctx, "SYSTEM.v");
    ASSERT_EQ(k.rc, 0u);
    auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
    for (u32 r = 0; r < 3; ++r) {
      h->proprhandle_read_device = r;  // every location is asked first once
      std::vector<u8> buf(v.size());
      u32 type = 0, size = u32(buf.size());
      ASSERT_EQ(prop_get_value(s.ctx, k.key, &type, buf.data(), &size, 0), 0u);
      EXPECT_EQ(buf, v) << "read " << r;
    }
    // Checked after the loop, when location 0 has had its turn as the first one asked.
    EXPECT_EQ(h->proprhandle_native_state[0], PROPR_LOC_FAILED);
    EXPECT_NE(RegStore::alerts().find(s.paths[0]), std::string::npos);
  }
}

TEST_F(ValueTest, MissingOutPlacesAreRefused) {
  prop_key *k = make("v");
  ASSERT_EQ(set(k, pattern(10)), 0u);
  u8 buf[16];
  u32 type = 0, size = sizeof buf, length = 0, count = 0;
  char *names = nullptr;
  EXPECT_EQ(prop_get_value(store.ctx, k, nullptr, buf, &size, 0), u32(PROPR_ERR_NULL_ARG));
  // Refused because size says 16 bytes; with size 0 the same call would be a size query.
  EXPECT_EQ(prop_get_value(store.ctx, k, &type, nullptr, &size, 0), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_get_value(store.ctx, k, &type, buf, nullptr, 0), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_enum_subkey(store.ctx, system_, nullptr, &length, &count),
            u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_enum_subkey(store.ctx, system_, &names, nullptr, &count), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_enum_subkey(store.ctx, system_, &names, &length, nullptr),
            u32(PROPR_ERR_NULL_ARG));
}

// Without a buffer a capacity of 0 asks for the size: 9 and the size for a
// value, 0 and the type for an empty one; a capacity needs its buffer.
TEST_F(ValueTest, SizeQueryWithoutABuffer) {
  prop_key *v = make("v"), *e = make("e");
  ASSERT_EQ(set(v, pattern(5000), VEXTEXT), 0u);
  ASSERT_EQ(prop_set_value(store.ctx, e, UB4, nullptr, 0), 0u);
  u32 type = 77, size = 0;
  EXPECT_EQ(prop_get_value(store.ctx, v, &type, nullptr, &size, 0),
            u32(PROPR_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(type, 77u);
  size = 0;
  EXPECT_EQ(prop_get_value(store.ctx, e, &type, nullptr, &size, 0), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, u32(UB4));
  // The value is empty and nothing would be copied, yet a capacity of 1 without a buffer is
  // refused, and size stays as the caller set it.
  size = 1;
  EXPECT_EQ(prop_get_value(store.ctx, e, &type, nullptr, &size, 0), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(size, 1u);
}

TEST_F(ValueTest, ReadsThroughStaleHandlesAreRefused) {
  prop_key *gone = make("gone");
  ASSERT_EQ(prop_delete_key(store.ctx, gone, 0), 0u);
  u8 buf[8];
  // Nonzero length and count, and a non-null names below, make the resets on failure visible.
  u32 type = 0, size = sizeof buf, length = 7, count = 7;
  char *names = reinterpret_cast<char *>(buf);
  EXPECT_EQ(prop_get_value(store.ctx, gone, &type, buf, &size, 0), u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(prop_enum_subkey(store.ctx, gone, &names, &length, &count),
            u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(length, 0u);
  // The all-ones count tells a failed enumeration from a key without subkeys, whose count is 0.
  EXPECT_EQ(count, 0xFFFFFFFFu);
}

class EnumTest : public ValueTest {
 protected:
  // The list of `k`, as its bytes; rc gets the status.
  std::string names_of(prop_key *k, u32 *count, u32 *rc) {
    // Starts as junk, like length, so an enumeration that fails or finds nothing has to clear both
    // itself.
    char *list = reinterpret_cast<char *>(this);
    u32 length = 7;
    *rc = prop_enum_subkey(store.ctx, k, &list, &length, count);
    // A null list with a length left over gives a text that matches no expected list, so the
    // caller's comparison fails.
    if (list == nullptr) return length == 0 ? "" : "<length without a list>";
    // Copied by length, because the list holds NULs between its names. The list belongs to the
    // caller and is freed from the caller's memory context once copied.
    std::string out(list, length);
    u_freem(store.caller.mem, list);
    return out;
  }
};

TEST_F(EnumTest, ListsNamesBackToBackWithAFinalNul) {
  prop_key *k = make("e");
  prop_key *a = nullptr, *bc = nullptr;
  u32 disp = 0, count = 0, rc = 1;
  EXPECT_EQ(names_of(k, &count, &rc), "");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(prop_create_key(store.ctx, k, "a", store.sec, &a, &disp), 0u);
  ASSERT_EQ(prop_create_key(store.ctx, k, "bc", store.sec, &bc, &disp), 0u);
  keys_.push_back(a);
  keys_.push_back(bc);
  // Six bytes: "a" and its NUL, "bc" and its NUL, then the final NUL. The explicit length keeps
  // std::string from stopping at the first NUL.
  EXPECT_EQ(names_of(k, &count, &rc), std::string("a\0bc\0\0", 6));
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(count, 2u);
}

// Enough subkeys to fill the node's directory and several slotted pages,
// with deletions leaving empty slots behind.
TEST_F(EnumTest, ListsEverySubkeyOfASpilledKeyOnce) {
  build_big(store, 600);
  prop_key *big = open("SYSTEM.big");
  ASSERT_NE(big, nullptr);
  // The second slotted page address must be set; otherwise the test would pass without covering a
  // list that runs over several pages.
  ASSERT_NE(RegStore::be32(node_of(big), PROPR_TN_KCE_ADDR + 4), 0u) << "not spilled";
  std::set<std::string> expected;
  char name[16];
  for (u32 i = 0; i < 600; ++i) {
    std::snprintf(name, sizeof name, "k%03u", i);
    // Removes k003, k010 and so on up to k598, 86 keys in all, which leaves 514 to be listed.
    if (i % 7 == 3) {
      const std::string full = std::string("SYSTEM.big.") + name;
      KeyRef victim(store, full.c_str());
      ASSERT_EQ(prop_delete_key(store.ctx, victim.key, 1), 0u) << name;
    } else {
      expected.insert(name);
    }
  }
  u32 count = 0, rc = 1;
  const std::string list = names_of(big, &count, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(count, expected.size());
  // A multiset keeps duplicates, so a name listed twice fails the comparison; a set would hide it.
  std::multiset<std::string> got;
  // Each step skips a name and its NUL, five bytes for "k000", and the walk ends at the empty name
  // made by the final NUL.
  for (const char *p = list.data(); p < list.data() + list.size() && *p != '\0'; p += strlen(p) + 1)
    got.insert(p);
  EXPECT_TRUE(got == std::multiset<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(list.back(), '\0');
}

// Pages whose directory does not describe its own page: each gives 26 and no
// list, without a byte read outside the page.
struct Damage {
  const char *name;
  bool slotted;  // damage the first slotted page, else the node
  // `dir` is the offset of the directory within the page, which differs between a node and a
  // slotted page.
  void (*apply)(Page &p, u32 dir);
};
// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const Damage &c, std::ostream *os) {
  *os << c.name;
}
const Damage kDamage[] = {
    {"NodeEntryCountBeyondPage", false,
     [](Page &p, u32 dir) { RegStore::put_be32(p, dir, 0x10000000); }},
    {"NodeEntryBeyondPage", false,
     [](Page &p, u32 dir) { RegStore::put_be32(p, dir + PROPR_KCE_SLOTS + 4, 4090); }},
    {"SlottedEntrySizeHuge", true,
     [](Page &p, u32 dir) { RegStore::put_be32(p, dir + PROPR_KCE_SLOTS, 0xFFFFFF00u); }},
    {"SlottedEndFreeBeyondPage", true,
     [](Page &p, u32 dir) { RegStore::put_be32(p, dir + 8, 5000); }},
    {"SlottedHeaderOfAnotherType", true,
     [](Page &p, u32) {
       // The directory stays intact here, so only a check of the header's type can refuse the
       // page.
       propr_hdr hdr;
       std::memcpy(&hdr, p.data(), sizeof hdr);
       hdr.propr_hdr_block_type = PROPR_BLK_VAL;
       std::memcpy(p.data(), &hdr, sizeof hdr);
     }},
};

class EnumDamage : public EnumTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(EnumDamage, IsAStorageErrorWithoutAList) {
  const Damage d = GetParam();
  build_big(store, 260);
  prop_key *big = open("SYSTEM.big");
  ASSERT_NE(big, nullptr);
  // The node holds the addresses of its slotted pages; the first is taken for slotted cases, the
  // node's own page otherwise. Address 0 means there is no such page, which the next check rules
  // out.
  const u32 page =
      d.slotted ? RegStore::be32(node_of(big), PROPR_TN_KCE_ADDR) : big->keydesc->child_addr;
  ASSERT_NE(page, 0u);
  Page p = data_page(page);
  d.apply(p, d.slotted ? PROPR_KCE_DIR : PROPR_TN_DIR);
  put_data_page(page, p);
  u32 count = 0, rc = 0;
  EXPECT_EQ(names_of(big, &count, &rc), "");
  EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(count, 0xFFFFFFFFu);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Pages, EnumDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage> &i) { return i.param.name; });

}  // namespace
}  // namespace krgtest
