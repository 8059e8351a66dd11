// A batch record whose handle an earlier record of the same batch made stale:
// the key was deleted and its name made again, so the name now belongs to
// another key at another page.  The record must never reach that key.
#include "batch_util.h"
#include "support/value_util.h"

namespace krgtest {
namespace {

class BatchStaleHandle : public ValueTest {
 public:
  void SetUp() override {
    ValueTest::SetUp();
    k_ = make("k");
    ASSERT_EQ(set(k_, kValue), 0u);
  }

  const std::vector<u8> kValue = pattern(300, 5);
  prop_key *k_ = nullptr;
};

// The name made again as the last key of a create is cached at the new page:
// the record through the old handle is refused with 7 and the whole batch,
// delete and create included, is undone.
TEST_F(BatchStaleHandle, RecordOnTheRemadeKeyUndoesTheBatch) {
  const struct {
    const char *what;
    void (*add)(Batch &, prop_key *k);
  } records[] = {
      {"set value", [](Batch &b, prop_key *k) { b.set_value(k, pattern(40, 9)); }},
      {"delete value", [](Batch &b, prop_key *k) { b.add(PROPR_BATCH_DELETE_VALUE, k); }},
      {"set security",
       [](Batch &b, prop_key *k) {
         b.add(PROPR_BATCH_SET_SECURITY, k).security = make_sec(7, 6, 5, "bob", "ops");
       }},
      {"delete", [](Batch &b, prop_key *k) { b.add(PROPR_BATCH_DELETE_KEY, k); }},
      {"create below", [](Batch &b, prop_key *k) { b.add(PROPR_BATCH_CREATE_KEY, k, "under"); }},
  };
  for (const auto &r : records) {
    SCOPED_TRACE(r.what);
    const std::string tree = store.tree();
    const StoreState before = state();
    const u32 lsn = committed();
    KeyRef k(store, "SYSTEM.k");
    ASSERT_EQ(k.rc, 0u);
    {
      Batch b(store);
      b.add(PROPR_BATCH_DELETE_KEY_RECURSIVE, k.key);
      b.add(PROPR_BATCH_CREATE_KEY, system_, "k");
      r.add(b, k.key);
      EXPECT_EQ(b.run(), u32(PROPR_ERR_BAD_KEYHANDLE));
      EXPECT_EQ(b.result(0).result, 0u);
      EXPECT_EQ(b.result(1).result, 0u);
      EXPECT_EQ(b.result(2).result, u32(PROPR_ERR_BAD_KEYHANDLE));
    }
    EXPECT_EQ(store.tree(), tree);
    EXPECT_TRUE(state() == before);
    EXPECT_EQ(committed(), lsn);
    KeyRef again(store, "SYSTEM.k");
    ASSERT_EQ(again.rc, 0u);
    EXPECT_EQ(again.key->keydesc->child_addr, k_->keydesc->child_addr);
    EXPECT_EQ(get(again.key), kValue);
  }
}

// Made again only as the parent of the created key, the name is cached
// without a page: a delete through the old handle finds no key of its own
// (4, which the batch passes over) and leaves the new keys alone.
TEST_F(BatchStaleHandle, DeleteOfTheRemadeParentKeepsTheNewKeys) {
  Batch b(store);
  b.add(PROPR_BATCH_DELETE_KEY_RECURSIVE, k_);
  b.add(PROPR_BATCH_CREATE_KEY, system_, "k.s");
  b.add(PROPR_BATCH_DELETE_KEY_RECURSIVE, k_);
  ASSERT_EQ(b.run(), 0u);
  EXPECT_EQ(b.result(2).result, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(store.children("SYSTEM.k"), std::vector<std::string>{"s"});
  KeyRef k(store, "SYSTEM.k");
  ASSERT_EQ(k.rc, 0u);
  EXPECT_NE(k.key->keydesc->child_addr, k_->keydesc->child_addr);
  state();
}

// A delete whose key is cached but whose entry is gone from its parent's
// directory (a damaged tree) answers 4 after it has undone the batch: the
// batch stops there, as for any failure, instead of running on without a log.
TEST_F(BatchStaleHandle, DeleteThatUndidTheBatchStopsIt) {
  prop_key *other = make("other");
  ASSERT_EQ(proprutdkce(handle(), k_->keydesc, 0), 0u);
  Batch b(store);
  b.add(PROPR_BATCH_CREATE_KEY, system_, "made");
  b.add(PROPR_BATCH_DELETE_KEY, k_);
  b.set_value(other, pattern(40, 2));
  b.result(2).result = 12345;
  EXPECT_EQ(b.run(), u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(b.result(1).result, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(b.result(2).result, 12345u);  // never run
  EXPECT_EQ(KeyRef(store, "SYSTEM.made").rc, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_TRUE(get(other).empty());
}

}  // namespace
}  // namespace krgtest
