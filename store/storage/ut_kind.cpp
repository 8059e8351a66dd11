/* The record of file and raw-partition locations, the records given from
 * above for the other kinds, and the alerts every kind raises. */
#include <cstring>

#include "store/storage/storage.h"

namespace {

u32 file_read(proprhandle *h, void *buf, u32 len, u32 off, void *native, const char *) {
  return utread(h, static_cast<u8 *>(buf), len, off, static_cast<HANDLE *>(native));
}

u32 file_write(proprhandle *h, const void *buf, u32 len, u32 off, void *native, const char *) {
  return utwrite(h, static_cast<const u8 *>(buf), len, off, static_cast<HANDLE *>(native));
}

/* Files and partitions open and close together, measured as they open;
 * their check refuses a disk-group name. */
constexpr propr_loc_kind kFiles = {
    .open_all = utopen,
    .close_all = utclose,
    .start = nullptr,
    .end = nullptr,
    .open = nullptr,
    .size = nullptr,
    .close = nullptr,
    .read = file_read,
    .write = file_write,
    .sync = nullptr,
    .check = utdvch,
    .label = nullptr,
    .start_fn = nullptr,
    .open_fn = nullptr,
    .size_fn = nullptr,
};

constexpr u32 kTypes = PROPR_STORAGE_DGM + 1;
/* Written once at library start, before any store opens. */
constinit const propr_loc_kind *given[kTypes] = {};

}  // namespace

void ut_give_kind(u32 storage_type, const propr_loc_kind *kind) {
  if (storage_type < kTypes) given[storage_type] = kind;
}

const propr_loc_kind *ut_kind(u32 storage_type) {
  return storage_type < kTypes && given[storage_type] != nullptr ? given[storage_type] : &kFiles;
}

const propr_loc_kind *ut_check_kind(const char *name) {
  return ut_kind(name != nullptr && std::strchr(name, '+') != nullptr ? PROPR_STORAGE_DGM
                                                                       : PROPR_STORAGE_FILE);
}

const propr_loc_kind *ut_kind_at(u32 index) {
  if (index == 0) return &kFiles;
  for (const propr_loc_kind *kind : given)
    if (kind != nullptr && --index == 0) return kind;
  return nullptr;
}

void ut_alert_id(proprhandle *h, u32 id, const char *name, const char *fn) {
  char logname[261] = {0};
  const int rc = clsdget_logname(logname, sizeof logname);
  if (rc < 0) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "%s: Unable to get log name (%d)", fn, rc);
    return;
  }
  if (name)
    clsd_alertprintft(id, "%s %s", name, logname);
  else
    clsd_alertprintft(id, "%s", logname);
}

void ut_alert(proprhandle *h, u32 rel, const char *name, const char *fn) {
  const u32 base = h->proprhandle_krgctx ? h->proprhandle_krgctx->krgctx_alert_base
                                         : (u32)PROPR_ALERT_BASE_DEFAULT;
  ut_alert_id(h, base + rel, name, fn);
}
