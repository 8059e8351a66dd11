// Cluster services: trace components and trace file, alerts, host name, group membership,
// group-private data, random numbers and the fast exit.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster.h"
#include "../faults/fault_point.h"

namespace {

struct ClusterState {
  std::mutex mu;
  std::unordered_map<std::string, u64> comp_ids;
  std::vector<std::string> comp_names;  // index id - 1
  // Trace file, reopened when the node root changes.
  const char *trace_root = nullptr;  // the node root the open trace file is under
  int trace_fd = -1;
  std::string trace_line;     // the line being written, its room kept between lines
  std::string trace_pending;  // detail lines gathered for the open file, not yet written
  bool trace_exiting = false;  // the process is ending: every line is written at once
  std::atomic<bool> trace_capture{false};
  std::string trace_captured;
  // The host's listener and the highest level it hears (-1: none).
  std::atomic<int> listen_level{-1};
  krg_trace_listener listener = nullptr;
  void *listen_arg = nullptr;
  bool alert_capture = false;
  std::string alert_captured;
  std::vector<std::pair<std::string, std::string>> iddb;
  bool host_override = false;
  std::string host;
  u32 grppriv[10] = {};
  u32 grppriv_calls = 0;
};

void flush_at_exit();
void before_fork();
void after_fork();

ClusterState &cs() {
  static ClusterState *s = [] {
    auto *st = new ClusterState;  // used until the very end of the process
    atexit(flush_at_exit);
    pthread_atfork(before_fork, after_fork, after_fork);
    return st;
  }();
  return *s;
}

bool failed(const char *call) {
  return krg_fault_hit(call, nullptr, nullptr) != KRG_FAULT_NONE;
}

// Appends the formatted text to `out`, keeping what `out` already holds.  Formatted on the
// stack first: sizing `out` up front would write zeros over all its room for every line.
void vformat_into(std::string &out, const char *fmt, va_list ap) {
  if (fmt == nullptr) return;
  va_list again;
  va_copy(again, ap);
  char first[512];
  const int n = vsnprintf(first, sizeof first, fmt, ap);
  if (n < 0) {
    out += fmt;
  } else if (size_t(n) < sizeof first) {
    out.append(first, size_t(n));
  } else {
    const size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    vsnprintf(out.data() + at, size_t(n) + 1, fmt, again);
    out.resize(at + size_t(n));
  }
  va_end(again);
}

std::string vformat(const char *fmt, va_list ap) {
  std::string s;
  vformat_into(s, fmt, ap);
  return s;
}

// Lines above this level (KRG_TRACE_LEVEL, default 2) are neither formatted nor
// written unless they are captured: the detail levels cost more than the I/O they describe.
int trace_threshold() {
  static const int level = [] {
    const char *env = getenv("KRG_TRACE_LEVEL");
    return env != nullptr && *env != '\0' ? atoi(env) : 2;
  }();
  return level;
}

std::string trace_path_of(const char *root) {
  return std::string(root) + "/trace/krg.log";
}

// Detail lines (level 2 and up) are gathered, up to this many bytes, and written together:
// one write per line cost a read of the store about as much as its page read.
constexpr size_t kGatherBytes = 4096;

// Writes the gathered lines with one write, so that lines from threads and processes never
// interleave.
void flush_locked(ClusterState &s) {
  if (s.trace_fd >= 0 && !s.trace_pending.empty()) {
    ssize_t ignored = write(s.trace_fd, s.trace_pending.data(), s.trace_pending.size());
    (void)ignored;
  }
  s.trace_pending.clear();
}

// Errors, level-1 events and alerts are written at once, after the lines gathered before
// them, so the lines that explain a failure are on disk when it is reported, even when the
// process ends at once afterwards.  A root once chosen keeps its pointer, so the file is
// reopened only when the root changes; the lines gathered go to the file they were
// gathered for.
void emit_locked(ClusterState &s, const std::string &line, bool at_once, std::string *capture) {
  const char *root = krg_node_root();
  if (root != s.trace_root || s.trace_fd < 0) {
    flush_locked(s);
    if (s.trace_fd >= 0) close(s.trace_fd);
    krg_mkdirs((std::string(root) + "/trace").c_str());
    s.trace_fd = open(trace_path_of(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.trace_root = root;
  }
  s.trace_pending += line;
  if (at_once || s.trace_exiting || s.trace_pending.size() >= kGatherBytes) flush_locked(s);
  if (capture != nullptr) capture->append(line);
}

// At exit, and before a fork so that the child does not write the parent's lines again.
void flush_at_exit() {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  flush_locked(s);
  s.trace_exiting = true;  // lines traced by what ends after this are not left behind
}

void before_fork() {
  ClusterState &s = cs();
  s.mu.lock();
  flush_locked(s);
}

void after_fork() {
  cs().mu.unlock();
}

const std::string &comp_name_locked(ClusterState &s, u64 comp) {
  static const std::string none = "-";
  return comp >= 1 && comp <= s.comp_names.size() ? s.comp_names[comp - 1] : none;
}

u64 comp_id_locked(ClusterState &s, const char *name) {
  auto it = s.comp_ids.find(name);
  if (it != s.comp_ids.end()) return it->second;
  s.comp_names.emplace_back(name);
  u64 id = s.comp_names.size();
  s.comp_ids.emplace(name, id);
  return id;
}

size_t take(std::string &from, char *buf, size_t cap) {
  size_t n = 0;
  if (buf != nullptr && cap > 0) {
    n = from.size() < cap ? from.size() : cap - 1;
    memcpy(buf, from.data(), n);
    buf[n] = '\0';
  }
  from.clear();
  return n;
}

}  // namespace

extern "C" {

u64 clsdcompreg(const char *desc, const char *name, int a0, int a1, int a2, int a3, int a4) {
  if (name == nullptr || *name == '\0' || failed("clsdcompreg")) return 0;
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  return comp_id_locked(s, name);
}

// Components are looked up by name without always having been registered, so a lookup
// registers the name too.
u64 clsdgetcompid(const char *name) {
  if (name == nullptr || *name == '\0') return 0;
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  return comp_id_locked(s, name);
}

int clsdwftlv(u64 comp, int level, const char *fmt, va_list ap) {
  ClusterState &s = cs();
  const bool kept = level <= trace_threshold() || s.trace_capture.load(std::memory_order_relaxed);
  const bool heard = level <= s.listen_level.load(std::memory_order_relaxed);
  if (!kept && !heard) return 0;
  // Formatted outside the lock into this thread's own buffer, then put after the line's
  // prefix in the state's: no allocation once both have grown to the longest line.
  thread_local std::string text;
  text.clear();
  vformat_into(text, fmt, ap);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::unique_lock<std::mutex> g(s.mu);
  std::string &line = s.trace_line;
  line.assign(comp_name_locked(s, comp));
  char digits[16];
  line += ' ';
  line.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, level).ptr - digits));
  line += ' ';
  line += text;
  if (kept) emit_locked(s, line, level <= 1, s.trace_capture ? &s.trace_captured : nullptr);
  if (!heard || s.listener == nullptr) return 0;
  // The listener runs outside the lock and on copies, so that it may trace itself.
  const krg_trace_listener listener = s.listener;
  void *arg = s.listen_arg;
  const std::string name = comp_name_locked(s, comp);
  const std::string heard_text(text, 0, text.size() - 1);
  g.unlock();
  listener(arg, name.c_str(), level, heard_text.c_str());
  return 0;
}

