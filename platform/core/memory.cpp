// Memory contexts: one heap per context, every block tracked so leaks and bad frees show.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "core.h"
#include "../faults/fault_point.h"

struct lmmctx {
  std::mutex mu;
  std::unordered_map<void *, size_t> live;  // block -> size
  int heap_anchor = 0;                      // its address is the context's top heap
};

namespace {

lmmctx *context_of(void *metactx, void *heap) {
  auto *ctx = static_cast<lmmctx *>(metactx);
  if (ctx == nullptr || heap != &ctx->heap_anchor) return nullptr;
  return ctx;
}

void *allocate(const char *call, void *metactx, void *heap, size_t size, bool zero,
               const char *tag) {
  lmmctx *ctx = context_of(metactx, heap);
  if (ctx == nullptr) return nullptr;
  if (krg_fault_hit(call, tag, nullptr) != KRG_FAULT_NONE) return nullptr;
  // A zero-size request still gets a distinct block so it can be freed like any other.
  void *p = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(ctx->mu);
  ctx->live.emplace(p, size);
  return p;
}

}  // namespace

extern "C" {

lmmctx *lmm_ctx_create(void) {
  return new lmmctx;
}

void lmm_ctx_destroy(lmmctx *ctx) {
  if (ctx == nullptr) return;
  for (auto &[p, size] : ctx->live) free(p);
  delete ctx;
}

void *lpminit(u32) {
  static lmmctx *const process = lmm_ctx_create();
  return process;
}

size_t lmm_live_blocks(lmmctx *ctx) {
  if (ctx == nullptr) return 0;
  std::lock_guard<std::mutex> g(ctx->mu);
  return ctx->live.size();
}

void *lmmtophp(void *metactx) {
  auto *ctx = static_cast<lmmctx *>(metactx);
  return ctx == nullptr ? nullptr : &ctx->heap_anchor;
}

void *lmmcalloc(void *metactx, void *heap, size_t count, size_t size, u32 flags, const char *tag) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return allocate("lmmcalloc", metactx, heap, count * size, true, tag);
}

void *lmmmalloc(void *metactx, void *heap, size_t size, u32 flags, const char *tag) {
  return allocate("lmmmalloc", metactx, heap, size, false, tag);
}

void lmmfree(void *metactx, void *heap, void *ptr, u32 flags) {
  if (ptr == nullptr) return;
  lmmctx *ctx = context_of(metactx, heap);
  if (ctx == nullptr) {
    fprintf(stderr, "lmmfree: block %p given back to no valid heap\n", ptr);
    abort();
  }
  {
    std::lock_guard<std::mutex> g(ctx->mu);
    // A block that is not ours (double free, wrong context) would corrupt the heap.
    if (ctx->live.erase(ptr) == 0) {
      fprintf(stderr, "lmmfree: block %p is not live in context %p\n", ptr, metactx);
      abort();
    }
  }
  free(ptr);
}

}  // extern "C"
