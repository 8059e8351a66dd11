/* Page formats of a store: what lies where on a location and what every
 * kind of page holds, with the codecs that turn page images into values and
 * back.  Nothing here reads or writes a device: the layers above bring the
 * images.  Depends on the base only.
 *
 * Location map.  Store offset x lies at device byte x + PROPR_PREFIX_BYTES
 * (a backup file holds the store alone, from offset 0).  n is the bitmap
 * count (PROPR_BB_NUM_FCL); every area is whole 4096-byte pages.
 *
 *   device byte / store page      pages   area
 *   0 .. 102399                      25   prefix, never written by the store
 *   page 0                            1   boot block (PROPR_BB_*): the commit point
 *   pages 1, 2                        2   superblock pair (PROPR_SB_*), the boot
 *                                         block's PROPR_BB_SUPER_SEL names the current one
 *   pages 3 + 2k, 4 + 2k  (k < n)    2n   bitmap k, copies 0 and 1 (proprut_fcl_addr);
 *                                         the superblock's PROPR_SB_FCL_SEL + 4k names the current
 *   page 3 + 2n                       1   ndk page (PROPR_SB_NDK_ADDR, count PROPR_SB_NUM_NDK)
 *   page 4 + 2n  (lsst)               1   log metadata page (PROPR_LOG_*)
 *   lsst + 4096 i (1 <= i <= 1023) 1023   log slots: before-image of the page in entry i
 *   odbst = lsst + 1024 pages         1   owner name database (PROPR_DB_*)
 *   gdbst = odbst + 4096              1   group name database (PROPR_DB_*)
 *   rtnst = gdbst + 4096 ...      numpage data pages: data page p at rtnst + 4096 p; page 0
 *                                         is the root key's node; key nodes, slotted and
 *                                         value pages are taken from the bitmaps
 *
 * Every page: the header below, then a 4064-byte body whose integers are
 * big-endian (the header itself is little-endian).
 *
 *   header   off  size  meaning
 *             0     1   checksum enabled: 1 when the checksum at 2 is kept
 *             1     1   size magic, 130
 *             2     2   checksum: low 16 bits of the folded XOR of the page with this field 0
 *             4     4   block number: store page + 25
 *             8     2   block type, one PROPR_BLK_* bit
 *            10     1   version, 3
 *            11     1   unused
 *            12     4   "KRG" and its NUL
 *            16     4   store id
 *            20     4   flags
 *            24     8   unused
 *
 *   boot block  off  size  meaning
 *             100     1   current superblock copy (0: page 1, 1: page 2)
 *             110     4   store id
 *             114     4   bitmap count n
 *             118     4   lsst, 122 odbst, 126 gdbst, 130 rtnst (store offsets)
 *             134     4   data page count; 0: derived from the locations
 *             138     4   format word, 2; 142..145 format bytes 2, 0, 3, 0
 *             200     1   log active: an operation began and has not committed
 *             300    20   device history: entry count, previous ids 0..1, new ids 0..1
 *             320     4   this location's votes; 324 total votes
 *             328    24   device history: previous ids 2..4, new ids 2..4
 *             352     4   committed log sequence number
 *             356     4   upgrade state (16: being imported)
 *
 *   superblock  off  size  meaning
 *              32     4   ndk page offset; 36 ndk count
 *         40 + 4k     4   current copy (0 or 1) of bitmap k, k < PROPR_MAX_FCL
 *
 *   bitmap      off  size  meaning
 *              32  4064   bit j (bit j % 8 of byte j / 8): data page 32512 k + j + 1 in use
 *
 *   log metadata off size  meaning
 *              32     4   log sequence number of the operation logged
 *              36     4   its operation code (PROPR_OP_*)
 *              44     4   ltail: slots filled
 *         168 + 4i    4   data page whose before-image is in slot i (1 <= i <= ltail)
 *
 *   key node    off  size  meaning (PROPR_TN_*)
 *              32     4   owner id; 36 group id
 *              40     3   user, group and other permission levels
 *              43     1   link count; 44 isndk; 45 value data type
 *              46     4   value size; 50 subkey count
 *              54   256   first 256 value bytes
 *             310     4   node number; 314 creation time; 318 modification time
 *             322    80   20 value page addresses
 *             402     4   single-indirect address (never filled)
 *             406   100   25 slotted page addresses, dense from the first
 *             582  3514   the node's own entry directory
 *
 *   entry directory (in a node at 582, in a slotted page at 32)
 *               0     4   num_entry; 4 free_space_size; 8 end_free_space
 *          12 + 8i    8   slot i: entry size (0: empty) and entry offset in the page
 *     end_free_space ..   entries packed down from the page's end: name, flag byte,
 *                         child node page (u32)
 *
 *   value page  off  size  meaning
 *              32  4064   value bytes 256 + 4064 q onwards of the page's place q
 *
 *   name database off size meaning
 *              32     4   entry count; 36 end of free space; 40 free bytes
 *      44 + 8(n-1)    8   slot of id n: entry size and offset
 *   end of free ..        entries packed down from the page's end: name bytes, u32 id
 */
