/* Disk-group locations ("+" first) need the disk-group adapter.  Until it is
 * part of the build its entry points refuse every such location here, in
 * one place, so that no caller ever falls back to treating the name as a
 * path. */
#include "store/storage/storage.h"

namespace {

u64 dgm_comp(const proprhandle *handle) {
  return handle != nullptr && handle->proprhandle_krgdgm_compid != 0
             ? handle->proprhandle_krgdgm_compid
             : clsdgetcompid("KRGDGM");
}

u32 refuse(const proprhandle *handle, const char *name) {
  return proprdgm_refuse(dgm_comp(handle), handle != nullptr ? handle->proprhandle_krgctx : nullptr,
                         name);
}

}  // namespace

u32 proprdgm_refuse(u64 comp, krgctx *ctx, const char *name) {
  const char *shown = name != nullptr ? name : "+";
  clsdprft(comp, 0,
           "proprdgm_refuse: disk-group location [%s] cannot be served: no disk-group support",
           shown);
  char text[PROPR_NAME_MAX + 64];
  lstprintf(text, sizeof text, "disk-group location [%s] is not supported", shown);
  u_set_gbl_comp_text(ctx, U_COMP_DGM, 0, text);
  return PROPR_ERR_STORAGE;
}

u32 proprdgmini(proprhandle *handle) {
  return refuse(handle, nullptr);
}

u32 proprdgmterm(proprhandle *handle) {
  if (handle == nullptr) return PROPR_ERR_NULL_CTX;
  handle->proprhandle_dgmctx = nullptr;
  return PROPR_SUCCESS;
}

u32 proprdgmo(proprhandle *handle, const char *name, u32, void **, u32) {
  return refuse(handle, name);
}

u32 proprdgmfill(proprhandle *handle, void *, const char *name, u32 *) {
  return refuse(handle, name);
}

u32 proprdgmcl(proprhandle *handle, void *) {
  return refuse(handle, nullptr);
}

u32 proprdgmr(proprhandle *handle, void *, u32, u32, void *, const char *name) {
  return refuse(handle, name);
}

u32 proprdgmw(proprhandle *handle, const void *, u32, u32, void *, const char *name) {
  return refuse(handle, name);
}

u32 proprdgmsync(proprhandle *handle, void *, const char *name, u32) {
  return refuse(handle, name);
}

u32 proprdgmdvch(proprhandle *handle, const char *name, u32, u32) {
  return refuse(handle, name);
}
