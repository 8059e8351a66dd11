// Raw block write: a caller's 4096-byte image put in place of one block,
// after the checks of the read, a header naming this block of this store, a
// boot block's layout and, for a key node named by number, the caller's
// WRITE permission on the node the store holds.  A tree block written to
// every location goes through the undo log and commits or is rolled back.
#include <array>
#include <cstring>

#include "admin/block.h"

namespace {

bool tree_block(u16 type) {
  return type == PROPR_BLK_TNODE || type == PROPR_BLK_KCE || type == PROPR_BLK_VAL ||
         type == PROPR_BLK_ADDR;
}

// Checks the caller's WRITE permission on the key node the store holds at
// the block, read over the open locations whatever location the write
// names: one location's own copy, on a stale or failed one too, is not what
// the store grants by.
u32 check_stored_node(proprhandle *h, secctx *caller, const propr_block &b, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  const bool bypass = (flags & PROPR_FLAG_BYPASS) != 0;
  clsdprft(comp, 4, bypass ? "sblock: re-reading tnode with BYPASS flag" : "sblock: re-reading tnode");
  alignas(8) std::array<u8, PROPR_PAGE_SIZE> stored{};
  tnode node{};
  const u32 rc = proprutrtnode(h, &node, b.page, stored.data(), flags);
  if (rc != 0) {
    clsdprft(comp, 0, "sblock: failure in proprutrtnode(), err=%d", (int)rc);
    return PROPR_ERR_STORAGE;
  }
  return propr_block_node_check(h, caller, stored.data(), true);
}

// Undoes a logged write that failed part-way, under the held write lock.
u32 rolled_back(prop_ctx *ctx) {
  (void)proprrecover(ctx, PROPR_FLAG_LOCK_HELD);
  return PROPR_ERR_STORAGE;
}

}  // namespace

extern "C" u32 prsblock(prop_ctx *ctx, void *ref, u32 location, const void *inbuf, u32 *size,
                        u32 flags) {
  static const propr_entry kEntry = {{"prsblock: Null or invalid context passed ",
                                      "prsblock: Backend context passed is null", nullptr, nullptr},
                                     0, PROPR_ENTRY_TAG | PROPR_ENTRY_WRITE};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "prsblock: inside proprsblock");
  if (size == nullptr || inbuf == nullptr) {
    clsdprft(comp, 1, "prsblock: null pointer passed for inbuf and/or inout_size");
    return PROPR_ERR_NULL_ARG;
  }
  propr_block b{};
  u32 rc = propr_block_resolve(h, const_cast<void *>(ref), i32(location), size, flags, true, &b);
  if (rc != 0) return rc;
  clsdprft(comp, 4, "prsblock: location passed : %d", (int)location);

  alignas(8) std::array<u8, PROPR_PAGE_SIZE> page;
  std::memcpy(page.data(), inbuf, PROPR_PAGE_SIZE);
  propr_hdr hdr;
  std::memcpy(&hdr, page.data(), sizeof hdr);
  if (hdr.propr_hdr_blocknum != b.blkno) {
    clsdprft(comp, 0, "sblock: blocknumber mismatch, blkno=%d, hdr_blkno=%d\n", (int)b.blkno,
             (int)hdr.propr_hdr_blocknum);
    return PROPR_ERR_BAD_BLOCK;
  }
  // A block of another store is as much the wrong block as one of another
  // place, whatever header version it claims.
  if (hdr.propr_hdr_krgid != h->proprhandle_krgid) {
    clsdprft(comp, 0, "sblock: store id mismatch, krgid=%d, hdr_krgid=%d", (int)h->proprhandle_krgid,
             (int)hdr.propr_hdr_krgid);
    return PROPR_ERR_BAD_BLOCK;
  }
  bool isfree = false;
  if (propr_block_isfree(h, b, true, &isfree) != 0) return PROPR_ERR_STORAGE;
  if (isfree) {
    clsdprft(comp, 0, "sblock: trying to write unallocated block");
    return PROPR_ERR_UNALLOCATED;
  }
  if (!proprut_hdr_ok(page.data(), b.mask)) {
    clsdprft(comp, 0, "sblock: Problem validating the block header");
    return PROPR_ERR_BAD_BLOCK;
  }
  // Every open reads the layout from the boot block: one that describes no
  // layout this back end writes would leave a store that cannot be opened.
  if (b.offset == 0 && proprut_check_layout(page.data()) != 0) {
    clsdprft(comp, 0, "sblock: boot block layout is not valid (%d bitmaps)",
             (int)proprut_be32_at(page.data(), PROPR_BB_NUM_FCL));
    return PROPR_ERR_BAD_BLOCK;
  }
  if (flags & PROPR_BLK_BY_NUMBER) {
    if (hdr.propr_hdr_block_type != PROPR_BLK_TNODE) {
      clsdprft(comp, 2, "prsblock: implicit permission granted to write non-tnode");
    } else {
      rc = check_stored_node(h, propr_block_caller(ctx), b, flags);
      if (rc != 0) return rc;
    }
  }
  // The log holds before-images that a replay writes to every location, so
  // only a write to every location is logged; a one-slot write stands alone.
  const bool logged = tree_block(hdr.propr_hdr_block_type) && location == PROPR_LOC_ALL;
  if (logged) {
    clsdprft(comp, 2, "prsblock: logging");
    if (proprutbeginlog(h, PROPR_OP_SET_BLOCK) != 0) {
      clsdprft(comp, 0, "prsblock: Problem in begin log");
      return PROPR_ERR_STORAGE;
    }
    alignas(8) std::array<u8, PROPR_PAGE_SIZE> before{};
    if (propr_block_read(h, before.data(), b.offset, PROPR_LOC_ALL, b.mask) != 0 ||
        proprutlog(h, b.page, before.data()) != 0) {
      clsdprft(comp, 0, "prsblock: Problem in writing log");
      return rolled_back(ctx);
    }
  } else {
    clsdprft(comp, 2, "prsblock: nologging");
  }
  proprut_set_checksum(page.data(), PROPR_PAGE_SIZE);
  if (propriow(h, page.data(), PROPR_PAGE_SIZE, b.offset, location) != 0) {
    clsdprft(comp, 0, "sblock: Problem writing the block at offset %d", (int)b.offset);
    return logged ? rolled_back(ctx) : u32(PROPR_ERR_STORAGE);
  }
  // A commit that did not reach the store leaves the log active, and the
  // next recovery would put the old block back: the write did not happen.
  if (logged && proprutfsu(h) != 0) {
    clsdprft(comp, 0, "prsblock: Problem in commit");
    return rolled_back(ctx);
  }
  *size = PROPR_PAGE_SIZE;
  return PROPR_SUCCESS;
}
