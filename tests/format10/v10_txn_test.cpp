// Free space, the commit and the undo log of the 10.x engine.
#include "format10/v10_fixture.h"

namespace {

using krgtest::V10Page;
using krgtest::V10Test;
using krgtest::kV10Rtnst;

// Each test starts on a freshly formatted, open store. A commit takes two calls in order:
// propr10utbeginlog, then propr10utfsu.
class V10Txn : public V10Test {
 protected:
  void SetUp() override {
    V10Test::SetUp();
    format(false);
    ASSERT_EQ(open(), 0u);
  }
  // EXPECT is used because ASSERT cannot return from a function that yields a value. If the
  // allocation fails, the caller gets whatever p holds.
  u32 take() {
    u32 p = 0;
    EXPECT_EQ(propr10utffp(h(), &p), 0u);
    return p;
  }
  void commit() {
    ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
    ASSERT_EQ(propr10utfsu(h()), 0u);
  }
};

TEST_F(V10Txn, FirstFitTakesTheLowestFreePage) {
  for (u32 want = 1; want <= 5; ++want) EXPECT_EQ(take(), want);
  commit();
  EXPECT_EQ(take(), 6u);
  // Page 6 is taken but not yet committed. With 3 released, the next search must go back to 3 and
  // not on to 7.
  ASSERT_EQ(propr10utcfp(h(), 3), 0u);
  EXPECT_EQ(take(), 3u);
}

TEST_F(V10Txn, PagesAtOrPastNumpageAreNotHandedOut) {
  // The bitmap is loaded first, so that the bits below are set in the copy the search uses.
  ASSERT_EQ(propr10ut_read_fcl(h(), 0), 0u);
  propr10_fcl *f = h()->propr10handle_fcl[0];
  // Bit j stands for page j + 1, so bits 0 to 98 use up pages 1 to 99. The first clear bit is page
  // 100, which equals numpage and is refused.
  for (u32 j = 0; j < 99; ++j) f->propr_fcl_page[j / 8] |= u8(1u << (j % 8));
  h()->propr10handle_numpage = 100;
  u32 p = 0;
  EXPECT_EQ(propr10utffp(h(), &p), u32{PROPR_ERR_LOG_FULL});
}

TEST_F(V10Txn, ReleaseFindsItsBitmapAndRefusesPagesWithoutABit) {
  EXPECT_EQ(h()->propr10handle_fcl[1]->propr_fcl_read, 0u);
  // Page 32513 is bit 0 of the second bitmap, which open leaves unread, so the release has to load
  // it first.
  ASSERT_EQ(propr10utcfp(h(), 32513), 0u);
  EXPECT_EQ(h()->propr10handle_fcl[1]->propr_fcl_read, 1u);
  EXPECT_EQ(h()->propr10handle_fcl[1]->propr_fcl_first_free, 0);
  // Pages count from 1, so 0 has no bit; the next number tried is one past the third bitmap's last
  // bit.
  EXPECT_EQ(propr10utcfp(h(), 0), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(propr10utcfp(h(), 3 * PROPR_FCL_PAGES + 1), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(propr10utcfp(h(), 0xFFFFFFFFu), u32{PROPR_ERR_STORAGE});
}

TEST_F(V10Txn, UnchangedCommitWritesTheBootBlockOnly) {
  ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
  EXPECT_EQ(raw(p0, 0)[PROPR_BB_LOG_ACTIVE], 1);
  // Counting starts after propr10utbeginlog, so that only the commit's own writes are counted.
  krg_fault_reset();
  ASSERT_EQ(propr10utfsu(h()), 0u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 1u);
  EXPECT_EQ(raw(p0, 0)[PROPR_BB_LOG_ACTIVE], 0);
}

TEST_F(V10Txn, CopiesAndSuperblocksAlternate) {
  const u32 p = take();
  commit();
  EXPECT_EQ(h()->propr10handle_fcl[0]->free_space_addr, 1u);
  EXPECT_EQ(raw(p0, 0)[PROPR_BB_SUPER_SEL], 1);
  EXPECT_EQ(proprut_be32_at(raw(p0, 2).data(), PROPR10_SB_FCL_SEL), 1u);
  ASSERT_EQ(propr10utcfp(h(), p), 0u);
  commit();
  EXPECT_EQ(h()->propr10handle_fcl[0]->free_space_addr, 0u);
  EXPECT_EQ(raw(p0, 0)[PROPR_BB_SUPER_SEL], 0);
  EXPECT_EQ(proprut_be32_at(raw(p0, 1).data(), PROPR10_SB_FCL_SEL), 0u);
  // A reopened store reads the copies the superblock names.
  close();
  ASSERT_EQ(open(), 0u);
  // Copy 0 has page 1 free again, while copy 1 was written with it taken. Getting 2 here would
  // mean that open had read the older copy.
  EXPECT_EQ(take(), 1u);
}

TEST_F(V10Txn, LogHoldsNineteenBeforeImages) {
  ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
  const V10Page image = raw(p0, kV10Rtnst / PROPR_PAGE_SIZE);
  // The same image is logged each time, and every call still uses up a slot, so the twentieth
  // finds none.
  for (u32 i = 1; i <= 19; ++i) ASSERT_EQ(propr10utlog(h(), 0, image.data()), 0u) << i;
  EXPECT_EQ(propr10utlog(h(), 0, image.data()), u32{PROPR_ERR_LOG_FULL});
  const u32 lsst = h()->propr10handle_lsst;
  const V10Page meta = raw(p0, lsst / PROPR_PAGE_SIZE);
  EXPECT_EQ(proprut_be32_at(meta.data(), PROPR_LOG_LTAIL_OFF), 19u);
  EXPECT_EQ(proprut_be32_at(meta.data(), 244), 0u);
  EXPECT_EQ(proprut_blocknum(raw(p0, lsst / PROPR_PAGE_SIZE + 19).data()),
            lsst / PROPR_PAGE_SIZE + 19 + 25);
  const u32 lsn = h()->propr10handle_propr10_log->propr10_log_lsn;
  ASSERT_EQ(propr10utfsu(h()), 0u);
  ASSERT_EQ(propr10utbeginlog(h(), 2), 0u);
  const V10Page next = raw(p0, lsst / PROPR_PAGE_SIZE);
  // The next transaction goes up by one lsn and starts with an empty tail, so the 19 old images no
  // longer count.
  EXPECT_EQ(proprut_be32_at(next.data(), PROPR_LOG_LSN_OFF), lsn + 1);
  EXPECT_EQ(proprut_be32_at(next.data(), PROPR_LOG_LTAIL_OFF), 0u);
}

TEST_F(V10Txn, FailedCommitPutsTheSelectorsBack) {
  // The commit's writes: bitmap copy, superblock, boot block.
  for (u32 nth = 1; nth <= 3; ++nth) {
    // Each round needs a store whose selectors are at 0; the first close ends the one SetUp
    // opened.
    close();
    format(false);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
    take();
    const V10Page super_before(h()->propr10handle_superbuf,
                               h()->propr10handle_superbuf + PROPR_PAGE_SIZE);
    // The count restarts here, so that nth = 1 is the commit's first write and not one made by
    // open or propr10utbeginlog.
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_EQ(propr10utfsu(h()), u32{PROPR_ERR_STORAGE}) << nth;
    krg_fault_reset();
    // Were the selector left at 1, the next commit would write over copy 0, the one the disk still
    // names.
    EXPECT_EQ(h()->propr10handle_fcl[0]->free_space_addr, 0u) << nth;
    EXPECT_EQ(h()->propr10handle_fcl[0]->propr_fcl_hdr.propr_hdr_blocknum, 28u) << nth;
    EXPECT_EQ(h()->propr10handle_super_block_addr, 0u) << nth;
    EXPECT_EQ(h()->propr10handle_bootbuf[PROPR_BB_SUPER_SEL], 0) << nth;
    EXPECT_EQ(V10Page(h()->propr10handle_superbuf, h()->propr10handle_superbuf + PROPR_PAGE_SIZE),
              super_before)
        << nth;
    EXPECT_EQ(raw(p0, 0)[PROPR_BB_SUPER_SEL], 0) << nth;
  }
}

}  // namespace
