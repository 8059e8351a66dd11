// Raw block write: refusals that write nothing, which block types go through
// the undo log, a one-slot write and whose permission grants it, and a logged
// write that fails at any of its writes or is killed, which must leave the
// old block on every location unless it answers 0.
#include <sys/wait.h>
#include <unistd.h>

#include "admin_fixture.h"
#include "registry/crash_util.h"

namespace krgtest {
namespace {

struct BlockSet : ::testing::Test {
  AdminStore s{3};
  u32 set(u32 n, const Page &img, u32 loc = PROPR_LOC_ALL, u32 flags = PROPR_BLK_BY_NUMBER) {
    u32 size = PROPR_PAGE_SIZE;
    return prop_set_block(s.ctx, &n, loc, img.data(), &size, flags);
  }
  // The node of SYSTEM.a.b with its value's first byte changed to `c`.
  Page changed_node(char c) const {
    Page p = s.block(0, b);
    p[PROPR_TN_VALUE_HEAD] = u8(c);
    return p;
  }
  std::vector<Page> copies(u32 n) const {
    std::vector<Page> out;
    for (u32 i = 0; i < 3; ++i) out.push_back(s.block(i, n));
    return out;
  }
  Page logmeta() const { return s.page(0, s.handle()->proprhandle_lsst / PROPR_PAGE_SIZE); }
  std::string value() {
    KeyRef k(s, "SYSTEM.a.b");
    char v[16] = {};
    u32 type = 0, size = sizeof v;
    EXPECT_EQ(prop_get_value(s.ctx, k.key, &type, v, &size, 0), 0u);
    return v;
  }
  u32 b = s.key_block("SYSTEM.a.b");
};

TEST_F(BlockSet, RefusalsWriteNothing) {
  const std::vector<Page> before = copies(b), boot_before = copies(25);
  const Page meta = logmeta();
  Page other = changed_node('j');
  proprut_set_blocknum(other.data(), b + 1);
  Page bad = changed_node('j');
  bad[12] = 'X';
  // Another store's block of this place, whatever header version it claims.
  Page foreign = changed_node('j');
  foreign[16] ^= 1;
  foreign[10] = 2;
  // Boot blocks with sound headers whose bodies describe no layout.
  const auto boot_with = [&](u32 off, u32 value) {
    Page p = s.block(0, 25);
    RegStore::put_be32(p, off, value);
    return p;
  };
  Page blank_boot = s.block(0, 25);
  std::fill(blank_boot.begin() + PROPR_HDR_SIZE, blank_boot.end(), 0);
  secctx bob = AdminStore::user("bob", "staff");
  const struct {
    const char *what;
    u32 n;
    const Page img;
    secctx *caller;
    u32 want;
  } cases[] = {
      {"block number differs from the header's", b, other, &s.caller.root, PROPR_ERR_BAD_BLOCK},
      {"header names another store", b, foreign, &s.caller.root, PROPR_ERR_BAD_BLOCK},
      {"header fails the area's check", b, bad, &s.caller.root, PROPR_ERR_BAD_BLOCK},
      {"the stored node denies WRITE", b, changed_node('j'), &bob, PROPR_ERR_ACCESS},
      {"boot block with no bitmap", 25, boot_with(PROPR_BB_NUM_FCL, 0), &s.caller.root,
       PROPR_ERR_BAD_BLOCK},
      {"boot block with rtnst 0", 25, boot_with(PROPR_BB_RTNST, 0), &s.caller.root,
       PROPR_ERR_BAD_BLOCK},
      {"boot block with a zeroed body", 25, blank_boot, &s.caller.root, PROPR_ERR_BAD_BLOCK},
  };
  for (const auto &c : cases) {
    s.caller.ctx.krgctx_secctx = c.caller;
    EXPECT_EQ(set(c.n, c.img), c.want) << c.what;
  }
  s.caller.ctx.krgctx_secctx = &s.caller.root;
  EXPECT_EQ(copies(b), before);
  EXPECT_EQ(copies(25), boot_before);
  EXPECT_EQ(logmeta(), meta);
  u32 size = PROPR_PAGE_SIZE;
  EXPECT_EQ(prop_set_block(s.ctx, nullptr, PROPR_LOC_ALL, before[0].data(), &size,
                           PROPR_BLK_BY_NUMBER),
            u32(PROPR_ERR_NULL_ARG));
  size = 4095;
  EXPECT_EQ(prop_set_block(s.ctx, &b, PROPR_LOC_ALL, before[0].data(), &size, PROPR_BLK_BY_NUMBER),
            u32(PROPR_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 4096u);
}

TEST_F(BlockSet, FreePageIsRefusedAsUnallocated) {
  const u32 last = s.block_of(s.handle()->numpage - 1);
  Page img = changed_node('j');
  proprut_set_blocknum(img.data(), last);
  EXPECT_EQ(set(last, img), u32(PROPR_ERR_UNALLOCATED));
  EXPECT_EQ(s.block(0, last)[PROPR_TN_VALUE_HEAD], 0u);
}

TEST_F(BlockSet, TreeBlocksAreLoggedOthersAreNot) {
  const u32 lsn = RegStore::be32(logmeta(), PROPR_LOG_LSN_OFF);
  ASSERT_EQ(set(b, changed_node('j')), 0u);
  EXPECT_EQ(RegStore::be32(logmeta(), PROPR_LOG_OPID_OFF), u32(PROPR_OP_SET_BLOCK));
  EXPECT_EQ(RegStore::be32(logmeta(), PROPR_LOG_LSN_OFF), lsn + 1);
  EXPECT_EQ(value(), "jello");
  for (const Page &p : copies(b)) {
    EXPECT_EQ(p[PROPR_TN_VALUE_HEAD], 'j');
    EXPECT_EQ(proprut_verify_checksum(p.data(), PROPR_PAGE_SIZE) & 0xFFFF, 0);
  }
  // The boot block is METADATA: written as it is given, unlogged.
  const Page meta = logmeta();
  Page boot = s.block(0, 25);
  boot[PROPR_BB_FMT_BYTES + 3] = 9;
  ASSERT_EQ(set(25, boot), 0u);
  EXPECT_EQ(logmeta(), meta);
  for (const Page &p : copies(25)) EXPECT_EQ(p[PROPR_BB_FMT_BYTES + 3], 9);
}

TEST_F(BlockSet, OneSlotWriteChangesThatSlotAloneUnlogged) {
  const Page meta = logmeta();
  const std::vector<Page> before = copies(b);
  ASSERT_EQ(set(b, changed_node('j'), 2), 0u);
  const std::vector<Page> after = copies(b);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2][PROPR_TN_VALUE_HEAD], 'j');
  EXPECT_EQ(logmeta(), meta);
}

// A write to one location is granted by the node the store holds, not by
// that location's own copy, whatever state the location is in.
TEST_F(BlockSet, OneSlotWriteIsGrantedByTheStoresNodeNotThatSlotsCopy) {
  Page lax = s.block(2, b);
  lax[PROPR_TN_OTHER_PERM] = ALL_ACCESS;
  RegStore::rechecksum(lax);
  s.put_block(2, b, lax);
  proprio_setstate(s.handle(), 2, PROPR_LOC_FAILED);
  secctx bob = AdminStore::user("bob", "staff");
  s.caller.ctx.krgctx_secctx = &bob;
  EXPECT_EQ(set(b, changed_node('j'), 2), u32(PROPR_ERR_ACCESS));
  s.caller.ctx.krgctx_secctx = &s.caller.root;
  EXPECT_EQ(s.block(2, b), lax);
}

TEST_F(BlockSet, ByKeyWritesTheKeysNode) {
  KeyRef k(s, "SYSTEM.a.b");
  u32 size = PROPR_PAGE_SIZE;
  const Page img = changed_node('y');
  ASSERT_EQ(prop_set_block(s.ctx, k.key, PROPR_LOC_ALL, img.data(), &size, PROPR_BLK_BY_KEY), 0u);
  EXPECT_EQ(value(), "yello");
}

// Two of three locations refuse the in-place write: the rollback must write
// the page as it was, not the new image, on the one that took it.
TEST_F(BlockSet, FailedLoggedWriteLeavesTheOldBlockEverywhere) {
  const std::vector<Page> before = copies(b);
  // Each location's writes: log begin (metadata page, boot block), the
  // before-image and its metadata page, then the block in place.
  krg_fault_reset();
  for (u32 i : {1u, 2u}) krg_fault_add("WriteFile", 5, KRG_FAULT_FAIL, 0, s.paths[i].c_str());
  EXPECT_EQ(set(b, changed_node('j')), u32(PROPR_ERR_STORAGE));
  krg_fault_reset();
  EXPECT_EQ(copies(b), before);
  s.reopen();
  EXPECT_EQ(value(), "hello");
}

// On one location each write of a logged block write fails in turn: the
// answer is 0 only when the new block is what the store then holds, and
// otherwise the old one stays, the commit's boot block write included.
TEST(BlockSetOneLocation, EachFailedWriteEitherCommitsOrLeavesTheOldBlock) {
  AdminStore s{1};
  const u32 b = s.key_block("SYSTEM.a.b");
  Page img = s.block(0, b);
  img[PROPR_TN_VALUE_HEAD] = 'j';
  const auto set = [&] {
    u32 size = PROPR_PAGE_SIZE, n = b;
    return prop_set_block(s.ctx, &n, PROPR_LOC_ALL, img.data(), &size, PROPR_BLK_BY_NUMBER);
  };
  const auto value = [&] {
    KeyRef k(s, "SYSTEM.a.b");
    char v[16] = {};
    u32 type = 0, size = sizeof v;
    EXPECT_EQ(prop_get_value(s.ctx, k.key, &type, v, &size, 0), 0u);
    return std::string(v);
  };
  ASSERT_EQ(s.terminate(), 0u);
  const FileImage snap(s.paths);
  ASSERT_EQ(s.init(), 0u);
  krg_fault_reset();
  ASSERT_EQ(set(), 0u);
  const unsigned total = krg_fault_count("WriteFile");
  ASSERT_EQ(s.terminate(), 0u);
  for (unsigned nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth) + " of " + std::to_string(total));
    snap.restore();
    ASSERT_EQ(s.init(), 0u);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, KRG_FAULT_FAIL, 0, s.paths[0].c_str());
    const u32 rc = set();
    krg_fault_reset();
    EXPECT_EQ(rc, u32(PROPR_ERR_STORAGE));
    ASSERT_EQ(s.terminate(), 0u);
    ASSERT_EQ(s.init(), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    EXPECT_EQ(value(), "hello");
    ASSERT_EQ(s.terminate(), 0u);
  }
}

