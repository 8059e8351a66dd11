// Text helpers: tokenizer, bounded append, environment, numbers and version texts.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "core.h"

extern "C" {

// Small text routines that share no state and report failure through their return value or an ok
// flag. The tokenizer writes into the caller's string and keeps its place in *save, while the
// copying routines refuse text that does not fit and leave the buffer as it was.
char *lsttokr(char *str, const char *delims, char **save) {
  if (delims == nullptr || save == nullptr) return nullptr;
  char *p = str != nullptr ? str : *save;
  if (p == nullptr) return nullptr;
  // Runs of delimiters are skipped together, so "a,,b" gives "a" and "b" and no empty token.
  p += strspn(p, delims);
  if (*p == '\0') {
    *save = p;
    return nullptr;
  }
  char *end = p + strcspn(p, delims);
  if (*end != '\0') *end++ = '\0';
  *save = end;
  return p;
}

size_t lstap(char *dst, const char *src, size_t cap) {
  if (dst == nullptr || src == nullptr) return static_cast<size_t>(-1);
  size_t have = strnlen(dst, cap);
  size_t add = strlen(src);
  // have equals cap when dst has no terminator within cap. With "abc" in 8 bytes, 4 more
  // characters fit and 5 do not.
  if (have == cap || add >= cap - have) return static_cast<size_t>(-1);
  memcpy(dst + have, src, add + 1);
  return have + add;
}

long slzgetevar(const char *name, char *buf, size_t cap) {
  const char *v = name != nullptr ? getenv(name) : nullptr;
  if (v == nullptr) return -1;
  size_t n = strlen(v);
  // -2 tells a buffer that is missing or too small from a variable that is not set (-1).
  if (buf == nullptr || n >= cap) return -2;
  memcpy(buf, v, n + 1);
  return static_cast<long>(n);
}

long slmtnatol(const char *text, int *ok) {
  int good = 0;
  long value = 0;
  if (text != nullptr) {
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    // Rejects empty text, trailing characters and values out of range for a long.
    good = end != text && *end == '\0' && errno == 0;
    if (!good) value = 0;
  }
  if (ok != nullptr) *ok = good;
  return value;
}

u32 vsnupr(const char *version) {
  // Five dot-separated decimal fields at most, packed 8.4.8.4.8 bits from the top.
  static constexpr unsigned kBits[5] = {8, 4, 8, 4, 8};
  static constexpr unsigned kShift[5] = {24, 20, 12, 8, 0};
  if (version == nullptr || *version == '\0') return 0;
  u32 packed = 0;
  std::string_view rest(version);
  for (unsigned field = 0;; ++field) {
    if (field == 5) return 0;
    size_t dot = rest.find('.');
    std::string_view digits = rest.substr(0, dot);
    if (digits.empty() || digits.size() > 3) return 0;
    unsigned v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + unsigned(c - '0');
    }
    // A field must fit its bits, so the second may be 15 at most. "19.3" packs to 0x13300000, the
    // same as "19.3.0.0.0".
    if (v >= (1u << kBits[field])) return 0;
    packed |= v << kShift[field];
    if (dot == std::string_view::npos) return packed;
    rest = rest.substr(dot + 1);
  }
}

}  // extern "C"
