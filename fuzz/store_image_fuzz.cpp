// A whole store image: opened in the backup mode and, as a copy, at a
// configured location; every key is opened and read, the copy recovered and
// changed.  Input: a flag byte (bit 0: recompute every page's checksum; bit
// 1: also open the writable copy), then the image as page patches.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  using namespace krgfuzz;
  if (size == 0) return 0;
  Image image;
  decode_patches(data + 1, size - 1, &image);
  if (data[0] & 1) rechecksum(&image);
  open_and_walk(image, true, (data[0] & 2) != 0);
  return 0;
}
