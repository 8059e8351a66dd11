// The 10.x storage layer and device ids: configuration, sizes, the block
// probe, the backup level's offsets and the rules on location names.
#include <algorithm>
#include <cstring>

#include "format10/v10_fixture.h"
#include "support/trace_capture.h"

namespace {

using krgtest::V10Page;
using krgtest::V10Test;

using V10Storage = V10Test;

TEST_F(V10Storage, PartitionOfOnlyTheFixedAreaIsUnavailable) {
  ASSERT_EQ(krg_device_create("\\\\.\\v10small", PROPR10_LOC_OVERHEAD, 512), 0);
  configure("\\\\.\\v10small");
  propr10handle *b = bare();
  EXPECT_EQ(spropr10utopen(b), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(b->propr10handle_native_state[0], u32{PROPR_LOC_UNAVAILABLE});
  EXPECT_EQ(b->propr10handle_native[0], nullptr);
  EXPECT_EQ(b->propr10handle_native_state[1], u32{PROPR_LOC_UNSET});
}

// A partition counts its length less the prefix and the fixed area
// (0x33000 bytes) in pages, needs 20000 of them, and counts no more than
// 32-bit offsets reach.
TEST_F(V10Storage, PartitionSizeRule) {
  struct Case {
    const char *name;
    u64 bytes;
    u32 pages;  // 0: unavailable
  } cases[] = {
      {"\\\\.\\v10p30000", PROPR10_LOC_OVERHEAD + 30000ull * PROPR_PAGE_SIZE + 4095, 30000},
      {"\\\\.\\v10p20000", PROPR10_LOC_OVERHEAD + 20000ull * PROPR_PAGE_SIZE, 20000},
      {"\\\\.\\v10p19999", PROPR10_LOC_OVERHEAD + 20000ull * PROPR_PAGE_SIZE - 1, 0},
      {"\\\\.\\v10p6g", 6ull << 30, PROPR10_MAX_LOC_PAGES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(krg_device_create(c.name, c.bytes, 512), 0);
    configure(c.name);
    propr10handle *b = bare();
    EXPECT_EQ(spropr10utopen(b), c.pages != 0 ? 0u : u32{PROPR_ERR_STORAGE});
    EXPECT_EQ(b->propr10handle_native_state[0],
              c.pages != 0 ? u32{PROPR_LOC_OPEN} : u32{PROPR_LOC_UNAVAILABLE});
    if (c.pages != 0) {
      EXPECT_EQ(b->propr10handle_native_numpage[0], c.pages);
    }
    spropr10utclose(b);
  }
}

// On a partition of 6 GiB every data page lies below 4 GiB with the prefix:
// page 1048452 (at 2^32 in a store of the whole partition) and the last one
// are written where they belong, and the boot block stays the store's.
TEST_F(V10Storage, APartitionOfSixGigabytesKeepsEveryOffsetIn32Bits) {
  const char *dev = "\\\\.\\v10six";
  ASSERT_EQ(krg_device_create(dev, 6ull << 30, 512), 0);
  configure(dev);
  ASSERT_EQ(propr10_format(caller->mem, caller->sctx, &caller->ctx, 7), 0u);
  ASSERT_EQ(open(), 0u);
  const u32 numpage = h()->propr10handle_numpage, nf = h()->propr10handle_num_fcl;
  EXPECT_EQ(nf, 33u);
  EXPECT_EQ(numpage, PROPR10_MAX_LOC_PAGES - 2 * nf);
  const u64 end = u64{h()->propr10handle_rtnst} + u64{numpage} * PROPR_PAGE_SIZE;
  EXPECT_LE(end + PROPR_PREFIX_BYTES, 0x100000000ull);
  V10Page boot(PROPR_PAGE_SIZE), back(PROPR_PAGE_SIZE);
  ASSERT_EQ(propr10ior(h(), boot.data(), PROPR_PAGE_SIZE, 0), 0u);
  for (const u32 p : {1048452u, numpage - 1}) {
    SCOPED_TRACE(p);
    const u32 off = u32(h()->propr10handle_rtnst + u64{p} * PROPR_PAGE_SIZE);
    V10Page page(PROPR_PAGE_SIZE, 0);
    propr_hdr hdr;
    propr10ut_init_hdr(h(), &hdr, off / PROPR_PAGE_SIZE, PROPR_BLK_KCE);
    std::memcpy(page.data(), &hdr, sizeof hdr);
    ASSERT_EQ(propr10iow(h(), page.data(), PROPR_PAGE_SIZE, off), 0u);
    ASSERT_EQ(propr10ior(h(), back.data(), PROPR_PAGE_SIZE, 0), 0u);
    EXPECT_EQ(back, boot);
  }
  close();
  EXPECT_EQ(open(), 0u);
}

// The mirror configured under the primary's name is not opened twice: it is
// unavailable, without a trace, and the store opens on the primary alone.
TEST_F(V10Storage, AMirrorNamedAsThePrimaryIsUnavailable) {
  configure(p0, p0);
  propr10handle *b = bare();
  const std::string trace = krgtest::traced([&] { EXPECT_EQ(spropr10utopen(b), 0u); });
  EXPECT_EQ(b->propr10handle_native_state[0], u32{PROPR_LOC_OPEN});
  EXPECT_EQ(b->propr10handle_native_state[1], u32{PROPR_LOC_UNAVAILABLE});
  EXPECT_EQ(b->propr10handle_native[1], nullptr);
  for (const char *mirror_line : {"10utopen:13", "10utopen:15", "10utopen:16", "10utopen:21"})
    EXPECT_EQ(trace.find(mirror_line), std::string::npos) << trace;
  spropr10utclose(b);
  ASSERT_EQ(propr10_format(caller->mem, caller->sctx, &caller->ctx, 7), 0u);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(h()->propr10handle_native_state[1], u32{PROPR_LOC_UNAVAILABLE});
  EXPECT_EQ(h()->propr10handle_my_votes[0], 2u);
}

TEST_F(V10Storage, LocalOnlyMissingOrTooLongRefusesTheOpen) {
  struct Case {
    const char *what;
    const char *value;  // NULL: missing
    u32 rc;
  } cases[] = {{"missing", nullptr, PROPR_ERR_NOT_CONFIGURED},
               {"six characters", "truely", PROPR_ERR_NOT_CONFIGURED},
               {"TRUE", "TRUE", PROPR_SUCCESS}};
  for (const Case &c : cases) {
    configure(p0, p1);
    HKEY k{};
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, krghost::kConfigKey, 0, KEY_SET_VALUE, &k), 0);
    RegDeleteValueA(k, krghost::kLocalOnlyValue);
    RegCloseKey(k);
    if (c.value != nullptr)
      krghost::set_config_text(krghost::kConfigKey, krghost::kLocalOnlyValue, c.value);
    propr10handle *b = bare();
    EXPECT_EQ(spropr10utopen(b), c.rc) << c.what;
    if (c.rc == PROPR_SUCCESS) {
      EXPECT_EQ(b->propr10handle_islocal_only, 1u);
    }
    spropr10utclose(b);
  }
}

TEST_F(V10Storage, BlockProbeStepsBy512Bytes) {
  configure(p0);
  propr10handle *b = bare();
  HANDLE os = CreateFileA(p0.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  ASSERT_NE(os, INVALID_HANDLE_VALUE);
  u32 bytes = 0;
  krg_fault_add("ReadFile", 1, KRG_FAULT_FAIL, 0, nullptr);
  krg_fault_add("ReadFile", 2, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(spropr10utosmbsz(b, &bytes, &os), 0u);
  EXPECT_EQ(bytes, 1536u);  // not a power of two: the third size tried
  krg_fault_reset();
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(spropr10utosmbsz(b, &bytes, &os), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(krg_fault_count("ReadFile"), 16u);  // 512 to 8192
  krg_fault_reset();
  CloseHandle(os);
}

TEST_F(V10Storage, BackupLevelReadsAndWritesAtTheLogicalOffset) {
  const std::string file = root_ + "/backup.img";
  ASSERT_TRUE(krghost::make_location_file(file, 1 << 20, true));
  propr10handle *b = bare(prkrg_backup_level);
  HANDLE os = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  V10Page page(PROPR_PAGE_SIZE, 0x3C);
  ASSERT_EQ(spropr10utwrite(b, page.data(), PROPR_PAGE_SIZE, 8192, &os), 0u);
  V10Page back(PROPR_PAGE_SIZE, 0);
  ASSERT_EQ(spropr10utread(b, back.data(), PROPR_PAGE_SIZE, 8192, &os), 0u);
  EXPECT_EQ(back, page);
  CloseHandle(os);
  // On the file itself: at byte 8192, not 8192 + 102400.
  const int fd = ::open(file.c_str(), O_RDONLY);
  u8 byte = 0;
  (void)!pread(fd, &byte, 1, 8192);
  ::close(fd);
  EXPECT_EQ(byte, 0x3C);
}

// The transfer is the storage layer's under the 10.x texts: a read that
// fails leaves zeros, and a transfer that would end past 4 GiB of the
// device is refused before the position is set, as a position not set;
// the 10.x engine writes no wrap or short-transfer lines of its own.
TEST_F(V10Storage, FailedTransfersLeaveZerosAndNothingWrapsPast4GiB) {
  const std::string file = root_ + "/small.krg";
  ASSERT_TRUE(krghost::make_location_file(file, 1 << 20, true));
  propr10handle *b = bare();
  HANDLE os = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  ASSERT_NE(os, INVALID_HANDLE_VALUE);
  V10Page buf(PROPR_PAGE_SIZE, 0xAA);
  const V10Page zeros(PROPR_PAGE_SIZE, 0);
  std::string trace = krgtest::traced([&] {
    EXPECT_EQ(spropr10utread(b, buf.data(), PROPR_PAGE_SIZE, 1 << 20, &os), u32{PROPR_ERR_STORAGE});
  });
  EXPECT_EQ(buf, zeros);  // past the end of the file: nothing read
  EXPECT_NE(trace.find("10utread:4: Problem reading the buffer phy offset  1150976 and oserror 38"),
            std::string::npos)
      << trace;
  std::fill(buf.begin(), buf.end(), 0xAA);
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(spropr10utread(b, buf.data(), PROPR_PAGE_SIZE, 0, &os), u32{PROPR_ERR_STORAGE});
  krg_fault_reset();
  EXPECT_EQ(buf, zeros);

  // Logical 0xFFFFF000 plus the prefix wraps to 0x18000, inside the prefix.
  const u32 past = 0xFFFFF000u;
  std::fill(buf.begin(), buf.end(), 0x5C);
  trace = krgtest::traced([&] {
    EXPECT_EQ(spropr10utwrite(b, buf.data(), PROPR_PAGE_SIZE, past, &os), u32{PROPR_ERR_STORAGE});
    EXPECT_EQ(spropr10utread(b, buf.data(), PROPR_PAGE_SIZE, past, &os), u32{PROPR_ERR_STORAGE});
  });
  EXPECT_EQ(krg_fault_count("SetFilePointer"), 0u);
  EXPECT_EQ(buf, zeros);
  EXPECT_NE(trace.find("10utwrite:3:Problem setting file pointer"), std::string::npos) << trace;
  EXPECT_NE(trace.find("10utread:3:Problem setting file pointer"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(":5:"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(":6:"), std::string::npos) << trace;
  CloseHandle(os);
  const int fd = ::open(file.c_str(), O_RDONLY);
  u8 byte = 0xFF;
  (void)!pread(fd, &byte, 1, 0x18000);
  ::close(fd);
  EXPECT_EQ(byte, 0);
}

TEST_F(V10Storage, NamesLongerThanTheirSlotAreRefused) {
  const std::string long_name = root_ + "/" + std::string(300, 'n');
  configure(p0);
  krghost::set_config_text(krghost::kConfigKey, PROPR10_CONF_MIRROR, long_name);
  propr10handle *b = bare();
  EXPECT_EQ(spropr10utopen(b), u32{PROPR_ERR_NOT_CONFIGURED});
  EXPECT_EQ(b->propr10handle_native[0], nullptr);
  spropr10utclose(b);
}

TEST_F(V10Storage, ConfigurationRewriteRefusesBadRequestsBeforeAnyChange) {
  configure(p0, p1);
  propr10handle *b = bare();
  std::strcpy(b->propr10handle_filename[0], p0.c_str());
  std::strcpy(b->propr10handle_filename[1], p1.c_str());
  EXPECT_EQ(spropr10utdvrp(b, 2, "/x"), u32{PROPR_ERR_BAD_ARG});
  EXPECT_EQ(spropr10utdvrp(b, 1, std::string(261, 'x').c_str()), u32{PROPR_ERR_NOT_CONFIGURED});
  EXPECT_STREQ(b->propr10handle_filename[0], p0.c_str());
  EXPECT_STREQ(b->propr10handle_filename[1], p1.c_str());
  EXPECT_EQ(krghost::location(1), p1);
  // An empty primary: the mirror becomes the primary and its value goes.
  EXPECT_EQ(spropr10utdvrp(b, 0, ""), 0u);
  EXPECT_STREQ(b->propr10handle_filename[0], p1.c_str());
  EXPECT_EQ(krghost::location(0), p1);
  EXPECT_EQ(krghost::location(1), "");
}

TEST(V10DeviceIds, EitherEqualIdIsTheSameConfiguration) {
  struct Case {
    u32 a[2], b[2];
    u32 rc;
  } cases[] = {{{5, 6}, {5, 9}, 0}, {{5, 6}, {7, 6}, 0}, {{5, 6}, {7, 8}, PROPR_ERR_DEVICE_MISMATCH}};
  for (const Case &c : cases) EXPECT_EQ(propr10dev_compare(c.a, c.b), c.rc);
  const u32 ids[2] = {1, 2};
  EXPECT_EQ(propr10dev_compare(nullptr, ids), u32{PROPR_ERR_NULL_ARG});
  EXPECT_EQ(propr10dev_compare(ids, nullptr), u32{PROPR_ERR_NULL_ARG});
}

TEST(V10DeviceIds, HistoryWithoutEntriesMatchesNothing) {
  const u32 mine[5] = {5, 6}, prev[5] = {5, 6}, next[5] = {};
  u32 match = 1, needrec = 0;
  EXPECT_EQ(dev_chist(0, &match, &needrec, mine, 0, prev, next, 0), u32{PROPR_ERR_STORAGE});
  EXPECT_EQ(match, 0u);
  EXPECT_EQ(dev_chist(0, &match, &needrec, mine, 1, prev, next, 0), 0u);
  EXPECT_EQ(match, 1u);
}

}  // namespace
