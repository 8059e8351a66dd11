// The copy of a stale location made by the recovery after the open, in a
// child process that dies at one write after another (crash, or a torn
// write), in the plain and the caching mode: the store must open again
// every time, with the whole tree of its current locations, and end with
// every location current.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "crash_util.h"
#include "support/key_util.h"

namespace krgtest {
namespace {

void set_text(RegStore &s, const char *parent, const std::string &sub, const std::string &text) {
  KeyRef p(s, parent);
  ASSERT_EQ(p.rc, 0u) << parent;
  prop_key *k = nullptr;
  u32 disp = 0;
  ASSERT_EQ(prop_create_n_set_key(s.ctx, p.key, sub.c_str(), s.sec, &k, &disp, VEXTEXT,
                                  text.c_str(), u32(text.size() + 1)),
            0u)
      << sub;
  prop_close(s.ctx, k);
}

// How the stale locations fell behind: their files went back to an older
// image (a lower sequence number, and with two locations both still at
// 1/2), or, with two locations, the writes to one failed and the other
// carried on with both votes.
struct ResyncShape {
  const char *name;
  u32 nloc;
  std::vector<u32> stale;
  bool failed_writes;
};

struct ResyncCase {
  ResyncShape shape;
  u32 mode;
  int action;
};

inline void PrintTo(const ResyncCase &c, std::ostream *os) {
  *os << c.shape.name << " mode " << c.mode;
}

class ResyncCrash : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(ResyncCrash, OpensWithTheWholeTreeAtEveryWrite) {
  const ResyncCase &c = GetParam();
  RegStore s(c.shape.nloc);
  s.fresh();
  build_big(s, 60);
  set_text(s, "SYSTEM", "v", "first");
  ASSERT_EQ(s.terminate(), 0u);
  std::vector<std::string> behind;
  for (u32 i : c.shape.stale) behind.push_back(s.paths[i]);
  const FileImage old(behind);
  ASSERT_EQ(s.init(), 0u);
  if (c.shape.failed_writes)
    for (u32 i : c.shape.stale)
      krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[i].c_str());
  for (u32 i = 0; i < 5; ++i)
    set_text(s, "SYSTEM.big", "later" + std::to_string(i), "value " + std::to_string(i));
  set_text(s, "SYSTEM", "v", "second");
  krg_fault_reset();
  const std::string tree = s.tree();
  ASSERT_EQ(s.terminate(), 0u);
  if (!c.shape.failed_writes) old.restore();
  const FileImage snap(s.paths);

  const int died = c.action == KRG_FAULT_CRASH ? KRG_FAULT_EXIT_CRASH : KRG_FAULT_EXIT_TORN;
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    ASSERT_LT(nth, 100u) << "the copy never finished";
    snap.restore();
    const pid_t pid = fork();
    if (pid == 0) {
      // A server starts with no group data of its own.
      std::memset(s.cache.grp_data, 0, sizeof s.cache.grp_data);
      if (s.open(c.mode) != 0) _exit(3);
      auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
      for (u32 i : c.shape.stale)
        if (proprio_getstate(h, i) != PROPR_LOC_STALE) _exit(5);
      krg_fault_reset();
      krg_fault_add("WriteFile", nth, c.action, 0, nullptr);
      _exit(prop_recover(s.ctx) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == died) << code;
    std::memset(s.cache.grp_data, 0, sizeof s.cache.grp_data);
    ASSERT_EQ(s.open(c.mode), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    EXPECT_EQ(s.tree(), tree);
    EXPECT_EQ(check_store(s.ctx), "");
    auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
    for (u32 i = 0; i < c.shape.nloc; ++i)
      EXPECT_EQ(proprio_getstate(h, i), u32(PROPR_LOC_OPEN)) << "location " << i;
    ASSERT_EQ(s.terminate(), 0u);
    if (code == 0) {
      EXPECT_GT(nth, 3u) << "the copy made no write";
      break;
    }
  }
}

std::vector<ResyncCase> resync_cases() {
  const ResyncShape shapes[] = {{"two_last_behind", 2, {1}, false},
                                {"two_first_behind", 2, {0}, false},
                                {"two_failed_writes", 2, {1}, true},
                                {"three_last_behind", 3, {2}, false},
                                {"three_two_behind", 3, {1, 2}, false}};
  std::vector<ResyncCase> out;
  for (const ResyncShape &sh : shapes)
    for (u32 mode : {u32(prkrg_install_level), u32(prkrg_caching_level)})
      for (int a : {KRG_FAULT_CRASH, KRG_FAULT_TORN}) out.push_back({sh, mode, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ResyncCrash, ::testing::ValuesIn(resync_cases()),
                         [](const auto &i) {
                           return std::string(i.param.shape.name) +
                                  (i.param.mode == prkrg_caching_level ? "_caching_" : "_plain_") +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
