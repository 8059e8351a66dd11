// Votes of a two-location store: promotion from the group-private data,
// the vote-change test exits, the device test, and vote changes racing
// between readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <thread>

#include "loc_fixture.h"

using krgtest::BootSpec;
using krgtest::LocStore;
using krgtest::Page;

namespace {

constexpr u32 kPage = 3000;

BootSpec half() {
  BootSpec b;
  b.my = 1;
  b.total = 2;
  return b;
}

// Caching mode: registry context in mode 1, boot level 1, a cache context.
void make_caching(LocStore &s, proathcscctx &cache) {
  s.caller.ctx.krgctx_mode = prkrg_caching_level;
  s.h->proprhandle_bootlevel = prkrg_caching_level;
  s.h->proprhandle_cachectx = &cache;
  cache.grp_handle = &cache;
  cache.grp_data_size = sizeof cache.grp_data;
}

TEST(LocVotes, LoneHalfVotePromotedOnlyWhenGroupDataShowPartnerAtHalf) {
  struct Case {
    u32 partner_commit_my;  // partner's commit pair is (this)/2
    u32 rc;
  };
  for (Case c : {Case{1, 0}, Case{2, PROPR_ERR_STORAGE}}) {
    LocStore s(2);
    s.format_all(half());
    s.write(0, 0, Page(PROPR_PAGE_SIZE, 0));  // location 0 unreadable as a store
    proathcscctx cache{};
    cache.grp_data[2] = 1, cache.grp_data[3] = 2;
    cache.grp_data[6] = c.partner_commit_my, cache.grp_data[7] = 2;
    s.h->proprhandle_cachectx = &cache;
    ASSERT_EQ(s.open(), c.rc);
    if (c.rc != 0) {
      EXPECT_NE(LocStore::alerts().find("1011|"), std::string::npos);
      continue;
    }
    EXPECT_EQ(s.state(0), PROPR_LOC_STALE);
    EXPECT_EQ(s.state(1), PROPR_LOC_OPEN);
    EXPECT_EQ(LocStore::be32(s.read(1, 0), PROPR_BB_VOTES), 2u);
    EXPECT_EQ(s.h->proprhandle_my_votes[1], 2u);
  }
}

TEST(LocVotes, CachingModePublishesPrepareAndCommitPairs) {
  LocStore s(2);
  s.format_all(half());
  proathcscctx cache{};
  cache.grp_data[2] = cache.grp_data[6] = cache.grp_data[4] = cache.grp_data[8] = 1;
  cache.grp_data[3] = cache.grp_data[7] = cache.grp_data[5] = cache.grp_data[9] = 2;
  make_caching(s, cache);
  ASSERT_EQ(s.open(), 0u);
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  Page data = s.page(kPage, PROPR_BLK_DATA, 7);
  ASSERT_EQ(propriow(s.h, data.data(), PROPR_PAGE_SIZE, kPage * PROPR_PAGE_SIZE, PROPR_LOC_ALL),
            0u);
  EXPECT_EQ(s.read(0, kPage), data);
  EXPECT_EQ(s.state(1), PROPR_LOC_FAILED);
  u32 published[10] = {};
  krg_grppriv_last(published, nullptr);
  EXPECT_EQ(published[2], 2u);
  EXPECT_EQ(published[3], 2u);
  EXPECT_EQ(published[6], 2u);
  EXPECT_EQ(published[7], 2u);
}

// The lone open location of a two-location store whose partner holds both
// votes is not the current store: every replicated write is refused.
TEST(LocVotes, PartnerHoldingBothVotesRefusesEveryWrite) {
  LocStore s(2);
  s.format_all(half());
  ASSERT_EQ(s.open(), 0u);
  const Page before = s.read(0, kPage);
  s.h->proprhandle_native_state[1] = PROPR_LOC_FAILED;
  s.h->proprhandle_my_votes[1] = 2;
  s.h->proprhandle_total_votes[1] = 2;
  EXPECT_EQ(propriowm(s.h), u32(PROPR_ERR_STORAGE));
  for (u8 fill : {1, 2}) {
    Page data = s.page(kPage, PROPR_BLK_DATA, fill);
    EXPECT_EQ(propriow(s.h, data.data(), PROPR_PAGE_SIZE, kPage * PROPR_PAGE_SIZE, PROPR_LOC_ALL),
              u32(PROPR_ERR_STORAGE));
  }
  EXPECT_EQ(s.read(0, kPage), before);
  EXPECT_EQ(LocStore::be32(s.read(0, 0), PROPR_BB_VOTES), 1u);
}

// After a reopen with a closed location the group data are cleared and
// published; a publication that fails answers 23.
TEST(LocVotes, ClosedSlotZeroesTheGroupData) {
  for (const bool publish_fails : {false, true}) {
    SCOPED_TRACE(publish_fails);
    LocStore s(2);
    s.format_all(half());
    proathcscctx cache{};
    make_caching(s, cache);
    ASSERT_EQ(s.open(), 0u);
    for (u32 i = 0; i < 10; ++i) cache.grp_data[i] = i + 1;
    s.h->proprhandle_native_state[0] = PROPR_LOC_CLOSED;
    krg_fault_reset();
    if (publish_fails) krg_fault_add("clssgsupdategrpprivate", 0, KRG_FAULT_FAIL, 0, nullptr);
    u32 calls_before = 0, calls_after = 0;
    u32 published[10] = {};
    krg_grppriv_last(published, &calls_before);
    EXPECT_EQ(propriupdategrppridata(s.h), publish_fails ? u32(PROPR_ERR_CLUSTER) : 0u);
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(cache.grp_data[i], 0u) << i;
    krg_grppriv_last(published, &calls_after);
    if (!publish_fails) {
      EXPECT_EQ(calls_after, calls_before + 1);
      for (u32 i = 0; i < 10; ++i) EXPECT_EQ(published[i], 0u) << i;
    }
    s.h->proprhandle_native_state[0] = PROPR_LOC_OPEN;
    krg_fault_reset();
  }
}

// The process ends between the steps of a vote change; the store opens
// afterwards with location 0 holding its old votes or its new ones.
TEST(LocVotes, VoteTestExitsLeaveAStoreThatOpens) {
  struct Case {
    const char *point;
    u32 votes_after;
  };
  for (Case c :
       {Case{"post_prepare_fail", 1}, Case{"post_update_fail", 2}, Case{"post_commit_fail", 2}}) {
    LocStore s(2);
    s.format_all(half());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      proathcscctx cache{};
      make_caching(s, cache);
      setenv("KRG_VOTE_TEST", c.point, 1);
      if (s.open() != 0) _exit(3);
      krg_fault_reset();  // nothing of the parent's rules and counters
      krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
      Page data = s.page(kPage, PROPR_BLK_DATA, 7);
      propriow(s.h, data.data(), PROPR_PAGE_SIZE, kPage * PROPR_PAGE_SIZE, PROPR_LOC_ALL);
      _exit(4);  // the test point was not reached
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.point;
    // The caller's own write was left out: location 0 silently missed it.
    EXPECT_EQ(s.read(0, kPage), Page(PROPR_PAGE_SIZE, 0));
    EXPECT_EQ(LocStore::be32(s.read(0, 0), PROPR_BB_VOTES), c.votes_after) << c.point;
    ASSERT_EQ(s.open(), 0u) << c.point;
    EXPECT_EQ(s.state(0), PROPR_LOC_OPEN);
    EXPECT_EQ(s.state(1), c.votes_after == 2 ? PROPR_LOC_STALE : PROPR_LOC_OPEN);
  }
}

TEST(LocVotes, DeviceTestFailsNamedSlotAtCachingOpen) {
  LocStore s(3);
  s.format_all(BootSpec{});
  proathcscctx cache{};
  make_caching(s, cache);
  setenv("KRG_DEVICE_TEST", "prkrg_KRG_MIRROR", 1);
  const u32 rc = s.open();
  unsetenv("KRG_DEVICE_TEST");
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(s.state(0), PROPR_LOC_OPEN);
  EXPECT_EQ(s.state(1), PROPR_LOC_FAILED);
  EXPECT_EQ(s.state(2), PROPR_LOC_OPEN);
}

// Readers that fail on the same location re-balance the votes at once from
// their own threads; the boot block they write must stay whole.
TEST(LocVotes, ConcurrentFailedReadsKeepBootBlockWhole) {
  LocStore s(2);
  s.format_all(half());
  proathcscctx cache{};
  make_caching(s, cache);
  ASSERT_EQ(s.open(), 0u);
  Page image = s.read(0, 0);
  s.h->bootbuf = image.data();
  s.write(0, kPage, s.page(kPage, PROPR_BLK_DATA, 1));
  s.write(1, kPage, Page(PROPR_PAGE_SIZE, 0xEE));
  // Slow reads of location 1 keep many readers failing on it at once.
  krg_fault_delay("ReadFile", s.paths[1].c_str(), 50000);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      Page got(PROPR_PAGE_SIZE);
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ(
            proprior(s.h, got.data(), PROPR_PAGE_SIZE, kPage * PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL),
            0u);
    });
  for (auto &t : readers) t.join();
  EXPECT_EQ(s.state(1), PROPR_LOC_FAILED);
  Page boot = s.read(0, 0);
  EXPECT_EQ(proprut_verify_checksum(boot.data(), PROPR_PAGE_SIZE), 0);
  EXPECT_EQ(LocStore::be32(boot, PROPR_BB_VOTES), 2u);
  s.h->bootbuf = nullptr;
}

