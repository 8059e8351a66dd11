// Online location replacement, addition and deletion in the caching mode,
// its dry run, and the comparison of two device id sets.

#include <cstring>

#include "admin/admin.h"

namespace {

enum class Refusal { kNone, kSlot, kName, kNoOtherOpen };

using names_t = char[PROPR_MAX_LOC][PROPR_NAME_MAX + 1];

// Whether slot `slot` may take `newdev` ("" deletes it), before anything is
// written: a slot of the list, a location to delete, a name that fits, a
// list that still verifies after the change (left in `changed`), no
// location of another slot under any spelling (a disk-group name compared
// without case), and another slot open to carry the store.  `fn` prefixes
// the traces.
Refusal check_change(proprhandle *h, u32 slot, const char *newdev, const char *fn,
                     names_t changed) {
  const u64 comp = h->proprhandle_krgraw_compid;
  if (slot >= PROPR_MAX_LOC) {
    clsdprft(comp, 1, "proas_replace_disk: Incorrect disk type (%d, %s) in disk replacment request",
             (int)slot, newdev);
    return Refusal::kSlot;
  }
  if (newdev[0] == '\0' && h->proprhandle_filename[slot][0] == '\0') {
    clsdprft(comp, 0, "%s: slot [%d] has no location to delete", fn, (int)slot);
    return Refusal::kName;
  }
  if (std::strlen(newdev) > PROPR_NAME_MAX) {
    clsdprft(comp, 0, "%s: new device name is longer than %d", fn, PROPR_NAME_MAX);
    return Refusal::kName;
  }
  u32 open = 0;
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    if (i == slot) continue;
    if (proprio_getstate(h, i) == PROPR_LOC_OPEN) ++open;
    const char *name = h->proprhandle_filename[i];
    if (newdev[0] != '\0' &&
        ut_same_location(newdev, name)) {
      clsdprft(comp, 0, "%s: New File/device [%s] is same as existing device [%s] at loc [%d]", fn,
               newdev, name, (int)i);
      return Refusal::kName;
    }
  }
  proprhandle probe{};
  probe.proprhandle_krgraw_compid = comp;
  std::memcpy(probe.proprhandle_filename, h->proprhandle_filename, sizeof probe.proprhandle_filename);
  dev_apply_change(probe.proprhandle_filename, slot, newdev);
  u32 count = 0;
  if (dev_verify(&probe, &count) != 0) {
    clsdprft(comp, 0, "%s: the changed configuration is not valid", fn);
    return Refusal::kName;
  }
  std::memcpy(changed, probe.proprhandle_filename, sizeof probe.proprhandle_filename);
  if (open == 0) {
    clsdprft(comp, 0, "%s: Cannot replace (%d, %s) because no other disks are open", fn, (int)slot,
             newdev);
    return Refusal::kNoOtherOpen;
  }
  return Refusal::kNone;
}

// The checks of a new location before anything is written to it: it holds
// no other store (a store of this id, an old copy, is taken over), and,
// unless the master's check that writes follows, it opens.
u32 check_target(proprhandle *h, const char *newdev, u32 master, const char *fn) {
  const u64 comp = h->proprhandle_krgraw_compid;
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  if (utpeek(h, newdev, 0, page) == PROPR_SUCCESS && proprut_hdr_ok(page, PROPR_BLK_METADATA) &&
      proprut_verify_checksum(page, PROPR_PAGE_SIZE) == 0 &&
      proprut_be32_at(page, PROPR_BB_KRGID) != h->proprhandle_krgid) {
    clsdprft(comp, 0, "%s: New File/device [%s] holds another store (id %d)", fn, newdev,
             (int)proprut_be32_at(page, PROPR_BB_KRGID));
    return PROPR_ERR_BAD_ARG;
  }
  if (master == 1) return PROPR_SUCCESS;
  const u32 rc = propriodvch(h, newdev, 0, 0, PROPR_KIND_KRG);
  if (rc != 0) clsdprft(comp, 0, "%s: non-master could not verify the new disk (%d)", fn, (int)rc);
  return rc;
}

