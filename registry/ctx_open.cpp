// The back-end context and its handle: opening an existing store, re-reading
// its metadata into an open context, and the teardown.
#include <cerrno>
#include <cstring>

#include "registry/registry.h"

namespace {

// Size of the boot and superblock images. The section offsets in the boot block are bytes, so a
// number of pages is a difference of offsets divided by this.
constexpr u32 kPage = PROPR_PAGE_SIZE;


// The pointers are cleared as well, so a later ibctx allocates new images through ensure_image and
// a later teardown does not see freed ones.
void free_images(proprhandle *h) {
  u_freem(h->metactx, h->bootbuf);
  u_freem(h->metactx, h->superbuf);
  h->bootbuf = nullptr;
  h->superbuf = nullptr;
}

// Allocates only when the handle has no image yet, so a refresh reuses the existing page. Returns
// null when the allocation fails. A new page is not cleared here.
u8 *ensure_image(proprhandle *h, u8 **image, const char *msg) {
  if (*image == nullptr) {
    clsdprft(h->proprhandle_krgraw_compid, 2, "%s", msg);
    *image = static_cast<u8 *>(u_allocm(h->metactx, kPage));
  }
  return *image;
}

// The body of ibctx once both images exist; the caller frees them on failure.
u32 load_metadata(proprhandle *h, u32 refresh) {
  const u64 comp = h->proprhandle_krgraw_compid;
  u8 *boot = h->bootbuf;
  // Wipes what an earlier load left, so old values cannot be taken for newly read ones.
  std::memset(boot, 0, kPage);
  // A failure to read the boot block is reported as an invalid format, whatever code the read
  // gave.
  if (proprior(h, boot, kPage, 0, 0, PROPR_LOC_ALL) != 0) {
    clsdprft(comp, 0, "ibctx: Failed to read the whole bootblock.  Assumes invalid format.");
    return PROPR_ERR_INVALID_FORMAT;
  }
  // Also stops a store whose creation never reached its commit, since proprinitb leaves this
  // header blank.
  if (!proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(boot), PROPR_BLK_METADATA)) {
    clsdprft(comp, 0, "ibctx:1:ERROR: INVALID FORMAT");
    return PROPR_ERR_INVALID_FORMAT;
  }
  // The bitmap count sizes allocations and reads: it must describe a layout
  // this back end could have written.
  if (u32 rc = proprut_check_layout(boot)) {
    clsdprft(comp, 0, "ibctx: boot block layout is not valid (%d bitmaps)",
             (int)proprut_be32_at(boot, PROPR_BB_NUM_FCL));
    return rc;
  }
  const u32 num_fcl = proprut_be32_at(boot, PROPR_BB_NUM_FCL);
  // The descriptors were made for the count found at open.
  if (refresh && num_fcl != h->proprhandle_num_fcl) {
    clsdprft(comp, 0, "ibctx: bitmap count changed from %d to %d", (int)h->proprhandle_num_fcl,
             (int)num_fcl);
    return PROPR_ERR_INVALID_FORMAT;
  }
  // The fields are filled only after the header, layout and count checks. A boot block refused
  // above therefore leaves the previous field values in the handle.
  h->version[0] = boot[10];
  h->super_block_addr = boot[PROPR_BB_SUPER_SEL];
  h->proprhandle_isvalidlog = boot[PROPR_BB_LOG_ACTIVE];
  h->proprhandle_krgid = proprut_be32_at(boot, PROPR_BB_KRGID);
  h->proprhandle_num_fcl = num_fcl;
  h->proprhandle_lsst = proprut_be32_at(boot, PROPR_BB_LSST);
  h->proprhandle_odbst = proprut_be32_at(boot, PROPR_BB_ODBST);
  // The log runs from lsst up to the owner page. With lsst at page 7 and odbst at page 9, it has 2
  // pages.
  h->proprhandle_num_log = (h->proprhandle_odbst - h->proprhandle_lsst) / kPage;
  h->proprhandle_gdbst = proprut_be32_at(boot, PROPR_BB_GDBST);
  h->proprhandle_rtnst = proprut_be32_at(boot, PROPR_BB_RTNST);
  h->numpage = proprut_be32_at(boot, PROPR_BB_NUMPAGE);
  h->proprhandle_upgrade_state = proprut_be32_at(boot, PROPR_BB_UPGRADE_STATE);
  clsdprft(comp, 2, "ibctx: SUPER BLOCK ADDR = %d", (int)h->super_block_addr);
  clsdprft(comp, 2, "ibctx: KRG ID IS %d\n", (int)h->proprhandle_krgid);
  clsdprft(comp, 2, "ibctx: NUMBER OF BITMAP PAGES = %d", (int)num_fcl);
  clsdprft(comp, 2, "ibctx: CHECKING: lsst = %d, odbst = %d, gdbst = %d rtnst = %d",
           (int)h->proprhandle_lsst, (int)h->proprhandle_odbst, (int)h->proprhandle_gdbst,
           (int)h->proprhandle_rtnst);
  clsdprft(comp, 2, "ibctx: NUMPAGE IS %d\n", (int)h->numpage);
  clsdprft(comp, 2, "ibctx: KRG format upgrade state is %d", (int)h->proprhandle_upgrade_state);

