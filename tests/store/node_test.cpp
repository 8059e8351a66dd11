// Key node pages: the encoding at its exact offsets, the read with its header
// check, the value-page count and the creation of a subkey's node.
#include <gtest/gtest.h>

#include <cstring>

#include "store/node_fixture.h"

namespace krgtest {
namespace {

// These tests share the handle h and the raw page access that come with NodeStore. They write a
// node with proprutwtnode over a page image, look at the stored bytes, then decode them with
// proprutrtnode, so writer and reader are both held to byte offsets and not merely to each other.
// NodeRead builds on this class to run one such write and read per table row.
class TnodeStore : public NodeStore {};

// Turns a page number counted from proprhandle_rtnst, a byte offset, into the block number that
// the page header carries. With an offset of 8192, page 5 gives 2 + 5 + 25 = 32.
u32 block_of(proprhandle *h, u32 page) {
  return h->proprhandle_rtnst / 4096 + page + 25;
}

// rutinitnode has to run first, since it fills the header and start_ptr; the assignments then
// replace its defaults. Neighbouring fields get different values, so two swapped offsets or a
// reversed byte order show up in the comparison.
tnode sample_node(proprhandle *h) {
  tnode n{};
  rutinitnode(h, &n);
  n.owner_id = 0x01020304;
  n.group_id = 0x05060708;
  n.user_perm = 7;
  n.group_perm = 8;
  n.other_perm = 9;
  n.link_count = 10;
  n.isndk = 11;
  n.data_type = 45;
  // Must not be zero, because a node without a value has its value head skipped by both the write
  // and the read.
  n.value_size = 0x11223344;
  n.num_subkey = 0x0A0B0C0D;
  // Multiplying by the odd number 3 gives 256 different bytes modulo 256, for example 1 at index 0
  // and 0 at index 85 (256 cut to 8 bits), so a shifted head cannot compare equal.
  for (u32 i = 0; i < 256; ++i) n.value_head[i] = static_cast<u8>(i * 3 + 1);
  n.node_number = 0xA1A2A3A4;
  n.creation_time = 0xB1B2B3B4;
  n.mod_time = 0xC1C2C3C4;
  n.num_entry = 0xD1D2D3D4;
  n.free_space_size = 0xE1E2E3E4;
  n.end_free_space = 0xF1F2F3F4;
  return n;
}

TEST_F(TnodeStore, EncodePutsEveryFieldAtItsOffsetAndDecodeReadsItBack) {
  tnode n = sample_node(h);
  Page img{};
  // Bytes 322 to 581 (value pages, indirect page, slotted list) and the
  // directory's slots belong to the image, not to the node.
  for (u32 i = 322; i < 582; ++i) img[i] = static_cast<u8>(i);
  // First byte after end_free_space, which takes 590 to 593; it shows that the node's encoding
  // stops there.
  img[594] = 0x77;
  ASSERT_EQ(proprutwtnode(h, &n, 5, img.data()), 0u);

  // Checks the page as stored, not img, so the write to the store is covered along with the
  // encoding.
  const Page p = read(5);
  propr_hdr hdr;
  std::memcpy(&hdr, p.data(), sizeof hdr);
  EXPECT_EQ(hdr.propr_hdr_block_type, PROPR_BLK_TNODE);
  EXPECT_EQ(hdr.propr_hdr_blocknum, block_of(h, 5));
  EXPECT_EQ(proprut_verify_checksum(p.data(), 4096), 0);
  EXPECT_EQ(be_at(p.data(), 32), 0x01020304u);
  EXPECT_EQ(be_at(p.data(), 36), 0x05060708u);
  EXPECT_EQ(p[40], 7);
  EXPECT_EQ(p[41], 8);
  EXPECT_EQ(p[42], 9);
  EXPECT_EQ(p[43], 10);
  EXPECT_EQ(p[44], 11);
  EXPECT_EQ(p[45], 45);
  EXPECT_EQ(be_at(p.data(), 46), 0x11223344u);
  EXPECT_EQ(be_at(p.data(), 50), 0x0A0B0C0Du);
  EXPECT_EQ(std::memcmp(p.data() + 54, n.value_head, 256), 0);
  EXPECT_EQ(be_at(p.data(), 310), 0xA1A2A3A4u);
  EXPECT_EQ(be_at(p.data(), 314), 0xB1B2B3B4u);
  EXPECT_EQ(be_at(p.data(), 318), 0xC1C2C3C4u);
  // The image pattern is the low byte of each offset: 322 is 0x142, so the four bytes from there
  // are 42 43 44 45. The 80 bytes from 322 to 402 hold 20 four-byte addresses, the same 20 that
  // the value-page count treats as direct.
  EXPECT_EQ(be_at(p.data(), 322), 0x42434445u);  // first direct value page address
  EXPECT_EQ(be_at(p.data(), 402), 0x92939495u);  // single-indirect address
  EXPECT_EQ(be_at(p.data(), 406), 0x96979899u);  // first slotted page address
  EXPECT_EQ(be_at(p.data(), 582), 0xD1D2D3D4u);
  EXPECT_EQ(be_at(p.data(), 586), 0xE1E2E3E4u);
  EXPECT_EQ(be_at(p.data(), 590), 0xF1F2F3F4u);
  EXPECT_EQ(p[594], 0x77);

  tnode m{};
  // A marker that the read has to leave as it is, since format_word is not taken from the page.
  m.format_word = 99;
  Page buf{};
  ASSERT_EQ(proprutrtnode(h, &m, 5, buf.data(), 0), 0u);
  EXPECT_EQ(m.format_word, 99u);
  EXPECT_EQ(m.owner_id, n.owner_id);
  EXPECT_EQ(m.group_id, n.group_id);
  EXPECT_EQ(m.user_perm, 7);
  EXPECT_EQ(m.group_perm, 8);
  EXPECT_EQ(m.other_perm, 9);
  EXPECT_EQ(m.link_count, 10);
  EXPECT_EQ(m.isndk, 11);
  EXPECT_EQ(m.data_type, 45);
  EXPECT_EQ(m.value_size, n.value_size);
  EXPECT_EQ(m.num_subkey, n.num_subkey);
  EXPECT_EQ(std::memcmp(m.value_head, n.value_head, 256), 0);
  EXPECT_EQ(m.node_number, n.node_number);
  EXPECT_EQ(m.creation_time, n.creation_time);
  EXPECT_EQ(m.mod_time, n.mod_time);
  EXPECT_EQ(m.num_entry, n.num_entry);
  EXPECT_EQ(m.free_space_size, n.free_space_size);
  EXPECT_EQ(m.end_free_space, n.end_free_space);
  EXPECT_EQ(m.start_ptr, 582u);
  // The decoded node points into the caller's buffer, so buf has to outlive each use of m.page.
  EXPECT_EQ(m.page, buf.data());
  EXPECT_EQ(m.header.propr_hdr_blocknum, block_of(h, 5));
}

TEST_F(TnodeStore, ZeroValueSizeLeavesTheValueHeadAlone) {
  tnode n = sample_node(h);
  n.value_size = 0;
  Page img{};
  // The page gets 0xAB and the node in memory gets 0xEE further down, so a head copied in either
  // direction would be noticed.
  std::memset(img.data() + 54, 0xAB, 256);
  ASSERT_EQ(proprutwtnode(h, &n, 6, img.data()), 0u);
  const Page p = read(6);
  for (u32 i = 54; i < 310; ++i) ASSERT_EQ(p[i], 0xAB) << "byte " << i;
  // Skipping the head must not move the fields behind it: node_number still starts at 54 + 256 =
  // 310.
  EXPECT_EQ(be_at(p.data(), 310), 0xA1A2A3A4u);

  tnode m{};
  std::memset(m.value_head, 0xEE, 256);
  Page buf{};
  ASSERT_EQ(proprutrtnode(h, &m, 6, buf.data(), 0), 0u);
  for (u32 i = 0; i < 256; ++i) ASSERT_EQ(m.value_head[i], 0xEE) << "head byte " << i;
}

TEST_F(TnodeStore, FreshNodeMatchesItsDefinition) {
  tnode n{};
  ASSERT_EQ(rutinitnode(h, &n), 0u);
  EXPECT_EQ(n.format_word, 3u);
  EXPECT_EQ(n.owner_id, 1u);
  EXPECT_EQ(n.group_id, 1u);
  EXPECT_EQ(n.start_ptr, 582u);
  // The free space of an empty node is all that follows its fixed part: 4096 - 582 = 3514.
  EXPECT_EQ(n.free_space_size, 3514u);
  EXPECT_EQ(n.end_free_space, 4096u);
  EXPECT_EQ(n.header.propr_hdr_block_type, PROPR_BLK_TNODE);
  Page img{};
  ASSERT_EQ(proprutwtnode(h, &n, 0, img.data()), 0u);
  const Page p = read(0);
  EXPECT_EQ(proprut_blocknum(p.data()), block_of(h, 0));
  EXPECT_EQ(proprut_check_dir(p.data(), 582), 0u);
}

// One row: the block type stamped on page 9, the page and flags given to the read, and the return
// code expected from it.
struct ReadCase {
  const char *what;
  u16 type;
  u32 page;
  u32 flags;
  u32 rc;
};
// googletest finds this overload through the namespace of ReadCase and prints the row's name
// instead of its raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os) {
  *os << c.what;
}

class NodeRead : public TnodeStore, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(NodeRead, HeaderCheckAndReadFailures) {
  const ReadCase c = GetParam();
  tnode n = sample_node(h);
  Page img{};
  ASSERT_EQ(proprutwtnode(h, &n, 9, img.data()), 0u);
  Page p = read(9);
  propr_hdr hdr;
  std::memcpy(&hdr, p.data(), sizeof hdr);
  // The type is changed on the stored page after a normal write, so the rest of the node stays
  // decodable and the outcome depends on the header check alone.
  hdr.propr_hdr_block_type = c.type;
  std::memcpy(p.data(), &hdr, sizeof hdr);
  write(9, p);

