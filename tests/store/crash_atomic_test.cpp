// A child process dies at each write of one change in turn; the store is then
// opened and replayed, and must hold exactly the state before or after the
// change on every location.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atomic_ops.h"

namespace krgtest {
namespace {

struct Shape {
  const char *name;
  Op op;
};
const Shape kShapes[] = {{"OnePage", op_one_page},
                         {"Allocate", op_allocate},
                         {"Release", op_release},
                         {"TwoBitmaps", op_two_bitmaps}};

struct Case {
  Shape shape;
  int nloc;
  int action;  // KRG_FAULT_CRASH or KRG_FAULT_TORN
};

class CrashSweep : public ::testing::TestWithParam<Case> {};

u32 run_and_commit(proprhandle *h, Op op) {
  u32 rc = op(h);
  return rc != 0 ? rc : proprutfsu(h);
}

// Runs the change in a child that dies at its nth write; true when the child
// finished the change without reaching that write.
bool run_child(int nloc, Op op, unsigned nth, int action) {
  pid_t pid = fork();
  if (pid == 0) {
    TestStore s(nloc);
    if (s.open() != 0) _exit(3);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, action, 0, nullptr);
    u32 rc = run_and_commit(s.h, op);
    _exit(rc == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 3) << "child could not open the store";
  EXPECT_NE(code, 4) << "change failed without a fault";
  return code == 0;
}

TEST_P(CrashSweep, StoreHoldsBeforeOrAfterAtEveryWrite) {
  const Case c = GetParam();
  NodeRoot root;
  StoreState before, after;
  {
    TestStore s(c.nloc);
    s.format(start_tree());
    ASSERT_EQ(s.open(), 0u);
    before = checked_state(s);
    ASSERT_EQ(run_and_commit(s.h, c.shape.op), 0u);
    after = checked_state(s);
    ASSERT_FALSE(before == after);
  }
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    TestStore s(c.nloc);
    s.format(start_tree());
    const bool finished = run_child(c.nloc, c.shape.op, nth, c.action);
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(proprrecover(&s.ctx, 0), 0u);
    const StoreState st = checked_state(s);
    if (finished) {
      EXPECT_TRUE(st == after);
      break;
    }
    EXPECT_TRUE(st == before || st == after);
    // The recovered store takes the next change and is sound after it.
    ASSERT_EQ(run_and_commit(s.h, op_one_page), 0u);
    ASSERT_EQ(s.open(), 0u);
    checked_state(s);
    ASSERT_LT(nth, 500u) << "the change never finished";
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Shape &sh : kShapes)
    for (int n = 1; n <= 3; ++n)
      for (int a : {KRG_FAULT_CRASH, KRG_FAULT_TORN}) out.push_back({sh, n, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, CrashSweep, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.shape.name) + "_" +
                                  std::to_string(i.param.nloc) + "loc_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
