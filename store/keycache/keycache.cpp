/* The key cache: key names to node pages, with the tree of cached keys.
 * The cache lock is shared for lookups and exclusive for every change of a
 * table or a child list; an element's mutex guards its page number. */
#include <cstring>

#include "store/keycache/keycache.h"

namespace {

/* A failed take of the cache lock is traced; the call then answers
 * PROPR_ERR_STORAGE. */
bool lock_failed(proprch_ctx *cache, const u_scoped_lock &lock) {
  if (lock.result() == 0) return false;
  u_trace(cache->proprch_ctx_compid, 0, "proprch: cache lock not taken (%d)", lock.result());
  return true;
}

/* A table that could not be read: not cached for the callers, but never
 * taken by an insertion as room for a new element. */
constexpr u32 kReadFailed = 1;
/* The name could not be split (no memory): nothing is known about it. */
constexpr u32 kSplitFailed = 2;

/* What a removal did to the cache. */
enum class Outcome { kKept, kRemoved, kPurged };

hashtable *table_of(proprch_ctx *cache, u32 depth) {
  return &cache->proprch_ctx_hashtable_array[depth - 1];
}

u32 depth_of(proprch_ctx *cache, const char *name, u32 *depth) {
  return u_split_keyname(name, depth, nullptr, 0, nullptr, 0);
}

/* The element filed under `hashkey`, the hash key of `name`, at `depth`. */
u32 lookup_hashkey(proprch_ctx *cache, const char *name, const char *hashkey, hashelement **out,
                   u32 depth) {
  if (depth > cache->proprch_ctx_hashtable_num) return PROPRCH_NOT_CACHED;
  hashelement *e = nullptr;
  u32 rc = proprch_hash_read(cache, table_of(cache, depth), hashkey, &e);
  if (rc == PROPRCH_NOT_CACHED || rc == PROPR_ERR_BAD_ARG || (rc == 0 && !e)) {
    u_trace(cache->proprch_ctx_compid, 4, "proprch_keycached:Hashkey %s not cached", hashkey);
    return PROPRCH_NOT_CACHED;
  }
  if (rc != 0) return kReadFailed;
  *out = e;
  if (std::strcmp(e->keyname, name) == 0) return 0;
  u_trace(cache->proprch_ctx_compid, 4, "proprch_keycached: Hashkey %s collided, but not cached",
          hashkey);
  return PROPRCH_COLLIDED;
}

/* The page cached in `e`, found for `name` with the cache lock held. */
u32 page_of(proprch_ctx *cache, hashelement *e, const char *name, u32 *page) {
  u_scoped_lock guard(cache->proprch_ctx_sctx, &e->mutex);
  if (!guard.held()) return PROPR_ERR_STORAGE;
  if (!e->addr_cached) {
    u_trace(cache->proprch_ctx_compid, 4, "proprch_get_addr: key [%s] addr not cached", name);
    return PROPRCH_ADDR_NOT_CACHED;
  }
  *page = e->addr;
  return 0;
}

/* The lookup behind every operation. */
u32 lookup(proprch_ctx *cache, const char *name, hashelement **out, u32 depth) {
  *out = nullptr;
  if (!proprch_name_fits(name)) return PROPRCH_NOT_CACHED;
  if (depth == 0) {
    if (depth_of(cache, name, &depth) != 0) return kSplitFailed;
    if (depth == 0) return PROPRCH_NOT_CACHED;
  }
  if (depth > cache->proprch_ctx_hashtable_num) return PROPRCH_NOT_CACHED;
  char hashkey[PROPRCH_HASHKEY_SIZE];
  if (proprch_hash_get_hashkey(cache, name, hashkey) != 0) return kSplitFailed;
  return lookup_hashkey(cache, name, hashkey, out, depth);
}

/* Empties the position of the child filed under `hashkey` in `parent`'s
 * list: the noted position when it holds that key, and any other position
 * that still does. */
void unlink_child(proprch_ctx *cache, hashelement *parent, const char *hashkey, u32 index,
                  const char *name) {
  bool found = false;
  for (u32 i = 0; parent->cached_subkey_list && i < parent->cached_max_subkey; i++) {
    const char *s = parent->cached_subkey_list[i];
    if (s && std::strcmp(s, hashkey) == 0) {
      proprch_hash_drop_child(cache, parent, i);
      found = true;
    }
  }
  if (!found && index != PROPRCH_UNSET)
    u_trace(cache->proprch_ctx_compid, 1,
            "proprch_delete:2:Deleted [%s] from cache. Parent ptr was incorrect", name);
}

/* Last resort when a change could not be completed or undone: an empty
 * cache is always right, a stale entry never is. */
void purge(proprch_ctx *cache) {
  u_trace(cache->proprch_ctx_compid, 0, "proprch: dropping every cached key");
  for (u32 d = 1; d <= cache->proprch_ctx_hashtable_num; d++) {
    hashtable *t = table_of(cache, d);
    if (proprch_hash_terminate(cache, t) == 0 && proprch_hash_init(cache, t, d) != 0)
      t->hashtable = nullptr; /* re-created by the next insertion at this depth */
  }
}

/* Removes `e`, filed in the table of `depth`, with its cached subtree (or
 * alone, refusing with 10 while it has cached children), then unlinks it
 * from its parent.  Every deletion and every eviction goes through here, so
 * a removed key never stays named in its parent's list.  When the removal
 * cannot be finished, the whole cache is dropped (*out tells which). */
u32 remove_element(proprch_ctx *cache, hashelement *e, u32 depth, bool recurse, u32 flags,
                   Outcome *out) {
  *out = Outcome::kKept;
  char hashkey[PROPRCH_HASHKEY_SIZE] = {}, name[PROPRCH_PREFIX_SIZE] = {};
  char subkey[PROPRCH_SUBKEY_SIZE], prefix[PROPRCH_PREFIX_SIZE];
  std::strncpy(hashkey, e->hashkey, sizeof hashkey - 1);
  std::strncpy(name, e->keyname, sizeof name - 1);
  u32 split_depth = 0;
  if (u_get_keydepth(cache->proprch_ctx_metactx, name, &split_depth, subkey, sizeof subkey, prefix,
                     sizeof prefix) != 0) {
    u_trace(cache->proprch_ctx_compid, 0,
            "proprch_delete: prou_get_keydepth returned with failure %d", 1);
    purge(cache);
    *out = Outcome::kPurged;
    return PROPR_ERR_STORAGE;
  }
  u32 parent_index = e->parent_index;
  if (!recurse) {
    if (u32 n = proprch_hash_prune(cache, e, depth); n > 0) {
      u_trace(cache->proprch_ctx_compid, 1,
              "proprch_delete:trying to delete a key in cache that has children keyname = [%s] "
              "num subkeys [%d]",
              name, n);
      return PROPR_ERR_KEY_NOT_EMPTY;
    }
  }
  /* The store may yet undo the batch; its rollback then brings these back. */
  if (flags & PROPR_FLAG_IN_BATCH) proprch_note_removed(cache, e, depth);
  u32 rc = recurse ? proprch_hash_traverse_delete(cache, e, depth, flags)
                   : proprch_hash_delete(cache, table_of(cache, depth), hashkey);
  if (rc != 0) {
    /* A key the store deleted must not stay behind, nor part of its subtree. */
    purge(cache);
    *out = Outcome::kPurged;
    return PROPR_ERR_STORAGE;
  }
  *out = Outcome::kRemoved;
  if (depth <= 1) return 0;
  hashelement *parent = nullptr;
  rc = lookup(cache, prefix, &parent, depth - 1);
  if (rc == kSplitFailed || rc == kReadFailed) {
    /* The parent may still list the removed key: drop everything. */
    purge(cache);
    *out = Outcome::kPurged;
    return PROPR_ERR_STORAGE;
  }
  if (rc != 0) {
    u_trace(cache->proprch_ctx_compid, 1,
            "proprch_delete:1:Deleted [%s] from cache.When trying to remove parent pointer, "
            "noticed that parent [%s] elem isn't cached",
            name, prefix);
    return PROPR_ERR_STORAGE;
  }
  unlink_child(cache, parent, hashkey, parent_index, name);
  return 0;
}

}  // namespace

