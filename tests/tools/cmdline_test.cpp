// One way to give options: the reader every host tool shares, and each
// tool's --help and usage errors.
#include <unistd.h>

#include "cmdline.h"
#include "tools/tools_fixture.h"

namespace {

using krghost::CmdLine;
using krghost::CmdOption;

// The bool says whether the option takes a value; both kinds are here, and both the two-dash and
// the one-dash spelling.
const std::vector<CmdOption> kOptions = {{"--type", true}, {"--master", false}, {"-r", false}};

// One command line and what parsing it must give, words and options each in the order given. When
// ok is false, only options[0].first is compared, and words and help count for nothing.
struct ParseCase {
  const char *name;
  std::vector<std::string> args;
  bool ok;
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;  // or the error when !ok
  bool help;
};

class CmdLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CmdLineParse, ReadsWordsAndOptionsByTheirArity) {
  const ParseCase &c = GetParam();
  CmdLine line;
  std::string why;
  ASSERT_EQ(krghost::parse_cmdline(c.args, kOptions, &line, &why), c.ok) << why;
  // A refused command line is judged by its error text alone; what the parser left in line is not
  // looked at.
  if (!c.ok) {
    EXPECT_EQ(why, c.options[0].first);
    return;
  }
  EXPECT_EQ(line.words, c.words);
  EXPECT_EQ(line.options, c.options);
  EXPECT_EQ(line.help, c.help);
}

