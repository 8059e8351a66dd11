// Recursive permission check: a table of subtrees and callers, and the
// damaged trees whose walk must end with 26 rather than loop or run deep.
#include <functional>

#include "admin_fixture.h"

namespace krgtest {
namespace {

// SYSTEM.t with subkeys "a" (other READ) and "b" (other NONE), and b.x.
struct Sweep : ::testing::Test {
  void SetUp() override {
    KeyRef sys(s, "SYSTEM");
    const sec_attr open = make_sec(ALL_ACCESS, READ, READ, "root", "dba");
    // A caller who is neither root nor in dba gets the last of the three levels, here NONE. That
    // is what makes b deny bob while t and a let him read.
    const sec_attr closed = make_sec(ALL_ACCESS, READ, NONE, "root", "dba");
    make(sys.key, "t", open);
    KeyRef t(s, "SYSTEM.t");
    make(t.key, "a", open);
    make(t.key, "b", closed);
    KeyRef b(s, "SYSTEM.t.b");
    // x is open beneath the closed b, so a check that starts at x shows whether the levels of its
    // parents count.
    make(b.key, "x", open);
  }
  void make(prop_key *parent, const char *name, sec_attr sec) {
    prop_key *k = nullptr;
    u32 disp = 0;
    ASSERT_EQ(prop_create_key(s.ctx, parent, name, sec, &k, &disp), 0u) << name;
    prop_close(s.ctx, k);
  }
  // Returns the raw code of the check. A key that fails to open is reported by name, but the check
  // still runs.
  u32 check(const char *key, secctx *caller, u32 level) {
    KeyRef k(s, key);
    EXPECT_EQ(k.rc, 0u) << key;
    return prop_check_perm_recurse(s.ctx, caller, k.key, level);
  }
  // Rewrites the child page of entry `slot` of node `page`'s own directory.
  void relink(u32 page, u32 slot, u32 child) {
    // Node pages are numbered from the start of the node area, so its first page is added to get a
    // page of the location.
    Page p = s.page(0, s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + page);
    // A slot is eight bytes, the entry's size and then its place in the page. The child's page
    // number is the last four bytes of the entry: for the name "x" that is one name byte, a zero
    // byte and the number, at loc + 2.
    const u32 loc = RegStore::be32(p, PROPR_TN_DIR + PROPR_KCE_SLOTS + 8 * slot + 4);
    const u32 size = RegStore::be32(p, PROPR_TN_DIR + PROPR_KCE_SLOTS + 8 * slot);
    RegStore::put_be32(p, loc + size - 4, child);
    // Without a new checksum the page would be damaged in a second way, and the test would not
    // show what the changed link alone does.
    RegStore::rechecksum(p);
    s.put_page(0, s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + page, p);
  }
  // With one location, a page rewritten there has no good copy elsewhere that a read could fall
  // back on.
  AdminStore s{1};
};

TEST_F(Sweep, CallersAndLevels) {
  secctx bob = AdminStore::user("bob", "staff");
  secctx owner = AdminStore::user("root", "x");
  // The special callers are copies of bob with one field changed, so that field alone explains a
  // result that differs from his.
  secctx off = bob;
  off.secctx_checking = 0;
  secctx priv = bob;
  priv.secctx_privileged = 1;
  secctx untagged = bob;
  untagged.secctx_tag[0] = 'X';
  const struct {
    const char *what;
    const char *key;
    secctx *caller;
    u32 level;
    u32 want;
  } cases[] = {
      {"granted on a, whose sibling denies", "SYSTEM.t", &bob, READ, PROPR_ERR_ACCESS},
      {"granted where every key allows", "SYSTEM.t.a", &bob, READ, 0},
      {"a key without subkeys decides alone", "SYSTEM.t.b.x", &bob, READ, 0},
      {"level NONE is granted everywhere", "SYSTEM.t", &bob, NONE, 0},
      {"the owner's level applies", "SYSTEM.t", &owner, WRITE, 0},
      {"checking off grants", "SYSTEM.t", &off, ALL_ACCESS, 0},
      {"privileged grants", "SYSTEM.t", &priv, ALL_ACCESS, 0},
      {"no security context is refused", "SYSTEM.t.a", nullptr, NONE, PROPR_ERR_ACCESS},
      {"an untagged one too", "SYSTEM.t.a", &untagged, NONE, PROPR_ERR_ACCESS},
  };
  // At READ from SYSTEM.t, bob passes t and a but is denied by b, so the whole check is denied.
  // Started at SYSTEM.t.b.x it never looks at b and is granted.
  for (const auto &c : cases) EXPECT_EQ(check(c.key, c.caller, c.level), c.want) << c.what;
}

TEST_F(Sweep, UntaggedContextAndKeyAreRefusedBeforeAnyLock) {
  secctx bob = AdminStore::user("bob", "staff");
  KeyRef k(s, "SYSTEM.t");
  EXPECT_EQ(prop_check_perm_recurse(s.ctx, &bob, nullptr, READ), u32(PROPR_ERR_BAD_KEYHANDLE));
  k.key->tag[0] = 'X';
  EXPECT_EQ(prop_check_perm_recurse(s.ctx, &bob, k.key, READ), u32(PROPR_ERR_BAD_KEYHANDLE));
  // The key's tag is put right first, so that the context's tag is the only thing left to refuse.
  k.key->tag[0] = 'P';
  s.ctx->prop_ctx_tag[0] = 'X';
  EXPECT_EQ(prcpr(s.ctx, &bob, k.key, READ), u32(PROPR_ERR_NULL_CTX));
  s.ctx->prop_ctx_tag[0] = 'P';
}

TEST_F(Sweep, DenialInASlottedPageIsFound) {
  build_big(s, 250);
  // The last subkeys no longer fit the node's own directory.
  KeyRef last(s, ("SYSTEM.big." + big_sub(249)).c_str());
  ASSERT_EQ(last.rc, 0u);
  sec_attr closed = make_sec(ALL_ACCESS, READ, NONE, "root", "dba");
  ASSERT_EQ(prop_set_security(s.ctx, last.key, &closed), 0u);
  Page big = s.page(0, s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE +
                           open_page(s, "SYSTEM.big"));
  // Without this the test could pass with every subkey still in the node's own directory, and the
  // slotted page would go untested.
  ASSERT_NE(RegStore::be32(big, PROPR_TN_KCE_ADDR), 0u) << "no slotted page";
  secctx bob = AdminStore::user("bob", "staff");
  EXPECT_EQ(check("SYSTEM.big", &bob, QUERY_KEY), u32(PROPR_ERR_ACCESS));
  // Level NONE passes over the same keys, so the refusal above is the last key's denial and not a
  // failed walk.
  EXPECT_EQ(check("SYSTEM.big", &bob, NONE), 0u);
}

TEST_F(Sweep, UnreadableNodeGives26EvenForLevelNone) {
  Page p = s.page(0, s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + open_page(s, "SYSTEM.t.b.x"));
  // Only the block type is wrong, since the checksum is renewed. Level NONE would be granted by
  // any readable key, so the 26 can only come from reading the node.
  p[8] = PROPR_BLK_DATA;
  RegStore::rechecksum(p);
  s.put_page(0, s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + open_page(s, "SYSTEM.t.b.x"), p);
  secctx bob = AdminStore::user("bob", "staff");
  EXPECT_EQ(check("SYSTEM.t.b", &bob, NONE), u32(PROPR_ERR_STORAGE));
}

// A key whose owner or group id names no name: the walk cannot build the
// key's security record and ends with 26, even for level NONE, which any
// record would grant.
TEST_F(Sweep, NameThatCannotBeLookedUpGives26) {
  const u32 page = s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + open_page(s, "SYSTEM.t.b.x");
  const Page kept = s.page(0, page);
  secctx bob = AdminStore::user("bob", "staff");
  for (const auto &[field, what] : {std::pair{PROPR_TN_OWNER_ID, "user"},
                                    std::pair{PROPR_TN_GROUP_ID, "group"}}) {
    SCOPED_TRACE(what);
    // Each round starts from the intact page, so just one of the two ids is wrong at a time.
    Page p = kept;
    RegStore::put_be32(p, field, 1000);
    RegStore::rechecksum(p);
    s.put_page(0, page, p);
    RegStore::trace();
    EXPECT_EQ(check("SYSTEM.t.b", &bob, NONE), u32(PROPR_ERR_STORAGE));
    EXPECT_TRUE(has(RegStore::trace(), std::string("proprcpr_recurse: failed to retrieve ") + what +
                                           " name for id 1000"));
  }
  // With the good page back the same check is granted, which ties the failures to the ids.
  s.put_page(0, page, kept);
  EXPECT_EQ(check("SYSTEM.t.b", &bob, NONE), 0u);
}

TEST_F(Sweep, LoopsInTheStoreEndWith26) {
  // A privileged caller is denied nowhere, so no refusal can end the walk before it meets the
  // loop.
  secctx priv = AdminStore::user("root", "root");
  priv.secctx_privileged = 1;
  const u32 b = open_page(s, "SYSTEM.t.b"), t = open_page(s, "SYSTEM.t");
  relink(b, 0, b);  // b's subkey x names b itself
  RegStore::trace();
  EXPECT_EQ(check("SYSTEM.t.b", &priv, READ), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(RegStore::trace(), "prcpr_recurse:ERROR...parent and child addr same " +
                                         std::to_string(b)));
  // Here parent and child differ at each step, so comparing the two addresses does not catch the
  // loop and the walk must be stopped by other means.
  relink(b, 0, t);  // t -> b -> t
  EXPECT_EQ(check("SYSTEM.t", &priv, READ), u32(PROPR_ERR_STORAGE));
}

// 512 keys nest at most (a 1023-byte name); only a damaged store chains more.
TEST_F(Sweep, ChainsDeeperThanAnyNameEndWith26) {
  // One key more than the depth limit: the chain of exactly the limit and the one that exceeds it
  // use the same pages.
  build_big(s, PROPR_WALK_MAX_DEPTH + 1);
  std::vector<u32> pages;
  for (u32 i = 0; i <= PROPR_WALK_MAX_DEPTH; ++i)
    pages.push_back(open_page(s, ("SYSTEM.big." + big_sub(i)).c_str()));
  const u32 base = s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE;
  // Node i gets one subkey, node i + 1.
  auto chain = [&](u32 n) {
    for (u32 i = 0; i < n; ++i) {
      Page p = s.page(0, base + pages[i]);
      // The single entry sits at the very end of the page: one name byte plus the fixed overhead.
      const u32 size = 1 + PROPR_KCE_OVERHEAD, loc = PROPR_PAGE_SIZE - size;
      RegStore::put_be32(p, PROPR_TN_DIR, i + 1 < n ? 1 : 0);
      // The span from the directory's start to the entry, less the eight bytes of its slot; for
      // the last node, which has no entry, up to the end of the page.
      RegStore::put_be32(p, PROPR_TN_DIR + 4,
                         (i + 1 < n ? loc : PROPR_PAGE_SIZE) - PROPR_TN_DIR - (i + 1 < n ? 8 : 0));
      RegStore::put_be32(p, PROPR_TN_DIR + 8, i + 1 < n ? loc : PROPR_PAGE_SIZE);
      RegStore::put_be32(p, PROPR_TN_DIR + PROPR_KCE_SLOTS, size);
      RegStore::put_be32(p, PROPR_TN_DIR + PROPR_KCE_SLOTS + 4, loc);
      p[loc] = 'x';
      p[loc + 1] = 0;
      RegStore::put_be32(p, loc + 2, i + 1 < n ? pages[i + 1] : 0);
      RegStore::rechecksum(p);
      s.put_page(0, base + pages[i], p);
    }
  };
  secctx priv = AdminStore::user("root", "root");
  priv.secctx_privileged = 1;
  const std::string top = "SYSTEM.big." + big_sub(0);
  // The two chains meet the limit from both sides: as many nodes as the limit are walked to the
  // end, and one more gives 26.
  chain(PROPR_WALK_MAX_DEPTH);
  EXPECT_EQ(check(top.c_str(), &priv, READ), 0u);
  chain(PROPR_WALK_MAX_DEPTH + 1);
  EXPECT_EQ(check(top.c_str(), &priv, READ), u32(PROPR_ERR_STORAGE));
}

}  // namespace
}  // namespace krgtest
