// Recursive permission check: whether a caller holds an access level on a
// key and on every key below it, checked key by key in pre-order.
#include <cstring>

#include "admin/admin.h"

namespace {

// The sweep's step: each node's security record from its levels and its
// owner and group names, checked for the access asked.
struct CheckStep final : propr_subtree_step {
  CheckStep(secctx *caller, u32 access) : caller(caller), access(access) {}
  u32 node(proprhandle *h, u32 page, tnode *n, u8 *image) override {
    const u64 comp = proprut_raw_comp(h);
    u32 rc[2];
    sec_attr sec = propr_node_sec(h, n, rc);
    if (rc[0] != 0) {
      clsdprft(comp, 0, "proprcpr_recurse: failed to retrieve user name for id %d",
               (int)n->owner_id);
      return PROPR_ERR_STORAGE;
    }
    if (rc[1] != 0) {
      clsdprft(comp, 0, "proprcpr_recurse: failed to retrieve group name for id %d",
               (int)n->group_id);
      return PROPR_ERR_STORAGE;
    }
    return proprut_check_permission(h, caller, &sec, access);
  }
  void entry(proprhandle *h, const u8 *name, u32 len, u32 child) override {
    clsdprft(proprut_raw_comp(h), 4, "prcpr_recurse: subkey found = %.*s", (int)len,
             reinterpret_cast<const char *>(name));
  }
  secctx *caller;
  u32 access;
};

const propr_walk_text kSweepText = {
    "prcpr_recurserec:1: problem reading the tnode",
    "prcpr_recurse: problem reading the slotted page %d",
    "prcpr_recurse:ERROR...parent and child addr same %d",
    "prcpr_recurse:ERROR...page %d met twice, past the store or too deep",
    "prcpr_recurse: problem allocating the walk",
    "prcpr_recurse: problem allocating the walk",
    nullptr,
    nullptr};

}  // namespace

extern "C" {

u32 prcpr_recurse(proprhandle *handle, secctx *caller, propr_keydesc *key, u32 access) {
  if (handle == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prcpr_recurserec: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  CheckStep step(caller, access);
  return propr_walk_subtree(handle->metactx, handle, key->child_addr, &step, kSweepText, 0);
}

u32 prcpr(prop_ctx *ctx, secctx *caller, prop_key *key, u32 access) {
  static const propr_entry kEntry = {
      {"prcpr:1: NULL context passed", "prcpr:3:Backend context passed is null",
       "prcpr:2: NULL keyhandle passed", "prcpr:4: Backend key handle passed is null"},
      0, PROPR_ENTRY_TAG | PROPR_ENTRY_READ | PROPR_ENTRY_LOCK_LAST};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, key, kEntry, &lock, &h)) return rc;
  return prcpr_recurse(h, caller, key->keydesc, access);
}

}  // extern "C"
