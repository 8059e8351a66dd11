// Store creation: the layout a fresh store has on disk, clearing an older
// 9.2 store, and a setup that fails at any step leaving nothing behind.
#include "support/registry_fixture.h"
#include "format92/format92.h"

namespace krgtest {
namespace {

// The 9.2 location with the signature of a 9.2 store at byte 0xA01000.
std::string make_v92_location(const std::string &root) {
  // The fixture's root directory holds the file, so a test must have built its RegStore before
  // calling this helper with store.root.
  const std::string path = root + "/v92.dat";
  // The file ends two pages past the start of the 9.2 area, so the signature page written below
  // lies wholly inside it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  (void)!ftruncate(fd, PROPR9_AREA_BASE + 2 * PROPR_PAGE_SIZE);
  // Filling the page with 0x5A before the signature goes in makes its bytes past the signature
  // non-zero. A clear that wiped just the signature would then still be caught by the all-zero
  // check.
  Page sig(PROPR_PAGE_SIZE, 0x5A);
  std::memcpy(sig.data(), PROPR9_SIGNATURE, sizeof PROPR9_SIGNATURE);
  (void)!pwrite(fd, sig.data(), sig.size(), PROPR9_AREA_BASE);
  ::close(fd);
  // Without this entry, setup takes the path of a host with no 9.2 store, as
  // SucceedsWithout92Configuration does.
  krghost::set_config_text(krghost::kV92ConfigKey, krghost::kV92LocValue, path);
  return path;
}

// Reads back the very page that make_v92_location wrote, so a test can compare its bytes before
// and after a setup.
Page v92_boot(const std::string &path) {
  Page p(PROPR_PAGE_SIZE);
  const int fd = ::open(path.c_str(), O_RDONLY);
  (void)!pread(fd, p.data(), p.size(), PROPR9_AREA_BASE);
  ::close(fd);
  return p;
}

// Copying the header out, instead of casting the page pointer, gives the caller a value that
// outlives the page. That matters for calls such as header(store.page(...)), where the page is a
// temporary.
propr_hdr header(const Page &p) {
  propr_hdr h{};
  std::memcpy(&h, p.data(), sizeof h);
  return h;
}

TEST(StoreCreation, FreshStoreLayoutOnEveryLocation) {
  RegStore store(2);
  // A distinctive id, handed to setup by pointer and later looked for in both the boot block's
  // header and its body.
  u32 id = 77;
  ASSERT_EQ(store.setup(prkrg_upgrade_level, &id), 0u);
  ASSERT_EQ(store.terminate(), 0u);
  // 65536 location pages: three bitmaps, and their six pages off the data.
  propr_layout lay{};
  // The offsets in the layout are in bytes, so the checks below divide them by 4096 to get page
  // numbers.
  proprut_layout(3, &lay);
  for (u32 slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    const Page boot = store.page(slot, 0);
    EXPECT_TRUE(
        proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(boot.data()), PROPR_BLK_METADATA));
    // Block numbers run 25 ahead of page numbers here: page 0 is block 25, the superblock copies
    // on pages 1 and 2 are 26 and 27, and the first bitmap on page 3 is 28.
    EXPECT_EQ(header(boot).propr_hdr_blocknum, 25u);
    EXPECT_EQ(header(boot).propr_hdr_krgid, 77u);
    struct Field {
      u32 off, value;
    };
    const Field fields[] = {
        {PROPR_BB_KRGID, 77},          {PROPR_BB_NUM_FCL, 3},       {PROPR_BB_LSST, lay.lsst},
        {PROPR_BB_ODBST, lay.odbst},   {PROPR_BB_GDBST, lay.gdbst}, {PROPR_BB_RTNST, lay.rtnst},
        {PROPR_BB_NUMPAGE, 65536 - 6}, {PROPR_BB_FMT_WORD, 2},      {PROPR_BB_UPGRADE_STATE, 16}};
    // Boot block fields are stored big-endian, so they are decoded with be32 rather than read in
    // the host's byte order. The offset is streamed to tell which field of the table failed.
    for (const Field &f : fields) EXPECT_EQ(RegStore::be32(boot, f.off), f.value) << f.off;
    // 40960 is page 10. Page 0 is the boot block, 1 and 2 the superblock copies, 3 to 8 the three
    // bitmaps in two copies, and page 9 is the one that PROPR_SB_NDK_ADDR names below.
    EXPECT_EQ(lay.lsst, 40960u);
    // In pages this is 10 + 1024 + 2 = 1036, the page read further down as the root key's block.
    EXPECT_EQ(lay.rtnst, 40960u + 1024u * 4096u + 2u * 4096u);
    const u8 fmt[4] = {2, 0, 3, 0};
    EXPECT_EQ(std::memcmp(&boot[PROPR_BB_FMT_BYTES], fmt, 4), 0);
    EXPECT_EQ(boot[PROPR_BB_LOG_ACTIVE], 0);
    // The first keys' commit flipped the superblock once.
    EXPECT_EQ(boot[PROPR_BB_SUPER_SEL], 1);

    for (u32 copy = 0; copy < 2; ++copy) {
      const Page sb = store.page(slot, 1 + copy);
      EXPECT_EQ(header(sb).propr_hdr_blocknum, 26u + copy);
      EXPECT_EQ(header(sb).propr_hdr_block_type, u32(PROPR_BLK_METADATA));
    }
    // The selector in the boot block is 1, so the current superblock is on page 1 + 1 = 2.
    const Page current = store.page(slot, 2);
    EXPECT_EQ(RegStore::be32(current, PROPR_SB_NDK_ADDR), (3u + 2u * 3u) * 4096u);
    EXPECT_EQ(RegStore::be32(current, PROPR_SB_NUM_NDK), 1u);
    EXPECT_EQ(RegStore::be32(current, PROPR_SB_FCL_SEL), 1u);  // bitmap 0: copy 1 is current
    EXPECT_EQ(RegStore::be32(current, PROPR_SB_FCL_SEL + 4), 0u);
    EXPECT_EQ(RegStore::be32(current, PROPR_SB_FCL_SEL + 8), 0u);

    for (u32 k = 0; k < 3; ++k) {
      for (u32 s = 0; s < 2; ++s) {
        // Both copies of a bitmap sit side by side: bitmap k has its copies on pages 3 + 2k and 4
        // + 2k, so bitmap 2 uses pages 7 and 8.
        const Page bm = store.page(slot, 3 + 2 * k + s);
        EXPECT_EQ(header(bm).propr_hdr_blocknum, 28u + 2 * k + s);
        EXPECT_TRUE(proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(bm.data()),
                                         PROPR_BLK_METADATA));
        // The first keys' commit marked its pages in copy 1 of bitmap 0 and made that copy
        // current. Copy 0 keeps the empty state from before the commit.
        const bool holds_first_keys = k == 0 && s == 1;
        // The header is left out because it is filled in even when the bitmap marks no page.
        const bool empty =
            std::all_of(bm.begin() + PROPR_HDR_SIZE, bm.end(), [](u8 b) { return b == 0; });
        EXPECT_EQ(empty, !holds_first_keys) << k << "/" << s;
      }
    }
    EXPECT_EQ(header(store.page(slot, lay.lsst / 4096)).propr_hdr_block_type,
              u32(PROPR_BLK_METADATA));
    EXPECT_EQ(header(store.page(slot, lay.odbst / 4096)).propr_hdr_block_type, u32(PROPR_BLK_DB));
    EXPECT_EQ(header(store.page(slot, lay.gdbst / 4096)).propr_hdr_block_type, u32(PROPR_BLK_DB));
    const Page root = store.page(slot, lay.rtnst / 4096);
    EXPECT_TRUE(
        proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(root.data()), PROPR_BLK_TNODE));
  }
  // Opening the store again shows that the pages checked above also work as a store, with its
  // three first keys readable.
  ASSERT_EQ(store.init(prkrg_upgrade_level), 0u);
  EXPECT_EQ(store.tree(),
            "DATABASE type=0 size=0 value= sec=63/3/1 root:dba\n"
            "QMS type=0 size=0 value= sec=63/3/1 root:dba\n"
            "SYSTEM type=0 size=0 value= sec=63/3/1 root:dba\n");
}

