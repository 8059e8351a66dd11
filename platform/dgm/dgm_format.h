/* Facts of the volume manager's on-disk metadata that both the disk-image
 * writer and the dump tool's reader rely on: block header fields, disk header
 * fields, allocation-table and file-directory layouts, and the fold that makes
 * a block's check value.  All integers are little-endian.  Offsets are bytes
 * from the start of a metadata block unless a table says otherwise. */
#ifndef KRG_PLATFORM_DGM_FORMAT_H
#define KRG_PLATFORM_DGM_FORMAT_H

#include <stddef.h>
#include <string.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Block header kfbh (32 bytes at the start of every metadata block) ----
 * | off | size | field       | meaning                                        |
 * | 0   | 1    | endian_kfbh | 1 = little-endian                              |
 * | 1   | 1    | hard_kfbh   | block size code, 0x82 for 4096 bytes           |
 * | 2   | 1    | type_kfbh   | block type (DGM_KFBTYP_*)                      |
 * | 3   | 1    | datfmt_kfbh | data format, never 0                           |
 * | 4   | 4    | blk_kfbl    | block number; bit 31 = indirect (extent map)   |
 * | 8   | 4    | obj_kfbl    | file number, or disk number | 0x80000000       |
 * | 12  | 4    | check_kfbh  | makes the fold of the whole block 0            |
 * | 16  | 8    | fcn_kfbh    | change number                                  |
 * | 24  | 8    | spare words                                                  | */
enum {
  DGM_KFBH_SIZE = 32,
  DGM_KFBH_ENDIAN = 0,
  DGM_KFBH_HARD = 1,
  DGM_KFBH_TYPE = 2,
  DGM_KFBH_DATFMT = 3,
  DGM_KFBH_BLK = 4,
  DGM_KFBH_OBJ = 8,
  DGM_KFBH_CHECK = 12,
  DGM_HARD_4K = 0x82,
};
#define DGM_KFBLK_TYPE 0x80000000u /* blk_kfbl: an indirect (extent-map) block */
#define DGM_KFOBJ_PHYS 0x80000000u /* obj_kfbl: physically addressed metadata */

/* Block types (type_kfbh). */
enum {
  DGM_KFBTYP_INVALID = 0,
  DGM_KFBTYP_DISKHEAD = 1,
  DGM_KFBTYP_FREESPC = 2,
  DGM_KFBTYP_ALLOCTBL = 3,
  DGM_KFBTYP_FILEDIR = 4,
  DGM_KFBTYP_CHNGDIR = 8,
  DGM_KFBTYP_INDIRECT = 12,
  DGM_KFBTYP_PST_NONE = 13,
  DGM_KFBTYP_HBEAT = 19,
};

/* ---- Disk header body kfdhdb (block 0 of AU 0; 480 bytes from offset 32) --
 * | off | size | field           | meaning                                 |
 * | 64  | 4    | compat_kfdhdb   | compatibility version                   |
 * | 68  | 2    | dsknum_kfdhdb   | disk number                             |
 * | 70  | 1    | grptyp_kfdhdb   | redundancy: 1 external, 2 normal, 3 high|
 * | 71  | 1    | hdrsts_kfdhdb   | 3 member, 4 former                      |
 * | 72  | 32   | dskname_kfdhdb  | disk name                               |
 * | 104 | 32   | grpname_kfdhdb  | group name                              |
 * | 136 | 32   | fgname_kfdhdb   | failure group name                      |
 * | 200 | 8    | crestmp_kfdhdb  | disk creation time (kfts)               |
 * | 208 | 8    | mntstmp_kfdhdb  | last mount time (kfts)                  |
 * | 216 | 2    | secsize_kfdhdb  | sector size                             |
 * | 218 | 2    | blksize_kfdhdb  | metadata block size                     |
 * | 220 | 4    | ausize_kfdhdb   | AU size                                 |
 * | 224 | 4    | mfact_kfdhdb    | stride, in AUs                          |
 * | 228 | 4    | dsksize_kfdhdb  | disk size in AUs                        |
 * | 244 | 4    | f1b1locn_kfdhdb | AU of file 1 block 1                    |
 * | 260 | 8    | grpstmp_kfdhdb  | group creation time (kfts)              | */
