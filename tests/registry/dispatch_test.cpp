// The exports' dispatch on the boot mode: every export against every boot mode
// 0 to 9 (2 for a mode it does not serve, its operation reached otherwise),
// and the NULL-context answers with their trace lines.
#include <functional>

#include "support/registry_fixture.h"

namespace krgtest {
namespace {

// Turns a boot mode into its bit, so that a set of modes fits in one word: mode 4 is 16.
constexpr u32 bit(u32 m) {
  return 1u << m;
}
// Modes served on the current format. Together with kV92 they cover 0, 1, 2, 4, 5, 6 and 8, so
// modes 3, 7 and 9 are in no set and every row must refuse them.
constexpr u32 kCur = bit(0) | bit(1) | bit(2) | bit(4) | bit(8);
// The subset of kCur in which the exports that change keys and values are served; modes 2 and 8
// are left out.
constexpr u32 kRW = bit(0) | bit(1) | bit(4);
// Modes whose calls go to the 9.2 operations. They are disjoint from kCur, which lets the tests
// choose the expected answer from one bit.
constexpr u32 kV92 = bit(5) | bit(6);
constexpr u32 kCaching = bit(1);

// One export with its expected dispatch. The test derives each answer from the masks, so a new
// export needs one row here and no new test code.
struct Row {
  const char *name;
  u32 modes;                // boot modes the export serves
  const char *pending;      // handler not in this build, or nullptr
  const char *v92_op;       // 9.2 operation reached in modes 5 and 6, or nullptr
  // Calls the export with arguments just good enough to get through dispatch; keys are mostly
  // NULL, so a served call may still fail with a code of its own.
  std::function<u32(prop_ctx *)> call;
};

// Builds the table of exports. The rows for prop_get_block and prop_interpret_block spell out
// their modes because they serve kCur without caching mode 1, and prop_set_block likewise serves
// kRW without it.
std::vector<Row> rows() {
  // Static storage lets the lambdas below use this without a capture, and keeps it alive after the
  // function has returned and the rows are called.
  static sec_attr sec = make_sec(ALL_ACCESS, READ, READ, "root", "dba");
  return {
      {"prop_open", kCur | kV92, nullptr, "propr9open",
       [](prop_ctx *c) {
         // Output arguments are locals of the lambda, so no call sees what an earlier export or
         // mode left behind.
         prop_key *k = nullptr;
         return prop_open(c, nullptr, &k, 0);
       }},
      {"prop_create_key", kRW | kV92, nullptr, "propr9create_key",
       [](prop_ctx *c) {
         prop_key *k = nullptr;
         u32 d = 0;
         return prop_create_key(c, nullptr, "x", sec, &k, &d);
       }},
      {"prop_delete_key", kRW | kV92, nullptr, "propr9dkey",
       [](prop_ctx *c) { return prop_delete_key(c, nullptr, 0); }},
      {"prop_move_key", kRW, nullptr, nullptr,
       [](prop_ctx *c) {
         prop_key *k = nullptr;
         return prop_move_key(c, nullptr, nullptr, "x", nullptr, &k, 0);
       }},
      {"prop_delete_value", kRW | kV92, nullptr, "propr9dval",
       [](prop_ctx *c) { return prop_delete_value(c, nullptr); }},
      {"prop_enum_subkey", kCur | kV92, nullptr, "propr9enumsubkey",
       [](prop_ctx *c) {
         char *n = nullptr;
         u32 l = 0, cnt = 0;
         return prop_enum_subkey(c, nullptr, &n, &l, &cnt);
       }},
      {"prop_set_value", kRW | kV92, nullptr, "propr9setval",
       [](prop_ctx *c) { return prop_set_value(c, nullptr, VEXTEXT, "v", 2); }},
      {"prop_get_value", kCur | kV92, nullptr, "propr9gval",
       [](prop_ctx *c) {
         // The size goes in as the buffer's capacity, so it has to match the array declared below.
         u32 t = 0, s = 8;
         char b[8];
         return prop_get_value(c, nullptr, &t, b, &s, 0);
       }},
      {"prop_create_n_set_key", kRW | kV92, nullptr, "propr9cnskey",
       [](prop_ctx *c) {
         prop_key *k = nullptr;
         u32 d = 0;
         return prop_create_n_set_key(c, nullptr, "x", sec, &k, &d, VEXTEXT, "v", 2);
       }},
      {"prop_get_security", kCur | kV92, nullptr, "propr9gsec",
       [](prop_ctx *c) {
         sec_attr s{};
         return prop_get_security(c, nullptr, &s);
       }},
      {"prop_set_security", kRW | kV92, nullptr, "propr9ssec",
       [](prop_ctx *c) { return prop_set_security(c, nullptr, &sec); }},
      {"prop_close", kCur | kV92, nullptr, "propr9cls",
       [](prop_ctx *c) { return prop_close(c, nullptr); }},
      {"prop_batch_execute", kRW, nullptr, nullptr,
       [](prop_ctx *c) { return prop_batch_execute(c, nullptr, 0); }},
      {"prop_init_reboot", kCur | kV92, nullptr, nullptr,
       [](prop_ctx *c) { return prop_init_reboot(c); }},
      {"prop_reinit", kCaching, nullptr, nullptr,
       [](prop_ctx *c) { return prop_reinit(c, nullptr); }},
      {"prop_get_id", kCur, nullptr, nullptr,
       [](prop_ctx *c) {
         // Five entries, the same length as the other device id arrays in these tests.
         u32 id = 0, n = 0, dev[5];
         return prop_get_id(c, &id, dev, &n);
       }},
      {"prop_recover", kRW, nullptr, nullptr, [](prop_ctx *c) { return prop_recover(c); }},
      {"prop_recover_numpage", kCaching, nullptr, nullptr,
       [](prop_ctx *c) { return prop_recover_numpage(c); }},
      {"prop_check_perm_recurse", kCur, nullptr, nullptr,
       [](prop_ctx *c) { return prop_check_perm_recurse(c, nullptr, nullptr, READ); }},
      {"prop_get_status", kCur, nullptr, nullptr,
       [](prop_ctx *c) { return prop_get_status(c, nullptr, 0); }},
      {"prop_bkup", kCur, nullptr, nullptr,
       [](prop_ctx *c) { return prop_bkup(c, (std::string(krg_node_root()) + "/bk").c_str()); }},
      {"prop_replace_dev", kCaching, nullptr, nullptr,
       [](prop_ctx *c) { return prop_replace_dev(c, 7, "x", 0); }},
      {"prop_check_dev", kCaching, nullptr, nullptr,
       [](prop_ctx *c) { return prop_check_dev(c, 1, "x"); }},
      {"prop_get_block", bit(0) | bit(2) | bit(4) | bit(8), nullptr, nullptr,
       [](prop_ctx *c) {
         u32 s = 0, b = 0;
         return prop_get_block(c, nullptr, 0, nullptr, &s, &b, 0);
       }},
      {"prop_interpret_block", bit(0) | bit(2) | bit(4) | bit(8), nullptr, nullptr,
       [](prop_ctx *c) {
         u32 i = 0, o = 0;
         return prop_interpret_block(c, 0, nullptr, nullptr, &i, &o, 0);
       }},
      {"prop_set_block", bit(0) | bit(4), nullptr, nullptr,
       [](prop_ctx *c) {
         u32 s = 0;
         return prop_set_block(c, nullptr, 0, nullptr, &s, 0);
       }},
      {"prop_get_state", kCur, nullptr, nullptr,
       [](prop_ctx *c) {
         u32 s = 0;
         return prop_get_state(c, &s, 0);
       }},
      {"prop_set_state", kCur, nullptr, nullptr,
       [](prop_ctx *c) { return prop_set_state(c, 0, 0); }},
      {"prop_dump_ctx", kCur, nullptr, nullptr, [](prop_ctx *c) { return prop_dump_ctx(c); }},
  };
}

// An open store whose context is made to claim each boot mode in turn; the
// operations then find a real handle behind it.
TEST(DispatchTable, EveryExportAgainstEveryBootMode) {
  // One store serves the whole table, which works because the mode is put back after each call and
  // the rows pass NULL keys instead of changing real ones.
  RegStore store(1);
  store.fresh();
  for (const Row &row : rows()) {
    for (u32 mode = 0; mode <= 9; ++mode) {
      SCOPED_TRACE(std::string(row.name) + " in boot mode " + std::to_string(mode));
      // Drops what earlier calls traced, so that the text taken after the call belongs to this row
      // and mode alone.
      RegStore::trace();
      store.ctx->prop_boot_mode = mode;
      const u32 rc = row.call(store.ctx);
      // Restored before anything is checked, so that no outcome of the checks leaves the shared
      // context with a false mode.
      store.ctx->prop_boot_mode = prkrg_install_level;
      const std::string trace = RegStore::trace();
      // Shifting brings the mode's bit to the bottom. For kRW, binary 10011, mode 4 gives 1 and is
      // served, while mode 2 gives 0 and is refused.
      const bool served = (row.modes >> mode) & 1u;
      if (!served) {
        EXPECT_EQ(rc, u32(PROPR_ERR_BOOTMODE));
        continue;
      }
      // Being served doesn't mean success: the NULL arguments may well be refused. What counts is
      // that the refusal comes from behind the dispatch and not from it.
      EXPECT_NE(rc, u32(PROPR_ERR_BOOTMODE));
      // prop_init_reboot serves these modes but names no 9.2 operation, so for that export the
      // check above is all that applies.
      const bool v92 = (kV92 >> mode) & 1u;
      // The 9.2 operation refuses the NULL key handle before it looks at
      // the context's back end.
      if (v92 && row.v92_op) {
        EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
      }
      const char *pending = v92 ? nullptr : row.pending;
      if (pending) {
        EXPECT_EQ(rc, u32(PROPR_ERR_GENERIC));
        EXPECT_NE(trace.find(std::string(pending) + ": not available in this build"),
                  std::string::npos);
      }
    }
  }
}

TEST(DispatchTable, DumpRefusesTheOlderFormatWithItsTrace) {
  RegStore store(1);
  store.fresh();
  RegStore::trace();
  // The dump is outside the 9.2 modes altogether. This level is mode 5, the number the expected
  // trace line carries in parentheses.
  store.ctx->prop_boot_mode = prkrg_v92_upgrade_level;
  EXPECT_EQ(prop_dump_ctx(store.ctx), u32(PROPR_ERR_BOOTMODE));
  // The context gets its true mode back before the trace is checked, since the store behind it is
  // still open.
  store.ctx->prop_boot_mode = prkrg_install_level;
  EXPECT_NE(
      RegStore::trace().find("propr_dump_ctx: backend_ctx->prop_boot_mode (5) is not supported"),
      std::string::npos);
}

TEST(DispatchTable, TerminateByBootMode) {
  for (u32 mode = 0; mode <= 9; ++mode) {
    SCOPED_TRACE(mode);
    // A new store for each mode, because a terminate that succeeds uses up the context.
    RegStore store(1);
    store.fresh();
    // A 9.2 context is ended by its own engine (tests/format92).
    if ((kV92 >> mode) & 1u) continue;
    // The mode is changed after a normal open, so the handle behind the context is complete and
    // the answer depends on the mode alone.
    store.ctx->prop_boot_mode = mode;
    const u32 rc = prop_terminate(store.ctx, 0);
    if ((kCur >> mode) & 1u) {
      EXPECT_EQ(rc, 0u);
      // The context has been ended, so the fixture must not keep a pointer to it. This comes
      // before the leak count, which has to be zero without any further cleanup.
      store.ctx = nullptr;
      EXPECT_EQ(store.leaked(), 0u);
    } else {
      EXPECT_EQ(rc, u32(PROPR_ERR_BOOTMODE));
      // A refused terminate leaves the context open; with its real mode back it can still be ended
      // in the normal way.
      store.ctx->prop_boot_mode = prkrg_install_level;
    }
  }
}

// Setup and init accept different modes: setup serves the install and upgrade levels and tries the
// 9.2 downgrade, while init also opens in the other modes of kCur.
TEST(DispatchTable, SetupAndInitAcceptTheirModes) {
  for (u32 mode = 0; mode <= 9; ++mode) {
    SCOPED_TRACE(mode);
    RegStore store(1);
    const u32 setup = store.setup(mode);
    if (mode == prkrg_install_level || mode == prkrg_upgrade_level)
      EXPECT_EQ(setup, 0u);
    else if (mode == prkrg_v92_downgrade_level)
      EXPECT_EQ(setup, u32(PROPR_ERR_STORAGE));  // no 9.2 location configured
    else
      EXPECT_EQ(setup, u32(PROPR_ERR_BOOTMODE));
    // A context exists here if the setup above was accepted; a refused one leaves the pointer NULL
    // and nothing to end.
    if (store.ctx) store.terminate();
    // Sets the store up again at the default level, whatever the first attempt did, so that init
    // finds a valid store in every pass and its answer depends on the mode.
    ASSERT_EQ(store.setup(), 0u);
    store.terminate();

    const u32 init = store.init(mode);
    // The backup level has to be tested ahead of the masks, since the branches below would expect
    // another answer for it.
    if (mode == prkrg_backup_level)
      EXPECT_EQ(init, u32(PROPR_ERR_STORAGE));  // no backup file named
    else if ((kCur >> mode) & 1u)
      EXPECT_EQ(init, 0u);
    else if ((kV92 >> mode) & 1u)
      EXPECT_EQ(init, u32(PROPR_ERR_NOT_CONFIGURED));
    else
      EXPECT_EQ(init, u32(PROPR_ERR_BOOTMODE));
  }
}

// No setup is needed: the kind of registry alone decides the refusal, which comes back as not
// configured and hands out no context.
TEST(DispatchTable, OlderFormatIsRefusedForTheNodeLocalRegistry) {
  RegStore store(1);
  store.caller.ctx.krgctx_kind = PROPR_KIND_HRG;
  EXPECT_EQ(store.init(prkrg_v92_upgrade_level), u32(PROPR_ERR_NOT_CONFIGURED));
  EXPECT_EQ(store.init(prkrg_v92_downgrade_level), u32(PROPR_ERR_NOT_CONFIGURED));
  EXPECT_EQ(store.ctx, nullptr);
}

TEST(DispatchTable, CachingModeNeedsARegistryContext) {
  RegStore store(1);
  // Makes the fixture pass NULL in place of its registry context in the calls that follow.
  store.use_krgctx = false;
  EXPECT_EQ(store.setup(prkrg_caching_level), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(store.init(prkrg_caching_level), u32(PROPR_ERR_NULL_ARG));
  // Elsewhere a missing registry context stands for the cluster registry.
  EXPECT_EQ(store.setup(prkrg_install_level), 0u);
}

// Passes a NULL context to the exports and checks code and trace together. Most answer 3; the dump
// answers 26, and the two state calls answer 3 without writing a line.
TEST(DispatchNullContext, EachExportAnswersWithItsTrace) {
  struct Case {
    const char *trace;  // nullptr: no trace line
    u32 rc;
    // Takes no argument, since the NULL context is written into each call.
    std::function<u32()> call;
  };
  // Shared by all the cases and captured by reference. They fill the places of the other
  // arguments, so that the context is what gets refused.
  sec_attr sec{};
  prop_key *k = nullptr;
  u32 u = 0, v = 0, w = 0;
  char *names = nullptr;
  const Case cases[] = {
      {"propr_open: NULL context passed", 3, [&] { return prop_open(nullptr, "A", &k, 0); }},
      {"propr_create_key: NULL context passed", 3,
       [&] { return prop_create_key(nullptr, nullptr, "a", sec, &k, &u); }},
      {"propr_delete_key: NULL context passed", 3, [&] { return prop_delete_key(nullptr, k, 0); }},
      {"propr_move_key: NULL context passed", 3,
       [&] { return prop_move_key(nullptr, k, k, "a", nullptr, &k, 0); }},
      {"propr_delete_value: NULL context passed", 3, [&] { return prop_delete_value(nullptr, k); }},
      {"propr_enum_subkey: NULL context passed", 3,
       [&] { return prop_enum_subkey(nullptr, k, &names, &u, &v); }},
      {"propr_set_value: NULL context passed", 3,
       [&] { return prop_set_value(nullptr, k, 1, "a", 1); }},
      {"propr_get_value: NULL context passed", 3,
       [&] { return prop_get_value(nullptr, k, &u, nullptr, &v, 0); }},
      {"propr_create_n_set_key: NULL context passed", 3,
       [&] { return prop_create_n_set_key(nullptr, k, "a", sec, &k, &u, 1, "a", 1); }},
      {"propr_get_security: NULL context passed", 3,
       [&] { return prop_get_security(nullptr, k, &sec); }},
      {"propr_set_security: NULL context passed", 3,
       [&] { return prop_set_security(nullptr, k, &sec); }},
      {"propr_close: NULL context passed", 3, [&] { return prop_close(nullptr, k); }},
      {"propr_batch_execute: NULL context passed", 3,
       [&] { return prop_batch_execute(nullptr, nullptr, 0); }},
      {"propr_terminate: NULL context passed", 3, [&] { return prop_terminate(nullptr, 0); }},
      {"propr_init_reboot: NULL context passed", 3, [&] { return prop_init_reboot(nullptr); }},
      {"propr_reinit: NULL context passed", 3, [&] { return prop_reinit(nullptr, nullptr); }},
      {"propr_get_id: NULL context passed", 3,
       [&] { return prop_get_id(nullptr, &u, nullptr, &v); }},
      {"propr_recover: NULL context passed", 3, [&] { return prop_recover(nullptr); }},
      {"propr_recover_numpage: NULL context passed", 3,
       [&] { return prop_recover_numpage(nullptr); }},
      {"propr_check_erm_recurse: NULL context passed", 3,
       [&] { return prop_check_perm_recurse(nullptr, nullptr, k, 1); }},
      {"propr_get_status: NULL context passed", 3,
       [&] { return prop_get_status(nullptr, nullptr, 0); }},
      {"propr_bkup: NULL context passed", 3, [&] { return prop_bkup(nullptr, "f"); }},
      {"propr_replace_dev: NULL context passed", 3,
       [&] { return prop_replace_dev(nullptr, 0, "f", 0); }},
      {"propr_check_dev: NULL context passed", 3, [&] { return prop_check_dev(nullptr, 0, "f"); }},
      {"propr_get_block: NULL context passed", 3,
       [&] { return prop_get_block(nullptr, nullptr, 0, nullptr, &u, &v, 0); }},
      {"propr_interpret_block: NULL context passed", 3,
       [&] { return prop_interpret_block(nullptr, 0, nullptr, nullptr, &u, &v, 0); }},
      {"propr_set_block: NULL context passed", 3,
       [&] { return prop_set_block(nullptr, nullptr, 0, nullptr, &u, 0); }},
      {nullptr, 3, [&] { return prop_get_state(nullptr, &w, 0); }},
      {nullptr, 3, [&] { return prop_set_state(nullptr, 0, 0); }},
      {"propr_dump_ctx: backend_ctx is NULL", 26, [&] { return prop_dump_ctx(nullptr); }},
  };
  // No location is configured, because these calls have to be refused before any storage is
  // needed.
  RegStore store(0);
  for (const Case &c : cases) {
    // The two state cases have no trace text, and a null pointer can't serve as a message, so a
    // fixed word stands in.
    SCOPED_TRACE(c.trace ? c.trace : "state");
    RegStore::trace();
    EXPECT_EQ(c.call(), c.rc);
    const std::string trace = RegStore::trace();
    // A case with text needs its line somewhere in the trace; a case without text needs the trace
    // to be empty, so a newly added line fails the test as well.
    if (c.trace)
      EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    else
      EXPECT_EQ(trace, "");
  }
  // A context that exists but has nothing behind it gets past the NULL check and is refused one
  // step later, with a different trace line.
  prop_ctx bare{};
  RegStore::trace();
  EXPECT_EQ(prop_dump_ctx(&bare), u32(PROPR_ERR_STORAGE));
  EXPECT_NE(RegStore::trace().find("propr_dump_ctx: Backend context passed is null"),
            std::string::npos);
}

// A NULL context is allowed for prop_get_dev, so these refusals come from the other arguments.
// Each case leaves out one of them, and a missing second device is refused without a trace line.
TEST(DispatchNullContext, DeviceExportsCheckTheirArguments) {
  u32 dev[5] = {}, dev2[5] = {}, sz32 = 64;
  // Kept beside sz32 because prop_get_dev takes a 64-bit size and prop_compare_dev a 32-bit one.
  u64 sz = 64;
  char buf[64];
  struct Case {
    const char *trace;
    std::function<u32()> call;
  };
  const Case cases[] = {
      {"propr_get_dev: NULL dev passed",
       [&] { return prop_get_dev(nullptr, nullptr, buf, &sz, 0); }},
      {"propr_get_dev: NULL errorbuf passed",
       [&] { return prop_get_dev(nullptr, dev, nullptr, &sz, 0); }},
      {"propr_get_dev: NULL errorbuf_sz passed",
       [&] { return prop_get_dev(nullptr, dev, buf, nullptr, 0); }},
      {"propr_compare_dev: NULL dev1 passed",
       [&] { return prop_compare_dev(nullptr, dev2, buf, &sz32, 0); }},
      {nullptr, [&] { return prop_compare_dev(dev, nullptr, buf, &sz32, 0); }},
      {"propr_compare_dev: NULL errorbuf passed",
       [&] { return prop_compare_dev(dev, dev2, nullptr, &sz32, 0); }},
      {"propr_compare_dev: NULL errorbuf_sz passed",
       [&] { return prop_compare_dev(dev, dev2, buf, nullptr, 0); }},
  };
  RegStore store(0);
  for (const Case &c : cases) {
    RegStore::trace();
    EXPECT_EQ(c.call(), u32(PROPR_ERR_NULL_ARG));
    const std::string trace = RegStore::trace();
    if (c.trace)
      EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    else
      EXPECT_EQ(trace, "");
  }
}

TEST(DispatchNullContext, DeviceIdsWithoutAContextComeFromTheConfiguration) {
  RegStore store(2);
  u32 without[5] = {}, with[5] = {};
  char buf[1024] = {};
  u64 sz = sizeof buf;
  // With no context to take the devices from, the kind passed last tells which registry's
  // configuration to read.
  ASSERT_EQ(prop_get_dev(nullptr, without, buf, &sz, PROPR_KIND_KRG), 0u);
  // Ids come back in the order of the configured locations, one derived from each path.
  EXPECT_EQ(without[0], dev_name_id(store.paths[0].c_str()));
  EXPECT_EQ(without[1], dev_name_id(store.paths[1].c_str()));
  // Creates the store only now, so the first query ran while no context existed.
  store.fresh();
  // The size is passed by pointer and may have been changed by the first call, so it is set to the
  // full capacity again.
  sz = sizeof buf;
  ASSERT_EQ(prop_get_dev(store.ctx, with, buf, &sz, PROPR_KIND_KRG), 0u);
  // Compares all five entries. Both arrays start as zeros, so entries that neither call fills
  // match too.
  EXPECT_EQ(std::memcmp(with, without, sizeof with), 0);
}

}  // namespace
}  // namespace krgtest
