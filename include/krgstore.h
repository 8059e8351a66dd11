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

/* ---- The 39 exports ------------------------------------------------------ */
PROP_EXPORT u32 prop_setup(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec, void *metactx,
                           krgctx *kctx, u32 bootmode, u32 *krgid);
PROP_EXPORT u32 prop_init(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 bootmode,
                          krgctx *kctx, void *arg);
PROP_EXPORT u32 prop_dump_ctx(prop_ctx *ctx);
PROP_EXPORT u32 prop_open(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags);
PROP_EXPORT u32 prop_create_key(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr sec,
                                prop_key **key, u32 *disposition);
PROP_EXPORT u32 prop_delete_key(prop_ctx *ctx, prop_key *key, u32 recursive);
PROP_EXPORT u32 prop_move_key(prop_ctx *ctx, prop_key *src, prop_key *new_parent,
                              const char *new_name, prop_key *existing, prop_key **key, u32 flags);
PROP_EXPORT u32 prop_delete_value(prop_ctx *ctx, prop_key *key);
PROP_EXPORT u32 prop_enum_subkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length,
                                 u32 *count);
PROP_EXPORT u32 prop_set_value(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size);
PROP_EXPORT u32 prop_get_value(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size,
                               u32 flags);
PROP_EXPORT u32 prop_create_n_set_key(prop_ctx *ctx, prop_key *parent, const char *subkey,
                                      sec_attr sec, prop_key **key, u32 *disposition, u32 type,
                                      const void *value, u32 size);
PROP_EXPORT u32 prop_get_security(prop_ctx *ctx, prop_key *key, sec_attr *sec);
PROP_EXPORT u32 prop_set_security(prop_ctx *ctx, prop_key *key, sec_attr *sec);
PROP_EXPORT u32 prop_close(prop_ctx *ctx, prop_key *key);
PROP_EXPORT u32 prop_batch_execute(prop_ctx *ctx, prop_batch *batch, u32 flags);
PROP_EXPORT u32 prop_terminate(prop_ctx *ctx, u32 flags);
PROP_EXPORT u32 prop_init_reboot(prop_ctx *ctx);
PROP_EXPORT u32 prop_reinit(prop_ctx *ctx, void *cachectx);
PROP_EXPORT u32 prop_get_id(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count);
PROP_EXPORT u32 prop_recover(prop_ctx *ctx);
PROP_EXPORT u32 prop_recover_numpage(prop_ctx *ctx);
PROP_EXPORT u32 prop_check_perm_recurse(prop_ctx *ctx, secctx *sec, prop_key *key, u32 level);
PROP_EXPORT u32 prop_get_status(prop_ctx *ctx, propr_status *status, u32 flags);
PROP_EXPORT u32 prop_bkup(prop_ctx *ctx, const char *path);
PROP_EXPORT u32 prop_recover_media(void *metactx, const char *path, u32 flags);
PROP_EXPORT u32 prop_get_conf(void *metactx, u32 *count, propr_conf *conf, u32 *local_only,
                              char *home, char *errbuf, u64 *errbuf_sz, u32 flags);
PROP_EXPORT u32 prop_check_storage(void *unused, u64 compid, const char *location, char *errbuf,
                                   u32 *errbuf_sz, u32 flags);
PROP_EXPORT u32 prop_overwrite_conf(void *metactx);
PROP_EXPORT u32 prop_repair_conf(void *metactx, u32 slot, const char *location, u32 flags);
PROP_EXPORT u32 prop_get_dev(prop_ctx *ctx, u32 *devids, char *errbuf, u64 *errbuf_sz, u32 flags);
PROP_EXPORT u32 prop_compare_dev(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags);
PROP_EXPORT u32 prop_replace_dev(prop_ctx *ctx, u32 slot, const char *location, u32 master);
PROP_EXPORT u32 prop_check_dev(prop_ctx *ctx, u32 slot, const char *location);
PROP_EXPORT u32 prop_get_block(prop_ctx *ctx, void *blockref, u32 location, void *buffer, u32 *size,
                               u32 *blockno, u32 flags);
PROP_EXPORT u32 prop_interpret_block(prop_ctx *ctx, u32 blockno, const void *page, char *out,
                                     u32 *insize, u32 *outsize, u32 flags);
PROP_EXPORT u32 prop_set_block(prop_ctx *ctx, void *blockref, u32 location, const void *buffer,
                               u32 *size, u32 flags);
PROP_EXPORT u32 prop_get_state(prop_ctx *ctx, u32 *state, u32 flags);
PROP_EXPORT u32 prop_set_state(prop_ctx *ctx, u32 state, u32 flags);

#ifdef __cplusplus
}
#endif

#endif /* KRGSTORE_H */
