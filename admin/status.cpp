// Status and integrity scan: the locations and their states, the format
// version and the store's size, and a check of every allocated data page's
// header and checksum on every open location.
#include <array>
#include <cstdio>
#include <cstring>

#include "admin/admin.h"

namespace {

// One copy of a data page failed a check: reported, and its location taken
// out of service unless the caller only wants the report.
void corrupt(proprhandle *h, u32 slot, u32 page, u32 block, const char *what, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  if (flags & PROPR_FLAG_BYPASS) {
    clsdprft(comp, 0, "gst: Dev/Page/Block [%d/%d/%d] is CORRUPT (%s) - IGNORED", (int)slot,
             (int)page, (int)block, what);
    return;
  }
  clsdprft(comp, 0, "gst: Dev/Page/Block [%d/%d/%d] is CORRUPT (%s)", (int)slot, (int)page,
           (int)block, what);
  proprio_setstate(h, slot, PROPR_LOC_FAILED);
}

// Checks data page `page` on every location open when reached.
void scan_page(proprhandle *h, propr_status *status, u32 page, u32 flags) {
  const u32 offset = h->proprhandle_rtnst + page * PROPR_PAGE_SIZE;
  const u32 block = proprut_block_of(offset);
  alignas(8) std::array<u8, PROPR_PAGE_SIZE> buf;
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s) {
    if (proprio_getstate(h, s) != PROPR_LOC_OPEN) continue;
    // Cleared for each copy: a copy that could not be read is never judged
    // by what the previous location held.
    buf.fill(0);
    if (proprior(h, buf.data(), PROPR_PAGE_SIZE, offset, 0, s) != 0) {
      clsdprft(proprut_raw_comp(h), 0, "\n proprgst:problem reading the freelist");
      proprio_setstate(h, s, PROPR_LOC_FAILED);
      status->state[s] = PROPR_LOC_FAILED;
      continue;
    }
    if (!proprut_hdr_ok(buf.data(), PROPR_MASK_DATA_AREA)) corrupt(h, s, page, block, "header", flags);
    if ((proprut_verify_checksum(buf.data(), PROPR_PAGE_SIZE) & 0xFFFF) != 0)
      corrupt(h, s, page, block, "checksum", flags);
    status->state[s] = proprio_getstate(h, s);
  }
}

}  // namespace

extern "C" u32 proprgst(prop_ctx *ctx, propr_status *status, u32 flags) {
  if (ctx == nullptr || !u_check_tag(ctx, PROPR_CTX_TAG)) {
    clsdprft(proprut_raw_comp(nullptr), 4, "\n proprgst: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  propr_ctx_guard lock(ctx, 0, false);
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 4, "\n proprgst: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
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
      scan_page(h, status, page, flags);
    }
  }
  clsdprft(comp, 4, "\n proprgst: Used pages [%d]", (int)used);
  status->used_kb = 4 * used;
  status->free_kb = 4 * (n - used);
  return PROPR_SUCCESS;
}
