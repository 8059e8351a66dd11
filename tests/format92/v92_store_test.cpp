// A 9.2 store through the exports: the image a downgrade writes, keys,
// values, subkey lists across slotted pages, and stale key handles.
#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "format92/v92_fixture.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

using Bytes = std::vector<u8>;

class V92 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s.downgraded()); }
  V92Store s;
};

// Component names of 250 bytes: 13 fit a node's own directory, 15 a
// slotted page.
std::string long_name(u32 i) {
  std::string n = std::to_string(i) + "_";
  n.resize(250, 'x');
  return n;
}
constexpr u32 kInNode = 13, kPerSlotted = 15;

u32 slotted_at(const V92Store &s, u32 node, u32 j) {
  return RegStore::be32(s.v92_page(node), propr_fmt_v92.tn_kce_addr + 4 * j);
}

TEST_F(V92, DowngradeWritesTheEmptyStoreThenTheFirstKeys) {
  const Page bb = s.raw(0, 512);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bb.data())), "KRG Rawdevice");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bb[14])), "1.0");
  // Three creations, each a flip: copies 1, 0, 1.
  EXPECT_EQ(bb[100], 1);
  for (u32 sel : {0u, 1u}) {
    SCOPED_TRACE(sel);
    const Page sb = s.raw(PROPR9_SUPER_OFF(sel), 512);
    EXPECT_EQ(RegStore::be32(sb, 4), 16384u);
    EXPECT_EQ(RegStore::be32(sb, 8), 0u);
    EXPECT_EQ(RegStore::be32(sb, 12), 10u);
    EXPECT_EQ(RegStore::be32(sb, 16), 40960u);
    EXPECT_EQ(RegStore::be32(sb, 20), 1u);
    EXPECT_EQ(RegStore::be32(sb, 24), 1u);
    EXPECT_EQ(sb[28], sel);
  }
  EXPECT_EQ(s.raw(PROPR9_BITMAP_OFF(1))[0], 0x07);
  EXPECT_EQ(s.raw(PROPR9_BITMAP_OFF(0))[0], 0x03);
  const Page area = s.raw(PROPR9_RESERVED_OFF);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(area[1], 1);
  EXPECT_EQ(RegStore::be32(area, 4), 1u);  // a big-endian word
  struct Db {
    u32 off;
    std::string name;
  };
  for (const Db &d : {Db{PROPR9_OWNER_DB_OFF, "root"}, Db{PROPR9_GROUP_DB_OFF, "dba"}}) {
    SCOPED_TRACE(d.name);
    const Page p = s.raw(d.off);
    const u32 size = u32(d.name.size()) + 4;
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(RegStore::be32(p, 4), 1u);
    EXPECT_EQ(RegStore::be32(p, 8), 4096u - size);
    EXPECT_EQ(RegStore::be32(p, 12), 4080u - 8 - size);
    EXPECT_EQ(RegStore::be32(p, 16), size);
    EXPECT_EQ(RegStore::be32(p, 20), 4096u - size);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[4096 - size]), d.name.size()), d.name);
    EXPECT_EQ(RegStore::be32(p, 4092), 1u);
  }
  const Page root = s.v92_page(0);
  EXPECT_EQ(root[1], 1);
  EXPECT_EQ(RegStore::be32(root, 2), 1u);
  EXPECT_EQ(RegStore::be32(root, 34), 3u);
  EXPECT_EQ(RegStore::be32(root, 500), 3u);
  EXPECT_EQ(RegStore::be32(root, 504), 3596u - 3 * 8 - (13 + 12 + 8));
  EXPECT_EQ(RegStore::be32(root, 508), 4096u - (13 + 12 + 8));
  for (u32 n = 1; n <= 3; ++n) {
    const Page k = s.v92_page(n);
    EXPECT_EQ(RegStore::be32(k, 2), 1u);
    EXPECT_EQ(RegStore::be32(k, 6), 1u);
    EXPECT_EQ(k[10], ALL_ACCESS);
    EXPECT_EQ(k[11], READ);
    EXPECT_EQ(k[12], QUERY_KEY);
    EXPECT_EQ(RegStore::be32(k, 504), 3596u);
  }
  EXPECT_NE(RegStore::alerts().find("1003|1"), std::string::npos);
  // The current store's boot block is gone.
  EXPECT_EQ(s.page(0, 0), Page(PROPR_PAGE_SIZE, 0));
}

