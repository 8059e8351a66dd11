/* Trace texts kept in tables, with their formats checked by the compiler:
 * a text passed through a table is no literal at its trace call, where
 * -Wformat cannot see it.  u_fmt<A...> holds a text whose conversions are,
 * in order, those of arguments of the types A... (fewer, when the call site
 * passes trailing arguments a text need not print); a text that does not fit
 * fails the build where the table is written.  u_tracef (and u_printf, for
 * a line on standard output) passes exactly those arguments.  C++ only. */
#ifndef KRG_STORE_BASE_TRACE_FMT_H
#define KRG_STORE_BASE_TRACE_FMT_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "store/base/base.h"

namespace u_fmt_check {

/* The argument class a conversion consumes: 'i' int (and the types that
 * promote to it), 'l' long, 'L' long long, 'f' double, 's' text, 'p' other
 * pointer; 0 for a malformed conversion. */
template <typename T>
consteval char class_of() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    return std::is_same_v<P, char> ? 's' : 'p';
  } else if constexpr (std::is_enum_v<U>) {
    return class_of<std::underlying_type_t<U>>();
  } else if constexpr (std::is_same_v<U, bool>) {
    return 'i';
  } else if constexpr (std::is_integral_v<U>) {
    using S = std::make_signed_t<U>;
    return std::is_same_v<S, long> ? 'l' : std::is_same_v<S, long long> ? 'L'
                                          : sizeof(U) <= sizeof(int) ? 'i' : 0;
  } else if constexpr (std::is_floating_point_v<U>) {
    return 'f';
  } else {
    return 0;
  }
}

/* Whether the conversions of `fmt` take, in order, a prefix of `want` (the
 * classes of the arguments passed, NUL-ended). */
consteval bool fits(const char *fmt, const char *want) {
  size_t n = 0;
  auto take = [&](char c) {
    if (want[n] != c) return false;
    ++n;
    return true;
  };
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    if (*p == '*') {
      if (!take('i')) return false;
      ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (!take('i')) return false;
        ++p;
      }
      while (*p >= '0' && *p <= '9') ++p;
    }
    char size = 'i';
    if (*p == 'h') {
      ++p;
      if (*p == 'h') ++p;
    } else if (*p == 'l') {
      ++p;
      size = 'l';
      if (*p == 'l') {
        ++p;
        size = 'L';
      }
    } else if (*p == 'z' || *p == 't' || *p == 'j') {
      ++p;
      size = class_of<size_t>();
    }
    switch (*p) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        if (!take(size)) return false;
        break;
      case 'c':
        if (size != 'i' || !take('i')) return false;
        break;
      case 's':
        if (size != 'i' || !take('s')) return false;
        break;
      case 'p':
        if (size != 'i' || (want[n] != 'p' && want[n] != 's')) return false;
        ++n;
        break;
      case 'f': case 'g': case 'e': case 'F': case 'G': case 'E':
        if (size != 'i' || !take('f')) return false;
        break;
      default:
        return false;  // no conversion this code writes, or the text ends in '%'
    }
  }
  return true;
}

template <typename... A>
struct classes {
  static constexpr char value[sizeof...(A) + 1] = {class_of<A>()..., '\0'};
};

/* Not a constant expression: reaching it in a consteval constructor is the
 * build's error, naming the text. */
inline void text_does_not_fit_its_arguments(const char *) {}

}  // namespace u_fmt_check

template <typename... A>
struct u_fmt {
  const char *text;
  constexpr u_fmt() : text(nullptr) {}
  consteval u_fmt(std::nullptr_t) : text(nullptr) {}
  consteval u_fmt(const char *t) : text(t) {
    if (!u_fmt_check::fits(t, u_fmt_check::classes<A...>::value))
      u_fmt_check::text_does_not_fit_its_arguments(t);
  }
  constexpr bool given() const { return text != nullptr; }
};

/* Whether `text` would be accepted as a u_fmt<A...> (for tests). */
template <typename... A>
consteval bool u_fmt_fits(const char *text) {
  return u_fmt_check::fits(text, u_fmt_check::classes<A...>::value);
}

/* The trace of a checked table text with its arguments. */
template <typename... A>
void u_tracef(u64 comp, int level, const u_fmt<A...> &f, std::type_identity_t<A>... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  u_trace(comp, level, f.text, args...);
#pragma GCC diagnostic pop
}

/* The print of a checked table text on standard output. */
template <typename... A>
void u_printf(const u_fmt<A...> &f, std::type_identity_t<A>... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::printf(f.text, args...);
#pragma GCC diagnostic pop
}

#endif /* __cplusplus */

#endif /* KRG_STORE_BASE_TRACE_FMT_H */