  tnode m{};
  Page buf{};
  EXPECT_EQ(proprutrtnode(h, &m, c.page, buf.data(), c.flags), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(m.owner_id, n.owner_id);
  }
  // m starts zeroed while the stored owner is 0x01020304, so a zero here means that the refusal
  // came before any decoding of that field.
  if (c.rc != 0) {
    EXPECT_EQ(m.owner_id, 0u) << "decoded a page it refused";
  }
}

// The last row keeps a valid type and fails on its page number: 0x100000 * 4096 is 2^32, one more
// than a 32-bit byte offset can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeRead,
    ::testing::Values(ReadCase{"Node", PROPR_BLK_TNODE, 9, 0, 0},
                      ReadCase{"SlottedPage", PROPR_BLK_KCE, 9, 0, 123},
                      ReadCase{"SlottedPageBypassed", PROPR_BLK_KCE, 9, PROPR_FLAG_BYPASS, 0},
                      ReadCase{"PageBeyondAddressableStore", PROPR_BLK_TNODE, 0x100000, 0, 123}),
    [](const auto &info) { return std::string(info.param.what); });

// A null handle gives 26, while a null node or buffer beside a usable pointer to a handle gives
// 123. The handle is merely zeroed, so these refusals have to come before any page is read.
TEST(NodeArgs, MissingHandleOrBuffersAreRefused) {
  tnode n{};
  u8 img[4096] = {};
  proprhandle h{};
  EXPECT_EQ(rutinitnode(nullptr, &n), 26u);
  EXPECT_EQ(proprutwtnode(nullptr, &n, 1, img), 26u);
  EXPECT_EQ(proprutrtnode(nullptr, &n, 1, img, 0), 26u);
  EXPECT_EQ(proprutrtnode(&h, nullptr, 1, img, 0), 123u);
  EXPECT_EQ(proprutrtnode(&h, &n, 1, nullptr, 0), 123u);
  EXPECT_EQ(proprutrtnode_int(&h, &n, nullptr), 123u);
}