u32 proprch_init(proprch_ctx **out, void *metactx, void *sctx, proprhandle *handle) {
  if (!out) return PROPR_ERR_STORAGE;
  *out = nullptr;
  auto *cache = static_cast<proprch_ctx *>(u_allocm(metactx, sizeof(proprch_ctx)));
  if (!cache) {
    u_trace(0, 0, "proprch_init: Failed to allocate the memory for cache context");
    return PROPR_ERR_NO_MEMORY;
  }
  cache->proprch_ctx_compid =
      clsdcompreg("KRG cache component", PROPRCH_TRACE_COMP, 1024, 1, 1, 0, 0);
  if (cache->proprch_ctx_compid == 0)
    u_trace(0, 0, "proprch_init: Unable to register comp [%s] in clsd.", PROPRCH_TRACE_COMP);
  cache->proprch_ctx_metactx = metactx;
  cache->proprch_ctx_sctx = sctx;
  if (SltsPrInit(sctx, &cache->proprch_ctx_rwlock) != 0) {
    u_freem(metactx, cache);
    return PROPR_ERR_STORAGE;
  }
  for (u32 d = 1; d <= 5; d++) {
    if (proprch_hash_init(cache, table_of(cache, d), d) != 0) {
      for (u32 k = 1; k < d; k++) proprch_hash_terminate(cache, table_of(cache, k));
      SltsPrDestroy(sctx, &cache->proprch_ctx_rwlock);
      u_freem(metactx, cache);
      return PROPR_ERR_STORAGE;
    }
    cache->proprch_ctx_hashtable_num = d;
  }
  u_trace(cache->proprch_ctx_compid, 2, "proprch_init: Initialized first 5 hashtables");
  cache->proprch_ctx_proprhandle = handle;
  *out = cache;
  return 0;
}

