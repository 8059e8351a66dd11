/* Key cache: the node page of every key opened, created or moved, by depth
 * (1 to 128), with the subkeys known under each key.  Entries made inside a
 * batch are transient until the commit makes them permanent or the rollback
 * drops them.  In memory only; depends on the base and the page formats.
 * Answers PROPRCH_NOT_CACHED when a name is not cached; any other failure is
 * PROPR_ERR_STORAGE, PROPR_ERR_NO_MEMORY or PROPR_ERR_BAD_ARG. */
#ifndef KRG_STORE_KEYCACHE_H
#define KRG_STORE_KEYCACHE_H

#include "store/page/page.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keys are cached down to this depth; one table per depth. */
#define PROPRCH_HASHTABLE_MAX 128u
/* Buffer of a formed hash key: component (255) + "_@@" + 10 digits + NUL fit. */
#define PROPRCH_HASHKEY_SIZE 274u
#define PROPRCH_SUBKEY_SIZE PROPR_COMP_SIZE /* last component and its NUL */
#define PROPRCH_PREFIX_SIZE 1024u /* parent path and its NUL */
#define PROPRCH_UNSET 0xFFFFFFFFu
#define PROPRCH_TRACE_COMP "KRGCAC"

enum {
  PROPRCH_NOT_CACHED = 141,
  PROPRCH_ALREADY_CACHED = 142,
  PROPRCH_COLLIDED = 143,
  PROPRCH_ADDR_NOT_CACHED = 144
};
enum { PROPRCH_PERMANENT = 1, PROPRCH_TRANSIENT = 2 };

/* One cached key, filed under `hashkey` in the table of its depth.  Children
 * are named by their hash keys in the next depth's table, not by pointers. */
typedef struct hashelement {
  char *keyname;
  char *hashkey;
  u32 depth;
  sltsmx mutex; /* guards addr_cached and addr between shared-lock holders */
  u32 state;
  u32 addr_cached;
  u32 addr;
  u32 parent_index;
  char **cached_subkey_list;
  u32 cached_num_subkey;
  u32 cached_max_subkey;
  u32 cached_first_free_subkey;
} hashelement;

/* The table of one depth; the counters are informational. */
typedef struct hashtable {
  LhtStr *hashtable;
  u32 hashkey_num;
  u32 hashkey_num_max;
  u32 hashkey_num_lwm;
  u32 hashkey_num_hwm;
} hashtable;

/* A permanent element that a batch took out, kept until the batch ends so
 * that its rollback can put the key back where the store has it again. */
typedef struct proprch_removed {
  char *keyname;
  u32 depth;
  u32 addr_cached;
  u32 addr;
} proprch_removed;

typedef struct proprch_ctx {
  void *proprch_ctx_metactx;
  hashtable proprch_ctx_hashtable_array[PROPRCH_HASHTABLE_MAX];
  u32 proprch_ctx_hashtable_num;
  void *proprch_ctx_sctx;
  sltsrw proprch_ctx_rwlock;
  struct proprhandle *proprch_ctx_proprhandle;
  u64 proprch_ctx_compid;
  u32 proprch_ctx_transient; /* transient entries made since the last commit (at least) */
  /* A batch has reached the cache since the last commit or rollback: what is
   * inserted now is transient, whatever the caller's flags. */
  u32 proprch_ctx_in_batch;
  /* What the open batch took out. */
  proprch_removed *proprch_ctx_removed;
  u32 proprch_ctx_removed_num;
  u32 proprch_ctx_removed_max;
} proprch_ctx;

/* Table layer: no locking; the caller holds the cache lock as needed. */
/* Slot of a hash key in a table of `nslots` slots (the tables' slot function). */
u32 proprch_hash_func(const char *key, u32 nslots);
u32 proprch_hash_size(proprch_ctx *cache, u32 depth, u32 *size, u32 *max);
u32 proprch_hash_init(proprch_ctx *cache, hashtable *table, u32 depth);
u32 proprch_hash_get_hashkey(proprch_ctx *cache, const char *keyname, char *hashkey);
u32 proprch_hash_gettail(proprch_ctx *cache, const char *prefix, char *tail);
/* The hash key of a name split into its last component and its parent path. */
void proprch_hash_form_hashkey(proprch_ctx *cache, const char *subkey, const char *prefix,
                               char *hashkey);
/* A new element for `keyname`, filed under `hashkey` (its own), listing `child`. */
u32 proprch_hash_new_hashelement(proprch_ctx *cache, const char *keyname, hashelement *child,
                                 hashelement **out, const char *hashkey, u32 depth, u32 flags);
u32 proprch_hash_update_hashelement(proprch_ctx *cache, hashelement *elem,
                                    const char *child_hashkey, u32 *position);
u32 proprch_hash_read(proprch_ctx *cache, hashtable *table, const char *hashkey,
                      hashelement **out);
u32 proprch_hash_insert(proprch_ctx *cache, hashtable *table, const char *hashkey,
                        hashelement *elem, u32 depth);
u32 proprch_hash_delete(proprch_ctx *cache, hashtable *table, const char *hashkey);
u32 proprch_hash_destfunc(proprch_ctx *cache, const char *key, hashelement *elem);
u32 proprch_hash_traverse_delete(proprch_ctx *cache, hashelement *elem, u32 depth, u32 flags);
u32 proprch_hash_terminate(proprch_ctx *cache, hashtable *table);
u32 proprch_hash_permanent(proprch_ctx *cache, hashtable *table);
u32 proprch_hash_transient(proprch_ctx *cache, hashtable *table, char **list, u32 *count);
u32 proprch_dump_hashelement(proprch_ctx *cache, u64 comp, const hashelement *elem);
u32 proprch_dump_hashtable(proprch_ctx *cache, u64 comp, const hashtable *table);

/* Cache operations; depth 0 means "compute it from the name". */
u32 proprch_init(proprch_ctx **out, void *metactx, void *sctx, struct proprhandle *handle);
u32 proprch_keycached(proprch_ctx *cache, const char *name, hashelement **out, u32 depth);
u32 proprch_get_addr(proprch_ctx *cache, const char *name, u32 *page, u32 depth, u32 flags);
u32 proprch_insert(proprch_ctx *cache, const char *name, u32 flags);
u32 proprch_set_addr(proprch_ctx *cache, const char *name, u32 page, u32 depth, u32 flags);
u32 proprch_delete(proprch_ctx *cache, const char *name, u32 recurse, u32 depth, u32 flags);
u32 proprch_make_permanent(proprch_ctx *cache, u32 flags);
u32 proprch_delete_transient(proprch_ctx *cache, u32 flags);
/* Called at the commit point, before the write that may make the operation
 * durable: from there on a rollback must not put back what a batch took
 * out, as its keys may be gone for good. */
u32 proprch_drop_removed(proprch_ctx *cache, u32 flags);
u32 proprch_terminate(proprch_ctx *cache);
u32 proprch_dump_ctx(proprch_ctx *cache);
/* The key's and its parent's node pages (parent 0 at depth 1); PROPR_ERR_STORAGE unless
 * both are cached with their pages. */
u32 proprut_get_cached_addrs(struct proprhandle *handle, const char *name, u32 *page,
                             u32 *parent_page);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Shared by the key cache's table layer and its operations. */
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
#endif /* __cplusplus */

#endif /* KRG_STORE_KEYCACHE_H */
