// Test entry of the 10.x-format engine.
#include "support/node_root.h"

int main(int argc, char **argv) {
  return krgtest::run_tests_in_node_root(argc, argv, "krg-format10-test");
}
