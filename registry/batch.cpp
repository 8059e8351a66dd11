// A caller-built list of key operations run as one undo-log operation under
// one hold of the context's write lock: every operation takes effect, or
// none does.
#include <string.h>

#include "registry/registry.h"

namespace {

// Carries out a caller's linked list of key operations and makes or undoes them together.
// proprbatchexec opens the log, then walks the operation and result lists in step and hands each
// pair to run_op, which checks the record and calls the key routine for its code. The first error
// that is not tolerated ends the walk and leads to a rollback; otherwise the log is committed. The
// log must be open before the first operation, and the paths after the walk have to settle it.
constexpr u32 kBatchFlags = PROPR_FLAG_IN_BATCH | PROPR_FLAG_DEFER_FREE;

const propr_op_text kText = {"proprbatchexec: Null or invalid context passed ",
                             "proprbatchexec: Backend context passed is null", nullptr, nullptr};
constexpr const char *kRecoverFail = "proprbatchexec: Failed in recovery [%d]";

bool is_delete(u32 code) {
  return code == PROPR_BATCH_DELETE_KEY || code == PROPR_BATCH_DELETE_KEY_RECURSIVE;
}

// The record's fields come from the caller: a name without its NUL or a
// value beyond the record would be read past the record's end.
bool op_fits(const prop_batch_op *op) {
  return memchr(op->name, '\0', sizeof op->name) != nullptr && op->size <= sizeof op->value;
}

u32 run_op(prop_ctx *ctx, u64 comp, prop_batch_op *op, prop_batch_result *res) {
  // The batch flags are added to the caller's own, so a record cannot leave them out.
  const u32 flags = op->flags | kBatchFlags;
  // The deletes are dispatched first because they use neither the name nor the value, so op_fits
  // need not hold for them.
  switch (op->code) {
    case PROPR_BATCH_DELETE_VALUE:
      clsdprft(comp, 4, "proprbatchexec: Calling propr_delete_value");
      return prdval(ctx, op->key, flags);
    case PROPR_BATCH_DELETE_KEY_RECURSIVE:
      clsdprft(comp, 4, "proprbatchexec: Calling propr_delete_key (recurse)");
      return proprdkey(ctx, op->key, 1, flags);
    case PROPR_BATCH_DELETE_KEY:
      clsdprft(comp, 4, "proprbatchexec: Calling propr_delete_key");
      return proprdkey(ctx, op->key, 0, flags);
    default:
      break;
  }
  const bool known = op->code == PROPR_BATCH_SET_SECURITY || op->code == PROPR_BATCH_SET_VALUE ||
                     op->code == PROPR_BATCH_CREATE_KEY || op->code == PROPR_BATCH_CREATE_N_SET ||
                     op->code == PROPR_BATCH_MOVE || op->code == PROPR_BATCH_MOVE_15;
  // Tested before op_fits, so an unknown code is logged as unsupported and its other fields are
  // not examined.
  if (!known) {
    clsdprft(comp, 1, "proprbatchexec: Operation [%d] not supported in batch", op->code);
    return PROPR_ERR_BAD_ARG;
  }
  if (!op_fits(op)) {
    clsdprft(comp, 0,
             "proprbatchexec: Operation [%d] has an unterminated name or a value of %u bytes",
             op->code, op->size);
    return PROPR_ERR_BAD_ARG;
  }
  switch (op->code) {
    case PROPR_BATCH_SET_SECURITY:
      clsdprft(comp, 4, "proprbatchexec: Calling propr_set_security");
      return proprssec(ctx, op->key, &op->security, flags);
    case PROPR_BATCH_SET_VALUE:
      clsdprft(comp, 4, "proprbatchexec: Calling propr_set_value");
      return proprsetval(ctx, op->key, op->data_type, op->value, op->size, flags);
    case PROPR_BATCH_CREATE_KEY: {
      clsdprft(comp, 4, "proprbatchexec: Calling propr_create_key");
      // The routine gets a copy, so the attributes in the caller's record stay as they were
      // whatever it writes there.
      sec_attr copy = op->security;
      return proprcreate(ctx, op->key, op->name, &copy, &res->key, &res->disposition, flags);
    }
    case PROPR_BATCH_CREATE_N_SET: {
      clsdprft(comp, 4, "proprbatchexec: Calling propr_create_n_set_key");
      sec_attr copy = op->security;
      return proprcnskey(ctx, op->key, op->name, &copy, &res->key, &res->disposition, op->data_type,
                         op->value, op->size, flags);
    }
    // Only the two move codes get this far, since the check above has turned away every other code
    // without a case.
    default:
      clsdprft(comp, 4, "proprbatchexec: Calling propr_move_key");
      return proprmvkey(ctx, op->key, op->new_parent, op->name, op->existing_target, &res->key,
                        flags);
  }
}

// The log is still the batch's: no handler has rolled it back.
bool batch_log_open(const proprhandle *h) {
  return h->proprhandle_propr_log != nullptr &&
         h->proprhandle_propr_log->propr_log_opid == PROPR_OP_BATCH;
}

}  // namespace

