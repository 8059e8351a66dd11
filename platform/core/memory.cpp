// Memory contexts: one heap per context, every block tracked so leaks and bad frees show.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KRG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRG_ASAN 1
#endif
#endif
#if defined(KRG_ASAN)
#include <sanitizer/asan_interface.h>
#define KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KEPT_POISON(p, n) ((void)(p), (void)(n))
#define KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "core.h"
#include "../faults/fault_point.h"

namespace {

// The live blocks of a context by address, with their sizes: open addressing with linear
// probing, so filing a block allocates nothing of its own, and a table that follows what is
// live (it shrinks once a dropped key cache leaves it mostly empty).
class BlockSet {
 public:
  static constexpr size_t kNotLive = SIZE_MAX;
  void insert(void *p, size_t size) {
    if ((live_ + 1) * 2 > slots_.size()) resize(slots_.empty() ? kFirst : slots_.size() * 2);
    place({p, size});
    ++live_;
  }
  // The block's size, or kNotLive for a block that is not live here.
  size_t erase(void *p) {
    if (slots_.empty()) return kNotLive;
    size_t i = home(p);
    while (slots_[i].p != p) {
      if (slots_[i].p == nullptr) return kNotLive;
      i = (i + 1) & mask();
    }
    const size_t size = slots_[i].size;
    // Backward shift: every later block of the run that may sit in the hole moves into it.
    for (size_t j = (i + 1) & mask(); slots_[j].p != nullptr; j = (j + 1) & mask()) {
      const size_t k = home(slots_[j].p);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
    --live_;
    if (slots_.size() > kFirst && live_ * 8 < slots_.size()) resize(std::max(kFirst, slots_.size() / 4));
    return size;
  }
  size_t size() const { return live_; }
  template <class F>
  void for_each(F f) const {
    for (const Slot &s : slots_)
      if (s.p != nullptr) f(s.p);
  }

 private:
  struct Slot {
    void *p = nullptr;
    size_t size = 0;
  };
  static constexpr size_t kFirst = 64;
  size_t mask() const { return slots_.size() - 1; }
  size_t home(const void *p) const {
    const u64 h = u64(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 32) & mask();
  }
  void place(Slot s) {
    size_t i = home(s.p);
    while (slots_[i].p != nullptr) i = (i + 1) & mask();
    slots_[i] = s;
  }
  void resize(size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (const Slot &s : old)
      if (s.p != nullptr) place(s);
  }
  std::vector<Slot> slots_;  // a power of two long, at most half full
  size_t live_ = 0;
};

// Small blocks given back to a context, by exact size, to be handed out again: the key cache
// and the key handles give back and take the same few sizes all the time, and in a process
// whose heap has grown large and cut up each of those is a slow search of the heap's bins.
// Bounded, so a context keeps little it does not use again.  A kept block is not live: a
// second free of it is still refused, and a sanitizer build reports any use of it.
class KeptBlocks {
 public:
  static constexpr size_t kLargest = 256;          // bytes of the largest block kept
  static constexpr size_t kMostBytes = 256 << 10;  // bytes kept at most
  // Zero-size blocks are not kept: they would count no bytes against the bound.
  static bool kept_size(size_t size) { return size != 0 && size <= kLargest; }
  void *take(size_t size) {
    if (!kept_size(size) || by_size_[size].empty()) return nullptr;
    void *p = by_size_[size].back();
    by_size_[size].pop_back();
    bytes_ -= size;
    KEPT_UNPOISON(p, size);
    return p;
  }
  bool keep(void *p, size_t size) {
    if (!kept_size(size) || bytes_ + size > kMostBytes) return false;
    by_size_[size].push_back(p);
    bytes_ += size;
    KEPT_POISON(p, size);
    return true;
  }
  template <class F>
  void for_each(F f) const {
    for (size_t size = 0; size <= kLargest; ++size)
      for (void *p : by_size_[size]) {
        KEPT_UNPOISON(p, size);
        f(p);
      }
  }

 private:
  std::array<std::vector<void *>, kLargest + 1> by_size_;
  size_t bytes_ = 0;
};

}  // namespace

struct lmmctx {
  std::mutex mu;
  BlockSet live;
  KeptBlocks kept;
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
  if (KeptBlocks::kept_size(size)) {
    std::lock_guard<std::mutex> g(ctx->mu);
    if (void *p = ctx->kept.take(size)) {
      if (zero) memset(p, 0, size);
      ctx->live.insert(p, size);
      return p;
    }
  }
  // A zero-size request still gets a distinct block so it can be freed like any other.
  void *p = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(ctx->mu);
  ctx->live.insert(p, size);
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
  ctx->kept.for_each(free);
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
    const size_t size = ctx->live.erase(ptr);
    if (size == BlockSet::kNotLive) {
      fprintf(stderr, "lmmfree: block %p is not live in context %p\n", ptr, metactx);
      abort();
    }
    if (ctx->kept.keep(ptr, size)) return;
  }
  free(ptr);
}

}  // extern "C"
