// The store the sweeps run on and the mutating calls they sweep.
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include "support/value_util.h"

namespace krgtest {

// Builds the store that the sweeps start from, lists the calls to sweep and runs one of them with
// at most one fault armed. prepare fills a fresh store and closes it, prepare_baseline adds a file
// image and the recovered state, and run_swept then makes the call and leaves the store as the
// call left it, so that the caller can inspect and terminate it. The swept functions take their
// handles by position, so the key names in a table entry must stay in step with the h[i] of its
// function.
TreeState state_of(RegStore &s) {
  TreeState st;
  st.tree = s.tree();
  StoreState pages;
  st.problem = check_store(s.ctx, &pages);
  st.allocated = pages.allocated;
  return st;
}

// An empty circular list is a head that points at itself. The walks in add end on the address of
// the head, not on null, so both heads must be set before the first add, and the object must stay
// where it is.
Batch::Batch() {
  batch_.operations.next = &batch_.operations;
  batch_.results.next = &batch_.results;
}

prop_batch_op &Batch::add(u32 code, prop_key *key) {
  // The vectors own the records through unique_ptr, so the links and the returned reference stay
  // valid when a later add makes a vector grow.
  auto op = std::make_unique<prop_batch_op>();
  auto res = std::make_unique<prop_batch_result>();
  op->code = code;
  op->key = key;
  // On an empty list the walk stops at once with tail on the head itself, so the first record
  // needs no case of its own.
  prop_batch_link *tail = &batch_.operations;
  while (tail->next != &batch_.operations) tail = tail->next;
  tail->next = &op->link;
  op->link.next = &batch_.operations;
  prop_batch_link *rtail = &batch_.results;
  while (rtail->next != &batch_.results) rtail = rtail->next;
  rtail->next = &res->link;
  res->link.next = &batch_.results;
  ++batch_.count;
  ops_.push_back(std::move(op));
  results_.push_back(std::move(res));
  return *ops_.back();
}

u32 Batch::execute(prop_ctx *ctx) {
  return prop_batch_execute(ctx, &batch_, 0);
}

void Batch::close_results(prop_ctx *ctx) {
  for (auto &r : results_) {
    if (r->key != nullptr) prop_close(ctx, r->key);
    r->key = nullptr;
  }
}

Handles::Handles(RegStore &s, const std::vector<const char *> &names) : ctx(s.ctx) {
  for (const char *n : names) {
    prop_key *k = nullptr;
    const u32 r = prop_open(ctx, n, &k, 0);
    if (r != 0 && rc == 0) rc = r;
    // Pushed even when the open failed, so that h[i] still belongs to names[i]; the destructor
    // skips the nulls.
    keys.push_back(k);
  }
}

Handles::~Handles() {
  for (prop_key *k : keys)
    if (k != nullptr) prop_close(ctx, k);
}

namespace {

// Closes the handle a call made; `rc` is the call's code, already taken.
u32 closing(prop_ctx *ctx, u32 rc, prop_key *const &made) {
  // `made` is a reference because arguments are evaluated in no fixed order: a copy of k might be
  // taken before the call fills it. Read here, it holds what the finished call stored.
  if (made != nullptr) prop_close(ctx, made);
  return rc;
}

u32 create_key(RegStore &s, const Handles &h) {
  prop_key *k = nullptr;
  u32 disp = 0;
  return closing(s.ctx, prop_create_key(s.ctx, h[0], "n1.n2", s.sec, &k, &disp), k);
}
u32 delete_key(RegStore &s, const Handles &h) {
  return prop_delete_key(s.ctx, h[0], 0);
}
u32 delete_tree(RegStore &s, const Handles &h) {
  return prop_delete_key(s.ctx, h[0], 1);
}
u32 move_key(RegStore &s, const Handles &h) {
  prop_key *k = nullptr;
  return closing(s.ctx, prop_move_key(s.ctx, h[0], h[1], "mv", nullptr, &k, 0), k);
}
// DATABASE already holds x, so the handle of that key goes along as the one to replace; move_key
// passes null there because "mv" is free.
u32 move_replacing(RegStore &s, const Handles &h) {
  prop_key *k = nullptr;
  return closing(s.ctx, prop_move_key(s.ctx, h[0], h[1], "x", h[2], &k, 0), k);
}
u32 set_value(RegStore &s, const Handles &h) {
  const std::vector<u8> v = pattern(10000, 3);
  return prop_set_value(s.ctx, h[0], BYTESTREAM, v.data(), u32(v.size()));
}
// The prepared value of SYSTEM.a.b.c is 9000 bytes of BYTESTREAM, so this call changes the type as
// well as cutting the size to 300.
u32 shrink_value(RegStore &s, const Handles &h) {
  const std::vector<u8> v = pattern(300, 4);
  return prop_set_value(s.ctx, h[0], VEXTEXT, v.data(), u32(v.size()));
}
u32 delete_value(RegStore &s, const Handles &h) {
  return prop_delete_value(s.ctx, h[0]);
}
u32 create_n_set(RegStore &s, const Handles &h) {
  const std::vector<u8> v = pattern(5000, 5);
  prop_key *k = nullptr;
  u32 disp = 0;
  return closing(s.ctx,
                 prop_create_n_set_key(s.ctx, h[0], "v", s.sec, &k, &disp, BYTESTREAM, v.data(),
                                       u32(v.size())),
                 k);
}
// New owner and group names: the name databases grow too.
u32 set_security(RegStore &s, const Handles &h) {
  sec_attr sec = make_sec(READ, READ, NONE, "alice", "staff");
  return prop_set_security(s.ctx, h[0], &sec);
}
// Four records on three keys: SYSTEM.d gets a child bk and new security, SYSTEM.a a value that
// fills the record's whole value field, and the leaf SYSTEM.a.b.c goes.
u32 batch(RegStore &s, const Handles &h) {
  Batch b;
  prop_batch_op &cns = b.add(PROPR_BATCH_CREATE_N_SET, h[0]);
  std::snprintf(cns.name, sizeof cns.name, "bk");
  cns.security = s.sec;
  cns.data_type = BYTESTREAM;
  cns.size = 3000;
  const std::vector<u8> v1 = pattern(3000, 6);
  std::memcpy(cns.value, v1.data(), v1.size());
  prop_batch_op &sv = b.add(PROPR_BATCH_SET_VALUE, h[1]);
  sv.data_type = VEXTEXT;
  sv.size = sizeof sv.value;
  const std::vector<u8> v2 = pattern(sizeof sv.value, 7);
  std::memcpy(sv.value, v2.data(), v2.size());
  b.add(PROPR_BATCH_DELETE_KEY, h[2]);
  b.add(PROPR_BATCH_SET_SECURITY, h[0]).security = make_sec(SET_KEY, READ, NONE, "bob", "ops");
  const u32 rc = b.execute(s.ctx);
  b.close_results(s.ctx);
  return rc;
}
u32 open_and_recover(RegStore &s, const Handles &) {
  const u32 rc = s.init();
  return rc != 0 ? rc : prop_recover(s.ctx);
}

void put_value(RegStore &s, const char *name, u32 type, const std::vector<u8> &v) {
  KeyRef k(s, name);
  ASSERT_EQ(k.rc, 0u) << name;
  ASSERT_EQ(prop_set_value(s.ctx, k.key, type, v.data(), u32(v.size())), 0u) << name;
}

// A value change of SYSTEM.a.b.c that dies at its sixth write, after its
// node was logged and while its value pages are being written.
void interrupt_set_value(RegStore &s) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, so it never returns into the test run it was forked from.
    // Code 3 means the open failed and 0 that the fault never fired; the parent accepts neither.
    if (s.init() != 0) _exit(3);
    KeyRef k(s, "SYSTEM.a.b.c");
    const std::vector<u8> v = pattern(20000, 8);
    // Reset after the open, so that the six writes are counted from the value change alone.
    krg_fault_reset();
    krg_fault_add("WriteFile", 6, KRG_FAULT_CRASH, 0, nullptr);
    prop_set_value(s.ctx, k.key, BYTESTREAM, v.data(), u32(v.size()));
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), KRG_FAULT_EXIT_CRASH);
  ASSERT_EQ(s.page(0, 0)[PROPR_BB_LOG_ACTIVE], 1u) << "no operation left in progress";
}

}  // namespace

