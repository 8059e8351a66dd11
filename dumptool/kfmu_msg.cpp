// Numbered messages: signalled ones end the run through the entry's frame, counted ones are
// shown at once and make the result 2, recorded ones wait for the next flush.
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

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
      if (w < 0 || static_cast<size_t>(w) >= sizeof buf - len) {
        len = sizeof buf - 1;
        buf[len - 1] = '\n';
        break;
      }
      len += static_cast<size_t>(w);
    }
    lfiwr(ctx->mem, ctx->err, buf, u32(len));
    if (ctx->report != nullptr && !ctx->noreport) lfiwr(ctx->mem, ctx->report, buf, u32(len));
  }
  lemclr(ctx->msg);
}

void kfmuDiskMsg(kfmuctx *ctx, const kfmudsk *dsk) {
  kfmuRecord(ctx, 201, {kfmuU(dsk->rdn), kfmuS(dsk->display)});
}
