// Process contexts (each with a memory context of its own) and the local date.
#include <time.h>

#include "tool.h"
#include "hooks.h"
#include "../faults/fault_point.h"

// Ties the life of a memory context to its process context, and separately splits the local time
// into six numbers.
struct lpmctx {
  lmmctx *mem;
};

extern "C" {

lpmctx *lpmprinit(void) {
  if (krg_fault_hit("lpmprinit", nullptr, nullptr) != KRG_FAULT_NONE) return nullptr;
  return new lpmctx{lmm_ctx_create()};
}

void lpmprterm(lpmctx *ctx) {
  if (ctx == nullptr) return;
  // Destroyed first, because the pointer to it lives in the context deleted next.
  lmm_ctx_destroy(ctx->mem);
  delete ctx;
}

void *lpmmetactx(lpmctx *ctx) { return ctx != nullptr ? ctx->mem : nullptr; }

int ldxnow(u32 out[6]) {
  if (krg_fault_hit("ldxnow", nullptr, nullptr) != KRG_FAULT_NONE) return -1;
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return -1;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  out[0] = static_cast<u32>(tm.tm_year + 1900);
  out[1] = static_cast<u32>(tm.tm_mon + 1);
  out[2] = static_cast<u32>(tm.tm_mday);
  out[3] = static_cast<u32>(tm.tm_hour);
  out[4] = static_cast<u32>(tm.tm_min);
  out[5] = static_cast<u32>(tm.tm_sec);
  return 0;
}

}  // extern "C"
