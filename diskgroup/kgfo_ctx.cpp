// The file-access context: its environment, pre-built handle, per-thread trace state, the
// control entry and the trace dump of a failed operation.
#include <string.h>

#include "kgfo_int.h"

namespace {

// Caller levels 0..7 to the library's; above 7 gives 0.
constexpr u32 kLevels[8] = {3, 1, 2, 2, 3, 3, 0, 4};

// Makes the calling thread's state block and hangs it on the context's key. The block comes from
// the heap of ctx->pctx, not from ctx->heap, and carries its own metactx and heap, because
// tsd_destructor is handed nothing but the block's pointer when it has to free it.
kgfoTsd *tsd_create(kgfoctx *ctx) {
  void *meta = lpmmetactx(ctx->pctx);
  void *heap = lmmtophp(meta);
  auto *t = static_cast<kgfoTsd *>(lmmmalloc(meta, heap, sizeof(kgfoTsd), 0, "kgfoTsd"));
  if (t == nullptr) return nullptr;
  memset(t, 0, sizeof *t);
  t->metactx = meta;
  t->heap = heap;
  if (sltskys(ctx->ts, &ctx->key, t) != 0) {
    KGF_PRINT(ctx->gp, "kgfoCreateCtx sltskys failed\n");
    // A block the key did not take could not be found again, so it is freed at once and the caller
    // gets NULL.
    lmmfree(meta, heap, t, 0);
    return nullptr;
  }
  return t;
}

void tsd_destructor(void *p) {
  auto *t = static_cast<kgfoTsd *>(p);
  if (t != nullptr) lmmfree(t->metactx, t->heap, t, 0);
}

void apply_level(kgfoctx *ctx, kgectx *gp) {
  if (gp != nullptr && kgediag(gp) != nullptr) kgfnSetTrace(gp, static_cast<dbgc *>(kgediag(gp)), ctx->level);
}

}  // namespace

// The result does not rise with the caller's number: 0 gives 3, 1 gives 1, 6 gives 0 and 7 gives
// 4. Levels may therefore be compared after the mapping, not before it.
u32 kgfoMapTraceLevel(u32 level) { return level < 8 ? kLevels[level] : 0; }

u32 kgfoMaxNameLen(void) { return KGFO_NAME_MAX; }

// Opens an environment first, then takes the context and its pre-built handle from that
// environment's own heap. ctx->gp is thus the same error context as the pre-built handle's, and
// kgfoFreeHandle tells that handle from the others by this equality. An error raised while the
// parts are put together ends in the one cleanup below the frame.
kgfoctx *kgfoCreateCtx(slos *rec, u32 caller, u32) {
  slosClear(rec);
  const u32 level = kgfoMapTraceLevel(caller);
  kgfphdl fp;
  if (!kgfpInitEnv(&fp, nullptr, nullptr, nullptr, nullptr, level)) {
    kgfoConnectError(rec, nullptr, "kgfoCrCtx01");
    return nullptr;
  }
  kgectx *gp = fp.conn.gctx;
  lpmctx *pctx = lpmprinit();
  kgfoctx *ctx = nullptr;
  const bool built = kge_frame(gp, [&] {
    kghds *heap = fp.conn.heap;
    ctx = static_cast<kgfoctx *>(kghalf(gp, heap, sizeof(kgfoctx), "kgfoctx"));
    auto *pre = static_cast<kgfohdl *>(kghalf(gp, heap, sizeof(kgfohdl), "kgfoalloc"));
    // The pointers are tested together before the first write through any of them; the raise
    // leaves the frame, so built becomes false.
    if (ctx == nullptr || pre == nullptr || pctx == nullptr) kgeasnmierr(gp, fp.conn.fac, "kgfoCrCtx03", 0);
    ctx->gp = gp;
    ctx->heap = heap;
    ctx->env = fp.conn.env;
    ctx->level = level;
    pre->ctx = ctx;
    // The handle's copy of fp is what kgfoDestroyCtx later ends the environment through.
    pre->fp = fp;
    ctx->prebuilt = pre;
    ctx->pctx = pctx;
    ctx->ts = sltsini();
    if (ctx->ts == nullptr || sltsmxi(ctx->ts, &ctx->slotmx) != 0)
      kgeasnmierr(gp, fp.conn.fac, "kgfoCrCtx04", 0);
    if (sltskyc(ctx->ts, &ctx->key, tsd_destructor) == 0) {
      ctx->key_ok = 1;
      sltstid tid;
      char text[128];
      if (sltstidinit(ctx->ts, &tid) == 0 && sltstgi(ctx->ts, &tid) == 0 &&
          sltstprint(ctx->ts, &tid, text, sizeof text) == 0)
        KGF_PRINT(gp, "kgfoCreateCtx tsd ctx=%p gp=%p tid=%s\n", static_cast<void *>(ctx),
                  static_cast<void *>(gp), text);
      else
        KGF_PRINT(gp, "kgfoCreateCtx sltstprint failed\n");
      // The result is not tested, since kgfoThreadSetup tries again for a thread without a block.
      // A context whose key could not be made is still handed out, with key_ok 0 and no per-thread
      // state.
      tsd_create(ctx);
    } else {
      KGF_PRINT(gp, "kgfoCreateCtx sltskyc failed\n");
    }
  });
  if (!built) {
    kgfoSignalError(rec, gp, 0, "kgfoCrCtx02");
    // The key and the thread context are read out of ctx, so they must go before kgfpTerm releases
    // the heap ctx lies in.
    if (ctx != nullptr && ctx->ts != nullptr) {
      if (ctx->key_ok) sltskydestroy(ctx->ts, &ctx->key);
      sltster(ctx->ts);
    }
    kgfpTerm(&fp);  // the environment goes with its heap and all in it
    if (pctx != nullptr) lpmprterm(pctx);
    return nullptr;
  }
  kgfoThreadSetup(ctx);
  return ctx;
}

