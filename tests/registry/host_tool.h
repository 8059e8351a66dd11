// krgtool as a user runs it: a command line through the shell, its exit code,
// stdout and stderr, in a private node root.
#ifndef TESTS_REGISTRY_HOST_TOOL_H
#define TESTS_REGISTRY_HOST_TOOL_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "support/registry_fixture.h"

namespace krgtest {

inline std::string bindir() {
  const char *dir = getenv("KRG_TEST_BINDIR");
  return dir ? dir : ".";
}

struct Output {
  int status;
  std::string out, err;
};

inline std::string slurp(FILE *f) {
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// Runs a shell command line: its exit code, stdout and stderr.
inline Output run(const std::string &cmd) {
  Output r{-1, "", ""};
  FILE *err = tmpfile();
  if (!err) return r;
  FILE *p = popen((cmd + " 2>/dev/fd/" + std::to_string(fileno(err))).c_str(), "r");
  if (p) {
    r.out = slurp(p);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  rewind(err);
  r.err = slurp(err);
  fclose(err);
  return r;
}

// krgtool in a private node root, as a user runs it.
class HostToolRun : public ::testing::Test {
 public:
  std::string krgtool() const { return bindir() + "/krgtool --root '" + root.root + "' "; }
  Output tool(const std::string &args) const { return run(krgtool() + args); }
  RegStore root{0};
};

}  // namespace krgtest

#endif  // TESTS_REGISTRY_HOST_TOOL_H
