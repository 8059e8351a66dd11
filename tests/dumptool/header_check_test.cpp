// The block header check and the fold, and the disk header validation of discovery.
#include <string.h>

#include "dump_fixture.h"
#include "dumptool/kfbt.h"

namespace {

// A 4096-byte disk header of disk 3, sealed.
std::vector<u8> DiskHeader() {
  std::vector<u8> b(4096);
  b[DGM_KFBH_ENDIAN] = 1;
  b[DGM_KFBH_HARD] = DGM_HARD_4K;
  b[DGM_KFBH_TYPE] = DGM_KFBTYP_DISKHEAD;
  b[DGM_KFBH_DATFMT] = 1;
  dgm_put32(&b[DGM_KFBH_OBJ], 3 | DGM_KFOBJ_PHYS);
  for (size_t i = 100; i < 4096; i += 7) b[i] = static_cast<u8>(i);
  dgm_seal(b.data(), b.size());
  return b;
}

struct CheckCase {
  const char *name;
  std::function<void(std::vector<u8> &)> edit;
  bool seal;
  u32 block_size;
  const char *field;  // nullptr: passes
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class HeaderCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HeaderCheck, FailsAtTheFirstBrokenField) {
  const CheckCase &c = GetParam();
  std::vector<u8> b = DiskHeader();
  c.edit(b);
  if (c.seal) dgm_seal(b.data(), b.size());
  kfbtaddr addr{0, 3 | DGM_KFOBJ_PHYS};
  kfbtfail f;
  int ok = kfbtCheckHeader(&f, b.data(), c.block_size, c.block_size ? DGM_KFBTYP_DISKHEAD : 0,
                           c.block_size ? &addr : nullptr);
  if (c.field == nullptr) {
    EXPECT_EQ(ok, 1) << f.field;
    return;
  }
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(f.field, c.field);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderCheck,
    ::testing::Values(
        CheckCase{"valid", [](std::vector<u8> &) {}, false, 4096, nullptr},
        CheckCase{"endian2", [](std::vector<u8> &b) { b[0] = 2; }, true, 4096, "endian_kfbh"},
        CheckCase{"hard", [](std::vector<u8> &b) { b[1] = 0x83; }, true, 4096, "hard_kfbh"},
        CheckCase{"datfmt0", [](std::vector<u8> &b) { b[3] = 0; }, true, 4096, "datfmt_kfbh"},
        CheckCase{"object", [](std::vector<u8> &b) { dgm_put32(&b[8], 4 | DGM_KFOBJ_PHYS); }, true,
                  4096, "obj_kfbl"},
        CheckCase{"block", [](std::vector<u8> &b) { dgm_put32(&b[4], 1); }, true, 4096, "blk_kfbl"},
        CheckCase{"type", [](std::vector<u8> &b) { b[2] = DGM_KFBTYP_ALLOCTBL; }, true, 4096,
                  "type_kfbh"},
        CheckCase{"flipped", [](std::vector<u8> &b) { b[2000] ^= 0x10; }, false, 4096, "check_kfbh"},
        // Without a size, type or address only the first three fields count.
        CheckCase{"sizeless", [](std::vector<u8> &b) { b[2000] ^= 0x10; }, false, 0, nullptr},
        CheckCase{"sizeless_hard", [](std::vector<u8> &b) { b[1] = 0x81; }, false, 0, "hard_kfbh"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HeaderCheckFold, ExpectedValueIsStoredXorFold) {
  std::vector<u8> b = DiskHeader();
  EXPECT_EQ(kfbtChecksum(b.data(), b.size()), 0u) << "a sealed block folds to zero";
  b[2000] ^= 0x10;
  const u32 fold = kfbtChecksum(b.data(), b.size());
  kfbtfail f;
  ASSERT_EQ(kfbtCheckHeader(&f, b.data(), 4096, 0, nullptr), 0);
  EXPECT_EQ(f.found, dgm_get32(&b[DGM_KFBH_CHECK]));
  EXPECT_EQ(f.expected, f.found ^ fold);
  EXPECT_EQ(kfbtChecksum(b.data(), 63), 0u) << "less than one group folds to 0";
}

TEST(BlockKinds, EntriesPerBlock) {
  EXPECT_EQ(kfbtEntries(kfbtKindFmt1(DGM_KFBTYP_ALLOCTBL), 4096), 448u);
  EXPECT_EQ(kfbtEntries(kfbtKindFmt1(DGM_KFBTYP_FILEDIR), 4096), 360u);
  EXPECT_EQ(kfbtKindOf(DGM_KFBTYP_PST_NONE, 1)->entry_size, 0u);
  EXPECT_EQ(kfbtKindOf(17, 2)->fixed_size, 264u);
  EXPECT_EQ(kfbtKindOf(5, 2), nullptr);
}

// Discovery reports the field a disk header fails on and keeps no such disk.
struct HeaderCase {
  const char *name;
  std::function<void(u8 *)> edit;
  const char *field;
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class DiskHeaderValidation : public DumpTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DiskHeaderValidation, NamesTheField) {
  Make(Group("DATA"), {});
  EditBlock(Img("DATA", 0), 0, GetParam().edit);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("** NOT A VALID DGM DISK HEADER. BAD VALUE IN FIELD ") +
                       GetParam().field + " **"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("SCANNING DISKGROUP"), std::string::npos) << "no group without a disk";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiskHeaderValidation,
    ::testing::Values(
        HeaderCase{"block_size_2048", [](u8 *b) { dgm_put16(b + DGM_HDR_BLKSIZE, 2048); },
                   "blksize_kfdhdb"},
        HeaderCase{"au_32768", [](u8 *b) { dgm_put32(b + DGM_HDR_AUSIZE, 32768); }, "ausize_kfdhdb"},
        HeaderCase{"status_2", [](u8 *b) { b[DGM_HDR_HDRSTS] = 2; }, "hdrsts_kfdhdb"},
        HeaderCase{"empty_group", [](u8 *b) { memset(b + DGM_HDR_GRPNAME, 0, 32); }, "grpname_kfdhdb"},
        // 32 name bytes without an end: read within the field, and too long for a group.
        HeaderCase{"group_fills_field", [](u8 *b) { memset(b + DGM_HDR_GRPNAME, 'G', 32); },
                   "grpname_kfdhdb"},
        HeaderCase{"endian_2", [](u8 *b) { b[0] = 2; }, "endian_kfbh"},
        HeaderCase{"datfmt_0", [](u8 *b) { b[3] = 0; }, "datfmt_kfbh"},
        HeaderCase{"wrong_object", [](u8 *b) { dgm_put32(b + DGM_KFBH_OBJ, 7); }, "obj_kfbl"},
        HeaderCase{"wrong_block", [](u8 *b) { dgm_put32(b + DGM_KFBH_BLK, 9); }, "blk_kfbl"},
        // 254 allocation-table blocks fit an AU of 256 blocks; 255 would not.
        HeaderCase{"stride_too_large", [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 254 * 448 + 1); },
                   "mfact_kfdhdb"},
        HeaderCase{"stride_0", [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 0); }, "mfact_kfdhdb"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DumpTest, OneFlippedByteOfTheHeaderFailsItsCheck) {
  Make(Group("DATA"), {});
  EditBlock(Img("DATA", 0), 0, [](u8 *b) { b[300] ^= 1; }, false);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_NE(r.out.find("BAD VALUE IN FIELD check_kfbh"), std::string::npos) << r.out;
}

TEST_F(DumpTest, LargestStrideThatFitsIsScanned) {
  Make(Group("DATA"), {});
  EditBlock(Img("DATA", 0), 0, [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 254 * 448); });
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.out.find("NOT A VALID"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SCANNING DISK N0001"), std::string::npos) << r.out;
}

}  // namespace
