// Every allocation that a mutating export makes fails in turn: the call ends
// done or with its code for memory exhaustion, the back end holds no block
// more once the store is closed, and the store is as before or after,
// soundly, without any recovery.
#include "harness.h"

namespace krgtest {
namespace {

// Codes besides 12 that the calls give for an allocation that failed.
bool documented(const std::string &op, u32 rc) {
  struct Doc {
    const char *op;
    u32 rc;
  };
  static const Doc docs[] = {
      // An owner or group name that could not be mapped or added.
      {"SetSecurity", PROPR_ERR_STORAGE},
      {"Batch", PROPR_ERR_STORAGE},
      // A key whose cache entry could not be removed empties the key cache;
      // the batch's later operations then find their keys uncached.
      {"Batch", PROPR_ERR_KEY_NOT_FOUND},
      // The open's internal failures (locks, location records).
      {"OpenAndRecover", PROPR_ERR_STORAGE},
  };
  for (const Doc &d : docs)
    if (op == d.op && rc == d.rc) return true;
  return false;
}

class MemorySweep : public ::testing::TestWithParam<size_t> {};

TEST_P(MemorySweep, EveryFailedAllocationLeavesBeforeOrAfter) {
  const SweepOp &op = sweep_ops()[GetParam()];
  RegStore s(1);
  Baseline base;
  prepare_baseline(s, op, &base);
  if (HasFatalFailure()) return;
  const FileImage &image = *base.image;
  const TreeState &before = base.before;

  const SweepRun dry = run_swept(s, op, "lmmcalloc", 0, KRG_FAULT_NONE);
  ASSERT_EQ(dry.rc, 0u);
  const TreeState after = state_of(s);
  ASSERT_EQ(s.terminate(), 0u);
  ASSERT_EQ(s.leaked(), 0u);

  unsigned failed = 0;
  for (unsigned nth = 1; nth <= dry.calls; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(dry.calls));
    image.restore();
    const SweepRun run = run_swept(s, op, "lmmcalloc", nth, KRG_FAULT_FAIL);
    if (run.rc != 0) {
      ++failed;
      EXPECT_TRUE(run.rc == PROPR_ERR_NO_MEMORY || documented(op.name, run.rc)) << "rc " << run.rc;
    }
    if (s.ctx != nullptr) {
      // Still open: what the exports show now is whole.
      const TreeState now = state_of(s);
      if (!op.opens) {
        EXPECT_EQ(now.problem, "");
        EXPECT_TRUE(now == (run.rc == 0 ? after : before)) << "rc " << run.rc << "\n" << now.tree;
      }
      s.terminate();
    }
    EXPECT_EQ(s.leaked(), 0u) << "blocks left behind";

    ASSERT_EQ(s.init(), 0u);
    if (op.opens) {
      ASSERT_EQ(prop_recover(s.ctx), 0u);
    }
    const TreeState st = state_of(s);
    EXPECT_EQ(st.problem, "");
    EXPECT_TRUE(st == (run.rc == 0 ? after : before)) << "rc " << run.rc << "\n" << st.tree;
    ASSERT_EQ(s.terminate(), 0u);
  }
  std::printf("[sweep] %s memory: %u fault points, %u reported failed\n", op.name, dry.calls,
              failed);
}

INSTANTIATE_TEST_SUITE_P(Exports, MemorySweep, ::testing::Range(size_t(0), sweep_ops().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                           return std::string(sweep_ops()[i.param].name);
                         });

}  // namespace
}  // namespace krgtest
