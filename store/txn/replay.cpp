/* The replay: an interrupted or failed operation is undone on every open
 * location from that location's own log, the name database pages of the
 * open locations are brought into agreement, stale locations are then copied
 * from the first open one, and the operation's in-memory state is dropped. */
#include <algorithm>
#include <cstring>

#include "store/txn/txn.h"

namespace {

/* A name is added in place, outside the log, one location after the other:
 * a death between those writes leaves open locations whose copies differ
 * (or one torn), and reads that rotate over them then see an id on one and
 * not on the other.  Names are only ever appended and the page goes to
 * every location before the next change, so the sound copy with the most
 * names holds every other one; it is written where a copy differs.  A
 * location that cannot be read or written here is taken out of service. */
void align_name_page(proprhandle *h, u32 addr) {
  const u64 comp = proprut_raw_comp(h);
  const u32 count = std::min(h->proprhandle_configured_device_count, PROPR_MAX_LOC);
  u32 open = 0;
  for (u32 slot = 0; slot < count; ++slot) open += proprio_getstate(h, slot) == PROPR_LOC_OPEN;
  if (open < 2) return;
  alignas(8) u8 copy[PROPR_MAX_LOC][PROPR_PAGE_SIZE];
  bool read[PROPR_MAX_LOC] = {};
  // A copy of another page, the other name page among them, may count more
  // names: it is never the one chosen, and is rewritten like any other.
  bool at_place[PROPR_MAX_LOC] = {};
  for (u32 slot = 0; slot < count; ++slot) {
    if (proprio_getstate(h, slot) != PROPR_LOC_OPEN) continue;
    if (proprior(h, copy[slot], PROPR_PAGE_SIZE, addr, 0, slot) != 0) {
      u_trace(comp, 0, "rrecover: problem reading the name db %d [%s,%d]", addr,
              h->proprhandle_filename[slot], slot);
      proprio_locfail(h, slot, "proprrecover");
      continue;
    }
    read[slot] = true;
    at_place[slot] = proprut_hdr_ok_at(copy[slot], PROPR_BLK_DB, addr, h->proprhandle_krgid);
  }
  const i32 best = proprut_db_fullest(propr_fmt_current, copy, at_place, count);
  if (best < 0) {
    u_trace(comp, 0, "rrecover: no location holds a sound copy of the name db %d", addr);
    return;
  }
  for (u32 slot = 0; slot < count; ++slot) {
    if (!read[slot] || std::memcmp(copy[slot], copy[best], PROPR_PAGE_SIZE) == 0) continue;
    u_trace(comp, 1, "rrecover: name db %d of [%s,%d] differs; the copy of [%s,%d] is used", addr,
            h->proprhandle_filename[slot], slot, h->proprhandle_filename[best], best);
    if (propriow(h, copy[best], PROPR_PAGE_SIZE, addr, slot) != 0) {
      u_trace(comp, 0, "rrecover: problem writing the name db %d [%s,%d]", addr,
              h->proprhandle_filename[slot], slot);
      proprio_locfail(h, slot, "proprrecover");
    }
  }
}

void reset_after_undo(proprhandle *h, u32 lsn) {
  const u64 comp = proprut_raw_comp(h);
  u_trace(comp, 4, "rrecover: Now clearing up free page list");
  h->proprhandle_free_page_list_used = 0;
  if (h->propr_handle_free_page_list != nullptr)
    std::memset(h->propr_handle_free_page_list, 0, sizeof(u32) * h->proprhandle_free_page_list_max);

  u_trace(comp, 4, "rrecover: Now clearing up intention list");
  proprut_fcl_rollback(h->proprhandle_fcl, h->proprhandle_num_fcl);

  u_trace(comp, 4, "rrecover: Now clearing up log structure");
  h->proprhandle_isvalidlog = 0;
  propr_log *log = h->proprhandle_propr_log;
  if (log->propr_log_buf != nullptr) std::memset(log->propr_log_buf, 0, PROPR_PAGE_SIZE);
  log->propr_log_opid = 0;
  log->propr_log_ltail = 0;
  if (log->propr_log_tnode_list != nullptr)
    std::memset(log->propr_log_tnode_list, 0, sizeof(u32) * log->propr_log_tnode_list_max);
  log->propr_log_lsn = lsn;
  u_trace(comp, 4,
          "rrecover: Cleared log buf, opid, ltail in log structure op_id = %d, log_lsn = %d, "
          "ltail = %d",
          log->propr_log_opid, log->propr_log_lsn, log->propr_log_ltail);
}

/* Checks the whole log of one location and reads its before-images into
 * `slots`; nothing is written from a log that fails. */
u32 load_log(proprhandle *h, u32 slot, const u8 *meta, u32 ltail, u8 *slots) {
  const u64 comp = proprut_raw_comp(h);
  const char *name = h->proprhandle_filename[slot];
  if (proprut_verify_checksum(meta, PROPR_PAGE_SIZE) != 0) {
    u_trace(comp, 0, "rrecover_helper: log metadata checksum mismatch [%s,%d]", name, slot);
    return PROPR_ERR_STORAGE;
  }
  if (ltail > PROPR_LOG_MAX_SLOTS || ltail >= h->proprhandle_num_log) {
    u_trace(comp, 0, "rrecover_helper: log lists %u pages, more than a log holds [%s,%d]", ltail,
            name, slot);
    return PROPR_ERR_STORAGE;
  }
  for (u32 i = 1; i <= ltail; ++i) {
    const u32 page = proprut_be32_at(meta, PROPR_LOG_ENTRY_OFF(i));
    if (page >= h->numpage) {
      u_trace(comp, 0, "rrecover_helper: logged page %u beyond the store (numpage %u) [%s,%d]",
              page, h->numpage, name, slot);
      return PROPR_ERR_STORAGE;
    }
    const u32 addr = h->proprhandle_lsst + i * PROPR_PAGE_SIZE;
    u8 *img = slots + static_cast<u64>(i - 1) * PROPR_PAGE_SIZE;
    u32 rc = proprior(h, img, PROPR_PAGE_SIZE, addr, 0, slot);
    if (rc != 0) {
      u_trace(comp, 0, "rrecover_helper:6:problem reading the logspace [%s,%d] [%d]", name, slot,
              rc);
      return rc;
    }
    if (proprut_blocknum(img) != proprut_block_of(addr) ||
        proprut_verify_checksum(img, PROPR_PAGE_SIZE) != 0) {
      u_trace(comp, 0, "rrecover_helper: log slot %u is damaged [%s,%d]", i, name, slot);
      return PROPR_ERR_STORAGE;
    }
  }
  return PROPR_SUCCESS;
}

}  // namespace

