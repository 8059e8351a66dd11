// Free-space bitmap records, the superblock image that names their copies,
// and the paged copy of one location onto another: logic that works on
// records and images alone, whatever handle holds them.
#include <algorithm>
#include <cstring>

#include "store/page/page.h"

// Finds clear and used pages in bitmap records, switches a record between its two copies, and
// builds the superblock image that tells which copy counts. A set bit marks a page in use. The
// image takes its selectors from the records, so it is filled after they are flipped, and again
// when flips are undone. Page copies go through the caller's read and write callbacks, whose first
// error ends the copy.
u32 proprut_fcl_first_clear(const propr_fcl *f, u32 from) {
  for (u32 j = from; j < PROPR_FCL_PAGES;) {
    // Whole bytes are skipped from a byte boundary alone: a search from 5 tests bits 5 to 7 singly
    // before it can jump from 8 to 16.
    if (j % 8 == 0 && f->propr_fcl_page[j / 8] == 0xFF) {
      j += 8;
      continue;
    }
    if (!proprut_fcl_bit(f, j)) return j;
    ++j;
  }
  return PROPR_FCL_PAGES;
}

i32 proprut_fcl_top(const propr_fcl *f) {
  // Bits below the last one handed out need no search when it is known.
  const u32 floor =
      f->propr_fcl_last_reserved > 0 ? static_cast<u32>(f->propr_fcl_last_reserved) : 0;
  // With floor 40 and no higher bit set, 40 is returned whatever its bit says; with floor 0 and no
  // bit set, the result is -1.
  for (u32 j = PROPR_FCL_PAGES; j-- > floor;)
    if (proprut_fcl_bit(f, j) || (floor != 0 && j == floor)) return i32(j);
  return -1;
}

u32 proprut_fcl_last_used(propr_fcl *const *fcl, u32 count, const std::function<u32(u32 k)> &load,
                          u32 *page) {
  *page = 0;
  for (u32 k = count; k-- > 0;) {
    if (u32 rc = load(k)) return rc;
    // Pages count from 1 across the bitmaps: bit 0 of bitmap 1 gives PROPR_FCL_PAGES + 1, which
    // leaves 0 to mean none used.
    if (const i32 j = proprut_fcl_top(fcl[k]); j >= 0) {
      *page = k * PROPR_FCL_PAGES + u32(j) + 1;
      return PROPR_SUCCESS;
    }
  }
  return PROPR_SUCCESS;
}

void proprut_fcl_flip(propr_fcl *f, u32 k) {
  f->free_space_addr = f->free_space_addr == 0 ? 1 : 0;
  // Computed after the selector changes, so that the header names the place the record will now
  // occupy.
  f->propr_fcl_hdr.propr_hdr_blocknum = proprut_block_of(proprut_fcl_addr(k, f->free_space_addr));
}

void proprut_fill_superbuf(u8 *superbuf, const propr_fcl *const *fcl, u32 count, u32 sel) {
  proprut_set_blocknum(superbuf, proprut_block_of((sel + 1) * PROPR_PAGE_SIZE));
  for (u32 k = 0; k < count; ++k)
    proprut_put_be32_at(superbuf, PROPR_SB_FCL_SEL + 4 * k, fcl[k]->free_space_addr);
  proprut_set_checksum(superbuf, PROPR_PAGE_SIZE);
}

void proprut_undo_flips(propr_fcl *const *fcl, u32 count, u32 flipped_below, u32 *super_sel,
                        u8 *superbuf) {
  // A second flip reverses the first; flipped_below lets a run of flips that stopped halfway be
  // undone.
  for (u32 k = 0; k < flipped_below && k < count; ++k)
    if (fcl[k]->propr_fcl_changed) proprut_fcl_flip(fcl[k], k);
  if (super_sel != nullptr) {
    *super_sel = *super_sel == 0 ? 1 : 0;
    proprut_fill_superbuf(superbuf, fcl, count, *super_sel);
  }
}

namespace {

u32 copy_run(void *metactx, u32 first, u32 count, bool rest, const proprut_copy_io &io) {
  if (count == 0) return PROPR_SUCCESS;
  const u32 chunk = rest ? count : PROPR_COPY_CHUNK_PAGES;
  const u64 size = u64{chunk} * PROPR_PAGE_SIZE;
  proprut_buffer buf(metactx, size);
  if (!buf.get()) return io.no_memory(rest);
  for (u32 p = first; p < first + count; p += chunk) {
    const u32 len = std::min(chunk, first + count - p) * PROPR_PAGE_SIZE;
    const u32 off = p * PROPR_PAGE_SIZE;
    std::memset(buf.get(), 0, size);
    if (u32 rc = io.read(buf.get(), len, off, rest)) return rc;
    if (u32 rc = io.write(buf.get(), len, off, rest)) return rc;
  }
  return PROPR_SUCCESS;
}

}  // namespace

u32 proprut_copy_pages(void *metactx, u32 first, u32 count, const proprut_copy_io &io) {
  // Rounded down to full chunks; the remainder, shorter than a chunk, moves in one call.
  const u32 whole = count / PROPR_COPY_CHUNK_PAGES * PROPR_COPY_CHUNK_PAGES;
  if (u32 rc = copy_run(metactx, first, whole, false, io)) return rc;
  return copy_run(metactx, first + whole, count - whole, true, io);
}
