// The block header check and the fold, and the disk header validation of discovery.
#include <string.h>

#include "dump_fixture.h"
#include "dumptool/kfbt.h"

namespace {

// A 4096-byte disk header of disk 3, sealed.
std::vector<u8> DiskHeader() {
  // The vector starts zeroed, so the block number stays 0, which is what the address in the
  // parameterised test below expects.
  std::vector<u8> b(4096);
  b[DGM_KFBH_ENDIAN] = 1;
  b[DGM_KFBH_HARD] = DGM_HARD_4K;
  b[DGM_KFBH_TYPE] = DGM_KFBTYP_DISKHEAD;
  b[DGM_KFBH_DATFMT] = 1;
  dgm_put32(&b[DGM_KFBH_OBJ], 3 | DGM_KFOBJ_PHYS);
  // The filler keeps the fold from being computed over zeros alone. It starts at byte 100, clear
  // of the header bytes that the cases edit.
  for (size_t i = 100; i < 4096; i += 7) b[i] = static_cast<u8>(i);
  // Sealing comes last because the fold covers the bytes written above; an edit after this point
  // needs a new seal or the check field fails.
  dgm_seal(b.data(), b.size());
  return b;
}

// One deviation from a valid header and the field that must be named for it. With seal set, the
// check value is made right again after the edit, so the edited field is the one thing wrong;
// without it, the check value itself goes stale.
struct CheckCase {
  const char *name;
  std::function<void(std::vector<u8> &)> edit;
  bool seal;
  // 0 also makes the test pass type 0 and no address, which turns those comparisons off together
  // with the size.
  u32 block_size;
  const char *field;  // nullptr: passes
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class HeaderCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HeaderCheck, FailsAtTheFirstBrokenField) {
  const CheckCase &c = GetParam();
  std::vector<u8> b = DiskHeader();
  c.edit(b);
  if (c.seal) dgm_seal(b.data(), b.size());
  // Block 0 of disk 3, matching DiskHeader(). The "object" case writes disk 4 and the "block" case
  // writes block 1 to miss it.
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

// The flip makes the fold nonzero. XORing that fold into the stored check gives the value that
// would bring the block back to zero, which is what the failure reports as expected.
TEST(HeaderCheckFold, ExpectedValueIsStoredXorFold) {
  std::vector<u8> b = DiskHeader();
  EXPECT_EQ(kfbtChecksum(b.data(), b.size()), 0u) << "a sealed block folds to zero";
  b[2000] ^= 0x10;
  const u32 fold = kfbtChecksum(b.data(), b.size());
  kfbtfail f;
  // Type 0 and a null address skip those comparisons, so the check value is what remains to fail.
  ASSERT_EQ(kfbtCheckHeader(&f, b.data(), 4096, 0, nullptr), 0);
  EXPECT_EQ(f.found, dgm_get32(&b[DGM_KFBH_CHECK]));
  EXPECT_EQ(f.expected, f.found ^ fold);
  EXPECT_EQ(kfbtChecksum(b.data(), 63), 0u) << "less than one group folds to 0";
}

// The 448 entries of an allocation-table block are the factor in the stride cases below: 254
// blocks describe 254 * 448 = 113792 AUs, and one AU more needs a 255th block. A pair of numbers
// that names no kind gives a null pointer, so callers must test the result before using it.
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

// WithParamInterface supplies the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one DumpTest already has.
class DiskHeaderValidation : public DumpTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DiskHeaderValidation, NamesTheField) {
  Make(Group("DATA"), {});
  // EditBlock seals the block again unless its last argument is false, so the field edits here are
  // not masked by a stale check value.
  EditBlock(Img("DATA", 0), 0, GetParam().edit);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  // A rejected header is reported in the output but does not count as an error in the return code.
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
        HeaderCase{"endian_2", [](u8 *b) { b[0] = 2; }, "endian_kfbh"},
        HeaderCase{"datfmt_0", [](u8 *b) { b[3] = 0; }, "datfmt_kfbh"},
        HeaderCase{"wrong_object", [](u8 *b) { dgm_put32(b + DGM_KFBH_OBJ, 7); }, "obj_kfbl"},
        HeaderCase{"wrong_block", [](u8 *b) { dgm_put32(b + DGM_KFBH_BLK, 9); }, "blk_kfbl"},
        // 254 allocation-table blocks fit an AU of 256 blocks; 255 would not.
        HeaderCase{"stride_too_large", [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 254 * 448 + 1); },
                   "mfact_kfdhdb"},
        // Kept beyond the checks of a header: the scan divides by the stride.
        HeaderCase{"stride_0", [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 0); }, "mfact_kfdhdb"}),
    [](const auto &info) { return std::string(info.param.name); });

