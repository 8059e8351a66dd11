// Media restore: a backup image written back onto every configured location
// that opens, through a private handle.  The file is checked before any
// location is opened, the room for the image is proven before any page of
// it is written, and the boot block goes last, so a restore cut short
// leaves locations that read as unformatted, never a boot block over a
// partial image.
#include <cstring>
#include <vector>

#include "admin/bkup_file.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

struct Image {
  void *mem;
  lfifil *file;
  const char *path;
  u32 pages;  // whole pages in the file
  std::vector<u8> boot = std::vector<u8>(kPage);
};

u32 read_page(const Image &im, u32 page, u8 *out) {
  return proulfio_read(im.mem, im.file, page * kPage, out, kPage);
}

// A page image as the store reads it at page `page`: its checksum kept and
// verifying, a header of this format and of its area's kinds (`mask`) that
// names its own block and the image's store.
bool sound(const u8 *image, u32 page, u16 mask, u32 krgid) {
  return image[0] == 1 && proprut_hdr_ok_at(image, mask, page * kPage, krgid) &&
         reinterpret_cast<const propr_hdr *>(image)->propr_hdr_version == PROPR_HDR_VERSION &&
         proprut_verify_checksum(image, kPage) == 0;
}

// Page `page` of the file, read into `out`, and sound.
bool sound_page(const Image &im, u32 page, u16 mask, u32 krgid, u8 *out) {
  return page < im.pages && read_page(im, page, out) == 0 && sound(out, page, mask, krgid);
}

// Every page a restore brings into use must be sound, or its damage would go
// to every location: the current superblock and bitmap copies, the log
// metadata page (and the slots up to its tail while the log is active), both
// name databases, data page 0 and every data page the bitmaps mark in use.
// Free pages, unused log slots and the other copies are not read.  The
// first page that fails (past the file's end when it is cut short), or
// kAllSound.
constexpr u32 kAllSound = 0xFFFFFFFFu;

u32 first_unsound(const Image &im) {
  const u8 *boot = im.boot.data();
  const u32 krgid = proprut_be32_at(boot, PROPR_BB_KRGID);
  std::vector<u8> page(kPage), super(kPage);
  const u32 sp = boot[PROPR_BB_SUPER_SEL] + 1u;
  if (sp > 2 || !sound_page(im, sp, PROPR_BLK_METADATA, krgid, super.data())) return sp;
  const u32 rtnst = proprut_be32_at(boot, PROPR_BB_RTNST) / kPage;
  for (u32 k = 0; k < proprut_be32_at(boot, PROPR_BB_NUM_FCL); ++k) {
    const u32 sel = proprut_be32_at(super.data(), PROPR_SB_FCL_SEL + 4 * k);
    const u32 at = proprut_fcl_addr(k, sel & 1) / kPage;
    if (sel > 1 || !sound_page(im, at, PROPR_BLK_METADATA, krgid, page.data())) return at;
    propr_fcl fcl{};
    std::memcpy(fcl.propr_fcl_page, page.data() + PROPR_HDR_SIZE, PROPR_FCL_BYTES);
    for (u32 j = 0; j < PROPR_FCL_PAGES; ++j) {
      if (!proprut_fcl_bit(&fcl, j)) continue;
      const u32 data = rtnst + k * PROPR_FCL_PAGES + j + 1;
      if (!sound_page(im, data, PROPR_MASK_DATA_AREA, krgid, page.data())) return data;
    }
  }
  const u32 lsst = proprut_be32_at(boot, PROPR_BB_LSST) / kPage;
  if (!sound_page(im, lsst, PROPR_BLK_METADATA, krgid, page.data())) return lsst;
  if (boot[PROPR_BB_LOG_ACTIVE] != 0) {
    const u32 ltail = proprut_be32_at(page.data(), PROPR_LOG_LTAIL_OFF);
    if (ltail > PROPR_LOG_MAX_SLOTS) return lsst;
    for (u32 i = 1; i <= ltail; ++i)
      if (!sound_page(im, lsst + i, PROPR_MASK_DATA_AREA, krgid, page.data())) return lsst + i;
  }
  for (const u32 db : {PROPR_BB_ODBST, PROPR_BB_GDBST})
    if (const u32 at = proprut_be32_at(boot, db) / kPage;
        !sound_page(im, at, PROPR_BLK_DB, krgid, page.data()))
      return at;
  if (!sound_page(im, rtnst, PROPR_MASK_DATA_AREA, krgid, page.data())) return rtnst;
  return kAllSound;
}

