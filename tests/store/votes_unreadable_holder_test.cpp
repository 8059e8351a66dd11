// Two locations whose holder of both votes has a log page that cannot be
// read: its partner holds 1 of 2 votes and is behind it even when both
// record the same commit (it failed in an operation that the holder then
// rolled back), so the open must never serve from the partner.
#include <gtest/gtest.h>

#include "loc_fixture.h"

namespace krgtest {
namespace {

TEST(VotesUnreadableHolder, HalfVotePartnerOfUnreadableHolderIsNeverServed) {
  for (u32 holder = 0; holder < 2; ++holder) {
    SCOPED_TRACE("holder " + std::to_string(holder));
    LocStore s(2);
    BootSpec all, half;
    all.my = all.total = 2;
    half.my = 1;
    half.total = 2;
    s.format(holder, all);
    s.format(1 - holder, half);
    s.damage_log(holder);
    const u32 rc = s.open();
    // Refused as when the holder also records the later commit.
    EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
    if (rc == 0) {
      EXPECT_NE(s.state(1 - holder), u32(PROPR_LOC_OPEN));
    }
  }
}

}  // namespace
}  // namespace krgtest
