// What the 9.2 key, value and security operations share: the entry checks,
// the context lock and key handles.
#ifndef KRG_FORMAT92_V92_OPS_H
#define KRG_FORMAT92_V92_OPS_H

#include "format92/v92_util.h"

namespace propr9 {

// The context's lock for one operation.
struct Lock {
  u_scoped_lock lock;
  Lock(prop_ctx *ctx, bool write) : lock(ctx->prop_sctx, &ctx->prop_rwlock, write) {}
};

// The handle and key of an operation on a key, or NULL when either is
// missing.
inline propr9handle *key_handle(prop_ctx *ctx, const prop_key *key) {
  if (ctx == nullptr || key == nullptr || key->keydesc == nullptr) return nullptr;
  return handle_of(ctx);
}

// A key descriptor with its own 256-byte name buffer; NULL without memory.
propr_keydesc *desc_alloc(void *metactx);
void desc_free(void *metactx, propr_keydesc *desc);
void key_free(void *metactx, prop_key *key);

// A handle may outlive its key: before a change, its parent's entry of its
// name must still name its node.  26 otherwise, nothing written.
u32 check_current(propr9handle *h9, const propr_keydesc *desc);

// A security record whose names are terminated within their 64 bytes.
inline bool sec_ok(const sec_attr *sec) {
  return sec != nullptr && proprut_name64_ok(sec->username) && proprut_name64_ok(sec->groupname);
}

}  // namespace propr9

#endif  // KRG_FORMAT92_V92_OPS_H
