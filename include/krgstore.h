/* Public interface of the cluster registry storage back end.
 *
 * The registry server loads the library and calls the 39 prop_* functions
 * below; everything a call needs arrives in its arguments.  Usable from C
 * and C++. */
#ifndef KRGSTORE_H
#define KRGSTORE_H

#include <stddef.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PROP_EXPORT __attribute__((visibility("default")))
#else
#define PROP_EXPORT
#endif

/* ---- Boot modes ---------------------------------------------------------- */
enum {
  prkrg_install_level = 0,
  prkrg_caching_level = 1,
  prkrg_reboot_level = 2,
  prkrg_upgrade_level = 4,
  prkrg_v92_upgrade_level = 5,
  prkrg_v92_downgrade_level = 6,
  prkrg_backup_level = 8
};

/* ---- Status codes -------------------------------------------------------- */
enum {
  PROPR_SUCCESS = 0,
  PROPR_ERR_GENERIC = 1,
  PROPR_ERR_BOOTMODE = 2,
  PROPR_ERR_NULL_CTX = 3,
  PROPR_ERR_KEY_NOT_FOUND = 4,
  PROPR_ERR_ACCESS = 5,
  PROPR_ERR_RESOURCE = 6,
  PROPR_ERR_BAD_KEYHANDLE = 7,
  PROPR_ERR_BAD_ARG = 8,
  PROPR_ERR_BUFFER_TOO_SMALL = 9,
  PROPR_ERR_KEY_NOT_EMPTY = 10,
  PROPR_ERR_V92_KEY_IN_USE = 11,
  PROPR_ERR_NO_MEMORY = 12,
  PROPR_ERR_NULL_ARG = 13,
  PROPR_ERR_V92_VALUE_TOO_BIG = 16,
  PROPR_ERR_VALUE_TOO_BIG = 18,
  PROPR_ERR_TOO_MANY_SUBKEYS = 19,
  PROPR_ERR_INVALID_FORMAT = 22,
  PROPR_ERR_CLUSTER = 23,
  PROPR_ERR_STORAGE = 26,
  PROPR_ERR_NO_SPACE = 31,
  PROPR_ERR_NOT_CONFIGURED = 33,
  PROPR_ERR_DEVICE_MISMATCH = 34,
  PROPR_ERR_LOG_FULL = 36,
  PROPR_ERR_DGM_UNSUPPORTED = 37,
  PROPR_ERR_UNALLOCATED = 38,
  PROPR_ERR_BAD_BLOCK = 39,
  PROPR_ERR_BAD_LOCATION = 41,
  PROPR_ERR_CONFIG_ACCESS = 42,
  PROPR_ERR_DEPENDENCIES = 45,
  PROPR_ERR_IMPORTING = 47
};

/* Dispositions of the create operations. */
enum { PROPR_KEY_CREATED = 50, PROPR_KEY_EXISTED = 51 };

/* ---- Operation flags (last u32 argument) --------------------------------- */
#define PROPR_TERM_KEEP_CTX 0x80000000u
#define PROPR_FLAG_WRITE_LOCK 0x40000000u
#define PROPR_CONF_V92 0x20000000u
#define PROPR_FLAG_CHECK_PREV_IDS 0x10000000u
#define PROPR_FLAG_DEFER_FREE 0x8000000u
#define PROPR_FLAG_BYPASS 0x4000000u
#define PROPR_FLAG_IN_BATCH 0x2000000u
#define PROPR_FLAG_LOCK_HELD 0x1000000u
#define PROPR_FLAG_DGM_CACHE 0x400000u
#define PROPR_FLAG_CACHED_ONLY 0x200000u
#define PROPR_KIND_HRG 0x40000u
#define PROPR_KIND_KRG 0x20000u
#define PROPR_BLK_BY_KEY 0x10u
#define PROPR_BLK_BY_NUMBER 0x40u

/* ---- Permission levels (compared as numbers) ----------------------------- */
enum {
  NONE = 0,
  QUERY_KEY = 1,
  ENUMERATE_SUB_KEYS = 2,
  READ = 3,
  SET_KEY = 4,
  CREATE_LINK = 16,
  CREATE_SUB_KEY = 32,
  DELETE_KEY = 40,
  WRITE = 52,
  ALL_ACCESS = 63
};

