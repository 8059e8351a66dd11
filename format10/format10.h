/* The 10.x-format engine: its handle, page layer, storage layer over a
 * primary (slot 0) and a mirror (slot 1), device ids and votes, mirrored
 * I/O, free space with its commit and undo log, the location open with its
 * resynchronisation, key nodes and their entries, owner and group names and
 * the permission check, recovery, set security and location replacement.
 * No export reaches it; the tests and the test-support tool krg10tool call
 * it.  Key nodes, entries and names run on the current engine's tree bodies
 * through the 10.x page-I/O binding, which saves no before-image: the
 * 10.x operation logs every page it changes itself.
 *
 * Its pages are the current format's (store/page, descriptor propr_fmt_v10)
 * but for header version 2, the OR header check, a 20-page log and a boot
 * block without a committed sequence number.  The history, vote, device-id
 * and OS-error helpers are the current layers' own (dev_*, ut_*), and so are
 * the bodies of the transfer, the candidate check, the close and the page
 * count of a location (ut_*), the bitmaps, the commit's copies and its
 * commit point (proprut_space_*, proprut_commit_*), the records after a
 * rollback (proprut_fcl_rollback), the log's begin writes and its stamped
 * page writes (proprut_log_start, proprut_put_stamped) and the copy onto a
 * stale location (proprut_copy_store): the engine runs them through
 * bindings of its own records, in its own texts.
 *
 *   10.x store   logical page        content                     block number
 *                0                   boot block                  25
 *                1, 2                superblock copies 0 and 1   26, 27
 *                3 + 2k + s          copy s of bitmap k          28 + 2k + s
 *                3 + 2nf             reserved (ndk)              -
 *                4 + 2nf (lsst)      log metadata page           lsst/4096 + 25
 *                5 + 2nf .. 23 + 2nf log slots 1 to 19           lsst/4096 + i + 25
 *                24 + 2nf (odbst)    owner names                 odbst/4096 + 25
 *                25 + 2nf (gdbst)    group names                 gdbst/4096 + 25
 *                26 + 2nf + p        data page p (rtnst + 4096p) ...
 *   Logical byte 0 lies at byte 102400 of a location (a 25-page prefix),
 *   except in boot level 8, where the location is a backup file.
 *
 *   boot block   off  size  meaning (u32 big-endian unless marked)
 *                100     1  current superblock copy
 *                110     4  store id
 *                118     4  lsst: (4 + 2 num_fcl) * 4096
 *                134     4  numpage
 *                200     1  1 while an operation's log is open
 *                300    20  history: num_entry, prev[0..1], new[0..1]
 *                320     8  my votes, total votes
 *   superblock    40 + 4k 4  current copy (0 or 1) of bitmap k, k < num_fcl
 *   log metadata  32, 36, 44  lsn, operation code, ltail;
 *                168 + 4i    data page logged in slot i (1 to ltail) */
#ifndef KRG_FORMAT10_H
#define KRG_FORMAT10_H

#include "store/tree/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Format facts ---------------------------------------------------------- */

#define PROPR10_SLOTS 2u             /* primary and mirror */
#define PROPR10_NAME_MAX 260u        /* a location name's characters */
#define PROPR10_LOG_PAGES 20u        /* metadata page and 19 slots */
#define PROPR10_LOG_SLOTS 19u
#define PROPR10_FIXED_BYTES 0x1a000u /* fixed area without bitmaps: 26 pages */
#define PROPR10_LOC_OVERHEAD 0x33000u /* prefix and fixed area of a partition */
#define PROPR10_MIN_LOC_PAGES 20000u
#define PROPR10_FILE_PAGES 65536u    /* a file counts this many pages */
/* A location file holding the prefix, the fixed area and the pages it
 * counts (it may be sparse; the format writes its last page). */
#define PROPR10_FILE_BYTES \
  ((u64)PROPR_PREFIX_BYTES + PROPR10_FIXED_BYTES + (u64)PROPR10_FILE_PAGES * PROPR_PAGE_SIZE)
