/* Registry operations: the exported interface, the back-end context and
 * handle, store creation and opening, key and value operations, batches and
 * trace dumps. */
#ifndef KRG_REGISTRY_H
#define KRG_REGISTRY_H

#include "store/base/trace_fmt.h"
#include "store/store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Exported interface and dispatch ===================================== */

/* Records a failed export of the caching mode for the caller; a storage
 * failure (PROPR_ERR_STORAGE) ends the process after marking the registry context invalid. */
void proprseterror(prop_ctx *ctx, u32 code);
/* Registry kind of a registry context: PROPR_KIND_HRG or PROPR_KIND_KRG (also
 * for NULL). */
u32 propr_kind(const krgctx *kctx);
#define PROPR_RAW_COMP_NAME "KRGRAW"

/* ==== Back-end context and handle ========================================== */

u32 proprinit(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 bootmode,
              krgctx *kctx, void *arg);
/* refresh 0: open; 1: re-read into an open handle. */
u32 ibctx(proprhandle *handle, u32 refresh);
u32 proprir(prop_ctx *ctx);
u32 proprterminate(prop_ctx *ctx, u32 flags);
u32 proprut_compreg(proprhandle *handle);
/* 0 when a boot block image describes a layout this back end can use: a
 * bitmap count of 1 to PROPR_MAX_FCL and the area offsets that count gives;
 * else PROPR_ERR_INVALID_FORMAT. */
u32 proprut_check_layout(const u8 *bootbuf);
/* After the locations were opened again, which sizes the handle by its
 * smallest location: the store's own page count, read back from the boot
 * block (a count of 0 leaves the locations' size). */
u32 proprut_reload_numpage(proprhandle *handle);

/* ==== Store creation ======================================================= */

u32 propriniconfig(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec, void *metactx,
                   krgctx *kctx, u32 bootmode, u32 *krgid);
u32 proprinitb(proprhandle *handle, u32 *krgid);
u32 proprinits(proprhandle *handle);
u32 proprinitf(proprhandle *handle);
u32 proprinitl(proprhandle *handle);
u32 proprinitd(proprhandle *handle);
u32 proprinicreateroot(proprhandle *handle, sec_attr *sec, void *metactx);

/* ==== Key operations ======================================================= */

u32 propropen(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags);
u32 proprcls(prop_ctx *ctx, prop_key *key);
u32 proprcreate(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec, prop_key **key,
                u32 *disposition, u32 flags);
u32 proprcreate_nested(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                       prop_key **key, u32 *disposition, u32 flags);
u32 proprdkey(prop_ctx *ctx, prop_key *key, u32 recursive, u32 flags);
u32 proprmvkey(prop_ctx *ctx, prop_key *src, prop_key *new_parent, const char *new_name,
               prop_key *existing, prop_key **key, u32 flags);
u32 proprsetval(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size, u32 flags);
u32 proprsetval_nested(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size,
                       u32 flags);
u32 prdval(prop_ctx *ctx, prop_key *key, u32 flags);
u32 proprgval(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size, u32 flags);
u32 prenumsubkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length, u32 *count, u32 flags);
u32 proprcnskey(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec, prop_key **key,
                u32 *disposition, u32 type, const void *value, u32 size, u32 flags);
u32 proprgsec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags);
u32 proprssec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags);
u32 proprbatchexec(prop_ctx *ctx, prop_batch *batch, u32 flags);
/* The set-value body: `single` 1 for a stand-alone set-value (own log, key
 * check, commit), 0 inside an operation the caller began and commits. */
u32 proprsetvali(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size, u32 single,
                 u32 flags);
/* Clears the value of a node read into `image` (page `page`) and releases its
 * value pages; write 1 also writes the node back.  PROPR_SUCCESS,
 * PROPR_VALUE_EMPTY (no value) or PROPR_ERR_STORAGE. */
u32 prdvali(proprhandle *handle, tnode *node, u32 page, u8 image[4096], u32 write, u32 flags);
/* Appends the names of the directory at `start` of `page` to `out` at `off`;
 * PROPR_ERR_STORAGE for a directory that does not fit its page. */
u32 proprest(prop_ctx *ctx, const u8 page[4096], u32 start, char *out, u32 off, u32 *length,
             u32 *count);
/* A key's security record from its node (`node`, or read at the descriptor's
 * page when NULL); PROPR_SUCCESS or PROPR_ERR_STORAGE. */
u32 proprgsec_tnode(proprhandle *handle, const propr_keydesc *desc, const tnode *node,
                    sec_attr *sec);
/* Value-page count of a value size; PROPR_ERR_STORAGE for a size no node
 * can hold. */