u32 proprch_keycached(proprch_ctx *cache, const char *name, hashelement **out, u32 depth) {
  hashelement *dummy = nullptr;
  hashelement **dst = out ? out : &dummy;
  *dst = nullptr;
  if (!cache || !name || !*name) {
    u_trace(cache ? cache->proprch_ctx_compid : 0, 0, "proprch_keycached: THE KEY IS EMPTY");
    return PROPR_ERR_STORAGE;
  }
  u32 rc = lookup(cache, name, dst, depth);
  if (rc == kReadFailed) return PROPRCH_NOT_CACHED;
  return rc == kSplitFailed ? (depth == 0 ? u32{PROPRCH_NOT_CACHED} : 26u) : rc;
}

u32 proprch_get_addr(proprch_ctx *cache, const char *name, u32 *page, u32 depth, u32 flags) {
  if (!cache || !name || !*name || !page) {
    u_trace(cache ? cache->proprch_ctx_compid : 0, 0, "proprch_get_value: EMPTY or NULL keyname.");
    return PROPR_ERR_STORAGE;
  }
  u_trace(cache->proprch_ctx_compid, 4, "proprch_get_addr: key [%s] depth [%d] flags [0x%x]", name,
          depth, flags);
  u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, false);
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  hashelement *e = nullptr;
  const u32 found = lookup(cache, name, &e, depth);
  // A name that could not be split for want of memory says nothing of the
  // key: reported as not cached, a caller would take the key for gone.
  if (found == kSplitFailed) return PROPR_ERR_NO_MEMORY;
  if (found != 0) return PROPRCH_NOT_CACHED;
  return page_of(cache, e, name, page);
}

