// What the key operations refuse before they change anything: names the tree
// cannot hold, missing out-arguments, handles the key cache no longer backs,
// moves that would cut or corrupt the tree; and a damaged tree met by the
// recursive delete.
#include <stdlib.h>

#include <functional>

#include "support/registry_fixture.h"
#include "support/key_util.h"
#include "support/tree_check.h"

namespace krgtest {
namespace {

// A store with SYSTEM.a.b.c and SYSTEM.d; tree and write count noted so a
// test can show that a refusal changed nothing.
class KeyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    s.fresh();
    KeyRef sys(s, "SYSTEM");
    create_or_fail(s, sys.key, "a.b.c");
    create_or_fail(s, sys.key, "d");
    note();
  }
  void note() {
    tree = s.tree();
    writes = krg_fault_count("WriteFile");
  }
  void expect_unchanged() {
    EXPECT_EQ(krg_fault_count("WriteFile"), writes) << "a refused call wrote to the store";
    EXPECT_EQ(s.tree(), tree);
    EXPECT_EQ(check_store(s.ctx), "");
  }
  u32 create(const char *parent, const char *sub, prop_key **out = nullptr) {
    KeyRef p(s, parent);
    prop_key *k = nullptr;
    u32 disp = 0;
    const u32 rc = prop_create_key(s.ctx, p.key, sub, s.sec, &k, &disp);
    if (rc != 0) {
      EXPECT_EQ(k, nullptr);
    }
    if (out != nullptr)
      *out = k;
    else if (k != nullptr)
      prop_close(s.ctx, k);
    return rc;
  }
  u32 move(const char *src, const char *parent, const char *name, const char *existing) {
    KeyRef a(s, src), p(s, parent), e(s, existing);
    prop_key *k = nullptr;
    const u32 rc = prop_move_key(s.ctx, a.key, p.key, name, e.key, &k, 0);
    if (rc != 0) {
      EXPECT_EQ(k, nullptr);
    }
    if (k != nullptr) prop_close(s.ctx, k);
    return rc;
  }

  RegStore s{1};
  std::string tree;
  unsigned writes = 0;
};

const std::string kComp255(255, 'x'), kComp256(256, 'x');
// 1023 and 1024 bytes in components of at most 255.
std::string long_name(size_t len) {
  std::string n = "SYSTEM";
  while (n.size() + 1 + 255 <= len) n += "." + kComp255;
  if (n.size() < len) n += "." + std::string(len - n.size() - 1, 'y');
  return n;
}

TEST_F(KeyCheck, NamesTheTreeCannotHoldAreRefusedBeforeAnyWrite) {
  const std::string too_long = long_name(1024);
  for (const char *name : {"", ".", "SYSTEM..a", ".SYSTEM", "SYSTEM.", "SYSTEM.a..b"}) {
    SCOPED_TRACE(name);
    prop_key *k = reinterpret_cast<prop_key *>(1);
    EXPECT_EQ(prop_open(s.ctx, name, &k, 0), PROPR_ERR_BAD_ARG);
    EXPECT_EQ(k, nullptr);
  }
  prop_key *k = nullptr;
  EXPECT_EQ(prop_open(s.ctx, ("SYSTEM." + kComp256).c_str(), &k, 0), PROPR_ERR_BAD_ARG);
  EXPECT_EQ(prop_open(s.ctx, too_long.c_str(), &k, 0), PROPR_ERR_BAD_ARG);
  for (const std::string &sub :
       {std::string(""), std::string("x..y"), std::string(".x"), std::string("x."), kComp256,
        too_long.substr(7), "SYSTEM.a." + kComp256}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(create("SYSTEM.a", sub.c_str()), PROPR_ERR_BAD_ARG);
  }
  for (const std::string &name :
       {std::string(""), std::string("x.y"), std::string("."), kComp256}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(move("SYSTEM.d", "SYSTEM.a", name.c_str(), nullptr), PROPR_ERR_BAD_ARG);
  }
  expect_unchanged();
}

