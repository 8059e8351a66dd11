// Layout arithmetic: bitmap count, data page count, fixed-area offsets and
// the 32-bit limit of device offsets.
#include <gtest/gtest.h>

#include "store/store.h"

namespace {

// A handle whose open slots have the given sizes in pages.
proprhandle handle_with(std::initializer_list<u32> sizes) {
  proprhandle h{};
  static int native;
  u32 i = 0;
  for (u32 s : sizes) {
    h.proprhandle_native[i] = &native;
    h.proprhandle_native_numpage[i] = s;
    ++i;
  }
  h.proprhandle_configured_device_count = i;
  return h;
}

// Sizes a store as creation does: bitmaps from the location pages, then the data pages.
struct Sized {
  u32 rc;
  u32 num_fcl;
  u32 numpage;
};
Sized size_store(proprhandle *h) {
  const u32 pages = proprut_min_numpage(h);
  Sized s{};
  s.rc = proprut_compute_fcl(PROPR_FCL_PAGES, pages, &s.num_fcl);
  if (s.rc != 0) return s;
  h->proprhandle_num_fcl = s.num_fcl;
  s.numpage = rut_cal_numpage(h, pages);
  return s;
}

TEST(StoreLayout, TwentyThousandPageStore) {
  proprhandle h = handle_with({20000});
  const Sized s = size_store(&h);
  ASSERT_EQ(s.rc, 0u);
  EXPECT_EQ(s.num_fcl, 1u);
  EXPECT_EQ(s.numpage, 19998u);
  propr_layout l;
  proprut_layout(s.num_fcl, &l);
  EXPECT_EQ(l.ndk_addr, 5u * 4096);
  EXPECT_EQ(l.lsst, 24576u);
  EXPECT_EQ(l.odbst, 4218880u);
  EXPECT_EQ(l.gdbst, 4222976u);
  EXPECT_EQ(l.rtnst, 4227072u);
  EXPECT_EQ((l.odbst - l.lsst) / 4096, PROPR_LOG_PAGES);
  EXPECT_EQ(proprut_cal_size(s.numpage, s.num_fcl), 4227072u + 19997u * 4096);
  EXPECT_EQ(proprut_fcl_addr(0, 0), 3u * 4096);
  EXPECT_EQ(proprut_fcl_addr(0, 1), 4u * 4096);
  EXPECT_EQ(proprut_usable_numpage(&h), 19998u);
}

TEST(StoreLayout, BitmapCountIsTakenBeforeTheBitmapPages) {
  struct Case {
    u32 pages;
    u32 num_fcl;
    u32 numpage;
  };
  const Case cases[] = {{32512, 1, 32510}, {32513, 2, 32509}, {65024, 2, 65020}, {65025, 3, 65019}};
  for (const Case &c : cases) {
    proprhandle h = handle_with({c.pages});
    const Sized s = size_store(&h);
    ASSERT_EQ(s.rc, 0u);
    EXPECT_EQ(s.num_fcl, c.num_fcl) << c.pages;
    EXPECT_EQ(s.numpage, c.numpage) << c.pages;
  }
}

TEST(StoreLayout, ComputeFclBoundsAndRefusals) {
  struct Case {
    u32 per;
    u32 pages;
    u32 rc;
    u32 count;
  };
  const Case cases[] = {
      {32512, 0, 0, 0},
      {32512, 1, 0, 1},
      {32512, PROPR_MAX_FCL * 32512u, 0, PROPR_MAX_FCL},
      // One more bitmap would put its selector past the superblock's page.
      {32512, PROPR_MAX_FCL * 32512u + 1, 26, 77},
      {32512, 0xFFFFFFFF, 26, 77},
      {0, 100, 26, 77},
  };
  for (const Case &c : cases) {
    u32 count = 77;
    EXPECT_EQ(proprut_compute_fcl(c.per, c.pages, &count), c.rc) << c.pages;
    EXPECT_EQ(count, c.count) << c.pages;
  }
  EXPECT_EQ(proprut_compute_fcl(32512, 10, nullptr), 26u);
}

TEST(StoreLayout, CalNumpageTooSmall) {
  proprhandle h{};
  h.proprhandle_num_fcl = 2;
  EXPECT_EQ(rut_cal_numpage(&h, 4), 0u);
  EXPECT_EQ(rut_cal_numpage(&h, 3), 0u);
  EXPECT_EQ(rut_cal_numpage(&h, 5), 1u);
}

TEST(StoreLayout, MinNumpageOverOpenSlots) {
  proprhandle h = handle_with({50000, 30000, 40000});
  EXPECT_EQ(proprut_min_numpage(&h), 30000u);
  h.proprhandle_native[1] = nullptr;  // a slot without a handle does not count
  EXPECT_EQ(proprut_min_numpage(&h), 40000u);
  h.proprhandle_configured_device_count = 1;  // nor one beyond the configured count
  EXPECT_EQ(proprut_min_numpage(&h), 50000u);
  h.proprhandle_configured_device_count = 0;
  EXPECT_EQ(proprut_min_numpage(&h), 0u);
  proprhandle none = handle_with({});
  EXPECT_EQ(proprut_min_numpage(&none), 0u);
}

// Every page of the store, plus the prefix in front of it, must be addressable
// with a 32-bit device offset however large the locations are.
TEST(StoreLayout, LargeLocationsStayWithin32BitOffsets) {
  const u32 sizes[] = {PROPR_MAX_LOC_PAGES - 1,
                       PROPR_MAX_LOC_PAGES,
                       PROPR_MAX_LOC_PAGES + 1,
                       2000000,
                       0x7FFFFFFF,
                       0xFFFFFFFF};
  for (u32 pages : sizes) {
    proprhandle h = handle_with({pages, pages});
    const Sized s = size_store(&h);
    ASSERT_EQ(s.rc, 0u) << pages;
    ASSERT_GT(s.numpage, 0u);
    EXPECT_LE(s.numpage, PROPR_MAX_NUMPAGE);
    const u64 end = u64{proprut_cal_size(s.numpage, s.num_fcl)} + PROPR_PAGE_SIZE;
    EXPECT_LE(end + PROPR_PREFIX_BYTES, u64{1} << 32) << pages;
  }
  proprhandle h = handle_with({0xFFFFFFFF});
  const Sized s = size_store(&h);
  EXPECT_EQ(s.num_fcl, 33u);
  EXPECT_EQ(s.numpage, PROPR_MAX_NUMPAGE);
  // A caller passing an uncapped size directly is held to the same limit.
  EXPECT_EQ(rut_cal_numpage(&h, 0xFFFFFFFF), PROPR_MAX_NUMPAGE);
}

TEST(StoreLayout, Mul) {
  u32 out = 5;
  EXPECT_EQ(proprut_mul(0, 3, &out), 26u);
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(proprut_mul(3, 7, nullptr), 26u);
  EXPECT_EQ(proprut_mul(3, 7, &out), 0u);
  EXPECT_EQ(out, 21u);
}

}  // namespace