namespace {

/* proprch_insert with the cache lock held exclusively; `*out` is then the
 * key's element, made now or cached before.  Walks from the key
 * up, splitting each level's name once and looking it up once, and stops at
 * the first cached ancestor: every removal takes a key's cached subtree
 * with it (or refuses while it has cached children), so a cached key's
 * ancestors are all cached. */
u32 insert_locked(proprch_ctx *cache, const char *name, u32 flags, hashelement **out) {
  u64 comp = cache->proprch_ctx_compid;
  *out = nullptr;
  char w[PROPRCH_PREFIX_SIZE] = {};
  std::strncpy(w, name, sizeof w - 1);
  char subkey[PROPRCH_SUBKEY_SIZE], prefix[PROPRCH_PREFIX_SIZE];
  u32 depth = 0;
  if (u_split_keyname(w, &depth, subkey, sizeof subkey, prefix, sizeof prefix) != 0 ||
      depth == 0 || depth > PROPRCH_HASHTABLE_MAX)
    return PROPR_ERR_STORAGE;
  while (cache->proprch_ctx_hashtable_num < depth) {
    u32 d = cache->proprch_ctx_hashtable_num + 1;
    if (proprch_hash_init(cache, table_of(cache, d), d) != 0) return PROPR_ERR_STORAGE;
    cache->proprch_ctx_hashtable_num = d;
  }
  for (u32 d = 1; d <= depth; d++)
    if (!table_of(cache, d)->hashtable && proprch_hash_init(cache, table_of(cache, d), d) != 0)
      return PROPR_ERR_STORAGE;

  hashelement *prev = nullptr; /* the element created at the level below */
  hashelement *top = nullptr;  /* highest element this insertion created */
  u32 top_depth = 0;
  bool ok = true;
  for (u32 d = depth;;) {
    char hashkey[PROPRCH_HASHKEY_SIZE];
    proprch_hash_form_hashkey(cache, subkey, prefix, hashkey);
    hashelement *cur = nullptr;
    u32 rc = lookup_hashkey(cache, w, hashkey, &cur, d);
    if (rc == 0 && !prev) {
      u_trace(comp, 4, "proprch_insert: Key is already cached");
      *out = cur;
      return PROPRCH_ALREADY_CACHED;
    }
    if (rc == PROPRCH_COLLIDED) {
      u_trace(comp, 2,
              "proprch_insert: Collided with key %s, hashkey %s\n Evicting recursively to make "
              "space",
              cur->keyname, hashkey);
      Outcome outcome;
      remove_element(cache, cur, d, true, flags, &outcome);
      if (outcome == Outcome::kPurged) return PROPR_ERR_STORAGE; /* nothing of this insertion is left */
      if (outcome == Outcome::kKept) {
        ok = false;
        break;
      }
      cur = nullptr;
      rc = PROPRCH_NOT_CACHED;
    }
    if (rc == 0) {
      /* The first cached ancestor: it lists the level below, and the rest
       * of the path is cached already. */
      u32 q = 0;
      ok = proprch_hash_update_hashelement(cache, cur, prev->hashkey, &q) == 0;
      if (ok) prev->parent_index = q;
      break;
    }
    if (rc != PROPRCH_NOT_CACHED ||
        proprch_hash_new_hashelement(cache, w, prev, &cur, hashkey, d, flags) != 0) {
      ok = false;
      break;
    }
    if (proprch_hash_insert(cache, table_of(cache, d), hashkey, cur, d) != 0) {
      u_trace(comp, 2, "proprch_insert: Key %s with hashkey %s insert failed", w, hashkey);
      proprch_hash_destfunc(cache, hashkey, cur);
      ok = false;
      break;
    }
    u_trace(comp, 4, "proprch_insert: Key %s with hashkey %s inserted successfully", w, hashkey);
    if (prev) prev->parent_index = 0;
    if (!prev) *out = cur;
    top = cur;
    top_depth = d;
    prev = cur;
    if (d == 1) break;
    std::memcpy(w, prefix, sizeof w);
    if (u_split_keyname(w, &d, subkey, sizeof subkey, prefix, sizeof prefix) != 0 || d == 0 ||
        d > depth) {
      ok = false;
      break;
    }
  }
  if (ok) return 0;
  *out = nullptr;
  /* A half-made path would leave keys cached without their parents, out of
   * reach of a later subtree deletion: take back what this insertion made. */
  if (top) {
    Outcome outcome;
    if (remove_element(cache, top, top_depth, true, flags, &outcome) != 0 &&
        outcome == Outcome::kKept)
      purge(cache);
  }
  return PROPR_ERR_STORAGE;
}

/* Puts back, as permanent entries, what the rolled-back batch took out: the
 * store holds these keys at these pages again.  A key that cannot be put
 * back stays uncached, which its operations answer with 4. */
void restore_removed(proprch_ctx *cache) {
  for (u32 depth = 1; depth <= PROPRCH_HASHTABLE_MAX; depth++) {
    for (u32 i = 0; i < cache->proprch_ctx_removed_num; i++) {
      const proprch_removed &r = cache->proprch_ctx_removed[i];
      if (r.depth != depth) continue;
      hashelement *e = nullptr;
      u32 rc = insert_locked(cache, r.keyname, 0, &e);
      if (rc != 0 && rc != PROPRCH_ALREADY_CACHED) continue;
      u_scoped_lock guard(cache->proprch_ctx_sctx, &e->mutex);
      if (!guard.held() || !r.addr_cached) continue;
      e->addr = r.addr;
      e->addr_cached = 1;
    }
  }
}

/* Removes every transient element: the rollback's half of the cache. */
u32 drop_transient(proprch_ctx *cache) {
  u64 comp = cache->proprch_ctx_compid;
  void *mc = cache->proprch_ctx_metactx;
  u32 cap = 10;
  auto **list = static_cast<char **>(u_allocm(mc, cap * sizeof(char *)));
  if (!list) {
    u_trace(comp, 0, "proprch_delete_transient: Error allocating mem for tlist of size [%d]", cap);
    purge(cache);
    return PROPR_ERR_NO_MEMORY;
  }
  u32 result = 0;
  for (u32 d = 1; d <= cache->proprch_ctx_hashtable_num && result == 0; d++) {
    u_trace(comp, 4, "proprch_delete_transient: Call proprch_hash_transient ht depth %d", d);
    std::memset(list, 0, cap * sizeof(char *));
    u32 n = cap;
    u32 rc = proprch_hash_transient(cache, table_of(cache, d), list, &n);
    if (rc == PROPR_ERR_NO_MEMORY) {
      u_freem(mc, list);
      cap = n;
      list = static_cast<char **>(u_allocm(mc, cap * sizeof(char *)));
      if (!list) {
        u_trace(comp, 0, "proprch_delete_transient: Error allocating mem for tlist of size [%d]",
                cap);
        result = PROPR_ERR_NO_MEMORY;
        break;
      }
      n = cap;
      rc = proprch_hash_transient(cache, table_of(cache, d), list, &n);
    }
    if (rc != 0) {
      u_trace(comp, 0, "proprch_delete_transient: Error [%d] retrieving transient list", rc);
      result = rc;
      break;
    }
    for (u32 i = 0; i < n && i < cap; i++) {
      /* The listed text belongs to the element the deletion releases. */
      char copy[PROPRCH_PREFIX_SIZE] = {};
      std::strncpy(copy, list[i], sizeof copy - 1);
      if (u32 del = proprch_delete(cache, copy, 1, d, PROPR_FLAG_LOCK_HELD); del != 0) {
        u_trace(comp, 0, "proprch_delete_transient: Error [%d] deleting transient entry [%s]", del,
                copy);
        result = PROPR_ERR_STORAGE;
        break;
      }
    }
  }
  if (list) u_freem(mc, list);
  /* Entries of a rolled-back batch must not outlive it. */
  if (result != 0) purge(cache);
  return result;
}

}  // namespace

