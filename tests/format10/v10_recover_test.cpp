// Recovery, page-count repair and set security of the 10.x engine: the log
// flag judged on every location, a log that leaves its bounds, a commit that
// fails, the recovery test switch, and a crash at every write of a change.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "format10/v10_fixture.h"
#include "support/run_cmd.h"

namespace krgtest {
namespace {

constexpr u32 kLogPage = 10;  // lsst / 4096 with 3 bitmaps
constexpr u32 kOwnerPage = 30, kGroupPage = 31, kRtnstPage = 32;

class V10Recover : public V10Test {
 protected:
  // A store with one key "k" under the root: alice, staff, 63 3 0.
  void make_store(bool mirror) {
    format(mirror);
    ASSERT_EQ(open(), 0u);
    char root_name[PROPR_COMP_SIZE] = {}, name[PROPR_COMP_SIZE] = {};
    propr_keydesc root{}, child{};
    root.key_comp_name = root_name;
    child.key_comp_name = name;
    const sec_attr sec{63, 3, 0, "alice", "staff"};
    ASSERT_EQ(propr10utcstnode(h(), &root, &child, "k", &sec), 0u);
    ASSERT_EQ(propr10utfsu(h()), 0u);
    key_page = child.child_addr;
  }
  // Sets the record through `key`, which keeps what the last call left in it.
  u32 ssec(const char *owner, const char *group, u32 u, u32 g, u32 o) {
    desc = {};
    desc.child_addr = key_page;
    u_set_tag(&key, PROPR_KEY_TAG);
    key.keydesc = &desc;
    sec_attr sec{u, g, o, {}, {}};
    std::strcpy(sec.username, owner);
    std::strcpy(sec.groupname, group);
    return propr10ssec(ctx, &key, &sec);
  }
  // The record the key handle shows.
  std::string held() const {
    const sec_attr &a = key.sec_attr;
    return std::string(a.username) + " " + a.groupname + " " + std::to_string(a.userperm) + " " +
           std::to_string(a.groupperm) + " " + std::to_string(a.otherperm);
  }
  std::string state() {
    tnode node{};
    alignas(8) u8 image[PROPR_PAGE_SIZE];
    if (propr10utrtnode(h(), &node, key_page, image) != 0) return "unreadable";
    char owner[64] = {}, group[64] = {};
    u64 lo = sizeof owner, lg = sizeof group;
    if (propr10utidtoname(h(), node.owner_id, owner, &lo, PROPR_NAMEDB_OWNER) != 0 ||
        propr10utidtoname(h(), node.group_id, group, &lg, PROPR_NAMEDB_GROUP) != 0)
      return "unnamed";
    return std::string(owner) + " " + group + " " + std::to_string(node.user_perm) + " " +
           std::to_string(node.group_perm) + " " + std::to_string(node.other_perm);
  }
  // The pages a change touches, on one location.
  V10Page snapshot(const std::string &path) {
    V10Page all;
    for (u32 page : {0u, 1u, 2u, kOwnerPage, kGroupPage, kRtnstPage + key_page}) {
      const V10Page p = raw(path, page);
      all.insert(all.end(), p.begin(), p.end());
    }
    return all;
  }
  static u8 flag(const std::string &path) { return raw(path, 0)[PROPR_BB_LOG_ACTIVE]; }
  static void set_flag(const std::string &path, u8 value) {
    V10Page b = raw(path, 0);
    b[PROPR_BB_LOG_ACTIVE] = value;
    propr10ut_set_checksum(b.data(), PROPR_PAGE_SIZE);
    put_raw(path, 0, b);
  }
  // The log metadata page with `ltail` slots naming `pages`.
  static void set_log(const std::string &path, u32 ltail, const std::vector<u32> &pages) {
    V10Page m = raw(path, kLogPage);
    proprut_put_be32_at(m.data(), PROPR_LOG_LTAIL_OFF, ltail);
    for (size_t i = 0; i < pages.size(); ++i)
      proprut_put_be32_at(m.data(), PROPR_LOG_ENTRY_OFF(i + 1), pages[i]);
    propr10ut_set_checksum(m.data(), PROPR_PAGE_SIZE);
    put_raw(path, kLogPage, m);
  }

