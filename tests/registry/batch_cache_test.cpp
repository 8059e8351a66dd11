// Batches and the key cache: a batch that is rolled back leaves every key its
// deletes and moves took out reachable through the handles that named it,
// and a committed batch leaves them out.
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "batch_util.h"
#include "support/value_util.h"

namespace krgtest {
namespace {

class BatchCacheTest : public ValueTest {
 public:
  void SetUp() override {
    ValueTest::SetUp();
    k_ = make("k");
    sub_ = make("k.s");
    deep_ = make("k.s.t");
    p_ = make("p");
    make("full.c");
    full_ = open("SYSTEM.full");
  }

  // K and its subkeys answer through their handles, and a fresh open finds
  // each at the page its handle remembers.
  void expect_keys_work(u32 seed) {
    for (prop_key *h : {k_, sub_, deep_}) {
      SCOPED_TRACE(h->key_name);
      const std::vector<u8> v = pattern(300, seed);
      EXPECT_EQ(set(h, v), 0u);
      u32 rc = 1;
      EXPECT_EQ(get(h, nullptr, &rc), v);
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(open_page(store, h->key_name), h->keydesc->child_addr);
    }
  }

  prop_key *k_ = nullptr, *sub_ = nullptr, *deep_ = nullptr, *p_ = nullptr, *full_ = nullptr;
};

// A step of the batch that takes K out of the cache, and where K is after a commit.
struct Removal {
  const char *name;
  std::function<void(BatchCacheTest &, Batch &)> add;
  const char *moved_to;  // nullptr: K is deleted
};

void PrintTo(const Removal &r, std::ostream *os) {
  *os << r.name;
}

class BatchCacheRemoval : public BatchCacheTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(BatchCacheRemoval, RollbackLeavesTheKeyReachableAndCommitRemovesIt) {
  const Removal &r = GetParam();
  // Failing steps of both kinds: one the batch refuses, one its handler
  // rolls back itself; and a batch the recover switch undoes.
  const struct {
    const char *what;
    u32 rc;
    std::function<void(BatchCacheTest &, Batch &)> add;
    bool recover_switch;
  } ends[] = {
      {"unsupported step", PROPR_ERR_BAD_ARG, [](BatchCacheTest &t, Batch &b) { b.add(9, t.p_); },
       false},
      {"delete of a key with subkeys", PROPR_ERR_KEY_NOT_EMPTY,
       [](BatchCacheTest &t, Batch &b) { b.add(PROPR_BATCH_DELETE_KEY, t.full_); }, false},
      {"recover switch", 0, [](BatchCacheTest &, Batch &) {}, true},
  };
  u32 seed = 1;
  for (const auto &end : ends) {
    SCOPED_TRACE(end.what);
    {
      Batch b(store);
      r.add(*this, b);
      end.add(*this, b);
      if (end.recover_switch) setenv("KRG_RECOVER", "BATCHTRUE", 1);
      const u32 rc = b.run();
      unsetenv("KRG_RECOVER");
      EXPECT_EQ(rc, end.rc);
      EXPECT_EQ(b.result(0).result, 0u);
    }
    // Before anything opens K again.
    expect_keys_work(seed++);
    if (r.moved_to != nullptr) {
      EXPECT_EQ(KeyRef(store, r.moved_to).rc, u32(PROPR_ERR_KEY_NOT_FOUND));
    }
  }

