// Changes of the test tree made only with the bitmap, log and commit calls
// (begin, log, write in place, allocate or release, commit), and the tree
// they start from.
#ifndef TESTS_STORE_ATOMIC_OPS_H
#define TESTS_STORE_ATOMIC_OPS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/store_checker.h"

namespace krgtest {

// Root 0 -> 1, 2, 40000 (bitmap 1); 2 -> 3.
inline TestTree start_tree() {
  return {{0, {100, {1, 2, 40000}}},
          {1, {101, {}}},
          {2, {102, {3}}},
          {3, {103, {}}},
          {40000, {140, {}}}};
}

inline u32 node_addr(proprhandle *h, u32 page) {
  return h->proprhandle_rtnst + page * 4096;
}

inline u32 read_node(proprhandle *h, u32 page, TestNode *out) {
  alignas(8) u8 buf[4096];
  u32 rc = proprior(h, buf, 4096, node_addr(h, page), 0, PROPR_LOC_ALL);
  if (rc != 0) return rc;
  u32 v = 0;
  proprutgetbe32(buf + 32, &v);
  out->payload = v;
  out->children = test_children(buf);
  return 0;
}

inline u32 write_node(proprhandle *h, u32 page, const TestNode &node) {
  alignas(8) u8 buf[4096];
  encode_node(h, page, node, buf);
  return propriow(h, buf, 4096, node_addr(h, page), PROPR_LOC_ALL);
}

// Logs an existing page, then rewrites it with `change` applied.
template <class F>
u32 change_node(proprhandle *h, u32 page, F change) {
  TestNode n;
  u32 rc = read_node(h, page, &n);
  if (rc == 0) rc = proprut_log_once(h, page, nullptr);
  if (rc != 0) return rc;
  change(n);
  return write_node(h, page, n);
}

#define KRG_TRY(x)            \
  do {                        \
    u32 rc_ = (x);            \
    if (rc_ != 0) return rc_; \
  } while (0)

// Every shape stops before its commit; the caller commits.
inline u32 op_one_page(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_SET_VALUE));
  return change_node(h, 0, [](TestNode &n) { n.payload += 1000; });
}

inline u32 op_allocate(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_CREATE_KEY));
  u32 p = 0, q = 0;
  KRG_TRY(proprutffp(h, &p));
  KRG_TRY(proprutffp(h, &q));
  KRG_TRY(write_node(h, q, {200, {}}));
  KRG_TRY(write_node(h, p, {201, {q}}));
  KRG_TRY(change_node(h, 0, [p](TestNode &n) { n.children.push_back(p); }));
  KRG_TRY(change_node(h, 1, [](TestNode &n) { n.payload += 1; }));
  // Logging a page twice in one operation keeps its first before-image.
  return change_node(h, 0, [](TestNode &n) { n.payload += 1; });
}

inline u32 op_release(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_DELETE_KEY_RECURSE));
  KRG_TRY(change_node(h, 0, [](TestNode &n) {
    n.children.erase(std::find(n.children.begin(), n.children.end(), 2u));
  }));
  KRG_TRY(proprutcfp(h, 3, 0));
  return proprutcfp(h, 2, PROPR_FLAG_DEFER_FREE);
}

// Moves page 40000's node into a new page of bitmap 0: two bitmaps change.
inline u32 op_two_bitmaps(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_MOVE_KEY));
  TestNode moved;
  KRG_TRY(read_node(h, 40000, &moved));
  u32 p = 0;
  KRG_TRY(proprutffp(h, &p));
  KRG_TRY(write_node(h, p, moved));
  KRG_TRY(change_node(
      h, 0, [p](TestNode &n) { std::replace(n.children.begin(), n.children.end(), 40000u, p); }));
  return proprutcfp(h, 40000, 0);
}

using Op = u32 (*)(proprhandle *);

// A node root of its own under `base`, removed afterwards.
class NodeRoot {
 public:
  explicit NodeRoot(const std::string &base = "/tmp") {
    std::string tmpl = base + "/krg-atomic-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    krg_set_node_root(dir_.c_str());
    krg_fault_reset();
  }
  ~NodeRoot() {
    krg_fault_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

// A process death keeps what was written to the page cache, so a memory file
// system serves a crash sweep as well as a disk, without a synchronous write
// per page.
inline std::string sweep_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
}

// State of every configured location after checking each; fails the test
// when a location is unsound or the locations differ.
inline StoreState checked_state(TestStore &s) {
  StoreState first;
  for (u32 slot = 0; slot < s.h->proprhandle_configured_device_count; ++slot) {
    StoreState st;
    EXPECT_EQ(proprio_getstate(s.h, slot), static_cast<u32>(PROPR_LOC_OPEN)) << "slot " << slot;
    std::string why = check_location(s.h, slot, test_children, &st);
    EXPECT_EQ(why, "") << "slot " << slot;
    if (slot == 0)
      first = st;
    else
      EXPECT_TRUE(st == first) << "slot " << slot << " differs from slot 0";
  }
  return first;
}

inline u32 run_and_commit(proprhandle *h, Op op) {
  u32 rc = op(h);
  return rc != 0 ? rc : proprutfsu(h);
}

// Runs `work` (u32 (TestStore &)) on the opened store in a child that dies at
// its nth write; true when the child finished without reaching that write.
template <class Work>
bool run_child(int nloc, unsigned nth, int action, Work work) {
  pid_t pid = fork();
  if (pid == 0) {
    TestStore s(nloc);
    if (s.open() != 0) _exit(3);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, action, 0, nullptr);
    u32 rc = work(s);
    _exit(rc == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 3) << "child could not open the store";
  EXPECT_NE(code, 4) << "change failed without a fault";
  return code == 0;
}

// Kills a child at each write of `op` on a store formatted with `tree`, in
// turn; after each death the store is opened and replayed and must hold
// exactly the state before or after the change, and take the next change.
inline void crash_sweep(const TestTree &tree, Op op, int nloc, int action) {
  StoreState before, after;
  unsigned writes = 0;
  {
    TestStore s(nloc);
    s.format(tree);
    ASSERT_EQ(s.open(), 0u);
    before = checked_state(s);
    krg_fault_reset();
    ASSERT_EQ(run_and_commit(s.h, op), 0u);
    writes = krg_fault_count("WriteFile");
    after = checked_state(s);
    ASSERT_FALSE(before == after);
  }
  for (unsigned nth = 1; nth <= writes + 1; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    TestStore s(nloc);
    s.format(tree);
    const bool finished =
        run_child(nloc, nth, action, [op](TestStore &c) { return run_and_commit(c.h, op); });
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(proprrecover(&s.ctx, 0), 0u);
    const StoreState st = checked_state(s);
    if (finished) {
      EXPECT_TRUE(st == after);
      EXPECT_EQ(nth, writes + 1);
      return;
    }
    EXPECT_TRUE(st == before || st == after);
    // The recovered store takes the next change and is sound after it.
    ASSERT_EQ(run_and_commit(s.h, op_one_page), 0u);
    ASSERT_EQ(s.open(), 0u);
    checked_state(s);
  }
  ADD_FAILURE() << "the change did not finish after its " << writes << " writes";
}

}  // namespace krgtest

#endif  // TESTS_STORE_ATOMIC_OPS_H
