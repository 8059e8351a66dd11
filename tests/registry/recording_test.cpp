// The caching mode records every failed export for the caller; a storage
// failure marks the registry context invalid, dumps the context and ends the
// process at once.
#include <sys/mman.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/registry_fixture.h"
#include "shared_caller.h"

namespace krgtest {
namespace {

TEST(CachingModeRecording, AFailureIsRecordedAndReturned) {
  RegStore store(1);
  store.fresh(prkrg_caching_level);
  prop_key *key = nullptr;
  EXPECT_EQ(prop_open(store.ctx, "SYSTEM.missing", &key, 0), u32(PROPR_ERR_KEY_NOT_FOUND));
  // The record lands in the caller's own error table, where it can be read after the export has
  // returned.
  const u_error_rec &rec = store.caller.tab.errtab_global;
  EXPECT_EQ(rec.u_error_code, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(std::string(rec.u_error_text).rfind("KRG-4: ", 0), 0u) << rec.u_error_text;
  // A key that is not found is an ordinary failure and must not mark the context invalid.
  EXPECT_EQ(store.caller.ctx.krgctx_state, 0u);
}

TEST(CachingModeRecording, OtherModesRecordNothing) {
  RegStore store(1);
  store.fresh(prkrg_install_level);
  prop_key *key = nullptr;
  EXPECT_EQ(prop_open(store.ctx, "SYSTEM.missing", &key, 0), u32(PROPR_ERR_KEY_NOT_FOUND));
  // The same failing call as above, so only the mode accounts for the empty record.
  EXPECT_EQ(store.caller.tab.errtab_global.u_error_code, 0u);
}

TEST(CachingModeRecording, AStorageFailureEndsTheProcessAfterMarkingTheContext) {
  RegStore store(1);
  SharedCaller *shared = nullptr;
  share_formatted_caller(store, &shared);
  // A fatal check inside the helper ends only the helper, so the test has to stop itself.
  if (HasFatalFailure()) return;

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prop_ctx *ctx = nullptr;
    // The child uses the shared caller context, which lets the parent read the state and error
    // record after the child has died.
    if (prop_init(&ctx, store.caller.mem, store.caller.sctx, &store.sclsctx, prkrg_caching_level,
                  &shared->kctx, nullptr) != 0)
      _exit(40);
    prop_key *key = nullptr;
    if (prop_open(ctx, "SYSTEM", &key, 0) != 0) _exit(41);
    krg_fault_reset();  // nothing of the parent's rules and counters
    // Set only after the key is open, so that the write of the value is what fails.
    krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
    const u32 rc = prop_set_value(ctx, key, VEXTEXT, "lost", 5);
    // The exit codes tell the parent how far the child came: 40 for init, 41 for open, 42 or 43
    // when prop_set_value returned.
    _exit(rc == PROPR_ERR_STORAGE ? 42 : 43);  // must not return at all
  }
  expect_ended_invalid(pid, *shared);
  if (HasFatalFailure()) return;
  EXPECT_EQ(shared->tab.errtab_global.u_error_code, u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(std::string(shared->tab.errtab_global.u_error_text).rfind("KRG-26: ", 0), 0u);

  std::ifstream log(store.root + "/trace/krg.log");
  std::stringstream text;
  text << log.rdbuf();
  const std::string trace = text.str();
  // The lines are looked for one by one, so their order in the log is not checked.
  for (const char *line :
       {"proprseterror: Error in accessing physical storage [26] Marking context invalid.",
        "proprdc: backend_ctx->prop_ctx_tag=PROPCTXT",
        "proprdc_proprhandle: propb_ctx->proprhandle_bootlevel=1",
        "prkrg_ctx_set_invalid_no_abort: ctx set to invalid"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  munmap(shared, sizeof *shared);
}

}  // namespace
}  // namespace krgtest
