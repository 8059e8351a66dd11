// One depth-first walk of a key's subtree as the store holds it, shared by
// the recursive delete and the permission sweep; each brings its own step.
#include <string.h>

#include <algorithm>
#include <array>
#include <new>

#include "registry/registry.h"

namespace {

// Keys nest at most this deep (1023-byte names of one-byte components);
// a deeper walk is following a damaged directory.
constexpr u32 kMaxWalkDepth = PROPR_WALK_MAX_DEPTH;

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
  // The entry last taken from the directory: the subkey being walked below
  // this level.
  char child_name[PROPR_COMP_SIZE] = {};
  u32 child = 0;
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

// Loads slotted page j of a level's node into its buffer; 102 when the
// node's list ends before j.
u32 load_kce(proprhandle *h, Level *lv, u32 j, const propr_walk_text &text) {
  const u32 addr = proprut_be32_at(lv->image.data(), PROPR_TN_KCE_ADDR + 4 * j);
  if (addr == 0) return PROPR_KCE_NOT_FOUND;
  u32 rc = PROPR_ERR_STORAGE;
  if (addr < h->numpage)
    rc = proprior(h, lv->kce.data(), PROPR_PAGE_SIZE, page_offset(h, addr), 0, PROPR_LOC_ALL);
  if (rc == 0 && (!proprut_hdr_ok(lv->kce.data(), PROPR_BLK_KCE) ||
                  proprut_check_dir(lv->kce.data(), PROPR_KCE_DIR) != 0))
    rc = PROPR_ERR_STORAGE;
  if (rc != 0) u_tracef(proprut_raw_comp(h), 0, text.slotted_read, addr);
  return rc;
}

// The next child of a level in directory order (own directory, then each
// slotted page, the step told when one is done); 0 with *child 0 when the
// level has no more.
u32 next_child(proprhandle *h, Level *lv, Walk *walk, propr_subtree_step *step,
               const propr_walk_text &text, u32 *child) {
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
      const u32 len = size > PROPR_KCE_OVERHEAD ? size - PROPR_KCE_OVERHEAD : 0u;
      const u32 kept = std::min(len, PROPR_COMP_SIZE - 1);
      memcpy(lv->child_name, dirpage + loc, kept);
      lv->child_name[kept] = '\0';
      lv->child = *child;
      step->entry(h, dirpage + loc, len, *child);
      return PROPR_SUCCESS;
    }
    if (lv->kce_index >= 0) {
      const u32 addr = proprut_be32_at(lv->image.data(), PROPR_TN_KCE_ADDR + 4 * lv->kce_index);
      if (u32 rc = step->slotted_done(h, addr)) return rc;
    }
    if (++lv->kce_index >= static_cast<i32>(PROPR_KCE_PAGES)) return PROPR_SUCCESS;
    lv->slot = 0;
    const u32 addr = proprut_be32_at(lv->image.data(), PROPR_TN_KCE_ADDR + 4 * lv->kce_index);
    if (addr != 0 && !walk->add(addr)) {
      u_tracef(proprut_raw_comp(h), 0, text.bad_page, addr);
      return PROPR_ERR_STORAGE;
    }
    const u32 rc = load_kce(h, lv, static_cast<u32>(lv->kce_index), text);
    if (rc == PROPR_KCE_NOT_FOUND) return PROPR_SUCCESS;
    if (rc != 0) return rc;
  }
}

}  // namespace

// Depth first without recursion: the subtree's shape comes from the disk, and
// a damaged one must give 26 rather than exhaust the stack.
u32 propr_walk_subtree(void *metactx, proprhandle *h, u32 page, propr_subtree_step *step,
                       const propr_walk_text &text, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  Walk walk(metactx, h->numpage);
  if (!walk.ready()) {
    clsdprft(comp, 0, "%s", text.no_memory);
    return PROPR_ERR_NO_MEMORY;
  }
  // Reads and checks a node, then hands it to the step; a node that fails
  // leaves no level behind, so the unwinding starts at its parent.
  auto push = [&](u32 p, u32 parent) -> u32 {
    if (p == parent) {
      u_tracef(comp, 0, text.same_page, p);
      return PROPR_ERR_STORAGE;
    }
    if (p == 0 || !walk.add(p) || walk.full()) {
      u_tracef(comp, 0, text.bad_page, p);
      return PROPR_ERR_STORAGE;
    }
    const Level *up = walk.top();
    Level *lv = walk.push();
    if (lv == nullptr) {
      clsdprft(comp, 0, "%s",
               up != nullptr && up->kce_index >= 0 ? text.no_memory_slotted : text.no_memory);
      return PROPR_ERR_NO_MEMORY;
    }
    lv->page = p;
    u32 rc = proprutrtnode(h, &lv->node, p, lv->image.data(), flags);
    if (rc == 0 && proprut_check_dir(lv->image.data(), PROPR_TN_DIR) != 0) rc = PROPR_ERR_STORAGE;
    if (rc != 0) {
      u_tracef(comp, 0, text.node_read, p, rc);
      rc = PROPR_ERR_STORAGE;
    } else {
      rc = step->node(h, p, &lv->node, lv->image.data());
    }
    if (rc != 0) walk.pop();
    return rc;
  };
  u32 rc = push(page, PROPR_WALK_NO_PARENT);
  while (rc == 0) {
    Level *lv = walk.top();
    if (lv == nullptr) break;
    u32 child = 0;
    rc = next_child(h, lv, &walk, step, text, &child);
    if (rc == 0 && child != 0) {
      rc = push(child, lv->page);
      continue;
    }
    if (rc == 0) rc = step->node_done(h, lv->page);
    // Done, or failed at its own directory or release: either way this
    // level has nothing below it left to name.
    walk.pop();
  }
  if (rc == 0 || !text.unwind_tnode.given()) return rc;
  for (const Level *lv; (lv = walk.top()) != nullptr; walk.pop())
    u_tracef(comp, 0, lv->kce_index >= 0 ? text.unwind_slotted : text.unwind_tnode,
             lv->child_name, lv->child);
  return rc;
}
