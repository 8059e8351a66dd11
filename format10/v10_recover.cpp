// Recovery, page-count repair and set security of the 10.x engine.  The
// recovery judges the log flag on the boot block of every open location: a
// crash between the commit's two boot-block writes leaves it set on one of
// them only, and that one's log is replayed on both.
#include <cstring>

#include "format10/v10_util.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// Page 0 of every open location; the image with the log flag set goes into
// the handle's boot block (the first one read when none has it).  A location
// whose page 0 cannot be read or is not a boot block is failed and the others
// answer; none answering is PROPR_ERR_STORAGE.  The vote fields stay the
// handle's, which the mirrored write keeps per location.
u32 read_boot_blocks(propr10handle *h, bool *flagged) {
  u8 *boot = h->propr10handle_bootbuf;
  alignas(8) u8 page[kPage];
  u8 votes[8];
  std::memcpy(votes, boot + PROPR_BB_VOTES, sizeof votes);
  bool any = false;
  *flagged = false;
  for (u32 s = 0; s < PROPR10_SLOTS && !*flagged; ++s) {
    if (h->propr10handle_native_state[s] != PROPR_LOC_OPEN) continue;
    std::memset(page, 0, kPage);
    if (spropr10utread(h, page, kPage, 0, h->propr10handle_native[s]) != 0) {
      V10_TRACE(h, 0, "r10recover:1:problem reading the bootblock ");
      v10_locfail(h, s, "r10recover");
      continue;
    }
    if (!v10_hdr_ok(page, PROPR_BLK_METADATA)) {
      V10_TRACE(h, 0, "r10recover:1:boot block is not valid");
      v10_locfail(h, s, "r10recover");
      continue;
    }
    *flagged = page[PROPR_BB_LOG_ACTIVE] != 0;
    if (!any || *flagged) std::memcpy(boot, page, kPage);
    any = true;
  }
  if (!any) {
    V10_TRACE(h, 0, "r10recover:1:problem reading the bootblock ");
    return PROPR_ERR_STORAGE;
  }
  std::memcpy(boot + PROPR_BB_VOTES, votes, sizeof votes);
  return PROPR_SUCCESS;
}

// After a replay the boot block names the superblock copy it was written
// with: the superblock image and the bitmap copies it names are read again.
u32 reload_free_space(propr10handle *h) {
  const u32 sel = h->propr10handle_bootbuf[PROPR_BB_SUPER_SEL] != 0 ? 1 : 0;
  u8 *super = h->propr10handle_superbuf;
  if (propr10ior(h, super, kPage, (sel + 1) * kPage) != 0 || !v10_hdr_ok(super, PROPR_BLK_METADATA)) {
    V10_TRACE(h, 0, "r10recover: problem reading the superblock %u", sel);
    return PROPR_ERR_STORAGE;
  }
  h->propr10handle_super_block_addr = sel;
  for (u32 k = 0; k < h->propr10handle_num_fcl; ++k) {
    propr10_fcl *f = h->propr10handle_fcl[k];
    f->free_space_addr = proprut_be32_at(super, PROPR10_SB_FCL_SEL + 4 * k) != 0 ? 1 : 0;
    f->propr_fcl_read = 0;
  }
  return PROPR_SUCCESS;
}

