/* Boot block metadata read at open, and the copy that brings a stale
 * location up to date. */
#include <cstring>
#include <vector>

#include "store/loc/loc.h"

namespace {

/* Whether the page at store offset `off` holds what the store uses: one of
 * its own pages, the root's node, or a data page a sound bitmap marks in
 * use.  Free pages, log slots and the other copies hold whatever they held. */
bool in_use(proprhandle *h, const std::vector<proprut_system_page> &own, u32 off) {
  if (off < h->proprhandle_rtnst) {
    for (const proprut_system_page &p : own)
      if (p.offset == off) return true;
    return false;
  }
  const u32 page = (off - h->proprhandle_rtnst) / PROPR_PAGE_SIZE;
  if (page == 0) return true;
  const u32 k = (page - 1) / PROPR_FCL_PAGES;
  if (k >= h->proprhandle_num_fcl || proprut_read_fcl(h, k) != 0) return false;
  const propr_fcl *f = h->proprhandle_fcl[k];
  return !f->propr_fcl_unverified && proprut_fcl_bit(f, (page - 1) % PROPR_FCL_PAGES);
}

/* True when every page in use of a run read at `off` passes the header
 * check at its own place: the source's copy of a page that names another
 * block or store is not copied. */
bool run_at_place(proprhandle *h, const std::vector<proprut_system_page> &own, u32 src,
                  const u8 *b, u32 len, u32 off) {
  for (u32 o = 0; o < len; o += PROPR_PAGE_SIZE) {
    if (!in_use(h, own, off + o)) continue;
    if (!proprut_hdr_ok_at(b + o, PROPR_MASK_ANY, off + o, h->proprhandle_krgid)) {
      PROPRIO_TRACE(h, 0, "proprio_copy: the page at offset %d of device %s fails its header check",
                    off + o, h->proprhandle_filename[src]);
      return false;
    }
  }
  return true;
}

/* The sides of copying runs from src to dst.  A source whose read fails, or
 * whose copy of a page in use is not that page, leaves service: the
 * resynchronisation takes the next open location as its source. */
proprut_copy_io copy_io(proprhandle *h, const std::vector<proprut_system_page> &own, u32 dst,
                        u32 src) {
  proprut_copy_io io;
  io.read = [h, src, &own](u8 *b, u32 len, u32 off, bool rest) {
    u32 rc = proprior(h, b, len, off, 0, src);
    if (rc == 0 && !run_at_place(h, own, src, b, len, off)) rc = PROPR_ERR_INVALID_FORMAT;
    if (rc != 0) {
      PROPRIO_TRACE(h, 0,
                    rest ? "proprio_copy:7: could not read disl/file %s"
                         : "proprio_copy:4: could not read from device %s",
                    h->proprhandle_filename[src]);
      proprio_locfail(h, src, "proprio_copy");
    }
    return rc;
  };
  io.write = [h, dst](u8 *b, u32 len, u32 off, bool rest) {
    const u32 rc = propriow(h, b, len, off, dst);
    if (rc != 0)
      PROPRIO_TRACE(h, 0,
                    rest ? "proprio_copy:7: could not write to krg device %s"
                         : "proprio_copy:5: could not write to krg device %s",
                    h->proprhandle_filename[dst]);
    return rc;
  };
  io.no_memory = [h](bool rest) -> u32 {
    PROPRIO_TRACE(h, 0,
                  rest ? "proprio_copy:5: could not allocate memory"
                       : "proprio_copy:3: could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  };
  return io;
}

/* The source's boot block, itself checked at its place, onto dst with 1/2 votes. */
u32 copy_boot(proprhandle *h, const std::vector<proprut_system_page> &own, u32 dst, u32 src,
              u8 *boot) {
  u32 rc = proprior(h, boot, PROPR_PAGE_SIZE, 0, 0, src);
  if (rc == 0 && !run_at_place(h, own, src, boot, PROPR_PAGE_SIZE, 0))
    rc = PROPR_ERR_INVALID_FORMAT;
  if (rc != 0) {
    PROPRIO_TRACE(h, 0, "proprio_copy:8: could not read from device %s",
                  h->proprhandle_filename[src]);
    proprio_locfail(h, src, "proprio_copy");
    return rc;
  }
  if ((rc = propriowv_bootbuf(h, boot, 1, 2, dst)) != 0) {
    PROPRIO_TRACE(h, 0, "proprio_copy:8: could not write to krg device %s",
                  h->proprhandle_filename[dst]);
    return rc;
  }
  PROPRIO_TRACE(h, 2, "propriow_copy: assigned 1/2 vote to disk (%s)",
                h->proprhandle_filename[dst]);
  return 0;
}

u32 trash_boot_block(const proprut_store_copy &c) {
  proprut_buffer zero(c.metactx, PROPR_PAGE_SIZE);
  if (!zero.get()) {
    clsdprft(c.comp, 0, "%s:9: could not allocate memory", c.fn);
    return PROPR_ERR_NO_MEMORY;
  }
  u32 rc = c.trash(zero.get());
  if (rc != 0)
    clsdprft(c.comp, 0, "%s: failed to trash the boot block on device %d (%d)", c.fn, c.dst, rc);
  return rc;
}

u32 copy_body(const proprut_store_copy &c) {
  if (c.num_fcl == 0) {
    clsdprft(c.comp, 0, "%s:1_: num_fcl is <= 0", c.fn);
    return PROPR_ERR_STORAGE;
  }
  clsdprft(c.comp, 2, "%s:Copying from dev %d to dev %d", c.fn, c.src, c.dst);
  u32 last = 0;
  if (u32 rc = c.last_used(&last)) {
    clsdprft(c.comp, 0, "%s:2:could not read fcl", c.fn);
    return rc;
  }
  /* The destination loses its old boot block before any page changes, so a
   * copy that dies part-way leaves it unformatted, never half-current. */
  if (u32 rc = trash_boot_block(c)) return rc;
  const u32 pages = c.rtnst / PROPR_PAGE_SIZE + last;
  if (u32 rc = proprut_copy_pages(c.metactx, 1, pages, c.runs)) return rc;
  if (c.tail)
    if (u32 rc = c.tail(pages)) return rc;
  proprut_buffer boot(c.metactx, PROPR_PAGE_SIZE);
  if (!boot.get()) {
    clsdprft(c.comp, 0, "%s:8: could not allocate memory", c.fn);
    return PROPR_ERR_NO_MEMORY;
  }
  return c.boot(boot.get());
}

}  // namespace

u32 propriogid(proprhandle *h, void *native, const char *name, u32 storage_type, u32 *krgid,
               u32 *lsst, u32 *num_entry, u32 dev_prev[5], u32 dev_new[5], u32 *my_votes,
               u32 *total_votes, u32 *commit_lsn, u8 *hdr_version) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "propriogid: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  std::vector<u8> page(PROPR_PAGE_SIZE);
  u32 rc = ut_kind(storage_type)->read(h, page.data(), PROPR_PAGE_SIZE, 0, native, name);
  if (rc != 0) {
    PROPRIO_TRACE(h, 1,
                  "propriogid:1_1: Failed to read the whole bootblock. Assumes invalid format.");
    return PROPR_ERR_INVALID_FORMAT;
  }
  if (!proprut_validate_hdr((const propr_hdr *)page.data(), PROPR_BLK_METADATA)) {
    PROPRIO_TRACE(h, 1, "propriogid:1_2: INVALID FORMAT");
    return PROPR_ERR_INVALID_FORMAT;
  }
  *hdr_version = ((const propr_hdr *)page.data())->propr_hdr_version;
  proprutgetbe32(&page[PROPR_BB_KRGID], krgid);
  proprutgetbe32(&page[PROPR_BB_LSST], lsst);
  proprutgetbe32(&page[PROPR_BB_LSN], commit_lsn);
  if ((rc = dev_rhist(*hdr_version, page.data(), num_entry, dev_prev, dev_new)) != 0) return rc;
  if ((rc = dev_rvotes(page.data(), my_votes, total_votes)) != 0) return rc;
  PROPRIO_TRACE(h, 2, "propriogid: KRG ID IS %d\n", *krgid);
  PROPRIO_TRACE(h, 2, "propriogid: Log space start loc is %d", *lsst);
  PROPRIO_TRACE(h, 2, "propriogid: commit lsn is %d", *commit_lsn);
  PROPRIO_TRACE(h, 2, "propriogid: num_entry is %d", *num_entry);
  PROPRIO_TRACE(h, 2, "%s (%d, %d, %d, %d, %d)", "propriogid: dev_prev is:", dev_prev[0],
                dev_prev[1], dev_prev[2], dev_prev[3], dev_prev[4]);
  PROPRIO_TRACE(h, 2, "%s (%d, %d, %d, %d, %d)", "propriogid: dev_new is:", dev_new[0], dev_new[1],
                dev_new[2], dev_new[3], dev_new[4]);
  PROPRIO_TRACE(h, 2, "propriogid: my_votes is %d", *my_votes);
  PROPRIO_TRACE(h, 2, "propriogid: total_votes is %d", *total_votes);
  return 0;
}

u32 proprioglsn(proprhandle *h, u32 slot, u32 lsst, u32 *lsn) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "proprioglsnm: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  std::vector<u8> page(PROPR_PAGE_SIZE);
  if (proprior(h, page.data(), PROPR_PAGE_SIZE, lsst, 0, slot) != 0 ||
      !proprut_validate_hdr((const propr_hdr *)page.data(), PROPR_BLK_METADATA)) {
    PROPRIO_TRACE(h, 0, "proprioglsn:could not get LSN");
    return PROPR_ERR_STORAGE;
  }
  proprutgetbe32(&page[PROPR_LOG_LSN_OFF], lsn);
  PROPRIO_TRACE(h, 4, "proprioglsn: LSN is %d", *lsn);
  return 0;
}

