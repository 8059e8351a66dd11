// Batches: one operation for all of their steps, a failure at any step of
// any kind undoing every earlier one, and what a batch must not share
// between its steps before it commits.
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "batch_util.h"
#include "support/value_util.h"

namespace krgtest {
namespace {

// Runs batches against one store and compares it before and after. SetUp fills the store with keys
// the steps can change, move or delete, plus handles meant to be refused, and good_steps queues
// seven steps that succeed. Failure tests append one bad step to those and expect the tree, the
// page state and the commit number back as they were; the others check commit counts, page reuse,
// logging and step limits. Snapshots have to be taken after SetUp and before run(), which is what
// applies the queued steps.
class BatchTest : public ValueTest {
 public:
  void SetUp() override {
    ValueTest::SetUp();
    x_ = make("x");
    y_ = make("y");
    ASSERT_EQ(set(x_, pattern(5000, 1)), 0u);
    ASSERT_EQ(set(y_, pattern(9000, 2)), 0u);
    d_ = make("d");
    p_ = make("p");
    make("z.c");
    z_ = open("SYSTEM.z");
    make("f.c");
    full_ = open("SYSTEM.f");  // a key with a subkey
    // The handle stays open after its key is deleted, so steps can name a key that is no longer
    // there.
    gone_ = make("gone");
    ASSERT_EQ(prop_delete_key(store.ctx, gone_, 0), 0u);
  }

  // One step of every kind that succeeds.
  void good_steps(Batch &b) {
    // These are records 0 to 6; BatchFailure and AllStepsTakeEffectInOneCommit address results by
    // these positions, so a step added or reordered here changes both.
    b.add(PROPR_BATCH_CREATE_KEY, system_, "new1.deep");
    b.add(PROPR_BATCH_CREATE_N_SET, system_, "new2").size = 0;
    b.set_value(x_, pattern(4096, 3));
    b.add(PROPR_BATCH_SET_SECURITY, x_).security = make_sec(7, 6, 5, "bowner", "bgroup");
    b.add(PROPR_BATCH_DELETE_VALUE, y_);
    b.add(PROPR_BATCH_DELETE_KEY, d_);
    // z_ has the subkey c, so the move has to carry a subtree: SYSTEM.z.c becomes
    // SYSTEM.p.moved.c.
    b.move(z_, p_, "moved");
  }

