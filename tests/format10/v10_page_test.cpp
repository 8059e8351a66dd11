// The 10.x page layer: checksum, the OR header check, codec bounds and the
// layout arithmetic.
#include <cstring>

#include "format10/v10_fixture.h"

namespace {

using krgtest::V10Page;

// Checks the page helpers on buffers in memory and on zeroed handles, without a store on disk. The
// checksum functions work on a whole page and depend on its enabled byte, while the header check
// looks at type and magic values. The codec calls write and read a field at a running offset that
// advances on success. The layout functions derive page positions and counts from the number of
// bitmaps.
TEST(V10Page, ChecksumOfAZeroPageWithTheEnabledByte) {
  V10Page p(PROPR_PAGE_SIZE, 0);
  p[0] = 1;
  EXPECT_EQ(propr10ut_checksum(p.data(), PROPR_PAGE_SIZE) & 0xFFFF, 1u);
  EXPECT_EQ(propr10ut_set_checksum(p.data(), PROPR_PAGE_SIZE), 0u);
  EXPECT_EQ(propr10ut_verify_checksum(p.data(), PROPR_PAGE_SIZE), 0u);
  p[100] ^= 0x10;
  EXPECT_NE(propr10ut_verify_checksum(p.data(), PROPR_PAGE_SIZE), 0u);
  // Without the enabled byte the field is kept and nothing is verified.
  V10Page off(PROPR_PAGE_SIZE, 0);
  // Byte 2 lies in the checksum field, and 0x5A is a marker that must survive. The 7 further down
  // gives the page content that would not match that field if it were verified.
  off[2] = 0x5A;
  off[200] = 7;
  propr10ut_set_checksum(off.data(), PROPR_PAGE_SIZE);
  EXPECT_EQ(off[2], 0x5A);
  EXPECT_EQ(propr10ut_verify_checksum(off.data(), PROPR_PAGE_SIZE), 0u);
}

// The mask does not narrow the accepted type: a tnode passes under the metadata mask. Type 128
// fails although 0xFF contains its bit, so a type has to be valid by itself.
TEST(V10Page, HeaderCheckByOrAcceptsEveryMaskAndRefusesBadHeaders) {
  propr10handle h{};
  h.propr10handle_krgid = 77;
  propr_hdr good;
  propr10ut_init_hdr(&h, &good, 9, PROPR_BLK_TNODE);
  EXPECT_EQ(good.propr_hdr_version, 2);
  // The handle has no bitmaps, so 4 leading pages, 20 log pages and the two name pages come to 26.
  // Page 9, counted from 1, is then block 26 + 9 - 1 = 34.
  EXPECT_EQ(good.propr_hdr_blocknum, 34u);
  EXPECT_EQ(good.propr_hdr_krgid, 77u);
  struct Case {
    const char *what;
    u16 type;
    u8 magic;
    const char *text;
    u16 mask;
    u32 valid;
  } cases[] = {
      {"tnode read as tnode", PROPR_BLK_TNODE, 130, "KRG", PROPR_BLK_TNODE, 1},
      {"tnode read as metadata", PROPR_BLK_TNODE, 130, "KRG", PROPR_BLK_METADATA, 1},
      {"tnode read with the data-area mask", PROPR_BLK_TNODE, 130, "KRG", 0x6b, 1},
      {"type 3", 3, 130, "KRG", PROPR_BLK_METADATA, 0},
      {"type 0", 0, 130, "KRG", 0xFF, 0},
      {"type 128", 128, 130, "KRG", 0xFF, 0},
      {"size magic 129", PROPR_BLK_TNODE, 129, "KRG", PROPR_BLK_TNODE, 0},
      {"magic KRX", PROPR_BLK_TNODE, 130, "KRX", PROPR_BLK_TNODE, 0},
  };
  for (const Case &c : cases) {
    propr_hdr x = good;
    x.propr_hdr_block_type = c.type;
    x.propr_hdr_size_magic_num = c.magic;
    std::memcpy(x.propr_hdr_magic_string, c.text, 4);
    EXPECT_EQ(propr10ut_validate_hdr(&x, c.mask), c.valid) << c.what;
  }
}

TEST(V10Page, CodecBoundsLeaveOffsetAndPageAlone) {
  V10Page p(PROPR_PAGE_SIZE, 0);
  const u32 v = 0x01020304;
  // Each row gives the starting offset and the one expected afterwards. A field may end exactly at
  // 4096: four bytes from 4092, or ten characters without a terminator from 4086. One byte further
  // is refused and the offset stays. The unknown type 9 returns 0 and moves nothing.
  struct Case {
    i32 off;
    u32 type;
    const void *value;
    u32 rc;
    i32 after;
  } cases[] = {
      {4092, PROPR_BUF_U32, &v, 0, 4096},
      {4093, PROPR_BUF_U32, &v, PROPR_ERR_STORAGE, 4093},
      {4093, PROPR_BUF_U32_ALT, &v, PROPR_ERR_STORAGE, 4093},
      {4086, PROPR_BUF_STR, "abcdefghij", 0, 4096},
      {4087, PROPR_BUF_STR, "abcdefghij", PROPR_ERR_STORAGE, 4087},
      {-1, PROPR_BUF_U32, &v, PROPR_ERR_STORAGE, -1},
      {4097, PROPR_BUF_U32, &v, PROPR_ERR_STORAGE, 4097},
      {10, 9, &v, 0, 10},
  };
  for (const auto &c : cases) {
    i32 off = c.off;
    EXPECT_EQ(propr10utabuf(p.data(), &off, c.value, c.type), c.rc) << c.off << "/" << c.type;
    EXPECT_EQ(off, c.after) << c.off << "/" << c.type;
  }
  i32 at = 4092;
  ASSERT_EQ(propr10utabuf(p.data(), &at, &v, PROPR_BUF_U32), 0u);
  // The most significant byte comes first, whatever the byte order of the machine.
  EXPECT_EQ(p[4092], 1);
  EXPECT_EQ(p[4095], 4);
  u32 off = 4092, out = 0;
  EXPECT_EQ(propr10utrbuf(p.data(), &off, &out, PROPR_BUF_U32), 0u);
  EXPECT_EQ(out, 0x01020304u);
  off = 4093;
  // A refused read clears the output, so 5 must become 0. The string read below returns 0 yet
  // leaves the 5 in place: success there does not mean a value was delivered.
  out = 5;
  EXPECT_EQ(propr10utrbuf(p.data(), &off, &out, PROPR_BUF_U32), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(off, 4093u);
  off = 0;
  out = 5;
  EXPECT_EQ(propr10utrbuf(p.data(), &off, &out, PROPR_BUF_STR), 0u);
  EXPECT_EQ(out, 5u);
}

TEST(V10Page, LayoutArithmeticAtItsEdges) {
  propr10handle h{};
  h.propr10handle_num_fcl = 2;
  // Two bitmaps with their copies use 4 pages, so a location of 4 has none left and one of 5 has
  // 1.
  EXPECT_EQ(r10ut_cal_numpage(&h, 4), 0u);
  EXPECT_EQ(r10ut_cal_numpage(&h, 5), 1u);
  u32 n = 99;
  EXPECT_EQ(propr10ut_compute_fcl(32512, 32512, &n), 0u);
  EXPECT_EQ(n, 1u);
  // One page more than a bitmap covers needs a second bitmap: the division rounds up.
  EXPECT_EQ(propr10ut_compute_fcl(32512, 32513, &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(propr10ut_compute_fcl(32512, 0, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(propr10ut_compute_fcl(0, 5, &n), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(propr10ut_compute_fcl(32512, 5, nullptr), u32{PROPR_ERR_STORAGE});
  // With one bitmap the log starts at page 4 + 2 = 6, its 20 pages end before 26, and the name
  // pages are 26 and 27. Three bitmaps below give 10, 30 and 31 in the same way.
  EXPECT_EQ(propr10ut_cal_offset(1, 1), 28u * PROPR_PAGE_SIZE);
  propr10ut_set_layout(&h, 3);
  EXPECT_EQ(h.propr10handle_lsst, 10u * PROPR_PAGE_SIZE);
  EXPECT_EQ(h.propr10handle_odbst, 30u * PROPR_PAGE_SIZE);
  EXPECT_EQ(h.propr10handle_gdbst, 31u * PROPR_PAGE_SIZE);
  EXPECT_EQ(h.propr10handle_rtnst, krgtest::kV10Rtnst);
  EXPECT_EQ(h.propr10handle_num_log, 20u);
  // The smaller open location counts; a lone mirror counts alone.
  int a = 0, b = 0;
  h.propr10handle_native_numpage[0] = 30000;
  h.propr10handle_native_numpage[1] = 25000;
  // A non-null native pointer marks a location as open, and the ints merely supply addresses. Slot
  // 0 is still null here, so its 30000 is ignored.
  h.propr10handle_native[1] = &b;
  EXPECT_EQ(propr10ut_min_numpage(&h), 25000u);
  h.propr10handle_native[0] = &a;
  EXPECT_EQ(propr10ut_min_numpage(&h), 25000u);
  h.propr10handle_native[1] = nullptr;
  EXPECT_EQ(propr10ut_min_numpage(&h), 30000u);
}

}  // namespace