u32 proprut_copy_store(const proprut_store_copy &c) {
  if (c.numpage != 0 && c.dst_pages < c.numpage + 2 * c.num_fcl) {
    clsdprft(c.comp, 0,
             "%s:0: Target disk (totalpage=%d) is too small compared with the current disk "
             "(numpage=%d, num_fcl=%d)",
             c.fn, c.dst_pages, c.numpage, c.num_fcl);
    return PROPR_ERR_STORAGE;
  }
  if (c.numpage == 0 && c.dst_pages < c.src_pages) {
    clsdprft(c.comp, 0, "%s:0: Destination disk is too small (%d, %d)", c.fn, c.dst_pages,
             c.src_pages);
    return PROPR_ERR_STORAGE;
  }
  if (c.before)
    if (u32 rc = c.before()) return rc;
  u32 rc = copy_body(c);
  if (rc == 0) return 0;
  u32 trc = trash_boot_block(c);
  return trc == PROPR_ERR_NO_MEMORY ? trc : rc;
}

u32 proprio_copy(proprhandle *h, u32 dst, u32 src) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "proprio_copy: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const std::vector<proprut_system_page> own = proprut_system_pages(h);
  proprut_store_copy c;
  c.metactx = h->metactx;
  c.comp = h->proprhandle_krgraw_compid;
  c.fn = "proprio_copy";
  c.dst = dst;
  c.src = src;
  c.dst_pages = h->proprhandle_native_numpage[dst];
  c.src_pages = h->proprhandle_native_numpage[src];
  c.numpage = h->numpage;
  c.num_fcl = h->proprhandle_num_fcl;
  c.rtnst = h->proprhandle_rtnst;
  c.last_used = [h](u32 *last) { return proprut_last_used_page(h, last); };
  c.trash = [h, dst](const u8 *zero) { return propriow(h, zero, PROPR_PAGE_SIZE, 0, dst); };
  c.runs = copy_io(h, own, dst, src);
  /* A destination cut short (a file counts as the least size and grows)
   * must end where the store ends, as every location does: the store's last
   * page comes over too. */
  c.tail = [&](u32 pages) -> u32 {
    const u32 numpage = h->numpage != 0 ? h->numpage : h->proprhandle_native_numpage[src];
    const u32 end = h->proprhandle_rtnst / PROPR_PAGE_SIZE + numpage;
    return end > pages + 1 ? proprut_copy_pages(h->metactx, end - 1, 1, c.runs) : 0;
  };
  c.boot = [&](u8 *boot) { return copy_boot(h, own, dst, src, boot); };
  return proprut_copy_store(c);
}

