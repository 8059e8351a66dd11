/* Transactions: the free-space bitmaps, the undo log of page before-images,
 * its replay, and the commit.
 *
 * An operation begins (new log sequence number, log metadata page written,
 * log-active flag set in the boot block), saves the before-image of every
 * page it will overwrite into the log slots of every open location before it
 * overwrites the page, writes its pages in place, and commits: deferred page
 * releases, changed bitmaps written to their other copy, the superblock
 * naming the new copies written to the other superblock page, and last the
 * boot block naming that superblock with the log-active flag cleared and the
 * committed sequence number.  The boot block write is the commit point: it is
 * one page on every location, so a crash leaves either the old boot block
 * (whose superblock and bitmap copies were never touched) or the new one.
 *
 * The replay relies on: a before-image reaching its slot before the log
 * metadata page names it, so every listed slot holds one; each slot image
 * carrying its slot's block number and a checksum, and the metadata page its
 * checksum, so a torn or stale page is refused rather than written back; the
 * entry count (ltail) lying in the metadata page's first sector, entries past
 * that sector going down first under the old count, so a write torn after
 * PROPR_LOG_SECTOR bytes still lists only whole images; and a log whose
 * sequence number is not above the boot block's committed one having nothing
 * to undo.  It writes the before-images back on every open location from that
 * location's own log, gives every open location the fullest sound copy of
 * each name database page (those are written in place outside the log),
 * copies the first open location onto the stale ones, and resets the
 * in-memory log, bitmaps and cache.
 * Depends on the location layer and the key cache. */
#ifndef KRG_STORE_TXN_H
#define KRG_STORE_TXN_H

#include "store/base/trace_fmt.h"
#include "store/keycache/keycache.h"
#include "store/loc/loc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Free-space bitmaps and the commit ---- */

u32 proprutifcl(proprhandle *handle);
/* Allocation and release change a bitmap: one of which no location held a
 * copy whose checksum verifies is not changed, PROPR_ERR_STORAGE. */
u32 proprutffp(proprhandle *handle, u32 *page);
/* Page 0 is always in use; pages at or beyond numpage give PROPR_ERR_STORAGE. */
u32 proprutifp(proprhandle *handle, u32 page, u32 *isfree);
/* PROPR_FLAG_DEFER_FREE: the release waits for the commit.  Page 0 and pages
 * at or beyond numpage give PROPR_ERR_STORAGE. */
u32 proprutcfp(proprhandle *handle, u32 page, u32 flags);
/* The commit; its single boot-block write is the commit point. */
u32 proprutfsu(proprhandle *handle);

/* ---- The bitmap bodies, for any engine ---- */

/* An engine's bitmaps as the set-up, the search and the release see them:
 * its record array, how it loads bitmap k for a change (`fn` names the
 * caller in its traces), and the traces it words its own way; a NULL line
 * is one the engine never writes. */
typedef struct propr_space_texts {
  const char *ffp;       /* the name the search's traces start with */
  const char *cfp;       /* the name the release passes to the load */
  const char *no_array;  /* () the record array could not be had */
  u_fmt<u32> no_record;  /* (k) record k could not be had */
  u_fmt<u32> making;     /* (k) level 4, before record k is made; or NULL */
  u_fmt<u32> taken;      /* (page) level 4, a page taken; or NULL */
  u_fmt<u32> released;   /* (page) level 4, a page released; or NULL */
} propr_space_texts;
typedef struct propr_space {
  void *handle;
  void *metactx;
  u64 comp;
  propr_fcl ***fcl; /* the handle's record array, made by the set-up */
  u32 num_fcl;
  u32 last_fcl;
  u32 numpage;
  u32 (*load)(void *handle, u32 k, const char *fn);
  const propr_space_texts *texts;
} propr_space;

/* The record array and a fresh record per bitmap, none read yet. */
u32 proprut_space_init(const propr_space *space);
/* First fit from bitmap last_fcl on: the lowest page whose bit is clear is
 * taken, unless it lies at or past numpage (PROPR_ERR_LOG_FULL, *page names
 * it); no clear bit at all gives PROPR_ERR_LOG_FULL. */
u32 proprut_space_take(const propr_space *space, u32 *page);
/* Clears data page `page`'s bit (the caller has checked that it has one). */
u32 proprut_space_release(const propr_space *space, u32 page);

/* The commit's steps before its commit point, for any engine: each changed
 * bitmap (the space's) to the copy the disk does not name, then, when any
 * was written, the superblock naming the new copies to the other superblock
 * page.  A failed write is traced with the engine's text (given the write's
 * code, which a text without a conversion leaves alone), the in-memory
 * selectors go back to what the disk names, and the write's code is
 * returned.  *any says whether a bitmap was written. */
