// Creating a key with its value: both happen or neither, and a call that
// was undone hands back no handle.
#include <stdlib.h>

#include "support/value_util.h"

namespace krgtest {
namespace {

// Each test calls prop_create_n_set_key, mostly through cnset(), which stores the value as
// UBIG_VEX, and then checks status, disposition and handle. Tests of undone or refused calls take
// state() first and compare it afterwards; some also look at committed() or at the key cache.
// cnset() puts whatever non-null handle it finds into keys_, whatever the status was, so the
// pointer passed in must be initialised.
class CreateSetTest : public ValueTest {
 protected:
  u32 cnset(const char *name, const std::vector<u8> &v, prop_key **out, u32 *disp, sec_attr sec) {
    const u32 rc = prop_create_n_set_key(store.ctx, system_, name, sec, out, disp, UBIG_VEX,
                                         v.data(), u32(v.size()));
    if (*out != nullptr) keys_.push_back(*out);
    return rc;
  }
};

TEST_F(CreateSetTest, NewKeyGetsItsValueAndIsCached) {
  const std::vector<u8> v = pattern(6000, 4);
  prop_key *k = nullptr;
  u32 disp = 0;
  ASSERT_EQ(cnset("a.b", v, &k, &disp, store.sec), 0u);
  EXPECT_EQ(disp, u32(PROPR_KEY_CREATED));
  ASSERT_NE(k, nullptr);
  EXPECT_STREQ(k->key_name, "SYSTEM.a.b");
  EXPECT_EQ(k->value_size, v.size());
  u32 type = 0;
  EXPECT_EQ(get(k, &type), v);
  EXPECT_EQ(type, u32(UBIG_VEX));
  u32 page = 0;
  // The depth argument counts the parts of the name, 3 for SYSTEM, a and b. The lookup comes
  // before open(), so the hit does not depend on opening the key by name.
  EXPECT_EQ(proprch_get_addr(handle()->proprhandle_proprch_ctx, "SYSTEM.a.b", &page, 3, 0), 0u);
  EXPECT_EQ(page, k->keydesc->child_addr);
  prop_key *again = open("SYSTEM.a.b");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(get(again), v);
  state();
}

TEST_F(CreateSetTest, ExistingKeyKeepsItsSecurityAndTakesTheValue) {
  prop_key *old = make("e");
  ASSERT_EQ(set(old, pattern(9000, 1)), 0u);
  prop_key *k = nullptr;
  u32 disp = 0;
  // Going from 9000 bytes to 100 also shrinks the value from three value pages to none, since the
  // first 256 bytes live in the node.
  const std::vector<u8> v = pattern(100, 2);
  ASSERT_EQ(cnset("e", v, &k, &disp, make_sec(1, 1, 1, "other", "grp")), 0u);
  EXPECT_EQ(disp, u32(PROPR_KEY_EXISTED));
  EXPECT_EQ(get(old), v);
  sec_attr got{};
  ASSERT_EQ(prop_get_security(store.ctx, old, &got), 0u);
  EXPECT_STREQ(got.username, "root");
  EXPECT_EQ(got.userperm, store.sec.userperm);
  state();
}

// A value that cannot be stored undoes the creation as well: no key, no
// pages, and no handle to a key that does not exist.
TEST_F(CreateSetTest, ValueThatCannotBeStoredUndoesTheCreate) {
  prop_key *old = make("e");
  ASSERT_EQ(set(old, pattern(300, 1)), 0u);
  const StoreState before = state();
  const std::vector<u8> big = pattern(PROPR_MAX_VALUE_SIZE + 1);
  // The first name needs two new levels, which must both go again; the second exists already, so
  // undoing must keep the key and its old 300 bytes.
  for (const char *name : {"n1.n2", "e"}) {
    SCOPED_TRACE(name);
    // A non-null junk pointer shows that the call itself clears the handle; left as it was, it
    // would also end up in keys_.
    prop_key *k = reinterpret_cast<prop_key *>(this);
    u32 disp = 0;
    EXPECT_EQ(cnset(name, big, &k, &disp, store.sec), u32(PROPR_ERR_VALUE_TOO_BIG));
    EXPECT_EQ(k, nullptr);
    EXPECT_TRUE(state() == before);
  }
  KeyRef gone(store, "SYSTEM.n1");
  EXPECT_EQ(gone.rc, u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(get(old), pattern(300, 1));
  // The undone keys left nothing in the cache: the name can be made again.
  prop_key *k = nullptr;
  u32 disp = 0;
  ASSERT_EQ(cnset("n1.n2", pattern(10), &k, &disp, store.sec), 0u);
  EXPECT_EQ(disp, u32(PROPR_KEY_CREATED));
  state();
}

TEST_F(CreateSetTest, MissingArgumentsAreRefusedBeforeAnything) {
  const StoreState before = state();
  // An equal state() alone would not reveal a commit that changed nothing, so the committed number
  // is compared too.
  const u32 lsn = committed();
  prop_key *k = nullptr;
  u32 disp = 0;
  EXPECT_EQ(prop_create_n_set_key(store.ctx, system_, "x", store.sec, &k, &disp, UB4, nullptr, 4),
            u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_create_n_set_key(store.ctx, system_, "x", store.sec, &k, nullptr, UB4, "abcd", 4),
            u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(
      prop_create_n_set_key(store.ctx, system_, "x", store.sec, nullptr, &disp, UB4, "abcd", 4),
      u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_create_n_set_key(store.ctx, nullptr, "x", store.sec, &k, &disp, UB4, "abcd", 4),
            u32(PROPR_ERR_BAD_KEYHANDLE));
  EXPECT_EQ(prop_create_n_set_key(store.ctx, system_, "x..y", store.sec, &k, &disp, UB4, "abcd", 4),
            u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(k, nullptr);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(committed(), lsn);
}

TEST_F(CreateSetTest, RecoverSwitchLeavesTheStoreAndTheCacheUnchanged) {
  const StoreState before = state();
  prop_key *k = nullptr;
  u32 disp = 0;
  setenv("KRG_RECOVER", "TRUE", 1);
  const u32 rc = cnset("r", pattern(5000), &k, &disp, store.sec);
  // Cleared before any check, so that the switch does not reach the reads below or later tests.
  unsetenv("KRG_RECOVER");
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(k, nullptr);
  EXPECT_TRUE(state() == before);
  u32 page = 0;
  // An entry left here would give later calls the page of a key that was rolled back.
  EXPECT_NE(proprch_get_addr(handle()->proprhandle_proprch_ctx, "SYSTEM.r", &page, 2, 0), 0u);
}

}  // namespace
}  // namespace krgtest
