// Setting and deleting values: the layout on disk, page reuse, the size
// limit and the failures that must leave the store as it was.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "support/value_util.h"

namespace krgtest {
namespace {

struct SizeCase {
  u32 size;
  u32 pages;
};
void PrintTo(const SizeCase &c, std::ostream *os) {
  *os << c.size << " bytes";
}

class ValueSizes : public ValueTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ValueSizes, RoundTripsAndFillsExactlyItsPages) {
  const SizeCase c = GetParam();
  prop_key *k = make("v");
  const std::vector<u8> v = pattern(c.size, 3);
  ASSERT_EQ(set(k, v, UB4), 0u);
  EXPECT_EQ(k->value_size, c.size);
  u32 type = 0;
  EXPECT_EQ(get(k, &type), v);
  EXPECT_EQ(type, u32(UB4));

  const std::vector<u32> addrs = direct(k);
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i) EXPECT_EQ(addrs[i] != 0, i < c.pages) << i;
  const Page node = node_of(k);
  EXPECT_EQ(RegStore::be32(node, PROPR_TN_VALUE_SIZE), c.size);
  // Head and last value page hold nothing beyond the value.
  const u32 head = std::min(c.size, PROPR_VALUE_HEAD_SIZE);
  EXPECT_TRUE(std::all_of(node.begin() + PROPR_TN_VALUE_HEAD + head,
                          node.begin() + PROPR_TN_VALUE_HEAD + PROPR_VALUE_HEAD_SIZE,
                          [](u8 b) { return b == 0; }));
  if (c.pages != 0) {
    const Page last = data_page(addrs[c.pages - 1]);
    const u32 used = c.size - PROPR_VALUE_HEAD_SIZE - PROPR_VALUE_PAGE_BYTES * (c.pages - 1);
    EXPECT_TRUE(
        std::all_of(last.begin() + PROPR_HDR_SIZE + used, last.end(), [](u8 b) { return b == 0; }));
  }
  state();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ValueSizes,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 0}, SizeCase{256, 0},
                                           SizeCase{257, 1}, SizeCase{4320, 1}, SizeCase{4321, 2},
                                           SizeCase{81536, 20}),
                         [](const ::testing::TestParamInfo<SizeCase> &i) {
                           return "Bytes" + std::to_string(i.param.size);
                         });

TEST_F(ValueTest, TooBigValueLeavesValuePagesAndFreeMapAsTheyWere) {
  prop_key *k = make("v");
  const std::vector<u8> old = pattern(9000, 1);
  ASSERT_EQ(set(k, old), 0u);
  const StoreState before = state();
  const u32 lsn = committed();
  EXPECT_EQ(set(k, pattern(PROPR_MAX_VALUE_SIZE + 1)), u32(PROPR_ERR_VALUE_TOO_BIG));
  EXPECT_EQ(get(k), old);
  EXPECT_EQ(k->value_size, 9000u);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(committed(), lsn);
}

// 3 pages to 5 and back to 1: pages are rewritten in place, and only the
// missing ones are taken or the surplus ones released.
TEST_F(ValueTest, GrowingAndShrinkingReusePagesInPlace) {
  prop_key *k = make("v");
  const u32 three = PROPR_VALUE_HEAD_SIZE + 3 * PROPR_VALUE_PAGE_BYTES;
  ASSERT_EQ(set(k, pattern(three, 1)), 0u);
  const std::vector<u32> first = direct(k);
  const size_t used3 = state().allocated.size();

  ASSERT_EQ(set(k, pattern(three + 2 * PROPR_VALUE_PAGE_BYTES, 2)), 0u);
  const std::vector<u32> grown = direct(k);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 3, grown.begin()));
  EXPECT_NE(grown[3], 0u);
  EXPECT_NE(grown[4], 0u);
  EXPECT_EQ(state().allocated.size(), used3 + 2);

  ASSERT_EQ(set(k, pattern(PROPR_VALUE_HEAD_SIZE + 10, 3)), 0u);
  const std::vector<u32> shrunk = direct(k);
  EXPECT_EQ(shrunk[0], first[0]);
  EXPECT_TRUE(std::all_of(shrunk.begin() + 1, shrunk.end(), [](u32 a) { return a == 0; }));
  const StoreState st = state();
  EXPECT_EQ(st.allocated.size(), used3 - 2);
  for (u32 i = 1; i < 5; ++i) EXPECT_EQ(st.allocated.count(grown[i]), 0u) << grown[i];
  EXPECT_EQ(get(k), pattern(PROPR_VALUE_HEAD_SIZE + 10, 3));
}

