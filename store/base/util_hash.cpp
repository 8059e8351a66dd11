// The lookup2 hash: device ids and the key cache's tables.
#include "store/base/base.h"

namespace {

// Each step changes one word using only the other two, so every step can be undone and two
// different states never merge into one. The order of the steps and the shift counts decide every
// hash value.
inline void mix(u32 &x, u32 &y, u32 &z) {
  x -= y;
  x -= z;
  x ^= z >> 13;
  y -= z;
  y -= x;
  y ^= x << 8;
  z -= x;
  z -= y;
  z ^= y >> 13;
  x -= y;
  x -= z;
  x ^= z >> 12;
  y -= z;
  y -= x;
  y ^= x << 16;
  z -= x;
  z -= y;
  z ^= y >> 5;
  x -= y;
  x -= z;
  x ^= z >> 3;
  y -= z;
  y -= x;
  y ^= x << 10;
  z -= x;
  z -= y;
  z ^= y >> 15;
}

// Assembled byte by byte, so the key needs no alignment and the hash is the same on any byte
// order.
inline u32 le32(const u8 *p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

}  // namespace

// Whole 12-byte groups are mixed first, then the 0 to 11 bytes left over. A 14-byte key takes one
// round, leaves 2, and enters the switch at case 2, which adds k[1] and k[0] to x.
extern "C" u32 u_hash(const void *key, u32 length, u32 initval) {
  const u8 *k = static_cast<const u8 *>(key);
  u32 x = 0x9E3779B9u, y = 0x9E3779B9u, z = initval;
  u32 left = length;
  while (left >= 12) {
    x += le32(k);
    y += le32(k + 4);
    z += le32(k + 8);
    mix(x, y, z);
    k += 12;
    left -= 12;
  }
  z += length;
  switch (left) {  // the low byte of z already carries the length
    case 11:
      z += (u32)k[10] << 24;
      [[fallthrough]];
    case 10:
      z += (u32)k[9] << 16;
      [[fallthrough]];
    case 9:
      z += (u32)k[8] << 8;
      [[fallthrough]];
    case 8:
      y += (u32)k[7] << 24;
      [[fallthrough]];
    case 7:
      y += (u32)k[6] << 16;
      [[fallthrough]];
    case 6:
      y += (u32)k[5] << 8;
      [[fallthrough]];
    case 5:
      y += k[4];
      [[fallthrough]];
    case 4:
      x += (u32)k[3] << 24;
      [[fallthrough]];
    case 3:
      x += (u32)k[2] << 16;
      [[fallthrough]];
    case 2:
      x += (u32)k[1] << 8;
      [[fallthrough]];
    case 1:
      x += k[0];
      [[fallthrough]];
    default:
      break;
  }
  mix(x, y, z);
  return z;
}

// Only the low 16 bits are reduced, so the index stays below 65536 however large the table is.
// table_size must not be 0.
extern "C" u32 u_hash_str(void *, const char *text, u32 table_size) {
  u32 len = 0;
  while (text[len] != '\0') ++len;
  return (u_hash(text, len, 0x3E6B2FCFu) & 0xFFFFu) % table_size;
}