TEST(StoreCreation, ClearsTheBootBlockOfAConfigured92Store) {
  RegStore store(1);
  const std::string v92 = make_v92_location(store.root);
  ASSERT_EQ(store.setup(), 0u);
  // The whole page has to be zero, the filler as well as the signature.
  const Page after = v92_boot(v92);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](u8 b) { return b == 0; }));
}

TEST(StoreCreation, LeavesA92StoreAloneForTheNodeLocalRegistry) {
  RegStore store(0);
  const std::string v92 = make_v92_location(store.root);
  const Page before = v92_boot(v92);
  // The node-local store's one location.
  store.add_location(0);
  // Both entries and the context's kind and host name have to be in place before setup, which is
  // what reads them.
  krghost::set_config_text("SOFTWARE\\Zentar\\hrg", "hrgconfig_loc", store.paths[0]);
  krghost::set_config_text("SOFTWARE\\Zentar\\hrg", "qms_home", store.root);
  store.caller.ctx.krgctx_kind = PROPR_KIND_HRG;
  store.caller.ctx.krgctx_hostname = "node1";
  ASSERT_EQ(store.setup(), 0u);
  // The 9.2 location is configured here too, so the unchanged page is due to the kind of registry
  // and not to a missing entry.
  EXPECT_EQ(v92_boot(v92), before);
}

