// A child process dies at each write of one change in turn; the store is then
// opened and replayed, and must hold exactly the state before or after the
// change on every location.
#include <gtest/gtest.h>

#include "atomic_ops.h"
#include "support/crash_sweep.h"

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

void PrintTo(const Case &c, std::ostream *os) {
  *os << crash_case_name(c.shape.name, unsigned(c.nloc), c.action);
}

class CrashSweep : public ::testing::TestWithParam<Case> {};

TEST_P(CrashSweep, StoreHoldsBeforeOrAfterAtEveryWrite) {
  const Case c = GetParam();
  NodeRoot root;
  crash_sweep(start_tree(), c.shape.op, c.nloc, c.action);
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
                           return crash_case_name(i.param.shape.name, unsigned(i.param.nloc),
                                                  i.param.action);
                         });

}  // namespace
}  // namespace krgtest
