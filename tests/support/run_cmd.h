// Runs a program of the build, as a user runs it: its exit code, stdout
// and stderr.
#ifndef KRG_TESTS_SUPPORT_RUN_CMD_H
#define KRG_TESTS_SUPPORT_RUN_CMD_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace krgtest {

// Where the build put the programs: set by CTest, else the test program's
// own directory (the build puts them side by side), so that a test program
// run by hand from anywhere finds them too.
inline std::string bindir() {
  if (const char *dir = getenv("KRG_TEST_BINDIR")) return dir;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/'));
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

}  // namespace krgtest

#endif  // KRG_TESTS_SUPPORT_RUN_CMD_H
