/* Block header check, the fold, the block-kind table, the metadata type
 * dictionary and the block printer of the volume manager's metadata blocks. */
#ifndef KRG_DUMPTOOL_KFBT_H
#define KRG_DUMPTOOL_KFBT_H

#include <stddef.h>

#include <array>

#include "krgtypes.h"

/* What a failed header check found. */
typedef struct kfbtfail {
  u32 obj;      /* expected object when given, else the block's */
  u32 blk;      /* expected block number when given, else the block's */
  u32 found;    /* value found */
  u32 expected; /* value expected */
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
  u32 fixed_index, entry_index, tail_index;
  u8 type;
  u8 format;
  u64 fixed_size, entry_size, multiple;
} kfbtkind;

const kfbtkind *kfbtKindOf(u8 type, u8 format);
const kfbtkind *kfbtKindFmt1(u8 type);
/* Entries of a kind that fit one block: multiple × floor(floor((block size −
 * fixed size − 32) / entry size) / multiple); 0 for a kind without entries. */
u32 kfbtEntries(const kfbtkind *kind, u32 block_size);

/* ---- Type dictionary ---------------------------------------------------------- */

enum { KFBT_NTYPES = 280 };

/* Type classes. */
enum {
  KFBT_NULL = 0,
  KFBT_UB1 = 1,
  KFBT_UB2 = 2,
  KFBT_UB4 = 3,
  KFBT_SB1 = 4,
  KFBT_SB2 = 5,
  KFBT_SB4 = 6,
  KFBT_TEXT = 7,
  KFBT_STRUCT = 8,
  KFBT_UNION = 9,
  KFBT_ALIAS = 10,
  KFBT_ARR_BYTES = 11, /* array whose byte length a named member holds */
  KFBT_ARR_COUNT = 12, /* array whose element count a named member holds */
  KFBT_MASK = 13,
  KFBT_ENUM = 14,
  KFBT_ARM_IDX = 15,  /* conditional arm, printed with indices */
  KFBT_ARM = 16,      /* conditional arm */
  KFBT_SIZED = 17,    /* default arm, or data sized by a named member */
  KFBT_TRAILING = 18, /* array up to the record's total length */
};

/* Member flags and constant count codes. */
#define KFBT_MEM_TOTAL_LEN 0x1ull /* the member holds its record's total length */
#define KFBT_MEM_LAST 0x80ull     /* last record of its list */
enum { KFBT_CONST_ENUM = 0xfffa, KFBT_CONST_MASK = 0xfffb };

/* A member of a structure or union, or a constant of an enumeration or mask. */
typedef struct kfbtmem {
  const char *name;
  u32 type;   /* dictionary index (16 bits used) */
  u32 count;  /* element count, or a constant's count code */
  u64 offset; /* byte offset in the record, or a constant's value */
  u64 flags;
} kfbtmem;

/* One record of the dictionary. */
typedef struct kfbtts {
  const char *name;
  u16 tclass;
  const kfbtmem *list; /* members or constants; NULL when the class has none */
  u64 size;
  u64 align;
  u64 disc_offset;      /* union: offset of the discriminator word */
  u32 mask;             /* union: discriminator mask; mask type: mask of a read value */
  u32 ref;              /* base, element or arm type */
  const char *len_name; /* member holding the byte length, count or total length */
  const char *sel_name; /* arm: the selector member; else the type's own name */
  u64 sel_value;        /* arm: the selector value that chooses it */
} kfbtts;

extern const std::array<kfbtts, KFBT_NTYPES> kfbtTypes;

/* ---- Block printer --------------------------------------------------------------- */

/* Receives every finished line: value class (7 for text), count, line, the value's bytes. */
typedef void (*kfbtlinefn)(void *arg, u32 tclass, u32 count, const char *line, const u8 *data);
/* Receives every problem: two texts, a type name and a number. */
typedef void (*kfbterrfn)(void *arg, const char *text1, const char *text2, const char *name,
                          u64 number);

enum { KFBT_PATH = 256, KFBT_LINE = 256 };

typedef struct kfbtctx {
  kfbtlinefn line_cb;
  kfbterrfn err_cb;
  void *arg;
  u32 swap;
  const u8 *block; /* the block being printed and its size: no read goes beyond */
  u64 block_size;
  u32 depth;
  u64 lines; /* lines of this block so far */
  char path[KFBT_PATH];
  char line[KFBT_LINE];
} kfbtctx;

void kfbtInit(kfbtctx *ctx, kfbtlinefn line, kfbterrfn err, void *arg);
/* Byte swapping when the data endianness flag is not 1. */
void kfbtSetSwap(kfbtctx *ctx, u32 endian);
void kfbtTerm(kfbtctx *ctx);
/* The record of a type name, or NULL (error "Invalid TS name"). */
const kfbtts *kfbttsGet(kfbtctx *ctx, const char *name);
/* The record of an index, or NULL from 280 on (above 280 also error "Invalid idx"). */
const kfbtts *kfbtTypeAt(kfbtctx *ctx, u32 index);
/* Prints a whole block; the bytes described after the header, 0 when the block kind is not
 * known (only the header was printed). */
u64 kfbtTraverseBlock(kfbtctx *ctx, u32 block_size, const u8 *block);

#endif /* KRG_DUMPTOOL_KFBT_H */
