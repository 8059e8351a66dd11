// The start every handler on a context shares: its context, back end and key
// handle checks and its lock, in the order the handler keeps.
#include "admin/admin.h"

u32 propr_admin_enter(prop_ctx *ctx, const prop_key *key, const propr_entry &e,
                      propr_ctx_guard *lock, proprhandle **handle) {
  *handle = nullptr;
  const u64 comp = proprut_raw_comp(nullptr);
  if (ctx == nullptr || ((e.flags & PROPR_ENTRY_TAG) && !u_check_tag(ctx, PROPR_CTX_TAG))) {
    clsdprft(comp, e.level, "%s", e.text.null_ctx);
    return PROPR_ERR_NULL_CTX;
  }
  const bool locked = (e.flags & (PROPR_ENTRY_READ | PROPR_ENTRY_WRITE)) != 0;
  const bool write = (e.flags & PROPR_ENTRY_WRITE) != 0;
  const bool last = (e.flags & PROPR_ENTRY_LOCK_LAST) != 0;
  if (locked && !last) lock->take(ctx, 0, write);
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    clsdprft(comp, e.level, "%s", e.text.null_backend);
    return PROPR_ERR_NULL_CTX;
  }
  if (e.text.null_key != nullptr) {
    if (u32 rc = propr_check_handle(h, key, e.text.null_key, e.text.null_keydesc)) return rc;
  }
  if (locked && last) lock->take(ctx, 0, write);
  *handle = h;
  return PROPR_SUCCESS;
}
