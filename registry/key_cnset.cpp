// Creating a key together with its value as one undo-log operation: both
// happen or neither does.
#include "registry/registry.h"

extern "C" u32 proprcnskey(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                           prop_key **key, u32 *disposition, u32 type, const void *value, u32 size,
                           u32 flags) {
  if (ctx == nullptr || !u_check_tag(ctx, PROPR_CTX_TAG)) {
    clsdprft(propr_raw_comp(nullptr), 0, "prnskey: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  propr_ctx_guard lock(ctx, flags, true);
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    clsdprft(propr_raw_comp(nullptr), 0, "prnskey: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  const u64 comp = propr_raw_comp(h);
  clsdprft(comp, 4, "prcnskey: Inside proprcnskey");
  if (parent == nullptr || !u_check_tag(parent, PROPR_KEY_TAG)) {
    clsdprft(comp, 0, "prnskey: NULL keyhandle passed");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (subkey == nullptr || sec == nullptr || key == nullptr || disposition == nullptr ||
      (value == nullptr && size != 0)) {
    clsdprft(comp, 0, "prnskey: NULL subkey, security, keyhandle, disposition or value passed");
    return PROPR_ERR_NULL_ARG;
  }
  *key = nullptr;
  const bool batch = (flags & PROPR_FLAG_IN_BATCH) != 0;
  if (!batch && proprutbeginlog(h, PROPR_OP_CREATE_N_SET_KEY) != 0) {
    clsdprft(comp, 0, "prnskey: Problem in begin log");
    return PROPR_ERR_STORAGE;
  }
  sec_attr copy = *sec;
  prop_key *made = nullptr;
  u32 rc = proprcreate_nested(ctx, parent, subkey, &copy, &made, disposition, flags);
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
    rc = propr_op_rollback(ctx, PROPR_SUCCESS, "prnskey: Failed in recovery [%d]");
    clsdprft(comp, 4, "rcnskey: Recovery test. Exiting after calling recover");
    *key = made;
    return rc;
  }
  if (!batch && (rc = proprutfsu(h)) != 0) {
    // Not committed, so not done: undo it and hand back no handle.
    propr_key_free(ctx->metactx, made);
    return propr_op_rollback(ctx, rc, "prnskey: Failed in recovery [%d]");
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
