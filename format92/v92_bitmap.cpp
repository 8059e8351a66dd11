// The 9.2 free-page bitmap and its commit: a change goes to the copy that is
// not current, then the superblock that is not current names it, then the
// boot block names that superblock.  Until the boot block lands, the disk
// still names the previous copies.
#include <cerrno>
#include <cstring>

#include "format92/v92_util.h"

namespace {

using propr9::Page;
constexpr u32 kBitmapBits = PROPR9_MAX_PAGE;

// Makes copy `sel` current and commits; on failure both selectors go back
// to what the disk still names.
u32 commit(propr9handle *h9, u32 sel) {
  const u32 old_bitmap = h9->propr9_bitmap_sel[0], old_super = h9->propr9_super_sel;
  h9->propr9_bitmap_sel[0] = sel;
  const u32 rc = propr9utwsb(h9);
  if (rc != 0) {
    h9->propr9_bitmap_sel[0] = old_bitmap;
    h9->propr9_super_sel = old_super;
  }
  return rc;
}

}  // namespace

extern "C" u32 propr9utffp(propr9handle *h9, u32 *page) {
  Page map{};
  const u32 sel = h9->propr9_bitmap_sel[0];
  if (spropr9utreadraw(h9, map.data(), PROPR_PAGE_SIZE, PROPR9_BITMAP_OFF(sel)) != 0)
    return PROPR_ERR_STORAGE;
  u32 b = 0;
  while (b < kBitmapBits && (map[b / 8] >> (b % 8) & 1u) != 0) ++b;
  // The device bound keeps the last pages of a small location unused.
  if (b == kBitmapBits || i64{b} >= h9->numpage - 2) return PROPR_ERR_RESOURCE;
  map[b / 8] |= u8(1u << (b % 8));
  if (spropr9utwriteraw(h9, map.data(), PROPR_PAGE_SIZE, PROPR9_BITMAP_OFF(1 - sel)) != 0)
    return PROPR_ERR_GENERIC;
  const u32 rc = commit(h9, 1 - sel);
  if (rc != 0) return rc;
  *page = b + 1;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9utcfp(propr9handle *h9, u32 page) {
  if (!propr9::data_page(page)) return PROPR_ERR_STORAGE;
  Page map{};
  const u32 sel = h9->propr9_bitmap_sel[0];
  if (spropr9utreadraw(h9, map.data(), PROPR_PAGE_SIZE, PROPR9_BITMAP_OFF(sel)) != 0) {
    propr9::print("\n propr9utcfp:problem reading the freelist %d\n", errno);
    return PROPR_ERR_STORAGE;
  }
  const u32 b = page - 1;
  map[b / 8] &= u8(~(1u << (b % 8)));
  if (spropr9utwriteraw(h9, map.data(), PROPR_PAGE_SIZE, PROPR9_BITMAP_OFF(1 - sel)) != 0)
    return PROPR_ERR_STORAGE;
  return commit(h9, 1 - sel) == 0 ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
}

extern "C" u32 propr9utwsb(propr9handle *h9) {
  h9->propr9_super_sel = 1 - h9->propr9_super_sel;
  u8 sb[PROPR9_BLOCK_SIZE] = {};
  proprutputbe32(u32(h9->numpage), sb + PROPR9_SB_NUMPAGE);
  for (u32 i = 0; i < 4; ++i)
    proprutputbe32(h9->propr9_super_words[i], sb + PROPR9_SB_WORDS + 4 * i);
  proprutputbe32(1, sb + PROPR9_SB_NUM_BITMAP);
  sb[PROPR9_SB_BITMAP_SEL] = u8(h9->propr9_bitmap_sel[0]);
  if (spropr9utwriteraw(h9, sb, sizeof sb, PROPR9_SUPER_OFF(h9->propr9_super_sel)) != 0)
    return PROPR_ERR_GENERIC;
  // The boot block's write is the commit; its read-back is not.
  return propr9initb(h9, u8(h9->propr9_super_sel)) == PROPR_ERR_GENERIC ? u32{PROPR_ERR_GENERIC}
                                                                        : u32{PROPR_SUCCESS};
}

extern "C" u32 propr9initb(propr9handle *h9, u8 selector) {
  u8 bb[PROPR9_BLOCK_SIZE] = {};
  std::memcpy(bb, PROPR9_SIGNATURE, sizeof PROPR9_SIGNATURE);
  std::memcpy(bb + PROPR9_BB_VERSION_OFF, PROPR9_BB_VERSION, sizeof PROPR9_BB_VERSION);
  bb[PROPR9_BB_SUPER_SEL] = selector;
  h9->propr9_super_sel = selector;
  if (spropr9utwriteraw(h9, bb, sizeof bb, PROPR9_BOOT_OFF) != 0) return PROPR_ERR_GENERIC;
  if (spropr9utreadraw(h9, bb, sizeof bb, PROPR9_BOOT_OFF) != 0) return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9utchkfmt(propr9handle *h9) {
  u8 bb[PROPR9_BLOCK_SIZE] = {};
  if (spropr9utreadraw(h9, bb, sizeof bb, PROPR9_BOOT_OFF) != 0) return PROPR_ERR_GENERIC;
  return std::memcmp(bb, PROPR9_SIGNATURE, sizeof PROPR9_SIGNATURE - 1) == 0
             ? u32{PROPR9_FORMAT_OK}
             : u32{PROPR_ERR_INVALID_FORMAT};
}