/* A partition counts at most this many: the store's last page then ends,
 * with the prefix, at 2^32, as far as 32-bit device offsets reach. */
#define PROPR10_MAX_LOC_PAGES 1048525u
#define PROPR10_SB_FCL_SEL 40u
#define PROPR10_MASK_READ 0x6bu      /* every page the mirrored read checks */
#define PROPR10_BB_HIST_END 320u     /* history of two ids per set ends here */
#define PROPR10_ALERT_LOC_FAILED 1006u
#define PROPR10_ALERT_CONFIG 1009u
#define PROPR10_ALERT_VOTES 1011u
#define PROPR10_CONF_MIRROR "krgmirrorconfig_loc"
#define PROPR10_CONF_PRIMARY "krgconfig_loc"

/* The undo-log descriptor. */
typedef struct propr10_log {
  u32 propr10_log_lsn;     /* kept across operations; +1 at each begin */
  u32 propr10_log_opid;    /* traced only; the commit zeroes it */
  u32 propr10_log_nodenum; /* not used */
  u32 propr10_log_ltail;   /* before-images logged */
  u8 *propr10_log_buf;     /* image of the log metadata page */
} propr10_log;

/* The bitmap record is the current format's. */
typedef propr_fcl propr10_fcl;

struct propr10handle;

/* The mirror-write thread's record.  The writer fills buffer, length and
 * offset and posts `request`; the thread writes slot 1, stores `result` and
 * posts `done`.  `stop` with a post ends the thread; `running` says that
 * it was started and must be stopped (the one condition of start and stop). */
typedef struct propr10io_thread_rec {
  void *sctx;
  void **location;
  u32 thread_no;
  i32 result;
  void *buffer;
  u32 length;
  u32 offset;
  sltssm request;
  sltssm done;
  struct propr10handle *handle;
  sltstid tid;
  u32 stop;
  u32 running;
} propr10io_thread_rec;

/* The state of one open 10.x store. */
typedef struct propr10handle {
  void *propr10handle_sctx;
  void *propr10handle_native[PROPR_MAX_LOC];
  u32 propr10handle_native_state[PROPR_MAX_LOC];
  u8 propr10handle_read_device;
  u32 propr10handle_native_numpage[PROPR_MAX_LOC];
  char propr10handle_filename[PROPR_MAX_LOC][PROPR10_NAME_MAX + 1];
  sltsmx propr10handle_mutex;
  u32 propr10handle_my_votes[PROPR_MAX_LOC];
  u32 propr10handle_total_votes[PROPR_MAX_LOC];
  sltssm propr10handle_io_handshake;
  propr10io_thread_rec propr10handle_io_thread;
  u32 propr10handle_numpage;
  u32 propr10handle_krgid;
  u32 propr10handle_dev_hash_id[2];
  u8 *propr10handle_bootbuf;
  u8 *propr10handle_superbuf;
  propr10_log *propr10handle_propr10_log;
  propr10_fcl **propr10handle_fcl;
  u32 propr10handle_num_fcl;
  u32 propr10handle_bootlevel;
  u32 propr10handle_last_fcl;
  u32 propr10handle_super_block_addr;
  u32 propr10handle_isvalidlog;
  u32 propr10handle_odbst;
  u32 propr10handle_gdbst;
  u32 propr10handle_rtnst;
  u32 propr10handle_lsst;
  u32 propr10handle_num_log;
  u32 propr10handle_ndk_addr;
  u32 propr10handle_num_ndk;
  void *propr10handle_metactx;
  sltsmx propr10handle_idmutex;
  char *propr10handle_uid[256];
  u32 propr10handle_num_cached_uid;
  u32 propr10handle_num_uid;
  char *propr10handle_gid[256];
  u32 propr10handle_num_cached_gid;
  u32 propr10handle_num_gid;
  krgctx *propr10handle_krgctx;
  u64 propr10handle_krgraw_compid;
  u64 propr10handle_krgosd_compid;
  u32 propr10handle_os_min_block_size;
  u32 propr10handle_islocal_only;
  /* The open accepted a location by the previous set of its history: the
   * recovery rewrites that history to name the configured set alone. */
  u32 propr10handle_recover_dev_flag;
  u32 propr10handle_mutex_valid; /* propr10handle_mutex was made */
  u32 propr10handle_idmutex_valid;
} propr10handle;