// The entry that opens the store must stay last: the replay test takes it with back().
const std::vector<SweepOp> &sweep_ops() {
  static const std::vector<SweepOp> ops = {
      {"CreateKey", {"SYSTEM.a"}, create_key},
      {"DeleteKey", {"SYSTEM.d"}, delete_key},
      {"DeleteKeyRecursive", {"SYSTEM.a"}, delete_tree},
      {"MoveKey", {"SYSTEM.a.b", "DATABASE"}, move_key},
      {"MoveKeyReplacing", {"SYSTEM.d", "DATABASE", "DATABASE.x"}, move_replacing},
      {"SetValue", {"SYSTEM.d"}, set_value},
      {"SetValueShrinking", {"SYSTEM.a.b.c"}, shrink_value},
      {"DeleteValue", {"SYSTEM.a.b.c"}, delete_value},
      {"CreateNSetKey", {"SYSTEM.d"}, create_n_set},
      {"SetSecurity", {"SYSTEM.a"}, set_security},
      {"Batch", {"SYSTEM.d", "SYSTEM.a", "SYSTEM.a.b.c"}, batch},
      {"OpenAndRecover", {}, open_and_recover, true},
  };
  return ops;
}

void prepare(RegStore &s, const SweepOp &op) {
  s.fresh();
  {
    KeyRef sys(s, "SYSTEM"), db(s, "DATABASE");
    create_or_fail(s, sys.key, "a.b.c");
    create_or_fail(s, sys.key, "d");
    create_or_fail(s, db.key, "x");
  }
  put_value(s, "SYSTEM.a", VEXTEXT, pattern(100, 1));
  put_value(s, "SYSTEM.a.b.c", BYTESTREAM, pattern(9000, 2));
  put_value(s, "DATABASE.x", UB4, {0, 0, 0, 42});
  ASSERT_EQ(s.terminate(), 0u);
  // Comes after terminate because the child opens the store itself.
  if (op.opens) interrupt_set_value(s);
}