#ifndef KRG_STORE_PAGE_H
#define KRG_STORE_PAGE_H

#include "store/base/base.h"
#include "store/page/fmt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Page format ========================================================== */

/* Every page: a 32-byte little-endian header, then a 4064-byte body whose
 * integers are big-endian. */
#define PROPR_HDR_SIZE 32u
#define PROPR_BODY_SIZE 4064u
#define PROPR_HDR_SIZE_MAGIC 130u
#define PROPR_HDR_VERSION 3u
#define PROPR_HDR_MAGIC "KRG"

/* Block types, one bit each; a header carries exactly one. */
enum {
  PROPR_BLK_DATA = 1,
  PROPR_BLK_TNODE = 2,
  PROPR_BLK_METADATA = 4,
  PROPR_BLK_KCE = 8,
  PROPR_BLK_DB = 16,
  PROPR_BLK_VAL = 32,
  PROPR_BLK_ADDR = 64
};
/* Header-check masks of the readers that accept more than one type. */
#define PROPR_MASK_ANY 0xFFu
#define PROPR_MASK_DATA_AREA 0x6Bu  /* DATA, TNODE, KCE, VAL, ADDR */
#define PROPR_MASK_FIXED_AREA 0x14u /* METADATA, DB */

typedef struct propr_hdr {
  u8 propr_hdr_checksum_enabled; /* 1: a checksum is kept at offset 2 */
  u8 propr_hdr_size_magic_num;   /* 130 */
  u16 propr_hdr_checksum;
  u32 propr_hdr_blocknum;   /* store page + 25 */
  u16 propr_hdr_block_type; /* PROPR_BLK_* */
  u8 propr_hdr_version;     /* 3 */
  u8 propr_hdr_unused;
  char propr_hdr_magic_string[4]; /* "KRG" and its NUL */
  u32 propr_hdr_krgid;
  u32 propr_hdr_flags;
  u8 propr_hdr_array[8];
} propr_hdr;

/* Item types of the body codec: 1 and 3 are a big-endian u32, 2 a string
 * stored without its NUL; any other type is a no-op. */
enum { PROPR_BUF_U32 = 1, PROPR_BUF_STR = 2, PROPR_BUF_U32_ALT = 3 };

void proprutputbe32(u32 value, u8 out[4]);
void proprutgetbe32(const u8 in[4], u32 *out);
u32 proprutabuf(u8 *page, i32 *offset, const void *data, u32 type);
u32 proprutrbuf(const u8 *page, u32 *offset, u32 *out, u32 type);

/* Folded XOR of the first (size / 64) * 64 bytes; the low 16 bits are the
 * checksum.  `page` need not be 8-byte aligned. */
u64 proprut_checksum(const u64 *page, u64 size);
u32 proprut_set_checksum(u8 *page, u64 size);
i32 proprut_verify_checksum(const u8 *page, u64 size);
/* The blank page a device check writes at byte offset `off` of a new
 * location: zeros, checksum-enabled 1, size magic 130, block number
 * off / 4096 + 25, and its checksum. */
void proprut_blank_page(u8 page[PROPR_PAGE_SIZE], u32 off);