  // The selector counts from the first superblock: 0 gives page 1 and 1 gives page 2, the two
  // pages that proprinits writes.
  const u32 super_off = (h->super_block_addr + 1) * kPage;
  clsdprft(comp, 2, "ibctx: The super block address found is %d, %d", (int)h->super_block_addr,
           (int)super_off);
  if (proprior(h, h->superbuf, kPage, super_off, 0, PROPR_LOC_ALL) == PROPR_ERR_STORAGE) {
    clsdprft(comp, 0, "ibctx:2:ERROR:problem reading the superblock");
    return PROPR_ERR_STORAGE;
  }
  if (!proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(h->superbuf), PROPR_BLK_METADATA)) {
    clsdprft(comp, 0, "ibctx:1:ERROR: INVALID FORMAT");
    return PROPR_ERR_INVALID_FORMAT;
  }
  h->ndk_addr = proprut_be32_at(h->superbuf, PROPR_SB_NDK_ADDR);
  h->num_ndk = proprut_be32_at(h->superbuf, PROPR_SB_NUM_NDK);

  // Descriptors, log and mutex are made once, at open. A refresh keeps them, which is why the
  // bitmap count must not have changed.
  if (!refresh) {
    if (u32 rc = proprutifcl(h)) return rc;
    if (u32 rc = proprutilog(h)) return rc;
    if (sltsmxi(h->proprhandle_sctx, &h->proprhandle_idmutex) != 0) {
      clsdprft(comp, 0, "ibctx:sltsmxi failed");
      return PROPR_ERR_STORAGE;
    }
    h->proprhandle_idmutex_valid = 1;
  }
  // Runs at open and at refresh alike, after the step that creates the mutex.
  if (u32 rc = proprutiid(h)) return rc;
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    // Takes over the current selector of each bitmap from the superblock. The slots are 4 bytes
    // apart, so bitmap 2 is read at PROPR_SB_FCL_SEL + 8.
    propr_fcl *f = h->proprhandle_fcl[k];
    f->free_space_addr = proprut_be32_at(h->superbuf, PROPR_SB_FCL_SEL + 4 * k);
    // A page read before the re-read may be stale: read it afresh on next use.
    if (refresh) f->propr_fcl_read = 0;
  }
  return 0;
}

}  // namespace

// Works out the offsets for the stored bitmap count again and compares them with the stored ones.
// It looks at nothing else, so header and page count are left to the caller.
extern "C" u32 proprut_check_layout(const u8 *boot) {
  const u32 num_fcl = proprut_be32_at(boot, PROPR_BB_NUM_FCL);
  // The range test comes first, so a count of 0 or one above PROPR_MAX_FCL never reaches the
  // layout calculation.
  if (num_fcl < 1 || num_fcl > PROPR_MAX_FCL) return PROPR_ERR_INVALID_FORMAT;
  propr_layout want{};
  proprut_layout(num_fcl, &want);
  // Exact equality is right here, because proprinitb stores the results of the same proprut_layout
  // call.
  const bool ok = proprut_be32_at(boot, PROPR_BB_LSST) == want.lsst &&
                  proprut_be32_at(boot, PROPR_BB_ODBST) == want.odbst &&
                  proprut_be32_at(boot, PROPR_BB_GDBST) == want.gdbst &&
                  proprut_be32_at(boot, PROPR_BB_RTNST) == want.rtnst;
  return ok ? 0 : PROPR_ERR_INVALID_FORMAT;
}

// Brings only h->numpage up to date. The boot block is read into a local page, so h->bootbuf and
// the other fields stay as they are.
extern "C" u32 proprut_reload_numpage(proprhandle *h) {
  alignas(8) u8 boot[kPage] = {};
  if (u32 rc = proprior(h, boot, kPage, 0, 0, PROPR_LOC_ALL)) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "proprut_reload_numpage: cannot read the boot block (%d)",
             (int)rc);
    return rc;
  }
  // A stored count of 0 is ignored: the handle keeps its old value and the call still succeeds.
  if (const u32 numpage = proprut_be32_at(boot, PROPR_BB_NUMPAGE)) h->numpage = numpage;
  return PROPR_SUCCESS;
}