typedef struct propr_commit {
  const propr_space *space;
  u8 *superbuf;
  u32 *super_sel;
  u32 (*write)(void *handle, const u8 *page, u32 offset);
  u_fmt<u32> bitmap_write_failed; /* (code) */
  u_fmt<u32> super_write_failed;  /* (code) */
  u8 *bootbuf;
  const u32 *lsn;               /* the number the boot block commits; NULL: none kept there */
  u_fmt<u32> boot_write_failed; /* (code) */
} propr_commit;
u32 proprut_commit_copies(const propr_commit *commit, bool *any);
/* The commit point: the boot block naming the superblock copy, with the
 * log flag cleared (and the committed number, where the engine keeps it),
 * onto every open location.  A failed write is traced and its code
 * returned; what the engine does then is its own. */
u32 proprut_commit_point(const propr_commit *commit);
/* The records once the commit point has landed: nothing changed, and the
 * next search starts no later than the lowest page released. */
void proprut_commit_settle(const propr_space *space);
/* The records once an operation is rolled back: a changed bitmap is read
 * again, nothing is changed, and the next search starts at the first page
 * the operation took. */
void proprut_fcl_rollback(propr_fcl **fcl, u32 num_fcl);

/* ---- Undo log and its replay ---- */

/* Undo-log operation codes (the move adds 1 when its flags have bit 0). */
enum {
  PROPR_OP_DELETE_VALUE = 6,
  PROPR_OP_DELETE_KEY_RECURSE = 7,
  PROPR_OP_DELETE_KEY = 8,
  PROPR_OP_SET_SECURITY = 10,
  PROPR_OP_SET_VALUE = 11,
  PROPR_OP_CREATE_KEY = 12,
  PROPR_OP_CREATE_N_SET_KEY = 13,
  PROPR_OP_MOVE_KEY = 14,
  PROPR_OP_SET_BLOCK = 18,
  PROPR_OP_BATCH = 19
};

u32 proprutilog(proprhandle *handle);
u32 proprutbeginlog(proprhandle *handle, u32 opid);
u32 proprutlogexists(proprhandle *handle, u32 page, u32 *exists);
/* Saves data page `page`'s before-image (`image`, or read from the store when
 * NULL) into the log of every open location. */
u32 proprutlog(proprhandle *handle, u32 page, const u8 *image);
/* What every operation calls before it overwrites an existing data page in
 * place: logs the page unless the current log (the whole batch, inside one)
 * already holds it. */
u32 proprut_log_once(proprhandle *handle, u32 page, const u8 *image);
/* PROPR_FLAG_LOCK_HELD: the caller holds the context's write lock. */
u32 proprrecover(prop_ctx *ctx, u32 flags);
u32 rrecover_helper(prop_ctx *ctx, u32 slot);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Makes `*slot` from `metactx` unless it is made already; PROPR_ERR_NO_MEMORY
 * after `text` is traced when that fails (the log set-ups of the engines). */
template <typename T>
u32 proprut_alloc_once(void *metactx, T **slot, size_t size, u64 comp, const char *text) {
  if (*slot != nullptr) return PROPR_SUCCESS;
  *slot = static_cast<T *>(u_allocm(metactx, size));
  if (*slot != nullptr) return PROPR_SUCCESS;
  u_trace(comp, 0, "%s", text);
  return PROPR_ERR_NO_MEMORY;
}
/* The writes of the undo log, for any engine: the write of a page onto
 * every open location, the boot block image, the log metadata page's
 * offset, and the texts of the begin's failed writes. */
struct propr_logio {
  void *handle;
  u64 comp;
  u32 (*write)(void *handle, const u8 *page, u32 offset);
  u8 *bootbuf;
  u32 lsst;
  u_fmt<u32, u32> meta_write_failed; /* (code, offset) */
  u_fmt<u32> boot_write_failed;      /* (code) */
};
/* The begin's writes: `meta` stamped with lsn and opid onto the log metadata
 * page, then the boot block with the log flag set; the failed write's code. */
u32 proprut_log_start(const propr_logio *io, u8 *meta, u32 lsn, u32 opid);
/* `page` stamped as the block at `offset`, with its checksum, written there;
 * `failed` is traced (code, offset) when the write fails. */
u32 proprut_put_stamped(const propr_logio *io, u8 *page, u32 offset, const u_fmt<u32, u32> &failed);
/* A current-format page onto every open location. */
u32 proprut_write_all(void *handle, const u8 *page, u32 offset);
/* The bitmaps of a current-format handle under the shared bodies. */
propr_space proprut_space_of(proprhandle *handle);
/* Data pages 1 to numpage - 1, and covered by a bitmap descriptor. */
bool proprut_data_page_ok(const proprhandle *handle, u32 page);
#endif /* __cplusplus */

#endif /* KRG_STORE_TXN_H */
