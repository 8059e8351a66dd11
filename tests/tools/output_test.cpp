// Output a script can read, and "not there" told from "broken".
#include "tools/tools_fixture.h"

namespace {

class KrgtoolOutput : public krgtest::ToolsRoot {
 protected:
  void SetUp() override {
    krgtest::ToolsRoot::SetUp();
    ASSERT_EQ(krgtool("format").status, 0);
  }
};

// Names and text values escape backslash, tab, newline and the other
// control bytes, so every tree line has six fields; get prints the raw value.
TEST_F(KrgtoolOutput, LsAndTreeEscapeWhatWouldBreakTheirLines) {
  // The shell's printf makes the bytes: popen's shell has no $'...'.
  ASSERT_EQ(krgtool("set SYSTEM.nl \"$(printf 'a\\tb\\nc\\\\d\\001')\"").status, 0);
  EXPECT_EQ(krgtool("tree SYSTEM.nl").out, "SYSTEM.nl\ttext\ta\\tb\\nc\\\\d\\x01\troot\troot\t63/3/3\n");
  EXPECT_EQ(krgtool("get SYSTEM.nl").out, "a\tb\nc\\d\x01\n");
  ASSERT_EQ(krgtool("set \"$(printf 'SYSTEM.t\\tab.new\\nline')\" 1 --type ub4").status, 0);
  EXPECT_EQ(krgtool("ls SYSTEM").out, "nl\nt\\tab\n");
  EXPECT_EQ(krgtool("ls \"$(printf 'SYSTEM.t\\tab')\"").out, "new\\nline\n");
  const std::string tree = krgtool("tree SYSTEM").out;
  size_t lines = 0;
  for (size_t at = 0; at < tree.size(); at = tree.find('\n', at) + 1, ++lines) {
    const std::string line = tree.substr(at, tree.find('\n', at) - at);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
  }
  EXPECT_EQ(lines, 4u) << tree;
}

// A key that does not exist exits 4 with its name, for every command that
// opens one; other failures stay 1.
TEST_F(KrgtoolOutput, AMissingKeyExitsFourApartFromOtherFailures) {
  ASSERT_EQ(krgtool("set SYSTEM.a x").status, 0);
  for (const char *cmd :
       {"get SYSTEM.no.such.key", "ls SYSTEM.no.such.key", "tree SYSTEM.no.such.key",
        "rm SYSTEM.no.such.key", "mv SYSTEM.no.such.key SYSTEM", "mv SYSTEM.a SYSTEM.no.such.key",
        "sec SYSTEM.no.such.key", "checkperm SYSTEM.no.such.key READ",
        "block --key SYSTEM.no.such.key"}) {
    SCOPED_TRACE(cmd);
    const krgtest::Output r = krgtool(cmd);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "krgtool: no such key SYSTEM.no.such.key\n");
  }
  const krgtest::Output outside = krgtool("set FOO.bar 1");
  EXPECT_EQ(outside.status, 4);
  EXPECT_EQ(outside.err,
            "krgtool: no such key FOO\nkrgtool: hint: keys live below DATABASE, SYSTEM and QMS\n");
  EXPECT_EQ(krgtool("set SYSTEM.big x --type ub4").status, 2);
}

}  // namespace
