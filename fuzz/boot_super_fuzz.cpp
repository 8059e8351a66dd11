// Boot block and superblock: the page-level readers (layout, votes, device
// history), then a sample store carrying the two pages opened in the backup
// mode and at a configured location.  Input: a flag byte (bit 0: recompute
// both checksums), the boot block, the superblock.
#include "fuzz_common.h"

namespace {
krgfuzz::Image base;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  base = krgfuzz::make_sample(krgfuzz::kSampleSmall);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  using namespace krgfuzz;
  u8 flags = 0;
  if (!take_flags(data, size, &flags)) return 0;
  Page boot = take_page(data, size);
  Page super = take_page(data, size);
  if (flags & 1) {
    proprut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
    proprut_set_checksum(super.data(), PROPR_PAGE_SIZE);
  }
  (void)proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(boot.data()), PROPR_BLK_METADATA);
  (void)proprut_check_layout(boot.data());
  u32 mine = 0, total = 0;
  (void)dev_rvotes(boot.data(), &mine, &total);
  u32 entries = 0, prev[5] = {}, next[5] = {};
  if (dev_rhist(boot[10], boot.data(), &entries, prev, next) == 0) {
    const u32 ids[5] = {prev[0], next[1], 0, 0, 0};
    u32 match = 0, recover = 0;
    (void)dev_chist(0, &match, &recover, ids, entries, prev, next, 0);
  }
  Image image = base;
  image[0] = boot;
  image[1] = super;
  image[2] = super;
  open_and_walk(image, true, true);
  return 0;
}
