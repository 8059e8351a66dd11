// The block printer over blocks with valid headers and bodies from the input.  Input: the
// block type, the data format, a flag byte (bit 0: byte swapping; bits 1-3 pick a block size
// from 64 to 4096 bytes, 0 meaning 4096), then the body.  The block is allocated at exactly
// its size, so that any read beyond it is a sanitizer report.
#include <string.h>

#include <vector>

#include "dumptool/kfbt.h"
#include "fuzz_common.h"

namespace {

u64 g_lines;

void line(void *, u32, u32, const char *text, const u8 *) {
  KRGFUZZ_CHECK(strlen(text) < KFBT_LINE);
  g_lines++;
}

void error(void *, const char *, const char *, const char *, u64) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 3) return 0;
  static const u32 sizes[] = {4096, 64, 128, 256, 512, 1024, 2048, 4096};
  const u32 bs = sizes[(data[2] >> 1) & 7];
  std::vector<u8> *block = new std::vector<u8>(bs);
  u8 *b = block->data();
  b[DGM_KFBH_ENDIAN] = 1;
  b[DGM_KFBH_HARD] = DGM_HARD_4K;
  b[DGM_KFBH_TYPE] = data[0];
  b[DGM_KFBH_DATFMT] = data[1] != 0 ? data[1] : 1;
  const size_t body = size - 3 < bs - DGM_KFBH_SIZE ? size - 3 : bs - DGM_KFBH_SIZE;
  memcpy(b + DGM_KFBH_SIZE, data + 3, body);
  dgm_seal(b, bs);
  kfbtctx c;
  kfbtInit(&c, line, error, nullptr);
  kfbtSetSwap(&c, data[2] & 1 ? 0 : 1);
  const u64 described = kfbtTraverseBlock(&c, bs, b);
  kfbtTerm(&c);
  // The described bytes are the kind's layout; only the header is printed without one.
  const kfbtkind *kind = kfbtKindOf(b[DGM_KFBH_TYPE], b[DGM_KFBH_DATFMT]);
  KRGFUZZ_CHECK(kind != nullptr || described == 0);
  delete block;
  return 0;
}
