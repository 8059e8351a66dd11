/* Opening, classifying, checking and closing file and raw-partition
 * locations. */
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "store/storage/storage.h"

namespace {

// Unescaped, this is the four-character Win32 prefix for device paths. A name that contains it at
// any position is treated as a raw partition.
constexpr const char kRawMark[] = "\\\\.\\";

// Looks at the first character only, so an empty name is simply not a group name. The name must
// not be null.
bool is_dgm_name(const char *name) {
  return name[0] == '+';
}

/* Write-through and unbuffered unless in developer mode, so a completed
 * write is on the device. */
DWORD open_attributes(const proprhandle *handle) {
  return ut_developer(handle) != 0 ? FILE_ATTRIBUTE_NORMAL
                                   : FILE_ATTRIBUTE_NORMAL | PROPR_OPEN_DURABLE;
}

// OPEN_EXISTING means a missing file is an error and is not created. Read and write sharing lets
// other openers hold the same location at the same time.
HANDLE open_rw(const char *name, DWORD attributes) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, attributes, nullptr);
}

/* Device and inode behind a configured name; raw partitions through the
 * device mapping. */
bool file_identity(const char *name, struct stat *st) {
  const char *raw = std::strstr(name, kRawMark);
  char target[PROPR_NAME_MAX + 1] = {};
  const char *path = name;
  if (raw != nullptr) {
    // The lookup takes the bare device name, so the prefix is stepped over first. A name with no
    // mapping has no identity, and ut_same_location then answers that the two differ.
    if (QueryDosDeviceA(raw + std::strlen(kRawMark), target, sizeof target) == 0) return false;
    target[sizeof target - 1] = '\0';
    path = target;
  }
  return stat(path, st) == 0;
}


}  // namespace

// Goes from the cheapest test to the dearest: equal text, then group names, then device and inode,
// which also match two paths that link to one file. Null or empty names match nothing, not even
// each other.
u32 ut_same_location(const char *a, const char *b) {
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return 0;
  if (std::strcmp(a, b) == 0) return 1;
  // Group names are matched without case: two spellings are one group.
  if (is_dgm_name(a) || is_dgm_name(b)) return is_dgm_name(a) && is_dgm_name(b) && strcasecmp(a, b) == 0;
  struct stat sa, sb;
  // A location that cannot be examined counts as different, so 0 means not shown to be the same
  // rather than proved distinct.
  if (!file_identity(a, &sa) || !file_identity(b, &sb)) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

// Tells a file from a raw partition by its name, after a trial open has shown that the location
// exists. On entry errbuf_sz is the size of errbuf; where a message is written, it leaves as the
// message length. A failure after the null test leaves the type as unknown.
u32 utstoragetypecommon(u64 comp, u32 developer, const char *name, u32 local_only, u32 *type,
                        u32 *oserr, char *errbuf, u32 *errbuf_sz, u32 flags) {
  if (name == nullptr || type == nullptr || oserr == nullptr || errbuf == nullptr ||
      errbuf_sz == nullptr) {
    clsdprft(comp, 0,
             "utstoragetypecommon: NULL parameters passed. pathname [%p] filetype [%p] savedoserr "
             "[%p] errbuf [%p] errbuf_sz [%p]",
             name, type, oserr, errbuf, errbuf_sz);
    return PROPR_ERR_NULL_ARG;
  }
  // The outputs are cleared before the remaining tests so that their error returns hand back no
  // stale values. With a size of 0 this writes nothing.
  std::memset(errbuf, 0, *errbuf_sz);
  *oserr = 0;
  *type = PROPR_STORAGE_UNKNOWN;
  if (*errbuf_sz == 0) {
    clsdprft(comp, 0, "utstoragetypecommon: Invalid parameter passed: errbuf_sz is less than 1.");
    return PROPR_ERR_BAD_ARG;
  }
  // Exactly one of the two kind bits must be set; neither or both is refused. Other bits in flags
  // are ignored here.
  const u32 kinds = flags & (PROPR_KIND_KRG | PROPR_KIND_HRG);
  if (kinds != PROPR_KIND_KRG && kinds != PROPR_KIND_HRG) {
    clsdprft(comp, 0, "utstoragetypecommon: Invalid flags [0x%x].", flags);
    return PROPR_ERR_BAD_ARG;
  }
  // A disk-group location is the adapter's: its name is never a path.
  if (is_dgm_name(name)) {
    // The system error stays 0 on this path while the buffer holds text. utstoragetype relies on
    // that pair to record a configuration error instead of a system one.
    lstprintf(errbuf, *errbuf_sz, "disk-group location [%s] is not a file or partition", name);
    *errbuf_sz = static_cast<u32>(std::strlen(errbuf));
    clsdprft(comp, 0, "utstoragetypecommon: [%s] is a disk-group location, not a path", name);
    return PROPR_ERR_BAD_ARG;
  }
  // Read access is enough to show that the location exists. Whether it can be written is found out
  // later, when utopen or ut_dvch_write opens it for both.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *oserr = GetLastError();
    *errbuf_sz = static_cast<u32>(ut_os_message(*oserr, errbuf, *errbuf_sz));
    clsdprft(comp, 0,
             "utstoragetypecommon:failed in creating KRG file/disk %s, oserr=%d, os err string=%s. "
             "Returns [%d]",
             name, *oserr, errbuf, PROPR_ERR_BAD_ARG);
    return PROPR_ERR_BAD_ARG;
  }
  if (std::strstr(name, kRawMark) != nullptr) {
    *type = PROPR_STORAGE_RAW;
    clsdprft(comp, 2, "utstoragetypecommon:KRG is using rawdevice %s", name);
  } else {
    *type = PROPR_STORAGE_FILE;
    clsdprft(comp, 2, "utstoragetypecommon:KRG is using file %s", name);
  }
  // The handle has served its purpose; callers open the location again with the access and
  // attributes they need.
  CloseHandle(h);
  return PROPR_SUCCESS;
}