TEST_F(V92, KeysOpenCreateAndDelete) {
  prop_key *k = nullptr;
  EXPECT_EQ(prop_open(s.ctx, "", &k, 0), u32(PROPR_ERR_KEY_NOT_FOUND));
  EXPECT_EQ(prop_open(s.ctx, "SYSTEM", &k, 0), u32(PROPR_ERR_KEY_NOT_FOUND));
  {
    const krghost::KeyRef db(s.ctx, "DATABASE");
    ASSERT_EQ(db.rc, 0u);
    EXPECT_EQ(db.key->depth, 1u);
    EXPECT_EQ(db.key->sec_attr.userperm, u32(ALL_ACCESS));
    EXPECT_STREQ(db.key->sec_attr.groupname, "dba");
  }
  u32 d = 0;
  ASSERT_EQ(s.create("DATABASE", "a.b.c", &d), 0u);
  EXPECT_EQ(d, u32(PROPR_KEY_CREATED));
  ASSERT_EQ(s.create("DATABASE", "a.b.c", &d), 0u);
  EXPECT_EQ(d, u32(PROPR_KEY_EXISTED));
  ASSERT_EQ(s.set("DATABASE.a.b.c", Bytes{1, 2}), 0u);
  EXPECT_EQ(s.remove("DATABASE.a.b.c", 0), u32(PROPR_ERR_V92_KEY_IN_USE));
  EXPECT_EQ(s.remove("DATABASE.a", 0), u32(PROPR_ERR_V92_KEY_IN_USE));
  {
    const krghost::KeyRef c(s.ctx, "DATABASE.a.b.c");
    ASSERT_EQ(prop_delete_value(s.ctx, c.key), 0u);
    EXPECT_EQ(prop_delete_value(s.ctx, c.key), 0u);  // no value is no failure
  }
  EXPECT_EQ(s.remove("DATABASE.a.b.c", 0), 0u);
  EXPECT_EQ(s.children("DATABASE.a.b"), std::vector<std::string>{});
  EXPECT_EQ(s.check_alloc(), "");
}

