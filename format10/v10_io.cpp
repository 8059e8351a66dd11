// Mirrored I/O of the 10.x engine: every write to the primary and the
// mirror (the mirror by a thread of its own in the caching mode), votes
// re-balanced around it; reads alternate and fail over once.
#include <cstring>

#include "format10/v10_util.h"

namespace {

// propr10handle_mutex while it exists (a handle whose start failed has none).
class StateLock {
 public:
  // Takes the mutex at once. lock and unlock may then be called again in any order, since held_
  // makes a repeated call do nothing and keeps the destructor from releasing twice.
  explicit StateLock(propr10handle *h) : h_(h) { lock(); }
  ~StateLock() { unlock(); }
  void lock() {
    if (!held_ && h_->propr10handle_mutex_valid)
      held_ = sltsmxg(h_->propr10handle_sctx, &h_->propr10handle_mutex) == 0;
  }
  void unlock() {
    if (held_) sltsmxr(h_->propr10handle_sctx, &h_->propr10handle_mutex);
    held_ = false;
  }

 private:
  propr10handle *h_;
  bool held_ = false;
};

bool is_open(const propr10handle *h, u32 slot) {
  return h->propr10handle_native_state[slot] == PROPR_LOC_OPEN;
}

// Prefers the context inside krgctx and falls back to the handle's own. propr10ioth stores the
// result in the thread record, so the semaphores are later used and destroyed with the context
// that made them.
void *thread_sctx(const propr10handle *h) {
  return h->propr10handle_krgctx != nullptr && h->propr10handle_krgctx->krgctx_sctx != nullptr
             ? h->propr10handle_krgctx->krgctx_sctx
             : h->propr10handle_sctx;
}

// Returns only once a wait has succeeded, so callers may rely on the event having been posted.
void wait_retrying(void *sctx, sltssm *sem, const char *retry_text, const propr10handle *h) {
  while (sltssmwait(sctx, sem) != 0) V10_TRACE(h, 0, "%s", retry_text);
}

// One page read from one slot with its header checked.
u32 read_checked(propr10handle *h, u32 slot, void *buf, u32 len, u32 offset) {
  // A read that succeeds but brings back a bad header counts as a storage error, which makes
  // propr10ior try the other location. The buffer has to hold at least a header, and its contents
  // are not to be used after a failure.
  u32 rc = spropr10utread(h, buf, len, offset, h->propr10handle_native[slot]);
  if (rc == PROPR_SUCCESS) {
    propr_hdr hdr;
    std::memcpy(&hdr, buf, sizeof hdr);
    if (!propr10ut_validate_hdr(&hdr, PROPR10_MASK_READ)) rc = PROPR_ERR_STORAGE;
  }
  return rc;
}

}  // namespace

void v10_alert(propr10handle *h, u32 id, const char *name, const char *fn) {
  char logname[261] = {};
  const int rc = clsdget_logname(logname, sizeof logname);
  // A missing log name is only traced. The buffer starts zeroed, so the alert still goes out with
  // an empty name.
  if (rc < 0) V10_TRACE(h, 0, "%s: Unable to get log name (%d)", fn, rc);
  if (name != nullptr)
    clsd_alertprintft(id, "%s %s", name, logname);
  else
    clsd_alertprintft(id, "%s", logname);
}

u32 v10_vote_half(propr10handle *h, u32 slot, const char *fn) {
  // A slot already recorded at 1/2 costs no disk write, so in a steady mirrored state this check
  // is all that happens.
  if (v10_holds(h, slot, 1, 2)) return PROPR_SUCCESS;
  const u32 my = h->propr10handle_my_votes[slot], total = h->propr10handle_total_votes[slot];
  if (propr10iowv(h, 1, 2, slot) == PROPR_SUCCESS) return PROPR_SUCCESS;
  V10_TRACE(h, 0, "%s: Failure trying to update vote to 1/2 from %d/%d on disk %d", fn, my, total,
            slot);
  return PROPR_ERR_STORAGE;
}

// Once marked failed, the slot no longer passes is_open, so later reads and writes pass it over.
void v10_locfail(propr10handle *h, u32 slot, const char *fn) {
  h->propr10handle_native_state[slot] = PROPR_LOC_FAILED;
  v10_alert(h, PROPR10_ALERT_LOC_FAILED, h->propr10handle_filename[slot], fn);
}