struct NopCase {
  u32 size, rc, num_page, num_direct, num_single;
};

// The node keeps 256 value bytes and each value page takes 4064, so one page reaches 256 + 4064 =
// 4320 and 20 direct pages reach 81536. A single-indirect page adds 1016 addresses, which ends at
// 256 + 1036 * 4064 = 4210560. One byte more needs a second indirect page and returns 26, with the
// counts still filled in.
TEST(ValuePageCount, Boundaries) {
  proprhandle h{};
  const NopCase cases[] = {{0, 0, 0, 0, 0},
                           {256, 0, 0, 0, 0},
                           {257, 0, 1, 1, 0},
                           {4320, 0, 1, 1, 0},
                           {4321, 0, 2, 2, 0},
                           {81536, 0, 20, 20, 0},
                           {81537, 0, 21, 20, 1},
                           {4210560, 0, 1036, 20, 1},
                           {4210561, 26, 1037, 20, 2},
                           {0xFFFFFFFFu, 26, 1056833, 20, 1041}};
  for (const NopCase &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    // No row expects 9, so an output that was not written is caught.
    u32 np = 9, nd = 9, ns = 9;
    EXPECT_EQ(proprutfnop(&h, c.size, &np, &nd, &ns), c.rc);
    EXPECT_EQ(np, c.num_page);
    EXPECT_EQ(nd, c.num_direct);
    EXPECT_EQ(ns, c.num_single);
  }
  u32 np, nd, ns;
  EXPECT_EQ(proprutfnop(nullptr, 10, &np, &nd, &ns), 26u);
}

