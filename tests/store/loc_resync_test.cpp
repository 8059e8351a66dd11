// Bringing a stale location up to date: what the copy moves, what a failed
// or interrupted copy leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loc_fixture.h"

using krgtest::BootSpec;
using krgtest::LocStore;
using krgtest::Page;

namespace {

constexpr u32 kLastUsed = 600;  // last data page in use

BootSpec boot(u32 my, u32 commit) {
  BootSpec b;
  b.my = my;
  b.total = my ? 2 : 0;
  b.commit_lsn = commit;
  return b;
}

// Slot 0 current (2/2, commit 9), the last slot behind and stale after
// open; with `by_lsn` both hold 1/2 and the same commit and only the log
// sequence number tells the stale one.  The sources carry a bitmap whose
// last used page is kLastUsed and marked pages just inside and just outside
// the used part.
class Resync {
 public:
  explicit Resync(u32 n, bool by_lsn = false) : s(n) {
    if (by_lsn) {
      BootSpec cur = boot(1, 9), old = boot(1, 9);
      cur.lsn = 7;
      s.format(0, cur);
      s.format(1, old);
    } else {
      s.format(0, boot(n == 2 ? 2 : 0, 9));
      for (u32 i = 1; i < n; ++i) s.format(i, boot(n == 2 ? 1 : 0, i == n - 1 ? 5 : 9));
    }
    Page fcl = s.page(3, PROPR_BLK_METADATA);
    const u32 bit = kLastUsed - 1;
    fcl[PROPR_HDR_SIZE + bit / 8] |= u8(1u << (bit % 8));
    proprut_set_checksum(fcl.data(), PROPR_PAGE_SIZE);
    for (u32 i = 0; i + 1 < n; ++i) s.write(i, 3, fcl);
    for (u32 i = 0; i + 1 < n; ++i)
      for (u32 p : {1u, first_data(), end() - 1, end()})
        s.write(i, p, s.page(p, PROPR_BLK_DATA, u8(0x40 + i)));
  }
  u32 first_data() const { return s.layout.rtnst / PROPR_PAGE_SIZE; }
  u32 end() const { return first_data() + kLastUsed + 1; }  // first page not copied
  u32 dst() const { return s.n - 1; }
  void open() {
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(s.state(dst()), PROPR_LOC_STALE);
    s.h->proprhandle_num_fcl = 1;
    ASSERT_EQ(proprutifcl(s.h), 0u);
    s.h->proprhandle_rtnst = s.layout.rtnst;
    s.h->numpage = 60000;
  }
  // The destination holds the used part of `src` and nothing past it.
  void expect_copied_from(u32 src) const {
    for (u32 p : {1u, first_data(), end() - 1})
      EXPECT_EQ(s.read(dst(), p), s.read(src, p)) << "page " << p;
    EXPECT_EQ(s.read(dst(), end()), Page(PROPR_PAGE_SIZE, 0));
  }
  LocStore s;
};

TEST(LocResync, CopiesUsedPartThenBootBlockWithHalfVote) {
  Resync r(2);
  r.open();
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.state(1), PROPR_LOC_OPEN);
  r.expect_copied_from(0);
  Page src = r.s.read(0, 0), dst = r.s.read(1, 0);
  EXPECT_EQ(proprut_verify_checksum(dst.data(), PROPR_PAGE_SIZE), 0);
  EXPECT_EQ(LocStore::be32(dst, PROPR_BB_LSN), 9u);
  EXPECT_EQ(LocStore::be32(dst, PROPR_BB_VOTES), 1u);
  EXPECT_EQ(LocStore::be32(dst, PROPR_BB_TOTAL_VOTES), 2u);
  EXPECT_EQ(LocStore::be32(src, PROPR_BB_VOTES), 1u);  // re-balanced after the copy
  EXPECT_EQ(std::equal(src.begin() + PROPR_HDR_SIZE, src.begin() + PROPR_BB_VOTES,
                       dst.begin() + PROPR_HDR_SIZE),
            true);
}

