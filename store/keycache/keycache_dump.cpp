/* Trace dumps of the key cache, its tables and elements. */
#include "store/keycache/keycache.h"

namespace {
// Passing a null pointer for %s is undefined in printf-style formatting, so null strings are
// replaced before they reach a trace line.
const char *text_or_null(const char *s) {
  return s ? s : "(null)";
}
/* Addresses are traced in the 32-bit hex form of the dump lines. */
u32 low32(const void *p) {
  // The cast goes through uintptr_t because a pointer cannot be cast straight to a narrower
  // integer. Only the low half of a 64-bit address survives: 0x7F0012345678 is traced as 12345678.
  return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}
}  // namespace

u32 proprch_dump_hashelement(proprch_ctx *cache, u64 comp, const hashelement *e) {
  if (!e) {
    u_trace(comp, 0, "proprch_dump_hashelement: hashelement is NULL");
    return PROPR_ERR_STORAGE;
  }
  u_trace(comp, 0, "proprch_dump_hashelement: keyname=%s", text_or_null(e->keyname));
  u_trace(comp, 0, "proprch_dump_hashelement: hashkey=%s", text_or_null(e->hashkey));
  u_trace(comp, 0, "proprch_dump_hashelement: depth=%d", e->depth);
  u_trace(comp, 0, "proprch_dump_hashelement: addr_cached=%d", e->addr_cached);
  // An element with no page yet holds PROPRCH_UNSET here, all 32 bits set, which a signed %d shows
  // as -1.
  u_trace(comp, 0, "proprch_dump_hashelement: addr=%d", e->addr);
  if (!e->cached_subkey_list) {
    u_trace(comp, 0, "proprch_dump_hashelement: cached_subkey_list is NULL");
  } else {
    // Runs to the capacity and not to cached_num_subkey, because dropped children leave holes.
    // With children at positions 0 and 2 the count is 2, and stopping there would miss the second
    // one.
    for (u32 i = 0; i < e->cached_max_subkey; i++) {
      if (e->cached_subkey_list[i])
        u_trace(comp, 0, "proprch_dump_hashelement: cached_subkey_list[%d]=%s", i,
                e->cached_subkey_list[i]);
      else
        u_trace(comp, 0, "proprch_dump_hashelement: cached_subkey_list[%d] is NULL", i);
    }
  }
  u_trace(comp, 0, "proprch_dump_hashelement: cached_num_subkey=%d", e->cached_num_subkey);
  u_trace(comp, 0, "proprch_dump_hashelement: cached_max_subkey=%d", e->cached_max_subkey);
  u_trace(comp, 0, "proprch_dump_hashelement: cached_first_free_subkey=%d",
          e->cached_first_free_subkey);
  return 0;
}

u32 proprch_dump_hashtable(proprch_ctx *cache, u64 comp, const hashtable *table) {
  if (!table) {
    u_trace(comp, 0, "proprch_dump_hashtable: hashtable is NULL");
    return PROPR_ERR_STORAGE;
  }
  if (!table->hashtable) {
    // A table without its inner hash table is not an error here: the counters below are still
    // traced and the result is 0.
    u_trace(comp, 0, "proprch_dump_hashtable: hashtable->hashtable is NULL");
  } else if (LhtStrIter *it = LhtStrBeginIter(table->hashtable); !it) {
    u_trace(comp, 0, "proprch_dump_hashtable: failed to iterate hash table");
  } else {
    const char *key = nullptr;
    void *elem = nullptr;
    while (LhtStrYield(it, &key, &elem) > 0) {
      u_trace(comp, 0, "proprch_dump_hashtable: begin dump hash value key %s", text_or_null(key));
      // The result is ignored so that a null element is traced and the dump goes on to the next
      // entry.
      proprch_dump_hashelement(cache, comp, static_cast<const hashelement *>(elem));
      u_trace(comp, 0, "proprch_dump_hashtable: end dump hash value key %s", text_or_null(key));
    }
    LhtStrEndIter(it);
  }
  u_trace(comp, 0, "proprch_dump_hashtable: hashtable->hashkey_num=%d", table->hashkey_num);
  u_trace(comp, 0, "proprch_dump_hashtable: hashtable->hashkey_num_max=%d", table->hashkey_num_max);
  u_trace(comp, 0, "proprch_dump_hashtable: hashtable->hashkey_num_lwm=%d", table->hashkey_num_lwm);
  u_trace(comp, 0, "proprch_dump_hashtable: hashtable->hashkey_num_hwm=%d", table->hashkey_num_hwm);
  return 0;
}

// Takes no lock itself, yet follows element pointers and their strings, so no entry may be deleted
// or changed while it runs.
u32 proprch_dump_ctx(proprch_ctx *cache) {
  if (!cache) {
    u_trace(0, 0, "proprch_dump_ctx: proprchctx is NULL");
    return PROPR_ERR_STORAGE;
  }
  u64 comp = cache->proprch_ctx_compid;
  u_trace(comp, 0, "proprch_dump_ctx: proprch_ctx_metactx=[0x%x]",
          low32(cache->proprch_ctx_metactx));
  u_trace(comp, 0, "proprch_dump_ctx: proprch_ctx_hashtable_num=[%d]",
          cache->proprch_ctx_hashtable_num);
  // Index i holds the keys of depth i + 1, so array[0] in the trace is depth 1. Only the tables
  // counted in proprch_ctx_hashtable_num are visited.
  for (u32 i = 0; i < cache->proprch_ctx_hashtable_num; i++) {
    u_trace(comp, 0, "proprch_dump_ctx: begin dump proprch_ctx_hashtable_array[%d]", i);
    proprch_dump_hashtable(cache, comp, &cache->proprch_ctx_hashtable_array[i]);
    u_trace(comp, 0, "proprch_dump_ctx: end dump proprch_ctx_hashtable_array[%d]", i);
  }
  u_trace(comp, 0, "proprch_dump_ctx: proprch_ctx_sctx=[0x%x]", low32(cache->proprch_ctx_sctx));
  u_trace(comp, 0, "proprch_dump_ctx: proprch_ctx_proprhandle=[0x%x]",
          low32(cache->proprch_ctx_proprhandle));
  return 0;
}
