// Message catalogue: one short text per registry status code and per component error type.
#include <string.h>

#include <string_view>

#include "core.h"

namespace {

// Finds a status code in a fixed table and copies its text into the caller's buffer. The scan
// stops at the first match, and a code not listed gives 0 and an empty string. Entries with a "%s"
// are copied as they stand, so putting in the detail is left to the caller.
struct Message {
  u32 code;
  std::string_view text;
};

// Component error types carry the caller's detail as their one text argument.
constexpr Message kMessages[] = {
    {0, "success"},
    {1, "operation failed"},
    {2, "operation not available in this boot mode"},
    {3, "invalid registry context"},
    {4, "key not found"},
    {5, "permission denied"},
    {6, "no free page left in the store"},
    {7, "invalid key handle"},
    {8, "invalid argument"},
    {9, "buffer too small"},
    {10, "key has subkeys"},
    {11, "key is in use"},
    {12, "out of memory"},
    {13, "required argument is missing"},
    {16, "value too big"},
    {18, "value too big"},
    {19, "too many subkeys"},
    {22, "store is not formatted or is corrupt"},
    {23, "cluster service failed"},
    {26, "error accessing physical storage"},
    {31, "location is too small"},
    {33, "registry location is not configured"},
    {34, "device ids differ"},
    {36, "operation log is full or the store has no free page"},
    {37, "disk group location not allowed for the local registry"},
    {38, "block is not allocated"},
    {39, "invalid block"},
    {41, "invalid location configuration"},
    {42, "cannot read the location configuration"},
    {45, "cannot update resource dependencies"},
    {47, "store is being imported"},
    {101, "operating system error: %s"},
    {107, "configuration error: %s"},
    {108, "disk group library error: %s"},
};

}  // namespace

extern "C" {

size_t lmsagbcmt(void *msgs, u32 code, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return 0;
  buf[0] = '\0';
  for (const Message &m : kMessages) {
    if (m.code != code) continue;
    // Room is kept for the terminator: with cap 8 "success" fits whole and n is 7, while with cap
    // 5 n is 4 and the buffer holds "succ". The returned length is that of the cut text.
    size_t n = m.text.size() < cap ? m.text.size() : cap - 1;
    memcpy(buf, m.text.data(), n);
    buf[n] = '\0';
    return n;
  }
  return 0;
}

}  // extern "C"
