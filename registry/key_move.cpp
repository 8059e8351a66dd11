// Moving or renaming a key as one undo-log operation: its entry leaves its
// parent's directory and a new one enters the target parent's; the subtree
// keeps its pages.
#include <string.h>

#include <array>

#include "registry/registry.h"

namespace {

// Three sets of texts for the same check, one for each handle of the move, so that a trace tells
// which handle was refused.
const propr_keychk_text kSrcCheck = {
    "prdval: Addr for [%s] retrieved from cache [%d] did not match the one from the handle [%d]. "
    "Src Keyhandle passed is invalid. Return [%d].",
    "prmvkey: Could not find addr for [%s] in backend cache.Src keyhandle passed is invalid. "
    "Return [%d].",
    "prmvkey: Could not find addr for src key [%s] in backend cache. Using the one in the "
    "keyhandle [%d]."};
const propr_keychk_text kParentCheck = {
    "prdval: Addr for [%s] retrieved from cache [%d] did not match the one from the handle [%d]. "
    "Parent tgt keyhandle passed is invalid. Return [%d].",
    "prmvkey: Could not find addr for [%s] in backend cache.Parent tgt keyhandle passed is "
    "invalid. Return [%d].",
    "prmvkey: Could not find addr for parent tgt key [%s] in backend cache. Using the one in the "
    "keyhandle [%d]."};
const propr_keychk_text kTargetCheck = {
    "prmvkey: Addr for [%s] retrieved from cache [%d] did not match the one from the handle [%d]. "
    "Tgt keyhandle passed is invalid. Return [%d].",
    "prmvkey: Could not find addr for [%s] in backend cache.Tgt keyhandle passed is invalid. "
    "Return [%d].",
    "prmvkey: Could not find addr for tgt key [%s] in backend cache. Using the one in the "
    "keyhandle [%d]."};

const char *const kAllocTexts[4] = {"prmvkey:11:Cannot allocate result key desc",
                                    "prmvkey:13:Cannot allocate keyname in result key desc",
                                    "prmvkey:12:Cannot allocate result key handle",
                                    "prmvkey:13:Cannot allocate keyname in result key handle"};

// The last two texts are null because propr_op_enter is given no key here; proprmvkey checks its
// handles itself.
const propr_op_text kText = {"prmvkey: Null or invalid context passed ",
                             "prmvkey: Backend context passed is null", nullptr, nullptr};
constexpr const char *kRecoverFail = "prmvkey: Failed in recovery [%d]";

using NameBuf = std::array<char, PROPRCH_PREFIX_SIZE>;

// Says nothing of keydesc, which callers must test before they read through it.
bool is_key(const prop_key *k) {
  return k != nullptr && u_check_tag(k, PROPR_KEY_TAG);
}

// `name` is `top` or lies below it.
bool within(const char *name, const char *top) {
  // The byte after the common prefix must end a component. With top "a.b", the name "a.b.c" has
  // '.' at index 3 and lies within, while "a.bc" has 'c' there and does not.
  const size_t n = strlen(top);
  return strncmp(name, top, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

// What the cache cannot tell: the target is the target parent's child of the
// target name, and no key would end up below itself or be freed while moved.
u32 check_shape(proprhandle *h, const prop_key *src, const prop_key *parent, const char *new_name,
                const prop_key *existing, const char *full) {
  const u64 comp = proprut_raw_comp(h);
  // Moving "a.b" under "a.b" or "a.b.c" would hang the subtree below itself, cut off from the rest
  // of the tree.
  if (within(parent->key_name, src->key_name)) {
    clsdprft(comp, 0, "prmvkey: tgt parent [%s] lies within src [%s]", parent->key_name,
             src->key_name);
    return PROPR_ERR_BAD_ARG;
  }
  if (existing != nullptr) {
    // The handle must carry the exact target name, and its recorded parent must be the target
    // parent's page. It also must not be the source or an ancestor of it: replacing "a.b" while
    // moving "a.b.c" would release the pages being moved.
    if (strcmp(existing->key_name, full) != 0 ||
        existing->keydesc->parent_addr != parent->keydesc->child_addr ||
        within(src->key_name, existing->key_name)) {
      clsdprft(comp, 0, "prmvkey: tgt [%s] is not the key [%s] to replace", existing->key_name,
               full);
      return PROPR_ERR_BAD_ARG;
    }
    return PROPR_SUCCESS;
  }
  // Without a target to replace, the name must be free (or be the source's own).
  propr_keydesc found{};
  const u32 rc = proprutfkce(h, parent->keydesc, new_name, &found);
  if (rc == PROPR_KCE_NOT_FOUND) return PROPR_SUCCESS;
  if (rc != PROPR_KCE_FOUND) return rc;
  // The name found is the source itself, so this is a move onto its own name. It is let through:
  // move_entries takes the entry out and puts it back.
  if (found.child_addr == src->keydesc->child_addr) return PROPR_SUCCESS;
  clsdprft(comp, 0, "prmvkey: [%s] exists and no tgt keyhandle was passed", full);
  return PROPR_ERR_BAD_ARG;
}

// One byte of the name buffer is kept for the terminator.
constexpr u32 kMaxName = PROPRCH_PREFIX_SIZE - 1;

// PROPR_SUCCESS when every key below node `page` fits the room left for it:
// `depth_left` more levels and `len_left` more name bytes; PROPR_ERR_BAD_ARG
// when one would not, or a read's failure.
u32 subtree_fits(proprhandle *h, u32 page, u32 depth_left, u32 len_left, u32 flags) {
  // The first page holds the node, the second whichever slotted page is being read. Each level of
  // the recursion needs its own pair, because the loop goes on reading its directory after the
  // call for a child returns.
  proprut_buffer buf(h->metactx, 2 * PROPR_PAGE_SIZE);
  if (buf.get() == nullptr) return PROPR_ERR_NO_MEMORY;
  u8 *node_image = buf.get(), *kce = buf.get() + PROPR_PAGE_SIZE;
  tnode node{};
  u32 rc = proprutrtnode(h, &node, page, node_image, flags);
  if (rc != 0) return rc;
  // Round -1 reads the directory inside the node itself, and rounds from 0 up read the slotted
  // pages it lists. The cast keeps the comparison signed: against an unsigned limit -1 would
  // become a huge number and the loop would not run.
  for (i32 j = -1; j < static_cast<i32>(PROPR_KCE_PAGES); ++j) {
    const u8 *dir = node_image;
    u32 start = PROPR_TN_DIR;
    if (j >= 0) {
      const u32 addr = proprut_be32_at(node_image, PROPR_TN_KCE_ADDR + 4 * j);
      // The first zero address ends the list; later ones are not looked at.
      if (addr == 0) break;
      // The page number is held against the store's page count before it is turned into an offset,
      // and the page read must carry the slotted page's header type.
      if (addr >= h->numpage ||
          proprior(h, kce, PROPR_PAGE_SIZE, h->proprhandle_rtnst + addr * PROPR_PAGE_SIZE, flags,
                   PROPR_LOC_ALL) != 0 ||
          !proprut_hdr_ok(kce, PROPR_BLK_KCE))
        return PROPR_ERR_STORAGE;
      dir = kce;
      start = PROPR_KCE_DIR;
    }
    // The directory is checked before its count, offsets and sizes are used below.
    if (proprut_check_dir(dir, start) != 0) return PROPR_ERR_STORAGE;
    const u32 n = proprut_be32_at(dir, start);
    for (u32 i = 0; i < n; ++i) {
      const u32 s = start + PROPR_KCE_SLOTS + 8 * i;
      const u32 size = proprut_be32_at(dir, s);
      // A slot of size 0 holds no entry and is passed over.
      if (size == 0) continue;
      const u32 name_len = size - PROPR_KCE_OVERHEAD;
      // The extra byte is the dot before the component. With len_left 4, a 3-byte name just fits
      // and leaves 4 - 3 - 1 = 0 for its own subkeys. Testing here also keeps both subtractions in
      // the recursive call from wrapping below zero.
      if (depth_left == 0 || name_len + 1 > len_left) return PROPR_ERR_BAD_ARG;
      // The child's page number is the last four bytes of the entry: one at offset 100 with size
      // 20 has it at 116.
      const u32 child = proprut_be32_at(dir, proprut_be32_at(dir, s + 4) + size - 4);
      rc = subtree_fits(h, child, depth_left - 1, len_left - name_len - 1, flags);
      if (rc != 0) return rc;
    }
  }
  return PROPR_SUCCESS;
}

// The moved key's name and depth must hold for every key of its subtree: a
// key whose new name passed the limits could never be opened again.  Moving
// to a name no longer and no deeper than the source's changes nothing.
u32 check_limits(proprhandle *h, const prop_key *src, const prop_key *parent, const char *full,
                 u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  const u32 depth = parent->depth + 1;
  const u32 len = static_cast<u32>(strlen(full));
  if (propr_check_keyname(full) != 0) {
    clsdprft(comp, 0, "prmvkey: tgt key name [%.64s] passes the name or depth limit", full);
    return PROPR_ERR_BAD_ARG;
  }
  // Both must hold to skip the walk. From "a.b.c.d" (depth 4, 7 bytes) to "x.yz" (2, 4) nothing
  // below can outgrow the limits; to "x.longname" (2, 10) the names below grow by 3 bytes, so the
  // subtree is read.
  if (depth <= src->depth && len <= strlen(src->key_name)) return PROPR_SUCCESS;
  // What is left after the new name itself: for "a.b.c" that is depth 3 and 5 bytes off the two
  // limits. The length cannot wrap, since the caller has already made sure that the name fits its
  // buffer.
  const u32 rc = subtree_fits(h, src->keydesc->child_addr, PROPRCH_HASHTABLE_MAX - depth,
                              kMaxName - len, flags);
  if (rc == PROPR_ERR_BAD_ARG)
    clsdprft(comp, 0, "prmvkey: a key below [%s] would pass the name or depth limit as [%s]",
             src->key_name, full);
  return rc;
}

// The directory changes of the move, after its log was begun.
u32 move_entries(prop_ctx *ctx, proprhandle *h, prop_key *src, prop_key *parent,
                 const propr_keydesc *desc, prop_key *existing, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  // Logged before the first change, because both removing the replaced key's entry and adding the
  // new one alter this directory.
  if (proprut_log_once(h, parent->keydesc->child_addr, nullptr) != 0) {
    clsdprft(comp, 0, "prmvkey: Problem in writing log parent tgt tnode");
    return PROPR_ERR_STORAGE;
  }
  u32 rc;
  if (existing != nullptr) {
    // The replaced subtree is released first, then its entry is removed. This also frees the name
    // that proprutckce uses further down.
    rc = prdkrec(ctx, h, existing->keydesc->child_addr, existing->keydesc, flags);
    if (rc != 0) {
      clsdprft(comp, 0, "prmvkey: Could not delete tgt recursively");
      return rc;
    }
    if (proprutdkce(h, existing->keydesc, flags) != 0) {
      clsdprft(comp, 0, "prmvkey: Could not delete tgt KCE from parent tgt tnode");
      return PROPR_ERR_STORAGE;
    }
  }
  if (proprut_log_once(h, src->keydesc->parent_addr, nullptr) != 0) {
    clsdprft(comp, 0, "prmvkey: Problem in writing log (parent tnode)");
    return PROPR_ERR_STORAGE;
  }
  // The old entry leaves before the new one is made, so a rename within one parent never has two
  // entries for the same key in one directory.
  if (proprutdkce(h, src->keydesc, flags) != 0) {
    clsdprft(comp, 0, "prmvkey: Could not delete src KCE from parent src tnode");
    return PROPR_ERR_STORAGE;
  }
  // The new entry points at the source's node page, as `desc` keeps its child_addr; nothing below
  // that page is rewritten.
  rc = proprutckce(h, desc, parent->keydesc);
  if (rc != 0) clsdprft(comp, 0, "prmvkey:2:Cannot create src KCE inside parent tgt tnode");
  return rc;
}

// The new handle: the source's, under the target parent and the new name.
u32 new_handle(prop_ctx *ctx, proprhandle *h, const prop_key *src, const prop_key *parent,
               const propr_keydesc *desc, const char *full, prop_key **out) {
  const u32 rc =
      propr_key_alloc(h, ctx->metactx, full, desc, PROPRCH_SUBKEY_SIZE, kAllocTexts, out);
  if (rc != 0) return rc;
  prop_key *k = *out;
  // These describe the key and not its place, so they carry over. The name, descriptor and depth
  // are the new ones.
  k->sec_attr = src->sec_attr;
  k->value_size = src->value_size;
  k->open_mark = src->open_mark;
  k->reserved = src->reserved;
  k->depth = parent->depth + 1;
  // Set last, so that only a completely filled handle passes is_key.
  u_set_tag(k, PROPR_KEY_TAG);
  return PROPR_SUCCESS;
}

}  // namespace

// On success *key is a new handle, which the caller owns; on failure it stays null. `src` and
// `existing` are neither changed nor freed here, so afterwards `src` still carries the old name
// and `existing` names a key that was replaced.
extern "C" u32 proprmvkey(prop_ctx *ctx, prop_key *src, prop_key *new_parent, const char *new_name,
                          prop_key *existing, prop_key **key, u32 flags) {
  if (key == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prmvkey: NULL place for the result keyh passed");
    return PROPR_ERR_NULL_ARG;
  }
  *key = nullptr;
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  // The null key leaves the handle checks to the code below, which has a text for each role. The
  // write lock bit is given to this call alone and does not stay in `flags`.
  u32 rc = propr_op_enter(ctx, nullptr, &kText, &lock, &h, flags | PROPR_FLAG_WRITE_LOCK);
  if (rc != 0) return rc;
  // Nothing the move releases may be taken again before its commit.
  flags |= PROPR_FLAG_DEFER_FREE;
  const u64 comp = proprut_raw_comp(h);
  if (!is_key(src) || !is_key(new_parent)) {
    clsdprft(comp, 0, "prmvkey: NULL or INVALID src or parent tgt keyh passed");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (src->keydesc == nullptr || new_parent->keydesc == nullptr) {
    clsdprft(comp, 0, "prmvkey: src/parent tgt propr keyh is null");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (new_name == nullptr) {
    clsdprft(comp, 0, "prmvkey: tgt subkey is null");
    return PROPR_ERR_BAD_ARG;
  }
  if (existing != nullptr && (!is_key(existing) || existing->keydesc == nullptr)) {
    clsdprft(comp, 0, "prmvkey: tgt propr keyh is null");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  NameBuf full{};
  const size_t plen = strlen(new_parent->key_name);
  // The size test leaves room for the dot and the terminator: a parent name of 5 bytes and a new
  // name of 3 take 5 + 1 + 3 = 9 bytes plus one. The copies below rely on it.
  if (propr_check_keycomp(new_name) != 0 || plen + 1 + strlen(new_name) >= full.size()) {
    clsdprft(comp, 0, "prmvkey: tgt subkey [%.64s] is not one valid component", new_name);
    return PROPR_ERR_BAD_ARG;
  }
  memcpy(full.data(), new_parent->key_name, plen);
  full[plen] = '.';
  strcpy(full.data() + plen + 1, new_name);
  rc = propr_check_key(h, src, PROPR_ERR_KEY_NOT_FOUND, &kSrcCheck, flags);
  if (rc == 0) rc = propr_check_key(h, new_parent, PROPR_ERR_KEY_NOT_FOUND, &kParentCheck, flags);
  if (rc == 0 && existing != nullptr)
    rc = propr_check_key(h, existing, PROPR_ERR_KEY_NOT_FOUND, &kTargetCheck, flags);
  // The cache checks come first because this compares page addresses taken from the handles. All
  // checks run before the log begins, so a refused move has nothing to undo.
  if (rc == 0) rc = check_shape(h, src, new_parent, new_name, existing, full.data());
  if (rc == 0) rc = check_limits(h, src, new_parent, full.data(), flags);
  // The lowest flag bit selects one of two neighbouring operation codes for the log.
  if (rc == 0)
    rc =
        propr_op_begin(h, PROPR_OP_MOVE_KEY + (flags & 1u), "prmvkey: Problem in begin log", flags);
  if (rc != 0) return rc;
  // The source's descriptor under its new name; its entry keeps its flag.
  std::array<char, PROPRCH_SUBKEY_SIZE> comp_buf{};
  propr_keydesc desc{};
  desc.key_comp_name = comp_buf.data();
  proprclone_keydesc(src->keydesc, &desc);
  desc.name_len = static_cast<u32>(strlen(new_name));
  memcpy(comp_buf.data(), new_name, desc.name_len + 1);
  desc.parent_addr = new_parent->keydesc->child_addr;
  rc = move_entries(ctx, h, src, new_parent, &desc, existing, flags);
  prop_key *k = nullptr;
  // The handle is allocated before the commit, while running out of memory can still undo the
  // whole move.
  if (rc == 0) rc = new_handle(ctx, h, src, new_parent, &desc, full.data(), &k);
  if (rc != 0) return propr_op_rollback(ctx, rc, kRecoverFail, PROPR_RB_REPLACE);
  if (udp_recover_env_set(ut_developer(h), "TRUE") == 1) {
    clsdprft(comp, 0, "prmvkey: Recovery test. Exiting after calling recover");
    // The test undoes the move, so the new handle would name a key that is not there; *key stays
    // null even when the answer is 0.
    propr_key_free(ctx->metactx, k);
    return propr_op_rollback(ctx, PROPR_SUCCESS, kRecoverFail, PROPR_RB_REPLACE);
  }
  rc = propr_op_commit(ctx, kRecoverFail, flags);
  // The cache has not been touched yet, so it still holds the old names when the commit fails.
  if (rc != 0) {
    propr_key_free(ctx->metactx, k);
    return rc;
  }
  proprch_ctx *cache = h->proprhandle_proprch_ctx;
  // The 1 drops the names below the source too: after "a.b" moves to "c.d", a cached "a.b.x" would
  // be wrong. The deletes must come before the insert, because the replaced key has the new name,
  // and so has the source when it moves onto itself; the other way round they would drop the fresh
  // entry.
  rc = proprch_delete(cache, src->key_name, 1, src->depth, flags);
  if (rc != 0 && rc != PROPRCH_NOT_CACHED)
    clsdprft(comp, 0, "prmvkey: Problem deleting src key [%s] from backend cache %d", src->key_name,
             rc);
  if (existing != nullptr) {
    // From the commit on, cache failures are only traced, as the move itself stands.
    rc = proprch_delete(cache, existing->key_name, 1, existing->depth, flags);
    if (rc != 0 && rc != PROPRCH_NOT_CACHED)
      clsdprft(comp, 0, "prmvkey: Problem deleting tgt key [%s] from backend cache %d",
               existing->key_name, rc);
  }
  // Only the moved key is entered under its new name; the keys below it are not.
  proprch_insert(cache, k->key_name, flags);
  proprch_set_addr(cache, k->key_name, k->keydesc->child_addr, k->depth, flags);
  *key = k;
  return PROPR_SUCCESS;
}
