// Helpers of the value, security and batch tests: a fresh store with keys
// below SYSTEM, value patterns, and what a key's node page holds on disk.
#ifndef TESTS_REGISTRY_VALUE_UTIL_H
#define TESTS_REGISTRY_VALUE_UTIL_H

#include <string>
#include <vector>

#include "support/registry_fixture.h"
#include "support/key_util.h"
#include "support/tree_check.h"

namespace krgtest {

// Bytes of a value that differ from page to page and from seed to seed.
inline std::vector<u8> pattern(u32 size, u32 seed = 1) {
  std::vector<u8> v(size);
  for (u32 i = 0; i < size; ++i) v[i] = u8((i * 7 + seed * 31 + i / 4064) & 0xFF);
  return v;
}

class ValueTest : public ::testing::Test {
 public:
  void SetUp() override {
    store.fresh();
    ASSERT_EQ(prop_open(store.ctx, "SYSTEM", &system_, 0), 0u);
  }
  void TearDown() override {
    for (prop_key *k : keys_) prop_close(store.ctx, k);
    if (system_ != nullptr) prop_close(store.ctx, system_);
  }

  // A new key SYSTEM.<name>, closed at the end of the test.
  prop_key *make(const char *name) {
    prop_key *k = nullptr;
    u32 disp = 0;
    EXPECT_EQ(prop_create_key(store.ctx, system_, name, store.sec, &k, &disp), 0u) << name;
    if (k != nullptr) keys_.push_back(k);
    return k;
  }
  // Opens a key and keeps the handle to the end of the test.
  prop_key *open(const char *name) {
    prop_key *k = nullptr;
    if (prop_open(store.ctx, name, &k, 0) != 0) return nullptr;
    keys_.push_back(k);
    return k;
  }
  u32 set(prop_key *k, const std::vector<u8> &v, u32 type = BYTESTREAM) {
    return prop_set_value(store.ctx, k, type, v.data(), u32(v.size()));
  }
  // The value read back; `rc` gets the status.
  std::vector<u8> get(prop_key *k, u32 *type = nullptr, u32 *rc = nullptr) {
    std::vector<u8> buf(PROPR_MAX_VALUE_SIZE);
    u32 t = 0xEEEE, size = u32(buf.size());
    const u32 r = prop_get_value(store.ctx, k, &t, buf.data(), &size, 0);
    if (rc != nullptr) *rc = r;
    if (type != nullptr) *type = t;
    buf.resize(r == 0 ? size : 0);
    return buf;
  }

  proprhandle *handle() const { return static_cast<proprhandle *>(store.ctx->propb_ctx); }
  // Data page `page` as location `slot` holds it.
  Page data_page(u32 page, u32 slot = 0) const {
    return store.page(slot, handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + page);
  }
  void put_data_page(u32 page, Page p, u32 slot = 0) const {
    RegStore::rechecksum(p);
    store.put_page(slot, handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + page, p);
  }
  Page node_of(const prop_key *k) const { return data_page(k->keydesc->child_addr); }
  // The value page addresses recorded in a key's node.
  std::vector<u32> direct(const prop_key *k) const {
    const Page n = node_of(k);
    std::vector<u32> out;
    for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
      out.push_back(RegStore::be32(n, PROPR_TN_DIRECT + 4 * i));
    return out;
  }
  // Committed operations so far (the boot block's sequence number).
  u32 committed() const { return RegStore::be32(store.page(0, 0), PROPR_BB_LSN); }
  // The checked pages of the store; fails the test when it is not sound.
  StoreState state() {
    StoreState st;
    EXPECT_EQ(check_store(store.ctx, &st), "");
    return st;
  }

  RegStore store{1};
  prop_key *system_ = nullptr;
  std::vector<prop_key *> keys_;
};

}  // namespace krgtest

#endif  // TESTS_REGISTRY_VALUE_UTIL_H