kgfoctx *kgfoCreateCtxDefault(slos *rec) { return kgfoCreateCtx(rec, 0, 0); }

// Brings the calling thread's trace to ctx->level and makes its block if it has none. The block
// remembers the level last applied, so a second call at the same level does nothing, while a level
// changed through another thread is picked up at this thread's next call.
void kgfoThreadSetup(kgfoctx *ctx) {
  if (ctx == nullptr || !ctx->key_ok) return;
  void *v = nullptr;
  if (sltskyg(ctx->ts, &ctx->key, &v) != 0) return;
  auto *t = static_cast<kgfoTsd *>(v);
  if (t == nullptr && (t = tsd_create(ctx)) == nullptr) return;
  // The flag tells a block that was never applied from one applied at level 0, which is a valid
  // level and also what the zeroed block holds.
  if ((t->flags & KGFO_TSD_LEVEL) != 0 && t->level == ctx->level) return;
  apply_level(ctx, ctx->gp);
  t->flags |= KGFO_TSD_LEVEL;
  t->level = ctx->level;
}

u32 kgfoDestroyCtx(slos *rec, kgfoctx *ctx, u32) {
  slosClear(rec);
  if (ctx == nullptr) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoDesCx1", nullptr);
    return KGFO_ERR_OTHER;
  }
  kgectx *gp = ctx->gp;
  KGF_PRINT(gp, "kgfoDestroyCtx: ctx=%p conn=%p gp=%p\n", static_cast<void *>(ctx),
            ctx->prebuilt != nullptr ? static_cast<void *>(&ctx->prebuilt->fp.conn) : nullptr,
            static_cast<void *>(gp));
  sltsmxg(ctx->ts, &ctx->slotmx);
  kgfohdl *pre = ctx->prebuilt;
  sltsmxr(ctx->ts, &ctx->slotmx);
  // An empty slot means the pre-built handle is lent out, and the context lives in that handle's
  // environment. The call then fails before it has released anything.
  if (pre == nullptr) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoDesCx1", nullptr);
    return KGFO_ERR_OTHER;
  }
  KGF_PRINT(gp, "kgfoDestroyCtx destroying key\n");
  sltsctx *ts = ctx->ts;
  if (ctx->key_ok) {
    // The calling thread's block goes now; other threads' blocks went with them.
    void *v = nullptr;
    // The block was allocated from ctx->pctx, so it has to be freed before lpmprterm below.
    if (sltskyg(ts, &ctx->key, &v) == 0 && v != nullptr) {
      tsd_destructor(v);
      sltskys(ts, &ctx->key, nullptr);
    }
    sltskydestroy(ts, &ctx->key);
  }
  lpmctx *pctx = ctx->pctx;
  sltsmxd(ts, &ctx->slotmx);
  // A copy on the stack, as ts and pctx are: the pre-built handle and the context both lie in the
  // heap that kgfpTerm releases, so nothing may be read through them afterwards.
  kgfphdl fp = pre->fp;
  kgfpTerm(&fp);  // releases the heap, with the context and the pre-built handle in it
  sltster(ts);
  lpmprterm(pctx);
  return KGFO_SUCCESS;
}

