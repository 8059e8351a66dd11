// Fault injection shared by every stand-in, and the node root that holds their files.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fault_point.h"

namespace {

// Internal action for rules that only slow a call down.
constexpr int kActionDelay = 100;

struct Rule {
  std::string call;
  std::string name;  // empty: any object, counted on the call's own counter
  unsigned nth;      // 1-based; 0 = every call
  int action;
  int code;
  unsigned usec;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Counters = std::unordered_map<std::string, unsigned, StringHash, std::equal_to<>>;

// Where the counters of recently seen object names are, by the caller's pointer, so most
// lookups need no hashing. The text is still compared, as a pointer may come back holding
// another text.
template <class Map>
class Recent {
 public:
  using Node = typename Map::value_type;
  Node *find(const char *text) const {
    const Line &l = lines_[index(text)];
    return l.text == text && strcmp(l.node->first.c_str(), text) == 0 ? l.node : nullptr;
  }
  void remember(const char *text, Node *node) { lines_[index(text)] = Line{text, node}; }
  void clear() { lines_ = {}; }

 private:
  struct Line {
    const char *text;
    Node *node;  // map nodes stay where they are until the map is cleared
  };
  static constexpr unsigned kBits = 6;
  static size_t index(const char *p) {
    return size_t((u64(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  std::array<Line, size_t(1) << kBits> lines_{};
};

// Calls of one function, and, while a rule is set, those made on each named object. The call
// counter is atomic: a call made without rules counts without the lock.
struct CallCounts {
  std::atomic<unsigned> calls{0};
  Counters per_object;  // under the lock
  Recent<Counters> recent_objects;
};
using CallTable = std::unordered_map<std::string, CallCounts, StringHash, std::equal_to<>>;
using CallNode = CallTable::value_type;

unsigned &object_counter(CallCounts &c, const char *name) {
  if (auto *hit = c.recent_objects.find(name)) return hit->second;
  auto it = c.per_object.find(std::string_view(name));
  if (it == c.per_object.end()) it = c.per_object.emplace(std::string(name), 0u).first;
  c.recent_objects.remember(name, &*it);
  return it->second;
}

// Where each call text's counters are, by the caller's pointer, read without the lock. A site
// is claimed once, under the lock, and never changes after: the map's nodes live as long as
// the process (a reset only zeroes them). Callers pass literals, so a few sites serve every
// call; the text is compared all the same, as a pointer may come back holding another.
class CallSites {
 public:
  CallNode *find(const char *text) const {
    for (unsigned i = 0, at = first(text); i < kProbe; ++i, at = (at + 1) & kMask) {
      const char *seen = sites_[at].text.load(std::memory_order_acquire);
      if (seen == nullptr) return nullptr;
      CallNode *node = sites_[at].node.load(std::memory_order_relaxed);
      if (seen == text && strcmp(node->first.c_str(), text) == 0) return node;
    }
    return nullptr;
  }
  // Under the lock. Without a free site within reach the text keeps taking the locked path.
  void claim(const char *text, CallNode *node) {
    for (unsigned i = 0, at = first(text); i < kProbe; ++i, at = (at + 1) & kMask) {
      if (sites_[at].text.load(std::memory_order_relaxed) != nullptr) continue;
      sites_[at].node.store(node, std::memory_order_relaxed);
      sites_[at].text.store(text, std::memory_order_release);
      return;
    }
  }

 private:
  struct Site {
    std::atomic<const char *> text{nullptr};
    std::atomic<CallNode *> node{nullptr};
  };
  static constexpr unsigned kBits = 10, kMask = (1u << kBits) - 1, kProbe = 8;
  static unsigned first(const char *p) {
    return unsigned((u64(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  std::array<Site, size_t(1) << kBits> sites_{};
};

struct FaultState {
  std::mutex mu;
  std::vector<Rule> rules;
  CallTable calls;
  CallSites sites;
  std::atomic<bool> has_rules{false};
  std::once_flag env_once;
  std::atomic<bool> env_read{false};
};

FaultState &state() {
  static FaultState *s = new FaultState;  // never destroyed: stand-ins run during exit
  return *s;
}

// The counters of a call text: its site without the lock, else the map under it.
CallCounts &call_counts(FaultState &s, const char *call) {
  if (CallNode *node = s.sites.find(call)) return node->second;
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.calls.find(std::string_view(call));
  if (it == s.calls.end())
    it = s.calls.emplace(std::piecewise_construct, std::forward_as_tuple(call), std::tuple<>())
             .first;
  if (s.sites.find(call) == nullptr) s.sites.claim(call, &*it);
  return it->second;
}

void add_rule_locked(FaultState &s, Rule r) {
  s.rules.push_back(std::move(r));
  s.has_rules.store(true, std::memory_order_release);
}

bool parse_uint(std::string_view t, unsigned *out) {
  if (t.empty() || t.size() > 9) return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  *out = v;
  return true;
}

bool parse_int(std::string_view t, int *out) {
  bool neg = !t.empty() && t[0] == '-';
  unsigned v;
  if (!parse_uint(neg ? t.substr(1) : t, &v)) return false;
  *out = neg ? -int(v) : int(v);
  return true;
}

// One entry: CALL[:NAME]@N=ACTION with N a number from 1 or '*'.
bool parse_entry(std::string_view e, Rule *r) {
  size_t at = e.find('@');
  size_t eq = e.find('=', at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || eq == std::string_view::npos || at == 0) return false;
  std::string_view target = e.substr(0, at), nth = e.substr(at + 1, eq - at - 1),
                   act = e.substr(eq + 1);
  size_t colon = target.find(':');
  r->call = std::string(target.substr(0, colon));
  r->name = colon == std::string_view::npos ? "" : std::string(target.substr(colon + 1));
  if (r->call.empty() || (colon != std::string_view::npos && r->name.empty())) return false;
  if (nth == "*") {
    r->nth = 0;
  } else if (!parse_uint(nth, &r->nth) || r->nth == 0) {
    return false;
  }
  r->code = 0;
  r->usec = 0;
  if (act == "fail") {
    r->action = KRG_FAULT_FAIL;
  } else if (act.starts_with("fail:")) {
    r->action = KRG_FAULT_FAIL;
    if (!parse_int(act.substr(5), &r->code)) return false;
  } else if (act == "crash") {
    r->action = KRG_FAULT_CRASH;
  } else if (act == "torn") {
    r->action = KRG_FAULT_TORN;
  } else if (act.starts_with("delay:")) {
    r->action = kActionDelay;
    if (!parse_uint(act.substr(6), &r->usec)) return false;
  } else {
    return false;
  }
  return true;
}

int parse_locked(FaultState &s, const char *spec) {
  int bad = 0;
  std::string_view rest(spec);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view e = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (e.empty()) continue;
    Rule r;
    if (parse_entry(e, &r)) {
      add_rule_locked(s, std::move(r));
    } else {
      fprintf(stderr, "KRG_FAULTS: ignoring malformed rule '%.*s'\n", int(e.size()), e.data());
      ++bad;
    }
  }
  return bad;
}

void read_env_once(FaultState &s) {
  if (s.env_read.load(std::memory_order_acquire)) return;
  std::call_once(s.env_once, [&s] {
    const char *spec = getenv("KRG_FAULTS");
    if (spec != nullptr) {
      std::lock_guard<std::mutex> g(s.mu);
      parse_locked(s, spec);
    }
    s.env_read.store(true, std::memory_order_release);
  });
}

// ---- node root ----
// Every root ever chosen stays allocated, so a pointer handed out earlier stays valid.
struct RootState {
  std::mutex mu;
  std::list<std::string> dirs;
  bool chosen = false;
};

RootState &roots() {
  static RootState *r = new RootState;
  return *r;
}

const char *choose_root_locked(RootState &r, std::string dir) {
  krg_mkdirs(dir.c_str());
  r.dirs.push_back(std::move(dir));
  r.chosen = true;
  return r.dirs.back().c_str();
}

}  // namespace

extern "C" {

int krg_fault_hit(const char *call, const char *name, int *code) {
  FaultState &s = state();
  read_env_once(s);
  if (code != nullptr) *code = 0;
  CallCounts &counts = call_counts(s, call);
  const unsigned n_call = counts.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!s.has_rules.load(std::memory_order_acquire)) return KRG_FAULT_NONE;
  unsigned usec = 0;
  int action = KRG_FAULT_NONE, rule_code = 0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    const unsigned n_obj = name != nullptr ? ++object_counter(counts, name) : 0;
    for (const Rule &r : s.rules) {
      if (r.call != call) continue;
      unsigned n = n_call;
      if (!r.name.empty()) {
        if (name == nullptr || r.name != name) continue;
        n = n_obj;
      }
      if (r.nth != 0 && r.nth != n) continue;
      if (r.action == kActionDelay) {
        usec += r.usec;
      } else if (action == KRG_FAULT_NONE) {
        action = r.action;
        rule_code = r.code;
      }
    }
  }
  if (action == KRG_FAULT_CRASH) krg_fault_crash_exit();
  if (usec != 0) std::this_thread::sleep_for(std::chrono::microseconds(usec));
  if (code != nullptr) *code = rule_code;
  return action;
}

void krg_fault_add(const char *call, unsigned nth, int action, int code, const char *name) {
  FaultState &s = state();
  read_env_once(s);
  std::lock_guard<std::mutex> g(s.mu);
  add_rule_locked(s, Rule{call, name ? name : "", nth, action, code, 0});
}

void krg_fault_delay(const char *call, const char *name, unsigned usec) {
  FaultState &s = state();
  read_env_once(s);
  std::lock_guard<std::mutex> g(s.mu);
  add_rule_locked(s, Rule{call, name ? name : "", 0, kActionDelay, 0, usec});
}

int krg_fault_parse(const char *spec) {
  FaultState &s = state();
  read_env_once(s);
  std::lock_guard<std::mutex> g(s.mu);
  return parse_locked(s, spec);
}

void krg_fault_reset(void) {
  FaultState &s = state();
  read_env_once(s);  // a later first use must not bring the environment's rules back
  std::lock_guard<std::mutex> g(s.mu);
  s.rules.clear();
  // The counters stay where they are: calls in flight may still hold them.
  for (auto &[text, counts] : s.calls) {
    counts.calls.store(0, std::memory_order_relaxed);
    counts.per_object.clear();
    counts.recent_objects.clear();
  }
  s.has_rules.store(false, std::memory_order_release);
}

unsigned krg_fault_count(const char *call) {
  FaultState &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.calls.find(std::string_view(call));
  return it == s.calls.end() ? 0 : it->second.calls.load(std::memory_order_relaxed);
}

void krg_fault_crash_exit(void) {
  _exit(KRG_FAULT_EXIT_CRASH);
}

void krg_fault_torn_exit(void) {
  _exit(KRG_FAULT_EXIT_TORN);
}

int krg_mkdirs(const char *path) {
  std::string p(path);
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

const char *krg_node_root(void) {
  RootState &r = roots();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.chosen) return r.dirs.back().c_str();
  const char *env = getenv("KRG_NODE_ROOT");
  return choose_root_locked(r, env != nullptr && *env != '\0'
                                   ? std::string(env)
                                   : "/tmp/krg-node-" + std::to_string(unsigned(getuid())));
}

void krg_set_node_root(const char *dir) {
  RootState &r = roots();
  std::lock_guard<std::mutex> g(r.mu);
  if (dir == nullptr || *dir == '\0') {
    r.chosen = false;  // back to the environment or the default
    return;
  }
  choose_root_locked(r, dir);
}

}  // extern "C"
