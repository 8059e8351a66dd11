// Each value, security and create-and-set export, and a batch, in a child
// process that dies at one write after another (a crash, or a torn write);
// the store is then opened and recovered and must hold the whole tree exactly
// as before or as after, soundly and alike on every location.
#include "batch_util.h"
#include "crash_util.h"
#include "support/value_util.h"

namespace krgtest {
namespace {

u32 set_value(RegStore &s, const char *name, u32 size, u32 seed) {
  KeyRef k(s, name);
  const std::vector<u8> v = pattern(size, seed);
  return k.rc != 0 ? k.rc : prop_set_value(s.ctx, k.key, BYTESTREAM, v.data(), size);
}
// Two pages rewritten in place, two taken.
u32 grow(RegStore &s) {
  return set_value(s, "SYSTEM.x", 13000, 7);
}
// One page rewritten in place, two released.
u32 shrink(RegStore &s) {
  return set_value(s, "SYSTEM.y", 300, 8);
}
u32 delete_value(RegStore &s) {
  KeyRef k(s, "SYSTEM.y");
  return k.rc != 0 ? k.rc : prop_delete_value(s.ctx, k.key);
}
u32 create_and_set(RegStore &s) {
  KeyRef parent(s, "SYSTEM");
  const std::vector<u8> v = pattern(5000, 9);
  prop_key *k = nullptr;
  u32 disp = 0;
  const u32 rc = prop_create_n_set_key(s.ctx, parent.key, "n1.n2", s.sec, &k, &disp, UB4, v.data(),
                                       u32(v.size()));
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
// A new owner name goes into the owner database as well.
u32 set_security(RegStore &s) {
  KeyRef k(s, "SYSTEM.x");
  sec_attr rec = make_sec(0x1FF, 3, 0, "crashowner", "crashgroup");
  return k.rc != 0 ? k.rc : prop_set_security(s.ctx, k.key, &rec);
}
u32 batch(RegStore &s) {
  KeyRef sys(s, "SYSTEM"), x(s, "SYSTEM.x"), y(s, "SYSTEM.y"), d(s, "SYSTEM.d"), p(s, "SYSTEM.p"),
      z(s, "SYSTEM.z");
  Batch b(s);
  b.add(PROPR_BATCH_CREATE_KEY, sys.key, "b1.b2");
  b.add(PROPR_BATCH_CREATE_N_SET, sys.key, "b3").size = 4000;
  b.set_value(x.key, pattern(4096, 3));
  b.add(PROPR_BATCH_SET_SECURITY, y.key).security = make_sec(7, 6, 5, "bowner", "bgroup");
  b.add(PROPR_BATCH_DELETE_VALUE, y.key);
  b.add(PROPR_BATCH_DELETE_KEY, d.key);
  b.move(z.key, p.key, "moved");
  return b.run();
}

const CrashShape kShapes[] = {{"SetValueGrow", grow},        {"SetValueShrink", shrink},
                              {"DeleteValue", delete_value}, {"CreateAndSet", create_and_set},
                              {"SetSecurity", set_security}, {"Batch", batch}};

void populate(RegStore &s) {
  KeyRef sys(s, "SYSTEM");
  for (const char *name : {"x", "y", "d", "p", "z.c"}) create_or_fail(s, sys.key, name);
  ASSERT_EQ(set_value(s, "SYSTEM.x", 5000, 1), 0u);
  ASSERT_EQ(set_value(s, "SYSTEM.y", 13000, 2), 0u);
}

class ValueCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ValueCrash, TreeIsBeforeOrAfterAtEveryWrite) {
  const CrashCase c = GetParam();
  RegStore s(c.nloc);
  s.fresh();
  populate(s);
  ASSERT_EQ(s.terminate(), 0u);
  sweep_every_write(s, c.shape.op, c.action);
}

INSTANTIATE_TEST_SUITE_P(Ops, ValueCrash, ::testing::ValuesIn(crash_cases(kShapes)),
                         crash_test_name);

}  // namespace
}  // namespace krgtest
