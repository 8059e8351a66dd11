// A one-location store whose root (data page 0) is a real key node, with
// helpers that read its entry directories back.
#ifndef TESTS_STORE_NODE_FIXTURE_H
#define TESTS_STORE_NODE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/atomic_ops.h"
#include "support/store_fixture.h"

namespace krgtest {

struct alignas(8) Page : std::array<u8, PROPR_PAGE_SIZE> {};

inline u32 be_at(const u8 *p, u32 off) {
  u32 v = 0;
  proprutgetbe32(p + off, &v);
  return v;
}

// Child pages of a node (its entries and slotted pages) or of a slotted page
// (its entries), for the tree checker; a damaged directory yields none.
inline std::vector<u32> dir_children(const u8 *page) {
  propr_hdr hdr;
  std::memcpy(&hdr, page, sizeof hdr);
  const bool node = hdr.propr_hdr_block_type == PROPR_BLK_TNODE;
  const u32 start = node ? PROPR_TN_DIR : PROPR_KCE_DIR;
  std::vector<u32> out;
  if (proprut_check_dir(page, start) != 0) return out;
  for (u32 i = 0, n = be_at(page, start); i < n; ++i) {
    const u32 size = be_at(page, start + 12 + 8 * i), loc = be_at(page, start + 16 + 8 * i);
    if (size != 0) out.push_back(be_at(page, loc + size - 4));
  }
  for (u32 j = 0; node && j < PROPR_KCE_PAGES && be_at(page, PROPR_TN_KCE_ADDR + 4 * j); ++j)
    out.push_back(be_at(page, PROPR_TN_KCE_ADDR + 4 * j));
  return out;
}

// Where each entry of one key lives: 0 the node, j + 1 its slotted page j.
struct DirEntry {
  u32 child;
  u32 where;
};
using DirMap = std::multimap<std::string, DirEntry>;

// What the name databases need of a test store's handle.
inline void init_names(proprhandle *h) {
  sltsmxi(h->proprhandle_sctx, &h->proprhandle_idmutex);
  h->proprhandle_idmutex_valid = 1;
}

// Makes data page 0 of an opened test store a fresh key node.
inline void make_real_root(TestStore &s) {
  proprhandle *h = s.h;
  init_names(h);
  tnode fresh{};
  ASSERT_EQ(rutinitnode(h, &fresh), 0u);
  Page img{};
  ASSERT_EQ(proprutwtnode(h, &fresh, 0, img.data()), 0u);
}

inline void drop_real_root(proprhandle *h) {
  for (u32 i = 0; i < 256; ++i) {
    if (h->proprhandle_uid[i] != nullptr) u_freem(h->metactx, h->proprhandle_uid[i]);
    if (h->proprhandle_gid[i] != nullptr) u_freem(h->metactx, h->proprhandle_gid[i]);
  }
  sltsmxd(h->proprhandle_sctx, &h->proprhandle_idmutex);
}

class NodeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsynchronised file writes: these tests write thousands of pages.
    setenv("KRG_DEVELOPER_ENV", "true", 1);
    store_ = std::make_unique<TestStore>(1);
    store_->format(TestTree{{0, TestNode{}}});
    ASSERT_EQ(store_->open(), 0u);
    h = store_->h;
    h->proprhandle_krgctx = &caller_.ctx;
    make_real_root(*store_);
  }
  void TearDown() override {
    if (h != nullptr) drop_real_root(h);
    store_.reset();
    unsetenv("KRG_DEVELOPER_ENV");
  }

  Page read(u32 page) {
    Page p{};
    EXPECT_EQ(proprior(h, p.data(), PROPR_PAGE_SIZE, h->proprhandle_rtnst + page * 4096, 0,
                       PROPR_LOC_ALL),
              0u);
    return p;
  }
  void write(u32 page, Page p) {
    proprut_set_checksum(p.data(), PROPR_PAGE_SIZE);
    ASSERT_EQ(
        propriow(h, p.data(), PROPR_PAGE_SIZE, h->proprhandle_rtnst + page * 4096, PROPR_LOC_ALL),
        0u);
  }
  std::vector<u32> kce_list(u32 node = 0) {
    const Page n = read(node);
    std::vector<u32> out;
    for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) out.push_back(be_at(n.data(), 406 + 4 * j));
    return out;
  }

  // Enters `name` under `parent` pointing at `child` (no node is made).
  u32 insert(const std::string &name, u32 child = 7, u32 parent = 0) {
    std::string buf = name;
    buf.resize(PROPRCH_SUBKEY_SIZE);
    propr_keydesc c{}, p{};
    c.key_comp_name = buf.data();
    c.name_len = static_cast<u32>(name.size());
    c.child_addr = child;
    p.child_addr = parent;
    return proprutckce(h, &c, &p);
  }
  u32 remove(const std::string &name, u32 flags = 0, u32 parent = 0) {
    std::string buf = name;
    propr_keydesc d{};
    d.key_comp_name = buf.data();
    d.name_len = static_cast<u32>(name.size());
    d.parent_addr = parent;
    return proprutdkce(h, &d, flags);
  }
  // 101 with the child page, or 102 / a failure code.
  u32 find(const std::string &name, u32 *child = nullptr, u32 parent = 0) {
    char buf[PROPRCH_SUBKEY_SIZE] = {};
    propr_keydesc p{}, out{};
    p.child_addr = parent;
    out.key_comp_name = buf;
    const u32 rc = proprutfkce(h, &p, name.c_str(), &out);
    if (child != nullptr) *child = out.child_addr;
    EXPECT_EQ(out.parent_addr, parent);
    return rc;
  }

  // Every entry of the key, read page by page; fails the test when a
  // directory is damaged or the list is not dense.
  DirMap entries(u32 node = 0) {
    DirMap out;
    const Page n = read(node);
    collect(n.data(), PROPR_TN_DIR, 0, &out);
    bool ended = false;
    for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
      const u32 a = be_at(n.data(), PROPR_TN_KCE_ADDR + 4 * j);
      if (a == 0) {
        ended = true;
        continue;
      }
      EXPECT_FALSE(ended) << "slotted-page list has a hole before index " << j;
      const Page s = read(a);
      EXPECT_TRUE(proprut_hdr_ok(s.data(), PROPR_BLK_KCE)) << "slotted page " << a;
      collect(s.data(), PROPR_KCE_DIR, j + 1, &out);
    }
    return out;
  }
  static void collect(const u8 *page, u32 start, u32 where, DirMap *out) {
    EXPECT_EQ(proprut_check_dir(page, start), 0u) << "directory " << where;
    if (proprut_check_dir(page, start) != 0) return;
    for (u32 i = 0, n = be_at(page, start); i < n; ++i) {
      const u32 size = be_at(page, start + 12 + 8 * i), loc = be_at(page, start + 16 + 8 * i);
      if (size == 0) continue;
      out->emplace(std::string(reinterpret_cast<const char *>(page + loc), size - 5),
                   DirEntry{be_at(page, loc + size - 4), where});
    }
  }
  u32 where(const std::string &name) {
    const DirMap all = entries();
    auto it = all.find(name);
    return it == all.end() ? 999 : it->second.where;
  }

  NodeRoot root_;
  CallerCtx caller_;
  std::unique_ptr<TestStore> store_;
  proprhandle *h = nullptr;
};

// A 255-byte name, distinct for each n.
inline std::string long_name(u32 n) {
  std::string s(255, 'x');
  s.replace(0, std::to_string(n).size(), std::to_string(n));
  return s;
}

}  // namespace krgtest

#endif  // TESTS_STORE_NODE_FIXTURE_H
