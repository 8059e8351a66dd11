// Extraction, byte for byte: layouts, mirrors, missing disks and pieces, deleted and unknown
// files, repeated disks, and the layout values that are refused before the output exists.
#include <string.h>
#include <unistd.h>

#include <thread>

#include "dump_fixture.h"

namespace {

constexpr u32 kAu = 1u << 20;

struct Layout {
  const char *name;
  u32 disks;
  u8 redundancy;
  u64 size;
  u32 stripe, width, copies;
  u32 breaks[3];
  u8 extent_log2[4];
  int removed;  // disk image removed before the run, -1 none
  std::vector<std::string> extra;
  int rc;
  const char *report;  // a line the report must hold, or nullptr
};
void PrintTo(const Layout &c, std::ostream *os) { *os << c.name; }

class ExtractLayouts : public DumpTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(ExtractLayouts, CopiesEveryByte) {
  const Layout &c = GetParam();
  std::vector<u8> data = Data(c.size, 7);
  dg_file_spec f = File(255, data);
  f.stripe_size = c.stripe;
  f.width = c.width;
  f.copies = c.copies;
  memcpy(f.breaks, c.breaks, sizeof f.breaks);
  memcpy(f.extent_log2, c.extent_log2, sizeof f.extent_log2);
  Make(Group("DATA", c.disks, c.redundancy), {f});
  if (c.removed >= 0) {
    ASSERT_EQ(unlink(Img("DATA", c.removed).c_str()), 0);
  }
  std::vector<std::string> args{"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  Result r = Run(args);
  EXPECT_EQ(r.rc, c.rc) << r.err;
  EXPECT_EQ(r.err, "") << "no message";
  EXPECT_TRUE(ReadAll(root_ + "/out") == data) << "extracted bytes differ";
  if (c.report != nullptr) {
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractLayouts,
    ::testing::Values(
        Layout{"unstriped", 1, 1, 3 * kAu + 1234, 0, 0, 0, {}, {}, -1, {}, 0,
               "              Stripe size: 1048576 bytes"},
        Layout{"multi_au_extents", 2, 1, 9 * kAu + 17, 0, 0, 0, {}, {2, 0, 0, 0}, -1, {}, 0,
               "           Extent size #1: 4294967295 extents of  4 AUs"},
        Layout{"striped", 2, 1, 5 * kAu + 4096 * 3 + 100, 128 << 10, 4, 0, {}, {}, -1, {}, 0,
               "           Stripe columns: 4"},
        Layout{"variable_extents", 3, 1, 40 * kAu + 9, 0, 0, 0, {3, 2, 0xFFFFFFFF}, {0, 1, 2, 0},
               -1, {}, 0, "           Extent size #2:          2 extents of  2 AUs"},
        Layout{"striped_variable", 2, 1, 20 * kAu, 64 << 10, 2, 0, {2, 4, 0xFFFFFFFF}, {0, 1, 3, 0},
               -1, {}, 0, nullptr},
        // Copies spaced by the file's own count (2) in a group whose directory keeps three
        // slots per extent; the first copy's disk is gone.
        Layout{"mirrored_disk_missing", 2, 2, 4 * kAu + 5, 0, 0, 0, {}, {}, 1, {"-compare"}, 0,
               "    Blocks with no mirror: 1025 blocks"},
        Layout{"two_copies_in_high_group", 3, 3, 4 * kAu, 0, 0, 2, {}, {}, 0, {}, 0,
               "            Mirror copies: 2"},
        Layout{"three_copies_compared", 3, 3, 2 * kAu, 0, 0, 0, {}, {}, -1, {"-compare"}, 0,
               "     Good mirror compares: 1024 blocks"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DumpTest, MissingPieceIsFilledAndCounted) {
  std::vector<u8> data = Data(3 * kAu, 9);
  Make(Group("DATA", 2), {File(255, data)});
  ASSERT_EQ(unlink(Img("DATA", 1).c_str()), 0);  // holds the second AU of the file
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err, "VDMP-00216: 256 blocks of file DATA.255 were not found\n");
  EXPECT_EQ(Count(r.out, "** 0xBADFDA7A written at block 256 for 256 blocks **"), 1) << r.out;
  std::vector<u8> out = ReadAll(root_ + "/out");
  ASSERT_EQ(out.size(), data.size());
  for (size_t i = 0; i < out.size(); i++) {
    bool missing = i >= kAu && i < 2 * kAu;
    static const u8 pattern[4] = {0x7A, 0xDA, 0xDF, 0xBA};
    ASSERT_EQ(out[i], missing ? pattern[i % 4] : data[i]) << "byte " << i;
  }
}

TEST_F(DumpTest, ShortLastPieceWithoutACopyCountsItsBlock) {
  std::vector<u8> data = Data(kAu + 100, 11);
  Make(Group("DATA", 2), {File(255, data)});
  ASSERT_EQ(unlink(Img("DATA", 1).c_str()), 0);  // holds the last 100 bytes
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_COUNTED) << "the file is not whole";
  EXPECT_EQ(r.err, "VDMP-00216: 1 blocks of file DATA.255 were not found\n");
  EXPECT_EQ(ReadAll(root_ + "/out").size(), data.size());
}

TEST_F(DumpTest, DeletedAndUnknownFiles) {
  Make(Group("DATA"), {File(255, Data(5000, 1)), File(7, Data(100, 2))});
  char err[128];
  ASSERT_EQ(dg_disk_delete(Disks().c_str(), "DATA", 7, err, sizeof err), 0) << err;
  Result r = Run({"-extract", "DATA.7", "-output", root_ + "/a", "-extract", "DATA.300", "-output",
                  root_ + "/b", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err,
            "VDMP-00203: file DATA.7 is deleted\n"
            "VDMP-00208: file directory block of file DATA.300 not found\n");
  EXPECT_NE(r.out.find("** FILE DELETED. CANNOT EXTRACT FILE DATA.7 **"), std::string::npos);
  EXPECT_NE(r.out.find("** FILE DIRECTORY BLOCK NOT FOUND. CANNOT EXTRACT FILE DATA.300 **"),
            std::string::npos);
  EXPECT_EQ(access((root_ + "/a").c_str(), F_OK), -1) << "nothing is written for them";
}

// The scan counts a selected group without disks; the extraction does not count it again.
TEST_F(DumpTest, AGroupWithoutDisksIsCountedOnce) {
  const std::vector<std::vector<std::string>> runs{
      {"-extract", "DATA.255", "-output", root_ + "/out", "-nodir"},
      {"-extract", "DATA.255", "-output", root_ + "/out", "-dump", "DATA", "-parent", root_},
  };
  for (std::vector<std::string> args : runs) {
    SCOPED_TRACE(args.size());
    args.push_back("-noheart");
    Result r = Run(args);
    EXPECT_EQ(r.rc, KFMU_COUNTED);
    EXPECT_EQ(r.err, "VDMP-00210: diskgroup DATA has no disks\n");
    EXPECT_EQ(access((root_ + "/out").c_str(), F_OK), -1) << "nothing is extracted";
  }
}

TEST_F(DumpTest, RepeatDiskIsNotUsedForExtraction) {
  std::vector<u8> data = Data(2 * kAu, 3);
  Make(Group("DATA"), {File(255, data)});
  // An older copy of the disk whose data AUs hold other bytes.
  std::vector<u8> img = ReadAll(Img("DATA", 0));
  std::fill(img.begin() + 3 * kAu, img.begin() + 5 * kAu, 0x55);
  WriteAll(Disks() + "/DATA_7.img", img);
  EditBlock(Disks() + "/DATA_7.img", 0, [](u8 *b) {
    dgm_time t{2000, 1, 1, 0, 0, 0, 0, 0};
    dgm_time_put(b + DGM_HDR_CRESTMP, &t);
  });
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_NE(r.out.find("** DISK N0002 IGNORED FOR FILE EXTRACT **"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadAll(root_ + "/out") == data);
}

struct Refused {
  const char *name;
  u32 offset;  // in the directory entry
  u8 value;
  const char *detail;
};
void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class RefusedLayouts : public DumpTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedLayouts, BeforeTheOutputExists) {
  const std::vector<u8> data = Data(kAu, 1);
  dg_file_spec f = File(255, data);
  f.stripe_size = 128 << 10;
  f.width = 2;
  Make(Group("DATA"), {f});
  EditEntry(Img("DATA", 0), 255, [&](u8 *e) {
    if (GetParam().offset == DGM_FD_BLKSIZE)
      dgm_put32(e + DGM_FD_BLKSIZE, GetParam().value);
    else
      e[GetParam().offset] = GetParam().value;
  });
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_FAILED);
  EXPECT_NE(r.err.find("VDMP-00600:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().detail), std::string::npos) << r.err;
  EXPECT_EQ(access((root_ + "/out").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedLayouts,
    ::testing::Values(Refused{"no_columns", DGM_FD_STRPWDTH, 0, "Stripe width 0"},
                      Refused{"block_size_0", DGM_FD_BLKSIZE, 0, "File block size 0"},
                      Refused{"no_copies", DGM_FD_DXRS, 0x30, "No copies"},
                      Refused{"stripe_too_big", DGM_FD_STRPSZ, 21, "Stripe size too big"},
                      Refused{"extent_size", DGM_FD_DASZ + 1, 7, "Bad variable extent size #1"}),
    [](const auto &info) { return std::string(info.param.name); });

// A lost allocation entry inside an extent's run (its checksum still valid) splits or shortens
// that copy's run: the copy is not used, counted, and the mirror gives the bytes.
struct Damage {
  const char *name;
  u32 cleared;  // AU of the extent whose entry is cleared: 0 first, 1 middle, 3 last
  std::vector<std::string> extra;
  u32 copies;   // damaged copies counted
  const char *report;
};
void PrintTo(const Damage &c, std::ostream *os) { *os << c.name; }

class DamagedCopy : public DumpTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedCopy, IsCountedAndTheMirrorUsed) {
  const Damage &c = GetParam();
  const std::vector<u8> data = Data(12 * kAu, 21);
  dg_file_spec f = File(255, data);
  f.extent_log2[0] = 2;  // 4 AUs per extent: 3 sets of 2 copies
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {f});
  const dg_place where = FileMap("DATA", 2, 255)->slots[2];  // extent 2's last AU
  ClearAtEntry(Img("DATA", static_cast<int>(where.disk)), where.au - 3 + c.cleared);
  std::vector<std::string> args{"-extract", "DATA.255", "-output", root_ + "/out",
                                "-nodir",   "-noheart"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  Result r = Run(args);
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err, "VDMP-00217: " + std::to_string(c.copies) +
                       " extent copies of file DATA.255 do not cover their extents\n");
  EXPECT_TRUE(ReadAll(root_ + "/out") == data) << "extracted bytes differ";
  EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedCopy,
    ::testing::Values(
        Damage{"first", 0, {}, 1, "** COPY OF EXTENT 2 AT AU "},
        Damage{"middle", 1, {}, 2, " HOLDS 1 OF ITS 4 AUs. NOT USED **\n"},
        Damage{"last", 3, {}, 1, " HOLDS 3 OF ITS 4 AUs. NOT USED **\n"},
        // The damaged copy is not compared either: the piece has no mirror.
        Damage{"compared", 0, {"-compare"}, 1, "    Blocks with no mirror: 1024 blocks\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DumpTest, DamagedCopyWithoutAMirrorIsMissing) {
  // External redundancy, striped over two columns of two-AU extents: extent 1 is column 1
  // of the first set, its rows every other 128 KiB piece of the first 4 MiB.
  const std::vector<u8> data = Data(8 * kAu, 22);
  dg_file_spec f = File(255, data);
  f.stripe_size = 128 << 10;
  f.width = 2;
  f.extent_log2[0] = 1;
  Make(Group("DATA", 2), {f});
  const dg_place where = FileMap("DATA", 2, 255)->slots[1];
  ClearAtEntry(Img("DATA", static_cast<int>(where.disk)), where.au - 1);
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err,
            "VDMP-00217: 1 extent copies of file DATA.255 do not cover their extents\n"
            "VDMP-00216: 512 blocks of file DATA.255 were not found\n");
  const std::vector<u8> out = ReadAll(root_ + "/out");
  ASSERT_EQ(out.size(), data.size());
  static const u8 pattern[4] = {0x7A, 0xDA, 0xDF, 0xBA};
  constexpr size_t kPiece = 128 << 10;
  for (size_t at = 0; at < out.size(); at++) {
    const size_t piece = at / kPiece;
    const bool lost = at < 4 * kAu && piece % 2 == 1;
    ASSERT_EQ(out[at], lost ? pattern[at % 4] : data[at]) << "byte " << at;
  }
}

// A size field that claims more than the file's extents, or the group's disks, can hold: the
// output stops at that bound and the run counts it.
TEST_F(DumpTest, OutputLengthIsBoundedByExtentsAndDisks) {
  const std::vector<u8> data = Data(3 * kAu, 23);  // three one-AU extents; the disk holds 10 AUs
  struct Case {
    const char *name;
    u32 claim;       // bytes the entry claims
    u32 extents;     // the entry's extent count, 0: as written
    u64 written;     // bytes of output
    const char *err;
  } cases[] = {
      {"extents", 20u << 20, 0, 3 * kAu,
       "VDMP-00218: file DATA.255 claims 20971520 bytes, more than its extents and disks hold "
       "(3145728 bytes)\n"},
      {"disks", 64u << 20, 1000, 10 * kAu,
       "VDMP-00218: file DATA.255 claims 67108864 bytes, more than its extents and disks hold "
       "(10485760 bytes)\n"
       "VDMP-00216: 1792 blocks of file DATA.255 were not found\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Make(Group("DATA"), {File(255, data)});
    EditEntry(Img("DATA", 0), 255, [&](u8 *e) {
      dgm_put32(e + DGM_FD_LOBYTES, c.claim);
      if (c.extents != 0) dgm_put32(e + DGM_FD_XTNTCNT, c.extents);
    });
    Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
    EXPECT_EQ(r.rc, KFMU_COUNTED);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("** FILE SIZE " + std::to_string(c.claim) + " EXCEEDS THE " +
                         std::to_string(c.written) + " BYTES ITS EXTENTS AND DISKS HOLD."),
              std::string::npos)
        << r.out;
    const std::vector<u8> out = ReadAll(root_ + "/out");
    ASSERT_EQ(out.size(), c.written);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  }
}

// The entry's extent count counts every copy of every extent: the bound counts each extent
// once, by the file's own copies (two of a group's three in the last case), so a genuine file
// that fills its extents is whole and a size field claiming more stops at the bytes they hold.
struct Copies {
  const char *name;
  u32 disks;
  u8 redundancy;
  u32 copies;  // 0: the group's
  u32 stripe, width;
  u8 extent_log2;
  u64 size;  // fills the file's extents
};
void PrintTo(const Copies &c, std::ostream *os) { *os << c.name; }

class OutputLengthByCopies : public DumpTest, public ::testing::WithParamInterface<Copies> {};

TEST_P(OutputLengthByCopies, CountsEachExtentOnce) {
  const Copies &c = GetParam();
  const std::vector<u8> data = Data(c.size, 24);
  dg_file_spec f = File(255, data);
  f.copies = c.copies;
  f.stripe_size = c.stripe;
  f.width = c.width;
  f.extent_log2[0] = c.extent_log2;
  dg_group_spec g = Group("DATA", c.disks, c.redundancy);
  g.disk_bytes = 64ull << 20;  // the disks hold far more than the claim below
  Make(g, {f});
  const std::vector<std::string> args{"-extract", "DATA.255", "-output", root_ + "/out", "-nodir",
                                      "-noheart"};
  Result r = Run(args);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "") << "a genuine file is never cut";
  EXPECT_TRUE(ReadAll(root_ + "/out") == data) << "extracted bytes differ";

  constexpr u32 kClaim = 20u << 20;
  for (u32 d = 0; d < c.redundancy; d++)  // every copy of the directory's first extent
    EditEntry(Img("DATA", static_cast<int>(d)), 255,
              [](u8 *e) { dgm_put32(e + DGM_FD_LOBYTES, kClaim); });
  r = Run(args);
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err, "VDMP-00218: file DATA.255 claims " + std::to_string(kClaim) +
                       " bytes, more than its extents and disks hold (" + std::to_string(c.size) +
                       " bytes)\n");
  EXPECT_TRUE(ReadAll(root_ + "/out") == data) << "the output stops where the extents end";
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputLengthByCopies,
    ::testing::Values(Copies{"unprotected", 1, DGM_GRPTYP_EXTERNAL, 0, 0, 0, 0, 3 * kAu},
                      Copies{"two_way", 2, DGM_GRPTYP_NORMAL, 0, 0, 0, 0, 3 * kAu},
                      Copies{"three_way", 3, DGM_GRPTYP_HIGH, 0, 0, 0, 0, 3 * kAu},
                      Copies{"two_of_three", 3, DGM_GRPTYP_HIGH, 2, 0, 0, 0, 3 * kAu},
                      // two sets of two columns of two-AU extents
                      Copies{"two_way_striped", 2, DGM_GRPTYP_NORMAL, 0, 128 << 10, 2, 1, 8 * kAu}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DumpTest, ConcurrentHeartbeatChangeDuringTheWait) {
  Make(Group("DATA"), {File(255, Data(4096, 1))});
  std::thread beat([&] {
    sleep(2);
    char err[128];
    dg_disk_beat(Disks().c_str(), err, sizeof err);
  });
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir"});
  beat.join();
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_NE(r.err.find("VDMP-00201: disk N0001 is '"), std::string::npos) << r.err;
  EXPECT_LT(r.err.find("VDMP-00201:"), r.err.find("VDMP-00204: heartbeat detected on disk N0001"));
  EXPECT_NE(r.out.find("Slept for 6 seconds waiting for heartbeats"), std::string::npos);
  EXPECT_NE(r.out.find("** HEARTBEAT DETECTED **"), std::string::npos);
}

}  // namespace