TEST_F(V92, SubkeyListsHoldEachNameAndItsNul) {
  ASSERT_EQ(s.create("DATABASE", "a"), 0u);
  ASSERT_EQ(s.create("DATABASE", "bc"), 0u);
  const krghost::KeyRef db(s.ctx, "DATABASE");
  char *names = nullptr;
  u32 len = 0, count = 0;
  ASSERT_EQ(prop_enum_subkey(s.ctx, db.key, &names, &len, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string(names, 6), std::string("a\0bc\0\0", 6));
  krghost::release(s.caller.mem, names);
  const krghost::KeyRef a(s.ctx, "DATABASE.a");
  ASSERT_EQ(prop_enum_subkey(s.ctx, a.key, &names, &len, &count), 0u);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(len, 0u);
}

TEST_F(V92, ValuesUseTheirPagesAndGiveThemBack) {
  ASSERT_EQ(s.create("DATABASE", "v"), 0u);
  const Page empty = s.bitmap();
  ASSERT_EQ(s.set("DATABASE.v", Bytes(4000, 7)), 0u);
  const u32 first = RegStore::be32(s.v92_page(4), propr_fmt_v92.tn_direct);
  EXPECT_TRUE(V92Store::in_use(s.bitmap(), first));
  ASSERT_EQ(s.set("DATABASE.v", Bytes(100, 8)), 0u);
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
    EXPECT_EQ(RegStore::be32(s.v92_page(4), propr_fmt_v92.tn_direct + 4 * i), 0u);
  EXPECT_EQ(s.bitmap(), empty);
  const krghost::KeyRef v(s.ctx, "DATABASE.v");
  Bytes big(PROPR9_MAX_VALUE_SIZE);
  for (u32 i = 0; i < big.size(); ++i) big[i] = u8(i * 7);
  ASSERT_EQ(prop_set_value(s.ctx, v.key, 9, big.data(), u32(big.size())), 0u);
  Bytes out(big.size());
  u32 type = 0, size = u32(big.size() - 1);
  EXPECT_EQ(prop_get_value(s.ctx, v.key, &type, out.data(), &size, 0),
            u32(PROPR_ERR_KEY_NOT_EMPTY));
  EXPECT_EQ(size, big.size());
  ASSERT_EQ(prop_get_value(s.ctx, v.key, &type, out.data(), &size, 0), 0u);
  EXPECT_EQ(type, 9u);
  EXPECT_EQ(out, big);
  big.push_back(0);
  EXPECT_EQ(prop_set_value(s.ctx, v.key, 9, big.data(), u32(big.size())),
            u32(PROPR_ERR_V92_VALUE_TOO_BIG));
  ASSERT_EQ(prop_delete_value(s.ctx, v.key), 0u);
  EXPECT_EQ(s.bitmap(), empty);
}

Bytes value_of(V92Store &s, const std::string &name) {
  const krghost::KeyRef k(s.ctx, name.c_str());
  Bytes out(PROPR9_MAX_VALUE_SIZE);
  u32 type = 0, size = u32(out.size());
  if (k.rc != 0 || prop_get_value(s.ctx, k.key, &type, out.data(), &size, 0) != 0) return {};
  out.resize(size);
  return out;
}

// The new value goes into pages of its own and the old pages go only once the
// node names the new ones: a set failing at any of its writes leaves the
// whole old value (its new pages given back while no node names them), and
// once the node names the new value the set has happened (an old page not
// given back is leaked).
TEST_F(V92, ASetFailingAtAnyWriteLeavesTheWholeOldValue) {
  ASSERT_EQ(s.create("DATABASE", "v"), 0u);
  const Bytes old_value(12544, 'a'), new_value(12544, 'b');
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    ASSERT_EQ(s.set("DATABASE.v", old_value), 0u);
    const Page map = s.bitmap();
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, KRG_FAULT_FAIL, 0, s.v92_path.c_str());
    const u32 rc = s.set("DATABASE.v", new_value);
    const unsigned made = krg_fault_count("WriteFile");
    krg_fault_reset();
    EXPECT_EQ(s.check_alloc(), "");
    // Three pages taken and written, the node (the 13th), three given back.
    EXPECT_EQ(rc, nth < 14 ? u32(PROPR_ERR_STORAGE) : 0u);
    EXPECT_EQ(value_of(s, "DATABASE.v"), rc == 0 ? new_value : old_value);
    if (nth < 13) {
      EXPECT_EQ(s.bitmap(), map);  // no node named the new pages
    }
    if (made < nth) {
      EXPECT_EQ(nth, 23u);
      break;
    }
  }
  // Old and new value need their pages at once: with two pages free, a
  // three-page value does not replace another and the old one stays.
  ASSERT_EQ(s.set("DATABASE.v", old_value), 0u);
  Page map = s.bitmap();
  u32 free_pages = 0;
  for (u32 p = 1; p <= 16382; ++p) {
    if (V92Store::in_use(map, p)) continue;
    if (++free_pages > 2) map[(p - 1) / 8] |= u8(1u << ((p - 1) % 8));
  }
  const u32 super_sel = s.raw(0, 512)[PROPR9_BB_SUPER_SEL];
  s.put_raw(PROPR9_BITMAP_OFF(s.raw(PROPR9_SUPER_OFF(super_sel), 512)[PROPR9_SB_BITMAP_SEL]), map);
  EXPECT_EQ(s.set("DATABASE.v", new_value), u32(PROPR_ERR_RESOURCE));
  EXPECT_EQ(value_of(s, "DATABASE.v"), old_value);
  EXPECT_EQ(s.bitmap(), map);
}