u32 propriosync(proprhandle *h) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "propriosync: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  PROPRIO_TRACE(h, 2, "propriosync:Syncing devices if need be");
  const u32 n = h->proprhandle_configured_device_count;
  auto find_source = [&]() {
    for (u32 s = 0; s < n; ++s)
      if (proprio_getstate(h, s) == PROPR_LOC_OPEN) return s;
    return n;
  };
  u32 src = find_source();
  /* With two locations the source takes both votes before its partner's
   * boot block is destroyed, so that it still opens alone should the copy
   * die part-way. */
  if (src < n) propriowm(h);
  for (u32 s = 0; s < n && src < n; ++s) {
    if (proprio_getstate(h, s) != PROPR_LOC_STALE) continue;
    PROPRIO_TRACE(h, 2, "propriosync:Syncing device from %d to %d", src, s);
    if (proprio_copy(h, s, src) == 0) {
      proprio_setstate(h, s, PROPR_LOC_OPEN);
    } else if (proprio_getstate(h, src) == PROPR_LOC_OPEN) {
      proprio_locfail(h, s, "propriosync");
    } else {
      /* The source failed: look for another and try this slot again. */
      src = find_source();
      s = (u32)-1;
    }
  }
  if (src >= n) {
    PROPRIO_TRACE(h, 0, "propriosync: no disk in open state");
    return PROPR_ERR_STORAGE;
  }
  if (u32 rc = propriowm(h)) {
    PROPRIO_TRACE(h, 0, "propriosync: failed to write new votes (%d)", rc);
    return PROPR_ERR_STORAGE;
  }
  return 0;
}
