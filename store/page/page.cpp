// Page header, page checksum and the big-endian body codec.
#include <cstddef>
#include <cstring>

#include "store/page/page.h"

// Builds and checks page headers, keeps the page checksum, and moves big-endian values in and out
// of a page body at a running offset. The C entry points for the codec and headers only add their
// own name or the current format and hand over to the C++ functions further down. A page under
// construction takes its header first, then its body, and its checksum last, because a later
// change would no longer match the sum. Header validation and checksum verification are separate:
// neither performs the other. Nothing is kept between calls; pages and offsets belong to the
// caller.
static_assert(sizeof(propr_hdr) == PROPR_HDR_SIZE, "page header is 32 bytes on disk");
static_assert(PROPR_HDR_SIZE + PROPR_BODY_SIZE == PROPR_PAGE_SIZE);

namespace {

// Codec failures are faults of a caller, traced without a handle at hand.
u64 raw_comp() {
  return clsdgetcompid("KRGRAW");
}

constexpr i32 kPage = static_cast<i32>(PROPR_PAGE_SIZE);
// 4092: a u32 placed there fills bytes 4092 to 4095, the last that fit.
constexpr u32 kLastWord = PROPR_PAGE_SIZE - 4;

bool is_u32_type(u32 type) {
  return type == PROPR_BUF_U32 || type == PROPR_BUF_U32_ALT;
}

}  // namespace

extern "C" {

void proprutputbe32(u32 value, u8 out[4]) {
  out[0] = static_cast<u8>(value >> 24);
  out[1] = static_cast<u8>(value >> 16);
  out[2] = static_cast<u8>(value >> 8);
  out[3] = static_cast<u8>(value);
}

void proprutgetbe32(const u8 in[4], u32 *out) {
  *out = (u32{in[0]} << 24) | (u32{in[1]} << 16) | (u32{in[2]} << 8) | u32{in[3]};
}

u32 proprutabuf(u8 *page, i32 *offset, const void *data, u32 type) {
  return proprut_abuf("proprutabuf", page, offset, data, type);
}

u32 proprutrbuf(const u8 *page, u32 *offset, u32 *out, u32 type) {
  return proprut_rbuf("proprutrbuf", false, page, offset, out, type);
}

u64 proprut_checksum(const u64 *page, u64 size) {
  // Words are copied out, so a page buffer of any alignment is read safely;
  // the XOR of little-endian words is the same on this little-endian host.
  // Eight lanes folded at the end: no chain of dependent XORs, and the loop vectorises.
  const u8 *bytes = reinterpret_cast<const u8 *>(page);
  u64 lanes[8] = {};
  const u64 rounds = size / 64;
  for (u64 r = 0; r < rounds; ++r) {
    u64 w[8];
    std::memcpy(w, bytes + r * 64, sizeof w);
    for (int i = 0; i < 8; ++i) lanes[i] ^= w[i];
  }
  u64 x = 0;
  for (u64 lane : lanes) x ^= lane;
  // The two folds leave in the low 16 bits the XOR of all four 16-bit parts of x, so every page
  // word affects the stored sum.
  x ^= x >> 32;
  x ^= x >> 16;
  return x;
}

u32 proprut_set_checksum(u8 *page, u64 size) {
  if (page[0] != 1) return PROPR_SUCCESS;
  // The field must be zero while summing; the stored value then cancels itself when the whole page
  // is summed again.
  page[2] = page[3] = 0;
  const u16 sum = static_cast<u16>(proprut_checksum(reinterpret_cast<const u64 *>(page), size));
  std::memcpy(page + offsetof(propr_hdr, propr_hdr_checksum), &sum, sizeof sum);
  return PROPR_SUCCESS;
}

void proprut_blank_page(u8 page[PROPR_PAGE_SIZE], u32 off) {
  std::memset(page, 0, PROPR_PAGE_SIZE);
  page[0] = 1;
  page[1] = PROPR_HDR_SIZE_MAGIC;
  // Offset 8192 gives 8192 / 4096 + 25 = 27, stored low byte first like the rest of the header.
  const u32 block = off / PROPR_PAGE_SIZE + PROPR_BLOCK_BIAS;
  for (int i = 0; i < 4; ++i) page[4 + i] = static_cast<u8>(block >> (8 * i));
  // Must come last: it covers the block number and does nothing unless byte 0 is already 1. The
  // block type stays 0, so a blank page fails proprut_validate_hdr.
  proprut_set_checksum(page, PROPR_PAGE_SIZE);
}

// Returns 0 for a match, unlike the header checks, where 1 is the pass. The sum includes its own
// field, so an intact page folds to sum ^ sum = 0; anything else is the leftover difference. A
// page with checksums off also gives 0.
i32 proprut_verify_checksum(const u8 *page, u64 size) {
  if (page[0] != 1) return 0;
  return static_cast<u16>(proprut_checksum(reinterpret_cast<const u64 *>(page), size));
}

u32 proprut_init_hdr(proprhandle *handle, propr_hdr *out, u32 page, u16 type) {
  proprut_init_hdr(propr_fmt_current, out, page, type, handle->proprhandle_krgid);
  return PROPR_SUCCESS;
}

i32 proprut_validate_hdr(const propr_hdr *header, u16 mask) {
  return proprut_validate_hdr(propr_fmt_current, header, mask);
}

}  // extern "C"