u32 rrecover_helper(prop_ctx *ctx, u32 slot) {
  if (ctx == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "rrecover_helper: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "rrecover_helper: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  if (slot >= PROPR_MAX_LOC) return PROPR_ERR_STORAGE;
  const u64 comp = proprut_raw_comp(h);
  const char *name = h->proprhandle_filename[slot];
  u_trace(comp, 4, "prop_recover_helper: Checking for possible recovery scenario for disk [%s,%d]",
          name, slot);

  alignas(8) u8 boot[PROPR_PAGE_SIZE] = {};
  u32 rc = proprior(h, boot, PROPR_PAGE_SIZE, 0, 0, slot);
  if (rc != 0) {
    u_trace(comp, 0, "rrecover_helper:1:problem reading the bootblock [%s,%d] [%d]", name, slot,
            rc);
    return rc;
  }
  if (!proprut_hdr_ok_at(boot, PROPR_BLK_METADATA, 0, h->proprhandle_krgid)) {
    u_trace(comp, 0, "rrecover_helper:1:boot block is not valid [%s,%d]", name, slot);
    return PROPR_ERR_STORAGE;
  }
  const u32 committed = proprut_be32_at(boot, PROPR_BB_LSN);
  const u8 active = boot[PROPR_BB_LOG_ACTIVE];

  alignas(8) u8 meta[PROPR_PAGE_SIZE] = {};
  rc = proprior(h, meta, PROPR_PAGE_SIZE, h->proprhandle_lsst, 0, slot);
  if (rc != 0) {
    u_trace(comp, 0, "rrecover_helper:4:problem reading the log meta data [%s,%d] [%d]", name, slot,
            rc);
    return rc;
  }
  // A metadata page of another place (a bitmap, a superblock) read as the
  // log would replay its bytes as before-images.
  if (!proprut_hdr_ok_at(meta, PROPR_BLK_METADATA, h->proprhandle_lsst, h->proprhandle_krgid)) {
    u_trace(comp, 0, "rrecover_helper:1:log metadata is not valid [%s,%d]", name, slot);
    return PROPR_ERR_STORAGE;
  }
  const u32 loglsn = proprut_be32_at(meta, PROPR_LOG_LSN_OFF);

  bool rewritten = false;
  if (h->proprhandle_recover_dev_flag == 1 && proprut_be32_at(boot, PROPR_BB_HISTORY) == 2) {
    rc = dev_whist(boot, h->dev_hash_id, nullptr);
    if (rc != 0) {
      u_trace(comp, 0, "rrecover_helper: could not write device id [%s,%d]", name, slot);
      return rc;
    }
    // The handle's image goes to every location with the next commit: it must
    // carry the same history or it would bring the old one back.
    if (h->bootbuf != nullptr && dev_whist(h->bootbuf, h->dev_hash_id, nullptr) == 0)
      proprut_set_checksum(h->bootbuf, PROPR_PAGE_SIZE);
    rewritten = true;
  }

  // Checked before the log's contents: a replay that died while clearing the
  // log leaves equal numbers, whatever else that torn page holds.
  if (active == 0 || loglsn == committed) {
    if (active == 0)
      u_trace(comp, 4,
              rewritten ? "rrecover_helper: No recovery needed. Updated device history for [%s] "
                          "[%d]"
                        : "proprrecover:2: no recovery required for disk [%s,%d]",
              name, slot);
    else
      u_trace(comp, 4, "proprrecover:2.1: no recovery required for disk [%s,%d]", name, slot);
    // A replay that died before clearing the flag is finished here, or the
    // location would stay marked in progress after a successful recovery.
    if (!rewritten && active == 0) return PROPR_SUCCESS;
  } else {
    u_trace(comp, 4, "rrecover_helper:LOG is valid");
    u_trace(comp, 4, "rrecover_helper:3: recovery required for disk[%s,%d]", name, slot);
    const u32 opid = proprut_be32_at(meta, PROPR_LOG_OPID_OFF);
    const u32 ltail = proprut_be32_at(meta, PROPR_LOG_LTAIL_OFF);
    u_trace(comp, 4, "rrecover_helper: RECOVERING op_id = %d, log_lsn = %d, ltail = %d", opid,
            loglsn, ltail);
    const u64 bytes = static_cast<u64>(ltail <= PROPR_LOG_MAX_SLOTS ? ltail : 0) * PROPR_PAGE_SIZE;
    proprut_buffer slots(h->metactx, bytes);
    if (slots.get() == nullptr) return PROPR_ERR_NO_MEMORY;
    rc = load_log(h, slot, meta, ltail, slots.get());
    if (rc != 0) return rc;
    for (u32 i = 1; i <= ltail; ++i) {
      const u32 page = proprut_be32_at(meta, PROPR_LOG_ENTRY_OFF(i));
      const u32 home = h->proprhandle_rtnst + page * PROPR_PAGE_SIZE;
      u8 *img = slots.get() + static_cast<u64>(i - 1) * PROPR_PAGE_SIZE;
      proprut_set_blocknum(img, proprut_block_of(home));
      proprut_set_checksum(img, PROPR_PAGE_SIZE);
      rc = propriow(h, img, PROPR_PAGE_SIZE, home, slot);
      if (rc != 0) {
        u_trace(comp, 0, "rrecover_helper:7:problem writing to phy address [%d] to disk [%s,%d]",
                home, name, slot);
        return rc;
      }
    }
    u_trace(comp, 4, "rrecover_helper: FINISHED writing UNDO PAGES");
    std::memset(meta, 0, sizeof meta);
    propr_hdr hdr;
    proprut_init_hdr(h, &hdr, h->proprhandle_lsst / PROPR_PAGE_SIZE, PROPR_BLK_METADATA);
    std::memcpy(meta, &hdr, sizeof hdr);
    proprut_put_be32_at(meta, PROPR_LOG_LSN_OFF, committed);
    proprut_set_checksum(meta, PROPR_PAGE_SIZE);
    rc = propriow(h, meta, PROPR_PAGE_SIZE, h->proprhandle_lsst, slot);
    if (rc != 0) {
      u_trace(comp, 0,
              "rrecover_helper: problem %d clearing the log metadata buffer on disk [%s,%d]", rc,
              name, slot);
      return PROPR_ERR_STORAGE;
    }
  }

  boot[PROPR_BB_LOG_ACTIVE] = 0;
  proprut_set_checksum(boot, PROPR_PAGE_SIZE);
  rc = propriow(h, boot, PROPR_PAGE_SIZE, 0, slot);
  if (rc != 0) {
    u_trace(comp, 0, "rrecover_helper:18:problem writing the bootblock [%s,%d]", name, slot);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

u32 proprrecover(prop_ctx *ctx, u32 flags) {
  if (ctx == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "rrecover: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "rrecover: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  // The caller may already hold the context's write lock.
  u_scoped_lock lock(ctx->prop_sctx, (flags & PROPR_FLAG_LOCK_HELD) ? nullptr : &ctx->prop_rwlock,
                     true);
  const u64 comp = proprut_raw_comp(h);
  u_trace(comp, 4, "prop_recover: Checking for possible recovery scenario");
  if (h->proprhandle_propr_log == nullptr) return PROPR_ERR_STORAGE;
  const u32 lsn = h->proprhandle_propr_log->propr_log_lsn;

  // The open took the list of a deletion cut short between its values: the
  // configuration gets the rest of them, or every later open takes it again.
  if (h->proprhandle_conf_cut == 1) {
    if (u32 rc = utdvrp(h, 0, nullptr))
      u_trace(comp, 0, "rrecover: could not finish the configuration of a deletion (%d)", rc);
    else
      h->proprhandle_conf_cut = 0;
  }

  bool undone = false;
  for (u32 slot = 0; slot < h->proprhandle_configured_device_count && slot < PROPR_MAX_LOC;
       ++slot) {
    const u32 state = proprio_getstate(h, slot);
    // A kind that rewrites its boot block in place (disk groups) does so
    // before the undo; a location that cannot be rewritten leaves service.
    const propr_loc_kind *kind = ut_kind(h->proprhandle_storage_type[slot]);
    if (kind->sync != nullptr && (state == PROPR_LOC_OPEN || state == PROPR_LOC_STALE)) {
      const u32 rc = kind->sync(h, h->proprhandle_native[slot], h->proprhandle_filename[slot]);
      if (rc != 0) {
        u_trace(comp, 0, "proprrecover: Error [%d] syncing %s location [%s],", rc, kind->label,
                h->proprhandle_filename[slot]);
        proprio_setstate(h, slot, PROPR_LOC_FAILED);
        continue;
      }
    }
    if (state != PROPR_LOC_OPEN) continue;
    u32 rc = rrecover_helper(ctx, slot);
    if (rc != 0) {
      u_trace(comp, 0, "proprrecover: fail to recover the disk (%s,%d) Return %d",
              h->proprhandle_filename[slot], slot, rc);
      proprio_locfail(h, slot, "proprrecover");
      continue;
    }
    undone = true;
  }

  // The resynchronisation and the vote changes write the handle's boot
  // image: with the flag of the undone operation still set, they would mark
  // the locations in progress again.
  if (undone && h->bootbuf != nullptr && h->bootbuf[PROPR_BB_LOG_ACTIVE] != 0) {
    h->bootbuf[PROPR_BB_LOG_ACTIVE] = 0;
    proprut_set_checksum(h->bootbuf, PROPR_PAGE_SIZE);
  }
  // Once a location was rolled back the operation's in-memory changes are
  // void, even when the copy onto stale locations fails; they go before the
  // copy, which finds the pages in use from the bitmaps and must see the
  // rolled-back ones.
  if (undone) reset_after_undo(h, lsn);
  align_name_page(h, h->proprhandle_odbst);
  align_name_page(h, h->proprhandle_gdbst);
  u32 result = PROPR_SUCCESS;
  u32 rc = propriosync(h);
  if (rc != 0) {
    u_trace(comp, 0, "rrecover:1:problem syncing mirrors [%d]", rc);
    if (!undone) return rc;
    result = rc;
  }
  if (h->proprhandle_proprch_ctx != nullptr) {
    u32 crc = proprch_delete_transient(h->proprhandle_proprch_ctx, 0);
    if (crc != 0) {
      u_trace(comp, 0, "rrecover: Problem [%d] deleting transient cache entries", crc);
      result = PROPR_ERR_STORAGE;
    }
  }
  return result;
}
