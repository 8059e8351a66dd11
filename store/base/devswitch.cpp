// Developer switches: environment readers consulted only in developer mode.
#include <cstdio>
#include <cstring>

#include "store/base/base.h"

namespace {

// Value of `name` if set, non-empty and within `limit` characters.  The
// buffer holds the value and its NUL; an overlong value reads as unset.
template <size_t N>
bool read_var(const char *name, char (&buf)[N]) {
  // Leaves buf a valid empty string even when the variable is unset, because callers hand buf to
  // report() whatever the result.
  buf[0] = '\0';
  const long len = slzgetevar(name, buf, N);
  // A length of N or more leaves no room for the NUL, so a 33-byte buffer accepts at most 32
  // characters.
  if (len <= 0 || (size_t)len >= N) {
    // Clears whatever the getter left of an overlong value, so no caller can act on a truncated
    // one.
    buf[0] = '\0';
    return false;
  }
  buf[len] = '\0';
  return true;
}

// Only these two spellings count; "True" or "1" reads as off.
bool is_true(const char *v) {
  return std::strcmp(v, "TRUE") == 0 || std::strcmp(v, "true") == 0;
}

// The value is printed only when set. An overlong or empty value is therefore traced as not set,
// which matches how the switches treat it.
void report(const char *var, bool set, const char *value) {
  if (set)
    u_trace(0, 2, "udp: %s is set to [%s]", var, value);
  else
    u_trace(0, 2, "udp: %s is not set", var);
}

// A yes/no switch that holds when `var` is "TRUE" or "true".
u32 true_switch(u32 dev, const char *var) {
  if (dev == 0) return 0;
  char buf[33];
  const bool set = read_var(var, buf);
  report(var, set, buf);
  return set && is_true(buf) ? 1 : 0;
}

// A switch that holds when `var` is set and, if value is given, equals it.
u32 valued_switch(u32 dev, const char *var, const char *value) {
  // The developer check comes before the environment is read, so outside developer mode the
  // variable is neither consulted nor traced.
  if (dev == 0) return 0;
  char buf[33];
  const bool set = read_var(var, buf);
  report(var, set, buf);
  // A null value accepts whatever text the variable holds; otherwise the comparison is exact and
  // case-sensitive.
  return set && (value == nullptr || std::strcmp(buf, value) == 0) ? 1 : 0;
}

void path_switch(u32 dev, const char *var, char out[261]) {
  if (dev == 0) return;
  // Read aside rather than straight into out, since read_var empties its buffer first and would
  // wipe the caller's path when the variable is unset. Both buffers hold 261 bytes, so the copy
  // below fits.
  char buf[261];
  const bool set = read_var(var, buf);
  report(var, set, buf);
  // Copied only when set, so a caller that clears out can tell.
  if (set) std::memcpy(out, buf, std::strlen(buf) + 1);
}

// dst := dir joined with name, within 261 bytes; false when too long.
bool join(char *dst, const char *dir, const char *name) {
  // snprintf reports the length it wanted, so 261 or more means the text was cut. The longest
  // accepted path is 260 characters plus the NUL. On false, dst may hold a truncated path and must
  // not be used.
  const int n = std::snprintf(dst, 261, "%s/%s", dir, name);
  return n >= 0 && n < 261;
}

}  // namespace

// Source of the dev flag that the other readers take, so it has no such argument itself and traces
// nothing.
extern "C" void udp_developer_env_set(u32 *flag) {
  *flag = 0;
  char buf[17];
  if (read_var("KRG_DEVELOPER_ENV", buf) && is_true(buf)) *flag = 1;
}

extern "C" u32 udp_recover_env_set(u32 dev, const char *value) {
  if (dev == 0) return 0;
  // Refused here because valued_switch takes a null value to mean that any setting matches, which
  // would turn recovery on for every KRG_RECOVER text.
  if (value == nullptr) {
    u_trace(0, 2, "udp: KRG_RECOVER environment value passed was null");
    return 0;
  }
  return valued_switch(dev, "KRG_RECOVER", value);
}

