/*
 * Tests the rules that make a named call fail, tear, crash or wait on a chosen hit, and the way
 * the node root directory is picked. A test adds rules directly or as text, then plays the caller
 * by hitting the fault point itself and looks at the outcome, the code and the count. Counts
 * belong to the call's name, a rule bound to an object counts that object's hits apart, and a
 * reset drops rules and counts alike. Outcomes that end the process run in death tests.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/node_root.h"
#include "faults/fault_point.h"

namespace {

using Faults = TempRootTest;

TEST_F(Faults, NthCallFailsOnceAndCountsEveryCall) {
  krg_fault_add("ReadFile", 3, KRG_FAULT_FAIL, 30, nullptr);
  std::vector<int> got;
  int code = -1;
  for (int i = 0; i < 5; ++i) got.push_back(krg_fault_hit("ReadFile", nullptr, &code));
  // The rule fires on the third hit alone and doesn't stay active; the failing hit is counted like
  // the others.
  EXPECT_EQ(got, (std::vector<int>{0, 0, KRG_FAULT_FAIL, 0, 0}));
  EXPECT_EQ(krg_fault_count("ReadFile"), 5u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
  // code was set to 30 by the third hit, so reading 0 now shows that a hit without a fault
  // overwrites it and leaves no stale value.
  krg_fault_hit("ReadFile", nullptr, &code);
  EXPECT_EQ(code, 0) << "a call without a fault reports no code";

  krg_fault_reset();
  EXPECT_EQ(krg_fault_count("ReadFile"), 0u);
  krg_fault_add("ReadFile", 3, KRG_FAULT_FAIL, 30, nullptr);
  // The code pointer may be null when the caller doesn't want the code. After the reset counting
  // starts again, so these are hits 1 and 2.
  krg_fault_hit("ReadFile", nullptr, nullptr);
  krg_fault_hit("ReadFile", nullptr, nullptr);
  EXPECT_EQ(krg_fault_hit("ReadFile", nullptr, &code), KRG_FAULT_FAIL);
  EXPECT_EQ(code, 30);
}

TEST_F(Faults, NamedRuleCountsOnlyCallsOnThatObject) {
  krg_fault_add("WriteFile", 2, KRG_FAULT_FAIL, 0, "disk1");
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, "disk9");  // every call on disk9
  // Calls on other objects and unnamed calls advance only the call's own counter.
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk0", nullptr), KRG_FAULT_NONE);
  EXPECT_EQ(krg_fault_hit("WriteFile", nullptr, nullptr), KRG_FAULT_NONE);
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk1", nullptr), KRG_FAULT_NONE);
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk0", nullptr), KRG_FAULT_NONE);
  // The fifth WriteFile call, but the second on disk1, so the rule fires here. The next hit is the
  // third on disk1 and passes.
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk1", nullptr), KRG_FAULT_FAIL);
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk1", nullptr), KRG_FAULT_NONE);
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk9", nullptr), KRG_FAULT_FAIL);
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk9", nullptr), KRG_FAULT_FAIL);
  EXPECT_EQ(krg_fault_count("WriteFile"), 8u);
}

TEST_F(Faults, ParsesRulesAndSkipsMalformedEntries) {
  // An entry reads call, optional :object, @ and the hit number or a star, = and the action, with
  // an optional number behind it: an error code for fail. Commas separate entries.
  EXPECT_EQ(krg_fault_parse("lmmcalloc@2=fail,WriteFile:disk1@1=fail:112,ReadFile@*=delay:1"), 0);
  int code = 0;
  EXPECT_EQ(krg_fault_hit("lmmcalloc", nullptr, nullptr), KRG_FAULT_NONE);
  EXPECT_EQ(krg_fault_hit("lmmcalloc", nullptr, nullptr), KRG_FAULT_FAIL);
  // A hit on disk2 doesn't use up the first hit that the disk1 rule is waiting for.
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk2", nullptr), KRG_FAULT_NONE);
  EXPECT_EQ(krg_fault_hit("WriteFile", "disk1", &code), KRG_FAULT_FAIL);
  EXPECT_EQ(code, 112);
  EXPECT_EQ(krg_fault_hit("ReadFile", nullptr, nullptr), KRG_FAULT_NONE) << "delays do not fail";

  struct {
    const char *spec;
    int bad;
  } cases[] = {
      {"", 0},
      {",,", 0},
      {"X@0=fail", 1},  // calls count from 1
      {"X@=fail", 1},
      {"X@1", 1},
      {"@1=fail", 1},
      {"X:@1=fail", 1},
      {"X@1=explode", 1},
      {"X@1=fail:abc", 1},
      {"X@1=delay:", 1},
      {"X@-1=fail", 1},
      {"X@1x=fail", 1},
      {"X@1=fail,Y@2=bogus,Z@3=torn", 1},
  };
  // The reset comes before each parse and not after it, so the rules of the last row are still in
  // force for the checks below the loop. That row has to stay last.
  for (const auto &c : cases) {
    krg_fault_reset();
    EXPECT_EQ(krg_fault_parse(c.spec), c.bad) << c.spec;
  }
  // The good entries around a bad one still apply.
  krg_fault_hit("Z", nullptr, nullptr);
  krg_fault_hit("Z", nullptr, nullptr);
  // Y@2=bogus was refused, yet the entry behind it took effect: the third hit on Z is torn.
  EXPECT_EQ(krg_fault_hit("Z", nullptr, nullptr), KRG_FAULT_TORN);
  EXPECT_EQ(krg_fault_hit("X", nullptr, nullptr), KRG_FAULT_FAIL);
}

TEST_F(Faults, CrashAndTornEndTheProcessWithTheirOwnCodes) {
  // The child dies inside the crashing call: nothing after it runs.
  EXPECT_EXIT(
      {
        krg_fault_add("WriteFile", 2, KRG_FAULT_CRASH, 0, nullptr);
        krg_fault_hit("WriteFile", nullptr, nullptr);
        krg_fault_hit("WriteFile", nullptr, nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(KRG_FAULT_EXIT_CRASH), "");
  // Unlike a crash, a torn outcome is handed back to the caller, who ends the process through
  // krg_fault_torn_exit. If either step failed, the child would leave with 0 or another wrong
  // code.
  EXPECT_EXIT(
      {
        krg_fault_add("WriteFile", 1, KRG_FAULT_TORN, 0, nullptr);
        if (krg_fault_hit("WriteFile", nullptr, nullptr) == KRG_FAULT_TORN) krg_fault_torn_exit();
        _exit(0);
      },
      ::testing::ExitedWithCode(KRG_FAULT_EXIT_TORN), "");
}

TEST(FaultsEnv, RulesAreReadAtFirstUse) {
  // A fresh process (no fixture: a reset would read and drop the rules) sees the variable
  // before its first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program again for the child, so the rules are unread
  // there when the first hit comes. The bad entry is reported on stderr, and the crash rule behind
  // it still applies on the second hit.
  setenv("KRG_FAULTS", "bogus,lmmmalloc@2=crash", 1);
  EXPECT_EXIT(
      {
        krg_fault_hit("lmmmalloc", nullptr, nullptr);
        krg_fault_hit("lmmmalloc", nullptr, nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(KRG_FAULT_EXIT_CRASH), "malformed rule 'bogus'");
  // Later tests in this process must not pick up the crash rule.
  unsetenv("KRG_FAULTS");
}

TEST_F(Faults, CountsAreExactUnderConcurrentCalls) {
  // Four threads make 250 hits each, 1000 in all, so hit 500 falls amid the concurrent calls.
  // Exactly one thread may be told to fail; a lost or doubled count would show in the total or in
  // fails.
  krg_fault_add("WriteFile", 500, KRG_FAULT_FAIL, 0, nullptr);
  std::atomic<int> fails{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        if (krg_fault_hit("WriteFile", "disk", nullptr) == KRG_FAULT_FAIL) ++fails;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(krg_fault_count("WriteFile"), 1000u);
  EXPECT_EQ(fails.load(), 1);
}

TEST_F(Faults, CallsWithoutRulesCountByTheirTextExactly) {
  // Callers pass literals, but a buffer may hold one call's text, then another's.
  char text[16] = "ReadFile";
  krg_fault_hit(text, nullptr, nullptr);
  // Same address, new text: the hits from here on must count for WriteFile, so an address alone
  // can't identify a call. The buffer is changed before the threads start and stays unchanged
  // while they read it.
  strcpy(text, "WriteFile");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&text] {
      // Odd rounds pass the buffer and even rounds the literal, two addresses with one text, and
      // all 1000 hits must land in one count.
      for (int i = 0; i < 250; ++i) krg_fault_hit(i % 2 ? text : "WriteFile", "disk", nullptr);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(krg_fault_count("ReadFile"), 1u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 1000u);
  // Object counters run from the first rule: its third call on disk1 is the one.
  krg_fault_add("WriteFile", 3, KRG_FAULT_FAIL, 0, "disk1");
  // The rule's 3 is measured against hits on disk1, not against the 1000 WriteFile calls counted
  // so far.
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(krg_fault_hit("WriteFile", "disk1", nullptr));
  EXPECT_EQ(got, (std::vector<int>{0, 0, KRG_FAULT_FAIL, 0}));
  krg_fault_reset();
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
  krg_fault_hit(text, nullptr, nullptr);
  EXPECT_EQ(krg_fault_count("WriteFile"), 1u) << "a reset keeps counting where calls are";
}

TEST(NodeRoot, SetThenEnvironmentThenDefaultAndCreatedOnDemand) {
  char tmpl[] = "/tmp/krg-root-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Neither a nor b exists yet, so asking for the root has to create the parent directory as well.
  std::string nested = std::string(tmpl) + "/a/b";
  krg_set_node_root(nested.c_str());
  const char *first = krg_node_root();
  EXPECT_STREQ(first, nested.c_str());
  struct stat st;
  EXPECT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  std::string env = std::string(tmpl) + "/env";
  setenv("KRG_NODE_ROOT", env.c_str(), 1);
  // Null drops the root set by hand, which would otherwise win over the environment variable.
  krg_set_node_root(nullptr);
  EXPECT_STREQ(krg_node_root(), env.c_str());
  // Callers may keep the returned pointer, so a change of root must not free or overwrite the
  // earlier text.
  EXPECT_STREQ(first, nested.c_str()) << "an earlier answer stays valid";

  unsetenv("KRG_NODE_ROOT");
  krg_set_node_root(nullptr);
  // With neither source set, the default carries the user id, so different users get different
  // directories.
  EXPECT_EQ(std::string(krg_node_root()), "/tmp/krg-node-" + std::to_string(getuid()));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
