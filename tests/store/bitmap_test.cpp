// Free-space bitmaps and the commit on a small store of file locations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "atomic_ops.h"

namespace krgtest {
namespace {

// Checks how pages are handed out and given back through the free-space bitmaps, and what a commit
// then writes and selects. The fixture opens a one-location store whose two child pages sit on
// either side of the boundary between bitmaps 0 and 1, so the low page numbers begin free. Its
// tests allocate, release and commit on the open handle, then look at the bitmap bytes in memory,
// the selectors and the disk. The standalone suites build stores of their own, because they need a
// second location to damage or a tree that spans two bitmaps.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.format({{0, {1, {32512, 32513}}}, {32512, {2, {}}}, {32513, {3, {}}}});
    ASSERT_EQ(store.open(), 0u);
    h = store.h;
  }
  u32 ffp() {
    u32 p = 0;
    EXPECT_EQ(proprutffp(h, &p), 0u);
    return p;
  }
  // Declared before the store, so the node root is set when the store is built and removed only
  // after the store is destroyed.
  NodeRoot root;
  TestStore store{1};
  proprhandle *h = nullptr;
};

TEST_F(BitmapTest, FirstFitReusesImmediateReleasesAtOnceAndDeferredOnesAfterCommit) {
  for (u32 want = 1; want <= 6; ++want) EXPECT_EQ(ffp(), want);
  // Pages 1 to 6 are bits 0 to 5, lowest bit first, which gives 0x3F.
  EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_page[0], 0x3F);

  ASSERT_EQ(proprutcfp(h, 5, 0), 0u);
  EXPECT_EQ(ffp(), 5u);

  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_DELETE_KEY), 0u);
  // Page 5 is only queued here and its bit stays set, so first fit passes over 1 to 6 and takes 7.
  // The commit empties the queue and makes 5 the lowest free page again.
  ASSERT_EQ(proprutcfp(h, 5, PROPR_FLAG_DEFER_FREE), 0u);
  EXPECT_EQ(ffp(), 7u) << "a deferred release stays in use until the commit";
  ASSERT_EQ(proprutfsu(h), 0u);
  EXPECT_EQ(h->proprhandle_free_page_list_used, 0u);
  EXPECT_EQ(ffp(), 5u);
}

TEST_F(BitmapTest, BitsMapToPagesAcrossBitmaps) {
  u32 isfree = 9;
  ASSERT_EQ(proprutifp(h, 32512, &isfree), 0u);
  EXPECT_EQ(isfree, 0u);
  ASSERT_EQ(proprutifp(h, 32511, &isfree), 0u);
  EXPECT_EQ(isfree, 1u);
  // Page p is bit (p - 1) % 32512 of bitmap (p - 1) / 32512. Page 32512 is therefore the top bit
  // of byte 32511 / 8 = 4063, and the next page opens bitmap 1.
  EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_page[4063], 0x80) << "page 32512 is bit 32511";

  ASSERT_EQ(proprutcfp(h, 32513, 0), 0u);
  EXPECT_EQ(h->proprhandle_fcl[1]->propr_fcl_page[0], 0x00) << "page 32513 is bitmap 1 bit 0";
  EXPECT_EQ(h->proprhandle_fcl[1]->propr_fcl_changed, 1u);
  EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_changed, 0u);
  EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_page[4063], 0x80);
}

