// Structure tags, the sleep loop, version compatibility, address classes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/store.h"

namespace {

// The comparison covers eight bytes and needs no NUL after them, so "PROP KEYX" matches while a
// difference in the first or the eighth byte does not.
TEST(Tags, ExactlyEightBytesTakePart) {
  struct Case {
    const char *head, *tag;
    u32 match;
  } cases[] = {
      {"PROP KEY", "PROP KEY", 1}, {"PROP KEYX", "PROP KEY", 1}, {"PROP KEx", "PROP KEY", 0},
      {"XROP KEY", "PROP KEY", 0}, {"PRSECCTX", "PROPCTXT", 0},
  };
  for (const Case &c : cases) {
    char s[16] = {};
    std::memcpy(s, c.head, std::strlen(c.head));
    EXPECT_EQ(u_check_tag(s, c.tag), c.match) << c.head;
  }
  EXPECT_EQ(u_check_tag(nullptr, "PROP KEY"), 0u);
  EXPECT_EQ(u_check_tag("PROP KEY", nullptr), 0u);
}

TEST(Tags, SetAndInvalidate) {
  char s[12];
  std::memset(s, 'z', sizeof s);
  u_set_tag(s, "PRSECCTX-longer");
  // u_set_tag writes nine bytes: eight from the tag, cut off if it is longer, and a NUL. The
  // structure needs room for all nine, and the z behind them must survive.
  EXPECT_EQ(std::memcmp(s, "PRSECCTX\0", 9), 0);
  EXPECT_EQ(s[9], 'z');
  EXPECT_EQ(u_check_tag(s, PROPR_SECCTX_TAG), 1u);
  EXPECT_EQ(u_invalidate_tag(s), s);
  EXPECT_EQ(std::memcmp(s, "INVALID\0\0", 9), 0);
  EXPECT_EQ(u_check_tag(s, PROPR_SECCTX_TAG), 0u);
}

// A sleeper that records what it was asked and reports per a script.
std::vector<u32> g_asked;
// Entry i answers call i, so a test has to set this and clear g_asked before it starts the loop.
std::vector<u32> g_reports;  // reported microseconds per call; past the end: as asked
u32 scripted(u32 usec) {
  // The index must be taken before the push, while the size still equals the number of earlier
  // calls.
  const size_t i = g_asked.size();
  g_asked.push_back(usec);
  return i < g_reports.size() ? g_reports[i] : usec;
}

// The loop subtracts each report from the rest and asks again: for 5 ms, reports of 2000, 0 and
// 1000 lead to requests of 5000, 3000, 3000 and 2000. A report above the rest ends the loop
// instead of wrapping, and 0 ms still makes one call.
TEST(SleepMs, RepeatsUntilTheReportedTimeCoversTheRequest) {
  struct Case {
    u32 ms;
    std::vector<u32> reports;
    std::vector<u32> asked;
  } cases[] = {
      {0, {}, {0}},
      {5, {}, {5000}},
      {5, {2000, 0, 1000}, {5000, 3000, 3000, 2000}},  // a report of nothing repeats in full
      {1, {999, 5}, {1000, 1}},
      // 4294968 ms is 4294968000 us: beyond 32 bits, asked in two parts.
      {4294968, {}, {0xFFFFFFFFu, 4294968000u - 0xFFFFFFFFu}},
      // A sleeper that never sleeps is asked a bounded number of times.
      {2, std::vector<u32>(100, 0), std::vector<u32>(16, 2000)},
      // Only reports of nothing in a row count towards the bound.
      {2, [] {
         std::vector<u32> r(30, 0);
         r[10] = 1;
         return r;
       }(),
       [] {
         std::vector<u32> a(27, 2000);
         for (size_t i = 11; i < a.size(); ++i) a[i] = 1999;
         return a;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    g_asked.clear();
    g_reports = c.reports;
    u_sleep_ms_with(c.ms, scripted);
    EXPECT_EQ(g_asked, c.asked);
  }
}

// A higher major number in the program is enough, whatever the second field says: 11.0 accepts
// 10.9. With equal majors the second field must not be lower than the stored one. Status 4 means
// incompatible, 1 a version that is null or can't be read.
TEST(VersionCompatible, MajorThenSecondField) {
  struct Case {
    const char *program, *stored;
    u32 rc;
  } cases[] = {
      {"10.2.0.1.0", "10.2.0.1.0", 0}, {"10.3.0.0.0", "10.2.0.9.0", 0},
      {"10.1.0.0.0", "10.2.0.0.0", 4}, {"11.1.0.0.0", "10.2.0.0.0", 0},
      {"11.0.0.0.0", "10.9.0.0.0", 0}, {"9.9.0.0.0", "10.1.0.0.0", 4},
      {"10.2.9.9.9", "10.2.0.0.0", 0}, {"10.2.0.0.0", "10.2.9.9.9", 0},  // only two fields count
      {nullptr, "10.2.0.0.0", 1},      {"10.2.0.0.0", nullptr, 1},
      {"garbage", "10.2.0.0.0", 1},    {"10.2.0.0.0", "garbage", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.program ? c.program : "NULL") << " vs " << (c.stored ? c.stored : "NULL"));
    EXPECT_EQ(u_version_compatible(c.program, c.stored), c.rc);
  }
}

TEST(NetAddr, ClassifiesByFirstRuleThatApplies) {
  struct Case {
    u32 kind;
    const char *addr, *mask, *peer;
    u32 cls;
  } cases[] = {
      {1, "8.8.8.8", "255.255.0.0", "1.2.3.4", NETADDR_PRIVATE},
      {0, "8.8.8.8", "0.0.0.0", "1.2.3.4", NETADDR_PRIVATE},
      {0, "8.8.8.8", "255.255.255.255", "1.2.3.4", NETADDR_PRIVATE},
      {0, "10.1.1.1", "255.0.0.0", "1.2.3.4", NETADDR_PUBLIC},
      {0, "10.1.1.1", "255.0.0.0", "UNKNOWN", NETADDR_PRIVATE},
      {0, "172.16.0.1", "255.0.0.0", "0.0.0.0", NETADDR_PRIVATE},
      {0, "172.31.0.1", "255.0.0.0", "0.0.0.0", NETADDR_PRIVATE},
      {0, "172.32.0.1", "255.0.0.0", "0.0.0.0", NETADDR_UNKNOWN},
      {0, "192.168.1.1", "255.0.0.0", "0.0.0.0", NETADDR_PRIVATE},
      {0, "192.169.1.1", "255.0.0.0", "0.0.0.0", NETADDR_UNKNOWN},
      {0, "host", "255.0.0.0", "0.0.0.0", NETADDR_UNKNOWN},
  };
  for (const Case &c : cases) {
    // A fresh zeroed record for each row keeps text from a longer earlier address out of the next.
    netaddr_ifrec rec{};
    rec.netaddr_kind = c.kind;
    std::strcpy(rec.netaddr_addr, c.addr);
    std::strcpy(rec.netaddr_mask, c.mask);
    std::strcpy(rec.netaddr_peer, c.peer);
    EXPECT_EQ(netaddr_classify(&rec), c.cls) << c.addr << " " << c.mask << " " << c.peer;
  }
  EXPECT_STREQ(netaddr_class_name(3), "LOCAL");
  // Values on both sides of the class range, -1 and 4, must give a name and not read outside a
  // table.
  EXPECT_STREQ(netaddr_class_name(-1), "UNKNOWN");
  EXPECT_STREQ(netaddr_class_name(4), "UNKNOWN");
}

}  // namespace
