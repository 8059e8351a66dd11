// Changes of the test tree made only with the bitmap, log and commit calls
// (begin, log, write in place, allocate or release, commit), and the tree
// they start from.
#ifndef TESTS_STORE_ATOMIC_OPS_H
#define TESTS_STORE_ATOMIC_OPS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "checker.h"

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

// A node root of its own, removed afterwards.
class NodeRoot {
 public:
  NodeRoot() {
    char tmpl[] = "/tmp/krg-atomic-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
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

}  // namespace krgtest

#endif  // TESTS_STORE_ATOMIC_OPS_H
