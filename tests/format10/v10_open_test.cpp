// Opening the primary and the mirror: which locations hold the store, the
// refusals with their alerts, and the copy onto a stale location.
#include <sys/wait.h>

#include "format10/v10_fixture.h"
#include "support/crash_sweep.h"

namespace {

using krgtest::V10Page;
using krgtest::V10Test;

class V10Open : public V10Test {
 protected:
  u32 state(u32 s) const { return h()->propr10handle_native_state[s]; }
  std::string votes(u32 s) const {
    return std::to_string(h()->propr10handle_my_votes[s]) + "/" +
           std::to_string(h()->propr10handle_total_votes[s]);
  }
  static std::string disk_votes(const std::string &path) {
    u32 my = 0, total = 0;
    dev_rvotes(raw(path, 0).data(), &my, &total);
    return std::to_string(my) + "/" + std::to_string(total);
  }
  // A mirrored store whose primary took both votes and whose mirror went
  // blank (made again) or missing.
  void primary_alone_with_mirror(bool missing, bool fresh = true) {
    if (fresh) format(true);
    set_boot_field(p0, PROPR_BB_VOTES, 2);
    if (missing)
      ::unlink(p1.c_str());
    else
      ASSERT_TRUE(krghost::make_location_file(p1, PROPR10_FILE_BYTES, true));
  }
  // The log sequence number on a location's log metadata page.
  static void set_lsn(const std::string &path, u32 lsn) {
    V10Page meta = raw(path, 10);
    proprut_put_be32_at(meta.data(), PROPR_LOG_LSN_OFF, lsn);
    propr10ut_set_checksum(meta.data(), PROPR_PAGE_SIZE);
    put_raw(path, 10, meta);
  }
  void allocate_page() {
    u32 p = 0;
    ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
    ASSERT_EQ(propr10utffp(h(), &p), 0u);
    ASSERT_EQ(propr10utfsu(h()), 0u);
  }
};

TEST_F(V10Open, OneLocationOpensWithoutChecks) {
  format(false);
  propr10handle *b = bare();
  ASSERT_EQ(propr10ioini(b), 0u);
  EXPECT_EQ(b->propr10handle_native_state[0], u32{PROPR_LOC_OPEN});
  EXPECT_EQ(b->propr10handle_native_state[1], u32{PROPR_LOC_UNSET});
  EXPECT_EQ(b->propr10handle_propr10_log, nullptr);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(h()->propr10handle_krgid, 7u);
  EXPECT_EQ(h()->propr10handle_numpage, 65530u);
  EXPECT_EQ(votes(0), "2/2");
}

TEST_F(V10Open, UnavailableMirrorLeavesTheVoteCheckToThePrimary) {
  primary_alone_with_mirror(true);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(1), u32{PROPR_LOC_UNAVAILABLE});
  close();
  // A primary holding 1/2: alone it is outvoted.
  format(true);
  ::unlink(p1.c_str());
  alerts();
  EXPECT_EQ(open(), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(count_of(alerts(), "1011|"), 1u);
}

TEST_F(V10Open, TwoBlankLocationsFailOnlyInTheCachingAndRebootLevels) {
  for (u32 level : {prkrg_caching_level, prkrg_reboot_level, prkrg_install_level}) {
    configure(p0, p1);
    propr10handle *b = bare(level);
    EXPECT_EQ(propr10ioo(b, 1, 1, 0), level == prkrg_install_level ? 0u : u32{PROPR_ERR_STORAGE})
        << level;
    propr10iocl(b);
  }
}

TEST_F(V10Open, BlankMirrorOfAStoreWithBothVotesIsStaleUntilSynced) {
  primary_alone_with_mirror(false);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(0), u32{PROPR_LOC_OPEN});
  EXPECT_EQ(state(1), u32{PROPR_LOC_STALE});
  // The blank location's identity read kept the store's images.
  ASSERT_NE(h()->propr10handle_bootbuf, nullptr);
  ASSERT_NE(h()->propr10handle_superbuf, nullptr);
  EXPECT_EQ(proprut_be32_at(h()->propr10handle_bootbuf, PROPR_BB_KRGID), 7u);
  ASSERT_EQ(propr10iosync(h()), 0u);
  EXPECT_EQ(state(1), u32{PROPR_LOC_OPEN});
  EXPECT_EQ(votes(0), "1/2");
  EXPECT_EQ(votes(1), "1/2");
  EXPECT_EQ(disk_votes(p0), "1/2");
  EXPECT_EQ(disk_votes(p1), "1/2");
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(1), u32{PROPR_LOC_OPEN});
}

