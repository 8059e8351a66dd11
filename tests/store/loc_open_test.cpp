// Opening the locations: which are usable, which stale, and when the store
// may not be opened at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "loc_fixture.h"

using krgtest::BootSpec;
using krgtest::LocStore;
using krgtest::Page;

namespace {

enum Damage { kNone, kBlank, kBadLog };

struct LocSpec {
  BootSpec boot;
  Damage damage = kNone;
};

struct OpenCase {
  const char *name;
  std::vector<LocSpec> locs;
  u32 rc;
  std::vector<u32> states;  // checked when rc is 0
};
void PrintTo(const OpenCase &c, std::ostream *os) {
  *os << c.name;
}

BootSpec votes(u32 my, u32 total, u32 commit = 5, u32 lsn = 5, u32 id = 4242) {
  BootSpec b;
  b.my = my;
  b.total = total;
  b.commit_lsn = commit;
  b.lsn = lsn;
  b.krgid = id;
  return b;
}

class OpenScenario : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenScenario, StatesAndResult) {
  const OpenCase &c = GetParam();
  LocStore s(u32(c.locs.size()));
  for (u32 i = 0; i < s.n; ++i) {
    s.format(i, c.locs[i].boot);
    if (c.locs[i].damage == kBlank) s.write(i, 0, Page(PROPR_PAGE_SIZE, 0));
    if (c.locs[i].damage == kBadLog) s.damage_log(i);
  }
  ASSERT_EQ(s.open(), c.rc);
  if (c.rc != 0) return;
  for (u32 i = 0; i < s.n; ++i) EXPECT_EQ(s.state(i), c.states[i]) << "slot " << i;
}

const u32 O = PROPR_LOC_OPEN, S = PROPR_LOC_STALE, F = PROPR_LOC_FAILED;

