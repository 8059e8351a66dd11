// File and raw-partition locations: classification, opening and sizing,
// transfers at device offsets, the block-size probe, candidate checks and
// closing, with every failure mapped to its status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ut_fixture.h"

namespace {

using krgtest::kOverhead;
using krgtest::UtTest;

constexpr u32 kPage = PROPR_PAGE_SIZE;

// The fixture adds two helpers to the shared one: a direct open, for functions that take a HANDLE
// by address, and a classifier that folds status and type into one number. The tests work on the
// handle h_, naming its locations through configure() before utopen where a whole handle is
// opened.
class Storage : public UtTest {
 protected:
  // Opens one configured name on a handle variable, as the checks do.
  HANDLE open(const std::string &name, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    // OPEN_EXISTING makes a missing name come back as INVALID_HANDLE_VALUE instead of creating a
    // file. Sharing for read and write lets file_bytes or a second open look at the location
    // meanwhile. The caller must close the returned handle.
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, attributes,
                       nullptr);
  }
  // Returns the stored type on success and 1000 plus the status on failure, so one table column
  // can hold either outcome. PROPR_ERR_BAD_ARG, for example, shows up as 1008.
  u32 type_of(const std::string &name, u32 flags = PROPR_KIND_KRG, u32 *oserr = nullptr,
              std::string *text = nullptr) {
    // Starting at 77 exposes a call that reports success without storing a type.
    u32 type = 77, err = 0;
    char buf[256];
    // The size goes in as the capacity of buf and comes back as the length of the error text, so
    // it must be set before each call.
    u32 size = sizeof buf;
    const u32 rc = utstoragetypecommon(0, 0, name.c_str(), 0, &type, &err, buf, &size, flags);
    if (oserr != nullptr) *oserr = err;
    if (text != nullptr) *text = std::string(buf, size);
    return rc == PROPR_SUCCESS ? type : 1000 + rc;
  }
};

