/*
 * Tests tracing, alerts, component ids, hex dumps, host data, group calls and fast exit against a
 * temporary node root. Trace lines are written under a component id and read back in two ways:
 * from the in-memory capture, which taking empties, and from trace/krg.log under the root. Detail
 * lines are gathered before they are written, so a test that reads the log first flushes or writes
 * a line that pushes the gathered ones out. Captures, host name and membership entries outlive a
 * test, so the fixture puts them back afterwards.
 */
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/node_root.h"

namespace {

class Cluster : public TempRootTest {
 protected:
  // A capture, host name or membership entry left behind would change what the next test sees. The
  // base teardown has to be called here because the override replaces it.
  void TearDown() override {
    krg_trace_capture(0);
    krg_alert_capture(0);
    krg_iddb_clear();
    krg_set_hostname(nullptr);
    TempRootTest::TearDown();
  }
  // Taking also clears, so a second call returns only what was traced after the first.
  static std::string take_trace() {
    char buf[4096];
    krg_trace_take(buf, sizeof buf);
    return buf;
  }
  // A file that can't be opened reads as an empty string, so a check that some text is absent
  // means little without another check that some text is present.
  std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Cluster, ComponentsKeepTheirIdsAndTraceGoesToFileAndCapture) {
  u64 raw = clsdcompreg("KRG rawdevice component", "KRGRAW", 1024, 1, 1, 0, 0);
  EXPECT_NE(raw, 0u);
  EXPECT_EQ(clsdgetcompid("KRGRAW"), raw);
  // Registering a known name again gives back the first id, even with another description.
  EXPECT_EQ(clsdcompreg("again", "KRGRAW", 1024, 1, 1, 0, 0), raw);
  u64 utl = clsdgetcompid("KRGUTL");
  EXPECT_NE(utl, 0u);
  EXPECT_NE(utl, raw);

  // Written before the capture starts, so it must show up in the file but not in the captured text
  // compared below.
  clsdprft(raw, 0, "before capture");
  krg_trace_capture(1);
  clsdprft(raw, 2, "open %s slot %d", "disk1", 3);
  // This call's text brings its own newline, while clsdprft adds one; in the capture both lines
  // end in exactly one.
  clsdprintft(utl, 4, "line\n");
  EXPECT_EQ(take_trace(), "KRGRAW 2 open disk1 slot 3\nKRGUTL 4 line\n");
  EXPECT_EQ(take_trace(), "") << "taking clears";

  char log[261];
  ASSERT_EQ(clsdget_logname(log, sizeof log), 0);
  EXPECT_EQ(std::string(log), root_ + "/trace/krg.log");
  // The level 2 line may still be gathered in memory, so it is flushed before the file is read.
  clsdfflush(1);
  std::string file = read_file(log);
  EXPECT_NE(file.find("KRGRAW 0 before capture\n"), std::string::npos);
  EXPECT_NE(file.find("KRGRAW 2 open disk1 slot 3\n"), std::string::npos);
}

// Detail lines above the threshold (default 2) reach the file only while captured.
TEST_F(Cluster, DetailLinesReachTheFileOnlyWhileCaptured) {
  // The expectations rest on the default threshold, so a run that sets its own level is skipped
  // instead of failing.
  if (getenv("KRG_TRACE_LEVEL") != nullptr) GTEST_SKIP() << "KRG_TRACE_LEVEL set";
  u64 raw = clsdgetcompid("KRGRAW");
  clsdprft(raw, 2, "kept");
  // Level 3 is above the threshold of 2 and nothing is capturing yet, so this line is lost for
  // good; the level 4 line below survives only because the capture is on by then.
  clsdprft(raw, 3, "dropped %d", 3);
  krg_trace_capture(1);
  clsdprft(raw, 4, "captured");
  EXPECT_EQ(take_trace(), "KRGRAW 4 captured\n");
  char log[261];
  ASSERT_EQ(clsdget_logname(log, sizeof log), 0);
  krg_trace_flush();
  const std::string file = read_file(log);
  EXPECT_NE(file.find("KRGRAW 2 kept\n"), std::string::npos);
  EXPECT_EQ(file.find("dropped"), std::string::npos);
  EXPECT_NE(file.find("KRGRAW 4 captured\n"), std::string::npos);
}

// Detail lines are gathered and written in order: before an error or an alert, when the
// room fills, when the root changes (to the old root's log), at exit, and once only
// across a fork.
TEST_F(Cluster, DetailLinesAreGatheredThenWrittenInOrderAndOnce) {
  if (getenv("KRG_TRACE_LEVEL") != nullptr) GTEST_SKIP() << "KRG_TRACE_LEVEL set";
  const u64 raw = clsdgetcompid("KRGRAW");
  const std::string log = root_ + "/trace/krg.log";
  clsdprft(raw, 2, "detail one");
  clsdprft(raw, 1, "event");
  clsdprft(raw, 2, "detail two");
  // No flush is needed here: the level 1 event wrote out "detail one" and then itself. "detail
  // two" came after it and is still held in memory, so it must be missing from the file.
  EXPECT_EQ(read_file(log), "KRGRAW 2 detail one\nKRGRAW 1 event\n");
  clsdprft(raw, 0, "failure");
  EXPECT_EQ(read_file(log), "KRGRAW 2 detail one\nKRGRAW 1 event\nKRGRAW 2 detail two\n"
                            "KRGRAW 0 failure\n");
  clsdprft(raw, 2, "before the alert");
  // An alert also leaves an ALERT line in the trace log, behind the detail lines gathered before
  // it.
  ASSERT_EQ(clsd_alertprintft(1006, "%s", "disk1"), 0);
  EXPECT_NE(read_file(log).find("KRGRAW 2 before the alert\nALERT 1006 disk1\n"),
            std::string::npos);

  // The room: a burst of detail lines reaches the file without an error after it.
  const size_t before = read_file(log).size();
  // Each line is 19 bytes with its newline, so the burst is 5700 bytes and must overflow the room
  // at least once. Only growth is checked, since the last lines may still be waiting.
  for (int i = 0; i < 300; ++i) clsdprft(raw, 2, "burst %03d", i);
  EXPECT_GT(read_file(log).size(), before);

  // A new root: what was gathered goes to the log it was gathered for.
  krg_trace_flush();
  // The flush above got rid of the rest of the burst, so this is the only line waiting when the
  // root changes.
  clsdprft(raw, 2, "last of the first root");
  {
    krgtest::TempNodeRoot other("krg-test-other");
    ASSERT_TRUE(other.ok());
    clsdprft(raw, 0, "first of the second root");
    krg_trace_flush();
    // Comparing the whole file shows that the line gathered under the first root did not end up
    // here.
    EXPECT_EQ(read_file(other.dir() + "/trace/krg.log"), "KRGRAW 0 first of the second root\n");
  }
  // The second root's object is gone by now, so the fixture's root is set again for the fork part,
  // which writes to its log.
  krg_set_node_root(root_.c_str());
  const std::string first = read_file(log);
  // 32 is the length of the expected line with its newline; both must change together.
  EXPECT_EQ(first.substr(first.size() - 32), "KRGRAW 2 last of the first root\n");

  // A child writes only its own lines, and its gathered ones reach the file when it exits.
  clsdprft(raw, 2, "parent's before the fork");
  // The child starts with a copy of the parent's memory, including lines gathered but not yet
  // written, and must not write those a second time.
  const pid_t pid = fork();
  if (pid == 0) {
    clsdprft(raw, 2, "child's at exit");
    // exit and not _exit, because the child's gathered line is written by the work done at normal
    // exit.
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  krg_trace_flush();
  const std::string all = read_file(log);
  const size_t parent = all.find("KRGRAW 2 parent's before the fork\n");
  ASSERT_NE(parent, std::string::npos);
  EXPECT_EQ(all.find("KRGRAW 2 parent's before the fork", parent + 1), std::string::npos) << "once";
  // The search starts at the parent's line. The parent's explicit flush comes only after the child
  // has ended, yet its line must stand first, so it has to be in the file before the child writes.
  EXPECT_NE(all.find("KRGRAW 2 child's at exit\n", parent), std::string::npos);
}

// A line longer than the formatter's first room is written whole.
TEST_F(Cluster, LongLinesAreWrittenWhole) {
  const u64 raw = clsdgetcompid("KRGRAW");
  const std::string text(3000, 'x');
  krg_trace_capture(1);
  // The number behind the long text shows that the end is kept and that the argument after it is
  // still read correctly. The line is 9 + 3000 + 3 = 3012 bytes.
  clsdprft(raw, 0, "%s|%d", text.c_str(), 7);
  std::vector<char> buf(8192);
  krg_trace_take(buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data()), "KRGRAW 0 " + text + "|7\n");
}

// A component's setting: the level every line is held to, and the flag of a known component.
TEST_F(Cluster, ComponentLevelOfKnownComponentsOnly) {
  if (getenv("KRG_TRACE_LEVEL") != nullptr) GTEST_SKIP() << "KRG_TRACE_LEVEL set";
  // Both start at 9, a value not expected back, so a call that leaves them unwritten is noticed.
  u32 level = 9, flags = 9;
  ASSERT_EQ(clsdgetcomplevel(clsdgetcompid("KRGDGM"), &level, &flags), 0);
  EXPECT_EQ(level, 2u);
  EXPECT_EQ(flags, u32(CLSD_COMP_ON));
  EXPECT_EQ(clsdgetcomplevel(0, &level, &flags), -1);
  EXPECT_EQ(clsdgetcomplevel(clsdgetcompid("KRGDGM") + 1000, &level, &flags), -1);
}

TEST_F(Cluster, AlertsAndLogNameCaptureAndFail) {
  krg_alert_capture(1);
  EXPECT_EQ(clsd_alertprintft(1006, "%s %s", "disk1", "/log"), 0);
  char buf[256];
  krg_alert_take(buf, sizeof buf);
  EXPECT_STREQ(buf, "1006|disk1 /log\n");

  // Call number 0 makes the fault hit every call, while the 1 in the next rule hits the first call
  // only; that is why the log name fails once below and then works.
  krg_fault_add("clsd_alertprintft", 0, KRG_FAULT_FAIL, 0, nullptr);
  krg_fault_add("clsdget_logname", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_LT(clsd_alertprintft(1011, "%s", "/log"), 0);
  krg_alert_take(buf, sizeof buf);
  EXPECT_STREQ(buf, "") << "a failed alert is not raised";
  char log[261];
  EXPECT_LT(clsdget_logname(log, sizeof log), 0);
  EXPECT_EQ(clsdget_logname(log, sizeof log), 0);
  EXPECT_LT(clsdget_logname(log, 4), 0) << "a name that does not fit";
}

// The callback ignores its first argument, so it hands its lines to the test through this vector,
// which the test clears before use.
std::vector<std::string> dumped;
int collect(u64, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  dumped.emplace_back(line);
  return 0;
}

TEST_F(Cluster, HexDumpHandsEachLineToTheCallback) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  // Replaces the 'B' with a byte that can't be printed: it must show as 00 in the hex column and
  // as a dot in the text column.
  bytes[1] = 0;
  dumped.clear();
  ASSERT_EQ(clsuhexdump(collect, 0, "page", bytes, sizeof bytes), 0);
  // One title line, then 16 bytes a row: A to P in the first row and the remaining four, Q to T,
  // in the second.
  ASSERT_EQ(dumped.size(), 3u);
  EXPECT_NE(dumped[0].find("page"), std::string::npos);
  EXPECT_EQ(dumped[1].rfind("00000000  41 00 43", 0), 0u) << dumped[1];
  EXPECT_NE(dumped[1].find("|A.CDEFGHIJKLMNOP|"), std::string::npos);
  EXPECT_NE(dumped[2].find("|QRST|"), std::string::npos);
  EXPECT_LT(clsuhexdump(nullptr, 0, "x", bytes, 1), 0);
}

TEST_F(Cluster, HostMembershipGroupDataAndRandom) {
  char host[256];
  krg_set_hostname("node7");
  ASSERT_EQ(clsuhost(host, sizeof host), 0);
  EXPECT_STREQ(host, "node7");
  // Five characters and the NUL don't fit in 3 bytes, which is an error and not a shortened name.
  EXPECT_NE(clsuhost(host, 3), 0);
  krg_fault_add("clsuhost", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_NE(clsuhost(host, sizeof host), 0);

  krg_iddb_add("alice", "dba");
  // The return value only says that the lookup worked; membership comes back through this
  // variable. Starting at -1 shows that a "no" is really written as 0.
  int member = -1;
  ASSERT_EQ(scls_iddb_has_privgrp_by_name(nullptr, nullptr, 0, "alice", "dba", &member), 0);
  EXPECT_EQ(member, 1);
  ASSERT_EQ(scls_iddb_has_privgrp_by_name(nullptr, nullptr, 0, "alice", "ops", &member), 0);
  EXPECT_EQ(member, 0);
  krg_iddb_clear();
  ASSERT_EQ(scls_iddb_has_privgrp_by_name(nullptr, nullptr, 0, "alice", "dba", &member), 0);
  EXPECT_EQ(member, 0);

  u32 data[10] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_EQ(clssgsupdategrpprivate(nullptr, data, 40, 0), 0);
  // The successful publish above already counted as call 1, so this rule hits the next one.
  krg_fault_add("clssgsupdategrpprivate", 2, KRG_FAULT_FAIL, 0, nullptr);
  u32 other[10] = {};
  EXPECT_NE(clssgsupdategrpprivate(nullptr, other, 40, 0), 0);
  u32 last[10], count = 0;
  krg_grppriv_last(last, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(memcmp(last, data, sizeof data), 0) << "a failed publish changes nothing";

  u32 a = ztcr2ub4(), b = ztcr2ub4(), c = ztcr2ub4();
  // Two equal draws can happen by chance, so only three equal ones fail the test.
  EXPECT_FALSE(a == b && b == c);
}

TEST_F(Cluster, ExitFastRunsNoTeardown) {
  // The handler would write to stderr if exit handlers ran, and the pattern accepts only empty
  // output along with exit code 3.
  EXPECT_EXIT(
      {
        atexit([] { fprintf(stderr, "teardown ran"); });
        scls_exit_fast(3, 0);
      },
      ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
