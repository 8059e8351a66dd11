// Page-count recovery: a missing or too large page count is replaced by what
// the smallest location holds, a smaller one kept, one that would cut off a
// page in use refused, and an interrupted update rolled back first.
#include <sys/wait.h>
#include <unistd.h>

#include "admin_fixture.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

struct NumpageTest : ::testing::Test {
  // Writes `n` as the page count of every location's boot block.
  void store_numpage(u32 n) {
    for (u32 i = 0; i < s.paths.size(); ++i) {
      Page boot = s.page(i, 0);
      RegStore::put_be32(boot, PROPR_BB_NUMPAGE, n);
      RegStore::rechecksum(boot);
      s.put_page(i, 0, boot);
    }
  }
  u32 on_disk(u32 slot) const { return RegStore::be32(s.page(slot, 0), PROPR_BB_NUMPAGE); }
  AdminStore s{2};
  u32 usable = 0;
  void SetUp() override {
    usable = proprut_usable_numpage(s.handle());
    ASSERT_NE(usable, 0u);
    ASSERT_EQ(s.terminate(), 0u);
  }
};

TEST_F(NumpageTest, MissingCountIsWrittenOnceThenKept) {
  store_numpage(0);
  ASSERT_EQ(s.open(prkrg_caching_level), 0u);
  ASSERT_EQ(prop_recover_numpage(s.ctx), 0u);
  EXPECT_EQ(s.handle()->numpage, usable);
  EXPECT_EQ(on_disk(0), usable);
  EXPECT_EQ(on_disk(1), usable);
  krg_fault_reset();
  ASSERT_EQ(prop_recover_numpage(s.ctx), 0u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
}

TEST_F(NumpageTest, TooLargeIsShrunkSmallerIsKept) {
  store_numpage(usable + 100);
  ASSERT_EQ(s.open(prkrg_caching_level), 0u);
  ASSERT_EQ(prop_recover_numpage(s.ctx), 0u);
  EXPECT_EQ(on_disk(0), usable);
  ASSERT_EQ(s.terminate(), 0u);
  store_numpage(usable - 100);
  ASSERT_EQ(s.open(prkrg_caching_level), 0u);
  krg_fault_reset();
  ASSERT_EQ(prop_recover_numpage(s.ctx), 0u);
  EXPECT_EQ(s.handle()->numpage, usable - 100);
  EXPECT_EQ(on_disk(0), usable - 100);
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
}

// The handler itself: in the caching mode the export would end the process
// on a storage error.
TEST_F(NumpageTest, LocationsTooSmallGive26AndWriteNothing) {
  ASSERT_EQ(s.open(prkrg_install_level), 0u);
  proprhandle *h = s.handle();
  for (u32 i = 0; i < 2; ++i) h->proprhandle_native_numpage[i] = 2 * h->proprhandle_num_fcl;
  krg_fault_reset();
  EXPECT_EQ(rrecovernumpage(s.ctx), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(RegStore::trace(), "rrecovernumpage: numpage is too small (0)"));
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
}

// The boot block with the new count reaches no location: 26.
TEST_F(NumpageTest, BootBlockThatCannotBeWrittenGives26) {
  store_numpage(0);
  ASSERT_EQ(s.open(prkrg_install_level), 0u);
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  krg_fault_reset();
  for (const std::string &p : s.paths) krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, p.c_str());
  RegStore::trace();
  EXPECT_EQ(rrecovernumpage(s.ctx), u32(PROPR_ERR_STORAGE));
  krg_fault_reset();
  EXPECT_TRUE(has(RegStore::trace(), "rrecover:10:problem writing the boot block"));
  EXPECT_EQ(on_disk(0), 0u);
  EXPECT_EQ(on_disk(1), 0u);
}

TEST_F(NumpageTest, ShrinkingBelowAPageInUseIsRefused) {
  ASSERT_EQ(s.open(prkrg_install_level), 0u);
  proprhandle *h = s.handle();
  const u32 last = open_page(s, "SYSTEM.a.c"), stored = h->numpage;
  // A replacement location that holds the pages below `last` only.
  for (u32 i = 0; i < 2; ++i) h->proprhandle_native_numpage[i] = last + 2 * h->proprhandle_num_fcl;
  krg_fault_reset();
  EXPECT_EQ(rrecovernumpage(s.ctx), u32(PROPR_ERR_NO_SPACE));
  EXPECT_EQ(h->numpage, stored);
  EXPECT_EQ(proprut_be32_at(h->bootbuf, PROPR_BB_NUMPAGE), stored);
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
  // One page more holds it.
  for (u32 i = 0; i < 2; ++i) ++h->proprhandle_native_numpage[i];
  EXPECT_EQ(rrecovernumpage(s.ctx), 0u);
  EXPECT_EQ(on_disk(0), last + 1);
}

// prop_reinit drops the boot block until prop_init_reboot reads it again.
TEST_F(NumpageTest, BootBlockWritersWaitForTheReRead) {
  ASSERT_EQ(s.open(prkrg_caching_level), 0u);
  ASSERT_EQ(prop_reinit(s.ctx, &s.cache), 0u);
  EXPECT_EQ(prop_recover_numpage(s.ctx), u32(PROPR_ERR_NULL_CTX));
  EXPECT_EQ(prop_set_state(s.ctx, 3, 0), u32(PROPR_ERR_NULL_CTX));
  ASSERT_EQ(prop_init_reboot(s.ctx), 0u);
  EXPECT_EQ(prop_set_state(s.ctx, 3, 0), 0u);
  EXPECT_EQ(prop_recover_numpage(s.ctx), 0u);
}

TEST_F(NumpageTest, InterruptedUpdateIsRolledBackFirst) {
  store_numpage(usable + 100);
  ASSERT_EQ(s.init(), 0u);
  const std::string before = s.tree();
  ASSERT_EQ(s.terminate(), 0u);
  const FileImage snap(s.paths);
  // The first write after which the update is under way: the log is active.
  bool active = false;
  for (unsigned nth = 1; nth < 40 && !active; ++nth) {
    snap.restore();
    const pid_t pid = fork();
    if (pid == 0) {
      if (s.init() != 0) _exit(3);
      krg_fault_reset();
      krg_fault_add("WriteFile", nth, KRG_FAULT_CRASH, 0, nullptr);
      KeyRef b(s, "SYSTEM.a.b");
      _exit(prop_set_value(s.ctx, b.key, VEXTEXT, "other", 6) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), KRG_FAULT_EXIT_CRASH) << "write " << nth;
    active = s.page(0, 0)[PROPR_BB_LOG_ACTIVE] == 1;
  }
  ASSERT_TRUE(active);
  ASSERT_EQ(s.open(prkrg_caching_level), 0u);
  ASSERT_EQ(prop_recover_numpage(s.ctx), 0u);
  EXPECT_EQ(s.page(0, 0)[PROPR_BB_LOG_ACTIVE], 0u);
  EXPECT_EQ(s.page(1, 0)[PROPR_BB_LOG_ACTIVE], 0u);
  EXPECT_EQ(on_disk(0), usable);
  EXPECT_EQ(s.tree(), before);
}

}  // namespace
}  // namespace krgtest