// The raw-device mark counts wherever it stands in the name, so an ordinary file with the mark in
// its name is still classed as raw. A plus sign counts at the front alone: "a+b" in a path stays a
// file, "+DATA" is refused.
TEST_F(Storage, NameClassification) {
  const std::string file = make_file("loc", kPage);
  const std::string plus_inside = make_file("a+b", kPage);
  const std::string raw_inside = make_file("x\\\\.\\y", kPage);  // the mark after a prefix
  const std::string part = make_partition("d1", kOverhead + 20000ull * kPage);
  struct Case {
    std::string name;
    u32 want;  // a type, or 1000 + status
  } cases[] = {
      {file, PROPR_STORAGE_FILE},
      {plus_inside, PROPR_STORAGE_FILE},
      {part, PROPR_STORAGE_RAW},
      {raw_inside, PROPR_STORAGE_RAW},
      {"+DATA", 1000 + PROPR_ERR_BAD_ARG},  // disk group: never a path
      {root_ + "/missing", 1000 + PROPR_ERR_BAD_ARG},
  };
  for (const Case &c : cases) EXPECT_EQ(type_of(c.name), c.want) << c.name;
  // The loop above has already opened several names, so the count is taken afresh here; an
  // unchanged count afterwards shows that "+DATA" was refused without any CreateFileA call.
  const u32 opens = krg_fault_count("CreateFileA");
  EXPECT_EQ(type_of("+DATA"), 1000u + PROPR_ERR_BAD_ARG);
  EXPECT_EQ(krg_fault_count("CreateFileA"), opens) << "a disk-group name is not opened as a path";

  u32 oserr = 0;
  std::string text;
  EXPECT_EQ(type_of(root_ + "/missing", PROPR_KIND_KRG, &oserr, &text), 1008u);
  EXPECT_EQ(oserr, static_cast<u32>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(text.empty());
  // The reported length leaves out the terminating NUL.
  EXPECT_EQ(text.size(), std::strlen(text.c_str()));
  // The flags must name exactly one kind: none and both are refused alike, although the file
  // itself exists and opens.
  EXPECT_EQ(type_of(file, 0), 1008u);
  EXPECT_EQ(type_of(file, PROPR_KIND_KRG | PROPR_KIND_HRG), 1008u);

  // A capacity of 0 leaves no room for the error text and is refused even for a good file and a
  // valid kind. A null name has its own status, apart from that of a bad argument.
  u32 type = 0, err = 0, size = 0;
  char buf[8];
  EXPECT_EQ(utstoragetypecommon(0, 0, file.c_str(), 0, &type, &err, buf, &size, PROPR_KIND_KRG),
            PROPR_ERR_BAD_ARG);
  EXPECT_EQ(utstoragetypecommon(0, 0, nullptr, 0, &type, &err, buf, &size, PROPR_KIND_KRG),
            PROPR_ERR_NULL_ARG);
}

// utopen tries every configured slot and succeeds if at least one can be used. Failed slots are
// marked and traced one by one, and a failure in the middle does not stop the later slots: slot 4
// is opened after three failures.
TEST_F(Storage, OpenSetsEverySlotState) {
  const std::string small = make_file("small", 10 * kPage);
  const std::string good = make_partition("good", kOverhead + 20000ull * kPage, 4096);
  // With 19999 data pages after the overhead this partition is one page short of the 20000 that
  // the good one has, which fixes the lower limit for partitions from both sides.
  const std::string short_part = make_partition("short", kOverhead + 19999ull * kPage);
  // This partition is smaller than the overhead alone. Its page count must come out as 0; an
  // unsigned subtraction without a check would wrap to a huge count and pass the size limit.
  const std::string tiny_part = make_partition("tiny", kOverhead - kPage);
  configure({small, root_ + "/missing", short_part, tiny_part, good});
  // Taken before the open, so that the comparison after utclose covers each allocation utopen made
  // for its slots.
  const size_t blocks = lmm_live_blocks(caller_.mem);
  ASSERT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_SUCCESS);

  const u32 states[5] = {PROPR_LOC_OPEN, PROPR_LOC_UNAVAILABLE, PROPR_LOC_UNAVAILABLE,
                         PROPR_LOC_UNAVAILABLE, PROPR_LOC_OPEN};
  for (u32 i = 0; i < 5; ++i) {
    EXPECT_EQ(h_->proprhandle_native_state[i], states[i]) << i;
    // A slot holds a native handle exactly when its state is open, so either can be tested before
    // use.
    EXPECT_EQ(h_->proprhandle_native[i] != nullptr, states[i] == PROPR_LOC_OPEN) << i;
  }
  EXPECT_EQ(h_->proprhandle_storage_type[0], static_cast<u32>(PROPR_STORAGE_FILE));
  EXPECT_EQ(h_->proprhandle_storage_type[4], static_cast<u32>(PROPR_STORAGE_RAW));
  EXPECT_EQ(h_->proprhandle_native_numpage[0], 65536u);  // a small file grows as it is used
  EXPECT_EQ(h_->proprhandle_native_numpage[4], 20000u);
  EXPECT_EQ(h_->proprhandle_native_numpage[3], 0u);
  EXPECT_EQ(h_->proprhandle_os_min_block_size, 512u);  // the smaller of 512 (file) and 4096
  // The messages are matched word for word, including the number in front and the location name,
  // so a change of wording in the library needs the same change here.
  const std::string t = traces();
  EXPECT_NE(t.find("utopen:12:Not enough space in the backing store " + short_part),
            std::string::npos);
  EXPECT_NE(t.find("utopen:12:Not enough space in the backing store " + tiny_part),
            std::string::npos);
  EXPECT_NE(t.find("utopen:9:failed to open KRG file/disk " + root_ + "/missing,  oserror=2"),
            std::string::npos);
  // The call as a whole succeeded, yet the global error record still holds an OS error from a
  // failed slot. Callers must go by the return value, not by this record.
  EXPECT_EQ(global_error().u_error_comp_type, static_cast<u32>(U_COMP_OSERR));

  ASSERT_EQ(utclose(h_.get()), PROPR_SUCCESS);
  for (u32 i = 0; i < 5; ++i) {
    EXPECT_EQ(h_->proprhandle_native[i], nullptr);
    // Only slots that were open move to closed, state 4. The others keep the state that tells why
    // they were not in use.
    EXPECT_EQ(h_->proprhandle_native_state[i], states[i] == PROPR_LOC_OPEN ? 4u : states[i]);
  }
  EXPECT_EQ(lmm_live_blocks(caller_.mem), blocks);  // the handle boxes are freed
}

