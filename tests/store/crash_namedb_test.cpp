// A name is added to its database page in place, outside the undo log, one
// location after the other.  Whichever write a death interrupts, the
// recovery must leave every location the same sound page: reads rotate over
// the locations, and an id that one copy lacks leaves every key using it
// unreadable whenever that copy is read.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

constexpr std::array<const char *, 2> kNames = {"alice", "carol"};

// Each name added by an operation of its own, as a security change adds it.
u32 add_owners(TestStore &s) {
  KRG_TRY(sltsmxi(s.caller.sctx, &s.h->proprhandle_idmutex) == 0 ? 0u : u32{PROPR_ERR_STORAGE});
  for (const char *name : kNames) {
    u32 id = 0;
    KRG_TRY(proprutbeginlog(s.h, PROPR_OP_SET_SECURITY));
    KRG_TRY(proprutnametoid(s.h, name, &id, PROPR_NAMEDB_OWNER));
    KRG_TRY(proprutfsu(s.h));
  }
  return 0;
}

// The owner page of every location, read from that location alone.
std::vector<std::vector<u8>> owner_pages(TestStore &s) {
  std::vector<std::vector<u8>> out;
  for (u32 slot = 0; slot < s.h->proprhandle_configured_device_count; ++slot) {
    std::vector<u8> p(PROPR_PAGE_SIZE);
    EXPECT_EQ(proprior(s.h, p.data(), PROPR_PAGE_SIZE, s.h->proprhandle_odbst, 0, slot), 0u);
    out.push_back(std::move(p));
  }
  return out;
}

struct Case {
  int nloc;
  int action;
};
std::string case_name(const Case &c) {
  return crash_case_name("NameAdd", unsigned(c.nloc), c.action);
}
void PrintTo(const Case &c, std::ostream *os) {
  *os << case_name(c);
}

class NameAddCrash : public ::testing::TestWithParam<Case> {};

TEST_P(NameAddCrash, RecoveryLeavesEveryLocationTheSameNames) {
  const Case c = GetParam();
  NodeRoot root(sweep_base());
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    ASSERT_LT(nth, 100u) << "the names were never all added";
    TestStore s(c.nloc);
    s.format(start_tree());
    const bool finished = run_child(c.nloc, nth, c.action, add_owners);
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(proprrecover(&s.ctx, 0), 0u);
    const std::vector<std::vector<u8>> pages = owner_pages(s);
    const std::vector<u8> &first = pages[0];
    u32 count = 0;
    ASSERT_EQ(proprut_verify_checksum(first.data(), PROPR_PAGE_SIZE), 0);
    ASSERT_EQ(proprut_db_count(first.data(), &count), 0u);
    ASSERT_LE(count, kNames.size());
    for (u32 id = 1; id <= count; ++id) {
      u32 found = 0;
      EXPECT_EQ(proprut_db_find(first.data(), kNames[id - 1], 5, &found), 0u);
      EXPECT_EQ(found, id);
    }
    for (u32 slot = 1; slot < pages.size(); ++slot) {
      EXPECT_EQ(proprio_getstate(s.h, slot), u32{PROPR_LOC_OPEN}) << "slot " << slot;
      EXPECT_TRUE(pages[slot] == first) << "slot " << slot << " holds other names than slot 0";
    }
    if (finished) {
      EXPECT_EQ(count, kNames.size());
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Locations, NameAddCrash,
                         ::testing::Values(Case{2, KRG_FAULT_CRASH}, Case{2, KRG_FAULT_TORN},
                                           Case{3, KRG_FAULT_CRASH}, Case{3, KRG_FAULT_TORN}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return case_name(i.param);
                         });

}  // namespace
}  // namespace krgtest
