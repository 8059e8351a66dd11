/*
 * Checks a heap allocator that belongs to a context and tracks its blocks. The fixture makes one
 * context and takes its heap handle, and both are passed to each allocation and free. Tests
 * compare the live-block count with what they hold, and expect the process to abort when a block
 * that is not live is freed. They also cover reuse of small blocks, growth to thousands of blocks
 * and use from several threads.
 */
#include <string.h>

#include <thread>
#include <vector>

#include "support/node_root.h"

namespace {

class Memory : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ctx_ = lmm_ctx_create();
    heap_ = lmmtophp(ctx_);
  }
  void TearDown() override {
    lmm_ctx_destroy(ctx_);
    TempRootTest::TearDown();
  }
  lmmctx *ctx_ = nullptr;
  void *heap_ = nullptr;
};

TEST_F(Memory, LiveBlocksFollowAllocationsAndFrees) {
  ASSERT_NE(heap_, nullptr);
  auto *a = static_cast<unsigned char *>(lmmcalloc(ctx_, heap_, 4, 100, 0, "T"));
  void *b = lmmmalloc(ctx_, heap_, 10, 0, "T");
  // A request for zero bytes still gives a real block, which counts as live and has to be freed.
  void *z = lmmcalloc(ctx_, heap_, 1, 0, 0, "T");
  ASSERT_TRUE(a && b && z);
  EXPECT_NE(z, a);
  EXPECT_EQ(lmm_live_blocks(ctx_), 3u);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(a[i], 0) << i;
  lmmfree(ctx_, heap_, a, 0);
  // Freeing null is accepted and leaves the count alone: three blocks less a and z is one.
  lmmfree(ctx_, heap_, nullptr, 0);
  lmmfree(ctx_, heap_, z, 0);
  EXPECT_EQ(lmm_live_blocks(ctx_), 1u);
  lmmfree(ctx_, heap_, b, 0);
  EXPECT_EQ(lmm_live_blocks(ctx_), 0u);
}

TEST_F(Memory, RefusesOverflowForeignHeapsAndInjectedFailures) {
  // The product of the two sizes does not fit in size_t, so the request must be refused, not
  // wrapped round.
  EXPECT_EQ(lmmcalloc(ctx_, heap_, SIZE_MAX / 2, 4, 0, "T"), nullptr);
  EXPECT_EQ(lmmcalloc(nullptr, heap_, 1, 8, 0, "T"), nullptr);
  lmmctx *other = lmm_ctx_create();
  // The heap must belong to the context it is used with.
  EXPECT_EQ(lmmcalloc(ctx_, lmmtophp(other), 1, 8, 0, "T"), nullptr);
  lmm_ctx_destroy(other);

  krg_fault_add("lmmcalloc", 2, KRG_FAULT_FAIL, 0, nullptr);
  // Limited to the tag "PRKRG", so the request tagged "X" below still succeeds.
  krg_fault_add("lmmmalloc", 1, KRG_FAULT_FAIL, 0, "PRKRG");
  void *first = lmmcalloc(ctx_, heap_, 1, 8, 0, "T");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(lmmcalloc(ctx_, heap_, 1, 8, 0, "T"), nullptr);
  void *other_tag = lmmmalloc(ctx_, heap_, 8, 0, "X");
  EXPECT_NE(other_tag, nullptr);
  EXPECT_EQ(lmmmalloc(ctx_, heap_, 8, 0, "PRKRG"), nullptr);
  EXPECT_EQ(lmm_live_blocks(ctx_), 2u) << "a failed allocation leaves nothing behind";
  lmmfree(ctx_, heap_, first, 0);
  lmmfree(ctx_, heap_, other_tag, 0);
}

TEST_F(Memory, DoubleFreeAndForeignBlocksAbort) {
  void *p = lmmmalloc(ctx_, heap_, 8, 0, "T");
  lmmfree(ctx_, heap_, p, 0);
  // The death check runs the statement in a child process, so the abort leaves this process and
  // its heap able to go on.
  EXPECT_DEATH(lmmfree(ctx_, heap_, p, 0), "not live");
  int local = 0;
  EXPECT_DEATH(lmmfree(ctx_, heap_, &local, 0), "not live");
}

