// Replicated write (success rule, failing locations leave service) and the
// rotating read (failover, header checks, rotation).
#include <gtest/gtest.h>

#include <algorithm>

#include "loc_fixture.h"

using krgtest::BootSpec;
using krgtest::LocStore;
using krgtest::Page;

namespace {

constexpr u32 kPage = 3000;
constexpr u32 kOff = kPage * PROPR_PAGE_SIZE;

BootSpec balanced(u32 n) {
  BootSpec b;
  if (n == 2) b.my = 1, b.total = 2;
  return b;
}

struct WriteCase {
  u32 locations;
  u32 failing;  // the first `failing` locations refuse every write
  u32 rc;
};
// "<n>loc_<failing>failing".
std::string write_case_name(const WriteCase &c) {
  return std::to_string(c.locations) + "loc_" + std::to_string(c.failing) + "failing";
}
void PrintTo(const WriteCase &c, std::ostream *os) {
  *os << write_case_name(c);
}

class ReplicatedWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ReplicatedWrite, SuccessRuleAndFailedLocationsLeaveService) {
  const WriteCase c = GetParam();
  LocStore s(c.locations);
  s.format_all(balanced(c.locations));
  ASSERT_EQ(s.open(), 0u);
  for (u32 i = 0; i < c.failing; ++i)
    krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[i].c_str());

  Page first = s.page(kPage, PROPR_BLK_DATA, 0x11);
  EXPECT_EQ(propriow(s.h, first.data(), PROPR_PAGE_SIZE, kOff, PROPR_LOC_ALL), c.rc);
  const std::string alerts = LocStore::alerts();
  for (u32 i = 0; i < c.locations; ++i) {
    const bool failed = i < c.failing;
    EXPECT_EQ(s.state(i), failed ? PROPR_LOC_FAILED : PROPR_LOC_OPEN) << "slot " << i;
    EXPECT_EQ(alerts.find("1006|" + s.paths[i]) != std::string::npos, failed) << alerts;
    if (!failed) {
      EXPECT_EQ(s.read(i, kPage), first);
    }
  }

  // With the fault gone, a failed location still takes nothing.
  krg_fault_reset();
  Page second = s.page(kPage, PROPR_BLK_DATA, 0x22);
  propriow(s.h, second.data(), PROPR_PAGE_SIZE, kOff, PROPR_LOC_ALL);
  for (u32 i = 0; i < c.failing; ++i) EXPECT_NE(s.read(i, kPage), second);
}

INSTANTIATE_TEST_SUITE_P(Locations, ReplicatedWrite,
                         testing::Values(WriteCase{1, 0, 0}, WriteCase{1, 1, PROPR_ERR_STORAGE},
                                         WriteCase{2, 1, 0}, WriteCase{3, 1, 0},
                                         WriteCase{3, 2, PROPR_ERR_STORAGE}, WriteCase{4, 2, 0},
                                         WriteCase{4, 3, PROPR_ERR_STORAGE}, WriteCase{5, 2, 0},
                                         WriteCase{5, 3, PROPR_ERR_STORAGE}),
                         [](const testing::TestParamInfo<WriteCase> &i) {
                           return write_case_name(i.param);
                         });

// The survivor of a two-location store takes both votes on its boot block.
TEST(LocWrite, SurvivorOfTwoTakesBothVotes) {
  LocStore s(2);
  s.format_all(balanced(2));
  ASSERT_EQ(s.open(), 0u);
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  Page data = s.page(kPage, PROPR_BLK_DATA, 0x33);
  ASSERT_EQ(propriow(s.h, data.data(), PROPR_PAGE_SIZE, kOff, PROPR_LOC_ALL), 0u);
  Page boot = s.read(0, 0);
  EXPECT_EQ(LocStore::be32(boot, PROPR_BB_VOTES), 2u);
  EXPECT_EQ(LocStore::be32(boot, PROPR_BB_TOTAL_VOTES), 2u);
  EXPECT_EQ(proprut_verify_checksum(boot.data(), PROPR_PAGE_SIZE), 0);
  EXPECT_EQ(LocStore::be32(s.read(1, 0), PROPR_BB_VOTES), 1u);
}

