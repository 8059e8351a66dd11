// krgtool on a fresh three-location store in a private node root, as an
// operator runs it, with SYSTEM.a.b (text "hello") and SYSTEM.a.c (ub4 7).
#ifndef TESTS_ADMIN_KRGTOOL_FIXTURE_H
#define TESTS_ADMIN_KRGTOOL_FIXTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/node_root.h"
#include "support/run_cmd.h"

namespace krgtest {

class KrgtoolStore : public ::testing::Test {
 protected:
  explicit KrgtoolStore(const char *prefix) : root_(prefix) {}
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(tool("format --locations 3").status, 0);
    ASSERT_EQ(tool("set SYSTEM.a.b hello").status, 0);
    ASSERT_EQ(tool("set SYSTEM.a.c 7 --type ub4").status, 0);
  }
  // One command, with `env` (NAME=VALUE ...) in its environment.
  Output tool(const std::string &args, const std::string &env = "") const {
    return run(env + " " + bindir() + "/krgtool --root '" + root_.dir() + "' " + args);
  }
  std::string loc(u32 i) const { return root_.dir() + "/loc" + std::to_string(i) + ".krg"; }
  static u32 be32_at(const std::string &file, off_t off) {
    u8 b[4] = {};
    const int fd = ::open(file.c_str(), O_RDONLY);
    (void)!pread(fd, b, 4, off);
    ::close(fd);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
  }
  krgtest::TempNodeRoot root_;
};

}  // namespace krgtest

#endif  // TESTS_ADMIN_KRGTOOL_FIXTURE_H