extern "C" u32 udp_vote_env_set(u32 dev, const char *value) {
  return valued_switch(dev, "KRG_VOTE_TEST", value);
}

// The variable names one device, so at most one slot answers 1 for a given setting. Slots other
// than 0 and 1 are traced and answer 0, but only when the variable is set.
extern "C" u32 udp_device_env_set(u32 dev, u32 slot) {
  if (dev == 0) return 0;
  char buf[33];
  const bool set = read_var("KRG_DEVICE_TEST", buf);
  report("KRG_DEVICE_TEST", set, buf);
  if (!set) return 0;
  switch (slot) {
    case 0:
      return std::strcmp(buf, "prkrg_KRG") == 0 ? 1 : 0;
    case 1:
      return std::strcmp(buf, "prkrg_KRG_MIRROR") == 0 ? 1 : 0;
    default:
      u_trace(0, 2, "udp_device_env_set: invalid i (%d)", (int)slot);
      return 0;
  }
}

extern "C" void udp_krg_loc(u32 dev, char out[261]) {
  path_switch(dev, "KRG_LOC", out);
}
extern "C" void udp_hrg_loc(u32 dev, char out[261]) {
  path_switch(dev, "HRG_LOC", out);
}
extern "C" void udp_krg9_loc(u32 dev, char out[261]) {
  path_switch(dev, "KRG9_LOC", out);
}

extern "C" void udp_dgm_cache_size(u32 dev, u32 *size) {
  if (dev == 0) return;
  char buf[11];
  const bool set = read_var("KRG_DGM_CACHE_SIZE", buf);
  report("KRG_DGM_CACHE_SIZE", set, buf);
  if (!set) return;
  int ok = 0;
  // ok stays 0 when the text is not accepted as a number. In that case, or outside 0 to 100, *size
  // keeps the caller's value: "50" stores 50, "101" changes nothing.
  const long v = slmtnatol(buf, &ok);
  // Negative values and values past 32 bits are refused with the rest.
  if (ok && v >= 0 && v <= 100) *size = (u32)v;
}

extern "C" void udp_developer_banner(u32 dev) {
  if (dev == 0) return;
  static const char stars[] = "*************************************************************";
  u_trace(0, 2, "%s", stars);
  u_trace(0, 2,
          "This is a developer version of the registry back end; it must never appear in a "
          "production installation.");
  u_trace(0, 2, "%s", stars);
}

extern "C" u32 udp_backup_env_set(u32 dev) {
  return true_switch(dev, "KRG_BACKUP_TEST");
}
extern "C" u32 udp_version_env_set(u32 dev) {
  return true_switch(dev, "KRG_VERSION_TEST");
}

// The switch can only raise the default. With dflt 1, a variable set to "FALSE" still yields 1.
extern "C" u32 udp_superuser_env_set(u32 dev, u32 dflt) {
  if (dev == 0) return dflt;
  return true_switch(dev, "KRG_SUPERUSER") ? 1 : dflt;
}

extern "C" u32 udp_upgrade_env_set(u32 dev, const char *value) {
  return valued_switch(dev, "KRG_UPGRADE_TEST", value);
}

extern "C" u32 udp_upgradeintg_env_set(u32 dev, const char *value) {
  return valued_switch(dev, "KRG_UPGRADEINTG_TEST", value);
}

extern "C" void udp_node_emulation(u32 dev, u32 *node) {
  *node = 0;
  // The node was zeroed before this check, so unlike the cache size it is written on each path,
  // with 0 standing for no emulation.
  if (dev == 0) return;
  char emu[9];
  // Case is ignored here, unlike in is_true, so "True" is accepted too. Both variables must be
  // usable before a node number is taken.
  if (!read_var("VEX_NODE_EMULATION", emu) || strcasecmp(emu, "true") != 0) return;
  char num[11];
  if (!read_var("GMS_NODENUM", num)) return;
  int ok = 0;
  const long v = slmtnatol(num, &ok);
  *node = ok ? (u32)v : 0;
}