u32 propr_value_pages(proprhandle *handle, u32 size, u32 *count);
/* Developer flag of the context's registry context (0 without one). */
u32 propr_dev_flag(const prop_ctx *ctx);
/* Whether a rollback that fails gives its own code in place of the
 * operation's (each operation's failure paths say which). */
enum { PROPR_RB_KEEP = 0, PROPR_RB_REPLACE = 1 };
/* Undoes the open operation (a batch's included).  A replay that fails is
 * traced with `fail_fmt` (unless NULL); the result is `rc`, or with
 * PROPR_RB_REPLACE the replay's code when it failed. */
u32 propr_op_rollback(prop_ctx *ctx, u32 rc, u_fmt<u32> fail_fmt, u32 replace);
/* The developer recovery switch taken: rolls back as propr_op_rollback, then
 * traces `test_text` at `level`; the rollback's code. */
u32 propr_op_test_end(prop_ctx *ctx, const char *test_text, u_fmt<u32> fail_fmt, u32 level);
/* Commits unless in a batch; a failed commit is rolled back and its code
 * returned. */
u32 propr_op_commit(prop_ctx *ctx, u_fmt<u32> fail_fmt, u32 flags);
/* Ends a successful mutating step: propr_op_test_end at level 4 under the
 * developer switch KRG_RECOVER=TRUE, else propr_op_commit. */
u32 propr_op_finish(prop_ctx *ctx, u32 flags, const char *test_text, u_fmt<u32> fail_fmt);
/* Trace texts of an operation's entry checks: no or no valid context, a
 * context without back end, no or no valid key handle (NULL: the operation
 * checks its handles itself), a handle without descriptor. */
typedef struct propr_op_text {
  const char *null_ctx;
  const char *null_backend;
  const char *null_key;
  const char *null_keydesc;
} propr_op_text;
/* PROPR_SUCCESS for a valid context; else PROPR_ERR_NULL_CTX after tracing
 * `text`. */
u32 propr_check_ctx(const prop_ctx *ctx, const char *text);
/* The context's back-end handle, or NULL after tracing `text`. */
proprhandle *propr_backend(const prop_ctx *ctx, const char *text);
/* 0 for a valid key handle with a descriptor (not looked at when `desc_text`
 * is NULL); else PROPR_ERR_BAD_KEYHANDLE after tracing the text. */
u32 propr_check_handle(proprhandle *handle, const prop_key *key, const char *null_text,
                       const char *desc_text);
/* Begins the undo log of operation `opid` unless in a batch; PROPR_SUCCESS, or
 * PROPR_ERR_STORAGE after
 * tracing `text`. */
u32 propr_op_begin(proprhandle *handle, u32 opid, const char *text, u32 flags);

/* ==== Key check and key names ============================================= */

/* Trace texts of one operation's key check (printf formats): mismatch takes
 * (name, cached page, handle page, code), missing (name, code), use_handle
 * (name, handle page). */
typedef struct propr_keychk_text {
  u_fmt<const char *, u32, u32, u32> mismatch;
  u_fmt<const char *, u32> missing;
  u_fmt<const char *, u32> use_handle;
} propr_keychk_text;
/* Compares a handle's node page with the page the key cache holds for its
 * name: 0 when they agree, or when the name is not cached in the caching
 * mode (the handle's page is used); PROPR_ERR_BAD_KEYHANDLE when cached at
 * another page; `missing` (PROPR_ERR_KEY_NOT_FOUND, or PROPR_ERR_BAD_KEYHANDLE for a
 * create's parent) when not cached otherwise; the cache's own failure
 * (PROPR_ERR_STORAGE, PROPR_ERR_NO_MEMORY) when the lookup could not be made.
 * `flags` are the operation's, handed to the cache lookup. */
u32 propr_check_key(proprhandle *handle, const prop_key *key, u32 missing,
                    const propr_keychk_text *text, u32 flags);
/* 0 when `name` has at least one component, none empty or over 255 bytes,
 * at most PROPRCH_HASHTABLE_MAX (128) of them and at most 1023 bytes in all;
 * else PROPR_ERR_BAD_ARG. */
u32 propr_check_keyname(const char *name);
/* PROPR_SUCCESS when `name` is exactly one component of 1 to 255 bytes;
 * else PROPR_ERR_BAD_ARG. */
u32 propr_check_keycomp(const char *name);
/* Allocates a handle named by a copy of `key_name` around a copy of `desc`
 * whose component buffer holds `comp_size` bytes; the caller fills the rest
 * and writes the tag last.  PROPR_ERR_NO_MEMORY after tracing texts[k] for the allocation
 * that failed (0 descriptor, 1 component, 2 handle, 3 name). */