u32 proprut_abuf(const char *fn, u8 *page, i32 *offset, const void *data, u32 type) {
  const i32 off = *offset;
  if (off < 0) {
    u_trace(raw_comp(), 0, "%s: ERROR....negative offset passed %d", fn, off);
    return PROPR_ERR_STORAGE;
  }
  if (off > kPage) {
    u_trace(raw_comp(), 0, "%s: ERROR....large offset passed %d", fn, off);
    return PROPR_ERR_STORAGE;
  }
  if (type == PROPR_BUF_STR) {
    const char *text = static_cast<const char *>(data);
    const size_t len = std::strlen(text);
    // A string may end exactly at the page end: at offset 4090, 6 bytes fit and leave the offset
    // at 4096, while 7 are refused.
    if (len > static_cast<size_t>(kPage - off)) {
      u_trace(raw_comp(), 0,
              "%s:0 The buffer does not have space to store the data. Offset passed is "
              "[%d] String [%s]. Pointer will NOT be incremented, and data NOT copied",
              fn, off, text);
      return PROPR_ERR_STORAGE;
    }
    std::memcpy(page + off, text, len);
    *offset = off + static_cast<i32>(len);
    return PROPR_SUCCESS;
  }
  if (!is_u32_type(type)) return PROPR_SUCCESS;
  if (static_cast<u32>(off) > kLastWord) {
    u_trace(raw_comp(), 0,
            "%s:%d The offset passed is invalid [%d]. Pointer will NOT be incremented, and data "
            "NOT copied",
            fn, type == PROPR_BUF_U32 ? 1 : 2, off);
    return PROPR_ERR_STORAGE;
  }
  u32 value;
  // Copied bytewise, so data needs no u32 alignment.
  std::memcpy(&value, data, sizeof value);
  proprutputbe32(value, page + off);
  *offset = off + 4;
  return PROPR_SUCCESS;
}

u32 proprut_rbuf(const char *fn, bool says_zeroed, const u8 *page, u32 *offset, u32 *out,
                 u32 type) {
  // An unknown type succeeds with *out untouched, so a caller cannot count on a value being set.
  if (!is_u32_type(type)) return PROPR_SUCCESS;
  if (*offset > kLastWord) {
    u_trace(raw_comp(), 0,
            "%s: the offset passed is invalid [%d]. Pointer will NOT be incremented%s", fn,
            static_cast<i32>(*offset), says_zeroed ? " and data ZEROED out." : ".");
    *out = 0;
    return PROPR_ERR_STORAGE;
  }
  proprutgetbe32(page + *offset, out);
  *offset += 4;
  return PROPR_SUCCESS;
}

void proprut_init_hdr(const propr_fmt &f, propr_hdr *out, u32 page, u16 type, u32 krgid) {
  // Also clears the checksum, which stays 0 until proprut_set_checksum runs on the finished page.
  std::memset(out, 0, sizeof *out);
  out->propr_hdr_checksum_enabled = 1;
  out->propr_hdr_size_magic_num = PROPR_HDR_SIZE_MAGIC;
  out->propr_hdr_blocknum = page + PROPR_BLOCK_BIAS;
  out->propr_hdr_block_type = type;
  out->propr_hdr_version = static_cast<u8>(f.hdr_version);
  std::memcpy(out->propr_hdr_magic_string, PROPR_HDR_MAGIC, sizeof out->propr_hdr_magic_string);
  out->propr_hdr_krgid = krgid;
}

// With mask 0x14, type 2 fails the AND rule (2 & 0x14 = 0) but passes the OR rule. Type 6 fails
// under either, since 6 & 5 = 4 shows a second bit.
i32 proprut_validate_hdr(const propr_fmt &f, const propr_hdr *header, u16 mask) {
  const u16 type = header->propr_hdr_block_type;
  // Under the OR rule the mask only documents what the caller reads.
  if (f.hdr_check_or ? (type | mask) == 0 : (type & mask) == 0) return 0;
  // Exactly one bit of the seven known types.
  if (type == 0 || type > PROPR_BLK_ADDR || (type & (type - 1)) != 0) return 0;
  if (header->propr_hdr_size_magic_num != PROPR_HDR_SIZE_MAGIC) return 0;
  if (std::memcmp(header->propr_hdr_magic_string, PROPR_HDR_MAGIC,
                  sizeof header->propr_hdr_magic_string) != 0)
    return 0;
  return 1;
}

i32 proprut_validate_hdr_at(const propr_fmt &f, const propr_hdr *header, u16 mask, u32 blocknum,
                            u32 krgid) {
  if (proprut_validate_hdr(f, header, mask) != 1) return 0;
  if (f.hdr_identity == 0 || header->propr_hdr_version < f.hdr_identity) return 1;
  // blocknum must already include the bias, as in the header: store page 4 is block 29.
  return header->propr_hdr_blocknum == blocknum && header->propr_hdr_krgid == krgid ? 1 : 0;
}
