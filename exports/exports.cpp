// The 39 exported functions: each checks its context, picks the operation for
// the context's boot mode and, in the caching mode, records a failure for the
// caller.  They hold no lock and no state of their own.
#include <cstring>

#include "admin/admin.h"
#include "diskgroup/proprdgm.h"
#include "format92/format92.h"
#include "registry/registry.h"

// C linkage keeps the exported names unmangled, so C callers can link to them. It also means two
// exports cannot share a name with different parameter lists.
#define PROP_API extern "C" PROP_EXPORT

namespace {

// The shift is defined only for modes 0 to 31. The sets below pass small constants, and a mode
// that comes from a caller goes through serves instead, which checks the range first.
constexpr u32 bit(u32 mode) {
  return 1u << mode;
}
// Sets of boot modes an export serves.
constexpr u32 kAllCurrent = bit(0) | bit(1) | bit(2) | bit(4) | bit(8);
// Modes 0, 1 and 4 give 1 + 2 + 16 = 19. Modes 2 and 8 are in kAllCurrent but not here, so a
// context in either can read keys but gets PROPR_ERR_BOOTMODE from the exports that change them.
constexpr u32 kWritable = bit(0) | bit(1) | bit(4);
// Modes 5 and 6 go to the propr9 functions. They share no bit with kAllCurrent, so the order in
// which an export tests the two sets does not matter.
constexpr u32 kV92 = bit(5) | bit(6);
constexpr u32 kCachingOnly = bit(1);
// This is kAllCurrent without mode 1, so the raw block exports refuse a caching context.
// kBlockWrite narrows it further to modes 0 and 4.
constexpr u32 kBlockRead = bit(0) | bit(2) | bit(4) | bit(8);
constexpr u32 kBlockWrite = bit(0) | bit(4);

// The range test must come first, because shifting a 32-bit value by 32 or more is undefined and
// the mode may be any number a caller passed. With kWritable (19), mode 4 gives 19 >> 4 = 1 and is
// served, while mode 2 gives 19 >> 2 = 4, whose low bit is 0, and is refused.
bool serves(u32 modes, u32 mode) {
  return mode < 32 && ((modes >> mode) & 1u) != 0;
}

// Traces the operation's name and hands back the code, so an export can refuse a null context in
// one return statement. Nothing goes to an error record, since that is reached through the
// context.
u32 null_ctx(const char *op) {
  clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "propr_%s: NULL context passed", op);
  return PROPR_ERR_NULL_CTX;
}

// Caching mode: every failure goes to the caller's error record.
u32 recorded(prop_ctx *ctx, u32 rc) {
  // The code comes back unchanged, so an export can wrap its call in a single return. The context
  // is read after the operation has run, so it must be non-null and still exist then. A
  // PROPR_ERR_STORAGE result takes proprseterror past its early return, on to the exit call.
  if (rc != 0 && ctx->prop_boot_mode == prkrg_caching_level) proprseterror(ctx, rc);
  return rc;
}

// An unchecked cast: the result is null when the context has no backend handle, and the caller
// must know that the context belongs to the current engine. prop_get_dev therefore passes null for
// a 9.2 context instead of casting.
proprhandle *handle_of(prop_ctx *ctx) {
  return static_cast<proprhandle *>(ctx->propb_ctx);
}

// Alert numbers are relative to a base held in the registry context. Without one the default base
// applies, so setup can raise its alerts even when the caller passed no registry context.
void raise_alert(krgctx *kctx, u32 rel, int arg) {
  const u32 base = kctx ? kctx->krgctx_alert_base : u32(PROPR_ALERT_BASE_DEFAULT);
  clsd_alertprintft(base + rel, "%d", arg);
}

// The store reaches disk-group locations through the adapter, which sits above it: it is
// given the adapter's record here, at library start, before any export runs.
[[maybe_unused]] const bool dgm_kind_given = (ut_give_kind(PROPR_STORAGE_DGM, &proprdgm_kind), true);

}  // namespace

