/* Page and device store: utilities, error records, developer switches, pages,
 * store layout, key nodes and entry directories, free-space bitmaps and the
 * commit, the undo log, name databases, the permission check, the key cache,
 * the replicated locations and the Windows storage layer. */
#ifndef KRG_STORE_H
#define KRG_STORE_H

#include "propr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Utilities ============================================================ */

/* Every back-end allocation is framed by these guard words; u_freem keeps a
 * block whose words were overwritten rather than release damaged memory. */
#define PROU_BEGIN_MEMTAG 0x5072426Dull
#define PROU_END_MEMTAG 0x456D5072ull
/* Trace component of the utilities, looked up by name at each use. */
#define U_TRACE_COMP "KRGUTL"

/* Trace line under `comp` (a clsdgetcompid/clsdcompreg id). */
void u_trace(u64 comp, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define U_TRACE_UTL(level, ...) u_trace(clsdgetcompid(U_TRACE_COMP), (level), __VA_ARGS__)

/* n zero-filled bytes from the caller's memory context; NULL on failure or
 * when n cannot be framed. */
void *u_allocm(void *metactx, u64 n);
/* Zeroes and releases a block of u_allocm; a block with a damaged guard
 * word is traced and kept. */
void u_freem(void *metactx, void *ptr);
/* The same pair shaped as the hash table's allocation callbacks. */
void *u_alloc_cb(void *metactx, size_t size);
void u_free_cb(void *metactx, void *ptr);

/* 8-character structure tags followed by a NUL. */
void u_set_tag(void *structure, const char *tag);
u32 u_check_tag(const void *structure, const char *tag); /* 1 match, 0 otherwise */
void *u_invalidate_tag(void *structure);

/* Depth of a "."-separated key name; with both buffers, also its last
 * component and its parent's path (" " for a name without a point).
 * 0 success; 1 for a NULL name, an allocation failure, or a text that does
 * not fit its buffer (sizes include the NUL). */
u32 u_get_keydepth(void *metactx, const char *name, u32 *depth, char *subkey, size_t subkey_size,
                   char *prefix, size_t prefix_size);
u32 u_get_keydepth_only(void *metactx, const char *name, u32 *depth);
/* Name of `subkey` relative to `parent`; `subkey` is absolute only when it
 * starts with the parent's name and a ".".  1 on failure or when the
 * result does not fit `out_size`. */
u32 u_ator(void *metactx, const char *parent, const char *subkey, char *out, size_t out_size);
/* 0 when every component holds 1 to 255 characters, else 1. */
u32 u_check_keycomp(void *metactx, const char *name);

/* lookup2 hash of `length` bytes. */
u32 u_hash(const void *key, u32 length, u32 initval);
/* (lookup2 of text, initial 0x3E6B2FCF, low 16 bits) % table_size. */
u32 u_hash_str(void *unused, const char *text, u32 table_size);
void u_sleep_ms(u32 ms);
/* u_sleep_ms over any microsecond sleeper that reports the time it slept:
 * sleeps until the reported total reaches ms milliseconds. */
void u_sleep_ms_with(u32 ms, u32 (*sleeper)(u32 usec));
/* 0 compatible, 4 incompatible, 1 NULL or unparsable version text. */
u32 u_version_compatible(const char *program, const char *stored);
void *u_zero_buf(void *unused, void *buf, size_t count);

/* Network interface record as the address classification reads it. */
enum { NETADDR_UNKNOWN = 0, NETADDR_PRIVATE = 1, NETADDR_PUBLIC = 2, NETADDR_LOCAL = 3 };
typedef struct netaddr_ifrec {
  u32 netaddr_reserved;
  u32 netaddr_kind; /* 1: private */
  char netaddr_addr[512];
  char netaddr_mask[256];
  char netaddr_peer[256];
} netaddr_ifrec;
u32 netaddr_classify(const netaddr_ifrec *rec);
const char *netaddr_class_name(i32 cls);

/* Copies a key descriptor; the component name goes into the buffer the
 * destination already owns (256 bytes). */
void proprclone_keydesc(const propr_keydesc *src, propr_keydesc *dst);

/* ==== Error records ======================================================== */

/* One thread's error record in the caller's error table. */
typedef struct u_error_rec {
  u32 u_error_code;
  char u_error_text[1024];
  u32 u_error_comp_type;
  u32 u_error_comp_error;
  char u_error_comp_text[1024];
} u_error_rec;

/* What krgctx_errtab points at: the global record, the per-thread records
 * keyed by the thread id's text (sltstprint), and the memory context that
 * new records come from. */
typedef struct u_errtab {
  u_error_rec errtab_global;
  LhtStr *errtab_threads;
  void *errtab_metactx;
} u_errtab;

/* Catalogue texts are formatted only from the explicit argument list
 * (args, nargs): a placeholder without an argument renders empty. */
static inline lsfarg u_arg_str(const char *text) {
  lsfarg a;
  a.type = LSF_STR;
  a.v.s = text;
  return a;
}
static inline lsfarg u_arg_int(long long value) {
  lsfarg a;
  a.type = LSF_INT;
  a.v.i = value;
  return a;
}

void u_set_krg_error(krgctx *ctx, u64 tid, u32 code, const lsfarg *args, size_t nargs);
void u_set_gbl_comp_error(krgctx *ctx, u32 comp_type, u32 comp_error, const lsfarg *args,
                          size_t nargs);
void u_set_comp_error(krgctx *ctx, u64 tid, u32 comp_type, u32 comp_error, const lsfarg *args,
                      size_t nargs);
/* The common case: one text (the system's message or the failed check). */
void u_set_gbl_comp_text(krgctx *ctx, u32 comp_type, u32 comp_error, const char *text);
void u_fill_errorbuf(krgctx *ctx, char *buf, u32 size, u32 code, const lsfarg *args, size_t nargs);
void u_clear_error(krgctx *ctx, u64 tid);
void u_get_error(krgctx *ctx, u64 tid, u_error_rec **out);
void u_copy_error(u_error_rec *dst, const u_error_rec *src);
u32 u_insert_error(krgctx *ctx, const char *key);
void u_delete_error(krgctx *ctx, const char *key);
/* Release callback of the per-thread table (LhtStrDestroy). */
void u_free_error_cb(void *metactx, const char *key, void *rec);

/* ==== Developer switches =================================================== */

/* Every reader answers off (and leaves its outputs alone) unless the
 * developer flag is set; the environment is read afresh at each call. */
void udp_developer_env_set(u32 *flag); /* KRG_DEVELOPER_ENV "TRUE"/"true" */
u32 udp_recover_env_set(u32 dev, const char *value);  /* KRG_RECOVER == value */
u32 udp_vote_env_set(u32 dev, const char *value);     /* KRG_VOTE_TEST set (== value) */
u32 udp_device_env_set(u32 dev, u32 slot);            /* KRG_DEVICE_TEST names slot 0/1 */
void udp_krg_loc(u32 dev, char out[261]);             /* KRG_LOC */
void udp_hrg_loc(u32 dev, char out[261]);             /* HRG_LOC */
void udp_krg9_loc(u32 dev, char out[261]);            /* KRG9_LOC */
void udp_dgm_cache_size(u32 dev, u32 *size);          /* KRG_DGM_CACHE_SIZE 0..100 */
void udp_developer_banner(u32 dev);
u32 udp_backup_env_set(u32 dev);
u32 udp_version_env_set(u32 dev);
u32 udp_superuser_env_set(u32 dev, u32 dflt);
u32 udp_upgrade_env_set(u32 dev, const char *value);
u32 udp_upgradeintg_env_set(u32 dev, const char *value);
void udp_node_emulation(u32 dev, u32 *node);
/* out holds at least 64 + strlen(suffix) bytes. */
void udp_ipc_address(u32 dev, void *metactx, char *out, const char *suffix, const char *name);
/* Path outputs hold 261 bytes. */
u32 udp_log_loc(u32 dev, char *dst, const char *src);
u32 a_init(u32 dev, char *out, const char *base);
u32 udp_backup_loc(u32 dev, char *out, const char *base, const char *name);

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
/* 26 for a NULL out, zero pages per bitmap, or more than PROPR_MAX_FCL bitmaps. */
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

u32 rutinitnode(proprhandle *handle, tnode *node);
/* Encodes into `image` and writes it as data page `page`; with value_size 0
 * the image's value head is left as it is. */
u32 proprutwtnode(proprhandle *handle, tnode *node, u32 page, u8 image[4096]);
/* Reads, checks (PROPR_FLAG_BYPASS lets a bad header through) and decodes. */
u32 proprutrtnode(proprhandle *handle, tnode *node, u32 page, u8 buffer[4096], u32 flags);
/* Decodes an image already in memory, without a header check. */
u32 proprutrtnode_int(proprhandle *handle, tnode *node, u8 image[4096]);
u32 proprutcstnode(proprhandle *handle, propr_keydesc *parent, propr_keydesc *child,
                   const char *name, const sec_attr *security);
u32 proprutcltnode(proprhandle *handle, propr_keydesc *parent, u32 page, propr_keydesc *link,
                   const char *name);
/* Value-page counts of a value of `size` bytes; 26 beyond one indirect page. */
u32 proprutfnop(proprhandle *handle, u32 size, u32 *num_page, u32 *num_direct, u32 *num_single);
u32 proprssec_tnode(proprhandle *handle, tnode *node, const sec_attr *security);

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

/* Every directory operation bounds what it reads from the page: a directory
 * whose counters, slots or entries leave the page gives 26 (123 for the node
 * of an insertion or deletion) and the page is not changed. */
u32 proprutfkce(proprhandle *handle, const propr_keydesc *parent, const char *name,
                propr_keydesc *out);
u32 proprutckce(proprhandle *handle, const propr_keydesc *child, const propr_keydesc *parent);
u32 proprutdkce(proprhandle *handle, const propr_keydesc *desc, u32 flags);
u32 proprutmkceb(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                 u32 *num_entry, u32 *free_space_size, u32 *end_free_space, u32 *index,
                 u32 *entry_loc, u32 *entry_size);
u32 proprutfkcesp(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                  propr_keydesc *out);
u32 proprutikcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, const propr_keydesc *child);
u32 proprutdkcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, u32 num_entry,
                  u32 free_space_size, u32 end_free_space, u32 index, u32 entry_loc,
                  u32 entry_size);