class RotatingRead : public testing::Test {
 protected:
  void SetUp() override {
    s.format_all(BootSpec{});
    ASSERT_EQ(s.open(), 0u);
    for (u32 i = 0; i < 3; ++i) s.write(i, kPage, s.page(kPage, PROPR_BLK_DATA, u8(0xA0 + i)));
    s.h->proprhandle_read_device = 2;  // the next read starts at slot 0
  }
  u32 read(Page &got, u32 flags = 0) {
    got.assign(PROPR_PAGE_SIZE, 0);
    return proprior(s.h, got.data(), PROPR_PAGE_SIZE, kOff, flags, PROPR_LOC_ALL);
  }
  LocStore s{3};
};

TEST_F(RotatingRead, AdvancesOneSlotPerRead) {
  Page got;
  for (u32 r = 0; r < 6; ++r) {
    ASSERT_EQ(read(got), 0u);
    EXPECT_EQ(got[100], 0xA0 + r % 3) << "read " << r;
  }
}

TEST_F(RotatingRead, BadHeaderFailsOverOrIsBypassed) {
  Page bad(PROPR_PAGE_SIZE, 0xEE);
  s.write(0, kPage, bad);
  Page got;
  ASSERT_EQ(read(got, PROPR_FLAG_BYPASS), 0u);
  EXPECT_EQ(got, bad);
  EXPECT_EQ(s.state(0), PROPR_LOC_OPEN);

  s.h->proprhandle_read_device = 2;
  ASSERT_EQ(read(got), 0u);
  EXPECT_EQ(got[100], 0xA1);
  EXPECT_EQ(s.state(0), PROPR_LOC_FAILED);
  EXPECT_NE(LocStore::alerts().find("1006|" + s.paths[0]), std::string::npos);
}

// A copy with a sound header and checksum that names another block or
// another store is the wrong page: passed over as a bad header is, on any
// page of a read.
TEST_F(RotatingRead, MisplacedCopyFailsOverOnEveryPageOfARead) {
  struct Case {
    const char *what;
    u32 pages;  // the wrong page is the last one of the read
    bool other_store;
    u32 flags;
  } cases[] = {
      {"another block", 1, false, 0},
      {"another store", 1, true, 0},
      {"another block, second page of a read", 2, false, 0},
      {"bypass takes it as it is", 1, false, PROPR_FLAG_BYPASS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LocStore t(3);
    t.format_all(BootSpec{});
    ASSERT_EQ(t.open(), 0u);
    std::vector<Page> copies(3);
    for (u32 i = 0; i < 3; ++i) {
      for (u32 p = 0; p < c.pages; ++p) {
        const bool wrong = i == 0 && p + 1 == c.pages;
        Page page = t.page(wrong && !c.other_store ? kPage + 7 : kPage + p, PROPR_BLK_VAL,
                           u8(0xA0 + i));
        if (wrong && c.other_store) {
          page[16] ^= 1;  // the header's store id
          proprut_set_checksum(page.data(), PROPR_PAGE_SIZE);
        }
        t.write(i, kPage + p, page);
        copies[i].insert(copies[i].end(), page.begin(), page.end());
      }
    }
    LocStore::alerts();
    t.h->proprhandle_read_device = 2;  // the read starts at slot 0
    Page got(c.pages * PROPR_PAGE_SIZE);
    ASSERT_EQ(proprior(t.h, got.data(), u32(got.size()), kOff, c.flags, PROPR_LOC_ALL), 0u);
    const bool bypass = c.flags != 0;
    EXPECT_EQ(got, copies[bypass ? 0 : 1]);
    EXPECT_EQ(t.state(0), bypass ? PROPR_LOC_OPEN : PROPR_LOC_FAILED);
    EXPECT_EQ(LocStore::alerts().find("1006|" + t.paths[0]) != std::string::npos, !bypass);
  }
}

TEST_F(RotatingRead, NoLocationDelivers) {
  struct Case {
    bool bad_headers;
    u32 rc;
  };
  for (Case c : {Case{true, PROPR_ERR_INVALID_FORMAT}, Case{false, PROPR_ERR_STORAGE}}) {
    LocStore t(3);
    t.format_all(BootSpec{});
    ASSERT_EQ(t.open(), 0u);
    for (u32 i = 0; i < 3; ++i) {
      if (c.bad_headers)
        t.write(i, kPage, Page(PROPR_PAGE_SIZE, 0xEE));
      else
        krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, t.paths[i].c_str());
    }
    Page got(PROPR_PAGE_SIZE);
    EXPECT_EQ(proprior(t.h, got.data(), PROPR_PAGE_SIZE, kOff, 0, PROPR_LOC_ALL), c.rc);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(t.state(i), PROPR_LOC_FAILED);
    EXPECT_EQ(proprior(t.h, got.data(), PROPR_PAGE_SIZE, kOff, 0, PROPR_LOC_ALL),
              PROPR_ERR_STORAGE);
  }
}

