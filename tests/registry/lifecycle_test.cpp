// Formatting, opening, terminating and reopening a store through the exports.
#include "fixture.h"

namespace krgtest {
namespace {

TEST_F(RegistryTest, SetupThenReopenFindsTheFirstKeys) {
  ASSERT_EQ(store.setup(), 0u);
  ASSERT_EQ(store.terminate(), 0u);
  ASSERT_EQ(store.init(), 0u);
  for (const char *name : kFirstKeys) {
    prop_key *key = nullptr;
    ASSERT_EQ(prop_open(store.ctx, name, &key, 0), 0u) << name;
    EXPECT_EQ(prop_close(store.ctx, key), 0u);
  }
}

}  // namespace
}  // namespace krgtest