TEST_F(V10Open, InconsistentVotesRaise1011) {
  struct Case {
    const char *what;
    void (*damage)(const std::string &p0, const std::string &p1);
  } cases[] = {
      {"1/2 with a blank mirror",
       [](const std::string &, const std::string &p1) {
         put_raw(p1, 0, V10Page(PROPR_PAGE_SIZE, 0));
       }},
      {"2/2 twice",
       [](const std::string &p0, const std::string &p1) {
         for (const std::string *p : {&p0, &p1}) set_boot_field(*p, PROPR_BB_VOTES, 2);
       }},
  };
  for (const Case &c : cases) {
    format(true);
    c.damage(p0, p1);
    alerts();
    EXPECT_EQ(open(), u32{PROPR_ERR_STORAGE}) << c.what;
    EXPECT_EQ(count_of(alerts(), "1011|"), 1u) << c.what;
  }
}

TEST_F(V10Open, LowerSequenceNumberIsStale) {
  format(true);
  set_lsn(p0, 7);
  set_lsn(p1, 9);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(0), u32{PROPR_LOC_STALE});
  EXPECT_EQ(state(1), u32{PROPR_LOC_OPEN});
  EXPECT_EQ(h()->propr10handle_propr10_log->propr10_log_lsn, 9u);
}

