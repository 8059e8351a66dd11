// Deleting keys: what a plain delete gives back, what a failing recursive
// delete traces on its way out, and what a delete answers when its rollback
// fails as well.
#include <stdlib.h>

#include "support/crash_sweep.h"
#include "support/key_util.h"
#include "support/tree_check.h"
#include "support/value_util.h"

namespace krgtest {
namespace {

bool has(const std::string &trace, const std::string &text) {
  return trace.find(text) != std::string::npos;
}

TEST(KeyDelete, PlainDeleteReleasesTheNodeAndEveryValuePage) {
  RegStore s(1);
  s.fresh();
  StoreState base;
  ASSERT_EQ(check_store(s.ctx, &base), "");
  KeyRef sys(s, "SYSTEM");
  create_or_fail(s, sys.key, "v");
  u32 node = 0;
  {
    KeyRef v(s, "SYSTEM.v");
    node = v.key->keydesc->child_addr;
    const std::vector<u8> value = pattern(3 * PROPR_VALUE_PAGE_BYTES);
    ASSERT_EQ(prop_set_value(s.ctx, v.key, BYTESTREAM, value.data(), u32(value.size())), 0u);
    StoreState grown;
    ASSERT_EQ(check_store(s.ctx, &grown), "");
    ASSERT_EQ(grown.allocated.size(), base.allocated.size() + 4);  // the node, 3 value pages
    ASSERT_EQ(prop_delete_key(s.ctx, v.key, 0), 0u);
  }
  StoreState after;
  ASSERT_EQ(check_store(s.ctx, &after), "");
  EXPECT_EQ(after.allocated, base.allocated);
  EXPECT_EQ(after.allocated.count(node), 0u);
}

// A node below a slotted page of the deleted key cannot be read: each level
// between it and the deleted key names the subkey it was releasing, with the
// directory it came from.
TEST(KeyDelete, FailedWalkNamesTheSubkeyAtEachLevelItLeaves) {
  RegStore s(1);
  s.fresh();
  build_big(s);
  {
    KeyRef big(s, "SYSTEM.big");
    create_or_fail(s, big.key, big_sub(250) + ".a");
  }
  const u32 k250 = open_page(s, ("SYSTEM.big." + big_sub(250)).c_str());
  const u32 a = open_page(s, ("SYSTEM.big." + big_sub(250) + ".a").c_str());
  ASSERT_NE(a, 0u);
  prop_key *big = nullptr;
  ASSERT_EQ(prop_open(s.ctx, "SYSTEM.big", &big, 0), 0u);
  auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
  s.put_page(0, h->proprhandle_rtnst / PROPR_PAGE_SIZE + a, Page(PROPR_PAGE_SIZE, 0));
  RegStore::trace();
  EXPECT_EQ(prop_delete_key(s.ctx, big, 1), u32(PROPR_ERR_STORAGE));
  prop_close(s.ctx, big);
  const std::string trace = RegStore::trace();
  const std::string in_node =
      "prdkrec: IN TNODE: Problem deleting subkey [a], addr [" + std::to_string(a) + "]";
  const std::string slotted = "prdkrec: SLOTTED: Problem deleting subkey [" + big_sub(250) +
                              "], addr [" + std::to_string(k250) + "]";
  ASSERT_TRUE(has(trace, in_node)) << trace;
  ASSERT_TRUE(has(trace, slotted)) << trace;
  EXPECT_LT(trace.find(in_node), trace.find(slotted));
  EXPECT_FALSE(has(trace, "subkey [big]"));
  // The walk released nothing for good: reopened and recovered (the
  // unreadable page took the only location out of service), the store still
  // holds the subtree.
  ASSERT_EQ(s.terminate(), 0u);
  ASSERT_EQ(s.init(), 0u);
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  EXPECT_EQ(open_page(s, ("SYSTEM.big." + big_sub(250)).c_str()), k250);
  EXPECT_NE(open_page(s, "SYSTEM.big.k007.a.b"), 0u);
}

// Every write of a recursive delete fails in turn, on one location, so the
// rollback that follows fails too.  A failed entry removal is traced with
// its own text; under the recovery switch a rollback that did not undo the
// delete is not reported as done.
TEST(KeyDelete, FailedRollbackIsTracedAndReturned) {
  for (const bool switch_on : {false, true}) {
    SCOPED_TRACE(switch_on ? "recovery switch" : "commit");
    RegStore s(1);
    s.fresh();
    {
      KeyRef sys(s, "SYSTEM");
      create_or_fail(s, sys.key, "a.b");
    }
    ASSERT_EQ(s.terminate(), 0u);
    const FileImage image(s.paths);
    if (switch_on) setenv("KRG_RECOVER", "TRUE", 1);
    bool met = false;
    for (unsigned n = 1;; ++n) {
      SCOPED_TRACE("write " + std::to_string(n));
      ASSERT_LT(n, 100u);
      image.restore();
      ASSERT_EQ(s.init(), 0u);
      u32 rc = 0;
      unsigned calls = 0;
      {
        KeyRef a(s, "SYSTEM.a");
        ASSERT_EQ(a.rc, 0u);
        RegStore::trace();
        const unsigned base = krg_fault_count("WriteFile");
        krg_fault_add("WriteFile", base + n, KRG_FAULT_FAIL, 0, nullptr);
        rc = prop_delete_key(s.ctx, a.key, 1);
        calls = krg_fault_count("WriteFile") - base;
      }
      krg_fault_reset();
      const std::string trace = RegStore::trace();
      if (has(trace, "Failed in recovery [")) {
        EXPECT_NE(rc, 0u);
      }
      if (has(trace, "prdkey: Could not delete KCE from the parent tnode")) {
        met = met || !switch_on;
        EXPECT_TRUE(has(trace, "prdkey:1: Failed in recovery [")) << trace;
        EXPECT_FALSE(has(trace, "prdkey: Failed in recovery [")) << trace;
      }
      if (switch_on && has(trace, "prdkey: Recovery test. Exiting after calling recover") &&
          rc != 0) {
        met = true;
        EXPECT_TRUE(has(trace, "prdkey: Failed in recovery [" + std::to_string(rc) + "]"))
            << trace;
      }
      ASSERT_EQ(s.terminate(), 0u);
      if (calls < n) {
        EXPECT_EQ(rc, 0u);
        break;
      }
    }
    unsetenv("KRG_RECOVER");
    EXPECT_TRUE(met) << "no failing write met the case";
  }
}

}  // namespace
}  // namespace krgtest
