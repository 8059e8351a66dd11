/* Store administration: the handlers behind the administration exports
 * (identity, page-count recovery, recursive permission check, status, backup
 * and restore, configuration query, check, overwrite and repair, location
 * comparison, replacement and check, raw block tools, upgrade state).  Builds
 * on the registry operations. */
#ifndef KRG_ADMIN_H
#define KRG_ADMIN_H

#include "registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 prgid(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count);
u32 rrecovernumpage(prop_ctx *ctx);
u32 prcpr(prop_ctx *ctx, secctx *sec, prop_key *key, u32 level);
u32 proprgst(prop_ctx *ctx, propr_status *status, u32 flags);
u32 rbkp(prop_ctx *ctx, const char *path);
u32 phy_rec(void *metactx, const char *path, u32 flags);
u32 proprgconf(void *metactx, u32 *count, propr_conf *conf, u32 *local_only, char *home,
               char *errbuf, u64 *errbuf_sz, u32 flags);
u32 proprstcheckstoarge(void *unused, u64 compid, const char *location, char *errbuf,
                        u32 *errbuf_sz, u32 flags);
u32 proprcow(void *metactx);
u32 proprrep(void *metactx, u32 slot, const char *location, u32 flags);
u32 proprdev_compare(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags);
u32 dev_replace(prop_ctx *ctx, u32 slot, const char *location, u32 master);
u32 proprdev_check(prop_ctx *ctx, u32 slot, const char *location);
u32 prgblock(prop_ctx *ctx, void *blockref, u32 location, void *buffer, u32 *size, u32 *blockno,
             u32 flags);
u32 priblock(prop_ctx *ctx, u32 blockno, const void *page, char *out, u32 *insize, u32 *outsize,
             u32 flags);
u32 prsblock(prop_ctx *ctx, void *blockref, u32 location, const void *buffer, u32 *size, u32 flags);
u32 proprgstate(prop_ctx *ctx, u32 *state, u32 flags);
u32 proprsstate(prop_ctx *ctx, u32 state, u32 flags);

/* Brings the start and stop dependencies of the registry resource in the
 * local supervisor in line with the configuration: on the volume manager
 * too when `with_dgm`.  PROPR_SUCCESS (registered or queued) or
 * PROPR_ERR_RESOURCE; traces go to `comp`. */
u32 u_mdgmd(void *metactx, u64 comp, u32 with_dgm);
/* Changes slot `slot` of the handle's configured list ("" deletes it, the
 * later names moving down) and writes the list to the configuration; a
 * failed change leaves the list, and as far as it can the configuration,
 * as they were. */
u32 dev_update(proprhandle *handle, u32 slot, const char *location);

/* The permission check of one key and everything below it (the walk of
 * registry.h: a page met twice, or a chain deeper than it allows, gives
 * PROPR_ERR_STORAGE). */
u32 prcpr_recurse(proprhandle *handle, secctx *caller, propr_keydesc *key, u32 access);
/* A key node's security record: its levels and its owner and group names;
 * a name whose lookup fails is left empty, its code in rc[0] (owner) or
 * rc[1] (group), else 0 there. */
sec_attr propr_node_sec(proprhandle *handle, const tnode *node, u32 rc[2]);

#ifdef __cplusplus
}
#endif

#endif /* KRG_ADMIN_H */
