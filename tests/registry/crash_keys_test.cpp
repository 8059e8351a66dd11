// Each key operation through its export, in a child process that dies at one
// write after another (crash, or a torn write); the store is then opened and
// recovered and must hold the tree exactly as before or as after, soundly on
// every location.
#include "crash_util.h"
#include "support/key_util.h"

namespace krgtest {
namespace {

// Subkeys of SYSTEM.big with 40-byte names: 70 of them fill the node and
// part of one slotted page, which keeps each run's tree small.
const std::string kPad(40, 'p');
constexpr u32 kBigSubs = 70;
std::string big(u32 i) {
  return "SYSTEM.big." + big_sub(i, kPad);
}

u32 create_below_big(RegStore &s, const char *subkey) {
  KeyRef big(s, "SYSTEM.big");
  prop_key *k = nullptr;
  u32 disp = 0;
  const u32 rc = prop_create_key(s.ctx, big.key, subkey, s.sec, &k, &disp);
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
u32 create_nested(RegStore &s) {
  return create_below_big(s, "n1.n2.n3");
}
// A new entry in a slotted page of a spilled key.
u32 create_spilled(RegStore &s) {
  return create_below_big(s, "zz");
}
u32 delete_slotted_leaf(RegStore &s) {
  KeyRef k(s, big(69).c_str());
  return prop_delete_key(s.ctx, k.key, 0);
}
u32 delete_tree(RegStore &s) {
  KeyRef k(s, "SYSTEM.big");
  return prop_delete_key(s.ctx, k.key, 1);
}
u32 move_to(RegStore &s, const char *src, const char *parent, const char *name,
            const char *existing) {
  KeyRef a(s, src), p(s, parent), e(s, existing);
  prop_key *k = nullptr;
  const u32 rc = prop_move_key(s.ctx, a.key, p.key, name, e.key, &k, 0);
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
u32 rename_slotted(RegStore &s) {
  return move_to(s, big(68).c_str(), "SYSTEM.big", "r", nullptr);
}
u32 move_subtree(RegStore &s) {
  return move_to(s, big(7).c_str(), "DATABASE", "m", nullptr);
}
u32 move_replacing(RegStore &s) {
  return move_to(s, big(67).c_str(), "SYSTEM.big", big_sub(7, kPad).c_str(), big(7).c_str());
}

const CrashShape kShapes[] = {{"CreateNested", create_nested},
                              {"CreateInSlottedPage", create_spilled},
                              {"DeleteSlottedLeaf", delete_slotted_leaf},
                              {"DeleteTree", delete_tree},
                              {"RenameSlotted", rename_slotted},
                              {"MoveSubtree", move_subtree},
                              {"MoveReplacing", move_replacing}};

class KeyCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(KeyCrash, TreeIsBeforeOrAfterAtEveryWrite) {
  const CrashCase c = GetParam();
  RegStore s(c.nloc);
  s.fresh();
  build_big(s, kBigSubs, kPad);
  {
    // The slotted page really is in play.
    KeyRef last(s, big(kBigSubs - 1).c_str()), top(s, "SYSTEM.big");
    auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
    const Page node =
        s.page(0, h->proprhandle_rtnst / PROPR_PAGE_SIZE + top.key->keydesc->child_addr);
    ASSERT_NE(RegStore::be32(node, PROPR_TN_KCE_ADDR), 0u);
    ASSERT_EQ(RegStore::be32(node, PROPR_TN_KCE_ADDR + 4), 0u);
  }
  ASSERT_EQ(s.terminate(), 0u);
  krg_trace_capture(0);  // thousands of runs: keep the trace out of memory
  sweep_every_write(s, c.shape.op, c.action);
}

INSTANTIATE_TEST_SUITE_P(Ops, KeyCrash, ::testing::ValuesIn(crash_cases(kShapes)), crash_test_name);

}  // namespace
}  // namespace krgtest