TEST_F(V10Open, DifferentStoreIdsAndForeignHistoryAreRefused) {
  format(true);
  set_boot_field(p1, PROPR_BB_KRGID, 8);
  EXPECT_EQ(open(), u32{PROPR_ERR_STORAGE});
  format(true);
  set_boot_field(p1, PROPR_BB_HISTORY + 4, 12345);  // previous primary id
  alerts();
  EXPECT_EQ(open(), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(count_of(alerts(), "1009|"), 1u);
}

TEST_F(V10Open, CopyOfAStoreUsingPageOneTakesTheFixedAreaAndTwoPages) {
  format(true);
  ASSERT_EQ(open(), 0u);
  allocate_page();
  close();
  primary_alone_with_mirror(false, false);
  const u32 data0 = krgtest::kV10Rtnst / PROPR_PAGE_SIZE;
  put_raw(p1, data0 + 1, V10Page(2 * PROPR_PAGE_SIZE, 0xAB));
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(state(1), u32{PROPR_LOC_STALE});
  ASSERT_EQ(propr10iosync(h()), 0u);
  EXPECT_EQ(state(1), u32{PROPR_LOC_OPEN});
  for (u32 pg = 1; pg <= data0 + 1; ++pg) EXPECT_EQ(raw(p1, pg), raw(p0, pg)) << pg;
  EXPECT_EQ(raw(p1, data0 + 2), V10Page(PROPR_PAGE_SIZE, 0xAB));
}

TEST_F(V10Open, CopyOntoATooSmallLocationIsRefusedAndLeavesItAlone) {
  format(true);
  ASSERT_EQ(open(), 0u);
  // The mirror measured smaller than the store with its bitmap copies.
  h()->propr10handle_native_numpage[1] = h()->propr10handle_numpage + 5;
  const V10Page boot = raw(p1, 0);
  alerts();
  EXPECT_EQ(propr10io_copy(h(), 1, 0), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(raw(p1, 0), boot);
  // Through the resynchronisation the location ends failed, the result 0.
  h()->propr10handle_native_state[1] = PROPR_LOC_STALE;
  EXPECT_EQ(propr10iosync(h()), 0u);
  EXPECT_EQ(state(1), u32{PROPR_LOC_FAILED});
  EXPECT_EQ(count_of(alerts(), "1006|"), 1u);
  EXPECT_EQ(raw(p1, 0), boot);
}

// A resynchronisation killed at any of its writes leaves a store that
// opens with the mirror stale again, and the next one completes.  The
// mirror lags in two ways: blank beside a primary holding both votes, or
// behind by its sequence number with both at 1/2, where the primary takes
// 2/2 before the mirror is zeroed.  The copy writes the mirror three times
// (its zeroed boot block, the one chunk of pages, the boot block) and the
// primary's votes go back to 1/2 at the end.
TEST_F(V10Open, CrashAtEveryResyncWriteLeavesAStoreThatOpens) {
  struct Case {
    const char *what;
    bool by_lsn;
    unsigned writes;
  };
  for (const Case c : {Case{"blank mirror", false, 4}, Case{"mirror behind", true, 5}}) {
    SCOPED_TRACE(c.what);
    format(true);
    ASSERT_EQ(open(), 0u);
    allocate_page();
    const u32 lsn = h()->propr10handle_propr10_log->propr10_log_lsn;
    close();
    if (c.by_lsn)
      set_lsn(p1, lsn - 1);
    else
      primary_alone_with_mirror(false, false);
    const krgtest::FileImage before({p0, p1});
    bool finished = false;
    unsigned crashes = 0;
    for (unsigned nth = 1; !finished && nth < 20; ++nth) {
      before.restore();
      const pid_t pid = fork();
      if (pid == 0) {
        krg_fault_reset();  // the parent's writes must not count
        krg_fault_add("WriteFile", nth, KRG_FAULT_CRASH, 0, nullptr);
        prop_ctx *cx = nullptr;
        if (propr10_open(&cx, caller->mem, caller->sctx, nullptr, &caller->ctx, 0, nullptr) != 0)
          _exit(3);
        _exit(propr10iosync(propr10_handle(cx)) == 0 ? 0 : 4);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == KRG_FAULT_EXIT_CRASH) << nth << ": " << code;
      finished = code == 0;
      crashes += finished ? 0 : 1;
      ASSERT_EQ(open(), 0u) << nth;
      EXPECT_EQ(state(0), u32{PROPR_LOC_OPEN}) << nth;
      if (!finished) {
        EXPECT_EQ(state(1), u32{PROPR_LOC_STALE}) << nth;
        ASSERT_EQ(propr10iosync(h()), 0u) << nth;
      }
      EXPECT_EQ(state(1), u32{PROPR_LOC_OPEN}) << nth;
      const u32 used = krgtest::kV10Rtnst / PROPR_PAGE_SIZE + 2;
      EXPECT_EQ(raw(p1, 0, used), raw(p0, 0, used)) << nth;
      EXPECT_EQ(disk_votes(p0), "1/2") << nth;
      close();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(crashes, c.writes);
  }
}

TEST_F(V10Open, CloseAndRefusedOpensGiveBackEverything) {
  format(true);
  const size_t before = lmm_live_blocks(caller->mem);
  for (u32 level : {prkrg_install_level, prkrg_caching_level}) {
    ASSERT_EQ(open(level), 0u);
    allocate_page();
    close();
    EXPECT_EQ(lmm_live_blocks(caller->mem), before) << level;
  }
  set_boot_field(p1, PROPR_BB_KRGID, 9);
  EXPECT_EQ(open(), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(lmm_live_blocks(caller->mem), before);
  set_boot_field(p1, PROPR_BB_KRGID, 7);
  set_boot_field(p1, PROPR_BB_LSST, 5 * PROPR_PAGE_SIZE);
  set_boot_field(p0, PROPR_BB_LSST, 5 * PROPR_PAGE_SIZE);
  EXPECT_EQ(open(), u32{PROPR_ERR_INVALID_FORMAT});
  EXPECT_EQ(lmm_live_blocks(caller->mem), before);
}

TEST_F(V10Open, BootBlockOfAnotherShapeIsNotAStore) {
  struct Case {
    const char *what;
    u32 off;
    u32 value;
  } cases[] = {{"lsst not a layout", PROPR_BB_LSST, 11 * PROPR_PAGE_SIZE},
               {"no bitmaps", PROPR_BB_LSST, 4 * PROPR_PAGE_SIZE},
               {"1015 bitmaps", PROPR_BB_LSST, (4 + 2 * 1015) * PROPR_PAGE_SIZE}};
  for (const Case &c : cases) {
    format(false);
    set_boot_field(p0, c.off, c.value);
    EXPECT_EQ(open(), u32{PROPR_ERR_INVALID_FORMAT}) << c.what;
  }
  format(false);
  V10Page boot = raw(p0, 0);
  boot[PROPR_BB_SUPER_SEL] = 2;
  propr10ut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
  put_raw(p0, 0, boot);
  EXPECT_EQ(open(), u32{PROPR_ERR_INVALID_FORMAT});
}

}  // namespace
