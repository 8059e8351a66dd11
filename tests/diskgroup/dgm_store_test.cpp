// A store on disk groups end to end: krgtool on a group, an instance killed and the local
// copy, the caching mode on two groups and a file with the block cache, readers and I/O
// threads on one group, and the undo log's replay with a disk-group location.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "dgm_fixture.h"

using dgtest::has;

namespace {

// ---- krgtool -----------------------------------------------------------------------

class DgmTool : public DgmTest {
 protected:
  krgtest::Output tool(const std::string &args, const std::string &env = "") {
    // The local copy's heartbeat wait is skipped alone.
    return krgtest::run(env + " KRG_FAULTS='sltrusleep:heartbeat@*=fail' " + krgtest::bindir() +
                        "/krgtool --root " + root_ + " " + args);
  }
  void kill_instance() {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
};

TEST_F(DgmTool, StoreOnAGroupThenItsLocalCopy) {
  ASSERT_EQ(tool("format --locations +DATA").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a.b hello").status, 0);
  EXPECT_EQ(tool("get SYSTEM.a.b").out, "hello\n");
  EXPECT_EQ(stat("createfile"), 1u);
  EXPECT_EQ(stat("commitfile"), 1u);
  kill_instance();
  krgtest::Output r = tool("get SYSTEM.a.b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "krgtool: prop_init failed: 26 (PROPR_ERR_STORAGE)");
  EXPECT_NE(r.err.find("\nkrgtool: cause: proprdgmo: Error in open/create file in dg [DATA]\n"),
            std::string::npos)
      << r.err;
  r = tool("--mode 2 get SYSTEM.a.b");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  // The copy's heartbeat wait says so, once, on stderr, whatever the trace log keeps.
  const char waiting[] = "krgtool: waiting 6 s for the instance's heartbeat on 1 disk of group DATA\n";
  EXPECT_EQ(r.err, waiting);
  EXPECT_EQ(tool("--mode 2 get SYSTEM.a.b", "KRG_TRACE_LEVEL=0").err, waiting);
  EXPECT_EQ(tool("--mode 2 ls SYSTEM.a").out, "b\n");
  EXPECT_EQ(tool("--mode 2 set SYSTEM.a.c x").status, 1);
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
  // An instance that answers is never read behind its back.
  start();
  ASSERT_EQ(ctl("fail open 1 60299"), "ok\n");
  r = tool("--mode 2 get SYSTEM.a.b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("waiting"), std::string::npos) << "no copy, no wait: " << r.err;
  EXPECT_TRUE(has(log(), "proprdgmo: kgfoCheckMount return [0]. Cannot proceed with dirty open."));
  // Two spellings of one group are one location.
  r = tool("format --locations +data,+DATA --force");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("krgtool: prop_setup failed: 8 (PROPR_ERR_BAD_ARG)\n"
                       "krgtool: cause: dev_verify: devie [0] and [1] is same [+DATA]\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tool("get SYSTEM.a.b").out, "hello\n") << "the refused format changed nothing";
}

// A member record another process damaged: the connect's raise fails the location as an
// unreachable instance does, so the reboot level still reads the local copy.
TEST_F(DgmTool, DamagedMemberRecordFailsTheLocation) {
  ASSERT_EQ(tool("format --locations +DATA").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a hello").status, 0);
  dgtest::write_member(root_, 1, dgtest::with_empty_item(dgtest::read_member(root_, 1)));
  krgtest::Output r = tool("get SYSTEM.a");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "krgtool: prop_init failed: 26 (PROPR_ERR_STORAGE)");
  EXPECT_TRUE(has(log(), "[kgfoAl06] [kgfokge]"));
  r = tool("--mode 2 get SYSTEM.a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

// Every statement free fails: the store still opens, reads and closes, each failure a
// status of the tool, never a signal.  The environments whose frees fail are left as they
// are, which the leak checker of a sanitized build would report.
TEST_F(DgmTool, FailedStatementFreesEndInAStatus) {
  const std::string faults = "KRG_FAULTS='DALHandleFree@*=fail' "
                             "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                             krgtest::bindir() + "/krgtool --root " + root_;
  ASSERT_EQ(tool("format --locations +DATA").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a hello").status, 0);
  krgtest::Output r = krgtest::run(faults + " get SYSTEM.a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_TRUE(has(log(), "proprdgmcl: kgfoCloseFile returned error [2]"));
  EXPECT_TRUE(has(log(), "[kgfoCls3] [kgfokge]"));
  // An open that fails frees its statement twice.
  ASSERT_EQ(ctl("fail open 1 15173"), "ok\n");
  r = krgtest::run(faults + " get SYSTEM.a");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "krgtool: prop_init failed: 26 (PROPR_ERR_STORAGE)");
  EXPECT_EQ(tool("get SYSTEM.a").out, "hello\n");
}

// ---- The store in process ------------------------------------------------------------

class DgmStore : public DgmTest {
 protected:
  void SetUp() override {
    DgmTest::SetUp();
    proprdgmterm(&h_);  // the store makes its own
    krg_reg_create_key(krghost::kConfigKey);
  }
  void TearDown() override {
    if (s_.ctx != nullptr) {
      EXPECT_EQ(s_.terminate(), 0u);
    }
    unsetenv("KRG_DGM_CACHE_SIZE");
    unsetenv("KRG_RECOVER");
    DgmTest::TearDown();
  }
  // Slot by slot: a group ("+G") or a file location.
  void configure(const std::vector<std::string> &locs) {
    for (u32 i = 0; i < locs.size(); i++) {
      if (locs[i][0] == '+')
        ASSERT_EQ(krghost::set_location(i, locs[i]), ERROR_SUCCESS);
      else
        ASSERT_TRUE(krghost::add_location(i, root_ + "/" + locs[i], krghost::kMinLocBytes, true));
    }
  }
  void format_then_open(u32 mode) {
    ASSERT_EQ(s_.format(), 0u);
    ASSERT_EQ(s_.terminate(), 0u);
    ASSERT_EQ(s_.open(mode), 0u);
  }
  void set(const std::string &sub, const std::string &value) {
    krghost::KeyRef parent(s_.ctx, "SYSTEM");
    ASSERT_EQ(parent.rc, 0u);
    prop_key *k = nullptr;
    u32 disp = 0;
    ASSERT_EQ(prop_create_n_set_key(s_.ctx, parent.key, sub.c_str(), s_.sec, &k, &disp, VEXTEXT, value.data(),
                                    u32(value.size())),
              0u);
    prop_close(s_.ctx, k);
  }
  std::string get(const std::string &name) {
    krghost::KeyRef k(s_.ctx, name.c_str());
    if (k.rc != 0) return "<" + std::to_string(k.rc) + ">";
    char buf[256];
    u32 type = 0, size = sizeof buf;
    const u32 rc = prop_get_value(s_.ctx, k.key, &type, buf, &size, 0);
    return rc == 0 ? std::string(buf, size) : "<" + std::to_string(rc) + ">";
  }
  proprhandle *store() { return static_cast<proprhandle *>(s_.ctx->propb_ctx); }
  u32 state(u32 slot) { return store()->proprhandle_native_state[slot]; }

  krghost::Server s_;
};

class DgmTwoGroups : public DgmStore {
 protected:
  DgmTwoGroups() { groups_ = {"DATA", "ALT"}; }
};

TEST_F(DgmTwoGroups, CachingModeWithTheBlockCache) {
  configure({"+DATA", "+ALT", "loc2.krg"});
  s_.caller.ctx.krgctx_developer = 1;
  struct Case {
    const char *mb;
    const char *trace;
  } cases[] = {{"7", "proprdgmo: DGM cache [7MB] enabled for disk group [ALT]."},
               {"0", "proprdgmo: DGM cache disabled for disk group [DATA]."}};
  bool formatted = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mb);
    setenv("KRG_DGM_CACHE_SIZE", c.mb, 1);
    if (!formatted) format_then_open(prkrg_caching_level);
    formatted = true;
    // The open of the caching mode goes without the cache; the reopen has it.
    proathcscctx fresh{};
    fresh.grp_handle = s_.cache.grp_handle;
    fresh.grp_data_size = sizeof fresh.grp_data;
    traces();
    ASSERT_EQ(prop_reinit(s_.ctx, &fresh), 0u);
    ASSERT_EQ(prop_init_reboot(s_.ctx), 0u);  // the boot block and superblock read again
    s_.cache = fresh;
    EXPECT_TRUE(has(traces(), c.trace));
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(state(i), u32(PROPR_LOC_OPEN)) << i;
    const std::string v = std::string("v") + c.mb;
    for (int i = 0; i < 20; i++) set("k" + std::to_string(i), v + std::to_string(i));
    for (int i = 0; i < 20; i++) EXPECT_EQ(get("SYSTEM.k" + std::to_string(i)), v + std::to_string(i));
  }
  ASSERT_EQ(s_.terminate(), 0u);
  unsetenv("KRG_DGM_CACHE_SIZE");
  // Every location holds the store: each one alone opens it with the values.
  ASSERT_EQ(s_.open(prkrg_install_level), 0u);
  EXPECT_EQ(get("SYSTEM.k19"), "v019");
}

TEST_F(DgmTwoGroups, ConcurrentIoThreadWritesWithFailureDiagnosis) {
  configure({"+DATA", "+ALT", "loc2.krg"});
  format_then_open(prkrg_caching_level);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) get("SYSTEM");
  });
  for (int i = 0; i < 10; i++) set("w" + std::to_string(i), "x");
  // A write to the second group fails: the I/O thread's location leaves service, the others
  // keep the store.
  ASSERT_EQ(ctl("fail write 1 15003"), "ok\n");
  for (int i = 10; i < 20; i++) set("w" + std::to_string(i), "y");
  stop = true;
  reader.join();
  const std::string t = traces();
  EXPECT_TRUE(has(t, "kgfoIO returned error [3]")) << t.substr(0, 2000);
  EXPECT_TRUE(has(t, "SLOS : status 8"));
  u32 failed = 0;
  for (u32 i = 0; i < 2; i++) failed += state(i) == PROPR_LOC_FAILED;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(state(2), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(get("SYSTEM.w19"), "y");
}

TEST_F(DgmStore, ConcurrentReadersOnOneGroup) {
  configure({"+DATA"});
  format_then_open(prkrg_install_level);
  for (int i = 0; i < 8; i++) set("r" + std::to_string(i), "value" + std::to_string(i));
  ASSERT_EQ(ctl("delay 1"), "ok\n");
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 10; i++)
        if (get("SYSTEM.r" + std::to_string((t + i) % 8)) != "value" + std::to_string((t + i) % 8)) wrong++;
    });
  for (auto &r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN)) << "no reader took the location out of service";
}

TEST_F(DgmStore, ReplayRewritesTheBootBlockOfAGroupLocation) {
  configure({"+DATA", "loc1.krg"});
  s_.caller.ctx.krgctx_developer = 1;
  format_then_open(prkrg_install_level);
  set("kept", "before");
  ctl("log");
  // The operation rolls back instead of committing: the replay runs.
  setenv("KRG_RECOVER", "TRUE", 1);
  set("kept", "after");
  unsetenv("KRG_RECOVER");
  const std::string transfers = ctl("log");
  EXPECT_TRUE(has(transfers, "read 25 4096\nwrite 25 4096\n")) << transfers;
  EXPECT_EQ(get("SYSTEM.kept"), "before");
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  // A sync that fails takes the location out of service; the file keeps the store.
  ASSERT_EQ(ctl("fail read 1 15004"), "ok\n");
  traces();
  EXPECT_EQ(prop_recover(s_.ctx), 0u);
  EXPECT_TRUE(has(traces(), "proprrecover: Error [26] syncing DGM location [+DATA],"));
  EXPECT_EQ(state(0), u32(PROPR_LOC_FAILED));
  EXPECT_EQ(get("SYSTEM.kept"), "before");
}

}  // namespace