/* ---- Value data types (stored and returned without interpretation) ------- */
enum { NOVALUE = 0, UB4 = 1, UBIG_VEX = 2, VEXTEXT = 3, MULTI_VEXTEXT = 4, BYTESTREAM = 5 };

/* ---- Alerts (relative to the registry context's alert base) -------------- */
enum {
  PROPR_ALERT_BASE_DEFAULT = 1000,
  PROPR_ALERT_FORMATTED = 1,
  PROPR_ALERT_DOWNGRADED = 3,
  PROPR_ALERT_DEV_FAILED = 6,
  PROPR_ALERT_CONF_INVALID = 9,
  PROPR_ALERT_VOTES = 11,
  PROPR_ALERT_DGM_FAILED = 13,
  PROPR_ALERT_DEV_REPLACED = 1007,
  PROPR_ALERT_DEV_DELETED = 1010
};

/* ---- Records ------------------------------------------------------------- */

/* A key's security record, 140 bytes, handed across in this form. */
typedef struct sec_attr {
  u32 userperm;
  u32 groupperm;
  u32 otherperm;
  char username[64];
  char groupname[64];
} sec_attr;

/* The caller's security context, tagged "PRSECCTX". */
typedef struct secctx {
  char secctx_tag[9];
  char secctx_username[64];
  char secctx_groupname[64];
  void *secctx_sclsctx;
  u32 secctx_checking;
  u32 secctx_privileged;
} secctx;

/* The caller's registry context, as the back end reads it. */
typedef struct krgctx {
  u32 krgctx_mode;
  u32 krgctx_developer;
  secctx *krgctx_secctx;
  u64 krgctx_compid;
  const char *krgctx_hostname;
  u64 krgctx_main_tid;
  void *krgctx_sctx;
  void *krgctx_nls;
  void *krgctx_msgs;
  void *krgctx_errtab;
  void *krgctx_print;
  sltsmx krgctx_mutex;
  u32 krgctx_state;
  u32 krgctx_kind;
  u32 krgctx_alert_base;
  const char *krgctx_facility;
} krgctx;

/* The caching mode's cache context: group-private data of a two-location
 * store and the cluster group through which it is published. */
typedef struct proathcscctx {
  void *grp_handle;
  u32 grp_data[10];
  u32 grp_data_size;
} proathcscctx;

/* Key descriptor: where a key lives in the tree. */
typedef struct propr_keydesc {
  u32 flag;
  char *key_comp_name;
  u32 name_len;
  u32 child_addr;
  u32 parent_addr;
  u32 reserved[2];
} propr_keydesc;

/* An open key, tagged "PROP KEY"; the caller owns it until prop_close. */
typedef struct prop_key {
  char tag[9];
  char *key_name;
  propr_keydesc *keydesc;
  sec_attr sec_attr;
  u32 reserved;
  i32 open_mark;
  u32 value_size;
  u32 depth;
} prop_key;

/* Configured locations: five names of at most 260 characters. */
typedef struct propr_conf {
  char location[5][261];
} propr_conf;

/* Batches: circular lists whose heads live in prop_batch. */
typedef struct prop_batch_link {
  struct prop_batch_link *next;
} prop_batch_link;

typedef struct prop_batch_op {
  prop_batch_link link;
  u32 code;
  prop_key *key;
  prop_key *new_parent;
  prop_key *existing_target;
  char name[1024];
  sec_attr security;
  u8 value[4096];
  u32 size;
  u32 data_type;
  u32 flags;
} prop_batch_op;

typedef struct prop_batch_result {
  prop_batch_link link;
  u32 result;
  prop_key *key;
  char name[1024];
  u32 disposition;
} prop_batch_result;

typedef struct prop_batch {
  u32 count;
  prop_batch_link operations;
  prop_batch_link results;
} prop_batch;

/* Batch operation codes. */
enum {
  PROPR_BATCH_DELETE_VALUE = 6,
  PROPR_BATCH_DELETE_KEY_RECURSIVE = 7,
  PROPR_BATCH_DELETE_KEY = 8,
  PROPR_BATCH_SET_SECURITY = 10,
  PROPR_BATCH_SET_VALUE = 11,
  PROPR_BATCH_CREATE_KEY = 12,
  PROPR_BATCH_CREATE_N_SET = 13,
  PROPR_BATCH_MOVE = 14,
  PROPR_BATCH_MOVE_15 = 15
};

/* Status record filled by prop_get_status: the five location slots, the
 * store format version and the store's size. */