/* ---- Handle factory ---------------------------------------------------------- */

/* Builds the handle, opens and validates the locations, reads the boot block
 * and the superblock, sets up the bitmap records (selectors from the
 * superblock) and the log, and hands back a tagged context with its lock.
 * PROPR_ERR_INVALID_FORMAT for a boot block whose lsst is not
 * (4 + 2 num_fcl) * 4096 with 1 to 1014 bitmaps, or whose superblock selector
 * is not 0 or 1.  `level8_file` names the backup file of boot level 8. */
u32 propr10_open(prop_ctx **out, void *metactx, void *sctx, void *sclsctx, krgctx *krgctx,
                 u32 bootlevel, const char *level8_file);
/* Closes the locations, stops the thread and frees everything. */
u32 propr10_close(prop_ctx *ctx);
/* The handle behind a context made by propr10_open (NULL for another). */
propr10handle *propr10_handle(prop_ctx *ctx);
/* Formats the configured locations (test support): boot block with a
 * one-entry history naming the configured ids and the votes (2/2 alone, 1/2
 * each), superblocks, bitmap pairs, log and name pages and the root node;
 * each file is extended to the store's last data page.  `krgid` 0 asks for
 * a random id. */
u32 propr10_format(void *metactx, void *sctx, krgctx *krgctx, u32 krgid);

/* ---- Page layer ------------------------------------------------------------- */

void propr10utputbe32(u32 value, u8 out[4]);
void propr10utgetbe32(const u8 in[4], u32 *out);
u32 propr10utabuf(u8 *page, i32 *offset, const void *value, u32 type);
u32 propr10utrbuf(const u8 *page, u32 *offset, u32 *out, u32 type);
u64 propr10ut_checksum(const u8 *page, u64 size);
u32 propr10ut_set_checksum(u8 *page, u64 size);
u32 propr10ut_verify_checksum(const u8 *page, u64 size);
/* 1 valid, 0 invalid: (type | mask) != 0, a known type, magic 130, "KRG". */
u32 propr10ut_validate_hdr(const propr_hdr *header, u16 mask);
u32 propr10ut_init_hdr(propr10handle *handle, propr_hdr *out, u32 page, u16 type);
u32 propr10ut_cal_offset(u32 numpage, u32 num_fcl);
u32 propr10ut_min_numpage(propr10handle *handle);
u32 r10ut_cal_numpage(propr10handle *handle, u32 pages);
u32 propr10ut_usable_numpage(propr10handle *handle);
u32 propr10ut_compute_fcl(u32 per_fcl, u32 numpage, u32 *num_fcl);
u32 propr10ut_mul(u32 a, u32 b, u32 *out);
u32 propr10ut_compreg(propr10handle *handle);
/* Fixed-area offsets of a store with `num_fcl` bitmaps into the handle. */
void propr10ut_set_layout(propr10handle *handle, u32 num_fcl);

/* ---- Storage layer ---------------------------------------------------------- */

u32 spropr10utopen(propr10handle *handle);
u32 spropr10ut_read_92_reg(propr10handle *handle, char name[1024]);
u32 spropr10utgloc(propr10handle *handle, char primary[1024], char mirror[1024]);
u32 spropr10utgdv(char primary[1024], char mirror[1024], u32 *local_only, char *errbuf,
                  u64 *errbuf_sz);
u32 spropr10utdvch(propr10handle *handle, const char *name, u32 offset, u32 do_write);
/* PROPR_ERR_BAD_ARG for a slot other than 0 and 1, before any name changes. */
u32 spropr10utdvrp(propr10handle *handle, u32 slot, const char *name);
u32 spropr10utclose(propr10handle *handle);
u32 spropr10utwrite(propr10handle *handle, const void *buf, u32 len, u32 offset, void *cell);
u32 spropr10utread(propr10handle *handle, void *buf, u32 len, u32 offset, void *cell);
u32 spropr10utsz(propr10handle *handle, u32 *pages, void *cell);
u32 spropr10utosmbsz(propr10handle *handle, u32 *bytes, void *cell);