// Replicated writes from the caching mode's threads while readers rotate.
TEST(LocVotes, ConcurrentReadsAndWritesInCachingMode) {
  LocStore s(3);
  s.format_all(BootSpec{});
  proathcscctx cache{};
  make_caching(s, cache);
  ASSERT_EQ(s.open(), 0u);
  sltsrw lock{};
  SltsPrInit(s.caller.sctx, &lock);
  for (u32 p = 0; p < 4; ++p) s.write(0, kPage + p, s.page(kPage + p, PROPR_BLK_DATA, 1));
  for (u32 i = 1; i < 3; ++i)
    for (u32 p = 0; p < 4; ++p) s.write(i, kPage + p, s.read(0, kPage + p));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      Page buf(PROPR_PAGE_SIZE);
      for (int i = 0; i < 30; ++i) {
        const u32 p = kPage + u32(i % 4);
        if (t == 0) {
          Page data = s.page(p, PROPR_BLK_DATA, u8(i));
          SltsPrWrite(s.caller.sctx, &lock);
          EXPECT_EQ(propriow(s.h, data.data(), PROPR_PAGE_SIZE, p * PROPR_PAGE_SIZE, PROPR_LOC_ALL),
                    0u);
          SltsPrUnlock(s.caller.sctx, &lock);
        } else {
          SltsPrRead(s.caller.sctx, &lock);
          EXPECT_EQ(
              proprior(s.h, buf.data(), PROPR_PAGE_SIZE, p * PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL),
              0u);
          SltsPrUnlock(s.caller.sctx, &lock);
        }
      }
    });
  for (auto &t : threads) t.join();
  SltsPrDestroy(s.caller.sctx, &lock);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(s.state(i), PROPR_LOC_OPEN);
  for (u32 p = 0; p < 4; ++p) EXPECT_EQ(s.read(1, kPage + p), s.read(0, kPage + p));
}

}  // namespace