/* 0 when the directory at start_ptr is consistent with its page, else 26. */
u32 proprut_check_dir(const u8 page[4096], u32 start_ptr);

/* ==== Free-space bitmaps and commit ======================================== */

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
} propr_fcl;

u32 proprutifcl(proprhandle *handle);
u32 proprut_read_fcl(proprhandle *handle, u32 k);
u32 proprutffp(proprhandle *handle, u32 *page);
/* Page 0 is always in use; pages at or beyond numpage give 26. */
u32 proprutifp(proprhandle *handle, u32 page, u32 *isfree);
/* PROPR_FLAG_DEFER_FREE: the release waits for the commit.  Page 0 and pages at
 * or beyond numpage give 26. */
u32 proprutcfp(proprhandle *handle, u32 page, u32 flags);
/* The commit; its single boot-block write is the commit point. */
u32 proprutfsu(proprhandle *handle);
/* Highest data page in use by the bitmaps (0 when none), for the copy of a
 * store onto a stale location; 26 when a bitmap cannot be read. */
u32 proprut_last_used_page(proprhandle *handle, u32 *page);

/* ==== Undo log and its replay ============================================== */

/* Log metadata page (at lsst) body offsets; integers big-endian. */
#define PROPR_LOG_LSN_OFF 32u
#define PROPR_LOG_OPID_OFF 36u
#define PROPR_LOG_LTAIL_OFF 44u
#define PROPR_LOG_ENTRY_OFF(i) (168u + 4u * (i)) /* page of slot i, 1 <= i <= ltail */
#define PROPR_LOG_MAX_SLOTS 981u                 /* last entry ends at byte 4096 */
/* A page write cut short by a crash still puts down at least this much. */
#define PROPR_LOG_SECTOR 512u
#define PROPR_LOG_LIST_STEP 10u