/* ---- Device ids ------------------------------------------------------------- */

u32 propr10dev_get(u32 ids[2], char *errbuf, u64 *errbuf_sz);
/* 0 when either id is equal (one configuration), 34 when both differ. */
u32 propr10dev_compare(const u32 ids1[2], const u32 ids2[2]);

/* ---- Mirrored I/O ----------------------------------------------------------- */

u32 propr10ioth(propr10handle *handle);
void propr10io_thfunc(void *record);
u32 propr10iow(propr10handle *handle, const void *buf, u32 len, u32 offset);
u32 propr10ior(propr10handle *handle, void *buf, u32 len, u32 offset);
u32 propr10iowv(propr10handle *handle, u32 my_votes, u32 total_votes, u32 slot);
u32 propr10iocl(propr10handle *handle);
u32 propr10ioterm(propr10handle *handle);

/* ---- Location open ------------------------------------------------------------ */

u32 propr10ioini(propr10handle *handle);
/* PROPR_FLAG_CHECK_PREV_IDS in `flags`: a location whose two-set history
 * names the configured ids as its previous set passes the configuration
 * check too (a replacement cut before its configuration changed), and the
 * handle is flagged for the recovery's history rewrite. */
u32 propr10ioo(propr10handle *handle, u32 check_config, u32 check_votes, u32 flags);
u32 propr10iogid(propr10handle *handle, void *cell, u32 *krgid, u32 *lsst, u32 *num_entry,
                 u32 dev_prev[2], u32 dev_new[2], u32 *my_votes, u32 *total_votes);
u32 propr10ioglsn(propr10handle *handle, void *cell, u32 lsst, u32 *lsn);
u32 propr10iosync(propr10handle *handle);
u32 propr10io_copy(propr10handle *handle, u32 dst, u32 src);

/* ---- Free space, commit and undo log ---------------------------------------- */

u32 propr10utifcl(propr10handle *handle);
u32 propr10ut_read_fcl(propr10handle *handle, u32 k);
u32 propr10utffp(propr10handle *handle, u32 *page);
/* PROPR_ERR_STORAGE for page 0 or a page past the last bitmap. */
u32 propr10utcfp(propr10handle *handle, u32 page);
u32 propr10utfsu(propr10handle *handle);
u32 propr10utilog(propr10handle *handle);
u32 propr10utbeginlog(propr10handle *handle, u32 opcode);
u32 propr10utlog(propr10handle *handle, u32 page, const u8 *image);

/* ---- Key node pages and subkey entries ------------------------------------- */

/* The page-I/O binding of the handle: the mirrored read and write, the
 * free-page search and release, no before-overwrite hook. */
propr_pageio propr10ut_pageio_of(propr10handle *handle);
propr_names propr10ut_names_of(propr10handle *handle, const propr_pageio *io);

u32 r10utinitnode(propr10handle *handle, tnode *node);
u32 propr10utwtnode(propr10handle *handle, const tnode *node, u32 page, u8 image[4096]);
u32 propr10utrtnode(propr10handle *handle, tnode *node, u32 page, u8 image[4096]);
u32 propr10utmkceb(propr10handle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                   u32 *num_entry, u32 *free_space_size, u32 *end_free_space, u32 *index,
                   u32 *entry_loc, u32 *entry_size);
u32 propr10utfkcesp(propr10handle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                    propr_keydesc *out);
u32 propr10utikcesp(propr10handle *handle, u8 page[4096], u32 start_ptr,
                    const propr_keydesc *child);
u32 propr10utdkcesp(propr10handle *handle, u8 page[4096], u32 start_ptr, u32 num_entry,
                    u32 free_space_size, u32 end_free_space, u32 index, u32 entry_loc,
                    u32 entry_size);
