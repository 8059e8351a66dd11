// A private node root for a test process or a test, and the test entry that
// gives every process one (ctest runs each test in its own process).
#ifndef KRG_TESTS_COMMON_NODE_ROOT_H
#define KRG_TESTS_COMMON_NODE_ROOT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "hooks.h"

namespace krgtest {

// A fresh directory "<base>/<prefix>-XXXXXX" made the node root; removed
// again (with whatever the test left in it) at the end.  The node root keeps
// pointing at it: a fixture that must not leave it set clears it itself.
class TempNodeRoot {
 public:
  explicit TempNodeRoot(const std::string &prefix, const std::string &base = "/tmp") {
    std::string tmpl = base + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    krg_set_node_root(dir_.c_str());
  }
  ~TempNodeRoot() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempNodeRoot(const TempNodeRoot &) = delete;
  TempNodeRoot &operator=(const TempNodeRoot &) = delete;
  bool ok() const { return !dir_.empty(); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

// The body of a test program's main: every test of the process runs below a
// private node root; fixtures that need a root of their own still set one.
inline int run_tests_in_node_root(int argc, char **argv, const char *prefix) {
  ::testing::InitGoogleTest(&argc, argv);
  const TempNodeRoot root(prefix);
  return RUN_ALL_TESTS();
}

}  // namespace krgtest

// Fixture base: a private node root per test (`root_`), with every fault rule
// cleared before and after.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_holder_ = std::make_unique<krgtest::TempNodeRoot>("krg-test");
    ASSERT_TRUE(root_holder_->ok());
    root_ = root_holder_->dir();
    krg_fault_reset();
  }
  void TearDown() override {
    krg_fault_reset();
    krg_set_node_root(nullptr);
    root_holder_.reset();
  }
  std::string root_;

 private:
  std::unique_ptr<krgtest::TempNodeRoot> root_holder_;
};

#endif  // KRG_TESTS_COMMON_NODE_ROOT_H