TEST_F(ValueTest, DeleteClearsTheNodeAndReleasesItsPages) {
  prop_key *k = make("v");
  const size_t baseline = state().allocated.size();
  ASSERT_EQ(set(k, pattern(20000), VEXTEXT), 0u);
  ASSERT_EQ(prop_delete_value(store.ctx, k), 0u);
  const Page node = node_of(k);
  EXPECT_EQ(RegStore::be32(node, PROPR_TN_VALUE_SIZE), 0u);
  EXPECT_EQ(node[PROPR_TN_DATA_TYPE], 0u);
  EXPECT_TRUE(std::all_of(node.begin() + PROPR_TN_VALUE_HEAD,
                          node.begin() + PROPR_TN_VALUE_HEAD + PROPR_VALUE_HEAD_SIZE,
                          [](u8 b) { return b == 0; }));
  const std::vector<u32> addrs = direct(k);
  EXPECT_TRUE(std::all_of(addrs.begin(), addrs.end(), [](u32 a) { return a == 0; }));
  EXPECT_EQ(state().allocated.size(), baseline);
  u32 type = 9;
  EXPECT_TRUE(get(k, &type).empty());
  EXPECT_EQ(type, 0u);
}

TEST_F(ValueTest, DeletingAnAbsentValueStillCommitsAndChangesNothing) {
  prop_key *k = make("v");
  const StoreState before = state();
  const u32 lsn = committed();
  EXPECT_EQ(prop_delete_value(store.ctx, k), 0u);
  EXPECT_EQ(committed(), lsn + 1);
  EXPECT_TRUE(state() == before);
}

// A size-0 value keeps its type; deleting it then leaves the type byte alone.
TEST_F(ValueTest, EmptyValueKeepsItsTypeThroughADelete) {
  prop_key *k = make("v");
  const size_t baseline = state().allocated.size();
  ASSERT_EQ(set(k, pattern(5000)), 0u);
  ASSERT_EQ(prop_set_value(store.ctx, k, VEXTEXT, nullptr, 0), 0u);
  EXPECT_EQ(state().allocated.size(), baseline);
  ASSERT_EQ(prop_delete_value(store.ctx, k), 0u);
  u32 type = 0;
  EXPECT_TRUE(get(k, &type).empty());
  EXPECT_EQ(type, u32(VEXTEXT));
}