// An empty name means an unused slot, which is not an error while another slot opens. With nothing
// but empty names no slot is usable and the open fails.
TEST_F(Storage, OpenEmptyAndDiskGroupNames) {
  const std::string file = make_file("loc", 10 * kPage);
  configure({file, ""});
  ASSERT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_SUCCESS);
  EXPECT_EQ(h_->proprhandle_native_state[1], static_cast<u32>(PROPR_LOC_UNSET));
  utclose(h_.get());

  // A disk-group name counts as opened here; the location layer serves it.
  configure({"+DATA"});
  ASSERT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_SUCCESS);
  // Unlike utstoragetypecommon, which refuses "+DATA", utopen records the disk-group type and
  // succeeds. The native handle stays null, so code that uses a slot must look at its type first,
  // and utclose has to accept the null handle.
  EXPECT_EQ(h_->proprhandle_storage_type[0], static_cast<u32>(PROPR_STORAGE_DGM));
  EXPECT_EQ(h_->proprhandle_native[0], nullptr);
  EXPECT_EQ(utclose(h_.get()), PROPR_SUCCESS);

  configure({"", ""});
  EXPECT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_ERR_STORAGE);
  EXPECT_NE(traces().find("utopen:Could not open any of the devices"), std::string::npos);
  EXPECT_EQ(utopen(nullptr, PROPR_KIND_KRG), PROPR_ERR_STORAGE);
}

// Outside developer mode a location is unbuffered and write-through: the
// emulated unbuffered handle refuses a transfer that is not sector-aligned.
TEST_F(Storage, OpenAttributesFollowDeveloperMode) {
  struct Case {
    bool with_ctx;
    u32 ctx_developer;
    // Null stands for an unset variable. The rows without a context show that "TRUE" turns
    // developer mode on while "True" does not.
    const char *env;
    bool durable;
  } cases[] = {
      {true, 0, "true", true},  // the registry context decides over the environment
      {true, 1, nullptr, false}, {false, 0, nullptr, true},  // no context: the environment decides
      {false, 0, "TRUE", false}, {false, 0, "True", true},
  };
  const std::string file = make_file("loc", kOverhead + 70000ull * kPage);
  for (const Case &c : cases) {
    // The process environment outlives each round, so a row without a value has to remove what the
    // row before it set.
    if (c.env != nullptr)
      setenv("KRG_DEVELOPER_ENV", c.env, 1);
    else
      unsetenv("KRG_DEVELOPER_ENV");
    caller_.ctx.krgctx_developer = c.ctx_developer;
    // A null context pointer sends utopen to the environment. The developer flag in caller_.ctx is
    // written in each round but has an effect only while the pointer is set.
    h_->proprhandle_krgctx = c.with_ctx ? &caller_.ctx : nullptr;
    configure({file});
    ASSERT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_SUCCESS);
    u8 buf[100];
    const u32 rc =
        utread(h_.get(), buf, sizeof buf, 0, static_cast<HANDLE *>(h_->proprhandle_native[0]));
    // The read status is the only sign of the attributes used. 100 bytes is no multiple of a
    // sector, so an unbuffered handle fails while a buffered one delivers them.
    EXPECT_EQ(rc == PROPR_ERR_STORAGE, c.durable) << c.with_ctx << c.ctx_developer << c.env;
    utclose(h_.get());
  }
}

