// The undo log on disk, its limits, and the replay over the locations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "atomic_ops.h"

namespace krgtest {
namespace {

// Checks the undo log as bytes on disk and the replay that uses it. A typical test opens a freshly
// formatted store, keeps a checked snapshot in `before`, logs or changes pages, and then commits
// with proprutfsu or rolls back with proprrecover and compares states. Pages are read back through
// the store's handle, while poke changes a location file behind the handle's back. The fixture's
// `h` is a copy of the store's handle pointer, so it has to be taken again after a reopen.
std::vector<u8> read_page(proprhandle *h, u32 offset, u32 slot = 0) {
  std::vector<u8> page(4096);
  EXPECT_EQ(proprior(h, page.data(), 4096, offset, 0, slot), 0u);
  return page;
}

// Overwrites bytes of location `name` at store offset `offset`.
void poke(const std::string &name, u32 offset, const void *bytes, size_t n) {
  // The write goes straight to the file, so the prefix in front of the store has to be added here,
  // and no checksum is brought up to date.
  int fd = ::open(name.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, n, PROPR_PREFIX_BYTES + off_t(offset)), ssize_t(n));
  ::close(fd);
}

class UndoLogTest : public ::testing::Test {
 protected:
  void open(int nloc) {
    // On a second call the new store is constructed before the assignment destroys the old one.
    store = std::make_unique<TestStore>(nloc);
    store->format(start_tree());
    ASSERT_EQ(store->open(), 0u);
    h = store->h;
    before = checked_state(*store);
  }
  // Declared before `store`, so it is destroyed after it and the node root outlives the open
  // store.
  NodeRoot root;
  std::unique_ptr<TestStore> store;
  proprhandle *h = nullptr;
  StoreState before;
};

TEST_F(UndoLogTest, MetadataPageListsTheLoggedPagesAndSlotsCarryTheirOwnBlockNumber) {
  open(1);
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_CREATE_KEY), 0u);
  std::vector<u8> given(4096, 0x5A);
  ASSERT_EQ(proprutlog(h, 1, nullptr), 0u);
  ASSERT_EQ(proprutlog(h, 40000, given.data()), 0u);
  const std::vector<u8> meta = read_page(h, h->proprhandle_lsst);
  // Words are big-endian: the sequence number at 32, the operation at 36, the number of logged
  // pages at 44. The n-th logged page number stands at 168 + 4n, so page 1 is at 172 and page
  // 40000 at 176.
  EXPECT_EQ(proprut_be32_at(meta.data(), 32), h->proprhandle_propr_log->propr_log_lsn);
  EXPECT_EQ(proprut_be32_at(meta.data(), 36), u32(PROPR_OP_CREATE_KEY));
  EXPECT_EQ(proprut_be32_at(meta.data(), 44), 2u);
  EXPECT_EQ(proprut_be32_at(meta.data(), 168 + 4), 1u);
  EXPECT_EQ(proprut_be32_at(meta.data(), 168 + 8), 40000u);
  EXPECT_EQ(proprut_verify_checksum(meta.data(), 4096), 0);

  // The metadata page comes first in the log area and slot n follows n pages after it.
  const u32 slot1 = h->proprhandle_lsst + 4096, slot2 = slot1 + 4096;
  const std::vector<u8> s1 = read_page(h, slot1), home = read_page(h, node_addr(h, 1));
  EXPECT_EQ(s1[4] | s1[5] << 8, int(slot1 / 4096 + 25));
  // The first 32 bytes are left out of the comparison, because the slot's block number in bytes 4
  // and 5 is its own and not that of the home page.
  EXPECT_TRUE(std::equal(s1.begin() + 32, s1.end(), home.begin() + 32));
  const std::vector<u8> s2 = read_page(h, slot2);
  EXPECT_EQ(s2[100], 0x5A) << "a given before-image is logged as given";

  u32 exists = 0;
  ASSERT_EQ(proprutlogexists(h, 40000, &exists), 0u);
  EXPECT_EQ(exists, 1u);
  ASSERT_EQ(proprutlogexists(h, 2, &exists), 0u);
  EXPECT_EQ(exists, 0u);
  EXPECT_EQ(proprutlogexists(h, 2, nullptr), 13u);
}

