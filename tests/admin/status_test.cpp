// Status and integrity scan: sizes that add up, damaged copies reported and
// their locations taken out of service (or only reported), locations that
// are not open left alone, and the page counts the scan cannot trust.
#include "admin_fixture.h"

namespace krgtest {
namespace {

struct StatusTest : ::testing::Test {
  AdminStore s{3};
  propr_status st{};
  u32 scan(u32 flags = 0) {
    RegStore::trace();
    st = propr_status{};
    return prop_get_status(s.ctx, &st, flags);
  }
  // Flips a byte of a block on one location, leaving its checksum stale.
  void damage(u32 slot, u32 blkno, u32 at) {
    Page p = s.block(slot, blkno);
    p[at] ^= 0x5A;
    s.put_block(slot, blkno, p);
  }
  static std::string finding(u32 slot, u32 page, u32 block, const char *what) {
    return finding(slot, std::to_string(page), block, what);
  }
  static std::string finding(u32 slot, const std::string &page, u32 block, const char *what) {
    return "gst: Dev/Page/Block [" + std::to_string(slot) + "/" + page + "/" +
           std::to_string(block) + "] is CORRUPT (" + what + ")";
  }
};

// Two pages of one location swapped keep sound headers and checksums; each
// names another block, which is what the scan reports.
TEST_F(StatusTest, SwappedPagesAreReportedAsHeader) {
  const u32 b = s.key_block("SYSTEM.a.b"), c = s.key_block("SYSTEM.a.c");
  const Page pb = s.block(0, b), pc = s.block(0, c);
  s.put_block(0, b, pc);
  s.put_block(0, c, pb);
  ASSERT_EQ(scan(PROPR_FLAG_BYPASS), 0u);
  const std::string trace = RegStore::trace();
  EXPECT_TRUE(has(trace, finding(0, b - s.block_of(0), b, "header") + " - IGNORED"));
  EXPECT_TRUE(has(trace, finding(0, c - s.block_of(0), c, "header") + " - IGNORED"));
  EXPECT_FALSE(has(trace, "(checksum)"));
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(st.state[0], u32(PROPR_LOC_FAILED));
  EXPECT_EQ(st.state[1], u32(PROPR_LOC_OPEN));
}

// The store's own pages are checked on every location too; they have no
// data page number.  A boot block whose header and checksum pass but whose
// body describes no layout is reported as such.
TEST_F(StatusTest, DamagedSystemPagesAreReportedWithoutADataPage) {
  proprhandle *h = s.handle();
  const u32 bitmap = proprut_block_of(proprut_fcl_addr(0, h->proprhandle_fcl[0]->free_space_addr));
  const u32 system[] = {25,
                        proprut_block_of((h->super_block_addr + 1) * PROPR_PAGE_SIZE),
                        bitmap,
                        proprut_block_of(h->proprhandle_lsst),
                        proprut_block_of(h->proprhandle_odbst),
                        proprut_block_of(h->proprhandle_gdbst)};
  for (u32 blk : system) damage(1, blk, 3000);
  Page boot = s.block(2, 25);
  std::fill(boot.begin() + PROPR_HDR_SIZE, boot.end(), 0);
  RegStore::rechecksum(boot);
  s.put_block(2, 25, boot);
  ASSERT_EQ(scan(PROPR_FLAG_BYPASS), 0u);
  std::string trace = RegStore::trace();
  for (u32 blk : system)
    EXPECT_TRUE(has(trace, finding(1, "-", blk, "checksum") + " - IGNORED")) << blk;
  EXPECT_TRUE(has(trace, finding(2, "-", 25, "layout") + " - IGNORED"));
  EXPECT_FALSE(has(trace, finding(0, "-", 25, "layout")));
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(st.state[i], u32(PROPR_LOC_OPEN));

  // Taken out of service at its first damaged page, the boot block.
  ASSERT_EQ(scan(), 0u);
  trace = RegStore::trace();
  EXPECT_TRUE(has(trace, finding(1, "-", 25, "checksum") + "\n"));
  EXPECT_FALSE(has(trace, finding(1, "-", bitmap, "checksum")));
  EXPECT_EQ(st.state[0], u32(PROPR_LOC_OPEN));
  EXPECT_EQ(st.state[1], u32(PROPR_LOC_FAILED));
  EXPECT_EQ(st.state[2], u32(PROPR_LOC_FAILED));
}

TEST_F(StatusTest, FreshStoreAddsUpAndKeepsEveryLocationOpen) {
  ASSERT_EQ(scan(), 0u);
  EXPECT_STREQ(st.version, "3");
  EXPECT_EQ(st.total_kb, 4 * s.handle()->numpage);
  EXPECT_EQ(st.used_kb + st.free_kb, st.total_kb);
  // The first keys, SYSTEM.a, b and c: the root's page is not counted.
  EXPECT_EQ(st.used_kb, 4u * 6);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(st.state[i], u32(PROPR_LOC_OPEN)) << i;
    EXPECT_EQ(st.name[i], s.paths[i]);
  }
  EXPECT_STREQ(st.name[3], "");
  EXPECT_FALSE(has(RegStore::trace(), "CORRUPT"));
}

TEST_F(StatusTest, BadChecksumFailsTheSlotWhichIsNotReadAgain) {
  const u32 b = s.key_block("SYSTEM.a.b"), c = s.key_block("SYSTEM.a.c");
  damage(1, b, 100);
  damage(1, c, 100);
  ASSERT_EQ(scan(), 0u);
  const std::string trace = RegStore::trace();
  EXPECT_EQ(st.state[1], u32(PROPR_LOC_FAILED));
  EXPECT_EQ(s.handle()->proprhandle_native_state[1], u32(PROPR_LOC_FAILED));
  EXPECT_EQ(st.state[0], u32(PROPR_LOC_OPEN));
  const u32 first = std::min(b, c), second = std::max(b, c);
  EXPECT_TRUE(has(trace, finding(1, first - s.block_of(0), first, "checksum") + "\n"));
  EXPECT_FALSE(has(trace, finding(1, second - s.block_of(0), second, "checksum")));
  EXPECT_EQ(st.used_kb + st.free_kb, st.total_kb);
}

TEST_F(StatusTest, BypassReportsEveryDamagedCopyAndKeepsTheSlotOpen) {
  const u32 b = s.key_block("SYSTEM.a.b"), c = s.key_block("SYSTEM.a.c");
  damage(1, b, 100);
  damage(1, c, 13);  // the magic string: header and checksum both fail
  ASSERT_EQ(scan(PROPR_FLAG_BYPASS), 0u);
  const std::string trace = RegStore::trace();
  EXPECT_EQ(st.state[1], u32(PROPR_LOC_OPEN));
  EXPECT_TRUE(has(trace, finding(1, b - s.block_of(0), b, "checksum") + " - IGNORED"));
  EXPECT_TRUE(has(trace, finding(1, c - s.block_of(0), c, "header") + " - IGNORED"));
  EXPECT_TRUE(has(trace, finding(1, c - s.block_of(0), c, "checksum") + " - IGNORED"));
}

TEST_F(StatusTest, ReadFailureFailsTheSlotWithoutJudgingAnotherCopy) {
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, s.paths[2].c_str());
  ASSERT_EQ(scan(), 0u);
  krg_fault_reset();
  EXPECT_EQ(st.state[2], u32(PROPR_LOC_FAILED));
  const std::string trace = RegStore::trace();
  EXPECT_TRUE(has(trace, "proprgst:problem reading the freelist"));
  EXPECT_FALSE(has(trace, "CORRUPT"));
}