namespace {

/* proprch_insert's body: takes the cache lock exclusively into `lock`. */
u32 insert_with_lock(proprch_ctx *cache, const char *name, u32 flags, u_scoped_lock &lock,
                     hashelement **out) {
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  /* Inside a batch even a key the caller takes for committed may be the
   * batch's own (made or moved by an earlier step): only the commit makes
   * it permanent, so a rollback never keeps it. */
  if (flags & PROPR_FLAG_IN_BATCH) cache->proprch_ctx_in_batch = 1;
  if (cache->proprch_ctx_in_batch) flags |= PROPR_FLAG_IN_BATCH;
  return insert_locked(cache, name, flags, out);
}

// What every insertion begins with (its trace, the name's fit, the cache lock), the insertion,
// then `under_lock` with its result and the key's element, the lock still held.
template <class F>
u32 insert_entry(proprch_ctx *cache, const char *name, u32 flags, F &&under_lock) {
  u_trace(cache->proprch_ctx_compid, 4, "proprch_insert: key [%s] flags [0x%x]", name, flags);
  if (!proprch_name_fits(name)) return PROPRCH_NOT_CACHED;
  u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, true);
  hashelement *e = nullptr;
  const u32 rc = insert_with_lock(cache, name, flags, lock, &e);
  return under_lock(rc, e);
}

}  // namespace

