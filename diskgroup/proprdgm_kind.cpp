// The adapter as the location layer reaches it: its record of operations, and the adapter
// flags of the location open.
#include "proprdgm_int.h"

namespace {

// A missing store file is created in the boot levels that format or import; the caching
// mode enables the block cache when the open's flags ask for it.
u32 open_slot(proprhandle *h, const char *name, u32 pages, void **file, u32 flags) {
  const u32 lvl = h->proprhandle_bootlevel;
  u32 dflags = 0;
  if (lvl == prkrg_install_level || lvl == prkrg_upgrade_level)
    dflags = PROPRDGM_FLAG_CREATE;
  else if (lvl == prkrg_caching_level && (flags & PROPR_FLAG_DGM_CACHE) != 0)
    dflags = PROPRDGM_FLAG_CACHE;
  return proprdgmo(h, name, pages, file, dflags);
}

// The replay's rewrite: the boot block read and written back as it is.
u32 sync_boot(proprhandle *h, void *file, const char *name) {
  return proprdgmsync(h, file, name, 1);
}

u32 check(proprhandle *h, const char *name, u32 off, u32 write, u32) {
  return proprdgmdvch(h, name, off, write);
}

}  // namespace

extern "C" const propr_loc_kind proprdgm_kind = {
    .open_all = nullptr,
    .close_all = nullptr,
    .start = proprdgmini,
    .end = proprdgmterm,
    .open = open_slot,
    .size = proprdgmfill,
    .close = proprdgmcl,
    .read = proprdgmr,
    .write = proprdgmw,
    .sync = sync_boot,
    .check = check,
    .label = "DGM",
    .start_fn = "proprdgmini",
    .open_fn = "proprdgmo",
    .size_fn = "proprdgmfill",
};
