// Fixture of the 9.2 engine's tests: a current-format store of one or more
// file locations, a 9.2 location file named in the registry stand-in, the
// downgrade that writes it, raw access to the 9.2 area, and a checker of the
// page allocation of a 9.2 store.
#ifndef TESTS_FORMAT92_V92_FIXTURE_H
#define TESTS_FORMAT92_V92_FIXTURE_H

#include <set>
#include <string>
#include <vector>

#include "format92/format92.h"
#include "support/registry_fixture.h"

namespace krgtest {

inline const std::vector<std::string> kV92FirstKeys = {"DATABASE", "CLUSTER", "QAV"};
// A plain file: the area before page 0 and the 16384 pages a file counts.
inline constexpr u64 kV92FileBytes = 0xA0F600ull + 16384ull * PROPR_PAGE_SIZE;

class V92Store : public RegStore {
 public:
  explicit V92Store(u32 nloc = 1) : RegStore(nloc) {
    v92_path = root + "/v92.krg";
    const int fd = ::open(v92_path.c_str(), O_RDWR | O_CREAT, 0600);
    (void)!ftruncate(fd, off_t(kV92FileBytes));
    ::close(fd);
    krghost::set_config_text(krghost::kV92ConfigKey, krghost::kV92LocValue, v92_path);
  }

  // No 9.2 location in the registry any more.
  static void unconfigure_v92() {
    HKEY k{};
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, krghost::kV92ConfigKey, 0, KEY_WRITE, &k) != 0) return;
    RegDeleteValueA(k, krghost::kV92LocValue);
    RegCloseKey(k);
  }
  // Formats the current store, then downgrades: ctx is the mode-6 context.
  void downgraded() {
    ASSERT_EQ(setup(), 0u);
    ASSERT_EQ(terminate(), 0u);
    ASSERT_EQ(setup(prkrg_v92_downgrade_level), 0u);
  }
  propr9handle *h9() const { return static_cast<propr9handle *>(ctx->propb_ctx); }

  // ---- raw access to the 9.2 area (offsets from 0xA01000) ----
  Page raw(u32 off, u32 len = PROPR_PAGE_SIZE) const {
    Page p(len);
    const int fd = ::open(v92_path.c_str(), O_RDONLY);
    (void)!pread(fd, p.data(), p.size(), off_t(PROPR9_AREA_BASE) + off);
    ::close(fd);
    return p;
  }
  void put_raw(u32 off, const Page &p) const {
    const int fd = ::open(v92_path.c_str(), O_RDWR);
    (void)!pwrite(fd, p.data(), p.size(), off_t(PROPR9_AREA_BASE) + off);
    ::close(fd);
  }
  static u32 page_off(u32 n) { return PROPR9_PAGE0_OFF + n * PROPR_PAGE_SIZE; }
  Page v92_page(u32 n) const { return raw(page_off(n)); }
  void put_v92_page(u32 n, const Page &p) const { put_raw(page_off(n), p); }
  // The bitmap copy the disk names now.
  Page bitmap() const {
    const u32 super_sel = raw(0, 512)[PROPR9_BB_SUPER_SEL];
    const u32 sel = raw(PROPR9_SUPER_OFF(super_sel), 512)[PROPR9_SB_BITMAP_SEL];
    return raw(PROPR9_BITMAP_OFF(sel));
  }
  static bool in_use(const Page &map, u32 page) {
    return page >= 1 && page <= PROPR9_MAX_PAGE && (map[(page - 1) / 8] >> ((page - 1) % 8) & 1);
  }

  // Walks the store from the root as the disk holds it; "" when every page
  // a node names is in use and named once and every named node holds a key
  // node (unreferenced pages in use are allowed: a crash may leak), else
  // what is wrong.
  std::string check_alloc() const {
    const Page map = bitmap();
    std::set<u32> seen;
    std::string err;
    walk_alloc(0, map, &seen, &err, 0);
    return err;
  }

  // ---- keys through the exports ----
  prop_key *open_key(const std::string &name) {
    prop_key *k = nullptr;
    return prop_open(ctx, name.c_str(), &k, 0) == 0 ? k : nullptr;
  }
  u32 create(const std::string &parent, const std::string &sub, u32 *disposition = nullptr) {
    krghost::KeyRef p(ctx, parent.c_str());
    if (p.rc != 0) return p.rc;
    prop_key *made = nullptr;
    u32 d = 0;
    const u32 rc = prop_create_key(ctx, p.key, sub.c_str(), sec, &made, &d);
    if (made != nullptr) prop_close(ctx, made);
    if (disposition != nullptr) *disposition = d;
    return rc;
  }
  u32 set(const std::string &name, const std::vector<u8> &value, u32 type = BYTESTREAM) {
    krghost::KeyRef k(ctx, name.c_str());
    if (k.rc != 0) return k.rc;
    return prop_set_value(ctx, k.key, type, value.data(), u32(value.size()));
  }
  u32 remove(const std::string &name, u32 recursive) {
    krghost::KeyRef k(ctx, name.c_str());
    if (k.rc != 0) return k.rc;
    return prop_delete_key(ctx, k.key, recursive);
  }
  std::string v92_tree() { return tree(kV92FirstKeys); }

  std::string v92_path;

 private:
  void walk_alloc(u32 node, const Page &map, std::set<u32> *seen, std::string *err,
                  u32 depth) const {
    if (depth > 64 || !err->empty()) return;
    const Page p = v92_page(node);
    const propr_fmt &f = propr_fmt_v92;
    if (p[0] != 0 || p[1] != 1) {
      *err += "node page " + std::to_string(node) + " holds no key node; ";
      return;
    }
    auto name = [&](u32 page, const char *what) {
      if (page == 0) return false;
      if (!in_use(map, page))
        *err += std::string(what) + " page " + std::to_string(page) + " is free; ";
      if (!seen->insert(page).second)
        *err += std::string(what) + " page " + std::to_string(page) + " named twice; ";
      return err->empty();
    };
    for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i) name(be32(p, f.tn_direct + 4 * i), "value");
    std::vector<u32> children;
    auto entries = [&](const Page &pg, u32 start) {
      const u32 n = be32(pg, start);
      for (u32 i = 0; i < n && i < 500; ++i) {
        const u32 size = be32(pg, start + 12 + 8 * i), loc = be32(pg, start + 16 + 8 * i);
        if (size > PROPR_KCE_OVERHEAD && loc + size <= PROPR_PAGE_SIZE)
          children.push_back(be32(pg, loc + size - 4));
      }
    };
    entries(p, f.tn_dir);
    for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
      const u32 sp = be32(p, f.tn_kce_addr + 4 * j);
      if (sp == 0) break;
      if (name(sp, "slotted")) entries(v92_page(sp), PROPR9_KCE_DIR);
    }
    for (u32 c : children)
      if (name(c, "node")) walk_alloc(c, map, seen, err, depth + 1);
  }
};

}  // namespace krgtest

#endif  // TESTS_FORMAT92_V92_FIXTURE_H