typedef struct propr_status {
  char name[5][261]; /* each slot's location name ("" for an empty slot) */
  u32 state[5];      /* each slot's state after the scan: 0 unset .. 5 failed */
  char version[16];  /* format version byte of the boot block, in decimal */
  u32 total_kb;      /* 4 x the store's data pages */
  u32 used_kb;       /* 4 x the allocated data pages */
  u32 free_kb;       /* total_kb - used_kb */
} propr_status;

/* The back-end context; opaque to the caller. */
typedef struct prop_ctx prop_ctx;

/* ---- The 39 exports ------------------------------------------------------
 *
 * Rules that hold for every export:
 *  - Each returns a status code (PROPR_SUCCESS or a PROPR_ERR_* above).
 *  - Pointer arguments stay the caller's: the back end keeps none of them
 *    beyond the call, except the contexts given to prop_setup and prop_init
 *    (metactx, sctx, sclsctx, kctx), which must live until prop_terminate.
 *  - An export that takes a prop_ctx returns PROPR_ERR_NULL_CTX for a NULL
 *    one (prop_dump_ctx: PROPR_ERR_STORAGE), and PROPR_ERR_BOOTMODE when the
 *    context's boot mode does not serve it (each export below names the
 *    modes it serves; 5 and 6 go to the 9.2 engine).  A NULL or foreign key
 *    handle gives PROPR_ERR_BAD_KEYHANDLE; a required pointer left NULL gives
 *    PROPR_ERR_NULL_ARG.  "out" marks a place the export fills.
 *  - The back end owns the context and everything behind it.  The caller
 *    owns the key handles it gets (each ends with prop_close), the subkey
 *    list of prop_enum_subkey and the batch records.
 *  - In the caching mode (1) a failure is recorded in the registry context's
 *    error table (krgctx_errtab) before it is returned, and a storage failure
 *    (PROPR_ERR_STORAGE) ends the process: the registry context is marked
 *    invalid, the trace flushed, and the call does not return.
 *  - Flags arguments: pass 0 unless a bit named below is wanted; any other
 *    bit is passed on to the internal operation, where it may change how the
 *    call behaves, so a caller sets none of the others.
 *  - Several threads may call on one context at once; the operations take
 *    the context's reader/writer lock.  prop_terminate, prop_reinit and
 *    prop_get_dev with a context must not run beside another call on it. */

/* Formats a new store on the configured locations and leaves it open in *ctx
 * (whatever *ctx held is overwritten).  Modes 0 and 4; mode 6 writes an empty
 * 9.2 store (a downgrade).  sec: the security of the three first keys
 * (DATABASE, SYSTEM, QMS).  kctx may be NULL (the cluster registry, alert
 * base 1000).  krgid NULL: a random store id; else the store takes *krgid
 * (top bit cleared) and starts as being imported: modes 0, 2 and 8 refuse it
 * (PROPR_ERR_IMPORTING) until prop_set_state changes the state.  On failure
 * *ctx may point to a zeroed context whose storage the caller may pass to
 * prop_init for reuse. */
PROP_EXPORT u32 prop_setup(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec, void *metactx,
                           krgctx *kctx, u32 bootmode, u32 *krgid);
/* Opens an existing store in *ctx.  *ctx holds NULL, or a context kept by
 * prop_terminate(PROPR_TERM_KEEP_CTX) to reuse.  Modes 0, 1, 2, 4, 5, 6, 8.
 * kctx may be NULL, except in the caching mode (1), whose failures go to its
 * error table.  arg: in mode 8 the backup file's name (required, at most 260
 * characters); in mode 1 the cache context (proathcscctx *; NULL: none);
 * unused otherwise.  After an open in a writing mode (0, 1, 4) the server
 * calls prop_recover before its first change.  On failure nothing stays
 * open and a context given for reuse is left as it was. */
PROP_EXPORT u32 prop_init(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 bootmode,
                          krgctx *kctx, void *arg);
/* Writes the context and its handle to the trace log.  Modes 0, 1, 2, 4,
 * 8. */
PROP_EXPORT u32 prop_dump_ctx(prop_ctx *ctx);
/* Opens key_name (the full "."-separated name, required) into *key
 * (required), a handle the caller closes with prop_close.  flags:
 * PROPR_FLAG_WRITE_LOCK takes the context lock for writing.  On failure *key
 * is NULL.  Modes 0, 1, 2, 4, 5, 6, 8. */
