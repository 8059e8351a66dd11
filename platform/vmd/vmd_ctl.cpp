// Control lines of the instance: counters, the I/O log, injected failures, short and long
// replies, delays, mount state, heartbeat, publication and sessions.
#include <stdlib.h>

#include <sstream>

#include "vmd_int.h"

namespace {

// Parses and runs one control line for a running instance. The line is split into words and
// matched on command and word count; names and numbers are checked first, and a line that fits
// nothing falls through to one error answer. Most commands only set fields of the shared state
// under its lock, for other threads to pick up later; the last two reach past the state to the
// member file and the session sockets.
bool known_statement(const std::string &name) {
  for (const char *n : vmd::kStatementNames)
    if (name == n) return true;
  return false;
}

// The ten-digit cap comes before the conversion, so strtoull cannot overflow 64 bits and the check
// against max is exact.
bool number(const std::string &text, u64 max, u64 *out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = strtoull(text.c_str(), nullptr, 10);
  return *out <= max;
}

}  // namespace

std::string vmd_control(vmd_server *s, const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  const std::string cmd = w.empty() ? "" : w[0];
  const size_t n = w.size();
  u64 a = 0, b = 0;
  vmd::State &st = s->state;
  // Held for the whole command, including kill-sessions, which then takes sessions_mu. The lock
  // order is therefore mu before sessions_mu; taking mu while holding sessions_mu could deadlock.
  std::lock_guard<std::mutex> lock(st.mu);
  if (cmd == "stats" && n == 1) {
    std::string out;
    for (const char *name : vmd::kStatementNames) out += std::string(name) + " " + std::to_string(st.counts[name]) + "\n";
    return out + "prepare " + std::to_string(st.counts["prepare"]) + "\n";
  }
  if (cmd == "log" && n == 1) {
    std::string out;
    for (const std::string &l : st.log) out += l + "\n";
    st.log.clear();
    return out;
  }
  if (cmd == "fail" && n == 4 && known_statement(w[1]) && number(w[2], 1000000, &a) && number(w[3], 99999, &b)) {
    st.inject[w[1]].fail_count = static_cast<u32>(a);
    st.inject[w[1]].fail_code = static_cast<u32>(b);
    return "ok\n";
  }
  // Zero is a real byte count here; the unset value is -1, which no control line can put back.
  if ((cmd == "short" || cmd == "long") && n == 3 && (w[1] == "read" || w[1] == "write") &&
      number(w[2], 1u << 30, &a)) {
    (cmd == "short" ? st.inject[w[1]].short_bytes : st.inject[w[1]].long_bytes) = static_cast<i64>(a);
    return "ok\n";
  }
  if (cmd == "delay" && n == 2 && number(w[1], 60000, &a)) {
    st.delay_ms = static_cast<u32>(a);
    return "ok\n";
  }
  if ((cmd == "dismount" || cmd == "mount") && n == 2) {
    vmd::Group *g = vmd::find_group(st, w[1]);
    if (g == nullptr) return "error: no group " + w[1] + "\n";
    g->mounted = cmd == "mount";
    return "ok\n";
  }
  if (cmd == "heartbeat" && n == 2 && (w[1] == "on" || w[1] == "off")) {
    st.heartbeat = w[1] == "on";
    return "ok\n";
  }
  if (cmd == "unpublish" && n == 1) {
    vmd_unpublish(s);
    return "ok\n";
  }
  if (cmd == "kill-sessions" && n == 1) {
    vmd_kill_sessions(s);
    return "ok\n";
  }
  return "error: unknown control line: " + line + "\n";
}