// Accepts a null context or one without a registry context: the trace is still written and only
// the steps that need the missing part are skipped. A storage error still reaches the exit call in
// both cases.
extern "C" void proprseterror(prop_ctx *ctx, u32 code) {
  proprhandle *h = ctx ? handle_of(ctx) : nullptr;
  krgctx *kctx = ctx ? ctx->prop_ctx_krgctx : nullptr;
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "proprseterror: Error in propr* function [%d]", (int)code);
  // Without a registry context there is no caller's record to fill.
  if (kctx) u_set_krg_error(kctx, kctx->krgctx_main_tid, code, nullptr, 0);
  // Other codes are only traced and recorded. A storage error goes on to dump the context, mark it
  // invalid, flush and exit.
  if (code != PROPR_ERR_STORAGE) return;
  clsdprft(comp, 0,
           "proprseterror: Error in accessing physical storage [%d] Marking context invalid.",
           (int)code);
  // The result is ignored on purpose of order: the dump is only diagnostic, and prop_dump_ctx
  // copes with a null context itself, so the steps after it run whatever it returns.
  prop_dump_ctx(ctx);
  if (kctx) {
    clsdprft(kctx->krgctx_compid, 0, "prkrg_ctx_set_invalid_no_abort: ctx set to invalid");
    // The state is changed under the registry context's own mutex, so threads that take the same
    // mutex do not see the change halfway through their work. The mutex must not already be held
    // by this thread when an error is reported.
    sltsmxg(kctx->krgctx_sctx, &kctx->krgctx_mutex);
    kctx->krgctx_state = 11;
    sltsmxr(kctx->krgctx_sctx, &kctx->krgctx_mutex);
  }
  // The flushes come before the exit call so that the lines traced above are handed on first.
  clsdfflush(1);
  clsdfflush(2);
  clsdfflush(3);
  scls_exit_fast(1, 0);
}

/* ---- Lifecycle ----------------------------------------------------------- */

