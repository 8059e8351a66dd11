// What a 9.2 store reads from disk is checked before it is used: selectors,
// page numbers, counters, slots and entries, value sizes, and a cycle met by
// a recursive delete are refused (22 at open, 26 after) and nothing past a
// page is touched.  Names too long for their fields are refused the same way.
#include <functional>

#include "format92/v92_fixture.h"
#include "support/crash_sweep.h"
#include "support/trace_capture.h"

namespace krgtest {
namespace {

using Bytes = std::vector<u8>;

// DATABASE.k at page 4 with a 5000-byte value (page 6), DATABASE.k.c at 5.
class V92Damage : public ::testing::Test {
 protected:
  // The store is closed again at the end, so a test changes the file first and its own init is
  // what meets the damage.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(s.downgraded());
    ASSERT_EQ(s.create("DATABASE", "k.c"), 0u);
    ASSERT_EQ(s.set("DATABASE.k", Bytes(5000, 1)), 0u);
    ASSERT_EQ(s.terminate(), 0u);
  }
  // Where `name`'s entry lies in the node directory of page `node`.
  u32 entry_of(u32 node, const char *name) const {
    // The lookup runs on the page as it lies on disk, with no store open. The result is a byte
    // offset within that page, so a caller can add a field's offset to it and hand the sum to
    // patch.
    const Page p = s.v92_page(node);
    proprut_kce_pos pos{};
    EXPECT_EQ(proprut_kce_find(propr_fmt_v92, 0, "test", p.data(), PROPR9_NODE_DIR, name, true,
                               &pos, nullptr),
              u32(PROPR_KCE_FOUND));
    return pos.entry_loc;
  }
  // Replaces one big-endian 32-bit word at byte off of the page and leaves the rest as it was.
  void patch(u32 page, u32 off, u32 value) const {
    Page p = s.v92_page(page);
    RegStore::put_be32(p, off, value);
    s.put_v92_page(page, p);
  }
  V92Store s;
};

// Each case damages a restored file and opens it. Either open itself refuses with init_rc, or it
// succeeds and each listed operation must return PROPR_ERR_STORAGE.
TEST_F(V92Damage, DamagedPagesAreRefused) {
  const propr_fmt &f = propr_fmt_v92;
  using Patch = std::function<void()>;
  using Op = std::function<u32()>;
  const Op open_db = [&] { return krghost::KeyRef(s.ctx, "DATABASE").rc; };
  const Op get_k = [&] {
    const krghost::KeyRef k(s.ctx, "DATABASE.k");
    // The buffer holds the largest value allowed, so a refusal cannot come from a buffer that is
    // too short.
    Bytes out(PROPR9_MAX_VALUE_SIZE);
    u32 type = 0, size = u32(out.size());
    return k.rc ? k.rc : prop_get_value(s.ctx, k.key, &type, out.data(), &size, 0);
  };
  const Op set_k = [&] { return s.set("DATABASE.k", Bytes(9000, 2)); };
  const Op dval_k = [&] {
    const krghost::KeyRef k(s.ctx, "DATABASE.k");
    return k.rc ? k.rc : prop_delete_value(s.ctx, k.key);
  };
  const Op sec_k = [&] {
    const krghost::KeyRef k(s.ctx, "DATABASE.k");
    sec_attr sec = krghost::make_sec(1, 1, 1, "someone", "else");
    return k.rc ? k.rc : prop_set_security(s.ctx, k.key, &sec);
  };
  const Op rm_c = [&] { return s.remove("DATABASE.k.c", 0); };
  // The recursive delete has to go through k's value pages and its child, so it meets damage in
  // either.
  const Op rm_k = [&] { return s.remove("DATABASE.k", 1); };
  const Op ls_k = [&] {
    const krghost::KeyRef k(s.ctx, "DATABASE.k");
    std::vector<std::string> names;
    return k.rc ? k.rc : s.subkeys(k.key, &names);
  };
  struct Case {
    const char *what;
    Patch damage;
    // When this is not 0 the store never opens, and ops stays empty.
    u32 init_rc;
    std::vector<Op> ops;
  };
  const u32 kStorage = PROPR_ERR_STORAGE;
  // Page 0 is the root node and page 4 is DATABASE.k. The number 40000 lies past the pages the
  // bitmap covers. The hole is made by filling the second word of the slotted list while the first
  // stays empty.
  const Case cases[] = {
      {"boot block selector 2",
       [&] {
         Page b = s.raw(0, 512);
         // There are two superblocks, 0 and 1, so 2 is the first selector out of range.
         b[100] = 2;
         s.put_raw(0, b);
       },
       PROPR_ERR_INVALID_FORMAT,
       {}},
      {"bitmap selector 7",
       [&] {
         // The damage must go into the superblock the boot block names, since the other copy may
         // differ and is not the one in force.
         const u32 sel = s.raw(0, 512)[100];
         Page sb = s.raw(PROPR9_SUPER_OFF(sel), 512);
         sb[28] = 7;
         s.put_raw(PROPR9_SUPER_OFF(sel), sb);
       },
       PROPR_ERR_INVALID_FORMAT,
       {}},
      {"slotted page past the bitmap", [&] { patch(0, f.tn_kce_addr, 40000); }, 0, {open_db}},
      {"slotted list with a hole", [&] { patch(0, f.tn_kce_addr + 4, 5); }, 0, {open_db}},
      {"slot count past the page", [&] { patch(0, PROPR9_NODE_DIR, 0xFFFFFFFF); }, 0, {open_db}},
      {"entry naming a page past the bitmap",
       [&] { patch(0, entry_of(0, "DATABASE") + 9, 40000); },
       0,
       {open_db}},
      {"value page 0 under a value", [&] { patch(4, f.tn_direct, 0); }, 0, {get_k}},
      {"value page past the bitmap",
       [&] { patch(4, f.tn_direct, 40000); },
       0,
       {get_k, set_k, dval_k, rm_k}},
      {"value size above the largest",
       [&] { patch(4, f.tn_value_size, 90000); },
       0,
       {get_k, set_k, dval_k}},
      {"subkey count 0 under an entry", [&] { patch(4, f.tn_num_subkey, 0); }, 0, {rm_c}},
      {"name slot past the page",
       [&] {
         Page p = s.raw(PROPR9_OWNER_DB_OFF);
         RegStore::put_be32(p, 20, 5000);
         s.put_raw(PROPR9_OWNER_DB_OFF, p);
       },
       0,
       {sec_k}},
      {"slotted page directory past the page",
       [&] {
         patch(4, f.tn_kce_addr, 7);
         // The node's own directory holds one entry, c. A count of 2 leaves one more to be looked
         // for on page 7, whose directory claims 3000 slots, more than a page can hold.
         patch(4, f.tn_num_subkey, 2);
         Page p(PROPR_PAGE_SIZE, 0);
         RegStore::put_be32(p, PROPR9_KCE_DIR, 3000);
         s.put_v92_page(7, p);
       },
       0,
       {ls_k, rm_k}},
      {"a child naming its parent",
       [&] {
         Page c = s.v92_page(5);
         char name[] = "loop";
         // The new entry in c (page 5) names page 4, which is k itself, so following the entries
         // leads from 4 to 5 and back to 4.
         const propr_keydesc d{0, name, 4, 4, 5, {0, 0}};
         ASSERT_EQ(proprut_kce_insert(f, 0, "test", c.data(), PROPR9_NODE_DIR, &d), 0u);
         s.put_v92_page(5, c);
       },
       0,
       {rm_k}},
  };
  const FileImage snap({s.v92_path});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Restoring first keeps one case's damage from adding to the next.
    snap.restore();
    c.damage();
    ASSERT_EQ(s.init(prkrg_v92_downgrade_level), c.init_rc);
    // A refused open leaves no store to work on or to terminate.
    if (c.init_rc != 0) continue;
    // The operations share one open store, so a refusal must also leave the damage there for the
    // next one to meet.
    for (size_t i = 0; i < c.ops.size(); ++i) EXPECT_EQ(c.ops[i](), kStorage) << "op " << i;
    ASSERT_EQ(s.terminate(), 0u);
  }
}

