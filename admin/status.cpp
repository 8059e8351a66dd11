// Status and integrity scan: the locations and their states, the format
// version and the store's size, and a check of the store's own pages and of
// every allocated data page, header at its own place and checksum, on every
// open location.
#include <array>
#include <cstdio>
#include <cstring>

#include "admin/admin.h"

namespace {

// What a copy was found to be: the header, checked at the page's own place,
// the checksum, and for the boot block the layout it describes.
enum class damage { header, checksum, layout };
const char *damage_name(damage d) {
  return d == damage::header ? "header" : d == damage::checksum ? "checksum" : "layout";
}

// One copy of a page failed a check: reported, and its location taken out
// of service unless the caller only wants the report.  A system page has no
// data page number: `page` is then printed as "-".
void corrupt(proprhandle *h, u32 slot, const char *page, u32 block, damage what, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  if (flags & PROPR_FLAG_BYPASS) {
    clsdprft(comp, 0, "gst: Dev/Page/Block [%d/%s/%d] is CORRUPT (%s) - IGNORED", (int)slot, page,
             (int)block, damage_name(what));
    return;
  }
  clsdprft(comp, 0, "gst: Dev/Page/Block [%d/%s/%d] is CORRUPT (%s)", (int)slot, page, (int)block,
           damage_name(what));
  proprio_setstate(h, slot, PROPR_LOC_FAILED);
}

// A page of the store to check: where it lies, the block types it may be,
// and its data page number (none for a system page).
struct scanned {
  u32 offset;
  u16 mask;
  bool data;
  u32 page;
};

// Checks the page on every location open when reached.
void scan_page(proprhandle *h, propr_status *status, const scanned &p, u32 flags) {
  const u32 block = proprut_block_of(p.offset);
  char page[16] = "-";
  if (p.data) std::snprintf(page, sizeof page, "%d", (int)p.page);
  alignas(8) std::array<u8, PROPR_PAGE_SIZE> buf;
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s) {
    if (proprio_getstate(h, s) != PROPR_LOC_OPEN) continue;
    // Cleared for each copy: a copy that could not be read is never judged
    // by what the previous location held.
    buf.fill(0);
    if (proprior(h, buf.data(), PROPR_PAGE_SIZE, p.offset, 0, s) != 0) {
      clsdprft(proprut_raw_comp(h), 0, "\n proprgst:problem reading the freelist");
      proprio_setstate(h, s, PROPR_LOC_FAILED);
      status->state[s] = PROPR_LOC_FAILED;
      continue;
    }
    if (!proprut_hdr_ok_at(buf.data(), p.mask, p.offset, h->proprhandle_krgid))
      corrupt(h, s, page, block, damage::header, flags);
    if ((proprut_verify_checksum(buf.data(), PROPR_PAGE_SIZE) & 0xFFFF) != 0)
      corrupt(h, s, page, block, damage::checksum, flags);
    if (p.offset == 0 && proprut_check_layout(buf.data()) != 0)
      corrupt(h, s, page, block, damage::layout, flags);
    status->state[s] = proprio_getstate(h, s);
  }
}

// The store's own pages: a damaged copy of any of them is as lost as a data
// page's, and the data pages' scan trusts the bitmaps.
void scan_system(proprhandle *h, propr_status *status, u32 flags) {
  for (const proprut_system_page &p : proprut_system_pages(h))
    scan_page(h, status, {p.offset, p.mask, false, 0}, flags);
}

}  // namespace

extern "C" u32 proprgst(prop_ctx *ctx, propr_status *status, u32 flags) {
  static const propr_entry kEntry = {{"\n proprgst: Null context passed ",
                                      "\n proprgst: Backend context passed is null", nullptr,
                                      nullptr},
                                     4, PROPR_ENTRY_TAG | PROPR_ENTRY_READ};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  if (status == nullptr) {
    clsdprft(comp, 0, "\n proprgst: NULL status record passed");
    return PROPR_ERR_NULL_ARG;
  }
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s) {
    std::strncpy(status->name[s], h->proprhandle_filename[s], sizeof status->name[s]);
    status->state[s] = proprio_getstate(h, s);
  }
  std::snprintf(status->version, sizeof status->version, "%d", (int)h->version[0]);
  const u32 n = h->numpage != 0 ? h->numpage : proprut_usable_numpage(h);
  if (n == 0) {
    clsdprft(comp, 0, "\n proprgst: problem calculating numpage");
    return PROPR_ERR_STORAGE;
  }
  clsdprft(comp, 4, "\n proprgst: Total pages [%d]", (int)n);
  status->total_kb = 4 * n;
  scan_system(h, status, flags);
  u32 used = 0;
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    if (proprut_read_fcl(h, k) != 0) {
      clsdprft(comp, 0, "gst:could not read fcl page %d", (int)k);
      continue;
    }
    const propr_fcl *f = h->proprhandle_fcl[k];
    for (u32 j = 0; j < PROPR_FCL_PAGES; ++j) {
      if (!proprut_fcl_bit(f, j)) continue;
      const u32 page = k * PROPR_FCL_PAGES + 1 + j;
      // A bit past the store's pages names no page any location holds.
      if (page >= n) {
        clsdprft(comp, 0, "gst: Page/Block [%d/%d] is marked in use beyond the page count %d",
                 (int)page, (int)proprut_block_of(h->proprhandle_rtnst) + (int)page, (int)n);
        continue;
      }
      ++used;
      scan_page(h, status,
                {h->proprhandle_rtnst + page * PROPR_PAGE_SIZE, PROPR_MASK_DATA_AREA, true, page},
                flags);
    }
  }
  clsdprft(comp, 4, "\n proprgst: Used pages [%d]", (int)used);
  status->used_kb = 4 * used;
  status->free_kb = 4 * (n - used);
  return PROPR_SUCCESS;
}
