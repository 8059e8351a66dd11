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
  // The outer lock covers the map lookup alone and is released on return. The caller then locks
  // the mutex it was given, so a long transfer on one handle does not hold up lookups for another.
  static std::mutex guard;
  static std::unordered_map<HANDLE, std::mutex> locks;  // nodes keep their address
  std::lock_guard<std::mutex> g(guard);
  return locks[h];
}

}  // namespace

// Checks its arguments, turns the store offset into a device offset, then positions and transfers
// under the handle's lock. For a read, whatever part of the buffer was not filled is cleared at
// the end. The two early exits for a null handle return before that clearing and leave the buffer
// as it was.
u32 ut_transfer(const ut_xfer *x, u8 *buf, u32 len, u32 off, HANDLE *osh, u32 flags) {
  const bool write = (flags & UT_XFER_WRITE) != 0;
  const ut_xfer_texts &t = *x->texts;
  const char *fn = write ? t.write_fn : t.read_fn;
  if (x->handle == nullptr) {
    clsdprft(x->comp, 0, "%s:1:NULL handle passed ", fn);
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = x->comp;
  if (osh == nullptr) {
    clsdprft(comp, 0, "%s:2:NULL native handle", fn);
    return PROPR_ERR_STORAGE;
  }
  krgctx *ctx = x->krgctx;
  // Store offsets do not count the prefix in front of the store, so it is added here; at backup
  // level the offset is used as given. The sum is made in 64 bits so that an offset near 4 GiB
  // cannot wrap before it is tested.
  const u64 phys = x->backup ? static_cast<u64>(off) : static_cast<u64>(off) + PROPR_PREFIX_BYTES;
  // For a non-empty transfer that passes the 4 GiB test below, this cast loses nothing. With 4096
  // bytes at 0xFFFFF000 the end is exactly 0x100000000 and is accepted; one byte more is refused.
  const u32 dev_off = static_cast<u32>(phys);
  DWORD moved = 0;
  // The body is a lambda so that each of its error returns still reaches the zero fill after it.
  // It sets moved by reference for that step.
  const u32 rc = [&]() -> u32 {
    /* The device offset goes to the system in 32 bits: a transfer ending
     * past 4 GiB would wrap onto the prefix and the boot block.  An engine
     * without a text of its own for it reports the position as not set. */
    if (phys + len > 0x100000000ull) {
      if (t.past_4gib.given()) {
        u_tracef(comp, 0, t.past_4gib, fn, len, off);
      } else {
        clsdprft(comp, 0, "%s:3:Problem setting file pointer to phy offset %d and oserror %d", fn,
                 dev_off, ERROR_SEEK);
        ut_record_oserr(ctx, ERROR_SEEK);
      }
      return PROPR_ERR_STORAGE;
    }
    // Held until the lambda returns, so the error number is also fetched before another thread can
    // use this handle here.
    std::lock_guard<std::mutex> guard(handle_lock(*osh));
    // With a high half passed, the two halves form one 64-bit distance. Offsets from 2 GiB up,
    // which are negative as a LONG, are then still positions counted from the start.
    LONG high = 0;
    if (SetFilePointer(*osh, static_cast<LONG>(dev_off), &high, FILE_BEGIN) ==
        INVALID_SET_FILE_POINTER) {
      const DWORD err = GetLastError();
      clsdprft(comp, 0, "%s:3:Problem setting file pointer to phy offset %d and oserror %d", fn,
               dev_off, err);
      ut_record_oserr(ctx, err);
      return PROPR_ERR_STORAGE;
    }
    const BOOL ok = write ? WriteFile(*osh, buf, len, &moved, nullptr)
                          : ReadFile(*osh, buf, len, &moved, nullptr);
    const char *problem = write ? "%s:4: Problem writing the buffer phy offset  %d and oserror %d"
                                : "%s:4: Problem reading the buffer phy offset  %d and oserror %d";
    if (!ok) {
      const DWORD err = GetLastError();
      moved = 0;
      clsdprft(comp, 0, problem, fn, dev_off, err);
      ut_record_oserr(ctx, err);
      return PROPR_ERR_STORAGE;
    }
    // The system call can succeed and yet move fewer bytes, for example at the end of a file.
    // There is no system error to fetch then, so one is chosen by direction. With UT_XFER_SHORT_OK
    // the short transfer counts as success.
    if (moved != len && (flags & UT_XFER_SHORT_OK) == 0) {
      const DWORD err = write ? ERROR_DISK_FULL : ERROR_HANDLE_EOF;
      if (t.short_xfer.given())
        u_tracef(comp, 0, t.short_xfer, fn, dev_off, moved, len);
      else
        clsdprft(comp, 0, problem, fn, dev_off, err);
      ut_record_oserr(ctx, err);
      return PROPR_ERR_STORAGE;
    }
    return PROPR_SUCCESS;
  }();
  /* A failed read leaves zeros, never what the buffer held before. */
  if (!write) {
    // A permitted short read of 4096 bytes that got 1000 keeps those 1000 and clears the other
    // 3096. After a failure keep is 0 and the whole buffer is cleared.
    const u32 keep = rc == PROPR_SUCCESS ? std::min<u32>(moved, len) : 0;
    std::memset(buf + keep, 0, len - keep);
  }
  return rc;
}

namespace {

constexpr ut_xfer_texts kTexts = {"utread", "utwrite",
                                  "%s:5: transfer of %u bytes at store offset %u runs past 4 GiB",
                                  "%s:6: Short transfer at phy offset %u: %u of %u bytes"};

}  // namespace

// A null handle is accepted and carried into the result, where ut_transfer refuses it with its own
// trace. The texts are static, so the descriptor may be copied and outlive this call.
ut_xfer ut_xfer_of(proprhandle *handle) {
  return {handle, ut_osd_comp(handle), handle != nullptr ? handle->proprhandle_krgctx : nullptr,
          handle != nullptr && handle->proprhandle_bootlevel == prkrg_backup_level ? 1u : 0u,
          &kTexts};
}

namespace {

u32 transfer(proprhandle *handle, u8 *buf, u32 len, u32 off, HANDLE *osh, u32 flags) {
  const ut_xfer x = ut_xfer_of(handle);
  return ut_transfer(&x, buf, len, off, osh, flags);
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
// The device call writes this record by layout, so its size must match: 8+8 bytes, 4+4, then four
// single bytes make 28, padded to 32 by the 8-byte alignment.
static_assert(sizeof(PartitionInfo) == 32 && offsetof(PartitionInfo, partition_length) == 8);

struct DiskGeometry {
  i64 cylinders;
  u32 media_type;
  u32 tracks_per_cylinder;
  u32 sectors_per_track;
  u32 bytes_per_sector;
};
static_assert(sizeof(DiskGeometry) == 24 && offsetof(DiskGeometry, bytes_per_sector) == 20);

constexpr char kCapText[] = "utsz:104: Location of %llu pages is used up to %u pages";

}  // namespace

// No flag is set, so a read that comes back short is an error here and the buffer is cleared.
u32 utread(proprhandle *handle, u8 *buf, u32 len, u32 off, HANDLE *osh) {
  return transfer(handle, buf, len, off, osh, 0);
}

u32 utwrite(proprhandle *handle, const u8 *buf, u32 len, u32 off, HANDLE *osh) {
  // One buffer type serves both directions. The cast holds because the write path only reads the
  // buffer; the clearing at the end is for reads.
  return transfer(handle, const_cast<u8 *>(buf), len, off, osh, UT_XFER_WRITE);
}

// Counts the whole pages left after the format's overhead; a last partial page is dropped, so
// overhead plus two and a half pages gives 2. A length at or below the overhead, negative ones
// included, gives 0.
u32 ut_loc_pages(const propr_fmt *fmt, u64 comp, const char *cap_text, i64 bytes) {
  if (bytes <= static_cast<i64>(fmt->loc_overhead)) return 0;
  const u64 pages = (static_cast<u64>(bytes) - fmt->loc_overhead) / PROPR_PAGE_SIZE;
  // Transfers must end within 4 GiB, so pages beyond this count could not be reached. A larger
  // location is used up to the cap, with a trace.
  const u32 most = static_cast<u32>((0x100000000ull - fmt->loc_overhead) / PROPR_PAGE_SIZE);
  if (pages > most) {
    clsdprft(comp, 2, cap_text, static_cast<unsigned long long>(pages), most);
    return most;
  }
  return static_cast<u32>(pages);
}

// Asks for a partition length first and takes a refusal to mean a plain file. A partition reports
// its computed count even when that is 0, while a file that is small or cannot be measured is
// reported as PROPR_FILE_MIN_PAGES. Once the arguments pass, the result is success.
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
    *pages = ut_loc_pages(&propr_fmt_current, comp, kCapText, part.partition_length);
  } else {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(*osh, &size)) {
      *pages = PROPR_FILE_MIN_PAGES;
    } else if (size.QuadPart < static_cast<i64>(PROPR_LOC_OVERHEAD)) {
      clsdprft(comp, 2, "utsz:101: Current file size small [%d]. Defaulting",
               static_cast<int>(size.QuadPart));
      *pages = PROPR_FILE_MIN_PAGES;
    } else {
      const u32 n = ut_loc_pages(&propr_fmt_current, comp, kCapText, size.QuadPart);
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

// Takes the sector size from the drive geometry where the device gives one, otherwise finds it by
// trial reads on the open handle. The handle's open attributes matter, because they decide which
// sizes the system accepts.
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
  // Tries 512, 1024 and so on up to 8192 bytes and stops at the first size accepted. If the system
  // takes only multiples of 4096, the loop ends at k = 8. If none is accepted, the last read's
  // error is returned.
  for (u32 k = 1; k <= 16; ++k) {
    *bytes = 512 * k;
    void *probe = u_allocm(handle->metactx, *bytes);
    if (probe == nullptr) {
      clsdprft(comp, 0, "utosmbsz:1:Failure allocating memory");
      return PROPR_ERR_STORAGE;
    }
    result = transfer(handle, static_cast<u8 *>(probe), *bytes, 0, osh, UT_XFER_SHORT_OK);
    u_freem(handle->metactx, probe);
    if (result == PROPR_SUCCESS) {
      clsdprft(comp, 2, "utosmbsz:0:OS_MIN_BLOCK_SIZE=%d", *bytes);
      break;
    }
  }
  return result;
}
