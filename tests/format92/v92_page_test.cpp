// The store's page codecs given the 9.2 format descriptor: key node fields,
// the entry directory of a node and of a slotted page, the room tests, value
// page counts and name database pages.  No I/O.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format92/format92.h"

namespace krgtest {
namespace {

using Page = std::vector<u8>;
const propr_fmt &kV92 = propr_fmt_v92;

// Reads the stored bytes directly, so the expected offsets are checked without relying on the
// decoder under test.
u32 be(const Page &p, u32 off) {
  return proprut_be32_at(p.data(), off);
}

// The directory header is three words: entry count, free bytes and end of free space. An empty one
// at offset 500 counts 4096 - 500 = 3596 free bytes, which includes its own 12-byte header;
// entries then fill the page from 4096 downwards.
Page fresh_node() {
  Page p(PROPR_PAGE_SIZE, 0);
  p[1] = 1;
  proprut_dir_write(p.data(), PROPR9_NODE_DIR,
                    {0, PROPR_PAGE_SIZE - PROPR9_NODE_DIR, PROPR_PAGE_SIZE});
  return p;
}

// Every entry gets flag 3, which the directory test reads back. An entry takes the name's length
// plus 5 bytes, and its slot 8 more.
u32 insert(Page &p, u32 start, const char *name, u32 child) {
  char buf[2 * PROPR_COMP_SIZE];  // room for a name too long to be stored
  std::strcpy(buf, name);
  const propr_keydesc d{3, buf, u32(std::strlen(name)), child, 0, {0, 0}};
  return proprut_kce_insert(kV92, 0, "test", p.data(), start, &d);
}

// The codec wants a place for the position, so a local one stands in when the caller has no use
// for it; out may stay null.
u32 find(const Page &p, u32 start, const char *name, proprut_kce_pos *pos = nullptr,
         propr_keydesc *out = nullptr) {
  proprut_kce_pos local{};
  return proprut_kce_find(kV92, 0, "test", p.data(), start, name, true, pos ? pos : &local, out);
}

// The scalar fields get differing values, so a swapped or shifted field shows up. The table gives
// the start of each run of fields: levels + 3 is the link count after three permission bytes,
// number + 8 the modification time after two words, dir + 4 the free-space counter.
TEST(V92Page, NodeFieldsLieAtTheirFormatsOffsets) {
  struct Case {
    const propr_fmt *f;
    u32 owner, levels, type, size, number, subkeys, dir;
  };
  const Case cases[] = {{&propr_fmt_v92, 2, 10, 17, 18, 22, 34, 500},
                        {&propr_fmt_current, 32, 40, 45, 46, 310, 50, 582}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.owner);
    tnode n{};
    n.owner_id = 0x01020304;
    n.group_id = 0x05060708;
    n.user_perm = 63;
    n.group_perm = 3;
    n.other_perm = 1;
    n.link_count = 7;
    n.isndk = 8;
    n.data_type = 5;
    n.value_size = 300;
    n.node_number = 11;
    n.creation_time = 12;
    n.mod_time = 13;
    n.num_subkey = 14;
    n.num_entry = 15;
    n.free_space_size = 16;
    n.end_free_space = 17;
    std::memset(n.value_head, 0xAB, sizeof n.value_head);
    Page p(PROPR_PAGE_SIZE, 0);
    proprut_tnode_encode(*c.f, &n, p.data());
    EXPECT_EQ(be(p, c.owner), 0x01020304u);
    EXPECT_EQ(be(p, c.owner + 4), 0x05060708u);
    EXPECT_EQ(p[c.levels], 63);
    EXPECT_EQ(p[c.levels + 3], 7);
    EXPECT_EQ(p[c.levels + 4], 8);
    EXPECT_EQ(p[c.type], 5);
    EXPECT_EQ(be(p, c.size), 300u);
    EXPECT_EQ(be(p, c.number + 8), 13u);
    EXPECT_EQ(be(p, c.subkeys), 14u);
    EXPECT_EQ(be(p, c.dir + 4), 16u);
    EXPECT_EQ(p[c.f->tn_value_head], 0xAB);
    // Decoding into a zeroed node shows that the decoder fills these fields itself.
    tnode back{};
    proprut_tnode_decode(*c.f, &back, p.data());
    EXPECT_EQ(back.group_id, n.group_id);
    EXPECT_EQ(back.other_perm, 1);
    EXPECT_EQ(back.mod_time, 13u);
    EXPECT_EQ(back.end_free_space, 17u);
    EXPECT_EQ(back.value_head[255], 0xAB);
  }
}

TEST(V92Page, DirectoryInsertFindAndDelete) {
  Page p = fresh_node();
  ASSERT_EQ(insert(p, PROPR9_NODE_DIR, "abc", 9), 0u);
  EXPECT_EQ(proprut_dir_read(p.data(), PROPR9_NODE_DIR).free_space_size, 3596u - 8 - 8);
  propr_keydesc out{};
  // A stored name matches only as a whole: "ab" is a prefix of "abc" and is still not found.
  EXPECT_EQ(find(p, PROPR9_NODE_DIR, "ab"), u32(PROPR_KCE_NOT_FOUND));
  ASSERT_EQ(find(p, PROPR9_NODE_DIR, "abc", nullptr, &out), u32(PROPR_KCE_FOUND));
  EXPECT_EQ(out.child_addr, 9u);
  EXPECT_EQ(out.flag, 3u);
  ASSERT_EQ(insert(p, PROPR9_NODE_DIR, "ab", 10), 0u);
  EXPECT_EQ(find(p, PROPR9_NODE_DIR, "ab", nullptr, &out), u32(PROPR_KCE_FOUND));
  EXPECT_EQ(out.child_addr, 10u);
  // Deleting the first entry moves the second up; re-inserting the same
  // size reuses its slot and charges the slot's 8 bytes again.
  proprut_kce_pos pos{};
  // pos carries the directory as it was found, so it is taken after the last insert. The counter
  // then stands at 3596 - 16 - 15 = 3565: 8 bytes of slot each, plus 8 bytes for "abc" and 7 for
  // "ab".
  ASSERT_EQ(find(p, PROPR9_NODE_DIR, "abc", &pos), u32(PROPR_KCE_FOUND));
  const proprut_dir before = pos.dir;
  ASSERT_EQ(proprut_kce_delete(kV92, 0, "test", p.data(), PROPR9_NODE_DIR, pos), 0u);
  ASSERT_EQ(find(p, PROPR9_NODE_DIR, "ab", nullptr, &out), u32(PROPR_KCE_FOUND));
  EXPECT_EQ(out.child_addr, 10u);
  ASSERT_EQ(insert(p, PROPR9_NODE_DIR, "xyz", 11), 0u);
  const proprut_dir after = proprut_dir_read(p.data(), PROPR9_NODE_DIR);
  EXPECT_EQ(after.num_entry, before.num_entry);
  // Delete and re-insert leave the same two entry sizes, but the counter goes from 3565 to 3557,
  // because the deleted entry's slot is not credited.
  EXPECT_EQ(after.free_space_size, before.free_space_size - 8);
  // A counter below the measured room is this format's; one above is damage.
  EXPECT_TRUE(proprut_dir_ok(kV92, p.data(), PROPR9_NODE_DIR));
  EXPECT_FALSE(proprut_dir_ok(propr_fmt_current, p.data(), PROPR9_NODE_DIR));
  // 3557 + 16 = 3573 claims more than the 3565 bytes that the two entries leave, and trusting it
  // could let an insert overwrite an entry.
  proprut_put_be32_at(p.data(), PROPR9_NODE_DIR + 4, after.free_space_size + 16);
  EXPECT_FALSE(proprut_dir_ok(kV92, p.data(), PROPR9_NODE_DIR));
}

// The 26 is 12 bytes of directory header, 8 of slot and 6 of entry. The small counters matter
// because they are unsigned: 19 - 20 would wrap to a huge number and report room in a full page.
TEST(V92Page, RoomTestsCompareWithoutWrapping) {
  struct Case {
    u32 free;
    bool node, slotted;
  };
  // An entry of 6 bytes needs 26 in a node, more than 26 in a slotted page.
  const Case cases[] = {{0, false, false},  {12, false, false}, {19, false, false},
                        {20, false, false}, {25, false, false}, {26, true, false},
                        {27, true, true},   {4080, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.free);
    const proprut_dir d{1, c.free, 4000};
    EXPECT_EQ(proprut_dir_room(d, 6, false), c.node);
    EXPECT_EQ(proprut_dir_room(d, 6, true), c.slotted);
  }
}

TEST(V92Page, DamagedDirectoriesAreRefusedUntouched) {
  struct Case {
    const char *what;
    u32 off, value;
  };
  // Offsets from the directory's start: 0 is the count, 8 the end of free space, 12 and 16 the
  // first slot's size and location. The count is chosen to wrap, as 12 + 8 * 0xFFFFFFFF is 4 in 32
  // bits. The entry for "ab" is 7 bytes long, so at 4094 it would end at 4101, past the page.
  const Case cases[] = {{"slot count past the page", PROPR9_NODE_DIR, 0xFFFFFFFF},
                        {"end of free space past the page", PROPR9_NODE_DIR + 8, 5000},
                        {"entry past the page", PROPR9_NODE_DIR + 16, 4094},
                        {"entry size above a name's", PROPR9_NODE_DIR + 12, 300}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Page p = fresh_node();
    ASSERT_EQ(insert(p, PROPR9_NODE_DIR, "ab", 2), 0u);
    proprut_put_be32_at(p.data(), c.off, c.value);
    // Copied after the damage, so the comparison at the end shows that none of the three calls
    // wrote to the page.
    const Page damaged = p;
    EXPECT_EQ(find(p, PROPR9_NODE_DIR, "ab"), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(insert(p, PROPR9_NODE_DIR, "cd", 3), u32(PROPR_ERR_STORAGE));
    char names[PROPR_PAGE_SIZE];
    u32 len = 0, count = 0;
    EXPECT_EQ(proprut_kce_names(kV92, 0, "test", p.data(), PROPR9_NODE_DIR, names, 0, &len, &count),
              u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(p, damaged);
  }
  // A name longer than a component is never stored.
  Page p = fresh_node();
  EXPECT_EQ(insert(p, PROPR9_NODE_DIR, std::string(256, 'n').c_str(), 2), u32(PROPR_ERR_STORAGE));
}

// A 9.2 node holds the first 256 bytes itself and names 20 pages directly: 256 + 20 * 4096 =
// 82176. One byte more needs page 21 and a single indirect page, counted apart. At 1045 pages,
// 1025 are left for indirect pages of 1024 addresses each, so two are needed and the size is
// refused, with the counts still filled in. The current format's step at 4320 puts 224 bytes in
// the node.
TEST(V92Page, ValuePageCounts) {
  struct Case {
    const propr_fmt *f;
    u32 size, pages, single;
    bool ok;
  };
  const Case cases[] = {{&kV92, 256, 0, 0, true},
                        {&kV92, 257, 1, 0, true},
                        {&kV92, 4352, 1, 0, true},
                        {&kV92, 4353, 2, 0, true},
                        {&kV92, 82176, 20, 0, true},
                        {&kV92, 82177, 21, 1, true},
                        {&kV92, 256 + 4096 * 1045, 1045, 2, false},
                        {&propr_fmt_current, 4320, 1, 0, true},
                        {&propr_fmt_current, 4321, 2, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    u32 pages = 0, direct = 0, single = 0;
    EXPECT_EQ(proprut_value_pages(*c.f, c.size, &pages, &direct, &single), c.ok);
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(single, c.single);
  }
}

TEST(V92Page, NameDatabasePages) {
  // The free-space words are still 0, yet the first add succeeds: a page that counts no names
  // needs no directory written beforehand.
  Page p(PROPR_PAGE_SIZE, 0);
  p[1] = 1;
  u32 id = 0;
  EXPECT_EQ(proprut_db_find(kV92, p.data(), "root", 4, &id), u32(PROPR_ENTRY_NOT_FOUND));
  ASSERT_EQ(proprut_db_add(kV92, 0, "", p.data(), "root", 4, &id), 0u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(be(p, 4), 1u);
  // The first slot holds size and location. "root" takes 4 bytes plus a 4-byte id, so it starts at
  // 4096 - 8 = 4088 with its id at 4092.
  EXPECT_EQ(be(p, 16), 8u);
  EXPECT_EQ(be(p, 20), 4088u);
  EXPECT_EQ(be(p, 4092), 1u);
  ASSERT_EQ(proprut_db_add(kV92, 0, "", p.data(), "ab", 2, &id), 0u);
  EXPECT_EQ(id, 2u);
  // With "ab" stored, neither a longer nor a shorter name matches: the length has to agree as well
  // as the bytes.
  EXPECT_EQ(proprut_db_find(kV92, p.data(), "abc", 3, &id), u32(PROPR_ENTRY_NOT_FOUND));
  EXPECT_EQ(proprut_db_find(kV92, p.data(), "a", 1, &id), u32(PROPR_ENTRY_NOT_FOUND));
  ASSERT_EQ(proprut_db_find(kV92, p.data(), "root", 4, &id), 0u);
  EXPECT_EQ(id, 1u);
  // A full page refuses a name and stays as it was.
  const std::string big(4060, 'b');
  const Page before = p;
  EXPECT_EQ(proprut_db_add(kV92, 0, "", p.data(), big.c_str(), u32(big.size()), &id),
            u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(p, before);
}

}  // namespace
}  // namespace krgtest
