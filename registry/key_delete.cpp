// Deleting a key, alone or with its whole subtree, as one undo-log
// operation; and the release of a subtree that the move shares.
#include <string.h>

#include <array>
#include <new>

#include "registry/registry.h"

namespace {

// Keys nest at most this deep (1023-byte names of one-byte components);
// a deeper walk is following a damaged directory.
constexpr u32 kMaxWalkDepth = 512;

using Page = std::array<u8, PROPR_PAGE_SIZE>;

// One level of the walk: a node, where its directory walk stands, and the
// slotted page being walked.
struct Level {
  u32 page = 0;
  tnode node{};
  Page image{};
  Page kce{};
  i32 kce_index = -1;  // -1: the node's own directory
  u32 slot = 0;
};

// The walk's bookkeeping, all from the caller's memory context: the pages
// met so far (a page met twice means the on-disk tree is not a tree) and one
// level per node being walked.
class Walk {
 public:
  Walk(void *metactx, u32 numpage)
      : metactx_(metactx),
        bits_size_((numpage + 7) / 8),
        bits_(static_cast<u8 *>(u_allocm(metactx, bits_size_ + 1))) {}
  ~Walk() {
    while (depth_ > 0) pop();
    if (bits_ != nullptr) u_freem(metactx_, bits_);
  }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  bool ready() const { return bits_ != nullptr; }
  // false for a page met before or beyond the store.
  bool add(u32 page) {
    if (page / 8 >= bits_size_) return false;
    u8 &b = bits_[page / 8];
    const u8 m = static_cast<u8>(1u << (page % 8));
    if (b & m) return false;
    b |= m;
    return true;
  }
  bool full() const { return depth_ >= kMaxWalkDepth; }
  // A new innermost level; NULL when the memory context has none.
  Level *push() {
    void *block = u_allocm(metactx_, sizeof(Level));
    if (block == nullptr) return nullptr;
    levels_[depth_] = new (block) Level();
    return levels_[depth_++];
  }
  void pop() { u_freem(metactx_, levels_[--depth_]); }
  Level *top() const { return depth_ > 0 ? levels_[depth_ - 1] : nullptr; }