TEST_F(BitmapTest, PagesOutsideTheDataPagesAreRefused) {
  const u32 n = h->numpage;
  for (u32 page : {0u, n, n + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(proprutcfp(h, page, 0), 26u);
    EXPECT_EQ(proprutcfp(h, page, PROPR_FLAG_DEFER_FREE), 26u);
  }
  // A refused deferred release must not be queued either, or the next commit would try to free it.
  EXPECT_EQ(h->proprhandle_free_page_list_used, 0u);
  u32 isfree = 9;
  // The query accepts more than the release does: page 0 is answered as in use, while n is still
  // refused.
  EXPECT_EQ(proprutifp(h, 0, &isfree), 0u);
  EXPECT_EQ(isfree, 0u);
  EXPECT_EQ(proprutifp(h, n, &isfree), 26u);
  EXPECT_EQ(proprutifp(h, 1, nullptr), 13u);
}

TEST_F(BitmapTest, NoPageAtOrBeyondTheCountIsHandedOut) {
  // Lowered in memory only, so the bitmap still has clear bits past page 3 and the search has to
  // stop at the count, not at a full bitmap.
  h->numpage = 4;  // pages 1 to 3
  for (u32 want = 1; want <= 3; ++want) EXPECT_EQ(ffp(), want);
  u32 p = 0;
  EXPECT_EQ(proprutffp(h, &p), 36u);
  EXPECT_EQ(p, 4u);
  EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_page[0], 0x07);
}

// The current copy of bitmap 0 with 256 bits cleared and its checksum left
// stale: a sound copy on another location is taken; with none anywhere the
// bitmap still answers reads, but neither an allocation nor a release
// changes it, so no commit can write its lost bits back as sound.
TEST(BitmapDamage, NoSoundCopyAnywhereRefusesEveryChange) {
  for (u32 damaged : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(damaged) + " of 2 locations damaged");
    NodeRoot root;
    TestStore s(2);
    s.format({{0, {1, {1, 2}}}, {1, {2, {}}}, {2, {3, {}}}});
    ASSERT_EQ(s.open(), 0u);
    // File offset of the copy in use: the file's prefix, the address the selector gives for bitmap
    // 0, then the page header. The 32 zero bytes thus clear the bits of pages 1 to 256 and leave
    // the header as it was.
    const off_t at = off_t(PROPR_PREFIX_BYTES) +
                     proprut_fcl_addr(0, s.h->proprhandle_fcl[0]->free_space_addr) +
                     PROPR_HDR_SIZE;
    for (u32 i = 0; i < damaged; ++i) {
      const int fd = ::open(s.names[i].c_str(), O_RDWR);
      const std::vector<u8> zeros(32, 0);
      ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), at), 32);
      ::close(fd);
    }
    proprhandle *h = s.h;
    u32 isfree = 0;
    ASSERT_EQ(proprutifp(h, 1, &isfree), 0u);
    u32 p = 0;
    if (damaged == 1) {
      EXPECT_EQ(isfree, 0u) << "the sound copy is read";
      ASSERT_EQ(proprutffp(h, &p), 0u);
      EXPECT_EQ(p, 3u);
      continue;
    }
    EXPECT_EQ(isfree, 1u) << "the damaged copy still answers reads";
    EXPECT_EQ(proprutffp(h, &p), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(proprutcfp(h, 2, 0), u32(PROPR_ERR_STORAGE));
    ASSERT_EQ(proprutbeginlog(h, PROPR_OP_DELETE_KEY), 0u);
    // Accepted because a deferred release is only queued; the bitmap itself is needed at the
    // commit, so the refusal comes there.
    ASSERT_EQ(proprutcfp(h, 2, PROPR_FLAG_DEFER_FREE), 0u);
    EXPECT_EQ(proprutfsu(h), u32(PROPR_ERR_STORAGE)) << "the deferred release is refused at commit";
    EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_changed, 0u);
  }
}

TEST_F(BitmapTest, CommitWithoutChangeWritesOnlyTheBootBlock) {
  const u32 super = h->super_block_addr;
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_SET_SECURITY), 0u);
  // Reset after the log is begun, so the count covers the commit's own writes alone.
  krg_fault_reset();
  ASSERT_EQ(proprutfsu(h), 0u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 1u);
  EXPECT_EQ(h->super_block_addr, super);
  alignas(8) u8 boot[4096];
  ASSERT_EQ(proprior(h, boot, 4096, 0, 0, 0), 0u);
  u32 lsn = 0;
  proprutgetbe32(boot + PROPR_BB_LSN, &lsn);
  EXPECT_EQ(lsn, h->proprhandle_propr_log->propr_log_lsn);
  EXPECT_EQ(boot[PROPR_BB_LOG_ACTIVE], 0);
  EXPECT_EQ(boot[PROPR_BB_SUPER_SEL], super);
}