// The master's new location gets the blank pages that prove and make its
// room for the whole store.
u32 prepare_target(proprhandle *h, const char *newdev) {
  const u64 comp = h->proprhandle_krgraw_compid;
  clsdprft(comp, 4, "dev_replace: numpage is %u", h->numpage);
  if (h->numpage == 0) {
    clsdprft(comp, 0, "dev_replace: numpage is corrupted (%u)", h->numpage);
    return PROPR_ERR_STORAGE;
  }
  const u32 offset = proprut_cal_size(h->numpage, h->proprhandle_num_fcl);
  clsdprft(comp, 4, "dev_replace: offset is %u", offset);
  const u32 rc = propriodvch(h, newdev, offset, 1, PROPR_KIND_KRG);
  if (rc != 0) clsdprft(comp, 0, "dev_replace: master could not verify the new disk (%d)", rc);
  return rc;
}

// The slot and the location count as they were before the master took the
// slot out of service, put back when the change goes no further.
struct SlotKept {
  u32 state, count;
};

void put_back(proprhandle *h, u32 slot, const SlotKept &kept) {
  h->proprhandle_configured_device_count = kept.count;
  proprio_setstate(h, slot, kept.state);
}

// The master records the change on the storage before the configuration
// takes it: every open location gets the history of the previous and the
// new id set, which an open under either configuration accepts, so that a
// crash at any write leaves a store that opens with one or the other.  The
// slot is out of service from here (an addition counts at once, so the write
// needs half of the larger count): nothing reaches the location going away
// or not yet filled.
u32 record_history(proprhandle *h, u32 slot, const u32 old_ids[PROPR_MAX_LOC],
                   const u32 new_ids[PROPR_MAX_LOC], SlotKept *kept) {
  const u64 comp = h->proprhandle_krgraw_compid;
  *kept = {proprio_getstate(h, slot), h->proprhandle_configured_device_count};
  if (kept->state == PROPR_LOC_UNSET) ++h->proprhandle_configured_device_count;
  proprio_setstate(h, slot, PROPR_LOC_FAILED);
  if (dev_whist(h->bootbuf, old_ids, new_ids) != 0) {
    clsdprft(comp, 0, "dev_replace: could not write device replacement history");
    put_back(h, slot, *kept);
    return PROPR_ERR_STORAGE;
  }
  proprut_set_checksum(h->bootbuf, PROPR_PAGE_SIZE);
  if (propriow(h, h->bootbuf, PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL) == PROPR_ERR_STORAGE) {
    clsdprft(comp, 0, "dev_replace:1:problem writing back the bootbuf");
    put_back(h, slot, *kept);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// A node that is not the master takes only a change the master has already
// recorded on the storage: a configuration the locations do not accept would
// leave it a store that does not open.
u32 master_recorded(proprhandle *h, const u32 new_ids[PROPR_MAX_LOC]) {
  alignas(8) u8 boot[PROPR_PAGE_SIZE] = {};
  u32 num_entry = 0, prev[PROPR_MAX_LOC] = {}, next[PROPR_MAX_LOC] = {};
  if (proprior(h, boot, PROPR_PAGE_SIZE, 0, 0, PROPR_LOC_ALL) != 0 ||
      dev_rhist(boot[10], boot, &num_entry, prev, next) != 0 || num_entry != 2 ||
      std::memcmp(next, new_ids, sizeof next) != 0) {
    clsdprft(h->proprhandle_krgraw_compid, 0,
             "dev_replace: the store's history does not name the new configuration; the master "
             "replaces first");
    return PROPR_ERR_BAD_ARG;
  }
  return PROPR_SUCCESS;
}

// Steps 3 to 10 of a replacement, under the context's write lock.
u32 replace(proprhandle *h, u32 slot, const char *newdev, u32 master) {
  const u64 comp = h->proprhandle_krgraw_compid;
  clsdprft(comp, 4, "dev_replace: about to replace device (%d) with new device [%s]", (int)slot,
           newdev);
  names_t changed;
  // A refused name must not reach the blank pages below nor end the process.
  if (check_change(h, slot, newdev, "dev_replace", changed) != Refusal::kNone)
    return PROPR_ERR_BAD_ARG;
  const bool deletion = newdev[0] == '\0';
  char old_name[PROPR_NAME_MAX + 1] = {};
  if (deletion) std::memcpy(old_name, h->proprhandle_filename[slot], sizeof old_name);
  u32 old_ids[PROPR_MAX_LOC], new_ids[PROPR_MAX_LOC];
  std::memcpy(old_ids, h->dev_hash_id, sizeof old_ids);
  dev_ids_of(changed, new_ids);
  u32 rc = 0;
  if (!deletion && (rc = check_target(h, newdev, master, "dev_replace")) != 0) return rc;
  SlotKept kept{};
  if (master == 1) {
    if (!deletion && (rc = prepare_target(h, newdev)) != 0) return rc;
    if ((rc = record_history(h, slot, old_ids, new_ids, &kept)) != 0) return rc;
  } else if ((rc = master_recorded(h, new_ids)) != 0) {
    return rc;
  }
  if ((rc = dev_update(h, slot, newdev)) != 0) {
    clsdprft(comp, 0, "dev_replace: could not change config (%d)", (int)rc);
    if (master == 1) put_back(h, slot, kept);
    return rc;
  }
  propriocl(h);
  u32 flags = PROPR_KIND_KRG;
  if (master == 1) {
    if ((rc = propriupdategrppridata(h)) != 0) {
      clsdprft(comp, 0, "dev_replace: failed zero out group private data (%d)", (int)rc);
      return rc;
    }
    flags |= PROPR_FLAG_DGM_CACHE;
  }
  if ((rc = proprioo(h, 1, 1, flags)) != 0) {
    clsdprft(comp, 0, "dev_replace: failed in calling proprioo (%d)", (int)rc);
    return rc;
  }
  if (master == 1 && (rc = propriupdategrppridata(h)) != 0) {
    clsdprft(comp, 0, "dev_replace: failed init group private data (%d)", (int)rc);
    return rc;
  }
  if ((rc = proprut_reload_numpage(h)) != 0) return rc;
  if (deletion)
    ut_alert_id(h, PROPR_ALERT_DEV_DELETED, old_name, "dev_replace");
  else
    ut_alert_id(h, PROPR_ALERT_DEV_REPLACED, newdev, "dev_replace");
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" u32 proprdev_check(prop_ctx *ctx, u32 slot, const char *newdev) {
  static const propr_entry kEntry = {{"proprdev_check: Null context passed ",
                                      "proprdev_check: Backend context passed is null", nullptr,
                                      nullptr},
                                     0, 0};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  if (newdev == nullptr) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "proprdev_check: newdev is null");
    return PROPR_ERR_BAD_ARG;
  }
  names_t changed;
  switch (check_change(h, slot, newdev, "proprdev_check", changed)) {
    case Refusal::kNone:
      // The refusals of the replacement's checks before its first write.
      return newdev[0] == '\0' ? u32(PROPR_SUCCESS) : check_target(h, newdev, 0, "proprdev_check");
    case Refusal::kName:
      return PROPR_ERR_BAD_ARG;
    case Refusal::kSlot:
    case Refusal::kNoOtherOpen:
      break;
  }
  return PROPR_ERR_STORAGE;
}

extern "C" u32 dev_replace(prop_ctx *ctx, u32 slot, const char *newdev, u32 master) {
  static const propr_entry kEntry = {
      {"dev_replace: Null context passed ", "dev_replace: Backend context passed is null", nullptr,
       nullptr},
      0, PROPR_ENTRY_WRITE};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  if (newdev == nullptr) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "dev_replace: newdev is null");
    return PROPR_ERR_BAD_ARG;
  }
  return replace(h, slot, newdev, master);
}

extern "C" u32 proprdev_compare(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags) {
  const u64 comp = proprut_raw_comp(nullptr);
  if (dev1 == nullptr) {
    clsdprft(comp, 0, "proprdev_compare: NULL dev1 passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (dev2 == nullptr) {
    clsdprft(comp, 0, "proprdev_compare: NULL dev2 passed");
    return PROPR_ERR_NULL_ARG;
  }
  return std::memcmp(dev1, dev2, PROPR_MAX_LOC * sizeof(u32)) == 0 ? PROPR_SUCCESS
                                                                   : PROPR_ERR_DEVICE_MISMATCH;
}
