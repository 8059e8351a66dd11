// Block rendering: a 4096-byte block image as labelled text of at most 8192
// bytes, each header field judged against a sound block, and for a key node
// its decoded fields and the subkeys its own directory lists.  A field that
// does not hold what a sound block holds carries a "!!! ... !!!" marker and
// makes the result PROPR_ERR_BAD_ARG; the rendering goes on after it.
#include <array>
#include <cstring>
#include <iterator>

#include "admin/block_text.h"

namespace {

// Renders through one propr_text that holds the output position, the room left and the result.
// priblock checks its arguments, copies the image and runs header_section, then node_section and
// subkey_section when the type is a key node. Formatter calls need no check of their own, because
// a stopped text ignores later pieces; the sections test stopped() where going on would waste
// work. Markers set the result without ending the text, so a damaged block still shows its
// remaining fields.
constexpr u32 kOutSize = PROPR_RENDER_SIZE;
using Text = propr_text;

using V = propr_text_value;
// The value keeps the address of its argument, not a copy, so this and the helpers below take
// references. Taking v by value would leave a dangling pointer by the time add formats it.
V ub1(const u8 &v) {
  return {LSFP_UB1, &v};
}
V ub2(const u16 &v) {
  return {LSFP_UB2, &v};
}
V ub4(const u32 &v) {
  return {LSFP_UB4, &v};
}
V chr(const char &v) {
  return {LSFP_CHAR, &v};
}
V txt(const char *v) {
  return {LSFP_TEXT, v};
}

// A null return means an unknown type. header_section turns it into a marker, and priblock calls
// this again to decide whether anything follows the header.
const char *type_name(u16 type) {
  switch (type) {
    case PROPR_BLK_DATA:
      return "DATA\n";
    case PROPR_BLK_TNODE:
      return "TNODE\n";
    case PROPR_BLK_METADATA:
      return "METADATA\n";
    case PROPR_BLK_KCE:
      return "KCE\n";
    case PROPR_BLK_DB:
      return "DB\n";
    case PROPR_BLK_VAL:
      return "VAL\n";
    case PROPR_BLK_ADDR:
      return "ADDR\n";
    default:
      return nullptr;
  }
}

// Each name carries its own separator, since the three levels of a node are printed on one line.
// Null lets the caller put a marker in the same place.
const char *level_name(u8 level) {
  switch (level) {
    case NONE:
      return "NONE / ";
    case QUERY_KEY:
      return "QUERY_KEY / ";
    case ENUMERATE_SUB_KEYS:
      return "ENUMERATE_SUB_KEYS / ";
    case READ:
      return "READ / ";
    case SET_KEY:
      return "SET_KEY / ";
    case CREATE_LINK:
      return "CREATE_LINK / ";
    case CREATE_SUB_KEY:
      return "CREATE_SUB_KEY / ";
    case DELETE_KEY:
      return "DELETE_KEY / ";
    case WRITE:
      return "WRITE / ";
    case ALL_ACCESS:
      return "ALL_ACCESS / ";
    default:
      return nullptr;
  }
}

// Types 0 to 5 index the table; 6 and above print " Other" without a marker, so an unknown data
// type does not change the result.
const char *data_type_name(u8 type) {
  static const char *const names[] = {" NOVALUE\n",   " UB4\n",           " UBIG_VEX\n",
                                      " VEXTEXT\n",   " MULTI_VEXTEXT\n", " BYTESTREAM\n"};
  return type < std::size(names) ? names[type] : " Other\n";
}

// The eleven header lines; false once the rendering stopped.
bool header_section(Text &t, const propr_hdr &h, const u8 *img, u32 blkno) {
  t.add("checksum enabled ?:  0x%.2x - ", ub1(img[0]));
  // Only 1 counts as sound. A 0 and any other value both make the result PROPR_ERR_BAD_ARG, but
  // with different markers.
  if (img[0] == 1)
    t.add("Yes\n");
  else
    t.mark(img[0] == 0 ? "!!! CHECKSUM DISABLED !!!\n" : "!!! INVALID VALUE IN CHECKSUM !!!\n");
  t.add("magic number:        0x%.2x - ", ub1(img[1]));
  if (img[1] == PROPR_HDR_SIZE_MAGIC)
    t.add("OK\n");
  else
    t.mark("!!! INVALID MAGIC NUMBER !!!\n");
  t.add("checksum:            0x%.4x\n", ub2(h.propr_hdr_checksum));
  t.add("KRG block number:    0x%.8x - %d", ub4(h.propr_hdr_blocknum), ub4(h.propr_hdr_blocknum));
  // The number in the header is compared with the one the caller says the image came from, so a
  // sound block rendered under the wrong blkno is marked too.
  if (h.propr_hdr_blocknum == blkno)
    t.add("\n");
  else
    t.mark(" !!! BLOCK NUMBER MISMATCH !!!\n");
  t.add("block type:          0x%.4x - ", ub2(h.propr_hdr_block_type));
  if (const char *name = type_name(h.propr_hdr_block_type))
    t.add(name);
  else
    t.mark("!!! INVALID BLOCK TYPE !!!\n");
  t.add("header version:      0x%.2x\n", ub1(img[10]));
  t.add("header unused:       0x%.2x\n", ub1(img[11]));
  t.add("magic string:        ");
  for (u32 i = 12; i < 16; ++i) t.add("0x%.2x ", ub1(img[i]));
  t.add("- '");
  for (u32 i = 12; i < 16; ++i) {
    const char c = char(img[i]);
    // Bytes outside printable ASCII become a blank, which keeps the quoted part four characters
    // wide: 0x41 shows as A, 0x00 as a space. The hex values before it tell a real space from a
    // replaced byte.
    if (img[i] >= 0x20 && img[i] <= 0x7E)
      t.add("%c", chr(c));
    else
      t.add(" ");
  }
  // Compares the raw bytes, not the text just printed, and puts the marker inside the closing
  // quote.
  if (std::memcmp(img + 12, PROPR_HDR_MAGIC, 4) != 0) t.mark("!!! INVALID MAGIC STRING !!!");
  t.add("'\n");
  t.add("KRGID:               0x%.8x - %d\n", ub4(h.propr_hdr_krgid), ub4(h.propr_hdr_krgid));
  t.add("flags:               0x%.8x\n", ub4(h.propr_hdr_flags));
  t.add("header array:        ");
  for (u32 i = 24; i < 32; ++i) t.add("0x%.2x ", ub1(img[i]));
  t.add("\n");
  // One test at the end covers every line above, because add does nothing once the text has
  // stopped.
  return !t.stopped();
}

// One value in hex and decimal after its label.
void field(Text &t, const char *fmt, const u32 &v) {
  // The same value is passed twice, so fmt must hold exactly two conversions, both for a u32.
  t.add(fmt, ub4(v), ub4(v));
}

// Prints the id first, so it stays visible when the lookup fails; kind selects the owner or the
// group names. A failed lookup marks the line and the rendering goes on.
void name_line(Text &t, proprhandle *h, const char *fmt, const u32 &id, u32 kind) {
  t.add(fmt, ub4(id), ub4(id));
  char name[PROPR_NAME64] = {};
  u64 len = sizeof name;
  if (proprutidtoname(h, id, name, &len, kind) == 0)
    t.add("%s\n", txt(name));
  else
    t.mark("!!! UNKNOWN !!!\n");
}

void node_section(Text &t, proprhandle *h, const tnode &n) {
  name_line(t, h, "tnode owner_id:      0x%.8x - %d - ", n.owner_id, PROPR_NAMEDB_OWNER);
  name_line(t, h, "tnode group_id:      0x%.8x - %d - ", n.group_id, PROPR_NAMEDB_GROUP);
  t.add("tnode security:      ");
  for (const u8 *level : {&n.user_perm, &n.group_perm, &n.other_perm}) {
    t.add("0x%.2x - ", ub1(*level));
    if (const char *name = level_name(*level))
      t.add(name);
    else
      t.mark("!!! UNKNOWN !!! / ");
  }
  t.add("\n");
  t.add("tnode link_count:    0x%.2x - %d\n", ub1(n.link_count), ub1(n.link_count));
  t.add("tnode isndk:         0x%.2x - %d\n", ub1(n.isndk), ub1(n.isndk));
  t.add("tnode data_type:     0x%.2x - %d -", ub1(n.data_type), ub1(n.data_type));
  t.add(data_type_name(n.data_type));
  field(t, "tnode value_size:    0x%.8x - %d\n", n.value_size);
  field(t, "tnode node_number:   0x%.8x - %d\n", n.node_number);
  field(t, "tnode creation_time: 0x%.8x - %d\n", n.creation_time);
  field(t, "tnode mod_time:      0x%.8x - %d\n", n.mod_time);
  field(t, "tnode num_subkey:    0x%.8x - %d\n", n.num_subkey);
  field(t, "tnode num_entry:     0x%.8x - %d\n", n.num_entry);
  u32 pages = 0, direct = 0, single = 0;
  // These three counts are worked out from value_size rather than read from the node. On failure
  // each label is still printed with its own marker, so the rendering keeps the same lines either
  // way.
  if (proprutfnop(h, n.value_size, &pages, &direct, &single) == 0) {
    field(t, "tnode num_page:      0x%.8x - %d\n", pages);
    field(t, "tnode num_direct:    0x%.8x - %d\n", direct);
    field(t, "tnode num_single:    0x%.8x - %d\n", single);
  } else {
    for (const char *label :
         {"tnode num_page:      ", "tnode num_direct:    ", "tnode num_single:    "}) {
      t.add(label);
      t.mark("!!! FAILED TO RETRIEVE VALUE !!!\n");
    }
  }
  field(t, "tnode free_space_sz: 0x%.8x - %d\n", n.free_space_size);
  field(t, "tnode end of fsp:    0x%.8x - %d\n", n.end_free_space);
}

void subkey_section(Text &t, prop_ctx *ctx, proprhandle *h, const tnode &n, const u8 *image) {
  // The order of the two tests matters: num_entry is 0 in both cases, and only num_subkey tells
  // them apart. With num_subkey 300 and num_entry 0 the second message reports 300 subkeys held
  // elsewhere.
  if (n.num_subkey == 0) {
    t.add("\nNo subkeys exist in this block\n");
    return;
  }
  if (n.num_entry == 0) {
    t.add("\n%d subkeys exist but not in this block.\n", ub4(n.num_subkey));
    return;
  }
  // A page from the handle's memory context, freed at the end of this function; the path in
  // between has no return that would skip the free.
  auto *names = static_cast<char *>(u_allocm(h->metactx, PROPR_PAGE_SIZE));
  if (names == nullptr) {
    // A failed allocation stops the text with the same code as a full buffer. What was rendered so
    // far stays in place, since stop, unlike a refused piece, clears nothing.
    t.stop(PROPR_ERR_BUFFER_TOO_SMALL);
    return;
  }
  // proprest refuses a directory that leaves its page; a sound one's names
  // and NULs fit a page, as its entries tile the page without overlapping.
  u32 length = 0, count = 0;
  if (proprest(ctx, image, PROPR_TN_DIR, names, 0, &length, &count) != 0) {
    t.mark("\n!!! FAILURE RETRIEVING SUBKEYS !!!\n");
  } else {
    t.add("\n%d subkeys exist in this block:\n", ub4(n.num_subkey));
    // The names lie one after another with NULs between them, and each NUL becomes a blank: "ab",
    // NUL, "cd", NUL prints as "ab cd ". The stopped() test leaves the loop as soon as the output
    // is full.
    for (u32 i = 0; i < length && !t.stopped(); ++i) {
      if (names[i] != '\0')
        t.add("%c", chr(names[i]));
      else
        t.add(" ");
    }
    t.add("\n");
  }
  u_freem(h->metactx, names);
}

}  // namespace