// The page count is the size less kOverhead, divided by the page size and rounded down: 70000
// pages and 100 bytes give 70000. A file reports at least 65536 pages because it can grow. A
// partition cannot, so it reports what it has, down to 0 and up to PROPR_MAX_LOC_PAGES.
TEST_F(Storage, SizeInPages) {
  struct Case {
    const char *what;
    bool partition;
    u64 bytes;
    u32 pages;
  } cases[] = {
      {"10-page file", false, 10 * kPage, 65536},
      {"file below the default", false, kOverhead + 65535ull * kPage, 65536},
      {"large file", false, kOverhead + 70000ull * kPage + 100, 70000},
      {"short partition", true, kOverhead - 1, 0},
      {"19999-page partition", true, kOverhead + 19999ull * kPage, 19999},
      {"8 GiB partition: only what 32-bit offsets reach", true, 8ull << 30, PROPR_MAX_LOC_PAGES},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string name = "s" + std::to_string(n++);
    const std::string loc = c.partition ? make_partition(name, c.bytes) : make_file(name, c.bytes);
    HANDLE osh = open(loc);
    ASSERT_NE(osh, INVALID_HANDLE_VALUE) << c.what;
    // Starts at 1 so that the expected 0 of the short partition must really be stored.
    u32 pages = 1;
    EXPECT_EQ(utsz(h_.get(), &pages, &osh), PROPR_SUCCESS) << c.what;
    EXPECT_EQ(pages, c.pages) << c.what;
    CloseHandle(osh);
  }
  const std::string file = make_file("f", kOverhead + 70000ull * kPage);
  HANDLE osh = open(file);
  krg_fault_reset();
  // The second argument picks the call that fails, counted from the reset: 1 is the first, 0 means
  // all of them. If the size of a file can't be read, utsz still succeeds and falls back to 65536,
  // here below the true 70000 pages.
  krg_fault_add("GetFileSizeEx", 1, KRG_FAULT_FAIL, 0, nullptr);
  u32 pages = 0;
  EXPECT_EQ(utsz(h_.get(), &pages, &osh), PROPR_SUCCESS);
  EXPECT_EQ(pages, 65536u);
  CloseHandle(osh);
  EXPECT_EQ(utsz(nullptr, &pages, &osh), PROPR_ERR_STORAGE);
  EXPECT_EQ(utsz(h_.get(), &pages, nullptr), PROPR_ERR_STORAGE);
}

// Callers pass offsets that do not include the prefix. At level 0 the prefix is added, so offset
// kPage lands at PROPR_PREFIX_BYTES + kPage; at level 8 it lands at kPage itself. The file is read
// directly as well, because a shift made wrongly in both utwrite and utread would cancel out in
// the round trip.
TEST_F(Storage, TransfersLandAfterThePrefixExceptInBackupLevel) {
  for (u32 level : {0u, 8u}) {
    const std::string file = make_file("b" + std::to_string(level), kOverhead);
    HANDLE osh = open(file);
    h_->proprhandle_bootlevel = level;
    std::vector<u8> page(kPage, static_cast<u8>(0x40 + level));
    ASSERT_EQ(utwrite(h_.get(), page.data(), kPage, kPage, &osh), PROPR_SUCCESS);
    const u64 device = (level == 8 ? 0 : PROPR_PREFIX_BYTES) + kPage;
    EXPECT_EQ(file_bytes(file, device, kPage), page) << level;
    // The byte one page earlier must still be zero, so the write did not start a page too soon.
    EXPECT_EQ(file_bytes(file, device - kPage, 1), std::vector<u8>{0}) << level;
    std::vector<u8> back(kPage);
    ASSERT_EQ(utread(h_.get(), back.data(), kPage, kPage, &osh), PROPR_SUCCESS);
    EXPECT_EQ(back, page);
    CloseHandle(osh);
  }
}

