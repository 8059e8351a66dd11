/* Votes of a two-location store, the group-private copy of them, and the
 * vote and quorum checks made when the locations are opened. */
#include <algorithm>
#include <cstring>
#include <vector>

#include "store/loc/loc.h"

namespace {

/* Every vote change runs under proprhandle_vote_mutex: a failed read
 * re-balances from a reader's thread, and several readers at once must not
 * interleave their updates of the boot block image and the group data. */
sltsmx *vote_mutex(proprhandle *h) {
  // Null before proprioini has created the mutex and after proprio_mxterm has destroyed it, so a
  // mutex that does not exist is never handed to the lock.
  return (h->proprhandle_mutex_valid & PROPR_MX_VOTES) ? &h->proprhandle_vote_mutex : nullptr;
}

// Votes that let a location open alone: 2/2 or 1/1. A location at 1/2 holds only half and needs
// its partner or the group data; 0/0 means no votes were read.
bool full_votes(u32 my, u32 total) {
  return (my == 2 && total == 2) || (my == 1 && total == 1);
}
// Compares the handle's copy, which is updated only after a vote change has gone through
// completely, not the boot block on disk.
bool votes_are(const proprhandle *h, u32 s, u32 my, u32 total) {
  return h->proprhandle_my_votes[s] == my && h->proprhandle_total_votes[s] == total;
}

// For slot s the prepare pair is at 2+2s and 3+2s, the commit pair at 6+2s and 7+2s. Slot 1 thus
// uses 4, 5 and 8, 9. The caller must have checked that the cache context is not null.
void trace_grp(proprhandle *h, int level, const char *label) {
  const u32 *g = h->proprhandle_cachectx->grp_data;
  PROPRIO_TRACE(
      h, level,
      "%s master_votes_prepare are (%d/%d) (%d/%d); master_votes_commit are (%d/%d) (%d/%d)", label,
      g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9]);
}

// Sends the whole array, so each message carries the pairs of both slots.
int publish_grp(proprhandle *h) {
  proathcscctx *c = h->proprhandle_cachectx;
  return clssgsupdategrpprivate(c->grp_handle, c->grp_data, sizeof c->grp_data, 0);
}

/* Developer test points between the steps of a vote change: the process
 * ends at once, as a crash there would. */
void vote_test_point(proprhandle *h, const char *value, const char *line) {
  krgctx *k = h->proprhandle_krgctx;
  if (h->proprhandle_bootlevel != 1 || !k || !udp_vote_env_set(k->krgctx_developer, value)) return;
  PROPRIO_TRACE(h, 0, "%s", line);
  clsdfflush(1);
  clsdfflush(2);
  clsdfflush(3);
  scls_exit_fast(1, 0);
}

/* Stale marking only takes an open location out of service; a location
 * already failed (e.g. by the configuration check) stays failed. */
void mark_stale(proprhandle *h, u32 s) {
  // A stale slot is the kind propriosync later overwrites from an open one.
  if (proprio_getstate(h, s) == PROPR_LOC_OPEN) proprio_setstate(h, s, PROPR_LOC_STALE);
}

