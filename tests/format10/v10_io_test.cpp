// Mirrored I/O: a failed side, both sides, slots that were not written, the
// alternating read with its failover, a vote update without an image, and
// the mirror-write thread of the caching mode.
#include <thread>

#include "format10/v10_fixture.h"
#include "support/trace_capture.h"

namespace {

using krgtest::V10Page;
using krgtest::V10Test;
using krgtest::kV10Rtnst;

// Writes and reads one data page through the mirrored I/O calls and checks what a failing, stale
// or damaged side leaves behind. Tests format a store, open it, and then inject a WriteFile fault,
// change the handle or overwrite a page on disk. The result is judged from four places: the return
// code, the slot's state and votes in the handle, the alerts, and the raw pages of both files. An
// alerts() call whose result is dropped clears what came earlier, so it has to come before the
// step under test.
class V10Io : public V10Test {
 protected:
  // A data page of the store as a valid node page image.
  V10Page node_page(u8 fill) const {
    V10Page p(PROPR_PAGE_SIZE, fill);
    propr_hdr hdr;
    propr10ut_init_hdr(h(), &hdr, kV10Rtnst / PROPR_PAGE_SIZE + 1, PROPR_BLK_TNODE);
    std::memcpy(p.data(), &hdr, sizeof hdr);
    // The checksum goes in last, because the header copied before it changes the bytes it covers.
    propr10ut_set_checksum(p.data(), PROPR_PAGE_SIZE);
    return p;
  }
  // A byte offset, as the I/O calls take it; raw() and put_raw() take a page index, hence the
  // divisions by PROPR_PAGE_SIZE.
  static constexpr u32 kAt = kV10Rtnst + PROPR_PAGE_SIZE;
};

TEST_F(V10Io, OneSideFailingLeavesTheSurvivorWithBothVotes) {
  format(true);
  ASSERT_EQ(open(), 0u);
  alerts();
  // The path limits the fault to the mirror; the next test passes nullptr, which fails both sides.
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, p1.c_str());
  const V10Page page = node_page(0x11);
  EXPECT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), 0u);
  EXPECT_EQ(h()->propr10handle_native_state[0], u32{PROPR_LOC_OPEN});
  EXPECT_EQ(h()->propr10handle_native_state[1], u32{PROPR_LOC_FAILED});
  const std::string a = alerts();
  EXPECT_EQ(count_of(a, "1006|"), 1u) << a;
  EXPECT_NE(a.find("1006|" + p1), std::string::npos) << a;
  // The survivor goes from 1/2 to 2/2. With 1/2 it could not be opened alone later: that open is
  // refused with alert 1011.
  EXPECT_EQ(h()->propr10handle_my_votes[0], 2u);
  EXPECT_EQ(h()->propr10handle_total_votes[0], 2u);
  u32 my = 0, total = 0;
  // Votes are read back from the boot page too, since the next open sees the disk and not this
  // handle.
  dev_rvotes(raw(p0, 0).data(), &my, &total);
  EXPECT_EQ(my, 2u);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(raw(p0, kAt / PROPR_PAGE_SIZE), page);
}

TEST_F(V10Io, BothSidesFailingFailsTheWriteWithTwoAlerts) {
  format(true);
  ASSERT_EQ(open(), 0u);
  alerts();
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  const V10Page page = node_page(0x22);
  EXPECT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(h()->propr10handle_native_state[0], u32{PROPR_LOC_FAILED});
  EXPECT_EQ(h()->propr10handle_native_state[1], u32{PROPR_LOC_FAILED});
  EXPECT_EQ(count_of(alerts(), "1006|"), 2u);
}

TEST_F(V10Io, SlotNotWrittenKeepsItsState) {
  format(true);
  ASSERT_EQ(open(), 0u);
  // Set in memory alone, so the write skips a side that would have accepted it. Skipping must not
  // look like a failure: no alert, the state stays stale, and the mirror's file does not receive
  // the page.
  h()->propr10handle_native_state[1] = PROPR_LOC_STALE;
  alerts();
  const V10Page page = node_page(0x33);
  EXPECT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), 0u);
  EXPECT_EQ(h()->propr10handle_native_state[1], u32{PROPR_LOC_STALE});
  EXPECT_EQ(count_of(alerts(), "1006|"), 0u);
  EXPECT_NE(raw(p1, kAt / PROPR_PAGE_SIZE), page);
}

