// Parameter manager: "-name value" and "-name" arguments checked against an option table, and
// the fetchers of the values.  A value is never cut to fit a buffer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tool.h"

// Parses a command line once and then answers lookups from the result. lrmini makes the handle,
// lrmpaa fills it with the options it accepts, the fetchers search that list by name, and lrmtrm
// frees it. The table and its names are kept by pointer, so they must outlive the handle. When
// parsing stops at a bad argument, the options accepted before it stay in the handle.
struct lrmhdl {
  struct Given {
    const lrmopt *row;
    std::vector<std::string> values;  // empty for a flag
  };
  std::vector<Given> given;
  const lrmopt *table = nullptr;
  bool help = false;
};

namespace {

lrmhdl::Given *find_given(lrmhdl *h, const char *name) {
  for (auto &g : h->given)
    if (strcmp(g.row->name, name) == 0) return &g;
  return nullptr;
}

}  // namespace

extern "C" {

lrmhdl *lrmini(void) { return new lrmhdl; }

int lrmpaa(lrmhdl *h, const lrmopt *table, int argc, char *const *argv) {
  if (h == nullptr || table == nullptr || argc < 0) return LRM_UNKNOWN;
  h->table = table;
  for (int i = 0; i < argc; i++) {
    const char *arg = argv[i];
    if (arg == nullptr || arg[0] != '-') return LRM_UNKNOWN;
    // Tested before the table, so "-help" works without a row of its own.
    if (strcmp(arg, "-help") == 0) {
      h->help = true;
      continue;
    }
    const lrmopt *row = table;
    while (row->name != nullptr && strcmp(row->name, arg + 1) != 0) row++;
    if (row->name == nullptr) return LRM_UNKNOWN;
    lrmhdl::Given *g = find_given(h, row->name);
    // Without LRM_REPEAT a second use is refused; with it the new value joins the same entry,
    // where lrmgsv reaches it by index.
    if (g != nullptr && !(row->flags & LRM_REPEAT)) return LRM_REPEATED;
    if (g == nullptr) {
      h->given.push_back({row, {}});
      g = &h->given.back();
    }
    if (row->kind == LRM_FLAG) continue;
    if (i + 1 >= argc) return LRM_NO_VALUE;
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value "-5".
    g->values.emplace_back(argv[++i]);
  }
  return LRM_OK;
}

int lrmhorv(lrmhdl *h, void (*print)(void *arg, const char *text), void *arg) {
  if (h == nullptr || !h->help) return 0;
  for (const lrmopt *row = h->table; row != nullptr && row->name != nullptr; row++) {
    print(arg, row->help);
    print(arg, "\n\n");
  }
  return 1;
}

int lrmgsv(lrmhdl *h, const char *name, u32 index, char *buf, size_t cap) {
  lrmhdl::Given *g = find_given(h, name);
  if (g == nullptr) return LRM_NOT_GIVEN;
  if (index >= g->values.size()) return LRM_NO_MORE;
  const std::string &v = g->values[index];
  // The terminator needs a byte too: a 7-character value needs cap 8.
  if (v.size() >= cap) return LRM_TOO_LONG;
  memcpy(buf, v.c_str(), v.size() + 1);
  return LRM_OK;
}

int lrmgnv(lrmhdl *h, const char *name, u32 *value) {
  lrmhdl::Given *g = find_given(h, name);
  if (g == nullptr) return LRM_NOT_GIVEN;
  if (g->values.empty()) return LRM_NO_MORE;
  const char *text = g->values[0].c_str();
  // strtoull would skip blanks and accept a sign, so the first character must already be a digit.
  if (*text < '0' || *text > '9') return LRM_BAD_NUMBER;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return LRM_BAD_NUMBER;
  *value = static_cast<u32>(v);
  return LRM_OK;
}

int lrmgfv(lrmhdl *h, const char *name, u8 *value) {
  if (find_given(h, name) == nullptr) return LRM_NOT_GIVEN;
  *value = 1;
  return LRM_OK;
}

void lrmtrm(lrmhdl *h) { delete h; }

}  // extern "C"
