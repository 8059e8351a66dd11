// The host tools as a user runs them, each test in a node root of its own:
// a command line through the shell, its exit code, stdout and stderr.
#ifndef TESTS_TOOLS_TOOLS_FIXTURE_H
#define TESTS_TOOLS_TOOLS_FIXTURE_H

#include <fstream>
#include <sstream>
#include <string>

#include "support/node_root.h"
#include "support/run_cmd.h"

namespace krgtest {

class ToolsRoot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  // `program` of the build with `args` (and `env`, NAME=VALUE ...).
  Output program(const std::string &name, const std::string &args,
                 const std::string &env = "") const {
    return run(env + " " + bindir() + "/" + name + " " + args);
  }
  Output krgtool(const std::string &args, const std::string &env = "") const {
    return program("krgtool", "--root '" + dir() + "' " + args, env);
  }
  Output krg10tool(const std::string &args) const {
    return program("krg10tool", "--root '" + dir() + "' " + args);
  }
  const std::string &dir() const { return root_.dir(); }
  static std::string bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  TempNodeRoot root_{"krg-tools"};
};

}  // namespace krgtest

#endif  // TESTS_TOOLS_TOOLS_FIXTURE_H