TEST_F(BitmapTest, TwoCommitsReturnTheSelectorsToWhereTheyBegan) {
  const u32 super = h->super_block_addr, sel0 = h->proprhandle_fcl[0]->free_space_addr;
  for (int i = 0; i < 2; ++i) {
    // The first round allocates pages 1 and 2, which is why op_allocate can also change page 1
    // although the formatted tree has none. The second round takes 3 and 4.
    ASSERT_EQ(op_allocate(h), 0u);
    ASSERT_EQ(proprutfsu(h), 0u);
    // The comparison must be false after the first commit and true after the second: each switches
    // to the other copy, and two switches cancel out.
    EXPECT_NE(h->super_block_addr == super, i == 0);
  }
  EXPECT_EQ(h->super_block_addr, super);
  EXPECT_EQ(h->proprhandle_fcl[0]->free_space_addr, sel0);
  ASSERT_EQ(store.open(), 0u);
  EXPECT_EQ(store.h->super_block_addr, super);
  StoreState st;
  EXPECT_EQ(check_location(store.h, 0, test_children, &st), "");
  // The two formatted children plus two new pages per round; the root is not counted.
  EXPECT_EQ(st.allocated.size(), 6u);
}

// A write of the commit fails; the location comes back (closed and reopened
// without re-reading the images), the operation is rolled back and the next
// one commits: the store must be sound and hold the rolled-back state plus
// the next change.
TEST(CommitFailure, EachCommitWriteFailureLeavesAConsistentStore) {
  // op_two_bitmaps commits with two bitmap writes, a superblock and the boot block.
  for (unsigned step = 1; step <= 4; ++step) {
    SCOPED_TRACE("commit write " + std::to_string(step));
    NodeRoot root;
    TestStore s(1);
    s.format(start_tree());
    ASSERT_EQ(s.open(), 0u);
    proprhandle *h = s.h;
    const StoreState before = checked_state(s);
    ASSERT_EQ(op_two_bitmaps(h), 0u);
    const u32 super = h->super_block_addr;
    const u32 sel0 = h->proprhandle_fcl[0]->free_space_addr;
    const u32 sel1 = h->proprhandle_fcl[1]->free_space_addr;
    const std::vector<u8> superbuf(h->superbuf, h->superbuf + 4096);
    krg_fault_reset();
    // The operation's own writes are done and the count was just reset, so write 1 is the first of
    // the commit.
    krg_fault_add("WriteFile", step, KRG_FAULT_FAIL, 0, nullptr);
    ASSERT_NE(proprutfsu(h), 0u);
    krg_fault_reset();
    if (step < 4) {
      EXPECT_EQ(h->super_block_addr, super);
      EXPECT_EQ(h->proprhandle_fcl[0]->free_space_addr, sel0);
      EXPECT_EQ(h->proprhandle_fcl[1]->free_space_addr, sel1);
      EXPECT_TRUE(std::equal(superbuf.begin(), superbuf.end(), h->superbuf));
      ASSERT_EQ(propriocl(h), 0u);
      ASSERT_EQ(proprioo(h, 1, 1, PROPR_KIND_KRG), 0u);
    } else {
      ASSERT_EQ(s.open(), 0u);  // nothing took the boot block: read what the disk names
      h = s.h;
    }
    ASSERT_EQ(proprrecover(&s.ctx, PROPR_FLAG_LOCK_HELD), 0u);
    EXPECT_TRUE(checked_state(s) == before);
    ASSERT_EQ(op_one_page(h), 0u);
    ASSERT_EQ(proprutfsu(h), 0u);
    ASSERT_EQ(s.open(), 0u);
    const StoreState st = checked_state(s);
    // op_one_page changes only the root's payload, so the page set must match the one before the
    // failed move: 40000 in use, its replacement free again.
    EXPECT_EQ(st.allocated, before.allocated);
  }
}

}  // namespace
}  // namespace krgtest