  prop_key *x_ = nullptr, *y_ = nullptr, *d_ = nullptr, *p_ = nullptr, *z_ = nullptr;
  prop_key *full_ = nullptr, *gone_ = nullptr;
};

// One bad step: rc is expected both as the step's own result and as the batch's answer. add must
// queue exactly one record, because the test looks for the step after it at the next index.
struct FailCase {
  const char *name;
  u32 rc;
  std::function<void(BatchTest &, Batch &)> add;
};
void PrintTo(const FailCase &c, std::ostream *os) {
  *os << c.name;
}

class BatchFailure : public BatchTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(BatchFailure, LeavesTheStoreAsBeforeTheBatch) {
  const FailCase &c = GetParam();
  const std::string tree = store.tree();
  const StoreState before = state();
  const u32 lsn = committed();
  Batch b(store);
  good_steps(b);
  // good_steps filled 0 to 6, so the case's step is 7 and the create of "after" is 8.
  const size_t failing = 7;
  c.add(*this, b);
  b.add(PROPR_BATCH_CREATE_KEY, system_, "after");
  EXPECT_EQ(b.run(), c.rc);
  for (size_t i = 0; i < failing; ++i) EXPECT_EQ(b.result(i).result, 0u) << i;
  EXPECT_EQ(b.result(failing).result, c.rc);
  // The marker set by Batch::add is still there, which shows that the batch stopped at the failure
  // and did not go on to "after".
  EXPECT_EQ(b.result(failing + 1).result, Batch::kUntouched);
  EXPECT_EQ(store.tree(), tree);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(committed(), lsn);
  // Nothing the batch made is left in the cache either.
  for (const char *name : {"SYSTEM.new1", "SYSTEM.new2", "SYSTEM.p.moved", "SYSTEM.after"}) {
    KeyRef k(store, name);
    EXPECT_EQ(k.rc, u32(PROPR_ERR_KEY_NOT_FOUND)) << name;
  }
  // The subkey must answer under its old name again, so the rollback has to reach below the moved
  // key.
  KeyRef z(store, "SYSTEM.z.c");
  EXPECT_EQ(z.rc, 0u);
}

// A handle that names x but carries the page of p, for steps that must notice the mismatch. The
// descriptor is copied first, so x_ itself keeps its right page. Both objects are static because
// the batch stores only the pointer and reads it later, in run(); each call overwrites the same
// pair.
prop_key *forged(BatchTest &t) {
  static prop_key k;
  static propr_keydesc d;
  k = *t.x_;
  d = *t.x_->keydesc;
  d.child_addr = t.p_->keydesc->child_addr;
  k.keydesc = &d;
  return &k;
}

const FailCase kFailures[] = {
    {"DeleteValueOfDeletedKey", PROPR_ERR_KEY_NOT_FOUND,
     [](BatchTest &t, Batch &b) { b.add(PROPR_BATCH_DELETE_VALUE, t.gone_); }},
    {"DeleteRecursiveThroughWrongPage", PROPR_ERR_BAD_KEYHANDLE,
     [](BatchTest &t, Batch &b) { b.add(PROPR_BATCH_DELETE_KEY_RECURSIVE, forged(t)); }},
    {"DeleteKeyWithSubkeys", PROPR_ERR_KEY_NOT_EMPTY,
     [](BatchTest &t, Batch &b) { b.add(PROPR_BATCH_DELETE_KEY, t.full_); }},
    {"SetSecurityOfDeletedKey", PROPR_ERR_KEY_NOT_FOUND,
     [](BatchTest &t, Batch &b) { b.add(PROPR_BATCH_SET_SECURITY, t.gone_); }},
    {"SetValueOfDeletedKey", PROPR_ERR_KEY_NOT_FOUND,
     [](BatchTest &t, Batch &b) { b.set_value(t.gone_, pattern(100)); }},
    {"SetValueBeyondTheRecord", PROPR_ERR_BAD_ARG,
     [](BatchTest &t, Batch &b) { b.set_value(t.x_, pattern(10)).size = 4097; }},
    {"CreateWithEmptyComponent", PROPR_ERR_BAD_ARG,
     [](BatchTest &t, Batch &b) { b.add(PROPR_BATCH_CREATE_KEY, t.system_, "a..b"); }},
    {"CreateWithUnterminatedName", PROPR_ERR_BAD_ARG,
     [](BatchTest &t, Batch &b) {
       // add() always terminates the name, so the whole array is overwritten afterwards to leave
       // no zero byte in it.
       prop_batch_op &op = b.add(PROPR_BATCH_CREATE_KEY, t.system_);
       std::memset(op.name, 'n', sizeof op.name);
     }},
    {"CreateAndSetBelowWrongPage", PROPR_ERR_BAD_KEYHANDLE,
     [](BatchTest &t, Batch &b) { b.add(PROPR_BATCH_CREATE_N_SET, forged(t), "c").size = 0; }},
    {"MoveToDottedName", PROPR_ERR_BAD_ARG,
     [](BatchTest &t, Batch &b) { b.move(t.x_, t.p_, "a.b"); }},
    {"UnsupportedCode", PROPR_ERR_BAD_ARG, [](BatchTest &t, Batch &b) { b.add(9, t.x_); }},
};

// The case name becomes part of the test name, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Steps, BatchFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailCase> &i) { return i.param.name; });

TEST_F(BatchTest, AllStepsTakeEffectInOneCommit) {
  const u32 lsn = committed();
  Batch b(store);
  good_steps(b);
  ASSERT_EQ(b.run(), 0u);
  // Seven steps, yet the number grows by one: the steps share a single commit.
  EXPECT_EQ(committed(), lsn + 1);
  EXPECT_STREQ(b.result(0).name, "SYSTEM.new1.deep");
  EXPECT_EQ(b.result(0).disposition, u32(PROPR_KEY_CREATED));
  EXPECT_STREQ(b.result(1).name, "SYSTEM.new2");
  EXPECT_EQ(get(x_), pattern(4096, 3));
  sec_attr sec{};
  ASSERT_EQ(prop_get_security(store.ctx, x_, &sec), 0u);
  EXPECT_STREQ(sec.username, "bowner");
  EXPECT_TRUE(get(y_).empty());
  for (const char *name : {"SYSTEM.new1.deep", "SYSTEM.new2", "SYSTEM.p.moved.c"}) {
    KeyRef k(store, name);
    EXPECT_EQ(k.rc, 0u) << name;
  }
  KeyRef old(store, "SYSTEM.z");
  EXPECT_EQ(old.rc, u32(PROPR_ERR_KEY_NOT_FOUND));
  state();
}

// A delete of a key already gone is no failure, first or last.
TEST_F(BatchTest, DeleteOfAMissingKeyIsTolerated) {
  // The first pass deletes plainly as record 0, the second recursively as record 1. Each creates
  // its own key, since the first pass commits b1.
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last" : "first");
    Batch b(store);
    const char *name = last ? "b2" : "b1";
    if (!last) b.add(PROPR_BATCH_DELETE_KEY, gone_);
    b.add(PROPR_BATCH_CREATE_KEY, system_, name);
    if (last) b.add(PROPR_BATCH_DELETE_KEY_RECURSIVE, gone_);
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(b.result(last ? 1 : 0).result, u32(PROPR_ERR_KEY_NOT_FOUND));
    KeyRef k(store, (std::string("SYSTEM.") + name).c_str());
    EXPECT_EQ(k.rc, 0u);
  }
  state();
}

// A delete whose key check cannot ask the cache (its lock or the element's
// mutex fails at any one call of the batch) is a failure, not a key already
// gone: the batch never commits its other steps around a key still there.
TEST_F(BatchTest, CacheFailureInADeleteUndoesTheBatch) {
  for (const char *call : {"SltsPrRead", "sltsmxg"}) {
    bool delete_failed = false;
    for (unsigned n = 1;; ++n) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      ASSERT_LT(n, 200u) << "the batch never stops meeting the fault";
      // A pass that commits deletes its key, so every pass makes a new one, named after the call
      // and n.
      const std::string name = std::string("a") + call + std::to_string(n);
      prop_key *a = make(name.c_str());
      const std::string tree = store.tree();
      const std::vector<u8> value = pattern(100, n);
      Batch b(store);
      b.add(PROPR_BATCH_DELETE_KEY, a);
      b.set_value(x_, value);
      // Making the key and reading the tree may already have used these calls. Counting from here
      // makes n relative to the batch: with base 40 and n 3, call 43 fails.
      const unsigned base = krg_fault_count(call);
      krg_fault_add(call, base + n, KRG_FAULT_FAIL, 0, nullptr);
      const u32 rc = b.run();
      // Read before the reset below, while the counter still includes this batch.
      const bool reached = krg_fault_count(call) >= base + n;
      krg_fault_reset();
      const u32 del = b.result(0).result;
      EXPECT_NE(del, u32(PROPR_ERR_KEY_NOT_FOUND)) << "a live key taken for gone";
      if (del == PROPR_ERR_STORAGE) delete_failed = true;
      // Success is allowed even when the fault was met, but then both steps must have taken
      // effect; after any other answer neither may have.
      if (rc == 0) {
        EXPECT_EQ(KeyRef(store, ("SYSTEM." + name).c_str()).rc, u32(PROPR_ERR_KEY_NOT_FOUND));
        EXPECT_EQ(get(x_), value);
      } else {
        EXPECT_EQ(store.tree(), tree);
      }
      // The batch made fewer than n calls, so every call it makes has had its turn to fail.
      if (!reached) break;
    }
    // Without this the sweep could pass even if no fault ever struck the delete.
    EXPECT_TRUE(delete_failed) << "no failing " << call << " reached the delete's key check";
  }
  state();
}