TEST_F(UndoLogTest, The982ndPageOfOneOperationIsRefused) {
  open(1);
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_BATCH), 0u);
  std::vector<u8> img(4096, 0);
  // The page list sets the limit: entry 981 stands at 168 + 4 * 981 = 4092, the last word of the
  // 4096-byte page, so a 982nd would begin past its end.
  for (u32 p = 1; p <= PROPR_LOG_MAX_SLOTS; ++p) ASSERT_EQ(proprutlog(h, p, img.data()), 0u) << p;
  EXPECT_EQ(proprutlog(h, 982, img.data()), 36u);
  // The refused call must not have raised the count on disk.
  EXPECT_EQ(proprut_be32_at(read_page(h, h->proprhandle_lsst).data(), 44), PROPR_LOG_MAX_SLOTS);
  EXPECT_GE(h->proprhandle_propr_log->propr_log_tnode_list_max, PROPR_LOG_MAX_SLOTS);
  // Pages are numbered from 0, so numpage is the first number outside the store. The log is full
  // by now, yet the answer is 26 and not 36: the page number is judged before the room left.
  EXPECT_EQ(proprutlog(h, h->numpage, img.data()), 26u) << "not a data page";
}

TEST_F(UndoLogTest, LogbufSwitchLeavesTheSlotUnreferenced) {
  open(1);
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_SET_VALUE), 0u);
  ASSERT_EQ(change_node(h, 0, [](TestNode &n) { n.payload = 7; }), 0u);
  setenv("KRG_DEVELOPER_ENV", "TRUE", 1);
  setenv("KRG_RECOVER", "LOGBUF", 1);
  // The result is kept and both variables are unset before it is checked, so a failed assertion
  // cannot leave the switch on for later tests.
  const u32 rc = proprutlog(h, 1, nullptr);
  unsetenv("KRG_RECOVER");
  unsetenv("KRG_DEVELOPER_ENV");
  EXPECT_EQ(rc, 26u);
  // The count is still the one from the node changed above, so the replay has page 0 to restore
  // and ignores whatever the failed call left in the next slot.
  EXPECT_EQ(proprut_be32_at(read_page(h, h->proprhandle_lsst).data(), 44), 1u);
  ASSERT_EQ(proprrecover(&store->ctx, 0), 0u);
  EXPECT_TRUE(checked_state(*store) == before);
}

TEST_F(UndoLogTest, ReplayRestoresEveryOpenLocationCopiesStaleOnesAndThenDoesNothing) {
  open(3);
  proprio_setstate(h, 2, PROPR_LOC_STALE);
  ASSERT_EQ(op_allocate(h), 0u);
  ASSERT_EQ(proprrecover(&store->ctx, 0), 0u);
  EXPECT_EQ(proprio_getstate(h, 2), u32(PROPR_LOC_OPEN));
  EXPECT_TRUE(checked_state(*store) == before);
  EXPECT_EQ(h->proprhandle_propr_log->propr_log_ltail, 0u);
  for (u32 slot = 0; slot < 3; ++slot) {
    const std::vector<u8> meta = read_page(h, h->proprhandle_lsst, slot);
    EXPECT_EQ(proprut_be32_at(meta.data(), 44), 0u);
    // After the replay the empty log and the boot block of a location carry the same sequence
    // number.
    EXPECT_EQ(proprut_be32_at(meta.data(), 32),
              proprut_be32_at(read_page(h, 0, slot).data(), PROPR_BB_LSN));
  }
  // The reset also clears the call counts, so the count below covers the second replay alone.
  krg_fault_reset();
  ASSERT_EQ(proprrecover(&store->ctx, 0), 0u);
  EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
  // The rolled-back allocation is free again for the next operation.
  ASSERT_EQ(op_allocate(h), 0u);
  ASSERT_EQ(proprutfsu(h), 0u);
  EXPECT_EQ(checked_state(*store).allocated.count(4), 1u);
}

TEST_F(UndoLogTest, SequenceNumberStaysAboveEveryCommittedOne) {
  open(1);
  ASSERT_EQ(op_one_page(h), 0u);
  ASSERT_EQ(proprutfsu(h), 0u);
  const StoreState committed = checked_state(*store);
  // An open that does not load the log's number (as in boot mode 4).
  ASSERT_EQ(store->open(), 0u);
  h = store->h;
  // Zero is below the number already committed. If the new operation were logged under a number
  // that is not higher than the boot block's, the replay would take it for committed and keep the
  // change.
  h->proprhandle_propr_log->propr_log_lsn = 0;
  ASSERT_EQ(op_one_page(h), 0u);
  ASSERT_EQ(proprrecover(&store->ctx, 0), 0u);
  EXPECT_TRUE(checked_state(*store) == committed) << "the interrupted change was kept";

  u32 last = h->proprhandle_propr_log->propr_log_lsn;
  // A rollback leaves the number where it was and the next operation goes above it, so a number
  // used by a rolled-back operation is not used again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(op_one_page(h), 0u);
    EXPECT_GT(h->proprhandle_propr_log->propr_log_lsn, last);
    last = h->proprhandle_propr_log->propr_log_lsn;
    ASSERT_EQ(proprrecover(&store->ctx, PROPR_FLAG_LOCK_HELD), 0u);
    EXPECT_EQ(h->proprhandle_propr_log->propr_log_lsn, last);
  }
}

