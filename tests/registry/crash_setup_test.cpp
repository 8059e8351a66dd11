// Formatting a store in a child process that dies at one write after another
// (crash, or a torn write): the locations must then hold either the whole new
// store with its first keys, or a store that the open refuses as not
// formatted and that a new format turns into the whole store.
#include <sys/wait.h>
#include <unistd.h>

#include "support/registry_fixture.h"
#include "support/tree_check.h"

namespace krgtest {
namespace {

struct Case {
  u32 nloc;
  int action;
};

// Puts every location back to the blank files the test started from.
void blank_locations(const RegStore &s) {
  for (const std::string &p : s.paths) krghost::make_location_file(p, kLocBytes, true);
}

// Locations whose page 0 is a store's boot block.
u32 formatted_locations(const RegStore &s) {
  u32 n = 0;
  for (u32 i = 0; i < s.paths.size(); ++i) {
    const Page boot = s.page(i, 0);
    n += proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(boot.data()),
                              PROPR_BLK_METADATA) != 0;
  }
  return n;
}

// Formats in a child that dies at its nth write; true when the child finished
// the format without reaching that write.
bool setup_child(RegStore &s, unsigned nth, int action) {
  const pid_t pid = fork();
  if (pid == 0) {
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, action, 0, nullptr);
    _exit(s.setup() == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 4) << "format failed without a fault";
  return WEXITSTATUS(status) == 0;
}

class SetupCrash : public ::testing::TestWithParam<Case> {};

TEST_P(SetupCrash, StoreIsWholeOrRefusedAsUnformattedAtEveryWrite) {
  const Case c = GetParam();
  RegStore s(c.nloc);
  krg_trace_capture(0);  // many runs: keep the trace out of memory
  ASSERT_EQ(s.setup(), 0u);
  const std::string whole = s.tree();
  ASSERT_EQ(whole.find("open="), std::string::npos) << whole;
  ASSERT_EQ(s.terminate(), 0u);
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    blank_locations(s);
    const bool finished = setup_child(s, nth, c.action);
    const u32 rc = s.init();
    if (rc == 0) {
      ASSERT_EQ(prop_recover(s.ctx), 0u);
      EXPECT_EQ(s.tree(), whole);
      EXPECT_EQ(check_store(s.ctx), "");
      ASSERT_EQ(s.terminate(), 0u);
      if (finished) break;
      continue;
    }
    ASSERT_FALSE(finished) << "a finished format does not open: " << rc;
    s.ctx = nullptr;
    u32 mode = prkrg_install_level;
    const u32 formatted = formatted_locations(s);
    if (formatted == 0) {
      EXPECT_EQ(rc, u32(PROPR_ERR_INVALID_FORMAT));
    } else {
      // Death inside the final boot-block write: only some locations hold the
      // new store.  Their checks refuse the mix; the upgrade mode, which
      // skips them, formats again.
      EXPECT_LT(formatted, c.nloc);
      EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
      mode = prkrg_upgrade_level;
    }
    // What the interrupted format left must not stand in the way of a new one.
    ASSERT_EQ(s.setup(mode), 0u);
    EXPECT_EQ(s.tree(), whole);
    EXPECT_EQ(check_store(s.ctx), "");
    ASSERT_EQ(s.terminate(), 0u);
    ASSERT_LT(nth, 400u) << "the format never finished";
  }
}

INSTANTIATE_TEST_SUITE_P(Locations, SetupCrash,
                         ::testing::Values(Case{1, KRG_FAULT_CRASH}, Case{1, KRG_FAULT_TORN},
                                           Case{2, KRG_FAULT_CRASH}, Case{3, KRG_FAULT_CRASH},
                                           Case{3, KRG_FAULT_TORN}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::to_string(i.param.nloc) + "loc_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