// Changes votes in the order prepare message, boot block, commit message, handle. Taking slot 0
// from 1/2 to 2/2 sets the prepare pair to 2/2 first; a crash before the commit leaves 2/2 against
// 1/2, which shows an unfinished change. The caller holds the vote mutex, and `img` is modified in
// place.
u32 write_votes_image(proprhandle *h, u8 *img, u32 my, u32 total, u32 loc) {
  proathcscctx *cache = h->proprhandle_cachectx;
  if (h->proprhandle_bootlevel == 1 && !cache) {
    PROPRIO_TRACE(h, 0, "propriowv_bootbuf: caching level but proathcscctx is null");
    return PROPR_ERR_STORAGE;
  }
  if (dev_wvotes(img, my, total) != 0) {
    PROPRIO_TRACE(h, 0,
                  "propriowv_bootbuf: fail to update vote information to boot block for disk [%d]",
                  loc);
    proprio_locfail(h, loc, "propriowv_bootbuf");
    return PROPR_ERR_STORAGE;
  }
  // Must follow the vote update, or the checksum would describe the page as it was before.
  proprut_set_checksum(img, PROPR_PAGE_SIZE);
  // The group data have room for two slots. Location 2 would put its prepare pair at index 6,
  // which is the commit pair of slot 0, hence the limits on count and location.
  const bool publish = h->proprhandle_bootlevel == 1 && cache &&
                       h->proprhandle_configured_device_count == 2 && loc <= 1;
  if (publish) {
    cache->grp_data[2 + 2 * loc] = my;
    cache->grp_data[3 + 2 * loc] = total;
    trace_grp(h, 2, "propriowv_bootbuf: prepare message");
    int rc = publish_grp(h);
    if (rc != 0) {
      PROPRIO_TRACE(h, 0, "propriowv_bootbuf: Fail to send prepare vote for disk [%d] [%d]", loc,
                    rc);
      // The boot block on disk still has the old votes here, as the write comes after the prepare
      // message.
      proprio_locfail(h, loc, "propriowv_bootbuf");
      return PROPR_ERR_CLUSTER;
    }
  }
  vote_test_point(h, "post_prepare_fail",
                  "propriow: simulate write failure after prepare; exiting");
  if (propriow(h, img, PROPR_PAGE_SIZE, 0, loc) != 0) {
    PROPRIO_TRACE(h, 0, "propriowv_bootbuf: fail to update vote information to disk [%d]", loc);
    proprio_locfail(h, loc, "propriowv_bootbuf");
    return PROPR_ERR_STORAGE;
  }
  vote_test_point(h, "post_update_fail", "propriow: simulate write failure after update; exiting");
  if (publish) {
    // Only set once the boot block is written, so a commit pair equal to the prepare pair means
    // that the disk carries these votes.
    cache->grp_data[6 + 2 * loc] = my;
    cache->grp_data[7 + 2 * loc] = total;
    trace_grp(h, 2, "propriowv_bootbuf: commit message");
    int rc = publish_grp(h);
    if (rc != 0) {
      PROPRIO_TRACE(h, 0, "propriowv_bootbuf: fail to send commit vote for disk [%d] [%d]", loc,
                    rc);
      proprio_locfail(h, loc, "propriowv");
      return PROPR_ERR_CLUSTER;
    }
  }
  vote_test_point(h, "post_commit_fail", "propriow: simulate write failure after commit; exiting");
  PROPRIO_TRACE(
      h, 0,
      "propriowv_bootbuf: Vote information on disk %d [%s] is adjusted from [%d/%d] to [%d/%d]",
      loc, h->proprhandle_filename[loc], h->proprhandle_my_votes[loc],
      h->proprhandle_total_votes[loc], my, total);
  // Done last, so the trace above can show the old votes and a failed change is not taken by
  // votes_are as already made.
  h->proprhandle_my_votes[loc] = my;
  h->proprhandle_total_votes[loc] = total;
  return 0;
}

u32 write_votes(proprhandle *h, u32 my, u32 total, u32 loc) {
  if (votes_are(h, loc, my, total)) {
    PROPRIO_TRACE(h, 4, "propriowv: no need to adjust votes my_votes=%d, total_votes=%d", my,
                  total);
    return 0;
  }
  // The cached boot block serves for either location. Votes differ between locations, so
  // write_votes_image stamps them and the checksum anew for each write.
  if (h->bootbuf) return write_votes_image(h, h->bootbuf, my, total, loc);
  std::vector<u8> page(PROPR_PAGE_SIZE);
  // Without a cached image the block is read from the location itself, so that only its votes and
  // checksum change and its other fields are kept.
  u32 rc = proprior(h, page.data(), PROPR_PAGE_SIZE, 0, 0, loc);
  if (rc != 0) {
    PROPRIO_TRACE(h, 0, "propriowv: Failed to read boot buffer [%d] from loc [%d]", rc, loc);
    return rc;
  }
  return write_votes_image(h, page.data(), my, total, loc);
}

}  // namespace

// Reads both counts as big-endian 32-bit values without judging them; propriovck decides which
// combinations are acceptable.
u32 dev_rvotes(const u8 *bootbuf, u32 *my, u32 *total) {
  const char *err = !bootbuf ? "dev_rvotes:bootbuf must be allocated before"
                    : !my    ? "dev_rvotes:my_votes is NULL"
                    : !total ? "dev_rvotes:total_votes is NULL"
                             : nullptr;
  if (err) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "%s", err);
    return PROPR_ERR_STORAGE;
  }
  proprutgetbe32(bootbuf + PROPR_BB_VOTES, my);
  proprutgetbe32(bootbuf + PROPR_BB_TOTAL_VOTES, total);
  return 0;
}

// Leaves the page's checksum out of date. The caller must recompute it before writing the page, as
// write_votes_image does.
u32 dev_wvotes(u8 *bootbuf, u32 my, u32 total) {
  if (!bootbuf) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "dev_wvotes:bootbuf must be allocated before");
    return PROPR_ERR_STORAGE;
  }
  proprutputbe32(my, bootbuf + PROPR_BB_VOTES);
  proprutputbe32(total, bootbuf + PROPR_BB_TOTAL_VOTES);
  return 0;
}