TEST_F(UndoLogTest, PageListThatCannotGrowLeavesTheLogAsItWas) {
  open(1);
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_BATCH), 0u);
  std::vector<u8> img(4096, 0);
  // Fills the list in memory to exactly one step, so the next page, 11, needs a larger list and
  // meets the failing allocation.
  for (u32 p = 1; p <= PROPR_LOG_LIST_STEP; ++p) ASSERT_EQ(proprutlog(h, p, img.data()), 0u);
  krg_fault_reset();
  krg_fault_add("lmmcalloc", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(proprutlog(h, 11, img.data()), 26u);
  krg_fault_reset();
  EXPECT_EQ(h->proprhandle_propr_log->propr_log_ltail, PROPR_LOG_LIST_STEP);
  EXPECT_EQ(proprut_be32_at(read_page(h, h->proprhandle_lsst).data(), 44), PROPR_LOG_LIST_STEP);
  // The failure is not lasting: the same page can be logged again, and as the eleventh entry it
  // lands at index 10.
  ASSERT_EQ(proprutlog(h, 11, img.data()), 0u);
  EXPECT_EQ(h->proprhandle_propr_log->propr_log_tnode_list[10], 11u);
}

// A damaged log is refused as a whole: the location goes out of service and
// nothing is written from it.
TEST_F(UndoLogTest, DamagedLogIsRefusedAndNothingIsWritten) {
  struct Damage {
    const char *what;
    std::function<void(TestStore &)> apply;
  };
  auto meta_word = [](TestStore &s, u32 off, u32 v) {
    u8 b[4];
    proprutputbe32(v, b);
    poke(s.names[0], s.h->proprhandle_lsst + off, b, 4);
  };
  const Damage cases[] = {
      {"ltail beyond 981", [&](TestStore &s) { meta_word(s, 44, 982); }},
      {"page beyond the store", [&](TestStore &s) { meta_word(s, 172, s.h->numpage); }},
      {"metadata checksum", [&](TestStore &s) { meta_word(s, 400, 1); }},
      {"slot checksum",
       [&](TestStore &s) {
         // The byte lies in the page image of slot 1; the metadata page stays intact, so the
         // damage shows only when the slot itself is verified.
         const u8 x = 0xEE;
         poke(s.names[0], s.h->proprhandle_lsst + 4096 + 2000, &x, 1);
       }},
      {"a sound metadata page of another place",
       [&](TestStore &s) {
         // super_block_addr counts pages, so it is multiplied by the page size to give an offset.
         // The copied page has a good checksum, which means the checksum alone cannot reveal that
         // it is in the wrong place.
         const std::vector<u8> super =
             read_page(s.h, (s.h->super_block_addr + 1) * PROPR_PAGE_SIZE);
         poke(s.names[0], s.h->proprhandle_lsst, super.data(), super.size());
       }},
      {"a sound metadata page at the boot block's place",
       [&](TestStore &s) {
         const std::vector<u8> super =
             read_page(s.h, (s.h->super_block_addr + 1) * PROPR_PAGE_SIZE);
         poke(s.names[0], 0, super.data(), super.size());
       }},
  };
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    // Each case needs a new store, since the one before ended with its only location out of
    // service.
    open(1);
    ASSERT_EQ(op_one_page(h), 0u);
    d.apply(*store);
    // Forgets the writes made by the operation, so that a count of zero speaks for the replay
    // alone.
    krg_fault_reset();
    EXPECT_EQ(proprrecover(&store->ctx, 0), 26u);
    EXPECT_EQ(krg_fault_count("WriteFile"), 0u);
    EXPECT_EQ(proprio_getstate(h, 0), u32(PROPR_LOC_FAILED));
  }
}