TEST_F(BatchTest, EmptyBatchCommitsOneOperation) {
  const StoreState before = state();
  u32 lsn = committed();
  // With no records, a count of 0 and a count of 3 behave alike: each run succeeds and raises the
  // commit number by one.
  for (int count : {0, 3}) {
    Batch b(store);
    EXPECT_EQ(b.run(count), 0u);
    EXPECT_EQ(committed(), ++lsn);
  }
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(prop_batch_execute(store.ctx, nullptr, 0), u32(PROPR_ERR_NULL_ARG));
}

TEST_F(BatchTest, RunsNoMoreStepsThanCountOrRecords) {
  {
    Batch b(store);
    b.add(PROPR_BATCH_CREATE_KEY, system_, "c1");
    b.add(PROPR_BATCH_CREATE_KEY, system_, "c2");
    ASSERT_EQ(b.run(1), 0u);
    EXPECT_EQ(b.result(1).result, Batch::kUntouched);
  }
  {
    // Here the count is 2 but only one result record is linked, so the shorter result list ends
    // the batch after c3.
    Batch b(store);
    b.add(PROPR_BATCH_CREATE_KEY, system_, "c3");
    b.add(PROPR_BATCH_CREATE_KEY, system_, "c4");
    ASSERT_EQ(b.run(-1, 1), 0u);
  }
  for (const char *name : {"SYSTEM.c1", "SYSTEM.c3"}) EXPECT_EQ(KeyRef(store, name).rc, 0u);
  for (const char *name : {"SYSTEM.c2", "SYSTEM.c4"})
    EXPECT_EQ(KeyRef(store, name).rc, u32(PROPR_ERR_KEY_NOT_FOUND));
}

