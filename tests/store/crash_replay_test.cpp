// A replay that dies part-way is run again at the next recovery: whichever
// write of the first replay was its last, the store must end exactly as it
// was before the interrupted change.
#include <gtest/gtest.h>

#include "atomic_ops.h"

namespace krgtest {
namespace {

struct Case {
  const char *name;
  Op op;
  int nloc;
  int action;  // how the replay dies
};

class ReplayCrashSweep : public ::testing::TestWithParam<Case> {};

u32 replay(TestStore &s) {
  return proprrecover(&s.ctx, 0);
}

TEST_P(ReplayCrashSweep, NextReplayEndsBeforeTheChange) {
  const Case c = GetParam();
  NodeRoot root(sweep_base());
  const auto commit = [&c](TestStore &s) { return run_and_commit(s.h, c.op); };
  StoreState before;
  unsigned op_writes = 0, replay_writes = 0;
  {
    TestStore s(c.nloc);
    s.format(start_tree());
    ASSERT_EQ(s.open(), 0u);
    before = checked_state(s);
    krg_fault_reset();
    ASSERT_EQ(c.op(s.h), 0u);
    op_writes = krg_fault_count("WriteFile");
  }
  // The change dies at the first write of its commit: every page it changed
  // in place has to be undone.
  {
    TestStore s(c.nloc);
    s.format(start_tree());
    ASSERT_FALSE(run_child(c.nloc, op_writes + 1, KRG_FAULT_CRASH, commit));
    ASSERT_EQ(s.open(), 0u);
    krg_fault_reset();
    ASSERT_EQ(replay(s), 0u);
    replay_writes = krg_fault_count("WriteFile");
    ASSERT_TRUE(checked_state(s) == before);
  }
  for (unsigned nth = 1; nth <= replay_writes + 1; ++nth) {
    SCOPED_TRACE("replay write " + std::to_string(nth));
    TestStore s(c.nloc);
    s.format(start_tree());
    ASSERT_FALSE(run_child(c.nloc, op_writes + 1, KRG_FAULT_CRASH, commit));
    const bool finished = run_child(c.nloc, nth, c.action, replay);
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(replay(s), 0u);
    EXPECT_TRUE(checked_state(s) == before);
    if (finished) {
      EXPECT_EQ(nth, replay_writes + 1);
      return;
    }
  }
  ADD_FAILURE() << "the replay did not finish after its " << replay_writes << " writes";
}

std::vector<Case> all_cases() {
  struct Shape {
    const char *name;
    Op op;
  };
  std::vector<Case> out;
  for (const Shape &sh : {Shape{"Allocate", op_allocate}, Shape{"TwoBitmaps", op_two_bitmaps}})
    for (int n = 1; n <= 2; ++n)
      for (int a : {KRG_FAULT_CRASH, KRG_FAULT_TORN}) out.push_back({sh.name, sh.op, n, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplayCrashSweep, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.name) + "_" + std::to_string(i.param.nloc) +
                                  "loc_" + (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
