/* What a batch took out of the key cache, kept until the batch ends: its
 * rollback brings the keys back, so their handles still match, and its
 * commit forgets them.  Runs under the cache lock held exclusively. */
#include <cstring>

#include "store/keycache/keycache.h"

namespace {

/* Room for one more record; false when there is no memory for it. */
bool make_room(proprch_ctx *cache) {
  if (cache->proprch_ctx_removed_num < cache->proprch_ctx_removed_max) return true;
  const u32 grown = cache->proprch_ctx_removed_max ? cache->proprch_ctx_removed_max * 2 : 16;
  auto *list = static_cast<proprch_removed *>(
      u_allocm(cache->proprch_ctx_metactx, grown * sizeof(proprch_removed)));
  if (!list) return false;
  if (cache->proprch_ctx_removed) {
    std::memcpy(list, cache->proprch_ctx_removed,
                cache->proprch_ctx_removed_num * sizeof(proprch_removed));
    u_freem(cache->proprch_ctx_metactx, cache->proprch_ctx_removed);
  }
  cache->proprch_ctx_removed = list;
  cache->proprch_ctx_removed_max = grown;
  return true;
}

void note_one(proprch_ctx *cache, const hashelement *e, u32 depth) {
  const size_t n = std::strlen(e->keyname);
  char *name = nullptr;
  if (make_room(cache)) name = static_cast<char *>(u_allocm(cache->proprch_ctx_metactx, n + 1));
  if (!name) {
    u_trace(cache->proprch_ctx_compid, 1,
            "proprch_note_removed: no memory to keep [%s]; a rollback leaves it uncached",
            e->keyname);
    return;
  }
  std::memcpy(name, e->keyname, n + 1);
  proprch_removed &r = cache->proprch_ctx_removed[cache->proprch_ctx_removed_num++];
  r.keyname = name;
  r.depth = depth;
  r.addr_cached = e->addr_cached;
  r.addr = e->addr;
}

}  // namespace

void proprch_note_removed(proprch_ctx *cache, hashelement *e, u32 depth) {
  /* A transient element is the batch's own: its rollback has nothing to
   * bring back for it. */
  if (e->state == PROPRCH_PERMANENT) note_one(cache, e, depth);
  for (u32 i = 0; e->cached_subkey_list && i < e->cached_max_subkey; i++)
    if (hashelement *child = proprch_hash_live_child(cache, e, depth, i))
      proprch_note_removed(cache, child, depth + 1);
}

void proprch_end_batch(proprch_ctx *cache) {
  void *mc = cache->proprch_ctx_metactx;
  for (u32 i = 0; i < cache->proprch_ctx_removed_num; i++)
    u_freem(mc, cache->proprch_ctx_removed[i].keyname);
  if (cache->proprch_ctx_removed) u_freem(mc, cache->proprch_ctx_removed);
  cache->proprch_ctx_removed = nullptr;
  cache->proprch_ctx_removed_num = cache->proprch_ctx_removed_max = 0;
  cache->proprch_ctx_in_batch = 0;
}
