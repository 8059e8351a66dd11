// An operation that logs more pages than the first 512 bytes of the log
// metadata page can list: a write of that page torn after its first sector
// must still leave a log from which the replay restores every page that was
// overwritten in place.
#include <gtest/gtest.h>

#include "atomic_ops.h"

namespace krgtest {
namespace {

// Slots 86 and above are listed beyond byte 512 of the metadata page.
constexpr u32 kChildren = 90;

TestTree wide_tree() {
  TestTree t;
  t[0] = {100, {}};
  for (u32 p = 1; p <= kChildren; ++p) {
    t[0].children.push_back(p);
    t[p] = {p, {}};
  }
  return t;
}

// One before-image per child, each child then rewritten in place.
u32 op_many_pages(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_BATCH));
  for (u32 p = 1; p <= kChildren; ++p)
    KRG_TRY(change_node(h, p, [](TestNode &n) { n.payload += 1000; }));
  return 0;
}

struct Case {
  int nloc;
  int action;
};

class ManyPagesCrashSweep : public ::testing::TestWithParam<Case> {};

TEST_P(ManyPagesCrashSweep, StoreHoldsBeforeOrAfterAtEveryWrite) {
  NodeRoot root(sweep_base());
  crash_sweep(wide_tree(), op_many_pages, GetParam().nloc, GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(Locations, ManyPagesCrashSweep,
                         ::testing::Values(Case{1, KRG_FAULT_TORN}, Case{1, KRG_FAULT_CRASH},
                                           Case{2, KRG_FAULT_TORN}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::to_string(i.param.nloc) + "loc_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
