/* What the raw block read and write share: naming a block (by key handle or
 * by block number) with its area, and the page reads of the block tools,
 * which change no location state. */
#ifndef KRG_ADMIN_BLOCK_H
#define KRG_ADMIN_BLOCK_H

#include "admin/admin.h"

#ifdef __cplusplus

/* A block named by a caller. */
struct propr_block {
  u32 offset; /* store byte offset */
  u32 blkno;  /* offset / 4096 + 25 */
  bool data;  /* in the data area: `page` is its data page */
  u32 page;
  u16 mask;   /* block types its area accepts */
};

/* The checks both handlers make before touching the store, in order: the
 * size (PROPR_ERR_BUFFER_TOO_SMALL, set to 4096), the location (0 to 4 or
 * PROPR_LOC_ALL, else PROPR_ERR_BAD_ARG), then the addressing flags: a key
 * handle (PROPR_ERR_BAD_KEYHANDLE; its node page past the page count
 * PROPR_ERR_BAD_ARG) or a block number (NULL PROPR_ERR_NULL_ARG; out of
 * range PROPR_ERR_BAD_ARG); neither flag PROPR_ERR_BAD_ARG.  `write` picks
 * the trace texts of the write. */
u32 propr_block_resolve(proprhandle *handle, void *ref, i32 location, u32 *size, u32 flags,
                        bool write, propr_block *out);

/* Reads the page at `offset` for the block tools: location 0 to 4 that slot
 * directly; PROPR_LOC_ALL direct reads of the open slots in slot order, the
 * first copy whose header passes `mask` at its own place, else the first
 * copy read.  No location is marked failed.  PROPR_ERR_STORAGE when no copy
 * could be read. */
u32 propr_block_read(proprhandle *handle, u8 page[4096], u32 offset, u32 location, u16 mask);

/* The caller's security context, as the registry context carries it (NULL
 * without one). */
secctx *propr_block_caller(const prop_ctx *ctx);

/* Whether the block is a data page the bitmaps show free (never for the
 * system area); PROPR_ERR_STORAGE when its bitmap cannot be read. */
u32 propr_block_isfree(proprhandle *handle, const propr_block &b, bool write, bool *isfree);

/* The caller's permission on a key node image: QUERY_KEY to read it, WRITE
 * to overwrite it (`write`).  PROPR_SUCCESS or PROPR_ERR_ACCESS; a name that
 * cannot be looked up is traced and counts as empty. */
u32 propr_block_node_check(proprhandle *handle, secctx *caller, const u8 image[4096], bool write);

#endif /* __cplusplus */

#endif /* KRG_ADMIN_BLOCK_H */