/* Fresh header for store page `page` (block number page + 25). */
u32 proprut_init_hdr(proprhandle *handle, propr_hdr *out, u32 page, u16 type);
/* 1 when the header passes the check with `mask`, else 0. */
i32 proprut_validate_hdr(const propr_hdr *header, u16 mask);


/* ==== Store layout, boot block and superblock ============================== */

/* Geometry.  Store offset x lies at device byte x + PROPR_PREFIX_BYTES (not in
 * a backup file); page n at store offset n * 4096. */
#define PROPR_FCL_PAGES 32512u        /* data pages covered by one bitmap */
#define PROPR_MAX_FCL 1014u           /* bitmap selectors the superblock holds */
#define PROPR_LOG_PAGES 1024u         /* log metadata page and 1023 slots */
#define PROPR_FIXED_BYTES 0x406000u   /* fixed area without bitmaps */
#define PROPR_LOC_OVERHEAD 0x41F000u  /* prefix and fixed area, not counted as location pages */
#define PROPR_MIN_LOC_PAGES 20000u    /* smaller locations are not used */
#define PROPR_FILE_MIN_PAGES 65536u   /* a smaller file counts as this and grows */
/* The last page, plus the prefix, must end at or below 2^32: these are the
 * largest counts that keep every device offset in 32 bits. */
#define PROPR_MAX_NUMPAGE 1047455u
#define PROPR_MAX_LOC_PAGES 1047521u  /* gives 33 bitmaps and PROPR_MAX_NUMPAGE */

/* Boot block (store page 0) body fields; u32 big-endian unless marked u8. */
#define PROPR_BB_SUPER_SEL 100u    /* u8: current superblock copy */
#define PROPR_BB_KRGID 110u
#define PROPR_BB_NUM_FCL 114u
#define PROPR_BB_LSST 118u
#define PROPR_BB_ODBST 122u
#define PROPR_BB_GDBST 126u
#define PROPR_BB_RTNST 130u
#define PROPR_BB_NUMPAGE 134u      /* 0: to be derived from the locations */
#define PROPR_BB_FMT_WORD 138u     /* 2 at creation */
#define PROPR_BB_FMT_BYTES 142u    /* 2, 0, 3, 0 at creation */
#define PROPR_BB_LOG_ACTIVE 200u   /* u8 */
#define PROPR_BB_HISTORY 300u      /* device replacement history, 300 to 351 */
#define PROPR_BB_VOTES 320u
#define PROPR_BB_TOTAL_VOTES 324u
#define PROPR_BB_LSN 352u          /* committed log sequence number */
#define PROPR_BB_UPGRADE_STATE 356u

/* Superblock (store pages 1 and 2) body fields. */
#define PROPR_SB_NDK_ADDR 32u
#define PROPR_SB_NUM_NDK 36u
#define PROPR_SB_FCL_SEL 40u /* + 4k: current copy of bitmap k */

/* Byte offsets of the fixed area for a bitmap count. */
typedef struct propr_layout {
  u32 num_fcl;
  u32 ndk_addr;
  u32 lsst;
  u32 odbst;
  u32 gdbst;
  u32 rtnst;
} propr_layout;

void proprut_layout(u32 num_fcl, propr_layout *out);
/* Store offset of bitmap k, copy s (0 or 1). */
u32 proprut_fcl_addr(u32 k, u32 s);
/* Store offset of the last data page. */
u32 proprut_cal_size(u32 numpage, u32 num_fcl);
/* Smallest location size among the open slots, capped to PROPR_MAX_LOC_PAGES. */
u32 proprut_min_numpage(proprhandle *handle);
u32 rut_cal_numpage(proprhandle *handle, u32 location_pages);
u32 proprut_usable_numpage(proprhandle *handle);
/* PROPR_ERR_STORAGE for a NULL out, zero pages per bitmap, or more than PROPR_MAX_FCL bitmaps. */
u32 proprut_compute_fcl(u32 pages_per_fcl, u32 pages, u32 *count);
u32 proprut_mul(u32 a, u32 b, u32 *out);


