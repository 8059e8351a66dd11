// The location checker of the store tests, built into this test program too.
#include "store/checker.cpp"