u32 kgfoControl(slos *rec, kgfoctx *ctx, kgfohdl *hdl, u32 code, u32 *value) {
  if (ctx == nullptr) {
    slosClear(rec);
    kgfo_fail(rec, KGFO_ERR_BADARG, "kgfoCtl2", nullptr);
    return KGFO_ERR_BADARG;
  }
  kgectx *gp = ctx->gp;
  KGF_TRC(gp, 3, "control hdl=%p ctl=%d value ptr=%p\n", static_cast<void *>(hdl), code,
          static_cast<void *>(value));
  slosClear(rec);
  const bool done = kge_frame(gp, [&] {
    switch (code) {
      case KGFO_CTL_CACHE_ON:
      case KGFO_CTL_CACHE_OFF:
        // Codes 1 and 2 work on a handle: only one of this context's is used.
        if (!kgfoVerifyHandle(rec, ctx, hdl, "kgfoCtl5")) return;
        if (code == KGFO_CTL_CACHE_OFF) {
          kgfpCacheTerm(&hdl->fp);
          return;
        }
        {
          // The value counts units of 64 slots: 1 gives 64 and 100 gives 6400, while 0, 101 or a
          // NULL pointer gives 0 and is refused. A handle with block size 0, or one larger than
          // KGFP_SLICE, leaves per at 0 and is refused too.
          const u32 per = hdl->blksz != 0 ? KGFP_SLICE / hdl->blksz : 0;
          const u32 slots = value != nullptr && *value >= 1 && *value <= 100 ? *value * 64 : 0;
          if (slots == 0 || per == 0) {
            kgfo_fail(rec, KGFO_ERR_BADARG, "kgfoCtl4", nullptr);
            return;
          }
          // The cache is built in the handle's environment: what it raises lands there.
          bool made = false;
          const bool called = kgfo_call(rec, hdl->fp.conn.gctx, "kgfoCtl1", [&] {
            made = kgfpCacheInit(&hdl->fp, slots, per) != 0;
            return true;
          });
          if (called && !made) kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoCtl3", nullptr);
        }
        return;
      case KGFO_CTL_TRACE:
        if (value == nullptr) {
          kgfo_fail(rec, KGFO_ERR_BADARG, "kgfoCtl4", nullptr);
          return;
        }
        // The level is kept in the context as well as set in gp: environments of later handles
        // start with it, and other threads compare their block against it.
        ctx->level = kgfoMapTraceLevel(*value);
        kgesettrclvl(gp, ctx->level);
        kgfoThreadSetup(ctx);
        if (hdl != nullptr && hdl->fp.conn.gctx != nullptr) kgesettrclvl(hdl->fp.conn.gctx, ctx->level);
        return;
      default:
        kgfo_fail(rec, KGFO_ERR_BADARG, "kgfoCtl2", nullptr);
    }
  });
  if (!done) {
    kgfo_kge2slos(rec, gp, 0, "kgfoCtl1", KGFO_ERR_OTHER);
    kgeres_where(gp, "kgfoCtl1");
  }
  const bool ok = rec == nullptr || rec->code == 0;
  KGFO_DUMP(gp, ok, rec);
  return ok ? u32{KGFO_SUCCESS} : rec->code;
}

void kgfoTraceDumpOnError(kgectx *gp, u32 ok, const slos *rec, const char *file, u32 line) {
  if (ok || gp == nullptr || rec == nullptr) return;
  kgeprintf(gp, "-- trace dump on error exit --\n");
  kgeprintf(gp, "Error [%s] in [%s] at %s:%u\n", rec->tag1, rec->tag2, file, line);
  kgeprintf(gp, "%s\n", rec->text);
  kgeprintf(gp, "Category: %u\n", rec->code);
  // The number is padded to ten digits: 942 prints as 0000000942.
  kgeprintf(gp, "DepInfo: %.10u\n", rec->dep);
  if (kgediag(gp) != nullptr)
    dbgtbBucketDump(static_cast<dbgc *>(kgediag(gp)),
                    [](void *arg, const char *text) { kgeprintf(static_cast<kgectx *>(arg), "%s", text); }, gp);
  kgeprintf(gp, "-- trace dump end --\n");
}
