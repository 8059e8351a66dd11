// The tree checker of the registry tests, built into this test program too.
#include "registry/tree_check.cpp"
