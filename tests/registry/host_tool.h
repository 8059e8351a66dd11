// krgtool as a user runs it: a command line through the shell, its exit code,
// stdout and stderr, in a private node root.
#ifndef TESTS_REGISTRY_HOST_TOOL_H
#define TESTS_REGISTRY_HOST_TOOL_H

#include <string>

#include "support/registry_fixture.h"
#include "support/run_cmd.h"

namespace krgtest {

// krgtool in a private node root, as a user runs it.
class HostToolRun : public ::testing::Test {
 public:
  std::string krgtool() const { return bindir() + "/krgtool --root '" + root.root + "' "; }
  Output tool(const std::string &args) const { return run(krgtool() + args); }
  RegStore root{0};
};

}  // namespace krgtest

#endif  // TESTS_REGISTRY_HOST_TOOL_H
