// The disk-group storage adapter: the library context of a store, the open (with the
// two-phase create, the block cache and the local copy of an unreachable group), the size, the
// close and the check of a candidate location.
#include <string.h>

#include "proprdgm_int.h"

namespace {

constexpr char kPrefix[] = "+";
constexpr char kElement[] = "DGM-Profile";

// Null until proprdgmini has stored a context, and null again after proprdgmterm.
kgfoctx *dgm_ctx(proprhandle *h) { return static_cast<kgfoctx *>(h->proprhandle_dgmctx); }

// Returns null when the allocation fails. A mutex that cannot be set up does not fail the call:
// mx_ok is set just on success, and free_file goes by it when deciding whether there is a mutex to
// destroy.
proprdgmfile *new_file(proprhandle *h) {
  auto *f = static_cast<proprdgmfile *>(u_allocm(h->metactx, sizeof(proprdgmfile)));
  if (f != nullptr && sltsmxi(h->proprhandle_sctx, &f->mx) == 0) f->mx_ok = 1;
  return f;
}

// Accepts null. The library handle in f->hdl is not closed here, so callers close it first,
// through drop or kgfoCloseFile, or it would be lost with the structure.
void free_file(proprhandle *h, proprdgmfile *f) {
  if (f == nullptr) return;
  if (f->mx_ok) sltsmxd(h->proprhandle_sctx, &f->mx);
  u_freem(h->metactx, f);
}

// Closes a handle the open made and does not hand over.
void drop(proprhandle *h, proprdgmfile *f) {
  if (f->hdl == nullptr) return;
  // A record of its own keeps the close from overwriting the error in the caller's record, which
  // proprdgmo still has to report.
  slos rec;
  kgfoCloseFile(&rec, dgm_ctx(h), f->hdl);
  // The null makes a second drop harmless, as when create has dropped the handle and proprdgmo's
  // failure path drops again. It also marks the open as failed.
  f->hdl = nullptr;
}

// The discovery string of the cluster profile (the offline profile when the
// profile cannot be read); NULL when there is none.
char *discovery_string(proprhandle *h, clsqcfg_client **client) {
  const u64 comp = proprdgm_comp(h);
  // The client is handed back even when no string is found, except after a failed init, where it
  // is null. The caller terminates it.
  int rc = clsqcfg_Init(client, 3, 1, 1, 0);
  if (rc != 0) {
    *client = nullptr;
    clsdprft(comp, 1, "proprdgmo: Error [%d] initializing QCFG context", rc);
    return nullptr;
  }
  clsqcfg_profile *profile = nullptr;
  if ((rc = clsqcfg_getProfile(*client, &profile)) != 0) {
    clsdprft(comp, 1, "proprdgmo: Error [%d] in opening the QCFG profile. Try to get offline profile", rc);
    if ((rc = clsqcfg_getOfflineProfile(*client, &profile)) != 0) {
      clsdprft(comp, 0, "proprdgmo: Error [%d] in opening the QCFG offline profile.", rc);
      return nullptr;
    }
  }
  // The lengths leave out the terminating null: "DGM-Profile" is passed as 11 characters, not 12.
  const clsqcfg_elem element{kElement, sizeof kElement - 1, CLSQCFG_PROFILE_NS,
                             sizeof CLSQCFG_PROFILE_NS - 1, 0};
  char *value = nullptr;
  if ((rc = clsqcfg_profileGetXmlAttrVal(profile, &value, 0, "DiscoveryString", &element, 0)) != 0) {
    clsdprft(comp, 0, "proprdgmo: Error [%d] retrieving discovery string", rc);
    value = nullptr;
  }
  // The string outlives the profile it was read from. It now belongs to the caller, who frees it
  // through the same client, so the client has to be kept until then.
  clsqcfg_profileDestroy(profile);
  return value;
}

// The read-only open from a local copy, only while the instance does not answer.
kgfohdl *open_dirty(proprhandle *h, slos *rec, const char *group) {
  const u64 comp = proprdgm_comp(h);
  // The record still holds the error of the normal open that failed. Clearing it means that
  // proprdgmo reports what went wrong in this attempt instead.
  slosClear(rec);
  const u32 mount = kgfoCheckMount(rec, dgm_ctx(h), group);
  // 0 and 6 come from an instance that answers: its group must not be read
  // behind its back.  A live instance that cannot be reached is caught by
  // the dump tool's heartbeat check.
  if (mount == 0 || mount == KGFO_ERR_NOTMOUNTED) {
    clsdprft(comp, 0, "proprdgmo: kgfoCheckMount return [%d]. Cannot proceed with dirty open.", mount);
    return nullptr;
  }
  clsqcfg_client *client = nullptr;
  char *ds = discovery_string(h, &client);
  kgfohdl *hdl = nullptr;
  if (ds != nullptr) {
    hdl = kgfoOpenDirty(rec, dgm_ctx(h), ds, group, PROPRDGM_BLOCK);
    if (hdl == nullptr) clsdprft(comp, 0, "proprdgmo: Failed to open file in dirty mode");
    // The string is freed through the client, so this has to come before clsqcfg_Term below.
    clsqcfgFree(ds, client);
  }
  if (client != nullptr) clsqcfg_Term(client);
  return hdl;
}

// Creates the store file, zeroes its boot block before it is visible,
// commits it and opens it again.  False after a failure that ends the open.
bool create(proprhandle *h, proprdgmfile *f, slos *rec, const char *loc, const char *group, u32 pages,
            u32 mode) {
  const u64 comp = proprdgm_comp(h);
  // The file is made PROPRDGM_EXTRA_PAGES larger than asked. proprdgmfill takes the same number
  // off again when it works out the usable pages, so the two must stay in step.
  kgfohdl *made = kgfoCreate2P(rec, dgm_ctx(h), group, PROPRDGM_BLOCK, pages + PROPRDGM_EXTRA_PAGES,
                               KGFO_FILE_TYPE_NUMBERED, nullptr);
  if (made == nullptr) return true;  // the open's failure report follows
  clsdprft(comp, 2, "proprdgmo: Create issued for krg file in dg [%s]", group);
  // proprdgmsync is given the file and not the handle, so the uncommitted handle is placed in f
  // first. drop finds it there too if the zeroing fails.
  f->hdl = made;
  if (u32 rc = proprdgmsync(h, f, loc, PROPRDGM_SYNC_ZERO)) {
    clsdprft(comp, 0, "proprdgmo:  Error [%d] clearing boot block for newly created KRG file in DG [%s].", rc,
             group);
    drop(h, f);
    // False tells proprdgmo that the failure is already logged, so it frees the file and returns
    // without a second report or a diagnosis.
    return false;
  }
  f->hdl = nullptr;  // the commit releases it whatever its outcome
  if (!kgfoCommit2P(rec, dgm_ctx(h), made)) {
    clsdprft(comp, 0, "proprdgmo:  Error commiting create krg file in dg [%s]", group);
    proprdgm_report(h, rec, rec->code);
    return false;
  }
  clsdprft(comp, 2, "proprdgmo: Create committed for krg file in dg [%s]", group);
  // The handle used for creating went with the commit, so the file is opened afresh by its group.
  // If this open fails, f->hdl is null and the result is still true, which sends proprdgmo to its
  // ordinary failure report with this record.
  f->hdl = kgfoOpenFile(rec, dgm_ctx(h), group, PROPRDGM_BLOCK, mode, KGFO_FILE_TYPE_NUMBERED, nullptr);
  return true;
}

// When the cache cannot be had the failure is reported and the file closed
// (the open's own failure report follows).
void enable_cache(proprhandle *h, proprdgmfile *f, slos *rec, const char *group) {
  const u64 comp = proprdgm_comp(h);
  u32 mb = PROPRDGM_CACHE_MB;
  // mb goes in holding the default and may come back changed. A handle without a krgctx counts as
  // not being in developer mode.
  udp_dgm_cache_size(h->proprhandle_krgctx != nullptr && h->proprhandle_krgctx->krgctx_developer != 0, &mb);
  clsdprft(comp, 0, "proprdgmo: DGM cache size is [%dMB]", mb);
  // A size of zero is a valid setting, not an error: the file stays open and is used without the
  // cache.
  if (mb == 0) {
    clsdprft(comp, 0, "proprdgmo: DGM cache disabled for disk group [%s].", group);
    return;
  }
  const u32 rc = kgfoControl(rec, dgm_ctx(h), f->hdl, KGFO_CTL_CACHE_ON, &mb);
  if (rc == 0) {
    clsdprft(comp, 0, "proprdgmo: DGM cache [%dMB] enabled for disk group [%s].", mb, group);
    return;
  }
  clsdprft(comp, 0, "proprdgmo: kgfoControl returned error [%d]", rc);
  proprdgm_report(h, rec, rc);
  // Dropping the handle turns a cache failure into a failed open, because proprdgmo tests f->hdl
  // after this returns.
  drop(h, f);
}

}  // namespace

