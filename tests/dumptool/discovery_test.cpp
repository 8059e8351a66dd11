// Discovery: libraries and passes, repeated and excluded disks, former disks, disks that share
// a number, groups whose disks disagree, made-up headers, and giving a failing disk up.
#include <string.h>

#include "dump_fixture.h"

namespace {

class Discovery : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    Make(Group("DATA", 2), {File(255, Data(300000, 1))});
  }
  // A second copy of disk 0, found after both disks, its header changed by `edit`.
  void CopyOfDiskZero(const std::function<void(u8 *)> &edit) {
    WriteAll(Disks() + "/DATA_9.img", ReadAll(Img("DATA", 0)));
    EditBlock(Disks() + "/DATA_9.img", 0, edit);
  }
};

TEST_F(Discovery, OnePassPerLibraryByDefault) {
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(krg_fault_count("kfklScanInit"), 2u) << "the storage-server and the default library";
  EXPECT_NE(r.out.find("DISK REPORT N0002"), std::string::npos);
  EXPECT_EQ(r.out.find("DISK REPORT N0003"), std::string::npos);
  EXPECT_NE(r.out.find("               Group Name: DATA\n"), std::string::npos);
  EXPECT_NE(r.out.find("              KRG Present: YES\n"), std::string::npos);
}

TEST_F(Discovery, ADiskFoundTwiceIsADuplicate) {
  const std::string one = Img("DATA", 0);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart", "-diskstring", one, "-diskstring", one});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_NE(r.out.find("DISK REPORT N0002"), std::string::npos) << "each discovery has a number";
  EXPECT_EQ(Count(r.out, "** DUPLICATE DISCOVERY: IGNORING THIS COPY OF THE DISK **"), 1);
  EXPECT_NE(r.out.find("Disks Discovered: 1\n"), std::string::npos) << r.out;
}

TEST_F(Discovery, ExcludedById) {
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart", "-exclude", Img("DATA", 1)});
  EXPECT_NE(r.out.find("DISK N0002 EXCLUDED BY COMMAND LINE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Disks Discovered: 1\n"), std::string::npos);
}

TEST_F(Discovery, ExcludedByPathWithoutUniqueIds) {
  kfkl_set_unique_ids(0);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart", "-exclude", Img("DATA", 0)});
  EXPECT_NE(r.out.find("DISK N0001 EXCLUDED BY COMMAND LINE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Disk N0002: '" + Img("DATA", 1) + "'"), std::string::npos)
      << "a disk without an id shows its path";
  // A pattern that names the same file another way is another path.
  r = Run({"-dump", "ALL", "-nodir", "-noheart", "-exclude", Disks() + "/./DATA_0.img"});
  kfkl_set_unique_ids(1);
  EXPECT_EQ(r.out.find("EXCLUDED BY COMMAND LINE"), std::string::npos);
}

TEST_F(Discovery, RefusedStringIsCountedAndTheOthersStillRun) {
  krg_fault_add("kfklScanInit", 0, KRG_FAULT_FAIL, 0, "default");
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart", "-diskstring", "a", "-diskstring", "b"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  // The library says why, then the tool counts the refusal.
  EXPECT_EQ(r.err,
            "VDMP-00400: disk library default refused discovery string 'a'\n"
            "VDMP-00207: discovery string 'a' refused by the default library\n"
            "VDMP-00400: disk library default refused discovery string 'b'\n"
            "VDMP-00207: discovery string 'b' refused by the default library\n");
}

TEST_F(Discovery, FormerDisksOnlyWithFormer) {
  EditBlock(Img("DATA", 1), 0, [](u8 *b) { b[DGM_HDR_HDRSTS] = DGM_HDRSTS_FORMER; });
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(Count(r.out, "** IGNORING FORMER DISK **"), 1);
  EXPECT_NE(r.out.find("Disks Discovered: 1\n"), std::string::npos);
  r = Run({"-dump", "ALL", "-nodir", "-noheart", "-former"});
  EXPECT_EQ(Count(r.out, "IGNORING FORMER DISK"), 0);
  EXPECT_NE(r.out.find("Disks Discovered: 2\n"), std::string::npos);
}

