// Test entry of the reliability sweeps; the fixtures set roots of their own
// below the process's.
#include "support/node_root.h"

int main(int argc, char **argv) {
  return krgtest::run_tests_in_node_root(argc, argv, "krg-reliability-test");
}