// A small block given back is handed out again by its context for a request of its size,
// cleared when the request asks for zeros; a sanitizer build reports any use of it meanwhile.
TEST_F(Memory, SmallBlocksGivenBackAreHandedOutAgainClearedWhenAsked) {
  auto *a = static_cast<unsigned char *>(lmmmalloc(ctx_, heap_, 24, 0, "T"));
  ASSERT_NE(a, nullptr);
  // Fills the block with nonzero bytes, so the later zero check proves that the reused block was
  // cleared.
  memset(a, 0xAB, 24);
  lmmfree(ctx_, heap_, a, 0);
  EXPECT_EQ(lmm_live_blocks(ctx_), 0u) << "a kept block is not live";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH(a[3] = 1, "use-after-poison");
#endif
  lmmctx *other = lmm_ctx_create();
  void *elsewhere = lmmmalloc(other, lmmtophp(other), 24, 0, "T");
  EXPECT_NE(elsewhere, a) << "kept for its own context only";
  lmmfree(other, lmmtophp(other), elsewhere, 0);
  lmm_ctx_destroy(other);
  // One byte more than the kept block holds, so it must not be served from it.
  void *bigger = lmmmalloc(ctx_, heap_, 25, 0, "T");
  EXPECT_NE(bigger, a);
  // 2 * 12 is the 24 bytes of the block given back, so the same address is expected.
  auto *again = static_cast<unsigned char *>(lmmcalloc(ctx_, heap_, 2, 12, 0, "T"));
  ASSERT_EQ(again, a);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(again[i], 0) << i;
  EXPECT_EQ(lmm_live_blocks(ctx_), 2u);
  lmmfree(ctx_, heap_, again, 0);
  lmmfree(ctx_, heap_, bigger, 0);
  // The block is kept for reuse at this point, but a second free must still be caught.
  EXPECT_DEATH(lmmfree(ctx_, heap_, again, 0), "not live");
}

TEST_F(Memory, ManyBlocksFreedInAnyOrderStayTracked) {
  // Enough blocks to grow the table several times, freed in a scrambled order (the table
  // shrinks on the way down), every one still live until its own free.
  std::vector<void *> blocks;
  // Sizes run from 16 to 79 bytes.
  for (int i = 0; i < 5000; ++i) blocks.push_back(lmmmalloc(ctx_, heap_, 16 + i % 64, 0, "T"));
  EXPECT_EQ(lmm_live_blocks(ctx_), blocks.size());
  std::vector<void *> order;
  // Takes every seventh block from starting points 0 to 6, which visits each index exactly once.
  for (size_t step = 0; step < 7; ++step)
    for (size_t i = step; i < blocks.size(); i += 7) order.push_back(blocks[i]);
  for (size_t i = 0; i < order.size(); ++i) {
    lmmfree(ctx_, heap_, order[i], 0);
    // Checks at intervals only: 4999 live after the first free, 4002 after the 998th.
    if (i % 997 == 0) {
      EXPECT_EQ(lmm_live_blocks(ctx_), order.size() - i - 1);
    }
  }
  EXPECT_EQ(lmm_live_blocks(ctx_), 0u);
  void *last = lmmmalloc(ctx_, heap_, 8, 0, "T");
  EXPECT_DEATH(lmmfree(ctx_, heap_, blocks[1234], 0), "not live");
  lmmfree(ctx_, heap_, last, 0);
}

TEST_F(Memory, ThreadsShareOneContext) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) {
        void *p = lmmcalloc(ctx_, heap_, 1, 32, 0, "T");
        // A failure here leaves only this thread's lambda; the other threads carry on.
        ASSERT_NE(p, nullptr);
        lmmfree(ctx_, heap_, p, 0);
      }
    });
  }
  // All threads must have finished before the count is read and before TearDown destroys the
  // context they use.
  for (auto &t : threads) t.join();
  EXPECT_EQ(lmm_live_blocks(ctx_), 0u);
}

}  // namespace