u32 proprch_insert(proprch_ctx *cache, const char *name, u32 flags) {
  if (!cache || !name || !*name) {
    u_trace(cache ? cache->proprch_ctx_compid : 0, 0, "proprch_insert: EMPTY or NULL keyname.");
    return PROPR_ERR_STORAGE;
  }
  return insert_entry(cache, name, flags, [](u32 rc, hashelement *) { return rc; });
}

u32 proprch_set_addr(proprch_ctx *cache, const char *name, u32 page, u32 depth, u32 flags) {
  if (!cache || !name || !*name) {
    u_trace(cache ? cache->proprch_ctx_compid : 0, 0, "proprch_set_addr: EMPTY or NULL keyname.");
    return PROPR_ERR_STORAGE;
  }
  // The insertion and the page under one take of the cache lock: the
  // insertion hands back the key's element.
  return insert_entry(cache, name, flags, [&](u32 rc, hashelement *e) -> u32 {
    if (rc != 0 && rc != PROPRCH_ALREADY_CACHED) return rc;
    if (!e || (depth != 0 && depth != e->depth)) return PROPR_ERR_STORAGE;
    u_scoped_lock guard(cache->proprch_ctx_sctx, &e->mutex);
    if (!guard.held()) return PROPR_ERR_STORAGE;
    u_trace(cache->proprch_ctx_compid, 4,
            "proprch_set_addr: The earlier values: tnodeaddr cached [%d] tnodeaddr [%d]",
            e->addr_cached, e->addr);
    e->addr = page;
    e->addr_cached = 1;
    return 0u;
  });
}

u32 proprch_delete(proprch_ctx *cache, const char *name, u32 recurse, u32 depth, u32 flags) {
  if (!cache || !name || !*name) {
    u_trace(cache ? cache->proprch_ctx_compid : 0, 0, "proprch_delete: EMPTY or NULL keyname.");
    return PROPR_ERR_STORAGE;
  }
  u64 comp = cache->proprch_ctx_compid;
  u_trace(comp, 4, "proprch_delete: key [%s] recurse [%d] depth [%d] flags [0x%x]", name, recurse,
          depth, flags);
  u_scoped_lock lock(cache->proprch_ctx_sctx,
                     (flags & PROPR_FLAG_LOCK_HELD) ? nullptr : &cache->proprch_ctx_rwlock, true);
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  if (flags & PROPR_FLAG_IN_BATCH) cache->proprch_ctx_in_batch = 1;
  hashelement *e = nullptr;
  u32 rc = lookup(cache, name, &e, depth);
  u32 computed = 0;
  if (rc == kSplitFailed || (rc == 0 && depth_of(cache, name, &computed) != 0)) {
    /* The store has deleted the key; a cache that cannot tell whether it
     * holds it must not keep it. */
    u_trace(comp, 0, "proprch_delete: prou_get_keydepth returned with failure %d", 1);
    purge(cache);
    return PROPR_ERR_STORAGE;
  }
  if (rc != 0) return PROPRCH_NOT_CACHED;
  if (depth != 0 && depth != computed)
    u_trace(comp, 1,
            "proprch_delete: depth [%d] passed for key [%s] is not same as calculated [%d]", depth,
            name, computed);
  /* The element sits in the table it was found in. */
  Outcome outcome;
  return remove_element(cache, e, depth ? depth : computed, recurse != 0, flags, &outcome);
}

u32 proprch_make_permanent(proprch_ctx *cache, u32 flags) {
  if (!cache) return PROPR_ERR_STORAGE;
  u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, true);
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  proprch_end_batch(cache);
  // Only a batch makes transient entries; without one the walk over every
  // cached key would find nothing, at a cost that grows with the cache.
  if (__atomic_load_n(&cache->proprch_ctx_transient, __ATOMIC_RELAXED) == 0) return 0;
  for (u32 d = 1; d <= cache->proprch_ctx_hashtable_num; d++)
    if (u32 rc = proprch_hash_permanent(cache, table_of(cache, d)); rc != 0) return rc;
  __atomic_store_n(&cache->proprch_ctx_transient, 0, __ATOMIC_RELAXED);
  return 0;
}