PROP_EXPORT u32 prop_open(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags);
/* Creates subkey (relative to parent, "." separating components) below the
 * open key parent, with every missing key between them, each with sec (the
 * export copies it), as one atomic change; an existing key is opened.
 * *key (required) gets the new handle, the caller's to close, or NULL on
 * failure; *disposition (required) PROPR_KEY_CREATED or PROPR_KEY_EXISTED.
 * Modes 0, 1, 4, 5, 6. */
PROP_EXPORT u32 prop_create_key(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr sec,
                                prop_key **key, u32 *disposition);
/* Deletes key with its value; recursive 0 refuses a key with subkeys
 * (PROPR_ERR_KEY_NOT_EMPTY), non-zero deletes its whole subtree.  The handle
 * stays the caller's to close.  Modes 0, 1, 4, 5, 6. */
PROP_EXPORT u32 prop_delete_key(prop_ctx *ctx, prop_key *key, u32 recursive);
/* Moves src below new_parent under new_name (one component, required);
 * existing is the handle of a key already named so there, which is deleted
 * with its subtree, or NULL.  *key (required) gets the moved key's new
 * handle; src and existing stay the caller's to close.  flags: bit 0 logs
 * the move under the second move code (15 in place of 14), which changes
 * nothing else.  Modes 0, 1, 4. */
PROP_EXPORT u32 prop_move_key(prop_ctx *ctx, prop_key *src, prop_key *new_parent,
                              const char *new_name, prop_key *existing, prop_key **key, u32 flags);
/* Removes key's value (the key stays).  Modes 0, 1, 4, 5, 6. */
PROP_EXPORT u32 prop_delete_value(prop_ctx *ctx, prop_key *key);
/* The names of key's direct subkeys.  names, length and count are required.
 * *names gets one block holding each name followed by a NUL, back to back,
 * then one more NUL; *length its bytes (the final NUL counted), *count the
 * names.  A key without subkeys gives count 0, length 0 and NULL.  On
 * failure *names is NULL and *count 0xFFFFFFFF.
 * The block is the caller's and no export frees it: it is a guarded block
 * of the memory context given to prop_setup or prop_init, whose frame starts
 * 16 bytes before *names (a begin word and the size), so the caller frees
 * it as lmmfree(metactx, lmmtophp(metactx), *names - 16, 0).  lmmfree on
 * *names itself is a bad free.  Modes 0, 1, 2, 4, 5, 6, 8. */
PROP_EXPORT u32 prop_enum_subkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length,
                                 u32 *count);
/* Gives key the value of size bytes (at most 81536) and data type type,
 * stored as given; value may be NULL when size is 0.  Modes 0, 1, 4, 5, 6. */
PROP_EXPORT u32 prop_set_value(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size);
/* Reads key's value into buffer.  type and size are required; *size is the
 * buffer's capacity in, the value's size out; buffer may be NULL with a
 * capacity of 0, which asks for the size.  A value larger than the
 * capacity gives PROPR_ERR_BUFFER_TOO_SMALL with *size the size needed and
 * *type untouched.  flags: PROPR_FLAG_WRITE_LOCK takes the context lock for
 * writing; PROPR_FLAG_BYPASS reads a key node whose page header fails its
 * check (the 9.2 engine takes no flags).  Modes 0, 1, 2, 4, 5, 6, 8. */
PROP_EXPORT u32 prop_get_value(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size,
                               u32 flags);
/* prop_create_key and prop_set_value as one atomic change.  When the value
 * is refused, *key may still hold the handle the create made (for a key
 * whose creation was undone): the caller closes it.  Modes 0, 1, 4, 5, 6. */
PROP_EXPORT u32 prop_create_n_set_key(prop_ctx *ctx, prop_key *parent, const char *subkey,
                                      sec_attr sec, prop_key **key, u32 *disposition, u32 type,
                                      const void *value, u32 size);
/* Fills *sec (required) with key's permission levels, owner and group.
 * Modes 0, 1, 2, 4, 5, 6, 8. */
PROP_EXPORT u32 prop_get_security(prop_ctx *ctx, prop_key *key, sec_attr *sec);
/* Gives key the record *sec (required).  Modes 0, 1, 4, 5, 6. */
PROP_EXPORT u32 prop_set_security(prop_ctx *ctx, prop_key *key, sec_attr *sec);
/* Frees the key handle key (NULL: PROPR_ERR_BAD_KEYHANDLE); it must not be
 * used again.  Modes 0, 1, 2, 4, 5, 6, 8. */
