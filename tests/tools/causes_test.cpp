// Errors that say why: a failed call names the causes its trace holds, the
// log they are in, and the next step where it is plain.
#include <cstdio>

#include "tools/tools_fixture.h"

namespace {

class KrgtoolCauses : public krgtest::ToolsRoot {
 protected:
  std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
  }
};

// No instance runs: the first cause names group services, the first of at
// most three, then the log.
TEST_F(KrgtoolCauses, AFailedCallPrintsItsFirstTraceLinesAndTheLog) {
  const krgtest::Output r = krgtool("format --locations +DATA");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("krgtool: prop_setup failed: 26 (PROPR_ERR_STORAGE)\n"), std::string::npos)
      << r.err;
  const auto causes = lines_starting(r.err, "krgtool: cause: ");
  ASSERT_FALSE(causes.empty()) << r.err;
  EXPECT_LE(causes.size(), 3u);
  bool names_it = false;
  for (const std::string &c : causes)
    names_it |= c.find("group services") != std::string::npos ||
                c.find("instance is down") != std::string::npos;
  EXPECT_TRUE(names_it) << r.err;
  EXPECT_EQ(lines_starting(r.err, "krgtool: trace: "),
            std::vector<std::string>{dir() + "/trace/krg.log"});
}

TEST_F(KrgtoolCauses, HintsWhereTheNextStepIsPlain) {
  const krgtest::Output none = krgtool("get SYSTEM");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(lines_starting(none.err, "krgtool: hint: "),
            std::vector<std::string>{
                "no store is configured under this node root: krgtool format makes one"})
      << none.err;
  ASSERT_EQ(krgtool("format").status, 0);
  ASSERT_EQ(krgtool("downgrade --force").status, 0);
  const krgtest::Output downgraded = krgtool("tree");
  EXPECT_EQ(downgraded.status, 1);
  EXPECT_EQ(lines_starting(downgraded.err, "krgtool: hint: "),
            std::vector<std::string>{"the store was downgraded to 9.2: --mode 6 opens that one"})
      << downgraded.err;
  // Locations moved behind the configuration's back: no boot block accepts it.
  ASSERT_EQ(krgtool("format --force --locations 2").status, 0);
  for (const char *slot : {"0", "1"}) {
    const std::string from = dir() + "/loc" + slot + ".krg", to = dir() + "/moved" + slot;
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
    ASSERT_EQ(krgtool(std::string("repair ") + slot + " " + to).status, 0);
  }
  const krgtest::Output moved = krgtool("get SYSTEM");
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(lines_starting(moved.err, "krgtool: hint: "),
            std::vector<std::string>{
                "no location's boot block accepts this configuration: krgtool overwrite makes them"})
      << moved.err;
  ASSERT_EQ(krgtool("overwrite").status, 0);
  EXPECT_EQ(krgtool("get SYSTEM").status, 0);
}

}  // namespace
