/* Device ids of the configured locations and the device replacement
 * history kept in the boot block. */
#include <cstring>

#include "store/loc/loc.h"

namespace {

u64 raw_comp() {
  return clsdgetcompid("KRGRAW");
}

// Compares slot by slot, so the same ids in a different order do not match.
bool same_set(const u32 a[5], const u32 b[5]) {
  return std::memcmp(a, b, 5 * sizeof(u32)) == 0;
}

}  // namespace

// Names longer than PROPR_NAME_MAX are hashed on their first PROPR_NAME_MAX characters only.
u32 dev_name_id(const char *name) {
  char row[PROPR_NAME_MAX + 1] = {};
  const size_t len = strnlen(name, PROPR_NAME_MAX);
  for (size_t i = 0; i < len; ++i) row[i] = (name[i] == '/' || name[i] == '\\') ? '_' : name[i];
  // The mask clears the top bit, which keeps an id within 31 bits.
  return u_hash(row, static_cast<u32>(len), 0) & 0x7FFFFFFFu;
}

// With a context, its kind, mode and host name select the configuration; without one, `flags`
// does. The names are stored and hashed as configured: gaps and duplicates are left for
// dev_verify.
u32 proprdev_get(proprhandle *handle, u32 ids[5], char *errbuf, u64 *errbuf_sz, u32 flags) {
  const u64 comp = raw_comp();
  krgctx *ctx = handle != nullptr ? handle->proprhandle_krgctx : nullptr;
  if (ids == nullptr) {
    clsdprft(comp, 0, "proprdev_get: NULL dev passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (errbuf == nullptr) {
    clsdprft(comp, 0, "proprdev_get: NULL errorbuf passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (errbuf_sz == nullptr) {
    clsdprft(comp, 0, "proprdev_get: NULL errorbuf_sz passed");
    return PROPR_ERR_NULL_ARG;
  }
  propr_conf conf{};
  char home[PROPR_NAME_MAX + 1] = {};
  u32 local_only = 0;
  u32 rc;
  if (ctx != nullptr) {
    u32 conf_flags = ctx->krgctx_kind;
    if (ctx->krgctx_mode == prkrg_v92_upgrade_level) conf_flags |= PROPR_CONF_V92;
    rc = utgdv(&conf, &local_only, home, errbuf, errbuf_sz, ctx->krgctx_hostname, conf_flags);
  } else {
    const u32 kind = (flags & PROPR_KIND_HRG) != 0 ? PROPR_KIND_HRG : PROPR_KIND_KRG;
    char host[256] = {};
    // Only the HRG lookup asks for the host name; a KRG lookup passes it empty.
    if (kind == PROPR_KIND_HRG && clsuhost(host, sizeof host) != 0) {
      clsdprft(comp, 0, "proprdev_get: Error in clsuhost");
      return PROPR_ERR_CLUSTER;
    }
    host[sizeof host - 1] = '\0';
    rc = utgdv(&conf, &local_only, home, errbuf, errbuf_sz, host, kind);
  }
  // Nothing in the handle has been touched yet, so a failed lookup leaves its names and local-only
  // mark as they were.
  if (rc != PROPR_SUCCESS) return rc;

  if (handle != nullptr) {
    handle->proprhandle_islocal_only = local_only;
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
      std::memcpy(handle->proprhandle_filename[i], conf.location[i], sizeof conf.location[i]);
  }
  dev_ids_of(conf.location, ids);
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) clsdprft(comp, 2, "gdv: dev id [%d] is %d", i, ids[i]);
  return PROPR_SUCCESS;
}

void dev_ids_of(const char names[PROPR_MAX_LOC][PROPR_NAME_MAX + 1], u32 ids[PROPR_MAX_LOC]) {
  // An id belongs to its slot, so moving a name changes the set even when the list holds the same
  // names.
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
    ids[i] = (i >= 2 && names[i][0] == '\0') ? 0 : dev_name_id(names[i]);
}

void dev_apply_change(char names[PROPR_MAX_LOC][PROPR_NAME_MAX + 1], u32 slot,
                      const char *location) {
  if (location[0] != '\0') {
    // Clearing the whole slot first removes the tail of a longer old name and leaves the new one
    // terminated, since at most PROPR_NAME_MAX bytes are copied.
    std::memset(names[slot], 0, sizeof names[slot]);
    std::memcpy(names[slot], location, strnlen(location, PROPR_NAME_MAX));
    return;
  }
  // Deleting slot 1 of {A, B, C, "", ""} gives {A, C, "", "", ""}. For the last slot the loop does
  // not run and the slot is only cleared.
  for (u32 i = slot; i + 1 < PROPR_MAX_LOC; ++i) std::memcpy(names[i], names[i + 1], sizeof names[i]);
  std::memset(names[PROPR_MAX_LOC - 1], 0, sizeof names[0]);
}

u32 dev_cut_deletion(proprhandle *handle, u32 *count) {
  auto &names = handle->proprhandle_filename;
  u32 slot = 1;
  // Empty slots are skipped because two of them would compare equal. Deleting B from {A, B, C, D,
  // ""} and stopping after the first move leaves {A, C, C, D, ""}: the search stops at slot 2, and
  // dropping it gives {A, C, D, "", ""}.
  while (slot < PROPR_MAX_LOC &&
         (names[slot][0] == '\0' || std::strcmp(names[slot], names[slot - 1]) != 0))
    ++slot;
  if (slot == PROPR_MAX_LOC) return PROPR_ERR_BAD_ARG;
  char kept[PROPR_MAX_LOC][PROPR_NAME_MAX + 1];
  std::memcpy(kept, names, sizeof kept);
  dev_apply_change(names, slot, "");
  // The repaired list must pass the same rules as any other, so a second duplicate or a gap puts
  // the old names back. `count` is then 0 if it was given.
  if (dev_verify(handle, count) != PROPR_SUCCESS) {
    std::memcpy(names, kept, sizeof kept);
    return PROPR_ERR_BAD_ARG;
  }
  // The ids are recomputed only once the names are final, which keeps the two in step.
  dev_ids_of(names, handle->dev_hash_id);
  clsdprft(handle->proprhandle_krgraw_compid, 0,
           "dev_cut_deletion: slots [%d] and [%d] both name [%s]: taken as a deletion cut short",
           (int)slot - 1, (int)slot, kept[slot]);
  return PROPR_SUCCESS;
}

// Accepts a list only when its names fill the slots from 0 without a gap and no two are the same
// location.
u32 dev_verify(proprhandle *handle, u32 *count) {
  const u64 comp = handle != nullptr && handle->proprhandle_krgraw_compid != 0
                       ? handle->proprhandle_krgraw_compid
                       : raw_comp();
  if (count == nullptr) {
    clsdprft(comp, 2, "dev_verify: configured_device_count is NULL");
    return PROPR_ERR_NULL_ARG;
  }
  *count = 0;
  if (handle == nullptr) return PROPR_ERR_STORAGE;
  const auto &names = handle->proprhandle_filename;
  u32 k = 0;
  for (; k < PROPR_MAX_LOC && names[k][0] != '\0'; ++k) {
    /* Two spellings of one file would count one location twice. */
    for (u32 j = 0; j < k; ++j) {
      if (ut_same_location(names[j], names[k])) {
        clsdprft(comp, 0, "dev_verify: devie [%d] and [%d] is same [%s]", j, k, names[k]);
        return PROPR_ERR_BAD_ARG;
      }
    }
  }
  if (k == 0) {
    clsdprft(comp, 2, "dev_verify:4: Couldn't find krg location in config file");
    return PROPR_ERR_NOT_CONFIGURED;
  }
  // Slot k is the first empty one, so any name after it is a gap: {A, "", C, "", ""} stops with k
  // = 1 and fails at slot 2.
  for (u32 j = k + 1; j < PROPR_MAX_LOC; ++j) {
    if (names[j][0] != '\0') {
      clsdprft(comp, 0, "dev_verify: devie[%d] must not configued [%s]", j, names[j]);
      return PROPR_ERR_BAD_ARG;
    }
  }
  *count = k;
  return PROPR_SUCCESS;
}

// Fills only the buffer. The layout and order of values must stay the same as in dev_rhist.
u32 dev_whist(u8 *boot, const u32 *dev_prev, const u32 *dev_new) {
  if (boot == nullptr) {
    clsdprft(raw_comp(), 0, "dev_whist:bootbuf must be allocated before");
    return PROPR_ERR_STORAGE;
  }
  static constexpr u32 kNone[5] = {};
  // The entry count tells dev_chist which set is current: 2 when a new set is given, 1 for a
  // previous set alone, 0 for neither. A set not given is stored as zeros.
  const u32 num = dev_new != nullptr ? 2 : dev_prev != nullptr ? 1 : 0;
  const u32 *prev = dev_prev != nullptr ? dev_prev : kNone;
  const u32 *next = dev_new != nullptr ? dev_new : kNone;
  i32 off = PROPR_BB_HISTORY;
  // The history lies in two places: the count with slots 0 and 1 of both sets here, slots 2 to 4
  // at PROPR_HIST_HIGH.
  const u32 low[5] = {num, prev[0], prev[1], next[0], next[1]};
  for (u32 v : low) proprutabuf(boot, &off, &v, PROPR_BUF_U32);
  off = PROPR_HIST_HIGH;
  const u32 high[6] = {prev[2], prev[3], prev[4], next[2], next[3], next[4]};
  for (u32 v : high) proprutabuf(boot, &off, &v, PROPR_BUF_U32);
  return PROPR_SUCCESS;
}

u32 dev_rhist(u8 version, const u8 *boot, u32 *num_entry, u32 dev_prev[5], u32 dev_new[5]) {
  const char *missing = boot == nullptr        ? "dev_rhist:bootbuf must be allocated before"
                        : num_entry == nullptr ? "dev_rhist:num_entry is NULL"
                        : dev_prev == nullptr  ? "dev_rhist:dev_prev is NULL"
                        : dev_new == nullptr   ? "dev_rhist:dev_new is NULL"
                                               : nullptr;
  if (missing != nullptr) {
    clsdprft(raw_comp(), 0, "%s", missing);
    return PROPR_ERR_STORAGE;
  }
  u32 off = PROPR_BB_HISTORY;
  u32 *const low[5] = {num_entry, &dev_prev[0], &dev_prev[1], &dev_new[0], &dev_new[1]};
  for (u32 *v : low) proprutrbuf(boot, &off, v, PROPR_BUF_U32);
  /* Older headers did not carry slots 2 to 4. */
  if (version < PROPR_HDR_VERSION) {
    // Zero is also the id dev_ids_of gives an empty slot 2 to 4, so a two-location store still
    // compares equal over all five.
    for (u32 i = 2; i < 5; ++i) dev_prev[i] = dev_new[i] = 0;
    return PROPR_SUCCESS;
  }
  off = PROPR_HIST_HIGH;
  u32 *const high[6] = {&dev_prev[2], &dev_prev[3], &dev_prev[4],
                        &dev_new[2],  &dev_new[3],  &dev_new[4]};
  for (u32 *v : high) proprutrbuf(boot, &off, v, PROPR_BUF_U32);
  return PROPR_SUCCESS;
}

// A mismatch is still PROPR_SUCCESS; the answer is in the two outputs, which are zeroed before the
// remaining checks.
u32 dev_chist(u64 comp, u32 *is_match, u32 *is_needrecover, const u32 my_dev[5], u32 num_entry,
              const u32 dev_prev[5], const u32 dev_new[5], u32 flags) {
  if (is_match == nullptr) {
    clsdprft(comp, 0, "dev_chist:is_match must be allocated before");
    return PROPR_ERR_STORAGE;
  }
  if (is_needrecover == nullptr) {
    clsdprft(comp, 0, "dev_chist:is_needrecover must be allocated before");
    return PROPR_ERR_STORAGE;
  }
  *is_match = 0;
  *is_needrecover = 0;
  const char *missing = my_dev == nullptr     ? "dev_chist:my_dev is NULL"
                        : dev_prev == nullptr ? "dev_chist:dev_prev is NULL"
                        : dev_new == nullptr  ? "dev_chist:dev_new is NULL"
                                              : nullptr;
  if (missing != nullptr) {
    clsdprft(comp, 0, "%s", missing);
    return PROPR_ERR_STORAGE;
  }
  if (num_entry != 1 && num_entry != 2) return PROPR_ERR_STORAGE;
  // With one entry the previous set is the current one; with two, the new set has replaced it.
  const u32 *compared = num_entry == 1 ? dev_prev : dev_new;
  *is_match = same_set(my_dev, compared) ? 1 : 0;
  // With prev {1, 2, 0, 0, 0}, new {1, 3, 0, 0, 0} and my_dev {1, 2, 0, 0, 0}, the new set
  // differs, so under the flag both outputs become 1; without it both stay 0. is_needrecover is
  // set even when the previous set differs too, so it must be read together with is_match.
  if (*is_match == 0 && num_entry == 2 && (flags & PROPR_FLAG_CHECK_PREV_IDS) != 0) {
    *is_needrecover = 1;
    *is_match = same_set(my_dev, dev_prev) ? 1 : 0;
  }
  return PROPR_SUCCESS;
}