/* ==== Key node pages and value pages ======================================= */

/* Internal codes under the names the node and directory layers use. */
enum {
  PROPR_KCE_FOUND = PROPR_ENTRY_FOUND,
  PROPR_KCE_NOT_FOUND = PROPR_ENTRY_NOT_FOUND,
  PROPR_ERR_BAD_TNODE = PROPR_NODE_INVALID
};

/* Node page body offsets; u32 fields big-endian, u8 fields as they are. */
#define PROPR_TN_OWNER_ID 32u
#define PROPR_TN_GROUP_ID 36u
#define PROPR_TN_USER_PERM 40u
#define PROPR_TN_GROUP_PERM 41u
#define PROPR_TN_OTHER_PERM 42u
#define PROPR_TN_LINK_COUNT 43u
#define PROPR_TN_ISNDK 44u
#define PROPR_TN_DATA_TYPE 45u
#define PROPR_TN_VALUE_SIZE 46u
#define PROPR_TN_NUM_SUBKEY 50u
#define PROPR_TN_VALUE_HEAD 54u
#define PROPR_TN_NODE_NUMBER 310u
#define PROPR_TN_CREATION_TIME 314u
#define PROPR_TN_MOD_TIME 318u
#define PROPR_TN_DIRECT 322u   /* 20 value page addresses */
#define PROPR_TN_INDIRECT 402u /* single-indirect address, never filled */
#define PROPR_TN_KCE_ADDR 406u /* direct_kce_page_addr: 25 slotted pages */
#define PROPR_TN_DIR 582u      /* the node's own entry directory */
#define PROPR_TN_FORMAT 3u     /* format word of a node made here */

/* Values: 256 bytes in the node, the rest in up to 20 value pages. */
#define PROPR_VALUE_HEAD_SIZE 256u
#define PROPR_VALUE_PAGE_BYTES 4064u
#define PROPR_VALUE_DIRECT 20u
#define PROPR_MAX_VALUE_SIZE 81536u
#define PROPR_PAGE_ADDR_SIZE 4u

/* In-memory key node.  The page image is the only holder of the value and
 * slotted-page addresses and of the directory's slots and entries. */
typedef struct tnode {
  u32 format_word;
  u32 owner_id;
  u32 group_id;
  u8 user_perm;
  u8 group_perm;
  u8 other_perm;
  u8 link_count;
  u8 isndk;
  u8 data_type;
  u32 value_size;
  u32 node_number;
  u32 creation_time;
  u32 mod_time;
  u32 num_subkey;
  u32 num_entry;
  u32 num_page; /* value-page counts: filled by callers from proprutfnop */
  u32 num_direct;
  u32 num_single;
  u32 free_space_size;
  u32 end_free_space;
  u32 start_ptr;
  u8 value_head[PROPR_VALUE_HEAD_SIZE];
  u8 *page; /* image the node was decoded from; owned by the caller */
  propr_hdr header;
} tnode;


/* A node as created: the fresh header, format word, owner and group 1 and an
 * empty directory. */
u32 rutinitnode(proprhandle *handle, tnode *node);
/* Decodes an image already in memory, without a header check. */
u32 proprutrtnode_int(proprhandle *handle, tnode *node, u8 image[4096]);


/* ==== Subkey entry directories ============================================= */

/* A directory: num_entry, free_space_size, end_free_space, then 8-byte slots
 * (entry_size, entry_loc); entries (name, flag byte, u32 child page) are
 * packed down from the page's end. */
#define PROPR_KCE_DIR 32u       /* directory of a slotted page */
#define PROPR_KCE_SLOTS 12u     /* first slot, from the directory start */
#define PROPR_KCE_OVERHEAD 5u   /* flag byte and child page of an entry */
#define PROPR_KCE_ROOM 20u      /* a possible new slot and the header */
#define PROPR_KCE_PAGES 25u     /* slotted pages per node */
#define PROPR_MAX_SUBKEY 4096u
#define PROPR_COMP_SIZE 256u   /* a key name component (1 to 255 bytes) and its NUL */


