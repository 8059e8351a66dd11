// Online replacement and removal of the primary or the mirror, and the
// check that tells beforehand whether a replacement can be carried out.
// Both refuse a request that names the other slot's location (spelt in any
// way) before anything is written: the master's check writes a blank boot
// block on the new location.  The master's writes go in the order (1) the
// blank pages on the new location, (2) the history and both votes on the
// location that stays, (3) the configuration, so that every write cut short
// leaves a store that opens with the old or the new set.
#include <cstring>

#include "format10/v10_util.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// The requests neither operation may carry out now: no such slot, or the
// other slot not open, so that the slot replaced may hold the only current
// copy of the store (PROPR_ERR_STORAGE); the removal of the only location, a
// name too long for a slot, or the other slot's location (PROPR_ERR_BAD_ARG).
u32 refuse_request(propr10handle *h, const char *fn, u32 slot, const char *name) {
  if (slot >= PROPR10_SLOTS) {
    V10_TRACE(h, 1, "proas_replace_disk: Incorrect disk type (%d, %s) in disk replacment request",
              slot, name);
    return PROPR_ERR_STORAGE;
  }
  if (name[0] == '\0' && h->propr10handle_filename[1 - slot][0] == '\0') {
    V10_TRACE(h, 0, "%s: cannot remove the only location (%d)", fn, slot);
    return PROPR_ERR_BAD_ARG;
  }
  if (const u32 other = h->propr10handle_native_state[1 - slot]; other != PROPR_LOC_OPEN) {
    if (slot == 0)
      V10_TRACE(h, 0, "%s: Cannot replace (%d, %s) because the other disk is not open (%d)", fn,
                slot, name, other);
    else
      V10_TRACE(h, 1,
                "proas_replace_disk: Cannot replace (%d, %s) because the other disk is not open "
                "(%d)",
                slot, name, other);
    return PROPR_ERR_STORAGE;
  }
  if (std::strlen(name) > PROPR10_NAME_MAX) {
    V10_TRACE(h, 0, "%s: location name is longer than %u characters", fn, PROPR10_NAME_MAX);
    return PROPR_ERR_BAD_ARG;
  }
  const char *other = h->propr10handle_filename[1 - slot];
  if (ut_same_location(name, other)) {
    V10_TRACE(h, 0,
              slot == 0 ? "%s: New File/device is same as the mirror device"
                        : "%s: New File/device is same as the main device",
              fn);
    return PROPR_ERR_BAD_ARG;
  }
  return PROPR_SUCCESS;
}

// The location ids of the handle's set with the slot given the new name.
void ids_after_change(const propr10handle *h, u32 slot, const char *name, u32 next[PROPR_MAX_LOC]) {
  char changed[PROPR_MAX_LOC][PROPR10_NAME_MAX + 1];
  std::memcpy(changed, h->propr10handle_filename, sizeof changed);
  dev_apply_change(changed, slot, name);
  dev_ids_of(changed, next);
}