PROP_EXPORT u32 prop_close(prop_ctx *ctx, prop_key *key);
/* Runs the caller's batch as one atomic change: every operation takes
 * effect or none does; each result record gets its operation's code.  The
 * records stay the caller's; handles a create or move stores in a result
 * are the caller's to close, also after a failure.  flags: none are read
 * (pass 0).  Modes 0, 1, 4. */
PROP_EXPORT u32 prop_batch_execute(prop_ctx *ctx, prop_batch *batch, u32 flags);
/* Closes the store and frees the context.  flags: PROPR_TERM_KEEP_CTX
 * zeroes the context instead, leaving its storage to the caller for a later
 * prop_init.  Close the key handles first.  Every mode. */
PROP_EXPORT u32 prop_terminate(prop_ctx *ctx, u32 flags);
/* Re-reads the store's boot block and superblock into the open context
 * (after prop_reinit, before any other call).  Modes 0, 1, 2, 4, 8 (5 and
 * 6: nothing to do). */
PROP_EXPORT u32 prop_init_reboot(prop_ctx *ctx);
/* Caching mode (1) only: closes and reopens the locations with a new cache
 * context (proathcscctx *); call prop_init_reboot next. */
PROP_EXPORT u32 prop_reinit(prop_ctx *ctx, void *cachectx);
/* The store id, the 20-byte device id set (five u32) and the number of
 * locations; each of krgid, devids and count may be NULL (not returned).
 * Modes 0, 1, 2, 4, 8. */
PROP_EXPORT u32 prop_get_id(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count);
/* Rolls back a change that was interrupted (the undo log's replay); a
 * writing server calls it after prop_init.  Modes 0, 1, 4. */
PROP_EXPORT u32 prop_recover(prop_ctx *ctx);
/* Caching mode (1) only: fits the store's page count to its locations. */
PROP_EXPORT u32 prop_recover_numpage(prop_ctx *ctx);
/* 0 when the caller sec holds level (a permission level above, compared as
 * a number) on key and every key below it; PROPR_ERR_ACCESS when not, and
 * for a sec that is NULL or not tagged "PRSECCTX".  A privileged sec, or one
 * with checking off, is always granted.  Modes 0, 1, 2, 4, 8. */
PROP_EXPORT u32 prop_check_perm_recurse(prop_ctx *ctx, secctx *sec, prop_key *key, u32 level);
/* Fills *status (required, a whole record) and scans the store's pages:
 * a location whose copy is damaged is taken out of service.  flags:
 * PROPR_FLAG_BYPASS reports damage without taking a location out of
 * service.  Modes 0, 1, 2, 4, 8. */
PROP_EXPORT u32 prop_get_status(prop_ctx *ctx, propr_status *status, u32 flags);
/* Writes the store image to the file path (required), replacing a file
 * there.  Modes 0, 1, 2, 4, 8. */
PROP_EXPORT u32 prop_bkup(prop_ctx *ctx, const char *path);
/* Restores the backup file path onto the configured locations; no store
 * need be open (no context).  flags: the registry kind, PROPR_KIND_KRG or
 * PROPR_KIND_HRG (without PROPR_KIND_HRG the cluster registry's
 * configuration is read). */
PROP_EXPORT u32 prop_recover_media(void *metactx, const char *path, u32 flags);
/* Reads the location configuration without a store: *count 1 when one was
 * read, *conf (required, a whole record) the five names.  flags: the
 * registry kind; PROPR_KIND_KRG needs local_only (*local_only 1 for a
 * local-only store), PROPR_KIND_HRG needs home.  errbuf gets the lookup's
 * error text within *errbuf_sz bytes, and *errbuf_sz its length. */
PROP_EXPORT u32 prop_get_conf(void *metactx, u32 *count, propr_conf *conf, u32 *local_only,
                              char *home, char *errbuf, u64 *errbuf_sz, u32 flags);
/* 0 when location could serve as a location of the registry kind in flags
 * (PROPR_KIND_KRG or PROPR_KIND_HRG; a disk-group location for the
 * node-local registry gives PROPR_ERR_DGM_UNSUPPORTED).  unused is not read;
 * compid is the trace component the check writes to. */
PROP_EXPORT u32 prop_check_storage(void *unused, u64 compid, const char *location, char *errbuf,
                                   u32 *errbuf_sz, u32 flags);
