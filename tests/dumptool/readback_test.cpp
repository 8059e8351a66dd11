// -directory: a dump read back prints what the disks printed, and a report or map that is not
// what the tool writes is refused with the line that broke it.
#include <unistd.h>

#include <regex>

#include "dump_fixture.h"
#include "dumptool/kfmu_int.h"

namespace {

constexpr u64 kAu = 1u << 20;

class ReadBack : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    // Two disks with normal redundancy give file 1 two copies, which the count of "disk:" lines
    // below relies on.
    Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {File(255, Data(300000, 1))});
  }
  // Dumps the group and removes its disks; the dump directory.
  std::string Dump() {
    // Removing the images makes sure that what a later run prints comes from the dump. The
    // directory is the first line of the output. EXPECT is used because a googletest ASSERT can't
    // stand in a function that returns a value.
    Result r = Run({"-dump", "ALL", "-parent", root_, "-noheart"});
    EXPECT_EQ(r.rc, KFMU_OK) << r.err;
    for (int i = 0; i < 2; i++) unlink(Img("DATA", i).c_str());
    return r.out.substr(0, r.out.find('\n'));
  }
  // Replaces the first occurrence and no other, so `from` must be long enough to single out its
  // place. Truncating on open matters when the new text is shorter. A failed ASSERT leaves Edit
  // but not the test that called it.
  static void Edit(const std::string &path, const std::string &from, const std::string &to) {
    std::vector<u8> bytes = ReadAll(path);
    std::string text(bytes.begin(), bytes.end());
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(ReadBack, PrintsWhatTheDisksPrinted) {
  const std::vector<std::string> specs{"-print",     "DATA.D0.A2.B255", "-print",
                                       "DATA.F1.V7", "-print",          "DATA.N2.A0.B2"};
  std::vector<std::string> live_args{"-nodir", "-noreport", "-noheart"};
  live_args.insert(live_args.end(), specs.begin(), specs.end());
  // The live run has to come before Dump(), which deletes the disks it reads.
  Result live = Run(live_args);
  ASSERT_EQ(live.rc, KFMU_OK) << live.err;
  std::string dir = Dump();
  std::vector<std::string> args{"-directory", dir};
  args.insert(args.end(), specs.begin(), specs.end());
  Result back = Run(args);
  EXPECT_EQ(back.rc, KFMU_OK) << back.err;
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(back.out, live.out);
  // The D0 and N2 specs name one block each and the F1.V7 spec prints both copies, 1 + 2 + 1 = 4.
  // The leading newline ties the match to the start of a line.
  EXPECT_EQ(Count(back.out, "\ndisk:"), 4) << "two copies of the directory block";
}

TEST_F(ReadBack, BlockBeyondTheSavedCountIsUnavailable) {
  std::string dir = Dump();
  // AU 0 was saved up to its allocation table: blocks 0 to 2.
  Result r = Run({"-directory", dir, "-print", "DATA.D0.A0.B2.C2"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(Count(r.out, "\nkfbh.endian:"), 1);
  EXPECT_EQ(Count(r.out, "** DATA FOR THIS BLOCK UNAVAILABLE **\n"), 1) << r.out;
  // The allocation table's own field has to appear ahead of the second block's heading, which
  // shows that block 2 was the one printed.
  EXPECT_LT(r.out.find("kfdatb10.aunum"), r.out.find(" BLOCK 2 OF 2 "));
}

struct Damage {
  const char *name;
  const char *file;  // in the dump directory
  std::string from, to;
  int rc;
  std::vector<std::string> messages;  // lines of stderr, in order (each a prefix)
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Damage.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const Damage &c, std::ostream *os) {
  *os << c.name;
}

// ReadBack already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Damaged : public ReadBack, public ::testing::WithParamInterface<Damage> {};

TEST_P(Damaged, IsRefusedByItsLine) {
  const Damage &c = GetParam();
  std::string dir = Dump();
  // The dump is made intact and then changed in one place, so the messages can be put down to that
  // one edit.
  Edit(dir + "/" + c.file, c.from, c.to);
  Result r = Run({"-directory", dir, "-print", "DATA.D0.A2.B255"});
  EXPECT_EQ(r.rc, c.rc) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Has to be an ASSERT: the loop indexes messages by the line number of stderr. It also makes an
  // extra message fail the case, not just a missing one.
  ASSERT_EQ(lines.size(), c.messages.size()) << r.err;
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ(lines[i].rfind(c.messages[i], 0), 0u) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(
    Table, Damaged,
    ::testing::Values(Damage{"skipped_disk_report",
                             "report.txt",
                             "DISK REPORT N0001",
                             "DISK REPORT N0002",
                             KFMU_FAILED,
                             {"VDMP-00306: line ", "VDMP-00305: report line "}},
                      Damage{"bad_report_value",
                             "report.txt",
                             "Metadata Block Size: 4096 bytes\n     Physical",
                             "Metadata Block Size: 7 bytes\n     Physical",
                             KFMU_FAILED,
                             {"VDMP-00306: line ", "VDMP-00305: report line "}},
                      Damage{"truncated_report",
                             "report.txt",
                             "Disk Label:",
                             "",
                             KFMU_FAILED,
                             {"VDMP-00306: line ", "VDMP-00305: report line "}},
                      Damage{"bad_map_line",
                             "DATA.map",
                             "N0001 D0000",
                             "N0001 Dxxxx",
                             KFMU_FAILED,
                             {"VDMP-00306: line 1: N0001 Dxxxx",
                              "VDMP-00308: map file DATA.map line 1 "}},
                      Damage{"sequence_beyond_four_digits",
                             "DATA.map",
                             "S0001",
                             "S12345",
                             KFMU_FAILED,
                             {"VDMP-00306: line 1: ", "VDMP-00308: map file DATA.map line 1 "}},
                      Damage{"unknown_report_disk",
                             "DATA.map",
                             "N0001 D0000",
                             "N0009 D0000",
                             KFMU_FAILED,
                             {"VDMP-00306: line 1: N0009",
                              "VDMP-00213: disk N0009 named in map file DATA.map is unknown"}},
                      Damage{"sequence_zero",
                             "DATA.map",
                             "S0001",
                             "S0000",
                             KFMU_COUNTED,
                             {"VDMP-00214: a map line of diskgroup DATA has no image"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The salvage case: a disk whose header is not valid is dumped with a made-up header and an
// assumed stride, and the dump reads back.
TEST_F(DumpTest, AssumedStrideDumpReadsBack) {
  dg_group_spec g = Group("DATA");
  g.disk_bytes = 64ull << 20;
  Make(g, {File(255, Data(3 << 20, 2))});
  // A block size of 0 makes the header invalid, so the dump below has to be given the AU and block
  // sizes on its command line.
  EditBlock(Img("DATA", 0), 0, [](u8 *b) { dgm_put16(b + DGM_HDR_BLKSIZE, 0); }, false);
  Result dump = Run({"-baddisks", "DATA", "-ausize", "1048576", "-blksize", "4096", "-parent",
                     root_, "-noheart"});
  ASSERT_NE(dump.out.find(root_ + "/vdmp_"), std::string::npos) << dump.err;
  const std::string dir = dump.out.substr(0, dump.out.find('\n'));
  std::vector<u8> bytes = ReadAll(dir + "/report.txt");
  const std::string report(bytes.begin(), bytes.end());
  // The mark must end its line directly before "Creation Time:", so the match also fixes its place
  // in the report. The two literals join at compile time, which needs KFMU_STRIDE_ASSUMED to be a
  // string literal.
  ASSERT_NE(report.find(KFMU_STRIDE_ASSUMED "\n            Creation Time:"), std::string::npos);
  Result r = Run({"-directory", dir, "-print", "DATA.D0.A2.B255"});
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(r.err, "");
  // With the assumed stride, block 255 of AU 2 must still resolve to block 255 of file 1, so the
  // dump keeps the mapping as well as the bytes.
  EXPECT_NE(r.out.find("disk:0 au:2 block:255 file:1 physical extent:0 block:255\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" KFBTYP_FILEDIR\n"), std::string::npos);
}

// A group of a dump whose name runs past the 30 characters of a print spec (31, and the whole
// field of 32) is its own group: a spec naming its first 30 characters answers as for a group
// the dump does not hold.
TEST_F(DumpTest, LongerGroupOfTheDumpIsNotAPrefixsGroup) {
  // Both names have 30 characters, so swapping one for the other in the expected output shifts no
  // columns.
  const std::string prefix(30, 'G'), other(30, 'F');
  for (const std::string &name : {prefix + "H", prefix + "HH"}) {
    SCOPED_TRACE(name.size());
    // Made anew for each name, so the second pass again starts from a disk whose header says DATA.
    Make(Group("DATA"), {File(255, Data(300000, 3))});
    // Copies the name without a terminator: 31 characters leave one byte of the field, and 32 fill
    // it to the end.
    EditBlock(Img("DATA", 0), 0,
              [&](u8 *b) { memcpy(b + DGM_HDR_GRPNAME, name.data(), name.size()); });
    Result dump = Run({"-dump", "ALL", "-parent", root_, "-noheart"});
    ASSERT_EQ(dump.rc, KFMU_OK) << dump.err;
    const std::string dir = dump.out.substr(0, dump.out.find('\n'));
    // The map file carries the full name, which shows that the dump did not cut it to 30
    // characters before the specs are tried.
    ASSERT_EQ(access((dir + "/" + name + ".map").c_str(), F_OK), 0) << dir;
    Result r = Run({"-directory", dir, "-print", prefix + ".D0.A2.B255"});
    Result absent = Run({"-directory", dir, "-print", other + ".D0.A2.B255"});
    EXPECT_EQ(absent.rc, KFMU_COUNTED);
    EXPECT_EQ(absent.err, "VDMP-00212: diskgroup " + other + " has no AU size\n");
    EXPECT_EQ(r.rc, absent.rc);
    // Whatever the tool says about a group that isn't there, it must say about the prefix too,
    // with just the name changed. A match on the first 30 characters would print the block and
    // break the equality.
    EXPECT_EQ(r.err, std::regex_replace(absent.err, std::regex(other), prefix));
    EXPECT_EQ(r.out, std::regex_replace(absent.out, std::regex(other), prefix));
  }
}

TEST_F(DumpTest, MissingDumpDirectory) {
  Result r = Run({"-directory", root_ + "/nosuch", "-print", "DATA.D0.A0.B0"});
  EXPECT_EQ(r.rc, KFMU_FAILED);
  EXPECT_EQ(r.err, "VDMP-00302: directory " + root_ + "/nosuch does not exist\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ReadBack, ShortImageIsCounted) {
  std::string dir = Dump();
  // One block is left of the image. The block asked for lies beyond it, so the read returns 0 of
  // 4096 bytes; the error is counted and the block is still listed, marked as unavailable.
  ASSERT_EQ(truncate((dir + "/DATA_0001.img").c_str(), 4096), 0);
  Result r = Run({"-directory", dir, "-print", "DATA.D0.A2.B255"});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_NE(r.err.find("VDMP-00309: short read of image file DATA_0001.img: 0 of 4096 bytes"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(r.out, "** DATA FOR THIS BLOCK UNAVAILABLE **\n"), 1);
}

}  // namespace