TEST_F(StatusTest, StaleSlotIsNeitherReadNorChanged) {
  damage(2, s.key_block("SYSTEM.a.b"), 100);
  proprio_setstate(s.handle(), 2, PROPR_LOC_STALE);
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(st.state[2], u32(PROPR_LOC_STALE));
  EXPECT_FALSE(has(RegStore::trace(), "CORRUPT"));
}

TEST_F(StatusTest, PageCountZeroComesFromTheLocationsOrFails) {
  proprhandle *h = s.handle();
  const u32 usable = proprut_usable_numpage(h);
  h->numpage = 0;
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(st.total_kb, 4 * usable);
  EXPECT_EQ(st.used_kb + st.free_kb, st.total_kb);
  for (u32 i = 0; i < 3; ++i) h->proprhandle_native_numpage[i] = 2 * h->proprhandle_num_fcl;
  EXPECT_EQ(scan(), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(RegStore::trace(), "proprgst: problem calculating numpage"));
}

// A bit past the page count names a page no location holds: reported, not
// read (every location would fail past its end) and not counted (the free
// size would wrap).
TEST_F(StatusTest, BitmapBitPastThePageCountIsReportedNotReadNorCounted) {
  proprhandle *h = s.handle();
  const u32 last = open_page(s, "SYSTEM.a.c");
  h->numpage = last;
  ASSERT_EQ(scan(), 0u);
  EXPECT_TRUE(has(RegStore::trace(),
                  "gst: Page/Block [" + std::to_string(last) + "/" +
                      std::to_string(s.block_of(last)) + "] is marked in use beyond the page count"));
  EXPECT_EQ(st.used_kb, 4u * 5);
  EXPECT_EQ(st.used_kb + st.free_kb, st.total_kb);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(st.state[i], u32(PROPR_LOC_OPEN));
}

TEST_F(StatusTest, RefusesMissingContextAndRecord) {
  EXPECT_EQ(prop_get_status(nullptr, &st, 0), u32(PROPR_ERR_NULL_CTX));
  EXPECT_EQ(prop_get_status(s.ctx, nullptr, 0), u32(PROPR_ERR_NULL_ARG));
}

}  // namespace
}  // namespace krgtest
