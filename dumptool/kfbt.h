/* Block header check, the fold and the block-kind table of the volume
 * manager's metadata blocks. */
#ifndef KRG_DUMPTOOL_KFBT_H
#define KRG_DUMPTOOL_KFBT_H

#include <stddef.h>

#include "krgtypes.h"

/* What a failed header check found. */
typedef struct kfbtfail {
  u32 obj;       /* expected object when given, else the block's */
  u32 blk;       /* expected block number when given, else the block's */
  u32 found;     /* value found */
  u32 expected;  /* value expected */
  char field[16];
} kfbtfail;

/* An expected block address. */
typedef struct kfbtaddr {
  u32 blk;
  u32 obj;
} kfbtaddr;

/* 1 when the header is valid.  block_size 0 skips the fold; type 0 means
 * any type; addr NULL means no expected address. */
int kfbtCheckHeader(kfbtfail *out, const u8 *block, u32 block_size, u8 type, const kfbtaddr *addr);
u32 kfbtChecksum(const u8 *block, size_t size);

/* One row of the block-kind table. */
typedef struct kfbtkind {
  const char *name;
  const char *fixed_name;
  const char *entry_name;
  const char *tail_name;
  u32 header_index;
  u32 fixed_index, entry_index, tail_index;
  u8 type;
  u8 format;
  u8 dir_kind;
  u64 fixed_size, entry_size, multiple;
} kfbtkind;

const kfbtkind *kfbtKindOf(u8 type, u8 format);
const kfbtkind *kfbtKindFmt1(u8 type);
/* Entries of a kind that fit one block: multiple × floor(floor((block size −
 * fixed size − 32) / entry size) / multiple); 0 for a kind without entries. */
u32 kfbtEntries(const kfbtkind *kind, u32 block_size);

#endif /* KRG_DUMPTOOL_KFBT_H */