PROP_API u32 prop_setup(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec, void *metactx,
                        krgctx *kctx, u32 bootmode, u32 *krgid) {
  // The caching mode reads the registry context throughout.
  if (bootmode == prkrg_caching_level && kctx == nullptr) return PROPR_ERR_NULL_ARG;
  if (bootmode == prkrg_v92_downgrade_level) {
    // A downgrade writes the cluster registry's 9.2 store and clears the
    // current one: never the node-local store.
    if (kctx && kctx->krgctx_kind == PROPR_KIND_HRG) return PROPR_ERR_NOT_CONFIGURED;
    // krgid is not passed on, so a downgrade leaves the caller's value as it was.
    const u32 rc = propr9iniconfig(ctx, sctx, sclsctx, sec, metactx, kctx, bootmode);
    // The alert is raised only once the store has been written; a failed setup returns its code
    // without one. The install and upgrade branch below follows the same rule with its own alert.
    if (rc == 0) raise_alert(kctx, PROPR_ALERT_DOWNGRADED, 1);
    return rc;
  }
  if (bootmode == prkrg_install_level || bootmode == prkrg_upgrade_level) {
    const u32 rc = propriniconfig(ctx, sctx, sclsctx, sec, metactx, kctx, bootmode, krgid);
    if (rc == 0) raise_alert(kctx, PROPR_ALERT_FORMATTED, 3);
    return rc;
  }
  // Setup is limited to downgrade, install and upgrade. Opening an existing store is the work of
  // prop_init.
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_init(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 bootmode,
                       krgctx *kctx, void *arg) {
  if (bootmode == prkrg_caching_level && kctx == nullptr) return PROPR_ERR_NULL_ARG;
  // Modes 0, 1, 2, 4 and 8 open the current format, and 5 and 6 the 9.2 format. Anything else,
  // such as 3, 7 or 40, falls through to PROPR_ERR_BOOTMODE.
  if (serves(kAllCurrent, bootmode))
    return proprinit(ctx, metactx, sctx, sclsctx, bootmode, kctx, arg);
  if (serves(kV92, bootmode)) {
    // The 9.2 engine does not receive the registry context. It is used here only to refuse a
    // node-local registry before anything is opened.
    if (kctx && kctx->krgctx_kind == PROPR_KIND_HRG) return PROPR_ERR_NOT_CONFIGURED;
    return propr9init(ctx, metactx, sctx, sclsctx, bootmode);
  }
  return PROPR_ERR_BOOTMODE;
}

// Unlike the other exports, a null context or handle gives PROPR_ERR_STORAGE here. The handle is
// checked before the mode, so a context without one gets that code in any mode.
PROP_API u32 prop_dump_ctx(prop_ctx *ctx) {
  const u64 comp = clsdgetcompid(PROPR_RAW_COMP_NAME);
  if (!ctx) {
    clsdprft(comp, 0, "propr_dump_ctx: backend_ctx is NULL");
    return PROPR_ERR_STORAGE;
  }
  if (!ctx->propb_ctx) {
    clsdprft(comp, 0, "propr_dump_ctx: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (serves(kAllCurrent, ctx->prop_boot_mode)) return proprdc(ctx);
  // A 9.2 context is traced but still ends in PROPR_ERR_BOOTMODE. Other unserved modes get the
  // same code without a trace line.
  if (serves(kV92, ctx->prop_boot_mode))
    clsdprft(comp, 0, "propr_dump_ctx: backend_ctx->prop_boot_mode (%d) is not supported",
             (int)ctx->prop_boot_mode);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_terminate(prop_ctx *ctx, u32 flags) {
  if (!ctx) return null_ctx("terminate");
  // The result is returned directly, because recorded would read the context again after it has
  // been terminated.
  if (serves(kAllCurrent, ctx->prop_boot_mode)) return proprterminate(ctx, flags);
  if (serves(kV92, ctx->prop_boot_mode)) return propr9terminate(ctx);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_init_reboot(prop_ctx *ctx) {
  if (!ctx) return null_ctx("init_reboot");
  if (serves(kAllCurrent, ctx->prop_boot_mode)) return proprir(ctx);
  // Nothing is done for a 9.2 context, and that counts as success, so a caller can run this step
  // in either format.
  if (serves(kV92, ctx->prop_boot_mode)) return 0;
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_reinit(prop_ctx *ctx, void *cachectx) {
  if (!ctx) return null_ctx("reinit");
  if (!serves(kCachingOnly, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  proprhandle *h = handle_of(ctx);
  if (!h) return PROPR_ERR_NULL_CTX;
  // The locations are closed before the buffers are freed and the cache context is swapped, and
  // all of that comes before the reopen. A caller must not run other operations on this context
  // meanwhile, as no lock is taken here.
  propriocl(h);
  u_freem(h->metactx, h->bootbuf);
  u_freem(h->metactx, h->superbuf);
  // Cleared at once so that neither the reopen nor a later close finds a pointer to freed memory
  // if a step below fails.
  h->bootbuf = nullptr;
  h->superbuf = nullptr;
  h->proprhandle_cachectx = static_cast<proathcscctx *>(cachectx);
  u32 rc = proprioo(h, 1, 1, PROPR_FLAG_CHECK_PREV_IDS | PROPR_FLAG_DGM_CACHE | PROPR_KIND_KRG);
  // Each step runs only if the one before it succeeded, so the first failure is the code returned.
  // By then the old buffers are gone and the new cache context is in place; nothing is rolled
  // back.
  if (rc == 0) rc = propriupdategrppridata(h);
  if (rc == 0) rc = proprut_reload_numpage(h);
  return recorded(ctx, rc);
}

/* ---- Keys, values, security, batches ------------------------------------- */

PROP_API u32 prop_open(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags) {
  if (!ctx) return null_ctx("open");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kAllCurrent, m)) return recorded(ctx, propropen(ctx, key_name, key, flags));
  // Results from the 9.2 engine skip recorded, which acts only in the caching mode, and that is
  // not one of the 9.2 modes.
  if (serves(kV92, m)) return propr9open(ctx, key_name, key, flags);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_create_key(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr sec,
                             prop_key **key, u32 *disposition) {
  if (!ctx) return null_ctx("create_key");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kWritable, m))
    return recorded(ctx, proprcreate(ctx, parent, subkey, &sec, key, disposition, 0));
  if (serves(kV92, m)) return propr9create_key(ctx, parent, subkey, &sec, key, disposition);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_delete_key(prop_ctx *ctx, prop_key *key, u32 recursive) {
  if (!ctx) return null_ctx("delete_key");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kWritable, m)) return recorded(ctx, proprdkey(ctx, key, recursive, 0));
  if (serves(kV92, m)) return propr9dkey(ctx, key, recursive);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_move_key(prop_ctx *ctx, prop_key *src, prop_key *new_parent, const char *new_name,
                           prop_key *existing, prop_key **key, u32 flags) {
  if (!ctx) return null_ctx("move_key");
  // There is no 9.2 branch, so modes 5 and 6 are refused here although they can create and delete
  // keys.
  if (!serves(kWritable, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  // A caller cannot claim to hold the batch's lock.
  return recorded(
      ctx, proprmvkey(ctx, src, new_parent, new_name, existing, key, flags & ~PROPR_FLAG_IN_BATCH));
}

PROP_API u32 prop_delete_value(prop_ctx *ctx, prop_key *key) {
  if (!ctx) return null_ctx("delete_value");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kWritable, m)) return recorded(ctx, prdval(ctx, key, 0));
  if (serves(kV92, m)) return propr9dval(ctx, key);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_enum_subkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length, u32 *count) {
  if (!ctx) return null_ctx("enum_subkey");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kAllCurrent, m)) return recorded(ctx, prenumsubkey(ctx, key, names, length, count, 0));
  if (serves(kV92, m)) return propr9enumsubkey(ctx, key, names, length, count);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_set_value(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size) {
  if (!ctx) return null_ctx("set_value");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kWritable, m)) return recorded(ctx, proprsetval(ctx, key, type, value, size, 0));
  if (serves(kV92, m)) return propr9setval(ctx, key, type, value, size);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_get_value(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size,
                            u32 flags) {
  if (!ctx) return null_ctx("get_value");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kAllCurrent, m)) return recorded(ctx, proprgval(ctx, key, type, buffer, size, flags));
  // The caller's flags are dropped for a 9.2 store, whose read takes none.
  if (serves(kV92, m)) return propr9gval(ctx, key, type, buffer, size);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_create_n_set_key(prop_ctx *ctx, prop_key *parent, const char *subkey,
                                   sec_attr sec, prop_key **key, u32 *disposition, u32 type,
                                   const void *value, u32 size) {
  if (!ctx) return null_ctx("create_n_set_key");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kWritable, m))
    return recorded(ctx,
                    proprcnskey(ctx, parent, subkey, &sec, key, disposition, type, value, size, 0));
  if (serves(kV92, m))
    return propr9cnskey(ctx, parent, subkey, &sec, key, disposition, type, value, size);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_get_security(prop_ctx *ctx, prop_key *key, sec_attr *sec) {
  if (!ctx) return null_ctx("get_security");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kAllCurrent, m)) return recorded(ctx, proprgsec(ctx, key, sec, 0));
  if (serves(kV92, m)) return propr9gsec(ctx, key, sec);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_set_security(prop_ctx *ctx, prop_key *key, sec_attr *sec) {
  if (!ctx) return null_ctx("set_security");
  const u32 m = ctx->prop_boot_mode;
  if (serves(kWritable, m)) return recorded(ctx, proprssec(ctx, key, sec, 0));
  if (serves(kV92, m)) return propr9ssec(ctx, key, sec);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_close(prop_ctx *ctx, prop_key *key) {
  if (!ctx) return null_ctx("close");
  const u32 m = ctx->prop_boot_mode;
  // Closing is served in every mode that prop_open serves, so a key opened in mode 2 or 8 can also
  // be closed.
  if (serves(kAllCurrent, m)) return recorded(ctx, proprcls(ctx, key));
  if (serves(kV92, m)) return propr9cls(ctx, key);
  return PROPR_ERR_BOOTMODE;
}

PROP_API u32 prop_batch_execute(prop_ctx *ctx, prop_batch *batch, u32 flags) {
  if (!ctx) return null_ctx("batch_execute");
  if (!serves(kWritable, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  // The flag is forced on here and stripped from the caller's flags in prop_move_key and the block
  // exports. A batch therefore carries it whatever the caller passed.
  return recorded(ctx, proprbatchexec(ctx, batch, flags | PROPR_FLAG_IN_BATCH));
}

/* ---- Administration ------------------------------------------------------ */

PROP_API u32 prop_get_id(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count) {
  if (!ctx) return null_ctx("get_id");
  if (!serves(kAllCurrent, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, prgid(ctx, krgid, devids, count));
}

PROP_API u32 prop_recover(prop_ctx *ctx) {
  if (!ctx) return null_ctx("recover");
  if (!serves(kWritable, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, proprrecover(ctx, 0));
}

PROP_API u32 prop_recover_numpage(prop_ctx *ctx) {
  if (!ctx) return null_ctx("recover_numpage");
  if (!serves(kCachingOnly, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, rrecovernumpage(ctx));
}

PROP_API u32 prop_check_perm_recurse(prop_ctx *ctx, secctx *sec, prop_key *key, u32 level) {
  if (!ctx) return null_ctx("check_erm_recurse");
  if (!serves(kAllCurrent, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, prcpr(ctx, sec, key, level));
}

PROP_API u32 prop_get_status(prop_ctx *ctx, propr_status *status, u32 flags) {
  if (!ctx) return null_ctx("get_status");
  if (!serves(kAllCurrent, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, proprgst(ctx, status, flags));
}

PROP_API u32 prop_bkup(prop_ctx *ctx, const char *path) {
  if (!ctx) return null_ctx("bkup");
  if (!serves(kAllCurrent, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, rbkp(ctx, path));
}

PROP_API u32 prop_recover_media(void *metactx, const char *path, u32 flags) {
  // No context is taken, so there is no boot mode to check and no error record to fill: the return
  // code is all the caller gets. The configuration and storage-check exports below work the same
  // way.
  return phy_rec(metactx, path, flags);
}

PROP_API u32 prop_get_conf(void *metactx, u32 *count, propr_conf *conf, u32 *local_only, char *home,
                           char *errbuf, u64 *errbuf_sz, u32 flags) {
  return proprgconf(metactx, count, conf, local_only, home, errbuf, errbuf_sz, flags);
}

PROP_API u32 prop_check_storage(void *unused, u64 compid, const char *location, char *errbuf,
                                u32 *errbuf_sz, u32 flags) {
  return proprstcheckstoarge(unused, compid, location, errbuf, errbuf_sz, flags);
}

PROP_API u32 prop_overwrite_conf(void *metactx) {
  return proprcow(metactx);
}

PROP_API u32 prop_repair_conf(void *metactx, u32 slot, const char *location, u32 flags) {
  return proprrep(metactx, slot, location, flags);
}

PROP_API u32 prop_get_dev(prop_ctx *ctx, u32 *devids, char *errbuf, u64 *errbuf_sz, u32 flags) {
  const u64 comp = clsdgetcompid(PROPR_RAW_COMP_NAME);
  if (!devids) {
    clsdprft(comp, 0, "propr_get_dev: NULL dev passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (!errbuf) {
    clsdprft(comp, 0, "propr_get_dev: NULL errorbuf passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (!errbuf_sz) {
    clsdprft(comp, 0, "propr_get_dev: NULL errorbuf_sz passed");
    return PROPR_ERR_NULL_ARG;
  }
  // The context is optional. Without one, or with a 9.2 one, the lookup runs with a null handle.
  // The argument checks above come first, so a null output pointer is refused whatever the
  // context.
  proprhandle *h = (ctx && !serves(kV92, ctx->prop_boot_mode)) ? handle_of(ctx) : nullptr;
  return proprdev_get(h, devids, errbuf, errbuf_sz, flags);
}

PROP_API u32 prop_compare_dev(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags) {
  const u64 comp = clsdgetcompid(PROPR_RAW_COMP_NAME);
  if (!dev1) {
    clsdprft(comp, 0, "propr_compare_dev: NULL dev1 passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (!dev2) return PROPR_ERR_NULL_ARG;
  if (!errbuf) {
    clsdprft(comp, 0, "propr_compare_dev: NULL errorbuf passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (!errbuf_sz) {
    clsdprft(comp, 0, "propr_compare_dev: NULL errorbuf_sz passed");
    return PROPR_ERR_NULL_ARG;
  }
  return proprdev_compare(dev1, dev2, errbuf, errbuf_sz, flags);
}

PROP_API u32 prop_replace_dev(prop_ctx *ctx, u32 slot, const char *location, u32 master) {
  if (!ctx) return null_ctx("replace_dev");
  if (!serves(kCachingOnly, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  // The two refusal codes are returned before recorded is reached, so the caller's error record
  // stays untouched for them. Other failures are recorded, and PROPR_ERR_STORAGE then leads to the
  // exit call.
  const u32 rc = dev_replace(ctx, slot, location, master);
  // A refused new location is the caller's mistake, not a failure to record.
  if (rc == PROPR_ERR_BAD_ARG || rc == PROPR_ERR_NO_SPACE) return rc;
  return recorded(ctx, rc);
}

PROP_API u32 prop_check_dev(prop_ctx *ctx, u32 slot, const char *location) {
  if (!ctx) return null_ctx("check_dev");
  if (!serves(kCachingOnly, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  // The result is returned without being recorded, so a failed check does not touch the error
  // record or reach the exit call in proprseterror, even though this export runs only in the
  // caching mode.
  return proprdev_check(ctx, slot, location);
}

PROP_API u32 prop_get_block(prop_ctx *ctx, void *blockref, u32 location, void *buffer, u32 *size,
                            u32 *blockno, u32 flags) {
  if (!ctx) return null_ctx("get_block");
  if (!serves(kBlockRead, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  // The batch flag is cleared for the same reason as in prop_move_key. recorded is not needed, as
  // kBlockRead leaves out the caching mode.
  return prgblock(ctx, blockref, location, buffer, size, blockno, flags & ~PROPR_FLAG_IN_BATCH);
}

PROP_API u32 prop_interpret_block(prop_ctx *ctx, u32 blockno, const void *page, char *out,
                                  u32 *insize, u32 *outsize, u32 flags) {
  if (!ctx) return null_ctx("interpret_block");
  if (!serves(kBlockRead, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return priblock(ctx, blockno, page, out, insize, outsize, flags & ~PROPR_FLAG_IN_BATCH);
}

PROP_API u32 prop_set_block(prop_ctx *ctx, void *blockref, u32 location, const void *buffer,
                            u32 *size, u32 flags) {
  if (!ctx) return null_ctx("set_block");
  // Only modes 0 and 4 may write raw blocks; modes 2 and 8 can read and interpret them but are
  // refused here.
  if (!serves(kBlockWrite, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return prsblock(ctx, blockref, location, buffer, size, flags & ~PROPR_FLAG_IN_BATCH);
}

PROP_API u32 prop_get_state(prop_ctx *ctx, u32 *state, u32 flags) {
  // A null context gives the usual code but no trace line, as null_ctx is not called.
  // prop_set_state does the same.
  if (!ctx) return PROPR_ERR_NULL_CTX;
  if (!serves(kAllCurrent, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, proprgstate(ctx, state, flags));
}

PROP_API u32 prop_set_state(prop_ctx *ctx, u32 state, u32 flags) {
  if (!ctx) return PROPR_ERR_NULL_CTX;
  if (!serves(kAllCurrent, ctx->prop_boot_mode)) return PROPR_ERR_BOOTMODE;
  return recorded(ctx, proprsstate(ctx, state, flags));
}