  // Writes of a change whose names are known (it sets alice staff 63 3 1):
  // log begin (2 per location), before-image (2), node, commit.
  unsigned writes_of_a_change() {
    const unsigned w0 = krg_fault_count("WriteFile");
    EXPECT_EQ(ssec("alice", "staff", 63, 3, 1), 0u);
    return krg_fault_count("WriteFile") - w0;
  }

  u32 key_page = 0;
  propr_keydesc desc{};
  prop_key key{};
  static constexpr const char *kBefore = "alice staff 63 3 0";
  static constexpr const char *kAfter = "bob ops 1 1 1";
};

TEST_F(V10Recover, NoLogFlagWritesNothing) {
  make_store(true);
  const unsigned writes = krg_fault_count("WriteFile");
  EXPECT_EQ(propr10recover(ctx), 0u);
  EXPECT_EQ(krg_fault_count("WriteFile"), writes);
  EXPECT_EQ(state(), kBefore);
}

TEST_F(V10Recover, AnEmptyLogClearsTheFlagOnBothLocations) {
  make_store(true);
  close();
  for (const std::string &p : {p0, p1}) set_flag(p, 1), set_log(p, 0, {});
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(propr10recover(ctx), 0u);
  EXPECT_EQ(flag(p0), 0u);
  EXPECT_EQ(flag(p1), 0u);
}

TEST_F(V10Recover, ALogOutsideItsBoundsIsRefusedBeforeAnyWrite) {
  make_store(true);
  close();
  struct Case {
    const char *what;
    u32 ltail;
    std::vector<u32> pages;
  };
  const Case cases[] = {{"20 slots", 20, {}}, {"a page at numpage", 2, {1, 65530}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &p : {p0, p1}) set_flag(p, 1), set_log(p, c.ltail, c.pages);
    const V10Page before = snapshot(p0);
    ASSERT_EQ(open(), 0u);
    const unsigned writes = krg_fault_count("WriteFile");
    EXPECT_EQ(propr10recover(ctx), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(krg_fault_count("WriteFile"), writes);
    close();
    EXPECT_EQ(flag(p0), 1u);
    EXPECT_EQ(flag(p1), 1u);
    EXPECT_EQ(snapshot(p0), before);
  }
}

// The commit landed on the primary only: the mirror's boot block still has
// the flag, and the rollback must reach both, whichever location a read
// rotation would have picked.
TEST_F(V10Recover, AFlagOnOneLocationRollsBackBoth) {
  make_store(true);
  ASSERT_EQ(ssec("bob", "ops", 1, 1, 1), 0u);
  close();
  for (const std::string &set : {p1, p0}) {
    SCOPED_TRACE(set);
    set_flag(set, 1);
    ASSERT_EQ(open(), 0u);
    EXPECT_EQ(propr10recover(ctx), 0u);
    EXPECT_EQ(flag(p0), 0u);
    EXPECT_EQ(flag(p1), 0u);
    EXPECT_EQ(state(), kBefore);
    EXPECT_EQ(raw(p0, kRtnstPage + key_page), raw(p1, kRtnstPage + key_page));
    const V10Page once = snapshot(p0);
    EXPECT_EQ(propr10recover(ctx), 0u);
    EXPECT_EQ(snapshot(p0), once) << "a second recovery changes nothing";
    ASSERT_EQ(ssec("bob", "ops", 1, 1, 1), 0u);
    close();
  }
}

// A location whose boot block no longer reads as one is failed like an
// unreadable one, and the other is rolled back; only when no location
// answers is the recovery refused.
TEST_F(V10Recover, ABadBootBlockFailsItsLocationAndTheOtherIsRolledBack) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both bad" : "primary bad");
    make_store(true);
    ASSERT_EQ(ssec("bob", "ops", 1, 1, 1), 0u);
    close();
    set_flag(p1, 1);
    ASSERT_EQ(open(), 0u);
    alerts();
    put_raw(p0, 0, V10Page(PROPR_PAGE_SIZE, 0));
    if (both) put_raw(p1, 0, V10Page(PROPR_PAGE_SIZE, 0));
    if (both) {
      EXPECT_EQ(propr10recover(ctx), u32(PROPR_ERR_STORAGE));
    } else {
      EXPECT_EQ(propr10recover(ctx), 0u);
      EXPECT_EQ(h()->propr10handle_native_state[0], u32(PROPR_LOC_FAILED));
      EXPECT_EQ(count_of(alerts(), "1006|" + p0), 1u);
      EXPECT_EQ(flag(p1), 0u);
      EXPECT_EQ(state(), kBefore);
    }
    close();
  }
}

// The mirror lacks a name the primary has and does not take the copy: it is
// failed and the log is replayed on the primary.
TEST_F(V10Recover, AFailedNamePageCopyFailsTheMirrorAndReplaysOnThePrimary) {
  make_store(true);
  const V10Page without_bob = raw(p1, kOwnerPage);
  ASSERT_EQ(ssec("bob", "ops", 1, 1, 1), 0u);
  close();
  set_flag(p0, 1);
  put_raw(p1, kOwnerPage, without_bob);
  ASSERT_EQ(open(), 0u);
  alerts();
  krg_fault_reset();
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, 0, p1.c_str());
  EXPECT_EQ(propr10recover(ctx), 0u);
  krg_fault_reset();
  EXPECT_EQ(h()->propr10handle_native_state[1], u32(PROPR_LOC_FAILED));
  EXPECT_EQ(count_of(alerts(), "1006|" + p1), 1u);
  EXPECT_EQ(flag(p0), 0u);
  EXPECT_EQ(state(), kBefore);
  u32 id = 0;
  EXPECT_EQ(propr10utnametoid(h(), "bob", &id, PROPR_NAMEDB_OWNER), 0u);
  EXPECT_EQ(id, 2u) << "the names are the primary's";
}