/* Every directory codec bounds what it reads from the page: a directory
 * whose counters, slots or entries leave the page gives PROPR_ERR_STORAGE and
 * the page is not changed. */
u32 proprutmkceb(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                 u32 *num_entry, u32 *free_space_size, u32 *end_free_space, u32 *index,
                 u32 *entry_loc, u32 *entry_size);
u32 proprutfkcesp(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                  propr_keydesc *out);
u32 proprutikcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, const propr_keydesc *child);
u32 proprutdkcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, u32 num_entry,
                  u32 free_space_size, u32 end_free_space, u32 index, u32 entry_loc,
                  u32 entry_size);
/* PROPR_SUCCESS when the directory at start_ptr is consistent with its page,
 * else PROPR_ERR_STORAGE. */
u32 proprut_check_dir(const u8 page[4096], u32 start_ptr);

/* ==== Free-space bitmap ==================================================== */



#define PROPR_FCL_BYTES 4064u /* bitmap bytes of one bitmap page */

/* In-memory state of one free-space bitmap: bit j of bitmap k stands for data
 * page k * 32512 + j + 1 (1 = in use). */
typedef struct propr_fcl {
  propr_hdr propr_fcl_hdr;
  u32 propr_fcl_changed;          /* differs from its current copy on disk */
  u32 free_space_addr;            /* current copy, 0 or 1 */
  i32 propr_fcl_first_free;       /* lowest bit freed at once since reset; -1 none */
  u8 propr_fcl_page[PROPR_FCL_BYTES];
  i32 propr_fcl_last_reserved;    /* bit last handed out; -1 before the first read */
  u32 propr_fcl_read;             /* 1 once read from disk */
  u32 propr_fcl_unverified;       /* 1: no location held a copy whose checksum verifies */
} propr_fcl;


/* ==== Undo log ============================================================= */



/* Log metadata page (at lsst) body offsets; integers big-endian. */
#define PROPR_LOG_LSN_OFF 32u
#define PROPR_LOG_OPID_OFF 36u
#define PROPR_LOG_LTAIL_OFF 44u
#define PROPR_LOG_ENTRY_OFF(i) (168u + 4u * (i)) /* page of slot i, 1 <= i <= ltail */
#define PROPR_LOG_MAX_SLOTS 981u                 /* last entry ends at byte 4096 */
/* A page write cut short by a crash still puts down at least this much. */
#define PROPR_LOG_SECTOR 512u
#define PROPR_LOG_LIST_STEP 10u


typedef struct propr_log {
  u32 propr_log_lsn;            /* current or last operation's sequence number */
  u32 propr_log_opid;           /* current operation code; 0 none */
  u32 propr_log_nodenum;        /* always 0 */
  u32 propr_log_ltail;          /* pages logged by the current operation */
  u32 *propr_log_tnode_list;    /* entry i-1: page of slot i */
  u32 propr_log_tnode_list_max; /* capacity, grown by 10 */
  u8 *propr_log_buf;            /* image of the metadata page */
} propr_log;


/* ==== Owner and group name databases ======================================= */


/* Name database page body: three header words, then 8-byte slots of id n at
 * PROPR_DB_SLOTS + 8 (n - 1) (entry size, entry location); entries (name
 * bytes, then the u32 id) are packed down from the page's end. */
#define PROPR_DB_NUM_ENTRY 32u
#define PROPR_DB_END_FREE 36u
#define PROPR_DB_FREE_SIZE 40u
#define PROPR_DB_SLOTS 44u

/* Page-level access.  Every field read from the page is bounded: a page whose
 * slot or entry lies outside it gives PROPR_ERR_STORAGE. */
/* Name of `id` (1..num_entry): its bytes and length, not NUL-terminated. */
u32 proprut_db_entry(const u8 *page, u32 id, const u8 **name, u32 *name_len, u32 *entry_id);
/* Id of the entry holding exactly `name_len` bytes of `name`; PROPR_ENTRY_NOT_FOUND when none. */
u32 proprut_db_find(const u8 *page, const char *name, u32 name_len, u32 *id);
/* Appends a name with id num_entry + 1; PROPR_ERR_STORAGE and the page
 * unchanged when full. */