u32 proprdgmini(proprhandle *h) {
  if (h == nullptr) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "proprdgmini: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  // A repeated call keeps the existing context and succeeds, so open files go on using the context
  // they were opened with.
  if (h->proprhandle_dgmctx != nullptr) return PROPR_SUCCESS;
  const u64 comp = proprdgm_comp(h);
  // The library traces as the store's disk-group component is set, two levels down.
  u32 level = 0, flags = 0;
  // The component's level counts if it could be read, tracing is on and no unknown flag is set;
  // otherwise it is taken as 0. A level of 3 thus gives the library 5, and a component with
  // tracing off gives it 2.
  if (clsdgetcomplevel(comp, &level, &flags) != 0 || (flags & PROPRDGM_TRACE_ON) == 0 ||
      (flags & ~u32{PROPRDGM_TRACE_KNOWN}) != 0)
    level = 0;
  slos rec;
  slosClear(&rec);
  kgfoctx *ctx = kgfoCreateCtx(&rec, level + 2, 0);
  if (ctx != nullptr) {
    h->proprhandle_dgmctx = ctx;
    clsdprft(comp, 4, "proprdgmini: Successfully initialized DGM ctx");
    return PROPR_SUCCESS;
  }
  clsdprft(comp, 0, "proprdgmini: Failed to create dgm context");
  proprdgm_report(h, &rec, rec.code);
  // An unreachable instance raises an alert on top of the ordinary report; other failures are just
  // reported.
  if (rec.code == KGFO_ERR_UNREACHABLE) proprdgm_alert(h, "proprdgmini");
  return PROPR_ERR_STORAGE;
}