sec_attr security(u32 user, u32 group, u32 other) {
  return krgtest::make_sec(user, group, other, "alice", "staff");
}

TEST_F(TnodeStore, CreatedSubkeyIsEnteredAndGetsAFreshNodeWithItsSecurity) {
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_CREATE_KEY), 0u);
  // Page 0 is the parent here and the creation rewrites it, so it is logged beforehand.
  ASSERT_EQ(proprut_log_once(h, 0, nullptr), 0u);
  propr_keydesc parent{}, child{};
  parent.flag = 0x5A;
  // The caller owns the name buffer; 256 bytes take the longest name of 255 and its NUL.
  char name[256] = {};
  child.key_comp_name = name;
  // 256 is 0x100 with a low byte of 0, and 0x1FF has a low byte of 0xFF, so both are cut when
  // stored in one byte.
  const sec_attr sec = security(256, 0x1FF, 3);
  ASSERT_EQ(proprutcstnode(h, &parent, &child, "sub", &sec), 0u);
  EXPECT_STREQ(name, "sub");
  EXPECT_EQ(child.name_len, 3u);
  EXPECT_EQ(child.parent_addr, 0u);
  EXPECT_EQ(child.flag, 0x5Au);
  ASSERT_NE(child.child_addr, 0u);

  u32 found = 0;
  EXPECT_EQ(find("sub", &found), 101u);
  EXPECT_EQ(found, child.child_addr);
  EXPECT_EQ(entries().find("sub")->second.where, 0u);
  // Offset 50 is num_subkey, so the parent's stored count has gone from none to one.
  EXPECT_EQ(be_at(read(0).data(), 50), 1u);

  tnode n{};
  Page buf{};
  ASSERT_EQ(proprutrtnode(h, &n, child.child_addr, buf.data(), 0), 0u);
  // The ids are looked up by name, so the test does not depend on which numbers the store hands
  // out.
  u32 owner = 0, group = 0;
  ASSERT_EQ(proprutnametoid(h, "alice", &owner, PROPR_NAMEDB_OWNER), 0u);
  ASSERT_EQ(proprutnametoid(h, "staff", &group, PROPR_NAMEDB_GROUP), 0u);
  EXPECT_EQ(n.owner_id, owner);
  EXPECT_EQ(n.group_id, group);
  EXPECT_EQ(n.user_perm, 0);  // levels keep their low 8 bits
  EXPECT_EQ(n.group_perm, 0xFF);
  EXPECT_EQ(n.other_perm, 3);
  EXPECT_EQ(n.value_size, 0u);
  EXPECT_EQ(n.num_subkey, 0u);
  EXPECT_EQ(n.num_entry, 0u);
  EXPECT_EQ(n.free_space_size, 3514u);
  EXPECT_EQ(n.end_free_space, 4096u);
  EXPECT_EQ(n.header.propr_hdr_blocknum, block_of(h, child.child_addr));

  ASSERT_EQ(proprutfsu(h), 0u);
  StoreState st;
  EXPECT_EQ(check_location(h, 0, dir_children, &st), "");
  // Exactly one page was taken, the child's own, so the creation leaves no stray allocation
  // behind.
  EXPECT_EQ(st.allocated, (std::set<u32>{child.child_addr}));
}

// No log is begun in this test, so an unchanged page 0 means that nothing was written, not that a
// change was rolled back.
TEST_F(TnodeStore, FailedCreationWritesNothing) {
  const sec_attr sec = security(1, 1, 1);
  const std::string too_long(256, 'n');
  struct Case {
    const char *what;
    const char *name;
    u32 numpage;  // 0: the store's own
    u32 rc;
  } cases[] = {{"NoFreePage", "sub", 1, 36}, {"NameAbove255Bytes", too_long.c_str(), 0, 26}};
  const Page before = read(0);
  const u32 numpage = h->numpage;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // With numpage at 1 the parent's page 0 is the whole store and no page is left for the child.
    h->numpage = c.numpage != 0 ? c.numpage : numpage;
    propr_keydesc parent{}, child{};
    char name[256] = {};
    child.key_comp_name = name;
    EXPECT_EQ(proprutcstnode(h, &parent, &child, c.name, &sec), c.rc);
    // Put back before the page is read and before the next row, which needs the real size.
    h->numpage = numpage;
    EXPECT_TRUE(read(0) == before);
  }
}

}  // namespace
}  // namespace krgtest