TEST_F(BlockSet, KilledLoggedWriteRecoversToTheOldBlockEverywhere) {
  const Page img = changed_node('j');
  const CrashOp op = [&](RegStore &r) {
    u32 size = PROPR_PAGE_SIZE, n = b;
    return prop_set_block(r.ctx, &n, PROPR_LOC_ALL, img.data(), &size, PROPR_BLK_BY_NUMBER);
  };
  const std::vector<Page> before = copies(b);
  ASSERT_EQ(s.terminate(), 0u);
  const FileImage snap(s.paths);
  // The writes of one run; the last three are the commit's boot blocks.
  ASSERT_EQ(s.init(), 0u);
  krg_fault_reset();
  ASSERT_EQ(op(s), 0u);
  const unsigned total = krg_fault_count("WriteFile");
  const std::vector<Page> after = copies(b);
  ASSERT_EQ(s.terminate(), 0u);
  for (unsigned nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    snap.restore();
    ASSERT_FALSE(run_crash_child(s, op, nth, KRG_FAULT_CRASH));
    ASSERT_EQ(s.init(), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    const std::vector<Page> got = copies(b);
    EXPECT_TRUE(got[1] == got[0] && got[2] == got[0]);
    if (nth <= total - 2)
      EXPECT_EQ(got[0], before[0]);
    else
      EXPECT_TRUE(got[0] == before[0] || got[0] == after[0]);
    EXPECT_EQ(check_store(s.ctx, nullptr), "");
    ASSERT_EQ(s.terminate(), 0u);
  }
}

}  // namespace
}  // namespace krgtest