// The file must hold a whole, sound image of this format before any location
// is touched: a boot block whose header and checksum verify at its place, a
// layout this back end writes, and every page that store uses in the file and
// sound.
u32 check_image(Image &im, u64 length, u64 comp) {
  if (length < kPage || length > 0xFFFFFFFFull) {
    clsdprft(comp, 0, "phy_rec: backup file %s is not a store image (%llu bytes)", im.path,
             (unsigned long long)length);
    return PROPR_ERR_INVALID_FORMAT;
  }
  im.pages = u32(length / kPage);
  if (read_page(im, 0, im.boot.data()) != 0) {
    clsdprft(comp, 0, "phy_rec:4: could not read backup file %s", im.path);
    return PROPR_ERR_GENERIC;
  }
  const u32 krgid = proprut_be32_at(im.boot.data(), PROPR_BB_KRGID);
  if (!sound(im.boot.data(), 0, PROPR_BLK_METADATA, krgid) ||
      proprut_check_layout(im.boot.data()) != 0) {
    clsdprft(comp, 0, "phy_rec: backup file %s holds no valid boot block", im.path);
    return PROPR_ERR_INVALID_FORMAT;
  }
  const u32 bad = first_unsound(im);
  if (bad == kAllSound) return PROPR_SUCCESS;
  if (bad < im.pages)
    clsdprft(comp, 0, "phy_rec: backup file %s: page %d is damaged", im.path, (int)bad);
  else
    clsdprft(comp, 0, "phy_rec: backup file %s is cut short (%d pages)", im.path, (int)im.pages);
  return PROPR_ERR_INVALID_FORMAT;
}