// A stored count of 0 never reaches the repair as 0: the open keeps the
// location's size instead (65536 pages), which the repair reduces.  A count
// of 0 in the handle is replaced all the same.
TEST_F(V10Recover, PageCountRepair) {
  make_store(false);
  close();
  struct Case {
    u32 stored, opened, expected;
    bool zero_in_handle;
  };
  for (const Case c : {Case{0, 65536, 65530, false}, Case{65530, 0, 65530, true},
                       Case{70000, 70000, 65530, false}, Case{60000, 60000, 60000, false}}) {
    SCOPED_TRACE(std::to_string(c.stored) + (c.zero_in_handle ? " and 0 in the handle" : ""));
    set_boot_field(p0, PROPR_BB_NUMPAGE, c.stored);
    ASSERT_EQ(open(), 0u);
    if (c.zero_in_handle) h()->propr10handle_numpage = 0;
    EXPECT_EQ(h()->propr10handle_numpage, c.opened);
    const unsigned writes = krg_fault_count("WriteFile");
    EXPECT_EQ(r10recovernumpage(ctx), 0u);
    EXPECT_EQ(h()->propr10handle_numpage, c.expected);
    EXPECT_EQ(krg_fault_count("WriteFile") - writes, c.opened == c.expected ? 0u : 1u);
    close();
    EXPECT_EQ(proprut_be32_at(raw(p0, 0).data(), PROPR_BB_NUMPAGE), c.expected);
  }
}

