// The dump directory and its files: report, map and image of a fresh group, the shapes of
// headings, map lines and the directory name.
#include <dirent.h>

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
