// Owner and group names and the permission check of the 10.x engine: the
// tree layer's name bodies over the handle's caches and its name pages.
#include "format10/v10_util.h"

extern "C" {

// Turns names into ids and back, and checks permissions, for a 10.x handle by forwarding to the
// shared proprut bodies. Each entry turns away a handle that v10_null rejects with
// PROPR_ERR_STORAGE before using it. The name calls then build a page I/O descriptor on their own
// stack and pass its address on, so it lives only as long as the call.
u32 propr10utiid(propr10handle *h) {
  if (v10_null(h, "propr10utiid")) return PROPR_ERR_STORAGE;
  const propr_pageio io = propr10ut_pageio_of(h);
  return proprut_names_iid(propr10ut_names_of(h, &io));
}

u32 propr10utidtoname(propr10handle *h, u32 id, char *buf, u64 *len, u32 kind) {
  if (v10_null(h, "propr10utidtoname")) return PROPR_ERR_STORAGE;
  const propr_pageio io = propr10ut_pageio_of(h);
  return proprut_names_idtoname(propr10ut_names_of(h, &io), id, buf, len, kind);
}

u32 propr10utnametoid(propr10handle *h, const char *name, u32 *id, u32 kind) {
  if (v10_null(h, "propr10utnametoid")) return PROPR_ERR_STORAGE;
  const propr_pageio io = propr10ut_pageio_of(h);
  return proprut_names_nametoid(propr10ut_names_of(h, &io), name, id, kind);
}

u32 propr10ssec_tnode(propr10handle *h, tnode *node, const sec_attr *security) {
  if (v10_null(h, "propr10ssec_tnode")) return PROPR_ERR_STORAGE;
  const propr_pageio io = propr10ut_pageio_of(h);
  return proprut_io_ssec_tnode(propr10ut_names_of(h, &io), "propr10ssec_tnode", node, security);
}

u32 propr10ut_check_permission(propr10handle *h, secctx *ctx, const sec_attr *attr, u32 required) {
  if (v10_null(h, "propr10ut_check_permission")) return PROPR_ERR_STORAGE;
  // The descriptor is built just for its texts; it is a temporary, gone when this statement ends.
  return proprut_permission(v10_raw(h), "propr10ut_check_permission", *propr10ut_pageio_of(h).texts,
                            ctx, attr, required);
}

}  // extern "C"
