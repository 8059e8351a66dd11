// A private node root per test, removed afterwards, with every fault rule cleared.
#ifndef KRG_TESTS_PLATFORM_TEMP_ROOT_H
#define KRG_TESTS_PLATFORM_TEMP_ROOT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform.h"

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krg-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    krg_set_node_root(root_.c_str());
    krg_fault_reset();
  }
  void TearDown() override {
    krg_fault_reset();
    krg_set_node_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

#endif
