// Memory contexts: one heap per context, every block tracked so leaks and bad frees show.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core.h"
#include "../faults/fault_point.h"

namespace {

// The live blocks of a context by address: open addressing with linear probing, so filing a
// block allocates nothing of its own, and a table that follows what is live (it shrinks once
// a dropped key cache leaves it mostly empty).
class BlockSet {
 public:
  void insert(void *p) {
    if ((live_ + 1) * 2 > slots_.size()) resize(slots_.empty() ? kFirst : slots_.size() * 2);
    place(p);
    ++live_;
  }
  bool erase(void *p) {
    if (slots_.empty()) return false;
    size_t i = home(p);
    while (slots_[i] != p) {
      if (slots_[i] == nullptr) return false;
      i = (i + 1) & mask();
    }
    // Backward shift: every later block of the run that may sit in the hole moves into it.
    for (size_t j = (i + 1) & mask(); slots_[j] != nullptr; j = (j + 1) & mask()) {
      const size_t k = home(slots_[j]);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
    --live_;
    if (slots_.size() > kFirst && live_ * 8 < slots_.size()) resize(std::max(kFirst, slots_.size() / 4));
    return true;
  }
  size_t size() const { return live_; }
  template <class F>
  void for_each(F f) const {
    for (void *p : slots_)
      if (p != nullptr) f(p);
  }

 private:
  static constexpr size_t kFirst = 64;
  size_t mask() const { return slots_.size() - 1; }
  size_t home(const void *p) const {
    const u64 h = u64(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 32) & mask();
  }
  void place(void *p) {
    size_t i = home(p);
    while (slots_[i] != nullptr) i = (i + 1) & mask();
    slots_[i] = p;
  }
  void resize(size_t n) {
    std::vector<void *> old(n, nullptr);
    old.swap(slots_);
    for (void *p : old)
      if (p != nullptr) place(p);
  }
  std::vector<void *> slots_;  // a power of two long, at most half full
  size_t live_ = 0;
};

}  // namespace

struct lmmctx {
  std::mutex mu;
  BlockSet live;
  int heap_anchor = 0;  // its address is the context's top heap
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
  ctx->live.insert(p);
  return p;
}

}  // namespace

extern "C" {

lmmctx *lmm_ctx_create(void) {
  return new lmmctx;
}

void lmm_ctx_destroy(lmmctx *ctx) {
  if (ctx == nullptr) return;
  ctx->live.for_each(free);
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
