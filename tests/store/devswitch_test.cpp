// Developer switches.  Each test sets the environment it needs; ctest runs
// every test in its own process, so the settings never meet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hooks.h"
#include "store/store.h"

namespace {

// Cleared before and after a test body, so a value of these inherited from the calling shell
// cannot turn a switch on. A test of another switch needs its variable added here.
const char *const kVars[] = {"KRG_DEVELOPER_ENV", "KRG_RECOVER",       "KRG_VOTE_TEST",
                             "KRG_DEVICE_TEST",   "KRG_LOC",           "HRG_LOC",
                             "KRG9_LOC",          "KRG_DGM_CACHE_SIZE"};

class DevSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  // A null value removes the variable, which lets a table row tell "unset" apart from the empty
  // string.
  static void set(const char *var, const char *value) {
    if (value == nullptr)
      unsetenv(var);
    else
      setenv(var, value, 1);
  }
};

TEST_F(DevSwitches, OnlyExactTrueTurnsDeveloperModeOn) {
  struct Case {
    const char *value;
    u32 on;
  } cases[] = {{"TRUE", 1}, {"true", 1},  {"True", 0},  {"tRUE", 0}, {"1", 0},
               {"", 0},     {nullptr, 0}, {"TRUE ", 0}, {"truex", 0}};
  for (const Case &c : cases) {
    set("KRG_DEVELOPER_ENV", c.value);
    // 77 is neither result, so a call that left the flag alone would also fail the rows that
    // expect 0.
    u32 flag = 77;  // always written
    udp_developer_env_set(&flag);
    EXPECT_EQ(flag, c.on) << (c.value ? c.value : "unset");
  }
}

TEST_F(DevSwitches, DeveloperFlagOffReadsNothing) {
  // In developer mode these values would turn the switches on, for example "TRUE" asked of
  // KRG_RECOVER, so the zero in the first argument is what has to stop them.
  for (const char *v : kVars) setenv(v, "TRUE", 1);
  set("KRG_DEVICE_TEST", "prkrg_KRG");
  set("KRG_DGM_CACHE_SIZE", "5");
  EXPECT_EQ(udp_recover_env_set(0, "TRUE"), 0u);
  EXPECT_EQ(udp_vote_env_set(0, nullptr), 0u);
  EXPECT_EQ(udp_device_env_set(0, 0), 0u);
  char loc[261] = "SOFTWARE\\Zentar\\krg";
  udp_krg_loc(0, loc);
  udp_hrg_loc(0, loc);
  udp_krg9_loc(0, loc);
  EXPECT_STREQ(loc, "SOFTWARE\\Zentar\\krg");
  u32 size = 42;
  udp_dgm_cache_size(0, &size);
  EXPECT_EQ(size, 42u);
}

TEST_F(DevSwitches, RecoverMatchesExactValues) {
  // "BATCHTRUE" ends in "TRUE", so a substring match would show up here. In the last row variable
  // and request are equal but empty, and the answer is still 0.
  struct Case {
    const char *var, *asked;
    u32 on;
  } cases[] = {
      {"TRUE", "TRUE", 1},      {"TRUE", "BATCHTRUE", 0},
      {"TRUE", "LOGBUF", 0},    {"BATCHTRUE", "BATCHTRUE", 1},
      {"BATCHTRUE", "TRUE", 0}, {"LOGBUF", "LOGBUF", 1},
      {"true", "TRUE", 0},      {"TRUE", nullptr, 0},
      {nullptr, "TRUE", 0},     {"", "", 0},
  };
  for (const Case &c : cases) {
    set("KRG_RECOVER", c.var);
    EXPECT_EQ(udp_recover_env_set(1, c.asked), c.on)
        << (c.var ? c.var : "unset") << " / " << (c.asked ? c.asked : "NULL");
  }
}

