// The 9.2 bitmap and its commit, and the downgrade's failures: what each
// leaves on the 9.2 location and on the current-format locations.
#include "format92/v92_fixture.h"

namespace krgtest {
namespace {

// A 9.2 handle on the fixture's location, with an empty store written up to
// its keys.
class V92Bitmap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(spropr9utopen(&h9), 0u);
    ASSERT_EQ(propr9initb(&h9, 0), 0u);
    ASSERT_EQ(propr9initsuper(&h9), 0u);
    ASSERT_EQ(propr9initbitmap(&h9), 0u);
  }
  void TearDown() override { spropr9utclose(&h9); }
  // The selectors the disk names: boot block's superblock, its bitmap.
  std::pair<u32, u32> on_disk() const {
    const u32 super_sel = s.raw(0, 512)[PROPR9_BB_SUPER_SEL];
    return {super_sel, s.raw(PROPR9_SUPER_OFF(super_sel), 512)[PROPR9_SB_BITMAP_SEL]};
  }
  V92Store s{0};
  propr9handle h9{};
};

TEST_F(V92Bitmap, AllocationsAlternateTheCopiesAndCommitByTheBootBlock) {
  for (u32 want = 1; want <= 3; ++want) {
    u32 page = 0;
    ASSERT_EQ(propr9utffp(&h9, &page), 0u);
    EXPECT_EQ(page, want);
    EXPECT_EQ(h9.propr9_bitmap_sel[0], want % 2);
    EXPECT_EQ(on_disk(), std::make_pair(want % 2, want % 2));
  }
  EXPECT_EQ(s.bitmap()[0], 0x07);
  ASSERT_EQ(propr9utcfp(&h9, 1), 0u);
  EXPECT_EQ(s.bitmap()[0], 0x06);
  u32 page = 0;
  ASSERT_EQ(propr9utffp(&h9, &page), 0u);
  EXPECT_EQ(page, 1u);
  EXPECT_EQ(propr9utcfp(&h9, 0), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(propr9utcfp(&h9, PROPR9_MAX_PAGE + 1), u32(PROPR_ERR_STORAGE));
}

TEST_F(V92Bitmap, AFailedFlipLeavesTheSelectorsAsTheDiskNamesThem) {
  // An allocation writes the bitmap copy, the superblock, then the boot
  // block: failing either of the last two leaves the previous commit.
  for (unsigned nth : {2u, 3u}) {
    SCOPED_TRACE(nth);
    const auto disk = on_disk();
    const u32 bitmap_sel = h9.propr9_bitmap_sel[0], super_sel = h9.propr9_super_sel;
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, KRG_FAULT_FAIL, 0, nullptr);
    u32 page = 0;
    EXPECT_EQ(propr9utffp(&h9, &page), u32(PROPR_ERR_GENERIC));
    krg_fault_reset();
    EXPECT_EQ(on_disk(), disk);
    EXPECT_EQ(h9.propr9_bitmap_sel[0], bitmap_sel);
    EXPECT_EQ(h9.propr9_super_sel, super_sel);
    ASSERT_EQ(propr9utffp(&h9, &page), 0u);
    EXPECT_EQ(page, 1u);
    ASSERT_EQ(propr9utcfp(&h9, 1), 0u);
  }
  krg_fault_reset();
  krg_fault_add("WriteFile", 3, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(propr9utcfp(&h9, 1), u32(PROPR_ERR_STORAGE));
}

TEST_F(V92Bitmap, APlainFileHandsOutPagesUpTo16382) {
  ASSERT_EQ(h9.numpage, 16384);
  Page map(PROPR_PAGE_SIZE, 0);
  for (u32 b = 0; b < 16380; ++b) map[b / 8] |= u8(1u << (b % 8));
  s.put_raw(PROPR9_BITMAP_OFF(0), map);
  u32 page = 0;
  ASSERT_EQ(propr9utffp(&h9, &page), 0u);
  EXPECT_EQ(page, 16381u);
  ASSERT_EQ(propr9utffp(&h9, &page), 0u);
  EXPECT_EQ(page, 16382u);
  EXPECT_EQ(propr9utffp(&h9, &page), u32(PROPR_ERR_RESOURCE));
}

TEST(V92Geometry, ADiskOf5GiBCountsItsPagesInSixtyFourBits) {
  V92Store s{1};
  // No name configured: the default raw device.
  V92Store::unconfigure_v92();
  ASSERT_EQ(krg_device_create("srvcfg", 5ull << 30, 512), 0);
  propr9handle h9{};
  ASSERT_EQ(spropr9utopen(&h9), 0u);
  EXPECT_EQ(h9.numpage, 0x7FFFFFFF >> 12);
  EXPECT_EQ(h9.size, 0x7FFFFFFF);
  spropr9utclose(&h9);
  ASSERT_NO_FATAL_FAILURE(s.downgraded());
  EXPECT_EQ(s.create("DATABASE", "on.a.big.disk"), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  krg_device_remove("srvcfg");
}

// ---- the downgrade's failures ----

TEST(V92Downgrade, RefusedDowngradesWriteNothing) {
  struct Case {
    const char *what;
    void (*prepare)(V92Store &);
    u32 rc;
  };
  const Case cases[] = {
      {"no 9.2 location", [](V92Store &) { V92Store::unconfigure_v92(); }, PROPR_ERR_STORAGE},
      {"the node-local registry", [](V92Store &s) { s.caller.ctx.krgctx_kind = PROPR_KIND_HRG; },
       PROPR_ERR_NOT_CONFIGURED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    V92Store s{1};
    ASSERT_EQ(s.setup(), 0u);
    ASSERT_EQ(s.terminate(), 0u);
    c.prepare(s);
    const Page boot = s.page(0, 0);
    EXPECT_EQ(s.setup(prkrg_v92_downgrade_level), c.rc);
    EXPECT_EQ(s.ctx, nullptr);
    EXPECT_EQ(s.page(0, 0), boot);
    EXPECT_EQ(s.raw(0, 512), Page(512, 0));
  }
  // Nor is a node-local registry opened in the 9.2 modes.
  V92Store s{1};
  s.caller.ctx.krgctx_kind = PROPR_KIND_HRG;
  EXPECT_EQ(s.init(prkrg_v92_upgrade_level), u32(PROPR_ERR_NOT_CONFIGURED));
  EXPECT_EQ(s.ctx, nullptr);
}

TEST(V92Downgrade, NoCurrentConfigurationFailsAfterTheNinePointTwoStore) {
  V92Store s{0};
  RegStore::trace();
  EXPECT_EQ(s.setup(prkrg_v92_downgrade_level), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(s.ctx, nullptr);
  EXPECT_NE(RegStore::trace().find(
                "propr9iniconfig:2:10 configuration disappeared  in the middle of downgrade"),
            std::string::npos);
  EXPECT_EQ(s.alerts().find("1003"), std::string::npos);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.raw(0, 512).data())), "KRG Rawdevice");
}

TEST(V92Downgrade, AFailedKeyWriteStopsBeforeTheCurrentStoreIsCleared) {
  V92Store s{1};
  ASSERT_EQ(s.setup(), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  const Page boot = s.page(0, 0);
  // Boot block, two superblocks, bitmap, reserved page, two name pages:
  // the eighth write is the root node, the ninth the first key's page.
  for (unsigned nth : {8u, 9u, 12u}) {
    SCOPED_TRACE(nth);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, KRG_FAULT_FAIL, 0, s.v92_path.c_str());
    EXPECT_EQ(s.setup(prkrg_v92_downgrade_level), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(s.ctx, nullptr);
    EXPECT_EQ(s.page(0, 0), boot);
  }
  krg_fault_reset();
  ASSERT_EQ(s.init(), 0u);
}

TEST(V92Downgrade, EveryConfiguredLocationIsCleared) {
  V92Store s{3};
  ASSERT_EQ(s.setup(), 0u);
  {
    // The last location misses a change and is stale at the next open.
    const std::string spec = "WriteFile:" + s.paths[2] + "@*=fail";
    ASSERT_EQ(krg_fault_parse(spec.c_str()), 0);
    krghost::KeyRef db(s.ctx, "DATABASE");
    ASSERT_EQ(prop_set_value(s.ctx, db.key, BYTESTREAM, "x", 1), 0u);
  }
  ASSERT_EQ(s.terminate(), 0u);
  krg_fault_reset();
  ASSERT_EQ(s.init(prkrg_reboot_level), 0u);
  ASSERT_EQ(static_cast<proprhandle *>(s.ctx->propb_ctx)->proprhandle_native_state[2],
            u32(PROPR_LOC_STALE));
  ASSERT_EQ(s.terminate(), 0u);
  RegStore::trace();
  const u32 rc = s.setup(prkrg_v92_downgrade_level);
  ASSERT_EQ(rc, 0u) << RegStore::trace();
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(s.page(i, 0), Page(PROPR_PAGE_SIZE, 0)) << i;
  // A location that cannot be written fails the downgrade, traced.
  V92Store t{2};
  ASSERT_EQ(t.setup(), 0u);
  ASSERT_EQ(t.terminate(), 0u);
  const std::string spec = "WriteFile:" + t.paths[1] + "@*=fail";
  ASSERT_EQ(krg_fault_parse(spec.c_str()), 0);
  RegStore::trace();
  EXPECT_EQ(t.setup(prkrg_v92_downgrade_level), u32(PROPR_ERR_STORAGE));
  EXPECT_NE(RegStore::trace().find("could not zero out the boot block of KRG device[1]"),
            std::string::npos);
  krg_fault_reset();
}

}  // namespace
}  // namespace krgtest