enum {
  DGM_KFDHDB_SIZE = 480,
  DGM_HDR_COMPAT = 64,
  DGM_HDR_DSKNUM = 68,
  DGM_HDR_GRPTYP = 70,
  DGM_HDR_HDRSTS = 71,
  DGM_HDR_DSKNAME = 72,
  DGM_HDR_GRPNAME = 104,
  DGM_HDR_FGNAME = 136,
  DGM_HDR_NAME_LEN = 32,
  DGM_HDR_CRESTMP = 200,
  DGM_HDR_MNTSTMP = 208,
  DGM_HDR_SECSIZE = 216,
  DGM_HDR_BLKSIZE = 218,
  DGM_HDR_AUSIZE = 220,
  DGM_HDR_MFACT = 224,
  DGM_HDR_DSKSIZE = 228,
  DGM_HDR_F1B1LOCN = 244,
  DGM_HDR_GRPSTMP = 260,
  DGM_HDRSTS_MEMBER = 3,
  DGM_HDRSTS_FORMER = 4,
  DGM_GRPTYP_EXTERNAL = 1,
  DGM_GRPTYP_NORMAL = 2,
  DGM_GRPTYP_HIGH = 3,
};

/* ---- Allocation table block (type 3) ----------------------------------------
 * | off | size | field        | meaning                                      |
 * | 32  | 4    | aunum_kfdatb | AU that the first entry describes            |
 * | 72  | 8×n  | kfdate       | entries: extent word, then file word         |
 * Extent word bits 0-23: extent number.  File word bits 0-19: file number
 * (0 = physically addressed metadata), bit 22 indirect, bit 23 allocated.
 * Entries per block: 64 × floor(floor((block size − 40 − 32) / 8) / 64). */
enum {
  DGM_AT_AUNUM = 32,
  DGM_AT_FIXED = 40,
  DGM_AT_ENTRIES = 72,
  DGM_AT_ENTRY_SIZE = 8,
  DGM_AT_MULTIPLE = 64,
  DGM_AT_FIRST_BLOCK = 2, /* block of the stride's first AU holding the first table block */
};
#define DGM_KFDAT0_XNUMMSK 0x00ffffffu
#define DGM_KFDAT1_FNUMMSK 0x000fffffu
#define DGM_KFDAT1_INDIRECT 0x00400000u
#define DGM_KFDAT1_VALID 0x00800000u

/* ---- File directory entry kfffdb (1184 bytes from offset 32 of block n of
 * file 1, which describes file n); offsets within the entry --------------------
 * | off | size | field           | meaning                                   |
 * | 0   | 4    | incarn_kffbnd   | bit 0 set = allocated, clear = deleted    |
 * | 12  | 4    | hibytes_kfffdb  | file size in bytes, high word             |
 * | 16  | 4    | lobytes_kfffdb  | file size in bytes, low word              |
 * | 20  | 4    | xtntcnt_kfffdb  | data extents                              |
 * | 28  | 4    | blkSize_kfffdb  | file block size                           |
 * | 33  | 1    | fileType_kfffdb | file type                                 |
 * | 34  | 1    | dXrs_kfffdb     | low 4 bits: copies of each data extent    |
 * | 36  | 12   | dXsiz_kfffdb    | extents of size classes 0-2 (~0 = no end) |
 * | 76  | 1    | strpwdth_kfffdb | stripe columns                            |
 * | 77  | 1    | strpsz_kfffdb   | log2 stripe size; 0 = not striped         |
 * | 80  | 8    | crets_kfffdb    | creation time (kfts)                      |
 * | 88  | 8    | modts_kfffdb    | modification time (kfts)                  |
 * | 96  | 4    | dasz_kfffdb     | log2 AUs per extent of classes 0-3        |
 * The 360 8-byte kfffde entries that follow (60 × floor(360 / 60) in a
 * 4096-byte block) are not read by the dump tool. */