int clsdgetcomplevel(u64 comp, u32 *level, u32 *flags) {
  if (level == nullptr || flags == nullptr) return -1;
  ClusterState &s = cs();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (comp < 1 || comp > s.comp_names.size()) return -1;
  }
  const int threshold = trace_threshold();
  *level = threshold > 0 ? static_cast<u32>(threshold) : 0;
  *flags = CLSD_COMP_ON;
  return 0;
}

int clsdprft(u64 comp, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = clsdwftlv(comp, level, fmt, ap);
  va_end(ap);
  return r;
}

int clsdprintft(u64 comp, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = clsdwftlv(comp, level, fmt, ap);
  va_end(ap);
  return r;
}

void clsdfflush(int which) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  flush_locked(s);
  if (s.trace_fd >= 0) fsync(s.trace_fd);
}

int clsdget_logname(char *buf, size_t cap) {
  if (buf == nullptr || failed("clsdget_logname")) return -1;
  std::string path = trace_path_of(krg_node_root());
  if (path.size() >= cap) return -2;
  memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

int clsd_alertprintft(u32 id, const char *fmt, ...) {
  if (failed("clsd_alertprintft")) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  emit_locked(s, "ALERT " + std::to_string(id) + " " + text + "\n", true, nullptr);
  if (s.alert_capture) s.alert_captured += std::to_string(id) + "|" + text + "\n";
  return 0;
}

int clsuhexdump(clsuprintfn print, u64 comp, const char *label, const void *bytes, size_t len) {
  if (print == nullptr || (bytes == nullptr && len != 0)) return -1;
  const auto *b = static_cast<const unsigned char *>(bytes);
  if (label != nullptr) print(comp, "%s (%zu bytes)", label, len);
  for (size_t off = 0; off < len; off += 16) {
    char line[96];
    int n = snprintf(line, sizeof line, "%08zx ", off);
    for (size_t i = 0; i < 16; ++i) {
      n += off + i < len ? snprintf(line + n, sizeof line - size_t(n), " %02x", b[off + i])
                         : snprintf(line + n, sizeof line - size_t(n), "   ");
    }
    n += snprintf(line + n, sizeof line - size_t(n), "  |");
    for (size_t i = 0; i < 16 && off + i < len; ++i) {
      unsigned char c = b[off + i];
      line[n++] = c >= 0x20 && c < 0x7f ? char(c) : '.';
    }
    line[n++] = '|';
    line[n] = '\0';
    print(comp, "%s", line);
  }
  return 0;
}

int clsuhost(char *buf, size_t cap) {
  if (buf == nullptr || cap == 0 || failed("clsuhost")) return -1;
  std::string host;
  {
    ClusterState &s = cs();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.host_override) host = s.host;
  }
  if (host.empty()) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return -1;
    host = name;
  }
  if (host.size() >= cap) return -1;
  memcpy(buf, host.c_str(), host.size() + 1);
  return 0;
}

