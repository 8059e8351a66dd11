// Key cache: hash keys, tables, child lists, transient entries, failure paths and concurrency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hooks.h"
#include "store/store.h"

namespace {

constexpr u32 kBatch = PROPR_FLAG_IN_BATCH;

// Two depth-1 parents, and two depth-2 parents, whose paths hash to the same tail.
constexpr const char *kCollideA = "P16961";
constexpr const char *kCollideB = "R1990";
constexpr const char *kInner = "e.B109803";  // its child's name ...
constexpr const char *kOuter = "q2798.e";    // ... is a substring of this one's child

void UseOwnNodeRoot() {
  static std::string root;
  if (root.empty()) {
    root = testing::TempDir() + "keycache-" + std::to_string(getpid());
    krg_set_node_root(root.c_str());
  }
}

// One cache with its own memory and services contexts; checks for leaks at the end.
class Cache {
 public:
  Cache() {
    UseOwnNodeRoot();
    mc_ = lmm_ctx_create();
    sctx_ = sltsini();
    EXPECT_EQ(proprch_init(&c_, mc_, sctx_, nullptr), 0u);
  }
  ~Cache() {
    krg_fault_reset();
    if (c_) proprch_terminate(c_);
    EXPECT_EQ(lmm_live_blocks(mc_), 0u) << "cache memory leaked";
    sltster(static_cast<sltsctx *>(sctx_));
    lmm_ctx_destroy(mc_);
  }
  proprch_ctx *operator->() const { return c_; }
  operator proprch_ctx *() const { return c_; }
  lmmctx *mc() const { return mc_; }