TEST_F(Discovery, SameDiskNumberNewestFirst) {
  // A second copy of disk 0, created earlier: it comes after the newer one, as repeat 1.
  CopyOfDiskZero([](u8 *b) {
    dgm_time t{2020, 1, 1, 0, 0, 0, 0, 0};
    dgm_time_put(b + DGM_HDR_CRESTMP, &t);
  });
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_NE(r.out.find("Duplicate Disk Numbers: 1\n"), std::string::npos) << r.out;
  // Discovery order: DATA_0 (N0001), DATA_1 (N0002), DATA_9 (N0003); the repeat is the copy.
  size_t repeat = r.out.find("** REPEAT 1 OF DGM DISK 0 **");
  ASSERT_NE(repeat, std::string::npos);
  EXPECT_LT(r.out.rfind("SCANNING DISK N0003", repeat), repeat);
  EXPECT_LT(r.out.find("SCANNING DISK N0001"), r.out.find("SCANNING DISK N0003"));
}

TEST_F(Discovery, AnEqualCreationTimeGoesFirst) {
  // A copy of disk 0 made at the same time, found after it: it goes before the one filed.
  CopyOfDiskZero([](u8 *b) {
    dgm_time t{2030, 1, 1, 0, 0, 0, 0, 0};
    dgm_time_put(b + DGM_HDR_MNTSTMP, &t);  // another header body, the same creation time
  });
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  const size_t later = r.out.find("SCANNING DISK N0003"), first = r.out.find("SCANNING DISK N0001");
  ASSERT_NE(later, std::string::npos);
  EXPECT_LT(later, first) << "N0003 is disk 0, N0001 its repeat";
  const size_t repeat = r.out.find("** REPEAT 1 OF DGM DISK 0 **");
  EXPECT_GT(repeat, first);
  EXPECT_LT(repeat, r.out.find("SCANNING DISK N0002"));
}

// A disk whose stride or group creation time differs from the first disk's: the group's disks
// disagree, and the group is not scanned.  A time differing only in its day, or only in its
// second, differs in one of the stamp's two words.
TEST_F(Discovery, StrideOrCreationTimeMismatchIgnoresTheGroup) {
  const struct {
    const char *name;
    std::function<void(u8 *)> edit;
  } cases[] = {
      {"stride", [](u8 *b) { dgm_put32(b + DGM_HDR_MFACT, 2 * 448); }},
      {"creation_time",
       [](u8 *b) {
         dgm_time t{2024, 3, 5, 7, 8, 10, 0, 0};
         dgm_time_put(b + DGM_HDR_GRPSTMP, &t);
       }},
      {"creation_day",
       [](u8 *b) {
         dgm_time t{2024, 3, 6, 7, 8, 9, 0, 0};
         dgm_time_put(b + DGM_HDR_GRPSTMP, &t);
       }},
  };
  const std::vector<u8> clean = ReadAll(Img("DATA", 1));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Img("DATA", 1), clean);
    EditBlock(Img("DATA", 1), 0, c.edit);
    Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
    EXPECT_EQ(r.rc, KFMU_COUNTED);
    EXPECT_EQ(r.err, "VDMP-00211: disks of diskgroup DATA disagree on its geometry\n");
    EXPECT_NE(r.out.find("** DISKGROUP IGNORED **"), std::string::npos);
    EXPECT_EQ(r.out.find("NOT A VALID"), std::string::npos) << "both headers are valid";
  }
}

