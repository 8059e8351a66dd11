// Bounded formatting: explicit argument lists (lsfpv), typed value pairs
// (lsfp) and printf-style texts.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "core.h"
#include "../faults/fault_point.h"

namespace {

// Counts every character rendered and keeps those that fall below `limit`.
class Out {
 public:
  // A null buffer gets limit 0, so characters are counted but not stored.
  Out(char *buf, size_t limit) : buf_(buf), limit_(buf != nullptr ? limit : 0) {}
  void put(char c) {
    if (len_ < limit_) buf_[len_] = c;
    // Counts past the limit as well; lsfp returns this full length, while lsfpv cuts it to what
    // was stored.
    ++len_;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void pad(size_t n, char c) {
    while (n-- > 0) put(c);
  }
  size_t length() const { return len_; }

 private:
  char *buf_;
  size_t limit_;
  size_t len_ = 0;
};

struct Spec {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  // -1 means that no precision was given, which differs from an explicit 0: "%.0s" prints nothing,
  // "%s" the whole text.
  int precision = -1;
};

void put_field(Out &out, const Spec &spec, std::string_view body, bool numeric) {
  // An integer's precision is its least count of digits.
  char digits[96];
  if (numeric && spec.precision >= 0) {
    const bool neg = !body.empty() && body[0] == '-';
    const std::string_view mag = neg ? body.substr(1) : body;
    // The cap of 64 keeps the sign and the digits within the 96 bytes of digits. For "%.3d" with
    // -7, mag is "7" and two zeros go in after the sign, giving "-007".
    const size_t want = size_t(spec.precision) < 64 ? size_t(spec.precision) : 64;
    if (mag.size() < want) {
      size_t k = 0;
      if (neg) digits[k++] = '-';
      for (size_t i = mag.size(); i < want; ++i) digits[k++] = '0';
      memcpy(digits + k, mag.data(), mag.size());
      body = std::string_view(digits, k + mag.size());
    }
  }
  size_t n = body.size();
  if (spec.left) {
    out.put(body);
    if (spec.width > n) out.pad(spec.width - n, ' ');
    return;
  }
  if (spec.width > n) {
    // The sign has to come before the zeros: "%05d" with -42 has n = 3, so it puts '-', two zeros
    // and "42", giving "-0042".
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

// A negative LSF_INT wraps to 64 bits, so -1 under %x prints sixteen f digits. Text arguments are
// refused, and the conversion then prints nothing.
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
  // vsnprintf returns the length the whole text would need; with cap 8 and ten characters it gives
  // 10, but the buffer holds 7.
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

// Renders `fmt` with `args` into `out`.
void render(Out &out, const char *fmt, const lsfarg *args, size_t nargs) {
  if (fmt == nullptr) return;
  size_t next = 0;
  // Arguments are used strictly in order. Past the last one this gives null, and the conversion
  // prints nothing, not even its padding. An argument of the wrong type is used up all the same.
  auto take = [&]() -> const lsfarg * { return next < nargs ? &args[next++] : nullptr; };
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    // Remembers the '%' so that an unfinished or unknown conversion can be copied out from its
    // beginning.
    const char *start = p++;
    Spec spec;
    // In "%05d" the 0 is taken here as a flag and the 5 ends the loop to become the width; in
    // "%10d" the 1 ends it, so the 0 belongs to the width. Space, '+' and '#' are accepted without
    // effect.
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
      // A width of zero or less is ignored, but its argument is still consumed.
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
        // The view measures the text up to its NUL before the precision cuts it, so the text must
        // be terminated even under a precision.
        std::string_view s = a->v.s != nullptr ? a->v.s : "(null)";
        if (spec.precision >= 0 && s.size() > size_t(spec.precision))
          s = s.substr(0, size_t(spec.precision));
        put_field(out, spec, s, false);
        break;
      }
      case '\0':
        // A lone '%' at the end is printed as it stands.
        out.put(std::string_view(start, size_t(p - start)));
        // Has to return: the loop's ++p would otherwise step past the terminator.
        return;
      default:
        // Unknown conversions are copied, not interpreted: they consume no argument.
        out.put(std::string_view(start, size_t(p - start + 1)));
        break;
    }
  }
}

// Typed value pairs of lsfp: the most one piece takes.
constexpr size_t kMaxPairs = 32;

}  // namespace

extern "C" {

size_t lsfpv(void *printctx, char *buf, size_t cap, const char *fmt, const lsfarg *args,
             size_t nargs) {
  if (buf == nullptr || cap == 0) return 0;
  // One byte is held back for the NUL. With cap 4, "hello" is stored as "hel" and the result is 3.
  Out out(buf, cap - 1);
  render(out, fmt, args, nargs);
  const size_t n = out.length() < cap - 1 ? out.length() : cap - 1;
  buf[n] = '\0';
  return n;
}

i64 lsfp(void *printctx, char *buf, i64 cap, const char *fmt, ...) {
  if (krg_fault_hit("lsfp", nullptr, nullptr) != KRG_FAULT_NONE) return -1;
  if (buf == nullptr || cap < 0 || fmt == nullptr) return -1;
  lsfarg args[kMaxPairs];
  size_t nargs = 0;
  va_list ap;
  va_start(ap, fmt);
  bool ok = true;
  // Reads pairs until LSFP_END, which has no pointer after it. Errors leave through ok rather than
  // return so that va_end still runs, and since rendering comes later, a bad list leaves buf
  // untouched.
  for (;;) {
    const u32 type = va_arg(ap, u32);
    if (type == LSFP_END) break;
    const void *value = va_arg(ap, const void *);
    // Thirty-two pairs are accepted; a thirty-third makes the call fail instead of running past
    // args.
    if (value == nullptr || nargs == kMaxPairs) {
      ok = false;
      break;
    }
    lsfarg &a = args[nargs++];
    switch (type) {
      case LSFP_UB1:
        a.type = LSF_UINT;
        a.v.u = *static_cast<const u8 *>(value);
        break;
      case LSFP_UB2:
        a.type = LSF_UINT;
        a.v.u = *static_cast<const u16 *>(value);
        break;
      case LSFP_UB4:
        a.type = LSF_UINT;
        a.v.u = *static_cast<const u32 *>(value);
        break;
      case LSFP_CHAR:
        a.type = LSF_INT;
        a.v.i = *static_cast<const char *>(value);
        break;
      case LSFP_TEXT:
        a.type = LSF_STR;
        a.v.s = static_cast<const char *>(value);
        break;
      default:
        ok = false;
    }
    if (!ok) break;
  }
  va_end(ap);
  if (!ok) return -1;
  // The piece's bytes that fit; its NUL only where there is room for it.
  Out out(buf, size_t(cap));
  render(out, fmt, args, nargs);
  // For "hello", cap 6 stores the text and its NUL, cap 5 the five letters alone and cap 4 "hell";
  // each returns 5. A caller has the whole terminated text only when the result is below cap.
  if (out.length() < size_t(cap)) buf[out.length()] = '\0';
  return i64(out.length());
}

size_t lstprintf(char *buf, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = bounded_vprintf(buf, cap, fmt, ap);
  va_end(ap);
  return n;
}

}  // extern "C"
