// The dump directory and its files: report, map and image of a fresh group, the shapes of
// headings, map lines and the directory name.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dump_fixture.h"
#include "dumptool/kfmu_int.h"

namespace {

TEST(Goldens, Headings) {
  char line[128];
  kfmuHeadingText("DISCOVERY", '*', line, sizeof line);
  EXPECT_EQ(std::string(line), "\n" + std::string(33, '*') + " DISCOVERY " + std::string(34, '*') + "\n");
  EXPECT_EQ(std::string(line).size(), 80u) << "78 columns between the newlines";
  kfmuHeadingText("DISK REPORT N0001", '-', line, sizeof line);
  EXPECT_EQ(std::string(line), "\n" + std::string(29, '-') + " DISK REPORT N0001 " + std::string(30, '-') + "\n");
}

TEST(Goldens, MapLineAndDirectoryName) {
  char line[128];
  kfmuMapText(line, sizeof line, 1, 2, 0, 3, 255, 1, 12, 4, 256, 1, 4096, false);
  EXPECT_STREQ(line, "N0001 D0002 R00 A00000003 F00000255 I1 E00000012 U04 C00256 S0001 B0000004096 X");
  kfmuMapText(line, sizeof line, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, true);
  EXPECT_STREQ(line, "N0001 D0000 R00 A00000000 F00000000 I0 E00000000 U00 C00003 S0000 B0000000000  ");
  const u32 date[6] = {2024, 3, 5, 7, 8, 9};
  char name[64];
  kfmuDumpDirName(date, name, sizeof name);
  EXPECT_STREQ(name, "vdmp_2024_03_05_07_08_09");
}

std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DumpTest, FreshGroupDumpsCleanly) {
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {File(255, Data(300000, 1)), File(200, Data(9000, 2))});
  Result r = Run({"-dump", "all", "-parent", root_, "-noheart"});
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> top = Entries(root_);
  std::string dir;
  for (const std::string &e : top)
    if (e.rfind("vdmp_", 0) == 0) dir = root_ + "/" + e;
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(r.out, dir + "\n") << "stdout is the directory's full name";
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"DATA.map", "DATA_0001.img", "report.txt"}));
  std::vector<u8> report = ReadAll(dir + "/report.txt");
  std::string text(report.begin(), report.end());
  EXPECT_EQ(text.rfind("-*-vdmp-*-\n", 0), 0u);
  EXPECT_NE(text.find("\n               Group Name: DATA\n"), std::string::npos);
  EXPECT_NE(text.find("  Corrupt metadata blocks: 0\n"), std::string::npos);
  EXPECT_NE(text.find(" END OF REPORT "), std::string::npos);
  std::vector<u8> map = ReadAll(dir + "/DATA.map");
  std::string lines(map.begin(), map.end());
  EXPECT_EQ(Count(lines, "\n"), 2 * 3) << "AUs 0, 1 and the directory AU of each disk";
  EXPECT_EQ(Count(lines, " X\n"), 0) << "every block passed its check";
  EXPECT_EQ(Count(lines, "F00000255"), 0) << "files from 128 up are dumped only with -registry";
  // Two directory copies (slots 0 and 1) of 256 blocks, AU 0 trimmed to its three blocks.
  EXPECT_EQ(ReadAll(dir + "/DATA_0001.img").size(), size_t(2 * (3 + 256)) * 4096);
}

