// Configuration overwrite and offline repair, without an open store: one
// slot of the configured location list changed (and the supervisor's
// dependencies of the registry resource with it), and every location's boot
// block told to accept the current configuration.
#include <cstring>

#include "admin/bkup_file.h"

namespace {

constexpr u32 kRepairLevel = 0xFFFFFFFFu;
constexpr u32 kConfCheckless = 0;

using names_t = char[PROPR_MAX_LOC][PROPR_NAME_MAX + 1];

// The private registry context of a repair, and the host name it names.
struct RepairCtx {
  krgctx ctx;
  char host[256];
};

// Reads the configuration of `flags`' kind into the handle's list.
u32 read_config(proprhandle *h, const char *host, u32 flags) {
  propr_conf conf{};
  char home[PROPR_NAME_MAX + 1] = {};
  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  const u32 rc = utgdv(&conf, &h->proprhandle_islocal_only, home, errbuf, &errsz, host, flags);
  std::memcpy(h->proprhandle_filename, conf.location, sizeof conf.location);
  return rc;
}

bool any_dgm(const proprhandle *h) {
  for (const auto &name : h->proprhandle_filename)
    if (name[0] == '+') return true;
  return false;
}

u32 repair(proprhandle *h, void *metactx, u32 slot, const char *newdev, u32 flags) {
  const u64 comp = h->proprhandle_krgraw_compid;
  auto *rctx = static_cast<RepairCtx *>(u_allocm(metactx, sizeof(RepairCtx)));
  if (rctx == nullptr) {
    clsdprft(0, 0, "proprrep: could not allocate memory for krgctx");
    return PROPR_ERR_NO_MEMORY;
  }
  h->proprhandle_krgctx = &rctx->ctx;  // released with the handle
  udp_developer_env_set(&rctx->ctx.krgctx_developer);
  rctx->ctx.krgctx_kind = flags;
  rctx->ctx.krgctx_mode = kRepairLevel;
  rctx->ctx.krgctx_hostname = rctx->host;
  if (flags == PROPR_KIND_HRG && clsuhost(rctx->host, sizeof rctx->host) != 0) {
    clsdprft(comp, 0, "proprrep: could not get the host name");
    return PROPR_ERR_CLUSTER;
  }
  rctx->host[sizeof rctx->host - 1] = '\0';
  u32 rc = read_config(h, rctx->host, flags);
  if (rc != PROPR_SUCCESS && rc != PROPR_ERR_BAD_LOCATION) {
    clsdprft(comp, 0, "proprrep: failed to retreive local KRG configuration (%d)", (int)rc);
    return PROPR_ERR_NOT_CONFIGURED;
  }
  if (h->proprhandle_islocal_only && (newdev[0] == '\0' || h->proprhandle_filename[slot][0] == '\0')) {
    clsdprft(comp, 0,
             "proprrep: KRG is local only. '-repair -add' and '-repair -delete' is not supported "
             "for local-only KRG.");
    return PROPR_ERR_BAD_LOCATION;
  }
  if (newdev[0] != '\0' && (rc = propriodvch(h, newdev, 0, 0, flags)) != 0) {
    clsdprft(comp, 0, "proprrep: could not verify the new device (%d)", (int)rc);
    return rc;
  }
  if ((rc = dev_update(h, slot, newdev)) != 0) {
    clsdprft(comp, 0, "proprrep: could not change config (%d)", (int)rc);
    return PROPR_ERR_BAD_ARG;
  }
  if (h->proprhandle_islocal_only) return PROPR_SUCCESS;
  // The supervisor's resource is the cluster registry's: a node-local
  // repair leaves its dependencies alone.
  if (flags & PROPR_KIND_HRG) return PROPR_SUCCESS;
  std::memset(h->proprhandle_filename, 0, sizeof h->proprhandle_filename);
  rc = read_config(h, rctx->host, flags);
  if (rc != PROPR_SUCCESS && rc != PROPR_ERR_BAD_LOCATION) {
    clsdprft(comp, 0, "proprrep: failed to re retreive local KRG configuration (%d)", (int)rc);
    return PROPR_ERR_NOT_CONFIGURED;
  }
  const bool dgm = any_dgm(h);
  if ((rc = u_mdgmd(metactx, comp, dgm ? 1 : 0)) != 0) {
    clsdprft(comp, 0, "proprrep: Failed [%d] to update dependencies in LSUP.", (int)rc);
    return PROPR_ERR_DEPENDENCIES;
  }
  if (dgm)
    clsdprft(comp, 1, "proprrep: vex.qmsd resource in LSUP depends on vex.gmsd, vex.tsynd and vex.dgm");
  else
    clsdprft(comp, 2, "proprrep: vex.qmsd resource in LSUP depends on vex.gmsd and vex.tsynd");
  return PROPR_SUCCESS;
}

// Gives each open location's own boot block a history of one entry naming
// `ids`, votes and everything else as that location has them; a location
// whose boot block does not read as one is left alone.  The locations read
// and rewritten are counted; PROPR_ERR_NO_MEMORY without a buffer.
u32 rewrite_boot_blocks(proprhandle *h, const u32 ids[PROPR_MAX_LOC], u32 *readable,
                        u32 *written) {
  const u64 comp = h->proprhandle_krgraw_compid;
  proprut_buffer boot(h->metactx, PROPR_PAGE_SIZE);
  if (!boot.get()) {
    clsdprft(comp, 0, "proprcow: could not allocate memory for the bootblock");
    return PROPR_ERR_NO_MEMORY;
  }
  for (u32 s = 0; s < h->proprhandle_configured_device_count; ++s) {
    if (proprio_getstate(h, s) != PROPR_LOC_OPEN) continue;
    if (proprior(h, boot.get(), PROPR_PAGE_SIZE, 0, 0, s) != 0 ||
        !proprut_hdr_ok(boot.get(), PROPR_BLK_METADATA)) {
      clsdprft(comp, 0, "proprcow: no boot block on location [%d] (%s)", (int)s,
               h->proprhandle_filename[s]);
      continue;
    }
    ++*readable;
    if (dev_whist(boot.get(), ids, nullptr) != 0) continue;
    proprut_set_checksum(boot.get(), PROPR_PAGE_SIZE);
    if (propriow(h, boot.get(), PROPR_PAGE_SIZE, 0, s) == 0)
      ++*written;
    else
      proprio_locfail(h, s, "proprcow");
  }
  return PROPR_SUCCESS;
}

u32 overwrite(proprhandle *h) {
  const u64 comp = h->proprhandle_krgraw_compid;
  h->proprhandle_sctx = sltsini();
  if (h->proprhandle_sctx == nullptr) {
    clsdprft(comp, 0, "proprcow: sltsini failed");
    return PROPR_ERR_STORAGE;
  }
  if (sltsmxi(h->proprhandle_sctx, &h->proprhandle_mutex) != 0) {
    clsdprft(comp, 0, "proprcow:sltsmxi failed");
    return PROPR_ERR_STORAGE;
  }
  h->proprhandle_mutex_valid |= PROPR_MX_HANDLE;
  if (proprioo(h, kConfCheckless, kConfCheckless, PROPR_KIND_KRG) == PROPR_ERR_STORAGE) {
    clsdprft(comp, 0, "proprcow: could not open either KRG device");
    return PROPR_ERR_STORAGE;
  }
  u32 ids[PROPR_MAX_LOC] = {};
  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  if (u32 rc = proprdev_get(h, ids, errbuf, &errsz, 0)) {
    clsdprft(comp, 0, "proprcow: cannot get current configuration");
    return rc;
  }
  // Each location keeps its own boot block: one copied everywhere would give
  // a lagging location the current sequence number, or the others its own.
  u32 readable = 0, written = 0;
  if (u32 rc = rewrite_boot_blocks(h, ids, &readable, &written)) return rc;
  if (readable == 0) {
    clsdprft(comp, 0, "proprcow: problem reading the bootblock");
    return PROPR_ERR_STORAGE;
  }
  if (2 * written < h->proprhandle_configured_device_count) {
    clsdprft(comp, 0, "proprcow: problem writing back the bootbuf");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" u32 dev_update(proprhandle *h, u32 slot, const char *newdev) {
  if (h == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "proprdev_update: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(h);
  if (newdev == nullptr) {
    clsdprft(comp, 0, "dev_update:0: newdev is null");
    return PROPR_ERR_BAD_ARG;
  }
  if (const size_t len = std::strlen(newdev); len > PROPR_NAME_MAX) {
    clsdprft(comp, 0, "dev_update:0:newdev (len=%d) is longer than %d", (int)len, PROPR_NAME_MAX + 1);
    return PROPR_ERR_STORAGE;
  }
  if (slot >= PROPR_MAX_LOC) {
    clsdprft(comp, 0, "dev_update:0: cfg is not valid (%d)", (int)slot);
    return PROPR_ERR_BAD_ARG;
  }
  names_t kept;
  std::memcpy(kept, h->proprhandle_filename, sizeof kept);
  dev_apply_change(h->proprhandle_filename, slot, newdev);
  u32 count = 0;
  u32 rc = dev_verify(h, &count);
  const bool verified = rc == PROPR_SUCCESS;
  if (verified) rc = utdvrp(h, i32(slot), nullptr);
  if (rc == PROPR_SUCCESS) return PROPR_SUCCESS;
  clsdprft(comp, 0, "dev_update: could not change config (%d)", (int)rc);
  std::memcpy(h->proprhandle_filename, kept, sizeof kept);
  // A write that failed part-way may have left a list that names a
  // location twice: the kept list goes back.
  if (verified)
    if (u32 back = utdvrp(h, i32(slot), nullptr))
      clsdprft(comp, 0, "dev_update: could not write back the kept configuration (%d)", (int)back);
  return PROPR_ERR_BAD_ARG;
}

extern "C" u32 proprrep(void *metactx, u32 slot, const char *newdev, u32 flags) {
  proprhandle *h = propr_private_handle(metactx, kRepairLevel);
  if (h == nullptr) {
    clsdprft(0, 0, "proprrep: could not allocate memory for handle");
    return PROPR_ERR_NO_MEMORY;
  }
  const u64 comp = h->proprhandle_krgraw_compid;
  u32 rc;
  if (newdev == nullptr) {
    clsdprft(comp, 0, "proprrep: newdev is null");
    rc = PROPR_ERR_NULL_ARG;
  } else if (slot >= PROPR_MAX_LOC) {
    clsdprft(comp, 0,
             "proprrep: Invalid cfg[%d]. The device to be deleted/replaced should be less than max "
             "no of devices[%d]",
             (int)slot, PROPR_MAX_LOC);
    rc = PROPR_ERR_BAD_ARG;
  } else {
    rc = repair(h, metactx, slot, newdev, flags);
  }
  propr_private_free(h);
  return rc;
}

extern "C" u32 proprcow(void *metactx) {
  proprhandle *h = propr_private_handle(metactx, prkrg_install_level);
  if (h == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "proprcow: could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  }
  const u32 rc = overwrite(h);
  propr_private_free(h);
  return rc;
}
