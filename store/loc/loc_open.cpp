/* Opening and closing the locations of a store and checking a candidate
 * location. */
#include "store/loc/loc.h"

namespace {

/* Per-slot boot block metadata gathered by the open. */
struct SlotMeta {
  // Zero means the slot answered, with both its boot block and its log sequence number read. Zero
  // is also the initial value, so a slot that is skipped must be given an error explicitly or it
  // would count as answered.
  u32 res[PROPR_MAX_LOC] = {};
  u32 krgid[PROPR_MAX_LOC] = {};
  u32 lsst[PROPR_MAX_LOC] = {};
  u32 num_entry[PROPR_MAX_LOC] = {};
  u32 prev[PROPR_MAX_LOC][5] = {};
  u32 next[PROPR_MAX_LOC][5] = {};
  u32 commit_lsn[PROPR_MAX_LOC] = {};
  u8 version[PROPR_MAX_LOC] = {};
  u32 lsn[PROPR_MAX_LOC] = {};
  // Written by dev_chist when the boot block was read and zeroed when it was not. config_check
  // takes an open slot out of service when this is zero.
  u32 id_match[PROPR_MAX_LOC] = {};
  // Stays true when the boot block was read but the log sequence number was not.
  // drop_foreign_stores can therefore still compare the store id of a slot whose res is an error.
  bool boot_read[PROPR_MAX_LOC] = {};
};

void trace_set(proprhandle *h, int level, const char *label, const u32 ids[5]) {
  PROPRIO_TRACE(h, level, "%s (%d, %d, %d, %d, %d)", label, ids[0], ids[1], ids[2], ids[3], ids[4]);
}

/* Opens the slots of the kinds that open slot by slot, in slot order, after
 * every other kind's slots: a location such an open has to create is sized
 * from the smallest of the slots already open. */
void open_slot_by_slot(proprhandle *h, u32 flags) {
  const u32 n = h->proprhandle_configured_device_count;
  for (u32 i = 0; i < n; ++i) {
    const propr_loc_kind *kind = ut_kind(h->proprhandle_storage_type[i]);
    // Kinds without a per-slot open were already handled through open_all in proprioo.
    if (kind->open == nullptr) continue;
    const char *name = h->proprhandle_filename[i];
    if (u32 rc = kind->start(h)) {
      PROPRIO_TRACE(h, 0, "proprioo:%s failed [%d]. Marking location [%s] as UNAVAILABLE.",
                    kind->start_fn, rc, name);
      h->proprhandle_native_state[i] = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    // A non-null native handle marks a slot that is open and has its page count filled in. With
    // slots of 70000 and 80000 pages already open, the next one is passed 70000. Slots opened
    // earlier in this same loop count too.
    u32 size = 0;
    for (u32 j = 0; j < n; ++j)
      if (h->proprhandle_native[j] && (size == 0 || h->proprhandle_native_numpage[j] < size))
        size = h->proprhandle_native_numpage[j];
    // No slot is open yet, so there is no size to follow and a fixed page count is passed instead.
    if (size == 0) size = 65536;
    PROPRIO_TRACE(h, 2, "proprioo: Numpage passed [%d]", size);
    void *native = nullptr;
    u32 rc = kind->open(h, name, size, &native, flags);
    if (rc != 0) {
      PROPRIO_TRACE(
          h, 0,
          "proprioo: Failed to open [%s]. Returned %s() with [%d]. Marking location as "
          "UNAVAILABLE.",
          name, kind->open_fn, rc);
      h->proprhandle_native_state[i] = PROPR_LOC_UNAVAILABLE;
      continue;
    }
    h->proprhandle_native[i] = native;
    h->proprhandle_native_state[i] = PROPR_LOC_OPEN;
    rc = kind->size(h, native, name, &h->proprhandle_native_numpage[i]);
    if (rc != 0) {
      PROPRIO_TRACE(h, 0, "proprioo: Failed %s() [%s] with [%d]. Marking location as ERROR.",
                    kind->size_fn, name, rc);
      // The handle must be cleared together with the close. Later size scans here and in proprioo
      // take any non-null handle as a location with a valid page count.
      kind->close(h, native);
      h->proprhandle_native[i] = nullptr;
      h->proprhandle_native_state[i] = PROPR_LOC_FAILED;
    }
  }
}

/* Reads one slot's boot block and log sequence number into `m`; returns 1
 * when the slot answered. */
int read_slot_meta(proprhandle *h, u32 i, u32 flags, SlotMeta &m, u32 *unformatted) {
  u32 &res = m.res[i];
  // The votes go straight into the handle, the rest into `m`. proprioo zeroed the votes before
  // opening, so a slot whose boot block cannot be read keeps 0/0, which propriovck takes as a
  // location without votes.
  res = propriogid(h, h->proprhandle_native[i], h->proprhandle_filename[i],
                   h->proprhandle_storage_type[i], &m.krgid[i], &m.lsst[i], &m.num_entry[i],
                   m.prev[i], m.next[i], &h->proprhandle_my_votes[i],
                   &h->proprhandle_total_votes[i], &m.commit_lsn[i], &m.version[i]);
  // Counted apart from other errors, because proprioo must tell a set of locations that are all
  // unformatted from one that cannot be read.
  if (res == PROPR_ERR_INVALID_FORMAT) ++*unformatted;
  if (res != 0) {
    m.id_match[i] = 0;
    return 0;
  }
  m.boot_read[i] = true;
  // This overwrites the boot block's result. A slot with a good boot block but an unreadable log
  // page does not answer, yet its votes, commit number and store id remain for the later checks.
  res = proprioglsn(h, i, m.lsst[i], &m.lsn[i]);
  if (res == 0)
    PROPRIO_TRACE(h, 2, "proprioo: LSN on device %d is %d", i, m.lsn[i]);
  else
    PROPRIO_TRACE(h, 0, "proprioo: could not get LSN on device %d (%d)", i, res);
  u32 need_recover = 0;
  dev_chist(h->proprhandle_krgraw_compid, &m.id_match[i], &need_recover, h->dev_hash_id,
            m.num_entry[i], m.prev[i], m.next[i], flags);
  // The flag is only ever raised here, so one slot that needs recovery is enough and a later slot
  // cannot clear it. proprioo resets it at the start of an open.
  if (need_recover) h->proprhandle_recover_dev_flag = 1;
  const int lvl = h->proprhandle_bootlevel == 1 ? 0 : 2;
  PROPRIO_TRACE(
      h, lvl,
      "proprioo: for disk %d (%s), id match (%d), total id sets, (%d) need recover (%d), my votes "
      "(%d), total votes (%d), commit_lsn (%d), lsn (%d)",
      i, h->proprhandle_filename[i], m.id_match[i], m.num_entry[i], need_recover,
      h->proprhandle_my_votes[i], h->proprhandle_total_votes[i], m.commit_lsn[i], m.lsn[i]);
  trace_set(h, lvl, "proprioo: my id set:", h->dev_hash_id);
  trace_set(h, lvl, "proprioo: 1st set:", m.prev[i]);
  trace_set(h, lvl, "proprioo: 2nd set:", m.next[i]);
  return res == 0;
}

/* A location that fails the configuration check, or that carries another
 * store than the answered locations, must serve nothing: it leaves service
 * before the vote and quorum checks look at the states. */
u32 config_check(proprhandle *h, SlotMeta &m) {
  const u32 n = h->proprhandle_configured_device_count;
  u32 valid = 0;
  for (u32 i = 0; i < n; ++i) {
    // Unformatted slots are passed over and stay open, but do not count as valid. A slot that
    // failed only on its log page is still judged, since its id sets were read.
    if (h->proprhandle_native_state[i] != PROPR_LOC_OPEN || m.res[i] == PROPR_ERR_INVALID_FORMAT)
      continue;
    if (m.id_match[i]) {
      ++valid;
      continue;
    }
    PROPRIO_TRACE(h, 0, "proprioini: KRG/HRG configuration on disk[%d] is not valid", i);
    ut_alert(h, PROPR_ALERT_CONF_INVALID, nullptr, "proprioini");
    // Changing the result as well as the state keeps the slot out of the recount by
    // count_answered, so it cannot help to reach the majority in propriomck.
    m.res[i] = PROPR_ERR_INVALID_FORMAT;
    proprio_setstate(h, i, PROPR_LOC_FAILED);
  }
  if (valid == 0) {
    PROPRIO_TRACE(h, 0, "proprioini: KRG configuration on none of disks is valid");
    return PROPR_ERR_STORAGE;
  }
  return 0;
}

// The first answered slot is the reference. With store ids 7, 7 and 9 on three answered slots,
// slot 2 leaves service. Without an answered slot there is nothing to compare with and all states
// stay as they are.
void drop_foreign_stores(proprhandle *h, const SlotMeta &m) {
  const u32 n = h->proprhandle_configured_device_count;
  int ref = -1;
  for (u32 i = 0; i < n && ref < 0; ++i)
    if (m.res[i] == 0) ref = (int)i;
  if (ref < 0) return;
  for (u32 i = 0; i < n; ++i) {
    if (!m.boot_read[i] || m.krgid[i] == m.krgid[ref]) continue;
    const u32 st = proprio_getstate(h, i);
    if (st != PROPR_LOC_OPEN && st != PROPR_LOC_STALE) continue;
    PROPRIO_TRACE(h, 0, "proprioo: disk %d (%s) holds store id %d, not %d; taken out of service", i,
                  h->proprhandle_filename[i], m.krgid[i], m.krgid[ref]);
    proprio_locfail(h, i, "proprioo");
  }
}

// Needed after config_check, which turns some answered slots into errors and so makes the count
// from the read loop too high.
u32 count_answered(const proprhandle *h, const SlotMeta &m) {
  u32 answered = 0;
  for (u32 i = 0; i < h->proprhandle_configured_device_count; ++i) answered += m.res[i] == 0;
  return answered;
}

}  // namespace

// Destroys just the mutexes whose bit is set, then clears the bits, so a second call does nothing
// and vote_mutex returns null afterwards. No thread may still hold or wait for either mutex.
void proprio_mxterm(proprhandle *h) {
  if (!h) return;
  if (h->proprhandle_mutex_valid & PROPR_MX_VOTES)
    sltsmxd(h->proprhandle_sctx, &h->proprhandle_vote_mutex);
  if (h->proprhandle_mutex_valid & PROPR_MX_HANDLE)
    sltsmxd(h->proprhandle_sctx, &h->proprhandle_mutex);
  h->proprhandle_mutex_valid = 0;
}

// The mutexes come first, because the vote check inside proprioo can already change votes and
// takes the vote mutex. The thread is started last, once the locations are open and checked.
u32 proprioini(proprhandle *h) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "proprioini: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (!h->proprhandle_sctx) {
    PROPRIO_TRACE(h, 0, "proprioini:NULL thread ontext passed");
    return PROPR_ERR_STORAGE;
  }
  if (!(h->proprhandle_mutex_valid & PROPR_MX_HANDLE)) {
    if (sltsmxi(h->proprhandle_sctx, &h->proprhandle_mutex) != 0) {
      PROPRIO_TRACE(h, 0, "proprioini:sltsmxi failed");
      propriocl(h);
      return PROPR_ERR_STORAGE;
    }
    // Set only after the mutex exists, so proprio_mxterm never destroys one that was not created
    // and a repeated call does not create it twice.
    h->proprhandle_mutex_valid |= PROPR_MX_HANDLE;
  }
  if (!(h->proprhandle_mutex_valid & PROPR_MX_VOTES)) {
    if (sltsmxi(h->proprhandle_sctx, &h->proprhandle_vote_mutex) != 0) {
      PROPRIO_TRACE(h, 0, "proprioini:sltsmxi failed");
      propriocl(h);
      return PROPR_ERR_STORAGE;
    }
    h->proprhandle_mutex_valid |= PROPR_MX_VOTES;
  }
  krgctx *k = h->proprhandle_krgctx;
  // Without a context the kind falls back to KRG.
  const u32 kind = (k && k->krgctx_kind == PROPR_KIND_HRG) ? PROPR_KIND_HRG : PROPR_KIND_KRG;
  // A replacement records the previous and the new id set on the locations
  // before it changes the configuration: killed in between, it leaves the
  // previous configuration, which must open (and the replay then records it
  // alone again).
  if (u32 rc = proprioo(h, 1, 1, kind | PROPR_FLAG_CHECK_PREV_IDS)) return rc;
  if (k && k->krgctx_mode == 1) {
    if (u32 rc = proprioth(h)) {
      PROPRIO_TRACE(h, 0, "proprioini:Thread spawn failed retval [%d]", rc);
      propriocl(h);
      return rc;
    }
  }
  return 0;
}