// Takes no lock, as its entry flags ask for neither read nor write: the image comes from the
// caller. The handle is still needed for the print context, the name lookups and the node
// decoding.
extern "C" u32 priblock(prop_ctx *ctx, u32 blkno, const void *inbuf, char *outbuf, u32 *in_size,
                        u32 *out_size, u32 flags) {
  static const propr_entry kEntry = {{"priblock: Null or invalid context passed ",
                                      "priblock: Backend context passed is null", nullptr, nullptr},
                                     0, PROPR_ENTRY_TAG};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "priblock: rendering block %d", (int)blkno);
  if (h->proprhandle_krgctx == nullptr) {
    clsdprft(comp, 0, "priblock: KRG context reference in backend ctx is null");
    return PROPR_ERR_NULL_CTX;
  }
  void *print = h->proprhandle_krgctx->krgctx_print;
  if (print == nullptr) {
    clsdprft(comp, 0, "priblock: LSF context is null");
    return PROPR_ERR_NULL_CTX;
  }
  if (in_size == nullptr || out_size == nullptr || inbuf == nullptr || outbuf == nullptr) {
    clsdprft(comp, 1, "priblock: null pointer passed for *buf, *size");
    return PROPR_ERR_NULL_ARG;
  }
  // Both sizes must match exactly, 4096 in and 8192 out; a larger output buffer is refused as
  // well. This comes before the memset, so a refused call leaves outbuf as it was.
  if (*out_size != kOutSize || *in_size != PROPR_PAGE_SIZE) {
    clsdprft(comp, 1, "priblock: invalid buffer size passed, in=%d, out=%d", (int)*in_size,
             (int)*out_size);
    return PROPR_ERR_BAD_ARG;
  }
  // Clearing the whole buffer first gives text shorter than 8192 bytes its terminating NUL and
  // leaves no old content after it.
  std::memset(outbuf, 0, kOutSize);
  // The aligned copy lets the header and node be decoded whatever the alignment of inbuf, and a
  // change to the caller's buffer during the call cannot split the rendering between two images.
  alignas(8) std::array<u8, PROPR_PAGE_SIZE> image;
  std::memcpy(image.data(), inbuf, PROPR_PAGE_SIZE);
  propr_hdr hdr;
  std::memcpy(&hdr, image.data(), sizeof hdr);
  Text t(print, outbuf);
  if (!header_section(t, hdr, image.data(), blkno)) return t.result();
  const u16 type = hdr.propr_hdr_block_type;
  // The header already carries the marker for an unknown type, so the result here is
  // PROPR_ERR_BAD_ARG and no detail line is added.
  if (type_name(type) == nullptr) return t.result();
  if (type != PROPR_BLK_TNODE) {
    t.add("\nNo details available for ");
    t.add("block type 0x%.4x\n", ub2(type));
    return t.result();
  }
  t.add("\n");
  tnode node{};
  // stop replaces an earlier PROPR_ERR_BAD_ARG, so an undecodable node reports PROPR_ERR_STORAGE
  // even if the header had markers. The header text remains in outbuf.
  if (proprutrtnode_int(h, &node, image.data()) != 0) {
    t.stop(PROPR_ERR_STORAGE);
    return t.result();
  }
  node_section(t, h, node);
  if (!t.stopped()) subkey_section(t, ctx, h, node, image.data());
  return t.result();
}