u32 proprut_db_add(u8 *page, const char *name, u32 name_len, u32 *id);


/* Entry count of a name database page; PROPR_ERR_STORAGE when its header
 * words do not fit the page. */
u32 proprut_db_count(const u8 *page, u32 *num_entry);

/* ==== Device replacement history =========================================== */

/* num_entry, prev[0..1], new[0..1] from PROPR_BB_HISTORY (300); the votes
 * at 320 and 324 lie between; prev[2..4], new[2..4] from here. */
#define PROPR_HIST_HIGH 328u

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstring>
#include <functional>
#include <vector>

inline u32 proprut_be32_at(const u8 *page, u32 off) {
  u32 v = 0;
  proprutgetbe32(page + off, &v);
  return v;
}
inline void proprut_put_be32_at(u8 *page, u32 off, u32 v) {
  proprutputbe32(v, page + off);
}

/* Header block number of a page image (little-endian, offset 4). */
inline u32 proprut_blocknum(const u8 *page) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  return h.propr_hdr_blocknum;
}
inline void proprut_set_blocknum(u8 *page, u32 blocknum) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  h.propr_hdr_blocknum = blocknum;
  std::memcpy(page, &h, sizeof h);
}
/* Block number of the page at a store byte offset. */
constexpr u32 proprut_block_of(u32 offset) {
  return offset / PROPR_PAGE_SIZE + PROPR_BLOCK_BIAS;
}

inline bool proprut_hdr_ok(const u8 *page, u16 mask) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  return proprut_validate_hdr(&h, mask) == 1;
}
/* The same under a format descriptor's header check. */
i32 proprut_validate_hdr(const propr_fmt &f, const propr_hdr *header, u16 mask);
inline bool proprut_hdr_ok(const propr_fmt &f, const u8 *page, u16 mask) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  return proprut_validate_hdr(f, &h, mask) == 1;
}
/* The check of a page read at its own place: 1 when the header passes the
 * check with `mask` under `f` and names block `blocknum` of store `krgid`,
 * else 0.  A page swapped with another, or one of another store, keeps a
 * sound header and checksum: only its identity shows it is the wrong page.
 * A format whose pages carry no identity (hdr_identity 0), or a header of a
 * version older than the format's hdr_identity (see fmt.h), passes on the
 * check with `mask` alone. */
i32 proprut_validate_hdr_at(const propr_fmt &f, const propr_hdr *header, u16 mask, u32 blocknum,
                            u32 krgid);
/* The page image read at store byte offset `offset` of store `krgid`. */
inline bool proprut_hdr_ok_at(const propr_fmt &f, const u8 *page, u16 mask, u32 offset,
                              u32 krgid) {
  propr_hdr h;
  std::memcpy(&h, page, sizeof h);
  return proprut_validate_hdr_at(f, &h, mask, proprut_block_of(offset), krgid) == 1;
}
inline bool proprut_hdr_ok_at(const u8 *page, u16 mask, u32 offset, u32 krgid) {
  return proprut_hdr_ok_at(propr_fmt_current, page, mask, offset, krgid);
}

/* The pages that hold a store's own metadata, as the handle names them: the
 * boot block, the current superblock, the current copy of each bitmap, the
 * log metadata page and the owner and group name pages, each with the block
 * types it may be. */
struct proprut_system_page {
  u32 offset;
  u16 mask;
};
std::vector<proprut_system_page> proprut_system_pages(const proprhandle *handle);

/* Bit j of a bitmap: 1 when data page 32512 k + j + 1 is in use. */
inline bool proprut_fcl_bit(const propr_fcl *f, u32 j) {
  return (f->propr_fcl_page[j / 8] >> (j % 8)) & 1u;
}

/* The counters of an entry directory. */
struct proprut_dir {
  u32 num_entry;
  u32 free_space_size;
  u32 end_free_space;
};
proprut_dir proprut_dir_read(const u8 *page, u32 start);
void proprut_dir_write(u8 *page, u32 start, const proprut_dir &d);
/* Room for an entry of `size` bytes: a node's directory and a slotted page's
 * differ by one byte in their test, on signed counts so that a count below
 * PROPR_KCE_ROOM never fits. */
