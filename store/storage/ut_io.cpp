/* Page transfers, location size and minimum transfer size of file and
 * raw-partition locations. */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "store/storage/storage.h"

namespace {

/* Positioning and transfer are two calls on a shared file pointer: callers
 * on other threads (rotating reads, I/O threads) must not come between
 * them.  One lock per OS handle, never shared: the I/O threads write their
 * locations in parallel only when no two handles wait on the same lock. */
std::mutex &handle_lock(HANDLE h) {
  static std::mutex guard;
  static std::unordered_map<HANDLE, std::mutex> locks;  // nodes keep their address
  std::lock_guard<std::mutex> g(guard);
  return locks[h];
}

enum class Dir { kRead, kWrite };

struct Names {
  const char *fn;
  const char *verb;
};
constexpr Names kNames[] = {{"utread", "reading"}, {"utwrite", "writing"}};

/* One transfer at store offset `off`.  A transfer that moves fewer bytes
 * than asked fails unless `allow_short`; a read never leaves unread bytes of
 * the caller's buffer as they were. */
u32 transfer(proprhandle *handle, void *buf, u32 len, u32 off, HANDLE *osh, Dir dir,
             bool allow_short) {
  const Names &nm = kNames[dir == Dir::kRead ? 0 : 1];
  if (handle == nullptr) {
    clsdprft(ut_osd_comp(nullptr), 0, "%s:1:NULL handle passed ", nm.fn);
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = ut_osd_comp(handle);
  if (osh == nullptr) {
    clsdprft(comp, 0, "%s:2:NULL native handle", nm.fn);
    return PROPR_ERR_STORAGE;
  }
  krgctx *ctx = handle->proprhandle_krgctx;
  const u64 phys = handle->proprhandle_bootlevel == prkrg_backup_level
                       ? static_cast<u64>(off)
                       : static_cast<u64>(off) + PROPR_PREFIX_BYTES;
  const u32 dev_off = static_cast<u32>(phys);
  DWORD moved = 0;
  const u32 rc = [&]() -> u32 {
    /* The device offset goes to the system in 32 bits: a transfer ending
     * past 4 GiB would wrap onto the prefix and the boot block. */
    if (phys + len > 0x100000000ull) {
      clsdprft(comp, 0, "%s:5: transfer of %u bytes at store offset %u runs past 4 GiB", nm.fn, len,
               off);
      return PROPR_ERR_STORAGE;
    }
    std::lock_guard<std::mutex> guard(handle_lock(*osh));
    LONG high = 0;
    if (SetFilePointer(*osh, static_cast<LONG>(dev_off), &high, FILE_BEGIN) ==
        INVALID_SET_FILE_POINTER) {
      const DWORD err = GetLastError();
      clsdprft(comp, 0, "%s:3:Problem setting file pointer to phy offset %d and oserror %d", nm.fn,
               dev_off, err);
      ut_record_oserr(ctx, err);
      return PROPR_ERR_STORAGE;
    }
    const BOOL ok = dir == Dir::kRead ? ReadFile(*osh, buf, len, &moved, nullptr)
                                      : WriteFile(*osh, buf, len, &moved, nullptr);
    if (!ok) {
      const DWORD err = GetLastError();
      moved = 0;
      clsdprft(comp, 0, "%s:4: Problem %s the buffer phy offset  %d and oserror %d", nm.fn, nm.verb,
               dev_off, err);
      ut_record_oserr(ctx, err);
      return PROPR_ERR_STORAGE;
    }
    if (moved != len && !allow_short) {
      clsdprft(comp, 0, "%s:6: Short transfer at phy offset %u: %u of %u bytes", nm.fn, dev_off,
               moved, len);
      ut_record_oserr(ctx, dir == Dir::kRead ? ERROR_HANDLE_EOF : ERROR_DISK_FULL);
      return PROPR_ERR_STORAGE;
    }
    return PROPR_SUCCESS;
  }();
  /* A failed read leaves zeros, never what the buffer held before. */
  if (dir == Dir::kRead) {
    const u32 keep = rc == PROPR_SUCCESS ? std::min<u32>(moved, len) : 0;
    std::memset(static_cast<u8 *>(buf) + keep, 0, len - keep);
  }
  return rc;
}

/* Partition and geometry records as the device calls fill them. */
struct PartitionInfo {
  i64 starting_offset;
  i64 partition_length;
  u32 hidden_sectors;
  u32 partition_number;
  u8 partition_type;
  u8 boot_indicator;
  u8 recognized_partition;
  u8 rewrite_partition;
};
static_assert(sizeof(PartitionInfo) == 32 && offsetof(PartitionInfo, partition_length) == 8);

struct DiskGeometry {
  i64 cylinders;
  u32 media_type;
  u32 tracks_per_cylinder;
  u32 sectors_per_track;
  u32 bytes_per_sector;
};
static_assert(sizeof(DiskGeometry) == 24 && offsetof(DiskGeometry, bytes_per_sector) == 20);

/* Pages after the prefix and fixed area, kept within what 32-bit device
 * offsets reach. */
u32 pages_after_overhead(u64 comp, i64 bytes) {
  const u64 pages = (static_cast<u64>(bytes) - PROPR_LOC_OVERHEAD) / PROPR_PAGE_SIZE;
  if (pages > PROPR_MAX_LOC_PAGES) {
    clsdprft(comp, 2, "utsz:104: Location of %llu pages is used up to %u pages",
             static_cast<unsigned long long>(pages), PROPR_MAX_LOC_PAGES);
    return PROPR_MAX_LOC_PAGES;
  }
  return static_cast<u32>(pages);
}

}  // namespace

u32 utread(proprhandle *handle, u8 *buf, u32 len, u32 off, HANDLE *osh) {
  return transfer(handle, buf, len, off, osh, Dir::kRead, false);
}

u32 utwrite(proprhandle *handle, const u8 *buf, u32 len, u32 off, HANDLE *osh) {
  return transfer(handle, const_cast<u8 *>(buf), len, off, osh, Dir::kWrite, false);
}

u32 utsz(proprhandle *handle, u32 *pages, HANDLE *osh) {
  if (handle == nullptr) {
    clsdprft(ut_osd_comp(nullptr), 0, "utsz:1:NULL handle passed ");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = ut_osd_comp(handle);
  if (osh == nullptr) {
    clsdprft(comp, 0, "utsz:2:NULL native handle");
    return PROPR_ERR_STORAGE;
  }
  PartitionInfo part{};
  DWORD returned = 0;
  if (DeviceIoControl(*osh, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &part, sizeof part,
                      &returned, nullptr)) {
    clsdprft(comp, 2, "utsz: partition length is %lld, type is %d",
             static_cast<long long>(part.partition_length), part.partition_type);
    *pages = part.partition_length < static_cast<i64>(PROPR_LOC_OVERHEAD)
                 ? 0
                 : pages_after_overhead(comp, part.partition_length);
  } else {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(*osh, &size)) {
      *pages = PROPR_FILE_MIN_PAGES;
    } else if (size.QuadPart < static_cast<i64>(PROPR_LOC_OVERHEAD)) {
      clsdprft(comp, 2, "utsz:101: Current file size small [%d]. Defaulting",
               static_cast<int>(size.QuadPart));
      *pages = PROPR_FILE_MIN_PAGES;
    } else {
      const u32 n = pages_after_overhead(comp, size.QuadPart);
      if (n < PROPR_FILE_MIN_PAGES) {
        clsdprft(comp, 2, "utsz:102: Current file size small [%lld]. Defaulting.",
                 static_cast<long long>(size.QuadPart));
        *pages = PROPR_FILE_MIN_PAGES;
      } else {
        clsdprft(comp, 2, "utsz:103: Current file size [%d].", n);
        *pages = n;
      }
    }
  }
  clsdprft(comp, 2, "utsz:3:PAGE_SIZE = %d, numpage = %u", PROPR_PAGE_SIZE, *pages);
  return PROPR_SUCCESS;
}

u32 utosmbsz(proprhandle *handle, u32 *bytes, HANDLE *osh) {
  if (handle == nullptr) {
    clsdprft(ut_osd_comp(nullptr), 0, "sproprutosmbsz: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = ut_osd_comp(handle);
  if (osh == nullptr) return PROPR_ERR_STORAGE;
  DiskGeometry geo{};
  DWORD returned = 0;
  if (DeviceIoControl(*osh, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geo, sizeof geo, &returned,
                      nullptr)) {
    *bytes = geo.bytes_per_sector;
    clsdprft(comp, 2, "utosmbsz: Byte size per sector is %d", *bytes);
    return PROPR_SUCCESS;
  }
  clsdprft(comp, 2,
           "utosmbsz: IoCtl IOCTL_DISK_GET_DRIVE_GEOMETRY unsuccessful. Trying brute force "
           "method.");
  /* The probe asks only whether the system accepts a transfer of this size;
   * a read that ends at the end of a small file still answers yes. */
  u32 result = PROPR_ERR_STORAGE;
  for (u32 k = 1; k <= 16; ++k) {
    *bytes = 512 * k;
    void *probe = u_allocm(handle->metactx, *bytes);
    if (probe == nullptr) {
      clsdprft(comp, 0, "utosmbsz:1:Failure allocating memory");
      return PROPR_ERR_STORAGE;
    }
    result = transfer(handle, probe, *bytes, 0, osh, Dir::kRead, true);
    u_freem(handle->metactx, probe);
    if (result == PROPR_SUCCESS) {
      clsdprft(comp, 2, "utosmbsz:0:OS_MIN_BLOCK_SIZE=%d", *bytes);
      break;
    }
  }
  return result;
}
