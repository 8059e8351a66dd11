// A 9.2 store has no undo log: a change cut short by a crash is not rolled
// back.  What must hold at every write a change makes: the store opens, no
// page is both named by a node and free, nor named twice (a page allocated
// and not yet named, or no longer named, may leak), and every key is whole:
// as before the change or as after it, names, values and security.  Where a
// cut leaves a key's subkey count apart from its entries, or a torn write a
// directory that no longer reads, the subkeys behind it may be out of reach,
// but only with the key's refusal traced: never a key answering wrongly.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "format92/v92_fixture.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

using Bytes = std::vector<u8>;
using Step = std::function<u32(V92Store &)>;

std::string long_name(u32 i) {
  std::string n = std::to_string(i) + "_";
  n.resize(250, 'x');
  return n;
}

u32 fill(V92Store &s, const std::string &parent, u32 n, u32 value_bytes) {
  for (u32 i = 0; i < n; ++i) {
    if (u32 rc = s.create(parent, long_name(i))) return rc;
    if (value_bytes != 0 && i % 3 == 0)
      if (u32 rc = s.set(parent + "." + long_name(i), Bytes(value_bytes, u8(i)))) return rc;
  }
  return 0;
}

u32 set_sec(V92Store &s, const std::string &name, const sec_attr &sec) {
  krghost::KeyRef k(s.ctx, name.c_str());
  sec_attr copy = sec;
  return k.rc ? k.rc : prop_set_security(s.ctx, k.key, &copy);
}

struct Shape {
  const char *name;
  Step prepare;
  Step op;
};

// A node whose own directory is full: the next subkey takes a fresh slotted
// page, or one that has room.
const Shape kShapes[] = {
    {"create",
     [](V92Store &s) {
       if (u32 rc = s.create("DATABASE", "p")) return rc;
       return fill(s, "DATABASE.p", 13, 0);
     },
     [](V92Store &s) {
       s.sec = krghost::make_sec(7, 6, 5, "newowner", "newgroup");
       return s.create("DATABASE.p", long_name(99) + ".m");
     }},
    {"create_in_slotted",
     [](V92Store &s) {
       if (u32 rc = s.create("DATABASE", "p")) return rc;
       return fill(s, "DATABASE.p", 14, 0);
     },
     [](V92Store &s) { return s.create("DATABASE.p", long_name(99)); }},
    {"set_value_grow",
     [](V92Store &s) {
       if (u32 rc = s.create("DATABASE", "v")) return rc;
       return s.set("DATABASE.v", Bytes(5000, 1));
     },
     [](V92Store &s) { return s.set("DATABASE.v", Bytes(13000, 2)); }},
    {"set_value_shrink",
     [](V92Store &s) {
       if (u32 rc = s.create("DATABASE", "v")) return rc;
       return s.set("DATABASE.v", Bytes(13000, 1));
     },
     [](V92Store &s) { return s.set("DATABASE.v", Bytes(100, 2)); }},
    {"delete_value",
     [](V92Store &s) {
       if (u32 rc = s.create("DATABASE", "v")) return rc;
       return s.set("DATABASE.v", Bytes(13000, 1));
     },
     [](V92Store &s) {
       krghost::KeyRef k(s.ctx, "DATABASE.v");
       return k.rc ? k.rc : prop_delete_value(s.ctx, k.key);
     }},
    {"delete_recursive",
     [](V92Store &s) {
       if (u32 rc = s.create("DATABASE", "r.deep.er")) return rc;
       if (u32 rc = s.set("DATABASE.r.deep", Bytes(5000, 3))) return rc;
       return fill(s, "DATABASE.r", 16, 4500);
     },
     [](V92Store &s) { return s.remove("DATABASE.r", 1); }},
    {"set_security", [](V92Store &s) { return s.create("DATABASE", "k"); },
     [](V92Store &s) { return set_sec(s, "DATABASE.k", krghost::make_sec(1, 2, 3, "other", "")); }},
};