// The name pages are rewritten in place outside the log, one location after
// the other: a crash between the two leaves the first with a name the other
// lacks, and a later addition read from the other would give that name's id
// to a new name.  Names are only ever appended, so the copy that counts more
// names is the later one; it goes onto the other location and the caches are
// loaded again.  A location that does not take the copy is failed, and the
// recovery goes on with the one left.
u32 reconcile_names(propr10handle *h) {
  auto both_open = [h] {
    return h->propr10handle_native_state[0] == PROPR_LOC_OPEN &&
           h->propr10handle_native_state[1] == PROPR_LOC_OPEN;
  };
  bool changed = false;
  for (const u32 addr : {h->propr10handle_odbst, h->propr10handle_gdbst}) {
    if (!both_open()) break;
    alignas(8) u8 copy[PROPR10_SLOTS][kPage];
    bool read[PROPR10_SLOTS] = {};
    for (u32 s = 0; s < PROPR10_SLOTS; ++s)
      read[s] = spropr10utread(h, copy[s], kPage, addr, h->propr10handle_native[s]) == 0;
    const i32 best = proprut_db_fullest(propr_fmt_v10, copy, read, PROPR10_SLOTS);
    if (best < 0) {
      V10_TRACE(h, 0, "r10recover: no readable name page at %u", addr);
      return PROPR_ERR_STORAGE;
    }
    const u32 src = u32(best);
    if (read[0] && read[1] && std::memcmp(copy[0], copy[1], kPage) == 0) continue;
    V10_TRACE(h, 1, "r10recover: name page at %u differs; copying it from disk %u", addr, src);
    if (spropr10utwrite(h, copy[src], kPage, addr, h->propr10handle_native[1 - src]) != 0)
      v10_locfail(h, 1 - src, "r10recover");
    changed = true;  // the caches may hold the other copy's names
  }
  return changed ? propr10utiid(h) : u32{PROPR_SUCCESS};
}

// The open took a location by the previous set of its history, which a
// replacement cut before its configuration changed leaves: the image's
// history goes back to one set, the configured one, and goes down with the
// recovery's boot block.
bool settle_history(propr10handle *h) {
  u8 *boot = h->propr10handle_bootbuf;
  if (h->propr10handle_recover_dev_flag == 0 || proprut_be32_at(boot, PROPR_BB_HISTORY) != 2)
    return false;
  const u32 ids[PROPR_MAX_LOC] = {h->propr10handle_dev_hash_id[0], h->propr10handle_dev_hash_id[1]};
  return dev_whist(boot, ids, nullptr) == PROPR_SUCCESS;
}

// The boot block image onto every open location.
u32 write_boot(propr10handle *h, const char *failure) {
  propr10ut_set_checksum(h->propr10handle_bootbuf, kPage);
  const u32 rc = propr10iow(h, h->propr10handle_bootbuf, kPage, 0);
  if (rc == PROPR_ERR_STORAGE) V10_TRACE(h, 0, "%s", failure);
  if (rc == PROPR_SUCCESS) h->propr10handle_recover_dev_flag = 0;
  return rc;
}

}  // namespace