  Batch b(store);
  r.add(*this, b);
  ASSERT_EQ(b.run(), 0u);
  for (prop_key *h : {k_, sub_, deep_}) {
    EXPECT_EQ(set(h, pattern(10)), u32(PROPR_ERR_KEY_NOT_FOUND)) << h->key_name;
    EXPECT_EQ(KeyRef(store, h->key_name).rc, u32(PROPR_ERR_KEY_NOT_FOUND)) << h->key_name;
  }
  if (r.moved_to != nullptr) {
    KeyRef moved(store, (std::string(r.moved_to) + ".s.t").c_str());
    EXPECT_EQ(moved.rc, 0u);
  }
  state();
}

const Removal kRemovals[] = {
    {"DeleteRecursive",
     [](BatchCacheTest &t, Batch &b) { b.add(PROPR_BATCH_DELETE_KEY_RECURSIVE, t.k_); }, nullptr},
    {"DeleteSubkeysThenKey",
     [](BatchCacheTest &t, Batch &b) {
       for (prop_key *h : {t.deep_, t.sub_, t.k_}) b.add(PROPR_BATCH_DELETE_KEY, h);
     },
     nullptr},
    {"Move", [](BatchCacheTest &t, Batch &b) { b.move(t.k_, t.p_, "new"); }, "SYSTEM.p.new"},
};

INSTANTIATE_TEST_SUITE_P(Steps, BatchCacheRemoval, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<Removal> &i) { return i.param.name; });

// A create in a batch finds SYSTEM.p.m.s (K's subkey, moved there by an
// earlier step) in the store and returns a handle to its page; a later step
// moves SYSTEM.p away.  After the rollback that page is K's subkey's again:
// the handle must be refused, never write there.
TEST_F(BatchCacheTest, HandleToAKeyOnlyTheBatchMadeNeverReachesAnotherKeysPage) {
  const std::vector<u8> value = pattern(200, 7);
  ASSERT_EQ(set(sub_, value), 0u);
  prop_key *other = make("other");
  {
    Batch b(store);
    b.move(k_, p_, "m");
    b.add(PROPR_BATCH_CREATE_KEY, p_, "m.s");
    b.move(p_, other, "q");
    b.add(9, other);
    ASSERT_EQ(b.run(), u32(PROPR_ERR_BAD_ARG));
    prop_key *made = b.result(1).key;
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(b.result(1).disposition, u32(PROPR_KEY_EXISTED));
    ASSERT_EQ(made->keydesc->child_addr, sub_->keydesc->child_addr);
    EXPECT_EQ(set(made, pattern(50, 9)), u32(PROPR_ERR_KEY_NOT_FOUND));
  }
  EXPECT_EQ(get(sub_), value);
  expect_keys_work(3);
  EXPECT_EQ(KeyRef(store, "SYSTEM.p.m.s").rc, u32(PROPR_ERR_KEY_NOT_FOUND));
  state();
}

// With three locations, each write of a batch that deletes K fails in turn on
// two of them.  Failing the boot block there leaves the deletion committed on
// the third while the batch reports a failure and rolls back: K is gone for
// good and must not come back to the cache.  Whatever the batch answers, K's
// handle reads K only while K's parent lists it.
TEST(BatchCacheCommit, KeyComesBackOnlyWhereTheStoreHasIt) {
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE("write #" + std::to_string(n) + " on two locations");
    ASSERT_LT(n, 200u) << "the batch never stops meeting the fault";
    RegStore s(3);
    s.fresh();
    KeyRef sys(s, "SYSTEM");
    prop_key *k = nullptr;
    u32 disp = 0;
    ASSERT_EQ(prop_create_key(s.ctx, sys.key, "k", s.sec, &k, &disp), 0u);
    const std::vector<u8> value = pattern(100);
    ASSERT_EQ(prop_set_value(s.ctx, k, BYTESTREAM, value.data(), u32(value.size())), 0u);
    krg_fault_reset();
    for (u32 slot : {1u, 2u})
      krg_fault_add("WriteFile", n, KRG_FAULT_FAIL, 0, s.paths[slot].c_str());
    u32 rc = 0;
    {
      Batch b(s);
      b.add(PROPR_BATCH_DELETE_KEY, k);
      rc = b.run();
    }
    krg_fault_reset();
    const std::vector<std::string> subs = s.children("SYSTEM");
    if (std::find(subs.begin(), subs.end(), "k") == subs.end()) {
      std::vector<u8> buf(value.size());
      u32 type = 0, size = u32(buf.size());
      EXPECT_NE(prop_get_value(s.ctx, k, &type, buf.data(), &size, 0), 0u);
      EXPECT_EQ(KeyRef(s, "SYSTEM.k").rc, u32(PROPR_ERR_KEY_NOT_FOUND));
    }
    prop_close(s.ctx, k);
    if (rc == 0) break;  // past the batch's last write
  }
}

}  // namespace
}  // namespace krgtest
