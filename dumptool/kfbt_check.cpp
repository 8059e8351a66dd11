// Block header check and fold.
#include <string.h>

#include "kfbt.h"
#include "platform.h"

namespace {

// The hard field of a 4096-byte block is 0x82: the top bit and log2(size) − 10.  Larger
// blocks follow the same rule; any other size only needs the low five bits of a 4096-byte
// block.
constexpr u8 kHardFlag = 0x80;

bool known_size(u32 size) { return size == 4096 || size == 8192 || size == 16384 || size == 32768; }

// For 4096 the loop stops at shift 12, giving 0x80 | 2 = 0x82; for 32768 it stops at 15, giving
// 0x85. Callers test known_size first, which keeps the shift between 12 and 15.
u8 hard_code(u32 size) {
  u8 shift = 0;
  while ((1u << shift) < size) shift++;
  return static_cast<u8>(kHardFlag | (shift - 10));
}

// Returns 0 so that a check can fail and record its reason in one statement; obj and blk were
// filled in beforehand.
int failed(kfbtfail *out, const char *field, u32 found, u32 expected) {
  if (out != nullptr) {
    out->found = found;
    out->expected = expected;
    strncpy(out->field, field, sizeof out->field - 1);
    out->field[sizeof out->field - 1] = '\0';
  }
  return 0;
}

}  // namespace

u32 kfbtChecksum(const u8 *block, size_t size) { return dgm_fold(block, size); }

// The first failing test is the one reported. block must hold a full header, since its fields are
// read before any test.
int kfbtCheckHeader(kfbtfail *out, const u8 *block, u32 block_size, u8 type, const kfbtaddr *addr) {
  const u32 blk = dgm_get32(block + DGM_KFBH_BLK);
  const u32 obj = dgm_get32(block + DGM_KFBH_OBJ);
  if (out != nullptr) {
    memset(out, 0, sizeof *out);
    out->obj = addr != nullptr ? addr->obj : obj;
    out->blk = addr != nullptr ? addr->blk : blk;
  }
  if (block[DGM_KFBH_ENDIAN] != 1) return failed(out, "endian_kfbh", block[DGM_KFBH_ENDIAN], 1);
  const u8 hard = block[DGM_KFBH_HARD];
  if (known_size(block_size)) {
    if (hard != hard_code(block_size)) return failed(out, "hard_kfbh", hard, hard_code(block_size));
  } else if ((hard & 0x1f) != 2) {
    // A block_size of 0 also comes this way.
    return failed(out, "hard_kfbh", hard, 2);
  }
  if (block[DGM_KFBH_DATFMT] == 0) return failed(out, "datfmt_kfbh", 0, 1);
  if (addr != nullptr) {
    if (obj != addr->obj) return failed(out, "obj_kfbl", obj, addr->obj);
    if (blk != addr->blk) return failed(out, "blk_kfbl", blk, addr->blk);
  }
  if (type != 0 && block[DGM_KFBH_TYPE] != type)
    return failed(out, "type_kfbh", block[DGM_KFBH_TYPE], type);
  if (block_size != 0) {
    // A valid block folds to 0 with its stored check value included. Otherwise the expected value
    // is check ^ fold: 0x1234 with fold 0x0030 gives 0x1204.
    u32 fold = kfbtChecksum(block, block_size);
    if (fold != 0) {
      u32 check = dgm_get32(block + DGM_KFBH_CHECK);
      return failed(out, "check_kfbh", check, check ^ fold);
    }
  }
  return 1;
}