TEST_F(Storage, TransferFailuresAreStorageErrors) {
  struct Case {
    const char *call;
    // With code 0 the call fails outright. With ERROR_HANDLE_EOF it reports success but moves half
    // the bytes, which the functions must notice by comparing counts. A short write is then
    // recorded as a full disk, a short read as end of file.
    int code;
    bool write;
    u32 oserr;  // recorded as component error 101
  } cases[] = {
      {"SetFilePointer", 0, false, 25},
      {"SetFilePointer", 0, true, 25},
      {"ReadFile", 0, false, ERROR_READ_FAULT},
      {"WriteFile", 0, true, ERROR_WRITE_FAULT},
      {"ReadFile", ERROR_HANDLE_EOF, false, ERROR_HANDLE_EOF},  // moves half the bytes
      {"WriteFile", ERROR_HANDLE_EOF, true, ERROR_DISK_FULL},
  };
  const std::string file = make_file("t", kOverhead);
  HANDLE osh = open(file);
  std::vector<u8> data(kPage, 0x5A);
  // The location holds 0x5A and each read buffer starts as 0xEE. Since only zeros pass below, both
  // an untouched buffer and the half page left by a short read are caught.
  ASSERT_EQ(utwrite(h_.get(), data.data(), kPage, 0, &osh), PROPR_SUCCESS);
  for (const Case &c : cases) {
    krg_fault_reset();
    krg_fault_add(c.call, 1, KRG_FAULT_FAIL, c.code, nullptr);
    std::vector<u8> buf(kPage, 0xEE);
    const u32 rc = c.write ? utwrite(h_.get(), data.data(), kPage, 0, &osh)
                           : utread(h_.get(), buf.data(), kPage, 0, &osh);
    EXPECT_EQ(rc, PROPR_ERR_STORAGE) << c.call << c.code;
    EXPECT_EQ(global_error().u_error_comp_type, static_cast<u32>(U_COMP_OSERR));
    EXPECT_EQ(global_error().u_error_comp_error, c.oserr) << c.call << c.code;
    // Nothing the caller had in the buffer survives as if it were read.
    if (!c.write) {
      EXPECT_EQ(buf, std::vector<u8>(kPage, 0)) << c.call << c.code;
    }
  }
  krg_fault_reset();
  // A read that runs past the end of a file moves fewer bytes than asked.
  std::vector<u8> buf(kPage, 0xEE);
  // Adding the prefix gives a start half a page before the end of the file, so the system delivers
  // half of what is asked. No fault is injected here.
  const u32 past = static_cast<u32>(kOverhead - PROPR_PREFIX_BYTES) - kPage / 2;
  EXPECT_EQ(utread(h_.get(), buf.data(), kPage, past, &osh), PROPR_ERR_STORAGE);
  EXPECT_EQ(buf[kPage - 1], 0);
  EXPECT_EQ(utread(nullptr, buf.data(), kPage, 0, &osh), PROPR_ERR_STORAGE);
  EXPECT_EQ(utwrite(h_.get(), buf.data(), kPage, 0, nullptr), PROPR_ERR_STORAGE);
  CloseHandle(osh);
}

// Device offsets go to the system in 32 bits: a transfer ending past 4 GiB
// must be refused before it can wrap onto the prefix or the boot block.
TEST_F(Storage, TransfersEndAtOrBelowFourGiB) {
  const std::string file = make_file("w", kOverhead);
  HANDLE osh = open(file);
  std::vector<u8> page(kPage, 0x33);
  // At level 0 the first row starts one page below 4 GiB and ends exactly on it, which is allowed.
  // At level 8 no prefix is added: 0xFFFFF000 leaves 4096 bytes below the limit and passes, one
  // byte further is refused. The end of the transfer counts, not its start.
  struct Case {
    u32 level;
    u32 off;
    bool ok;
  } cases[] = {
      {0, static_cast<u32>((1ull << 32) - PROPR_PREFIX_BYTES - kPage), true},
      {0, static_cast<u32>((1ull << 32) - PROPR_PREFIX_BYTES), false},  // wraps to offset 0
      {0, 0xFFFFF000u, false},
      {8, 0xFFFFF000u, true},
      {8, 0xFFFFF001u, false},
  };
  for (const Case &c : cases) {
    h_->proprhandle_bootlevel = c.level;
    // Comparing counts shows that the refusal comes before WriteFile is called; an error returned
    // after a wrapped write would be too late.
    const unsigned before = krg_fault_count("WriteFile");
    EXPECT_EQ(utwrite(h_.get(), page.data(), kPage, c.off, &osh),
              c.ok ? PROPR_SUCCESS : PROPR_ERR_STORAGE)
        << c.level << " " << c.off;
    EXPECT_EQ(krg_fault_count("WriteFile") - before, c.ok ? 1u : 0u);
  }
  EXPECT_EQ(file_bytes(file, 0, 1), std::vector<u8>{0});  // the wrap target stays untouched
  CloseHandle(osh);
}

