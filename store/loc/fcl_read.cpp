/* Free-space bitmaps as the locations read them: a bitmap's first read, and
 * the highest page in use, which bounds the copy onto a stale location. */
#include <cstring>
#include <mutex>

#include "store/loc/loc.h"

namespace {

/* First reads may run under the shared context lock; they must not
 * interleave on one descriptor. */
std::mutex g_fcl_read_mx;

}  // namespace

extern "C" {

u32 proprut_read_fcl(proprhandle *handle, u32 k) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprut_read_fcl: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (handle->proprhandle_fcl == nullptr || k >= handle->proprhandle_num_fcl ||
      handle->proprhandle_fcl[k] == nullptr)
    return PROPR_ERR_STORAGE;
  std::lock_guard<std::mutex> lock(g_fcl_read_mx);
  propr_fcl *f = handle->proprhandle_fcl[k];
  if (f->propr_fcl_read == 1) return PROPR_SUCCESS;
  std::memset(f->propr_fcl_page, 0, sizeof f->propr_fcl_page);
  alignas(8) u8 page[PROPR_PAGE_SIZE] = {};
  u32 rc = proprior(handle, page, PROPR_PAGE_SIZE, proprut_fcl_addr(k, f->free_space_addr), 0,
                    PROPR_LOC_ALL);
  if (rc != 0) {
    u_trace(proprut_raw_comp(handle), 0, "rbkp:2: Problem [%u]. Could not read the free list", rc);
    return rc;
  }
  std::memcpy(&f->propr_fcl_hdr, page, PROPR_HDR_SIZE);
  if (!proprut_validate_hdr(&f->propr_fcl_hdr, PROPR_BLK_METADATA)) return PROPR_ERR_STORAGE;
  std::memcpy(f->propr_fcl_page, page + PROPR_HDR_SIZE, PROPR_FCL_BYTES);
  // The rotating read hands over a damaged copy only when no location has a
  // sound one.  Its bits may say in use pages that are free and free pages
  // that are in use: it serves reads, and nothing may change it (a commit's
  // fresh checksum would make its lost bits look sound).
  f->propr_fcl_unverified = proprut_verify_checksum(page, PROPR_PAGE_SIZE) != 0;
  if (f->propr_fcl_unverified)
    u_trace(proprut_raw_comp(handle), 0,
            "proprut_read_fcl: no location holds a copy of bitmap %u whose checksum verifies", k);
  f->propr_fcl_read = 1;
  f->propr_fcl_last_reserved = 0;
  return PROPR_SUCCESS;
}

u32 proprut_last_used_page(proprhandle *handle, u32 *page) {
  if (handle == nullptr || page == nullptr) return PROPR_ERR_STORAGE;
  return proprut_fcl_last_used(
      handle->proprhandle_fcl, handle->proprhandle_num_fcl,
      [handle](u32 k) { return proprut_read_fcl(handle, k) != 0 ? u32{PROPR_ERR_STORAGE} : u32{0}; }, page);
}

}  // extern "C"
