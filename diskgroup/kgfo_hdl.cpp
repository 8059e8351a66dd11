// File handles of the file-access library: allocation and recycling of the pre-built handle,
// the handle checks, the entry guard and the translation of errors into the OS error record.
#include <string.h>

#include <algorithm>

#include "kgfo_int.h"

namespace {

constexpr size_t kMessageMax = 1184;
// kgfo_kge2slos drops the first line of a message that starts with this prefix and has at least
// kLongMin characters.
constexpr char kLongPrefix[] = "VEX-15056";
constexpr size_t kLongMin = 161;

}  // namespace

void kgfo_fail(slos *rec, u32 status, const char *tag, const char *text) {
  slosFillErr(rec, status, 0, "kgfo", tag);
  if (text != nullptr) slosOtherInfo(rec, text);
}

// Lends the pre-built handle if it is in its slot, otherwise makes one with an environment of its
// own, whose errors land in h->fp.conn.gctx and not in ctx->gp. Unless env_only is set the handle
// is also connected. Each handle got here has to go back through kgfoFreeHandle.
kgfohdl *kgfoAllocHandle(slos *rec, kgfoctx *ctx, u32 env_only) {
  // The pre-built handle is taken under the slot's lock: two threads that
  // diagnose failures at once must not both lend it.
  sltsmxg(ctx->ts, &ctx->slotmx);
  kgfohdl *h = ctx->prebuilt;
  // Emptying the slot marks the handle as lent; the next caller makes a new one, and
  // kgfoDestroyCtx refuses to run until it is back.
  ctx->prebuilt = nullptr;
  sltsmxr(ctx->ts, &ctx->slotmx);
  if (h != nullptr) {
    KGF_TRC(ctx->gp, 3, "kgfoAllocHandle cached conn=%p magic=0x%x gp=%p env_only=%d\n",
            static_cast<void *>(&h->fp.conn), h->fp.magic, static_cast<void *>(h->fp.conn.gctx), env_only);
  } else {
    KGF_TRC(ctx->gp, 3, "kgfoAllocHandle  new conn\n");
    sltsmxg(ctx->ts, &ctx->slotmx);  // the context's heap is shared by every thread
    h = static_cast<kgfohdl *>(kghalf(ctx->gp, ctx->heap, sizeof(kgfohdl), "kgfohdl"));
    sltsmxr(ctx->ts, &ctx->slotmx);
    if (h == nullptr) {
      kgfo_fail(rec, KGFO_ERR_UNREACHABLE, "kgfoAl03", "allocation failure");
      return nullptr;
    }
    // Set before the first step that can fail, because kgfoFreeHandle does nothing with a handle
    // whose ctx does not match.
    h->ctx = ctx;
    if (!kgfpInitEnv(&h->fp, nullptr, nullptr, nullptr, nullptr, ctx->level)) {
      kgfoConnectError(rec, h->fp.conn.gctx, "kgfoAl05");
      kgfoFreeHandle(ctx, h, 0);
      return nullptr;
    }
  }
  // The connect reads the member record another process wrote: an error
  // raised while connecting fails the connect as a refusal does, and goes
  // no further.
  bool connected = env_only != 0;
  if (!connected)
    kge_frame(h->fp.conn.gctx, [&] {
      connected = kgfpInitComplete(&h->fp, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
    });
  if (!connected) {
    // The error is copied into the record first, since kgfoFreeHandle resets or ends the
    // environment that holds it. A pre-built handle that failed to connect goes back to its slot
    // and can be tried again.
    kgfoConnectError(rec, h->fp.conn.gctx, "kgfoAl06");
    kgfoFreeHandle(ctx, h, 0);
    return nullptr;
  }
  // A recycled handle may carry values from its last use; callers that need another mode set it
  // after this.
  h->mode = KGFO_MODE_READ;
  h->lfictx = nullptr;
  h->lfile = nullptr;
  return h;
}

// Answers 0 and touches nothing for NULL or another context's handle. The pre-built handle is
// reset and put back in its slot, any other is destroyed. disconnect goes into the trace line
// alone; both values take the same path.
int kgfoFreeHandle(kgfoctx *ctx, kgfohdl *h, u32 disconnect) {
  if (h == nullptr || h->ctx != ctx) return 0;
  KGF_TRC(ctx->gp, 3, "kgfoFreeHandle ctx=%p hdl=%p conn=%p disconnect=%d\n", static_cast<void *>(ctx),
          static_cast<void *>(h), static_cast<void *>(&h->fp.conn), disconnect);
  if (h->fp.conn.gctx == ctx->gp) {
    KGF_TRC(ctx->gp, 3, "  disconnect hdl %p (recycling)\n", static_cast<void *>(h));
    // The reset rubs the handle out even when its statement's free raises;
    // the handle goes back all the same.
    kgf_quiet(ctx->gp, "kgfoFreeHandle", [&] { kgfpReset(&h->fp); });
    h->mode = KGFO_MODE_READ;
    h->blksz = 0;
    h->pblksz = h->size = 0;
    // The handle is put back last, after its fields are cleared, because another thread may take
    // it as soon as the lock is released.
    sltsmxg(ctx->ts, &ctx->slotmx);
    ctx->prebuilt = h;
    sltsmxr(ctx->ts, &ctx->slotmx);
    return 1;
  }
  KGF_TRC(ctx->gp, 3, "  destroy hdl %p\n", static_cast<void *>(h));
  // A handle whose environment did not come up has nothing to end, just its memory to give back.
  if (h->fp.magic != KGFP_MAGIC_NONE) kgfpTerm(&h->fp);
  memset(h, 0, sizeof *h);
  sltsmxg(ctx->ts, &ctx->slotmx);
  kghfrf(ctx->gp, ctx->heap, h, "kgfohdl");
  sltsmxr(ctx->ts, &ctx->slotmx);
  return 1;
}

// Tests run from the context inwards, as the later ones trace through ctx->gp. A missing context
// is recorded as KGFO_ERR_OTHER, a bad handle as KGFO_ERR_BADARG. It says nothing about whether
// the connection still works; kgfoCheckHdl asks that.
int kgfoVerifyHandle(slos *rec, kgfoctx *ctx, kgfohdl *h, const char *tag) {
  if (ctx == nullptr || ctx->gp == nullptr) {
    slosFillErr(rec, KGFO_ERR_OTHER, 0, "kgfongp", tag);
    return 0;
  }
  char line[256];
  if (h == nullptr || h->ctx != ctx) {
    snprintf(line, sizeof line, "bad handle: %p (mismatch for ctx %p) [%s]\n", static_cast<void *>(h),
             static_cast<void *>(ctx), tag);
    KGF_PRINT(ctx->gp, "%s", line);
    slosFillErr(rec, KGFO_ERR_BADARG, 0, "kgfovo", tag);
    return 0;
  }
  if (h->fp.conn.gctx == nullptr) {
    snprintf(line, sizeof line, "bad handle: %p (bad gpga) [%s] %p %p\n", static_cast<void *>(h), tag,
             static_cast<void *>(ctx), static_cast<void *>(ctx->gp));
    KGF_PRINT(ctx->gp, "%s", line);
    slosFillErr(rec, KGFO_ERR_BADARG, 0, "kgfovg", tag);
    return 0;
  }
  return 1;
}

u32 kgfoCheckHdl(slos *rec, kgfoctx *ctx, kgfohdl *h) {
  if (ctx == nullptr || ctx->gp == nullptr) {
    kgfo_fail(rec, KGFO_ERR_BADARG, "kgfock01", "ctx not inited");
    return KGFO_ERR_BADARG;
  }
  if (!kgfoVerifyHandle(rec, ctx, h, "kgfock02")) return KGFO_ERR_BADARG;
  // A connection the check raises on cannot be used either.
  bool alive = h->mode == KGFO_MODE_LOCAL;
  if (!alive) kge_frame(h->fp.conn.gctx, [&] { alive = kgfnCheckDALConnection(&h->fp.conn) != 0; });
  if (!alive) {
    kgfo_kge2slos(rec, h->fp.conn.gctx, 0, "kgfock03", KGFO_ERR_UNREACHABLE);
    kgeres_where(h->fp.conn.gctx, "kgfock03");
    return KGFO_ERR_UNREACHABLE;
  }
  KGF_TRC(ctx->gp, 4, "kgfoCheckHdl ctx=%p hdl=%p conn=%p [%d]\n", static_cast<void *>(ctx),
          static_cast<void *>(h), static_cast<void *>(&h->fp.conn), 0);
  return KGFO_SUCCESS;
}

// The size is what kgfpOpen reported, or what the caller asked for in kgfoCreate2P. A NULL handle
// answers 0 and leaves *blksz unset.
u64 kgfoGetSize(kgfohdl *h, u32 *blksz) {
  if (h == nullptr) return 0;
  if (blksz != nullptr) *blksz = h->blksz;
  return h->size;
}

// Turns the error stack of gp into the caller's record under the given status. An err of 0 means
// the number on top of the stack is used.
void kgfo_kge2slos(slos *rec, kgectx *gp, u32 err, const char *tag, u32 status) {
  char msg[kMessageMax] = "<no error on stack>";
  slosClear(rec);
  slosOtherInfo(rec, msg);
  if (gp == nullptr) {
    slosFillErr(rec, status, err, tag, "kgfokge");
    return;
  }
  if (err == 0) err = kgegec(gp);
  const size_t len = kgeges(gp) ? kgebem(gp, msg, sizeof msg) : 0;
  if (len > 0) {
    // The length is held to the buffer: a len of 2000 puts the terminator at msg[1183].
    msg[std::min(len, sizeof msg - 1)] = '\0';
    KGF_PRINT(gp, "kgfo_kge2slos dumping error stack return at %s\n%s\n", tag, msg);
    KGF_TRC(gp, 2, "kgfo_kge2slos error stack at %s: %s\n", tag, msg);
  } else {
    KGF_PRINT(gp, "kgfo_kge2slos could not build error message for error %d\n  at %s top error = %d\n", err, tag,
              kgegec(gp));
  }
  // A long message of this number repeats its cause after its first line.
  const char *keep = msg;
  // With the prefix, a message of 160 characters is kept whole, while one of 161 loses everything
  // up to its first newline. If nothing follows that newline, the whole message stays.
  if (len >= kLongMin && strncmp(msg, kLongPrefix, sizeof kLongPrefix - 1) == 0) {
    const char *nl = strchr(msg, '\n');
    if (nl != nullptr && nl[1] != '\0') keep = nl + 1;
  }
  slosFillErr(rec, status, err, tag, "kgfokge");
  if (*keep != '\0') slosOtherInfo(rec, keep);
}

void kgfoSignalError(slos *rec, kgectx *gp, u32 err, const char *tag) {
  kgfo_kge2slos(rec, gp, err, tag, KGFO_ERR_OTHER);
}

// A connect can fail with an error on the stack or with a plain refusal that raised none. The
// first is translated, the second gets a fixed text; both end as KGFO_ERR_UNREACHABLE.
// kgfoCreateCtx passes NULL for gp when its environment did not come up.
void kgfoConnectError(slos *rec, kgectx *gp, const char *tag) {
  slosClear(rec);
  if (gp != nullptr && kgeges(gp)) {
    kgfo_kge2slos(rec, gp, 0, tag, KGFO_ERR_UNREACHABLE);
    kgeres_where(gp, tag);
    return;
  }
  slosFillErr(rec, KGFO_ERR_UNREACHABLE, 0, tag, "kgfoinit");
  slosOtherInfo(rec, "failed to connect to DGM");
}

// The source line goes where kgfo_kge2slos puts the error number. ccn is the count after the
// caller changed it: an entry that found 1 reports 2.
void kgfoConcurrentAccess(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line) {
  char text[256];
  snprintf(text, sizeof text, "concurrent access at %s:%u (ccn=%u)", file, line, ctx->nesting);
  slosFillErr(rec, KGFO_ERR_OTHER, line, "kgfocc", tag);
  slosOtherInfo(rec, text);
}

// The count must be 0 on entry. An entry that finds 1 raises it to 2 and fails, and the operation
// already inside is told as well, by kgfo_leave.
bool kgfo_enter(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line) {
  KGF_PRINT(ctx->gp, "KGFO_ENTER %d %s:%u\n", ctx->nesting, file, line);
  if (ctx->nesting++ == 0) return true;
  kgfoConcurrentAccess(rec, ctx, tag, file, line);
  return false;
}

bool kgfo_leave(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line) {
  KGF_PRINT(ctx->gp, "KGFO_LEAVE %d %s:%u\n", ctx->nesting, file, line);
  // Undisturbed, the count is 1 here and drops to 0. Finding 2 means another operation entered
  // meanwhile, so this one fails too, even if its own work succeeded.
  if (ctx->nesting-- == 1) return true;
  kgfoConcurrentAccess(rec, ctx, tag, file, line);
  return false;
}
