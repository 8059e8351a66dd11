// The command line: the -extract words, repeats, pairing with -output, the rules between the
// options (only the first broken one is reported), the -print forms and over-long values.
#include <stdlib.h>

#include "dump_fixture.h"
#include "dumptool/kfmu_int.h"

namespace {

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string &s) { return s.substr(0, s.find('\n')); }

// Files 3, 4 and 255 in group DATA; -extract words are told apart by the file each extracts.
class ExtractWords : public DumpTest {
 protected:
  // The base goes first, as Make needs the fixture set up. The three lengths differ so that the
  // size of an output alone tells which file was extracted.
  void SetUp() override {
    DumpTest::SetUp();
    Make(Group("DATA"), {File(3, Data(5000, 3)), File(4, Data(6000, 4)), File(255, Data(7000, 255))});
  }
};

// A word may be cut short and case does not matter: KR and K still give 255. A lone c, with which
// both CH and CO begin, names neither and ends as file 0. Digits are read as decimal, so 0004 is
// 4.
TEST_F(ExtractWords, WordsNameFiles) {
  const struct {
    const char *value;
    u32 file;
  } cases[] = {{"data.krg", 255}, {"DATA.255", 255}, {"DATA.KR", 255}, {"DATA.K", 255},
               {"DATA.CH", 3},    {"DATA.CO", 4},    {"DATA.c", 0},    {"DATA.0004", 4}};
  for (const auto &c : cases) {
    Result r = Run({"-extract", c.value, "-output", root_ + "/o", "-nodir", "-noheart"});
    // The blank after the number keeps a longer number with the same first digits from matching.
    // The heading is expected for file 0 too, before the failure is reported.
    EXPECT_NE(r.out.find("EXTRACTING FILE DATA." + std::to_string(c.file) + " "), std::string::npos)
        << c.value << "\n" << r.out;
    if (c.file != 0) {
      EXPECT_EQ(r.rc, 0) << c.value << r.err;
      // Every case writes to the same path, so the size also shows that an earlier, longer output
      // was replaced and not written over in part.
      EXPECT_EQ(ReadAll(root_ + "/o").size(), c.file == 3 ? 5000u : c.file == 4 ? 6000u : 7000u);
    } else {
      // The message shows the value in upper case: DATA.c was given, DATA.C is reported.
      EXPECT_EQ(FirstLine(r.err), "VDMP-00203: file DATA.C is deleted") << "file 0 is never a file";
    }
  }
}

// DATA.255 and data.krg are two spellings of one file, so repeats are found by the file named and
// not by the text. The second -output is still paired with the repeat, which is why this is not
// the conflict of the two_extracts_one_output case.
TEST_F(ExtractWords, RepeatedValueMakesOneRecord) {
  Result r = Run({"-extract", "DATA.255", "-extract", "data.krg", "-output", root_ + "/a", "-output",
                  root_ + "/b", "-nodir", "-noheart"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Count(r.out, "EXTRACTING FILE DATA.255"), 1);
  EXPECT_EQ(ReadAll(root_ + "/a").size(), 7000u);
  EXPECT_EQ(access((root_ + "/b").c_str(), F_OK), -1) << "the repeat's output is not made";
}

struct RuleCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  std::vector<std::string> args;
  std::string message;  // the one line on stderr
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RuleCase;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class Rules : public DumpTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, FirstBrokenRuleOnly) {
  Result r = Run(GetParam().args);
  EXPECT_EQ(r.rc, KFMU_FAILED);
  // The whole of stderr is compared, so a second message after the right one fails as well.
  EXPECT_EQ(r.err, GetParam().message + "\n");
  EXPECT_EQ(r.out, "") << "nothing is made before the rules pass";
}

// Each is one past a limit: 56 against the 55 characters of an -extract word, 31 against the 30 of
// -dump. With an X added the second has 32, one past the 31 of -baddisks.
const std::string kLong56(56, 'W');
const std::string kLong31(31, 'G');

