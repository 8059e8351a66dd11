// The store layer's location checker, built into this test program too.
#include "store/checker.cpp"