u32 propr_key_alloc(proprhandle *handle, void *metactx, const char *key_name,
                    const propr_keydesc *desc, u32 comp_size, const char *const texts[4],
                    prop_key **out);
/* Releases a handle with its name and descriptor (any of them may be NULL). */
void propr_key_free(void *metactx, prop_key *key);
#ifdef __cplusplus
/* Holds the context lock for one operation unless its batch holds it. */
struct propr_ctx_guard {
  u_scoped_lock lock;
  propr_ctx_guard() = default;
  propr_ctx_guard(prop_ctx *ctx, u32 flags, bool write) { take(ctx, flags, write); }
  void take(prop_ctx *ctx, u32 flags, bool write) {
    if (!(flags & PROPR_FLAG_IN_BATCH)) lock.acquire(ctx->prop_sctx, &ctx->prop_rwlock, write);
  }
};/* An operation's entry: the context check, the context lock (none with
 * PROPR_FLAG_IN_BATCH in `lock_flags`, the write lock with
 * PROPR_FLAG_WRITE_LOCK) held in `lock`, the back end, and the key handle
 * check unless text->null_key is NULL.  0 with *handle set, or the failed
 * check's code after its trace. */
u32 propr_op_enter(prop_ctx *ctx, const prop_key *key, const propr_op_text *text,
                   propr_ctx_guard *lock, proprhandle **handle, u32 lock_flags);
#endif
#ifdef __cplusplus
/* A walk of a key's subtree as the store holds it: depth first, a key before
 * its subkeys, the node's own directory before its slotted pages.  Each node
 * is read (TNODE header required unless the flags bypass it) and its
 * directory checked before the step sees it; a page met twice, past the
 * page count or deeper than PROPR_WALK_MAX_DEPTH gives PROPR_ERR_STORAGE, as
 * does an unreadable node or slotted page. */
#define PROPR_WALK_MAX_DEPTH 512u
#define PROPR_WALK_NO_PARENT 0xFFFFFFFFu
struct propr_subtree_step {
  /* Once per node, before its subkeys; non-zero ends the walk with it. */
  virtual u32 node(proprhandle *handle, u32 page, tnode *node, u8 *image) = 0;
  /* A subkey's entry (name bytes without NUL), before its node is read. */
  virtual void entry(proprhandle *handle, const u8 *name, u32 len, u32 child) {}
  /* After the subkeys listed in slotted page `page`. */
  virtual u32 slotted_done(proprhandle *handle, u32 page) { return PROPR_SUCCESS; }
  /* After everything below node `page`. */
  virtual u32 node_done(proprhandle *handle, u32 page) { return PROPR_SUCCESS; }

 protected:
  ~propr_subtree_step() = default;
};
/* Trace lines of a walk's failures (printf formats): node_read takes (page,
 * code), slotted_read, same_page (a subkey naming its parent's page) and
 * bad_page take (page); no_memory and no_memory_slotted (the subkey came from
 * a slotted page) are plain text.  When a walk fails, every level the failure
 * passes on its way out, innermost first, traces unwind_tnode or
 * unwind_slotted (name, page) of the subkey it was entering, when given. */
struct propr_walk_text {
  u_fmt<u32, u32> node_read;
  u_fmt<u32> slotted_read;
  u_fmt<u32> same_page;
  u_fmt<u32> bad_page;
  const char *no_memory;
  const char *no_memory_slotted;
  u_fmt<const char *, u32> unwind_tnode;
  u_fmt<const char *, u32> unwind_slotted;
};
/* Walks the subtree whose top node is `page`, bookkeeping from `metactx`;
 * the first non-zero result of a step or of the walk itself. */
u32 propr_walk_subtree(void *metactx, proprhandle *handle, u32 page, propr_subtree_step *step,
                       const propr_walk_text &text, u32 flags);
#endif
/* Releases the pages of the key whose node is `page` (its values, its whole
 * subtree, its slotted pages, the node itself); writes no page. */
u32 prdkrec(prop_ctx *ctx, proprhandle *handle, u32 page, propr_keydesc *desc, u32 flags);

/* ==== Trace dumps ========================================================== */

u32 proprdc(prop_ctx *ctx);
u32 proprdc_proprhandle(prop_ctx *ctx, proprhandle *handle);
u32 proprdc_propr_log(prop_ctx *ctx, propr_log *log);
u32 proprdc_propr_fcl(prop_ctx *ctx, propr_fcl *fcl);
u32 proprdc_propr_hdr(prop_ctx *ctx, propr_hdr *hdr);
/* Print callback of the hex dumps. */
int proprdc_print(u64 comp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* KRG_REGISTRY_H */