TEST_F(Discovery, DisksThatDisagreeOnTheAuSizeIgnoreTheGroup) {
  dg_group_spec other = Group("DATA");
  other.au_size = 2u << 20;
  Make(other, {}, root_ + "/other");
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart", "-diskstring", Disks() + "/*.img",
                  "-diskstring", root_ + "/other/*.img"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err, "VDMP-00211: disks of diskgroup DATA disagree on its geometry\n");
  EXPECT_NE(r.out.find("** DISKGROUP IGNORED **"), std::string::npos);
  EXPECT_EQ(r.out.find("SCANNING DISK N"), std::string::npos);
}

TEST_F(DumpTest, BadDisksTakeABlankDisk) {
  BlankDisk();
  Result r = Run({"-baddisks", "spare", "-ausize", "1048576", "-blksize", "4096", "-nodir",
                  "-noheart"});
  EXPECT_NE(r.out.find("BAD VALUE IN FIELD blksize_kfdhdb"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("               Group Name: SPARE\n"), std::string::npos);
  EXPECT_NE(r.out.find("              Disk Number: 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("SCANNING DISKGROUP SPARE"), std::string::npos);
  EXPECT_NE(r.out.find("** WARNING: STRIDE SIZE ASSUMED BASED ON AU SIZE **"), std::string::npos);
}

// The disk library reports its own failures through the tool's callbacks: each is a counted
// message, also where the tool itself goes on (the made-up header's reads).
TEST_F(DumpTest, LibraryFailuresAreCounted) {
  const std::string blank = BlankDisk();
  krg_fault_add("kfklRead", 2, KRG_FAULT_FAIL, 0, blank.c_str());  // a piece of AU 0
  Result r = Run({"-baddisks", "spare", "-ausize", "1048576", "-blksize", "4096", "-noscan",
                  "-nodir", "-noreport"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err, "VDMP-00403: disk library: read of disk " + blank +
                       " failed: Input/output error\n");
  krg_fault_reset();
  krg_fault_add("kfklOpen", 0, KRG_FAULT_FAIL, 0, blank.c_str());
  r = Run({"-baddisks", "spare", "-ausize", "1048576", "-blksize", "4096", "-noscan", "-nodir",
           "-noreport"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(r.err.rfind("VDMP-00407: disk library: cannot open disk " + blank +
                            ": error 5 (Input/output error)\nVDMP-00201: disk N0001 is '",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("VDMP-00205: disk N0001 cannot be opened\n"), std::string::npos);
}

std::string g_printed;
void CallerPrint(void *, const char *text) { g_printed += text; }

TEST_F(DumpTest, LibraryPrintsThroughTheTool) {
  krg_fault_add("kfklLibScanInit", 0, KRG_FAULT_FAIL, 0, nullptr);
  Result r = Run({"-dump", "ALL", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_FAILED);
  EXPECT_EQ(r.err,
            "kfklLibScanInit: the library search failed\n"
            "VDMP-00600: internal error [kfklLibScanInit failed] [No I/O library]\n");
  // In-process the text goes to the caller's print routine, the message to its stack.
  g_printed.clear();
  InProcess p = RunInProcess({"-extract", "DATA.255", "-output", root_ + "/o", "-nodir",
                              "-noreport", "-noheart"},
                             CallerPrint, nullptr);
  EXPECT_EQ(p.rc, KFMU_FAILED);
  EXPECT_EQ(g_printed, "kfklLibScanInit: the library search failed\n");
  ASSERT_FALSE(p.stack.empty());
  EXPECT_EQ(p.stack[0].first, 600u);
}

// -noread implies -noscan: a group named by -baddisks is not scanned (it would have no disks).
TEST_F(DumpTest, NoReadScansNothing) {
  Make(Group("DATA"), {});
  Result r = Run({"-noread", "-baddisks", "spare", "-ausize", "1048576", "-blksize", "4096",
                  "-nodir"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("SCANNING DISKGROUP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     -noscan\n     -noread\n"), std::string::npos) << "as the settings say";
}

TEST_F(DumpTest, NoReadOpensNoDisk) {
  Make(Group("DATA"), {});
  Result r = Run({"-noread", "-nodir"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_NE(r.out.find("DISK REPORT N0001"), std::string::npos);
  EXPECT_EQ(r.out.find("Group Name"), std::string::npos);
  EXPECT_EQ(krg_fault_count("kfklOpen"), 0u);
}

TEST_F(DumpTest, NineFailedReadsThenNoIo) {
  // One disk, no limit on a transfer: discovery reads the header and the registry block, the
  // scan the allocation table, the extraction the directory block, then one read per AU.
  kfkl_set_max_transfer(0);
  Make(Group("DATA"), {File(255, Data(12 << 20, 5))});
  const std::string disk = Img("DATA", 0);
  for (u32 n = 5; n <= 40; n++) krg_fault_add("kfklRead", n, KRG_FAULT_FAIL, 0, disk.c_str());
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/o", "-nodir", "-noreport", "-noheart"});
  kfkl_set_max_transfer(256);
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_EQ(krg_fault_count("kfklRead"), 4u + 9u) << "after nine failures the disk is given up";
  EXPECT_EQ(Count(r.err, "VDMP-00200:"), 9);
  EXPECT_NE(r.err.find("VDMP-00216: 3072 blocks of file DATA.255 were not found"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadAll(root_ + "/o").size(), size_t(12) << 20) << "the whole length is written";
}

}  // namespace