u32 propr10utfkce(propr10handle *handle, const propr_keydesc *parent, const char *name,
                  propr_keydesc *out);
u32 propr10utckce(propr10handle *handle, propr_keydesc *child, const propr_keydesc *parent);
u32 propr10utdkce(propr10handle *handle, const propr_keydesc *key);
/* PROPR_ERR_STORAGE for a component name above 255 bytes, before a page is taken. */
u32 propr10utcstnode(propr10handle *handle, const propr_keydesc *parent, propr_keydesc *child,
                     const char *name, const sec_attr *security);
u32 propr10utcltnode(propr10handle *handle, const propr_keydesc *parent, u32 page,
                     propr_keydesc *link, const char *name);
u32 propr10utfnop(propr10handle *handle, u32 size, u32 *num_page, u32 *num_direct, u32 *num_single);

/* ---- Owner and group names, permission ------------------------------------- */

u32 propr10utiid(propr10handle *handle);
u32 propr10utidtoname(propr10handle *handle, u32 id, char *buf, u64 *len, u32 kind);
u32 propr10utnametoid(propr10handle *handle, const char *name, u32 *id, u32 kind);
/* PROPR_ERR_STORAGE for a name not terminated within its 64 bytes. */
u32 propr10ssec_tnode(propr10handle *handle, tnode *node, const sec_attr *security);
u32 propr10ut_check_permission(propr10handle *handle, secctx *ctx, const sec_attr *attr,
                               u32 required);

/* ---- Recovery, page count, set security ------------------------------------ */

/* Rolls back the operation whose log flag is set on the boot block of any
 * open location, on every open location.  A location whose boot block cannot
 * be read or is not one, or that does not take the fuller copy of a name
 * page, is failed and the recovery goes on without it (PROPR_ERR_STORAGE when
 * no location answers).  A log naming more than 19 slots or a page at or
 * beyond numpage is refused (PROPR_ERR_STORAGE) before any page is written,
 * and the flag stays set. */
u32 propr10recover(prop_ctx *ctx);
u32 r10recovernumpage(prop_ctx *ctx);
/* One logged change; a failure after the log was begun, the commit's
 * included, is rolled back and gives PROPR_ERR_STORAGE.  The key handle
 * takes the record only after the commit (not on the KRG_RECOVER test path,
 * which rolls back and gives 0). */
u32 propr10ssec(prop_ctx *ctx, prop_key *key, const sec_attr *security);

/* ---- Location replacement --------------------------------------------------- */

/* What propr10dev_replace with the same arguments would refuse before its
 * first write, checked in its order without writing: PROPR_ERR_STORAGE for a
 * slot other than 0 and 1, an other slot not open, or (a non-master, master
 * 0) a location that stays whose history does not yet name the new set;
 * PROPR_ERR_BAD_ARG for a NULL name, the removal of the only location, a
 * name above 260 characters or the other slot's location; the open's code
 * for a new location that does not open. */
u32 propr10dev_check(prop_ctx *ctx, u32 slot, const char *name, u32 master);
/* Refused before anything is written, closed or renamed: what
 * propr10dev_check refuses.  The master writes the history of the old and the new
 * set with 2/2 votes to the other slot before the configuration changes, so
 * that a crash at any write leaves a store that opens with either set. */
u32 propr10dev_replace(prop_ctx *ctx, u32 slot, const char *name, u32 master);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>

/* Appends the subkey names of the key whose node page is `image`: its own
 * directory's, then each slotted page's in list order.  The first failure
 * ends it, the names read until then kept, and *failed (when given) names
 * the call that failed: "propr10utfkcesp" for a damaged directory (traced
 * under `fn`), "propr10ior" for a slotted page that cannot be read or whose
 * offset would pass 32 bits (refused with PROPR_ERR_STORAGE). */
u32 propr10ut_subkey_names(propr10handle *handle, const u8 image[4096], const char *fn,
                           std::vector<std::string> *out, const char **failed);
#endif /* __cplusplus */

#endif /* KRG_FORMAT10_H */
