/* Internal helpers shared by the bitmaps, the commit, the undo log and its
 * replay. */
#ifndef KRG_STORE_ATOMIC_INT_H
#define KRG_STORE_ATOMIC_INT_H

#include <cstring>

#include "store/store.h"

/* The handle's KRGRAW trace component, or the one looked up by name. */
u64 proprut_raw_comp(const proprhandle *handle);
/* 1 to numpage - 1, and covered by a bitmap descriptor. */
bool proprut_data_page_ok(const proprhandle *handle, u32 page);

inline u32 proprut_be32_at(const u8 *page, u32 off) {
  u32 v = 0;
  proprutgetbe32(page + off, &v);
  return v;
}
inline void proprut_put_be32_at(u8 *page, u32 off, u32 v) {
  proprutputbe32(v, page + off);
}

/* Header block number of a page image (little-endian, offset 4). */
inline u32 proprut_blocknum(const u8 *page) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  return h.propr_hdr_blocknum;
}
inline void proprut_set_blocknum(u8 *page, u32 blocknum) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  h.propr_hdr_blocknum = blocknum;
  std::memcpy(page, &h, sizeof h);
}
/* Block number of the page at a store byte offset. */
constexpr u32 proprut_block_of(u32 offset) {
  return offset / PROPR_PAGE_SIZE + PROPR_BLOCK_BIAS;
}

inline bool proprut_hdr_ok(const u8 *page, u16 mask) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  return proprut_validate_hdr(&h, mask) == 1;
}

#endif /* KRG_STORE_ATOMIC_INT_H */
