// Log metadata page and its slots: a sample store whose last operation was
// interrupted gets the input's log, then is opened at a configured location
// and recovered.  Input: a flag byte (bit 0: recompute the checksums; bit 1:
// give each slot its slot's block number first), the metadata page, then up
// to eight slot pages.
#include "fuzz_common.h"

namespace {
krgfuzz::Image base;
constexpr u32 kMaxSlots = 8;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  base = krgfuzz::make_sample(krgfuzz::kSampleInterrupted);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  using namespace krgfuzz;
  u8 flags = 0;
  if (!take_flags(data, size, &flags)) return 0;
  const u32 first = image_lsst(base) / PROPR_PAGE_SIZE;
  Image image = base;
  for (u32 i = 0; i <= kMaxSlots && (i == 0 || size > 0); ++i) {
    Page p = take_page(data, size);
    if (i > 0 && (flags & 2))
      proprut_set_blocknum(p.data(), first + i + PROPR_PREFIX_BYTES / PROPR_PAGE_SIZE);
    if (flags & 1) proprut_set_checksum(p.data(), PROPR_PAGE_SIZE);
    image[first + i] = p;
  }
  open_and_walk(image, false, true);
  return 0;
}
