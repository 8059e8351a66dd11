// -print end to end: the -print value forms find their AUs, copies are compared, unreadable copies
// listed, and the contents come formatted, as hexadecimal or not at all; and the settings
// section of the report.
#include <algorithm>
#include <regex>
#include <sstream>

#include "dump_fixture.h"
#include "dumptool/kfmu_int.h"

namespace {

// One AU holds 256 blocks of 4096 bytes, so block 255 is the last one and block 300 is block 44 of
// the following AU.
constexpr u64 kAu = 1u << 20;

// With no directory and no report, the printouts go to standard output, where the tests look for
// them; -noheart skips the heartbeat wait.
std::vector<std::string> PrintArgs(std::vector<std::string> extra) {
  std::vector<std::string> args{"-nodir", "-noreport", "-noheart"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct SpecCase {
  const char *name;
  u32 disks;
  u8 redundancy;
  u64 file_size;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // each must appear in the printout
  // Headers and printouts are counted apart because they can differ: two equal copies give two
  // headers and one printout, and -noprint gives a header with no printout.
  int headers;                     // copy headers
  int printouts;                   // formatted or hexadecimal printouts
};
void PrintTo(const SpecCase &c, std::ostream *os) {
  *os << c.name;
}

class Specs : public DumpTest, public ::testing::WithParamInterface<SpecCase> {};

// Formatted printouts begin with the header's first field; with -hex, with the first line.
int Printouts(const std::string &out, bool hex) {
  // The leading newline ties the match to the start of a line, so the same text inside a line is
  // not counted.
  const std::string what = hex ? "\n0000: " : "\nkfbh.endian:";
  int n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
  return n;
}

TEST_P(Specs, FindTheirBlocks) {
  const SpecCase &c = GetParam();
  std::vector<u8> data = Data(c.file_size, 5);
  Make(Group("DATA", c.disks, c.redundancy), {File(255, data)});
  Result r = Run(PrintArgs(c.args));
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  for (const std::string &l : c.lines)
    EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
  EXPECT_EQ(Count(r.out, "\ndisk:"), c.headers) << r.out;
  // The marker to count depends on the option: with -hex no formatted field names are printed.
  const bool hex = std::find(c.args.begin(), c.args.end(), "-hex") != c.args.end();
  EXPECT_EQ(Printouts(r.out, hex), c.printouts) << r.out;
}

// The first case adds one byte to 35 AUs so that extent 35 exists; 35 mod 4 puts it on disk 3. The
// N form counts disks from 1, so N2 is disk:1, while the D form takes the disk number itself. In
// the "hex" case the header bytes 01 82 01 01 are shown as one little-endian word, 01018201.
INSTANTIATE_TEST_SUITE_P(
    Table, Specs,
    ::testing::Values(
        // Disk 3 holds extent 35 of the file in AU 11; block 300 of AU 10 is block 44 of AU 11.
        SpecCase{"normalised_block",
                 4,
                 1,
                 35 * kAu + 1,
                 {"-print", "DATA.D3.A10.B300"},
                 {" PRINTING DATA.D3.A10.B300.C1 ",
                  "disk:3 au:11 block:44 file:255 physical extent:35 block:44\n"},
                 1,
                 1},
        SpecCase{"report_disk",
                 2,
                 1,
                 5000,
                 {"-print", "DATA.N2.A0.B1"},
                 {"disk:1 au:0 block:1 file:0 physical extent:0 block:1\n", "kfbh.type:"},
                 1,
                 1},
        SpecCase{"extent_block",
                 1,
                 1,
                 5000,
                 {"-print", "DATA.F1.X0.B255"},
                 {"disk:0 au:2 block:255 file:1 physical extent:0 block:255\n",
                  "hxed read ausz=1048576 blksz=4096 aunum=2 blknum=255 dev='"},
                 1,
                 1},
        SpecCase{"extent_block_beyond_the_extent",
                 1,
                 1,
                 5000,
                 {"-print", "DATA.F255.X0.B300"},
                 {"** NO DATA FOUND FOR BLOCK 300 **\n"},
                 0,
                 0},
        SpecCase{"extent_map_none",
                 1,
                 1,
                 5000,
                 {"-print", "DATA.F255.M0"},
                 {" PRINTING DATA.F255.M0.C1 ", "** NO DATA FOUND FOR BLOCK 0 **\n"},
                 0,
                 0},
        SpecCase{"virtual_block",
                 1,
                 1,
                 5000,
                 {"-print", "DATA.F1.V255"},
                 {"disk:0 au:2 block:255 file:1 physical extent:0 block:255\n"},
                 1,
                 1},
        SpecCase{"count",
                 1,
                 1,
                 5000,
                 {"-print", "DATA.D0.A0.B0.C3"},
                 {" BLOCK 1 OF 3 ", " BLOCK 3 OF 3 ", "kfdhdb.compat:", "kfdfsb10.aunum:",
                  "kfdatb10.aunum:", "END OF PRINTING FOR DATA.D0.A0.B0.C3\n\n"},
                 3,
                 3},
        SpecCase{"equal_mirror_copies",
                 2,
                 2,
                 5000,
                 {"-print", "DATA.F1.V255"},
                 {"disk:0 au:2 block:255 file:1 physical extent:0 block:255\n",
                  "disk:1 au:2 block:255 file:1 physical extent:1 block:255\n"},
                 2,
                 1},
        SpecCase{
            "hex", 1, 1, 5000, {"-print", "DATA.D0.A0.B0", "-hex"}, {"\n0000: 01018201 "}, 1, 1},
        SpecCase{"noprint",
                 1,
                 1,
                 5000,
                 {"-print", "DATA.D0.A0.B0", "-noprint"},
                 {"disk:0 au:0 block:0 file:0 physical extent:0 block:0\n"},
                 1,
                 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A free AU still holds blocks to print: both scans offer it to the -print values.
TEST_F(DumpTest, FreeAuIsPrinted) {
  // 64 MiB are 64 AUs, so AU 40 lies on the disk, yet far beyond what the three-AU file and the
  // metadata take up.
  dg_group_spec g = Group("DATA");
  g.disk_bytes = 64ull << 20;
  Make(g, {File(255, Data(3 << 20, 2))});
  // The empty vector is the default scan through the allocation table. Both ways of scanning must
  // offer the AU although no file owns it.
  for (const std::vector<std::string> &scan : {std::vector<std::string>{}, {"-fullscan"}}) {
    SCOPED_TRACE(scan.empty() ? "allocation table" : "full scan");
    std::vector<std::string> args{"-print", "DATA.D0.A40.B0"};
    args.insert(args.end(), scan.begin(), scan.end());
    Result r = Run(PrintArgs(args));
    EXPECT_EQ(r.rc, KFMU_OK) << r.err;
    EXPECT_NE(r.out.find("disk:0 au:40 block:0 file:0 physical extent:0 block:0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("NO DATA FOUND"), std::string::npos);
    // The hexadecimal marker is counted although -hex was not given, because a block without a
    // known kind cannot be formatted.
    EXPECT_EQ(Printouts(r.out, true), 1) << "an empty block prints as hexadecimal";
  }
}

// A count that runs past the last block of an AU goes on in block 0 of the next one, in the
// physical forms by AU and in the virtual ones by extent (the file directory's second extent
// for file 300, the registry file's second indirect extent).
TEST_F(DumpTest, CountsCrossAnAu) {
  // Both vectors are named because a dg_file_spec points at its data instead of owning it; they
  // have to live until Make has written the image.
  const std::vector<u8> data = Data(5000, 1), big = Data(5000, 2);
  dg_file_spec krg = File(255, data);
  // Two indirect extents give the extent map a block 256 for the M form to cross into.
  krg.indirect = 2;
  Make(Group("DATA"), {krg, File(300, big)});
  const struct {
    // The first block number in an output line is the position within the AU and restarts at 0.
    // The last one goes on counting from the start of the AU or extent named in the value, hence
    // 256 after 255, even where the next AU belongs to another file.
    const char *spec;
    const char *first, *second;
    const char *kind;  // of the second block's contents
  } cases[] = {
      {"DATA.D0.A0.B255.C2", "disk:0 au:0 block:255 file:0 physical extent:0 block:255\n",
       "disk:0 au:1 block:0 file:0 physical extent:1 block:256\n", " KFBTYP_PST_NONE\n"},
      {"DATA.N1.A1.B255.C2", "disk:0 au:1 block:255 file:0 physical extent:1 block:255\n",
       "disk:0 au:2 block:0 file:1 physical extent:0 block:256\n", " KFBTYP_FILEDIR\n"},
      {"DATA.F1.V255.C2", "disk:0 au:2 block:255 file:1 physical extent:0 block:255\n",
       "disk:0 au:3 block:0 file:1 physical extent:1 block:256\n", " KFBTYP_FILEDIR\n"},
      {"DATA.F255.M255.C2", " block:255 file:255 physical extent:0 block:255\n",
       " block:0 file:255 physical extent:1 block:256\n", " KFBTYP_INDIRECT\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spec);
    Result r = Run(PrintArgs({"-print", c.spec}));
    EXPECT_EQ(r.rc, KFMU_OK) << r.err;
    EXPECT_EQ(Count(r.out, "\ndisk:"), 2) << r.out;
    // This heading divides the printout: the first block's line is looked for before it, the
    // second block's line and kind after it.
    const size_t second = r.out.find(" BLOCK 2 OF 2 ");
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(r.out.find(c.first), second) << r.out;
    EXPECT_GT(r.out.find(c.second), second) << r.out;
    EXPECT_NE(r.out.find(c.kind, second), std::string::npos);
  }
}

// Kind 10: the blocks of a file's indirect extents, each copy, formatted as extent maps.
TEST_F(DumpTest, ExtentMapBlocksPrint) {
  const std::vector<u8> data = Data(3 << 20, 3);  // three extents, two copies each
  dg_file_spec f = File(255, data);
  // Three extents with two copies each make six pointers in the map, which is the 6 expected in
  // kffixb.xtntblk and why kffixe[5] is the last entry looked for.
  f.indirect = 1;
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {f});
  Result r = Run(PrintArgs({"-print", "DATA.F255.M0"}));
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(Count(r.out, "\ndisk:"), 2) << r.out;
  EXPECT_EQ(Count(r.out, " file:255 physical extent:"), 2);
  EXPECT_EQ(Count(r.out, "\nkfbh.endian:"), 1) << "equal copies print once";
  EXPECT_NE(r.out.find(" KFBTYP_INDIRECT\n"), std::string::npos);
  EXPECT_NE(r.out.find("kffixb.xtntblk:" + std::string(23, ' ') + "6 ; 0x004: 0x0006\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kffixe[5].xptr.au:"), std::string::npos);
}

TEST_F(DumpTest, ExtentBlockBeyondItsFirstAU) {
  // Two AUs per extent: block 300 of extent 0 is block 44 of the extent's second AU.
  const std::vector<u8> data = Data(3 << 20, 3);
  dg_file_spec f = File(255, data);
  // The value is a power of two: 1 stands for two AUs per extent, so an extent has 512 blocks and
  // block 300 is inside it. With one AU per extent the same value finds no data, as in the table
  // above.
  f.extent_log2[0] = 1;
  Make(Group("DATA"), {f});
  Result r = Run(PrintArgs({"-print", "DATA.F255.X0.B300.C2"}));
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  // The block number at the end counts from the start of the extent, not of the AU: 300 - 256 =
  // 44.
  EXPECT_NE(r.out.find("disk:0 au:4 block:44 file:255 physical extent:0 block:300\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("disk:0 au:4 block:45 file:255 physical extent:0 block:301\n"),
            std::string::npos);
  EXPECT_EQ(Count(r.out, "\ndisk:"), 2);
}

TEST_F(DumpTest, HexLinesCoverTheBlock) {
  Make(Group("DATA"), {File(255, Data(5000, 1))});
  Result r = Run(PrintArgs({"-print", "DATA.D0.A0.B0", "-hex"}));
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(Count(r.out, "kfbh."), 0);
  // An offset of four digits and eight words of four bytes, so one line shows 32 bytes.
  std::regex hex("^[0-9a-f]{4}:( [0-9a-f]{8}){8}$");
  int lines = 0;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines += std::regex_match(l, hex);
  // 4096 / 32 lines cover the block without a gap or a repeated line being folded away.
  EXPECT_EQ(lines, 128);
}

TEST_F(DumpTest, DifferentMirrorCopiesPrintEach) {
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {File(255, Data(5000, 1))});
  // Block 255 of AU 2 on the second disk is the mirror copy of the block printed below. The edited
  // byte lies past the header and the block is sealed again, so both copies are valid and differ
  // in contents alone.
  EditBlock(Img("DATA", 1), 2 * kAu + 255 * 4096, [](u8 *b) { b[DGM_KFBH_SIZE + 200] = 7; });
  Result r = Run(PrintArgs({"-print", "DATA.F1.V255"}));
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  EXPECT_EQ(Count(r.out, "\ndisk:"), 2);
  EXPECT_EQ(Count(r.out, "\nkfbh.endian:"), 2);
  // The first copy's contents come before the second copy's header.
  EXPECT_LT(r.out.find("\nkfbh.endian:"), r.out.find("disk:1 au:2"));
}

TEST_F(DumpTest, UnreadableCopyIsListed) {
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {File(255, Data(5000, 1))});
  // Clearing the counters first makes the count taken after the clean run cover that run alone.
  krg_fault_reset();
  Result clean = Run(PrintArgs({"-print", "DATA.F1.V255"}));
  ASSERT_EQ(clean.rc, KFMU_OK) << clean.err;
  // The last read of the run is the second copy's.
  const unsigned reads = krg_fault_count("kfklRead");
  // Cleared again so that counting restarts at zero. The second run has the same arguments and
  // issues the same reads, so failing call number "reads" hits the second copy.
  krg_fault_reset();
  krg_fault_add("kfklRead", reads, KRG_FAULT_FAIL, 0, nullptr);
  Result r = Run(PrintArgs({"-print", "DATA.F1.V255"}));
  // The failed read is counted as an error, but the run carries on and still prints what it could
  // read.
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_NE(r.err.find("VDMP-00200:"), std::string::npos) << r.err;
  // The unreadable copy keeps its header line, so the reader learns which disk and AU it was on.
  EXPECT_EQ(Count(r.out, "\ndisk:"), 2);
  EXPECT_EQ(Count(r.out, "** DATA FOR THIS BLOCK UNAVAILABLE **\n"), 1);
  EXPECT_EQ(Count(r.out, "\nkfbh.endian:"), 1) << "the first copy is printed";
  EXPECT_LT(r.out.find("\nkfbh.endian:"), r.out.find("disk:1 au:2")) << r.out;
}

TEST_F(DumpTest, LongSpecHeadingIsCut) {
  const std::string group = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  Make(Group(group.c_str()), {File(255, Data(5000, 1))});
  // The group has 30 characters, three parts of 12 and the count of 3 follow: 69 in all. With
  // "PRINTING " in front that makes 78, and the heading keeps the first 70. The numbers are the
  // largest a u32 holds; finding no such block is not an error.
  const std::string spec = group + ".D4294967295.A4294967295.B4294967295.C1";
  Result r = Run(PrintArgs({"-print", spec}));
  EXPECT_EQ(r.rc, KFMU_OK) << r.err;
  const std::string text = ("PRINTING " + spec).substr(0, 70);
  EXPECT_NE(r.out.find(" " + text + " "), std::string::npos) << r.out;
  // The closing line is not a heading and carries the value uncut.
  EXPECT_NE(r.out.find("END OF PRINTING FOR " + spec + "\n"), std::string::npos);
}

TEST_F(DumpTest, SettingsSection) {
  Make(Group("DATA"), {File(255, Data(5000, 1))});
  // The group and the -print value are given in lower case on purpose: the report must show them
  // in upper case.
  Result r = Run({"-dump", "data", "-extract", "DATA.255", "-output", root_ + "/out", "-print",
                  "data.d0.a0.b0", "-diskstring", Disks() + "/*.img", "-exclude", "/none",
                  "-noheart", "-noacd", "-parent", root_, "-noprint", "-registry"});
  ASSERT_EQ(r.rc, KFMU_OK) << r.err;
  // The first line of standard output is the name of the dump directory.
  std::string dir = r.out.substr(0, r.out.find('\n'));
  std::vector<u8> bytes = ReadAll(dir + "/report.txt");
  std::string report(bytes.begin(), bytes.end());
  char heading[128];
  kfmuHeadingText("VDMP Settings", '*', heading, sizeof heading);
  // Equality with the length of the signature line means that nothing stands between that line and
  // the heading.
  EXPECT_EQ(report.find(heading), std::string("-*-vdmp-*-\n").size()) << "the first heading";
  const size_t from = report.find("Endianess:");
  // The search stops at the title inside the next heading, so the 33 asterisks to its left are
  // still part of the section and end the expected text.
  const size_t to = report.find(" DISCOVERY ");
  ASSERT_NE(from, std::string::npos);
  std::string section = report.substr(from, to - from);
  // Builds the sub-headings with the function the program itself uses, so the comparison does not
  // repeat the rule for centring them.
  auto minor = [](const char *t) {
    char line[128];
    kfmuHeadingText(t, '-', line, sizeof line);
    return std::string(line);
  };
  // Options are listed by section and not in the order they were given: -registry was last on the
  // command line, but comes before -noheart under "Reading Control".
  const std::string expected =
      "Endianess:\t1\n" + minor("Operations") + "       -dump DATA\n    -extract DATA.255\n" +
      "     -output " + root_ + "/out\n      -print DATA.D0.A0.B0\n" + minor("Disk Selection") +
      " -diskstring '" + Disks() + "/*.img'\n    -exclude '/none'\n" + minor("Reading Control") +
      "   -registry\n    -noheart\n" + minor("Output Control") + "     -parent '" + root_ + "'\n" +
      "      -noacd\n    -noprint\n\n" + std::string(33, '*');
  EXPECT_EQ(section, expected);
  // The run line is outside the compared section, and just its presence is tested.
  EXPECT_NE(report.find("vdmp run:\t"), std::string::npos);
}

}  // namespace
