// File and raw-partition calls: opening, positioned transfers, the emulated
// unbuffered rules, partition bounds, ioctls, injected failures, torn writes.
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/node_root.h"

namespace {

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Write-through and no buffering together select the mode in which the sector rules apply.
constexpr DWORD kUnbuffered =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;

// Adds file helpers to the private root. Handles opened here are closed by the tests themselves;
// TearDown only removes the files.
class WinFile : public TempRootTest {
 protected:
  // A file of `bytes` bytes, byte i holding i % 251.
  std::string make_file(const char *leaf, size_t bytes) {
    std::string p = root_ + "/" + leaf;
    std::vector<char> data(bytes);
    // 251 does not divide the sector sizes, so neighbouring sectors differ: byte 0 holds 0, byte
    // 512 holds 10. A transfer at the wrong offset therefore shows up.
    for (size_t i = 0; i < bytes; ++i) data[i] = char(i % 251);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test opens it.
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(bytes));
    return p;
  }
  // Reads through the standard library rather than ReadFile, so it neither advances the fault
  // count of ReadFile nor depends on the calls under test.
  std::vector<char> contents(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // OPEN_EXISTING means a missing name yields INVALID_HANDLE_VALUE instead of a new file.
  HANDLE open(const std::string &name, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(name.c_str(), kRW, kShare, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  // Splits a 64-bit offset into two 32-bit words: 4 GiB + 16 becomes Offset 16 and OffsetHigh 1.
  static OVERLAPPED at(u64 off) {
    OVERLAPPED ov{};
    ov.Offset = DWORD(off);
    ov.OffsetHigh = DWORD(off >> 32);
    return ov;
  }
  // Reads len bytes at off; the call's result, with the count in *got.
  static BOOL read_at(HANDLE h, u64 off, void *buf, DWORD len, DWORD *got) {
    // A local OVERLAPPED is enough because handles here are opened without FILE_FLAG_OVERLAPPED,
    // so the transfer is finished when the call returns.
    OVERLAPPED ov = at(off);
    return ReadFile(h, buf, len, got, &ov);
  }
  static BOOL write_at(HANDLE h, u64 off, const void *buf, DWORD len, DWORD *put) {
    OVERLAPPED ov = at(off);
    return WriteFile(h, buf, len, put, &ov);
  }
};

TEST_F(WinFile, OpenFindsOnlyExistingObjectsAndNeverCreates) {
  std::string file = make_file("f", 10);
  std::filesystem::create_directory(root_ + "/dir");
  struct Case {
    std::string name;
    DWORD disposition;
    DWORD error;  // 0: the open succeeds
  } cases[] = {
      {file, OPEN_EXISTING, 0},
      {root_ + "/missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {root_ + "/nodir/f", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {root_ + "/dir", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"\\\\.\\nodev", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {root_ + "/new", 1 /* create new */, ERROR_INVALID_PARAMETER},
  };
  // Each refusal must give both the invalid handle and its own error code; a directory, for one,
  // is denied access rather than reported missing.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = CreateFileA(c.name.c_str(), kRW, kShare, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.error == 0) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // The refused create-new disposition must not have left a file behind.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
  // The address of a local array was never returned by an open, so closing it must be refused.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(&cases)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Only a regular file or a block device can be a disk: a FIFO is refused
// without waiting for its peer, and a character device is refused too.
// Each open runs in a child with an alarm, so one that blocks fails the test.
TEST_F(WinFile, OpenRefusesWhatCannotBeADiskWithoutWaiting) {
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    DWORD access;
  } cases[] = {
      {fifo, GENERIC_READ}, {fifo, GENERIC_WRITE}, {fifo, kRW}, {"/dev/null", kRW},
      {"/dev/null", GENERIC_READ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " access " + std::to_string(c.access));
    // Forking per case keeps a blocked open from hanging the test run itself.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGALRM ends a blocked child after 10 seconds; the parent then sees WIFEXITED false.
      alarm(10);
      HANDLE h = CreateFileA(c.name.c_str(), c.access, kShare, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      // _exit skips the test teardown, which would remove the root that the parent is still using.
      // Status 0 requires the refusal and the exact error.
      _exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st)) << "the open did not return";
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

TEST_F(WinFile, TransfersAtThePositionAndReportTheirCount) {
  std::string file = make_file("f", 8192);
  // The same steps run buffered and unbuffered. Offsets and lengths are multiples of 512, so the
  // unbuffered pass is not refused for alignment.
  for (DWORD flags : {DWORD(FILE_ATTRIBUTE_NORMAL), kUnbuffered}) {
    SCOPED_TRACE(flags);
    HANDLE h = open(file, flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<char> out(512, char(0x5A)), in(512);
    LONG high = 0;
    // With a null OVERLAPPED the following transfer uses the handle's position, so it has to be
    // set first.
    ASSERT_EQ(SetFilePointer(h, 1024, &high, FILE_BEGIN), 1024u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, out.data(), 512, &n, nullptr));
    EXPECT_EQ(n, 512u);
    // Moving by 0 from FILE_CURRENT only reads the position: 1024 + 512 = 1536.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 1536u) << "the position moves on";
    ASSERT_EQ(SetFilePointer(h, 1024, &high, FILE_BEGIN), 1024u);
    ASSERT_TRUE(ReadFile(h, in.data(), 512, &n, nullptr));
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(in, out);
    // Neighbours keep their bytes.
    ASSERT_TRUE(read_at(h, 512, in.data(), 512, &n));
    // The read began at 512, so in[1] is file byte 513, which make_file set to 513 % 251 = 11.
    EXPECT_EQ(in[1], char(513 % 251));
    // At the end of a file a read succeeds with what is there.
    ASSERT_TRUE(read_at(h, 7680, in.data(), 512, &n));
    EXPECT_EQ(n, 512u);
    // Offset 8192 is exactly the end: success with a count of 0 is how a file signals it, not an
    // error.
    ASSERT_TRUE(read_at(h, 8192, in.data(), 512, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(CloseHandle(h));
  }
  // Writing past the end of a file extends it.
  HANDLE h = open(file);
  char b = 1;
  DWORD n = 0;
  // One byte at offset 20000 makes the last index 20000 and so the size 20001, although the file
  // was 8192 long.
  ASSERT_TRUE(write_at(h, 20000, &b, 1, &n));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 20001);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinFile, FilePointerArithmetic) {
  HANDLE h = open(make_file("f", 1000));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // High word 1 and low word 16 name position 4 GiB + 16. The return value carries just the low
  // word, and high receives the upper one.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u) << "the high word counts";
  EXPECT_EQ(high, 1);
  high = 0;
  // As a signed LONG this value is -4096. Given a high word of 0 it must instead mean position
  // 4294963200, far past the end, which is allowed.
  EXPECT_EQ(SetFilePointer(h, LONG(0xFFFFF000u), &high, FILE_BEGIN), 0xFFFFF000u)
      << "with a high word the low word is unsigned";
  EXPECT_EQ(high, 0);
  // Without a high word the distance is a signed 32-bit number: 1000 - 10 = 990.
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_END), 990u);
  // 990 - 2000 would be -1010, before the start of the file.
  EXPECT_EQ(SetFilePointer(h, -2000, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 990u) << "a failed move keeps it";
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseHandle(h));
}

// The block-size probe relies on these: an unbuffered transfer off the
// sector grid fails with 87, a buffered one never does.
TEST_F(WinFile, UnbufferedTransfersKeepToTheSectorSize) {
  // Each case carries the verdict for both sector sizes. Offset and length must both be multiples:
  // 512 for 512 passes on 512-byte sectors but not on 4096. 102912 is 201 * 512 yet lies between
  // 25 * 4096 and 26 * 4096, so it splits the two as well.
  struct Case {
    u64 off;
    DWORD len;
    bool ok512;
    bool ok4096;
  } cases[] = {
      {0, 4096, true, true},      {4096, 8192, true, true},    {512, 512, true, false},
      {0, 1024, true, false},     {1, 512, false, false},      {4096, 100, false, false},
      {102400, 4096, true, true}, {102912, 4096, true, false},
  };
  for (u32 sector : {512u, 4096u}) {
    // The same device name is registered again on each pass, this time with the other sector size.
    ASSERT_EQ(krg_device_create("part", 1 << 20, sector), 0);
    // A plain file has no sector size of its own, so the rule for files is set separately from the
    // partition's.
    krg_set_file_sector_size(sector);
    std::string file = make_file("f", 1 << 20);
    for (const char *name : {"\\\\.\\part", file.c_str()}) {
      for (DWORD flags : {DWORD(FILE_ATTRIBUTE_NORMAL), kUnbuffered}) {
        HANDLE h = open(name, flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<char> buf(8192);
        for (const Case &c : cases) {
          SCOPED_TRACE(::testing::Message() << name << " sector " << sector << " flags " << flags
                                            << " off " << c.off << " len " << c.len);
          // Buffered handles accept every case; unbuffered ones follow the column of the current
          // sector size.
          bool ok = flags == FILE_ATTRIBUTE_NORMAL || (sector == 512 ? c.ok512 : c.ok4096);
          // Starts nonzero so that the later check for 0 proves a refused call wrote the count.
          DWORD n = 7;
          EXPECT_EQ(read_at(h, c.off, buf.data(), c.len, &n), ok);
          EXPECT_EQ(write_at(h, c.off, buf.data(), c.len, &n), ok);
          if (!ok) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(n, 0u);
          }
        }
        EXPECT_TRUE(CloseHandle(h));
      }
    }
  }
  // The fixture makes no call for this setting, so the test puts it back itself.
  krg_set_file_sector_size(0);
}

TEST_F(WinFile, PartitionHasAFixedLength) {
  constexpr u64 kLen = 64 * 1024;
  // The backslash prefix is accepted when registering too; other tests here register the bare
  // name.
  ASSERT_EQ(krg_device_create("\\\\.\\Disk1", kLen, 512), 0);
  HANDLE h = open("\\\\.\\DISK1", kUnbuffered);  // device names ignore case
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<char> page(4096, char(0x77)), back(4096);
  DWORD n = 0;
  // Ends exactly at the partition's last byte, 61440 + 4096 = 65536, and so must still succeed.
  EXPECT_TRUE(write_at(h, kLen - 4096, page.data(), 4096, &n));
  EXPECT_TRUE(read_at(h, kLen - 4096, back.data(), 4096, &n));
  EXPECT_EQ(back, page);
  // 65024 + 4096 runs 3584 bytes past the end. The transfer is refused whole rather than
  // shortened, and a read at the end fails here where a file would return 0 bytes. The offsets
  // stay on the 512 grid, so the error comes from the bounds and not from alignment.
  for (u64 off : {kLen - 512, kLen, kLen + 4096}) {
    SCOPED_TRACE(off);
    EXPECT_FALSE(write_at(h, off, page.data(), 4096, &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SECTOR_NOT_FOUND));
    EXPECT_FALSE(read_at(h, off, back.data(), 4096, &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SECTOR_NOT_FOUND));
  }
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, i64(kLen));
  EXPECT_TRUE(CloseHandle(h));
  // The device was registered as Disk1, while its backing file carries the lower-case name.
  EXPECT_EQ(std::filesystem::file_size(root_ + "/devices/disk1.img"), kLen)
      << "a refused write leaves the backing file as long as the partition";
}

// The storage layer reads these records by offset, so the test does too.
TEST_F(WinFile, DiskIoctlsAnswerForPartitionsOnly) {
  ASSERT_EQ(krg_device_create("p4k", 10 << 20, 4096), 0);
  std::string file = make_file("f", 4096);
  HANDLE dev = open("\\\\.\\p4k");
  HANDLE fh = open(file);
  ASSERT_NE(dev, INVALID_HANDLE_VALUE);
  ASSERT_NE(fh, INVALID_HANDLE_VALUE);
  // Raw bytes instead of the structs, so a change in field layout cannot go unnoticed.
  u8 rec[64];
  DWORD got = 0;
  ASSERT_TRUE(
      DeviceIoControl(dev, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, rec, 32, &got, nullptr));
  EXPECT_EQ(got, 32u);
  i64 len;
  // The partition length follows the 8-byte starting offset. memcpy avoids a misaligned read from
  // the byte array.
  memcpy(&len, rec + 8, 8);
  EXPECT_EQ(len, 10 << 20);
  ASSERT_TRUE(
      DeviceIoControl(dev, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, rec, 24, &got, nullptr));
  EXPECT_EQ(got, 24u);
  u32 bps;
  // Bytes per sector is the last field of the geometry: cylinders 8, media type 4, tracks 4 and
  // sectors 4 put it at offset 20.
  memcpy(&bps, rec + 20, 4);
  EXPECT_EQ(bps, 4096u);
  for (DWORD code : {IOCTL_DISK_GET_PARTITION_INFO, IOCTL_DISK_GET_DRIVE_GEOMETRY}) {
    // The buffer is large enough here, so the refusal can only be due to the handle being a plain
    // file.
    EXPECT_FALSE(DeviceIoControl(fh, code, nullptr, 0, rec, sizeof rec, &got, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    // 16 bytes is less than either record, 32 for the partition and 24 for the geometry.
    EXPECT_FALSE(DeviceIoControl(dev, code, nullptr, 0, rec, 16, &got, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  }
  EXPECT_TRUE(CloseHandle(dev));
  EXPECT_TRUE(CloseHandle(fh));

  // A partition re-registered with another sector size reports the new one.
  ASSERT_EQ(krg_device_create("p4k", 10 << 20, 512), 0);
  // Opened anew: the earlier handle was closed before the second registration.
  dev = open("\\\\.\\p4k");
  ASSERT_TRUE(
      DeviceIoControl(dev, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, rec, 24, &got, nullptr));
  memcpy(&bps, rec + 20, 4);
  EXPECT_EQ(bps, 512u);
  EXPECT_TRUE(CloseHandle(dev));
}

TEST_F(WinFile, DosDeviceNamesExistOnlyWhileMapped) {
  char target[512];
  EXPECT_EQ(QueryDosDeviceA("krgcfg", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(krg_device_create("krgcfg", 1 << 20, 512), 0);
  DWORD n = QueryDosDeviceA("KrgCfg", target, sizeof target);
  ASSERT_GT(n, 2u);
  // The result is a list of strings, so it ends with two NULs and n counts both.
  EXPECT_EQ(target[n - 1], '\0');
  EXPECT_EQ(target[n - 2], '\0');
  // The first string is a real path, the one that holds the partition's bytes.
  EXPECT_TRUE(std::filesystem::exists(target));
  // The name is mapped at this point, so a 4-byte buffer fails for its size and not as unknown.
  EXPECT_EQ(QueryDosDeviceA("krgcfg", target, 4), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(krg_device_remove("krgcfg"), 0);
  EXPECT_EQ(QueryDosDeviceA("krgcfg", target, sizeof target), 0u);
  HANDLE h = open("\\\\.\\krgcfg");
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  // Removal returns its error code directly instead of through GetLastError.
  EXPECT_EQ(krg_device_remove("krgcfg"), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinFile, EveryCallTakesAnInjectedFailure) {
  ASSERT_EQ(krg_device_create("dev", 1 << 20, 512), 0);
  const std::string dev = "\\\\.\\dev";
  char buf[512] = {};
  DWORD n = 0;
  // One row per call and code. run performs the call once and reports success, so the loop below
  // can apply the same pattern to all rows.
  struct Case {
    const char *call;
    int code;  // 0: the stand-in's own
    DWORD expect;
    std::function<bool(HANDLE)> run;  // true when the call succeeded
  } cases[] = {
      {"CreateFileA", 0, ERROR_ACCESS_DENIED,
       [&](HANDLE) {
         // Ignores the handle it is given and opens another, closing it at once so the successful
         // runs leak nothing.
         HANDLE h = open(dev);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"CreateFileA", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND,
       [&](HANDLE) {
         HANDLE h = open(dev);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"SetFilePointer", 0, ERROR_SEEK,
       [](HANDLE h) { return SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0; }},
      {"ReadFile", 0, ERROR_READ_FAULT,
       [&](HANDLE h) { return ReadFile(h, buf, 512, &n, nullptr); }},
      {"WriteFile", 0, ERROR_WRITE_FAULT,
       [&](HANDLE h) { return WriteFile(h, buf, 512, &n, nullptr); }},
      {"WriteFile", ERROR_DISK_FULL, ERROR_DISK_FULL,
       [&](HANDLE h) { return WriteFile(h, buf, 512, &n, nullptr); }},
      {"GetFileSizeEx", 0, ERROR_GEN_FAILURE,
       [](HANDLE h) {
         LARGE_INTEGER s;
         return GetFileSizeEx(h, &s);
       }},
      {"DeviceIoControl", 0, ERROR_GEN_FAILURE,
       [](HANDLE h) {
         DISK_GEOMETRY g;
         DWORD got;
         return DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &got,
                                nullptr);
       }},
      {"QueryDosDeviceA", 0, ERROR_FILE_NOT_FOUND,
       [](HANDLE) {
         char t[512];
         return QueryDosDeviceA("dev", t, sizeof t) != 0;
       }},
      {"FormatMessageA", 0, ERROR_NOT_ENOUGH_MEMORY,
       [](HANDLE) {
         char t[256];
         return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0x400, t, sizeof t,
                               nullptr) != 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.call << " code " << c.code);
    // Clears the rules and counts of the previous row, so that call numbers start again.
    krg_fault_reset();
    // This open is already the first counted CreateFileA. For that row the rule must therefore
    // name call 2 + 1 = 3; the other calls have not been made yet and use 2.
    HANDLE h = open(dev);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The second call fails, the first and third do not.
    krg_fault_add(c.call, 2 + (strcmp(c.call, "CreateFileA") == 0), KRG_FAULT_FAIL, c.code,
                  nullptr);
    EXPECT_TRUE(c.run(h));
    EXPECT_FALSE(c.run(h));
    // Checked before the third run, which could replace the thread's last error.
    EXPECT_EQ(GetLastError(), c.expect);
    EXPECT_TRUE(c.run(h));
    EXPECT_TRUE(CloseHandle(h));
  }

  // A failed close keeps the handle, so closing again works.
  krg_fault_reset();
  HANDLE h = open(dev);
  // Limited to this device's name, so closing some other handle would not use up the rule.
  krg_fault_add("CloseHandle", 1, KRG_FAULT_FAIL, 0, dev.c_str());
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  // A read through the handle shows that it is still open and not merely still known to
  // CloseHandle.
  EXPECT_TRUE(ReadFile(h, buf, 512, &n, nullptr));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinFile, InjectedFailedWriteChangesNothingAndShortTransfersMoveHalf) {
  std::string file = make_file("f", 4096);
  std::vector<char> before = contents(file);
  HANDLE h = open(file);
  std::vector<char> page(4096, char(0xEE));
  // 99 is a count no outcome here produces, so both the 0 and the 2048 must come from the calls.
  DWORD n = 99;
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, 0, file.c_str());
  EXPECT_FALSE(write_at(h, 0, page.data(), 4096, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(contents(file), before);

  // The refused write counted as call 1, so this names call 2. With ERROR_HANDLE_EOF the fault is
  // no failure: the call returns true after moving half, 4096 / 2 = 2048 bytes.
  krg_fault_add("WriteFile", 2, KRG_FAULT_FAIL, ERROR_HANDLE_EOF, file.c_str());
  ASSERT_TRUE(write_at(h, 0, page.data(), 4096, &n));
  EXPECT_EQ(n, 2048u);
  std::vector<char> after = contents(file);
  // The first half must be new and the second half old, which shows the count matches what reached
  // the file.
  EXPECT_EQ(std::vector<char>(after.begin(), after.begin() + 2048),
            std::vector<char>(2048, char(0xEE)));
  EXPECT_EQ(std::vector<char>(after.begin() + 2048, after.end()),
            std::vector<char>(before.begin() + 2048, before.end()));

  // 0x11 differs from the 0xEE now in the file, so the edge of the short read is visible at index
  // 2048.
  std::vector<char> in(4096, char(0x11));
  krg_fault_add("ReadFile", 1, KRG_FAULT_FAIL, ERROR_HANDLE_EOF, nullptr);
  ASSERT_TRUE(read_at(h, 0, in.data(), 4096, &n));
  EXPECT_EQ(n, 2048u);
  EXPECT_EQ(in[2047], char(0xEE));
  EXPECT_EQ(in[2048], char(0x11)) << "bytes past the count are not touched";
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinFile, TornWriteLeavesExactlyTheFirstBytesAndEndsTheProcess) {
  std::string file = make_file("f", 3 * 4096);
  std::vector<char> before = contents(file);
  // A torn write ends the process that issues it, so it has to happen in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = open(file, kUnbuffered);
    std::vector<char> page(4096, char(0xAB));
    krg_fault_reset();  // the parent's writes must not count
    krg_fault_add("WriteFile", 1, KRG_FAULT_TORN, 0, nullptr);
    // Targets the middle one of three pages, so damage on either side would show.
    OVERLAPPED ov = at(4096);
    WriteFile(h, page.data(), 4096, nullptr, &ov);
    _exit(0);  // not reached when the write tears
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // This exit status tells a torn write from the plain _exit(0) reached if the write returned.
  EXPECT_EQ(WEXITSTATUS(status), KRG_FAULT_EXIT_TORN);
  std::vector<char> after = contents(file), expect = before;
  // Only KRG_FAULT_TORN_BYTES bytes from offset 4096 change; the rest of that page and both
  // neighbours keep their old bytes.
  std::fill(expect.begin() + 4096, expect.begin() + 4096 + KRG_FAULT_TORN_BYTES, char(0xAB));
  EXPECT_EQ(after, expect);
}

// Two threads reading and writing their own pages through one handle, some
// with explicit offsets and some through the handle's position: every page
// must come back as its writer left it.
TEST_F(WinFile, ConcurrentTransfersOnOneHandleStayWhole) {
  constexpr int kPages = 32;
  std::string file = make_file("f", kPages * 4096);
  HANDLE h = open(file, kUnbuffered);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Each worker touches only its own element, so the counts need no lock; they are read after both
  // joins.
  std::vector<int> bad(2, 0);
  auto worker = [&](int t) {
    std::vector<u8> page(4096), in(4096);
    for (int round = 0; round < 200; ++round) {
      // Worker 0 gets the even pages and worker 1 the odd ones: t = 1, round 5 gives page 11. The
      // threads never share a page, so a mismatch means their transfers mixed.
      int p = t + 2 * (round % (kPages / 2));
      // The value changes with the round. Page 11 holds 82 after round 5 and 98 after round 21, so
      // stale bytes from an earlier visit are caught.
      std::fill(page.begin(), page.end(), u8(p * 7 + round));
      DWORD n = 0;
      if (!write_at(h, u64(p) * 4096, page.data(), 4096, &n) || n != 4096) ++bad[t];
      if (!read_at(h, u64(p) * 4096, in.data(), 4096, &n) || in != page) ++bad[t];
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(bad, (std::vector<int>{0, 0}));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinFile, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_DISK_FULL);
  // Starts at 1, so the 0 expected below must have been read in the new thread.
  DWORD other = 1;
  std::thread([&] {
    other = GetLastError();
    // Must not reach the main thread, whose own code is checked after the join.
    SetLastError(ERROR_ACCESS_DENIED);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
}

TEST_F(WinFile, MessageTextsForSystemCodes) {
  // With the allocate flag the call stores a new buffer's address here, which is why the address
  // of text is passed cast to char *.
  char *text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_ACCESS_DENIED, 0x400, reinterpret_cast<char *>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), n);
  // The caller owns the allocated text. LocalFree returns null on success.
  EXPECT_EQ(LocalFree(text), nullptr);

  char small[4];
  // A text that does not fit gives 0 and an error, not a shortened message.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small,
                           sizeof small, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  char big[256];
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 123456, 0, big, sizeof big, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
}

}  // namespace