// Each run read from the file and written to every open location; the
// boot block's page is left out here and written last.
proprut_copy_io copy_in(proprhandle *h, const Image &im) {
  const u64 comp = h->proprhandle_krgraw_compid;
  proprut_copy_io io;
  io.read = [comp, &im](u8 *buf, u32 len, u32 off, bool rest) -> u32 {
    if (proulfio_read(im.mem, im.file, off, buf, len) == PROULFIO_OK) return PROPR_SUCCESS;
    clsdprft(comp, 0,
             rest ? "phy_rec:7: could not read backup file %s"
                  : "phy_rec:4: could not read backup file %s",
             im.path);
    return PROPR_ERR_GENERIC;
  };
  io.write = [h, comp](u8 *buf, u32 len, u32 off, bool rest) -> u32 {
    const u32 skip = off == 0 ? kPage : 0;
    if (len <= skip) return PROPR_SUCCESS;
    const u32 rc = propriow(h, buf + skip, len - skip, off + skip, PROPR_LOC_ALL);
    if (rc != 0)
      clsdprft(comp, 0,
               rest ? "phy_rec:7: could not write to krg device" : "phy_rec:5: could not write to krg device");
    return rc;
  };
  io.no_memory = [comp](bool rest) -> u32 {
    clsdprft(comp, 0, rest ? "phy_rec:6: could not allocate memory" : "phy_rec:3: could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  };
  return io;
}

// The restored boot block: the image's, fitted and with the current
// configuration as its one history entry.
u32 prepare_boot(proprhandle *h, Image &im, u32 flags) {
  const u64 comp = h->proprhandle_krgraw_compid;
  u8 *boot = im.boot.data();
  if (u32 rc = phy_helper(h, boot, im.pages)) {
    clsdprft(comp, 0, "phy_rec: cannot verify disk space %d", (int)rc);
    return rc;
  }
  u32 ids[PROPR_MAX_LOC] = {};
  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  if (u32 rc = proprdev_get(h, ids, errbuf, &errsz, flags)) {
    clsdprft(comp, 0, "phy_rec: cannot get current configuration %s", errbuf);
    return rc;
  }
  if (u32 rc = dev_whist(boot, ids, nullptr)) {
    clsdprft(comp, 0, "phy_rec: could not write device replacement history");
    return rc;
  }
  // Two locations restored alike hold one vote each.
  if (h->proprhandle_configured_device_count == 2) dev_wvotes(boot, 1, 2);
  proprut_set_checksum(boot, kPage);
  return PROPR_SUCCESS;
}

// A location the restore leaves out keeps its old boot block, whose higher
// committed sequence number would win over the restored ones at the next
// open and bring the old store back: every configured location must be open
// and take the zeroed boot block, or the restore goes no further.  The
// location is named, with the failed-location alert.
u32 refuse_unreached(proprhandle *h, const char *what) {
  for (u32 s = 0; s < h->proprhandle_configured_device_count; ++s) {
    if (proprio_getstate(h, s) == PROPR_LOC_OPEN) continue;
    clsdprft(h->proprhandle_krgraw_compid, 0,
             "phy_rec: KRG location [%d] [%s] %s; a restore writes every configured location "
             "(delete it from the configuration first)",
             (int)s, h->proprhandle_filename[s], what);
    ut_alert(h, PROPR_ALERT_DEV_FAILED, h->proprhandle_filename[s], "phy_rec");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

u32 restore(proprhandle *h, Image &im, u32 flags) {
  const u64 comp = h->proprhandle_krgraw_compid;
  if (proprioo(h, 0, 0, flags) != 0) {
    clsdprft(comp, 0, "phy_rec:1:could not open KRG device");
    return PROPR_ERR_STORAGE;
  }
  if (u32 rc = refuse_unreached(h, "cannot be opened")) return rc;
  if (u32 rc = prepare_boot(h, im, flags)) return rc;
  // Every location reads as unformatted until its boot block is back.
  const std::vector<u8> zero(kPage);
  if (u32 rc = propriow(h, zero.data(), kPage, 0, PROPR_LOC_ALL)) {
    clsdprft(comp, 0, "phy_rec:5: could not write to krg device");
    return rc;
  }
  if (u32 rc = refuse_unreached(h, "could not be written")) return rc;
  if (u32 rc = proprut_copy_pages(h->metactx, 0, im.pages, copy_in(h, im))) return rc;
  h->bootbuf = im.boot.data();
  const u32 rc = propriow(h, h->bootbuf, kPage, 0, PROPR_LOC_ALL);
  h->bootbuf = nullptr;  // the image's buffer, not the handle's
  if (rc != 0) clsdprft(comp, 0, "phy_rec:5: could not write to krg device");
  return rc;
}

}  // namespace

extern "C" u32 phy_helper(proprhandle *h, u8 *boot, u32 image_pages) {
  const u64 comp = h->proprhandle_krgraw_compid;
  const u32 n = proprut_be32_at(boot, PROPR_BB_NUMPAGE);
  const u32 f = proprut_be32_at(boot, PROPR_BB_NUM_FCL);
  const u32 p = h->numpage;
  // The image's last page, which the locations must hold whatever its page count.
  const u32 image_data = image_pages - proprut_be32_at(boot, PROPR_BB_RTNST) / kPage;
  u32 numpage = n;
  if (n == 0) {
    if (p <= 2 * f || p - 2 * f < image_data) {
      clsdprft(comp, 0, "phy_helper:4: Not enough space to restore (%d, %d)", (int)p, (int)f);
      return PROPR_ERR_NO_SPACE;
    }
    numpage = p - 2 * f;
    h->numpage = numpage;
    proprut_put_be32_at(boot, PROPR_BB_NUMPAGE, numpage);
  } else if (p == 0) {
    clsdprft(comp, 0, "phy_helper:4: Not enough space to restore (%d, %d, %d)", (int)p, (int)n,
             (int)f);
    return PROPR_ERR_NO_SPACE;
  }
  // Past this count a page would lie beyond the 4 GiB a location offset reaches.
  if (numpage > PROPR_MAX_NUMPAGE) {
    clsdprft(comp, 0, "phy_helper:4: Not enough space to restore (%d, %d, %d)", (int)p, (int)n,
             (int)f);
    return PROPR_ERR_NO_SPACE;
  }
  u32 offset = proprut_cal_size(numpage, f);
  if (const u32 image_end = (image_pages - 1) * kPage; image_end > offset) offset = image_end;
  clsdprft(comp, 4, "phy_helper: offset is %u", offset);
  std::vector<u8> test(kPage);
  test[0] = 1;
  test[1] = PROPR_HDR_SIZE_MAGIC;
  proprut_set_blocknum(test.data(), proprut_block_of(offset));
  proprut_set_checksum(test.data(), kPage);
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s) {
    if (proprio_getstate(h, s) != PROPR_LOC_OPEN) continue;
    if (u32 rc = propriow(h, test.data(), kPage, offset, s)) {
      clsdprft(comp, 0, "phy_helper: Cannot write to the krg location [%d] [%s] at offset %d (%d)",
               (int)s, h->proprhandle_filename[s], (int)offset, (int)rc);
      return PROPR_ERR_NO_SPACE;
    }
  }
  return PROPR_SUCCESS;
}

extern "C" u32 phy_rec(void *metactx, const char *path, u32 flags) {
  Image im{metactx, nullptr, path, 0};
  lfinam *name = nullptr;
  if (path == nullptr || proulfio_open_existing(metactx, &name, &im.file, path) != PROULFIO_OK)
    return PROPR_ERR_STORAGE;
  const u64 comp = proprut_raw_comp(nullptr);
  u64 length = 0;
  u32 rc = PROPR_SUCCESS;
  if (proulfio_length(metactx, name, &length) != PROULFIO_OK) {
    clsdprft(comp, 0, "phy_rec:2:could not find size of backup file");
    rc = PROPR_ERR_STORAGE;
  } else {
    rc = check_image(im, length, comp);
  }
  if (rc == PROPR_SUCCESS) {
    proprhandle *h = propr_private_handle(metactx, prkrg_upgrade_level);
    if (h == nullptr) {
      clsdprft(comp, 0, "phy_rec:0: could not allocate memory");
      rc = PROPR_ERR_NO_MEMORY;
    } else {
      rc = restore(h, im, flags);
      propr_private_free(h);
    }
  }
  proulfio_close(metactx, name, im.file);
  return rc;
}
