// The caching mode end to end through the exports: a registry context in mode
// 1 starts the four I/O threads, writes reach every location, the votes of a
// two-location store go to the cluster group's private data, the locations can
// be reopened under a new cache context, a storage failure ends the process
// and the other failures are recorded for the caller.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/registry_fixture.h"
#include "shared_caller.h"

namespace krgtest {
namespace {

// A developer switch set for one scope.
class EnvSwitch {
 public:
  EnvSwitch(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~EnvSwitch() { unsetenv(name_); }
  EnvSwitch(const EnvSwitch &) = delete;
  EnvSwitch &operator=(const EnvSwitch &) = delete;

 private:
  const char *name_;
};

struct Published {
  std::array<u32, 10> data{};
  u32 calls = 0;
};
Published published() {
  Published p;
  krg_grppriv_last(p.data.data(), &p.calls);
  return p;
}
// Words 2 to 9: prepare pairs of locations 0 and 1, then their commit pairs.
std::array<u32, 8> vote_words(const u32 *data) {
  std::array<u32, 8> w{};
  std::copy(data + 2, data + 10, w.begin());
  return w;
}

// A store opened by the caching server: registry context in mode 1 and the
// server's cache context, whose group-private data the votes go to.
class CachingStore : public RegStore {
 public:
  explicit CachingStore(u32 nloc) : RegStore(nloc) { caller.ctx.krgctx_mode = prkrg_caching_level; }
  u32 open() { return init(prkrg_caching_level, &cache); }
  void format_and_open() {
    ASSERT_EQ(setup(), 0u);
    ASSERT_EQ(terminate(), 0u);
    trace();
    ASSERT_EQ(open(), 0u);
  }
  proprhandle *h() const { return static_cast<proprhandle *>(ctx->propb_ctx); }
  u32 state(u32 slot) const { return h()->proprhandle_native_state[slot]; }
  std::pair<u32, u32> disk_votes(u32 slot) const {
    const Page b = page(slot, 0);
    return {be32(b, PROPR_BB_VOTES), be32(b, PROPR_BB_TOTAL_VOTES)};
  }
  // The written part of a location: prefix, fixed pages, log area and the
  // first data pages, where a small tree lives.
  Page image(u32 slot) const {
    const u32 rtnst = be32(page(0, 0), PROPR_BB_RTNST);
    return read_at(slot, 0, PROPR_PREFIX_BYTES + rtnst + 512 * PROPR_PAGE_SIZE);
  }
};

std::string value_of(prop_ctx *ctx, prop_key *key) {
  char buf[256] = {};
  u32 type = 0, size = sizeof buf;
  if (u32 rc = prop_get_value(ctx, key, &type, buf, &size, 0)) return "rc=" + std::to_string(rc);
  return std::string(buf, size);
}

std::string value_at(RegStore &s, const char *name) {
  prop_key *key = nullptr;
  if (u32 rc = prop_open(s.ctx, name, &key, 0)) return "open=" + std::to_string(rc);
  std::string v = value_of(s.ctx, key);
  prop_close(s.ctx, key);
  return v;
}

u32 set_text(prop_ctx *ctx, prop_key *key, const std::string &text) {
  return prop_set_value(ctx, key, VEXTEXT, text.data(), u32(text.size()));
}

// Creates `name` (below an existing parent) with a text value.
void make_key(RegStore &s, const char *parent, const char *sub, const std::string &text) {
  prop_key *p = nullptr, *k = nullptr;
  u32 disp = 0;
  ASSERT_EQ(prop_open(s.ctx, parent, &p, 0), 0u);
  ASSERT_EQ(prop_create_n_set_key(s.ctx, p, sub, s.sec, &k, &disp, VEXTEXT, text.data(),
                                  u32(text.size())),
            0u);
  prop_close(s.ctx, k);
  prop_close(s.ctx, p);
}

void set_at(RegStore &s, const char *name, const std::string &text) {
  prop_key *k = nullptr;
  ASSERT_EQ(prop_open(s.ctx, name, &k, 0), 0u);
  ASSERT_EQ(set_text(s.ctx, k, text), 0u);
  prop_close(s.ctx, k);
}

std::string trace_file(const RegStore &s) {
  std::ifstream log(s.root + "/trace/krg.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

/* ---- open and the I/O threads ------------------------------------------- */

TEST(CachingOpenConcurrency, TheModeWordDecidesTheIoThreads) {
  for (u32 word : {u32(prkrg_caching_level), u32(prkrg_install_level)}) {
    SCOPED_TRACE(word);
    CachingStore s(2);
    s.caller.ctx.krgctx_mode = word;
    s.format_and_open();
    const std::string trace = RegStore::trace();
    for (u32 k = 0; k < 4; ++k) {
      EXPECT_EQ(s.h()->proprhandle_threq[k].state, word == 1 ? u32(PROPR_IOTHR_RUNNING) : 0u);
      EXPECT_EQ(has(trace, "proprio_thfunc:I am thread " + std::to_string(k)), word == 1);
    }
    EXPECT_EQ(s.h()->proprhandle_cachectx, &s.cache);
    // Either way every write reaches both locations.
    make_key(s, "SYSTEM", "k", "v1");
    ASSERT_EQ(s.terminate(), 0u);
    EXPECT_EQ(s.leaked(), 0u);
    EXPECT_EQ(s.image(0), s.image(1));
  }
}

/* ---- keys ---------------------------------------------------------------- */

TEST(CachingKeysConcurrency, LifeCycleReachesEveryLocation) {
  CachingStore s(3);
  s.format_and_open();
  prop_key *sys = nullptr, *app = nullptr, *again = nullptr, *cfg = nullptr, *moved = nullptr;
  u32 disp = 0;
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM", &sys, 0), 0u);
  ASSERT_EQ(prop_create_key(s.ctx, sys, "app", s.sec, &app, &disp), 0u);
  EXPECT_EQ(disp, u32(PROPR_KEY_CREATED));
  ASSERT_EQ(prop_create_key(s.ctx, sys, "app", s.sec, &again, &disp), 0u);
  EXPECT_EQ(disp, u32(PROPR_KEY_EXISTED));
  EXPECT_EQ(again->keydesc->child_addr, app->keydesc->child_addr);
  ASSERT_EQ(prop_create_n_set_key(s.ctx, app, "cfg", s.sec, &cfg, &disp, VEXTEXT, "on", 2), 0u);
  const u32 word = 0x01020304;
  ASSERT_EQ(prop_set_value(s.ctx, app, UB4, &word, sizeof word), 0u);
  EXPECT_EQ(s.children("SYSTEM.app"), std::vector<std::string>{"cfg"});
  EXPECT_EQ(value_of(s.ctx, cfg), "on");

  sec_attr narrow = make_sec(READ, QUERY_KEY, NONE, "svc", "ops");
  ASSERT_EQ(prop_set_security(s.ctx, cfg, &narrow), 0u);
  sec_attr got{};
  ASSERT_EQ(prop_get_security(s.ctx, cfg, &got), 0u);
  EXPECT_EQ(std::memcmp(&got, &narrow, sizeof got), 0);

  ASSERT_EQ(prop_move_key(s.ctx, cfg, sys, "cfg2", nullptr, &moved, 0), 0u);
  EXPECT_EQ(s.children("SYSTEM.app"), std::vector<std::string>{});
  EXPECT_EQ(value_at(s, "SYSTEM.cfg2"), "on");
  ASSERT_EQ(prop_delete_value(s.ctx, app), 0u);
  EXPECT_EQ(value_of(s.ctx, app), "");
  ASSERT_EQ(prop_delete_key(s.ctx, again, 0), 0u);
  EXPECT_EQ(value_at(s, "SYSTEM.app"), "open=4");
  for (prop_key *k : {sys, app, again, cfg, moved}) prop_close(s.ctx, k);

  const std::string tree = s.tree();
  EXPECT_TRUE(has(tree, "SYSTEM.cfg2 type=3 size=2 value=6f6e sec=3/1/0 svc:ops")) << tree;
  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.image(0), s.image(1));
  EXPECT_EQ(s.image(0), s.image(2));
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  EXPECT_EQ(s.tree(), tree);
}

/* ---- reopening under a new cache context ---------------------------------- */

TEST(CachingReinitConcurrency, ReopenedStoreServesAnOldHandleAtItsPage) {
  CachingStore s(2);
  s.format_and_open();
  make_key(s, "SYSTEM", "k", "before");
  prop_key *old = nullptr;
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM.k", &old, 0), 0u);
  const u32 page = old->keydesc->child_addr;

  proathcscctx fresh{};
  fresh.grp_handle = s.cache.grp_handle;
  fresh.grp_data_size = sizeof fresh.grp_data;
  const Published before = published();
  const u32 numpage = s.h()->numpage;
  ASSERT_EQ(prop_reinit(s.ctx, &fresh), 0u);
  // The store's page count, not its smallest location's.
  EXPECT_EQ(s.h()->numpage, numpage);
  EXPECT_EQ(s.h()->bootbuf, nullptr);
  EXPECT_EQ(s.h()->superbuf, nullptr);
  EXPECT_EQ(s.h()->proprhandle_cachectx, &fresh);
  EXPECT_EQ(s.state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(s.state(1), u32(PROPR_LOC_OPEN));
  // The new group data learn the votes the locations hold.
  const std::array<u32, 8> halves{1, 2, 1, 2, 1, 2, 1, 2};
  EXPECT_EQ(vote_words(fresh.grp_data), halves);
  const Published after = published();
  EXPECT_EQ(after.calls, before.calls + 1);
  EXPECT_EQ(vote_words(after.data.data()), halves);
  for (const proprio_threq &rq : s.h()->proprhandle_threq)
    EXPECT_EQ(rq.state, u32(PROPR_IOTHR_RUNNING));

  ASSERT_EQ(prop_init_reboot(s.ctx), 0u);
  ASSERT_NE(s.h()->bootbuf, nullptr);
  u32 cached = 0;
  EXPECT_NE(proprch_get_addr(s.h()->proprhandle_proprch_ctx, "SYSTEM.k", &cached, 2, 0), 0u);
  RegStore::trace();
  EXPECT_EQ(value_of(s.ctx, old), "before");
  EXPECT_TRUE(has(RegStore::trace(),
                  "prgval: Could not find addr for [SYSTEM.k] in backend cache. Using the one in "
                  "the keyhandle [" +
                      std::to_string(page) + "]."));
  ASSERT_EQ(set_text(s.ctx, old, "after"), 0u);
  prop_key *sub = nullptr;
  u32 disp = 0;
  ASSERT_EQ(prop_create_key(s.ctx, old, "sub", s.sec, &sub, &disp), 0u);
  prop_close(s.ctx, sub);
  prop_close(s.ctx, old);
  EXPECT_EQ(value_at(s, "SYSTEM.k"), "after");
  EXPECT_EQ(s.children("SYSTEM.k"), std::vector<std::string>{"sub"});

  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.image(0), s.image(1));  // the reopened locations were both written
  EXPECT_EQ(s.leaked(), 0u);
}

/* ---- failures ------------------------------------------------------------ */

TEST(CachingFailureConcurrency, AStorageFailureEndsTheProcessAfterTheRecord) {
  RegStore store(3);  // formatted without I/O threads: the test forks a single thread
  SharedCaller *shared = nullptr;
  share_formatted_caller(store, &shared);
  if (HasFatalFailure()) return;
  shared->kctx.krgctx_mode = prkrg_caching_level;

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    proathcscctx cache{};
    prop_ctx *ctx = nullptr;
    if (prop_init(&ctx, store.caller.mem, store.caller.sctx, &store.sclsctx, prkrg_caching_level,
                  &shared->kctx, &cache) != 0)
      _exit(40);
    prop_key *key = nullptr;
    if (prop_open(ctx, "SYSTEM", &key, 0) != 0) _exit(41);
    // Both locations the I/O threads write fail: one of three took the write.
    krg_fault_reset();  // nothing of the parent's rules and counters
    krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, store.paths[1].c_str());
    krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, store.paths[2].c_str());
    const u32 rc = set_text(ctx, key, "lost");
    _exit(rc == PROPR_ERR_STORAGE ? 42 : 43);  // must not return at all
  }
  expect_ended_invalid(pid, *shared);
  if (HasFatalFailure()) return;
  u_error_rec *rec = nullptr;
  u_get_error(&shared->kctx, shared->kctx.krgctx_main_tid, &rec);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->u_error_code, u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(std::string(rec->u_error_text).rfind("KRG-26: ", 0), 0u) << rec->u_error_text;
  const std::string trace = trace_file(store);
  for (const char *line :
       {"propriow: failed to write to half of the disks(1,3)",
        "proprseterror: Error in accessing physical storage [26] Marking context invalid.",
        "prkrg_ctx_set_invalid_no_abort: ctx set to invalid"})
    EXPECT_TRUE(has(trace, line)) << line;
  munmap(shared, sizeof *shared);