TEST_F(KeyCheck, LongestNamesTheTreeHoldsWork) {
  const std::string longest = long_name(1023);
  const size_t dot = longest.rfind('.');
  ASSERT_EQ(create("SYSTEM", longest.c_str()), 0u);
  KeyRef k(s, longest.c_str());
  ASSERT_EQ(k.rc, 0u);
  EXPECT_EQ(std::string(k.key->key_name), longest);
  // A move whose new name would pass 1023 bytes is refused.
  const std::string parent = longest.substr(0, dot);
  EXPECT_EQ(move("SYSTEM.d", parent.c_str(), (longest.substr(dot + 1) + "z").c_str(), nullptr),
            PROPR_ERR_BAD_ARG);
  EXPECT_EQ(move("SYSTEM.d", parent.c_str(), "z", nullptr), 0u);
  EXPECT_EQ(check_store(s.ctx), "");
}

TEST_F(KeyCheck, MissingArgumentsGiveNullArgument) {
  KeyRef a(s, "SYSTEM.a"), d(s, "SYSTEM.d");
  prop_key *k = nullptr;
  u32 disp = 0;
  EXPECT_EQ(prop_open(s.ctx, nullptr, &k, 0), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(prop_open(s.ctx, "SYSTEM", nullptr, 0), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(prop_create_key(s.ctx, a.key, "n", s.sec, nullptr, &disp), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(prop_create_key(s.ctx, a.key, "n", s.sec, &k, nullptr), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(prop_create_key(s.ctx, a.key, nullptr, s.sec, &k, &disp), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(prop_move_key(s.ctx, d.key, a.key, "n", nullptr, nullptr, 0), PROPR_ERR_NULL_ARG);
  expect_unchanged();
}

TEST_F(KeyCheck, HandlesOfDeletedOrMovedKeysAreRefused) {
  KeyRef c(s, "SYSTEM.a.b.c"), b(s, "SYSTEM.a.b"), d(s, "SYSTEM.d");
  ASSERT_EQ(prop_delete_key(s.ctx, b.key, 1), 0u);
  note();
  prop_key *k = nullptr;
  u32 disp = 0;
  EXPECT_EQ(prop_delete_key(s.ctx, c.key, 0), PROPR_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(prop_move_key(s.ctx, c.key, d.key, "x", nullptr, &k, 0), PROPR_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(prop_move_key(s.ctx, d.key, b.key, "x", nullptr, &k, 0), PROPR_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  expect_unchanged();
  // The create begins its log before it checks its parent, and rolls back.
  EXPECT_EQ(prop_create_key(s.ctx, b.key, "x", s.sec, &k, &disp), PROPR_ERR_BAD_KEYHANDLE);
  EXPECT_EQ(s.tree(), tree);
  // A new key of the same name lives at another page: the old handle is wrong, not missing.
  ASSERT_EQ(create("SYSTEM.d", "filler"), 0u);
  ASSERT_EQ(create("SYSTEM.a", "b"), 0u);
  note();
  EXPECT_NE(open_page(s, "SYSTEM.a.b"), b.key->keydesc->child_addr);
  EXPECT_EQ(prop_delete_key(s.ctx, b.key, 1), PROPR_ERR_BAD_KEYHANDLE);
  expect_unchanged();
  EXPECT_EQ(prop_create_key(s.ctx, b.key, "x", s.sec, &k, &disp), PROPR_ERR_BAD_KEYHANDLE);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(s.tree(), tree);
  EXPECT_EQ(check_store(s.ctx), "");
}

// A cache that cannot be asked (its lock or the element's mutex fails) says
// nothing of the key: the operation fails and changes nothing, and never
// takes a live key for deleted.
TEST_F(KeyCheck, CacheThatCannotBeAskedIsAFailureNotAMissingKey) {
  KeyRef c(s, "SYSTEM.a.b.c"), b(s, "SYSTEM.a.b"), d(s, "SYSTEM.d");
  const std::vector<u8> v = {1, 2, 3};
  sec_attr sec = make_sec(1, 1, 1, "x", "y");
  // `logs_first`: the operation begins its log before the key check, which
  // then makes the first cache lock of the operation but not the first mutex.
  struct Op {
    const char *name;
    bool logs_first;
    std::function<u32()> call;
  } const ops[] = {
      {"delete", false, [&] { return prop_delete_key(s.ctx, c.key, 0); }},
      {"delete recursive", false, [&] { return prop_delete_key(s.ctx, b.key, 1); }},
      {"move", false,
       [&] {
         prop_key *k = nullptr;
         return prop_move_key(s.ctx, c.key, d.key, "m", nullptr, &k, 0);
       }},
      {"set security", false, [&] { return prop_set_security(s.ctx, c.key, &sec); }},
      {"get value", false,
       [&] {
         u8 buf[8];
         u32 type = 0, size = sizeof buf;
         return prop_get_value(s.ctx, c.key, &type, buf, &size, PROPR_FLAG_WRITE_LOCK);
       }},
      {"set value", true, [&] { return prop_set_value(s.ctx, c.key, BYTESTREAM, v.data(), 3); }},
      {"delete value", true, [&] { return prop_delete_value(s.ctx, c.key); }},
  };
  for (const char *call : {"SltsPrRead", "sltsmxg"}) {
    for (const Op &op : ops) {
      if (op.logs_first && std::string(call) == "sltsmxg") continue;
      SCOPED_TRACE(std::string(op.name) + ", " + call + " fails");
      krg_fault_reset();
      // The operation's first such call is the key check's.
      krg_fault_add(call, 1, KRG_FAULT_FAIL, 0, nullptr);
      EXPECT_EQ(op.call(), u32(PROPR_ERR_STORAGE));
      if (!op.logs_first) {
        EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
      }
      krg_fault_reset();
      EXPECT_EQ(s.tree(), tree);
    }
  }
  EXPECT_EQ(check_store(s.ctx), "");
}

TEST_F(KeyCheck, MoveTargetsThatWouldCorruptTheTreeAreRefused) {
  ASSERT_EQ(create("SYSTEM.d", "b"), 0u);
  note();
  struct Bad {
    const char *src, *parent, *name, *existing;
    u32 rc;
  } const cases[] = {
      // The target to replace must be the target parent's child of that name.
      {"SYSTEM.a", "SYSTEM.d", "x", "SYSTEM.d.b", PROPR_ERR_BAD_ARG},
      {"SYSTEM.d.b", "SYSTEM.a", "b", "SYSTEM.d", PROPR_ERR_BAD_ARG},
      // A name that exists below the target parent needs its handle.
      {"SYSTEM.d", "SYSTEM.a", "b", nullptr, PROPR_ERR_BAD_ARG},
      // Replacing the source itself, or a key above it, would free the moved key.
      {"SYSTEM.a.b", "SYSTEM.a", "b", "SYSTEM.a.b", PROPR_ERR_BAD_ARG},
      {"SYSTEM.a.b.c", "SYSTEM.a", "b", "SYSTEM.a.b", PROPR_ERR_BAD_ARG},
      // Below itself the moved key would leave the tree.
      {"SYSTEM.a", "SYSTEM.a", "x", nullptr, PROPR_ERR_BAD_ARG},
      {"SYSTEM.a", "SYSTEM.a.b.c", "x", nullptr, PROPR_ERR_BAD_ARG},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.parent + "." + c.name);
    EXPECT_EQ(move(c.src, c.parent, c.name, c.existing), c.rc);
  }
  expect_unchanged();
}

TEST_F(KeyCheck, MoveTargetHandleIsCheckedAgainstTheCache) {
  KeyRef old_b(s, "SYSTEM.a.b"), d(s, "SYSTEM.d"), a(s, "SYSTEM.a");
  ASSERT_EQ(prop_delete_key(s.ctx, old_b.key, 1), 0u);
  note();
  prop_key *k = nullptr;
  // The target's key is gone: its handle is not backed by the cache.
  EXPECT_EQ(prop_move_key(s.ctx, d.key, a.key, "b", old_b.key, &k, 0), PROPR_ERR_KEY_NOT_FOUND);
  ASSERT_EQ(create("SYSTEM.d", "filler"), 0u);
  ASSERT_EQ(create("SYSTEM.a", "b"), 0u);
  note();
  // Another key took the name: the stale handle would free that key's pages.
  EXPECT_EQ(prop_move_key(s.ctx, d.key, a.key, "b", old_b.key, &k, 0), PROPR_ERR_BAD_KEYHANDLE);
  EXPECT_EQ(k, nullptr);
  expect_unchanged();
}

// The recursive delete walks the directories on disk; an entry that points
// back up must end the walk with a storage error and change nothing.
TEST_F(KeyCheck, CycleInTheTreeGivesStorageErrorNotStackOverflow) {
  auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
  const u32 a_page = open_page(s, "SYSTEM.a"), c_page = open_page(s, "SYSTEM.a.b.c");
  ASSERT_NE(a_page, 0u);
  const u32 store_page = h->proprhandle_rtnst / PROPR_PAGE_SIZE + c_page;
  for (u32 slot = 0; slot < s.paths.size(); ++slot) {
    Page p = s.page(slot, store_page);
    char name[] = "loop";
    propr_keydesc up{};
    up.key_comp_name = name;
    up.name_len = 4;
    up.child_addr = a_page;
    ASSERT_EQ(proprutikcesp(h, p.data(), PROPR_TN_DIR, &up), 0u);
    RegStore::put_be32(p, PROPR_TN_NUM_SUBKEY, 1);
    RegStore::rechecksum(p);
    s.put_page(slot, store_page, p);
  }
  const std::vector<std::string> before = s.children("SYSTEM");
  KeyRef a(s, "SYSTEM.a");
  EXPECT_EQ(prop_delete_key(s.ctx, a.key, 1), PROPR_ERR_STORAGE);
  // The move onto a damaged target fails the same way, rolled back.
  KeyRef d(s, "SYSTEM.d"), sys(s, "SYSTEM");
  prop_key *k = nullptr;
  EXPECT_EQ(prop_move_key(s.ctx, d.key, sys.key, "a", a.key, &k, 0), PROPR_ERR_STORAGE);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(s.children("SYSTEM"), before);
  EXPECT_EQ(open_page(s, "SYSTEM.a.b.c.loop"), a_page);
  EXPECT_EQ(open_page(s, "SYSTEM.d") != 0, true);
}

TEST_F(KeyCheck, OpenHandlesAreIndependentAndDescribeTheKey) {
  KeyRef sys(s, "SYSTEM");
  prop_key *x = nullptr, *y = nullptr;
  u32 disp = 0;
  const sec_attr sec = make_sec(7, 5, 3, "owner1", "group1");
  ASSERT_EQ(prop_create_key(s.ctx, sys.key, "sec", sec, &x, &disp), 0u);
  EXPECT_EQ(x->open_mark, 0);
  EXPECT_EQ(x->value_size, 0u);
  prop_close(s.ctx, x);
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM.sec", &x, 0), 0u);
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM.sec", &y, 0), 0u);
  EXPECT_NE(x, y);
  EXPECT_EQ(x->open_mark, -1);
  EXPECT_EQ(x->depth, 2u);
  EXPECT_EQ(x->sec_attr.userperm, 7u);
  EXPECT_EQ(x->sec_attr.groupperm, 5u);
  EXPECT_EQ(x->sec_attr.otherperm, 3u);
  EXPECT_STREQ(x->sec_attr.username, "owner1");
  EXPECT_STREQ(x->sec_attr.groupname, "group1");
  EXPECT_EQ(prop_close(s.ctx, x), 0u);
  EXPECT_EQ(prop_delete_key(s.ctx, y, 0), 0u);
  EXPECT_EQ(prop_close(s.ctx, y), 0u);
  // A missing second component: no handle, the first one stays cached.
  prop_key *z = reinterpret_cast<prop_key *>(1);
  EXPECT_EQ(prop_open(s.ctx, "SYSTEM.a.nope.c", &z, 0), PROPR_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(z, nullptr);
  // Open and close of a cached key hold no memory afterwards.
  const size_t live = lmm_live_blocks(s.caller.mem);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(prop_open(s.ctx, "SYSTEM.a.b.c", &x, 0), 0u);
    ASSERT_EQ(prop_close(s.ctx, x), 0u);
  }
  EXPECT_EQ(lmm_live_blocks(s.caller.mem), live);
}

// The developer's recovery switch: each operation undoes itself and says 0.
TEST_F(KeyCheck, RecoverySwitchRollsEachOperationBack) {
  setenv("KRG_RECOVER", "TRUE", 1);
  prop_key *k = nullptr;
  EXPECT_EQ(create("SYSTEM.a", "new", &k), 0u);
  prop_close(s.ctx, k);
  KeyRef c(s, "SYSTEM.a.b.c"), d(s, "SYSTEM.d"), a(s, "SYSTEM.a");
  EXPECT_EQ(prop_delete_key(s.ctx, c.key, 0), 0u);
  k = reinterpret_cast<prop_key *>(1);
  EXPECT_EQ(prop_move_key(s.ctx, d.key, a.key, "moved", nullptr, &k, 0), 0u);
  EXPECT_EQ(k, nullptr);
  unsetenv("KRG_RECOVER");
  EXPECT_EQ(s.tree(), tree);
  EXPECT_EQ(check_store(s.ctx), "");
}

}  // namespace
}  // namespace krgtest
