// Opening the primary and the mirror: which of them hold the current store
// (device history, votes, store id, log sequence number), and the copy that
// brings a stale one back.
#include <cstring>

#include "format10/v10_util.h"

namespace {

// Brings up the two locations and decides which of them may serve. propr10ioini sets up the mutex,
// runs propr10ioo with both checks on and, at the caching level, starts the thread. propr10ioo
// reads each open slot through propr10iogid, tests history and votes, then weighs blank disks,
// store ids, votes and log sequence numbers in that order, marking the loser PROPR_LOC_STALE. The
// copying is a later step: propr10iosync looks for that mark and calls propr10io_copy. Slot states
// and votes in the handle carry the outcome from step to step.
constexpr u32 kPage = PROPR_PAGE_SIZE;

bool is_open(const propr10handle *h, u32 s) {
  return h->propr10handle_native_state[s] == PROPR_LOC_OPEN;
}

u32 refuse_with_alert(propr10handle *h, u32 alert) {
  v10_alert(h, alert, nullptr, "propr10ioini");
  return PROPR_ERR_STORAGE;
}

// The configuration check: every formatted open slot must carry the
// configured ids in its history.
bool config_ok(propr10handle *h, const u32 result[2], const u32 match[2]) {
  // A slot counts when it is open and was not found blank. An open slot whose read failed still
  // counts, and as its match stayed 0 it fails the check instead of being skipped.
  auto counts = [&](u32 s) { return is_open(h, s) && result[s] != PROPR_ERR_INVALID_FORMAT; };
  if (counts(0)) {
    if (!match[0]) {
      V10_TRACE(h, 0, "propr10ioini: KRG configuration on disk 0 is not valid");
      return false;
    }
    V10_TRACE(h, 2, "propr10ioini: KRG configuration on disk 0 is valid");
    if (counts(1)) {
      if (!match[1]) {
        V10_TRACE(h, 0, "propr10ioini: KRG configuration on disk 1 isn't valid");
        return false;
      }
      V10_TRACE(h, 2, "propr10ioini: KRG configuration on disk 1 is valid");
    }
  } else if (counts(1)) {
    if (!match[1]) {
      V10_TRACE(h, 0, "propr10ioini: KRG configuration on disk 1 is invalid");
      return false;
    }
    V10_TRACE(h, 2, "propr10ioini: KRG configuration on disk 1 is valid");
  }
  // Also reached when neither slot counts, as with two blank disks: there is no history to
  // contradict the configuration, and propr10ioo settles the blank case afterwards.
  return true;
}

// With one side at 0 votes, the other must hold its whole total, 2/2 or 1/1. With both voting, the
// shares must be 2/2 beside 1/2 in either order, or 1/2 on each. A lone 1/2 is refused because the
// other half is unaccounted for, and 2/2 on both because each claims to stand alone. Two zeros
// pass, which is what slots without a readable boot block have.
bool votes_ok(propr10handle *h) {
  const u32 m0 = h->propr10handle_my_votes[0], t0 = h->propr10handle_total_votes[0];
  const u32 m1 = h->propr10handle_my_votes[1], t1 = h->propr10handle_total_votes[1];
  auto alone = [](u32 m, u32 t) { return (m == 2 && t == 2) || (m == 1 && t == 1); };
  if (m0 == 0) {
    if (m1 == 0 || alone(m1, t1)) return true;
    V10_TRACE(h, 0, "propr10ioini: disk 1 (%s) does not have enough votes (%d,%d)",
              h->propr10handle_filename[1], m1, t1);
    return false;
  }
  if (m1 == 0) {
    if (alone(m0, t0)) return true;
    V10_TRACE(h, 0, "propr10ioini: disk 0 (%s) doesn't have enough votes (%d,%d)",
              h->propr10handle_filename[0], m0, t0);
    return false;
  }
  if ((v10_holds(h, 0, 2, 2) && v10_holds(h, 1, 1, 2)) || (v10_holds(h, 0, 1, 2) && v10_holds(h, 1, 2, 2)) ||
      (v10_holds(h, 0, 1, 2) && v10_holds(h, 1, 1, 2)))
    return true;
  V10_TRACE(h, 0,
            "propr10ioini: incorrect votes: disk 0 (%s) has (%d,%d) votes; disk 1 (%s) has (%d,%d) "
            "votes",
            h->propr10handle_filename[0], m0, t0, h->propr10handle_filename[1], m1, t1);
  return false;
}

// The sides of copying runs from src to dst, each tracing its own failure.
proprut_copy_io copy_io(propr10handle *h, u32 dst, u32 src) {
  // Builds one direction of the copy. The returned lambda captures slot and texts by value, so it
  // stays usable after copy_io returns; the handle is held by pointer and must outlive the copy.
  auto side = [h](bool write, u32 slot, u_fmt<const char *> run_text,
                  u_fmt<const char *> rest_text) {
    // rest only picks the trace text; the transfer is the same either way and its code goes back
    // unchanged.
    return [h, write, slot, run_text, rest_text](u8 *b, u32 len, u32 off, bool rest) {
      void *cell = h->propr10handle_native[slot];
      const u32 rc = write ? spropr10utwrite(h, b, len, off, cell)
                           : spropr10utread(h, b, len, off, cell);
      if (rc != 0)
        u_tracef(v10_raw(h), 0, rest ? rest_text : run_text, h->propr10handle_filename[slot]);
      return rc;
    };
  };
  proprut_copy_io io;
  io.read = side(false, src, "propr10io_copy:4: could not read from device %s",
                 "propr10io_copy:7: could not read disk/file %s");
  io.write = side(true, dst, "propr10io_copy:5: could not write to krg device %s",
                  "propr10io_copy:7: could not write to krg device %s");
  io.no_memory = [h](bool rest) -> u32 {
    V10_TRACE(h, 0,
              rest ? "propr10io_copy:5: could not allocate memory"
                   : "propr10io_copy:3: could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  };
  return io;
}

// The source's boot block onto dst with 1/2 votes.
u32 copy_boot(propr10handle *h, u32 dst, u32 src, u8 *boot) {
  if (u32 rc = spropr10utread(h, boot, kPage, 0, h->propr10handle_native[src])) {
    V10_TRACE(h, 0, "propr10io_copy:8: could not read from device %s",
              h->propr10handle_filename[src]);
    return rc;
  }
  // Only the image in memory changes, so the source keeps its own votes on disk.
  if (u32 rc = dev_wvotes(boot, 1, 2)) {
    V10_TRACE(h, 0, "propr10io_copy:8: fail to update vote info on the dest file");
    return rc;
  }
  // The votes just changed the page, so its checksum must be computed again before the write.
  propr10ut_set_checksum(boot, kPage);
  if (u32 rc = spropr10utwrite(h, boot, kPage, 0, h->propr10handle_native[dst])) {
    V10_TRACE(h, 0, "propr10io_copy:8: could not write to krg device %s",
              h->propr10handle_filename[dst]);
    return rc;
  }
  // The cached votes follow the disk: they change only once the write has succeeded.
  h->propr10handle_my_votes[dst] = 1;
  h->propr10handle_total_votes[dst] = 2;
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" {

u32 propr10ioini(propr10handle *h) {
  if (v10_null(h, "propr10ioini")) return PROPR_ERR_STORAGE;
  if (h->propr10handle_sctx == nullptr) {
    V10_TRACE(h, 0, "propr10ioini:NULL thread ontext passed");
    return PROPR_ERR_STORAGE;
  }
  if (sltsmxi(h->propr10handle_sctx, &h->propr10handle_mutex) != 0) {
    V10_TRACE(h, 0, "propr10ioini:sltsmxi failed");
    propr10iocl(h);
    return PROPR_ERR_STORAGE;
  }
  // Set only after sltsmxi has succeeded, so the flag vouches for a mutex that exists.
  h->propr10handle_mutex_valid = 1;
  // Every open takes a store whose replacement was cut before its
  // configuration changed: the history already names the next set.
  if (u32 rc = propr10ioo(h, 1, 1, PROPR_FLAG_CHECK_PREV_IDS)) return rc;
  if (v10_mode(h) != prkrg_caching_level) return PROPR_SUCCESS;
  // The thread starts last, on slots already opened and checked. If it cannot start, propr10iocl
  // runs and the spawn's own code is returned.
  if (u32 rc = propr10ioth(h)) {
    V10_TRACE(h, 0, "propr10ioini:Thread spawn failed retval [%d]", rc);
    propr10iocl(h);
    return rc;
  }
  return PROPR_SUCCESS;
}

// The two check arguments take effect only when they equal 1; flags goes on to the history test.
// Finding one slot out of date is not an error: it is marked stale and the call succeeds.
u32 propr10ioo(propr10handle *h, u32 check_config, u32 check_votes, u32 flags) {
  if (v10_null(h, "propr10ioo")) return PROPR_ERR_STORAGE;
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s)
    h->propr10handle_my_votes[s] = h->propr10handle_total_votes[s] = 0;
  V10_TRACE(h, 2, "propr10ioo: opening KRG device(s)");
  if (is_open(h, 0) || is_open(h, 1)) return PROPR_SUCCESS;
  // Cleared before the histories are read, so that a value from an earlier open cannot make the
  // recovery rewrite the device history.
  h->propr10handle_recover_dev_flag = 0;
  if (u32 rc = spropr10utopen(h)) return rc;
  h->propr10handle_numpage = propr10ut_min_numpage(h);
  V10_TRACE(h, 2, "propr10ioo: the KRG device/file[s] fine. numpage = %d",
            h->propr10handle_numpage);
  const u32 level = h->propr10handle_bootlevel;
  // These two levels take the devices as opened: no configuration is fetched and no boot block is
  // read, so the votes stay 0.
  if (level == prkrg_upgrade_level || level == prkrg_backup_level) return PROPR_SUCCESS;

  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  if (propr10dev_get(h->propr10handle_dev_hash_id, errbuf, &errsz) != 0) {
    V10_TRACE(h, 0, "propr10ioo: cannot get current configuration");
    return PROPR_ERR_STORAGE;
  }
  const u32 mine[PROPR_MAX_LOC] = {h->propr10handle_dev_hash_id[0],
                                   h->propr10handle_dev_hash_id[1]};
  // Pessimistic start: a slot that is not open keeps these values and can pass neither for blank
  // nor for matching.
  u32 result[2] = {PROPR_ERR_STORAGE, PROPR_ERR_STORAGE}, match[2] = {0, 0};
  u32 krgid[2] = {}, lsst[2] = {};
  for (u32 s = 0; s < PROPR10_SLOTS; ++s) {
    if (!is_open(h, s)) continue;
    u32 num_entry = 0, prev[2] = {}, next[2] = {};
    result[s] = propr10iogid(h, h->propr10handle_native[s], &krgid[s], &lsst[s], &num_entry, prev,
                             next, &h->propr10handle_my_votes[s],
                             &h->propr10handle_total_votes[s]);
    // A blank or unreadable slot has no history to test, but its result is kept for the decisions
    // after the loop.
    if (result[s] != PROPR_SUCCESS) continue;
    // Widens the two-entry sets of this format to PROPR_MAX_LOC entries; the initialisers leave
    // any further entry 0.
    const u32 prev5[PROPR_MAX_LOC] = {prev[0], prev[1]}, next5[PROPR_MAX_LOC] = {next[0], next[1]};
    u32 needrec = 0;
    dev_chist(v10_raw(h), &match[s], &needrec, mine, num_entry, prev5, next5, flags);
    // One slot is enough to ask for recovery, and the other cannot take the request back.
    if (needrec) h->propr10handle_recover_dev_flag = 1;
    V10_TRACE(h, level == prkrg_caching_level ? 0 : 2,
              "propr10ioo: for disk %d (%s), id match (%d), my id set (%d,%d) total id sets (%d), "
              "1st set (%d,%d), 2nd set (%d,%d) my votes (%d), total votes (%d)",
              s, h->propr10handle_filename[s], match[s], mine[0], mine[1], num_entry, prev[0],
              prev[1], next[0], next[1], h->propr10handle_my_votes[s],
              h->propr10handle_total_votes[s]);
  }
  const u32 *state = h->propr10handle_native_state;
  // With either slot unset, both checks are skipped whatever the arguments ask.
  const bool checks = state[0] != PROPR_LOC_UNSET && state[1] != PROPR_LOC_UNSET;
  if (checks && check_config == 1 && !config_ok(h, result, match))
    return refuse_with_alert(h, PROPR10_ALERT_CONFIG);
  if (checks && check_votes == 1 && !votes_ok(h)) return refuse_with_alert(h, PROPR10_ALERT_VOTES);
  // Only slots in the same state are compared. One open beside one failed or unset ends here, and
  // the open one serves as it is.
  if (state[0] != state[1]) return PROPR_SUCCESS;

  const bool blank0 = result[0] == PROPR_ERR_INVALID_FORMAT;
  const bool blank1 = result[1] == PROPR_ERR_INVALID_FORMAT;
  if (blank0 && blank1) {
    V10_TRACE(h, 0, "propr10ioini: both disks are not KRG formatted");
    // Two blank disks fail at the caching and reboot levels. At the others the caller gets success
    // and must be ready to find nothing formatted.
    return level == prkrg_caching_level || level == prkrg_reboot_level ? u32{PROPR_ERR_STORAGE}
                                                                        : u32{PROPR_SUCCESS};
  }
  // Exactly one is blank and the other was read in full. With slot 0 blank, result[1] is tested
  // and slot 0 marked stale, so that propr10iosync fills it from slot 1.
  if (blank0 != blank1 && result[blank0 ? 1 : 0] == PROPR_SUCCESS) {
    h->propr10handle_native_state[blank0 ? 0 : 1] = PROPR_LOC_STALE;
    return PROPR_SUCCESS;
  }
  // Different ids mean two different stores, and neither may be copied over the other.
  if (krgid[0] != krgid[1]) {
    V10_TRACE(h, 0, "propr10ioini:KRGIDs do not match on mirrors");
    return PROPR_ERR_STORAGE;
  }
  // Votes outrank the log sequence number: 2/2 beside 1/2 means slot 0 went on alone, so slot 1 is
  // stale even if the numbers are equal.
  if (v10_holds(h, 0, 2, 2) && v10_holds(h, 1, 1, 2)) {
    h->propr10handle_native_state[1] = PROPR_LOC_STALE;
    return PROPR_SUCCESS;
  }
  if (v10_holds(h, 0, 1, 2) && v10_holds(h, 1, 2, 2)) {
    h->propr10handle_native_state[0] = PROPR_LOC_STALE;
    return PROPR_SUCCESS;
  }
  u32 lsn[2] = {};
  for (u32 s = 0; s < PROPR10_SLOTS; ++s) {
    // Without both numbers the age of the copies cannot be compared, so one failure fails the
    // open.
    if (u32 rc = propr10ioglsn(h, h->propr10handle_native[s], lsst[s], &lsn[s])) return rc;
    V10_TRACE(h, 2, "propr10ioo: LSN on device %d is %d", s, lsn[s]);
  }
  // The log structure has to exist before the higher sequence number is stored in it at the end.
  if (u32 rc = proprut_alloc_once(h->propr10handle_metactx, &h->propr10handle_propr10_log,
                                  sizeof(propr10_log), v10_raw(h),
                                  "propr10ioo:No More Memory for handle->propr10handle_propr10_log"))
    return rc;
  if (lsn[0] == lsn[1]) {
    V10_TRACE(h, 2, "propr10ioo: Same LSN on both the devices %d", lsn[0]);
  } else {
    // The lower number is the older copy: with 41 on slot 0 and 42 on slot 1, slot 0 becomes stale
    // and 42 goes into the log.
    h->propr10handle_native_state[lsn[0] < lsn[1] ? 0 : 1] = PROPR_LOC_STALE;
  }
  h->propr10handle_propr10_log->propr10_log_lsn = lsn[0] > lsn[1] ? lsn[0] : lsn[1];
  return PROPR_SUCCESS;
}

// Decodes page 0 of one location. PROPR_ERR_INVALID_FORMAT means the page was read but carries no
// valid header, which propr10ioo takes as blank, unlike a read error. Use the outputs only on
// success: a failure in the history or votes comes after the id and log start are already stored.
u32 propr10iogid(propr10handle *h, void *cell, u32 *krgid, u32 *lsst, u32 *num_entry,
                 u32 dev_prev[2], u32 dev_new[2], u32 *my_votes, u32 *total_votes) {
  if (v10_null(h, "propr10iogid")) return PROPR_ERR_STORAGE;
  alignas(8) u8 page[kPage] = {};
  if (u32 rc = spropr10utread(h, page, kPage, 0, cell)) return rc;
  propr_hdr hdr;
  std::memcpy(&hdr, page, sizeof hdr);
  // A blank location says nothing about the store: the handle's boot block
  // and superblock images stay as they are.
  if (!propr10ut_validate_hdr(&hdr, PROPR_BLK_METADATA)) {
    V10_TRACE(h, 1, "propr10iogid:1: INVALID FORMAT");
    return PROPR_ERR_INVALID_FORMAT;
  }
  *krgid = proprut_be32_at(page, PROPR_BB_KRGID);
  *lsst = proprut_be32_at(page, PROPR_BB_LSST);
  u32 prev[PROPR_MAX_LOC] = {}, next[PROPR_MAX_LOC] = {};
  if (u32 rc = dev_rhist(static_cast<u8>(propr_fmt_v10.hdr_version), page, num_entry, prev, next))
    return rc;
  if (u32 rc = dev_rvotes(page, my_votes, total_votes)) return rc;
  // The callers' arrays have two entries, fewer than dev_rhist may need, hence the detour through
  // locals; hist_sets must not exceed 2.
  for (u32 i = 0; i < propr_fmt_v10.hist_sets; ++i) {
    dev_prev[i] = prev[i];
    dev_new[i] = next[i];
  }
  V10_TRACE(h, 2, "propr10iogid: KRG ID IS %d\n", *krgid);
  V10_TRACE(h, 2, "propr10iogid: Log space start loc is %d", *lsst);
  V10_TRACE(h, 2, "propr10iogid: num_entry is %d", *num_entry);
  V10_TRACE(h, 2, "propr10iogid: dev_prev is (%d,%d)", dev_prev[0], dev_prev[1]);
  V10_TRACE(h, 2, "propr10iogid: dev_new is (%d,%d)", dev_new[0], dev_new[1]);
  V10_TRACE(h, 2, "propr10iogid: my_votes is %d", *my_votes);
  V10_TRACE(h, 2, "propr10iogid: total_votes is %d", *total_votes);
  return PROPR_SUCCESS;
}

// lsst is the byte offset of the log metadata page, taken from the same location's boot block. The
// read goes to the given cell, so each mirror answers for itself.
u32 propr10ioglsn(propr10handle *h, void *cell, u32 lsst, u32 *lsn) {
  if (v10_null(h, "propr10ioglsnm")) return PROPR_ERR_STORAGE;
  alignas(8) u8 page[kPage] = {};
  propr_hdr hdr;
  // The comma expression copies the header only after a good read, since the || stops at a failed
  // one.
  if (spropr10utread(h, page, kPage, lsst, cell) != 0 ||
      !propr10ut_validate_hdr((std::memcpy(&hdr, page, sizeof hdr), &hdr), PROPR_BLK_METADATA)) {
    V10_TRACE(h, 0, "propr10ioglsn:could not get LSN");
    return PROPR_ERR_STORAGE;
  }
  *lsn = proprut_be32_at(page, PROPR_LOG_LSN_OFF);
  V10_TRACE(h, 2, "propr10ioglsn: LSN is %d", *lsn);
  return PROPR_SUCCESS;
}

// Two open slots, or one open beside an unavailable or failed one, need no copy. A copy that fails
// still returns success: the destination is failed and the store goes on with the source. With no
// slot open the result is PROPR_ERR_STORAGE.
u32 propr10iosync(propr10handle *h) {
  if (v10_null(h, "propr10iosync")) return PROPR_ERR_STORAGE;
  V10_TRACE(h, 2, "propr10iosync:Syncing devices if need be");
  const u32 s0 = h->propr10handle_native_state[0], s1 = h->propr10handle_native_state[1];
  auto gone = [](u32 s) { return s == PROPR_LOC_UNAVAILABLE || s == PROPR_LOC_FAILED; };
  if ((s0 == PROPR_LOC_OPEN && s1 == PROPR_LOC_OPEN) || (s0 == PROPR_LOC_OPEN && gone(s1)) ||
      (s1 == PROPR_LOC_OPEN && gone(s0)))
    return PROPR_SUCCESS;
  for (u32 src = 0; src < PROPR10_SLOTS; ++src) {
    // Source 0 gives destination 1 and source 1 gives destination 0, so both directions are tried
    // and at most one copy is made.
    const u32 dst = 1 - src;
    if (h->propr10handle_native_state[src] != PROPR_LOC_OPEN ||
        h->propr10handle_native_state[dst] != PROPR_LOC_STALE)
      continue;
    if (dst == 1) V10_TRACE(h, 2, "propr10iosync:Syncing device 1");
    const u32 rc = propr10io_copy(h, dst, src);
    if (dst == 0)
      V10_TRACE(h, 2, "propr10iosync: Syncing device 0 retval=%d PROP_SUCC=%d", rc, PROPR_SUCCESS);
    if (rc != PROPR_SUCCESS) {
      if (dst == 0) V10_TRACE(h, 0, "propr10iosync: retval=%d PROP_SUCC=%d", rc, PROPR_SUCCESS);
      v10_locfail(h, dst, "propr10iosync");
      return PROPR_SUCCESS;
    }
    // The destination now holds 1/2 and the source still 2/2. A crash before the source's votes
    // change is harmless to the decision: the next open sees 2/2 beside 1/2, marks the destination
    // stale again and the copy is repeated.
    h->propr10handle_native_state[dst] = PROPR_LOC_OPEN;
    return v10_vote_half(h, src, "propr10iosync");
  }
  return PROPR_ERR_STORAGE;
}

// Supplies the 10.x side of a copy as page counts and callbacks; the shared proprut_copy_store
// decides when each one runs. dst and src are slot numbers and must differ.
u32 propr10io_copy(propr10handle *h, u32 dst, u32 src) {
  if (v10_null(h, "propr10io_copy")) return PROPR_ERR_STORAGE;
  proprut_store_copy c;
  c.metactx = h->propr10handle_metactx;
  c.comp = v10_raw(h);
  c.fn = "propr10io_copy";
  c.dst = dst;
  c.src = src;
  c.dst_pages = h->propr10handle_native_numpage[dst];
  c.src_pages = h->propr10handle_native_numpage[src];
  c.numpage = h->propr10handle_numpage;
  c.num_fcl = h->propr10handle_num_fcl;
  c.rtnst = h->propr10handle_rtnst;
  // The destination's boot block is zeroed first: by then the source must
  // carry the store's votes alone, or a copy cut short leaves a blank
  // location beside one holding 1/2, which no open accepts.  A source that
  // cannot take them leaves the destination as it was.
  c.before = [h, src]() -> u32 {
    // A source already at 2/2 is not written again; returning 0 is the go-ahead.
    if (v10_holds(h, src, 2, 2) || propr10iowv(h, 2, 2, src) == PROPR_SUCCESS) return 0;
    V10_TRACE(h, 0, "propr10io_copy: Failure trying to update vote to 2/2 on disk %d", src);
    return PROPR_ERR_STORAGE;
  };
  c.last_used = [h](u32 *last) {
    return proprut_fcl_last_used(
        h->propr10handle_fcl, h->propr10handle_num_fcl,
        [h](u32 k) { return propr10ut_read_fcl(h, k); }, last);
  };
  // Writes straight to the destination's cell, not through the mirrored write, which would blank
  // the source's boot block as well.
  c.trash = [h, dst](const u8 *zero) {
    return spropr10utwrite(h, zero, kPage, 0, h->propr10handle_native[dst]);
  };
  c.runs = copy_io(h, dst, src);
  c.boot = [h, dst, src](u8 *boot) { return copy_boot(h, dst, src, boot); };
  return proprut_copy_store(c);
}

}  // extern "C"
