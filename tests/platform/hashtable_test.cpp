/*
 * Exercises a string-keyed hash table through its create, insert, search, remove, iterate and
 * destroy calls. A fixture builds an eight-slot table whose storage comes from a tracked heap, and
 * the slot function crowds most keys into slot 0 so that collisions are the normal case. Each test
 * fills the table, checks results by sign or by named code, then destroys the table itself. The
 * heap's live-block count is read before the fixture goes away, because that is what shows whether
 * the table gave its storage back.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/node_root.h"

namespace {

// Counts the table's own storage and the slot choices it asks for.
struct Tracking {
  lmmctx *mem = lmm_ctx_create();
  std::map<std::string, std::string> destroyed;  // key -> element text
  ~Tracking() { lmm_ctx_destroy(mem); }
};

// Gives zeroed memory under the tag "LHT", the same tag the failure test uses to aim its injected
// fault at the table's allocations.
void *track_alloc(void *cb, size_t size) {
  auto *t = static_cast<Tracking *>(cb);
  return lmmcalloc(t->mem, lmmtophp(t->mem), 1, size, 0, "LHT");
}
void track_free(void *cb, void *p) {
  auto *t = static_cast<Tracking *>(cb);
  lmmfree(t->mem, lmmtophp(t->mem), p, 0);
}

// The slot function receives no context pointer, so its record has to be global. It is a multiset
// so that repeated calls for one key can be counted.
std::multiset<std::string> slot_calls;
// Everything in one slot but "z*" keys: chains and the slot choice both matter.
u32 first_letter_slot(const char *key, u32 nslots) {
  slot_calls.insert(key);
  return key[0] == 'z' ? nslots - 1 : 0;
}
// Valid slots run from 0 to nslots - 1, so this is one past the end: 4 for a table of 4.
u32 bad_slot(const char *, u32 nslots) {
  return nslots;
}

// Copies both texts, so the record stays readable after the table has freed its keys. The element
// must be NUL-terminated text, not null.
void record_destroy(void *cb, const char *key, void *element) {
  static_cast<Tracking *>(cb)->destroyed[key] = static_cast<const char *>(element);
}

class Hashtable : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The global record outlives a fixture; without this, calls from an earlier test would be
    // added to the counts.
    slot_calls.clear();
    table_ = LhtStrCreate(first_letter_slot, track_.mem, 8, 0, 0, 0, 0, track_alloc, track_free,
                          &track_);
    ASSERT_NE(table_, nullptr);
  }
  Tracking track_;
  LhtStr *table_ = nullptr;
};

TEST_F(Hashtable, InsertSearchRemoveFollowTheResultConventions) {
  char one[] = "one", two[] = "two", zed[] = "zed";
  // Reassigning this string before the searches means a table that only kept the pointer would no
  // longer find "a".
  std::string key = "a";  // the table keeps its own copy of the key
  EXPECT_GT(LhtStrInsert(table_, key.c_str(), one), 0);
  key = "b";
  EXPECT_GT(LhtStrInsert(table_, key.c_str(), two), 0);
  EXPECT_GT(LhtStrInsert(table_, "zz", zed), 0);
  EXPECT_LT(LhtStrInsert(table_, "a", two), 0) << "keys are unique";
  // One call per insert, the refused duplicate included. This is checked before any search, since
  // a search may ask for a slot too.
  EXPECT_EQ(slot_calls.count("a"), 2u);
  EXPECT_EQ(slot_calls.count("zz"), 1u);

  void *got = nullptr;
  EXPECT_GE(LhtStrSearch(table_, "a", &got), 0);
  // Comparing pointers also shows that the refused insert did not replace the first element.
  EXPECT_EQ(got, one);
  EXPECT_GE(LhtStrSearch(table_, "zz", &got), 0);
  EXPECT_EQ(got, zed);
  // "c" maps to slot 0 beside "a" and "b", so the miss has to come from comparing keys, not from
  // finding an empty slot.
  EXPECT_EQ(LhtStrSearch(table_, "c", &got), LHT_NOT_FOUND);
  EXPECT_EQ(LhtStrSearch(table_, nullptr, &got), LHT_BAD_ARG);
  EXPECT_EQ(LhtStrSearch(nullptr, "a", &got), LHT_BAD_ARG);

  EXPECT_GT(LhtStrRemove(table_, "a", &got), 0);
  EXPECT_EQ(got, one);
  EXPECT_EQ(LhtStrRemove(table_, "a", &got), LHT_NOT_FOUND);
  EXPECT_GE(LhtStrSearch(table_, "b", &got), 0) << "the rest of the chain survives";
  EXPECT_EQ(got, two);

  size_t live = lmm_live_blocks(track_.mem);
  EXPECT_GT(live, 0u) << "storage comes from the callbacks";
  EXPECT_GT(LhtStrDestroy(table_, record_destroy, &track_), 0);
  EXPECT_EQ(track_.destroyed, (std::map<std::string, std::string>{{"b", "two"}, {"zz", "zed"}}));
  EXPECT_EQ(lmm_live_blocks(track_.mem), 0u) << "everything is given back";
}

TEST_F(Hashtable, IterationYieldsEveryEntryOnce) {
  const char *keys[] = {"a", "b", "c", "za", "zb"};
  // Each key serves as its own element, so the loop can check that pairs stay together. Three keys
  // land in slot 0 and two in slot 7, with empty slots between to be crossed.
  for (const char *k : keys) ASSERT_GT(LhtStrInsert(table_, k, const_cast<char *>(k)), 0);
  LhtStrIter *it = LhtStrBeginIter(table_);
  ASSERT_NE(it, nullptr);
  std::multiset<std::string> seen;
  const char *k;
  void *e;
  while (LhtStrYield(it, &k, &e) > 0) {
    EXPECT_STREQ(k, static_cast<const char *>(e));
    seen.insert(k);
  }
  // Asking again after the end must still give no entry.
  EXPECT_LE(LhtStrYield(it, &k, &e), 0);
  LhtStrEndIter(it);
  EXPECT_EQ(seen, (std::multiset<std::string>(std::begin(keys), std::end(keys))));
  EXPECT_GT(LhtStrDestroy(table_, nullptr, nullptr), 0);
  EXPECT_EQ(lmm_live_blocks(track_.mem), 0u);
}

TEST_F(Hashtable, RefusesBadSlotsAndFailedAllocations) {
  LhtStr *bad = LhtStrCreate(bad_slot, track_.mem, 4, 0, 0, 0, 0, track_alloc, track_free, &track_);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(LhtStrInsert(bad, "a", nullptr), LHT_BAD_ARG) << "a slot outside the table is refused";
  EXPECT_GT(LhtStrDestroy(bad, nullptr, nullptr), 0);
  EXPECT_EQ(
      LhtStrCreate(first_letter_slot, track_.mem, 0, 0, 0, 0, 0, track_alloc, track_free, &track_),
      nullptr);

  size_t before = lmm_live_blocks(track_.mem);
  // This one fault has to hit both the insert and the create below.
  krg_fault_add("lmmcalloc", 0, KRG_FAULT_FAIL, 0, "LHT");
  EXPECT_LT(LhtStrInsert(table_, "a", nullptr), 0);
  EXPECT_EQ(
      LhtStrCreate(first_letter_slot, track_.mem, 4, 0, 0, 0, 0, track_alloc, track_free, &track_),
      nullptr);
  // The baseline already holds the fixture's table, so equality means neither failure left a
  // partial allocation behind.
  EXPECT_EQ(lmm_live_blocks(track_.mem), before);
  krg_fault_reset();
  EXPECT_GT(LhtStrDestroy(table_, nullptr, nullptr), 0);
}

// Thousands of keys in one slot: the slot grows inside, and nothing gets lost on the way.
TEST_F(Hashtable, OneSlotHoldingManyKeysFindsRemovesAndIteratesThemAll) {
  std::map<std::string, std::string> live;  // key -> element text, kept alive for the table
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("k" + std::to_string(i));
  for (int i = 0; i < 50; ++i) names.push_back("z" + std::to_string(i));
  for (const std::string &k : names) {
    // The table is given a pointer into this string; std::map nodes do not move as more keys are
    // added, so it stays valid.
    live[k] = "e" + k;
    ASSERT_GT(LhtStrInsert(table_, k.c_str(), live[k].data()), 0) << k;
  }
  EXPECT_LT(LhtStrInsert(table_, "k1234", nullptr), 0) << "keys stay unique in a grown slot";

  // Checks both directions: every wanted key is found with its element, and iteration yields those
  // keys once each and no others. A failed ASSERT leaves only this lambda, not the test.
  auto expect_exactly = [&](const std::map<std::string, std::string> &want) {
    void *got = nullptr;
    for (const auto &[k, e] : want) {
      ASSERT_GE(LhtStrSearch(table_, k.c_str(), &got), 0) << k;
      EXPECT_EQ(static_cast<const char *>(got), e);
    }
    std::multiset<std::string> seen;
    LhtStrIter *it = LhtStrBeginIter(table_);
    ASSERT_NE(it, nullptr);
    const char *key;
    void *elem;
    while (LhtStrYield(it, &key, &elem) > 0) {
      seen.insert(key);
      EXPECT_EQ(static_cast<const char *>(elem), want.at(key));
    }
    LhtStrEndIter(it);
    std::multiset<std::string> keys;
    for (const auto &kv : want) keys.insert(kv.first);
    EXPECT_EQ(seen, keys);
  };
  expect_exactly(live);

  // Remove every other key, then put some back: the chains and the counts must stay right.
  for (size_t i = 0; i < names.size(); i += 2) {
    // Even positions go: 1525 of the 3050 names are removed and 1525 stay.
    void *got = nullptr;
    ASSERT_GT(LhtStrRemove(table_, names[i].c_str(), &got), 0) << names[i];
    EXPECT_EQ(static_cast<const char *>(got), live[names[i]]);
    EXPECT_EQ(LhtStrSearch(table_, names[i].c_str(), &got), LHT_NOT_FOUND) << names[i];
  }
  std::map<std::string, std::string> kept;
  for (size_t i = 1; i < names.size(); i += 2) kept[names[i]] = live[names[i]];
  // Puts back the even positions below 200, which is 100 names, so 1625 entries are expected
  // afterwards.
  for (size_t i = 0; i < 200; i += 2) {
    kept[names[i]] = live[names[i]];
    ASSERT_GT(LhtStrInsert(table_, names[i].c_str(), live[names[i]].data()), 0);
  }
  expect_exactly(kept);

  EXPECT_GT(LhtStrDestroy(table_, record_destroy, &track_), 0);
  EXPECT_EQ(track_.destroyed, kept) << "each remaining entry destroyed once";
  EXPECT_EQ(lmm_live_blocks(track_.mem), 0u);
}

}  // namespace