// Any group name a header holds is a group: 31 characters, and the whole field without an end.
TEST_F(DumpTest, LongGroupNamesAreKept) {
  for (size_t len : {31u, 32u}) {
    SCOPED_TRACE(len);
    // The image is built anew in each round, so the second name is not written over the first.
    Make(Group("DATA"), {});
    const std::string name(len, 'G');
    EditBlock(Img("DATA", 0), 0, [&](u8 *b) { memcpy(b + DGM_HDR_GRPNAME, name.data(), len); });
    Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
    EXPECT_EQ(r.rc, KFMU_OK) << r.err;
    EXPECT_EQ(r.out.find("NOT A VALID"), std::string::npos) << r.out;
    // The blank after the name matters: with 32 characters the field has no terminator, and a read
    // past its end would put other bytes there.
    EXPECT_NE(r.out.find(" SCANNING DISKGROUP " + name + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Disks Discovered: 1\n"), std::string::npos);
  }
}

// The hard field of 8K to 32K blocks follows the 4096-byte rule: the top bit and
// log2(size) - 10, 0x83 to 0x85; the others' codes are refused.
TEST(HeaderCheckHard, EachBlockSizeItsCode) {
  for (u32 size : {4096u, 8192u, 16384u, 32768u}) {
    u8 code = 0x82;
    // One step per doubling: 4096 leaves 0x82, 8192 gives 0x83, and 32768 takes three steps to
    // 0x85.
    for (u32 s = 4096; s < size; s <<= 1) code++;
    for (u8 hard : {u8(0x82), u8(0x83), u8(0x84), u8(0x85)}) {
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(hard));
      std::vector<u8> b(size);
      b[DGM_KFBH_ENDIAN] = 1;
      b[DGM_KFBH_HARD] = hard;
      b[DGM_KFBH_TYPE] = DGM_KFBTYP_DISKHEAD;
      b[DGM_KFBH_DATFMT] = 1;
      // Set before sealing. A check that folded just the first 4096 bytes of a larger block would
      // miss this byte and disagree with the seal.
      b[size - 1] = 9;  // the fold covers the whole block
      dgm_seal(b.data(), size);
      kfbtfail f;
      const int ok = kfbtCheckHeader(&f, b.data(), size, DGM_KFBTYP_DISKHEAD, nullptr);
      EXPECT_EQ(ok, hard == code) << f.field;
      if (hard != code) {
        EXPECT_STREQ(f.field, "hard_kfbh");
        // The failure carries the code that belongs to the block size, not the one found in the
        // block.
        EXPECT_EQ(f.expected, code);
      }
    }
  }
}

// A disk of 8192-byte metadata blocks passes discovery's header check.
TEST_F(DumpTest, EightKilobyteHeaderIsValid) {
  Make(Group("DATA"), {});
  std::vector<u8> b(8192);
  const std::vector<u8> img = ReadAll(Img("DATA", 0));
  // The upper 4096 bytes stay zero. The seal below must run over all 8192 bytes, since the new
  // block size makes the check fold that much.
  memcpy(b.data(), img.data(), 4096);
  b[DGM_KFBH_HARD] = 0x83;
  dgm_put16(b.data() + DGM_HDR_BLKSIZE, 8192);
  dgm_seal(b.data(), b.size());
  {
    // Opening for both reading and writing keeps the rest of the image; out alone would truncate
    // it. The scope closes the stream, so the bytes are flushed before the run reads them.
    std::fstream f(Img("DATA", 0), std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Stopping before the scan matters here: beyond the first 8192 bytes the image is still laid out
  // in 4096-byte blocks.
  Result r = Run({"-noscan", "-nodir"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(r.out.find("NOT A VALID"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      Metadata Block Size: 8192 bytes\n"), std::string::npos) << r.out;
}

TEST_F(DumpTest, OneFlippedByteOfTheHeaderFailsItsCheck) {
  Make(Group("DATA"), {});
  // The false leaves the old check value in place, which is the point of this test.
  EditBlock(Img("DATA", 0), 0, [](u8 *b) { b[300] ^= 1; }, false);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_NE(r.out.find("BAD VALUE IN FIELD check_kfbh"), std::string::npos) << r.out;
}

TEST_F(DumpTest, LargestStrideThatFitsIsScanned) {
  Make(Group("DATA"), {});
  // The upper bound itself: 254 table blocks exactly. The "stride_too_large" case above adds one
  // AU and is refused.
  EditBlock(Img("DATA", 0), 0, [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 254 * 448); });
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.out.find("NOT A VALID"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SCANNING DISK N0001"), std::string::npos) << r.out;
}

}  // namespace
