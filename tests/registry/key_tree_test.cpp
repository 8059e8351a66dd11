// Tree operations (create, delete, move) over a key whose subkeys spill into
// slotted pages, each checked on disk and against a simple model of names.
#include <set>

#include "support/registry_fixture.h"
#include "support/key_util.h"
#include "support/tree_check.h"

namespace krgtest {
namespace {

// kDelete and kDeleteTree differ only in the last argument run() gives prop_delete_key; the model
// handles both the same way.
enum Kind { kCreate, kDelete, kDeleteTree, kMove };

struct Op {
  Kind kind;
  const char *a;         // create: parent; delete: key; move: source
  const char *b;         // create: subkey; move: target parent
  const char *c;         // move: target name
  const char *existing;  // move: the target to replace, or nullptr
  // The expected return code. Any value but 0 also tells the model to leave its names as they are.
  u32 rc;
  u32 disposition;  // create only
};

struct TreeCase {
  const char *name;
  std::vector<Op> ops;
};

// The names the model expects: every key below the first keys.
class Model {
 public:
  explicit Model(const std::set<std::string> &start) : names_(start) {}
  // A refused operation changes no names here, so the comparison that follows it also proves that
  // the failed call left the store's keys alone.
  void apply(const Op &op) {
    if (op.rc != 0) return;
    switch (op.kind) {
      case kCreate: {
        std::string sub = op.b, parent = op.a;
        // A subkey may be given by its full name: "SYSTEM.big.x.y" under "SYSTEM" becomes
        // "big.x.y". Without this the model would expect SYSTEM.SYSTEM.big.x.y.
        if (sub.rfind(parent + ".", 0) == 0) sub = sub.substr(parent.size() + 1);
        std::string path = parent;
        size_t from = 0;
        // Missing levels are created on the way down, so each component adds a name: "x.y.z" under
        // SYSTEM.big adds SYSTEM.big.x, SYSTEM.big.x.y and SYSTEM.big.x.y.z. Names already in the
        // set are unaffected.
        for (;;) {
          const size_t dot = sub.find('.', from);
          // For the last component npos is passed on as the length, which makes substr take the
          // rest of the string.
          path += "." + sub.substr(from, dot == std::string::npos ? dot : dot - from);
          names_.insert(path);
          if (dot == std::string::npos) break;
          from = dot + 1;
        }
        break;
      }
      case kDelete:
      case kDeleteTree:
        // A plain delete that succeeds had no subkeys below its key, so erasing the subtree then
        // removes just one name.
        erase_tree(op.a);
        break;
      case kMove: {
        // The replaced target goes first, with its subkeys. When k100 takes the place of k007, a
        // surviving k007.a would otherwise look like a subkey of the moved key; erasing after the
        // insert would remove the moved names instead.
        if (op.existing) erase_tree(op.existing);
        const std::string src = op.a, dst = std::string(op.b) + "." + op.c;
        // New names are gathered apart and added after the walk, so the loop only meets names from
        // before the move.
        std::set<std::string> moved;
        for (auto it = names_.begin(); it != names_.end();) {
          if (within(*it, src)) {
            // Only the leading source name is exchanged: moving SYSTEM.big.k007 to DATABASE.moved
            // turns SYSTEM.big.k007.a into DATABASE.moved.a.
            moved.insert(dst + it->substr(src.size()));
            it = names_.erase(it);
          } else {
            ++it;
          }
        }
        names_.insert(moved.begin(), moved.end());
        break;
      }
    }
  }
  const std::set<std::string> &names() const { return names_; }

