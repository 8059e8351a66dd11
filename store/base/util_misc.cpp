// Tags, tracing, sleeping, version texts and address classification.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "store/base/base.h"

// Hands the variable arguments on as a va_list, so fmt and the arguments must agree at the call.
extern "C" void u_trace(u64 comp, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  clsdwftlv(comp, level, fmt, ap);
  va_end(ap);
}

// Writes 9 bytes, so the structure must start with at least that much room for its tag, and tag
// must supply 8 readable bytes.
extern "C" void u_set_tag(void *structure, const char *tag) {
  char *head = static_cast<char *>(structure);
  std::memcpy(head, tag, 8);
  head[8] = '\0';
}

// Returns 1 for a match and 0 for a mismatch or a null argument, the reverse of the functions here
// that return 0 for success.
extern "C" u32 u_check_tag(const void *structure, const char *tag) {
  if (structure == nullptr || tag == nullptr) {
    U_TRACE_UTL(0, "u_check_tag: Parameter passed was NULL");
    return 0;
  }
  const char *head = static_cast<const char *>(structure);
  // Only the 8 tag characters count; the NUL after them is not compared.
  for (int i = 0; i < 8; ++i) {
    if (head[i] != tag[i]) {
      U_TRACE_UTL(0,
                  "u_check_tag: Tag check failed on %dth comparison for [%s]. Ptr passed was [%x] "
                  "Byte was [%d]",
                  i, tag, (unsigned)(uintptr_t)structure, (int)head[i]);
      return 0;
    }
  }
  return 1;
}

// Overwrites the same 9 bytes that u_set_tag fills, so a later u_check_tag for the former tag
// fails.
extern "C" void *u_invalidate_tag(void *structure) {
  std::memcpy(structure, "INVALID\0", 9);
  return structure;
}

extern "C" void *u_zero_buf(void *, void *buf, size_t count) {
  if (buf != nullptr && count != 0) std::memset(buf, 0, count);
  return buf;
}

// Repeats the sleep until the reported microseconds add up to the request, since a sleeper may
// return early. For 5000000 ms the first ask is capped at 4294967295, and if that is slept in full
// 705032705 remain.
extern "C" void u_sleep_ms_with(u32 ms, u32 (*sleeper)(u32 usec)) {
  // 64-bit remaining time: milliseconds above 4294967 would wrap in 32 bits.
  u64 remaining = (u64)ms * 1000u;
  // A sleeper that keeps reporting nothing (a failing platform sleep) would
  // otherwise hold the caller forever; after this many such reports in a
  // row the wait ends.
  constexpr u32 kMaxIdleReports = 16;
  u32 idle = 0;
  for (;;) {
    const u32 ask = remaining > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)remaining;
    const u64 slept = sleeper(ask);
    if (slept >= remaining) return;
    // Any progress restarts the count, so only 16 empty reports in a row end the wait.
    idle = slept == 0 ? idle + 1 : 0;
    if (idle == kMaxIdleReports) return;
    remaining -= slept;
  }
}

extern "C" void u_sleep_ms(u32 ms) {
  u_sleep_ms_with(ms, sltrusleep);
}

// Returns 0 when the program may use the stored version, 4 when the stored one is newer, and 1
// when a text is missing or unreadable.
extern "C" u32 u_version_compatible(const char *program, const char *stored) {
  if (program == nullptr || stored == nullptr) {
    U_TRACE_UTL(0, "u_version_compatible: Null versions strings passed.");
    return 1;
  }
  const u32 prog = vsnupr(program);
  if (prog == 0) {
    U_TRACE_UTL(0, "u_version_compatible: Program vsnstr not in correct format.");
    return 1;
  }
  const u32 pers = vsnupr(stored);
  if (pers == 0) {
    U_TRACE_UTL(0, "u_version_compatible: Persist vsnstr not in correct format.");
    return 1;
  }
  // The major number is the top 8 bits and the second number the next 4; lower digits are ignored.
  // 0x0B200000 gives 11 and 2, which accepts a stored 11.1 but not 12.1.
  const u32 prog_major = prog >> 24, pers_major = pers >> 24;
  const u32 prog_second = (prog >> 20) & 0xF, pers_second = (pers >> 20) & 0xF;
  u32 rc;
  if (prog_major != pers_major)
    rc = prog_major > pers_major ? 0 : 4;
  else
    rc = prog_second >= pers_second ? 0 : 4;
  if (rc == 4)
    U_TRACE_UTL(
        0, "u_version_compatible: Versions are not compatible. Program Ver [%s] Persist Ver [%s]",
        program, stored);
  return rc;
}

// The tests run in order and the first match decides: the kind, then the mask, then a real peer
// address, and only then the private ranges of the address itself.
extern "C" u32 netaddr_classify(const netaddr_ifrec *rec) {
  if (rec->netaddr_kind == 1) return NETADDR_PRIVATE;
  const char *mask = rec->netaddr_mask;
  if (std::strcmp(mask, "0.0.0.0") == 0 || std::strcmp(mask, "255.255.255.255") == 0)
    return NETADDR_PRIVATE;
  const char *peer = rec->netaddr_peer;
  if (std::strcmp(peer, "0.0.0.0") != 0 && std::strcmp(peer, "UNKNOWN") != 0) return NETADDR_PUBLIC;
  int a = -1, b = -1;
  // Fields that do not parse keep got low; one number is enough for the 10 range, while the other
  // two ranges need both.
  const int got = std::sscanf(rec->netaddr_addr, "%d.%d", &a, &b);
  if (got >= 1 && a == 10) return NETADDR_PRIVATE;
  if (got == 2 && a == 172 && b >= 16 && b <= 31) return NETADDR_PRIVATE;
  if (got == 2 && a == 192 && b == 168) return NETADDR_PRIVATE;
  return NETADDR_UNKNOWN;
}

extern "C" const char *netaddr_class_name(i32 cls) {
  switch (cls) {
    case NETADDR_PRIVATE:
      return "PRIVATE";
    case NETADDR_PUBLIC:
      return "PUBLIC";
    case NETADDR_LOCAL:
      return "LOCAL";
    default:
      return "UNKNOWN";
  }
}