void scls_exit_fast(int code, int flags) {
  _exit(code);
}

int scls_chmod(const char *path, u32 perm, void *errrec) {
  if (path == nullptr || perm != 3) return -1;
  if (krg_fault_hit("scls_chmod", path, nullptr) != KRG_FAULT_NONE) return -1;
  return chmod(path, S_IRUSR | S_IWUSR) == 0 ? 0 : -1;
}

int scls_iddb_has_privgrp_by_name(void *sclsctx, void *oserr, int flags, const char *user,
                                  const char *group, int *is_member) {
  if (user == nullptr || group == nullptr || is_member == nullptr) return -1;
  if (failed("scls_iddb_has_privgrp_by_name")) return -1;
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  *is_member = 0;
  for (const auto &[u, grp] : s.iddb) {
    if (u == user && grp == group) *is_member = 1;
  }
  return 0;
}

int clssgsupdategrpprivate(void *grp_handle, const void *data, u32 size, u32 flags) {
  if (data == nullptr || size > sizeof(ClusterState::grppriv)) return -1;
  if (failed("clssgsupdategrpprivate")) return -1;
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  memset(s.grppriv, 0, sizeof s.grppriv);
  memcpy(s.grppriv, data, size);
  ++s.grppriv_calls;
  return 0;
}

u32 ztcr2ub4(void) {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  return static_cast<u32>(gen());
}

/* ---- test and host hooks ---- */

void krg_trace_capture(int on) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  s.trace_capture = on != 0;
  if (!s.trace_capture) s.trace_captured.clear();
}

void krg_trace_listen(int max_level, krg_trace_listener fn, void *arg) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  s.listener = fn;
  s.listen_arg = arg;
  s.listen_level = fn != nullptr ? max_level : -1;
}

void krg_trace_flush(void) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  flush_locked(s);
}

size_t krg_trace_take(char *buf, size_t cap) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  return take(s.trace_captured, buf, cap);
}

void krg_alert_capture(int on) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  s.alert_capture = on != 0;
  if (!s.alert_capture) s.alert_captured.clear();
}

size_t krg_alert_take(char *buf, size_t cap) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  return take(s.alert_captured, buf, cap);
}

void krg_iddb_add(const char *user, const char *group) {
  if (user == nullptr || group == nullptr) return;
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  s.iddb.emplace_back(user, group);
}

void krg_iddb_clear(void) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  s.iddb.clear();
}

void krg_set_hostname(const char *name) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  s.host_override = name != nullptr;
  s.host = name != nullptr ? name : "";
}

void krg_grppriv_last(u32 data[10], u32 *count) {
  ClusterState &s = cs();
  std::lock_guard<std::mutex> g(s.mu);
  if (data != nullptr) memcpy(data, s.grppriv, sizeof s.grppriv);
  if (count != nullptr) *count = s.grppriv_calls;
}

}  // extern "C"
