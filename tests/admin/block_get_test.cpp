// Raw block read: the table of block names, sizes and locations, free and
// damaged blocks under the permission rules, and reads that leave every
// location's state as it was.
#include "admin_fixture.h"

namespace krgtest {
namespace {

// Exercises prop_get_block on a store with three locations, checking the return code, the copied
// bytes, the reported size and the block number. get() refills the two-page buffer with 0xEE and
// blkno with 0xDEAD ahead of the call, so untouched() can tell a refusal that delivered nothing
// from an error that still handed over the block. Copies are compared with what a chosen location
// stores, which shows where the bytes came from when the locations differ. Tests that damage or
// free a block end with states_open(), because a raw read must not mark a location as failed.
struct BlockGet : ::testing::Test {
  AdminStore s{3};
  Page buf = Page(2 * PROPR_PAGE_SIZE, 0xEE);
  u32 size = PROPR_PAGE_SIZE, blkno = 0;
  u32 get(void *ref, u32 loc, u32 flags, u32 cap = PROPR_PAGE_SIZE) {
    std::fill(buf.begin(), buf.end(), 0xEE);
    size = cap;
    blkno = 0xDEAD;
    return prop_get_block(s.ctx, ref, loc, buf.data(), &size, &blkno, flags);
  }
  u32 get_number(u32 n, u32 loc = PROPR_LOC_ALL, u32 cap = PROPR_PAGE_SIZE) {
    return get(&n, loc, PROPR_BLK_BY_NUMBER, cap);
  }
  Page copied() const { return Page(buf.begin(), buf.begin() + PROPR_PAGE_SIZE); }
  // Samples the first buffer byte and blkno only, and has meaning only relative to the last get(),
  // which resets both.
  bool untouched() const { return buf[0] == 0xEE && blkno == 0xDEAD; }
  void states_open() const {
    for (u32 i = 0; i < 3; ++i)
      EXPECT_EQ(s.handle()->proprhandle_native_state[i], u32(PROPR_LOC_OPEN)) << "slot " << i;
  }
  void unprivileged() { s.caller.root.secctx_privileged = 0; }
};

TEST_F(BlockGet, BlockNumbersSizesAndLocations) {
  // Pages count from 0, so numpage - 1 is the last one; block_of() turns it into the block number
  // that the call takes.
  const u32 last = s.block_of(s.handle()->numpage - 1);
  const struct {
    const char *what;
    u32 n, loc, cap, want, size_after;
  } cases[] = {
      {"the boot block", 25, PROPR_LOC_ALL, 4096, 0, 4096},
      {"below the store", 24, PROPR_LOC_ALL, 4096, PROPR_ERR_BAD_ARG, 4096},
      {"block 0", 0, PROPR_LOC_ALL, 4096, PROPR_ERR_BAD_ARG, 4096},
      {"the last data page, free", last, PROPR_LOC_ALL, 4096, PROPR_ERR_UNALLOCATED, 4096},
      {"one past it", last + 1, PROPR_LOC_ALL, 4096, PROPR_ERR_BAD_ARG, 4096},
      {"wraps to the boot block in 32 bits", 25 + (1u << 20), PROPR_LOC_ALL, 4096,
       PROPR_ERR_BAD_ARG, 4096},
      {"a buffer too small", 25, PROPR_LOC_ALL, 4095, PROPR_ERR_BUFFER_TOO_SMALL, 4096},
      {"a larger buffer", 25, PROPR_LOC_ALL, 8192, 0, 4096},
      {"location 5", 25, 5, 4096, PROPR_ERR_BAD_ARG, 4096},
      {"location -1", 25, 0xFFFFFFFFu, 4096, PROPR_ERR_BAD_ARG, 4096},
      {"location 2", 25, 2, 4096, 0, 4096},
  };
  // In the wrapping row, (25 + 2^20) * 4096 is 2^32 + 102400, which 32 bits would cut to 102400,
  // the boot block's own offset. A range check made on the truncated offset would let it through.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get_number(c.n, c.loc, c.cap), c.want);
    // The size is both input and output: 4095 comes back as 4096, telling the caller what is
    // needed, and 8192 comes back as 4096, the amount copied.
    EXPECT_EQ(size, c.size_after);
    // PROPR_ERR_UNALLOCATED is an answer about the block, not a refusal: the number and the bytes
    // are still delivered.
    if (c.want == 0 || c.want == PROPR_ERR_UNALLOCATED) {
      EXPECT_EQ(blkno, c.n);
      EXPECT_EQ(copied(), s.block(c.loc == PROPR_LOC_ALL ? 0 : c.loc, c.n));
    }
  }
  states_open();
}

TEST_F(BlockGet, NullArgumentsAndFlags) {
  u32 n = 25;
  EXPECT_EQ(get(nullptr, PROPR_LOC_ALL, PROPR_BLK_BY_NUMBER), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(get(&n, PROPR_LOC_ALL, 0), u32(PROPR_ERR_BAD_ARG));
  // A null reference is reported by kind: as a bad key handle by key, but as a null argument by
  // number.
  EXPECT_EQ(get(nullptr, PROPR_LOC_ALL, PROPR_BLK_BY_KEY), u32(PROPR_ERR_BAD_KEYHANDLE));
  EXPECT_EQ(prop_get_block(s.ctx, &n, PROPR_LOC_ALL, nullptr, &size, &blkno, PROPR_BLK_BY_NUMBER),
            u32(PROPR_ERR_NULL_ARG));
  EXPECT_TRUE(untouched());
}

TEST_F(BlockGet, ByKeyAndByKeyUnderNumberRules) {
  KeyRef b(s, "SYSTEM.a.b");
  ASSERT_EQ(get(b.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY), 0u);
  EXPECT_EQ(blkno, s.key_block("SYSTEM.a.b"));
  EXPECT_EQ(copied(), s.block(1, blkno));
  // bob is "other" on the key, which grants QUERY_KEY: granted.
  secctx bob = AdminStore::user("bob", "staff");
  s.caller.ctx.krgctx_secctx = &bob;
  // With both flags the reference is still a key handle, but the caller's permission on the node
  // is checked as for a read by number.
  EXPECT_EQ(get(b.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY | PROPR_BLK_BY_NUMBER), 0u);
  sec_attr closed = make_sec(ALL_ACCESS, READ, NONE, "root", "dba");
  ASSERT_EQ(prop_set_security(s.ctx, b.key, &closed), 0u);
  EXPECT_EQ(get(b.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY | PROPR_BLK_BY_NUMBER),
            u32(PROPR_ERR_ACCESS));
  EXPECT_TRUE(untouched());
  // By key alone, the same caller still gets the block that the combined flags just refused, so
  // only the number rules consult the node's permissions.
  EXPECT_EQ(get(b.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY), 0u);
  u32 n = s.key_block("SYSTEM.a.b");
  EXPECT_EQ(get(&n, PROPR_LOC_ALL, PROPR_BLK_BY_NUMBER), u32(PROPR_ERR_ACCESS));
  // A caller with no security context is refused like one without permission.
  s.caller.ctx.krgctx_secctx = nullptr;
  EXPECT_EQ(get(&n, PROPR_LOC_ALL, PROPR_BLK_BY_NUMBER), u32(PROPR_ERR_ACCESS));
}

TEST_F(BlockGet, KeyHandleBeyondTheStoreIsRefusedBeforeAnyRead) {
  KeyRef b(s, "SYSTEM.a.b");
  // Valid pages end at numpage - 1, so this is the first address outside the store.
  b.key->keydesc->child_addr = s.handle()->numpage;
  // Clears the call counts so that the ReadFile count below covers only the refused get.
  krg_fault_reset();
  EXPECT_EQ(get(b.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(krg_fault_count("ReadFile"), 0u);
}

TEST_F(BlockGet, FreePageByNumberIsCopiedByKeyIsNot) {
  const u32 n = s.key_block("SYSTEM.a.c");
  // Opened before the delete and kept open past it, so this handle still points at the block once
  // it is free.
  KeyRef c(s, "SYSTEM.a.c");
  {
    KeyRef del(s, "SYSTEM.a.c");
    ASSERT_EQ(prop_delete_key(s.ctx, del.key, 0), 0u);
  }
  EXPECT_EQ(get(c.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY), u32(PROPR_ERR_UNALLOCATED));
  EXPECT_TRUE(untouched());
  // A free page read by number needs no privilege, unlike the damaged block in the next test.
  unprivileged();
  EXPECT_EQ(get_number(n), u32(PROPR_ERR_UNALLOCATED));
  EXPECT_EQ(blkno, n);
  EXPECT_EQ(copied(), s.block(0, n));
  states_open();
}

// Damaged on every location: the rotating read would fail them all.
TEST_F(BlockGet, BadHeaderNeedsPrivilegeAndFailsNoLocation) {
  const u32 n = s.key_block("SYSTEM.a.b");
  KeyRef b(s, "SYSTEM.a.b");
  for (u32 i = 0; i < 3; ++i) {
    Page p = s.block(i, n);
    // Byte 12 is the first of the header's magic string, normally 'K'.
    p[12] = 'X';
    s.put_block(i, n, p);
  }
  EXPECT_EQ(get_number(n), u32(PROPR_ERR_BAD_BLOCK));
  EXPECT_EQ(copied(), s.block(0, n));
  EXPECT_EQ(get(b.key, PROPR_LOC_ALL, PROPR_BLK_BY_KEY), u32(PROPR_ERR_BAD_BLOCK));
  // Only the privilege changes here: the same read that returned the damaged bytes with
  // PROPR_ERR_BAD_BLOCK now returns PROPR_ERR_ACCESS and no bytes.
  unprivileged();
  EXPECT_EQ(get_number(n), u32(PROPR_ERR_ACCESS));
  EXPECT_TRUE(untouched());
  states_open();
}

TEST_F(BlockGet, RotatingReadTakesTheFirstSoundCopy) {
  const u32 n = s.key_block("SYSTEM.a.b");
  Page bad = s.block(0, n);
  bad[12] = 'X';
  s.put_block(0, n, bad);
  EXPECT_EQ(get_number(n), 0u);
  EXPECT_EQ(copied(), s.block(1, n));
  // Naming a location rules out falling back to another copy, so the damaged bytes come back along
  // with the error.
  EXPECT_EQ(get_number(n, 0), u32(PROPR_ERR_BAD_BLOCK));
  EXPECT_EQ(copied(), bad);
  states_open();
}

// A copy of another block, or of another store, with a sound header is not
// this block: the rotating read passes it over, and read alone it is 39.
TEST_F(BlockGet, CopyNamingAnotherBlockOrStoreIsABadBlock) {
  const u32 n = s.key_block("SYSTEM.a.b"), c = s.key_block("SYSTEM.a.c");
  Page foreign = s.block(1, n);
  // Byte 16 lies in the header's KRGID field. The new checksum leaves the header sound, so the
  // foreign id is the only thing that can give this copy away.
  foreign[16] ^= 1;
  RegStore::rechecksum(foreign);
  s.put_block(0, n, s.block(0, c));
  s.put_block(1, n, foreign);
  // Location 0 now names block c and location 1 another store, which leaves location 2 as the only
  // acceptable copy.
  EXPECT_EQ(get_number(n), 0u);
  EXPECT_EQ(copied(), s.block(2, n));
  for (u32 loc : {0u, 1u}) {
    EXPECT_EQ(get_number(n, loc), u32(PROPR_ERR_BAD_BLOCK)) << loc;
    EXPECT_EQ(copied(), s.block(loc, n));
  }
  states_open();
}

}  // namespace
}  // namespace krgtest