// For the HRG kind and at backup level this returns success without touching type, so the caller
// must set it beforehand, as utopen and utdvch do. Otherwise a failure is also recorded in the
// handle's error context.
u32 utstoragetype(proprhandle *handle, const char *name, u32 *type, u32 flags) {
  if ((flags & PROPR_KIND_HRG) != 0) return PROPR_SUCCESS;
  if (handle != nullptr && handle->proprhandle_bootlevel == prkrg_backup_level)
    return PROPR_SUCCESS;
  u32 oserr = 0;
  char errbuf[1024];
  u32 errbuf_sz = sizeof errbuf;
  const u32 rc = utstoragetypecommon(ut_osd_comp(handle), ut_developer(handle), name,
                                     handle != nullptr ? handle->proprhandle_islocal_only : 0, type,
                                     &oserr, errbuf, &errbuf_sz, flags);
  if (rc != PROPR_SUCCESS) {
    krgctx *ctx = handle != nullptr ? handle->proprhandle_krgctx : nullptr;
    // A non-zero system error means the open failed; with 0 the arguments or the name were
    // refused, which is recorded as a configuration error.
    u_set_gbl_comp_text(ctx, oserr != 0 ? U_COMP_OSERR : U_COMP_CONFIG, oserr, errbuf);
  }
  return rc;
}