// The bitmap's last reserved page was released again (its bit is clear):
// the copy still runs up to it, so the pages in use below it reach the
// stale location before it goes back into service.
TEST(LocResync, ReleasedLastReservedPageStillBoundsTheCopy) {
  Resync r(2);
  const u32 released = kLastUsed + 100;  // a bit of the bitmap, clear
  const u32 last = r.first_data() + released + 1;
  for (u32 p : {last, last + 1}) r.s.write(0, p, r.s.page(p, PROPR_BLK_DATA, 0x77));
  r.open();
  ASSERT_EQ(proprut_read_fcl(r.s.h, 0), 0u);
  r.s.h->proprhandle_fcl[0]->propr_fcl_last_reserved = i32(released);
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.state(1), PROPR_LOC_OPEN);
  for (u32 p : {1u, r.first_data(), r.end() - 1, r.end(), last})
    EXPECT_EQ(r.s.read(1, p), r.s.read(0, p)) << "page " << p;
  EXPECT_EQ(r.s.read(1, last + 1), Page(PROPR_PAGE_SIZE, 0));
}

// A destination file cut short ends at the store's full length after the copy.
TEST(LocResync, TruncatedDestinationEndsAtTheStoresLength) {
  Resync r(2);
  ASSERT_EQ(truncate(r.s.paths[1].c_str(), off_t(PROPR_PREFIX_BYTES) + 2048 * PROPR_PAGE_SIZE), 0);
  r.open();
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.state(1), PROPR_LOC_OPEN);
  r.expect_copied_from(0);
  struct stat st {};
  ASSERT_EQ(stat(r.s.paths[1].c_str(), &st), 0);
  const off_t store_end = off_t(PROPR_PREFIX_BYTES) + r.s.layout.rtnst +
                          off_t(r.s.h->numpage) * PROPR_PAGE_SIZE;
  EXPECT_GE(st.st_size, store_end);
}

TEST(LocResync, TooSmallDestinationIsNotWritten) {
  Resync r(2);
  r.open();
  r.s.h->numpage = PROPR_FILE_MIN_PAGES;  // needs two more pages than the location has
  const Page before = r.s.read(1, 0);
  EXPECT_EQ(proprio_copy(r.s.h, 1, 0), PROPR_ERR_STORAGE);
  EXPECT_EQ(r.s.read(1, 0), before);
  EXPECT_EQ(r.s.read(1, 1), Page(PROPR_PAGE_SIZE, 0));
}

TEST(LocResync, DestinationWriteFailureLeavesItUnformatted) {
  Resync r(2);
  r.open();
  krg_fault_add("WriteFile", 3, KRG_FAULT_FAIL, 0, r.s.paths[1].c_str());
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.state(1), PROPR_LOC_FAILED);
  EXPECT_EQ(r.s.state(0), PROPR_LOC_OPEN);
  EXPECT_EQ(r.s.read(1, 0), Page(PROPR_PAGE_SIZE, 0));
}

TEST(LocResync, LostSourceIsReplacedByNextOpenLocation) {
  Resync r(3);
  r.open();
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, r.s.paths[0].c_str());
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.state(0), PROPR_LOC_FAILED);
  EXPECT_EQ(r.s.state(2), PROPR_LOC_OPEN);
  r.expect_copied_from(1);

  Resync lone(2);
  lone.open();
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, lone.s.paths[0].c_str());
  EXPECT_EQ(propriosync(lone.s.h), PROPR_ERR_STORAGE);
  EXPECT_EQ(lone.s.read(1, 0), Page(PROPR_PAGE_SIZE, 0));
}