TEST_F(V10Io, ReadsAlternateAndFailOverOnce) {
  format(true);
  ASSERT_EQ(open(), 0u);
  const V10Page page = node_page(0x44);
  ASSERT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), 0u);
  V10Page got(PROPR_PAGE_SIZE);
  std::vector<u32> served;
  // Three reads show the slot changing twice, so with two slots the first and third come from the
  // same side.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(propr10ior(h(), got.data(), PROPR_PAGE_SIZE, kAt), 0u);
    served.push_back(h()->propr10handle_read_device);
  }
  EXPECT_NE(served[0], served[1]);
  EXPECT_NE(served[1], served[2]);
  // A bad header on the slot read next: the other slot answers, the first fails.
  const u32 next = 1 - h()->propr10handle_read_device;
  // A zero page has no enabled byte, so the checksum is not verified; it is the header check that
  // has to reject it.
  put_raw(next == 0 ? p0 : p1, kAt / PROPR_PAGE_SIZE, V10Page(PROPR_PAGE_SIZE, 0));
  alerts();
  ASSERT_EQ(propr10ior(h(), got.data(), PROPR_PAGE_SIZE, kAt), 0u);
  EXPECT_EQ(got, page);
  EXPECT_EQ(h()->propr10handle_native_state[next], u32{PROPR_LOC_FAILED});
  // A failed read costs the slot its place just as a failed write does, and the side that answered
  // takes both votes.
  EXPECT_EQ(h()->propr10handle_my_votes[1 - next], 2u);
  EXPECT_EQ(count_of(alerts(), "1006|"), 1u);
  // With no second slot left, a bad page is a failed read.
  put_raw(next == 0 ? p1 : p0, kAt / PROPR_PAGE_SIZE, V10Page(PROPR_PAGE_SIZE, 0));
  EXPECT_EQ(propr10ior(h(), got.data(), PROPR_PAGE_SIZE, kAt), u32{PROPR_ERR_STORAGE});
}

TEST_F(V10Io, VoteUpdateWithoutABootImageFailsTheSlot) {
  format(true);
  ASSERT_EQ(open(), 0u);
  u8 *image = h()->propr10handle_bootbuf;
  h()->propr10handle_bootbuf = nullptr;
  alerts();
  // Asks for votes 2/2 on slot 0. The votes are part of the boot block, so without its image there
  // is nothing to write and the slot fails.
  EXPECT_EQ(propr10iowv(h(), 2, 2, 0), u32{PROPR_ERR_STORAGE});
  h()->propr10handle_bootbuf = image;
  EXPECT_EQ(h()->propr10handle_native_state[0], u32{PROPR_LOC_FAILED});
  EXPECT_EQ(count_of(alerts(), "1006|" + p0), 1u);
}

// A write first brings each side to 1/2 votes; a side whose vote write fails
// fails the write, traced with the votes it held and its slot.
TEST_F(V10Io, FailedVoteUpdateBeforeAWriteNamesTheSlot) {
  format(true);
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(h()->propr10handle_my_votes[0], 1u);
  // Makes slot 1 appear to hold 2/2 while slot 0 is already at 1/2. Slot 0 then needs no vote
  // write, and the missing image is first met on slot 1.
  h()->propr10handle_my_votes[1] = 2;
  u8 *image = h()->propr10handle_bootbuf;
  h()->propr10handle_bootbuf = nullptr;
  const V10Page page = node_page(0x33);
  const std::string trace = krgtest::traced([&] {
    EXPECT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), u32{PROPR_ERR_STORAGE});
  });
  h()->propr10handle_bootbuf = image;
  EXPECT_NE(trace.find("propr10iow: Failure trying to update vote to 1/2 from 2/2 on disk 1\n"),
            std::string::npos)
      << trace;
  // Votes are settled before data, so the healthy side has not received the page either.
  EXPECT_NE(raw(p0, kAt / PROPR_PAGE_SIZE), page);
}

TEST_F(V10Io, ThreadRunsOnlyInTheCachingMode) {
  format(true);
  ASSERT_EQ(open(prkrg_install_level), 0u);
  EXPECT_EQ(h()->propr10handle_io_thread.running, 0u);
  close();
  ASSERT_EQ(open(prkrg_caching_level), 0u);
  EXPECT_EQ(h()->propr10handle_io_thread.running, 1u);
  close();
}

TEST_F(V10Io, ConcurrentMirrorThreadWritesBothSidesAndStopsCleanly) {
  format(true);
  ASSERT_EQ(open(prkrg_caching_level), 0u);
  ASSERT_EQ(h()->propr10handle_io_thread.running, 1u);
  for (u8 i = 0; i < 40; ++i) {
    const V10Page page = node_page(i);
    // Forty writes go round four pages, so each page is rewritten ten times and ends with a fill
    // from 36 to 39.
    ASSERT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt + (i % 4) * PROPR_PAGE_SIZE), 0u);
  }
  // Compared straight after the loop, without a close, so a write may return only once the mirror
  // thread has finished its half.
  EXPECT_EQ(raw(p0, kAt / PROPR_PAGE_SIZE, 4), raw(p1, kAt / PROPR_PAGE_SIZE, 4));
  // A failing mirror write comes back through the thread's record.
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, p1.c_str());
  const V10Page page = node_page(0x55);
  EXPECT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), 0u);
  EXPECT_EQ(h()->propr10handle_native_state[1], u32{PROPR_LOC_FAILED});
  krg_fault_reset();
  close();
}

TEST_F(V10Io, ConcurrentCachingModeWithOnePrimaryWritesItAlone) {
  format(false);
  ASSERT_EQ(open(prkrg_caching_level), 0u);
  const V10Page page = node_page(0x66);
  EXPECT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, kAt), 0u);
  EXPECT_EQ(raw(p0, kAt / PROPR_PAGE_SIZE), page);
  // A store formatted with one location already holds 2/2, and the write must not bring it down to
  // the 1/2 of a mirrored side.
  EXPECT_EQ(h()->propr10handle_my_votes[0], 2u);
  close();
}

}  // namespace