TEST_F(DumpTest, CorruptBlockIsMarkedInTheMap) {
  Make(Group("DATA"), {File(255, Data(5000, 1))});
  EditBlock(Img("DATA", 0), 2ull * (1 << 20) + 9 * 4096, [](u8 *b) { b[100] ^= 4; }, false);
  Result r = Run({"-dump", "DATA", "-parent", root_, "-noheart"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_NE(r.err.find("VDMP-00209: bad metadata block on disk N0001: AU 2 block 9, expected type 0"),
            std::string::npos)
      << r.err;
  std::string dir = r.out.substr(0, r.out.size() - 1);
  std::vector<u8> map = ReadAll(dir + "/DATA.map");
  std::string lines(map.begin(), map.end());
  EXPECT_NE(lines.find("A00000002 F00000001 I0 E00000000 U00 C00256 S0001 B0000012288 X\n"),
            std::string::npos)
      << lines;
}

std::string Text(const std::vector<u8> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// A disk of three strides: every stride's allocation table is read, its two AUs dumped, and a
// file whose extents pass the second stride's AUs is extracted whole.
TEST_F(DumpTest, EveryStrideIsScanned) {
  dg_group_spec g = Group("DATA");
  g.au_size = 64 << 10;
  g.stride = 448;
  g.disk_bytes = 1000ull * g.au_size;
  const std::vector<u8> data = Data(30 << 20, 31);  // 480 AUs
  Make(g, {File(255, data)});
  Result r = Run({"-dump", "ALL", "-registry", "-extract", "DATA.255", "-output", root_ + "/out",
                  "-parent", root_, "-noheart"});
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_TRUE(ReadAll(root_ + "/out") == data) << "extracted bytes differ";
  const std::string dir = r.out.substr(0, r.out.find('\n'));
  const std::string map = Text(ReadAll(dir + "/DATA.map"));
  // A stride's first AU carries extent 0 in its table; the scan numbers it by its stride.
  EXPECT_NE(map.find("A00000448 F00000000 I0 E00000001 U00 C00003 "), std::string::npos) << map;
  EXPECT_NE(map.find("A00000449 F00000000 I0 E00000449 U00 C00000 "), std::string::npos);
  EXPECT_NE(map.find("A00000896 F00000000 I0 E00000002 U00 C00003 "), std::string::npos);
  EXPECT_NE(map.find("A00000450 F00000255 "), std::string::npos) << "data after the stride's AUs";
  const std::string report = Text(ReadAll(dir + "/report.txt"));
  EXPECT_NE(report.find("  Corrupt metadata blocks: 0\n        Corrupt AT blocks: 0\n\n"),
            std::string::npos);
  // AUs 0 and 1, 16 of the file directory, 480 of the file, two of each later stride.
  EXPECT_NE(report.find("           Allocated AU's: 502\n                Free AU's: 498\n"),
            std::string::npos)
      << report;
  // The full scan takes each stride's two AUs without a check.
  r = Run({"-dump", "ALL", "-fullscan", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_NE(r.out.find("  Corrupt metadata blocks: 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("           Allocated AU's: 22\n"), std::string::npos) << r.out;
}

// Indirect extents: dumped unless -noxmap, their unused extent-map blocks trimmed.
TEST_F(DumpTest, IndirectExtentsAreDumpedTrimmed) {
  const std::vector<u8> data = Data(5 << 20, 32);
  dg_file_spec f = File(255, data);
  f.indirect = 1;
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {f});
  for (bool noxmap : {false, true}) {
    SCOPED_TRACE(noxmap);
    std::vector<std::string> args{"-dump", "ALL", "-parent", root_, "-noheart"};
    if (noxmap) args.push_back("-noxmap");
    Result r = Run(args);
    ASSERT_EQ(r.rc, KFMU_OK) << r.err;
    const std::string dir = r.out.substr(0, r.out.find('\n'));
    const std::string map = Text(ReadAll(dir + "/DATA.map"));
    // Copies 0 and 1 of indirect extent 0; only the first block points at extents.
    EXPECT_EQ(Count(map, "F00000255 I1 E00000000 U00 C00001 "), noxmap ? 0 : 1) << map;
    EXPECT_EQ(Count(map, "F00000255 I1 E00000001 U00 C00001 "), noxmap ? 0 : 1);
    EXPECT_EQ(Count(map, " X\n"), 0);
    sleep(1);  // the next run's directory
  }
}

// An image file that would pass 2147483647 bytes goes on in the next one.  The registry file's
// AUs each end in a block that is not empty, so each is saved whole; the disk stays sparse.
TEST_F(DumpTest, ImageRollsOverPastTwoGigabytes) {
  constexpr u64 kAus = 2050, kAu = 1 << 20;
  std::unique_ptr<u8, decltype(&free)> bytes(static_cast<u8 *>(calloc(kAus, kAu)), free);
  ASSERT_NE(bytes, nullptr);
  for (u64 au = 0; au < kAus; au++) bytes.get()[(au + 1) * kAu - 8] = 1;
  dg_file_spec f{};
  f.number = 200;
  f.data = bytes.get();
  f.size = kAus * kAu;
  Make(Group("DATA"), {f});
  bytes.reset();
  Result r = Run({"-dump", "ALL", "-registry", "-parent", root_, "-noheart"});
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  const std::string dir = r.out.substr(0, r.out.find('\n'));
  struct stat one, two;
  ASSERT_EQ(stat((dir + "/DATA_0001.img").c_str(), &one), 0);
  ASSERT_EQ(stat((dir + "/DATA_0002.img").c_str(), &two), 0);
  EXPECT_LE(one.st_size, 0x7fffffff);
  EXPECT_GT(u64(one.st_size) + kAu, 0x7fffffffu) << "the first image is as full as it gets";
  const std::string map = Text(ReadAll(dir + "/DATA.map"));
  const size_t first = map.find(" S0002 ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(map.compare(first, 20, " S0002 B0000000000  "), 0) << "the next image from 0";
  EXPECT_EQ(u64(two.st_size), kAu * u64(Count(map, " S0002 ")));
  // The AU the second image begins with reads back from it.
  const size_t line = map.rfind('\n', first) + 1;
  const std::string au = map.substr(map.find(" A", line) + 2, 8);
  Result back = Run({"-directory", dir, "-print", "DATA.D0.A" + std::to_string(std::stoul(au)) +
                                                      ".B255", "-hex"});
  EXPECT_EQ(back.rc, KFMU_OK) << back.err;
  EXPECT_NE(back.out.find("\n0fe0: 00000000 00000000 00000000 00000000 00000000 00000000 "
                          "00000001 00000000\n"),
            std::string::npos)
      << back.out;
}

TEST_F(DumpTest, ShortWriteEndsTheRun) {
  Make(Group("DATA"), {File(255, Data(5000, 1))});
  krg_fault_add("lfiwr", 0, KRG_FAULT_FAIL, 0, (root_ + "/out").c_str());
  Result r = Run({"-extract", "DATA.255", "-output", root_ + "/out", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, KFMU_FAILED);
  EXPECT_NE(r.err.find("VDMP-00303: short write to " + root_ + "/out: 0 of 5000 bytes"),
            std::string::npos)
      << r.err;
}

}  // namespace