TEST(StoreCreation, SucceedsWithout92Configuration) {
  RegStore store(1);
  // Reading the trace also empties it, so the search below sees just what setup wrote.
  RegStore::trace();
  ASSERT_EQ(store.setup(), 0u);
  EXPECT_NE(RegStore::trace().find("iniconfig:No 92 configuration"), std::string::npos);
}

TEST(StoreCreation, AFailed92ClearFailsTheSetup) {
  RegStore store(1);
  const std::string v92 = make_v92_location(store.root);
  // The path limits the fault to the first write to the 9.2 file; writes to the store's own
  // location go through.
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, 0, v92.c_str());
  EXPECT_EQ(store.setup(), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(store.ctx, nullptr);
  EXPECT_EQ(RegStore::alerts(), "");
  EXPECT_EQ(store.leaked(), 0u);
}

TEST(StoreCreation, SizesFromTheSmallerLocation) {
  RegStore store(0);
  store.add_location(0, kLocBytes);
  // Slot 1 is 40000 pages larger, yet its boot block must give the count of the smaller slot 0:
  // 65536 pages less 6 for the bitmaps.
  store.add_location(1, kLocBytes + 40000ull * PROPR_PAGE_SIZE);
  ASSERT_EQ(store.setup(), 0u);
  EXPECT_EQ(RegStore::be32(store.page(1, 0), PROPR_BB_NUMPAGE), 65536u - 6);
}

// Every write of a setup failing in turn: each failure fails the setup, with
// no context handed out, no "formatted" alert and nothing left allocated.
TEST(StoreCreation, AFailedWriteAtAnyStepFailsTheSetup) {
  // A run without faults counts the writes, which gives the loop its upper bound without a fixed
  // number to maintain.
  u32 writes = 0;
  {
    RegStore probe(1);
    ASSERT_EQ(probe.setup(), 0u);
    writes = krg_fault_count("WriteFile");
  }
  // Guards against a count of zero or nearly so, with which the loop would pass while testing next
  // to nothing.
  ASSERT_GT(writes, 10u);
  for (u32 n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    RegStore store(1);
    // With no path given, n counts the writes to all files together.
    krg_fault_add("WriteFile", n, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_NE(store.setup(), 0u);
    EXPECT_EQ(store.ctx, nullptr);
    EXPECT_EQ(RegStore::alerts().find("1001|"), std::string::npos);
    EXPECT_EQ(store.leaked(), 0u);
  }
}

// The same for every allocation and every lock of a setup and of an open.
TEST(StoreCreation, AFailedAllocationOrLockAtAnyStepLeavesNoLeak) {
  // The nth `call` of the setup (or of an open of a set-up store) fails, for
  // n = 1, 2, ... until the step gets through.
  const auto sweep = [](const char *call, bool open) {
    // The loop needs no bound: if a step makes five such calls, n = 6 hits none of them, the step
    // succeeds and the break is reached.
    for (u32 n = 1;; ++n) {
      SCOPED_TRACE(std::string(open ? "open, " : "") + call + " #" + std::to_string(n));
      RegStore store(2);
      if (open) {
        // A failed ASSERT in here returns from the lambda alone, so the sweeps after it still run.
        ASSERT_EQ(store.setup(), 0u);
        ASSERT_EQ(store.terminate(), 0u);
        // Restarts the call counts, so that n = 1 means the first call of the open and not one
        // made by the setup before it.
        krg_fault_reset();
      }
      krg_fault_add(call, n, KRG_FAULT_FAIL, 0, nullptr);
      if ((open ? store.init() : store.setup()) != 0) {
        EXPECT_EQ(store.ctx, nullptr);
        EXPECT_EQ(store.leaked(), 0u);
        continue;
      }
      // The run that gets through has to give everything back as well, once its context is ended.
      ASSERT_EQ(store.terminate(), 0u);
      EXPECT_EQ(store.leaked(), 0u);
      break;
    }
  };
  for (const char *call : {"lmmcalloc", "SltsPrInit", "sltsmxi"}) {
    sweep(call, false);
    sweep(call, true);
  }
}

TEST(StoreCreation, NullPlaceIsRefused) {
  RegStore store(1);
  // The first argument is where the new context would be stored, so with none the call must be
  // refused up front.
  EXPECT_EQ(prop_setup(nullptr, store.caller.sctx, &store.sclsctx, &store.sec, store.caller.mem,
                       store.kctx(), 0, nullptr),
            u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(prop_init(nullptr, store.caller.mem, store.caller.sctx, &store.sclsctx, 0, store.kctx(),
                      nullptr),
            u32(PROPR_ERR_NULL_ARG));
}

}  // namespace
}  // namespace krgtest