void prepare_baseline(RegStore &s, const SweepOp &op, Baseline *base) {
  prepare(s, op);
  if (::testing::Test::HasFatalFailure()) return;
  // Taken before init, so for the opening call the image still holds the interrupted operation.
  // Recovery below changes the files, hence the restore at the end.
  base->image.emplace(s.paths);
  ASSERT_EQ(s.init(), 0u);
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  base->before = state_of(s);
  ASSERT_EQ(base->before.problem, "");
  ASSERT_EQ(s.terminate(), 0u);
  base->image->restore();
}

SweepRun run_swept(RegStore &s, const SweepOp &op, const char *call, unsigned nth, int action) {
  SweepRun out;
  if (!op.opens) {
    out.rc = s.init();
    EXPECT_EQ(out.rc, 0u) << "the store does not open";
    if (out.rc != 0) return out;
  }
  Handles h(s, op.keys);
  EXPECT_EQ(h.rc, 0u);
  // Calls made by init and by opening the keys must not count: nth and out.calls both refer to
  // op.run alone. A dry run with nth 0 thus yields the range 1..calls to sweep.
  krg_fault_reset();
  if (nth != 0) krg_fault_add(call, nth, action, 0, nullptr);
  out.rc = op.run(s, h);
  // Read before the reset below, which clears the counters and also disarms the fault for the
  // closing of the handles and the caller's checks.
  out.calls = krg_fault_count(call);
  krg_fault_reset();
  if (s.ctx != nullptr) {
    const auto *hd = static_cast<const proprhandle *>(s.ctx->propb_ctx);
    for (u32 i = 0; hd != nullptr && i < hd->proprhandle_configured_device_count; ++i)
      out.states.push_back(hd->proprhandle_native_state[i]);
  }
  return out;
}

}  // namespace krgtest