// Takes the vote mutex itself. Code that already holds it, such as propriowm, calls write_votes
// instead.
u32 propriowv(proprhandle *h, u32 my, u32 total, u32 loc) {
  u_scoped_lock lock(h->proprhandle_sctx, vote_mutex(h));
  return write_votes(h, my, total, loc);
}

// Unlike propriowv, this writes even when the votes are unchanged, because the image itself may be
// new to the location: a copy uses it to put the source's boot block on the destination. `image`
// must be a full page.
u32 propriowv_bootbuf(proprhandle *h, u8 *image, u32 my, u32 total, u32 loc) {
  u_scoped_lock lock(h->proprhandle_sctx, vote_mutex(h));
  return write_votes_image(h, image, my, total, loc);
}

// Balances the votes of two locations by state: both open get 1/2 each, a single open one gets
// 2/2, and with none open nothing is written.
u32 propriowm(proprhandle *h) {
  if (h->proprhandle_configured_device_count != 2) return 0;
  u_scoped_lock lock(h->proprhandle_sctx, vote_mutex(h));
  const bool open0 = proprio_getstate(h, 0) == PROPR_LOC_OPEN;
  const bool open1 = proprio_getstate(h, 1) == PROPR_LOC_OPEN;
  if (open0 && open1) {
    for (u32 s = 0; s < 2; ++s) {
      const u32 m = h->proprhandle_my_votes[s], t = h->proprhandle_total_votes[s];
      // One location changes at a time. Going from 2/2 and 1/2, or the reverse, to 1/2 on both
      // passes only through pairs that propriovck accepts.
      if (write_votes(h, 1, 2, s) != 0) {
        PROPRIO_TRACE(h, 0, "propriowm: Failure trying to update vote to 1/2 from %d/%d on disk %d",
                      m, t, s);
        return PROPR_ERR_STORAGE;
      }
    }
    return 0;
  }
  // Both open was handled above, so equal here means that neither is open.
  if (open0 == open1) return 0;
  const u32 s = open0 ? 0 : 1, o = 1 - s;
  // The partner is recorded as holding both votes. Taking 2/2 here as well would let either
  // location open alone, with possibly different contents.
  if (votes_are(h, o, 2, 2)) return PROPR_ERR_STORAGE;
  // A failure changes the trace and possibly the state of the location, but not the result, which
  // stays 0.
  if (write_votes(h, 2, 2, s) != 0) {
    if (votes_are(h, o, 1, 2))
      PROPRIO_TRACE(h, 0, "propriowm: non-failure trying to update vote to 2/2 on disk %d", s);
    else
      PROPRIO_TRACE(h, 0, "propriowm: failure trying to update vote to 2/2 on disk %d", s);
  }
  return 0;
}