u32 proprdgmterm(proprhandle *h) {
  if (h == nullptr) {
    clsdprft(proprdgm_comp(nullptr), 0, "proprdgmterm: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  const u64 comp = proprdgm_comp(h);
  u32 result = PROPR_SUCCESS;
  // Without a context there is nothing to destroy and the call succeeds, so it can be repeated.
  if (h->proprhandle_dgmctx != nullptr) {
    slos rec;
    slosClear(&rec);
    if (u32 rc = kgfoDestroyCtx(&rec, dgm_ctx(h), 1)) {
      clsdprft(comp, 0, "proprdgmterm: Failed in kgfoDestroyCtx [%d]", rc);
      proprdgm_report(h, &rec, rc);
      result = PROPR_ERR_STORAGE;
    }
    // The pointer is cleared even when the destroy failed. No later call can then use the old
    // context, and proprdgmini will build a new one.
    h->proprhandle_dgmctx = nullptr;
  }
  clsdprft(comp, 4, "proprdgmterm: Successfully terminated DGM ctx");
  return result;
}

u32 proprdgmo(proprhandle *h, const char *loc, u32 pages, void **out, u32 flags) {
  // proprdgm_comp runs ahead of the null check, here and in the functions below, so it has to
  // accept a null handle.
  const u64 comp = proprdgm_comp(h);
  if (h == nullptr) {
    clsdprft(comp, 0, "proprdgmo: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  if (loc == nullptr || out == nullptr) {
    clsdprft(comp, 0, "proprdgmo: location or dgmhandle is NULL");
    return PROPR_ERR_BAD_ARG;
  }
  *out = nullptr;
  if (h->proprhandle_dgmctx == nullptr) {
    clsdprft(comp, 0, "proprdgmo: DGM context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  if (loc[0] != kPrefix[0]) {
    clsdprft(comp, 0, "proprdgmo: Location [%s] doesn't begin with DGM prefix [%s].", loc, kPrefix);
    return PROPR_ERR_BAD_ARG;
  }
  // The group is the rest of the location after the prefix: "+DATA" gives "DATA". It points into
  // loc and is not a copy.
  const char *group = loc + 1;
  // The name reaches a file name and the instance's 32-byte field.
  if (!proprdgm_group_ok(group)) {
    clsdprft(comp, 0, "proprdgmo: Disk group name [%s] is not valid", group);
    return PROPR_ERR_BAD_ARG;
  }
  // The boot level decides the access mode: 0, 1, 4 and 5 open for reading and writing, while 2,
  // 6, 8 and 0xFFFFFFFF open for reading. Any other level, such as 3, is refused before anything
  // is allocated.
  const u32 lvl = h->proprhandle_bootlevel;
  u32 mode;
  if (lvl == 0 || lvl == 1 || lvl == 4 || lvl == 5)
    mode = KGFO_MODE_RDWR;
  else if (lvl == 2 || lvl == 6 || lvl == 8 || lvl == 0xFFFFFFFFu)
    mode = KGFO_MODE_READ;
  else {
    clsdprft(comp, 0, "proprdgmo: Invalid bootlevel [%d]", lvl);
    return PROPR_ERR_NULL_CTX;
  }
  proprdgmfile *f = new_file(h);
  if (f == nullptr) {
    clsdprft(comp, 0, "proprdgmo: Error in open/create file in dg [%s]", group);
    return PROPR_ERR_STORAGE;
  }
  slos rec;
  slosClear(&rec);
  // An existing file is tried first, whatever the flags say. Creating is a fallback, so
  // PROPRDGM_FLAG_CREATE on a group that already has the store opens that store and pages goes
  // unused.
  f->hdl = kgfoOpenFile(&rec, dgm_ctx(h), group, PROPRDGM_BLOCK, mode, KGFO_FILE_TYPE_NUMBERED, nullptr);
  bool go_on = true;
  // At most one of these branches runs. Level 5 may write but does not create, and a file created
  // here at level 1 does not get the cache in the same call, since the cache branch needs the
  // first open to have succeeded.
  if (f->hdl == nullptr && (flags & PROPRDGM_FLAG_CREATE) != 0 && (lvl == 0 || lvl == 1 || lvl == 4))
    go_on = create(h, f, &rec, loc, group, pages, mode);
  else if (f->hdl != nullptr && (flags & PROPRDGM_FLAG_CACHE) != 0 && lvl == 1)
    enable_cache(h, f, &rec, group);
  else if (f->hdl == nullptr && lvl == prkrg_reboot_level)
    f->hdl = open_dirty(h, &rec, group);
  if (go_on && f->hdl != nullptr) {
    clsdprft(comp, 4, "proprdgmo: Successfully opened/created KRG file in DGM DG [%s]", group);
    *out = f;
    return PROPR_SUCCESS;
  }
  drop(h, f);
  free_file(h, f);
  // create has already reported its own failure, so the general report and the diagnosis below are
  // skipped.
  if (!go_on) return PROPR_ERR_STORAGE;
  clsdprft(comp, 0, "proprdgmo: Error in open/create file in dg [%s]", group);
  proprdgm_report(h, &rec, rec.code);
  proprdgm_diagnose(h, "proprdgmo", nullptr, group);
  return PROPR_ERR_STORAGE;
}

u32 proprdgmfill(proprhandle *h, void *file, const char *loc, u32 *pages) {
  const u64 comp = proprdgm_comp(h);
  auto *f = static_cast<proprdgmfile *>(file);
  if (h == nullptr || f == nullptr || pages == nullptr) {
    clsdprft(comp, 0, "proprdgmfill: Backend context passed [%p], DGM handle [%p], numpage pointer [%p]",
             static_cast<void *>(h), file, static_cast<void *>(pages));
    return PROPR_ERR_NULL_ARG;
  }
  if (h->proprhandle_os_min_block_size < 512) h->proprhandle_os_min_block_size = 512;
  u32 bs = 0;
  const u64 blocks = kgfoGetSize(f->hdl, &bs);
  // The block size must be the one the store was opened with. At the reboot level, where
  // open_dirty may have supplied the handle, any nonzero size is accepted.
  if (blocks > 0 && (bs == PROPRDGM_BLOCK || (h->proprhandle_bootlevel == prkrg_reboot_level && bs > 0))) {
    clsdprft(comp, 2, "proprdgmfill: kgfoGetSize returned Num Page [%d] Page Size [%d]", static_cast<u32>(blocks), bs);
    // This is the size in bytes of the whole file, extra pages included, and it is set even when
    // the space check below fails.
    h->totalsize = static_cast<i64>(u64{bs} * blocks);
    // The library counts in its own blocks of bs bytes, so the total is converted to store pages;
    // a partial page at the end is dropped.
    const u64 all = static_cast<u64>(h->totalsize) / PROPR_PAGE_SIZE;
    // Checking the minimum first also keeps the unsigned subtraction of the extra pages below from
    // wrapping round to a huge count.
    if (all < u64{PROPRDGM_EXTRA_PAGES} + PROPRDGM_MIN_PAGES) {
      clsdprft(comp, 0, "proprdgmfill: Not enough space in the backing store");
      return PROPR_ERR_NO_SPACE;
    }
    // As for files: a store does not outgrow what its bitmaps and 32-bit
    // offsets can address.
    const u64 count = all - PROPRDGM_EXTRA_PAGES;
    *pages = static_cast<u32>(count < PROPR_MAX_LOC_PAGES ? count : PROPR_MAX_LOC_PAGES);
    clsdprft(comp, 2, "proprdgmfill: Returned Num Page [%d] Total Size  [%d]", *pages,
             static_cast<u32>(h->totalsize));
    return PROPR_SUCCESS;
  }
  clsdprft(comp, 0, "proprdgmfill: Error in kgfoGetSize. Num Page [%d] Page Size [%d]", static_cast<u32>(blocks), bs);
  // The diagnosis gets a group name when loc has the prefix and null otherwise. Its answer becomes
  // the component error that goes with the returned code.
  const u32 answer = proprdgm_diagnose(h, "proprdgmfill", f->hdl,
                                       loc != nullptr && loc[0] == kPrefix[0] ? loc + 1 : nullptr);
  u_set_gbl_comp_error(h->proprhandle_krgctx, U_COMP_DGM, answer, nullptr, 0);
  return PROPR_ERR_STORAGE;
}

u32 proprdgmcl(proprhandle *h, void *file) {
  const u64 comp = proprdgm_comp(h);
  if (h == nullptr) {
    clsdprft(comp, 0, "proprdgmcl: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  auto *f = static_cast<proprdgmfile *>(file);
  if (f == nullptr) {
    clsdprft(comp, 0, "proprdgmcl: dgmhandle is NULL");
    return PROPR_ERR_BAD_ARG;
  }
  // Files have to be closed before proprdgmterm: without a context this returns early, with the
  // handle still open and the file structure still allocated.
  if (h->proprhandle_dgmctx == nullptr) {
    clsdprft(comp, 0, "proprdgmcl: DGM context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  slos rec;
  slosClear(&rec);
  const u32 rc = kgfoCloseFile(&rec, dgm_ctx(h), f->hdl);
  // The file pointer is invalid after this, even when the close failed, so a caller must not retry
  // with it. The error to report is held in rec, not in the file.
  free_file(h, f);  // the location layer forgets the location either way
  if (rc == 0) {
    clsdprft(comp, 4, "proprdgmcl: Successfully closed KRG file in DGM");
    return PROPR_SUCCESS;
  }
  clsdprft(comp, 0, "proprdgmcl: kgfoCloseFile returned error [%d]", rc);
  proprdgm_report(h, &rec, rc);
  return PROPR_ERR_STORAGE;
}

// Without do_write the check is just an open and a close. With it, the file is created if the open
// finds none, and blank pages are written at offset 0 and at off. A store that already exists
// there is opened the same way, so those two pages of it are overwritten.
u32 proprdgmdvch(proprhandle *h, const char *loc, u32 off, u32 do_write) {
  const u64 comp = proprdgm_comp(h);
  if (h == nullptr) {
    clsdprft(comp, 0, "proprdgmvch: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (loc == nullptr) {
    clsdprft(comp, 0, "proprdgmdvch: Location passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (loc[0] != kPrefix[0] || !proprdgm_group_ok(loc + 1)) {
    clsdprft(comp, 0, "proprdgmdvch: Location [%s] is not a valid disk-group location", loc);
    return PROPR_ERR_BAD_ARG;
  }
  u32 flags = 0, pages = 0;
  if (do_write) {
    flags = PROPRDGM_FLAG_CREATE;
    // The smallest permitted store is enough for the check; a count of zero means no usable size
    // is known, and nothing is created.
    pages = proprut_min_numpage(h);
    if (pages == 0) {
      clsdprft(comp, 0, "proprdgmdvch: Numpage is [%d]. Expected non zero value.", pages);
      return PROPR_ERR_BAD_ARG;
    }
  }
  clsdprft(comp, 2, "proprdgmdvch: Numpage passed [%d]", pages);
  void *file = nullptr;
  if (u32 rc = proprdgmo(h, loc, pages, &file, flags)) {
    clsdprft(comp, 0, "proprdgmdvch: Failed to open KRG location [%s] error [%d]", loc, rc);
    return PROPR_ERR_BAD_ARG;
  }
  u32 result = PROPR_SUCCESS;
  if (do_write) {
    alignas(8) u8 page[PROPR_PAGE_SIZE];
    proprut_blank_page(page, 0);
    if (u32 rc = proprdgmw(h, page, PROPR_PAGE_SIZE, 0, file, loc)) {
      clsdprft(comp, 0, "proprdgmdvch: Cannot write the boot block for the new location [%s] Error [%d]", loc, rc);
      result = PROPR_ERR_BAD_ARG;
    } else {
      // The page is built again for its new offset. Writing at off shows whether the store reaches
      // that far, so a failure here answers PROPR_ERR_NO_SPACE, where a failed boot block answers
      // PROPR_ERR_BAD_ARG.
      proprut_blank_page(page, off);
      if ((rc = proprdgmw(h, page, PROPR_PAGE_SIZE, off, file, loc)) != 0) {
        clsdprft(comp, 0, "proprdgmdvch: Cannot write at offset [%d] for the new location [%s] Error [%d]", off, loc,
                 rc);
        result = PROPR_ERR_NO_SPACE;
      }
    }
  }
  // The file is closed after failed writes as well. A close error is logged but leaves the result
  // of the check unchanged.
  if (u32 rc = proprdgmcl(h, file)) clsdprft(comp, 0, "proprdgmdvch: Error [%d] closing dgm handle", rc);
  return result;
}
