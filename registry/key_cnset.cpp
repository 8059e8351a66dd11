// Creating a key together with its value as one undo-log operation: both
// happen or neither does.
#include "registry/registry.h"

namespace {

// The parent handle is checked after the entry trace.
const propr_op_text kText = {"prnskey: Null context passed ",
                             "prnskey: Backend context passed is null", nullptr, nullptr};
constexpr const char *kRecoverFail = "prnskey: Failed in recovery [%d]";

}  // namespace

extern "C" u32 proprcnskey(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                           prop_key **key, u32 *disposition, u32 type, const void *value, u32 size,
                           u32 flags) {
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, parent, &kText, &lock, &h, flags | PROPR_FLAG_WRITE_LOCK);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "prcnskey: Inside proprcnskey");
  if (propr_check_handle(h, parent, "prnskey: NULL keyhandle passed", nullptr) != 0)
    return PROPR_ERR_BAD_KEYHANDLE;
  if (subkey == nullptr || sec == nullptr || key == nullptr || disposition == nullptr ||
      (value == nullptr && size != 0)) {
    clsdprft(comp, 0, "prnskey: NULL subkey, security, keyhandle, disposition or value passed");
    return PROPR_ERR_NULL_ARG;
  }
  *key = nullptr;
  rc = propr_op_begin(h, PROPR_OP_CREATE_N_SET_KEY, "prnskey: Problem in begin log", flags);
  if (rc != 0) return rc;
  sec_attr copy = *sec;
  prop_key *made = nullptr;
  rc = proprcreate_nested(ctx, parent, subkey, &copy, &made, disposition, flags);
  clsdprft(comp, 4, "prcnskey: returned after creating the key");
  if (rc != 0) return rc;
  rc = proprsetval_nested(ctx, made, type, value, size, flags);
  if (rc != 0) {
    // The key was rolled back with its value: a handle to it would name a
    // key that does not exist.
    propr_key_free(ctx->metactx, made);
    return rc;
  }
  if (udp_recover_env_set(propr_dev_flag(ctx), "TRUE") == 1) {
    *key = made;
    return propr_op_test_end(ctx, "rcnskey: Recovery test. Exiting after calling recover",
                             kRecoverFail, 4);
  }
  rc = propr_op_commit(ctx, kRecoverFail, flags);
  if (rc != 0) {
    // Not committed, so not done: undone, and no handle handed back.
    propr_key_free(ctx->metactx, made);
    return rc;
  }
  clsdprft(comp, 4, "rcnskey: Insert addr [%d] for key [%s] in cache", made->keydesc->child_addr,
           made->key_name);
  proprch_insert(h->proprhandle_proprch_ctx, made->key_name, flags);
  proprch_set_addr(h->proprhandle_proprch_ctx, made->key_name, made->keydesc->child_addr,
                   made->depth, flags);
  *key = made;
  clsdprft(comp, 4, "prcnskey: returned after creating and setting the key");
  return PROPR_SUCCESS;
}