/* Undo-log operation codes (the move adds 1 when its flags have bit 0). */
enum {
  PROPR_OP_DELETE_VALUE = 6,
  PROPR_OP_DELETE_KEY_RECURSE = 7,
  PROPR_OP_DELETE_KEY = 8,
  PROPR_OP_SET_SECURITY = 10,
  PROPR_OP_SET_VALUE = 11,
  PROPR_OP_CREATE_KEY = 12,
  PROPR_OP_CREATE_N_SET_KEY = 13,
  PROPR_OP_MOVE_KEY = 14,
  PROPR_OP_SET_BLOCK = 18,
  PROPR_OP_BATCH = 19
};

typedef struct propr_log {
  u32 propr_log_lsn;            /* current or last operation's sequence number */
  u32 propr_log_opid;           /* current operation code; 0 none */
  u32 propr_log_nodenum;        /* always 0 */
  u32 propr_log_ltail;          /* pages logged by the current operation */
  u32 *propr_log_tnode_list;    /* entry i-1: page of slot i */
  u32 propr_log_tnode_list_max; /* capacity, grown by 10 */
  u8 *propr_log_buf;            /* image of the metadata page */
} propr_log;

u32 proprutilog(proprhandle *handle);
u32 proprutbeginlog(proprhandle *handle, u32 opid);
u32 proprutlogexists(proprhandle *handle, u32 page, u32 *exists);
/* Saves data page `page`'s before-image (`image`, or read from the store when
 * NULL) into the log of every open location. */