// A subkey count apart from the entries its directories hold (a change cut
// between a slotted page's write and its node's) is refused, with a trace
// naming the node and both counts, by every operation that reads all of a
// key's entries, before anything is written.
TEST_F(V92Damage, ASubkeyCountApartFromTheEntriesIsRefusedAndTraced) {
  using Op = std::function<u32()>;
  const Op ls_k = [&] {
    const krghost::KeyRef k(s.ctx, "DATABASE.k");
    char *names = nullptr;
    u32 len = 0, count = 0;
    const u32 rc = k.rc ? k.rc : prop_enum_subkey(s.ctx, k.key, &names, &len, &count);
    // A buffer that was handed out is released whatever the return code, through the same caller
    // memory context.
    if (names != nullptr) krghost::release(s.caller.mem, names);
    return rc;
  };
  // Going by a count of 0 alone, this delete would take k for childless and cut off c. The
  // directories have to be checked as well.
  const Op rm_k = [&] { return s.remove("DATABASE.k", 0); };
  const Op rm_k_rec = [&] { return s.remove("DATABASE.k", 1); };
  const Op rm_c = [&] { return s.remove("DATABASE.k.c", 0); };
  struct Case {
    u32 count;
    std::vector<Op> ops;
  };
  // The true count is 1, so 2 is one too many and 0 one too few. Removing c is tried with 0 only,
  // where lowering the count would wrap an unsigned number.
  const Case cases[] = {{2, {ls_k, rm_k, rm_k_rec}}, {0, {ls_k, rm_k, rm_k_rec, rm_c}}};
  const FileImage snap({s.v92_path});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    snap.restore();
    patch(4, propr_fmt_v92.tn_num_subkey, c.count);
    // Taken after the patch and compared once the store is closed, this image shows that neither
    // the refused operations nor open and close changed a byte.
    const FileImage damaged({s.v92_path});
    ASSERT_EQ(s.init(prkrg_v92_downgrade_level), 0u);
    const std::string line =
        "propr9: tnode 4 counts " + std::to_string(c.count) + " subkeys, its directories hold 1";
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE("op " + std::to_string(i));
      u32 rc = 0;
      // traced returns the text written during the call, so the operation's own result comes out
      // through rc.
      EXPECT_NE(traced([&] { rc = c.ops[i](); }).find(line), std::string::npos);
      EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
    }
    ASSERT_EQ(s.terminate(), 0u);
    EXPECT_TRUE(FileImage({s.v92_path}) == damaged);
  }
}

