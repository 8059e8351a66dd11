// Test entry of the registry operations.  Every process gets a private node
// root (ctest runs each test in its own process), removed again at exit;
// fixtures that need a root of their own still set one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; the threadsafe style re-runs the binary for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/krg-registry-test-XXXXXX";
  const bool own_root = mkdtemp(tmpl) != nullptr;
  if (own_root) krg_set_node_root(tmpl);
  const int rc = RUN_ALL_TESTS();
  if (own_root) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  }
  return rc;
}