// Copies whose header passes but whose checksum does not: a later good copy
// is returned and the damaged locations leave service; with no good copy the
// first damaged one is returned and nothing changes; the bypass reads as is.
TEST(LocRead, DamagedCopiesArePassedOverForAGoodOne) {
  struct Case {
    const char *what;
    u32 locations;
    std::vector<u32> damaged;  // slots whose copy has one byte changed
    u32 flags;
    u32 pages;        // pages per read; the damage is in the last one
    int served;       // slot whose copy is returned
    bool fails_damaged;
  } cases[] = {
      {"first damaged", 3, {0}, 0, 1, 1, true},
      {"two damaged", 3, {0, 1}, 0, 1, 2, true},
      {"second page of a read", 3, {0}, 0, 2, 1, true},
      {"all damaged", 3, {0, 1, 2}, 0, 1, 0, false},
      {"one location, torn", 1, {0}, 0, 1, 0, false},
      {"bypass", 3, {0}, PROPR_FLAG_BYPASS, 1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LocStore s(c.locations);
    s.format_all(BootSpec{});
    ASSERT_EQ(s.open(), 0u);
    std::vector<Page> copies(c.locations);
    for (u32 i = 0; i < c.locations; ++i) {
      for (u32 p = 0; p < c.pages; ++p) {
        Page page = s.page(kPage + p, PROPR_BLK_TNODE, u8(0xA0 + i));
        const bool damage = p + 1 == c.pages &&
                            std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end();
        if (damage) page[2000] ^= 0x5A;
        s.write(i, kPage + p, page);
        copies[i].insert(copies[i].end(), page.begin(), page.end());
      }
    }
    LocStore::alerts();
    krg_trace_capture(1);
    krg_trace_take(nullptr, 0);
    s.h->proprhandle_read_device = c.locations - 1;  // the read starts at slot 0
    Page got(c.pages * PROPR_PAGE_SIZE);
    ASSERT_EQ(proprior(s.h, got.data(), u32(got.size()), kOff, c.flags, PROPR_LOC_ALL), 0u);
    EXPECT_EQ(got, copies[c.served]);
    const std::string alerts = LocStore::alerts();
    for (u32 i = 0; i < c.locations; ++i) {
      const bool failed =
          c.fails_damaged && std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end();
      EXPECT_EQ(s.state(i), failed ? PROPR_LOC_FAILED : PROPR_LOC_OPEN) << "slot " << i;
      EXPECT_EQ(alerts.find("1006|" + s.paths[i]) != std::string::npos, failed) << alerts;
    }
    std::string trace(1 << 16, '\0');
    trace.resize(krg_trace_take(trace.data(), trace.size()));
    krg_trace_capture(0);
    const bool none_good = !c.fails_damaged && c.flags == 0;
    EXPECT_EQ(trace.find("whose checksum verifies") != std::string::npos, none_good) << trace;
  }
}

// A failed read of location 0 or 1 re-balances at once: the survivor holds 2/2.
TEST(LocRead, FailedReadPromotesSurvivor) {
  LocStore s(2);
  s.format_all(balanced(2));
  ASSERT_EQ(s.open(), 0u);
  s.write(0, kPage, s.page(kPage, PROPR_BLK_DATA, 1));
  s.write(1, kPage, Page(PROPR_PAGE_SIZE, 0xEE));
  Page image = s.read(0, 0);  // the handle's boot block image, as an open store has
  s.h->bootbuf = image.data();
  s.h->proprhandle_read_device = 0;  // the next read starts at slot 1
  Page got(PROPR_PAGE_SIZE);
  ASSERT_EQ(proprior(s.h, got.data(), PROPR_PAGE_SIZE, kOff, 0, PROPR_LOC_ALL), 0u);
  EXPECT_EQ(s.state(1), PROPR_LOC_FAILED);
  EXPECT_EQ(LocStore::be32(s.read(0, 0), PROPR_BB_VOTES), 2u);
  EXPECT_EQ(s.h->proprhandle_my_votes[0], 2u);
  s.h->bootbuf = nullptr;
}

}  // namespace
