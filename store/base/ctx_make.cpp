// The back-end context handed to the caller, built around a store's handle.
#include <cstring>

#include "store/base/base.h"

extern "C" u32 propr_make_ctx(prop_ctx **place, prop_ctx *reuse, void *backend, u32 bootmode,
                              void *metactx, void *sctx, void *sclsctx, krgctx *kctx) {
  // Built aside first, so that a failure leaves reused storage as it was.
  prop_ctx fresh{};
  u_set_tag(&fresh, PROPR_CTX_TAG);
  fresh.prop_boot_mode = bootmode;
  fresh.propb_ctx = backend;
  fresh.metactx = metactx;
  fresh.prop_sclsctx = sclsctx;
  fresh.prop_sctx = sctx;
  fresh.prop_ctx_krgctx = kctx;
  prop_ctx *ctx = reuse ? reuse : static_cast<prop_ctx *>(u_allocm(metactx, sizeof(prop_ctx)));
  if (!ctx) return PROPR_ERR_NO_MEMORY;
  if (SltsPrInit(sctx, &fresh.prop_rwlock) != 0) {
    clsdprft(proprut_raw_comp(nullptr), 0, "propr_make_ctx: could not create the context lock");
    if (!reuse) u_freem(metactx, ctx);
    return PROPR_ERR_STORAGE;
  }
  std::memcpy(ctx, &fresh, sizeof fresh);
  *place = ctx;
  return 0;
}