INSTANTIATE_TEST_SUITE_P(
    Locations, OpenScenario,
    testing::Values(
        OpenCase{"one", {{votes(0, 0)}}, 0, {O}},
        OpenCase{"two_balanced", {{votes(1, 2)}, {votes(1, 2)}}, 0, {O, O}},
        OpenCase{"two_never_balanced", {{votes(0, 0)}, {votes(0, 0)}}, 0, {O, O}},
        OpenCase{"first_carried_on_alone", {{votes(2, 2, 9)}, {votes(1, 2, 5)}}, 0, {O, S}},
        OpenCase{"second_carried_on_alone", {{votes(1, 2, 5)}, {votes(2, 2, 9)}}, 0, {S, O}},
        OpenCase{"both_hold_all_votes", {{votes(2, 2)}, {votes(2, 2)}}, PROPR_ERR_STORAGE, {}},
        OpenCase{"lower_lsn_is_stale", {{votes(1, 2, 5, 5)}, {votes(1, 2, 5, 7)}}, 0, {S, O}},
        OpenCase{"blank_partner_is_stale", {{votes(2, 2)}, {votes(1, 2), kBlank}}, 0, {O, S}},
        OpenCase{"half_vote_alone_without_cache",
                 {{votes(1, 2), kBlank}, {votes(1, 2)}},
                 PROPR_ERR_STORAGE,
                 {}},
        // The holder of both votes and the later commit has an unreadable log
        // page: the 1/2 replica is outdated and must not be opened on.
        OpenCase{"outdated_replica_refused",
                 {{votes(2, 2, 9), kBadLog}, {votes(1, 2, 5)}},
                 PROPR_ERR_STORAGE,
                 {}},
        OpenCase{"two_store_ids",
                 {{votes(1, 2, 5, 5, 1)}, {votes(1, 2, 5, 5, 2)}},
                 PROPR_ERR_STORAGE,
                 {}},
        OpenCase{"three_one_readable",
                 {{votes(0, 0)}, {votes(0, 0), kBadLog}, {votes(0, 0), kBlank}},
                 PROPR_ERR_STORAGE,
                 {}},
        OpenCase{"three_one_behind",
                 {{votes(0, 0, 7)}, {votes(0, 0, 6)}, {votes(0, 0, 7)}},
                 0,
                 {O, S, O}},
        OpenCase{"three_latest_unreadable",
                 {{votes(0, 0, 7), kBadLog}, {votes(0, 0, 6)}, {votes(0, 0, 6)}},
                 PROPR_ERR_STORAGE,
                 {}},
        OpenCase{"three_ids_differ",
                 {{votes(0, 0, 5, 5, 1)}, {votes(0, 0, 5, 5, 1)}, {votes(0, 0, 5, 5, 2)}},
                 PROPR_ERR_STORAGE,
                 {}},
        // A foreign store whose log page cannot be read is never answered, so
        // the quorum does not compare its id; it must still get no I/O.
        OpenCase{"three_foreign_unanswered",
                 {{votes(0, 0, 5, 5, 1)}, {votes(0, 0, 5, 5, 1)}, {votes(0, 0, 5, 5, 2), kBadLog}},
                 0,
                 {O, O, F}},
        OpenCase{"five_two_blank",
                 {{votes(0, 0)},
                  {votes(0, 0)},
                  {votes(0, 0)},
                  {votes(0, 0), kBlank},
                  {votes(0, 0), kBlank}},
                 0,
                 {O, O, O, S, S}}),
    [](const testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

// A location whose device history does not name this configuration fails
// the configuration check: it is reported and takes no further I/O.
TEST(LocOpen, ConfigurationMismatchGetsNoIo) {
  LocStore s(3);
  s.format_all(votes(0, 0));
  BootSpec other = votes(0, 0);
  other.hist_ok = false;
  s.format(2, other);
  ASSERT_EQ(s.open(), 0u);
  EXPECT_EQ(s.state(2), PROPR_LOC_FAILED);
  EXPECT_NE(LocStore::alerts().find("1009|"), std::string::npos);

  Page data = s.page(2000, PROPR_BLK_DATA, 0x5A);
  ASSERT_EQ(propriow(s.h, data.data(), PROPR_PAGE_SIZE, 2000 * PROPR_PAGE_SIZE, PROPR_LOC_ALL), 0u);
  EXPECT_EQ(s.read(0, 2000), data);
  EXPECT_NE(s.read(2, 2000), data);
  for (int r = 0; r < 6; ++r) {
    Page got(PROPR_PAGE_SIZE);
    ASSERT_EQ(proprior(s.h, got.data(), PROPR_PAGE_SIZE, 2000 * PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL),
              0u);
    EXPECT_EQ(got, data);
  }
}

TEST(LocOpen, UnformattedSingleLocationByBootLevel) {
  for (u32 lvl : {u32(prkrg_install_level), u32(prkrg_upgrade_level), u32(prkrg_reboot_level),
                  u32(prkrg_caching_level)}) {
    LocStore s(1, lvl);
    const u32 want =
        lvl == prkrg_reboot_level || lvl == prkrg_caching_level ? u32(PROPR_ERR_STORAGE) : 0u;
    EXPECT_EQ(s.open(), want) << "boot level " << lvl;
  }
}

// A history of two id sets asks for recovery when this configuration is only
// the earlier one and the open may fall back to it; the replay reads the flag.
TEST(LocOpen, TwoEntryHistoryMatchedByItsEarlierSetAsksForRecovery) {
  struct Case {
    const char *name;
    bool prev_is_mine, new_is_mine;
    u32 flags;
    u32 recover;
  } const cases[] = {
      {"earlier set, fallback allowed", true, false, PROPR_FLAG_CHECK_PREV_IDS, 1},
      {"earlier set, no fallback", true, false, 0, 0},
      {"later set", false, true, PROPR_FLAG_CHECK_PREV_IDS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LocStore s(1);
    s.format(0, votes(0, 0));
    Page boot = s.read(0, 0);
    u32 other[5] = {1, 2, 3, 4, 5};
    dev_whist(boot.data(), c.prev_is_mine ? s.ids : other, c.new_is_mine ? s.ids : other);
    proprut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
    s.write(0, 0, boot);
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(propriocl(s.h), 0u);
    ASSERT_EQ(proprioo(s.h, 1, 1, PROPR_KIND_KRG | c.flags), 0u);
    EXPECT_EQ(s.h->proprhandle_recover_dev_flag, c.recover);
  }
}

// A deletion cut short between its configuration values leaves a list that
// names one location in two neighbouring slots.  The open takes it as the
// list without the later of the two, and only where it checks the list
// against the locations' history and that history names the shorter list.
TEST(LocOpen, ListCutShortByADeletionOpensAsTheDeletionsList) {
  struct Case {
    const char *name;
    std::vector<u32> listed;    // the files the registry's slots name
    std::vector<u32> recorded;  // the list the history names next (none: the three alone)
    u32 confchk;
    u32 rc;
  } const cases[] = {
      {"slot 1 of 3 deleted, cut before its last value", {0, 2, 2}, {0, 2}, 1, 0},
      {"slot 0 of 3 deleted, cut after its first value", {1, 1, 2}, {1, 2}, 1, 0},
      {"slot 0 of 2 deleted: one location left", {1, 1}, {1}, 1, 0},
      {"a history naming only the three", {0, 2, 2}, {}, 1, PROPR_ERR_STORAGE},
      {"one location left, its history naming only the three", {1, 1}, {}, 1, PROPR_ERR_STORAGE},
      {"the two names apart", {0, 2, 0}, {0, 2}, 1, PROPR_ERR_BAD_ARG},
      {"an open without the configuration check", {0, 2, 2}, {0, 2}, 0, PROPR_ERR_BAD_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LocStore s(3);
    char names[PROPR_MAX_LOC][PROPR_NAME_MAX + 1] = {};
    for (size_t i = 0; i < c.recorded.size(); ++i)
      std::strcpy(names[i], s.paths[c.recorded[i]].c_str());
    u32 next[5] = {};
    dev_ids_of(names, next);
    for (u32 i = 0; i < 3; ++i) {
      s.format(i, votes(0, 0));
      Page boot = s.read(i, 0);
      dev_whist(boot.data(), s.ids, c.recorded.empty() ? nullptr : next);
      proprut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
      s.write(i, 0, boot);
    }
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
      i < c.listed.size() ? krghost::set_location(i, s.paths[c.listed[i]])
                          : krghost::clear_location(i);
    ASSERT_EQ(proprioo(s.h, c.confchk, 1, PROPR_KIND_KRG | PROPR_FLAG_CHECK_PREV_IDS), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(s.h->proprhandle_configured_device_count, u32(c.recorded.size()));
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i) EXPECT_STREQ(s.h->proprhandle_filename[i], names[i]);
    EXPECT_TRUE(std::equal(next, next + 5, s.h->dev_hash_id));
    EXPECT_EQ(s.h->proprhandle_conf_cut, 1u);  // for the recovery to finish the list
    for (u32 i = 0; i < c.recorded.size(); ++i) EXPECT_EQ(s.state(i), u32(PROPR_LOC_OPEN));
  }
}

// A location that fails its check is reported with its code and name.
TEST(LocOpen, DeviceCheckFailureIsTracedWithItsCode) {
  LocStore s(1);
  krg_trace_capture(1);
  krg_trace_take(nullptr, 0);
  const std::string missing = s.root + "/no/such/dir/loc.krg";
  const u32 rc = propriodvch(s.h, missing.c_str(), 0, 1, PROPR_KIND_KRG);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(propriodvch(s.h, s.paths[0].c_str(), 0, 0, PROPR_KIND_KRG), 0u);
  std::string trace(1 << 16, '\0');
  trace.resize(krg_trace_take(trace.data(), trace.size()));
  krg_trace_capture(0);
  const std::string line = "propriodvch: Error  [" + std::to_string(rc) +
                           "] returned device check for [" + missing + "]";
  EXPECT_NE(trace.find(line), std::string::npos) << trace;
  EXPECT_EQ(trace.find("propriodvch: Error"), trace.rfind("propriodvch: Error")) << trace;
}

TEST(LocOpen, ReopenWhileOpenOpensNothingAndCloseClosesAll) {
  LocStore s(2);
  s.format_all(votes(1, 2));
  ASSERT_EQ(s.open(), 0u);
  EXPECT_EQ(proprioo(s.h, 1, 1, PROPR_KIND_KRG), 0u);
  EXPECT_EQ(s.h->proprhandle_my_votes[0], 1u);
  EXPECT_EQ(propriocl(s.h), 0u);
  for (u32 i = 0; i < 2; ++i) {
    EXPECT_EQ(s.state(i), PROPR_LOC_CLOSED);
    EXPECT_EQ(s.h->proprhandle_my_votes[i], 0u);
  }
  EXPECT_EQ(propriocl(nullptr), PROPR_ERR_STORAGE);
}

}  // namespace