// Decides which of two locations may serve: votes first, then store ids, then log sequence
// numbers. The location found behind is marked stale, not refused.
u32 propriovck(proprhandle *h, u32 answered, const u32 res[5], const u32 lsn[5],
               const u32 krgid[5]) {
  // Votes as read from the boot blocks. lone() may raise them in the handle, and the votes_are
  // calls further down see the raised values.
  const u32 m0 = h->proprhandle_my_votes[0], t0 = h->proprhandle_total_votes[0];
  const u32 m1 = h->proprhandle_my_votes[1], t1 = h->proprhandle_total_votes[1];
  proathcscctx *cache = h->proprhandle_cachectx;

  /* One location holds votes short of a majority and the other none: it may
   * take both only when the group data show the partner at 1/2 in both its
   * prepare and commit pair, i.e. the partner's last vote change completed. */
  auto lone = [&](u32 s, u32 my, u32 total) -> u32 {
    const u32 o = 1 - s;
    // For slot 0 the partner is slot 1, so entries 4, 5 and 8, 9 must read 1, 2 and 1, 2. A
    // partner whose prepare pair already says 2/2 may have taken both votes, and opening this one
    // could serve older data. Without a cache context there is no proof and the open is refused.
    if (cache && cache->grp_data[2 + 2 * o] == 1 && cache->grp_data[3 + 2 * o] == 2 &&
        cache->grp_data[6 + 2 * o] == 1 && cache->grp_data[7 + 2 * o] == 2) {
      u32 rc = propriowv(h, 2, 2, s);
      if (rc != 0)
        PROPRIO_TRACE(h, 0, "proprioo: Unable to adjust 2/2 vote to disk %d (%d)", s, rc);
      return rc;
    }
    if (cache) trace_grp(h, 0, "propriowv_bootbuf: not enough votes");
    PROPRIO_TRACE(h, 0,
                  s == 1 ? "proprioini: disk 1 (%s) does not have enough votes (%d,%d)"
                         : "proprioini: disk 0 (%s) doesn't have enough votes (%d,%d)",
                  h->proprhandle_filename[s], my, total);
    ut_alert(h, PROPR_ALERT_VOTES, nullptr, "proprioini");
    return PROPR_ERR_STORAGE;
  };
  // Zero votes on the partner mean that its boot block gave none. A location at 2/2 or 1/1 needs
  // no adjustment and passes by this chain.
  if (m0 == 0 && m1 != 0 && !full_votes(m1, t1)) {
    if (u32 rc = lone(1, m1, t1)) return rc;
  } else if (m1 == 0 && m0 != 0 && !full_votes(m0, t0)) {
    if (u32 rc = lone(0, m0, t0)) return rc;
  } else if (m0 != 0 && m1 != 0) {
    // Accepted are 2/2 with 1/2, 1/2 with 2/2, and 1/2 with 1/2. Two locations at 2/2 each claim
    // to be current and are refused.
    const bool ok = (m0 == 2 && t0 == 2 && m1 == 1 && t1 == 2) ||
                    (m0 == 1 && t0 == 2 && ((m1 == 2 && t1 == 2) || (m1 == 1 && t1 == 2)));
    if (!ok) {
      PROPRIO_TRACE(h, 0,
                    "propriovck: incorrect votes: disk 0 (%s) has (%d,%d) votes; disk 1 (%s) has "
                    "(%d,%d) votes",
                    h->proprhandle_filename[0], m0, t0, h->proprhandle_filename[1], m1, t1);
      ut_alert(h, PROPR_ALERT_VOTES, nullptr, "propriovck");
      return PROPR_ERR_STORAGE;
    }
  }

  if (answered == 1) {
    // The partner of the holder of both votes is behind even when the
    // holder's log page could not be read and only the partner answered.
    if (votes_are(h, 0, 2, 2) && votes_are(h, 1, 1, 2)) mark_stale(h, 1);
    if (votes_are(h, 0, 1, 2) && votes_are(h, 1, 2, 2)) mark_stale(h, 0);
    return 0;
  }
  if (res[0] == 0 && res[1] == PROPR_ERR_INVALID_FORMAT) {
    mark_stale(h, 1);
    return 0;
  }
  if (res[1] == 0 && res[0] == PROPR_ERR_INVALID_FORMAT) {
    mark_stale(h, 0);
    return 0;
  }
  if (krgid[0] != krgid[1]) {
    PROPRIO_TRACE(h, 0, "propriovck:KRGIDs do not match on mirrors");
    return PROPR_ERR_STORAGE;
  }
  // Votes outrank log sequence numbers: the partner of a 2/2 holder is stale even when both
  // numbers are equal, because the holder could have served alone.
  if (votes_are(h, 0, 2, 2) && votes_are(h, 1, 1, 2)) {
    mark_stale(h, 1);
    return 0;
  }
  if (votes_are(h, 0, 1, 2) && votes_are(h, 1, 2, 2)) {
    mark_stale(h, 0);
    return 0;
  }
  if (lsn[0] == lsn[1]) {
    PROPRIO_TRACE(h, 2, "propriovck: Same LSN on both the devices %d", lsn[0]);
    return 0;
  }
  // The numbers differ here, so one is lower. With 120 on slot 0 and 118 on slot 1, slot 1 becomes
  // stale and 120 is recorded.
  const u32 behind = lsn[0] < lsn[1] ? 0 : 1;
  mark_stale(h, behind);
  h->proprhandle_propr_log->propr_log_lsn = std::max(lsn[0], lsn[1]);
  return 0;
}

