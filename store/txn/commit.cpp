/* The commit: changed bitmaps to their other copies, then a superblock naming
 * them, then the single boot-block write that makes the operation durable. */
#include <cstring>

#include "store/txn/txn.h"

namespace {

void fill_superbuf(proprhandle *h, u32 sel) {
  proprut_fill_superbuf(h->superbuf, h->proprhandle_fcl, h->proprhandle_num_fcl, sel);
}

/* Until the boot block is written the disk still names the old copies; put
 * the in-memory selectors back so the next read and commit agree with it. */
void undo_flips(proprhandle *h, u32 flipped_below, bool super_flipped) {
  proprut_undo_flips(h->proprhandle_fcl, h->proprhandle_num_fcl, flipped_below,
                     super_flipped ? &h->super_block_addr : nullptr, h->superbuf);
}

}  // namespace

u32 proprutfsu(proprhandle *handle) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutfsu: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  proprhandle *h = handle;
  const u64 comp = proprut_raw_comp(h);
  propr_log *log = h->proprhandle_propr_log;
  if (log == nullptr || h->bootbuf == nullptr || h->superbuf == nullptr ||
      (h->proprhandle_num_fcl != 0 && h->proprhandle_fcl == nullptr)) {
    u_trace(comp, 0, "proprutfsu: handle is not set up for a commit");
    return PROPR_ERR_STORAGE;
  }

  // 1. Deferred releases become bitmap changes.
  for (u32 i = 0; i < h->proprhandle_free_page_list_used; ++i) {
    const u32 page = h->propr_handle_free_page_list[i];
    u32 rc = proprutcfp(h, page, 0);
    if (rc != 0) {
      u_trace(comp, 0, "proprutfsu: Failed to free page [%d]. Return [%d]", page, rc);
      return PROPR_ERR_STORAGE;
    }
  }

  // 2. Each changed bitmap goes to the copy the disk does not name yet.
  bool any = false;
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    propr_fcl *f = h->proprhandle_fcl[k];
    if (!f->propr_fcl_changed) continue;
    proprut_fcl_flip(f, k);
    alignas(8) u8 page[PROPR_PAGE_SIZE];
    std::memcpy(page, &f->propr_fcl_hdr, PROPR_HDR_SIZE);
    std::memcpy(page + PROPR_HDR_SIZE, f->propr_fcl_page, PROPR_FCL_BYTES);
    proprut_set_checksum(page, PROPR_PAGE_SIZE);
    u32 rc =
        propriow(h, page, PROPR_PAGE_SIZE, proprut_fcl_addr(k, f->free_space_addr), PROPR_LOC_ALL);
    if (rc != 0) {
      u_trace(comp, 0, "proprutfsu: Failed [%d] to write the free space page", rc);
      undo_flips(h, k + 1, false);
      return rc;
    }
    any = true;
  }

  // 3. A superblock naming the new copies, again into the unnamed copy.
  if (any) {
    h->super_block_addr = 1 - h->super_block_addr;
    fill_superbuf(h, h->super_block_addr);
    u32 rc = propriow(h, h->superbuf, PROPR_PAGE_SIZE, (h->super_block_addr + 1) * PROPR_PAGE_SIZE,
                      PROPR_LOC_ALL);
    if (rc != 0) {
      u_trace(comp, 0, "fsu:1: problem [%d] writing the superblock", rc);
      undo_flips(h, h->proprhandle_num_fcl, true);
      return rc;
    }
  }

  // 4. The commit point.  Once the boot block may be on a location, a
  // rollback finds nothing to undo there: the keys the operation took out of
  // the cache must not come back with it.
  if (h->proprhandle_proprch_ctx != nullptr) proprch_drop_removed(h->proprhandle_proprch_ctx, 0);
  h->bootbuf[PROPR_BB_SUPER_SEL] = static_cast<u8>(h->super_block_addr);
  proprut_put_be32_at(h->bootbuf, PROPR_BB_LSN, log->propr_log_lsn);
  h->bootbuf[PROPR_BB_LOG_ACTIVE] = 0;
  proprut_set_checksum(h->bootbuf, PROPR_PAGE_SIZE);
  u32 rc = propriow(h, h->bootbuf, PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL);
  if (rc != 0) {
    // Locations that took the boot block are committed, the others are out of
    // service: the in-memory selectors already match the former.
    u_trace(comp, 0, "fsu:1: problem [%d] writing the bootblock", rc);
    return rc;
  }

  // 5. to 8. In-memory state of the finished operation.
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    propr_fcl *f = h->proprhandle_fcl[k];
    f->propr_fcl_changed = 0;
    if (f->propr_fcl_first_free >= 0 && f->propr_fcl_first_free < f->propr_fcl_last_reserved)
      f->propr_fcl_last_reserved = f->propr_fcl_first_free;
  }
  if (log->propr_log_buf != nullptr) std::memset(log->propr_log_buf, 0, PROPR_PAGE_SIZE);
  log->propr_log_opid = 0;
  log->propr_log_ltail = 0;
  if (log->propr_log_tnode_list != nullptr)
    std::memset(log->propr_log_tnode_list, 0, sizeof(u32) * log->propr_log_tnode_list_max);
  if (h->proprhandle_proprch_ctx != nullptr &&
      proprch_make_permanent(h->proprhandle_proprch_ctx, 0) != 0) {
    u_trace(comp, 0, "fsu: Problem making entries permanent");
    return PROPR_ERR_STORAGE;
  }
  h->proprhandle_free_page_list_used = 0;
  if (h->propr_handle_free_page_list != nullptr)
    std::memset(h->propr_handle_free_page_list, 0, sizeof(u32) * h->proprhandle_free_page_list_max);
  u_trace(comp, 3,
          "proprutfsu: Cleared log buf, opid, ltail in log structure op_id = %d, log_lsn = %d, "
          "ltail = %d",
          log->propr_log_opid, log->propr_log_lsn, log->propr_log_ltail);
  return PROPR_SUCCESS;
}