// The block size comes from the device geometry if DeviceIoControl answers, and otherwise from
// trial reads. Both ways must give the same sector size.
TEST_F(Storage, BlockSizeProbe) {
  for (u32 sector : {512u, 4096u}) {
    const std::string part =
        make_partition("p" + std::to_string(sector), kOverhead + 20000ull * kPage, sector);
    for (bool geometry : {true, false}) {
      krg_fault_reset();
      if (!geometry) krg_fault_add("DeviceIoControl", 0, KRG_FAULT_FAIL, 0, nullptr);
      // The trial reads depend on the durable, unbuffered open: such a handle refuses a read
      // smaller than a sector. A buffered one would accept 512 bytes even on a 4096-byte sector
      // and the probe would settle too low.
      HANDLE osh = open(part, FILE_ATTRIBUTE_NORMAL | PROPR_OPEN_DURABLE);
      u32 bytes = 0;
      EXPECT_EQ(utosmbsz(h_.get(), &bytes, &osh), PROPR_SUCCESS);
      EXPECT_EQ(bytes, sector) << geometry;
      CloseHandle(osh);
    }
  }
  // No probe size is read: the location cannot be used.
  krg_fault_reset();
  const std::string part = make_partition("q", kOverhead + 20000ull * kPage);
  krg_fault_add("DeviceIoControl", 0, KRG_FAULT_FAIL, 0, nullptr);
  krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, nullptr);
  HANDLE osh = open(part);
  u32 bytes = 0;
  EXPECT_EQ(utosmbsz(h_.get(), &bytes, &osh), PROPR_ERR_STORAGE);
  // A failed probe still leaves 8192 in the output, which looks like a valid size, so callers have
  // to check the status.
  EXPECT_EQ(bytes, 8192u);
  CloseHandle(osh);
  // Both faults are still active, so the only configured location fails its probe and utopen has
  // nothing left to use.
  configure({part});
  EXPECT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_ERR_STORAGE);
  EXPECT_NE(traces().find("utopen:10.1: Failied to retrieve " + part + " os min block size"),
            std::string::npos);
}

