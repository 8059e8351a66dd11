/* The undo log: before-images of the pages an operation overwrites in place,
 * written to the log area of every open location ahead of the change. */
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "store/txn/txn.h"

namespace {

void fresh_log_header(proprhandle *h, u8 *image) {
  propr_hdr hdr;
  proprut_init_hdr(h, &hdr, h->proprhandle_lsst / PROPR_PAGE_SIZE, PROPR_BLK_METADATA);
  std::memcpy(image, &hdr, sizeof hdr);
}

propr_logio log_io(proprhandle *h) {
  return {h,
          proprut_raw_comp(h),
          proprut_write_all,
          h->bootbuf,
          h->proprhandle_lsst,
          "beginlog: Problem [%d] clearing the log metadata buffer %d",
          "utbeginlog: problem [%d] writing the bootblock"};
}

}  // namespace

u32 proprut_log_start(const propr_logio *io, u8 *meta, u32 lsn, u32 opid) {
  proprut_put_be32_at(meta, PROPR_LOG_LSN_OFF, lsn);
  proprut_put_be32_at(meta, PROPR_LOG_OPID_OFF, opid);
  proprut_set_checksum(meta, PROPR_PAGE_SIZE);
  if (u32 rc = io->write(io->handle, meta, io->lsst)) {
    u_tracef(io->comp, 0, io->meta_write_failed, rc, io->lsst);
    return rc;
  }
  // Only now the log is marked active: a crash before this leaves nothing to undo.
  io->bootbuf[PROPR_BB_LOG_ACTIVE] = 1;
  proprut_set_checksum(io->bootbuf, PROPR_PAGE_SIZE);
  if (u32 rc = io->write(io->handle, io->bootbuf, 0)) {
    u_tracef(io->comp, 0, io->boot_write_failed, rc);
    return rc;
  }
  return PROPR_SUCCESS;
}

u32 proprut_put_stamped(const propr_logio *io, u8 *page, u32 offset,
                        const u_fmt<u32, u32> &failed) {
  proprut_set_blocknum(page, proprut_block_of(offset));
  proprut_set_checksum(page, PROPR_PAGE_SIZE);
  const u32 rc = io->write(io->handle, page, offset);
  if (rc != 0) u_tracef(io->comp, 0, failed, rc, offset);
  return rc;
}

u32 proprutilog(proprhandle *handle) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutilog: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  void *mem = handle->metactx;
  if (u32 rc = proprut_alloc_once(mem, &handle->proprhandle_propr_log, sizeof(propr_log), comp,
                                  "utilog:No More Memory for handle->proprhandle_propr_log"))
    return rc;
  propr_log *log = handle->proprhandle_propr_log;
  if (log->propr_log_buf == nullptr) {
    if (u32 rc = proprut_alloc_once(mem, &log->propr_log_buf, PROPR_PAGE_SIZE, comp,
                                    "utilog:No More Memory for logbuf"))
      return rc;
    fresh_log_header(handle, log->propr_log_buf);
  }
  if (log->propr_log_tnode_list == nullptr) {
    if (u32 rc = proprut_alloc_once(mem, &log->propr_log_tnode_list,
                                    sizeof(u32) * PROPR_LOG_LIST_STEP, comp,
                                    "utilog:No more memory for log tnode list"))
      return rc;
    log->propr_log_tnode_list_max = PROPR_LOG_LIST_STEP;
  }
  return PROPR_SUCCESS;
}

u32 proprutbeginlog(proprhandle *handle, u32 opid) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutbeginlog: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  propr_log *log = handle->proprhandle_propr_log;
  if (log == nullptr) {
    u_trace(comp, 0, "beginlog: proprhandle_propr_log is NULL");
    return PROPR_ERR_STORAGE;
  }
  if (log->propr_log_buf == nullptr || handle->bootbuf == nullptr) {
    u_trace(comp, 0, "beginlog:  propr_log_buf is NULL");
    return PROPR_ERR_STORAGE;
  }
  handle->proprhandle_free_page_list_used = 0;
  if (handle->propr_handle_free_page_list != nullptr)
    std::memset(handle->propr_handle_free_page_list, 0,
                sizeof(u32) * handle->proprhandle_free_page_list_max);

  // A new log lists nothing, whatever an earlier operation left behind.
  u8 *image = log->propr_log_buf;
  std::memset(image, 0, PROPR_PAGE_SIZE);
  fresh_log_header(handle, image);
  log->propr_log_ltail = 0;
  if (log->propr_log_tnode_list != nullptr)
    std::memset(log->propr_log_tnode_list, 0, sizeof(u32) * log->propr_log_tnode_list_max);
  log->propr_log_opid = opid;

  // Above what the boot block has committed too: after an open that did not
  // load the log's number an equal one would read as "nothing to undo".
  log->propr_log_lsn =
      std::max(log->propr_log_lsn, proprut_be32_at(handle->bootbuf, PROPR_BB_LSN)) + 1;
  u_trace(comp, 4, "proprutbeginlog: LOG LSN=%d", log->propr_log_lsn);
  const propr_logio io = log_io(handle);
  return proprut_log_start(&io, image, log->propr_log_lsn, opid);
}

