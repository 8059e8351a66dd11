// Every storage call that a mutating export makes fails in turn: the call
// ends done or with a status code, the store opens afterwards and, once
// recovered, holds the tree as it was before or after.  With three
// locations a failing one is taken out of service and the call succeeds on
// the other two.
#include "harness.h"

namespace krgtest {
namespace {

struct IoCase {
  size_t op;  // index into sweep_ops()
  u32 nloc;
  const char *call;
};
// "<export>_<n>loc_<call>": the test name and the printed parameter.
std::string io_case_name(const IoCase &c) {
  return std::string(sweep_ops()[c.op].name) + "_" + std::to_string(c.nloc) + "loc_" + c.call;
}
void PrintTo(const IoCase &c, std::ostream *os) {
  *os << io_case_name(c);
}

class IoErrorSweep : public ::testing::TestWithParam<IoCase> {};

TEST_P(IoErrorSweep, EveryFailedCallLeavesBeforeOrAfter) {
  const IoCase c = GetParam();
  const SweepOp &op = sweep_ops()[c.op];
  RegStore s(c.nloc);
  Baseline base;
  prepare_baseline(s, op, &base);
  if (HasFatalFailure()) return;
  const FileImage &image = *base.image;
  const TreeState &before = base.before;

  const SweepRun dry = run_swept(s, op, c.call, 0, KRG_FAULT_NONE);
  ASSERT_EQ(dry.rc, 0u);
  const TreeState after = state_of(s);
  ASSERT_EQ(after.problem, "");
  ASSERT_EQ(s.terminate(), 0u);

  unsigned failed = 0;
  for (unsigned nth = 1; nth <= dry.calls; ++nth) {
    SCOPED_TRACE(std::string(c.call) + " call " + std::to_string(nth) + " of " +
                 std::to_string(dry.calls));
    image.restore();
    RegStore::alerts();
    const SweepRun run = run_swept(s, op, c.call, nth, KRG_FAULT_FAIL);
    const std::string alerts = RegStore::alerts();
    if (run.rc != 0) ++failed;
    if (c.nloc == 3) {
      // One location lost of three: the others carry the call.
      EXPECT_EQ(run.rc, 0u);
      if (nth <= run.calls && !op.opens) {
        EXPECT_EQ(std::count(run.states.begin(), run.states.end(), u32(PROPR_LOC_FAILED)), 1)
            << "the failing location stays in service";
        EXPECT_NE(
            alerts.find(std::to_string(PROPR_ALERT_BASE_DEFAULT + PROPR_ALERT_DEV_FAILED) + "|"),
            std::string::npos)
            << alerts;
      }
    }
    if (s.ctx != nullptr) s.terminate();
    EXPECT_EQ(s.leaked(), 0u);

    ASSERT_EQ(s.init(), 0u) << "the store no longer opens";
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    const TreeState st = state_of(s);
    EXPECT_EQ(st.problem, "");
    if (run.rc == 0) {
      EXPECT_TRUE(st == after) << "reported done, but the tree is\n" << st.tree;
    } else {
      EXPECT_TRUE(st == before || st == after) << "failed with " << run.rc << ", tree\n" << st.tree;
    }
    ASSERT_EQ(s.terminate(), 0u);
  }
  RecordProperty("fault_points", int(dry.calls));
  RecordProperty("failed_calls", int(failed));
  std::printf("[sweep] %s %uloc %s: %u fault points, %u reported failed\n", op.name, c.nloc, c.call,
              dry.calls, failed);
}

std::vector<IoCase> io_cases() {
  std::vector<IoCase> out;
  for (size_t i = 0; i < sweep_ops().size(); ++i)
    for (u32 n : {1u, 3u})
      for (const char *call : {"ReadFile", "WriteFile", "SetFilePointer", "CreateFileA"})
        out.push_back({i, n, call});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Exports, IoErrorSweep, ::testing::ValuesIn(io_cases()),
                         [](const ::testing::TestParamInfo<IoCase> &i) {
                           return io_case_name(i.param);
                         });

}  // namespace
}  // namespace krgtest

namespace krgtest {
namespace {

// A replay whose last write (the boot block clearing the in-progress flag)
// fails leaves equal sequence numbers behind: the next recovery must still
// finish it rather than leave the store marked in progress.
TEST(ReplayInterrupted, NextRecoveryClearsTheInProgressFlag) {
  const SweepOp &op = sweep_ops().back();
  ASSERT_TRUE(op.opens);
  RegStore s(1);
  prepare(s, op);
  ASSERT_EQ(s.init(), 0u);
  krg_fault_reset();
  krg_fault_add("WriteFile", 3, KRG_FAULT_FAIL, 0, nullptr);  // node, log page, boot block
  EXPECT_NE(prop_recover(s.ctx), 0u);
  krg_fault_reset();
  s.terminate();
  ASSERT_EQ(s.page(0, 0)[PROPR_BB_LOG_ACTIVE], 1u);
  ASSERT_EQ(s.init(), 0u);
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  EXPECT_EQ(s.page(0, 0)[PROPR_BB_LOG_ACTIVE], 0u);
  EXPECT_EQ(check_store(s.ctx), "");
}

}  // namespace
}  // namespace krgtest
