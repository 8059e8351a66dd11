// Test entry of the host tools, run as a user runs them.
#include "support/node_root.h"

int main(int argc, char **argv) {
  return krgtest::run_tests_in_node_root(argc, argv, "krg-tools-test");
}