TEST_F(Storage, CandidateCheckWritesBlankPages) {
  const u32 off = 20000 * kPage;
  const std::string file = make_file("cand", kPage);
  // With 0 as the fourth argument the candidate is opened and left as it was; with 1 a page is
  // written at the start and another at the given offset, which proves that the location reaches
  // that far.
  ASSERT_EQ(utdvch(h_.get(), file.c_str(), off, 0, PROPR_KIND_KRG), PROPR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(file), kPage);  // only opened

  ASSERT_EQ(utdvch(h_.get(), file.c_str(), off, 1, PROPR_KIND_KRG), PROPR_SUCCESS);
  EXPECT_GE(std::filesystem::file_size(file), u64{off} + PROPR_PREFIX_BYTES + kPage);
  // Offsets are those of the caller, so the prefix is added to find each page in the file.
  for (u32 at : {0u, off}) {
    std::vector<u8> page = file_bytes(file, u64{at} + PROPR_PREFIX_BYTES, kPage);
    ASSERT_EQ(page.size(), kPage);
    EXPECT_EQ(page[0], 1);
    EXPECT_EQ(page[1], 130);
    u32 block = 0;
    std::memcpy(&block, &page[4], 4);
    // The block number stored in the page is its page index plus 25: 25 for the page at offset 0,
    // and 20025 for the page at 20000 * kPage.
    EXPECT_EQ(block, at / kPage + 25);
    EXPECT_EQ(proprut_verify_checksum(page.data(), kPage), 0);
    EXPECT_NE(page[2] | page[3], 0);
    for (u32 i = 8; i < kPage; ++i) ASSERT_EQ(page[i], 0) << i;
  }

  // The step that fails decides the status: a second open or a first write that fails makes the
  // candidate a bad argument, while a failing second write means the space is not there.
  struct Case {
    const char *call;
    unsigned nth;
    u32 want;
  } failures[] = {{"CreateFileA", 2, PROPR_ERR_BAD_ARG},  // the first open is the type check
                  {"WriteFile", 1, PROPR_ERR_BAD_ARG},
                  {"WriteFile", 2, PROPR_ERR_NO_SPACE}};
  for (const Case &c : failures) {
    // The reset also restarts the call counts, so nth is counted from this utdvch call and not
    // from the rounds before.
    krg_fault_reset();
    krg_fault_add(c.call, c.nth, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_EQ(utdvch(h_.get(), file.c_str(), off, 1, PROPR_KIND_KRG), c.want) << c.call << c.nth;
  }
  krg_fault_reset();
  EXPECT_EQ(utdvch(h_.get(), (root_ + "/none").c_str(), off, 1, PROPR_KIND_KRG), PROPR_ERR_BAD_ARG);
  const u32 opens = krg_fault_count("CreateFileA");
  EXPECT_EQ(utdvch(h_.get(), "+DATA", off, 1, PROPR_KIND_HRG), PROPR_ERR_BAD_ARG);
  EXPECT_EQ(krg_fault_count("CreateFileA"), opens) << "a disk-group name is not opened as a path";
  EXPECT_EQ(utdvch(h_.get(), nullptr, off, 1, PROPR_KIND_KRG), PROPR_ERR_STORAGE);
  EXPECT_EQ(utdvch(nullptr, file.c_str(), off, 1, PROPR_KIND_KRG), PROPR_ERR_STORAGE);
}

// A failed CloseHandle must not lose the handle: the slot stays open with its box in place, so a
// later utclose can try again. The fault covers the first call alone, which lets the second try
// succeed.
TEST_F(Storage, FailedCloseKeepsTheHandleForAnotherTry) {
  const std::string file = make_file("c", 10 * kPage);
  configure({file});
  ASSERT_EQ(utopen(h_.get(), PROPR_KIND_KRG), PROPR_SUCCESS);
  krg_fault_reset();
  krg_fault_add("CloseHandle", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(utclose(h_.get()), PROPR_ERR_STORAGE);
  EXPECT_NE(h_->proprhandle_native[0], nullptr);
  EXPECT_EQ(h_->proprhandle_native_state[0], static_cast<u32>(PROPR_LOC_OPEN));
  EXPECT_EQ(utclose(h_.get()), PROPR_SUCCESS);
  EXPECT_EQ(h_->proprhandle_native[0], nullptr);
  EXPECT_EQ(h_->proprhandle_native_state[0], static_cast<u32>(PROPR_LOC_CLOSED));
  EXPECT_EQ(utclose(h_.get()), PROPR_SUCCESS);  // nothing left to close
  EXPECT_EQ(utclose(nullptr), PROPR_ERR_STORAGE);
}

// Two spellings of one file or partition are one location.
TEST_F(Storage, SameLocationByIdentity) {
  const std::string file = make_file("one", kPage);
  // A hard link gives the same file a second, unrelated name, so comparing or normalising path
  // text can't find the match.
  std::filesystem::create_hard_link(file, root_ + "/alias");
  const std::string part = make_partition("pd", kOverhead + 20000ull * kPage);
  char target[300] = {};
  // The system's own target path for the partition serves as its second spelling. A return of 0
  // means the lookup failed and target holds no usable name.
  ASSERT_NE(QueryDosDeviceA("pd", target, sizeof target), 0u);
  // Paths are compared by what they lead to, so two names of a missing file are not the same
  // location, however alike they look. Disk groups have nothing to open and are compared as text
  // without regard to case; the leading plus sign is part of the name.
  struct Case {
    std::string a, b;
    u32 same;
  } cases[] = {
      {file, file, 1},
      {file, root_ + "/./one", 1},
      {file, root_ + "/alias", 1},
      {part, target, 1},
      {file, make_file("two", kPage), 0},
      {root_ + "/ghost", root_ + "//ghost", 0},  // nothing to compare behind either name
      {file, "", 0},
      {"+DATA", "+data", 1},
      {"+DATA", "+DATA2", 0},
      {"+DATA", "DATA", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(ut_same_location(c.a.c_str(), c.b.c_str()), c.same) << c.b;
}

}  // namespace
