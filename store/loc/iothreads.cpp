/* The four I/O threads of the caching mode: each writes one later location
 * of a replicated write in parallel with the caller's own write. */
#include <atomic>

#include "store/loc/loc.h"

namespace {

/* The state and result words are shared between the writer, the thread and
 * the teardown, so every access is atomic. */
u32 load_state(proprio_threq *rq) {
  return std::atomic_ref<u32>(rq->state).load(std::memory_order_acquire);
}
void store_state(proprio_threq *rq, u32 state) {
  std::atomic_ref<u32>(rq->state).store(state, std::memory_order_release);
}

void destroy_sems(proprio_threq *rq) {
  sltssmdestroy(rq->sctx, &rq->request);
  sltssmdestroy(rq->sctx, &rq->done);
}

void release_handshake(proprhandle *h) {
  if (h->proprhandle_io_handshake == nullptr) return;
  sltssmdestroy(h->proprhandle_krgctx ? h->proprhandle_krgctx->krgctx_sctx : nullptr,
                h->proprhandle_io_handshake);
  u_freem(h->metactx, h->proprhandle_io_handshake);
  h->proprhandle_io_handshake = nullptr;
}

/* Stops every running thread and leaves all four records exited.  Only a
 * running record owns semaphores (a failed start destroyed its own), so only
 * those are destroyed. */
void stop_threads(proprhandle *h) {
  for (proprio_threq &rq : h->proprhandle_threq) {
    if (load_state(&rq) != PROPR_IOTHR_RUNNING) {
      store_state(&rq, PROPR_IOTHR_EXITED);
      continue;
    }
    store_state(&rq, PROPR_IOTHR_STOP);
    sltssmpost(rq.sctx, &rq.request);
    while (load_state(&rq) != PROPR_IOTHR_EXITED) u_sleep_ms(10);
    sltstjoin(rq.sctx, &rq.tid);  // the thread has nothing left to do but return
    destroy_sems(&rq);
  }
}

/* Sets up record k and starts its thread; 0 or 26. */
u32 start_thread(proprhandle *h, void *sctx, u32 k) {
  proprio_threq *rq = &h->proprhandle_threq[k];
  rq->sctx = sctx;
  if (sltssminit(sctx, &rq->done, 0) != 0) {
    PROPRIO_TRACE(h, 0, "proprioth:1 sltssminit failed");
    return PROPR_ERR_STORAGE;
  }
  if (sltssminit(sctx, &rq->request, 0) != 0) {
    sltssmdestroy(sctx, &rq->done);
    PROPRIO_TRACE(h, 0, "proprioth:2 sltssminit failed");
    return PROPR_ERR_STORAGE;
  }
  const u32 slot = k + 1;
  rq->handle = h;
  std::atomic_ref<i32>(rq->result).store(-1, std::memory_order_relaxed);
  rq->storage_type = &h->proprhandle_storage_type[slot];
  rq->name = h->proprhandle_filename[slot];
  rq->native = &h->proprhandle_native[slot];
  rq->thread_no = k;
  store_state(rq, PROPR_IOTHR_RUNNING);
  if (sltstidinit(sctx, &rq->tid) != 0) {
    destroy_sems(rq);
    store_state(rq, PROPR_IOTHR_STOP);
    return PROPR_ERR_STORAGE;
  }
  if (int rc = sltstspawn(sctx, proprio_thfunc, rq, &rq->tid); rc != 0) {
    PROPRIO_TRACE(h, 0, "proprioth:4: Request processor thread spawn failed retval [%d]", rc);
    destroy_sems(rq);
    store_state(rq, PROPR_IOTHR_STOP);
    return PROPR_ERR_STORAGE;
  }
  PROPRIO_TRACE(h, 4, "proprioth: SPAWNED thread for I/O ");
  while (sltssmwait(sctx, h->proprhandle_io_handshake) != 0) {
  }
  return 0;
}

}  // namespace

u32 proprioth(proprhandle *h) {
  if (h == nullptr) {
    clsdprft(clsdgetcompid("KRGRAW"), 0, "proprioth: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  void *sctx = h->proprhandle_krgctx ? h->proprhandle_krgctx->krgctx_sctx : nullptr;
  if (sctx == nullptr) {
    PROPRIO_TRACE(h, 0, "proprioth:NULL sctx");
    return PROPR_ERR_STORAGE;
  }
  auto *hs = static_cast<sltssm *>(u_allocm(h->metactx, sizeof(sltssm)));
  if (hs == nullptr) {
    PROPRIO_TRACE(h, 0, "proprioth:1: Could not allocate memory for semaphore");
    return PROPR_ERR_NO_MEMORY;
  }
  if (sltssminit(sctx, hs, 0) != 0) {
    PROPRIO_TRACE(h, 0, "proprioth: sltssminit failed");
    u_freem(h->metactx, hs);
    return PROPR_ERR_STORAGE;
  }
  h->proprhandle_io_handshake = hs;
  for (u32 k = 0; k < 4; ++k) {
    if (u32 rc = start_thread(h, sctx, k); rc != 0) {
      /* A failed start fails the open; the threads already running are
       * stopped here, so no thread outlives an open that did not happen. */
      stop_threads(h);
      release_handshake(h);
      return rc;
    }
  }
  return 0;
}

void proprio_thfunc(void *record) {
  auto *rq = static_cast<proprio_threq *>(record);
  proprhandle *h = rq->handle;
  sltssmpost(rq->sctx, h->proprhandle_io_handshake);
  PROPRIO_TRACE(h, 2, "proprio_thfunc:I am thread %d", rq->thread_no);
  for (;;) {
    while (sltssmwait(rq->sctx, &rq->request) != 0) {
      clsdprft(clsdgetcompid("KRGRAW"), 0, "pr_io_wait: Error in smwait. retry.");
    }
    if (load_state(rq) == PROPR_IOTHR_STOP) break;
    /* The writer filled buffer, length and offset before its post. */
    u32 rc = proprio_devio(h, rq->thread_no + 1, 1, rq->buffer, rq->length, rq->offset);
    std::atomic_ref<i32>(rq->result).store(i32(rc), std::memory_order_release);
    sltssmpost(rq->sctx, &rq->done);
  }
  store_state(rq, PROPR_IOTHR_EXITED);
}

u32 proprioterm(proprhandle *h) {
  if (h == nullptr) return 0;
  propriocl(h);
  for (u32 k = 0; const propr_loc_kind *kind = ut_kind_at(k); ++k)
    if (kind->end != nullptr) kind->end(h);
  proprio_mxterm(h);
  /* A thread can still be inside its post of the handshake when its start
   * has returned: destroy the handshake only once every thread is joined. */
  stop_threads(h);
  release_handshake(h);
  return 0;
}