// The commit of a change that took a page is cut between its two boot-block
// writes: the primary's names the new superblock, the mirror's still has the
// log flag and the old one.  The recovery takes the flagged block, so both
// locations go back to the state before, and reloads the superblock and
// bitmap selectors it names: the page is free again in this handle too.
TEST_F(V10Recover, ACommitCutBetweenItsBootBlocksIsRolledBackWithItsBitmap) {
  make_store(true);
  u32 free_page = 0;
  ASSERT_EQ(propr10utffp(h(), &free_page), 0u);
  close();
  const pid_t pid = fork();
  if (pid == 0) {
    krg_fault_reset();
    prop_ctx *c = nullptr;
    if (propr10_open(&c, caller->mem, caller->sctx, nullptr, &caller->ctx, 0, nullptr) != 0)
      _exit(3);
    propr10handle *ch = propr10_handle(c);
    char root_name[PROPR_COMP_SIZE] = {}, name[PROPR_COMP_SIZE] = {};
    propr_keydesc root{}, child{};
    root.key_comp_name = root_name;
    child.key_comp_name = name;
    const sec_attr sec{63, 3, 0, "alice", "staff"};
    if (propr10utbeginlog(ch, PROPR_OP_CREATE_KEY) != 0 || propr10utlog(ch, 0, nullptr) != 0 ||
        propr10utcstnode(ch, &root, &child, "n", &sec) != 0 || child.child_addr != free_page)
      _exit(4);
    // The commit writes the bitmap, the superblock and the boot block, each
    // on the primary and then on the mirror: its sixth write is the last.
    krg_fault_add("WriteFile", krg_fault_count("WriteFile") + 6, KRG_FAULT_CRASH, 0, nullptr);
    propr10utfsu(ch);
    _exit(5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), KRG_FAULT_EXIT_CRASH);
  ASSERT_EQ(flag(p0), 0u);
  ASSERT_EQ(flag(p1), 1u);
  const u8 old_super = raw(p1, 0)[PROPR_BB_SUPER_SEL];
  ASSERT_NE(raw(p0, 0)[PROPR_BB_SUPER_SEL], old_super);
  auto expect_before = [&](const char *when) {
    SCOPED_TRACE(when);
    char root_name[PROPR_COMP_SIZE] = {}, name[PROPR_COMP_SIZE] = {};
    propr_keydesc root{}, found{};
    root.key_comp_name = root_name;
    found.key_comp_name = name;
    EXPECT_EQ(propr10utfkce(h(), &root, "n", &found), u32(PROPR_ENTRY_NOT_FOUND));
    EXPECT_EQ(h()->propr10handle_super_block_addr, old_super);
    u32 page = 0;
    ASSERT_EQ(propr10utffp(h(), &page), 0u);
    EXPECT_EQ(page, free_page);
  };
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(propr10recover(ctx), 0u);
  for (const std::string &p : {p0, p1}) {
    EXPECT_EQ(flag(p), 0u) << p;
    EXPECT_EQ(raw(p, 0)[PROPR_BB_SUPER_SEL], old_super) << p;
  }
  expect_before("after the recovery");
  close();
  ASSERT_EQ(open(), 0u);
  expect_before("after a reopen");
}

