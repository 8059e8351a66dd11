// Free space, the commit and the undo log of the 10.x engine: bitmap
// records loaded on first use, first-fit search and release, the commit
// through the other bitmap copies, the superblock flip and the boot block,
// and the 19-slot log of before-images.
#include <cstring>

#include "format10/v10_util.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// A fresh METADATA header for the log metadata page at the front of `img`.
void log_header(propr10handle *h, u8 *img) {
  propr_hdr hdr;
  // The header takes a page number while propr10handle_lsst is a byte offset: 0x5000 becomes 5.
  // Only the header bytes of `img` are replaced; the rest of the page stays as it was.
  propr10ut_init_hdr(h, &hdr, h->propr10handle_lsst / kPage, PROPR_BLK_METADATA);
  std::memcpy(img, &hdr, sizeof hdr);
}

// The records and the superblock go back to what the disk still names.
void undo_commit(propr10handle *h, u32 flipped_below, bool super_flipped, u8 old_boot_sel) {
  // Used when the boot block could not be written. Records below `flipped_below` are turned back,
  // and the superblock address only if it had been flipped; a NULL address leaves it alone.
  proprut_undo_flips(h->propr10handle_fcl, h->propr10handle_num_fcl, flipped_below,
                     super_flipped ? &h->propr10handle_super_block_addr : nullptr,
                     h->propr10handle_superbuf);
  // This changes a byte under the boot block's checksum, which is not renewed here; propr10utfsu
  // does that after its own change to the buffer.
  h->propr10handle_bootbuf[PROPR_BB_SUPER_SEL] = old_boot_sel;
}

u32 write_page(void *h, const u8 *page, u32 offset) {
  return propr10iow(static_cast<propr10handle *>(h), page, kPage, offset);
}

u32 load_fcl(void *h, u32 k, const char * /*fn*/) {
  return propr10ut_read_fcl(static_cast<propr10handle *>(h), k);
}

constexpr propr_space_texts kSpaceTexts = {
    "propr10utffp",
    "propr10utcfp",
    "ifcl: handle->propr10handle_fcl is NULL",
    "ifcl: handle->propr10handle_fcl[%d] is NULL",
    "propr10utifcl: ALLocating Memory for Intention List %d",
    nullptr,
    nullptr,
};

// The 10.x bitmaps under the shared bodies: loaded by the 10.x read, which
// has no unverified copies, and traced in the 10.x wording.
propr_space space_of(propr10handle *h) {
  // The record array goes in by address, so the shared body works on the handle's own pointer,
  // while the counts are copies. Build a new one for each operation.
  return {h,
          h->propr10handle_metactx,
          v10_raw(h),
          &h->propr10handle_fcl,
          h->propr10handle_num_fcl,
          h->propr10handle_last_fcl,
          h->propr10handle_numpage,
          load_fcl,
          &kSpaceTexts};
}

}  // namespace

propr_logio v10_log_io(propr10handle *h) {
  return {h,
          v10_raw(h),
          write_page,
          h->propr10handle_bootbuf,
          h->propr10handle_lsst,
          "beginlog: problem %d clearing the log metadata buffer",
          "beginlog:  problem writing the bootblock"};
}

// The descriptor itself must exist, but its page may be absent. Zeroing the page also removes its
// header, which propr10utbeginlog puts back for the next operation.
void v10_log_reset(propr10handle *h, const char *fn) {
  propr10_log *log = h->propr10handle_propr10_log;
  if (log->propr10_log_buf != nullptr) std::memset(log->propr10_log_buf, 0, kPage);
  log->propr10_log_opid = 0;
  log->propr10_log_ltail = 0;
  V10_TRACE(
      h, 3,
      "%s: Cleared log buf, opid, ltail in log structure op_id = %d, log_lsn = %d, ltail = %d", fn,
      log->propr10_log_opid, log->propr10_log_lsn, log->propr10_log_ltail);
}