// A value too big for the store is refused before its key is made, so no
// key is left without the value it was made for.
TEST_F(V92, CreateWithTooBigAValueMakesNoKey) {
  const krghost::KeyRef db(s.ctx, "DATABASE");
  const Page before = s.bitmap();
  const Bytes big(PROPR9_MAX_VALUE_SIZE + 1, 'x');
  prop_key *made = nullptr;
  u32 d = 0;
  EXPECT_EQ(prop_create_n_set_key(s.ctx, db.key, "w", krghost::make_sec(63, 3, 3, "root", "root"),
                                  &made, &d, 9, big.data(), u32(big.size())),
            u32(PROPR_ERR_V92_VALUE_TOO_BIG));
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(s.bitmap(), before);
  const krghost::KeyRef w(s.ctx, "DATABASE.w");
  EXPECT_EQ(w.rc, u32(PROPR_ERR_KEY_NOT_FOUND));
}

// Ids turn back into names: a name exactly filling the caller's buffer with
// its NUL is returned, one byte less answers 12 with the need, and an id the
// database never handed out answers 12.
TEST_F(V92, NamesComeBackForTheirIdsInBuffersTheyFill) {
  const std::string name(63, 'o');
  u32 id = 0;
  ASSERT_EQ(propr9utnametoid(s.h9(), name.c_str(), &id, PROPR9_DB_OWNER), 0u);
  ASSERT_EQ(id, 2u);  // after "root"
  char buf[sizeof(sec_attr{}.username)];
  std::memset(buf, 'x', sizeof buf);
  u64 len = name.size() + 1;
  ASSERT_EQ(propr9utidtoname(s.h9(), id, buf, &len, PROPR9_DB_OWNER), 0u);
  EXPECT_EQ(std::string(buf), name);
  len = name.size();
  EXPECT_EQ(propr9utidtoname(s.h9(), id, buf, &len, PROPR9_DB_OWNER), u32(PROPR_ERR_NO_MEMORY));
  EXPECT_EQ(len, name.size() + 1);
  len = sizeof buf;
  EXPECT_EQ(propr9utidtoname(s.h9(), 3, buf, &len, PROPR9_DB_OWNER), u32(PROPR_ERR_NO_MEMORY));
  EXPECT_EQ(propr9utidtoname(s.h9(), 2, buf, &len, PROPR9_DB_GROUP), u32(PROPR_ERR_NO_MEMORY));
  // Through the exports: a 63-byte owner fills the record's 64-byte field.
  ASSERT_EQ(s.create("DATABASE", "k"), 0u);
  const krghost::KeyRef k(s.ctx, "DATABASE.k");
  sec_attr sec = krghost::make_sec(1, 1, 1, name.c_str(), "dba");
  ASSERT_EQ(prop_set_security(s.ctx, k.key, &sec), 0u);
  sec_attr got{};
  ASSERT_EQ(prop_get_security(s.ctx, k.key, &got), 0u);
  EXPECT_EQ(std::string(got.username), name);
}

// The store is one whose first 13 bytes are the signature, its NUL aside.
TEST_F(V92, OnlyTheWholeSignatureOpensTheStore) {
  ASSERT_EQ(s.terminate(), 0u);
  const Page boot = s.raw(0, 512);
  struct Case {
    u32 byte;
    u32 rc;
  };
  for (const Case &c : {Case{0, PROPR_ERR_INVALID_FORMAT}, Case{12, PROPR_ERR_INVALID_FORMAT},
                        Case{13, PROPR_SUCCESS}}) {
    SCOPED_TRACE(c.byte);
    Page b = boot;
    b[c.byte] ^= 0x20;
    s.put_raw(0, b);
    EXPECT_EQ(s.init(prkrg_v92_upgrade_level), c.rc);
    if (s.ctx != nullptr) {
      ASSERT_EQ(s.terminate(), 0u);
    }
  }
  s.put_raw(0, boot);
  ASSERT_EQ(s.init(prkrg_v92_upgrade_level), 0u);
}

