/* The commit: changed bitmaps to their other copies, then a superblock naming
 * them, then the single boot-block write that makes the operation durable. */
#include <cstring>

#include "store/txn/txn.h"

u32 proprut_write_all(void *h, const u8 *page, u32 off) {
  return propriow(static_cast<proprhandle *>(h), page, PROPR_PAGE_SIZE, off, PROPR_LOC_ALL);
}

u32 proprut_commit_copies(const propr_commit *c, bool *any) {
  const propr_space &s = *c->space;
  propr_fcl **fcl = *s.fcl;
  *any = false;
  for (u32 k = 0; k < s.num_fcl; ++k) {
    propr_fcl *f = fcl[k];
    if (!f->propr_fcl_changed) continue;
    proprut_fcl_flip(f, k);
    alignas(8) u8 page[PROPR_PAGE_SIZE];
    std::memcpy(page, &f->propr_fcl_hdr, PROPR_HDR_SIZE);
    std::memcpy(page + PROPR_HDR_SIZE, f->propr_fcl_page, PROPR_FCL_BYTES);
    proprut_set_checksum(page, PROPR_PAGE_SIZE);
    if (u32 rc = c->write(s.handle, page, proprut_fcl_addr(k, f->free_space_addr))) {
      u_tracef(s.comp, 0, c->bitmap_write_failed, rc);
      proprut_undo_flips(fcl, s.num_fcl, k + 1, nullptr, c->superbuf);
      return rc;
    }
    *any = true;
  }
  if (!*any) return PROPR_SUCCESS;
  u32 &sel = *c->super_sel;
  sel = sel == 0 ? 1 : 0;
  proprut_fill_superbuf(c->superbuf, fcl, s.num_fcl, sel);
  if (u32 rc = c->write(s.handle, c->superbuf, (sel + 1) * PROPR_PAGE_SIZE)) {
    u_tracef(s.comp, 0, c->super_write_failed, rc);
    proprut_undo_flips(fcl, s.num_fcl, s.num_fcl, &sel, c->superbuf);
    return rc;
  }
  return PROPR_SUCCESS;
}

u32 proprut_commit_point(const propr_commit *c) {
  u8 *boot = c->bootbuf;
  boot[PROPR_BB_SUPER_SEL] = static_cast<u8>(*c->super_sel);
  if (c->lsn != nullptr) proprut_put_be32_at(boot, PROPR_BB_LSN, *c->lsn);
  boot[PROPR_BB_LOG_ACTIVE] = 0;
  proprut_set_checksum(boot, PROPR_PAGE_SIZE);
  const u32 rc = c->write(c->space->handle, boot, 0);
  if (rc != 0) u_tracef(c->space->comp, 0, c->boot_write_failed, rc);
  return rc;
}

void proprut_commit_settle(const propr_space *s) {
  for (u32 k = 0; k < s->num_fcl; ++k) {
    propr_fcl *f = (*s->fcl)[k];
    f->propr_fcl_changed = 0;
    if (f->propr_fcl_first_free >= 0 && f->propr_fcl_first_free < f->propr_fcl_last_reserved)
      f->propr_fcl_last_reserved = f->propr_fcl_first_free;
  }
}

void proprut_fcl_rollback(propr_fcl **fcl, u32 num_fcl) {
  for (u32 k = 0; fcl != nullptr && k < num_fcl; ++k) {
    propr_fcl *f = fcl[k];
    if (f == nullptr) continue;
    if (f->propr_fcl_changed) f->propr_fcl_read = 0;
    f->propr_fcl_changed = 0;
    if (f->propr_fcl_first_free >= 0) f->propr_fcl_last_reserved = f->propr_fcl_first_free;
    f->propr_fcl_first_free = -1;
  }
}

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

  // 2. and 3. Each changed bitmap to the copy the disk does not name yet,
  // and a superblock naming the new copies, again into the unnamed copy.
  const propr_space space = proprut_space_of(h);
  const propr_commit commit = {&space,
                               h->superbuf,
                               &h->super_block_addr,
                               proprut_write_all,
                               "proprutfsu: Failed [%d] to write the free space page",
                               "fsu:1: problem [%d] writing the superblock",
                               h->bootbuf,
                               &log->propr_log_lsn,
                               "fsu:1: problem [%d] writing the bootblock"};
  bool any = false;
  if (u32 rc = proprut_commit_copies(&commit, &any)) return rc;

  // 4. The commit point.  Once the boot block may be on a location, a
  // rollback finds nothing to undo there: the keys the operation took out of
  // the cache must not come back with it.
  if (h->proprhandle_proprch_ctx != nullptr) proprch_drop_removed(h->proprhandle_proprch_ctx, 0);
  // Locations that took the boot block are committed, the others are out of
  // service: the in-memory selectors already match the former.
  if (u32 rc = proprut_commit_point(&commit)) return rc;

  // 5. to 8. In-memory state of the finished operation.
  proprut_commit_settle(&space);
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
