// Test entry of the reliability sweeps.  Every process gets a private node
// root (ctest runs each test in its own process), removed again at exit;
// the fixtures set roots of their own below it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char tmpl[] = "/tmp/krg-reliability-test-XXXXXX";
  const bool own_root = mkdtemp(tmpl) != nullptr;
  if (own_root) krg_set_node_root(tmpl);
  const int rc = RUN_ALL_TESTS();
  if (own_root) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  }
  return rc;
}
