/* Per-depth hash tables of the key cache and the elements filed in them.
 * Nothing here locks: the cache operations hold the cache lock. */
#include <charconv>
#include <cstring>
#include <string_view>

#include "store/keycache/keycache.h"

namespace {

// Child lists start with this many positions and grow by the same amount.
constexpr u32 kListStep = 10;
// Seeds the hash of a parent path that becomes part of a hash key; kSlotSeed below serves the
// separate hash that picks a table slot.
constexpr u32 kPathSeed = 0x4903193D;
constexpr u32 kSlotSeed = 0x3E6B2FCF;

// Accepts a null cache because several functions here trace before, or without, checking theirs.
u64 comp(const proprch_ctx *cache) {
  return cache ? cache->proprch_ctx_compid : 0;
}

// The copy comes from the cache's memory context and belongs to the element it is stored in;
// free_element or proprch_hash_drop_child releases it. NULL means no memory.
char *dup_text(proprch_ctx *cache, const char *text) {
  size_t n = std::strlen(text);
  auto *copy = static_cast<char *>(u_allocm(cache->proprch_ctx_metactx, n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

/* Releases what a (possibly half-built) element holds, then the element. */
void free_element(proprch_ctx *cache, hashelement *e, bool mutex_ready) {
  // A half-built element may have fields that were never assigned. They are read here all the
  // same, so this depends on u_allocm having returned zeroed memory.
  void *mc = cache->proprch_ctx_metactx;
  if (e->cached_subkey_list) {
    // Covers the whole capacity, since holes can lie between used positions.
    for (u32 i = 0; i < e->cached_max_subkey; i++) {
      if (!e->cached_subkey_list[i]) continue;
      u_trace(comp(cache), 4, "proprch_hash_destfunc: Key [%s] deallocating child hashkey [%s]",
              e->keyname ? e->keyname : "(null)", e->cached_subkey_list[i]);
      u_freem(mc, e->cached_subkey_list[i]);
    }
    u_freem(mc, e->cached_subkey_list);
  }
  // The name goes after the child list because the trace in the loop above still prints it.
  if (e->keyname) u_freem(mc, e->keyname);
  if (e->hashkey) u_freem(mc, e->hashkey);
  // The mutex lives inside the element, so it is destroyed before the element's memory is freed,
  // and only if its initialisation succeeded.
  if (mutex_ready) sltsmxd(cache->proprch_ctx_sctx, &e->mutex);
  u_freem(mc, e);
}

/* `child` is filed directly below `parent`: parent's name, ".", and one
 * component.  A substring test would take unrelated keys for children. */
bool is_child_name(std::string_view parent, std::string_view child) {
  // The length test comes first so that child[parent.size()] is a valid index and at least one
  // character follows the dot. For parent "a.b", "a.b.c" passes, while "a.bc" fails because the
  // character after the prefix is not a dot.
  if (child.size() <= parent.size() + 1 || child.substr(0, parent.size()) != parent ||
      child[parent.size()] != '.')
    return false;
  // One more dot means a deeper descendant: "a.b.c.d" is not directly below "a.b".
  return child.substr(parent.size() + 1).find('.') == std::string_view::npos;
}

}  // namespace

/* Classifies position i of e's list: the live child element, or NULL after
 * dropping a position that leads nowhere or to another key. */
hashelement *proprch_hash_live_child(proprch_ctx *cache, hashelement *e, u32 depth, u32 i) {
  // `depth` is the depth of `e` itself. `s` points into the list, so it is dead once the position
  // is dropped, which is why each trace below comes before its drop.
  const char *s = e->cached_subkey_list[i];
  if (!s) return nullptr;
  // A formed hash key has at least its "_@@" tail, so an empty string cannot name an element.
  if (!*s) {
    u_trace(comp(cache), 1,
            "proprch_hash_t_del:2: Child subkey for index [%d] empty in element with keyname [%s]",
            i, e->keyname);
    proprch_hash_drop_child(cache, e, i);
    return nullptr;
  }
  hashelement *child = nullptr;
  u32 rc = PROPRCH_NOT_CACHED;
  // Depths count from 1 and the array from 0, so array[depth] is the table one level below `e`:
  // children of a depth 2 key are in array[2], the depth 3 table. An element at the deepest level
  // has no such table, and its entries are treated as not cached.
  if (depth < cache->proprch_ctx_hashtable_num && depth < PROPRCH_HASHTABLE_MAX)
    rc = proprch_hash_read(cache, &cache->proprch_ctx_hashtable_array[depth], s, &child);
  if (rc != 0 || !child) {
    u_trace(comp(cache), 1,
            "proprch_hash_t_del:2: Child subkey [%s] index [%d] not cached. Parent keyname [%s].",
            s, i, e->keyname);
    proprch_hash_drop_child(cache, e, i);
    return nullptr;
  }
  // A hash key holds the last component and only a 31-bit hash of the parent path, so equal
  // components under two different parents can share one. Comparing full names keeps a caller from
  // descending into, or deleting, another key's subtree.
  if (!is_child_name(e->keyname, child->keyname)) {
    u_trace(comp(cache), 2,
            "proprch_hash_t_del:3: Child subkey [%s] index [%d] collided Cached child element "
            "keyname [%s] Parent keyname [%s].",
            s, i, child->keyname, e->keyname);
    proprch_hash_drop_child(cache, e, i);
    return nullptr;
  }
  // The element still belongs to its table; the pointer is good only until that entry is deleted.
  return child;
}

u32 proprch_hash_func(const char *key, u32 nslots) {
  // Only the low 16 bits of the hash pick the slot: a hash of 0x0003002B gives 0x2B, which is 43,
  // and with 40 slots that is slot 3. Zero slots gives slot 0 instead of a division by zero.
  u32 slot =
      nslots ? (u_hash(key, static_cast<u32>(std::strlen(key)), kSlotSeed) & 0xFFFF) % nslots : 0;
  // The function receives no cache to take the component id from, so it looks the id up itself,
  // once, on the first call. C++ makes that initialisation thread-safe.
  static const u64 trace_comp = clsdgetcompid(PROPRCH_TRACE_COMP);  // ids never change
  u_trace(trace_comp, 4,
          "proprch_hash_func: Slot for hashkey %s with hashtable size %d is %d", key, nslots, slot);
  return slot;
}

namespace {

// Adapts proprch_hash_destfunc to the callback form LhtStrDestroy expects; cbctx is the cache that
// proprch_hash_terminate passes in.
void destroy_cb(void *cbctx, const char *key, void *element) {
  proprch_hash_destfunc(static_cast<proprch_ctx *>(cbctx), key,
                        static_cast<hashelement *>(element));
}

}  // namespace

bool proprch_name_fits(const char *name) {
  // One pass: every lookup checks its name, most of them twice.
  size_t total = 0, component = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    // Refuses at the 1024th character, so that 1023 and the NUL fill a prefix buffer exactly.
    if (++total >= PROPRCH_PREFIX_SIZE) return false;
    // A dot starts a new component at length 0. Empty components and an empty name therefore pass
    // this check, which looks at lengths only.
    component = *p == '.' ? 0 : component + 1;
    if (component >= PROPRCH_SUBKEY_SIZE) return false;
  }
  return true;
}

void proprch_hash_drop_child(proprch_ctx *cache, hashelement *e, u32 i) {
  // An already empty position is left alone, so dropping it twice cannot lower the count twice.
  if (i >= e->cached_max_subkey || !e->cached_subkey_list[i]) return;
  // Frees the list's own copy of the hash key; the child element in the next table is not touched.
  u_freem(cache->proprch_ctx_metactx, e->cached_subkey_list[i]);
  e->cached_subkey_list[i] = nullptr;
  if (e->cached_num_subkey > 0) e->cached_num_subkey--;
  // Keeps cached_first_free_subkey at the lowest empty position, which
  // proprch_hash_update_hashelement fills without looking. With 7 as the first free, dropping 3
  // moves it to 3, and dropping 9 leaves it at 7.
  if (i < e->cached_first_free_subkey) e->cached_first_free_subkey = i;
}

u32 proprch_hash_prune(proprch_ctx *cache, hashelement *e, u32 depth) {
  if (!e->cached_subkey_list) return 0;
  // The returned child is not needed: the call is made for its side effect of dropping dead
  // positions, which also lowers the count returned below.
  for (u32 i = 0; i < e->cached_max_subkey; i++) proprch_hash_live_child(cache, e, depth, i);
  return e->cached_num_subkey;
}

u32 proprch_hash_size(proprch_ctx *cache, u32 depth, u32 *size, u32 *max) {
  static constexpr u32 kShallow[] = {5, 40, 80, 400};
  if (depth == 0 || depth > PROPRCH_HASHTABLE_MAX) return PROPR_ERR_BAD_ARG;
  // Depths 1 to 4 get 5, 40, 80 and 400, and deeper ones 40. The same number serves as the slot
  // count and as the starting maximum; either output may be null.
  u32 n = depth <= 4 ? kShallow[depth - 1] : 40;
  if (size) *size = n;
  if (max) *max = n;
  return 0;
}

u32 proprch_hash_init(proprch_ctx *cache, hashtable *table, u32 depth) {
  u32 size = 0, max = 0;
  if (!cache || !table || proprch_hash_size(cache, depth, &size, &max) != 0) return PROPR_ERR_STORAGE;
  table->hashkey_num = 0;
  table->hashkey_num_max = max;
  // Multiplying before dividing keeps small tables meaningful in integer arithmetic: a maximum of
  // 5 gives marks of 1 and 4, where 5 / 100 first would give 0 for both.
  table->hashkey_num_lwm = max * 20 / 100;
  table->hashkey_num_hwm = max * 80 / 100;
  u_trace(comp(cache), 2,
          "proprch_hash_init:1: Hash Table initialized : Depth : [%d] Max num : [%d] LWM num : "
          "[%d] HWM num : [%d]",
          depth, table->hashkey_num_max, table->hashkey_num_lwm, table->hashkey_num_hwm);
  // If creation fails the pointer stays null, which the other table functions recognise as a table
  // that is not there.
  table->hashtable = LhtStrCreate(proprch_hash_func, cache->proprch_ctx_metactx, size, 0, 0, 0, 0,
                                  u_alloc_cb, u_free_cb, cache->proprch_ctx_metactx);
  return table->hashtable ? PROPR_SUCCESS : PROPR_ERR_STORAGE;
}

u32 proprch_hash_gettail(proprch_ctx *cache, const char *prefix, char *tail) {
  // The mask limits the hash to 2147483647, ten digits at most. With "_@@" and the NUL the tail
  // needs 14 bytes, the size of the buffer in proprch_hash_form_hashkey. to_chars writes no
  // terminator, so it is added by hand.
  u32 h = u_hash(prefix, static_cast<u32>(std::strlen(prefix)), kPathSeed) & 0x7FFFFFFF;
  // Every lookup forms a tail: digits written directly, not through the formatter.
  std::memcpy(tail, "_@@", 3);
  *std::to_chars(tail + 3, tail + 13, h).ptr = '\0';
  return 0;
}

u32 proprch_hash_get_hashkey(proprch_ctx *cache, const char *keyname, char *hashkey) {
  if (!hashkey) return PROPR_ERR_NO_MEMORY;
  // Clears all PROPRCH_HASHKEY_SIZE bytes, so the caller's buffer must be that large. After a
  // failure below it holds an empty string.
  std::memset(hashkey, 0, PROPRCH_HASHKEY_SIZE);
  // A name too long to split is answered like one that is simply not in the cache. The check has
  // to precede the split into the fixed buffers below.
  if (!cache || !keyname || !proprch_name_fits(keyname)) return PROPRCH_NOT_CACHED;
  char subkey[PROPRCH_SUBKEY_SIZE], prefix[PROPRCH_PREFIX_SIZE];
  u32 depth = 0;
  if (u_split_keyname(keyname, &depth, subkey, sizeof subkey, prefix, sizeof prefix) != 0)
    return PROPRCH_NOT_CACHED;
  proprch_hash_form_hashkey(cache, subkey, prefix, hashkey);
  return 0;
}

void proprch_hash_form_hashkey(proprch_ctx *cache, const char *subkey, const char *prefix,
                               char *hashkey) {
  // The result is the last component followed by the tail of the parent path: for "a.b.c" it is
  // "c_@@" and the decimal hash of "a.b". Siblings therefore share a tail and differ in the
  // component. The longest key takes 255 + 13 + 1 = 269 bytes of the 274.
  char tail[14];
  proprch_hash_gettail(cache, prefix, tail);
  // Both parts fit: the subkey is at most 255 characters and the tail 13.
  const size_t n = std::strlen(subkey);
  std::memcpy(hashkey, subkey, n);
  std::memcpy(hashkey + n, tail, std::strlen(tail) + 1);
}

u32 proprch_hash_new_hashelement(proprch_ctx *cache, const char *keyname, hashelement *child,
                                 hashelement **out, const char *hashkey, u32 depth, u32 flags) {
  // The new element is not filed in any table; the caller does that with proprch_hash_insert and
  // owns the element until then.
  if (!cache || !keyname || !*keyname || !hashkey || !out) return PROPR_ERR_STORAGE;
  *out = nullptr;
  void *mc = cache->proprch_ctx_metactx;
  auto *e = static_cast<hashelement *>(u_allocm(mc, sizeof(hashelement)));
  if (!e) return PROPR_ERR_STORAGE;
  // Stops at the first failed copy, leaving later fields unassigned for free_element to skip.
  bool ok = (e->keyname = dup_text(cache, keyname)) != nullptr &&
            (e->hashkey = dup_text(cache, hashkey)) != nullptr;
  if (ok) {
    e->cached_subkey_list = static_cast<char **>(u_allocm(mc, kListStep * sizeof(char *)));
    ok = e->cached_subkey_list != nullptr;
  }
  if (ok) {
    // Set only once the list exists, because free_element walks the list up to this number.
    e->cached_max_subkey = kListStep;
    if (child) {
      ok = (e->cached_subkey_list[0] = dup_text(cache, child->hashkey)) != nullptr;
      // With a child at position 0, both the count and the first free position are 1. If the copy
      // failed both are 0.
      e->cached_num_subkey = e->cached_first_free_subkey = ok ? 1 : 0;
    }
  }
  // The mutex is initialised last, so on any failure there is none to destroy and free_element is
  // told so. Lack of memory is also reported as PROPR_ERR_STORAGE.
  if (!ok || sltsmxi(cache->proprch_ctx_sctx, &e->mutex) != 0) {
    free_element(cache, e, false);
    return PROPR_ERR_STORAGE;
  }
  e->depth = depth;
  e->addr_cached = 0;
  e->addr = PROPRCH_UNSET;
  e->parent_index = PROPRCH_UNSET;
  // Transient elements are the ones proprch_hash_transient lists and proprch_hash_permanent
  // converts. The counter is raised atomically, and relaxed order is enough because no other data
  // is published through it.
  e->state = (flags & PROPR_FLAG_IN_BATCH) ? PROPRCH_TRANSIENT : PROPRCH_PERMANENT;
  if (e->state == PROPRCH_TRANSIENT)
    __atomic_fetch_add(&cache->proprch_ctx_transient, 1, __ATOMIC_RELAXED);
  *out = e;
  return 0;
}

u32 proprch_hash_update_hashelement(proprch_ctx *cache, hashelement *e, const char *child_hashkey,
                                    u32 *position) {
  // Nothing here looks for the hash key in the list: adding the same one twice fills two
  // positions.
  if (!cache || !e || !child_hashkey || !position || !e->cached_subkey_list) return PROPR_ERR_STORAGE;
  void *mc = cache->proprch_ctx_metactx;
  // Copied before the list is changed, so running out of memory here or while growing leaves the
  // element as it was.
  char *copy = dup_text(cache, child_hashkey);
  if (!copy) return PROPR_ERR_STORAGE;
  // The first free position equals the capacity exactly when the list is full.
  if (e->cached_first_free_subkey >= e->cached_max_subkey) {
    u_trace(comp(cache), 4,
            "proprch_hash_update_hashelement: NEED TO UPDATE SUBKEY LIST current size = %d",
            e->cached_max_subkey);
    u32 grown = e->cached_max_subkey + kListStep;
    // The positions past the copied ones must read as null, since the search for the next free
    // position and the walks over the list test them; this relies on zeroed memory from u_allocm.
    auto *list = static_cast<char **>(u_allocm(mc, grown * sizeof(char *)));
    if (!list) {
      u_freem(mc, copy);
      return PROPR_ERR_STORAGE;
    }
    // Moves the pointers, not the texts, so only the old array is freed afterwards. When a list of
    // 10 is full it becomes 20, the new child takes position 10 and the next free one is 11.
    std::memcpy(list, e->cached_subkey_list, e->cached_max_subkey * sizeof(char *));
    u_freem(mc, e->cached_subkey_list);
    e->cached_subkey_list = list;
    e->cached_first_free_subkey = e->cached_max_subkey;
    e->cached_max_subkey = grown;
  }
  u32 p = e->cached_first_free_subkey;
  e->cached_subkey_list[p] = copy;
  e->cached_num_subkey++;
  // Skips positions already in use to find the next hole. If 2 was the only gap in 0 to 4, filling
  // it moves the first free position to 5. With no hole left it ends at the capacity, and the next
  // call grows the list.
  u32 next = p + 1;
  while (next < e->cached_max_subkey && e->cached_subkey_list[next]) next++;
  e->cached_first_free_subkey = next;
  *position = p;
  return 0;
}

u32 proprch_hash_read(proprch_ctx *cache, hashtable *table, const char *hashkey,
                      hashelement **out) {
  u_trace(comp(cache), 4, "proprch_hash_read: Came in with hashkey %s", hashkey ? hashkey : "");
  // On any failure `*out` is left untouched, so callers set it to null beforehand or rely on the
  // result.
  if (!table || !table->hashtable || !hashkey || !out) return PROPR_ERR_BAD_ARG;
  void *found = nullptr;
  int rc = LhtStrSearch(table->hashtable, hashkey, &found);
  u_trace(comp(cache), 4, "proprch_hash_read: LhtStrSearch returned with %d", rc);
  // Zero already counts as found here, unlike insertion and removal, where only a positive result
  // is success.
  if (rc >= 0) {
    *out = static_cast<hashelement *>(found);
    return 0;
  }
  if (rc == LHT_NOT_FOUND) return PROPRCH_NOT_CACHED;
  return rc == LHT_BAD_ARG ? u32{PROPR_ERR_BAD_ARG} : u32{PROPR_ERR_STORAGE};
}

u32 proprch_hash_insert(proprch_ctx *cache, hashtable *table, const char *hashkey, hashelement *e,
                        u32 depth) {
  // `hashkey` is used only for the traces; the entry is filed under e->hashkey. When insertion
  // fails the element is not freed here and stays with the caller.
  if (!table || !table->hashtable || !e) return PROPR_ERR_STORAGE;
  u_trace(comp(cache), 4, "proprch_hash_insert: Current num keys = %d. Max num keys = %d",
          table->hashkey_num, table->hashkey_num_max);
  // Doubles the three counters only; the table itself is not resized by this. At depth 1 they
  // start at 5, 1 and 4, so the sixth insertion finds 5 keys, more than 4, and makes them 10, 2
  // and 8.
  if (table->hashkey_num > table->hashkey_num_hwm) {
    table->hashkey_num_max *= 2;
    table->hashkey_num_hwm *= 2;
    table->hashkey_num_lwm *= 2;
    u_trace(comp(cache), 2,
            "proprch_hash_insert: Hash Table reconfigured :\n Max hashkey num : %d\n LWM hashkey "
            "num : %d\n HWM hashkey num : %d",
            table->hashkey_num_max, table->hashkey_num_lwm, table->hashkey_num_hwm);
    u_trace(comp(cache), 2,
            "proprch_hash_insert:1: Hash Table reconfigured : Depth : [%d] Current num : [%d] Max "
            "num : [%d]",
            depth, table->hashkey_num, table->hashkey_num_max);
  }
  /* The table may keep the key text itself, so it gets the element's own. */
  int rc = LhtStrInsert(table->hashtable, e->hashkey, e);
  if (rc <= 0) {
    u_trace(comp(cache), 2, "proprch_hash_insert: Hashkey %s insert failed with retval %d", hashkey,
            rc);
    return PROPR_ERR_STORAGE;
  }
  table->hashkey_num++;
  u_trace(comp(cache), 4, "proprch_hash_insert:HT %d Hashkey %s inserted successfully num %d",
          depth, hashkey, table->hashkey_num);
  return 0;
}

u32 proprch_hash_delete(proprch_ctx *cache, hashtable *table, const char *hashkey) {
  u32 result = PROPR_ERR_STORAGE;
  void *removed = nullptr;
  if (table && table->hashtable && hashkey &&
      LhtStrRemove(table->hashtable, hashkey, &removed) > 0) {
    if (table->hashkey_num > 0) table->hashkey_num--;
    // Frees the element, so each pointer to it is dead after a successful delete, as is its
    // keyname and its hashkey.
    if (removed) proprch_hash_destfunc(cache, hashkey, static_cast<hashelement *>(removed));
    result = 0;
  }
  u_trace(comp(cache), 4, "proprch_hash_delete: Returning from with retval = %d", result);
  return result;
}

u32 proprch_hash_destfunc(proprch_ctx *cache, const char *key, hashelement *e) {
  u_trace(comp(cache), 4, "proprch_hash_destfunc: Came in with hashkey [%s]", key ? key : "");
  // Elements in a table were fully built, so their mutex exists and is destroyed too. The element
  // must already be out of its table, or the table be on its way out.
  if (cache && e) free_element(cache, e, true);
  return 1;
}

u32 proprch_hash_traverse_delete(proprch_ctx *cache, hashelement *e, u32 depth, u32 flags) {
  // `depth` must be the depth of `e`, as it selects both the table `e` is deleted from and the one
  // its children are looked up in.
  if (!cache || !e || depth == 0 || depth > cache->proprch_ctx_hashtable_num) return PROPR_ERR_STORAGE;
  for (u32 i = 0; e->cached_subkey_list && i < e->cached_max_subkey; i++) {
    // Children go before their parent, whose list is the only way to find them. Stale or collided
    // positions come back as null and are skipped, so only real descendants are deleted.
    hashelement *child = proprch_hash_live_child(cache, e, depth, i);
    if (!child) continue;
    u_trace(comp(cache), 4, "proprch_hash_traverse_delete: Before recur calling delete on [%s]",
            e->cached_subkey_list[i]);
    // A failure stops the walk without undoing anything: subtrees already deleted stay deleted,
    // while `e` and its remaining children stay cached.
    if (proprch_hash_traverse_delete(cache, child, depth + 1, flags) != 0) return PROPR_ERR_STORAGE;
    u_trace(comp(cache), 4, "proprch_hash_traverse_delete: After recur calling delete on [%s]",
            e->cached_subkey_list[i]);
    /* The child is gone: its position goes too, so a failure further on
     * leaves no list entry naming it. */
    proprch_hash_drop_child(cache, e, i);
  }
  char key[PROPRCH_HASHKEY_SIZE] = {};
  // Works on a copy because the delete frees e->hashkey while the key is still being passed
  // around. The zeroed buffer and the size minus one keep it terminated.
  std::strncpy(key, e->hashkey, sizeof key - 1);
  u_trace(comp(cache), 4, "proprch_hash_traverse_delete: Delete element [%s]", key);
  // Only the element is removed here; the position naming it in its own parent's list is dropped
  // by the caller, as the loop above does for children.
  return proprch_hash_delete(cache, &cache->proprch_ctx_hashtable_array[depth - 1], key) == 0
             ? PROPR_SUCCESS
             : PROPR_ERR_STORAGE;
}

u32 proprch_hash_terminate(proprch_ctx *cache, hashtable *table) {
  if (!table) return PROPR_ERR_STORAGE;
  // A table already torn down, or not created, counts as success, so a repeated call does no harm.
  if (!table->hashtable) return 0;
  if (LhtStrDestroy(table->hashtable, destroy_cb, cache) <= 0) return PROPR_ERR_STORAGE;
  // Cleared only after a successful destroy, so later calls see that there is no table.
  table->hashtable = nullptr;
  table->hashkey_num = 0;
  return 0;
}

u32 proprch_hash_permanent(proprch_ctx *cache, hashtable *table) {
  if (!table) {
    u_trace(comp(cache), 0, "proprch_hash_permanent: hashtable is NULL");
    return PROPR_ERR_STORAGE;
  }
  if (!table->hashtable) {
    u_trace(comp(cache), 0, "proprch_hash_permanent: hashtable->hashtable is NULL");
    return 0;
  }
  LhtStrIter *it = LhtStrBeginIter(table->hashtable);
  if (!it) {
    u_trace(comp(cache), 0, "proprch_hash_permanent: failed to iterate hash table");
    return 0;
  }
  const char *key = nullptr;
  void *elem = nullptr;
  while (LhtStrYield(it, &key, &elem) > 0) {
    auto *e = static_cast<hashelement *>(elem);
    if (e && e->state == PROPRCH_TRANSIENT) {
      // Only the state changes: the element stays under the same key, and the transient counter in
      // the context is not adjusted here.
      e->state = PROPRCH_PERMANENT;
      u_trace(comp(cache), 4, "proprch_hash_permanent: Made hashelement [%s] perm", e->keyname);
    }
  }
  LhtStrEndIter(it);
  return 0;
}

u32 proprch_hash_transient(proprch_ctx *cache, hashtable *table, char **list, u32 *count) {
  if (!table || !count) {
    u_trace(comp(cache), 0, "proprch_hash_transient: hashtable is NULL");
    return PROPR_ERR_STORAGE;
  }
  // `*count` goes in as the room in `list` and comes out as the number of transient elements
  // found. A null list means no room, which makes the call a pure count.
  u32 capacity = list ? *count : 0, n = 0;
  *count = 0;
  if (!table->hashtable) {
    u_trace(comp(cache), 0, "proprch_hash_transient: hashtable->hashtable is NULL");
    return 0;
  }
  LhtStrIter *it = LhtStrBeginIter(table->hashtable);
  if (!it) {
    /* Transient entries that cannot be listed would outlive a rollback:
     * report it rather than claim there are none. */
    u_trace(comp(cache), 0, "proprch_hash_transient: failed to iterate hash table");
    return PROPR_ERR_STORAGE;
  }
  const char *key = nullptr;
  void *elem = nullptr;
  while (LhtStrYield(it, &key, &elem) > 0) {
    auto *e = static_cast<hashelement *>(elem);
    if (!e || e->state != PROPRCH_TRANSIENT) continue;
    u_trace(comp(cache), 4, "proprch_hash_transient: Hashelement [%s] transient", e->keyname);
    // Stores the element's own name, not a copy, so deleting the element leaves this pointer
    // dangling. Counting goes on past the capacity to report the full size needed.
    if (n < capacity) list[n] = e->keyname;
    n++;
  }
  LhtStrEndIter(it);
  *count = n;
  // With room for 4 and 6 transient elements, the list holds 4 names, `*count` is 6 and the answer
  // is PROPR_ERR_NO_MEMORY, so the caller can retry with enough room.
  if (n > capacity) {
    u_trace(comp(cache), 2,
            "proprch_hash_transient: Transient list size passed [%d].Number of transient elements "
            "in hashtable [%d]. Retval [%d]",
            capacity, n, PROPR_ERR_NO_MEMORY);
    return PROPR_ERR_NO_MEMORY;
  }
  return 0;
}