extern "C" {

u32 propr10recover(prop_ctx *ctx) {
  propr10handle *h = v10_handle_of(ctx, "r10recover");
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  V10_TRACE(h, 2, "r10recover: Checking for possible recovery scenario");
  propr10iosync(h);
  if (u32 rc = reconcile_names(h)) return rc;
  propr10_log *log = h->propr10handle_propr10_log;
  if (log == nullptr || log->propr10_log_buf == nullptr || h->propr10handle_fcl == nullptr) {
    V10_TRACE(h, 0, "r10recover: the log or the free space is not set up");
    return PROPR_ERR_STORAGE;
  }
  log->propr10_log_lsn = log->propr10_log_opid = log->propr10_log_ltail = 0;
  u8 *boot = h->propr10handle_bootbuf;
  if (boot == nullptr) {
    V10_TRACE(h, 0, "r10recover: BOOT BUFFER was not cached. error");
    return PROPR_ERR_NO_MEMORY;
  }
  bool flagged = false;
  if (u32 rc = read_boot_blocks(h, &flagged)) return rc;
  const bool settled = settle_history(h);
  V10_TRACE(h, 2, "r10recover: READ THE BOOT BUFFER");
  alignas(8) u8 meta[kPage] = {};
  if (propr10ior(h, meta, kPage, h->propr10handle_lsst) != 0) {
    V10_TRACE(h, 0, "r10recover:4:problem reading the logmetadata");
    return PROPR_ERR_STORAGE;
  }
  if (!v10_hdr_ok(meta, PROPR_BLK_METADATA)) {
    V10_TRACE(h, 0, "r10recover:1:log metadata is not valid");
    return PROPR_ERR_STORAGE;
  }
  V10_TRACE(h, 2, "r10recover:LOG metadata read");
  log->propr10_log_lsn = proprut_be32_at(meta, PROPR_LOG_LSN_OFF);
  if (!flagged) {
    V10_TRACE(h, 2, "propr10recover:2: no recovery required");
    if (!settled) return PROPR_SUCCESS;
    V10_TRACE(h, 2, "r10recover: Updating the device history");
    return write_boot(h, "r10recover: problem writing the device history");
  }
  V10_TRACE(h, 2, "r10recover:LOG is valid");
  V10_TRACE(h, 1, "r10recover:3: recovery required");
  const u32 opid = proprut_be32_at(meta, PROPR_LOG_OPID_OFF);
  const u32 ltail = proprut_be32_at(meta, PROPR_LOG_LTAIL_OFF);
  V10_TRACE(h, 2, "r10recover: RECOVERING op_id = %d, log_lsn = %d, ltail = %d", opid,
            log->propr10_log_lsn, ltail);
  // The log comes from disk: one that names more slots than the log area
  // holds, or a page outside the store, is refused before anything is
  // written, and the flag stays set.
  const u32 rtnst = h->propr10handle_rtnst, numpage = h->propr10handle_numpage;
  if (ltail > PROPR10_LOG_SLOTS) {
    V10_TRACE(h, 0, "r10recover: log names %u slots; the log area holds %u", ltail,
              PROPR10_LOG_SLOTS);
    return PROPR_ERR_STORAGE;
  }
  for (u32 i = 1; i <= ltail; ++i) {
    const u32 p = proprut_be32_at(meta, PROPR_LOG_ENTRY_OFF(i));
    if (p >= numpage) {
      V10_TRACE(h, 0, "r10recover: log slot %u names page %u of a store of %u", i, p, numpage);
      return PROPR_ERR_STORAGE;
    }
  }
  log->propr10_log_opid = opid;
  log->propr10_log_ltail = ltail;
  const propr_logio io = v10_log_io(h);
  alignas(8) u8 page[kPage];
  for (u32 i = 1; i <= ltail; ++i) {
    const u32 p = proprut_be32_at(meta, PROPR_LOG_ENTRY_OFF(i));
    const u32 slot_off = h->propr10handle_lsst + i * kPage;
    std::memset(page, 0, kPage);
    V10_TRACE(
        h, 2,
        "r10recover: RESTORING PAGES FROM LOG  REAL PAGE NUMBER=%d, ADDRESS IN LOG SPACE = %d "
        "rtnst = %d\n",
        p, slot_off, rtnst);
    if (propr10ior(h, page, kPage, slot_off) != 0) {
      V10_TRACE(h, 0, "r10recover:6:problem reading the logspace");
      return PROPR_ERR_STORAGE;
    }
    const u32 home = rtnst + p * kPage;
    V10_TRACE(h, 2, "r10recover: phy_addr = %d", home);
    if (proprut_put_stamped(&io, page, home, "r10recover:7:problem recovering") != 0)
      return PROPR_ERR_STORAGE;
  }
  V10_TRACE(h, 2, "r10recover: FINISHED writing UNDO PAGES");
  boot[PROPR_BB_LOG_ACTIVE] = 0;
  h->propr10handle_isvalidlog = 0;
  V10_TRACE(h, 2, "r10recover: Now clearing up intention list");
  proprut_fcl_rollback(h->propr10handle_fcl, h->propr10handle_num_fcl);
  V10_TRACE(h, 2, "r10recover: Now clearing up log structure");
  v10_log_reset(h, "r10recover");
  V10_TRACE(h, 2, "r10recover: Now writing bootbuf");
  const u32 rc = write_boot(h, "r10recover:8:problem writing the bootblock");
  return rc != PROPR_SUCCESS ? rc : reload_free_space(h);
}

u32 r10recovernumpage(prop_ctx *ctx) {
  if (u32 rc = propr10recover(ctx)) {
    clsdprft(v10_raw(propr10_handle(ctx)), 0, "r10recovernumpage: recovery failed (%d)", rc);
    return rc;
  }
  propr10handle *h = propr10_handle(ctx);
  const u32 n = propr10ut_usable_numpage(h);
  if (n == 0) {
    V10_TRACE(h, 0, "r10recovernumpage: numpage is too small (%d)", n);
    return PROPR_ERR_STORAGE;
  }
  const u32 s = h->propr10handle_numpage;
  if (s != 0 && s <= n) return PROPR_SUCCESS;
  V10_TRACE(h, 0, "r10recovernumpage: numpage on device is not correct (%d); recalculate (%d)", s,
            n);
  h->propr10handle_numpage = n;
  u8 *boot = h->propr10handle_bootbuf;
  proprut_put_be32_at(boot, PROPR_BB_NUMPAGE, n);
  V10_TRACE(h, 4, "r10recovernumpage:10: numpage = %d written to bootblock", n);
  return write_boot(h, "r10recover:10:problem writing the boot block");
}

u32 propr10ssec(prop_ctx *ctx, prop_key *key, const sec_attr *security) {
  propr10handle *h = v10_handle_of(ctx, "propr10ssec");
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  u_scoped_lock lock(ctx->prop_sctx, &ctx->prop_rwlock, true);
  if (key == nullptr || u_check_tag(key, PROPR_KEY_TAG) != 1) {
    V10_TRACE(h, 0, "propr10ssec: NULL keyhandle passed");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (key->keydesc == nullptr) {
    V10_TRACE(h, 0, "propr10ssec: Backend key handle passed is null");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  // The names go into the key handle's 64-byte fields: one without its NUL
  // is refused before the log begins.
  if (security == nullptr || !proprut_name64_ok(security->username) ||
      !proprut_name64_ok(security->groupname)) {
    V10_TRACE(h, 0, "propr10ssec: owner or group name missing or not terminated");
    return PROPR_ERR_STORAGE;
  }
  tnode node{};
  if (propr10utbeginlog(h, PROPR_OP_SET_SECURITY) != 0) {
    V10_TRACE(h, 0, "propr10ssec: Problem in begin log");
    return PROPR_ERR_STORAGE;
  }
  const u32 page = key->keydesc->child_addr;
  alignas(8) u8 image[kPage];
  const char *failed = nullptr;
  if (propr10utrtnode(h, &node, page, image) != 0)
    failed = "propr10ss: problem reading the tnode";
  else if (propr10utlog(h, page, image) != 0)
    failed = "propr10ssec: Problem in writing log";
  else if (propr10ssec_tnode(h, &node, security) != 0)
    failed = "propr10ssec: problem g/setting owner and group ids";
  else if (propr10utwtnode(h, &node, page, image) != 0)
    failed = "propr10ssec: problem writing the tnode";
  if (failed != nullptr) {
    V10_TRACE(h, 0, "%s", failed);
    propr10recover(ctx);
    return PROPR_ERR_STORAGE;
  }
  const u32 developer =
      h->propr10handle_krgctx != nullptr ? h->propr10handle_krgctx->krgctx_developer : 0;
  if (udp_recover_env_set(developer, "TRUE")) {
    propr10recover(ctx);
    V10_TRACE(h, 4, "propr10ssec: Recovery test. Exiting after calling recover");
    return PROPR_SUCCESS;
  }
  // A commit that did not land is rolled back, never reported as done.
  if (propr10utfsu(h) != 0) {
    V10_TRACE(h, 0, "propr10ssec: commit failed; rolling back");
    propr10recover(ctx);
    return PROPR_ERR_STORAGE;
  }
  // The key handle shows the record once it is the store's, not before.
  sec_attr &held = key->sec_attr;
  held.userperm = security->userperm;
  held.groupperm = security->groupperm;
  held.otherperm = security->otherperm;
  proprut_name64_copy(held.username, security->username);
  proprut_name64_copy(held.groupname, security->groupname);
  return PROPR_SUCCESS;
}

}  // extern "C"
