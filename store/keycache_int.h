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

/* The cached child that position `i` of `elem`'s list names, or NULL after
 * dropping a position that names nothing (as proprch_hash_prune does). */
hashelement *proprch_hash_live_child(proprch_ctx *cache, hashelement *elem, u32 depth, u32 i);

/* Inside a batch: notes the permanent elements of `elem`'s cached subtree,
 * `elem` first, before a removal takes them out.  A name that cannot be
 * noted (no memory) is only lost to the cache. */
void proprch_note_removed(proprch_ctx *cache, hashelement *elem, u32 depth);

/* Ends the batch as far as the cache is concerned: forgets what it took out
 * and stops treating insertions as transient. */
void proprch_end_batch(proprch_ctx *cache);

#endif