// Pages a step releases stay taken until the commit, so a later step of the
// same batch cannot overwrite what a rollback would have to bring back.
TEST_F(BatchTest, PageReleasedInTheBatchIsNotReusedInIt) {
  // Read before the batch, because the delete takes these pages away from y_.
  const std::vector<u32> released = direct(y_);
  Batch b(store);
  b.add(PROPR_BATCH_DELETE_VALUE, y_);
  b.set_value(x_, pattern(4096, 5));
  b.add(PROPR_BATCH_CREATE_N_SET, system_, "w").size = 4096;
  ASSERT_EQ(b.run(), 0u);
  std::vector<u32> taken = direct(x_);
  const std::vector<u32> w = direct(b.result(2).key);
  taken.insert(taken.end(), w.begin(), w.end());
  const StoreState st = state();
  for (u32 p : released) {
    // A zero entry stands for no page.
    if (p == 0) continue;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), p), 0) << p;
    // Once the batch has committed, the released pages are free.
    EXPECT_EQ(st.allocated.count(p), 0u) << p;
  }
}

// Two changes of one node in a batch cost one before-image and one commit:
// against a single set-value, the second step adds only its node write.
TEST_F(BatchTest, NodeChangedTwiceIsLoggedOnceAndCommittedOnce) {
  // Shrinks the value from 5000 bytes first, so the measured set and both batch steps each replace
  // 100 bytes with 100.
  ASSERT_EQ(set(x_, pattern(100, 1)), 0u);
  unsigned start = krg_fault_count("WriteFile");
  ASSERT_EQ(set(x_, pattern(100, 4)), 0u);
  const unsigned single = krg_fault_count("WriteFile") - start;
  Batch b(store);
  b.set_value(x_, pattern(100, 2));
  b.set_value(x_, pattern(100, 3));
  start = krg_fault_count("WriteFile");
  ASSERT_EQ(b.run(), 0u);
  // If a single set takes 9 writes, the batch may take 10; two separate sets would take 18.
  EXPECT_EQ(krg_fault_count("WriteFile") - start, single + 1);
  EXPECT_EQ(get(x_), pattern(100, 3));
}

TEST_F(BatchTest, RecoverSwitchUndoesAWholeBatch) {
  const std::string tree = store.tree();
  const StoreState before = state();
  Batch b(store);
  good_steps(b);
  setenv("KRG_RECOVER", "BATCHTRUE", 1);
  const u32 rc = b.run();
  unsetenv("KRG_RECOVER");
  // Unlike a failing step, the switch undoes the batch while run() still answers 0, so only the
  // store shows the rollback.
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(store.tree(), tree);
  EXPECT_TRUE(state() == before);
}

}  // namespace
}  // namespace krgtest