u32 proprutlog(proprhandle *handle, u32 page, const u8 *image);
/* What every operation calls before it overwrites an existing data page in
 * place: logs the page unless the current log (the whole batch, inside one)
 * already holds it. */
u32 proprut_log_once(proprhandle *handle, u32 page, const u8 *image);
/* PROPR_FLAG_LOCK_HELD: the caller holds the context's write lock. */
u32 proprrecover(prop_ctx *ctx, u32 flags);
u32 rrecover_helper(prop_ctx *ctx, u32 slot);

/* ==== Owner and group name databases ======================================= */

/* Kinds of the lookups. */
enum { PROPR_NAMEDB_OWNER = 1, PROPR_NAMEDB_GROUP = 2 };
/* Ids below this are cached in the handle; higher ids are read from the page. */
#define PROPR_NAMEDB_CACHE 256u
/* Name database page body: three header words, then 8-byte slots of id n at
 * PROPR_DB_SLOTS + 8 (n - 1) (entry size, entry location); entries (name
 * bytes, then the u32 id) are packed down from the page's end. */
#define PROPR_DB_NUM_ENTRY 32u
#define PROPR_DB_END_FREE 36u
#define PROPR_DB_FREE_SIZE 40u
#define PROPR_DB_SLOTS 44u

/* Page-level access.  Every field read from the page is bounded: a page whose
 * slot or entry lies outside it gives 26. */
/* Name of `id` (1..num_entry): its bytes and length, not NUL-terminated. */
u32 proprut_db_entry(const u8 *page, u32 id, const u8 **name, u32 *name_len, u32 *entry_id);
/* Id of the entry holding exactly `name_len` bytes of `name`; 102 when none. */
u32 proprut_db_find(const u8 *page, const char *name, u32 name_len, u32 *id);
/* Appends a name with id num_entry + 1; 26 and the page unchanged when full. */
u32 proprut_db_add(u8 *page, const char *name, u32 name_len, u32 *id);

/* Loads both name caches from the pages. */
u32 proprutiid(proprhandle *handle);
/* Name of an id of `kind`; *len is the buffer's size on entry, the name's
 * length on success, the size needed on 12 from the page path. */
u32 proprutidtoname(proprhandle *handle, u32 id, char *buf, u64 *len, u32 kind);
/* Id of a name, the name being added when new; any kind but 1 is group. */
u32 proprutnametoid(proprhandle *handle, const char *name, u32 *id, u32 kind);

/* ==== Permission check ===================================================== */

/* 0 granted; 5 denied or a missing, untagged or unterminated security
 * context or record; 26 for a NULL handle. */
u32 proprut_check_permission(proprhandle *handle, secctx *ctx, sec_attr *attr, u32 required);
/* 64-byte name fields need not be terminated on the wire: these look at
 * most 64 bytes.  proprut_name64_ok: 1 when the field holds a NUL. */
#define PROPR_NAME64 64u
u32 proprut_name64_ok(const char *field);
/* 1 when both fields are terminated and equal. */
u32 proprut_name64_eq(const char *a, const char *b);
/* Copies a terminated field into dst[64]; 1 (dst untouched) when src holds
 * no NUL within 64 bytes. */
u32 proprut_name64_copy(char *dst, const char *src);

/* ==== Key cache ============================================================ */

/* Keys are cached down to this depth; one table per depth. */
#define PROPRCH_HASHTABLE_MAX 128u
/* Buffer of a formed hash key: component (255) + "_@@" + 10 digits + NUL fit. */
#define PROPRCH_HASHKEY_SIZE 274u
#define PROPRCH_SUBKEY_SIZE 256u  /* last component and its NUL */
#define PROPRCH_PREFIX_SIZE 1024u /* parent path and its NUL */
#define PROPRCH_UNSET 0xFFFFFFFFu
#define PROPRCH_TRACE_COMP "KRGCAC"

enum {
  PROPRCH_NOT_CACHED = 141,
  PROPRCH_ALREADY_CACHED = 142,
  PROPRCH_COLLIDED = 143,
  PROPRCH_ADDR_NOT_CACHED = 144
};
enum { PROPRCH_PERMANENT = 1, PROPRCH_TRANSIENT = 2 };

/* One cached key, filed under `hashkey` in the table of its depth.  Children
 * are named by their hash keys in the next depth's table, not by pointers. */
typedef struct hashelement {
  char *keyname;
  char *hashkey;
  u32 depth;
  sltsmx mutex; /* guards addr_cached and addr between shared-lock holders */
  u32 state;
  u32 addr_cached;
  u32 addr;
  u32 parent_index;
  char **cached_subkey_list;
  u32 cached_num_subkey;
  u32 cached_max_subkey;
  u32 cached_first_free_subkey;
} hashelement;

