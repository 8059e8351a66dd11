// The current engine's own wording of the tree traces that the 10.x engine
// words apart, read back through the trace capture.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "krghost.h"
#include "store/node_fixture.h"
#include "support/trace_capture.h"

namespace krgtest {
namespace {

// Drives single store operations whose trace wording belongs to the current engine and checks that
// the captured trace contains the expected texts. A table pairs each operation with its lines, and
// one loop runs them in order on the same store handle, so a case sees what earlier ones left
// behind. TearDown resets the injected faults and calls krg_iddb_clear before the base fixture
// closes down, so neither carries over into the next test.
class TreeTexts : public NodeStore {
 protected:
  void TearDown() override {
    krg_fault_reset();
    krg_iddb_clear();
    NodeStore::TearDown();
  }
};

TEST_F(TreeTexts, CurrentEngineKeepsItsOwnWording) {
  krg_iddb_clear();
  secctx who{};
  u_set_tag(&who, PROPR_SECCTX_TAG);
  std::strcpy(who.secctx_username, "dave");
  std::strcpy(who.secctx_groupname, "users");
  who.secctx_checking = 1;
  sec_attr attr = krghost::make_sec(ALL_ACCESS, ALL_ACCESS, READ, "root", "dba");

  struct Case {
    const char *what;
    std::function<void()> op;
    std::vector<std::string> lines;
  } cases[] = {
      {"a refusal at the others' level",
       [&] { EXPECT_EQ(proprut_check_permission(h, &who, &attr, SET_KEY), 5u); },
       {"proprut_check_permission: No key group name match, slos = ",
        "proprut_check_permission: No permission\n",
        "proprut_check_permission: NO permission to do the operation on the key"}},
      {"a read that lets a bad header through",
       [&] {
         tnode node{};
         Page buf{};
         EXPECT_EQ(proprutrtnode(h, &node, 0, buf.data(), PROPR_FLAG_BYPASS), 0u);
       },
       {"proprutrtnode: call proprior() with BYPASS flag"}},
      {"a link entered",
       [&] {
         char name[PROPRCH_SUBKEY_SIZE] = {};
         propr_keydesc parent{}, link{};
         link.key_comp_name = name;
         // The name "lnk" has three characters, which is the length the trace has to print.
         EXPECT_EQ(proprutcltnode(h, &parent, 9, &link, "lnk"), 0u);
       },
       {"proprutcltnode: link_key_name length = 3"}},
      // Last: a failed write takes the one location out of service.
      {"a failed node write while a subkey is entered",
       [&] {
         krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
         EXPECT_NE(insert("a"), 0u);
         krg_fault_reset();
       },
       {"utckce:8: Problem ["}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trace = traced(c.op);
    // Each text is looked for as a substring, so what follows it, such as the number after "slos =
    // " or the code after "Problem [", may vary.
    for (const std::string &line : c.lines)
      EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

}  // namespace
}  // namespace krgtest
