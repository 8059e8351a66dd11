// Bounded formatting: typed argument lists and printf-style texts.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "core.h"

namespace {

// Appends to a fixed buffer, dropping what does not fit and always keeping room for the NUL.
class Out {
 public:
  Out(char *buf, size_t cap) : buf_(buf), cap_(cap) {}
  void put(char c) {
    if (len_ + 1 < cap_) buf_[len_++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void pad(size_t n, char c) {
    while (n-- > 0) put(c);
  }
  size_t finish() {
    if (cap_ > 0) buf_[len_] = '\0';
    return len_;
  }

 private:
  char *buf_;
  size_t cap_;
  size_t len_ = 0;
};

struct Spec {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  int precision = -1;
};

void put_field(Out &out, const Spec &spec, std::string_view body, bool numeric) {
  size_t n = body.size();
  if (spec.left) {
    out.put(body);
    if (spec.width > n) out.pad(spec.width - n, ' ');
    return;
  }
  if (spec.width > n) {
    if (spec.zero && numeric && !body.empty() && body[0] == '-') {
      out.put('-');
      out.pad(spec.width - n, '0');
      out.put(body.substr(1));
      return;
    }
    out.pad(spec.width - n, spec.zero && numeric ? '0' : ' ');
  }
  out.put(body);
}

bool as_signed(const lsfarg *a, long long *v) {
  if (a == nullptr) return false;
  if (a->type == LSF_INT)
    *v = a->v.i;
  else if (a->type == LSF_UINT)
    *v = static_cast<long long>(a->v.u);
  else
    return false;
  return true;
}

bool as_unsigned(const lsfarg *a, unsigned long long *v) {
  if (a == nullptr) return false;
  if (a->type == LSF_UINT)
    *v = a->v.u;
  else if (a->type == LSF_INT)
    *v = static_cast<unsigned long long>(a->v.i);
  else if (a->type == LSF_PTR)
    *v = reinterpret_cast<uintptr_t>(a->v.p);
  else
    return false;
  return true;
}

size_t bounded_vprintf(char *buf, size_t cap, const char *fmt, va_list ap) {
  if (buf == nullptr || cap == 0 || fmt == nullptr) return 0;
  int n = vsnprintf(buf, cap, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

}  // namespace

extern "C" {

size_t lsfpv(void *printctx, char *buf, size_t cap, const char *fmt, const lsfarg *args,
             size_t nargs) {
  Out out(buf, buf != nullptr ? cap : 0);
  if (fmt == nullptr) return out.finish();
  size_t next = 0;
  auto take = [&]() -> const lsfarg * { return next < nargs ? &args[next++] : nullptr; };
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    const char *start = p++;
    Spec spec;
    for (;; ++p) {
      if (*p == '-')
        spec.left = true;
      else if (*p == '0')
        spec.zero = true;
      else if (*p != ' ' && *p != '+' && *p != '#')
        break;
    }
    if (*p == '*') {
      long long w = 0;
      if (as_signed(take(), &w) && w > 0) spec.width = static_cast<size_t>(w);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + size_t(*p++ - '0');
    }
    if (*p == '.') {
      spec.precision = 0;
      for (++p; *p >= '0' && *p <= '9'; ++p) spec.precision = spec.precision * 10 + (*p - '0');
    }
    while (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'j' || *p == 't') ++p;
    char num[32];
    switch (*p) {
      case '%':
        out.put('%');
        break;
      case 'd':
      case 'i': {
        long long v;
        if (!as_signed(take(), &v)) break;
        snprintf(num, sizeof num, "%lld", v);
        put_field(out, spec, num, true);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        if (!as_unsigned(take(), &v)) break;
        snprintf(num, sizeof num, *p == 'u' ? "%llu" : *p == 'x' ? "%llx" : "%llX", v);
        put_field(out, spec, num, true);
        break;
      }
      case 'p': {
        const lsfarg *a = take();
        if (a == nullptr || a->type != LSF_PTR) break;
        snprintf(num, sizeof num, "%p", a->v.p);
        put_field(out, spec, num, false);
        break;
      }
      case 'c': {
        long long v;
        if (!as_signed(take(), &v)) break;
        char c = static_cast<char>(v);
        put_field(out, spec, std::string_view(&c, 1), false);
        break;
      }
      case 's': {
        const lsfarg *a = take();
        if (a == nullptr || a->type != LSF_STR) break;
        std::string_view s = a->v.s != nullptr ? a->v.s : "(null)";
        if (spec.precision >= 0 && s.size() > size_t(spec.precision))
          s = s.substr(0, size_t(spec.precision));
        put_field(out, spec, s, false);
        break;
      }
      case '\0':
        // A lone '%' at the end is printed as it stands.
        out.put(std::string_view(start, size_t(p - start)));
        return out.finish();
      default:
        // Unknown conversions are copied, not interpreted: they consume no argument.
        out.put(std::string_view(start, size_t(p - start + 1)));
        break;
    }
  }
  return out.finish();
}

size_t lsfp(void *printctx, char *buf, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = bounded_vprintf(buf, cap, fmt, ap);
  va_end(ap);
  return n;
}

size_t lstprintf(char *buf, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = bounded_vprintf(buf, cap, fmt, ap);
  va_end(ap);
  return n;
}

}  // extern "C"
