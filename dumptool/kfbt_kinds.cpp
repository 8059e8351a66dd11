// The block-kind table: per block type and data format, the fixed part and the entries that
// follow the header (names and dictionary indices of their types, sizes and the multiple).
#include "kfbt.h"

namespace {

// | name | fixed | entries | fixed, entry, tail index | type | format | fixed size | entry size |
// multiple |
constexpr kfbtkind kKinds[] = {
    {"KFBTYP_INVALID", nullptr, nullptr, 0, 0, 0, 0, 1, 0, 0, 0},
    {"KFBTYP_DISKHEAD", "kfdhdb", nullptr, 148, 0, 0, 1, 1, 480, 0, 0},
    {"KFBTYP_FREESPC", "kfdfsb10", "kfdfse10", 161, 164, 0, 2, 1, 8, 4, 1},
    {"KFBTYP_FREESPC", "kfdfsb", "kfdfse", 160, 163, 0, 2, 2, 24, 1, 1},
    {"KFBTYP_ALLOCTBL", "kfdatb10", "kfdate", 158, 154, 0, 3, 1, 40, 8, 64},
    {"KFBTYP_ALLOCTBL", "kfdatb", "kfdate", 157, 154, 0, 3, 2, 40, 8, 64},
    {"KFBTYP_FILEDIR", "kfffdb", "kfffde", 196, 197, 0, 4, 1, 1184, 8, 60},
    {"KFBTYP_LISTHEAD", nullptr, "kfflhe", 0, 200, 0, 5, 1, 0, 28, 1},
    {"KFBTYP_DISKDIR", "kffdnd", "kfddde", 130, 170, 0, 6, 1, 36, 448, 1},
    {"KFBTYP_ACDC", "kfracdc", nullptr, 26, 0, 0, 7, 1, 52, 0, 0},
    {"KFBTYP_CHNGDIR", "kfracdb", nullptr, 24, 0, 0, 8, 1, 12, 0, 0},
    {"KFBTYP_COD_BGO", "kfrcbg", nullptr, 117, 0, 0, 9, 1, 12, 0, 0},
    {"KFBTYP_TMPLTDIR", "kffdnd", "kftmde", 130, 235, 0, 10, 1, 36, 136, 1},
    {"KFBTYP_ALIASDIR", "kffdnd", "kfade", 130, 241, 0, 11, 1, 36, 76, 1},
    {"KFBTYP_INDIRECT", "kffixb", "kffixe", 198, 199, 0, 12, 1, 12, 8, 60},
    {"KFBTYP_PST_NONE", nullptr, nullptr, 0, 0, 0, 13, 1, 0, 0, 0},
    {"KFBTYP_HASHNODE", "kffdhb", "kffdhe", 134, 135, 0, 14, 1, 16, 12, 1},
    {"KFBTYP_COD_RBO", nullptr, "kfrcrb10", 0, 119, 0, 15, 1, 0, 12, 1},
    {"KFBTYP_COD_RBO", nullptr, "kfrcrb", 0, 120, 0, 15, 2, 0, 2, 1},
    {"KFBTYP_COD_DATA", nullptr, nullptr, 0, 0, 0, 16, 1, 0, 0, 0},
    {"KFBTYP_PST_META", "kfdpHdrBv0", "ub1", 266, 2, 0, 17, 1, 36, 1, 1},
    {"KFBTYP_PST_DTA", nullptr, "kfdpDtaEv0", 0, 271, 0, 18, 1, 0, 48, 1},
    {"KFBTYP_HBEAT", "kfdpHbeatB", nullptr, 275, 0, 0, 19, 1, 28, 0, 0},
    {"KFBTYP_SR", "kfdsHdrB", "ub1", 276, 2, 0, 20, 1, 12, 1, 1},
    {"KFBTYP_STALEDIR", "kffdnd", "kfdsde", 130, 255, 0, 21, 1, 36, 3956, 1},
    {"KFBTYP_VOLUMEDIR", "kffdnd", "kfvvde", 130, 263, 0, 22, 1, 36, 2220, 1},
    {"KFBTYP_ATTRDIR", "kffdnd", "kfede", 130, 246, 0, 23, 1, 36, 372, 1},
    {"KFBTYP_USERDIR", "kffdnd", "kfzude", 130, 257, 0, 24, 1, 36, 4028, 1},
    {"KFBTYP_GROUPDIR", "kffdnd", "kfzgde", 130, 259, 0, 25, 1, 36, 4028, 1},
    {"KFBTYP_USEDSPC", nullptr, "kfdusde", 0, 253, 0, 26, 1, 0, 24, 1},
    {"KFBTYP_DGMSPFALS", "kfspbals", nullptr, 278, 0, 0, 27, 1, 268, 0, 0},
    {"KFBTYP_PST_META", "kfdpHdrPairBv1", "ub1", 268, 2, 0, 17, 2, 264, 1, 1},
    {"KFBTYP_PST_DTA", nullptr, "kfdpDtaEv1", 0, 274, 0, 18, 2, 0, 48, 1},
    {"KFBTYP_LAST", nullptr, nullptr, 0, 0, 0, 28, 1, 0, 0, 0},
};

}  // namespace

// Type and format must both match, because types 2, 3, 15, 17 and 18 have a row for each of two
// formats with different layouts. Type 2, for example, has 8 fixed bytes and 4-byte entries in
// format 1, but 24 fixed bytes and 1-byte entries in format 2. The result points into the constant
// table and must not be freed.
const kfbtkind *kfbtKindOf(u8 type, u8 format) {
  for (const kfbtkind &k : kKinds)
    if (k.type == type && k.format == format) return &k;
  // Reached for types above 28 and for pairs without a row, such as type 1 with format 2, so
  // callers must test for null.
  return nullptr;
}

// Each type from 0 to 28 has a format 1 row, so null comes back only for higher types.
const kfbtkind *kfbtKindFmt1(u8 type) { return kfbtKindOf(type, 1); }

// For type 3, format 1 and a 4096-byte block: 4096 - 40 - 32 leaves 4024 bytes, which is 503
// entries of 8 bytes; 503 / 64 is 7 whole groups, so the answer is 448.
u32 kfbtEntries(const kfbtkind *kind, u32 block_size) {
  // Both values are divisors below, and kinds without entries have 0 in them.
  if (kind == nullptr || kind->entry_size == 0 || kind->multiple == 0) return 0;
  // The subtraction below is unsigned and would wrap to a huge count: type 4 needs 1184 + 32
  // bytes, more than a 1024-byte block has.
  if (block_size < kind->fixed_size + 32) return 0;
  u64 fit = (block_size - kind->fixed_size - 32) / kind->entry_size;
  return static_cast<u32>(kind->multiple * (fit / kind->multiple));
}