TEST_F(DevSwitches, VoteTestAnyValueOrExact) {
  // A null request accepts any non-empty value; a named request needs the whole string to match.
  struct Case {
    const char *var, *asked;
    u32 on;
  } cases[] = {
      {"anything", nullptr, 1},
      {"post_commit_fail", nullptr, 1},
      {"post_commit_fail", "post_commit_fail", 1},
      {"post_commit_fail", "post_prepare_fail", 0},
      {"x", "post_update_fail", 0},
      {nullptr, nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case &c : cases) {
    set("KRG_VOTE_TEST", c.var);
    EXPECT_EQ(udp_vote_env_set(1, c.asked), c.on)
        << (c.var ? c.var : "unset") << " / " << (c.asked ? c.asked : "NULL");
  }
}

TEST_F(DevSwitches, DeviceTestNamesSlotZeroOrOneOnly) {
  // Slot 2 would match if just the lowest bit of the slot were read, and slot 4 if any non-zero
  // slot meant the mirror.
  struct Case {
    const char *var;
    u32 slot, on;
  } cases[] = {
      {"prkrg_KRG", 0, 1},        {"prkrg_KRG", 1, 0}, {"prkrg_KRG_MIRROR", 1, 1},
      {"prkrg_KRG_MIRROR", 0, 0}, {"prkrg_KRG", 2, 0}, {"prkrg_KRG_MIRROR", 4, 0},
      {"prkrg_krg", 0, 0},        {nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    set("KRG_DEVICE_TEST", c.var);
    EXPECT_EQ(udp_device_env_set(1, c.slot), c.on) << (c.var ? c.var : "unset") << " " << c.slot;
  }
}

TEST_F(DevSwitches, LocationPathsReplaceOnlyWhenSet) {
  struct Reader {
    const char *var;
    void (*read)(u32, char *);
  } readers[] = {{"KRG_LOC", udp_krg_loc}, {"HRG_LOC", udp_hrg_loc}, {"KRG9_LOC", udp_krg9_loc}};
  // A path of 260 characters is accepted. One of 261 is refused whole, with the caller's text
  // kept, rather than cut short.
  const std::string longest(260, 'p'), too_long(261, 'p');
  for (const Reader &r : readers) {
    SCOPED_TRACE(r.var);
    struct Case {
      const char *value, *expect;
    } cases[] = {
        {"SOFTWARE\\Test\\krg", "SOFTWARE\\Test\\krg"},
        {nullptr, "kept"},
        {"", "kept"},
        {longest.c_str(), longest.c_str()},
        {too_long.c_str(), "kept"},
    };
    for (const Case &c : cases) {
      set(r.var, c.value);
      // The longest path and its terminator fill out[0] to out[260]. out[261] is a guard byte that
      // keeps its 'g' as long as the reader stays within 261 bytes.
      char out[262];
      std::memset(out, 'g', sizeof out);
      std::strcpy(out, "kept");
      r.read(1, out);
      EXPECT_STREQ(out, c.expect);
      EXPECT_EQ(out[261], 'g');
    }
    unsetenv(r.var);
  }
}

TEST_F(DevSwitches, CacheSizeFrom0To100) {
  // 4294967301 is 2^32 + 5: cut to 32 bits it would become 5 and pass the range check. "12a" shows
  // that trailing text voids the number.
  struct Case {
    const char *value;
    u32 expect;  // 42: the caller's value is kept
  } cases[] = {
      {"100", 100}, {"0", 0},    {"7", 7}, {"101", 42},   {"-1", 42},
      {"abc", 42},  {"12a", 42}, {"", 42}, {nullptr, 42}, {"4294967301", 42},
  };
  for (const Case &c : cases) {
    set("KRG_DGM_CACHE_SIZE", c.value);
    u32 size = 42;
    udp_dgm_cache_size(1, &size);
    EXPECT_EQ(size, c.expect) << (c.value ? c.value : "unset");
  }
}

TEST_F(DevSwitches, NodeEmulationAndIpcAddress) {
  u32 node = 9;
  udp_node_emulation(1, &node);
  EXPECT_EQ(node, 0u);
  // Letter case does not matter for this variable, unlike KRG_DEVELOPER_ENV, where "tRUE" is
  // refused. The node number then comes from GMS_NODENUM.
  setenv("VEX_NODE_EMULATION", "TrUe", 1);
  setenv("GMS_NODENUM", "3", 1);
  udp_node_emulation(1, &node);
  EXPECT_EQ(node, 3u);
  // With the developer flag off the result is written as 0; it is not left at 3.
  udp_node_emulation(0, &node);
  EXPECT_EQ(node, 0u);

  lmmctx *mem = lmm_ctx_create();
  char out[128];
  udp_ipc_address(0, mem, out, "_x", "ignored");
  EXPECT_STREQ(out, "(ADDRESS=(PROTOCOL=ipc)(KEY=prkrg_local_conn_x))");
  // Without a cluster name the key is the last argument reversed, with both kinds of slash turned
  // into 'O'. Once GMS_CLUSTERNAME is set, that argument no longer matters.
  unsetenv("GMS_CLUSTERNAME");
  udp_ipc_address(1, mem, out, "", "ab/c\\d");
  EXPECT_STREQ(out, "(ADDRESS=(PROTOCOL=ipc)(KEY=dOcOba))");
  // Only the last 22 characters, last one first.
  udp_ipc_address(1, mem, out, "", "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(out, "(ADDRESS=(PROTOCOL=ipc)(KEY=zyxwvutsrqponmlkjihgfe))");
  setenv("GMS_CLUSTERNAME", "cluster1", 1);
  udp_ipc_address(1, mem, out, "_y", "ignored");
  EXPECT_STREQ(out, "(ADDRESS=(PROTOCOL=ipc)(KEY=cluster1_y))");
  lmm_ctx_destroy(mem);
}

}  // namespace