TEST_F(V92, SecuritySetKeepsValueAndSubkeys) {
  ASSERT_EQ(s.create("DATABASE", "k.sub"), 0u);
  ASSERT_EQ(s.set("DATABASE.k", Bytes(300, 3)), 0u);
  const krghost::KeyRef k(s.ctx, "DATABASE.k");
  sec_attr sec = krghost::make_sec(5, 4, 3, "alice", "");
  ASSERT_EQ(prop_set_security(s.ctx, k.key, &sec), 0u);
  sec_attr got{};
  ASSERT_EQ(prop_get_security(s.ctx, k.key, &got), 0u);
  EXPECT_STREQ(got.username, "alice");
  EXPECT_STREQ(got.groupname, "");  // kept as " "
  EXPECT_EQ(got.userperm, 5u);
  EXPECT_EQ(s.children("DATABASE.k"), std::vector<std::string>{"sub"});
  Bytes out(300);
  u32 type = 0, size = 300;
  ASSERT_EQ(prop_get_value(s.ctx, k.key, &type, out.data(), &size, 0), 0u);
  EXPECT_EQ(out, Bytes(300, 3));
}

TEST_F(V92, SubkeysOverflowIntoSlottedPagesAndLeaveThem) {
  ASSERT_EQ(s.create("DATABASE", "big"), 0u);
  const Page before = s.bitmap();
  const u32 node = 4;
  // The node, slotted page 0 full, slotted page 1 full, one in page 2.
  const u32 n = kInNode + 2 * kPerSlotted + 1;
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(s.create("DATABASE.big", long_name(i)), 0u) << i;
  const u32 s0 = slotted_at(s, node, 0), s1 = slotted_at(s, node, 1), s2 = slotted_at(s, node, 2);
  ASSERT_NE(s2, 0u);
  EXPECT_EQ(slotted_at(s, node, 3), 0u);
  EXPECT_EQ(s.children("DATABASE.big").size(), n);
  // A place freed in slotted page 0 takes the next entry: the first page
  // with room, in list order.
  ASSERT_EQ(s.remove("DATABASE.big." + long_name(kInNode), 0), 0u);
  ASSERT_EQ(s.create("DATABASE.big", long_name(999)), 0u);
  proprut_kce_pos pos{};
  EXPECT_EQ(proprut_kce_find(propr_fmt_v92, 0, "test", s.v92_page(s0).data(), PROPR9_KCE_DIR,
                             long_name(999).c_str(), true, &pos, nullptr),
            u32(PROPR_KCE_FOUND));
  // Emptying slotted page 0 releases it; the last page takes its index.
  ASSERT_EQ(s.remove("DATABASE.big." + long_name(999), 0), 0u);
  for (u32 i = kInNode + 1; i < kInNode + kPerSlotted; ++i)
    ASSERT_EQ(s.remove("DATABASE.big." + long_name(i), 0), 0u);
  EXPECT_FALSE(V92Store::in_use(s.bitmap(), s0));
  EXPECT_EQ(slotted_at(s, node, 0), s2);
  EXPECT_EQ(slotted_at(s, node, 1), s1);
  EXPECT_EQ(slotted_at(s, node, 2), 0u);
  EXPECT_EQ(s.check_alloc(), "");
  // A value below one of them, then the whole subtree goes.
  ASSERT_EQ(s.set("DATABASE.big." + long_name(0), Bytes(9000, 1)), 0u);
  ASSERT_EQ(s.remove("DATABASE.big", 1), 0u);
  EXPECT_EQ(s.children("DATABASE"), std::vector<std::string>{});
  Page after = s.bitmap();
  // DATABASE.big itself is gone too.
  Page expect = before;
  expect[(node - 1) / 8] &= u8(~(1u << ((node - 1) % 8)));
  EXPECT_EQ(after, expect);
}

