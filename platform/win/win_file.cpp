// Windows file calls over POSIX: files and raw partitions behind one handle
// type, with emulated unbuffered alignment rules.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "win.h"
#include "internal.h"
#include "../faults/fault_point.h"

namespace {

// Serves Windows-style handles from POSIX descriptors. CreateFileA builds a WinFile, opens the
// named file or the image behind a device name, and enters the object in the live set. The later
// calls turn the handle back into that object through lookup, which refuses values not in the set,
// and ask the fault rules before doing their work. ReadFile and WriteFile share transfer, which
// uses positioned I/O, so the file position lives in the object and not in the descriptor.
// CloseHandle takes the object out of the set before it closes the descriptor and frees the
// memory.
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Read once per CreateFileA, so a change reaches only files opened afterwards; devices bring their
// own sector size.
std::atomic<u32> g_file_sector{512};

// The address of this object is the handle, and the object owns fd. Everything but pos is filled
// in before the object enters the live set and stays unchanged until the close, so it is read
// without mu.
struct WinFile {
  int fd = -1;
  std::string name;  // as opened: the object name of the fault rules
  bool can_read = false;
  bool can_write = false;
  bool unbuffered = false;
  bool device = false;
  // Alignment unit of unbuffered transfers. It serves as a divisor and must not be 0.
  u32 sector = 512;
  u64 dev_len = 0;  // fixed length of a partition
  std::mutex mu;    // guards pos and makes each transfer one step
  u64 pos = 0;
};

krgwin::LiveSet<WinFile> &live() {
  static auto *s = new krgwin::LiveSet<WinFile>;  // outlives static teardown
  return *s;
}

WinFile *lookup(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !live().contains(h)) return nullptr;
  return static_cast<WinFile *>(h);
}

// Returns the BOOL for failure, so a caller can set the code and leave in one statement.
BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Size of what lies behind the descriptor; block devices report theirs by ioctl.
bool fd_size(int fd, u64 *size) {
  struct stat st;
  // On failure errno still tells the reason, and callers pass it to from_errno.
  if (fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    unsigned long long b = 0;
    if (ioctl(fd, BLKGETSIZE64, &b) != 0) return false;
    *size = b;
  } else {
    *size = u64(st.st_size);
  }
  return true;
}