extern "C" {

// Must come before the other free space calls: without the record array, propr10ut_read_fcl,
// propr10utcfp and propr10utfsu give PROPR_ERR_STORAGE.
u32 propr10utifcl(propr10handle *h) {
  if (v10_null(h, "propr10utifcl")) return PROPR_ERR_STORAGE;
  const propr_space s = space_of(h);
  return proprut_space_init(&s);
}

u32 propr10ut_read_fcl(propr10handle *h, u32 k) {
  if (v10_null(h, "propr10ut_read_fcl")) return PROPR_ERR_STORAGE;
  if (h->propr10handle_fcl == nullptr || k >= h->propr10handle_num_fcl) return PROPR_ERR_STORAGE;
  propr10_fcl *f = h->propr10handle_fcl[k];
  // A loaded record may carry pages taken or released since the last commit; reading it again
  // would lose them.
  if (f->propr_fcl_read == 1) return PROPR_SUCCESS;
  // After a failed read the record holds zeros and not an older bitmap, and since its read flag is
  // not 1, the next use tries the load again.
  std::memset(f->propr_fcl_page, 0, sizeof f->propr_fcl_page);
  alignas(8) u8 page[kPage] = {};
  const u32 rc = propr10ior(h, page, kPage, proprut_fcl_addr(k, f->free_space_addr));
  if (rc != 0) {
    V10_TRACE(h, 0, "propr10ut_read_fcl: problem %d reading free space page %d", rc, k);
    return PROPR_ERR_STORAGE;
  }
  std::memcpy(&f->propr_fcl_hdr, page, PROPR_HDR_SIZE);
  if (!propr10ut_validate_hdr(&f->propr_fcl_hdr, PROPR_BLK_METADATA)) return PROPR_ERR_STORAGE;
  std::memcpy(f->propr_fcl_page, page + PROPR_HDR_SIZE, PROPR_FCL_BYTES);
  // Set last, so a page that could not be read or whose header was refused never counts as loaded.
  f->propr_fcl_read = 1;
  f->propr_fcl_last_reserved = 0;
  return PROPR_SUCCESS;
}

u32 propr10utffp(propr10handle *h, u32 *page) {
  // A NULL `page` gets the same trace as a NULL handle. The trace itself copes with a NULL handle,
  // because v10_raw then looks the component up by name.
  if (h == nullptr || page == nullptr) {
    V10_TRACE(h, 0, "propr10utffp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const propr_space s = space_of(h);
  return proprut_space_take(&s, page);
}

// Bits count from page 1: page 1 is the first bit of record 0, page PROPR_FCL_PAGES its last, and
// the page after that the first bit of record 1. Zero is tested first because `page - 1` would
// wrap.
u32 propr10utcfp(propr10handle *h, u32 page) {
  if (v10_null(h, "propr10utcfp")) return PROPR_ERR_STORAGE;
  // Page 0 has no bit, and a page past the last bitmap has no record.
  if (page == 0 || (page - 1) / PROPR_FCL_PAGES >= h->propr10handle_num_fcl ||
      h->propr10handle_fcl == nullptr) {
    V10_TRACE(h, 0, "propr10utcfp: page %u has no free space bit", page);
    return PROPR_ERR_STORAGE;
  }
  const propr_space s = space_of(h);
  return proprut_space_release(&s, page);
}

// Makes the operation's changes permanent. The bitmap copies and the superblock are written first,
// where the disk does not yet look, and then the boot block switches to them in one write. Only
// after that are the in-memory records settled and the log emptied.
u32 propr10utfsu(propr10handle *h) {
  if (v10_null(h, "propr10utfsu")) return PROPR_ERR_STORAGE;
  propr10_log *log = h->propr10handle_propr10_log;
  if (log == nullptr || h->propr10handle_bootbuf == nullptr ||
      h->propr10handle_superbuf == nullptr || h->propr10handle_fcl == nullptr) {
    V10_TRACE(h, 0, "propr10utfsu: handle is not set up for a commit");
    return PROPR_ERR_STORAGE;
  }
  const u32 n = h->propr10handle_num_fcl;
  // Saved before the commit starts, since the buffer's selector has to be put back if the boot
  // block cannot be written.
  const u8 old_boot_sel = h->propr10handle_bootbuf[PROPR_BB_SUPER_SEL];
  const propr_space space = space_of(h);
  // The boot block commits no sequence number in this format.
  const propr_commit commit = {&space,
                               h->propr10handle_superbuf,
                               &h->propr10handle_super_block_addr,
                               write_page,
                               "propr10utfsu: Failed to write the free space page",
                               "fsu:1: problem writing the superblock",
                               h->propr10handle_bootbuf,
                               nullptr,
                               "fsu:1: problem writing the bootblock \n"};
  // Tells the failure path below whether there is anything to turn back. When it stays false,
  // undo_commit gets a range of 0 and no superblock address, and restores only the boot selector.
  bool any = false;
  if (proprut_commit_copies(&commit, &any) != 0) return PROPR_ERR_STORAGE;
  // The commit point: until this lands the disk names the old copies, and a
  // failed one leaves the operation in progress.
  u8 *boot = h->propr10handle_bootbuf;
  if (proprut_commit_point(&commit) != 0) {
    undo_commit(h, any ? n : 0, any, old_boot_sel);
    boot[PROPR_BB_LOG_ACTIVE] = 1;
    // Comes last, so the checksum covers both the restored selector and the log byte set just
    // above.
    propr10ut_set_checksum(boot, kPage);
    return PROPR_ERR_STORAGE;
  }
  // The before-images are needed until the boot block has landed, so the log is given up only
  // here.
  h->propr10handle_isvalidlog = 0;
  proprut_commit_settle(&space);
  v10_log_reset(h, "propr10utfsu");
  return PROPR_SUCCESS;
}

// Gives the handle its log descriptor and metadata page, in memory only; propr10utbeginlog does
// the first log write. If the second allocation fails, the descriptor stays without a page, a
// state that both propr10utbeginlog and propr10utlog test for.
u32 propr10utilog(propr10handle *h) {
  if (v10_null(h, "propr10utilog")) return PROPR_ERR_STORAGE;
  void *mem = h->propr10handle_metactx;
  if (u32 rc = proprut_alloc_once(mem, &h->propr10handle_propr10_log, sizeof(propr10_log),
                                  v10_raw(h),
                                  "utilog:No More Memory for handle->propr10handle_propr10_log"))
    return rc;
  propr10_log *log = h->propr10handle_propr10_log;
  if (u32 rc = proprut_alloc_once(mem, &log->propr10_log_buf, kPage, v10_raw(h),
                                  "utilog:No More Memory for logbuf"))
    return rc;
  log_header(h, log->propr10_log_buf);
  return PROPR_SUCCESS;
}

// Opens the log for one operation and must succeed before the first propr10utlog. The tail is not
// set here: it is 0 because v10_log_reset cleared it after the previous commit.
u32 propr10utbeginlog(propr10handle *h, u32 opcode) {
  if (v10_null(h, "propr10utbeginlog")) return PROPR_ERR_STORAGE;
  propr10_log *log = h->propr10handle_propr10_log;
  if (log == nullptr) {
    V10_TRACE(h, 0, "beginlog: propr10handle_propr10_log is NULL");
    return PROPR_ERR_STORAGE;
  }
  u8 *img = log->propr10_log_buf;
  if (img == nullptr) {
    V10_TRACE(h, 0, "beginlog:  propr10_log_buf is NULL");
    return PROPR_ERR_STORAGE;
  }
  log_header(h, img);
  // Raised before the write, so a failed start uses up its number and the next attempt gets a
  // higher one.
  log->propr10_log_lsn += 1;
  log->propr10_log_opid = opcode;
  V10_TRACE(h, 2, "propr10utbeginlog: LOG LSN=%d", log->propr10_log_lsn);
  const propr_logio io = v10_log_io(h);
  if (proprut_log_start(&io, img, log->propr10_log_lsn, opcode) != 0) return PROPR_ERR_STORAGE;
  // Set only once the log start has been written, so the handle does not claim a log that the disk
  // lacks.
  h->propr10handle_isvalidlog = 1;
  return PROPR_SUCCESS;
}

// Saves the before-image of `page` in the next slot. Call it before the page is overwritten. With
// a NULL `image` the old content is read from disk; a caller that already holds it passes it in
// and spares that read, but it must be the unchanged content.
u32 propr10utlog(propr10handle *h, u32 page, const u8 *image) {
  if (v10_null(h, "propr10utlog")) return PROPR_ERR_STORAGE;
  propr10_log *log = h->propr10handle_propr10_log;
  if (log == nullptr || log->propr10_log_buf == nullptr) return PROPR_ERR_STORAGE;
  u8 *meta = log->propr10_log_buf;
  const u32 lsst = h->propr10handle_lsst;
  // The metadata page in memory may not be usable, in which case the copy on disk takes its place
  // and has to pass the same check.
  if (!v10_hdr_ok(meta, PROPR_BLK_METADATA)) {
    V10_TRACE(h, 4, "utlog:invalid log buffer stored in handle");
    if (propr10ior(h, meta, kPage, lsst) != 0) {
      V10_TRACE(h, 0, "utlog: problem reading log metadata from phy_addr =%d", lsst);
      return PROPR_ERR_STORAGE;
    }
    if (!v10_hdr_ok(meta, PROPR_BLK_METADATA)) return PROPR_ERR_STORAGE;
  }
  // A private copy, because the write below stamps the image and the caller's buffer is const.
  alignas(8) u8 before[kPage];
  if (image != nullptr) {
    std::memcpy(before, image, kPage);
  } else {
    const u32 addr = h->propr10handle_rtnst + page * kPage;
    if (propr10ior(h, before, kPage, addr) != 0) {
      V10_TRACE(h, 0, "utlog: problem reading the tnode phy_addr=%d", addr);
      return PROPR_ERR_STORAGE;
    }
  }
  // Slot 0 is the metadata page itself, so one page of the log space holds no image. With a
  // propr10handle_num_log of 20, a tail of 18 still gets slot 19, while a tail of 19 gives
  // PROPR_ERR_LOG_FULL before anything is written.
  if (log->propr10_log_ltail >= h->propr10handle_num_log - 1) return PROPR_ERR_LOG_FULL;
  const u32 slot = log->propr10_log_ltail + 1;
  const u32 addr = lsst + slot * kPage;
  const propr_logio io = v10_log_io(h);
  if (proprut_put_stamped(&io, before, addr,
                          "utlog: problem %d writing the tnode in log space phy_addr %d") != 0)
    return PROPR_ERR_STORAGE;
  // The slot is on disk before the metadata page counts it.
  log->propr10_log_ltail = slot;
  proprut_put_be32_at(meta, PROPR_LOG_LTAIL_OFF, slot);
  // Entry `slot` records which page the image in that slot belongs to, so a replay can put it back
  // in its place.
  proprut_put_be32_at(meta, PROPR_LOG_ENTRY_OFF(slot), page);
  const u32 developer =
      h->propr10handle_krgctx != nullptr ? h->propr10handle_krgctx->krgctx_developer : 0;
  // The test stops between the two writes: the image is in its slot, but the metadata page on disk
  // does not count it yet.
  if (udp_recover_env_set(developer, "LOGBUF")) {
    V10_TRACE(h, 4, "utlog: Recovery test. Exiting before writing log buf");
    return PROPR_ERR_STORAGE;
  }
  proprut_put_be32_at(meta, PROPR_LOG_LSN_OFF, log->propr10_log_lsn);
  V10_TRACE(h, 3, "utlog:Stamping LOG metadata lsn=%d ltail=%d lsst=%d", log->propr10_log_lsn,
            slot, lsst);
  // Must follow the tail, entry and sequence number stamped above, since a later change would
  // leave the checksum wrong.
  propr10ut_set_checksum(meta, kPage);
  // Until this write succeeds, the disk's metadata cannot be relied on to name the new slot, so on
  // an error the caller must leave `page` unchanged.
  if (propr10iow(h, meta, kPage, lsst) != 0) {
    V10_TRACE(h, 0, "utlog: problem  writing the log metadata buffer phy_addr=%d", lsst);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

}  // extern "C"
