/* Replicated page write to every open location and rotating page read. */
#include <string.h>

#include <optional>

#include "store/loc/loc.h"

namespace {

/* Lock over proprhandle_mutex that is a no-op before proprioini created it. */
/* proprhandle_mutex, or none before proprioini created it. */
sltsmx *handle_mutex(proprhandle *h) {
  return (h->proprhandle_mutex_valid & PROPR_MX_HANDLE) ? &h->proprhandle_mutex : nullptr;
}

bool caching_mode(const proprhandle *h) {
  return h->proprhandle_krgctx && h->proprhandle_krgctx->krgctx_mode == 1;
}

/* Waits for an I/O thread's answer; a failed wait is retried. */
void wait_done(proprhandle *h, proprio_threq *rq) {
  while (sltssmwait(rq->sctx, &rq->done) != 0)
    clsdprft(clsdgetcompid("KRGRAW"), 0, "pr_thread_wait: Error in smwait. retry.");
}

/* The store id a page at store offset `off` must name: a boot block names
 * the one its body holds, as the handle learns its own from it at open. */
u32 page_store_id(const proprhandle *h, const u8 *page, u32 off) {
  return off == 0 ? proprut_be32_at(page, PROPR_BB_KRGID) : h->proprhandle_krgid;
}

/* True when every page of a read passes the header check at its own place:
 * a page with a sound header and checksum that names another block or
 * another store is the wrong page. */
bool headers_at_place(const proprhandle *h, const void *buf, u32 len, u32 off) {
  const u8 *p = static_cast<const u8 *>(buf);
  for (u32 o = 0; o + PROPR_HDR_SIZE <= len; o += PROPR_PAGE_SIZE)
    if (!proprut_hdr_ok_at(p + o, PROPR_MASK_ANY, off + o, page_store_id(h, p + o, off + o)))
      return false;
  return true;
}

/* True when every page of a read whose checksum is kept verifies. */
bool checksums_verify(const void *buf, u32 len) {
  const u8 *p = static_cast<const u8 *>(buf);
  for (u32 o = 0; o + PROPR_PAGE_SIZE <= len; o += PROPR_PAGE_SIZE)
    if (proprut_verify_checksum(p + o, PROPR_PAGE_SIZE) != 0) return false;
  return true;
}

}  // namespace

u32 proprio_getstate(proprhandle *h, u32 slot) {
  u_scoped_lock lock(h->proprhandle_sctx, handle_mutex(h));
  return h->proprhandle_native_state[slot];
}

void proprio_setstate(proprhandle *h, u32 slot, u32 state) {
  u_scoped_lock lock(h->proprhandle_sctx, handle_mutex(h));
  h->proprhandle_native_state[slot] = state;
}

void proprio_locfail(proprhandle *h, u32 slot, const char *fn) {
  proprio_setstate(h, slot, PROPR_LOC_FAILED);
  ut_alert(h, PROPR_ALERT_DEV_FAILED, h->proprhandle_filename[slot], fn);
}

u32 proprio_devio(proprhandle *h, u32 slot, int write, void *buf, u32 len, u32 off) {
  const propr_loc_kind *kind = ut_kind(h->proprhandle_storage_type[slot]);
  void *native = h->proprhandle_native[slot];
  const char *name = h->proprhandle_filename[slot];
  return write ? kind->write(h, buf, len, off, native, name)
               : kind->read(h, buf, len, off, native, name);
}

u32 propriow(proprhandle *h, const void *buf, u32 len, u32 off, u32 loc) {
  if (!h) return PROPR_ERR_STORAGE;
  void *data = const_cast<void *>(buf);
  if (loc != PROPR_LOC_ALL) {
    PROPRIO_TRACE(h, 4, "propriow: direct write to disk (%d)", loc);
    return proprio_devio(h, loc, 1, data, len, off);
  }
  const u32 count = h->proprhandle_configured_device_count;
  if (propriowm(h) != 0 && count == 2) {
    PROPRIO_TRACE(h, 0, "propriow: failed to update member count (%d)", PROPR_ERR_STORAGE);
    return PROPR_ERR_STORAGE;
  }
  u32 written = 0;
  auto account = [&](u32 slot, u32 rc) {
    if (rc == 0) {
      ++written;
    } else {
      PROPRIO_TRACE(h, 0, "propriow: write to KRG device[%d] failed (%d)", slot, rc);
      proprio_locfail(h, slot, "propriow");
    }
  };
  auto write_slot = [&](u32 slot) {
    PROPRIO_TRACE(h, 4, "propriow: writing to KRG device[%d] %d", slot, off);
    return proprio_devio(h, slot, 1, data, len, off);
  };

  if (!caching_mode(h)) {
    for (u32 s = 0; s < count; ++s)
      if (proprio_getstate(h, s) == PROPR_LOC_OPEN) account(s, write_slot(s));
  } else {
    u32 first = count;
    for (u32 s = 0; s < count && first == count; ++s)
      if (proprio_getstate(h, s) == PROPR_LOC_OPEN) first = s;
    if (first == count) {
      PROPRIO_TRACE(h, 0, "propriow: no KRG device is in open state");
      return PROPR_ERR_STORAGE;
    }
    /* Hand the later open slots to their threads first so that they write
     * while this thread writes its own slot.  The set of posted slots is
     * remembered: a slot failed meanwhile still owes its answer. */
    bool posted[PROPR_MAX_LOC] = {};
    for (u32 j = first + 1; j < count; ++j) {
      if (proprio_getstate(h, j) != PROPR_LOC_OPEN) continue;
      proprio_threq *rq = &h->proprhandle_threq[j - 1];
      rq->buffer = data;
      rq->length = len;
      rq->offset = off;
      posted[j] = true;
      sltssmpost(rq->sctx, &rq->request);
    }
    krgctx *k = h->proprhandle_krgctx;
    if (udp_vote_env_set(k->krgctx_developer, nullptr)) {
      PROPRIO_TRACE(h, 0, "propriow: simulate write failure to device [%d]", first);
      account(first, 0);
    } else {
      account(first, write_slot(first));
    }
    for (u32 j = first + 1; j < count; ++j) {
      if (!posted[j]) continue;
      proprio_threq *rq = &h->proprhandle_threq[j - 1];
      wait_done(h, rq);
      account(j, (u32)__atomic_load_n(&rq->result, __ATOMIC_ACQUIRE));
    }
  }

  if (2 * written >= count) {
    propriowm(h);
    return 0;
  }
  PROPRIO_TRACE(h, 0, "propriow: failed to write to half of the disks(%d,%d)", written, count);
  return PROPR_ERR_STORAGE;
}