// The name of a case becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. A bare flag is recorded with an empty value, the same pair that
// "--type=" gives, while "--type" with nothing after it is refused. After "--", even "--type" and
// "-r" are plain words.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdLineParse,
    ::testing::Values(
        ParseCase{"ValueAfterTheOption", {"set", "--type", "ub4", "K", "7"}, true,
                  {"set", "K", "7"}, {{"--type", "ub4"}}, false},
        ParseCase{"ValueAfterAnEqualsSign", {"set", "K", "--type=ub4", "7"}, true,
                  {"set", "K", "7"}, {{"--type", "ub4"}}, false},
        ParseCase{"EmptyValueAfterAnEqualsSign", {"--type=", "x"}, true, {"x"}, {{"--type", ""}},
                  false},
        ParseCase{"BareFlagBeforeOrAfterWords", {"--master", "a", "-r"}, true, {"a"},
                  {{"--master", ""}, {"-r", ""}}, false},
        ParseCase{"DoubleDashEndsTheOptions", {"a", "--", "--type", "-r"}, true,
                  {"a", "--type", "-r"}, {}, false},
        ParseCase{"ADashAloneIsAWord", {"-"}, true, {"-"}, {}, false},
        ParseCase{"HelpAnywhere", {"a", "--help"}, true, {"a"}, {}, true},
        ParseCase{"ShortHelp", {"-h"}, true, {}, {}, true},
        ParseCase{"UnknownOption", {"a", "--tpye", "x"}, false, {}, {{"unknown option --tpye", ""}},
                  false},
        ParseCase{"ValueMissing", {"a", "--type"}, false, {}, {{"--type wants a value", ""}},
                  false},
        ParseCase{"ValueGivenToAFlag", {"--master=1"}, false, {}, {{"--master takes no value", ""}},
                  false}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// The last argument, true, makes the first word end the options. Here "--type t" is read, "ctl"
// stops the reading, and "-r" and the second "--type" stay words, though that "--type" has no
// value and would otherwise be refused.
TEST(CmdLineRead, WordsEndTheOptionsWhereAToolPassesThemOn) {
  CmdLine line;
  std::string why;
  ASSERT_TRUE(krghost::parse_cmdline({"--type", "t", "ctl", "mount", "-r", "--type"}, kOptions,
                                     &line, &why, true));
  EXPECT_EQ(line.words, (std::vector<std::string>{"ctl", "mount", "-r", "--type"}));
  EXPECT_EQ(line.value("--type"), "t");
}

// The two spellings add to the same list: values gives a and b in order, value gives b. The second
// argument of value comes back for an option that was not given.
TEST(CmdLineRead, AnOptionGivenTwiceKeepsEveryValueAndTheLastWins) {
  CmdLine line;
  std::string why;
  ASSERT_TRUE(krghost::parse_cmdline({"--type", "a", "--type=b"}, kOptions, &line, &why));
  EXPECT_EQ(line.values("--type"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(line.value("--type"), "b");
  EXPECT_EQ(line.value("--other", "fallback"), "fallback");
}

class ToolUsage : public krgtest::ToolsRoot {};

// --help: the usage on stdout, nothing on stderr, exit 0 (vmd, dgdisk and
// krgbench exited 2).
TEST_F(ToolUsage, HelpPrintsTheUsageOnStdoutAndExitsZero) {
  for (const char *tool : {"krgtool", "krg10tool", "dgdisk", "vmd", "bench/krgbench"}) {
    SCOPED_TRACE(tool);
    if (access((krgtest::bindir() + "/" + tool).c_str(), X_OK) != 0) continue;  // not built
    const krgtest::Output r = program(tool, "--help");
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 matches only at the start, so nothing may be printed ahead of the
    // usage.
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The usage only follows a usage error, on stderr, exit 2.
TEST_F(ToolUsage, OnlyAUsageErrorPrintsTheUsage) {
  // An empty first_line means that line is not compared. The first row is a good command line that
  // fails on an unconfigured store, hence exit 1; the others are usage errors. dgdisk checks the
  // range of --disks before it touches the directory, so D need not exist.
  const struct {
    const char *tool, *args, *first_line;
    int status;
  } cases[] = {
      {"krg10tool", "status", "krg10tool: propr10_open failed: 33 (PROPR_ERR_NOT_CONFIGURED)", 1},
      {"krg10tool", "free", "krg10tool: free: wrong arguments", 2},
      {"krg10tool", "replace 1 x --maser", "krg10tool: unknown option --maser", 2},
      {"dgdisk", "make --file 1=x", "dgdisk: a command and a directory are required", 2},
      {"dgdisk", "make D --group G --disks=0", "dgdisk: --disks takes 1 to 1000", 2},
      {"vmd", "--disks 3", "vmd: --root needs a directory", 2},
      {"krgtool", "get", "", 2},
      {"krgtool", "set SYSTEM.a 1 --type=u4", "krgtool: --type wants text, ub4 or bytes: u4", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // dgdisk has no --root option and would refuse it as unknown, and for vmd the missing --root
    // is the error under test. The other tools get this test's own node root ahead of the command.
    const std::string root = std::string(c.tool) == "vmd" || std::string(c.tool) == "dgdisk"
                                 ? ""
                                 : "--root '" + dir() + "' ";
    const krgtest::Output r = program(c.tool, root + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (*c.first_line != '\0') {
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    }
    // Checked both ways: exit 2 must come with the usage, and exit 1 must come without it.
    EXPECT_EQ(r.err.find("usage: ") != std::string::npos, c.status == 2) << r.err;
  }
}

// Options after the command as before it, in both spellings; krgtool's
// --master takes a value where krg10tool's is a bare flag.
TEST_F(ToolUsage, OptionsComeAfterTheCommandAsBeforeIt) {
  // These calls use program because the krgtool helper puts --root ahead of the command, and here
  // it has to come after.
  const std::string root = "--root='" + dir() + "'";
  ASSERT_EQ(program("krgtool", "format " + root).status, 0);
  EXPECT_EQ(program("krgtool", "set SYSTEM.n 7 --type=ub4 " + root).status, 0);
  EXPECT_EQ(program("krgtool", "get SYSTEM.n --root '" + dir() + "'").out, "7\n");
  // With --master last on the line, no argument is left for it to take as its value.
  const krgtest::Output bare = krgtool("replace 1 x --master");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err.substr(0, bare.err.find('\n')), "krgtool: --master wants a value");
}

}  // namespace