 private:
  static bool within(const std::string &n, const std::string &top) {
    // The dot is part of the prefix so that siblings stay out: SYSTEM.big.k007x does not lie
    // within SYSTEM.big.k007.
    return n == top || n.rfind(top + ".", 0) == 0;
  }
  void erase_tree(const std::string &top) {
    for (auto it = names_.begin(); it != names_.end();)
      it = within(*it, top) ? names_.erase(it) : ++it;
  }
  std::set<std::string> names_;
};

// Carries out one step through the exports and checks what the returned handle shows. The return
// code goes back unchecked; the caller compares it with op.rc.
u32 run(RegStore &s, const Op &op) {
  switch (op.kind) {
    case kCreate: {
      KeyRef parent(s, op.a);
      prop_key *key = nullptr;
      u32 disp = 0;
      const u32 rc = prop_create_key(s.ctx, parent.key, op.b, s.sec, &key, &disp);
      if (rc == 0) {
        EXPECT_EQ(disp, op.disposition) << op.b;
        // The handle must refer to the same page that a lookup of its own name leads to.
        EXPECT_EQ(key->keydesc->child_addr, open_page(s, key->key_name));
        prop_close(s.ctx, key);
      }
      return rc;
    }
    case kDelete:
    case kDeleteTree: {
      KeyRef key(s, op.a);
      // With 0 as the last argument a key that has subkeys is refused with
      // PROPR_ERR_KEY_NOT_EMPTY; with 1 the subtree goes too.
      return prop_delete_key(s.ctx, key.key, op.kind == kDeleteTree);
    }
    case kMove: {
      KeyRef src(s, op.a), parent(s, op.b);
      KeyRef existing(s, op.existing);
      prop_key *key = nullptr;
      const u32 rc = prop_move_key(s.ctx, src.key, parent.key, op.c, existing.key, &key, 0);
      if (rc == 0) {
        // A move keeps the key's page and changes only where it hangs, so the address must equal
        // the source's.
        EXPECT_EQ(key->keydesc->child_addr, src.key->keydesc->child_addr);
        EXPECT_EQ(std::string(key->key_name), std::string(op.b) + "." + op.c);
        EXPECT_EQ(key->depth, parent.key->depth + 1);
        prop_close(s.ctx, key);
        // The old name is gone from the cache and the tree.
        EXPECT_EQ(prop_delete_key(s.ctx, src.key, 1), PROPR_ERR_KEY_NOT_FOUND);
        prop_key *old = nullptr;
        EXPECT_EQ(prop_open(s.ctx, op.a, &old, 0), PROPR_ERR_KEY_NOT_FOUND);
      } else {
        // A refused move must not hand out a handle.
        EXPECT_EQ(key, nullptr);
      }
      return rc;
    }
  }
  return 1;
}

// GoogleTest finds this by its name and prints the case name in messages instead of the bytes of
// the struct.
void PrintTo(const TreeCase &c, std::ostream *os) {
  *os << c.name;
}

const char *const kBig = "SYSTEM.big";

// Each case starts from a fresh store, but its steps build on one another. In
// MoveReplacesExistingTarget the second step puts k250 at DATABASE.k001, and the third needs it
// there as the target to replace.
const TreeCase kCases[] = {
    {"CreateSingleThenExisting",
     {{kCreate, "SYSTEM", "fresh", nullptr, nullptr, 0, PROPR_KEY_CREATED},
      {kCreate, "SYSTEM", "fresh", nullptr, nullptr, 0, PROPR_KEY_EXISTED}}},
    {"CreateNestedBelowSpilledKey",
     {{kCreate, kBig, "x.y.z", nullptr, nullptr, 0, PROPR_KEY_CREATED},
      {kCreate, "SYSTEM", "SYSTEM.big.x.y", nullptr, nullptr, 0, PROPR_KEY_EXISTED},
      {kCreate, kBig, "k007.a.new", nullptr, nullptr, 0, PROPR_KEY_CREATED}}},
    {"DeleteLeavesFromNodeAndSlottedPages",
     {{kDelete, "SYSTEM.big.k001", nullptr, nullptr, nullptr, 0, 0},
      {kDelete, "SYSTEM.big.k150", nullptr, nullptr, nullptr, 0, 0},
      {kDelete, "SYSTEM.big.k299", nullptr, nullptr, nullptr, 0, 0}}},
    {"DeleteRefusesKeyWithSubkeys",
     {{kDelete, kBig, nullptr, nullptr, nullptr, PROPR_ERR_KEY_NOT_EMPTY, 0},
      {kDelete, "SYSTEM.big.k007", nullptr, nullptr, nullptr, PROPR_ERR_KEY_NOT_EMPTY, 0}}},
    {"DeleteRecursiveSpilledKey", {{kDeleteTree, kBig, nullptr, nullptr, nullptr, 0, 0}}},
    {"DeleteRecursiveThenRecreate",
     {{kDeleteTree, "SYSTEM.big.k007", nullptr, nullptr, nullptr, 0, 0},
      {kCreate, kBig, "k007.a", nullptr, nullptr, 0, PROPR_KEY_CREATED}}},
    {"RenameWithinParent",
     {{kMove, "SYSTEM.big.k200", kBig, "renamed", nullptr, 0, 0},
      {kMove, "SYSTEM.big.k007", kBig, "k007x", nullptr, 0, 0}}},
    {"MoveSubtreeUnderAnotherParent",
     {{kMove, "SYSTEM.big.k007", "DATABASE", "moved", nullptr, 0, 0},
      {kCreate, "DATABASE.moved.a", "c", nullptr, nullptr, 0, PROPR_KEY_CREATED}}},
    {"MoveReplacesExistingTarget",
     {{kMove, "SYSTEM.big.k100", kBig, "k007", "SYSTEM.big.k007", 0, 0},
      {kMove, "SYSTEM.big.k250", "DATABASE", "k001", nullptr, 0, 0},
      {kMove, "SYSTEM.big.k001", "DATABASE", "k001", "DATABASE.k001", 0, 0}}},
    {"MoveWholeSpilledKey",
     {{kMove, kBig, "DATABASE", "big", nullptr, 0, 0},
      {kDeleteTree, "DATABASE.big", nullptr, nullptr, nullptr, 0, 0}}},
};

class KeyTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(KeyTree, DiskAndModelAgreeAfterEachStep) {
  RegStore s(1);
  s.fresh();
  build_big(s);
  // The model starts from the names read out of the store, so it judges only the steps and not
  // what build_big made.
  Model model(key_names(s));
  ASSERT_EQ(check_store(s.ctx), "");
  for (const Op &op : GetParam().ops) {
    SCOPED_TRACE(std::string(op.a) + " " + (op.b ? op.b : "") + " " + (op.c ? op.c : ""));
    // The checks in this loop are fatal because once store and model differ, later steps would
    // only report the same difference again.
    ASSERT_EQ(run(s, op), op.rc);
    model.apply(op);
    ASSERT_EQ(check_store(s.ctx), "");
    ASSERT_EQ(key_names(s), model.names());
  }
  // The same after the store is opened afresh (nothing lived only in memory).
  ASSERT_EQ(s.terminate(), 0u);
  ASSERT_EQ(s.init(), 0u);
  EXPECT_EQ(key_names(s), model.names());
}

// The case name becomes the end of the test name, so it must be unique and hold only characters
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Ops, KeyTree, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KeyPages, CreateAndRecursiveDeleteReturnEveryPage) {
  RegStore s(1);
  s.fresh();
  StoreState base;
  ASSERT_EQ(check_store(s.ctx, &base), "");
  build_big(s);
  {
    KeyRef k(s, "SYSTEM.big.k003");
    // A value of the largest size makes the recursive delete give back the value's storage as well
    // as the keys'.
    std::vector<u8> value(PROPR_MAX_VALUE_SIZE, 0x5A);
    ASSERT_EQ(prop_set_value(s.ctx, k.key, BYTESTREAM, value.data(), u32(value.size())), 0u);
  }
  StoreState grown;
  ASSERT_EQ(check_store(s.ctx, &grown), "");
  // Without this growth the final comparison would prove little, since a delete could return
  // hardly anything and still pass.
  ASSERT_GT(grown.allocated.size(), base.allocated.size() + 300);
  {
    KeyRef big(s, "SYSTEM.big");
    ASSERT_EQ(prop_delete_key(s.ctx, big.key, 1), 0u);
    // The whole subtree left the cache with it.
    KeyRef gone(s, "SYSTEM.big.k007.a");
    EXPECT_EQ(gone.rc, PROPR_ERR_KEY_NOT_FOUND);
  }
  StoreState after;
  ASSERT_EQ(check_store(s.ctx, &after), "");
  // Compares the allocations themselves and not their number, so one page lost and another wrongly
  // freed cannot cancel out.
  EXPECT_EQ(after.allocated, base.allocated);
}

// Flag bit 0 makes a move log as the other move operation (the log
// metadata page keeps the code of the last operation after its commit).
TEST(KeyMove, FlagBitZeroLogsTheOtherMoveOperation) {
  RegStore s(1);
  s.fresh();
  KeyRef sys(s, "SYSTEM"), db(s, "DATABASE");
  auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
  struct Case {
    u32 flags, opid;
  };
  // Flags 0 must log operation code 14 and flags 1 code 15.
  for (const Case c : {Case{0, 14}, Case{1, 15}}) {
    prop_key *src = nullptr, *moved = nullptr;
    u32 disp = 0;
    // The two passes use m0 and m1, as the first moved key is still under DATABASE when the second
    // arrives.
    const std::string name = "m" + std::to_string(c.flags);
    ASSERT_EQ(prop_create_key(s.ctx, sys.key, name.c_str(), s.sec, &src, &disp), 0u);
    ASSERT_EQ(prop_move_key(s.ctx, src, db.key, name.c_str(), nullptr, &moved, c.flags), 0u);
    // proprhandle_lsst is a byte offset, so the division gives the page number. The page is read
    // straight after the move because a later logged operation would replace the code.
    const Page meta = s.page(0, h->proprhandle_lsst / PROPR_PAGE_SIZE);
    EXPECT_EQ(RegStore::be32(meta, PROPR_LOG_OPID_OFF), c.opid) << c.flags;
    prop_close(s.ctx, moved);
    prop_close(s.ctx, src);
  }
}

// "x.x...x" of n components.
std::string chain(u32 n, const std::string &comp = "x") {
  // The first component is in place before the loop, so n = 0 gives the same string as n = 1.
  std::string out = comp;
  for (u32 i = 1; i < n; ++i) out += "." + comp;
  return out;
}

// Keys are served down to the key cache's 128 levels; none is made deeper.
TEST(KeyLimits, KeysDeeperThanTheCacheAreNeverMade) {
  RegStore s(1);
  s.fresh();
  KeyRef sys(s, "SYSTEM");
  prop_key *k = nullptr;
  u32 disp = 0;
  const std::set<std::string> names = key_names(s);
  // SYSTEM is at depth 1, so 128 more components would end at depth 129, one past the limit; the
  // 127 used further down end at exactly 128.
  EXPECT_EQ(prop_create_key(s.ctx, sys.key, chain(128).c_str(), s.sec, &k, &disp),
            u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(prop_create_n_set_key(s.ctx, sys.key, chain(128).c_str(), s.sec, &k, &disp, UB4,
                                  "abcd", 4),
            u32(PROPR_ERR_BAD_ARG));
  if (k != nullptr) prop_close(s.ctx, k);
  // The refusal must come before any level is made; otherwise the upper part of the chain would
  // remain.
  EXPECT_EQ(key_names(s), names);
  // The deepest key the store serves answers every operation.
  ASSERT_EQ(prop_create_key(s.ctx, sys.key, chain(127).c_str(), s.sec, &k, &disp), 0u);
  EXPECT_EQ(k->depth, 128u);
  prop_close(s.ctx, k);
  const std::string deepest = "SYSTEM." + chain(127);
  {
    KeyRef d(s, deepest.c_str());
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(prop_set_value(s.ctx, d.key, UB4, "abcd", 4), 0u);
    u8 buf[4] = {};
    u32 type = 0, size = 4;
    EXPECT_EQ(prop_get_value(s.ctx, d.key, &type, buf, &size, 0), 0u);
    EXPECT_EQ(prop_delete_key(s.ctx, d.key, 0), 0u);
  }
  EXPECT_EQ(KeyRef(s, deepest.c_str()).rc, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(check_store(s.ctx), "");
}

// A move is refused whole when any key of the moved subtree would pass the
// name or depth limit under its new name.
TEST(KeyLimits, MoveKeepsEveryKeyOfItsSubtreeWithinTheLimits) {
  RegStore s(1);
  s.fresh();
  KeyRef sys(s, "SYSTEM");
  const std::string long_comp(250, 'l');
  // Below SYSTEM these give a subtree 10 levels deep at d, one with three 250-byte components at
  // n, parents at depths 118 and 108, and a parent with a 257-byte name.
  for (const std::string &sub :
       {"d." + chain(10, "c"), "n." + chain(3, long_comp), chain(117, "p"), chain(107, "q"),
        long_comp}) {
    prop_key *k = nullptr;
    u32 disp = 0;
    ASSERT_EQ(prop_create_key(s.ctx, sys.key, sub.c_str(), s.sec, &k, &disp), 0u) << sub;
    prop_close(s.ctx, k);
  }
  struct Case {
    const char *what;
    std::string src, parent, name;
    u32 rc;
  } cases[] = {
      // SYSTEM.d's deepest key is 10 below it: under depth 118 it would be at 129.
      {"too deep", "SYSTEM.d", "SYSTEM." + chain(117, "p"), "d", PROPR_ERR_BAD_ARG},
      // 259 + 15 + 753 bytes: 1027.
      {"too long", "SYSTEM.n", "SYSTEM." + long_comp, std::string(16, 'n'), PROPR_ERR_BAD_ARG},
      {"deep enough", "SYSTEM.d", "SYSTEM." + chain(107, "q"), "d", 0},
      {"long enough", "SYSTEM.n", "SYSTEM." + long_comp, "n", 0},
  };
  // The refused moves come first and leave SYSTEM.d and SYSTEM.n in place, which the two accepted
  // moves then use as sources.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> names = key_names(s);
    KeyRef src(s, c.src.c_str()), parent(s, c.parent.c_str());
    ASSERT_EQ(src.rc, 0u);
    ASSERT_EQ(parent.rc, 0u);
    prop_key *moved = nullptr;
    EXPECT_EQ(prop_move_key(s.ctx, src.key, parent.key, c.name.c_str(), nullptr, &moved, 0),
              c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(key_names(s), names);
    }
    if (moved != nullptr) prop_close(s.ctx, moved);
    EXPECT_EQ(check_store(s.ctx), "");
  }
  // Opening the lowest key by its new name shows that the whole subtree followed: its depth is 1 +
  // 107 + 1 + 10 = 119.
  EXPECT_EQ(KeyRef(s, ("SYSTEM." + chain(107, "q") + ".d." + chain(10, "c")).c_str()).rc, 0u);
  // This name is 259 + 753 = 1012 bytes long.
  EXPECT_EQ(KeyRef(s, ("SYSTEM." + long_comp + ".n." + chain(3, long_comp)).c_str()).rc, 0u);
}

TEST(KeyLimits, ParentWith4096SubkeysTakesNoMore) {
  RegStore s(1);
  s.fresh();
  KeyRef sys(s, "SYSTEM");
  prop_key *full = nullptr, *other = nullptr;
  u32 disp = 0;
  ASSERT_EQ(prop_create_key(s.ctx, sys.key, "full", s.sec, &full, &disp), 0u);
  ASSERT_EQ(prop_create_key(s.ctx, sys.key, "other", s.sec, &other, &disp), 0u);
  for (u32 i = 0; i < PROPR_MAX_SUBKEY; ++i) {
    prop_key *k = nullptr;
    ASSERT_EQ(prop_create_key(s.ctx, full, ("s" + std::to_string(i)).c_str(), s.sec, &k, &disp),
              0u);
    prop_close(s.ctx, k);
  }
  const std::set<std::string> names = key_names(s);
  prop_key *k = nullptr;
  // The name has two components, and neither may be left behind; the comparison of names below
  // covers "one" too.
  EXPECT_EQ(prop_create_key(s.ctx, full, "one.more", s.sec, &k, &disp), PROPR_ERR_TOO_MANY_SUBKEYS);
  EXPECT_EQ(k, nullptr);
  // A move into the full key fails whole: the source stays where it was.
  EXPECT_EQ(prop_move_key(s.ctx, other, full, "other", nullptr, &k, 0), PROPR_ERR_TOO_MANY_SUBKEYS);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(check_store(s.ctx), "");
  EXPECT_EQ(key_names(s), names);
  // The source handle is still good after the refused move and agrees with the page found under
  // the old name.
  EXPECT_EQ(open_page(s, "SYSTEM.other"), other->keydesc->child_addr);
  prop_close(s.ctx, full);
  prop_close(s.ctx, other);
}

}  // namespace
}  // namespace krgtest