// A null context, like any kind other than PROPR_KIND_HRG, counts as PROPR_KIND_KRG, so callers
// need not test the pointer first.
extern "C" u32 propr_kind(const krgctx *kctx) {
  return (kctx && kctx->krgctx_kind == PROPR_KIND_HRG) ? PROPR_KIND_HRG : PROPR_KIND_KRG;
}

// Fills in the three component ids of the handle. A component that cannot be registered is traced
// but does not change the result: only a null handle gives an error.
extern "C" u32 proprut_compreg(proprhandle *h) {
  if (!h) {
    clsdprft(0, 0, "proprut_compreg: handle is NULL");
    return PROPR_ERR_STORAGE;
  }
  struct Comp {
    const char *desc, *name;
    u64 *id;
  };
  // KRGRAW has to stay first, because its id is used to trace the outcome of every entry, its own
  // included.
  const Comp comps[] = {{"KRG rawdevice component", "KRGRAW", &h->proprhandle_krgraw_compid},
                        {"KRG osd component", "KRGOSD", &h->proprhandle_krgosd_compid},
                        {"KRG dgm component", "KRGDGM", &h->proprhandle_krgdgm_compid}};
  for (const Comp &c : comps) {
    *c.id = clsdcompreg(c.desc, c.name, 1024, 1, 1, 0, 0);
    if (*c.id != 0)
      clsdprft(h->proprhandle_krgraw_compid, 2,
               "proprut_compreg: Successfully registered comp [%s] in clsd.", c.name);
    else
      clsdprft(h->proprhandle_krgraw_compid, 0,
               "proprut_compreg: Unable to register comp [%s] in clsd.", c.name);
  }
  return 0;
}

