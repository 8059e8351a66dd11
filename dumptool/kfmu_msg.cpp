// Numbered messages: signalled ones end the run through the entry's frame, counted ones are
// shown at once and make the result 2, recorded ones wait for the next flush.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

// Message arguments are tagged values: kfmuS wraps a text, turning null into an empty one, and
// kfmuU wraps a number. Recording queues a message in the message context, and kfmuFlush empties
// that queue to the caller's error stack or to standard error and the report. A counted error is a
// record, a flush and an increment, so messages queued earlier come out ahead of it. The
// disk-access library enters the same paths through the callbacks and the print table at the end.
lsfarg kfmuS(const char *text) {
  lsfarg a{LSF_STR, {}};
  a.v.s = text != nullptr ? text : "";
  return a;
}

lsfarg kfmuU(u64 value) {
  lsfarg a{LSF_UINT, {}};
  a.v.u = value;
  return a;
}

// Unwinds to the catch in kfmu_main, where the result becomes KFMU_FAILED whatever ctx->errors
// holds.
void kfmuSignal(kfmuctx *ctx, u32 number, kfmuArgs args) {
  lemsig(ctx->msg, number, args.begin(), args.size());
}

void kfmuRecord(kfmuctx *ctx, u32 number, kfmuArgs args) {
  lemrec(ctx->msg, number, LEM_SEV_RECORD, args.begin(), args.size());
}

void kfmuError(kfmuctx *ctx, u32 number, kfmuArgs args) {
  kfmuRecord(ctx, number, args);
  kfmuFlush(ctx);
  ctx->errors++;
}

void kfmuInternal(kfmuctx *ctx, const char *text, const char *detail) {
  kfmuSignal(ctx, 600, {kfmuS(text), kfmuS(detail)});
}

void kfmuInternalNum(kfmuctx *ctx, const char *text, u64 detail) {
  // The largest 64-bit value has 20 digits, so the number and its terminator fit.
  char num[24];
  snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(detail));
  kfmuInternal(ctx, text, num);
}

void kfmuFlush(kfmuctx *ctx) {
  const u32 n = lemcount(ctx->msg);
  if (n == 0) return;
  if (ctx->inproc) {
    // The caller reads its stack from the top: the first message ends up there.
    for (u32 i = n; i-- > 0;) kgepush(ctx->caller, lemnum(ctx->msg, i), lemtext(ctx->msg, i));
  } else {
    char buf[KFMU_REPORT];
    size_t len = 0;
    for (u32 i = 0; i < n; i++) {
      int w = snprintf(buf + len, sizeof buf - len, "%s\n", lemtext(ctx->msg, i));
      // snprintf returns the length it wanted, so a value reaching the remaining space means the
      // text was cut. With 4000 bytes used and a 150-byte line, the buffer is closed at 4095 bytes
      // with a newline as the last one, and later messages are dropped.
      if (w < 0 || static_cast<size_t>(w) >= sizeof buf - len) {
        len = sizeof buf - 1;
        buf[len - 1] = '\n';
        break;
      }
      len += static_cast<size_t>(w);
    }
    lfiwr(ctx->mem, ctx->err, buf, u32(len));
    // Before the report is opened, messages go to standard error alone.
    if (ctx->report != nullptr && !ctx->noreport) lfiwr(ctx->mem, ctx->report, buf, u32(len));
  }
  lemclr(ctx->msg);
}

// Only queues the line naming the disk; a following kfmuError brings it out just before its own
// message.
void kfmuDiskMsg(kfmuctx *ctx, const kfmudsk *dsk) {
  kfmuRecord(ctx, 201, {kfmuU(dsk->rdn), kfmuS(dsk->display)});
}

int kfmuPrint(void *arg, const char *fmt, ...) {
  auto *ctx = static_cast<kfmuctx *>(arg);
  char text[KFMU_PRINT + 1];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n <= 0) return 0;
  // vsnprintf returns the untruncated length: for a 700-byte text, 512 bytes are written and 512
  // is returned.
  const int len = n < KFMU_PRINT ? n : KFMU_PRINT;
  // The text goes through as an argument, so a percent sign in it is not taken as a format.
  if (ctx->inproc)
    kgeprintf(ctx->caller, "%.*s", len, text);
  else
    lfiwr(ctx->mem, ctx->err, text, u32(len));
  return len;
}

namespace {

kfmuctx *tool(void *arg) { return static_cast<kfmuctx *>(arg); }

[[noreturn]] void lib_internal(void *arg, const char *text) { kfmuInternal(tool(arg), text, ""); }
int lib_nothing(void *) { return 0; }

void lib400(void *a, const char *t1, const char *t2) {
  kfmuError(tool(a), 400, {kfmuS(t1), kfmuS(t2)});
}
void lib401(void *a, const char *t, u64 n) { kfmuError(tool(a), 401, {kfmuS(t), kfmuU(n)}); }
void lib402(void *a, const char *t) { kfmuError(tool(a), 402, {kfmuS(t)}); }
void lib403(void *a, const char *t1, const char *t2) {
  kfmuError(tool(a), 403, {kfmuS(t1), kfmuS(t2)});
}
void lib404(void *a, const char *t1, const char *t2, const char *t3) {
  kfmuError(tool(a), 404, {kfmuS(t1), kfmuS(t2), kfmuS(t3)});
}
void lib405(void *a, const char *t, u64 n) { kfmuError(tool(a), 405, {kfmuS(t), kfmuU(n)}); }
void lib406(void *a, u64 n, const char *t) { kfmuError(tool(a), 406, {kfmuU(n), kfmuS(t)}); }
void lib407(void *a, const char *t1, u64 n, const char *t2) {
  kfmuError(tool(a), 407, {kfmuS(t1), kfmuU(n), kfmuS(t2)});
}

}  // namespace

const kfklprinttab kfmuPrintTable = {kfmuPrint, kfmuPrint, lib_internal, lib_nothing};

// The initializer is positional and follows the field order of kfklcallbacks, not the message
// numbers: lib407 stands before lib406, and their parameters differ.
void kfmuLibCallbacks(kfmuctx *ctx, kfklcallbacks *block) {
  *block = {ctx,    lib400, lib401, lib402,          lib403, lib404, lib405, lib407,
            lib406, {},     &kfmuPrintTable, ctx};
}

void *kfmuLibAlloc(void *arg, size_t size) {
  return lmmcalloc(tool(arg)->mem, tool(arg)->heap, 1, size, 0, "kfmu");
}

void kfmuLibFree(void *arg, void *p) { lmmfree(tool(arg)->mem, tool(arg)->heap, p, 0); }