 private:
  void *metactx_;
  u32 bits_size_;
  u8 *bits_;
  std::array<Level *, kMaxWalkDepth> levels_{};
  u32 depth_ = 0;
};

u32 page_offset(const proprhandle *h, u32 page) {
  return h->proprhandle_rtnst + page * PROPR_PAGE_SIZE;
}

// Reads a node of the subtree and releases its value pages.
u32 enter(proprhandle *h, Level *lv, u32 page, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  lv->page = page;
  u32 rc = proprutrtnode(h, &lv->node, page, lv->image.data(), flags);
  if (rc == 0 && proprut_check_dir(lv->image.data(), PROPR_TN_DIR) != 0) rc = PROPR_ERR_STORAGE;
  if (rc != 0) {
    clsdprft(comp, 0, "prdkrec: problem reading the tnode [%d], return [%d]", page, rc);
    return rc;
  }
  rc = prdvali(h, &lv->node, page, lv->image.data(), 0, flags);
  if (rc != 0 && rc != PROPR_VALUE_EMPTY) {
    clsdprft(comp, 0, "prdkrec: problem deleting value ");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// Loads slotted page j of a level's node into its buffer; 102 when the
// node's list ends before j.
u32 load_kce(proprhandle *h, Level *lv, u32 j) {
  const u32 addr = proprut_be32_at(lv->image.data(), PROPR_TN_KCE_ADDR + 4 * j);
  if (addr == 0) return PROPR_KCE_NOT_FOUND;
  u32 rc = PROPR_ERR_STORAGE;
  if (addr < h->numpage)
    rc = proprior(h, lv->kce.data(), PROPR_PAGE_SIZE, page_offset(h, addr), 0, PROPR_LOC_ALL);
  if (rc == 0 && (!proprut_hdr_ok(lv->kce.data(), PROPR_BLK_KCE) ||
                  proprut_check_dir(lv->kce.data(), PROPR_KCE_DIR) != 0))
    rc = PROPR_ERR_STORAGE;
  if (rc != 0) clsdprft(proprut_raw_comp(h), 0, "prdkrec: Problem reading the slotted page %d", addr);
  return rc;
}

// The next child page of a level in directory order (own directory, then
// each slotted page, releasing each slotted page once walked); 0 with
// *child 0 when the level has no more.
u32 next_child(proprhandle *h, Level *lv, Walk *walk, u32 flags, u32 *child) {
  *child = 0;
  for (;;) {
    const u8 *dirpage = lv->kce_index < 0 ? lv->image.data() : lv->kce.data();
    const u32 start = lv->kce_index < 0 ? PROPR_TN_DIR : PROPR_KCE_DIR;
    const u32 n = proprut_be32_at(dirpage, start);
    while (lv->slot < n) {
      const u32 s = start + PROPR_KCE_SLOTS + 8 * lv->slot++;
      const u32 size = proprut_be32_at(dirpage, s);
      if (size == 0) continue;
      const u32 loc = proprut_be32_at(dirpage, s + 4);
      *child = proprut_be32_at(dirpage, loc + size - 4);
      return PROPR_SUCCESS;
    }
    if (lv->kce_index >= 0) {
      const u32 addr = proprut_be32_at(lv->image.data(), PROPR_TN_KCE_ADDR + 4 * lv->kce_index);
      if (proprutcfp(h, addr, flags) != 0) {
        clsdprft(proprut_raw_comp(h), 0, "prdkey: could not free the slotted page");
        return PROPR_ERR_STORAGE;
      }
    }
    if (++lv->kce_index >= static_cast<i32>(PROPR_KCE_PAGES)) return PROPR_SUCCESS;
    lv->slot = 0;
    const u32 addr = proprut_be32_at(lv->image.data(), PROPR_TN_KCE_ADDR + 4 * lv->kce_index);
    if (addr != 0 && !walk->add(addr)) {
      clsdprft(proprut_raw_comp(h), 0, "prdkrec: slotted page %d met twice", addr);
      return PROPR_ERR_STORAGE;
    }
    const u32 rc = load_kce(h, lv, static_cast<u32>(lv->kce_index));
    if (rc == PROPR_KCE_NOT_FOUND) return PROPR_SUCCESS;
    if (rc != 0) return rc;
  }
}

}  // namespace

// Depth first without recursion: the subtree's shape comes from the disk, and
// a damaged one must give 26 rather than exhaust the stack.
extern "C" u32 prdkrec(prop_ctx *ctx, proprhandle *handle, u32 page, propr_keydesc *desc,
                       u32 flags) {
  if (ctx == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prdkrec: ctx is NULL");
    return PROPR_ERR_NULL_CTX;
  }
  if (handle == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prdkrec: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  const u64 comp = proprut_raw_comp(handle);
  Walk walk(ctx->metactx, handle->numpage);
  if (!walk.ready()) {
    clsdprft(comp, 0, "dkrec: Problem allocating subkey desc");
    return PROPR_ERR_NO_MEMORY;
  }
  auto push = [&](u32 p) -> u32 {
    if (p == 0 || !walk.add(p) || walk.full()) {
      clsdprft(comp, 0, "prdkrec: page %d cannot be a key of this subtree", p);
      return PROPR_ERR_STORAGE;
    }
    const Level *parent = walk.top();
    Level *lv = walk.push();
    if (lv == nullptr) {
      clsdprft(comp, 0,
               parent != nullptr && parent->kce_index >= 0
                   ? "dkrec: SLOTTED: Problem allocating subkey desc"
                   : "dkrec: Problem allocating subkey desc");
      return PROPR_ERR_NO_MEMORY;
    }
    return enter(handle, lv, p, flags);
  };
  u32 rc = push(page);
  while (rc == 0) {
    Level *lv = walk.top();
    if (lv == nullptr) break;
    u32 child = 0;
    rc = next_child(handle, lv, &walk, flags, &child);
    if (rc != 0) break;
    if (child != 0) {
      rc = push(child);
      if (rc != 0) clsdprft(comp, 0, "prdkrec: Problem deleting the subkey at addr [%d]", child);
      continue;
    }
    // The node page goes last, after everything below it.
    if (proprutcfp(handle, lv->page, flags) != 0) {
      clsdprft(comp, 0, "prdkey: could not free the tnode");
      rc = PROPR_ERR_STORAGE;
      break;
    }
    walk.pop();
  }
  return rc;
}

namespace {

const propr_keychk_text kKeyCheck = {
    "prdkey: Addr for [%s] retrieved from cache [%d] did not match the one from the handle "
    "[%d]. Keyhandle passed is invalid. Return [%d].",
    "prdkey: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. Return "
    "[%d].",
    "prdkey: Could not find addr for [%s] in backend cache. Using the one in the keyhandle [%d]."};

const propr_op_text kDelText = {
    "prdkey: Null context passed ", "prdkey: Backend context passed is null",
    "prdkey: NULL keyhandle passed", "prdkey: Backend key handle passed is null"};

constexpr const char *kRecoverFail = "prdkey: Failed in recovery [%d]";

// The plain delete of a key without subkeys.
u32 delete_leaf(proprhandle *h, prop_key *key, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  const u32 page = key->keydesc->child_addr;
  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "prdkey: problem reading the tnode");
    return PROPR_ERR_STORAGE;
  }
  if (node.num_subkey != 0) {
    clsdprft(comp, 2, "prdkey: the key is not empty");
    return PROPR_ERR_KEY_NOT_EMPTY;
  }
  u32 rc = prdvali(h, &node, page, image.data(), 0, flags);
  if (rc != 0 && rc != PROPR_VALUE_EMPTY) {
    clsdprft(comp, 0, "prdkey: problem deleting value ");
    return PROPR_ERR_STORAGE;
  }
  rc = proprutdkce(h, key->keydesc, flags);
  if (rc != 0) {
    clsdprft(comp, 0, "prdkey: Could not delete the KCE from parent tnode. Ret [%d]", rc);
    return rc;
  }
  if (proprutcfp(h, page, flags) != 0) {
    clsdprft(comp, 0, "prdkey: could not free the tnode");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

u32 delete_tree(prop_ctx *ctx, proprhandle *h, prop_key *key, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "prdkey: RECURSIVE delete option chosen ");
  u32 rc = prdkrec(ctx, h, key->keydesc->child_addr, key->keydesc, flags);
  if (rc != 0) return rc;
  rc = proprutdkce(h, key->keydesc, flags);
  if (rc != 0)
    clsdprft(comp, 0, "prdkey: Could not delete KCE from the parent tnode. Ret [%d]", rc);
  return rc;
}

}  // namespace

extern "C" u32 proprdkey(prop_ctx *ctx, prop_key *key, u32 recursive, u32 flags) {
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kDelText, &lock, &h, flags | PROPR_FLAG_WRITE_LOCK);
  if (rc == 0) rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kKeyCheck, flags);
  if (rc == 0)
    rc = propr_op_begin(h, recursive ? PROPR_OP_DELETE_KEY_RECURSE : PROPR_OP_DELETE_KEY,
                        "prdkey: Problem in begin log", flags);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  if (proprut_log_once(h, key->keydesc->parent_addr, nullptr) != 0) {
    clsdprft(comp, 0, "prdkey: Problem in writing log (parent tnode)");
    // 26 whatever the rollback gives.
    return propr_op_rollback(ctx, PROPR_ERR_STORAGE, kRecoverFail, PROPR_RB_KEEP);
  }
  rc = recursive ? delete_tree(ctx, h, key, flags) : delete_leaf(h, key, flags);
  if (rc == 0 && udp_recover_env_set(ut_developer(h), "TRUE") == 1)
    return propr_op_test_end(ctx, "prdkey: Recovery test. Exiting after calling recover", nullptr,
                             0);
  rc = rc != 0 ? propr_op_rollback(ctx, rc, kRecoverFail, PROPR_RB_REPLACE)
               : propr_op_commit(ctx, kRecoverFail, flags);
  if (rc != 0) return rc;
  rc = proprch_delete(h->proprhandle_proprch_ctx, key->key_name, recursive ? 1 : 0, key->depth,
                      flags);
  if (rc != 0 && rc != PROPRCH_NOT_CACHED)
    clsdprft(comp, 0, "prdkey: Problem deleting [%s] from backend cache %d", key->key_name, rc);
  return PROPR_SUCCESS;
}
