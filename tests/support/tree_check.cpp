/*
 * Finds the pages a key tree page points to and compares the open locations of a store.
 * check_store runs check_location on them in slot order, handing it tree_children as the callback
 * that reads raw pages by block type. The first open location's state is the reference the later
 * ones must equal.
 */
#include "support/tree_check.h"

#include <cstring>

namespace krgtest {
namespace {

void entries(const u8 *page, u32 start, std::vector<u32> *out) {
  const u32 n = proprut_be32_at(page, start);
  // Each slot must fit in the page, so a damaged count cannot run the loop past its end.
  for (u32 i = 0; i < n && start + PROPR_KCE_SLOTS + 8 * i + 8 <= PROPR_PAGE_SIZE; ++i) {
    const u32 size = proprut_be32_at(page, start + PROPR_KCE_SLOTS + 8 * i);
    const u32 loc = proprut_be32_at(page, start + PROPR_KCE_SLOTS + 8 * i + 4);
    // The child's address is the last four bytes of the entry.
    if (size >= PROPR_KCE_OVERHEAD && loc + size <= PROPR_PAGE_SIZE)
      out->push_back(proprut_be32_at(page, loc + size - 4));
  }
}

}  // namespace

std::vector<u32> tree_children(const u8 *page) {
  propr_hdr hdr;
  std::memcpy(&hdr, page, sizeof hdr);
  std::vector<u32> out;
  if (hdr.propr_hdr_block_type == PROPR_BLK_KCE) {
    entries(page, PROPR_KCE_DIR, &out);
  } else if (hdr.propr_hdr_block_type == PROPR_BLK_TNODE) {
    entries(page, PROPR_TN_DIR, &out);
    // The first zero address ends the list.
    for (u32 j = 0; j < PROPR_KCE_PAGES && proprut_be32_at(page, PROPR_TN_KCE_ADDR + 4 * j) != 0;
         ++j)
      out.push_back(proprut_be32_at(page, PROPR_TN_KCE_ADDR + 4 * j));
    // The first PROPR_VALUE_HEAD_SIZE bytes need no value page; one byte more makes one page, as
    // the division rounds up.
    const u32 size = proprut_be32_at(page, PROPR_TN_VALUE_SIZE);
    const u32 pages =
        size <= PROPR_VALUE_HEAD_SIZE
            ? 0
            : (size - PROPR_VALUE_HEAD_SIZE + PROPR_VALUE_PAGE_BYTES - 1) / PROPR_VALUE_PAGE_BYTES;
    for (u32 i = 0; i < pages && i < PROPR_VALUE_DIRECT; ++i)
      out.push_back(proprut_be32_at(page, PROPR_TN_DIRECT + 4 * i));
  }
  return out;
}

std::string check_store(prop_ctx *ctx, StoreState *state) {
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  bool first = true;
  StoreState ref;
  for (u32 slot = 0; slot < h->proprhandle_configured_device_count; ++slot) {
    if (h->proprhandle_native_state[slot] != PROPR_LOC_OPEN) continue;
    StoreState st;
    const std::string err = check_location(h, slot, tree_children, &st);
    if (!err.empty()) return "location " + std::to_string(slot) + ": " + err;
    if (first) {
      ref = st;
      first = false;
    } else if (!(st == ref)) {
      return "location " + std::to_string(slot) + " differs from the first";
    }
  }
  if (first) return "no open location";
  // Written only on success, so after an error the caller's state is unchanged.
  if (state != nullptr) *state = ref;
  return "";
}

}  // namespace krgtest