// Refused calls leave the store as it was.  Those refused by their argument
// checks write nothing; those refused by the key check have begun their log
// by then, so they write its start and its rollback, and commit nothing.
TEST_F(ValueTest, RefusedCallsLeaveTheStoreAlone) {
  prop_key *k = make("v");
  ASSERT_EQ(set(k, pattern(300)), 0u);
  prop_key *gone = make("gone");
  ASSERT_EQ(prop_delete_key(store.ctx, gone, 0), 0u);
  prop_key forged = *k;
  propr_keydesc desc = *k->keydesc;
  desc.child_addr = system_->keydesc->child_addr;
  forged.keydesc = &desc;

  const StoreState before = state();
  const u32 lsn = committed();
  struct Case {
    const char *what;
    std::function<u32()> call;
    u32 rc;
    bool logged;  // the log was begun before the refusal
  };
  prop_ctx *ctx = store.ctx;
  const Case cases[] = {
      {"null value", [&] { return prop_set_value(ctx, k, UB4, nullptr, 4); }, PROPR_ERR_NULL_ARG,
       false},
      {"null key", [&] { return prop_set_value(ctx, nullptr, UB4, "abcd", 4); },
       PROPR_ERR_BAD_KEYHANDLE, false},
      {"deleted key", [&] { return prop_set_value(ctx, gone, UB4, "abcd", 4); },
       PROPR_ERR_KEY_NOT_FOUND, true},
      {"wrong page", [&] { return prop_set_value(ctx, &forged, UB4, "abcd", 4); },
       PROPR_ERR_BAD_KEYHANDLE, true},
      {"delete: deleted key", [&] { return prop_delete_value(ctx, gone); },
       PROPR_ERR_KEY_NOT_FOUND, true},
      {"delete: wrong page", [&] { return prop_delete_value(ctx, &forged); },
       PROPR_ERR_BAD_KEYHANDLE, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    krg_fault_reset();
    EXPECT_EQ(c.call(), c.rc);
    const unsigned writes = krg_fault_count("WriteFile");
    if (c.logged)
      EXPECT_GE(writes, 3u);  // log metadata page, boot block, and the rollback
    else
      EXPECT_EQ(writes, 0u);
  }
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(get(k), pattern(300));
  EXPECT_EQ(committed(), lsn);
}

// A before-image of a value page that cannot be saved is traced as the
// growing value's when the value grows, as the set-value's otherwise.
TEST(ValueLogTrace, ValuePageLogFailureSaysWhetherTheValueGrew) {
  struct Case {
    u32 from, to;
    bool grows;
  };
  for (const Case c : {Case{5000, 5100, true}, Case{5000, 4500, false}}) {
    SCOPED_TRACE(c.to);
    RegStore s(1);
    s.fresh();
    prop_key *parent = nullptr, *k = nullptr;
    u32 disp = 0;
    ASSERT_EQ(prop_open(s.ctx, "SYSTEM", &parent, 0), 0u);
    ASSERT_EQ(prop_create_key(s.ctx, parent, "v", s.sec, &k, &disp), 0u);
    const std::vector<u8> from = pattern(c.from), to = pattern(c.to);
    ASSERT_EQ(prop_set_value(s.ctx, k, BYTESTREAM, from.data(), c.from), 0u);
    // The node is read first; the value page read for its before-image fails.
    krg_fault_reset();
    krg_fault_add("ReadFile", 2, KRG_FAULT_FAIL, 0, nullptr);
    RegStore::trace();
    EXPECT_NE(prop_set_value(s.ctx, k, BYTESTREAM, to.data(), c.to), 0u);
    const std::string trace = RegStore::trace();
    EXPECT_EQ(trace.find("proprsetval1: Problem in writing log (parent tnode)") !=
                  std::string::npos,
              c.grows)
        << trace;
    EXPECT_EQ(trace.find("proprsetvali: Problem in writing log (parent tnode)") !=
                  std::string::npos,
              !c.grows);
    krg_fault_reset();
    prop_close(s.ctx, k);
    prop_close(s.ctx, parent);
  }
}

// The key check asks the key cache with the operation's own flags.
TEST_F(ValueTest, KeyCheckHandsTheCacheTheOperationsFlags) {
  prop_key *k = make("v");
  ASSERT_EQ(set(k, pattern(10)), 0u);
  const u32 flags = PROPR_FLAG_DEFER_FREE;
  sec_attr sec = store.sec;
  const std::function<u32()> calls[] = {
      [&] { return proprsetval(store.ctx, k, UB4, "abcd", 4, flags); },
      [&] { return prdval(store.ctx, k, flags); },
      [&] { return proprssec(store.ctx, k, &sec, flags); },
      [&] { return proprgsec(store.ctx, k, &sec, flags); },
  };
  char want[128];
  std::snprintf(want, sizeof want, "proprch_get_addr: key [%s] depth [%u] flags [0x%x]",
                k->key_name, k->depth, flags);
  for (size_t i = 0; i < std::size(calls); ++i) {
    RegStore::trace();
    EXPECT_EQ(calls[i](), 0u) << i;
    EXPECT_NE(RegStore::trace().find(want), std::string::npos) << i;
  }
}

// The developer switch rolls a finished set-value back: the store keeps the
// old value while the handle already shows the new size.
TEST_F(ValueTest, RecoverSwitchUndoesASetValue) {
  prop_key *k = make("v");
  ASSERT_EQ(set(k, pattern(700, 1)), 0u);
  const StoreState before = state();
  setenv("KRG_RECOVER", "TRUE", 1);
  const u32 rc = set(k, pattern(9000, 2));
  unsetenv("KRG_RECOVER");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(k->value_size, 9000u);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(get(k), pattern(700, 1));
}

}  // namespace
}  // namespace krgtest
