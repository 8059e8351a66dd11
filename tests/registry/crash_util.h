// The crash sweep of the registry operations: an operation runs in a child
// process that dies at one write after another (a crash, or a torn write);
// the store is then opened and recovered and must hold the whole tree
// exactly as before or as after, soundly and alike on every location.
#ifndef TESTS_REGISTRY_CRASH_UTIL_H
#define TESTS_REGISTRY_CRASH_UTIL_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/crash_sweep.h"
#include "support/registry_fixture.h"
#include "support/tree_check.h"

namespace krgtest {

// One mutating call on an open store; 0 when it did what it should.
using CrashOp = std::function<u32(RegStore &)>;

struct CrashShape {
  const char *name;
  CrashOp op;
};

struct CrashCase {
  CrashShape shape;
  u32 nloc;
  int action;  // KRG_FAULT_CRASH or KRG_FAULT_TORN
};

inline std::string crash_case_name(const CrashCase &c) {
  return crash_case_name(c.shape.name, c.nloc, c.action);
}
inline void PrintTo(const CrashCase &c, std::ostream *os) {
  *os << crash_case_name(c);
}
inline std::string crash_test_name(const ::testing::TestParamInfo<CrashCase> &i) {
  return crash_case_name(i.param);
}

// Every shape on one and on three locations, crashed and torn.
template <size_t N>
std::vector<CrashCase> crash_cases(const CrashShape (&shapes)[N]) {
  std::vector<CrashCase> out;
  for (const CrashShape &sh : shapes)
    for (u32 n : {1u, 3u})
      for (int a : {KRG_FAULT_CRASH, KRG_FAULT_TORN}) out.push_back({sh, n, a});
  return out;
}

// The tree through the exports, and the data pages as the checker reads them.
struct CrashState {
  std::string tree;
  StoreState pages;
  bool operator==(const CrashState &o) const { return tree == o.tree && pages == o.pages; }
};

inline CrashState crash_state(RegStore &s) {
  CrashState st;
  st.tree = s.tree();
  EXPECT_EQ(check_store(s.ctx, &st.pages), "");
  return st;
}

// Runs the operation in a child that dies at its nth write; true when the
// child finished it without reaching that write.
inline bool run_crash_child(RegStore &s, const CrashOp &op, unsigned nth, int action) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (s.init() != 0) _exit(3);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, action, 0, nullptr);
    _exit(op(s) == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 3) << "child could not open the store";
  EXPECT_NE(code, 4) << "operation failed without a fault";
  return code == 0;
}

// The sweep over every write of `op` on the store as it is now (closed):
// each run starts from the same disks, and the operation must change the
// tree.
inline void sweep_every_write(RegStore &s, const CrashOp &op, int action) {
  const FileImage snap(s.paths);
  ASSERT_EQ(s.init(), 0u);
  const CrashState before = crash_state(s);
  ASSERT_EQ(op(s), 0u);
  const CrashState after = crash_state(s);
  ASSERT_FALSE(before.tree == after.tree);
  ASSERT_EQ(s.terminate(), 0u);
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    snap.restore();
    const bool finished = run_crash_child(s, op, nth, action);
    ASSERT_EQ(s.init(), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    const CrashState st = crash_state(s);
    if (finished) {
      EXPECT_TRUE(st == after);
      break;
    }
    EXPECT_TRUE(st == before || st == after) << st.tree;
    ASSERT_EQ(s.terminate(), 0u);
    ASSERT_LT(nth, 400u) << "the operation never finished";
  }
}

}  // namespace krgtest

#endif  // TESTS_REGISTRY_CRASH_UTIL_H
