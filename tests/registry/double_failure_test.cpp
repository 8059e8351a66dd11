// An operation that fails after its log began, and whose rollback then fails
// too: only some failures give the rollback's code in place of their own.
#include <cctype>
#include <functional>

#include "support/key_util.h"

namespace krgtest {
namespace {

// The store as each case finds it: SYSTEM.v with a value, and a handle of a
// key deleted since it was opened.
struct Scene {
  RegStore &s;
  prop_key *system = nullptr;
  prop_key *v = nullptr;
  prop_key *gone = nullptr;
};

struct Case {
  const char *what;
  std::function<u32(Scene &)> run;
  u32 own;       // the operation's own code
  bool replaced; // a failed rollback's code is returned instead
};

std::vector<u8> bytes(u32 n) {
  return std::vector<u8>(n, 0x5C);
}

const Case kCases[] = {
    {"set: key not cached",
     [](Scene &c) { return prop_set_value(c.s.ctx, c.gone, UB4, "abcd", 4); },
     PROPR_ERR_KEY_NOT_FOUND, true},
    {"set: value too big",
     [](Scene &c) {
       const std::vector<u8> big = bytes(PROPR_MAX_VALUE_SIZE + 1);
       return prop_set_value(c.s.ctx, c.v, BYTESTREAM, big.data(), u32(big.size()));
     },
     PROPR_ERR_VALUE_TOO_BIG, true},
    {"set: handle without descriptor",
     [](Scene &c) {
       prop_key bare = *c.v;
       bare.keydesc = nullptr;
       return prop_set_value(c.s.ctx, &bare, UB4, "abcd", 4);
     },
     PROPR_ERR_BAD_KEYHANDLE, false},
    {"delete value: key not cached", [](Scene &c) { return prop_delete_value(c.s.ctx, c.gone); },
     PROPR_ERR_KEY_NOT_FOUND, false},
    {"create: parent not cached",
     [](Scene &c) {
       prop_key *k = nullptr;
       u32 disp = 0;
       return prop_create_key(c.s.ctx, c.gone, "x", c.s.sec, &k, &disp);
     },
     PROPR_ERR_BAD_KEYHANDLE, true},
    {"create-and-set: name refused by the nested create",
     [](Scene &c) {
       prop_key *k = nullptr;
       u32 disp = 0;
       const u32 rc =
           prop_create_n_set_key(c.s.ctx, c.system, "a..b", c.s.sec, &k, &disp, UB4, "abcd", 4);
       if (k != nullptr) prop_close(c.s.ctx, k);
       return rc;
     },
     PROPR_ERR_BAD_ARG, false},
    {"create-and-set: value too big",
     [](Scene &c) {
       prop_key *k = nullptr;
       u32 disp = 0;
       const std::vector<u8> big = bytes(PROPR_MAX_VALUE_SIZE + 1);
       const u32 rc = prop_create_n_set_key(c.s.ctx, c.system, "n", c.s.sec, &k, &disp,
                                            BYTESTREAM, big.data(), u32(big.size()));
       if (k != nullptr) prop_close(c.s.ctx, k);
       return rc;
     },
     PROPR_ERR_VALUE_TOO_BIG, true},
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.what;
}

class DoubleFailure : public ::testing::TestWithParam<Case> {};

// Every write after the operation's begin fails, so the rollback fails too.
TEST_P(DoubleFailure, OnlyReplacedRowsTakeTheRollbacksCode) {
  const Case &c = GetParam();
  RegStore s(1);
  s.fresh();
  Scene scene{s};
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM", &scene.system, 0), 0u);
  u32 disp = 0;
  ASSERT_EQ(prop_create_key(s.ctx, scene.system, "v", s.sec, &scene.v, &disp), 0u);
  ASSERT_EQ(prop_set_value(s.ctx, scene.v, UB4, "wxyz", 4), 0u);
  ASSERT_EQ(prop_create_key(s.ctx, scene.system, "gone", s.sec, &scene.gone, &disp), 0u);
  {
    KeyRef doomed(s, "SYSTEM.gone");
    ASSERT_EQ(prop_delete_key(s.ctx, doomed.key, 0), 0u);
  }

  // The begin writes the log metadata page and the boot block; the writes
  // after it (the rollback's) fail.
  krg_fault_reset();
  for (u32 n = 3; n < 64; ++n) krg_fault_add("WriteFile", n, KRG_FAULT_FAIL, 0, nullptr);
  RegStore::trace();
  const u32 rc = c.run(scene);
  const std::string trace = RegStore::trace();
  const size_t at = trace.find("Failed in recovery [");
  ASSERT_NE(at, std::string::npos) << "the rollback did not fail";
  const u32 rollback = u32(std::stoul(trace.substr(at + 20)));
  ASSERT_NE(rollback, c.own);
  EXPECT_EQ(rc, c.replaced ? rollback : c.own);
  krg_fault_reset();
  for (prop_key *k : {scene.system, scene.v, scene.gone}) prop_close(s.ctx, k);
}

INSTANTIATE_TEST_SUITE_P(Rows, DoubleFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n;
                           for (const char *p = i.param.what; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
}  // namespace krgtest
