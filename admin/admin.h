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

/* ==== Handlers of the exports ============================================== */
/* Each handler's name is its export's own (in brackets); its codes are the
 * export's.  A handler on a context refuses a NULL one, or one without back
 * end, with PROPR_ERR_NULL_CTX before anything else. */

/* prop_get_id: the store id, device id set and location count of an open
 * store, each out argument that is not NULL filled; read lock. */
u32 prgid(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count);
/* prop_recover_numpage: replays the log, then replaces a page count of 0 or
 * past the smallest location by what it holds; write lock. */
u32 rrecovernumpage(prop_ctx *ctx);
/* prop_check_perm_recurse: `level` granted on the key and every key below
 * it (PROPR_ERR_ACCESS when not); read lock. */
u32 prcpr(prop_ctx *ctx, secctx *sec, prop_key *key, u32 level);
/* prop_get_status: the locations, version and sizes, with every allocated
 * page checked on every open location (a corrupt copy fails its location
 * unless PROPR_FLAG_BYPASS); read lock. */
u32 proprgst(prop_ctx *ctx, propr_status *status, u32 flags);
/* prop_bkup: the store, boot block through last allocated page, copied into
 * a new file at `path`; read lock over the copy only. */
u32 rbkp(prop_ctx *ctx, const char *path);
/* prop_recover_media: a backup file written onto the configured locations
 * with the current device ids; no context, a private handle. */
u32 phy_rec(void *metactx, const char *path, u32 flags);
/* prop_get_conf: the configured locations of the store kind in `flags`
 * (exactly one of PROPR_KIND_KRG, PROPR_KIND_HRG), count 0 when none. */
u32 proprgconf(void *metactx, u32 *count, propr_conf *conf, u32 *local_only, char *home,
               char *errbuf, u64 *errbuf_sz, u32 flags);
/* prop_check_storage: whether `location` is storage the store kind in
 * `flags` accepts; a failure's text in `errbuf`. */
u32 proprstcheckstoarge(void *unused, u64 compid, const char *location, char *errbuf,
                        u32 *errbuf_sz, u32 flags);
/* prop_overwrite_conf: every configured location's boot block rewritten
 * with the current device ids as a history of one entry; no context. */
u32 proprcow(void *metactx);
/* prop_repair_conf: offline addition, replacement or deletion ("") of the
 * location of configuration slot `slot`; no context. */
u32 proprrep(void *metactx, u32 slot, const char *location, u32 flags);
/* prop_compare_dev: 0 when the two 20-byte id sets are equal, else
 * PROPR_ERR_DEVICE_MISMATCH; PROPR_ERR_NULL_ARG for a NULL set. */
u32 proprdev_compare(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags);
/* prop_replace_dev: online replacement, addition or deletion ("") of the
 * location of slot `slot`, recorded in the id history; write lock. */
u32 dev_replace(prop_ctx *ctx, u32 slot, const char *location, u32 master);
/* prop_check_dev: whether dev_replace would accept the change, refused as it
 * would refuse it before its first write; no lock. */
u32 proprdev_check(prop_ctx *ctx, u32 slot, const char *location);
/* prop_get_block: one 4096-byte block, by key handle or block number, after
 * its allocation, header and the caller's permission are checked; read lock. */
u32 prgblock(prop_ctx *ctx, void *blockref, u32 location, void *buffer, u32 *size, u32 *blockno,
             u32 flags);
/* prop_interpret_block: a block image rendered as labelled text of at most
 * 8192 bytes (PROPR_ERR_BAD_ARG when a field is marked invalid); no lock. */
u32 priblock(prop_ctx *ctx, u32 blockno, const void *page, char *out, u32 *insize, u32 *outsize,
             u32 flags);
/* prop_set_block: one 4096-byte block written with the read's checks, its
 * header's and write permission, a tree block of every location logged and
 * committed; write lock. */
u32 prsblock(prop_ctx *ctx, void *blockref, u32 location, const void *buffer, u32 *size, u32 flags);
/* prop_get_state: the upgrade state, re-read from the boot block unless
 * PROPR_FLAG_CACHED_ONLY; read lock. */
u32 proprgstate(prop_ctx *ctx, u32 *state, u32 flags);
/* prop_set_state: the upgrade state, written to the boot block on every
 * location unless PROPR_FLAG_CACHED_ONLY; write lock. */
u32 proprsstate(prop_ctx *ctx, u32 state, u32 flags);

/* ==== What the handlers share ============================================== */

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

/* How a handler on a context starts, each in its own order and words: the
 * context (NULL, or untagged with PROPR_ENTRY_TAG), the back end, the key
 * handle when text.null_key is given, and the context lock with
 * PROPR_ENTRY_READ or PROPR_ENTRY_WRITE, taken before the back end is read,
 * or after the checks with PROPR_ENTRY_LOCK_LAST.  A handler without either
 * takes no lock here. */
enum : u32 {
  PROPR_ENTRY_TAG = 0x1,
  PROPR_ENTRY_READ = 0x2,
  PROPR_ENTRY_WRITE = 0x4,
  PROPR_ENTRY_LOCK_LAST = 0x8,
};
struct propr_entry {
  propr_op_text text;
  u32 level; /* of the context's and the back end's traces */
  u32 flags;
};
/* 0 with *handle set and the lock held in `lock`; else PROPR_ERR_NULL_CTX
 * (context, back end) or PROPR_ERR_BAD_KEYHANDLE after the failed check's
 * trace. */
u32 propr_admin_enter(prop_ctx *ctx, const prop_key *key, const propr_entry &entry,
                      propr_ctx_guard *lock, proprhandle **handle);
#endif

#endif /* KRG_ADMIN_H */