// Resets all slots, then tries each configured location on its own: open, sector size, page count,
// minimum size, boxed handle. A location that fails a step from the open onward is closed if
// needed, marked unavailable and passed over. The call succeeds if at least one location counts as
// opened.
u32 utopen(proprhandle *handle, u32 flags) {
  if (handle == nullptr) {
    clsdprft(ut_osd_comp(nullptr), 0, "utopen: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = ut_osd_comp(handle);
  krgctx *ctx = handle->proprhandle_krgctx;
  handle->proprhandle_os_min_block_size = 0;
  // All slots are reset, not just the configured ones, because utclose walks the full array and
  // goes by the null pointers. A handle that is still open must go through utclose first, or its
  // boxed handles are lost here.
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    handle->proprhandle_native_state[i] = PROPR_LOC_UNSET;
    handle->proprhandle_native[i] = nullptr;
    handle->proprhandle_storage_type[i] = PROPR_STORAGE_UNKNOWN;
  }
  const DWORD attributes = open_attributes(handle);
  clsdprft(comp, 2, "utopen:4: Flag and Attribute passed will be [%d]", attributes);

  u32 opened = 0;
  // The configured count is capped at the array size, so a larger value cannot index past the
  // slots.
  const u32 count = std::min(handle->proprhandle_configured_device_count, PROPR_MAX_LOC);
  for (u32 i = 0; i < count; ++i) {
    const char *name = handle->proprhandle_filename[i];
    u32 &state = handle->proprhandle_native_state[i];
    // An unused slot keeps the unset state, which sets it apart from a configured location that
    // could not be opened.
    if (name[0] == '\0') {
      clsdprft(comp, 2, "utopen:5': Empty or NULL device/file name[%d]", i);
      continue;
    }
    // Nothing is opened here for a disk group: its native pointer stays null and its state unset,
    // yet it counts as opened. A store made up of disk groups alone therefore passes the test at
    // the end.
    if (is_dgm_name(name)) {
      clsdprft(comp, 2, "utopen:7:KRG is using DGM %s.", name);
      handle->proprhandle_storage_type[i] = PROPR_STORAGE_DGM;
      ++opened;
      continue;
    }
    const u32 rc = utstoragetype(handle, name, &handle->proprhandle_storage_type[i], flags);
    if (rc != PROPR_SUCCESS) {
      clsdprft(comp, 0,
               "utopen:8m: KRG location [%s] configured is not a valid storage type. Return code "
               "[%d].",
               name, rc);
      state = PROPR_LOC_UNAVAILABLE;
    }
    clsdprft(comp, 2, "utopen:8: KRG location [%d] is %s", i, name);

    HANDLE osh = open_rw(name, attributes);
    if (osh == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      clsdprft(comp, 0, "utopen:9:failed to open KRG file/disk %s,  oserror=%d", name, err);
      ut_record_oserr(ctx, err);
      state = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    u32 bytes = 0;
    // From here on osh is owned by this loop pass, so each failing step must close it before
    // moving on.
    if (utosmbsz(handle, &bytes, &osh) != PROPR_SUCCESS) {
      clsdprft(comp, 0, "utopen:10.1: Failied to retrieve %s os min block size", name);
      CloseHandle(osh);
      state = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    if (handle->proprhandle_os_min_block_size == 0 || handle->proprhandle_os_min_block_size > bytes)
      handle->proprhandle_os_min_block_size = bytes;
    if (utsz(handle, &handle->proprhandle_native_numpage[i], &osh) != PROPR_SUCCESS) {
      clsdprft(comp, 0, "utopen:11: Could not get geometry of device %s", name);
      CloseHandle(osh);
      state = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    // utsz raises small files to its own minimum, but a partition can come back with very few
    // pages or none, and such a location is refused here.
    if (handle->proprhandle_native_numpage[i] < PROPR_MIN_LOC_PAGES) {
      clsdprft(comp, 0, "utopen:12:Not enough space in the backing store %s", name);
      CloseHandle(osh);
      state = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    // The slots hold untyped pointers, and the read and write functions cast them back to a
    // pointer to HANDLE, so the handle needs a cell that outlives this loop. It is allocated last,
    // which leaves the earlier failures only osh to give back; ut_close_native frees it.
    auto *box = static_cast<HANDLE *>(u_allocm(handle->metactx, sizeof(HANDLE)));
    if (box == nullptr) {
      clsdprft(comp, 0, "utopen:12: fail to allocate memory for %s", name);
      CloseHandle(osh);
      state = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    *box = osh;
    handle->proprhandle_native[i] = box;
    state = PROPR_LOC_OPEN;
    ++opened;
  }
  if (opened == 0) {
    clsdprft(comp, 0, "utopen:Could not open any of the devices");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// Closes the boxed handle, then frees the box and clears the slot. The pointer must not be null.
// If the close fails, box, pointer and state stay as they were, so the slot still describes an
// open location.
u32 ut_close_native(u64 comp, krgctx *ctx, void *metactx, const char *fn, void **native,
                    u32 *state) {
  auto *box = static_cast<HANDLE *>(*native);
  if (!CloseHandle(*box)) {
    const DWORD err = GetLastError();
    clsdprft(comp, 0, "%s:1: Error in CloseHandle [%d]", fn, err);
    ut_record_oserr(ctx, err);
    return PROPR_ERR_STORAGE;
  }
  u_freem(metactx, box);
  *native = nullptr;
  *state = PROPR_LOC_CLOSED;
  return PROPR_SUCCESS;
}

u32 utclose(proprhandle *handle) {
  if (handle == nullptr) {
    clsdprft(ut_osd_comp(nullptr), 0, "utclose: NULL handle passed ");
    return PROPR_ERR_STORAGE;
  }
  u32 result = PROPR_SUCCESS;
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    // A null slot has nothing to close, and a disk group's native state is not a HANDLE box, so
    // dereferencing it as one would be wrong.
    if (handle->proprhandle_native[i] == nullptr ||
        handle->proprhandle_storage_type[i] == PROPR_STORAGE_DGM)
      continue;
    result = ut_close_native(ut_osd_comp(handle), handle->proprhandle_krgctx, handle->metactx,
                             "utclose", &handle->proprhandle_native[i],
                             &handle->proprhandle_native_state[i]);
  }
  return result;
}

// Opens the location for reading and writing and, if asked, writes a blank page at offset 0 and
// another at off. With write at 0 the open itself is the whole test. Failing to open or to write
// the first page gives PROPR_ERR_BAD_ARG; failing at off gives PROPR_ERR_NO_SPACE.
u32 ut_dvch_write(const ut_xfer *x, const char *fn, const char *name, u32 off, u32 write) {
  HANDLE osh = open_rw(name, PROPR_OPEN_DURABLE);
  if (osh == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    clsdprft(x->comp, 0, "%s:9:failed to open new KRG file/disk %s,  oserror=%d", fn, name, err);
    ut_record_oserr(x->krgctx, err);
    return PROPR_ERR_BAD_ARG;
  }
  u32 result = PROPR_SUCCESS;
  if (write != 0) {
    // The location is opened unbuffered, and such transfers need a buffer aligned to the sector
    // size, which a plain stack array would not promise.
    alignas(4096) u8 page[PROPR_PAGE_SIZE];
    proprut_blank_page(page, 0);
    u32 rc = ut_transfer(x, page, PROPR_PAGE_SIZE, 0, &osh, UT_XFER_WRITE);
    if (rc != PROPR_SUCCESS) {
      clsdprft(x->comp, 0, "%s: cannot write the boot block for the new dev [%s] (%d)", fn, name,
               rc);
      result = PROPR_ERR_BAD_ARG;
    } else {
      // The page is built again because a blank page is made for a given offset. Writing at off
      // shows that the location reaches that far.
      proprut_blank_page(page, off);
      if ((rc = ut_transfer(x, page, PROPR_PAGE_SIZE, off, &osh, UT_XFER_WRITE)) != 0) {
        clsdprft(x->comp, 0, "%s: cannot write the new dev [%s] at offset %d (%d)", fn, name, off,
                 rc);
        result = PROPR_ERR_NO_SPACE;
      }
    }
  }
  CloseHandle(osh);
  return result;
}

u32 utdvch(proprhandle *handle, const char *name, u32 off, u32 wswitch, u32 flags) {
  if (handle == nullptr) {
    clsdprft(ut_osd_comp(nullptr), 0, "sproprutdvch: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = ut_osd_comp(handle);
  if (name == nullptr) {
    clsdprft(comp, 0, "utdvch:0: newdev is null");
    return PROPR_ERR_STORAGE;
  }
  // Refused before utstoragetype is called, so for a group name no error text is put into the
  // handle's context.
  if (is_dgm_name(name)) {
    clsdprft(comp, 0, "utdvch: [%s] is a disk-group location, not a path", name);
    return PROPR_ERR_BAD_ARG;
  }
  u32 type = PROPR_STORAGE_UNKNOWN;
  // The type itself is not used afterwards; the call is made for its check and for the error it
  // records.
  u32 rc = utstoragetype(handle, name, &type, flags);
  if (rc != PROPR_SUCCESS) {
    clsdprft(comp, 0,
             "utdvch:8m: KRG location [%s] configured is not a valid storage type. Rturn code "
             "[%d].",
             name, rc);
    return rc;
  }
  const ut_xfer x = ut_xfer_of(handle);
  return ut_dvch_write(&x, "utdvch", name, off, wswitch != 0 ? 1 : 0);
}

// Reads one page through a handle of its own, so the location need not be open in the store. Any
// failure comes back as PROPR_ERR_BAD_ARG. The page is cleared if the read fails, but left
// untouched when the arguments or the open are refused.
u32 utpeek(proprhandle *handle, const char *name, u32 off, u8 page[PROPR_PAGE_SIZE]) {
  if (handle == nullptr || name == nullptr || is_dgm_name(name)) return PROPR_ERR_BAD_ARG;
  HANDLE osh = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (osh == INVALID_HANDLE_VALUE) return PROPR_ERR_BAD_ARG;
  const u32 rc = utread(handle, page, PROPR_PAGE_SIZE, off, &osh);
  CloseHandle(osh);
  return rc == PROPR_SUCCESS ? PROPR_SUCCESS : PROPR_ERR_BAD_ARG;
}