/* The table of one depth; the counters are informational. */
typedef struct hashtable {
  LhtStr *hashtable;
  u32 hashkey_num;
  u32 hashkey_num_max;
  u32 hashkey_num_lwm;
  u32 hashkey_num_hwm;
} hashtable;

/* A permanent element that a batch took out, kept until the batch ends so
 * that its rollback can put the key back where the store has it again. */
typedef struct proprch_removed {
  char *keyname;
  u32 depth;
  u32 addr_cached;
  u32 addr;
} proprch_removed;

typedef struct proprch_ctx {
  void *proprch_ctx_metactx;
  hashtable proprch_ctx_hashtable_array[PROPRCH_HASHTABLE_MAX];
  u32 proprch_ctx_hashtable_num;
  void *proprch_ctx_sctx;
  sltsrw proprch_ctx_rwlock;
  struct proprhandle *proprch_ctx_proprhandle;
  u64 proprch_ctx_compid;
  u32 proprch_ctx_transient; /* transient entries made since the last commit (at least) */
  /* A batch has reached the cache since the last commit or rollback: what is
   * inserted now is transient, whatever the caller's flags. */
  u32 proprch_ctx_in_batch;
  /* What the open batch took out. */
  proprch_removed *proprch_ctx_removed;
  u32 proprch_ctx_removed_num;
  u32 proprch_ctx_removed_max;
} proprch_ctx;

/* Table layer: no locking; the caller holds the cache lock as needed. */
/* Slot of a hash key in a table of `nslots` slots (the tables' slot function). */
u32 proprch_hash_func(const char *key, u32 nslots);
u32 proprch_hash_size(proprch_ctx *cache, u32 depth, u32 *size, u32 *max);
u32 proprch_hash_init(proprch_ctx *cache, hashtable *table, u32 depth);
u32 proprch_hash_get_hashkey(proprch_ctx *cache, const char *keyname, char *hashkey);
u32 proprch_hash_gettail(proprch_ctx *cache, const char *prefix, char *tail);
u32 proprch_hash_new_hashelement(proprch_ctx *cache, const char *keyname, hashelement *child,
                                 hashelement **out, char *hashkey, u32 depth, u32 flags);
u32 proprch_hash_update_hashelement(proprch_ctx *cache, hashelement *elem,
                                    const char *child_hashkey, u32 *position);
u32 proprch_hash_read(proprch_ctx *cache, hashtable *table, const char *hashkey,
                      hashelement **out);
u32 proprch_hash_insert(proprch_ctx *cache, hashtable *table, const char *hashkey,
                        hashelement *elem, u32 depth);
u32 proprch_hash_delete(proprch_ctx *cache, hashtable *table, const char *hashkey);
u32 proprch_hash_destfunc(proprch_ctx *cache, const char *key, hashelement *elem);
u32 proprch_hash_traverse_delete(proprch_ctx *cache, hashelement *elem, u32 depth, u32 flags);
u32 proprch_hash_terminate(proprch_ctx *cache, hashtable *table);
u32 proprch_hash_permanent(proprch_ctx *cache, hashtable *table);
u32 proprch_hash_transient(proprch_ctx *cache, hashtable *table, char **list, u32 *count);
u32 proprch_dump_hashelement(proprch_ctx *cache, u64 comp, const hashelement *elem);
u32 proprch_dump_hashtable(proprch_ctx *cache, u64 comp, const hashtable *table);

/* Cache operations; depth 0 means "compute it from the name". */
u32 proprch_init(proprch_ctx **out, void *metactx, void *sctx, struct proprhandle *handle);
u32 proprch_keycached(proprch_ctx *cache, const char *name, hashelement **out, u32 depth);
u32 proprch_get_addr(proprch_ctx *cache, const char *name, u32 *page, u32 depth, u32 flags);
u32 proprch_insert(proprch_ctx *cache, const char *name, u32 flags);
u32 proprch_set_addr(proprch_ctx *cache, const char *name, u32 page, u32 depth, u32 flags);
u32 proprch_delete(proprch_ctx *cache, const char *name, u32 recurse, u32 depth, u32 flags);
u32 proprch_make_permanent(proprch_ctx *cache, u32 flags);
u32 proprch_delete_transient(proprch_ctx *cache, u32 flags);
/* Called at the commit point, before the write that may make the operation
 * durable: from there on a rollback must not put back what a batch took
 * out, as its keys may be gone for good. */