// Rows that break more than one rule fix the order of the checks, so moving a check can change the
// expected message: -noread with -noscan and -fullscan must complain about -noscan. Number limits
// are tried at 4294967296, which is 2^32 and the first value that no longer fits. Group names come
// back in upper case, data.D1 as DATA.D1.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"two_extracts_one_output",
                 {"-extract", "DATA.1", "-extract", "DATA.2", "-output", "x"},
                 "VDMP-00105: option -output conflicts with option -extract"},
        RuleCase{"extract_nodir", {"-extract", "DATA.255", "-nodir"},
                 "VDMP-00105: option -extract conflicts with option -nodir"},
        RuleCase{"ausize_without_baddisks", {"-ausize", "65536"},
                 "VDMP-00106: option -baddisks is required by option -ausize"},
        RuleCase{"baddisks_without_ausize", {"-baddisks", "DATA", "-blksize", "4096"},
                 "VDMP-00106: option -ausize is required by option -baddisks"},
        RuleCase{"ausize_range", {"-baddisks", "DATA", "-ausize", "1000"},
                 "VDMP-00104: value of option -ausize is out of range (64K - 64M)"},
        RuleCase{"blksize_range", {"-baddisks", "DATA", "-ausize", "65536", "-blksize", "65536"},
                 "VDMP-00104: value of option -blksize is out of range (4K - 32K)"},
        RuleCase{"directory_nodir", {"-directory", "d", "-nodir", "-noreport"},
                 "VDMP-00105: option -directory conflicts with option -nodir"},
        RuleCase{"novirtual_registry", {"-novirtual", "-registry"},
                 "VDMP-00105: option -novirtual conflicts with option -registry"},
        RuleCase{"compare_alone", {"-compare"},
                 "VDMP-00105: option -compare conflicts with option -extract"},
        RuleCase{"noread_dump", {"-noread", "-dump", "ALL"},
                 "VDMP-00105: option -noread conflicts with option -dump"},
        RuleCase{"noscan_before_noread", {"-noread", "-noscan", "-fullscan"},
                 "VDMP-00105: option -noscan conflicts with option -fullscan"},
        RuleCase{"nodir_filedump", {"-filedump", "-nodir"},
                 "VDMP-00105: option -nodir conflicts with option -filedump"},
        RuleCase{"print_incomplete", {"-print", "DATA.N1.A2"}, "VDMP-00109: bad -print value \"DATA.N1.A2\""},
        RuleCase{"print_file_0", {"-print", "DATA.F0.V1"}, "VDMP-00109: bad -print value \"DATA.F0.V1\""},
        RuleCase{"print_count_not_last", {"-print", "data.D1.C2.A3.B4"},
                 "VDMP-00109: bad -print value \"DATA.D1.C2.A3.B4\""},
        RuleCase{"print_number_over_32_bits", {"-print", "DATA.D4294967296.A0.B0"},
                 "VDMP-00109: bad -print value \"DATA.D4294967296.A0.B0\""},
        RuleCase{"extract_without_dot", {"-extract", "DATA255"}, "VDMP-00108: bad -extract value \"DATA255\""},
        RuleCase{"extract_number_over_32_bits", {"-extract", "DATA.4294967296"},
                 "VDMP-00108: bad -extract value \"DATA.4294967296\""},
        RuleCase{"extract_word_over_55", {"-extract", "DATA." + kLong56},
                 "VDMP-00108: bad -extract value \"DATA." + kLong56 + "\""},
        RuleCase{"dump_over_30", {"-dump", kLong31},
                 "VDMP-00104: value of option -dump is out of range (1-30 characters)"},
        RuleCase{"baddisks_over_31", {"-baddisks", kLong31 + "X"},
                 "VDMP-00102: error 103 fetching the value of option -baddisks"},
        RuleCase{"unknown_option", {"-nosuch"}, "VDMP-00101: the command line was refused (status 1)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DumpTest, HelpListsTheOptions) {
  Result r = Run({"-help"});
  EXPECT_EQ(r.rc, KFMU_OK);
  // The newline inside the text ties the heading to the option line directly below it.
  EXPECT_NE(r.out.find("Diskgroups to dump\n-dump <diskgroup>:"), std::string::npos);
  EXPECT_NE(r.out.find("Dump files rather than extract"), std::string::npos);
}

TEST_F(DumpTest, ReservedArgumentsTouchNothing) {
  // A value of its own, so that a run that empties the variable can be told from one that never
  // reached that step.
  setenv("NLS_LANG", "KEEP", 1);
  char *argv[] = {const_cast<char *>("kfmu"), const_cast<char *>("-dump"), const_cast<char *>("ALL")};
  lpmctx *p = lpmprinit();
  int dummy = 0;
  // The second argument must be null and the third 0; each call breaks one of the two and must
  // fail before the environment is changed.
  EXPECT_EQ(kfmu_main(p, &dummy, 0, 3, argv), KFMU_FAILED);
  EXPECT_EQ(kfmu_main(p, nullptr, 1, 3, argv), KFMU_FAILED);
  EXPECT_STREQ(getenv("NLS_LANG"), "KEEP");
  lpmprterm(p);
  Result r = Run({"-noread", "-nodir"});
  // Read with getenv here, so Run must work inside this process; a child's environment would not
  // show.
  EXPECT_STREQ(getenv("NLS_LANG"), "") << "standalone, the run empties it";
}

TEST(PrintSpecs, FormsAndTexts) {
  const struct {
    const char *value;
    u32 kind;
    const char *text;
  } cases[] = {{"DATA.F3.M2.C4", KFMU_BLK_XMAP, "DATA.F3.M2.C4"},
               {"DATA.F3.V7", KFMU_BLK_VIRT, "DATA.F3.V7.C1"},
               {"DATA.N1.A2.B3", KFMU_BLK_REPORT, "DATA.N1.A2.B3.C1"},
               {"DATA.D3.A10.B300.C2", KFMU_BLK_DISK, "DATA.D3.A10.B300.C2"},
               {"DATA.F255.X4.B1", KFMU_BLK_XTNT, "DATA.F255.X4.B1.C1"}};
  for (const auto &c : cases) {
    kfmublk b{};
    char group[KFMU_GROUP];
    ASSERT_TRUE(kfmuParsePrintSpec(c.value, &b, group)) << c.value;
    EXPECT_EQ(b.kind, c.kind) << c.value;
    EXPECT_STREQ(b.text, c.text);
    EXPECT_STREQ(group, "DATA");
  }
  // In turn: no block at all, nothing after the dot, no group, a disk without its block, a count
  // of 0, an unknown letter, two counts, and a letter without its number.
  for (const char *bad : {"DATA", "DATA.", ".D1.A1.B1", "DATA.D1.A1", "DATA.F1.M1.C0", "DATA.Q1",
                          "DATA.D1.A1.B1.C2.C3", "DATA.D.A1.B1"}) {
    kfmublk b{};
    char group[KFMU_GROUP];
    EXPECT_FALSE(kfmuParsePrintSpec(bad, &b, group)) << bad;
  }
}

}  // namespace
