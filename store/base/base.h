/* Base of the store: guarded memory, structure tags, key-name functions, the
 * lookup2 hash, per-thread error records, developer switches and key
 * descriptors.  Depends on the platform services only; every other store
 * layer builds on it. */
#ifndef KRG_STORE_BASE_H
#define KRG_STORE_BASE_H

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
/* u_get_keydepth without the working copy: the same answers, never an
 * allocation failure.  For the key cache's lookups, made on every operation. */
u32 u_split_keyname(const char *name, u32 *depth, char *subkey, size_t subkey_size, char *prefix,
                    size_t prefix_size);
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
 * sleeps until the reported total reaches ms milliseconds, or until the
 * sleeper has reported nothing 16 times in a row. */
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

/* Allocates, fills and locks a context around a back end (a proprhandle, or
 * a format's own handle); every store format's open and creation share it.
 * PROPR_ERR_NO_MEMORY or PROPR_ERR_STORAGE, the place untouched on failure.
 * `reuse` is storage of an earlier context to use in place of a new
 * allocation. */
u32 propr_make_ctx(prop_ctx **ctx, prop_ctx *reuse, void *backend, u32 bootmode, void *metactx,
                   void *sctx, void *sclsctx, krgctx *kctx);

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


#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

/* The handle's KRGRAW trace component, or the one looked up by name. */
u64 proprut_raw_comp(const proprhandle *handle);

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

/* The one scoped lock over the thread services' three primitives: a
 * reader/writer lock taken shared or exclusive, or a mutex.  A NULL lock
 * object takes nothing (a lock that was never created).  A failed take is
 * not held and is not released; result() tells the take's code. */
class u_scoped_lock {
 public:
  u_scoped_lock() = default;
  u_scoped_lock(void *sctx, sltsrw *rw, bool exclusive) { acquire(sctx, rw, exclusive); }
  u_scoped_lock(void *sctx, sltsmx *mx) { acquire(sctx, mx); }
  ~u_scoped_lock() { release(); }
  u_scoped_lock(const u_scoped_lock &) = delete;
  u_scoped_lock &operator=(const u_scoped_lock &) = delete;

  /* Takes the lock when none is held yet. */
  void acquire(void *sctx, sltsrw *rw, bool exclusive) {
    if (rw == nullptr || held()) return;
    sctx_ = sctx;
    rc_ = exclusive ? SltsPrWrite(sctx, rw) : SltsPrRead(sctx, rw);
    if (rc_ == 0) rw_ = rw;
  }
  void acquire(void *sctx, sltsmx *mx) {
    if (mx == nullptr || held()) return;
    sctx_ = sctx;
    rc_ = sltsmxg(sctx, mx);
    if (rc_ == 0) mx_ = mx;
  }
  bool held() const { return rw_ != nullptr || mx_ != nullptr; }
  int result() const { return rc_; }

 private:
  void release() {
    if (rw_) SltsPrUnlock(sctx_, rw_);
    if (mx_) sltsmxr(sctx_, mx_);
    rw_ = nullptr;
    mx_ = nullptr;
  }
  void *sctx_ = nullptr;
  sltsrw *rw_ = nullptr;
  sltsmx *mx_ = nullptr;
  int rc_ = 0;
};

#endif /* __cplusplus */

#endif /* KRG_STORE_BASE_H */