// One location: the failed write takes it out of service, so the rollback
// waits for the next open; the failure must still be reported.
TEST_F(V10Recover, SetSecurityAddsANewOwnerBeforeTheNode) {
  make_store(false);
  // A new owner adds its page before the node, so the node is write `known`
  // of the next change.
  const unsigned known = writes_of_a_change();
  krg_fault_add("WriteFile", krg_fault_count("WriteFile") + known, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(ssec("dave", "staff", 1, 1, 1), u32(PROPR_ERR_STORAGE));
  krg_fault_reset();
  close();
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(propr10recover(ctx), 0u);
  EXPECT_EQ(state(), "alice staff 63 3 1");
  u32 id = 0;
  EXPECT_EQ(propr10utnametoid(h(), "dave", &id, PROPR_NAMEDB_OWNER), 0u);
  EXPECT_EQ(id, 2u) << "the owner was added before the node write failed";
  ASSERT_EQ(ssec("dave", "staff", 1, 1, 1), 0u);
  EXPECT_EQ(state(), "dave staff 1 1 1");
  EXPECT_EQ(held(), "dave staff 1 1 1");
}

TEST_F(V10Recover, AFailedCommitIsReportedAndRolledBack) {
  make_store(false);
  const unsigned per_change = writes_of_a_change();
  // The commit's boot block is the change's last write.
  EXPECT_EQ(held(), "alice staff 63 3 1");
  krg_fault_add("WriteFile", krg_fault_count("WriteFile") + per_change, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(ssec("alice", "staff", 1, 1, 1), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(held(), "alice staff 63 3 1") << "the key handle keeps the record of the store";
  krg_fault_reset();
  close();
  EXPECT_EQ(flag(p0), 1u);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(propr10recover(ctx), 0u);
  EXPECT_EQ(state(), "alice staff 63 3 1");
  EXPECT_EQ(flag(p0), 0u);
}

TEST_F(V10Recover, TheRecoveryTestSwitchLeavesTheStoreAsItWas) {
  make_store(true);
  const V10Page b0 = snapshot(p0), b1 = snapshot(p1);
  caller->ctx.krgctx_developer = 1;
  setenv("KRG_RECOVER", "TRUE", 1);
  const std::string was = held();
  const u32 rc = ssec("alice", "staff", 1, 1, 1);
  unsetenv("KRG_RECOVER");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(held(), was);
  EXPECT_EQ(state(), kBefore);
  EXPECT_EQ(snapshot(p0), b0);
  EXPECT_EQ(snapshot(p1), b1);
}

TEST_F(V10Recover, BadHandlesAndRecords) {
  make_store(false);
  prop_key key{};
  sec_attr sec{1, 1, 1, "a", "b"};
  EXPECT_EQ(propr10ssec(nullptr, &key, &sec), u32(PROPR_ERR_NULL_CTX));
  EXPECT_EQ(propr10ssec(ctx, &key, &sec), u32(PROPR_ERR_BAD_KEYHANDLE));
  u_set_tag(&key, PROPR_KEY_TAG);
  EXPECT_EQ(propr10ssec(ctx, &key, &sec), u32(PROPR_ERR_BAD_KEYHANDLE));
  propr_keydesc desc{};
  desc.child_addr = key_page;
  key.keydesc = &desc;
  std::memset(sec.groupname, 'g', sizeof sec.groupname);
  const unsigned writes = krg_fault_count("WriteFile");
  EXPECT_EQ(propr10ssec(ctx, &key, &sec), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(krg_fault_count("WriteFile"), writes);
  EXPECT_EQ(propr10recover(nullptr), u32(PROPR_ERR_NULL_CTX));
}

// A child dies at each write of the change in turn; the store is opened,
// recovered twice and must hold the state before or after it on both
// locations, with the log flag clear.
TEST_F(V10Recover, SetSecurityCrashAtEveryWrite) {
  make_store(true);
  close();
  const std::string tool = bindir() + "/krg10tool --root " + root_;
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    ASSERT_LT(n, 60u);
    const Output out = run("KRG_FAULTS='WriteFile@" + std::to_string(n) + "=crash' " + tool +
                           " setsec k bob ops 1 1 1");
    ASSERT_TRUE(out.status == 99 || out.status == 0) << out.err;
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(propr10recover(ctx), 0u);
    const std::string now = state();
    EXPECT_TRUE(now == kBefore || now == kAfter) << now;
    if (out.status == 0) {
      EXPECT_EQ(now, kAfter);
    }
    EXPECT_EQ(flag(p0), 0u);
    EXPECT_EQ(flag(p1), 0u);
    EXPECT_EQ(snapshot(p0), snapshot(p1));
    const V10Page once = snapshot(p0);
    ASSERT_EQ(propr10recover(ctx), 0u);
    EXPECT_EQ(snapshot(p0), once);
    if (now == kAfter) {
      ASSERT_EQ(ssec("alice", "staff", 63, 3, 0), 0u);
    }
    close();
    if (out.status == 0) break;
  }
}

}  // namespace
}  // namespace krgtest