u32 proprch_drop_removed(proprch_ctx *cache, u32 flags);
u32 proprch_terminate(proprch_ctx *cache);
u32 proprch_dump_ctx(proprch_ctx *cache);
/* The key's and its parent's node pages (parent 0 at depth 1); 26 unless
 * both are cached with their pages. */
u32 proprut_get_cached_addrs(struct proprhandle *handle, const char *name, u32 *page,
                             u32 *parent_page);

/* ==== Opening and closing locations ======================================== */

/* Starts the location layer of a handle: the handle and vote mutexes, the
 * locations, and in the caching mode the I/O threads. */
u32 proprioini(proprhandle *handle);
/* Opens every configured location and decides which are usable, stale, and
 * whether the store may be opened at all. */
u32 proprioo(proprhandle *handle, u32 confchk, u32 votechk, u32 flags);
/* Closes every location. */
u32 propriocl(proprhandle *handle);
/* Checks a candidate location; with write 1 writes a blank page at its start
 * and at `offset`. */
u32 propriodvch(proprhandle *handle, const char *name, u32 offset, u32 write, u32 flags);
/* Bits of proprhandle_mutex_valid: which mutexes proprioini created. */
#define PROPR_MX_HANDLE 0x1u
#define PROPR_MX_VOTES 0x2u
/* Destroys only the location-layer mutexes that were created; proprioterm
 * calls it in place of destroying proprhandle_mutex itself. */
void proprio_mxterm(proprhandle *handle);

/* ==== Replicated write and rotating read =================================== */

/* Writes `len` bytes at store byte `offset`: loc 0..4 one slot directly,
 * PROPR_LOC_ALL every open slot (0 when at least half the configured slots
 * took it, else 26). */
u32 propriow(proprhandle *handle, const void *buf, u32 len, u32 offset, u32 loc);
/* Reads `len` bytes at store byte `offset`: loc 0..4 one slot directly,
 * PROPR_LOC_ALL the rotating read over the open slots (0, 22, 26).  Only
 * PROPR_FLAG_BYPASS is looked at in flags. */
u32 proprior(proprhandle *handle, void *buf, u32 len, u32 offset, u32 flags, u32 loc);
/* Takes a slot out of service (state 5) and raises the failed-location
 * alert; `fn` prefixes the trace when the log name cannot be had. */
void proprio_locfail(proprhandle *handle, u32 slot, const char *fn);
/* Slot state under proprhandle_mutex. */
u32 proprio_getstate(proprhandle *handle, u32 slot);
void proprio_setstate(proprhandle *handle, u32 slot, u32 state);
/* One transfer on one slot through its storage call (file/partition or
 * disk-group); the I/O threads use it too.  Changes no state. */
u32 proprio_devio(proprhandle *handle, u32 slot, int write, void *buf, u32 len, u32 offset);
/* Raises alert base + `rel` carrying `name` (NULL: none) and the log name;
 * when the log name cannot be had traces "<fn>: Unable to get log name (%d)". */
void proprio_alert(proprhandle *handle, u32 rel, const char *name, const char *fn);
/* Location-layer trace lines go to the handle's KRGRAW component. */
#define PROPRIO_TRACE(h, lvl, ...) clsdprft((h)->proprhandle_krgraw_compid, (lvl), __VA_ARGS__)

/* ==== I/O threads ========================================================== */

/* Starts the four I/O threads of the caching mode (0, 12, 26).  A failed
 * start stops the threads already started: every record ends exited. */
u32 proprioth(proprhandle *handle);
/* Body of an I/O thread; `record` is its proprio_threq.  The writer fills
 * buffer, length and offset, posts `request`, waits on `done` and reads
 * `result` atomically. */
void proprio_thfunc(void *record);
/* Stops the location layer: closes the locations, ends the disk-group
 * context, destroys the mutexes and semaphores that exist and stops the
 * threads.  Safe on a handle whose start failed part-way, and again. */
u32 proprioterm(proprhandle *handle);

/* ==== Votes and quorum ===================================================== */

u32 dev_rvotes(const u8 *bootbuf, u32 *my_votes, u32 *total_votes);
u32 dev_wvotes(u8 *bootbuf, u32 my_votes, u32 total_votes);
/* Gives one location new votes (serialised with every other vote change). */
u32 propriowv(proprhandle *handle, u32 my_votes, u32 total_votes, u32 loc);
/* Puts the votes into `image` and writes it to page 0 of `loc`, publishing
 * the group-private data around the write. */
u32 propriowv_bootbuf(proprhandle *handle, u8 *image, u32 my_votes, u32 total_votes, u32 loc);
/* Two-location re-balancing rule; 0 for any other count. */
u32 propriowm(proprhandle *handle);
/* Two-location check at open. */
u32 propriovck(proprhandle *handle, u32 answered, const u32 result[5], const u32 lsn[5],
               const u32 krgid[5]);