// A page in use whose copy on the source names another block is not copied:
// the source leaves service and the next open location is copied instead.
// A free page holds whatever it holds and is copied as it is.  The source's
// boot block, read last, is checked the same way: one naming another store
// (damaged after the open) is not copied either.
TEST(LocResync, SourceWhosePageInUseIsMisplacedIsReplaced) {
  for (bool page_in_use : {false, true}) {
    SCOPED_TRACE(page_in_use ? "page in use" : "free page");
    Resync r(3);
    const u32 at = page_in_use ? r.end() - 1 : r.first_data() + 1;
    r.s.write(0, at, r.s.page(at + 1, PROPR_BLK_DATA, 0x99));
    r.open();
    ASSERT_EQ(propriosync(r.s.h), 0u);
    EXPECT_EQ(r.s.state(2), PROPR_LOC_OPEN);
    EXPECT_EQ(r.s.state(0), page_in_use ? PROPR_LOC_FAILED : PROPR_LOC_OPEN);
    r.expect_copied_from(page_in_use ? 1 : 0);
    EXPECT_EQ(r.s.read(2, at), r.s.read(page_in_use ? 1 : 0, at));
  }
  SCOPED_TRACE("boot block");
  Resync r(3);
  r.open();
  Page boot = r.s.read(0, 0);
  boot[16] ^= 1;  // the header's store id
  proprut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
  r.s.write(0, 0, boot);
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.state(0), PROPR_LOC_FAILED);
  EXPECT_EQ(r.s.state(2), PROPR_LOC_OPEN);
  r.expect_copied_from(1);
  EXPECT_EQ(r.s.read(2, 0)[16], r.s.read(1, 0)[16]);
}

// With no sound copy of the bitmap anywhere its bits may mark free pages in
// use: they do not say which pages must pass the header check, and a free
// page marked in use (here one never written) fails no source.
TEST(LocResync, BitmapWithNoSoundCopyFailsNoSource) {
  Resync r(3);
  const u32 marked = 10;  // data page 10: never written, all zero
  for (u32 i = 0; i < 2; ++i) {
    Page fcl = r.s.read(i, 3);
    fcl[PROPR_HDR_SIZE + (marked - 1) / 8] |= u8(1u << ((marked - 1) % 8));  // checksum left stale
    r.s.write(i, 3, fcl);
  }
  r.open();
  ASSERT_EQ(propriosync(r.s.h), 0u);
  EXPECT_EQ(r.s.h->proprhandle_fcl[0]->propr_fcl_unverified, 1u);
  EXPECT_EQ(r.s.state(0), PROPR_LOC_OPEN);
  EXPECT_EQ(r.s.state(2), PROPR_LOC_OPEN);
  r.expect_copied_from(0);
}

// The copy dies at its k-th write to the destination (the zeroed boot
// block, the chunks, the store's last page, the boot block: chunks + 3
// writes); the store opened afterwards has the destination either still
// stale or completely current.
// The stale location differs only by its log sequence number, which an
// early chunk overwrites: only a destroyed boot block keeps it stale.  The
// reopen has the cluster's group data, which show both locations at 1/2.
TEST(LocResync, CrashDuringCopyLeavesBeforeOrAfter) {
  const u32 pages = Resync(2).end() - 1;  // pages 1 .. end-1
  const u32 chunks = pages / PROPR_COPY_CHUNK_PAGES + (pages % PROPR_COPY_CHUNK_PAGES ? 1 : 0);
  for (u32 k : {1u, 2u, chunks, chunks + 1, chunks + 2, chunks + 40}) {
    Resync r(2, true);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      r.open();
      krg_fault_reset();  // the parent's writes to the destination must not count
      krg_fault_add("WriteFile", k, KRG_FAULT_CRASH, 0, r.s.paths[1].c_str());
      _exit(proprio_copy(r.s.h, 1, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), k <= chunks + 3 ? KRG_FAULT_EXIT_CRASH : 0) << "write " << k;
    krg_fault_reset();
    proathcscctx cache{};
    for (u32 w = 2; w < 10; w += 2) cache.grp_data[w] = 1, cache.grp_data[w + 1] = 2;
    r.s.h->proprhandle_cachectx = &cache;
    ASSERT_EQ(r.s.open(), 0u) << "write " << k;
    EXPECT_EQ(r.s.state(0), PROPR_LOC_OPEN);
    if (r.s.state(1) == PROPR_LOC_OPEN)
      r.expect_copied_from(0);
    else
      EXPECT_EQ(r.s.state(1), PROPR_LOC_STALE) << "write " << k;
    r.s.h->proprhandle_cachectx = nullptr;
  }
}

}  // namespace