// Moves up to len bytes at off; returns the count moved, or -1 with errno.
ssize_t move_bytes(int fd, void *buf, size_t len, u64 off, bool write) {
  size_t done = 0;
  char *p = static_cast<char *>(buf);
  // One call may move less than asked, so the loop resumes where it stopped: after 1000 of 4096
  // bytes it asks for 3096 at off + 1000. An error after partial progress returns -1 and drops the
  // count.
  while (done < len) {
    ssize_t n = write ? pwrite(fd, p + done, len - done, off_t(off + done))
                      : pread(fd, p + done, len - done, off_t(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file on a read
    done += size_t(n);
  }
  return ssize_t(done);
}

BOOL transfer(HANDLE h, void *buf, DWORD len, DWORD *done, const void *overlapped, bool write) {
  // Cleared before the first check, so every failure below reports 0 bytes moved.
  if (done != nullptr) *done = 0;
  WinFile *f = lookup(h);
  if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
  DWORD err = 0;
  int action = krgwin::inject(write ? "WriteFile" : "ReadFile", f->name.c_str(),
                              write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT, &err);
  // Two injected faults still reach the file: a torn write, and a failure with ERROR_HANDLE_EOF,
  // which becomes a short transfer. Any other action, a torn read included, fails before a byte is
  // moved.
  bool torn = write && action == KRG_FAULT_TORN;
  bool short_io = action == KRG_FAULT_FAIL && err == ERROR_HANDLE_EOF;
  if (action != KRG_FAULT_NONE && !torn && !short_io) return fail(err);
  // A null buffer is accepted when the length is 0.
  if (buf == nullptr && len > 0) return fail(ERROR_INVALID_PARAMETER);
  if (!(write ? f->can_write : f->can_read)) return fail(ERROR_ACCESS_DENIED);

  std::lock_guard<std::mutex> g(f->mu);
  u64 off = f->pos;
  if (overlapped != nullptr) {
    auto *ov = static_cast<const OVERLAPPED *>(overlapped);
    // The explicit offset replaces pos for this transfer: OffsetHigh 1 with Offset 0x200 gives
    // 0x100000200.
    off = (u64(ov->OffsetHigh) << 32) | ov->Offset;
  }
  // With 512-byte sectors, offset 1024 and length 512 pass, while offset 100 or length 700 is
  // refused. The address of the buffer is not checked.
  if (f->unbuffered && (off % f->sector != 0 || len % f->sector != 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // A transfer that crosses the end of a partition is refused whole, not cut. With dev_len 1048576
  // and offset 1048064, 512 bytes pass and 1024 fail.
  if (f->device && len > 0 && off + len > f->dev_len) return fail(ERROR_SECTOR_NOT_FOUND);
  size_t want = len;
  if (torn) want = std::min<size_t>(len, KRG_FAULT_TORN_BYTES);
  // Half the request is moved and reported as success, as if the file ended there: 4096 asked
  // gives 2048.
  if (short_io) want = len / 2;
  ssize_t n = move_bytes(f->fd, buf, want, off, write);
  if (n < 0) return fail(krgwin::from_errno(errno, write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT));
  // Called after the write, so the leading bytes have already gone to the file.
  if (torn) krg_fault_torn_exit();
  // Runs for explicit offsets too, so the next transfer without one continues from the end of this
  // one. After an error pos keeps its old value.
  f->pos = off + u64(n);
  if (done != nullptr) *done = DWORD(n);
  return 1;
}

}  // namespace

extern "C" {

void krg_set_file_sector_size(u32 bytes) {
  // 0 brings back the default, which also keeps the divisor in transfer from becoming 0.
  g_file_sector.store(bytes == 0 ? 512 : bytes);
}

HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  DWORD err;
  if (krgwin::inject("CreateFileA", name, ERROR_ACCESS_DENIED, &err) != KRG_FAULT_NONE) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  // Nothing is ever created here: open gets no O_CREAT, and other dispositions are refused.
  if (name == nullptr || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (*name == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto *f = new WinFile;
  f->name = name;
  f->can_read = (access & GENERIC_READ) != 0;
  f->can_write = (access & GENERIC_WRITE) != 0;
  f->unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  std::string path = name;
  std::string_view n(name);
  // For \\.\C: the lookup gets "C:", and the image path it yields is opened instead. f->name keeps
  // the device name, which the fault rules match.
  if (n.starts_with(kDevicePrefix)) {
    krgwin::DeviceInfo dev;
    if (!krgwin::device_lookup(n.substr(kDevicePrefix.size()), &dev)) {
      delete f;
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    f->device = true;
    f->dev_len = dev.bytes;
    f->sector = dev.sector;
    path = dev.img;
  } else {
    f->sector = g_file_sector.load();
  }
  // A handle asked for with neither right is still opened for reading, so its size can be queried,
  // while transfer refuses to move data through it.
  int mode = f->can_write ? (f->can_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (flags & FILE_FLAG_WRITE_THROUGH) mode |= O_DSYNC;
  // Opened without blocking, so that a FIFO cannot hold the caller until a
  // peer comes.  Only a regular file or a block device can serve as a disk:
  // a directory, a FIFO or a character device (/dev/null among them) cannot
  // be opened as one.
  f->fd = open(path.c_str(), mode | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  // The refused descriptor is closed here and errno set by hand, so that the failure branch below
  // handles it like a failed open.
  if (f->fd >= 0 && fstat(f->fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    close(f->fd);
    f->fd = -1;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  }
  // F_SETFL replaces the status flags as a set, so the current ones are read first and only
  // O_NONBLOCK is dropped.
  if (f->fd >= 0) fcntl(f->fd, F_SETFL, fcntl(f->fd, F_GETFL) & ~O_NONBLOCK);
  if (f->fd < 0) {
    // Worked out before the delete, which may change errno.
    err = krgwin::from_errno(errno, ERROR_ACCESS_DENIED);
    delete f;
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  // Added last, so the failure paths above only have to delete the object.
  live().add(f);
  SetLastError(ERROR_SUCCESS);
  return f;
}

// Moves only the position kept in the object; the descriptor is not touched. Every failure leaves
// that position as it was.
DWORD SetFilePointer(HANDLE h, LONG distance, LONG *distance_high, DWORD method) {
  WinFile *f = lookup(h);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  DWORD err;
  if (krgwin::inject("SetFilePointer", f->name.c_str(), ERROR_SEEK, &err) != KRG_FAULT_NONE) {
    SetLastError(err);
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part the two words form one 64-bit distance; alone, the low
  // word is a signed 32-bit distance.
  i64 move = distance_high != nullptr ? i64((u64(u32(*distance_high)) << 32) | u32(distance))
                                      : i64(distance);
  std::lock_guard<std::mutex> g(f->mu);
  i64 base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = i64(f->pos);
  } else if (method == FILE_END) {
    u64 size = f->dev_len;
    // A partition uses its fixed length; a file is measured at each call, so growth since the open
    // counts.
    if (!f->device && !fd_size(f->fd, &size)) {
      SetLastError(krgwin::from_errno(errno, ERROR_SEEK));
      return INVALID_SET_FILE_POINTER;
    }
    base = i64(size);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  i64 np = base + move;
  // From position 100, a move of -200 gives -100 and is refused.
  if (np < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the result must fit the returned low word and differ from the failure
  // value 0xFFFFFFFF, so 0xFFFFFFFE is the highest position allowed.
  if (distance_high == nullptr && np > i64(0xFFFFFFFEu)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  f->pos = u64(np);
  // Position 0x100000200 is handed back as high part 1 and return value 0x200.
  if (distance_high != nullptr) *distance_high = LONG(u64(np) >> 32);
  // A low word of 0xFFFFFFFF is a valid position then; the caller tells by this.
  SetLastError(ERROR_SUCCESS);
  return DWORD(u64(np));
}

BOOL ReadFile(HANDLE h, void *buf, DWORD len, DWORD *read, void *overlapped) {
  return transfer(h, buf, len, read, overlapped, false);
}

BOOL WriteFile(HANDLE h, const void *buf, DWORD len, DWORD *written, void *overlapped) {
  return transfer(h, const_cast<void *>(buf), len, written, overlapped, true);
}

BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER *size) {
  WinFile *f = lookup(h);
  if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
  DWORD err;
  if (krgwin::inject("GetFileSizeEx", f->name.c_str(), ERROR_GEN_FAILURE, &err) != KRG_FAULT_NONE) {
    return fail(err);
  }
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  u64 bytes = f->dev_len;
  if (!f->device && !fd_size(f->fd, &bytes)) {
    return fail(krgwin::from_errno(errno, ERROR_GEN_FAILURE));
  }
  size->QuadPart = i64(bytes);
  return 1;
}

BOOL CloseHandle(HANDLE h) {
  WinFile *f = lookup(h);
  if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
  DWORD err;
  // An injected failure leaves the handle open, so the caller may close again.
  if (krgwin::inject("CloseHandle", f->name.c_str(), ERROR_GEN_FAILURE, &err) != KRG_FAULT_NONE) {
    return fail(err);
  }
  // When two threads close the same handle, the removal decides which one goes on to close and
  // delete.
  if (!live().remove(f)) return fail(ERROR_INVALID_HANDLE);
  int rc = close(f->fd);
  // Saved because the delete may change errno. Even when close reports an error the handle is gone
  // and must not be closed again.
  int e = errno;
  delete f;
  if (rc != 0) return fail(krgwin::from_errno(e, ERROR_WRITE_FAULT));
  return 1;
}

BOOL DeviceIoControl(HANDLE h, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                     DWORD *returned, void *overlapped) {
  if (returned != nullptr) *returned = 0;
  WinFile *f = lookup(h);
  if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
  DWORD err;
  if (krgwin::inject("DeviceIoControl", f->name.c_str(), ERROR_GEN_FAILURE, &err) !=
      KRG_FAULT_NONE) {
    return fail(err);
  }
  // An ordinary file gets the same answer as an unknown code, since only partitions have this
  // information.
  if (!f->device ||
      (code != IOCTL_DISK_GET_PARTITION_INFO && code != IOCTL_DISK_GET_DRIVE_GEOMETRY)) {
    return fail(ERROR_INVALID_FUNCTION);
  }
  if (code == IOCTL_DISK_GET_PARTITION_INFO) {
    if (out == nullptr || out_size < sizeof(PARTITION_INFORMATION)) {
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    PARTITION_INFORMATION pi{};
    pi.PartitionLength.QuadPart = i64(f->dev_len);
    pi.PartitionNumber = 1;
    pi.PartitionType = 0x07;
    pi.RecognizedPartition = 1;
    // Built in a local and copied as bytes, so out needs no particular alignment.
    memcpy(out, &pi, sizeof pi);
    if (returned != nullptr) *returned = sizeof pi;
    return 1;
  }
  if (out == nullptr || out_size < sizeof(DISK_GEOMETRY)) return fail(ERROR_INSUFFICIENT_BUFFER);
  DISK_GEOMETRY dg{};
  dg.MediaType = 12;  // fixed media
  dg.TracksPerCylinder = 255;
  dg.SectorsPerTrack = 63;
  dg.BytesPerSector = f->sector;
  // The division drops a partial cylinder. With 512-byte sectors a cylinder holds 8225280 bytes,
  // so 100 MiB reports 12; the exact length comes from IOCTL_DISK_GET_PARTITION_INFO.
  dg.Cylinders.QuadPart = i64(f->dev_len / (u64(255) * 63 * f->sector));
  memcpy(out, &dg, sizeof dg);
  if (returned != nullptr) *returned = sizeof dg;
  return 1;
}

}  // extern "C"

// These structures cross to callers as raw bytes, so a change in size or padding has to stop the
// build.
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(PARTITION_INFORMATION) == 32 &&
              offsetof(PARTITION_INFORMATION, PartitionLength) == 8);
static_assert(sizeof(DISK_GEOMETRY) == 24 && offsetof(DISK_GEOMETRY, BytesPerSector) == 20);