/* Quorum check at open; marks stale slots and sets propr_log_lsn. */
u32 propriomck(proprhandle *handle, u32 answered, const u32 result[5], const u32 commit_lsn[5],
               const u32 lsn[5], const u32 krgid[5]);
/* Brings the group-private data in line with the in-memory votes. */
u32 propriupdategrppridata(proprhandle *handle);

/* ==== Location consistency and resynchronisation =========================== */

#define PROPR_COPY_CHUNK_PAGES 250u
/* Reads a location's boot block metadata straight through the storage layer. */
u32 propriogid(proprhandle *handle, void *native, const char *name, u32 storage_type, u32 *krgid,
               u32 *lsst, u32 *num_entry, u32 dev_prev[5], u32 dev_new[5], u32 *my_votes,
               u32 *total_votes, u32 *commit_lsn, u8 *hdr_version);
/* Log sequence number from the log metadata page at `lsst` of one slot. */
u32 proprioglsn(proprhandle *handle, u32 slot, u32 lsst, u32 *lsn);
/* Copies the used part of slot `src` onto slot `dst`, boot block last with
 * votes 1/2; on failure leaves `dst` with a zeroed page 0. */
u32 proprio_copy(proprhandle *handle, u32 dst, u32 src);
/* Copies the first open slot onto every stale one, then re-balances votes. */
u32 propriosync(proprhandle *handle);

/* ==== Windows storage layer ================================================ */

/* Location sizes use PROPR_LOC_OVERHEAD, PROPR_MIN_LOC_PAGES,
 * PROPR_FILE_MIN_PAGES and PROPR_MAX_LOC_PAGES of the store layout. */
/* Open attributes of a location outside developer mode. */
#define PROPR_OPEN_DURABLE (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING)

/* The OS handle pointers below point at a slot's handle box
 * (proprhandle_native[i]) or at a handle variable of the caller. */
u32 utopen(proprhandle *handle, u32 flags);
u32 utclose(proprhandle *handle);
u32 utwrite(proprhandle *handle, const u8 *buf, u32 len, u32 off, HANDLE *osh);
u32 utread(proprhandle *handle, u8 *buf, u32 len, u32 off, HANDLE *osh);
u32 utsz(proprhandle *handle, u32 *pages, HANDLE *osh);
u32 utosmbsz(proprhandle *handle, u32 *bytes, HANDLE *osh);
u32 utstoragetype(proprhandle *handle, const char *name, u32 *type, u32 flags);
u32 utstoragetypecommon(u64 comp, u32 developer, const char *name, u32 local_only, u32 *type,
                        u32 *oserr, char *errbuf, u32 *errbuf_sz, u32 flags);
u32 utdvch(proprhandle *handle, const char *name, u32 off, u32 wswitch, u32 flags);
/* 1 when two configured names reach the same file or partition (equal
 * names, or the same device and inode behind two spellings), else 0. */
u32 ut_same_location(const char *a, const char *b);
/* Developer flag of the handle's registry context; without one (or without
 * a handle) KRG_DEVELOPER_ENV decides. */
u32 ut_developer(const proprhandle *handle);
/* The handle's KRGOSD trace component, or the one looked up by name. */
u64 ut_osd_comp(const proprhandle *handle);
/* The system's message text for an OS error, at most cap - 1 characters
 * and a NUL; returns its length. */
size_t ut_os_message(u32 oserr, char *buf, size_t cap);
/* Records an OS failure as global component error 101 with its text. */
void ut_record_oserr(krgctx *ctx, u32 oserr);

/* ==== Location configuration =============================================== */

u32 utgdv(propr_conf *locations, u32 *local_only, char *home, char *errbuf, u64 *errbuf_sz,
          const char *hostname, u32 flags);
u32 ut_read_reg(u64 comp, propr_conf *locations, u32 *local_only, char *home, char *errbuf,
                u64 *errbuf_sz, const char *hostname, u32 flags);
u32 ut_read_92_reg(u64 comp, char *out);
u32 ut_get_loc_path(u32 node_local, const char *hostname, char *path, u32 size);
u32 utdvrp(proprhandle *handle, i32 slot, void *unused);

/* ==== Device ids and replacement history =================================== */

/* Boot block offsets of the device replacement history. */
/* num_entry, prev[0..1], new[0..1] from PROPR_BB_HISTORY (300); the votes
 * at 320 and 324 lie between; prev[2..4], new[2..4] from here. */
#define PROPR_HIST_HIGH 328u
#define PROPR_EMPTY_NAME_ID 1028247821u