u32 proprch_delete_transient(proprch_ctx *cache, u32 flags) {
  if (!cache) return PROPR_ERR_STORAGE;
  u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, true);
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  /* The batch is over: the deletions below must neither be noted nor be
   * undone later. */
  cache->proprch_ctx_in_batch = 0;
  const u32 result = drop_transient(cache);
  restore_removed(cache);
  proprch_end_batch(cache);
  return result;
}

u32 proprch_drop_removed(proprch_ctx *cache, u32 flags) {
  if (!cache) return PROPR_ERR_STORAGE;
  u_trace(cache->proprch_ctx_compid, 4, "proprch_drop_removed: flags [0x%x]", flags);
  u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, true);
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  proprch_end_batch(cache);
  return 0;
}

u32 proprch_terminate(proprch_ctx *cache) {
  if (!cache) return PROPR_ERR_STORAGE;
  void *sctx = cache->proprch_ctx_sctx;
  {
    u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, true);
    proprch_end_batch(cache);
    for (u32 d = 1; cache->proprch_ctx_hashtable_num > 0; d++) {
      proprch_hash_terminate(cache, table_of(cache, d));
      cache->proprch_ctx_hashtable_num--;
    }
  }
  SltsPrDestroy(sctx, &cache->proprch_ctx_rwlock);
  cache->proprch_ctx_sctx = nullptr;
  u_freem(cache->proprch_ctx_metactx, cache);
  return 0;
}

u32 proprut_get_cached_addrs(proprhandle *handle, const char *name, u32 *page, u32 *parent_page) {
  u32 dummy_page = 0, dummy_parent = 0;
  u32 *p = page ? page : &dummy_page, *pp = parent_page ? parent_page : &dummy_parent;
  *p = *pp = 0;
  if (!handle || !handle->proprhandle_proprch_ctx || !name || !proprch_name_fits(name)) return PROPR_ERR_STORAGE;
  proprch_ctx *cache = handle->proprhandle_proprch_ctx;
  // Both lookups under one take of the cache lock, each name split once.
  char subkey[PROPRCH_SUBKEY_SIZE], prefix[PROPRCH_PREFIX_SIZE];
  u32 depth = 0;
  if (u_split_keyname(name, &depth, subkey, sizeof subkey, prefix, sizeof prefix) != 0 ||
      depth == 0)
    return PROPR_ERR_STORAGE;
  u_trace(cache->proprch_ctx_compid, 4, "proprch_get_addr: key [%s] depth [%d] flags [0x%x]", name,
          depth, 0);
  u_scoped_lock lock(cache->proprch_ctx_sctx, &cache->proprch_ctx_rwlock, false);
  if (lock_failed(cache, lock)) return PROPR_ERR_STORAGE;
  char hashkey[PROPRCH_HASHKEY_SIZE];
  proprch_hash_form_hashkey(cache, subkey, prefix, hashkey);
  hashelement *e = nullptr;
  if (lookup_hashkey(cache, name, hashkey, &e, depth) != 0 || page_of(cache, e, name, p) != 0) {
    *p = 0;
    return PROPR_ERR_STORAGE;
  }
  if (depth <= 1) return 0;
  u_trace(cache->proprch_ctx_compid, 4, "proprch_get_addr: key [%s] depth [%d] flags [0x%x]", prefix,
          depth - 1, 0);
  char parent_subkey[PROPRCH_SUBKEY_SIZE], parent_prefix[PROPRCH_PREFIX_SIZE];
  u32 parent_depth = 0;
  if (u_split_keyname(prefix, &parent_depth, parent_subkey, sizeof parent_subkey, parent_prefix,
                      sizeof parent_prefix) == 0) {
    proprch_hash_form_hashkey(cache, parent_subkey, parent_prefix, hashkey);
    if (lookup_hashkey(cache, prefix, hashkey, &e, depth - 1) == 0 &&
        page_of(cache, e, prefix, pp) == 0)
      return 0;
  }
  *p = *pp = 0;
  return PROPR_ERR_STORAGE;
}