extern "C" void udp_ipc_address(u32 dev, void *metactx, char *out, const char *suffix,
                                const char *name) {
  // The fixed text takes 30 characters and the key at most 22, which with the NUL makes 53 bytes
  // plus the suffix. That fits the 64 plus suffix the caller must provide; a longer key or format
  // needs this sum redone.
  const size_t cap = 64 + std::strlen(suffix);
  if (dev == 0) {
    std::snprintf(out, cap, "(ADDRESS=(PROTOCOL=ipc)(KEY=%s%s))", "prkrg_local_conn", suffix);
    return;
  }
  char key[23];
  // A cluster name of up to 22 characters is used as it stands. When unset or longer, the key is
  // derived from name instead.
  if (!read_var("GMS_CLUSTERNAME", key)) {
    key[0] = '\0';
    const size_t len = std::strlen(name);
    // If this allocation fails the key stays empty and the address carries the suffix alone.
    auto *copy = static_cast<char *>(u_allocm(metactx, len + 1));
    if (copy != nullptr) {
      for (size_t i = 0; i < len; ++i)
        copy[i] = (name[i] == '/' || name[i] == '\\') ? 'O' : name[i];
      // The last 22 characters, last one first.
      size_t k = 0;
      // Starting from the end keeps the tail of a long path. For example "/u01/krg" becomes
      // "Ou01Okrg" above and then the key "grkO10uO".
      for (size_t i = len; i > 0 && k < 22; --i) key[k++] = copy[i - 1];
      key[k] = '\0';
      u_freem(metactx, copy);
    }
  }
  std::snprintf(out, cap, "(ADDRESS=(PROTOCOL=ipc)(KEY=%s%s))", key, suffix);
}

extern "C" u32 udp_log_loc(u32 dev, char *dst, const char *src) {
  // Developer mode appends a log directory; otherwise src is copied unchanged. Both branches
  // refuse a result over 260 characters with 20.
  if (dev != 0) return join(dst, src, "log") ? 0 : 20;
  const size_t len = std::strlen(src);
  if (len >= 261) return 20;
  std::memcpy(dst, src, len + 1);
  return 0;
}

extern "C" u32 a_init(u32 dev, char *out, const char *base) {
  char auth[261];
  // Developer mode nests the directory twice: base "/krg" gives "/krg/auth/auth" instead of
  // "/krg/auth". The first join goes to a separate buffer because snprintf must not read from the
  // buffer it writes.
  const bool ok =
      dev == 0 ? join(out, base, "auth") : join(auth, base, "auth") && join(out, auth, "auth");
  if (!ok) {
    u_trace(0, 0, "a_init: AUTH LOC failed. Exiting");
    return 20;
  }
  return 0;
}

extern "C" u32 udp_backup_loc(u32 dev, char *out, const char *base, const char *name) {
  char mid[261];
  // Developer mode yields base/log/srvm and ignores name; otherwise the result is base/cdata/name.
  // Failure is 1 here, not the 20 of the two functions above.
  if (dev != 0) {
    if (!join(mid, base, "log")) {
      u_trace(0, 1, "udp:1:failed to create backup location");
      return 1;
    }
    if (!join(out, mid, "srvm")) {
      u_trace(0, 1, "udp:2:failed to create location");
      return 1;
    }
    return 0;
  }
  if (!join(mid, base, "cdata")) {
    u_trace(0, 1, "udp:1:failed to create location");
    return 1;
  }
  if (!join(out, mid, name)) {
    u_trace(0, 1, "udp:6:failed to create location");
    return 1;
  }
  return 0;
}