bool proprut_dir_room(const proprut_dir &d, u32 size, bool slotted);
/* A component name as a descriptor carries it: at most 255 bytes, its length
 * recorded in name_len. */
bool proprut_child_name_ok(const propr_keydesc *child);

/* ---- The codecs by format descriptor (the C functions above pass
 * propr_fmt_current).  Traces go to `comp` under the name `fn`. ---- */

/* The body codec; its traces begin with the caller's name `fn`.  A refused
 * read says that the value was zeroed when `says_zeroed`. */
u32 proprut_abuf(const char *fn, u8 *page, i32 *offset, const void *data, u32 type);
u32 proprut_rbuf(const char *fn, bool says_zeroed, const u8 *page, u32 *offset, u32 *out,
                 u32 type);
/* Fresh header of the descriptor's version for store page `page`. */
void proprut_init_hdr(const propr_fmt &f, propr_hdr *out, u32 page, u16 type, u32 krgid);
/* 1 when the header passes the descriptor's check with `mask`, else 0. */
i32 proprut_validate_hdr(const propr_fmt &f, const propr_hdr *header, u16 mask);
/* Fixed-area offsets and the end of the store under the descriptor's log size. */
void proprut_layout(const propr_fmt &f, u32 num_fcl, propr_layout *out);
u32 proprut_cal_size(const propr_fmt &f, u32 numpage, u32 num_fcl);
/* Data pages of `pages` location pages less two bitmap copies each; 0 (traced
 * as `fn`) when too small. */
u32 proprut_cal_numpage(u64 comp, const char *fn, u32 pages, u32 num_fcl);
/* Bitmaps for `pages` data pages; PROPR_ERR_STORAGE (traced as `fn`) for a
 * NULL out, zero pages per bitmap, or more than PROPR_MAX_FCL bitmaps. */
u32 proprut_compute_fcl(const char *fn, u32 pages_per_fcl, u32 pages, u32 *count);

/* ---- Bitmap records, superblock image and location copies, without a
 * handle (shared by the store generations that keep propr_fcl records). ---- */

/* Lowest clear bit at or above `from`, or PROPR_FCL_PAGES when none. */
u32 proprut_fcl_first_clear(const propr_fcl *f, u32 from);
/* The bit of a record that bounds its pages in use: the highest set bit
 * above its last reserved mark, else that mark itself when not 0, else bit
 * 0 when set; -1 for none. */
i32 proprut_fcl_top(const propr_fcl *f);
/* Highest data page in use by the records fcl[0..count) (0 when none),
 * loading each through `load` (its failure code ends the search) from the
 * last down. */
u32 proprut_fcl_last_used(propr_fcl *const *fcl, u32 count, const std::function<u32(u32 k)> &load,
                          u32 *page);
/* Bitmap k goes to its other copy: selector and header block number. */
void proprut_fcl_flip(propr_fcl *f, u32 k);
/* Superblock image for copy `sel`: block number, the records' selectors at
 * PROPR_SB_FCL_SEL + 4k, checksum. */
void proprut_fill_superbuf(u8 *superbuf, const propr_fcl *const *fcl, u32 count, u32 sel);
/* After a commit failed before its boot block landed: the changed records
 * below `flipped_below` flip back and, when `super_sel` is given (the
 * superblock selector was flipped), it and the image go back too. */
void proprut_undo_flips(propr_fcl *const *fcl, u32 count, u32 flipped_below, u32 *super_sel,
                        u8 *superbuf);
/* One location copy's sides: the run of `len` bytes at store offset `off`
 * read into `buf`, then written from it (`rest`: the last, shorter run); a
 * buffer that could not be had.  A non-zero result ends the copy with it
 * (the callbacks trace). */
struct proprut_copy_io {
  std::function<u32(u8 *buf, u32 len, u32 off, bool rest)> read, write;
  std::function<u32(bool rest)> no_memory;
};
#define PROPR_COPY_CHUNK_PAGES 250u
/* Copies pages [first, first + count) in runs of PROPR_COPY_CHUNK_PAGES
 * through one buffer, then the remaining pages as one run through a buffer
 * of their size; buffers from `metactx`, cleared before each read. */