// Finds the configuration, opens the locations, reads their boot blocks and then decides which may
// serve. confchk 1 adds the id set check, votechk 1 adds the vote and quorum checks. A handle with
// a location already open returns 0 without opening anything.
u32 proprioo(proprhandle *h, u32 confchk, u32 votechk, u32 flags) {
  if (!h) return PROPR_ERR_STORAGE;
  PROPRIO_TRACE(h, 2, "proprioo: opening KRG device(s)");
  u32 first_open = PROPR_MAX_LOC;
  for (u32 i = 0; i < PROPR_MAX_LOC && first_open == PROPR_MAX_LOC; ++i)
    if (proprio_getstate(h, i) == PROPR_LOC_OPEN) first_open = i;
  // Only slots before the first open one lose their votes. If slot 2 is the first open one, slots
  // 0 and 1 are zeroed and slot 2 keeps its votes. With none open, first_open equals PROPR_MAX_LOC
  // and all are zeroed.
  for (u32 i = 0; i < first_open; ++i)
    h->proprhandle_my_votes[i] = h->proprhandle_total_votes[i] = 0;
  h->proprhandle_recover_dev_flag = 0;
  h->proprhandle_conf_cut = 0;
  if (first_open < PROPR_MAX_LOC) return 0;

  // Must exist before the checks below, as propriovck and propriomck store the log sequence number
  // in it. It is kept for later opens of the same handle.
  if (!h->proprhandle_propr_log) {
    h->proprhandle_propr_log = (propr_log *)u_allocm(h->metactx, sizeof(propr_log));
    if (!h->proprhandle_propr_log) {
      PROPRIO_TRACE(h, 0, "proprioo:No More Memory for handle->proprhandle_propr_log");
      return PROPR_ERR_NO_MEMORY;
    }
  }
  const u32 lvl = h->proprhandle_bootlevel;
  // The backup level reads no configuration and works with the device count already in the handle.
  if (lvl != prkrg_backup_level) {
    char errbuf[1024] = {0};
    u64 errsz = sizeof errbuf;
    if (u32 rc = proprdev_get(h, h->dev_hash_id, errbuf, &errsz, flags)) {
      PROPRIO_TRACE(h, 0, "proprioo: cannot get current configuration (%d)", rc);
      if (errbuf[0]) u_set_gbl_comp_text(h->proprhandle_krgctx, U_COMP_CONFIG, rc, errbuf);
      return rc;
    }
    if (u32 rc = dev_verify(h, &h->proprhandle_configured_device_count)) {
      // A deletion cut short between its values is taken only where the
      // locations' history is checked against the list it was writing.
      if (confchk != 1 || lvl == prkrg_upgrade_level ||
          dev_cut_deletion(h, &h->proprhandle_configured_device_count) != 0) {
        PROPRIO_TRACE(h, 0, "proprioo: configuration is not valid (%d)", rc);
        return rc;
      }
      // Makes even a single location go through config_check below, where it would otherwise be
      // accepted unchecked.
      h->proprhandle_conf_cut = 1;
    }
  }
  // Kinds that open all their slots together must go first, since open_slot_by_slot derives a size
  // from the slots already open.
  for (u32 k = 0; const propr_loc_kind *kind = ut_kind_at(k); ++k)
    if (kind->open_all != nullptr)
      if (u32 rc = kind->open_all(h, flags)) return rc;
  open_slot_by_slot(h, flags);

  const u32 n = h->proprhandle_configured_device_count;
  u32 usable = 0, numpage = 0;
  for (u32 i = 0; i < n; ++i) {
    if (!h->proprhandle_native[i]) continue;
    usable += h->proprhandle_native_state[i] == PROPR_LOC_OPEN;
    if (numpage == 0 || h->proprhandle_native_numpage[i] < numpage)
      numpage = h->proprhandle_native_numpage[i];
  }
  if (usable == 0) {
    PROPRIO_TRACE(h, 0, "proprioo: No KRG/HRG devices are usable");
    propriocl(h);
    return PROPR_ERR_STORAGE;
  }
  // The smallest open location bounds the store: with 70000 and 65536 pages, numpage is 65536.
  h->numpage = numpage;
  PROPRIO_TRACE(h, 2, "proprioo: the KRG/HRG device/file[s] fine. numpage = %d", numpage);
  // These two levels stop before any boot block is read, so no votes are loaded and no location is
  // marked stale.
  if (lvl == prkrg_upgrade_level || lvl == prkrg_backup_level) return 0;

  SlotMeta m;
  u32 answered = 0, unformatted = 0;
  krgctx *k = h->proprhandle_krgctx;
  for (u32 i = 0; i < n; ++i) {
    if (lvl == 1 && h->proprhandle_cachectx && k && udp_device_env_set(k->krgctx_developer, i)) {
      PROPRIO_TRACE(h, 0, "proprioo: simulate open failure for device [%d]", i);
      h->proprhandle_native_state[i] = PROPR_LOC_FAILED;
    }
    if (h->proprhandle_native_state[i] != PROPR_LOC_OPEN) {
      m.res[i] = PROPR_ERR_STORAGE;
      continue;
    }
    answered += read_slot_meta(h, i, flags, m, &unformatted);
  }
  // A slot whose boot block is good but whose log page failed counts in neither number.
  if (answered == 0 && unformatted == 0) {
    PROPRIO_TRACE(h, 0, "proprioo: cannot retrieve bootblock meta data from any disk");
    return PROPR_ERR_STORAGE;
  }
  // Equality needs each configured slot to have been open and found unformatted. The caching and
  // reboot levels need an existing store and fail; the other levels get the open, still
  // unformatted locations.
  if (unformatted == n) {
    if (lvl == prkrg_caching_level || lvl == prkrg_reboot_level) {
      PROPRIO_TRACE(h, 0, "proprioini: all disks are not KRG/HRG formatted");
      return PROPR_ERR_STORAGE;
    }
    return 0;
  }
  // A single location needs no check, unless the list is a cut deletion's.
  if (n == 1 && !h->proprhandle_conf_cut) return 0;
  if (confchk == 1) {
    if (u32 rc = config_check(h, m)) return rc;
    answered = count_answered(h, m);
  }
  // A single location from a cut deletion has now passed config_check, and there is no mirror to
  // compare it with.
  if (n == 1) return 0;
  if (votechk != 1) {
    drop_foreign_stores(h, m);
    return 0;
  }
  // propriovck must run before propriomck. It may raise a lone location from 1/2 to 2/2, and
  // propriomck accepts a lone location out of two only when it finds full votes.
  if (n == 2) {
    if (u32 rc = propriovck(h, answered, m.res, m.lsn, m.krgid)) {
      PROPRIO_TRACE(h, 0, "proprioo: Not enought quorum to open the disks (%d)", rc);
      return rc;
    }
  } else {
    // One location with header version 3 or later is enough. A slot whose boot block was not read
    // keeps version 0 and cannot satisfy this.
    bool ok = false;
    for (u32 i = 0; i < n && !ok; ++i) {
      PROPRIO_TRACE(h, 4, "proprioo: hdr_version[%d] = %d", i, m.version[i]);
      ok = m.version[i] >= 3;
    }
    if (!ok) {
      PROPRIO_TRACE(h, 0, "proprioo: none of the devices can support %d-way mirroring", n);
      return PROPR_ERR_STORAGE;
    }
  }
  if (u32 rc = propriomck(h, answered, m.res, m.commit_lsn, m.lsn, m.krgid)) {
    PROPRIO_TRACE(h, 0, "proprioo: Quorum is not achieved to open the disks (%d)", rc);
    return rc;
  }
  // propriomck has already refused answered slots with different store ids, so this concerns slots
  // whose boot block was read but whose log page was not.
  drop_foreign_stores(h, m);
  return 0;
}