// The lines of a tree dump by key name.
std::map<std::string, std::string> by_key(const std::string &tree) {
  std::map<std::string, std::string> keys;
  for (size_t at = 0; at < tree.size();) {
    const size_t end = tree.find('\n', at);
    const std::string line = tree.substr(at, end - at);
    keys[line.substr(0, line.find(' '))] = line;
    at = end + 1;
  }
  return keys;
}

// A key's line once a delete has cleared its value (its data type stays).
std::string cleared(const std::string &line) {
  const size_t from = line.find(" size="), to = line.find(" sec=");
  if (from == std::string::npos || to == std::string::npos) return line;
  return line.substr(0, from) + " size=0 value=" + line.substr(to);
}

// What is not whole in `now`: keys neither as before nor as after the change
// (a key the change deletes may also show its value cleared), and keys that
// both states hold but `now` does not reach (a key the change makes or
// deletes may be missing).
struct Unwhole {
  std::string wrong, lost;
};
Unwhole whole_keys(const std::string &before, const std::string &after, const std::string &now) {
  const auto b = by_key(before), a = by_key(after), n = by_key(now);
  Unwhole u;
  for (const auto &[name, line] : n) {
    const auto ib = b.find(name), ia = a.find(name);
    const bool was =
        ib != b.end() && (line == ib->second || (ia == a.end() && line == cleared(ib->second)));
    if (!was && !(ia != a.end() && line == ia->second)) u.wrong += line + "\n";
  }
  for (const auto &[name, line] : b)
    if (a.count(name) != 0 && n.count(name) == 0) u.lost += line + "\n";
  return u;
}

struct Case {
  Shape shape;
  int action;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Shape &sh : kShapes)
    for (int action : {KRG_FAULT_CRASH, KRG_FAULT_TORN}) out.push_back({sh, action});
  return out;
}

class V92Crash : public ::testing::TestWithParam<Case> {};

TEST_P(V92Crash, EveryWriteLeavesEveryKeyWholeAndNoPageNamedAndFree) {
  const Shape &sh = GetParam().shape;
  const int action = GetParam().action;
  V92Store s;
  ASSERT_NO_FATAL_FAILURE(s.downgraded());
  ASSERT_EQ(sh.prepare(s), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  const FileImage snap({s.v92_path});
  ASSERT_EQ(s.init(prkrg_v92_downgrade_level), 0u);
  const std::string before = s.v92_tree();
  ASSERT_EQ(sh.op(s), 0u);
  const std::string after = s.v92_tree();
  ASSERT_NE(after, before);
  ASSERT_EQ(s.check_alloc(), "");
  ASSERT_EQ(s.terminate(), 0u);
  const int killed = action == KRG_FAULT_CRASH ? KRG_FAULT_EXIT_CRASH : KRG_FAULT_EXIT_TORN;
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    snap.restore();
    const pid_t pid = fork();
    if (pid == 0) {
      if (s.init(prkrg_v92_downgrade_level) != 0) _exit(3);
      krg_fault_reset();
      krg_fault_add("WriteFile", nth, action, 0, nullptr);
      _exit(sh.op(s) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == killed) << "child ended with " << code;
    ASSERT_EQ(s.init(prkrg_v92_upgrade_level), 0u);
    EXPECT_EQ(s.check_alloc(), "");
    RegStore::trace();
    const Unwhole u = whole_keys(before, after, s.v92_tree());
    const std::string refused = RegStore::trace();
    EXPECT_EQ(u.wrong, "");
    if (!u.lost.empty()) {
      const bool traced =
          refused.find(" subkeys, its directories hold ") != std::string::npos ||
          (action == KRG_FAULT_TORN && refused.find("entry directory at") != std::string::npos);
      EXPECT_TRUE(traced) << "out of reach without a refusal:\n" << u.lost << refused;
    }
    ASSERT_EQ(s.terminate(), 0u);
    if (code == 0) {
      EXPECT_GT(nth, 3u) << "the operation made almost no writes";
      break;
    }
    ASSERT_LT(nth, 1000u) << "the operation never finished";
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, V92Crash, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.shape.name) +
                                  (i.param.action == KRG_FAULT_CRASH ? "_crash" : "_torn");
                         });

}  // namespace
}  // namespace krgtest
