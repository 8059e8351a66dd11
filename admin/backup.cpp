// Backup of the store image: the used part of an open store, from the boot
// block through the last allocated data page, copied into a new file in
// chunks under the context's read lock.
#include <cstring>
#include <vector>

#include "admin/bkup_file.h"

namespace {

// The slot whose location `path` is (the backup file itself in the backup
// mode), or PROPR_MAX_LOC: a backup made onto it would delete it first.
u32 own_location(const proprhandle *h, const char *path) {
  for (u32 i = 0; i < h->proprhandle_configured_device_count && i < PROPR_MAX_LOC; ++i)
    if (ut_same_location(path, h->proprhandle_filename[i])) return i;
  return PROPR_MAX_LOC;
}

// Replaces any file at `path` with a new one, owner read-write only.
u32 prepare_file(proprhandle *h, const char *path, lfinam **name, lfifil **file) {
  const u64 comp = h->proprhandle_krgraw_compid;
  void *mem = h->metactx;
  if (proulfio_open_existing(mem, name, file, path) != PROULFIO_OK) {
    clsdprft(comp, 2, "rbkp:0: temp backup file does not exist");
  } else {
    clsdprft(comp, 2, "rbkp:0: temp backup file %s exists", path);
    proulfio_close(mem, *name, *file);
    *name = nullptr;
    *file = nullptr;
    if (proulfio_delete(mem, path) != PROULFIO_OK) {
      clsdprft(comp, 0, "rbkp:1:could not delete temp backup file %s", path);
      return PROPR_ERR_STORAGE;
    }
  }
  if (proulfio_create(mem, name, file, path) != PROULFIO_OK) {
    clsdprft(comp, 0, "rbkp:1: could not create the temp backup file [%s]", path);
    return PROPR_ERR_STORAGE;
  }
  if (scls_chmod(path, 3, nullptr) != 0) {
    clsdprft(comp, 0, "rbkp:1.1: could not set permission for the backup file [%s]", path);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// A copy the backup may take: its checksum verifies and, unless it was never
// written (block type 0), its header names its own block and this store.
bool good_copy(const proprhandle *h, const u8 *page, u32 off) {
  if (proprut_verify_checksum(page, PROPR_PAGE_SIZE) != 0) return false;
  return reinterpret_cast<const propr_hdr *>(page)->propr_hdr_block_type == 0 ||
         proprut_hdr_ok_at(page, PROPR_MASK_ANY, off, h->proprhandle_krgid);
}

// One run of pages from the open locations, taken in rotation from `turn`:
// the run from the first location that returns it, and each page of it
// that is no good copy from the first other location that has one.  A page
// no location has a good copy of stays as the first returned it (the
// backup is then a salvage copy).  Reads go straight to each location, so
// none is taken out of service: a chunk read through the checking read
// would fail every location on the first page no longer in use.
u32 read_good(proprhandle *h, u8 *buf, u32 len, u32 off, u32 turn) {
  const u64 comp = h->proprhandle_krgraw_compid;
  const u32 n = h->proprhandle_configured_device_count;
  std::vector<u32> order;
  for (u32 k = 0; k < n; ++k)
    if (const u32 s = (turn + k) % n; proprio_getstate(h, s) == PROPR_LOC_OPEN) order.push_back(s);
  size_t first = 0;
  while (first < order.size() && proprior(h, buf, len, off, 0, order[first]) != 0) ++first;
  if (first == order.size()) return PROPR_ERR_STORAGE;
  std::vector<u8> other(PROPR_PAGE_SIZE);
  for (u32 at = 0; at + PROPR_PAGE_SIZE <= len; at += PROPR_PAGE_SIZE) {
    u8 *page = buf + at;
    if (good_copy(h, page, off + at)) continue;
    bool found = false;
    for (size_t k = first + 1; k < order.size() && !found; ++k)
      found = proprior(h, other.data(), PROPR_PAGE_SIZE, off + at, 0, order[k]) == 0 &&
              good_copy(h, other.data(), off + at);
    if (found)
      std::memcpy(page, other.data(), PROPR_PAGE_SIZE);
    else
      clsdprft(comp, 0,
               "rbkp: no KRG location holds a good copy of page %d; the copy of KRG location %d "
               "is taken",
               (int)((off + at) / PROPR_PAGE_SIZE), (int)order[first]);
  }
  return PROPR_SUCCESS;
}

// Each run read from the store (the good copies) and written at the same
// offset of the file.
proprut_copy_io copy_out(proprhandle *h, lfifil *file, const char *path) {
  const u64 comp = h->proprhandle_krgraw_compid;
  proprut_copy_io io;
  io.read = [h, comp, turn = u32(0)](u8 *buf, u32 len, u32 off, bool rest) mutable {
    const u32 rc = read_good(h, buf, len, off, turn++);
    if (rc != 0)
      clsdprft(comp, 0,
               rest ? "rbkp:6: could not read KRG data from offset %x"
                    : "rbkp:3: could not read KRG data from offset %x",
               off);
    return rc;
  };
  io.write = [h, comp, file, path](u8 *buf, u32 len, u32 off, bool rest) -> u32 {
    if (proulfio_write(h->metactx, file, off, buf, len) == PROULFIO_OK) return PROPR_SUCCESS;
    clsdprft(comp, 0,
             rest ? "rbkp:7: could not write to backup file %s"
                  : "rbkp:4: could not write to backup file %s",
             path);
    return PROPR_ERR_GENERIC;
  };
  io.no_memory = [comp](bool rest) -> u32 {
    clsdprft(comp, 0, rest ? "rbkp:5: could not allocate memory" : "rbkp:2: could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  };
  return io;
}

u32 copy_store(proprhandle *h, lfifil *file, const char *path) {
  const u64 comp = h->proprhandle_krgraw_compid;
  if (h->proprhandle_num_fcl == 0) {
    clsdprft(comp, 0, "rbkp:1_: num_fcl is <= 0");
    return PROPR_ERR_STORAGE;
  }
  u32 last = 0;
  if (proprut_last_used_page(h, &last) != 0) {
    clsdprft(comp, 0, "rbkp:2:could not read fcl");
    return PROPR_ERR_STORAGE;
  }
  return proprut_copy_pages(h->metactx, 0, h->proprhandle_rtnst / PROPR_PAGE_SIZE + last + 1,
                            copy_out(h, file, path));
}

}  // namespace

extern "C" u32 rbkp(prop_ctx *ctx, const char *path) {
  // The lock is taken for the copy only, once the file is ready.
  static const propr_entry kEntry = {
      {"rbkp:-2: Invalid context", "rbkp:-1: Invalid propr handle", nullptr, nullptr}, 0, 0};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = h->proprhandle_krgraw_compid;
  if (path == nullptr || path[0] == '\0') {
    clsdprft(comp, 0, "rbkp: no backup file named");
    return PROPR_ERR_BAD_ARG;
  }
  // An open location can be deleted underneath the store: refuse before
  // anything is deleted.
  if (const u32 slot = own_location(h, path); slot < PROPR_MAX_LOC) {
    clsdprft(comp, 0, "rbkp: backup file [%s] is the store's location [%d]", path, (int)slot);
    return PROPR_ERR_BAD_ARG;
  }
  lfinam *name = nullptr;
  lfifil *file = nullptr;
  u32 rc = prepare_file(h, path, &name, &file);
  if (rc == PROPR_SUCCESS) {
    propr_ctx_guard copying(ctx, 0, false);
    rc = copy_store(h, file, path);
  }
  proulfio_close(h->metactx, name, file);
  return rc;
}
