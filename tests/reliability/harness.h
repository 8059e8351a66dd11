// Shared pieces of the reliability sweeps: the store every sweep runs on,
// the mutating calls swept, the written part of the location files put back
// before each run, and a store's state as the exports and the disks show it.
#ifndef TESTS_RELIABILITY_HARNESS_H
#define TESTS_RELIABILITY_HARNESS_H

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/crash_sweep.h"
#include "support/registry_fixture.h"
#include "support/key_util.h"
#include "support/tree_check.h"

namespace krgtest {

// The key tree read through the exports and the data pages marked in use;
// `problem` is what the tree checker found wrong on the disks ("" if sound).
struct TreeState {
  std::string tree;
  std::set<u32> allocated;
  std::string problem;
  bool operator==(const TreeState &o) const { return tree == o.tree && allocated == o.allocated; }
};
TreeState state_of(RegStore &s);

// A batch built as a caller builds one: circular lists of operation and
// result records, one result per operation.
class Batch {
 public:
  Batch();
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;
  prop_batch_op &add(u32 code, prop_key *key);
  u32 execute(prop_ctx *ctx);
  // Closes the handles that the creates and moves left in the results.
  void close_results(prop_ctx *ctx);
  const prop_batch_result &result(size_t i) const { return *results_[i]; }

 private:
  prop_batch batch_{};
  std::vector<std::unique_ptr<prop_batch_op>> ops_;
  std::vector<std::unique_ptr<prop_batch_result>> results_;
};

// Keys a swept call works on, opened before the faults start, closed after.
struct Handles {
  Handles(RegStore &s, const std::vector<const char *> &names);
  ~Handles();
  Handles(const Handles &) = delete;
  Handles &operator=(const Handles &) = delete;
  prop_key *operator[](size_t i) const { return keys[i]; }
  prop_ctx *ctx;
  std::vector<prop_key *> keys;
  u32 rc = 0;  // first failed open
};

// One mutating export on the prepared store.  `opens`: the call opens the
// store itself (the faults then reach the open too).
struct SweepOp {
  const char *name;
  std::vector<const char *> keys;
  u32 (*run)(RegStore &s, const Handles &h);
  bool opens = false;
};
const std::vector<SweepOp> &sweep_ops();

// Formats and fills the store the sweeps run on and leaves it closed; for a
// call that opens the store, with an operation interrupted on the disks.
void prepare(RegStore &s, const SweepOp &op);

// What every run of a swept call starts from: the prepared files, and the
// tree they hold once opened and recovered.
struct Baseline {
  std::optional<FileImage> image;
  TreeState before;
};
// Prepares the store, keeps its files, reads the sound state before the call
// and puts the files back; the caller checks HasFatalFailure() after.
void prepare_baseline(RegStore &s, const SweepOp &op, Baseline *base);

// One run of a swept call: its code, the calls of the faulted function it
// made, the location states right after it.
struct SweepRun {
  u32 rc = 0;
  unsigned calls = 0;
  std::vector<u32> states;
};
// Opens the store (unless the call does) and its keys, clears the fault
// counters, makes the nth call of `call` do `action` (nth 0: none), runs the
// call, clears the faults again and closes the keys.
SweepRun run_swept(RegStore &s, const SweepOp &op, const char *call, unsigned nth, int action);

}  // namespace krgtest

#endif  // TESTS_RELIABILITY_HARNESS_H