extern "C" u32 proprbatchexec(prop_ctx *ctx, prop_batch *batch, u32 flags) {
  (void)flags;
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  // A failure here or a null batch returns directly: no log has been started, so there is nothing
  // to undo.
  u32 rc = propr_op_enter(ctx, nullptr, &kText, &lock, &h, PROPR_FLAG_WRITE_LOCK);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "proprbatchexec: Inside proprbatchexec");
  if (batch == nullptr) {
    clsdprft(comp, 0, "proprbatchexec: NULL batch passed");
    return PROPR_ERR_NULL_ARG;
  }
  rc = proprutbeginlog(h, PROPR_OP_BATCH);
  if (rc != 0) {
    clsdprft(comp, 0, "proprbatchexec: Problem in begin log");
    return rc;
  }
  clsdprft(comp, 4, "proprbatchexec: completed beginlog");

  // The lists are circular, with the heads inside the batch, so reaching a head or a null link
  // ends the walk. The count is only an upper limit: a count of 5 with 3 result records runs 3
  // operations.
  prop_batch_link *const ops_head = &batch->operations;
  prop_batch_link *const res_head = &batch->results;
  prop_batch_link *op_link = ops_head->next;
  prop_batch_link *res_link = res_head->next;
  u32 failed = PROPR_SUCCESS;
  for (u32 i = 0; i < batch->count && op_link != nullptr && op_link != ops_head &&
                  res_link != nullptr && res_link != res_head;
       ++i) {
    // The casts rely on the link being at the very start of each record.
    auto *op = reinterpret_cast<prop_batch_op *>(op_link);
    auto *res = reinterpret_cast<prop_batch_result *>(res_link);
    rc = run_op(ctx, comp, op, res);
    const bool made = op->code == PROPR_BATCH_CREATE_KEY || op->code == PROPR_BATCH_CREATE_N_SET;
    // Only the two create codes report a name; a move is given res->key as well, but its result
    // name is left alone.
    if (rc == 0 && made && res->key != nullptr) {
      strncpy(res->name, res->key->key_name, sizeof res->name - 1);
      // strncpy adds no NUL when the key name fills the space, so the last byte is set by hand.
      res->name[sizeof res->name - 1] = '\0';
    }
    // Stored before the error is judged, so the failing operation shows its code too; records
    // after it are not written.
    res->result = rc;
    // A key already gone is no error, unless its delete found the tree
    // damaged and undid the batch already.
    const bool tolerated =
        rc == PROPR_ERR_KEY_NOT_FOUND && is_delete(op->code) && batch_log_open(h);
    // If the second of three operations deletes a missing key, its result shows
    // PROPR_ERR_KEY_NOT_FOUND and the third still runs. The same code from setting a value ends
    // the batch.
    if (rc != 0 && !tolerated) {
      failed = rc;
      break;
    }
    op_link = op_link->next;
    res_link = res_link->next;
  }
  clsdprft(comp, 4, "proprbatchexec: completed all operations");

  if (failed == PROPR_SUCCESS) {
    // With BATCHTRUE set the run ends through the recovery test while the log is still
    // uncommitted.
    if (udp_recover_env_set(propr_dev_flag(ctx), "BATCHTRUE") == 1)
      return propr_op_test_end(ctx, "proprbatchexec:Recovery test. Exit after calling recover",
                               kRecoverFail, 4);
    rc = propr_op_commit(ctx, kRecoverFail, 0);
    if (rc != 0) return rc;
    clsdprft(comp, 4, "proprbatchexec: completed fsu");
    return PROPR_SUCCESS;
  }
  // A handler that touched the log has undone the batch already; this
  // finds no active log then.
  return propr_op_rollback(ctx, failed, kRecoverFail, PROPR_RB_REPLACE);
}