// A recursive delete takes each key's children before the key, first those
// of its own directory in slot order, then those of its slotted pages in
// list order: failing it at each of its writes in turn leaves a shorter
// prefix of that order deleted.
TEST_F(V92, ARecursiveDeleteGoesChildrenFirstInDirectoryOrder) {
  ASSERT_EQ(s.create("DATABASE", "r"), 0u);
  std::vector<std::string> order;  // the keys below r in the order they go
  for (u32 i = 0; i < kInNode + 3; ++i) {
    const std::string child = "r." + long_name(i);
    ASSERT_EQ(s.create("DATABASE", child), 0u);
    if (i == 0 || i == kInNode) {
      ASSERT_EQ(s.create("DATABASE", child + ".g"), 0u);
      order.push_back(child + ".g");
    }
    order.push_back(child);
  }
  ASSERT_NE(slotted_at(s, 4, 0), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  const FileImage snap({s.v92_path});
  size_t gone_before = 0;
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    snap.restore();
    ASSERT_EQ(s.init(prkrg_v92_downgrade_level), 0u);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, KRG_FAULT_FAIL, 0, s.v92_path.c_str());
    const u32 rc = s.remove("DATABASE.r", 1);
    krg_fault_reset();
    if (rc == 0) {
      EXPECT_EQ(gone_before, order.size());
      break;
    }
    size_t gone = 0;
    while (gone < order.size() && krghost::KeyRef(s.ctx, ("DATABASE." + order[gone]).c_str()).rc)
      ++gone;
    for (size_t i = gone; i < order.size(); ++i)
      EXPECT_EQ(krghost::KeyRef(s.ctx, ("DATABASE." + order[i]).c_str()).rc, 0u) << order[i];
    EXPECT_GE(gone, gone_before);
    gone_before = gone;
    ASSERT_EQ(s.terminate(), 0u);
    ASSERT_LT(nth, 1000u);
  }
}

