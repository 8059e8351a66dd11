// Raw block read: one 4096-byte block, as a location holds it, after its
// allocation, its header and the caller's permission were checked.
#include <array>
#include <cstring>

#include "admin/block.h"

// Resolves the location and block address, reads the block into a local page, then judges it
// before one byte reaches the caller. Control runs from the entry checks and lock through
// propr_block_resolve, propr_block_read and propr_block_isfree to the header and permission tests.
// The returns before the final copy leave outbuf and blkno alone. The copy itself can go with an
// error code, so a caller asking by number may hold a full page together with
// PROPR_ERR_UNALLOCATED or PROPR_ERR_BAD_BLOCK.
extern "C" u32 prgblock(prop_ctx *ctx, void *ref, u32 location, void *outbuf, u32 *size,
                        u32 *blkno, u32 flags) {
  static const propr_entry kEntry = {{"prgblock: Null or invalid context passed ",
                                      "prgblock: Backend context passed is null", nullptr, nullptr},
                                     0, PROPR_ENTRY_TAG | PROPR_ENTRY_READ};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "prgblock: inside proprgblock");
  if (size == nullptr || blkno == nullptr || outbuf == nullptr) {
    clsdprft(comp, 1, "prgblock: null pointer passed for outbuf, blkno and/or inout_size");
    return PROPR_ERR_NULL_ARG;
  }
  propr_block b{};
  u32 rc = propr_block_resolve(h, ref, i32(location), size, flags, false, &b);
  if (rc != 0) return rc;

  alignas(8) std::array<u8, PROPR_PAGE_SIZE> page{};
  if (propr_block_read(h, page.data(), b.offset, location, b.mask) != 0) {
    clsdprft(comp, 0, "gblock: Problem reading the block at offset %d", (int)b.offset);
    return PROPR_ERR_STORAGE;
  }
  u32 result = PROPR_SUCCESS;
  bool checked = true;
  bool isfree = false;
  if (propr_block_isfree(h, b, false, &isfree) != 0) return PROPR_ERR_STORAGE;
  // A block reached by key should be allocated, so a free mark contradicts the key and ends the
  // call without output. The trace gives the page, not the byte offset: 40960 / 4096 is 10.
  if (isfree && (flags & PROPR_BLK_BY_KEY)) {
    clsdprft(comp, 0, "gblock: FCL map shows an allocated block [%d] as free",
             (int)(b.offset / PROPR_PAGE_SIZE));
    return PROPR_ERR_UNALLOCATED;
  }
  if (isfree) {
    clsdprft(comp, 0, "gblock: read unallocated page %d", (int)(b.offset / PROPR_PAGE_SIZE));
    result = PROPR_ERR_UNALLOCATED;
    checked = false;
  }
  // A block that names another place or another store is not this block.
  if (checked && !proprut_hdr_ok_at(page.data(), b.mask, b.offset, h->proprhandle_krgid)) {
    clsdprft(comp, 1, "gblock: Problem validating the block header - IGNORED");
    result = PROPR_ERR_BAD_BLOCK;
  }
  if (checked && (flags & PROPR_BLK_BY_NUMBER)) {
    secctx *caller = propr_block_caller(ctx);
    propr_hdr hdr;
    std::memcpy(&hdr, page.data(), sizeof hdr);
    // With a bad header the block type cannot be relied on to choose a permission rule, so a
    // privileged caller is required. The tag is checked before secctx_privileged is read.
    if (result == PROPR_ERR_BAD_BLOCK) {
      if (caller == nullptr || !u_check_tag(caller, PROPR_SECCTX_TAG) ||
          caller->secctx_privileged == 0) {
        clsdprft(comp, 0, "prgblock: no permission to read invalid block");
        return PROPR_ERR_ACCESS;
      }
      clsdprft(comp, 4, "prgblock: permission granted to read invalid block");
    } else if (hdr.propr_hdr_block_type != PROPR_BLK_TNODE) {
      clsdprft(comp, 4, "prgblock: implicit permission granted to read non-tnode");
    } else {
      if (propr_block_node_check(h, caller, page.data(), false) != 0) return PROPR_ERR_ACCESS;
    }
  }
  *size = PROPR_PAGE_SIZE;
  *blkno = proprut_blocknum(page.data());
  std::memcpy(outbuf, page.data(), PROPR_PAGE_SIZE);
  return result;
}
