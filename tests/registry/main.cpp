// Test entry of the registry operations.
#include "support/node_root.h"

int main(int argc, char **argv) {
  // Death tests fork; the threadsafe style re-runs the binary for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return krgtest::run_tests_in_node_root(argc, argv, "krg-registry-test");
}
