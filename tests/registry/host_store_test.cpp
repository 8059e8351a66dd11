// krgtool and the store it serves: one process at a time on a store, format
// that keeps what it finds unless forced, and a set that is one operation.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "registry/crash_util.h"
#include "registry/host_tool.h"

namespace krgtest {
namespace {

// The location files krgtool makes under its node root.
std::vector<std::string> tool_locations(const RegStore &root, u32 n) {
  std::vector<std::string> paths;
  for (u32 i = 0; i < n; ++i) paths.push_back(root.root + "/loc" + std::to_string(i) + ".krg");
  return paths;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command of a concurrent loop may say it waits, and be refused only for
// waiting too long.
void expect_only_waits(const std::string &stderr_file) {
  std::istringstream errs(file_text(stderr_file));
  for (std::string line; std::getline(errs, line);)
    EXPECT_TRUE(line.rfind("krgtool: store in use by process ", 0) == 0 ||
                line.rfind("krgtool: waiting up to 5 s for ", 0) == 0)
        << line;
}

TEST_F(HostToolRun, ACommandWaitsForTheStoreThenFailsWhileItIsInUse) {
  ASSERT_EQ(tool("format").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a x").status, 0);
  {
    const krghost::RootLock held(0);
    ASSERT_TRUE(held.held());
    for (const char *cmd : {"set SYSTEM.a y", "format --force", "downgrade"}) {
      SCOPED_TRACE(cmd);
      const Output r = tool(cmd);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const std::string pid = std::to_string(getpid());
      EXPECT_EQ(r.err, "krgtool: waiting up to 5 s for process " + pid +
                           ", which has the store\nkrgtool: store in use by process " + pid + "\n");
    }
  }
  EXPECT_EQ(tool("get SYSTEM.a").out, "x\n");
}

// Four writers and a reader, each a loop of krgtool commands started at once:
// every command waits its turn, so the store stays sound and every value a
// writer was told is set is there.
TEST_F(HostToolRun, ConcurrentCommandsTakeTheStoreInTurn) {
  ASSERT_EQ(tool("format").status, 0);
  constexpr int kWriters = 4, kSets = 12;
  std::string script;
  for (int w = 0; w < kWriters; ++w) {
    script += "(for i in $(seq 1 " + std::to_string(kSets) + "); do " + krgtool() + "set SYSTEM.w" +
              std::to_string(w) + ".k$i v" + std::to_string(w) + ".$i 2>>'" + root.root + "/err" +
              std::to_string(w) + "'; echo \"$i $?\"; done) > '" + root.root + "/w" +
              std::to_string(w) + "' & ";
  }
  script += "(for i in $(seq 1 " + std::to_string(kSets) + "); do " + krgtool() +
            "tree SYSTEM > /dev/null 2>>'" + root.root + "/err_reader'; echo \"$?\"; done) > '" +
            root.root + "/reader' & wait";
  ASSERT_EQ(run(script).status, 0);

  std::map<std::string, std::string> acknowledged;
  for (int w = 0; w < kWriters; ++w) {
    std::istringstream lines(file_text(root.root + "/w" + std::to_string(w)));
    int i = 0, rc = 0, done = 0;
    while (lines >> i >> rc) {
      ++done;
      if (rc == 0)
        acknowledged["SYSTEM.w" + std::to_string(w) + ".k" + std::to_string(i)] =
            "v" + std::to_string(w) + "." + std::to_string(i);
    }
    EXPECT_EQ(done, kSets);
    expect_only_waits(root.root + "/err" + std::to_string(w));
  }
  expect_only_waits(root.root + "/err_reader");
  EXPECT_GE(acknowledged.size(), size_t(kWriters * kSets / 2));

  ASSERT_EQ(root.init(), 0u);
  EXPECT_EQ(check_store(root.ctx), "");
  for (const auto &[name, value] : acknowledged) {
    const krghost::KeyRef key(root.ctx, name.c_str());
    ASSERT_EQ(key.rc, 0u) << name;
    char buf[64] = {};
    u32 type = 0, size = sizeof buf;
    ASSERT_EQ(prop_get_value(root.ctx, key.key, &type, buf, &size, 0), 0u) << name;
    EXPECT_EQ(std::string(buf), value) << name;
  }
  std::vector<std::string> names;
  for (int w = 0; w < kWriters; ++w) {
    names = root.children("SYSTEM.w" + std::to_string(w));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
        << "a subkey listed twice";
  }
}

// A format over a store on any location it reaches needs --force.
TEST_F(HostToolRun, FormatKeepsAStoreItFindsUnlessForced) {
  ASSERT_EQ(tool("format --locations 3").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a x").status, 0);
  const Output again = tool("format");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "krgtool: " + root.root + "/loc0.krg holds a store; format --force formats over it\n");
  // A location that is only configured counts as well.
  ASSERT_EQ(unlink((root.root + "/loc0.krg").c_str()), 0);
  EXPECT_EQ(tool("format").err,
            "krgtool: " + root.root + "/loc1.krg holds a store; format --force formats over it\n");
  ASSERT_EQ(tool("format --force --locations 2").status, 0);
  EXPECT_EQ(tool("get SYSTEM.a").status, 4);
  EXPECT_EQ(tool("ls SYSTEM").out, "");
  EXPECT_FALSE(std::filesystem::exists(root.root + "/loc0.krg.old"));
  EXPECT_FALSE(krghost::location(2).size());
  ASSERT_EQ(root.init(), 0u);
  EXPECT_EQ(check_store(root.ctx), "");
}

// A format that fails puts back the files and the configuration it found.
TEST_F(HostToolRun, AFailedFormatLeavesWhatItFound) {
  ASSERT_EQ(tool("format --locations 2").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a x").status, 0);
  const std::vector<std::string> files = tool_locations(root, 2);
  const FileImage before(files);
  struct Case {
    const char *how;
    std::string command;
    const char *says;
  };
  const Case cases[] = {
      // No room for the size asked: the file size limit is below it.
      {"size", "trap '' XFSZ; ulimit -f 300000; " + krgtool() + "format --force --size-mb 400",
       "File too large"},
      {"write", "KRG_FAULTS='WriteFile@4=fail' " + krgtool() + "format --force --locations 3",
       "prop_setup failed: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    const Output r = run("(" + c.command + ")");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(FileImage(files) == before);
    EXPECT_FALSE(std::filesystem::exists(root.root + "/loc2.krg"));
    EXPECT_FALSE(std::filesystem::exists(root.root + "/loc0.krg.old"));
    EXPECT_EQ(krghost::location(1), files[1]);
    EXPECT_EQ(krghost::location(2), "");
    EXPECT_EQ(tool("get SYSTEM.a").out, "x\n");
  }
}

// A format killed at any write leaves a state that format --force formats
// over; a plain format formats it too unless some location holds a store.
TEST_F(HostToolRun, FormatForceFormatsOverAFormatKilledPartWay) {
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    const Output crashed = run("KRG_FAULTS='WriteFile@" + std::to_string(nth) + "=crash' " +
                               krgtool() + "format --force --locations 3");
    if (crashed.status == 0) break;
    ASSERT_EQ(crashed.status, KRG_FAULT_EXIT_CRASH);
    const Output plain = tool("format --locations 3");
    EXPECT_TRUE(plain.status == 0 ||
                plain.err.find("holds a store; format --force formats over it") !=
                    std::string::npos)
        << plain.err;
    ASSERT_EQ(tool("format --force --locations 3").status, 0);
    ASSERT_EQ(tool("set SYSTEM.a.b x").status, 0);
    ASSERT_EQ(root.init(), 0u);
    EXPECT_EQ(check_store(root.ctx), "");
    EXPECT_EQ(root.children("SYSTEM"), std::vector<std::string>{"a"});
    ASSERT_EQ(root.terminate(), 0u);
    ASSERT_LT(nth, 400u) << "the format never finished";
  }
}

// set makes the missing keys and the value in one operation: killed at any
// write, the store holds the tree before or after, never a new key without
// its value; a value the store refuses leaves no new key either.
class HostToolSetCrash : public HostToolRun, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(HostToolSetCrash, SetIsOneOperation) {
  const CrashCase &c = GetParam();
  ASSERT_EQ(tool("format --locations " + std::to_string(c.nloc)).status, 0);
  ASSERT_EQ(tool("set SYSTEM.old v0").status, 0);
  const std::string set = "set SYSTEM.a.b.c hello";
  root.paths = tool_locations(root, c.nloc);
  const FileImage snap(root.paths);
  ASSERT_EQ(root.init(), 0u);
  const CrashState before = crash_state(root);
  ASSERT_EQ(root.terminate(), 0u);
  ASSERT_EQ(tool(set).status, 0);
  ASSERT_EQ(root.init(), 0u);
  const CrashState after = crash_state(root);
  ASSERT_EQ(root.terminate(), 0u);
  ASSERT_FALSE(before == after);
  const std::string action = c.action == KRG_FAULT_CRASH ? "crash" : "torn";
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    snap.restore();
    const Output r =
        run("KRG_FAULTS='WriteFile@" + std::to_string(nth) + "=" + action + "' " + krgtool() + set);
    ASSERT_EQ(root.init(), 0u);
    ASSERT_EQ(prop_recover(root.ctx), 0u);
    const CrashState st = crash_state(root);
    ASSERT_EQ(root.terminate(), 0u);
    if (r.status == 0) {
      EXPECT_TRUE(st == after) << st.tree;
      EXPECT_GT(nth, 1u) << "no write was crashed";
      break;
    }
    ASSERT_EQ(r.status, c.action == KRG_FAULT_CRASH ? KRG_FAULT_EXIT_CRASH : KRG_FAULT_EXIT_TORN)
        << r.err;
    EXPECT_TRUE(st == before || st == after) << st.tree;
    ASSERT_LT(nth, 400u) << "the set never finished";
  }
}

const CrashShape kSetShapes[] = {{"set_new_keys", nullptr}};
INSTANTIATE_TEST_SUITE_P(EveryWrite, HostToolSetCrash, ::testing::ValuesIn(crash_cases(kSetShapes)),
                         crash_test_name);

TEST_F(HostToolRun, ARefusedValueLeavesNoNewKey) {
  ASSERT_EQ(tool("format").status, 0);
  const std::string big(PROPR_MAX_VALUE_SIZE + 1, 'b');
  const Output r = tool("set --type bytes SYSTEM.n.big " + big);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "krgtool: prop_create_n_set_key failed: 18 (PROPR_ERR_VALUE_TOO_BIG)\n");
  EXPECT_EQ(tool("ls SYSTEM").out, "");
  EXPECT_EQ(tool("set --type bytes SYSTEM.n.big " + big.substr(1)).status, 0);
  EXPECT_EQ(tool("ls SYSTEM.n").out, "big\n");
}

}  // namespace
}  // namespace krgtest