u32 proprutlogexists(proprhandle *handle, u32 page, u32 *exists) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutlogexists: Backend handle passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  if (exists == nullptr) {
    u_trace(proprut_raw_comp(handle), 0, "proprutlogexists: logexists parameter passed is null");
    return PROPR_ERR_NULL_ARG;
  }
  *exists = 0;
  const propr_log *log = handle->proprhandle_propr_log;
  if (log == nullptr || log->propr_log_tnode_list == nullptr) return PROPR_ERR_STORAGE;
  const u32 n = std::min(log->propr_log_ltail, log->propr_log_tnode_list_max);
  const u32 *list = log->propr_log_tnode_list;
  if (std::find(list, list + n, page) != list + n) {
    *exists = 1;
    u_trace(proprut_raw_comp(handle), 4, "proprutlogexists: Tnode [%d] already logged.", page);
  }
  return PROPR_SUCCESS;
}

u32 proprutlog(proprhandle *handle, u32 page, const u8 *image) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutlog: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  propr_log *log = handle->proprhandle_propr_log;
  if (log == nullptr || log->propr_log_buf == nullptr || log->propr_log_tnode_list == nullptr)
    return PROPR_ERR_STORAGE;
  // The replay refuses a log naming a page outside the data pages, so such a
  // page is never logged.
  if (page >= handle->numpage) {
    u_trace(comp, 0, "proprutlog: page [%u] is not a data page (numpage %u)", page,
            handle->numpage);
    return PROPR_ERR_STORAGE;
  }
  u8 *meta = log->propr_log_buf;
  if (!proprut_hdr_ok(meta, PROPR_BLK_METADATA)) {
    u_trace(comp, 0, "utlog:invalid log buffer stored in handle");
    u32 rc = proprior(handle, meta, PROPR_PAGE_SIZE, handle->proprhandle_lsst, 0, PROPR_LOC_ALL);
    if (rc != 0) {
      u_trace(comp, 0, "utlog: problem [%d] reading log metadata from phy_addr =%d", rc,
              handle->proprhandle_lsst);
      return rc;
    }
    if (!proprut_hdr_ok(meta, PROPR_BLK_METADATA)) return PROPR_ERR_STORAGE;
  }

  alignas(8) u8 before[PROPR_PAGE_SIZE];
  const u32 home = handle->proprhandle_rtnst + page * PROPR_PAGE_SIZE;
  if (image != nullptr) {
    std::memcpy(before, image, PROPR_PAGE_SIZE);
  } else {
    u32 rc = proprior(handle, before, PROPR_PAGE_SIZE, home, 0, PROPR_LOC_ALL);
    if (rc != 0) {
      u_trace(comp, 0, "utlog: problem [%d] reading tnode phy_addr %d", rc, home);
      return rc;
    }
  }

  const u32 ltail = log->propr_log_ltail;
  if (ltail + 1 >= handle->proprhandle_num_log) {
    u_trace(comp, 0, "proprutlog: Num of logged tnodes has reached its limit [%d]. Return [%d]",
            ltail, PROPR_ERR_LOG_FULL);
    return PROPR_ERR_LOG_FULL;
  }
  const u32 i = ltail + 1;
  if (i > PROPR_LOG_MAX_SLOTS) {
    u_trace(comp, 0,
            "proprutlog: Cannot accomodate any more logged tnodes in log buffer [%d]. Return [%d]",
            ltail, PROPR_ERR_LOG_FULL);
    return PROPR_ERR_LOG_FULL;
  }
  // Room in the page list first, so that nothing on disk gets ahead of it.
  if (i > log->propr_log_tnode_list_max) {
    const u32 max = log->propr_log_tnode_list_max;
    u_trace(comp, 4, "utlog: Need to extend tnode subkey list. Current size [%d]", max);
    auto *grown =
        static_cast<u32 *>(u_allocm(handle->metactx, sizeof(u32) * (max + PROPR_LOG_LIST_STEP)));
    if (grown == nullptr) {
      u_trace(comp, 0, "utlog: problem allocating log tnode listof size [%d]",
              max + PROPR_LOG_LIST_STEP);
      return PROPR_ERR_STORAGE;
    }
    std::memcpy(grown, log->propr_log_tnode_list, sizeof(u32) * max);
    u_freem(handle->metactx, log->propr_log_tnode_list);
    log->propr_log_tnode_list = grown;
    log->propr_log_tnode_list_max = max + PROPR_LOG_LIST_STEP;
  }

  // Slot first, then the metadata page that references it.
  const u32 slot = handle->proprhandle_lsst + i * PROPR_PAGE_SIZE;
  u_trace(comp, 4,
          "proprutlog: LOGGING: KRG page Number =%d, Address of the page  in log space=%d\n", page,
          slot);
  const propr_logio io = log_io(handle);
  u32 rc = proprut_put_stamped(&io, before, slot,
                               "utlog: Problem [%d] writing the tnode in log space phy_addr %d");
  if (rc != 0) return rc;
  if (udp_recover_env_set(ut_developer(handle), "LOGBUF") == 1) {
    u_trace(comp, 0, "utlog: Recovery test. Exiting before writing log buf");
    return PROPR_ERR_STORAGE;
  }
  u_trace(comp, 4, "utlog:Stamping LOG metadata lsn=%d ltail=%d lsst=%d", log->propr_log_lsn, i,
          handle->proprhandle_lsst);
  // Keep the image as the operation's own record on a failed write: it lists
  // no more than the descriptor does.
  const u8 sum_flag = meta[offsetof(propr_hdr, propr_hdr_checksum_enabled)];
  auto forget = [&](u32 rc) {
    meta[offsetof(propr_hdr, propr_hdr_checksum_enabled)] = sum_flag;
    proprut_put_be32_at(meta, PROPR_LOG_LTAIL_OFF, ltail);
    proprut_put_be32_at(meta, PROPR_LOG_ENTRY_OFF(i), 0);
    proprut_set_checksum(meta, PROPR_PAGE_SIZE);
    u_trace(comp, 0, "utlog: problem [%d] writing the log metadata buffer phy_addr %d", rc,
            handle->proprhandle_lsst);
    return rc;
  };
  proprut_put_be32_at(meta, PROPR_LOG_ENTRY_OFF(i), page);
  proprut_put_be32_at(meta, PROPR_LOG_LSN_OFF, log->propr_log_lsn);
  // A write torn after its first sector must leave a page that the replay
  // takes as it was or as it was meant.  An entry beyond that sector goes
  // down first under the old ltail in a page without checksum, so that torn
  // it is still the old list; the ltail then follows alone in the first
  // sector, where a torn write is a whole one.
  if (PROPR_LOG_ENTRY_OFF(i) + 4 > PROPR_LOG_SECTOR) {
    meta[offsetof(propr_hdr, propr_hdr_checksum_enabled)] = 0;
    rc = propriow(handle, meta, PROPR_PAGE_SIZE, handle->proprhandle_lsst, PROPR_LOC_ALL);
    meta[offsetof(propr_hdr, propr_hdr_checksum_enabled)] = sum_flag;
    if (rc != 0) return forget(rc);
  }
  proprut_put_be32_at(meta, PROPR_LOG_LTAIL_OFF, i);
  proprut_set_checksum(meta, PROPR_PAGE_SIZE);
  rc = propriow(handle, meta, PROPR_PAGE_SIZE, handle->proprhandle_lsst, PROPR_LOC_ALL);
  if (rc != 0) return forget(rc);
  log->propr_log_ltail = i;
  log->propr_log_tnode_list[i - 1] = page;
  return PROPR_SUCCESS;
}

u32 proprut_log_once(proprhandle *handle, u32 page, const u8 *image) {
  u32 exists = 0;
  u32 rc = proprutlogexists(handle, page, &exists);
  if (rc != 0) return rc;
  if (exists) return PROPR_SUCCESS;
  return proprutlog(handle, page, image);
}