// Nothing bounds a 9.2 store's depth: one create makes a chain of 14,000
// keys, and a recursive delete takes it away again on the small stack of a
// server thread (in a child process, so that an overflow fails the test).
TEST_F(V92, ARecursiveDeleteOfAVeryDeepChainNeedsNoDeepStack) {
  const Page before = s.bitmap();
  std::string chain = "deep";
  for (u32 i = 1; i < 14000; ++i) chain += ".k";
  ASSERT_EQ(s.create("DATABASE", chain), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  const pid_t pid = fork();
  if (pid == 0) {
    if (s.init(prkrg_v92_downgrade_level) != 0) _exit(3);
    struct Run {
      V92Store *s;
      u32 rc;
    } run{&s, PROPR_ERR_GENERIC};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_t t;
    const auto body = [](void *p) -> void * {
      auto *r = static_cast<Run *>(p);
      r->rc = r->s->remove("DATABASE.deep", 1);
      return nullptr;
    };
    if (pthread_create(&t, &attr, body, &run) != 0) _exit(5);
    pthread_join(t, nullptr);
    _exit(run.rc == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the delete died of signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(s.init(prkrg_v92_upgrade_level), 0u);
  EXPECT_EQ(s.children("DATABASE"), std::vector<std::string>{});
  EXPECT_EQ(s.bitmap(), before);
}

TEST_F(V92, AFullSetOfSlottedPagesRefusesTheNextEntry) {
  ASSERT_EQ(s.create("DATABASE", "full"), 0u);
  const u32 n = kInNode + PROPR_KCE_PAGES * kPerSlotted;
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(s.create("DATABASE.full", long_name(i)), 0u) << i;
  const krghost::KeyRef full(s.ctx, "DATABASE.full");
  char name[PROPR_COMP_SIZE];
  std::strcpy(name, long_name(n).c_str());
  const propr_keydesc child{0, name, 250, 1, 0, {0, 0}};
  const Page before = s.v92_page(4);
  EXPECT_EQ(propr9utckce(s.h9(), &child, full.key->keydesc), u32(PROPR_ERR_RESOURCE));
  EXPECT_EQ(s.v92_page(4), before);
  // Through the export the new node's page goes back.
  const Page map = s.bitmap();
  EXPECT_EQ(s.create("DATABASE.full", long_name(n)), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(s.bitmap(), map);
}

TEST_F(V92, AStaleHandleChangesNothing) {
  ASSERT_EQ(s.create("DATABASE", "old"), 0u);
  prop_key *stale = s.open_key("DATABASE.old");
  ASSERT_NE(stale, nullptr);
  ASSERT_EQ(s.remove("DATABASE.old", 0), 0u);
  // The freed page now holds another key: a create under the stale handle
  // does not reach it, nor does one with a value.
  ASSERT_EQ(s.create("DATABASE", "new"), 0u);
  sec_attr sec = s.sec;
  const auto create_under_stale = [&] {
    prop_key *made = nullptr;
    u32 d = 0;
    EXPECT_EQ(prop_create_key(s.ctx, stale, "child", sec, &made, &d), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(prop_create_n_set_key(s.ctx, stale, "child", sec, &made, &d, 1, "x", 1),
              u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(made, nullptr);
  };
  create_under_stale();
  EXPECT_EQ(s.children("DATABASE.new"), std::vector<std::string>{});
  // And the name another page.
  ASSERT_EQ(s.create("DATABASE", "old"), 0u);
  const std::string before = s.v92_tree();
  const Page map = s.bitmap();
  create_under_stale();
  EXPECT_EQ(prop_set_value(s.ctx, stale, 1, "x", 1), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(prop_delete_value(s.ctx, stale), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(prop_set_security(s.ctx, stale, &sec), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(prop_delete_key(s.ctx, stale, 0), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(prop_delete_key(s.ctx, stale, 1), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(s.v92_tree(), before);
  EXPECT_EQ(s.bitmap(), map);
  prop_close(s.ctx, stale);
}

TEST_F(V92, ModesOtherOperationsAreRefused) {
  {
    const krghost::KeyRef db(s.ctx, "DATABASE");
    prop_key *moved = nullptr;
    EXPECT_EQ(prop_move_key(s.ctx, db.key, db.key, "x", nullptr, &moved, 0),
              u32(PROPR_ERR_BOOTMODE));
  }
  EXPECT_EQ(prop_dump_ctx(s.ctx), u32(PROPR_ERR_BOOTMODE));
  EXPECT_EQ(prop_init_reboot(s.ctx), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  ASSERT_EQ(s.init(prkrg_v92_upgrade_level), 0u);
  EXPECT_EQ(s.children("QAV"), std::vector<std::string>{});
  ASSERT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.leaked(), 0u);
}

}  // namespace
}  // namespace krgtest

namespace krgtest {
namespace {

// Readers share the context lock while a writer changes values and keys:
// every read sees a whole value, every list a whole directory.
TEST(V92Concurrency, ReadersAndAWriterShareTheContextLock) {
  V92Store s;
  ASSERT_NO_FATAL_FAILURE(s.downgraded());
  ASSERT_EQ(s.create("DATABASE", "r"), 0u);
  ASSERT_EQ(s.set("DATABASE.r", Bytes(9000, 5)), 0u);
  std::atomic<bool> stop{false};
  std::atomic<u32> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      Bytes out(PROPR9_MAX_VALUE_SIZE);
      while (!stop) {
        const krghost::KeyRef r(s.ctx, "DATABASE.r");
        u32 type = 0, size = u32(out.size());
        if (r.rc != 0 || prop_get_value(s.ctx, r.key, &type, out.data(), &size, 0) != 0 ||
            size != 9000 || out[8999] != 5)
          ++bad;
        std::vector<std::string> names;
        const krghost::KeyRef db(s.ctx, "DATABASE");
        if (db.rc != 0 || s.subkeys(db.key, &names) != 0) ++bad;
      }
    });
  for (u32 i = 0; i < 40; ++i) {
    const std::string name = "w" + std::to_string(i % 5);
    EXPECT_EQ(s.create("DATABASE", name), 0u);
    EXPECT_EQ(s.set("DATABASE." + name, Bytes(5000 + 100 * i, u8(i))), 0u);
    if (i % 2) {
      EXPECT_EQ(s.remove("DATABASE." + name, 1), 0u);
    }
  }
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(s.check_alloc(), "");
}

}  // namespace
}  // namespace krgtest
