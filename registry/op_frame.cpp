// The frame every key, value and security operation runs in: the entry
// checks and the context lock, the start of its undo log, and its end (roll
// back on failure; commit, or the developer recovery switch).  Each operation
// passes its own trace texts.
#include "registry/registry.h"

extern "C" {

// NULL is ruled out before the tag is read. The trace is made without a handle, since a rejected
// context cannot be used to reach one.
u32 propr_check_ctx(const prop_ctx *ctx, const char *text) {
  if (ctx != nullptr && u_check_tag(ctx, PROPR_CTX_TAG)) return PROPR_SUCCESS;
  clsdprft(proprut_raw_comp(nullptr), 0, "%s", text);
  return PROPR_ERR_NULL_CTX;
}

// Reads the context unchecked, so the caller must have ruled out NULL first.
proprhandle *propr_backend(const prop_ctx *ctx, const char *text) {
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) clsdprft(proprut_raw_comp(nullptr), 0, "%s", text);
  return h;
}

// A caller that goes on to use the descriptor must pass desc_text, because a NULL there skips the
// descriptor test as well as its trace.
u32 propr_check_handle(proprhandle *handle, const prop_key *key, const char *null_text,
                       const char *desc_text) {
  if (key == nullptr || !u_check_tag(key, PROPR_KEY_TAG)) {
    clsdprft(proprut_raw_comp(handle), 0, "%s", null_text);
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (desc_text != nullptr && key->keydesc == nullptr) {
    clsdprft(proprut_raw_comp(handle), 0, "%s", desc_text);
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  return PROPR_SUCCESS;
}

// Inside a batch no log is started and `opid` goes unused; the step's changes fall under the log
// the batch already has open.
u32 propr_op_begin(proprhandle *handle, u32 opid, const char *text, u32 flags) {
  if ((flags & PROPR_FLAG_IN_BATCH) || proprutbeginlog(handle, opid) == 0) return PROPR_SUCCESS;
  clsdprft(proprut_raw_comp(handle), 0, "%s", text);
  return PROPR_ERR_STORAGE;
}

u32 propr_dev_flag(const prop_ctx *ctx) {
  return ctx->prop_ctx_krgctx != nullptr ? ctx->prop_ctx_krgctx->krgctx_developer : 0;
}

// Expects the context lock to be held already, and tells the replay so. When the replay succeeds,
// `rc` comes back untouched, even if it is PROPR_SUCCESS.
u32 propr_op_rollback(prop_ctx *ctx, u32 rc, u_fmt<u32> fail_fmt, u32 replace) {
  const u32 rrc = proprrecover(ctx, PROPR_FLAG_LOCK_HELD);
  if (rrc == 0) return rc;
  if (fail_fmt.given())
    u_tracef(proprut_raw_comp(static_cast<proprhandle *>(ctx->propb_ctx)), 0, fail_fmt, rrc);
  return replace == PROPR_RB_REPLACE ? rrc : rc;
}

// Passing PROPR_SUCCESS with PROPR_RB_REPLACE makes a clean rollback report success although the
// operation's changes are gone; only a failed replay gives an error.
u32 propr_op_test_end(prop_ctx *ctx, const char *test_text, u_fmt<u32> fail_fmt, u32 level) {
  const u64 comp = proprut_raw_comp(static_cast<proprhandle *>(ctx->propb_ctx));
  const u32 rc = propr_op_rollback(ctx, PROPR_SUCCESS, fail_fmt, PROPR_RB_REPLACE);
  clsdprft(comp, level, "%s", test_text);
  return rc;
}

// In a batch, success here means only that the step is done; nothing has been committed yet.
u32 propr_op_commit(prop_ctx *ctx, u_fmt<u32> fail_fmt, u32 flags) {
  if (flags & PROPR_FLAG_IN_BATCH) return PROPR_SUCCESS;
  // A commit that did not reach the store must not be reported as done.
  const u32 rc = proprutfsu(static_cast<proprhandle *>(ctx->propb_ctx));
  return rc == 0 ? rc : propr_op_rollback(ctx, rc, fail_fmt, PROPR_RB_REPLACE);
}

// The developer switch is tested before the batch flag, so it rolls back inside a batch too.
u32 propr_op_finish(prop_ctx *ctx, u32 flags, const char *test_text, u_fmt<u32> fail_fmt) {
  if (udp_recover_env_set(propr_dev_flag(ctx), "TRUE") == 1)
    return propr_op_test_end(ctx, test_text, fail_fmt, 4);
  return propr_op_commit(ctx, fail_fmt, flags);
}

// The context is checked before the lock is taken because the lock is reached through it. The
// guard belongs to the caller, so the lock stays held after return, also when the back end or key
// check fails, until that guard ends.
u32 propr_op_enter(prop_ctx *ctx, const prop_key *key, const propr_op_text *text,
                   propr_ctx_guard *lock, proprhandle **handle, u32 lock_flags) {
  *handle = nullptr;
  u32 rc = propr_check_ctx(ctx, text->null_ctx);
  if (rc != 0) return rc;
  lock->take(ctx, lock_flags, (lock_flags & PROPR_FLAG_WRITE_LOCK) != 0);
  proprhandle *h = propr_backend(ctx, text->null_backend);
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  if (text->null_key != nullptr) {
    rc = propr_check_handle(h, key, text->null_key, text->null_keydesc);
    if (rc != 0) return rc;
  }
  *handle = h;
  return PROPR_SUCCESS;
}

}  // extern "C"