u32 proprior(proprhandle *h, void *buf, u32 len, u32 off, u32 flags, u32 loc) {
  if (!h) return PROPR_ERR_STORAGE;
  if (loc != PROPR_LOC_ALL) {
    PROPRIO_TRACE(h, 4, "proprior: direct read from disk (%d)", loc);
    return proprio_devio(h, loc, 0, buf, len, off);
  }
  const u32 count = h->proprhandle_configured_device_count;
  if (count == 0) return PROPR_ERR_STORAGE;
  // One take of the handle mutex per read: the rotation and every slot's
  // state together.  Only a failed slot, whose handling may fail others,
  // sends the read back for the states.
  u32 state[PROPR_MAX_LOC];
  auto read_states = [&] { memcpy(state, h->proprhandle_native_state, count * sizeof state[0]); };
  u32 start = count, rd = 0;
  {
    u_scoped_lock lock(h->proprhandle_sctx, handle_mutex(h));
    rd = (h->proprhandle_read_device + 1) % count;
    h->proprhandle_read_device = rd;
    read_states();
  }
  for (u32 k = 0; k < count && start == count; ++k) {
    const u32 s = (rd + k) % count;
    if (state[s] == PROPR_LOC_OPEN) start = s;
  }
  if (start == count) return PROPR_ERR_STORAGE;

  auto fail_slot = [&](u32 s) {
    proprio_locfail(h, s, "proprior");
    const u32 lvl = h->proprhandle_bootlevel;
    if (s <= 1 && (lvl == 0 || lvl == 1 || lvl == 4) && h->bootbuf) propriowm(h);
    u_scoped_lock lock(h->proprhandle_sctx, handle_mutex(h));
    read_states();
  };
  // A copy whose header passes but whose checksum does not is kept in `buf`
  // while the later locations are read into `spare`: a good copy elsewhere
  // wins, and when there is none the damaged one is still better than none
  // (one location with a torn page must stay readable).
  const bool check_sums = !(flags & PROPR_FLAG_BYPASS);
  u32 damaged[PROPR_MAX_LOC];
  u32 ndamaged = 0;
  std::optional<proprut_buffer> spare;
  u32 result = PROPR_ERR_STORAGE;
  for (u32 k = 0; k < count; ++k) {
    const u32 s = (start + k) % count;
    if (state[s] != PROPR_LOC_OPEN) continue;
    if (ndamaged != 0 && !spare) {
      spare.emplace(h->metactx, len);
      if (spare->get() == nullptr) break;
    }
    u8 *dst = ndamaged != 0 ? spare->get() : static_cast<u8 *>(buf);
    PROPRIO_TRACE(h, 4, "proprior: Reading from KRG device[%d] offset %d", s, off);
    u32 rc = proprio_devio(h, s, 0, dst, len, off);
    if (rc == 0) {
      if (headers_at_place(h, dst, len, off)) {
        if (check_sums && !checksums_verify(dst, len)) {
          PROPRIO_TRACE(h, 2, "proprior: Checksum check from KRG device %d offset %d failed.", s,
                        off);
          damaged[ndamaged++] = s;
          continue;
        }
        if (ndamaged == 0) return 0;
        memcpy(buf, dst, len);
        for (u32 i = 0; i < ndamaged; ++i) {
          PROPRIO_TRACE(h, 0,
                        "proprior: Checksum check from KRG device %d offset %d failed; the copy "
                        "of KRG device %d is used",
                        damaged[i], off, s);
          fail_slot(damaged[i]);
        }
        return 0;
      }
      if (flags & PROPR_FLAG_BYPASS) {
        PROPRIO_TRACE(h, 2,
                      "proprior: Header check from KRG device %d offset %d failed (%d).. IGNORED",
                      s, off, result);
        return 0;
      }
      PROPRIO_TRACE(h, 0, "proprior: Header check from KRG device %d offset %d failed (%d).", s,
                    off, result);
      result = PROPR_ERR_INVALID_FORMAT;
    }
    PROPRIO_TRACE(h, 0,
                  "proprior:Reading from KRG device %d offset %d failed (%d).. attempting to read "
                  "from other devices",
                  s, off, rc ? rc : result);
    fail_slot(s);
  }
  if (ndamaged == 0) return result;
  PROPRIO_TRACE(h, 0,
                "proprior: no KRG device has a copy of offset %d whose checksum verifies; the "
                "copy of KRG device %d is returned",
                off, damaged[0]);
  return 0;
}