enum {
  DGM_FD_FILE = 1, /* the file directory's own file number */
  DGM_KFFFDB_SIZE = 1184,
  DGM_FD_INCARN = 0,
  DGM_FD_HIBYTES = 12,
  DGM_FD_LOBYTES = 16,
  DGM_FD_XTNTCNT = 20,
  DGM_FD_BLKSIZE = 28,
  DGM_FD_FILETYPE = 33,
  DGM_FD_DXRS = 34,
  DGM_FD_DXSIZ = 36,
  DGM_FD_STRPWDTH = 76,
  DGM_FD_STRPSZ = 77,
  DGM_FD_CRETS = 80,
  DGM_FD_MODTS = 88,
  DGM_FD_DASZ = 96,
};
#define DGM_NO_BREAK 0xFFFFFFFFu

/* ---- Indirect block (type 12): extent-map blocks of an indirect extent ----
 * | off | size | field          | meaning                                   |
 * | 32  | 4    | dxsn_kffixb    | the first extent it points at             |
 * | 36  | 2    | xtntblk_kffixb | extent pointers in use                    |
 * | 38  | 1    | dXrs_kffixb    | copies of each extent                     |
 * | 44  | 8×n  | kffixe         | extent pointers: au_kfxp (u32, ~0 = none),|
 * |     |      |                | disk_kfxp (u16, 0xFFFF = none), flags_kfxp|
 * |     |      |                | (u8: 1 valid, 2 allocated), chk_kfxp (u8) |
 * Pointers per block: 60 × floor(floor((block size − 12 − 32) / 8) / 60). */
enum {
  DGM_KFFIXB_DXSN = 32,
  DGM_KFFIXB_XTNTBLK = 36,
  DGM_KFFIXB_DXRS = 38,
  DGM_KFFIXE_AU = 44,
  DGM_KFFIXE_DISK = 48,
  DGM_KFFIXE_FLAGS = 50,
  DGM_KFFIX_MULTIPLE = 60,
};

/* Metadata files keep three extent slots per virtual extent in a mirrored
 * group, whatever copies they really have. */
enum { DGM_META_SLOTS = 3, DGM_META_FILE_LIMIT = 128 };

/* ---- Time stamp kfts: two words --------------------------------------------
 * first: year 0x3ffc000, month 0x3c00, day 0x3e0, hour 0x1f;
 * second: minute 0xfc000000, second 0x3f00000, ms 0xffc00, us 0x3ff. */
typedef struct dgm_time {
  u32 year, month, day, hour, minute, second, msec, usec;
} dgm_time;

static inline u16 dgm_get16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
static inline u32 dgm_get32(const u8 *p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
static inline void dgm_put16(u8 *p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
static inline void dgm_put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

static inline dgm_time dgm_time_get(const u8 *p) {
  u32 hi = dgm_get32(p), lo = dgm_get32(p + 4);
  dgm_time t = {(hi & 0x3ffc000u) >> 14, (hi & 0x3c00u) >> 10, (hi & 0x3e0u) >> 5, hi & 0x1fu,
                (lo & 0xfc000000u) >> 26, (lo & 0x3f00000u) >> 20, (lo & 0xffc00u) >> 10,
                lo & 0x3ffu};
  return t;
}
static inline void dgm_time_put(u8 *p, const dgm_time *t) {
  dgm_put32(p, ((t->year << 14) & 0x3ffc000u) | ((t->month << 10) & 0x3c00u) |
                   ((t->day << 5) & 0x3e0u) | (t->hour & 0x1fu));
  dgm_put32(p + 4, ((t->minute << 26) & 0xfc000000u) | ((t->second << 20) & 0x3f00000u) |
                       ((t->msec << 10) & 0xffc00u) | (t->usec & 0x3ffu));
}

/* The fold of a block: every 64-bit little-endian word of its whole 64-byte
 * groups XORed together, then the two halves of the result XORed.  A size
 * below 64 folds to 0. */
static inline u32 dgm_fold(const u8 *block, size_t size) {
  u64 x = 0;
  for (size_t off = 0; off + 64 <= size; off += 64)
    for (size_t w = 0; w < 64; w += 8)
      x ^= (u64)dgm_get32(block + off + w) | ((u64)dgm_get32(block + off + w + 4) << 32);
  return (u32)(x ^ (x >> 32));
}

/* Sets the check value so that the block folds to 0. */
static inline void dgm_seal(u8 *block, size_t size) {
  dgm_put32(block + DGM_KFBH_CHECK, 0);
  dgm_put32(block + DGM_KFBH_CHECK, dgm_fold(block, size));
}

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_DGM_FORMAT_H */