u32 proprut_copy_pages(void *metactx, u32 first, u32 count, const proprut_copy_io &io);

/* A directory whose slots, counters and entries stay inside its page. */
bool proprut_dir_ok(const propr_fmt &f, const u8 *page, u32 start);
/* Where an entry lies: the directory's counters and its slot. */
struct proprut_kce_pos {
  proprut_dir dir;
  u32 index;
  u32 entry_loc;
  u32 entry_size;
};
/* PROPR_KCE_FOUND with *pos (and, when `out` is given, its flag and child
 * page), PROPR_KCE_NOT_FOUND, or PROPR_ERR_STORAGE for a damaged directory.
 * skip_empty passes over entries without a name. */
u32 proprut_kce_find(const propr_fmt &f, u64 comp, const char *fn, const u8 *page, u32 start,
                     const char *name, bool skip_empty, proprut_kce_pos *pos, propr_keydesc *out);
u32 proprut_kce_insert(const propr_fmt &f, u64 comp, const char *fn, u8 *page, u32 start,
                       const propr_keydesc *child);
/* Removes the entry at `pos`, which must be the page's own. */
u32 proprut_kce_delete(const propr_fmt &f, u64 comp, const char *fn, u8 *page, u32 start,
                       const proprut_kce_pos &pos);
/* Calls `each` with every live entry of the directory at `start` in slot
 * order (its name bytes, flag byte and child page); false, before any call,
 * for a damaged directory. */
bool proprut_kce_each(const propr_fmt &f, const u8 *page, u32 start,
                      const std::function<void(const u8 *name, u32 len, u8 flag, u32 child)> &each);
/* Appends the names of the directory at `start`, each with a NUL, to `out`
 * at `off`, adding to *length and *count; PROPR_ERR_STORAGE for a damaged
 * directory, before anything is copied. */
u32 proprut_kce_names(const propr_fmt &f, u64 comp, const char *fn, const u8 *page, u32 start,
                      char *out, u32 off, u32 *length, u32 *count);

/* A node as created under the descriptor: fresh header for page 0, the
 * format word, owner and group 1, an empty directory (value bytes and the
 * value-page counts left as they are). */
void proprut_tnode_init(const propr_fmt &f, tnode *node, u32 krgid);
/* A key node's fields from and into a page image (the value head only while
 * value_size is not 0). */
void proprut_tnode_decode(const propr_fmt &f, tnode *node, const u8 *image);
void proprut_tnode_encode(const propr_fmt &f, const tnode *node, u8 *image);
/* Value-page counts of a value of `size` bytes; false when it would need
 * more than one single-indirect page. */
bool proprut_value_pages(const propr_fmt &f, u32 size, u32 *num_page, u32 *num_direct,
                         u32 *num_single);

/* Name database pages; `prefix` starts the refusal traces of db_add. */
u32 proprut_db_entry(const propr_fmt &f, const u8 *page, u32 id, const u8 **name, u32 *name_len,
                     u32 *entry_id);
u32 proprut_db_find(const propr_fmt &f, const u8 *page, const char *name, u32 name_len, u32 *id);
u32 proprut_db_add(const propr_fmt &f, u64 comp, const char *prefix, u8 *page, const char *name,
                   u32 name_len, u32 *id);
u32 proprut_db_count(const propr_fmt &f, const u8 *page, u32 *num_entry);
/* Of `n` location copies of one name database page (`read[i]`: copy i was
 * read), the index of the sound one (header under `f`, checksum, count) that
 * counts the most names, the first of equals; -1 when none is sound.  The
 * page is rewritten in place outside the log, one location after the other,
 * and names are only appended: after a death between those writes the
 * fullest copy holds every name any other copy holds. */
i32 proprut_db_fullest(const propr_fmt &f, const u8 (*copies)[PROPR_PAGE_SIZE], const bool *read,
                       u32 n);
#endif /* __cplusplus */

#endif /* KRG_STORE_PAGE_H */
