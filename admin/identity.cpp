// Store identity and the upgrade state: the store id, device ids and
// location count of an open store; the upgrade state kept at boot block byte
// 356, read from the store or taken from memory, and changed.
#include <array>
#include <cstring>

#include "admin/admin.h"

extern "C" {

u32 prgid(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count) {
  static const propr_entry kEntry = {
      {"prgid: Null context passed ", "prgid: Backend context passed is null", nullptr, nullptr},
      0, PROPR_ENTRY_TAG | PROPR_ENTRY_READ};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  if (krgid != nullptr) *krgid = h->proprhandle_krgid;
  if (devids != nullptr) {
    std::memcpy(devids, h->dev_hash_id, sizeof h->dev_hash_id);
    clsdprft(comp, 2, "%s (%d, %d, %d, %d, %d)", "prgid: printing dev hash id:",
             (int)devids[0], (int)devids[1], (int)devids[2], (int)devids[3], (int)devids[4]);
  } else {
    clsdprft(comp, 4, "prgid: dev is NULL");
  }
  if (count != nullptr) *count = h->proprhandle_configured_device_count;
  return PROPR_SUCCESS;
}

u32 proprgstate(prop_ctx *ctx, u32 *state, u32 flags) {
  static const propr_entry kEntry = {{"proprgstate: Null context passed.",
                                      "proprgstate: Backend context passed is null", nullptr,
                                      nullptr},
                                     0, PROPR_ENTRY_TAG | PROPR_ENTRY_READ};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  if (state == nullptr) {
    clsdprft(comp, 0, "proprgstate: NULL state passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (!(flags & PROPR_FLAG_CACHED_ONLY)) {
    // Read beside other readers of bootbuf: into a page of our own, so that
    // a failed read leaves the handle's copy (the next commit's base) whole.
    alignas(8) std::array<u8, PROPR_PAGE_SIZE> boot{};
    const u32 rc = proprior(h, boot.data(), PROPR_PAGE_SIZE, 0, 0, PROPR_LOC_ALL);
    if (rc != 0) {
      clsdprft(comp, 0, "proprgstate: Problem reading the bootblock. Return[%d]", (int)rc);
      return rc;
    }
    h->proprhandle_upgrade_state = proprut_be32_at(boot.data(), PROPR_BB_UPGRADE_STATE);
  }
  *state = h->proprhandle_upgrade_state;
  return PROPR_SUCCESS;
}

u32 proprsstate(prop_ctx *ctx, u32 state, u32 flags) {
  static const propr_entry kEntry = {{"proprsstate: Null context passed.",
                                      "proprsstate: Backend context passed is null", nullptr,
                                      nullptr},
                                     0, PROPR_ENTRY_TAG | PROPR_ENTRY_WRITE};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  if (!(flags & PROPR_FLAG_CACHED_ONLY)) {
    u8 *boot = h->bootbuf;
    // Between a reinit and the re-read that follows it there is no boot block.
    if (boot == nullptr) {
      clsdprft(proprut_raw_comp(h), 0, "proprsstate: boot block not loaded");
      return PROPR_ERR_NULL_CTX;
    }
    const u32 old = proprut_be32_at(boot, PROPR_BB_UPGRADE_STATE);
    proprut_put_be32_at(boot, PROPR_BB_UPGRADE_STATE, state);
    proprut_set_checksum(boot, PROPR_PAGE_SIZE);
    const u32 rc = propriow(h, boot, PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL);
    if (rc != 0) {
      clsdprft(proprut_raw_comp(h), 0, "proprsstate: Problem while writing back the bootbuf.");
      // The refused state must not reach the store with the next commit.
      proprut_put_be32_at(boot, PROPR_BB_UPGRADE_STATE, old);
      proprut_set_checksum(boot, PROPR_PAGE_SIZE);
      return rc;
    }
  }
  h->proprhandle_upgrade_state = state;
  return PROPR_SUCCESS;
}

}  // extern "C"