// Opens a store that already exists: sets up the handle, opens the locations, loads the metadata,
// starts the cache and makes the context. *place is passed on to propr_make_ctx before anything
// here writes to it, so the caller must have initialised it, unlike with propriniconfig.
extern "C" u32 proprinit(prop_ctx **place, void *metactx, void *sctx, void *sclsctx, u32 bootmode,
                         krgctx *kctx, void *arg) {
  if (!place) {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "proprinit: Null context passed.");
    return PROPR_ERR_NULL_ARG;
  }
  auto *h = static_cast<proprhandle *>(u_allocm(metactx, sizeof(proprhandle)));
  if (!h) {
    clsdprft(0, 0, "proprinit: Could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  }
  // Must precede the copy of the component id into comp below.
  proprut_compreg(h);
  h->metactx = metactx;
  h->proprhandle_bootlevel = bootmode;
  const u64 comp = h->proprhandle_krgraw_compid;
  // The exit for failures once the handle exists: it releases the handle and passes the code
  // through.
  const auto fail = [h](u32 rc) {
    proprhandleterminate(h);
    return rc;
  };

  // The meaning of arg depends on the level: a file name here, a cache context at
  // prkrg_caching_level, and unused otherwise. The name must be in place before proprioini opens
  // the locations.
  if (bootmode == prkrg_backup_level) {
    const char *file = static_cast<const char *>(arg);
    if (!file) {
      clsdprft(0, 0, "proprinit: for prkrg_backup_level, arg cannot be null");
      return fail(PROPR_ERR_STORAGE);
    }
    // strcpy below has no limit of its own, so the length is tested first. A name of exactly
    // PROPR_NAME_MAX characters is accepted.
    if (std::strlen(file) > PROPR_NAME_MAX) {
      clsdprft(0, 0, "proprinit: the string passed by arg is too long [%.256s]", file);
      return fail(PROPR_ERR_STORAGE);
    }
    std::strcpy(h->proprhandle_filename[0], file);
    h->proprhandle_storage_type[0] = PROPR_STORAGE_FILE;
    h->proprhandle_configured_device_count = 1;
  }
  h->proprhandle_krgctx = kctx;
  h->proprhandle_sctx = sctx;
  // A store of kind PROPR_KIND_HRG gets no cache context, even when arg is given.
  if (bootmode == prkrg_caching_level && propr_kind(kctx) != PROPR_KIND_HRG && arg)
    h->proprhandle_cachectx = static_cast<proathcscctx *>(arg);

  if (u32 rc = proprioini(h)) {
    clsdprft(comp, 0, "proprinit: Could not open raw device ");
    return fail(rc);
  }
  if (u32 rc = ibctx(h, 0)) {
    clsdprft(comp, 0, "proprinit:problem reading the bootblock or superbloc %d\n", (int)rc);
    return fail(rc);
  }
  // Can be tested only after ibctx, which reads the state from the boot block. proprinitb sets it
  // when a store is created with a given id. The other boot levels may open such a store.
  if ((bootmode == prkrg_install_level || bootmode == prkrg_reboot_level ||
       bootmode == prkrg_backup_level) &&
      h->proprhandle_upgrade_state == PROPR_UPGRADE_IMPORTING) {
    clsdprft(comp, 0,
             "proprinit: Bootlevel[%d] is REBOOT/INSTALL/BACKUP and KRG format upgrade is in "
             "IMPORTING state. Cannot proceed further. Exiting..",
             (int)bootmode);
    return fail(PROPR_ERR_IMPORTING);
  }
  if (proprch_init(&h->proprhandle_proprch_ctx, metactx, sctx, h) != 0) {
    clsdprft(comp, 0, "proprinit: Could not inititalize backend cache context");
    return fail(PROPR_ERR_STORAGE);
  }
  // The last step that can fail, so there is never a finished context to undo and releasing the
  // handle is enough.
  if (u32 rc = propr_make_ctx(place, *place, h, bootmode, metactx, sctx, sclsctx, kctx)) {
    if (rc == PROPR_ERR_NO_MEMORY) clsdprft(comp, 0, "proprinit: Could not allocate memory2 ");
    return fail(rc);
  }
  return 0;
}

// Loads the boot block and the superblock into the handle. A refresh of 0 is the first load and
// also creates descriptors, log and mutex; any other value re-reads into a handle that has them.
// After a failure both image pointers are null, even if they were valid before the call.
extern "C" u32 ibctx(proprhandle *h, u32 refresh) {
  if (!h) {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "ibctx: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  clsdprft(h->proprhandle_krgraw_compid, 2, "ibctx: NUMPAGE = %d, refresh_handle =%d",
           (int)h->numpage, (int)refresh);
  if (!ensure_image(h, &h->bootbuf, "ibctx: BOOTBUF WAS NULL...ALLOCATING MEMORY") ||
      !ensure_image(h, &h->superbuf, "ibctx: SUPERBUF WAS NULL...ALLOCATING MEMORY")) {
    free_images(h);
    return PROPR_ERR_NO_MEMORY;
  }
  const u32 rc = load_metadata(h, refresh);
  if (rc != 0) free_images(h);
  return rc;
}

// Re-reads the metadata of an open context and, at the caching level, replaces the cache. The lock
// is held until return, so both changes fall under one hold of it.
extern "C" u32 proprir(prop_ctx *ctx) {
  if (!ctx) return PROPR_ERR_NULL_CTX;
  u_scoped_lock lock(ctx->prop_sctx, &ctx->prop_rwlock, true);
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (!h) {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "proprir: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  // The reason is not passed on: any failure of the re-read leaves as PROPR_ERR_STORAGE.
  if (ibctx(h, 1) != 0) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "proprir:problem reading the bootblock %d\n", errno);
    return PROPR_ERR_STORAGE;
  }
  if (h->proprhandle_bootlevel == prkrg_caching_level) {
    if (h->proprhandle_proprch_ctx) {
      proprch_terminate(h->proprhandle_proprch_ctx);
      // Cleared before the new cache is started, so the handle does not keep the address of the
      // one just ended.
      h->proprhandle_proprch_ctx = nullptr;
    }
    if (proprch_init(&h->proprhandle_proprch_ctx, h->metactx, h->proprhandle_sctx, h) != 0) {
      clsdprft(h->proprhandle_krgraw_compid, 0,
               "proprir: Could not inititalize backend cache context");
      return PROPR_ERR_STORAGE;
    }
  }
  return 0;
}

// Releases the handle, then the lock, then the context itself. A context without a handle is still
// taken apart in full, and only the return code tells the difference.
extern "C" u32 proprterminate(prop_ctx *ctx, u32 flags) {
  if (!ctx) {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "proprterminate: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  u32 rc = 0;
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h) {
    clsdprft(h->proprhandle_krgraw_compid, 4, "proprterminate: inside proprterminate");
    proprhandleterminate(h);
  } else {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0,
             "proprterminate: Backend context passed is null");
    rc = PROPR_ERR_NULL_CTX;
  }
  // The lock lies inside the context, so it must be destroyed before that memory is zeroed or
  // freed.
  SltsPrDestroy(ctx->prop_sctx, &ctx->prop_rwlock);
  // With PROPR_TERM_KEEP_CTX the caller keeps the memory and gets it back zeroed. Without it the
  // context is freed and the pointer must not be used again.
  if (flags & PROPR_TERM_KEEP_CTX)
    std::memset(ctx, 0, sizeof *ctx);
  else
    u_freem(ctx->metactx, ctx);
  return rc;
}