u32 proprdev_get(proprhandle *handle, u32 ids[5], char *errbuf, u64 *errbuf_sz, u32 flags);
u32 dev_verify(proprhandle *handle, u32 *count);
u32 dev_whist(u8 *boot, const u32 *dev_prev, const u32 *dev_new);
u32 dev_rhist(u8 version, const u8 *boot, u32 *num_entry, u32 dev_prev[5], u32 dev_new[5]);
u32 dev_chist(u64 comp, u32 *is_match, u32 *is_needrecover, const u32 my_dev[5], u32 num_entry,
              const u32 dev_prev[5], const u32 dev_new[5], u32 flags);
/* Id of one configured name ("/" and "\\" read as "_"). */
u32 dev_name_id(const char *name);

/* ==== Disk-group storage adapter (refuses "+" locations until it exists) === */

/* The adapter's entry points.  Until the adapter exists each one refuses
 * the location through proprdgm_refuse (26, traced, component error 108),
 * so the location layer marks every "+" slot unavailable; proprdgmterm has
 * nothing to destroy and returns 0 (3 for a NULL handle). */
u32 proprdgmini(proprhandle *handle);
u32 proprdgmterm(proprhandle *handle);
u32 proprdgmo(proprhandle *handle, const char *name, u32 size, void **file, u32 flags);
u32 proprdgmfill(proprhandle *handle, void *file, const char *name, u32 *pages);
u32 proprdgmcl(proprhandle *handle, void *file);
u32 proprdgmr(proprhandle *handle, void *buf, u32 len, u32 off, void *file, const char *name);
u32 proprdgmw(proprhandle *handle, const void *buf, u32 len, u32 off, void *file,
              const char *name);
u32 proprdgmsync(proprhandle *handle, void *file, const char *name, u32 flags);
u32 proprdgmdvch(proprhandle *handle, const char *name, u32 off, u32 wswitch);
/* The one refusal of a disk-group location (NULL name: every one); also
 * used where no handle is at hand (storage-type check). */
u32 proprdgm_refuse(u64 comp, krgctx *ctx, const char *name);

#ifdef __cplusplus
}
#endif

/* ==== Layer-internal helpers (C++) ========================================= */
#ifdef __cplusplus
#include <cstring>

/* Shared by the bitmaps, the commit, the undo log and its replay. */
/* The handle's KRGRAW trace component, or the one looked up by name. */
u64 proprut_raw_comp(const proprhandle *handle);
/* 1 to numpage - 1, and covered by a bitmap descriptor. */
bool proprut_data_page_ok(const proprhandle *handle, u32 page);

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

/* A block of the caller's memory context, released on every path; get() is
 * NULL when it could not be had.  A size of 0 still takes a small block. */
class proprut_buffer {
 public:
  proprut_buffer(void *metactx, u64 size)
      : metactx_(metactx), p_(static_cast<u8 *>(u_allocm(metactx, size ? size : 8))) {}
  ~proprut_buffer() {
    if (p_) u_freem(metactx_, p_);
  }
  proprut_buffer(const proprut_buffer &) = delete;
  proprut_buffer &operator=(const proprut_buffer &) = delete;
  u8 *get() const { return p_; }

 private:
  void *metactx_;
  u8 *p_;
};

/* Shared by the key cache's table layer and its operations. */
/* A name the cache can split without overrunning its working buffers: at
 * most 1023 characters, no component above 255. */
bool proprch_name_fits(const char *name);

/* Drops from `elem`'s child list every position that no longer names a
 * cached child of `elem` (empty, gone, or another key's element under the
 * same hash key); returns the children that remain. */
u32 proprch_hash_prune(proprch_ctx *cache, hashelement *elem, u32 depth);

/* Empties position `i` of `elem`'s child list. */
void proprch_hash_drop_child(proprch_ctx *cache, hashelement *elem, u32 i);

/* The cached child that position `i` of `elem`'s list names, or NULL after
 * dropping a position that names nothing (as proprch_hash_prune does). */
hashelement *proprch_hash_live_child(proprch_ctx *cache, hashelement *elem, u32 depth, u32 i);

/* Inside a batch: notes the permanent elements of `elem`'s cached subtree,
 * `elem` first, before a removal takes them out.  A name that cannot be
 * noted (no memory) is only lost to the cache. */
void proprch_note_removed(proprch_ctx *cache, hashelement *elem, u32 depth);

/* Ends the batch as far as the cache is concerned: forgets what it took out
 * and stops treating insertions as transient. */
void proprch_end_batch(proprch_ctx *cache);
#endif /* __cplusplus */

#endif /* KRG_STORE_H */