// The name pages of the open locations are brought into agreement by the
// copy that counts the most names: a copy of another page at that place,
// here the fuller owner page where the group page belongs, is never that
// copy, and is itself put right.
TEST_F(UndoLogTest, NamePageOfAnotherPlaceIsNeverTheOneCopied) {
  open(3);
  ASSERT_EQ(sltsmxi(store->caller.sctx, &h->proprhandle_idmutex), 0);
  // Two names go into the owner page and none into the group page, so the misplaced owner page
  // would win if the number of names alone decided.
  for (const char *name : {"alice", "carol"}) {
    u32 id = 0;
    ASSERT_EQ(proprutbeginlog(h, PROPR_OP_SET_SECURITY), 0u);
    ASSERT_EQ(proprutnametoid(h, name, &id, PROPR_NAMEDB_OWNER), 0u);
    ASSERT_EQ(proprutfsu(h), 0u);
  }
  const std::vector<u8> group = read_page(h, h->proprhandle_gdbst);
  const std::vector<u8> owner = read_page(h, h->proprhandle_odbst);
  poke(store->names[2], h->proprhandle_gdbst, owner.data(), owner.size());
  ASSERT_EQ(proprrecover(&store->ctx, 0), 0u);
  for (u32 slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(read_page(h, h->proprhandle_gdbst, slot), group) << slot;
    EXPECT_EQ(read_page(h, h->proprhandle_odbst, slot), owner) << slot;
  }
  sltsmxd(store->caller.sctx, &h->proprhandle_idmutex);
}

// The copy onto the stale location fails after the open one was rolled back:
// the failure is reported and the rolled-back operation leaves nothing behind
// in memory.
TEST_F(UndoLogTest, FailedResyncAfterTheUndoStillResetsMemory) {
  open(2);
  proprio_setstate(h, 1, PROPR_LOC_STALE);
  ASSERT_EQ(op_allocate(h), 0u);
  // Puts a page on the deferred free list, so that finding the list empty after the replay proves
  // that it was reset.
  ASSERT_EQ(proprutcfp(h, 3, PROPR_FLAG_DEFER_FREE), 0u);
  // Location 0 keeps its fixed area but loses the data pages the copy reads.
  ASSERT_EQ(truncate(store->names[0].c_str(),
                     PROPR_PREFIX_BYTES + off_t(h->proprhandle_rtnst) + 2 * 4096),
            0);
  // Only data pages 0 and 1 are left in location 0, so the copy fails once it needs a later one.
  EXPECT_NE(proprrecover(&store->ctx, 0), 0u);
  EXPECT_EQ(h->proprhandle_free_page_list_used, 0u);
  EXPECT_EQ(h->proprhandle_propr_log->propr_log_ltail, 0u);
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    EXPECT_EQ(h->proprhandle_fcl[k]->propr_fcl_changed, 0u);
  }
  EXPECT_EQ(h->proprhandle_fcl[0]->propr_fcl_read, 0u) << "the changed bitmap is read again";
}

// A location whose ids matched only the older set of a two-entry history:
// the replay rewrites the history, and the next commit must not bring the
// old one back from the handle's image.
TEST_F(UndoLogTest, RewrittenDeviceHistoryReachesTheHandlesBootImage) {
  open(1);
  const u32 old_ids[5] = {11, 12, 0, 0, 0};
  ASSERT_EQ(dev_whist(h->bootbuf, old_ids, h->dev_hash_id), 0u);
  // The history was changed in the buffer, so the checksum has to be renewed before the block is
  // written.
  proprut_set_checksum(h->bootbuf, 4096);
  ASSERT_EQ(propriow(h, h->bootbuf, 4096, 0, 0), 0u);
  h->proprhandle_recover_dev_flag = 1;
  ASSERT_EQ(proprrecover(&store->ctx, 0), 0u);
  EXPECT_EQ(proprut_be32_at(read_page(h, 0).data(), PROPR_BB_HISTORY), 1u);
  // A commit writes the boot block again. If the handle's image still held two entries, the count
  // checked below would be back at 2.
  ASSERT_EQ(op_one_page(h), 0u);
  ASSERT_EQ(proprutfsu(h), 0u);
  const std::vector<u8> boot = read_page(h, 0);
  EXPECT_EQ(proprut_be32_at(boot.data(), PROPR_BB_HISTORY), 1u);
  EXPECT_EQ(proprut_be32_at(boot.data(), PROPR_BB_HISTORY + 4), h->dev_hash_id[0]);
}

}  // namespace
}  // namespace krgtest
