// Store identity and the upgrade state: what prop_get_id reports, the
// state's way between memory, the handle's boot block copy and the store, and
// what a failed read or write of the state leaves for the next commit.
#include <set>

#include "admin_fixture.h"

namespace krgtest {
namespace {

TEST(Identity, ReportsStoreIdDeviceIdsAndLocationCount) {
  AdminStore s(3);
  u32 krgid = 0, count = 0, dev[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(prop_get_id(s.ctx, &krgid, dev, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(krgid, RegStore::be32(s.page(0, 0), PROPR_BB_KRGID));
  EXPECT_EQ(std::set<u32>(dev, dev + 3).size(), 3u);
  for (u32 i = 0; i < 3; ++i) EXPECT_NE(dev[i], 0u) << i;
  EXPECT_EQ(dev[3], 0u);
  EXPECT_EQ(dev[4], 0u);
  RegStore::trace();
  EXPECT_EQ(prop_get_id(s.ctx, nullptr, nullptr, nullptr), 0u);
  EXPECT_TRUE(has(RegStore::trace(), "prgid: dev is NULL"));
  EXPECT_EQ(prop_get_id(nullptr, &krgid, dev, &count), u32(PROPR_ERR_NULL_CTX));
}

TEST(UpgradeState, ImportingRefusesTheInstallOpenAndTheUpgradeOpenReadsIt) {
  AdminStore s(1);
  u32 st = 1;
  ASSERT_EQ(prop_get_state(s.ctx, &st, 0), 0u);
  EXPECT_EQ(st, 0u);
  ASSERT_EQ(prop_set_state(s.ctx, PROPR_UPGRADE_IMPORTING, 0), 0u);
  const Page boot = s.page(0, 0);
  EXPECT_EQ(RegStore::be32(boot, PROPR_BB_UPGRADE_STATE), PROPR_UPGRADE_IMPORTING);
  EXPECT_EQ(proprut_verify_checksum(boot.data(), PROPR_PAGE_SIZE) & 0xFFFF, 0);
  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.open(prkrg_install_level), u32(PROPR_ERR_IMPORTING));
  ASSERT_EQ(s.open(prkrg_upgrade_level), 0u);
  ASSERT_EQ(prop_get_state(s.ctx, &st, 0), 0u);
  EXPECT_EQ(st, PROPR_UPGRADE_IMPORTING);
  ASSERT_EQ(prop_set_state(s.ctx, 0xFFFFFFFFu, 0), 0u);
  ASSERT_EQ(prop_get_state(s.ctx, &st, 0), 0u);
  EXPECT_EQ(st, 0xFFFFFFFFu);
}

TEST(UpgradeState, CachedOnlyTouchesNoPage) {
  AdminStore s(1);
  krg_fault_reset();
  ASSERT_EQ(prop_set_state(s.ctx, 7, PROPR_FLAG_CACHED_ONLY), 0u);
  u32 st = 0;
  ASSERT_EQ(prop_get_state(s.ctx, &st, PROPR_FLAG_CACHED_ONLY), 0u);
  EXPECT_EQ(st, 7u);
  EXPECT_EQ(krg_fault_count("ReadFile"), 0u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
  EXPECT_EQ(RegStore::be32(s.page(0, 0), PROPR_BB_UPGRADE_STATE), 0u);
  // Another node's change on disk is what an uncached read returns.
  Page boot = s.page(0, 0);
  RegStore::put_be32(boot, PROPR_BB_UPGRADE_STATE, 5);
  RegStore::rechecksum(boot);
  s.put_page(0, 0, boot);
  ASSERT_EQ(prop_get_state(s.ctx, &st, 0), 0u);
  EXPECT_EQ(st, 5u);
}

// The next commit writes the handle's boot block copy: a failed get must
// leave that copy whole, a failed set must take the refused state out of it.
TEST(UpgradeState, FailedGetOrSetLeavesASoundCopyForTheNextCommit) {
  AdminStore s(1);
  proprhandle *h = s.handle();
  const Page before(h->bootbuf, h->bootbuf + PROPR_PAGE_SIZE);
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  u32 st = 0;
  EXPECT_NE(prop_get_state(s.ctx, &st, 0), 0u);
  krg_fault_reset();
  EXPECT_EQ(Page(h->bootbuf, h->bootbuf + PROPR_PAGE_SIZE), before);

  // Reopened: the failed read marked the only location failed.
  s.reopen();
  h = s.handle();
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(prop_set_state(s.ctx, PROPR_UPGRADE_IMPORTING, 0), u32(PROPR_ERR_STORAGE));
  krg_fault_reset();
  EXPECT_EQ(proprut_be32_at(h->bootbuf, PROPR_BB_UPGRADE_STATE), 0u);
  EXPECT_EQ(proprut_verify_checksum(h->bootbuf, PROPR_PAGE_SIZE) & 0xFFFF, 0);
  u32 cached = 1;
  ASSERT_EQ(prop_get_state(s.ctx, &cached, PROPR_FLAG_CACHED_ONLY), 0u);
  EXPECT_EQ(cached, 0u);
}

}  // namespace
}  // namespace krgtest
