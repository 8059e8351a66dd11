/* Helpers shared by the key cache's table layer and its operations. */
#ifndef KRG_KEYCACHE_INT_H
#define KRG_KEYCACHE_INT_H

#include "store/store.h"

/* A name the cache can split without overrunning its working buffers: at
 * most 1023 characters, no component above 255. */
bool proprch_name_fits(const char *name);

/* Drops from `elem`'s child list every position that no longer names a
 * cached child of `elem` (empty, gone, or another key's element under the
 * same hash key); returns the children that remain. */
u32 proprch_hash_prune(proprch_ctx *cache, hashelement *elem, u32 depth);

/* Empties position `i` of `elem`'s child list. */
void proprch_hash_drop_child(proprch_ctx *cache, hashelement *elem, u32 i);

#endif
