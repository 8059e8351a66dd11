// Guarded allocation from the caller's memory context.
#include <cstdint>
#include <cstring>

#include "store/base/base.h"

namespace {

constexpr u64 kFrame = 24;  // begin word, size word, end word
constexpr u64 kAlign = 8;

// Data bytes actually reserved for a request of n bytes.
constexpr u64 rounded(u64 n) {
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16. The sum wraps for n near the
  // 64-bit limit, so u_allocm refuses such sizes first.
  return (n + kAlign - 1) & ~(kAlign - 1);
}

// Copied with memcpy, so the address needs no alignment.
u64 load_word(const u8 *p) {
  u64 w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

void store_word(u8 *p, u64 w) {
  std::memcpy(p, &w, sizeof w);
}

}  // namespace

// A request of 13 bytes takes 16 + 24 = 40: the tag at 0, the size at 8, data from 16 and the end
// tag at 32. A request of 0 still yields a non-null pointer that must be freed.
extern "C" void *u_allocm(void *metactx, u64 n) {
  if (metactx == nullptr) {
    U_TRACE_UTL(0, "u_allocm: meta ctx is null");
    return nullptr;
  }
  void *heap = lmmtophp(metactx);
  if (heap == nullptr) return nullptr;
  // A request this large cannot be framed without the size wrapping.
  if (n > UINT64_MAX - kFrame - kAlign) {
    U_TRACE_UTL(0, "u_allocm: metactx [%x], ptr returned is NULL, size to lmmcalloc [%d]",
                (unsigned)(uintptr_t)metactx, (int)n);
    return nullptr;
  }
  const u64 m = rounded(n);
  auto *block = static_cast<u8 *>(lmmcalloc(metactx, heap, 1, m + kFrame, 0, "PRKRG"));
  if (block == nullptr) {
    U_TRACE_UTL(0, "u_allocm: metactx [%x], ptr returned is NULL, size to lmmcalloc [%d]",
                (unsigned)(uintptr_t)metactx, (int)(m + kFrame));
    return nullptr;
  }
  store_word(block, PROU_BEGIN_MEMTAG);
  // The size as requested, not rounded; u_freem rounds it again to find the end tag.
  store_word(block + 8, n);
  store_word(block + 16 + m, PROU_END_MEMTAG);
  return block + 16;
}

// Accepts only pointers that u_allocm returned, since the frame is read from the 16 bytes before
// the data. A block with a wrong tag is traced and left allocated.
extern "C" void u_freem(void *metactx, void *ptr) {
  if (ptr == nullptr) {
    U_TRACE_UTL(1, "u_freem: mem passed is null");
    return;
  }
  if (metactx == nullptr) {
    U_TRACE_UTL(0, "u_freem: meta ctx is null");
    return;
  }
  void *heap = lmmtophp(metactx);
  if (heap == nullptr) return;
  u8 *data = static_cast<u8 *>(ptr);
  u8 *block = data - 16;
  const u64 begin = load_word(block);
  // Tested before the size word is used, because the end tag is located through that size.
  if (begin != PROU_BEGIN_MEMTAG) {
    U_TRACE_UTL(0,
                "u_freem: INVALID PROU_BEGIN_MEMTAG for memory [%x] Begin tag [%x] Expected begin "
                "tag [%x]",
                (unsigned)(uintptr_t)ptr, (unsigned)begin, (unsigned)PROU_BEGIN_MEMTAG);
    return;
  }
  const u64 n = load_word(block + 8);
  const u64 m = rounded(n);
  const u64 end = load_word(data + m);
  if (end != PROU_END_MEMTAG) {
    U_TRACE_UTL(0,
                "u_freem: INVALID PROU_END_MEMTAG for memory [%x] size [%d]End tag [%x] Expected "
                "end tag [%x]",
                (unsigned)(uintptr_t)ptr, (int)n, (unsigned)end, (unsigned)PROU_END_MEMTAG);
    return;
  }
  // Zeroed so that a stale pointer into a freed block reads no old data.
  std::memset(block, 0, m + kFrame);
  // The heap gets back the start of the frame, not the caller's pointer.
  lmmfree(metactx, heap, block, 0);
}

// Adapts u_allocm to a size_t signature; the result carries the same frame, so it goes back
// through u_free_cb or u_freem.
extern "C" void *u_alloc_cb(void *metactx, size_t size) {
  return u_allocm(metactx, size);
}

extern "C" void u_free_cb(void *metactx, void *ptr) {
  u_freem(metactx, ptr);
}