extern "C" {

u32 propr10ioth(propr10handle *h) {
  if (v10_null(h, "propr10ioth")) return PROPR_ERR_STORAGE;
  void *sctx = thread_sctx(h);
  if (sctx == nullptr) {
    V10_TRACE(h, 0, "propr10ioth:NULL sctx");
    return PROPR_ERR_STORAGE;
  }
  propr10io_thread_rec *r = &h->propr10handle_io_thread;
  std::memset(&h->propr10handle_io_handshake, 0, sizeof h->propr10handle_io_handshake);
  sltssm *const sems[] = {&h->propr10handle_io_handshake, &r->done, &r->request};
  static constexpr const char *kInitTexts[] = {"propr10ioth: sltssminit failed",
                                               "propr10ioth:1 sltssminit failed",
                                               "propr10ioth:2 sltssminit failed"};
  // Undoes only the first made semaphores, in the order of sems. If the third init fails, i is 2,
  // and the handshake and done semaphores are destroyed.
  auto destroy = [&](u32 made) {
    for (u32 i = 0; i < made; ++i) sltssmdestroy(sctx, sems[i]);
  };
  for (u32 i = 0; i < 3; ++i) {
    if (sltssminit(sctx, sems[i], 0) != 0) {
      V10_TRACE(h, 0, "%s", kInitTexts[i]);
      destroy(i);
      return PROPR_ERR_STORAGE;
    }
  }
  r->sctx = sctx;
  r->handle = h;
  // Starts as a failure, so a result that was never filled in can't pass for a successful write.
  r->result = -1;
  // Points at the handle's cell for slot 1 instead of copying it, so the thread uses whatever that
  // cell holds at each write.
  r->location = &h->propr10handle_native[1];
  r->thread_no = 0;
  r->stop = 0;
  if (sltstidinit(sctx, &r->tid) != 0) {
    destroy(3);
    return PROPR_ERR_STORAGE;
  }
  // All fields of the record must be set by now, because the new thread starts reading them
  // without a lock.
  const int rc = sltstspawn(sctx, propr10io_thfunc, r, &r->tid);
  if (rc != 0) {
    V10_TRACE(h, 4, "propr10ioth: Request processor thread spawn  failed retval = %d\n", rc);
    V10_TRACE(h, 0, "propr10ioth:4: Request processor thread spawn  failed retval = %d\n", rc);
    destroy(3);
    return PROPR_ERR_STORAGE;
  }
  V10_TRACE(h, 4, "propr10ioth: SPAWNED thread for I/O ");
  // The thread posts this as its first act. Only then is running set, which is what lets
  // propr10iow hand over work and makes propr10ioterm join.
  wait_retrying(sctx, &h->propr10handle_io_handshake, "pr_io_wait: Error in smwait. retry.", h);
  r->running = 1;
  return PROPR_SUCCESS;
}

void propr10io_thfunc(void *record) {
  auto *r = static_cast<propr10io_thread_rec *>(record);
  propr10handle *h = r->handle;
  sltssmpost(r->sctx, &h->propr10handle_io_handshake);
  V10_TRACE(h, 2, "propr10io_thfunc:I am thread %d", r->thread_no);
  for (;;) {
    wait_retrying(r->sctx, &r->request, "pr_io_wait: Error in smwait. retry.", h);
    // Tested after the wake-up and before the write, so the post that announces a stop is not
    // taken for a request. Nobody waits on done then; propr10ioterm joins the thread instead.
    if (r->stop) return;
    // The result must be stored before done is posted, since the writer reads it as soon as its
    // wait returns.
    r->result = static_cast<i32>(spropr10utwrite(h, r->buffer, r->length, r->offset, *r->location));
    sltssmpost(r->sctx, &r->done);
  }
}

u32 propr10iow(propr10handle *h, const void *buf, u32 len, u32 offset) {
  if (v10_null(h, "propr10iow")) return PROPR_ERR_STORAGE;
  const bool both = is_open(h, 0) && is_open(h, 1);
  // Both slots are brought to 1/2 before any data goes out, so neither claims the full vote while
  // both are in use. If that fails, the call ends with the data unwritten.
  if (both) {
    for (u32 s = 0; s < PROPR10_SLOTS; ++s)
      if (v10_vote_half(h, s, "propr10iow") != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  }
  // Slots start as failed, so one that is skipped never counts as a success. With only slot 0 open
  // and written, the results are success and error, and the call succeeds.
  u32 result[PROPR10_SLOTS] = {PROPR_ERR_STORAGE, PROPR_ERR_STORAGE};
  bool wrote[PROPR10_SLOTS] = {false, false};
  auto write_slot = [&](u32 s) {
    V10_TRACE(h, 4,
              s == 0 ? "propr10iow: writing to KRG device(s) %d"
                     : "propr10iow: writing to KRG Mirror device(s) %d",
              offset);
    result[s] = spropr10utwrite(h, buf, len, offset, h->propr10handle_native[s]);
    wrote[s] = true;
  };
  propr10io_thread_rec *r = &h->propr10handle_io_thread;
  if (v10_mode(h) == prkrg_caching_level && r->running && both) {
    // The thread borrows the caller's buffer, which must stay valid until done is posted. The
    // record holds a single request, so writers must not overlap here.
    r->buffer = const_cast<void *>(buf);
    r->length = len;
    r->offset = offset;
    sltssmpost(r->sctx, &r->request);
    // Slot 0 is written by this thread while the other one writes slot 1.
    write_slot(0);
    // The wait is needed even when slot 0 has failed, because the thread may still be reading the
    // buffer.
    wait_retrying(r->sctx, &r->done, "pr_thread_wait: Error in smwait. retry.", h);
    result[1] = static_cast<u32>(r->result);
    wrote[1] = true;
  } else if (v10_mode(h) == prkrg_caching_level) {
    if (is_open(h, 0))
      write_slot(0);
    else if (is_open(h, 1))
      write_slot(1);
  } else {
    for (u32 s = 0; s < PROPR10_SLOTS; ++s)
      if (is_open(h, s)) write_slot(s);
  }
  // Only a slot that was written and failed is out of service: one not
  // written (stale, unset) keeps its state.
  for (u32 s = 0; s < PROPR10_SLOTS; ++s)
    if (wrote[s] && result[s] != PROPR_SUCCESS) v10_locfail(h, s, "propr10iow");
  // Counted again after failures were marked. If both slots held 1/2 and the mirror's write fails,
  // only slot 0 is open, and its vote goes to 2/2. A slot already at 2/2 is not rewritten.
  const u32 open_count = (is_open(h, 0) ? 1u : 0u) + (is_open(h, 1) ? 1u : 0u);
  if (open_count == 1) {
    const u32 s = is_open(h, 0) ? 0 : 1;
    if (!v10_holds(h, s, 2, 2) && propr10iowv(h, 2, 2, s) != 0) {
      V10_TRACE(h, 0,
                s == 0 ? "propr10iow: Failure trying to update vote to 2/2 on disk 0"
                       : "propr10iow: Failure trying to update vote to 2/2 on disk 1");
      // The data may be on disk by now, but the call still fails, because the surviving location
      // doesn't hold the full vote.
      return PROPR_ERR_STORAGE;
    }
  }
  return result[0] != PROPR_SUCCESS && result[1] != PROPR_SUCCESS ? u32{PROPR_ERR_STORAGE}
                                                                  : u32{PROPR_SUCCESS};
}

u32 propr10ior(propr10handle *h, void *buf, u32 len, u32 offset) {
  if (v10_null(h, "propr10ior")) return PROPR_ERR_STORAGE;
  StateLock lock(h);
  // These defaults serve the case where only slot 0 is open; the branches below change them for
  // the others.
  u32 first = 0, second = 1;
  if (is_open(h, 0) && is_open(h, 1)) {
    // Flips between 0 and 1, so reads take turns: from a starting value of 1 the slots go 0, 1, 0.
    h->propr10handle_read_device = static_cast<u8>(1 - h->propr10handle_read_device);
    first = h->propr10handle_read_device;
    second = 1 - first;
  } else if (is_open(h, 1)) {
    first = 1;
    second = 0;
  } else if (!is_open(h, 0)) {
    return PROPR_ERR_STORAGE;
  }
  // The mutex covers the choice of slot, not the device read, so other readers aren't held up.
  // States can change meanwhile, which is why the second slot is tested again after relocking.
  lock.unlock();
  V10_TRACE(h, 4, "propr10ior: Reading from KRG device %d (s) offset %d", first, offset);
  u32 rc = read_checked(h, first, buf, len, offset);
  if (rc == PROPR_SUCCESS) return PROPR_SUCCESS;
  V10_TRACE(h, 2,
            "propr10ior:Reading from KRG device %d failed (%d).. attempting to read from mirror",
            first, rc);
  lock.lock();
  v10_locfail(h, first, "propr10ior");
  const u32 level = h->propr10handle_bootlevel;
  // At these three levels the reader also moves the full vote to the surviving slot, provided both
  // were recorded at 1/2. At other levels the read fails over with the votes left alone.
  if ((level == prkrg_install_level || level == prkrg_caching_level ||
       level == prkrg_upgrade_level) &&
      is_open(h, second) && v10_holds(h, first, 1, 2) && v10_holds(h, second, 1, 2) &&
      propr10iowv(h, 2, 2, second) == PROPR_SUCCESS)
    V10_TRACE(h, 0, "propr10ior: vote information on disk %d (%s) updated", second,
              h->propr10handle_filename[second]);
  // This test has to follow the vote update, because propr10iowv marks the second slot failed if
  // its write goes wrong.
  if (!is_open(h, second)) {
    lock.unlock();
    V10_TRACE(h, 2, "propr10ior: No mirror device in available state");
    return PROPR_ERR_STORAGE;
  }
  lock.unlock();
  V10_TRACE(h, 2, "propr10ior: Reading from KRG Mirror device(s)%d offset=%d", second, offset);
  rc = read_checked(h, second, buf, len, offset);
  if (rc == PROPR_SUCCESS) return PROPR_SUCCESS;
  V10_TRACE(h, 2, "propr10ior:Reading from KRG device %d failed (%d)", second, rc);
  lock.lock();
  // Both locations have now failed in this call, and the caller gets an error instead of another
  // retry.
  v10_locfail(h, second, "propr10ior");
  return PROPR_ERR_STORAGE;
}

// Writes straight to one slot and not through propr10iow, which would send the same votes to both
// locations and itself calls this function. Any failure takes the slot out of service.
u32 propr10iowv(propr10handle *h, u32 my, u32 total, u32 slot) {
  if (v10_null(h, "propr10iowv")) return PROPR_ERR_STORAGE;
  // One boot image serves both slots, so it carries the votes of whichever slot was updated last.
  u8 *img = h->propr10handle_bootbuf;
  if (dev_wvotes(img, my, total) != PROPR_SUCCESS) {
    V10_TRACE(h, 0, "propr10iowv: fail to update vote information to boot block for disk [%d]",
              slot);
    v10_locfail(h, slot, "propr10iowv");
    return PROPR_ERR_STORAGE;
  }
  // Needed after the votes change, or the page would go out with the checksum of its old contents.
  propr10ut_set_checksum(img, PROPR_PAGE_SIZE);
  if (spropr10utwrite(h, img, PROPR_PAGE_SIZE, 0, h->propr10handle_native[slot]) != 0) {
    V10_TRACE(h, 0, "propr10iowv: fail to update vote information to disk [%d]", slot);
    v10_locfail(h, slot, "propr10iowv");
    return PROPR_ERR_STORAGE;
  }
  V10_TRACE(h, 0, "propr10iowv: Vote information on disk %d [%s] is adjusted from [%d/%d] to [%d/%d]",
            slot, h->propr10handle_filename[slot], h->propr10handle_my_votes[slot],
            h->propr10handle_total_votes[slot], my, total);
  // The recorded votes change only after the disk write succeeded, so v10_holds doesn't report a
  // share that never reached the disk. The trace above also needs the old values.
  h->propr10handle_my_votes[slot] = my;
  h->propr10handle_total_votes[slot] = total;
  return PROPR_SUCCESS;
}

// Clears the recorded votes along with the open locations. A null handle is an error here, while
// propr10ioterm accepts it as nothing to do.
u32 propr10iocl(propr10handle *h) {
  if (h == nullptr) return PROPR_ERR_STORAGE;
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s)
    h->propr10handle_my_votes[s] = h->propr10handle_total_votes[s] = 0;
  return spropr10utclose(h);
}

u32 propr10ioterm(propr10handle *h) {
  if (h == nullptr) return PROPR_SUCCESS;
  // The thread goes first, so that nothing waits on a semaphore or writes
  // through a cell that is about to go.
  propr10io_thread_rec *r = &h->propr10handle_io_thread;
  if (r->running) {
    // Set before the post, so the thread sees it when it wakes.
    r->stop = 1;
    sltssmpost(r->sctx, &r->request);
    sltstjoin(r->sctx, &r->tid);
    sltssmdestroy(r->sctx, &h->propr10handle_io_handshake);
    sltssmdestroy(r->sctx, &r->done);
    sltssmdestroy(r->sctx, &r->request);
    r->running = 0;
  }
  propr10iocl(h);
  // The mutex goes last, and clearing the flag turns any later StateLock on this handle into a
  // no-op.
  if (h->propr10handle_mutex_valid) {
    sltsmxd(h->propr10handle_sctx, &h->propr10handle_mutex);
    h->propr10handle_mutex_valid = 0;
  }
  return PROPR_SUCCESS;
}

}  // extern "C"