// Walks all PROPR_MAX_LOC slots, not just the configured ones. The mutexes survive, so the handle
// can be opened again; proprio_mxterm destroys them.
u32 propriocl(proprhandle *h) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "propriocl: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // The slots closed one by one go first, open or not; the result is that
  // of the kinds that close together.
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    h->proprhandle_my_votes[i] = h->proprhandle_total_votes[i] = 0;
    const propr_loc_kind *kind = ut_kind(h->proprhandle_storage_type[i]);
    if (kind->close == nullptr) continue;
    kind->close(h, h->proprhandle_native[i]);
    h->proprhandle_native[i] = nullptr;
    proprio_setstate(h, i, PROPR_LOC_CLOSED);
  }
  u32 result = 0;
  for (u32 k = 0; const propr_loc_kind *kind = ut_kind_at(k); ++k)
    if (kind->close_all != nullptr) result = kind->close_all(h);
  return result;
}

// Chooses the kind from the name alone and uses none of the handle's slots, so a candidate can be
// checked before it is configured. A kind with a start step must complete it before its check
// runs.
u32 propriodvch(proprhandle *h, const char *name, u32 offset, u32 write, u32 flags) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "propriodvch: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const propr_loc_kind *kind = ut_check_kind(name);
  if (kind->start != nullptr) {
    if (u32 rc = kind->start(h)) {
      PROPRIO_TRACE(h, 0, "propriodvch: %s failed [%d]", kind->start_fn, rc);
      return rc;
    }
  }
  const u32 rc = kind->check(h, name, offset, write, flags);
  if (rc != 0)
    PROPRIO_TRACE(h, 0, "propriodvch: Error  [%d] returned device check for [%s]", rc,
                  name ? name : "");
  return rc;
}
