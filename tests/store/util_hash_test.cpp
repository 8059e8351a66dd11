// lookup2 hash against a block-padding formulation of the same algorithm.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "store/store.h"

namespace {

// Independent reference: the tail is treated as one more zero-padded block,
// with z's block word shifted up one byte so the length keeps the low byte.
u32 reference_hash(const std::vector<u8> &key, u32 init) {
  auto rd = [](const u8 *p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
  };  // little-endian host
  auto mix = [](u32 &a, u32 &b, u32 &c) {
    a = (a - b - c) ^ (c >> 13);
    b = (b - c - a) ^ (a << 8);
    c = (c - a - b) ^ (b >> 13);
    a = (a - b - c) ^ (c >> 12);
    b = (b - c - a) ^ (a << 16);
    c = (c - a - b) ^ (b >> 5);
    a = (a - b - c) ^ (c >> 3);
    b = (b - c - a) ^ (a << 10);
    c = (c - a - b) ^ (b >> 15);
  };
  u32 a = 0x9E3779B9u, b = a, c = init;
  const size_t full = key.size() / 12 * 12;
  for (size_t i = 0; i < full; i += 12) {
    a += rd(&key[i]);
    b += rd(&key[i + 4]);
    c += rd(&key[i + 8]);
    mix(a, b, c);
  }
  u8 tail[12] = {};
  if (key.size() > full) std::memcpy(tail, key.data() + full, key.size() - full);
  a += rd(tail);
  b += rd(tail + 4);
  c += (rd(tail + 8) << 8) + (u32)key.size();
  mix(a, b, c);
  return c;
}

TEST(Lookup2, EmptyKeyAnchorsTheMixing) {
  EXPECT_EQ(u_hash("", 0, 0), 0xBD49D10Du);
  EXPECT_EQ(u_hash("", 0, 0) & 0x7FFFFFFFu, 0x3D49D10Du);  // an empty name's 31-bit device id
  EXPECT_EQ(reference_hash({}, 0), 0xBD49D10Du);
}

TEST(Lookup2, EveryTailAndBlockBoundary) {
  // Exact-size heap copies: a read past the key shows under the sanitizers.
  for (u32 len = 0; len <= 40; ++len) {
    std::vector<u8> key(len);
    for (u32 i = 0; i < len; ++i) key[i] = (u8)(0xA5 ^ (i * 37));
    std::unique_ptr<u8[]> exact(new u8[len == 0 ? 1 : len]);
    if (len) std::memcpy(exact.get(), key.data(), len);
    for (u32 init : {0u, 0x3E6B2FCFu, 0x4903193Du}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " init " << init);
      EXPECT_EQ(u_hash(exact.get(), len, init), reference_hash(key, init));
    }
  }
}

TEST(Lookup2, TextHashIsMaskedAndReduced) {
  for (const char *s : {"", "SYSTEM", "SYSTEM.alpha.beta"}) {
    const u32 full = u_hash(s, (u32)std::strlen(s), 0x3E6B2FCFu);
    EXPECT_EQ(u_hash_str(nullptr, s, 97), (full & 0xFFFFu) % 97) << s;
    EXPECT_EQ(u_hash_str(nullptr, s, 0x20000), full & 0xFFFFu) << s;
  }
}

}  // namespace