// A non-master reopens under the new configuration with the configuration
// check: the location that stays must already carry the new set in its
// history, which only the master writes.  Taken after the change, the
// refusal would leave a configuration no location accepts.
u32 refuse_unrecorded(propr10handle *h, const char *fn, u32 slot, const char *name) {
  u32 next[PROPR_MAX_LOC];
  ids_after_change(h, slot, name, next);
  const u32 stays = 1 - slot;
  u32 krgid = 0, lsst = 0, num_entry = 0, prev[2] = {}, named[2] = {}, mine = 0, total = 0;
  u32 match = 0, needrec = 0;
  if (propr10iogid(h, h->propr10handle_native[stays], &krgid, &lsst, &num_entry, prev, named,
                   &mine, &total) == PROPR_SUCCESS) {
    const u32 prev5[PROPR_MAX_LOC] = {prev[0], prev[1]};
    const u32 named5[PROPR_MAX_LOC] = {named[0], named[1]};
    dev_chist(v10_raw(h), &match, &needrec, next, num_entry, prev5, named5, 0);
  }
  if (match == 0) {
    V10_TRACE(h, 0,
              "%s: disk %d does not name the new configuration; the master replaces first", fn,
              stays);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// Every check a replacement makes before its first write, in its order, so
// that the check answers what the replacement would: the request, the page
// count the master's check writes by, the new location opening, and for a
// non-master the history its reopen asks for.
u32 refuse_replacement(propr10handle *h, const char *fn, u32 slot, const char *name, u32 master) {
  if (u32 rc = refuse_request(h, fn, slot, name)) return rc;
  if (name[0] == '\0') return PROPR_SUCCESS;
  if (master != 0) {
    const u32 numpage = h->propr10handle_numpage;
    V10_TRACE(h, 4, "%s: numpage is %u", fn, numpage);
    if (numpage == 0) {
      V10_TRACE(h, 0, "%s: numpage is corrupted (%u)", fn, numpage);
      return PROPR_ERR_STORAGE;
    }
  }
  if (const u32 rc = spropr10utdvch(h, name, 0, 0)) {
    V10_TRACE(h, 0, "%s: %s could not verify the new disk (%d)", fn,
              master != 0 ? "master" : "non-master", rc);
    return rc;
  }
  return master != 0 ? u32{PROPR_SUCCESS} : refuse_unrecorded(h, fn, slot, name);
}

u32 current_ids(propr10handle *h, u32 ids[2]) {
  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  if (propr10dev_get(ids, errbuf, &errsz) != 0) {
    V10_TRACE(h, 0, "dev_replace: cannot get current configuration");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// The master's check of the new location writes at the store's last data
// page, so that a file grows to the store's size.
u32 prepare_new(propr10handle *h, const char *name) {
  const u32 offset = propr10ut_cal_offset(h->propr10handle_numpage, h->propr10handle_num_fcl);
  V10_TRACE(h, 4, "dev_replace: offset is %u", offset);
  const u32 rc = spropr10utdvch(h, name, offset, 1);
  if (rc != 0) V10_TRACE(h, 0, "dev_replace: master could not verify the new disk (%d)", rc);
  return rc;
}

// The master records the change before the configuration takes it: the
// boot block of the location that stays gets the history of the previous
// and the new id set, which an open under either configuration accepts, and
// both votes, which outvote the location going away as well as the blank
// one coming.  A crash at any later write leaves a store that opens with one
// set or the other.  A failed write puts the image back.
u32 record_change(propr10handle *h, u32 slot, const char *name, const u32 before[2]) {
  u32 next[PROPR_MAX_LOC];
  ids_after_change(h, slot, name, next);
  const u32 prev[PROPR_MAX_LOC] = {before[0], before[1]};
  u8 *boot = h->propr10handle_bootbuf;
  alignas(8) u8 kept[kPage];
  if (boot != nullptr) std::memcpy(kept, boot, kPage);
  if (dev_whist(boot, prev, next) != PROPR_SUCCESS) {
    V10_TRACE(h, 0, "dev_replace: could not write device replacement history");
    return PROPR_ERR_STORAGE;
  }
  if (propr10iowv(h, 2, 2, 1 - slot) != PROPR_SUCCESS) {  // the slot that stays
    std::memcpy(boot, kept, kPage);
    V10_TRACE(h, 0, "dev_replace:1:problem writing back the bootbuf");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// The boot block of the reopened store into the handle's image, with the
// page count it names.
u32 reload_boot(propr10handle *h) {
  u8 *&boot = h->propr10handle_bootbuf;
  if (boot == nullptr) {
    V10_TRACE(h, 2, "dev_replace:bootbuf was be allocated before");
    boot = static_cast<u8 *>(u_allocm(h->propr10handle_metactx, kPage));
    if (boot == nullptr) {
      V10_TRACE(h, 0, "dev_replace: failed to allocate memory");
      return PROPR_ERR_STORAGE;
    }
  }
  if (propr10ior(h, boot, kPage, 0) != 0) {
    V10_TRACE(h, 0, "dev_replace: problem reading the bootblock");
    return PROPR_ERR_STORAGE;
  }
  // The reopen sized the store by its locations; the boot block names it.
  if (const u32 numpage = proprut_be32_at(boot, PROPR_BB_NUMPAGE))
    h->propr10handle_numpage = numpage;
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" {

u32 propr10dev_check(prop_ctx *ctx, u32 slot, const char *name, u32 master) {
  propr10handle *h = v10_handle_of(ctx, "propr10dev_check");
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  if (name == nullptr) {
    V10_TRACE(h, 0, "propr10dev_check: newdev is null");
    return PROPR_ERR_BAD_ARG;
  }
  return refuse_replacement(h, "propr10dev_check", slot, name, master);
}

u32 propr10dev_replace(prop_ctx *ctx, u32 slot, const char *name, u32 master) {
  propr10handle *h = v10_handle_of(ctx, "dev_replace");
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  u_scoped_lock lock(ctx->prop_sctx, &ctx->prop_rwlock, true);
  if (name == nullptr) {
    V10_TRACE(h, 0, "dev_replace: newdev is null");
    return PROPR_ERR_STORAGE;
  }
  // Refused requests change nothing: no write, no close, no new name.
  if (u32 rc = refuse_replacement(h, "dev_replace", slot, name, master)) return rc;
  V10_TRACE(h, 4, "dev_replace: about to replace device (%d) with new device [%s]", slot, name);
  if (name[0] != '\0')
    v10_alert(h, PROPR_ALERT_DEV_REPLACED, name, "dev_replace");
  else
    v10_alert(h, PROPR_ALERT_DEV_DELETED, h->propr10handle_filename[slot], "dev_replace");
  u32 before[2] = {};
  if (u32 rc = current_ids(h, before)) return rc;
  const bool removal = name[0] == '\0';
  // The master's check blanks the new location: when that is the location
  // replaced, the change is recorded first, so that the other one already
  // carries the store alone.
  const bool onto_itself = !removal && ut_same_location(name, h->propr10handle_filename[slot]);
  if (master != 0 && onto_itself)
    if (u32 rc = record_change(h, slot, name, before)) return rc;
  if (master != 0 && !removal)
    if (u32 rc = prepare_new(h, name)) return rc;
  if (master != 0 && !onto_itself)
    if (u32 rc = record_change(h, slot, name, before)) return rc;
  propr10iocl(h);
  if (u32 rc = spropr10utdvrp(h, slot, name)) {
    V10_TRACE(h, 0, "dev_replace: could not change config (%d)", rc);
    return rc;
  }
  const u32 checks = master != 0 ? 0 : 1;
  if (u32 rc = propr10ioo(h, checks, checks, 0)) {
    V10_TRACE(h, 0, "dev_replace: failed in calling propr10ioo (%d)", rc);
    return rc;
  }
  return reload_boot(h);
}

}  // extern "C"
