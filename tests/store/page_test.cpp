// Page header, checksum and body codec.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "store/store.h"

namespace {

// Aligned so that its head can be read as a page header.
struct alignas(8) Page : std::array<u8, PROPR_PAGE_SIZE> {};

// The empty braces value-initialise the array, so every byte is zero and not left over from the
// stack.
Page zero_page() {
  Page p{};
  return p;
}

// Reading the bytes as u64 words needs the 8-byte alignment that Page declares; a plain byte array
// would not promise it.
u16 checksum_of(const Page &p) {
  return static_cast<u16>(proprut_checksum(reinterpret_cast<const u64 *>(p.data()), p.size()));
}

// The header of a fresh page: byte 0 = 1, byte 1 = 130, block 25, METADATA, version 3.
Page example_header_page() {
  // The checksum field, bytes 2 and 3, stays zero here, so callers can compute the sum over a page
  // that has none yet.
  Page p = zero_page();
  p[0] = 1;
  p[1] = 130;
  p[4] = 25;
  p[8] = PROPR_BLK_METADATA;
  p[10] = 3;
  return p;
}

// Fixed results pin the algorithm itself. A change made alike to computing and verifying would
// still pass the round trips below, yet pages already stored would no longer verify.
TEST(PageChecksum, GoldenValues) {
  Page one = zero_page();
  one[0] = 1;
  EXPECT_EQ(checksum_of(one), 0x0001);
  EXPECT_EQ(checksum_of(example_header_page()), 0x821F);
}

TEST(PageChecksum, StoredChecksumVerifiesAndEveryChangedByteIsCaught) {
  Page p = example_header_page();
  ASSERT_EQ(proprut_set_checksum(p.data(), p.size()), 0u);
  // Copied out in the machine's own byte order, as the header struct holds it, and not in the
  // big-endian order of the page body.
  u16 stored;
  std::memcpy(&stored, p.data() + 2, 2);
  EXPECT_EQ(stored, 0x821F);
  ASSERT_EQ(proprut_verify_checksum(p.data(), p.size()), 0);
  // A changed byte 0 switches the checksum off, so the scan skips it.
  for (size_t i = 1; i < p.size(); ++i) {
    // Flips the lowest bit, the highest bit and all eight bits. XOR with a non-zero value always
    // changes the byte, whatever it held. The scan includes bytes 2 and 3, so damage to the stored
    // checksum is caught as well.
    for (u8 delta : {u8{0x01}, u8{0x80}, u8{0xFF}}) {
      // A new copy for each step keeps earlier damage from adding up.
      Page damaged = p;
      damaged[i] ^= delta;
      ASSERT_NE(proprut_verify_checksum(damaged.data(), damaged.size()), 0) << "byte " << i;
    }
  }
}

TEST(PageChecksum, RecomputedOverStaleFieldAndUnalignedBuffer) {
  // A page read back with a stale checksum field gets the right one.
  alignas(8) u8 buf[PROPR_PAGE_SIZE + 1] = {};
  // One byte past an 8-byte boundary, so the address is odd; the extra byte in buf makes room for
  // the shift.
  u8 *p = buf + 1;
  std::memcpy(p, example_header_page().data(), PROPR_PAGE_SIZE);
  // The old field must not enter the new sum. If 0x12 0x34 were counted, the result would depend
  // on what the field held before.
  p[2] = 0x12;
  p[3] = 0x34;
  // Changes the body too, so the checksum has to cover more than the header.
  p[2000] = 0x5A;
  proprut_set_checksum(p, PROPR_PAGE_SIZE);
  EXPECT_EQ(proprut_verify_checksum(p, PROPR_PAGE_SIZE), 0);
}

// When switched off, setting leaves bytes 2 and 3 alone and verifying returns 0 whatever they
// hold.
TEST(PageChecksum, DisabledWhenByteZeroIsNotOne) {
  Page p = example_header_page();
  p[0] = 0;
  p[2] = 0xAB;
  p[3] = 0xCD;
  proprut_set_checksum(p.data(), p.size());
  EXPECT_EQ(p[2], 0xAB);
  EXPECT_EQ(p[3], 0xCD);
  EXPECT_EQ(proprut_verify_checksum(p.data(), p.size()), 0);
  // Only the value 1 switches the checksum on; another non-zero value counts as off.
  p[0] = 2;
  EXPECT_EQ(proprut_verify_checksum(p.data(), p.size()), 0);
}

TEST(PageHeader, FreshHeaderFields) {
  proprhandle h{};
  h.proprhandle_krgid = 0x12345678;
  Page p = zero_page();
  // With 0xEE everywhere, each zero expected in the header must have been written by
  // proprut_init_hdr.
  p.fill(0xEE);
  auto *hdr = reinterpret_cast<propr_hdr *>(p.data());
  ASSERT_EQ(proprut_init_hdr(&h, hdr, 7, PROPR_BLK_DB), 0u);
  // Page 7 is stored as block 7 + 25 = 32 at byte 4, and the id 0x12345678 lies at byte 16 as 78
  // 56 34 12, low byte first. Bytes 2 and 3 are zero: initialising a header does not compute its
  // checksum.
  const u8 expect[32] = {1,    130,  0, 0,   32,  0,   0, 0,    PROPR_BLK_DB,
                         0,    3,    0, 'K', 'R', 'G', 0, 0x78, 0x56,
                         0x34, 0x12, 0, 0,   0,   0,   0, 0,    0,
                         0,    0,    0, 0,   0};
  EXPECT_EQ(std::memcmp(p.data(), expect, sizeof expect), 0);
  EXPECT_EQ(p[32], 0xEE) << "the body is not touched";
  EXPECT_EQ(proprut_validate_hdr(hdr, PROPR_BLK_DB), 1);
}

// A type passes when it is a single known bit that the mask also contains, and the size byte and
// the four magic bytes must match. Rows damage one thing at a time, so each refusal has one cause.
TEST(PageHeader, ValidationTable) {
  proprhandle h{};
  struct Case {
    const char *what;
    u16 type;
    u16 mask;
    // A plain function pointer, which works because the lambdas in the table capture nothing.
    void (*damage)(propr_hdr *);
    i32 expect;
  };
  auto none = [](propr_hdr *) {};
  const Case cases[] = {
      {"each type with its own mask", PROPR_BLK_TNODE, PROPR_BLK_TNODE, none, 1},
      {"any type with 0xFF", PROPR_BLK_ADDR, PROPR_MASK_ANY, none, 1},
      {"DATA accepted", PROPR_BLK_DATA, PROPR_MASK_ANY, none, 1},
      {"type outside the mask", PROPR_BLK_TNODE, PROPR_BLK_KCE, none, 0},
      {"type 0", 0, PROPR_MASK_ANY, none, 0},
      {"two bits set", 3, PROPR_MASK_ANY, none, 0},
      {"unknown bit 128", 128, PROPR_MASK_ANY, none, 0},
      {"data-area mask takes VAL", PROPR_BLK_VAL, PROPR_MASK_DATA_AREA, none, 1},
      {"data-area mask refuses METADATA", PROPR_BLK_METADATA, PROPR_MASK_DATA_AREA, none, 0},
      {"fixed-area mask takes DB", PROPR_BLK_DB, PROPR_MASK_FIXED_AREA, none, 1},
      {"fixed-area mask refuses KCE", PROPR_BLK_KCE, PROPR_MASK_FIXED_AREA, none, 0},
      {"size magic 129", PROPR_BLK_DB, PROPR_MASK_ANY,
       [](propr_hdr *x) { x->propr_hdr_size_magic_num = 129; }, 0},
      {"non-zero byte 15", PROPR_BLK_DB, PROPR_MASK_ANY,
       [](propr_hdr *x) { x->propr_hdr_magic_string[3] = 'X'; }, 0},
      {"other magic", PROPR_BLK_DB, PROPR_MASK_ANY,
       [](propr_hdr *x) { x->propr_hdr_magic_string[2] = 'B'; }, 0},
      {"checksum flag, version and id are not looked at", PROPR_BLK_DB, PROPR_MASK_ANY,
       [](propr_hdr *x) {
         // This check leaves the block number unread too; comparing it is the work of
         // proprut_validate_hdr_at, which is told where the page belongs.
         x->propr_hdr_checksum_enabled = 9;
         x->propr_hdr_version = 0;
         x->propr_hdr_krgid = 1;
         x->propr_hdr_blocknum = 0;
       },
       1},
  };
  for (const Case &c : cases) {
    propr_hdr hdr;
    proprut_init_hdr(&h, &hdr, 0, c.type);
    c.damage(&hdr);
    EXPECT_EQ(proprut_validate_hdr(&hdr, c.mask), c.expect) << c.what;
  }
  // A page of zeros has type 0 and no magic, so none of the 256 masks may accept it.
  Page zeros = zero_page();
  for (u32 mask = 0; mask <= 0xFF; ++mask)
    EXPECT_EQ(proprut_validate_hdr(reinterpret_cast<propr_hdr *>(zeros.data()), mask), 0);
}

// A page read at its own place must name that place and its store; formats
// and header versions without those fields follow their own check.
TEST(PageHeader, IdentityAtItsOwnPlace) {
  constexpr u32 kStore = 0x1234567;
  constexpr u32 kPage = 40;
  // Headers name the biased block, so page 40 has to carry 40 + 25 = 65.
  constexpr u32 kBlock = kPage + PROPR_BLOCK_BIAS;
  struct Case {
    const char *what;
    const propr_fmt *fmt;
    void (*damage)(propr_hdr *);
    u16 mask;
    i32 expect;
  };
  auto none = [](propr_hdr *) {};
  // kBlock and kStore are constexpr and used only as values, so the lambdas need no capture and
  // still convert to function pointers.
  auto other_block = [](propr_hdr *x) { x->propr_hdr_blocknum = kBlock + 1; };
  auto other_store = [](propr_hdr *x) { x->propr_hdr_krgid = kStore ^ 1; };
  const Case cases[] = {
      {"its own block of its own store", &propr_fmt_current, none, PROPR_BLK_VAL, 1},
      {"another block", &propr_fmt_current, other_block, PROPR_BLK_VAL, 0},
      {"another store", &propr_fmt_current, other_store, PROPR_BLK_VAL, 0},
      {"a type outside the mask", &propr_fmt_current, none, PROPR_BLK_TNODE, 0},
      {"an older header version carries no identity", &propr_fmt_current,
       [](propr_hdr *x) {
         // Identity is compared from header version 3 on: version 2 passes with both fields zero,
         // while version 4 below is refused for block 0 instead of 65.
         x->propr_hdr_version = 2;
         x->propr_hdr_blocknum = 0;
         x->propr_hdr_krgid = 0;
       },
       PROPR_BLK_VAL, 1},
      {"a newer header version is compared", &propr_fmt_current,
       [](propr_hdr *x) {
         x->propr_hdr_version = 4;
         x->propr_hdr_blocknum = 0;
       },
       PROPR_BLK_VAL, 0},
      {"10.x: its check compares no identity", &propr_fmt_v10,
       [](propr_hdr *x) {
         x->propr_hdr_version = 2;
         x->propr_hdr_blocknum = 7;
         x->propr_hdr_krgid = 9;
       },
       PROPR_BLK_VAL, 1},
      {"9.2: no identity in its format", &propr_fmt_v92, other_block, PROPR_BLK_VAL, 1},
  };
  for (const Case &c : cases) {
    Page p = zero_page();
    propr_hdr hdr;
    proprut_init_hdr(*c.fmt, &hdr, kPage, PROPR_BLK_VAL, kStore);
    c.damage(&hdr);
    std::memcpy(p.data(), &hdr, sizeof hdr);
    // The same header goes through both entries: this one takes the biased block 65, the next
    // takes the byte offset 40 * 4096 = 163840 and has to arrive at the same block itself.
    EXPECT_EQ(proprut_validate_hdr_at(*c.fmt, &hdr, c.mask, kBlock, kStore), c.expect) << c.what;
    EXPECT_EQ(proprut_hdr_ok_at(*c.fmt, p.data(), c.mask, kPage * PROPR_PAGE_SIZE, kStore),
              c.expect == 1)
        << c.what;
    // The overload without a format must agree with the current one, so other formats are left out
    // here.
    if (c.fmt == &propr_fmt_current) {
      EXPECT_EQ(proprut_hdr_ok_at(p.data(), c.mask, kPage * PROPR_PAGE_SIZE, kStore), c.expect == 1)
          << c.what;
    }
  }
}

TEST(PageCodec, BigEndianRoundTrip) {
  u8 b[4];
  proprutputbe32(0x01020304, b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  u32 v = 0;
  proprutgetbe32(b, &v);
  EXPECT_EQ(v, 0x01020304u);

  Page p = zero_page();
  i32 off = 33;  // no alignment needed
  const u32 word = 0xDEADBEEF;
  ASSERT_EQ(proprutabuf(p.data(), &off, &word, PROPR_BUF_U32), 0u);
  ASSERT_EQ(proprutabuf(p.data(), &off, "name", PROPR_BUF_STR), 0u);
  ASSERT_EQ(proprutabuf(p.data(), &off, &word, PROPR_BUF_U32_ALT), 0u);
  // The string adds four bytes, without its NUL: the offsets run 33, 37, 41, 45.
  EXPECT_EQ(off, 33 + 4 + 4 + 4);
  EXPECT_EQ(p[33], 0xDE);
  EXPECT_EQ(std::memcmp(p.data() + 37, "name", 4), 0);
  u32 roff = 33, out = 0;
  ASSERT_EQ(proprutrbuf(p.data(), &roff, &out, PROPR_BUF_U32), 0u);
  EXPECT_EQ(out, word);
  // Steps over the name to the second word. Both word types store the same big-endian bytes and
  // differ only in their type code.
  roff = 41;
  ASSERT_EQ(proprutrbuf(p.data(), &roff, &out, PROPR_BUF_U32_ALT), 0u);
  EXPECT_EQ(out, word);
  EXPECT_EQ(roff, 45u);
}

// A write may end exactly at 4096: a word fits at 4092 and a ten-byte string at 4086, but one byte
// later each is refused with 26 and the offset stays put. The offset is checked even for the
// unknown type 7, which otherwise returns 0 and copies nothing.
TEST(PageCodec, WriteBounds) {
  const u32 word = 0xA1B2C3D4;
  const char ten[] = "0123456789";
  struct Case {
    i32 offset;
    u32 type;
    const void *data;
    u32 expect;
    i32 offset_after;
  };
  const Case cases[] = {
      {4092, PROPR_BUF_U32, &word, 0, 4096},
      {4093, PROPR_BUF_U32, &word, 26, 4093},
      {4092, PROPR_BUF_U32_ALT, &word, 0, 4096},
      {4093, PROPR_BUF_U32_ALT, &word, 26, 4093},
      {4086, PROPR_BUF_STR, ten, 0, 4096},
      {4087, PROPR_BUF_STR, ten, 26, 4087},
      {4096, PROPR_BUF_STR, "", 0, 4096},
      {-1, PROPR_BUF_U32, &word, 26, -1},
      {-1, 7, &word, 26, -1},
      {4097, PROPR_BUF_STR, "", 26, 4097},
      {4097, 7, &word, 26, 4097},
      {100, 7, &word, 0, 100},
  };
  for (const Case &c : cases) {
    Page p = zero_page();
    i32 off = c.offset;
    EXPECT_EQ(proprutabuf(p.data(), &off, c.data, c.type), c.expect)
        << "offset " << c.offset << " type " << c.type;
    EXPECT_EQ(off, c.offset_after);
    // Type 7 needs its own condition, because it reports success and still must leave the page as
    // it was.
    if (c.expect != 0 || c.type == 7) {
      EXPECT_EQ(p, zero_page()) << "nothing copied";
    }
  }
  // The last word that fits fills bytes 4092 to 4095, with its high byte first.
  Page p = zero_page();
  i32 off = 4092;
  proprutabuf(p.data(), &off, &word, PROPR_BUF_U32);
  EXPECT_EQ(p[4092], 0xA1);
  EXPECT_EQ(p[4095], 0xD4);
}

// A refused read sets the output to 0 and keeps the offset, while an unknown type returns 0 and
// leaves the output alone. Offset 0xFFFFFFFF guards the bounds test itself: adding 4 in 32 bits
// wraps to 3, which would look like a valid end.
TEST(PageCodec, ReadBounds) {
  Page p = zero_page();
  p.fill(0x11);
  struct Case {
    u32 offset;
    u32 type;
    u32 expect;
    u32 out;
    u32 offset_after;
  };
  const Case cases[] = {
      {4092, PROPR_BUF_U32, 0, 0x11111111, 4096},
      {4093, PROPR_BUF_U32, 26, 0, 4093},
      {4093, PROPR_BUF_U32_ALT, 26, 0, 4093},
      {0xFFFFFFFF, PROPR_BUF_U32, 26, 0, 0xFFFFFFFF},
      {4093, 7, 0, 0x5555, 4093},
  };
  for (const Case &c : cases) {
    // 0x5555 is neither the page content nor the 0 of a refused read, so an untouched output can
    // be told apart.
    u32 off = c.offset, out = 0x5555;
    EXPECT_EQ(proprutrbuf(p.data(), &off, &out, c.type), c.expect) << c.offset;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(off, c.offset_after);
  }
}

}  // namespace