u32 propriomck(proprhandle *h, u32 answered, const u32 res[5], const u32 commit_lsn[5],
               const u32 lsn[5], const u32 krgid[5]) {
  const u32 n = h->proprhandle_configured_device_count;
  // Needs a strict majority: two of three, three of four, three of five. One of two gives 2 <= 2
  // and falls to the vote check, the only exception.
  if (2 * answered <= n) {
    if (n != 2) {
      PROPRIO_TRACE(h, 0, "propriomck: Not enought devices can be accessed (%d, %d)", answered, n);
      return PROPR_ERR_STORAGE;
    }
    // Reads the handle after propriovck, so a location just raised to 2/2 passes. Full votes on
    // either of the two are enough.
    if (!full_votes(h->proprhandle_my_votes[0], h->proprhandle_total_votes[0]) &&
        !full_votes(h->proprhandle_my_votes[1], h->proprhandle_total_votes[1])) {
      PROPRIO_TRACE(h, 0, "propriomck: the only avaialbe disk has not enought votes");
      return PROPR_ERR_STORAGE;
    }
  }
  int ref = -1;
  u32 top_commit = 0, top_lsn = 0;
  for (u32 i = 0; i < n; ++i) {
    if (res[i] != 0) continue;
    if (ref < 0) ref = (int)i;
    // Only open slots set the maxima. A slot that propriovck marked stale still has its store id
    // compared below, but cannot define the current commit.
    if (proprio_getstate(h, i) == PROPR_LOC_OPEN) {
      top_commit = std::max(top_commit, commit_lsn[i]);
      top_lsn = std::max(top_lsn, lsn[i]);
    }
    if (krgid[i] != krgid[ref]) {
      PROPRIO_TRACE(h, 0, "propriomck: krgid[%d]=%d is not matched with krgid[%d]=%d", ref,
                    krgid[ref], i, krgid[i]);
      return PROPR_ERR_STORAGE;
    }
  }
  /* A location whose boot block was read and shows a later commit than every
   * usable one holds the current store: opening on the others would serve,
   * and a recovery would copy, an outdated replica. */
  for (u32 i = 0; i < n; ++i) {
    // Example with three locations: slots 0 and 1 answer with commit 50, while slot 2 shows 52 but
    // its log page is unreadable. The maximum is 50 and the open is refused. Had slot 2 answered,
    // the maximum would be 52 and slots 0 and 1 would go stale instead.
    const u32 st = proprio_getstate(h, i);
    if ((st == PROPR_LOC_OPEN || st == PROPR_LOC_STALE) && res[i] != PROPR_ERR_INVALID_FORMAT &&
        commit_lsn[i] > top_commit) {
      PROPRIO_TRACE(h, 0, "propriomck: disk %d has the latest commit lsn (%d) but cannot be used",
                    i, commit_lsn[i]);
      return PROPR_ERR_STORAGE;
    }
  }
  // Replaces what propriovck may have stored, using the highest log number of the open, answered
  // slots.
  h->proprhandle_propr_log->propr_log_lsn = top_lsn;
  for (u32 i = 0; i < n; ++i)
    if (commit_lsn[i] != top_commit) mark_stale(h, i);
  return 0;
}

// Brings the group data in line with the handle's votes, writing prepare and commit pairs
// together. Holding the vote mutex keeps this from running between the two messages of a vote
// change.
u32 propriupdategrppridata(proprhandle *h) {
  if (!h) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "propriupdategrppridata: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  proathcscctx *cache = h->proprhandle_cachectx;
  if (h->proprhandle_configured_device_count != 2 || !cache) return 0;
  u_scoped_lock lock(h->proprhandle_sctx, vote_mutex(h));
  trace_grp(h, 4, "propriupdategrppridata: original");
  bool changed = false;
  for (u32 s = 0; s < 2; ++s) {
    const u32 st = proprio_getstate(h, s);
    // One closed slot clears the data for both, including a pair just copied for slot 0, and ends
    // the loop. The smaller of the two sizes keeps the clearing inside the array.
    if (st == PROPR_LOC_CLOSED) {
      std::memset(cache->grp_data, 0,
                  std::min<size_t>(cache->grp_data_size, sizeof cache->grp_data));
      changed = true;
      break;
    }
    // The last published pairs of a lost location must stay. In propriovck they are the proof, 1/2
    // in both pairs, that lets the surviving partner take both votes.
    if (st == PROPR_LOC_UNAVAILABLE || st == PROPR_LOC_FAILED) continue;
    u32 *g = cache->grp_data;
    const u32 my = h->proprhandle_my_votes[s], total = h->proprhandle_total_votes[s];
    if (g[2 + 2 * s] != my || g[3 + 2 * s] != total || g[6 + 2 * s] != my ||
        g[7 + 2 * s] != total) {
      PROPRIO_TRACE(h, 2, "propriupdategrppridata: votes for device (%d) are different", s);
      g[2 + 2 * s] = g[6 + 2 * s] = my;
      g[3 + 2 * s] = g[7 + 2 * s] = total;
      changed = true;
    }
  }
  // Nothing is sent to the group when the data already match.
  if (!changed) return 0;
  int rc = publish_grp(h);
  if (rc != 0) {
    PROPRIO_TRACE(h, 0, "propriupdategrppridata: Failed to update group private data [%d]", rc);
    return PROPR_ERR_CLUSTER;
  }
  trace_grp(h, 4, "propriupdategrppridata: updated");
  return 0;
}
