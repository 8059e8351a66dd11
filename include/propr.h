/* Shared internal declarations of the back end: the back-end context, the
 * per-store handle and the constants every layer uses. */
#ifndef PROPR_H
#define PROPR_H

#include "krgstore.h"
#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Structure tags, compared on entry with u_check_tag. */
#define PROPR_CTX_TAG "PROPCTXT"
#define PROPR_KEY_TAG "PROP KEY"
#define PROPR_SECCTX_TAG "PRSECCTX"

/* Page and store geometry. */
#define PROPR_PAGE_SIZE 4096u
#define PROPR_PREFIX_BYTES 102400u /* 25 pages before the boot block on a location */
#define PROPR_BLOCK_BIAS 25u       /* block number = logical page + 25 */
#define PROPR_LOC_ALL 100u         /* every open location (write), the rotation (read) */
#define PROPR_MAX_LOC 5u
#define PROPR_NAME_MAX 260u        /* location name without its NUL */

/* Key names: "."-separated components, each without its NUL. */
#define PROPR_KEY_COMP_MAX 255u  /* bytes of one component */
#define PROPR_KEY_NAME_MAX 1023u /* bytes of a whole name */

/* Location slot states and storage types. */
enum {
  PROPR_LOC_UNSET = 0,
  PROPR_LOC_UNAVAILABLE = 1,
  PROPR_LOC_STALE = 2,
  PROPR_LOC_OPEN = 3,
  PROPR_LOC_CLOSED = 4,
  PROPR_LOC_FAILED = 5
};
enum {
  PROPR_STORAGE_UNKNOWN = 0,
  PROPR_STORAGE_RAW = 1,
  PROPR_STORAGE_FILE = 3,
  PROPR_STORAGE_DGM = 4
};

/* Internal codes exchanged between layers. */
enum {
  PROPR_ENTRY_FOUND = 101,
  PROPR_ENTRY_NOT_FOUND = 102,
  PROPR_VALUE_EMPTY = 121,
  PROPR_NODE_INVALID = 123
};

/* I/O thread states. */
enum { PROPR_IOTHR_RUNNING = 8, PROPR_IOTHR_STOP = 19, PROPR_IOTHR_EXITED = 20 };

/* Upgrade state of a store being imported. */
#define PROPR_UPGRADE_IMPORTING 16u

/* Component error types of the global error record. */
enum { U_COMP_OSERR = 101, U_COMP_CONFIG = 107, U_COMP_DGM = 108 };

struct proprhandle;
struct propr_log;
struct propr_fcl;
struct proprch_ctx;

/* One I/O thread of the caching mode; record k serves slot k + 1.  `result`
 * and `state` are read and written by the writer and the thread. */
typedef struct proprio_threq {
  void *sctx;
  u32 *storage_type;
  char *name;
  void **native;
  u32 thread_no;
  i32 result;
  void *buffer;
  u32 length;
  u32 offset;
  u32 state;
  sltssm request;
  sltssm done;
  struct proprhandle *handle;
  sltstid tid;
} proprio_threq;

/* The back-end context handed to the caller. */
struct prop_ctx {
  char prop_ctx_tag[9];
  u32 prop_valid;
  u32 prop_boot_mode;
  void *propb_ctx;
  void *metactx;
  void *prop_sctx;
  void *prop_sltsmx;
  sltsrw prop_rwlock;
  void *prop_sclsctx;
  krgctx *prop_ctx_krgctx;
};

/* Per-store state behind a prop_ctx. */
typedef struct proprhandle {
  u32 proprhandle_bootlevel;
  void *metactx;
  void *proprhandle_sctx;
  struct proprch_ctx *proprhandle_proprch_ctx;
  void *proprhandle_dgmctx;
  void *proprhandle_native[PROPR_MAX_LOC];
  u32 proprhandle_native_state[PROPR_MAX_LOC];
  u32 proprhandle_read_device;
  u32 proprhandle_native_numpage[PROPR_MAX_LOC];
  char proprhandle_filename[PROPR_MAX_LOC][PROPR_NAME_MAX + 1];
  u32 proprhandle_storage_type[PROPR_MAX_LOC];
  sltsmx proprhandle_mutex;
  sltsmx proprhandle_vote_mutex; /* serialises vote changes across readers */
  u32 proprhandle_mutex_valid;   /* PROPR_MX_* bits of the mutexes created */
  u32 proprhandle_my_votes[PROPR_MAX_LOC];
  u32 proprhandle_total_votes[PROPR_MAX_LOC];
  u32 proprhandle_configured_device_count;
  u32 proprhandle_recover_dev_flag;
  u32 proprhandle_conf_cut; /* the open took a deletion's list cut short: the recovery ends it */
  sltssm *proprhandle_io_handshake;
  proprio_threq proprhandle_threq[4];
  u32 numpage;
  i64 totalsize;
  u32 num_free;
  u32 proprhandle_krgid;
  u32 dev_hash_id[PROPR_MAX_LOC];
  u8 version[2];
  u8 *bootbuf;
  u8 *superbuf;
  struct propr_log *proprhandle_propr_log;
  struct propr_fcl **proprhandle_fcl;
  u32 proprhandle_num_fcl;
  u32 proprhandle_last_fcl;
  u32 *propr_handle_free_page_list;
  u32 proprhandle_free_page_list_used;
  u32 proprhandle_free_page_list_max;
  u32 super_block_addr;
  u32 proprhandle_isvalidlog;
  u32 root_key_addr;
  u32 proprhandle_odbst;
  u32 proprhandle_gdbst;
  u32 proprhandle_rtnst;
  u32 proprhandle_lsst;
  u32 proprhandle_num_log;
  u32 ndk_addr;
  u32 num_ndk;
  sltsmx proprhandle_idmutex;
  u32 proprhandle_idmutex_valid;
  char *proprhandle_uid[256];
  u32 proprhandle_num_cached_uid;
  u32 proprhandle_num_uid;
  char *proprhandle_gid[256];
  u32 proprhandle_num_cached_gid;
  u32 proprhandle_num_gid;
  krgctx *proprhandle_krgctx;
  u64 proprhandle_krgraw_compid;
  u64 proprhandle_krgosd_compid;
  u64 proprhandle_krgdgm_compid;
  u32 proprhandle_os_min_block_size;
  u32 proprhandle_islocal_only;
  proathcscctx *proprhandle_cachectx;
  u32 proprhandle_upgrade_state;
} proprhandle;

#ifdef __cplusplus
}
#endif

#endif /* PROPR_H */