 private:
  lmmctx *mc_ = nullptr;
  void *sctx_ = nullptr;
  proprch_ctx *c_ = nullptr;
};

std::string HashKey(proprch_ctx *c, const std::string &name) {
  char hk[PROPRCH_HASHKEY_SIZE];
  EXPECT_EQ(proprch_hash_get_hashkey(c, name.c_str(), hk), 0u) << name;
  return hk;
}

hashelement *Elem(proprch_ctx *c, const std::string &name) {
  hashelement *e = nullptr;
  return proprch_keycached(c, name.c_str(), &e, 0) == 0 ? e : nullptr;
}

bool Cached(proprch_ctx *c, const std::string &name) {
  return Elem(c, name) != nullptr;
}

std::vector<hashelement *> ElementsOf(const hashtable &t) {
  std::vector<hashelement *> out;
  if (!t.hashtable) return out;
  LhtStrIter *it = LhtStrBeginIter(t.hashtable);
  const char *key;
  void *elem;
  while (LhtStrYield(it, &key, &elem) > 0) out.push_back(static_cast<hashelement *>(elem));
  LhtStrEndIter(it);
  return out;
}

std::set<std::string> AllKeys(proprch_ctx *c) {
  std::set<std::string> keys;
  for (u32 d = 0; d < c->proprch_ctx_hashtable_num; d++)
    for (hashelement *e : ElementsOf(c->proprch_ctx_hashtable_array[d])) keys.insert(e->keyname);
  return keys;
}

// The cache's invariants: every element is filed under its own hash key at its depth, its
// parent is cached and lists it exactly once at parent_index, and every list entry names a
// live child.
void ExpectConsistent(proprch_ctx *c) {
  for (u32 d = 1; d <= c->proprch_ctx_hashtable_num; d++) {
    const hashtable &t = c->proprch_ctx_hashtable_array[d - 1];
    std::vector<hashelement *> elems = ElementsOf(t);
    EXPECT_EQ(elems.size(), t.hashkey_num) << "depth " << d;
    for (hashelement *e : elems) {
      std::string name = e->keyname;
      EXPECT_EQ(e->depth, d) << name;
      EXPECT_EQ(HashKey(c, name), e->hashkey);
      EXPECT_EQ(Elem(c, name), e) << name;
      u32 used = 0, lowest_free = e->cached_max_subkey;
      for (u32 i = 0; i < e->cached_max_subkey; i++) {
        const char *s = e->cached_subkey_list[i];
        if (!s) {
          lowest_free = std::min(lowest_free, i);
          continue;
        }
        used++;
        hashelement *child = nullptr;
        ASSERT_LT(d, c->proprch_ctx_hashtable_num) << name << " lists " << s;
        ASSERT_EQ(proprch_hash_read(c, &c->proprch_ctx_hashtable_array[d], s, &child), 0u)
            << name << " lists a key that is gone: " << s;
        std::string cn = child->keyname;
        EXPECT_EQ(cn.rfind(name + ".", 0), 0u) << name << " lists another key's " << cn;
      }
      EXPECT_EQ(used, e->cached_num_subkey) << name;
      EXPECT_EQ(lowest_free, e->cached_first_free_subkey) << name;
      if (d == 1) continue;
      std::string parent_name = name.substr(0, name.rfind('.'));
      hashelement *p = Elem(c, parent_name);
      ASSERT_NE(p, nullptr) << name << " cached without its parent";
      int times = 0;
      for (u32 i = 0; i < p->cached_max_subkey; i++)
        if (p->cached_subkey_list[i] && std::strcmp(p->cached_subkey_list[i], e->hashkey) == 0)
          times++;
      EXPECT_EQ(times, 1) << parent_name << " lists " << name;
      ASSERT_LT(e->parent_index, p->cached_max_subkey) << name;
      EXPECT_STREQ(p->cached_subkey_list[e->parent_index], e->hashkey) << name;
    }
  }
}

u32 Addr(proprch_ctx *c, const std::string &name, u32 *page = nullptr) {
  u32 p = 0;
  u32 rc = proprch_get_addr(c, name.c_str(), &p, 0, 0);
  if (page) *page = p;
  return rc;
}

// ---- Hash keys and slots ------------------------------------------------------------------

TEST(KeyCacheHash, HashKeysAndSlotsMatchGoldenValues) {
  Cache c;
  struct Case {
    const char *name, *hashkey;
    u32 size, slot;
  } cases[] = {
      {"SYSTEM", "SYSTEM_@@1468800997", 5, 2},  // depth 1: the one-blank prefix
      {"DATABASE", "DATABASE_@@1468800997", 5, 2},
      {"SYSTEM.one", "one_@@1466215387", 40, 12},
      {"SYSTEM.one.two", "two_@@872601794", 80, 58},
      {"DATABASE.NODENAMES.node1.x", "x_@@957979385", 400, 380},  // two whole 12-byte blocks
      {"a.b.c.d.e", "e_@@798069452", 40, 1},
      {"abcdefghijklmnopqrstuvwxyz0123.k", "k_@@196578646", 40, 18},  // blocks and a tail
  };
  for (const Case &k : cases) {
    EXPECT_EQ(HashKey(c, k.name), k.hashkey) << k.name;
    EXPECT_EQ(proprch_hash_func(k.hashkey, k.size), k.slot) << k.hashkey;
  }
  EXPECT_EQ(HashKey(c, std::string(kCollideA) + ".leaf"),
            HashKey(c, std::string(kCollideB) + ".leaf"));
  EXPECT_EQ(HashKey(c, std::string(kInner) + ".z"), HashKey(c, std::string(kOuter) + ".z"));
}

TEST(KeyCacheHash, RefusesNamesBeyondTheWorkingBuffers) {
  Cache c;
  char hk[PROPRCH_HASHKEY_SIZE];
  std::string c255(255, 'k'), c256(256, 'k');
  EXPECT_EQ(proprch_hash_get_hashkey(c, ("A." + c255).c_str(), hk), 0u);
  EXPECT_EQ(std::strlen(hk), 255 + std::strlen("_@@") + std::strlen(std::strchr(hk, '@') + 2));
  struct Case {
    std::string name;
  } refused[] = {
      {c256},
      {"A." + c256},
      {c256 + ".A"},
      {std::string(1024, 'a')},
      {std::string(600, 'a') + "." + std::string(200, 'b') + "." + std::string(250, 'c')}};
  for (const Case &k : refused) {
    EXPECT_EQ(proprch_hash_get_hashkey(c, k.name.c_str(), hk), 141u) << k.name.size();
    EXPECT_EQ(proprch_insert(c, k.name.c_str(), 0), 141u);
    EXPECT_EQ(proprch_keycached(c, k.name.c_str(), nullptr, 0), 141u);
  }
  EXPECT_EQ(proprch_hash_get_hashkey(c, "A", nullptr), 12u);
  EXPECT_TRUE(AllKeys(c).empty());
}

TEST(KeyCacheHash, TableSizesByDepth) {
  Cache c;
  struct Case {
    u32 depth, size, lwm, hwm;
  } cases[] = {{1, 5, 1, 4}, {2, 40, 8, 32}, {3, 80, 16, 64}, {4, 400, 80, 320}, {5, 40, 8, 32}};
  for (const Case &k : cases) {
    const hashtable &t = c->proprch_ctx_hashtable_array[k.depth - 1];
    EXPECT_NE(t.hashtable, nullptr);
    EXPECT_EQ(t.hashkey_num_max, k.size);
    EXPECT_EQ(t.hashkey_num_lwm, k.lwm);
    EXPECT_EQ(t.hashkey_num_hwm, k.hwm);
  }
  EXPECT_EQ(c->proprch_ctx_hashtable_num, 5u);
  u32 size = 0, max = 0;
  EXPECT_EQ(proprch_hash_size(c, 128, &size, &max), 0u);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(proprch_hash_size(c, 129, &size, &max), 8u);
  EXPECT_EQ(proprch_hash_size(c, 0, &size, &max), 8u);
}

// ---- Insertions, lookups, child lists -------------------------------------------------------

TEST(KeyCache, InsertCachesThePathAndLookupsTellWhatIsKnown) {
  Cache c;
  EXPECT_EQ(proprch_insert(c, "SYSTEM.one.two", 0), 0u);
  for (const char *k : {"SYSTEM", "SYSTEM.one", "SYSTEM.one.two"}) EXPECT_EQ(Addr(c, k), 144u) << k;
  EXPECT_EQ(Addr(c, "SYSTEM.other"), 141u);
  EXPECT_EQ(proprch_insert(c, "SYSTEM.one.two", 0), 142u);
  EXPECT_EQ(proprch_set_addr(c, "SYSTEM.one.three", 77, 0, 0), 0u);
  u32 page = 0;
  EXPECT_EQ(Addr(c, "SYSTEM.one.three", &page), 0u);
  EXPECT_EQ(page, 77u);
  EXPECT_EQ(Elem(c, "SYSTEM.one")->cached_num_subkey, 2u);
  ExpectConsistent(c);

  proprhandle h{};
  h.metactx = c.mc();
  h.proprhandle_proprch_ctx = c;
  u32 parent = 99;
  // The parent has no page yet: both answers are 0.
  EXPECT_EQ(proprut_get_cached_addrs(&h, "SYSTEM.one.three", &page, &parent), 26u);
  EXPECT_EQ(page, 0u);
  EXPECT_EQ(parent, 0u);
  EXPECT_EQ(proprch_set_addr(c, "SYSTEM.one", 12, 2, 0), 0u);
  EXPECT_EQ(proprut_get_cached_addrs(&h, "SYSTEM.one.three", &page, &parent), 0u);
  EXPECT_EQ(page, 77u);
  EXPECT_EQ(parent, 12u);
  EXPECT_EQ(proprch_set_addr(c, "QMS", 5, 1, 0), 0u);
  EXPECT_EQ(proprut_get_cached_addrs(&h, "QMS", &page, &parent), 0u);
  EXPECT_EQ(page, 5u);
  EXPECT_EQ(parent, 0u);

  for (const char *bad : {"", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(proprch_insert(c, bad, 0), 26u);
    EXPECT_EQ(proprch_get_addr(c, bad, &page, 0, 0), 26u);
    EXPECT_EQ(proprch_set_addr(c, bad, 1, 0, 0), 26u);
    EXPECT_EQ(proprch_delete(c, bad, 1, 0, 0), 26u);
    EXPECT_EQ(proprch_keycached(c, bad, nullptr, 0), 26u);
  }
}

TEST(KeyCache, ChildListGrowsAndReusesTheLowestFreePosition) {
  Cache c;
  for (int i = 0; i < 11; i++)
    ASSERT_EQ(proprch_insert(c, ("P.c" + std::to_string(i)).c_str(), 0), 0u);
  hashelement *p = Elem(c, "P");
  EXPECT_EQ(p->cached_max_subkey, 20u);
  EXPECT_EQ(p->cached_num_subkey, 11u);
  EXPECT_EQ(p->cached_first_free_subkey, 11u);
  EXPECT_EQ(proprch_delete(c, "P.c3", 0, 0, 0), 0u);
  EXPECT_EQ(proprch_delete(c, "P.c7", 0, 2, 0), 0u);
  EXPECT_EQ(p->cached_subkey_list[3], nullptr);
  EXPECT_EQ(p->cached_first_free_subkey, 3u);
  ASSERT_EQ(proprch_insert(c, "P.new", 0), 0u);
  EXPECT_EQ(Elem(c, "P.new")->parent_index, 3u);
  EXPECT_EQ(p->cached_first_free_subkey, 7u);
  EXPECT_EQ(p->cached_num_subkey, 10u);
  ExpectConsistent(c);
}

TEST(KeyCache, DepthOneTableDoublesItsMarksAndKeepsInserting) {
  Cache c;
  for (const char *k : {"K1", "K2", "K3", "K4", "K5", "K6"}) ASSERT_EQ(proprch_insert(c, k, 0), 0u);
  const hashtable &t = c->proprch_ctx_hashtable_array[0];
  EXPECT_EQ(t.hashkey_num, 6u);
  EXPECT_EQ(t.hashkey_num_max, 10u);
  EXPECT_EQ(t.hashkey_num_lwm, 2u);
  EXPECT_EQ(t.hashkey_num_hwm, 8u);
  for (const char *k : {"K1", "K2", "K3", "K4", "K5", "K6"}) EXPECT_TRUE(Cached(c, k)) << k;
}

TEST(KeyCache, DepthLimitIs128) {
  Cache c;
  std::string name = "L1";
  for (int d = 2; d <= 128; d++) name += ".L" + std::to_string(d);
  EXPECT_EQ(proprch_set_addr(c, name.c_str(), 9, 128, 0), 0u);
  EXPECT_EQ(c->proprch_ctx_hashtable_num, 128u);
  u32 page = 0;
  EXPECT_EQ(proprch_get_addr(c, name.c_str(), &page, 128, 0), 0u);
  EXPECT_EQ(page, 9u);
  std::string deeper = name + ".L129";
  EXPECT_EQ(proprch_insert(c, deeper.c_str(), 0), 26u);
  EXPECT_EQ(proprch_get_addr(c, deeper.c_str(), &page, 0, 0), 141u);
  EXPECT_EQ(AllKeys(c).size(), 128u);
  ExpectConsistent(c);
  EXPECT_EQ(proprch_delete(c, "L1", 1, 1, 0), 0u);  // 128 levels of subtree
  EXPECT_TRUE(AllKeys(c).empty());
  EXPECT_EQ(c->proprch_ctx_hashtable_num, 128u);
}

// ---- Deletions and evictions ----------------------------------------------------------------

TEST(KeyCache, DeleteAloneOrWithTheSubtree) {
  Cache c;
  ASSERT_EQ(proprch_insert(c, "SYSTEM.one.two", 0), 0u);
  ASSERT_EQ(proprch_insert(c, "DATABASE", 0), 0u);
  EXPECT_EQ(proprch_delete(c, "SYSTEM", 0, 0, 0), 10u);
  EXPECT_TRUE(Cached(c, "SYSTEM"));
  EXPECT_EQ(proprch_delete(c, "SYSTEM.other", 1, 0, 0), 141u);
  EXPECT_EQ(proprch_delete(c, "SYSTEM.one", 1, 0, 0), 0u);
  EXPECT_EQ(AllKeys(c), (std::set<std::string>{"SYSTEM", "DATABASE"}));
  EXPECT_EQ(proprch_delete(c, "SYSTEM", 0, 1, 0), 0u);
  EXPECT_EQ(AllKeys(c), (std::set<std::string>{"DATABASE"}));
  ExpectConsistent(c);
}

// A key cached under a hash key another key now needs is evicted with its subtree and leaves
// its parent's list; a lookup of the loser is "not cached", never the winner's page.
TEST(KeyCache, CollisionEvictsTheOtherKeyWithItsSubtree) {
  Cache c;
  std::string a = std::string(kCollideA) + ".leaf", b = std::string(kCollideB) + ".leaf";
  ASSERT_EQ(proprch_set_addr(c, (a + ".x").c_str(), 30, 0, 0), 0u);
  ASSERT_EQ(proprch_set_addr(c, a.c_str(), 20, 0, 0), 0u);
  EXPECT_EQ(proprch_delete(c, b.c_str(), 1, 0, 0), 141u);  // a collision deletes nothing
  hashelement *other = nullptr;
  EXPECT_EQ(proprch_keycached(c, b.c_str(), &other, 0), 143u);
  EXPECT_STREQ(other->keyname, a.c_str());
  EXPECT_EQ(Addr(c, b), 141u);

  ASSERT_EQ(proprch_set_addr(c, b.c_str(), 21, 0, 0), 0u);
  EXPECT_EQ(Addr(c, a), 141u);
  EXPECT_EQ(Addr(c, a + ".x"), 141u);
  u32 page = 0;
  EXPECT_EQ(Addr(c, b, &page), 0u);
  EXPECT_EQ(page, 21u);
  EXPECT_EQ(Elem(c, kCollideA)->cached_num_subkey, 0u);
  ExpectConsistent(c);
  // The loser's parent no longer counts it, so the store can delete the parent.
  EXPECT_EQ(proprch_delete(c, kCollideA, 0, 1, 0), 0u);
  EXPECT_EQ(AllKeys(c), (std::set<std::string>{kCollideB, b}));
}

// A child list entry whose hash key now leads to another key's element must not take that
// element along, even when the other key's name contains this one's.
TEST(KeyCache, SubtreeDeletionLeavesAnotherKeysElementUnderTheSameHashKey) {
  Cache c;
  std::string inner_child = std::string(kInner) + ".B109803z";
  std::string outer_child = std::string(kOuter) + ".B109803z";  // contains kInner
  ASSERT_EQ(HashKey(c, inner_child), HashKey(c, outer_child));
  ASSERT_EQ(proprch_insert(c, inner_child.c_str(), 0), 0u);
  ASSERT_EQ(proprch_set_addr(c, outer_child.c_str(), 40, 0, 0), 0u);  // evicts inner_child
  ASSERT_FALSE(Cached(c, inner_child));
  // Put the shared hash key back into the inner parent's list, as a stale entry.
  u32 pos = 0;
  ASSERT_EQ(
      proprch_hash_update_hashelement(c, Elem(c, kInner), Elem(c, outer_child)->hashkey, &pos), 0u);
  EXPECT_EQ(proprch_delete(c, kInner, 1, 0, 0), 0u);
  EXPECT_FALSE(Cached(c, kInner));
  u32 page = 0;
  EXPECT_EQ(Addr(c, outer_child, &page), 0u);
  EXPECT_EQ(page, 40u);
  ExpectConsistent(c);
}

// An insertion stops at the first cached ancestor, so every way of taking keys out must
// leave each cached key's ancestors cached.  A fixed-seed mix of insertions (below cached
// keys, through colliding paths), lone and subtree deletions, collision evictions and
// batches that commit or roll back: after each step the tree is whole, an inserted key's path
// is cached, and a subtree deletion leaves nothing of the subtree.
TEST(KeyCache, EveryRemovalLeavesTheAncestorsOfCachedKeysCached) {
  const std::vector<std::string> tops = {"S", kCollideA, kCollideB, "e", "q2798"};
  const std::vector<std::string> parts = {"leaf", "a", "B109803", "B109803z", "e", "x"};
  Cache c;
  u32 seed = 12345;
  auto next = [&](u32 n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto random_key = [&] {
    std::string k = tops[next(tops.size())];
    for (u32 n = next(5); n > 0; n--) k += "." + parts[next(parts.size())];
    return k;
  };
  bool in_batch = false;
  for (int step = 0; step < 3000; step++) {
    const std::string k = random_key();
    SCOPED_TRACE("step " + std::to_string(step) + " key " + k);
    const u32 flags = in_batch ? kBatch : 0;
    switch (next(8)) {
      case 0:
      case 1:
      case 2: {
        ASSERT_EQ(proprch_set_addr(c, k.c_str(), 1 + step, 0, flags), 0u);
        for (std::string a = k;; a = a.substr(0, a.rfind('.'))) {
          EXPECT_TRUE(Cached(c, a)) << a;
          if (a.find('.') == std::string::npos) break;
        }
        break;
      }
      case 3:
        proprch_delete(c, k.c_str(), 0, 0, flags);
        break;
      case 4:
        proprch_delete(c, k.c_str(), 1, 0, flags);
        for (const std::string &left : AllKeys(c))
          EXPECT_NE(left.rfind(k + ".", 0), 0u) << left << " outlived " << k;
        break;
      case 5:
        in_batch = true;
        break;
      case 6:
        ASSERT_EQ(proprch_make_permanent(c, 0), 0u);
        in_batch = false;
        break;
      case 7:
        ASSERT_EQ(proprch_delete_transient(c, 0), 0u);
        in_batch = false;
        break;
    }
    ExpectConsistent(c);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

// ---- Batches: transient entries ------------------------------------------------------------

TEST(KeyCacheBatch, RollbackRemovesWhatTheBatchCachedAndCommitKeepsIt) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Cache c;
    ASSERT_EQ(proprch_set_addr(c, "SYSTEM.keep", 3, 0, 0), 0u);
    ASSERT_EQ(proprch_set_addr(c, "SYSTEM.new.leaf", 8, 0, kBatch), 0u);
    for (int i = 0; i < 12; i++)  // more transient keys of one depth than the first list holds
      ASSERT_EQ(proprch_insert(c, ("T" + std::to_string(i)).c_str(), kBatch), 0u);
    EXPECT_EQ(Elem(c, "SYSTEM")->state, u32{PROPRCH_PERMANENT});
    EXPECT_EQ(Elem(c, "SYSTEM.new")->state, u32{PROPRCH_TRANSIENT});
    if (commit) {
      EXPECT_EQ(proprch_make_permanent(c, 0), 0u);
      EXPECT_EQ(proprch_delete_transient(c, 0), 0u);  // nothing transient is left
      EXPECT_EQ(AllKeys(c).size(), 4u + 12u);
      EXPECT_EQ(Elem(c, "SYSTEM.new.leaf")->state, u32{PROPRCH_PERMANENT});
    } else {
      EXPECT_EQ(proprch_delete_transient(c, 0), 0u);
      EXPECT_EQ(AllKeys(c), (std::set<std::string>{"SYSTEM", "SYSTEM.keep"}));
      EXPECT_EQ(Elem(c, "SYSTEM")->cached_num_subkey, 1u);
    }
    ExpectConsistent(c);
  }
}

TEST(KeyCacheBatch, TransientListReportsTheCountWhenTooShort) {
  Cache c;
  for (int i = 0; i < 12; i++)
    ASSERT_EQ(proprch_insert(c, ("T" + std::to_string(i)).c_str(), kBatch), 0u);
  char *list[10] = {};
  u32 count = 10;
  EXPECT_EQ(proprch_hash_transient(c, &c->proprch_ctx_hashtable_array[0], list, &count), 12u);
  EXPECT_EQ(count, 12u);
  for (char *name : list) EXPECT_NE(name, nullptr);
}

// A batch that deletes A.B and then A must leave neither cached: a later create of A would
// otherwise answer "existed" from A's freed page, and an open would find it.
TEST(KeyCacheBatch, DeletedParentLeavesTheCacheWhateverItsChildListHeld) {
  struct Case {
    const char *what;
    u32 flags;
    u32 child_recurse, parent_recurse;
  } cases[] = {{"plain deletes in a batch", kBatch, 0, 0},
               {"recursive deletes in a batch", kBatch, 1, 1},
               {"plain deletes", 0, 0, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Cache c;
    ASSERT_EQ(proprch_set_addr(c, "A", 10, 0, 0), 0u);
    ASSERT_EQ(proprch_set_addr(c, "A.B", 11, 0, 0), 0u);
    ASSERT_EQ(proprch_set_addr(c, "A.C", 12, 0, 0), 0u);
    EXPECT_EQ(proprch_delete(c, "A.B", k.child_recurse, 2, k.flags), 0u);
    EXPECT_EQ(proprch_delete(c, "A.C", k.child_recurse, 2, k.flags), 0u);
    EXPECT_EQ(proprch_delete(c, "A", k.parent_recurse, 1, k.flags), 0u);
    EXPECT_EQ(Addr(c, "A"), 141u);
    EXPECT_EQ(proprch_insert(c, "A", k.flags), 0u);  // not 142: the key is really gone
    EXPECT_EQ(Addr(c, "A"), 144u);
    EXPECT_EQ(proprch_delete_transient(c, 0), 0u);
    ExpectConsistent(c);
  }
}

TEST(KeyCacheBatch, RecreatingADeletedChildInABatchAndRollingBack) {
  Cache c;
  ASSERT_EQ(proprch_set_addr(c, "A.B", 11, 0, 0), 0u);
  ASSERT_EQ(proprch_delete(c, "A.B", 0, 0, kBatch), 0u);
  ASSERT_EQ(proprch_set_addr(c, "A.B", 15, 0, kBatch), 0u);
  ExpectConsistent(c);  // A lists the new A.B once
  ASSERT_EQ(proprch_delete_transient(c, 0), 0u);
  // The rolled-back store has A.B at its first page again.
  u32 page = 0;
  EXPECT_EQ(Addr(c, "A.B", &page), 0u);
  EXPECT_EQ(page, 11u);
  EXPECT_EQ(proprch_delete(c, "A", 0, 0, 0), 10u);
  ExpectConsistent(c);
}

constexpr u32 kNoPage = 0xFFFFFFFFu;

// Every cached key with its page (kNoPage when it is cached without one).
std::map<std::string, u32> Pages(proprch_ctx *c) {
  std::map<std::string, u32> out;
  for (const std::string &k : AllKeys(c)) {
    u32 page = 0;
    out[k] = Addr(c, k, &page) == 0 ? page : kNoPage;
  }
  return out;
}

// K with a subtree, P with a child, and a key that a batch insertion can evict.
void CacheTree(proprch_ctx *c) {
  const std::string ca = kCollideA;
  const std::pair<std::string, u32> keys[] = {
      {"K", 10}, {"K.a", 11},   {"K.a.b", 12},      {"K.c", 13},
      {"P", 20}, {"P.old", 21}, {ca + ".leaf", 30}, {ca + ".leaf.x", 31}};
  for (const auto &[name, page] : keys)
    ASSERT_EQ(proprch_set_addr(c, name.c_str(), page, 0, 0), 0u);
}

// What the steps of a batch do to the cache: deletions, the deletions and insertion of a move,
// an eviction, a key deleted, made again and deleted again.
struct BatchSteps {
  const char *what;
  std::function<void(proprch_ctx *)> run;
};

const BatchSteps kBatchSteps[] = {
    {"recursive delete",
     [](proprch_ctx *c) { EXPECT_EQ(proprch_delete(c, "K", 1, 0, kBatch), 0u); }},
    {"plain deletes, children first",
     [](proprch_ctx *c) {
       for (const char *k : {"K.a.b", "K.a", "K.c", "K"})
         EXPECT_EQ(proprch_delete(c, k, 0, 0, kBatch), 0u) << k;
     }},
    {"move onto an existing target",
     [](proprch_ctx *c) {
       EXPECT_EQ(proprch_delete(c, "K", 1, 0, kBatch), 0u);
       EXPECT_EQ(proprch_delete(c, "P.old", 1, 0, kBatch), 0u);
       EXPECT_EQ(proprch_set_addr(c, "P.old", 10, 0, kBatch), 0u);
     }},
    {"eviction",
     [](proprch_ctx *c) {
       const std::string cb = std::string(kCollideB) + ".leaf";
       EXPECT_EQ(proprch_set_addr(c, cb.c_str(), 40, 0, kBatch), 0u);
     }},
    {"deleted, made again at another page, deleted again",
     [](proprch_ctx *c) {
       EXPECT_EQ(proprch_delete(c, "K.a.b", 0, 0, kBatch), 0u);
       EXPECT_EQ(proprch_set_addr(c, "K.a.b", 41, 0, kBatch), 0u);
       EXPECT_EQ(proprch_delete(c, "K.a", 1, 0, kBatch), 0u);
     }},
};

// A rollback brings back every key the batch took out, at its page, as a permanent entry; a
// commit keeps them out, and so does a rollback once the commit point was passed.
TEST(KeyCacheBatch, RollbackBringsBackWhatTheBatchTookOut) {
  enum End { kRollback, kCommit, kRollbackPastCommitPoint };
  for (const BatchSteps &steps : kBatchSteps) {
    for (End end : {kRollback, kCommit, kRollbackPastCommitPoint}) {
      SCOPED_TRACE(std::string(steps.what) + ", end " + std::to_string(end));
      Cache c;
      CacheTree(c);
      const std::map<std::string, u32> before = Pages(c);
      steps.run(c);
      const std::map<std::string, u32> during = Pages(c);
      switch (end) {
        case kRollback:
          EXPECT_EQ(proprch_delete_transient(c, 0), 0u);
          EXPECT_EQ(Pages(c), before);
          for (const auto &[name, page] : before) {
            hashelement *e = Elem(c, name);
            ASSERT_NE(e, nullptr) << name;
            EXPECT_EQ(e->state, u32{PROPRCH_PERMANENT}) << name;
          }
          break;
        case kCommit:
          EXPECT_EQ(proprch_make_permanent(c, 0), 0u);
          EXPECT_EQ(proprch_delete_transient(c, 0), 0u);  // the next operation's rollback
          EXPECT_EQ(Pages(c), during);
          break;
        case kRollbackPastCommitPoint:
          EXPECT_EQ(proprch_drop_removed(c, 0), 0u);
          EXPECT_EQ(proprch_delete_transient(c, 0), 0u);
          for (const auto &[name, page] : before)
            if (!during.count(name)) {
              EXPECT_EQ(Addr(c, name), 141u) << name;
            }
          break;
      }
      ExpectConsistent(c);
    }
  }
}

// Once a batch has reached the cache, a key that a step finds in the store may be the batch's
// own (made or moved by an earlier step): it is transient whatever the caller's flags, so that
// neither the rollback keeps it nor brings it back.
TEST(KeyCacheBatch, InsertionsInsideABatchAreTransientWhateverTheirFlags) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Cache c;
    ASSERT_EQ(proprch_set_addr(c, "K", 10, 0, 0), 0u);
    EXPECT_EQ(proprch_delete(c, "Q", 1, 0, kBatch), 141u);
    ASSERT_EQ(proprch_set_addr(c, "K.found", 11, 0, 0), 0u);
    EXPECT_EQ(Elem(c, "K.found")->state, u32{PROPRCH_TRANSIENT});
    ASSERT_EQ(proprch_delete(c, "K", 1, 0, kBatch), 0u);
    if (commit) {
      EXPECT_EQ(proprch_make_permanent(c, 0), 0u);
      EXPECT_TRUE(AllKeys(c).empty());
    } else {
      EXPECT_EQ(proprch_delete_transient(c, 0), 0u);
      EXPECT_EQ(Pages(c), (std::map<std::string, u32>{{"K", 10}}));
    }
    // The batch is over: a plain insertion is permanent again.
    ASSERT_EQ(proprch_set_addr(c, "K.x", 12, 0, 0), 0u);
    EXPECT_EQ(Elem(c, "K.x")->state, u32{PROPRCH_PERMANENT});
    ExpectConsistent(c);
  }
}

// Without memory or room to note or put back a key, the rollback leaves it uncached; no key
// ever comes back at a page other than its own, nor without its parent.
TEST(KeyCacheBatch, FailuresOfARollbackLeaveKeysUncachedNeverAtAnotherPage) {
  for (const char *call : {"lmmcalloc", "LhtStrInsert", "sltsmxi", "sltsmxg"}) {
    const char *object = std::strcmp(call, "lmmcalloc") == 0 ? "PRKRG" : nullptr;
    for (unsigned n = 1;; n++) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      ASSERT_LT(n, 400u) << "the rollback never stops meeting the fault";
      Cache c;
      CacheTree(c);
      const std::map<std::string, u32> before = Pages(c);
      krg_fault_add(call, n, KRG_FAULT_FAIL, 0, object);
      proprch_delete(c, "K", 1, 0, kBatch);
      proprch_set_addr(c, "P.new", 10, 0, kBatch);
      proprch_delete_transient(c, 0);
      const unsigned calls = krg_fault_count(call);
      krg_fault_reset();
      ExpectConsistent(c);
      const std::map<std::string, u32> now = Pages(c);
      for (const auto &[name, page] : now) {
        ASSERT_TRUE(before.count(name)) << name << " left behind";
        if (page != kNoPage) {
          EXPECT_EQ(page, before.at(name)) << name;
        }
      }
      if (calls < n) {  // the fault was never reached
        EXPECT_EQ(now, before);
        break;
      }
    }
  }
}

// ---- Failures at each step ------------------------------------------------------------------

// Builds a cache, runs `op` with the nth call of `call` failing, for every n until the
// operation no longer meets the fault.  After each run the cache must be consistent; a
// success must hold exactly `after`, a failure nothing outside `allowed` (a key the store no
// longer has, or half of a path).
void ForEachFailingStep(const char *call, const std::function<void(proprch_ctx *)> &setup,
                        const std::function<u32(proprch_ctx *)> &op,
                        const std::set<std::string> &after, const std::set<std::string> &allowed,
                        const std::set<u32> &codes) {
  const char *object = std::strcmp(call, "lmmcalloc") == 0 ? "PRKRG" : nullptr;
  for (unsigned n = 1; n < 400; n++) {
    SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
    Cache c;
    setup(c);
    krg_fault_reset();
    krg_fault_add(call, n, KRG_FAULT_FAIL, 0, object);
    u32 rc = op(c);
    unsigned calls = krg_fault_count(call);
    krg_fault_reset();
    ExpectConsistent(c);
    std::set<std::string> now = AllKeys(c);
    if (rc == 0) {
      EXPECT_EQ(now, after);
      if (calls < n) return;  // the fault was never reached: every step was covered
      continue;
    }
    EXPECT_TRUE(codes.count(rc)) << "result " << rc;
    for (const std::string &k : now) EXPECT_TRUE(allowed.count(k)) << k << " left behind";
  }
  FAIL() << "the operation never stops meeting the fault";
}

std::set<std::string> Union(std::set<std::string> a, const std::set<std::string> &b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(KeyCacheFailure, InsertLeavesBeforeOrAfterAtEveryStep) {
  const std::string ca = kCollideA, cb = kCollideB;
  auto setup = [&](proprch_ctx *c) {
    ASSERT_EQ(proprch_set_addr(c, "S.a", 1, 0, 0), 0u);
    ASSERT_EQ(proprch_set_addr(c, (ca + ".leaf.x").c_str(), 2, 0, 0), 0u);
  };
  std::set<std::string> before = {"S", "S.a", ca, ca + ".leaf", ca + ".leaf.x"};
  // Three new levels under S.a; and a path that evicts a colliding subtree on the way.
  auto deep = [](proprch_ctx *c) { return proprch_set_addr(c, "S.a.b.c.d", 5, 0, 0); };
  auto collide = [&](proprch_ctx *c) {
    return proprch_set_addr(c, (cb + ".leaf.y").c_str(), 6, 0, 0);
  };
  std::set<std::string> after_deep = Union(before, {"S.a.b", "S.a.b.c", "S.a.b.c.d"});
  std::set<std::string> after_collide = {"S", "S.a", ca, cb, cb + ".leaf", cb + ".leaf.y"};
  for (const char *call :
       {"lmmcalloc", "LhtStrInsert", "sltsmxi", "sltsmxg", "SltsPrWrite", "SltsPrRead"}) {
    ForEachFailingStep(call, setup, deep, after_deep, after_deep, {12, 26});
    ForEachFailingStep(call, setup, collide, after_collide, Union(before, after_collide), {12, 26});
  }
}

TEST(KeyCacheFailure, DeleteAndRollbackNeverLeaveStaleEntries) {
  std::set<std::string> permanent = {"S", "S.a", "S.a.b", "S.a.c"}, transient;
  for (int i = 0; i < 12; i++) {
    transient.insert("S.t" + std::to_string(i));
    transient.insert("S.t" + std::to_string(i) + ".u");
  }
  auto setup = [&](proprch_ctx *c) {
    for (const char *k : {"S.a.b", "S.a.c"}) ASSERT_EQ(proprch_set_addr(c, k, 1, 0, 0), 0u);
    for (const std::string &k : transient) ASSERT_EQ(proprch_insert(c, k.c_str(), kBatch), 0u);
  };
  ForEachFailingStep("lmmcalloc", setup,
                     [](proprch_ctx *c) { return proprch_delete_transient(c, 0); }, permanent,
                     permanent, {12, 26});
  std::set<std::string> after = Union(permanent, transient);
  after.erase("S.a.b");
  ForEachFailingStep("lmmcalloc", setup,
                     [](proprch_ctx *c) { return proprch_delete(c, "S.a.b", 0, 0, 0); }, after,
                     after, {26});

  // Without the cache lock nothing is touched, and the failure is reported.
  Cache c;
  setup(c);
  krg_fault_add("SltsPrWrite", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(proprch_delete_transient(c, 0), 26u);
  EXPECT_EQ(proprch_delete(c, "S.a.b", 0, 0, 0), 26u);
  krg_fault_reset();
  EXPECT_EQ(AllKeys(c), Union(permanent, transient));
}

TEST(KeyCacheFailure, InitFailsCleanly) {
  UseOwnNodeRoot();
  struct Case {
    const char *call, *object;
    unsigned nth;
    u32 code;
  } cases[] = {{"lmmcalloc", "PRKRG", 1, 12},
               {"SltsPrInit", nullptr, 1, 26},
               {"LhtStrCreate", nullptr, 1, 26},
               {"LhtStrCreate", nullptr, 5, 26},
               {"lmmcalloc", "PRKRG", 6, 26}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.call) + " #" + std::to_string(k.nth));
    lmmctx *mc = lmm_ctx_create();
    sltsctx *sctx = sltsini();
    krg_fault_add(k.call, k.nth, KRG_FAULT_FAIL, 0, k.object);
    proprch_ctx *c = reinterpret_cast<proprch_ctx *>(&mc);
    EXPECT_EQ(proprch_init(&c, mc, sctx, nullptr), k.code);
    krg_fault_reset();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(lmm_live_blocks(mc), 0u);
    sltster(sctx);
    lmm_ctx_destroy(mc);
  }
}

// ---- Concurrency ----------------------------------------------------------------------------

// Readers and writers on overlapping subtrees.  Every page a writer sets is a function of the
// key's name, so a reader that ever gets another key's page, or a torn pair, shows a fault.
TEST(KeyCacheConcurrency, ReadersAndWritersOnOverlappingSubtrees) {
  Cache c;
  auto page_of = [](const std::string &name) {
    return u_hash(name.data(), static_cast<u32>(name.size()), 0) | 1u;
  };
  std::vector<std::string> names;
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 4; b++)
      for (int d = 0; d < 3; d++)
        names.push_back("R" + std::to_string(a) + ".s" + std::to_string(b) + ".k" +
                        std::to_string(d));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; r++)
    threads.emplace_back([&, r] {
      for (unsigned i = r; !stop.load(); i++) {
        const std::string &n = names[i % names.size()];
        std::string key = i % 2 ? n : n.substr(0, n.rfind('.'));
        u32 page = 0;
        u32 rc = proprch_get_addr(c, key.c_str(), &page, 0, 0);
        if (rc == 0 && page != page_of(key)) wrong++;
        if (rc != 0 && rc != 141 && rc != 144) wrong++;
        if (i % 7 == 0) proprch_set_addr(c, key.c_str(), page_of(key), 0, 0);
      }
    });
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      for (unsigned i = 0; i < 3000; i++) {
        const std::string &n = names[(i * 5 + w) % names.size()];
        switch ((i + w) % 4) {
          case 0:
          case 1:
            proprch_set_addr(c, n.c_str(), page_of(n), 0, 0);
            break;
          case 2:
            proprch_delete(c, n.substr(0, n.rfind('.')).c_str(), 1, 0, 0);
            break;
          case 3:
            proprch_delete(c, n.substr(0, 2).c_str(), 1, 1, 0);
            break;
        }
        if (i % 100 == 0) {  // a batch that is rolled back brings its deletions back
          proprch_insert(c, n.c_str(), kBatch);
          proprch_delete(c, n.substr(0, 2).c_str(), 1, 1, kBatch);
          proprch_delete_transient(c, 0);
        }
      }
    });
  for (size_t t = 4; t < threads.size(); t++) threads[t].join();
  stop = true;
  for (size_t t = 0; t < 4; t++) threads[t].join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectConsistent(c);
  for (const std::string &k : AllKeys(c)) {
    u32 page = 0;
    if (Addr(c, k, &page) == 0) {
      EXPECT_EQ(page, page_of(k)) << k;
    }
  }
}

}  // namespace
