// Fixture of the administration tests: a formatted store on file locations
// with a few keys, and what the tests look at beside the exports: block
// numbers, raw blocks of each location file and the handle behind the
// context.
#ifndef TESTS_ADMIN_FIXTURE_H
#define TESTS_ADMIN_FIXTURE_H

#include <string>

#include "admin/admin.h"
#include "support/key_util.h"
#include "support/registry_fixture.h"

namespace krgtest {

class AdminStore : public RegStore {
 public:
  // `nloc` locations, formatted, with SYSTEM.a (subkeys b, text "hello",
  // and c, ub4 7), open in `mode`.
  explicit AdminStore(u32 nloc = 1, u32 mode = prkrg_install_level) : RegStore(nloc) {
    fresh();
    {
      KeyRef sys(*this, "SYSTEM");
      create_or_fail(*this, sys.key, "a");
    }
    set_text("SYSTEM.a.b", "hello");
    {
      KeyRef a(*this, "SYSTEM.a");
      create_or_fail(*this, a.key, "c");
    }
    if (mode != prkrg_install_level) reopen(mode);
  }
  void reopen(u32 mode = prkrg_install_level) {
    ASSERT_EQ(terminate(), 0u);
    ASSERT_EQ(open(mode), 0u);
  }
  // Sets a text value, making the key (one level below an existing one).
  void set_text(const std::string &name, const std::string &text) {
    const size_t dot = name.rfind('.');
    {
      KeyRef parent(*this, name.substr(0, dot).c_str());
      ASSERT_EQ(parent.rc, 0u) << name;
      prop_key *k = nullptr;
      u32 disp = 0;
      prop_create_key(ctx, parent.key, name.substr(dot + 1).c_str(), sec, &k, &disp);
      if (k) prop_close(ctx, k);
    }
    KeyRef key(*this, name.c_str());
    ASSERT_EQ(prop_set_value(ctx, key.key, VEXTEXT, text.c_str(), u32(text.size() + 1)), 0u);
  }
  proprhandle *handle() const { return static_cast<proprhandle *>(ctx->propb_ctx); }
  // Block number of data page `page`.
  u32 block_of(u32 page) const { return handle()->proprhandle_rtnst / PROPR_PAGE_SIZE + 25 + page; }
  // Block number of a key's node page.
  u32 key_block(const char *name) { return block_of(open_page(*this, name)); }
  // The raw block `blkno` of location `slot`, and its replacement.
  Page block(u32 slot, u32 blkno) const { return read_at(slot, u64(blkno) * PROPR_PAGE_SIZE); }
  void put_block(u32 slot, u32 blkno, const Page &p) const {
    write_at(slot, u64(blkno) * PROPR_PAGE_SIZE, p);
  }
  // A caller without privilege: user `user`, group `group`.
  static secctx user(const char *name, const char *group) {
    secctx c{};
    u_set_tag(&c, PROPR_SECCTX_TAG);
    std::snprintf(c.secctx_username, sizeof c.secctx_username, "%s", name);
    std::snprintf(c.secctx_groupname, sizeof c.secctx_groupname, "%s", group);
    c.secctx_checking = 1;
    return c;
  }
};

inline bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace krgtest

#endif  // TESTS_ADMIN_FIXTURE_H
