// Guarded allocation: block layout, refused sizes, damaged guard words.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hooks.h"
#include "store/store.h"

namespace {

// The offset is signed because two of the guard words lie in front of the data address. memcpy
// reads them without an aligned or typed pointer.
u64 word_at(const void *p, std::ptrdiff_t off) {
  u64 w;
  std::memcpy(&w, static_cast<const u8 *>(p) + off, sizeof w);
  return w;
}

// Taking the trace also empties it, so each call returns what was written since the last one.
std::string take_trace() {
  std::string out(1 << 16, '\0');
  out.resize(krg_trace_take(out.data(), out.size()));
  return out;
}

class GuardedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    krg_fault_reset();
    mem = lmm_ctx_create();
  }
  void TearDown() override {
    EXPECT_EQ(lmm_live_blocks(mem), 0u);
    lmm_ctx_destroy(mem);
    krg_trace_capture(0);
    krg_fault_reset();
  }
  lmmctx *mem = nullptr;
};

// A block is laid out as begin word, requested size, data rounded up to 8 bytes, end word. For 13
// bytes the data takes 16, so the end word is at p + 16 and the whole block has 40 bytes.
TEST_F(GuardedMemory, BlockIsFramedZeroFilledAndReleased) {
  struct Case {
    u64 n, m;  // requested and reserved data bytes
  } cases[] = {{0, 0}, {1, 8}, {8, 8}, {13, 16}, {16, 16}, {4097, 4104}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    auto *p = static_cast<u8 *>(u_allocm(mem, c.n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(word_at(p, -16), PROU_BEGIN_MEMTAG);
    EXPECT_EQ(std::memcmp(p - 16, "mBrP\0\0\0\0", 8), 0);
    EXPECT_EQ(word_at(p, -8), c.n);
    EXPECT_EQ(word_at(p, (std::ptrdiff_t)c.m), PROU_END_MEMTAG);
    // Runs to the reserved size, so the fill bytes behind the request must be zero as well.
    for (u64 i = 0; i < c.m; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(lmm_live_blocks(mem), 1u);
    u_freem(mem, p);
    EXPECT_EQ(lmm_live_blocks(mem), 0u);
  }
}

TEST_F(GuardedMemory, SizesThatCannotBeFramedAreRefused) {
  // Rounding up to 8 and adding 24 bytes of frame must not wrap. UINT64_MAX - 30 rounds up to 2^64
  // - 24, and 24 more gives 0. UINT64_MAX - 31 still fits, at 2^64 - 8, but is refused too.
  for (u64 n : {UINT64_MAX, UINT64_MAX - 23, UINT64_MAX - 30, UINT64_MAX - 31}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(u_allocm(mem, n), nullptr);
    EXPECT_EQ(lmm_live_blocks(mem), 0u);
  }
}

TEST_F(GuardedMemory, MissingContextOrFailedAllocationGivesNull) {
  krg_trace_capture(1);
  EXPECT_EQ(u_allocm(nullptr, 8), nullptr);
  EXPECT_NE(take_trace().find("u_allocm: meta ctx is null"), std::string::npos);
  krg_fault_add("lmmcalloc", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(u_allocm(mem, 8), nullptr);
  // The traced 32 is the framed size: 8 data bytes plus 24 for the three words around them.
  EXPECT_NE(take_trace().find("ptr returned is NULL, size to lmmcalloc [32]"), std::string::npos);
  u_freem(mem, nullptr);  // traced, nothing else
  u_freem(nullptr, nullptr);
}

// u_freem checks both guard words and keeps the block if either is damaged. Bytes 13 to 15 are
// fill that is not checked, so a change there goes unnoticed and the block is freed.
TEST_F(GuardedMemory, DamagedGuardWordKeepsTheBlock) {
  struct Case {
    const char *what;
    std::ptrdiff_t offset;  // from the data address of a 13-byte block
    bool kept;
    const char *trace;
  } cases[] = {
      {"fill byte", 13, false, nullptr},
      {"begin word", -16, true, "u_freem: INVALID PROU_BEGIN_MEMTAG"},
      {"end word", 16, true, "u_freem: INVALID PROU_END_MEMTAG"},
  };
  krg_trace_capture(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto *p = static_cast<u8 *>(u_allocm(mem, 13));
    ASSERT_NE(p, nullptr);
    // Drops what the allocation traced, so the search below sees the output of u_freem alone.
    take_trace();
    const u8 saved = p[c.offset];
    p[c.offset] ^= 0x5A;
    u_freem(mem, p);
    const std::string trace = take_trace();
    EXPECT_EQ(lmm_live_blocks(mem), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
      // The refused block is still live. Without the repair and second free, TearDown would count
      // it as a leak.
      p[c.offset] = saved;  // repaired, it can go
      u_freem(mem, p);
    }
  }
}

}  // namespace
