// Layout arithmetic of a store: bitmap count, data page count, the offsets of
// the fixed area and the end of the store.
#include <algorithm>

#include "store/page/page.h"

namespace {

// Bitmaps are taken from the location pages, so the end of the store is
// (location pages - 1) * 4096 + PROPR_FIXED_BYTES whatever the bitmap count:
// capping the location pages keeps every device offset within 32 bits.
static_assert(u64{PROPR_MAX_LOC_PAGES - 1} * PROPR_PAGE_SIZE + PROPR_FIXED_BYTES + PROPR_PAGE_SIZE +
                  PROPR_PREFIX_BYTES ==
              u64{1} << 32);
// At the cap, the pages left after two copies of each bitmap have to equal PROPR_MAX_NUMPAGE; the
// division rounds the bitmap count up.
static_assert(PROPR_MAX_LOC_PAGES -
                  2 * ((PROPR_MAX_LOC_PAGES + PROPR_FCL_PAGES - 1) / PROPR_FCL_PAGES) ==
              PROPR_MAX_NUMPAGE);
// Each bitmap has a 4-byte selector in the superblock, from PROPR_SB_FCL_SEL to the end of the
// page.
static_assert(PROPR_MAX_FCL == (PROPR_PAGE_SIZE - PROPR_SB_FCL_SEL) / 4);

u32 cap_location_pages(u32 pages) {
  return std::min(pages, PROPR_MAX_LOC_PAGES);
}

}  // namespace

extern "C" {

void proprut_layout(u32 num_fcl, propr_layout *out) {
  proprut_layout(propr_fmt_current, num_fcl, out);
}

// The two copies of a bitmap lie side by side from page 3 on: k = 2, s = 1 gives page 8. An s
// above 1 would land on the next bitmap.
u32 proprut_fcl_addr(u32 k, u32 s) {
  return (3 + 2 * k + s) * PROPR_PAGE_SIZE;
}

u32 proprut_cal_size(u32 numpage, u32 num_fcl) {
  return proprut_cal_size(propr_fmt_current, numpage, num_fcl);
}

// The smallest present device sets the limit, since a location can't count more pages than that
// device holds. Without any device the result is 0, which rut_cal_numpage reports as too small.
u32 proprut_min_numpage(proprhandle *handle) {
  const u32 count = std::min(handle->proprhandle_configured_device_count, PROPR_MAX_LOC);
  bool found = false;
  u32 least = 0;
  for (u32 i = 0; i < count; ++i) {
    if (handle->proprhandle_native[i] == nullptr) continue;
    const u32 pages = handle->proprhandle_native_numpage[i];
    // Without the found flag, the starting 0 would win over every device.
    if (!found || pages < least) least = pages;
    found = true;
  }
  return cap_location_pages(least);
}

u32 rut_cal_numpage(proprhandle *handle, u32 location_pages) {
  return proprut_cal_numpage(handle->proprhandle_krgraw_compid, "rut_cal_numpage",
                             cap_location_pages(location_pages), handle->proprhandle_num_fcl);
}

u32 proprut_usable_numpage(proprhandle *handle) {
  return rut_cal_numpage(handle, proprut_min_numpage(handle));
}

u32 proprut_compute_fcl(u32 pages_per_fcl, u32 pages, u32 *count) {
  return proprut_compute_fcl("proprut_compute_fcl", pages_per_fcl, pages, count);
}

u32 proprut_mul(u32 a, u32 b, u32 *out) {
  if (out == nullptr || a == 0) return PROPR_ERR_STORAGE;
  *out = a * b;
  return PROPR_SUCCESS;
}

}  // extern "C"

void proprut_layout(const propr_fmt &f, u32 num_fcl, propr_layout *out) {
  out->num_fcl = num_fcl;
  // With 2 bitmaps, their copies fill pages 3 to 6, ndk_addr is page 7 and lsst page 8; a 20-page
  // log then puts odbst at page 28, gdbst at 29 and rtnst at 30.
  out->ndk_addr = (3 + 2 * num_fcl) * PROPR_PAGE_SIZE;
  out->lsst = (4 + 2 * num_fcl) * PROPR_PAGE_SIZE;
  out->odbst = out->lsst + f.log_pages * PROPR_PAGE_SIZE;
  out->gdbst = out->odbst + PROPR_PAGE_SIZE;
  out->rtnst = out->gdbst + PROPR_PAGE_SIZE;
}

u32 proprut_cal_size(const propr_fmt &f, u32 numpage, u32 num_fcl) {
  propr_layout l;
  proprut_layout(f, num_fcl, &l);
  // For 10.x, 100 pages and 1 bitmap give 99 + 28 = 127 pages of bytes.
  return (numpage - 1) * PROPR_PAGE_SIZE + l.rtnst;
}

u32 proprut_cal_numpage(u64 comp, const char *fn, u32 pages, u32 num_fcl) {
  // An equal count fails too, as the bitmaps would leave no data page; the test also keeps the
  // unsigned subtraction from wrapping.
  if (pages > 2 * num_fcl) return pages - 2 * num_fcl;
  u_trace(comp, 0, "%s: problem calculating numpage disk too small (numpage=%d, num_fcl=%d)", fn,
          pages, num_fcl);
  return 0;
}

u32 proprut_compute_fcl(const char *fn, u32 pages_per_fcl, u32 pages, u32 *count) {
  if (count == nullptr || pages_per_fcl == 0) return PROPR_ERR_STORAGE;
  // Rounds up without first adding to pages, which could overflow; 0 pages give 0 bitmaps.
  const u32 n = pages / pages_per_fcl + (pages % pages_per_fcl != 0 ? 1 : 0);
  if (n > PROPR_MAX_FCL) {
    // The superblock's bitmap selectors would run past its page.
    u_trace(clsdgetcompid("KRGRAW"), 0,
            "%s: The number of FCLs calculated [%d] is greater than the maximum number supported "
            "[%d]",
            fn, n, PROPR_MAX_FCL);
    return PROPR_ERR_STORAGE;
  }
  *count = n;
  return PROPR_SUCCESS;
}

std::vector<proprut_system_page> proprut_system_pages(const proprhandle *h) {
  // The superblock copies occupy pages 1 and 2, and super_block_addr picks the one listed.
  std::vector<proprut_system_page> out = {
      {0, PROPR_BLK_METADATA},
      {(h->super_block_addr + 1) * PROPR_PAGE_SIZE, PROPR_BLK_METADATA}};
  // Each bitmap contributes its selected copy, not both; a null bitmap array leaves these entries
  // out and the rest still follow.
  for (u32 k = 0; k < h->proprhandle_num_fcl && h->proprhandle_fcl != nullptr; ++k)
    out.push_back({proprut_fcl_addr(k, h->proprhandle_fcl[k]->free_space_addr), PROPR_BLK_METADATA});
  out.push_back({h->proprhandle_lsst, PROPR_BLK_METADATA});
  out.push_back({h->proprhandle_odbst, PROPR_BLK_DB});
  out.push_back({h->proprhandle_gdbst, PROPR_BLK_DB});
  return out;
}
