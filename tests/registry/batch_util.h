// A caller-built batch: operation and result records on their circular
// lists, the handles the batch returns closed at the end.
#ifndef TESTS_REGISTRY_BATCH_UTIL_H
#define TESTS_REGISTRY_BATCH_UTIL_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/registry_fixture.h"

namespace krgtest {

// Builds a batch step by step, runs it and keeps the results for the test to read. Each add()
// appends an operation and a result at the same index, and run() links them into the lists the
// store walks. Records are allocated singly, so references returned by add() stay valid as the
// vectors grow. The store must outlive the object, whose destructor closes returned handles.
class Batch {
 public:
  explicit Batch(RegStore &s) : s_(s) {}
  ~Batch() {
    for (auto &r : res_)
      if (r->key != nullptr) prop_close(s_.ctx, r->key);
  }
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;

  prop_batch_op &add(u32 code, prop_key *key, const char *name = "") {
    ops_.push_back(std::make_unique<prop_batch_op>());
    res_.push_back(std::make_unique<prop_batch_result>());
    prop_batch_op &op = *ops_.back();
    std::memset(&op, 0, sizeof op);
    std::memset(res_.back().get(), 0, sizeof(prop_batch_result));
    // A step that never runs leaves this marker, which tells it apart from one that succeeded with
    // 0.
    res_.back()->result = kUntouched;
    op.code = code;
    op.key = key;
    std::snprintf(op.name, sizeof op.name, "%s", name);
    op.security = s_.sec;
    return op;
  }
  // v must fit in op.value. To claim a larger size, change op.size on the returned record.
  prop_batch_op &set_value(prop_key *key, const std::vector<u8> &v, u32 type = BYTESTREAM) {
    prop_batch_op &op = add(PROPR_BATCH_SET_VALUE, key);
    std::memcpy(op.value, v.data(), v.size());
    op.size = u32(v.size());
    op.data_type = type;
    return op;
  }
  prop_batch_op &move(prop_key *src, prop_key *parent, const char *name,
                      prop_key *existing = nullptr) {
    prop_batch_op &op = add(PROPR_BATCH_MOVE, src, name);
    op.new_parent = parent;
    op.existing_target = existing;
    return op;
  }

  // Links the records (the first `nres` results only, when given) and runs
  // the batch with `count` (default: every operation).
  u32 run(int count = -1, int nres = -1) {
    // Links are rebuilt on every run, so records may be added up to this point.
    link(&b_.operations, ops_, ops_.size());
    link(&b_.results, res_, nres < 0 ? res_.size() : size_t(nres));
    b_.count = count < 0 ? u32(ops_.size()) : u32(count);
    return prop_batch_execute(s_.ctx, &b_, 0);
  }
  prop_batch_result &result(size_t i) { return *res_[i]; }

  static constexpr u32 kUntouched = 0xDEADu;

 private:
  template <class T>
  static void link(prop_batch_link *head, std::vector<std::unique_ptr<T>> &recs, size_t n) {
    // Two records give head, 0, 1, head; with n 0 the head points to itself, an empty list.
    prop_batch_link *prev = head;
    for (size_t i = 0; i < n; ++i) {
      prev->next = &recs[i]->link;
      prev = prev->next;
    }
    prev->next = head;
  }

  RegStore &s_;
  prop_batch b_{};
  std::vector<std::unique_ptr<prop_batch_op>> ops_;
  std::vector<std::unique_ptr<prop_batch_result>> res_;
};

}  // namespace krgtest

#endif  // TESTS_REGISTRY_BATCH_UTIL_H