/* Rewrites the boot block of the configured cluster-registry locations so
 * that their device history holds the current configuration alone (after
 * the configuration was changed by hand).  No context. */
PROP_EXPORT u32 prop_overwrite_conf(void *metactx);
/* Offline: slot (0 to 4) gets location (required; "" deletes the slot's
 * location), and the registry resource's dependencies follow.  flags: the
 * registry kind.  No context. */
PROP_EXPORT u32 prop_repair_conf(void *metactx, u32 slot, const char *location, u32 flags);
/* The device ids of the configured locations into devids (u32[5]); ctx may
 * be NULL (the configuration is then read without a store).  devids, errbuf
 * and errbuf_sz are required; errbuf gets an error text within *errbuf_sz
 * bytes.  flags: passed to the configuration lookup (the registry kind). */
PROP_EXPORT u32 prop_get_dev(prop_ctx *ctx, u32 *devids, char *errbuf, u64 *errbuf_sz, u32 flags);
/* 0 when the two id sets (u32[5] each, required) are equal,
 * PROPR_ERR_DEVICE_MISMATCH when not.  errbuf and errbuf_sz are required
 * but not written; flags are not read. */
PROP_EXPORT u32 prop_compare_dev(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags);
/* Caching mode (1) only: replaces the location of slot (0 to 4) by
 * location (required; "" deletes it; an empty slot gains it) while the
 * store is open.  master 1: this node writes the shared storage. */
PROP_EXPORT u32 prop_replace_dev(prop_ctx *ctx, u32 slot, const char *location, u32 master);
/* Caching mode (1) only: 0 when prop_replace_dev could make that change
 * now; writes nothing. */
PROP_EXPORT u32 prop_check_dev(prop_ctx *ctx, u32 slot, const char *location);
/* Copies one 4096-byte block of the store into buffer (required; *size, the
 * capacity, at least 4096, becomes 4096) and its header's block number into
 * *blockno (required).  flags pick what blockref is: PROPR_BLK_BY_KEY, an
 * open key handle (its node page); PROPR_BLK_BY_NUMBER, a u32 * holding the
 * block number.  PROPR_FLAG_BYPASS returns a block whose header fails its
 * check.  location is a slot (0 to 4) or PROPR_LOC_ALL (100, any open
 * location).  Modes 0, 2, 4, 8. */
PROP_EXPORT u32 prop_get_block(prop_ctx *ctx, void *blockref, u32 location, void *buffer, u32 *size,
                               u32 *blockno, u32 flags);
/* Renders the 4096-byte page (block blockno) as text into out.  page, out,
 * insize and outsize are required; *insize 4096, *outsize the text's room
 * (up to 8192).  PROPR_ERR_BAD_ARG when the text marks a field the check
 * found wrong, PROPR_ERR_BUFFER_TOO_SMALL when it did not fit.  Needs a
 * registry context with a print context.  Modes 0, 2, 4, 8. */
PROP_EXPORT u32 prop_interpret_block(prop_ctx *ctx, u32 blockno, const void *page, char *out,
                                     u32 *insize, u32 *outsize, u32 flags);
/* Writes the 4096-byte block buffer (required; *size at least 4096) at the
 * block blockref and flags name, as prop_get_block reads it.  An image
 * whose checksum-enabled byte is 1 is stored with a fresh checksum; a block
 * of the key tree is written as one logged change.  The caller's buffer is
 * not changed.  Modes 0, 4. */
PROP_EXPORT u32 prop_set_block(prop_ctx *ctx, void *blockref, u32 location, const void *buffer,
                               u32 *size, u32 flags);
/* The store's upgrade state into *state (required).  flags:
 * PROPR_FLAG_CACHED_ONLY answers from the open context without reading the
 * boot block.  Modes 0, 1, 2, 4, 8. */
PROP_EXPORT u32 prop_get_state(prop_ctx *ctx, u32 *state, u32 flags);
/* Sets the store's upgrade state (written into the boot block, also in the
 * read-only modes 2 and 8).  flags: PROPR_FLAG_CACHED_ONLY changes only the
 * open context's copy.  Modes 0, 1, 2, 4, 8. */
PROP_EXPORT u32 prop_set_state(prop_ctx *ctx, u32 state, u32 flags);

#ifdef __cplusplus
}
#endif

#endif /* KRGSTORE_H */