TEST_F(V92Damage, NamesLongerThanTheirFieldsAreRefused) {
  ASSERT_EQ(s.init(prkrg_v92_downgrade_level), 0u);
  const std::string long_comp(256, 'n');
  prop_key *k = nullptr;
  EXPECT_EQ(prop_open(s.ctx, ("DATABASE." + long_comp).c_str(), &k, 0), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(s.create("DATABASE", long_comp), u32(PROPR_ERR_STORAGE));
  // A component of 255 characters is accepted and 256 is not, which fixes the limit from both
  // sides. This key is made before the bitmap is saved below, because it takes a page itself.
  EXPECT_EQ(s.create("DATABASE", std::string(255, 'n')), 0u);
  const krghost::KeyRef db(s.ctx, "DATABASE");
  sec_attr bad = s.sec;
  // The whole field is filled, leaving no terminating zero, so code that looked for the end of the
  // name would read past it.
  std::memset(bad.username, 'u', sizeof bad.username);
  prop_key *made = nullptr;
  u32 d = 0;
  // Compared again after the refusals: a create that allocated its page before checking the names
  // would leave a bit set.
  const Page map = s.bitmap();
  EXPECT_EQ(prop_create_key(s.ctx, db.key, "x", bad, &made, &d), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(prop_create_n_set_key(s.ctx, db.key, "y", bad, &made, &d, 1, "v", 1),
            u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(prop_set_security(s.ctx, db.key, &bad), u32(PROPR_ERR_STORAGE));
  // Starting again from a good sec leaves the group name as the only fault; otherwise the user
  // name would be refused first and hide it.
  bad = s.sec;
  std::memset(bad.groupname, 'g', sizeof bad.groupname);
  EXPECT_EQ(prop_set_security(s.ctx, db.key, &bad), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(s.bitmap(), map);
  // Neither "x" nor "y" may appear: the refused creates must leave no entry in the parent.
  const std::vector<std::string> names = {"k", std::string(255, 'n')};
  EXPECT_EQ(s.children("DATABASE"), names);
}

}  // namespace
}  // namespace krgtest