  // The store is as before the failed change.
  store.caller.ctx.krgctx_mode = prkrg_caching_level;
  proathcscctx cache{};
  ASSERT_EQ(store.init(prkrg_caching_level, &cache), 0u);
  ASSERT_EQ(prop_recover(store.ctx), 0u);
  EXPECT_EQ(value_at(store, "SYSTEM"), "");
}

TEST(CachingFailureConcurrency, OtherFailuresAreRecordedAndReturned) {
  CachingStore s(1);
  s.format_and_open();
  // The caller's main thread has a record of its own.
  ASSERT_TRUE(add_thread(s.caller, s.caller.ctx.krgctx_main_tid));
  make_key(s, "SYSTEM", "p", "0123456789");
  make_key(s, "SYSTEM.p", "c", "x");
  prop_key *p = nullptr;
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM.p", &p, 0), 0u);

  struct Case {
    const char *what;
    u32 rc;
    std::function<u32()> call;
  };
  const Case cases[] = {
      {"missing key", PROPR_ERR_KEY_NOT_FOUND,
       [&] {
         prop_key *k = nullptr;
         return prop_open(s.ctx, "SYSTEM.none", &k, 0);
       }},
      {"bad subkey name", PROPR_ERR_BAD_ARG,
       [&] {
         prop_key *k = nullptr;
         u32 disp = 0;
         return prop_create_key(s.ctx, p, "a..b", s.sec, &k, &disp);
       }},
      {"buffer too small", PROPR_ERR_BUFFER_TOO_SMALL,
       [&] {
         char b[4];
         u32 type = 0, size = sizeof b;
         return prop_get_value(s.ctx, p, &type, b, &size, 0);
       }},
      {"key with subkeys", PROPR_ERR_KEY_NOT_EMPTY, [&] { return prop_delete_key(s.ctx, p, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.rc);
    u_error_rec *rec = nullptr;
    u_get_error(&s.caller.ctx, s.caller.ctx.krgctx_main_tid, &rec);
    ASSERT_NE(rec, &s.caller.tab.errtab_global);
    EXPECT_EQ(rec->u_error_code, c.rc);
    EXPECT_EQ(std::string(rec->u_error_text).rfind("KRG-" + std::to_string(c.rc) + ": ", 0), 0u)
        << rec->u_error_text;
    EXPECT_EQ(s.caller.tab.errtab_global.u_error_code, 0u);
    EXPECT_EQ(s.caller.ctx.krgctx_state, 0u);
  }
  prop_close(s.ctx, p);
  EXPECT_EQ(s.children("SYSTEM.p"), std::vector<std::string>{"c"});
}

TEST(CachingExportsConcurrency, BlockToolsAreRefusedAndNothingRecorded) {
  CachingStore s(1);
  s.format_and_open();
  Page buf(PROPR_PAGE_SIZE);
  char text[256] = {};
  u32 size = PROPR_PAGE_SIZE, blockno = 0, insize = PROPR_PAGE_SIZE, outsize = sizeof text;
  EXPECT_EQ(prop_get_block(s.ctx, nullptr, 0, buf.data(), &size, &blockno, PROPR_BLK_BY_NUMBER),
            u32(PROPR_ERR_BOOTMODE));
  EXPECT_EQ(prop_interpret_block(s.ctx, 0, buf.data(), text, &insize, &outsize, 0),
            u32(PROPR_ERR_BOOTMODE));
  EXPECT_EQ(s.caller.tab.errtab_global.u_error_code, 0u);
}

TEST(CachingExportsConcurrency, RecoverNumpageIsServedAndItsFailureRecorded) {
  CachingStore s(1);
  s.format_and_open();
  const u32 rc = prop_recover_numpage(s.ctx);
  EXPECT_EQ(s.caller.tab.errtab_global.u_error_code, rc);
  EXPECT_EQ(s.caller.ctx.krgctx_state, 0u);
  make_key(s, "SYSTEM", "k", "v");  // the store still serves
  EXPECT_EQ(value_at(s, "SYSTEM.k"), "v");
}

/* ---- votes of a two-location store --------------------------------------- */

TEST(CachingVotesConcurrency, ASurvivorTakesBothVotesAndServesTheNextOpen) {
  CachingStore s(2);
  s.format_and_open();
  make_key(s, "SYSTEM", "k", "v1");  // both locations now hold 1/2
  EXPECT_EQ(vote_words(published().data.data()), (std::array<u32, 8>{1, 2, 1, 2, 1, 2, 1, 2}));

  // Location 1 is written by an I/O thread; its failure leaves location 0 alone.
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  RegStore::alerts();
  set_at(s, "SYSTEM.k", "v2");
  EXPECT_EQ(s.state(1), u32(PROPR_LOC_FAILED));
  EXPECT_TRUE(has(RegStore::alerts(), "1006|" + s.paths[1]));
  EXPECT_EQ(s.disk_votes(0), std::make_pair(2u, 2u));
  EXPECT_EQ(s.disk_votes(1), std::make_pair(1u, 2u));
  const std::array<u32, 8> survivor{2, 2, 1, 2, 2, 2, 1, 2};
  EXPECT_EQ(vote_words(published().data.data()), survivor);
  EXPECT_EQ(vote_words(s.cache.grp_data), survivor);
  set_at(s, "SYSTEM.k", "v3");
  EXPECT_EQ(value_at(s, "SYSTEM.k"), "v3");
  ASSERT_EQ(s.terminate(), 0u);
  krg_fault_reset();

  // Both present again: the one holding both votes serves, the other is stale.
  ASSERT_EQ(s.open(), 0u);
  EXPECT_EQ(s.state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(s.state(1), u32(PROPR_LOC_STALE));
  EXPECT_EQ(value_at(s, "SYSTEM.k"), "v3");
  // The recovery copies location 0 onto location 1 and shares the votes again.
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  EXPECT_EQ(s.state(1), u32(PROPR_LOC_OPEN));
  set_at(s, "SYSTEM.k", "v4");
  EXPECT_EQ(s.disk_votes(0), std::make_pair(1u, 2u));
  EXPECT_EQ(s.disk_votes(1), std::make_pair(1u, 2u));
  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.image(0), s.image(1));
}

TEST(CachingVotesConcurrency, OpenOnOneLocationNeedsItsVotesOrTheGroupData) {
  struct Case {
    const char *device;  // names the location the open fails
    u32 lost;
    bool voted;              // a write before gave both locations 1/2; else both hold 0/0
    bool partner_committed;  // the group data show the lost one at 1/2 in both pairs
    const char *refusal;     // nullptr: the kept location takes both votes and opens
  };
  const Case cases[] = {
      {"prkrg_KRG_MIRROR", 1, true, true, nullptr},
      {"prkrg_KRG", 0, true, true, nullptr},
      {"prkrg_KRG_MIRROR", 1, true, false,
       "proprioini: disk 0 (%s) doesn't have enough votes (1,2)"},
      {"prkrg_KRG_MIRROR", 1, false, true,
       "propriomck: the only avaialbe disk has not enought votes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.device) + (c.voted ? " voted" : " 0/0") +
                 (c.partner_committed ? " committed" : " prepared"));
    CachingStore s(2);
    s.format_and_open();
    if (c.voted) make_key(s, "SYSTEM", "k", "v1");
    ASSERT_EQ(s.terminate(), 0u);
    const u32 kept = 1 - c.lost;
    // The group data as the other members last saw them.
    for (u32 w : {2u, 6u}) {
      s.cache.grp_data[w + 2 * c.lost] = 1;
      s.cache.grp_data[w + 1 + 2 * c.lost] = 2;
    }
    if (!c.partner_committed)
      s.cache.grp_data[6 + 2 * c.lost] = s.cache.grp_data[7 + 2 * c.lost] = 0;
    const std::pair<u32, u32> votes = s.disk_votes(kept);
    RegStore::alerts();
    RegStore::trace();
    {
      EnvSwitch device("KRG_DEVICE_TEST", c.device);
      ASSERT_EQ(s.open(), c.refusal ? u32(PROPR_ERR_STORAGE) : 0u);
    }
    const std::string trace = RegStore::trace();
    EXPECT_TRUE(
        has(trace, "proprioo: simulate open failure for device [" + std::to_string(c.lost) + "]"));
    if (c.refusal) {
      char line[512];
      std::snprintf(line, sizeof line, c.refusal, s.paths[0].c_str());
      EXPECT_TRUE(has(trace, line)) << trace;
      EXPECT_EQ(s.disk_votes(kept), votes);
      continue;
    }
    EXPECT_EQ(s.disk_votes(kept), std::make_pair(2u, 2u));
    std::array<u32, 8> want{1, 2, 1, 2, 1, 2, 1, 2};
    want[2 * kept] = want[2 * kept + 1] = want[4 + 2 * kept] = want[4 + 2 * kept + 1] = 2;
    EXPECT_EQ(vote_words(published().data.data()), want);
    set_at(s, "SYSTEM.k", "v2");
    EXPECT_EQ(value_at(s, "SYSTEM.k"), "v2");
  }
}

TEST(CachingVotesConcurrency, TheVoteTestLeavesTheCallersOwnLocationBehind) {
  CachingStore s(2);
  s.format_and_open();
  make_key(s, "SYSTEM", "k", "v1");
  const Page untouched = s.image(0);
  RegStore::trace();
  {
    EnvSwitch vote("KRG_VOTE_TEST", "skip");
    set_at(s, "SYSTEM.k", "v2");
  }
  EXPECT_TRUE(has(RegStore::trace(), "propriow: simulate write failure to device [0]"));
  EXPECT_EQ(s.state(0), u32(PROPR_LOC_OPEN));  // counted as written
  EXPECT_EQ(s.image(0), untouched);            // yet it missed the whole change
  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_NE(s.image(0), s.image(1));

  // The next open finds location 0 behind and serves location 1.
  ASSERT_EQ(s.open(), 0u);
  EXPECT_EQ(s.state(0), u32(PROPR_LOC_STALE));
  EXPECT_EQ(value_at(s, "SYSTEM.k"), "v2");
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.image(0), s.image(1));
}

}  // namespace
}  // namespace krgtest
