// Key-name functions: depth, last component, parent path, relative names.
#include <cstring>

#include "store/base/base.h"

namespace {

// Private working copy of a name from the guarded allocator, so the caller's
// name is never tokenised in place.
struct NameCopy {
  void *metactx;
  char *text;
  NameCopy(void *m, const char *name) : metactx(m) {
    const size_t len = std::strlen(name);
    text = static_cast<char *>(u_allocm(m, len + 1));
    if (text != nullptr) std::memcpy(text, name, len + 1);
  }
  ~NameCopy() {
    if (text != nullptr) u_freem(metactx, text);
  }
  NameCopy(const NameCopy &) = delete;
  NameCopy &operator=(const NameCopy &) = delete;
};

// Copies len bytes and a NUL into dst of dst_size; false when it does not fit.
bool put(char *dst, size_t dst_size, const char *src, size_t len) {
  if (len + 1 > dst_size) return false;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
  return true;
}

}  // namespace

extern "C" u32 u_split_keyname(const char *name, u32 *depth, char *subkey, size_t subkey_size,
                               char *prefix, size_t prefix_size) {
  if (name == nullptr) {
    U_TRACE_UTL(0, "u_get_keydepth: keyname passed was NULL");
    return 1;
  }
  const bool parts = subkey != nullptr && prefix != nullptr;
  u32 count = 0;
  // Components are the runs between points (empty runs do not count); every component must
  // fit the subkey buffer; only the last is copied.
  const char *last = nullptr;
  size_t last_len = 0, longest = 0;
  for (const char *p = name;;) {
    while (*p == '.') ++p;
    if (*p == '\0') break;
    const char *comp = p;
    while (*p != '\0' && *p != '.') ++p;
    ++count;
    last = comp;
    last_len = size_t(p - comp);
    if (last_len > longest) longest = last_len;
  }
  *depth = count;
  bool fits = !parts || last == nullptr ||
              (longest < subkey_size && put(subkey, subkey_size, last, last_len));
  if (parts && fits) {
    const char *last_point = std::strrchr(name, '.');
    if (last_point != nullptr)
      fits = put(prefix, prefix_size, name, (size_t)(last_point - name));
    else
      fits = put(subkey, subkey_size, name, std::strlen(name)) && put(prefix, prefix_size, " ", 1);
  }
  if (!fits) {
    U_TRACE_UTL(0, "u_get_keydepth: key name [%s] does not fit the caller's buffers", name);
    return 1;
  }
  return 0;
}

extern "C" u32 u_get_keydepth(void *metactx, const char *name, u32 *depth, char *subkey,
                              size_t subkey_size, char *prefix, size_t prefix_size) {
  if (name == nullptr) return u_split_keyname(name, depth, subkey, subkey_size, prefix, prefix_size);
  NameCopy copy(metactx, name);
  if (copy.text == nullptr) {
    U_TRACE_UTL(0, "u_get_keydepth:1' alloc returned NULL");
    return 1;
  }
  return u_split_keyname(copy.text, depth, subkey, subkey_size, prefix, prefix_size);
}

extern "C" u32 u_get_keydepth_only(void *metactx, const char *name, u32 *depth) {
  return u_get_keydepth(metactx, name, depth, nullptr, 0, nullptr, 0);
}

extern "C" u32 u_ator(void *metactx, const char *parent, const char *subkey, char *out,
                      size_t out_size) {
  if (parent == nullptr || subkey == nullptr || out == nullptr) {
    U_TRACE_UTL(0, "u_ator: One of the passes strings was NULL");
    return 1;
  }
  if (out_size == 0) return 1;
  out[0] = '\0';
  // Absolute only when the parent's whole name and a point lead the subkey:
  // "a.x.a.b.c" and "one.twofold" are relative below "a.b" and "one.two".
  const size_t plen = std::strlen(parent);
  const char *rel = subkey;
  if (std::strncmp(subkey, parent, plen) == 0 && subkey[plen] == '.') {
    rel = subkey + plen + 1;
    if (*rel == '\0') {
      U_TRACE_UTL(
          0, "u_ator: ERROR parent key name [%s] is not a substring of the child key name [%s]",
          parent, subkey);
      return 1;
    }
  }
  if (!put(out, out_size, rel, std::strlen(rel))) {
    out[0] = '\0';
    U_TRACE_UTL(0, "u_ator: relative name of [%s] does not fit the caller's buffer", subkey);
    return 1;
  }
  return 0;
}

extern "C" u32 u_check_keycomp(void *metactx, const char *name) {
  if (name == nullptr) {
    U_TRACE_UTL(0, "u_check_keycomp: keyname passed was NULL");
    return 1;
  }
  NameCopy copy(metactx, name);
  if (copy.text == nullptr) {
    U_TRACE_UTL(0, "u_check_keycomp: alloc returned NULL");
    return 1;
  }
  u32 rc = 0;
  size_t total = 0;
  char *save = nullptr;
  char *comp = lsttokr(copy.text, ".", &save);
  if (comp == nullptr) {
    U_TRACE_UTL(0, "u_check_keycomp:2': Case 1");
    return 1;
  }
  for (; comp != nullptr; comp = lsttokr(nullptr, ".", &save)) {
    const size_t len = std::strlen(comp);
    if (len > 255) {
      U_TRACE_UTL(0, "u_check_keycomp:3': Case 2");
      rc = 1;
      break;
    }
    total += len + 1;
  }
  // Fewer characters counted than the name holds: an empty component was
  // skipped, or counting stopped at an overlong one.
  if (total < std::strlen(name) + 1) {
    U_TRACE_UTL(0, "u_check_keycomp:3': Case 3 or 4");
    rc = 1;
  }
  return rc;
}
