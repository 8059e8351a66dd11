// Block I/O requests of the file-access library: one list, carried out in order, the first
// failure ending it.
#include "kgfo_int.h"

namespace {

// Carries out a list of block reads and writes one after another and stops at the first that
// fails. kgfoIO checks each request's handle, takes its busy bit, has run do the transfer inside
// an error frame, clears the bit and turns the Outcome into the caller's status. A local-copy
// handle is read from the extracted file by byte offset, any other through kgfpRead and kgfpWrite
// by block number. Requests finished before a failure keep their KGFO_REQ_DONE mark.
enum class Outcome { kDone, kInvalid, kFailed, kRaised };

// One request on its handle, busy bit held; the record says why it failed.
Outcome run(slos *rec, kgfoctx *ctx, kgfoIOReq *r) {
  kgfohdl *h = r->hdl;
  const u32 bytes = r->count * h->blksz;
  // The local copy is addressed in bytes: block 3 of 512-byte blocks starts at 1536. The kgfp
  // calls take the block number itself.
  const u32 offset = h->blksz * r->block;
  kgectx *gp = h->fp.conn.gctx;
  bool ok = false;
  Outcome out = Outcome::kDone;
  const bool finished = kge_frame(gp, [&] {
    if (r->op == KGFO_OP_READ) {
      if (h->mode == KGFO_MODE_LOCAL)
        ok = kgfolcl_read(rec, ctx->gp, h, offset, bytes, r->buf) != 0;
      else if (!kgfoVerifyHandle(rec, ctx, h, "kgfoIO3"))
        out = Outcome::kInvalid;
      else
        ok = kgfpRead(&h->fp, r->block, bytes, r->buf) != 0;
    } else if (r->op == KGFO_OP_WRITE) {
      if (h->mode == KGFO_MODE_READ || h->mode == KGFO_MODE_LOCAL) {
        kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoIOro", nullptr);
        KGF_PRINT(ctx->gp, "kgfoIO: read-only handle\n");
        out = Outcome::kInvalid;
      } else if (!kgfoVerifyHandle(rec, ctx, h, "kgfoIO4")) {
        out = Outcome::kInvalid;
      } else {
        ok = kgfpWrite(&h->fp, r->block, bytes, r->buf) != 0;
      }
    } else {
      out = Outcome::kInvalid;
    }
  });
  if (!finished) {
    kgfo_kge2slos(rec, gp, 0, "kgfoIO01", KGFO_ERR_OTHER);
    KGF_PRINT(ctx->gp, "Exception signaled in kgfoIO\n");
    kgeres_where(gp, "kgfoIO01");
    return Outcome::kRaised;
  }
  if (out == Outcome::kInvalid) return out;
  if (ok) {
    r->done = KGFO_REQ_DONE;
    return Outcome::kDone;
  }
  kgfoSignalError(rec, gp, kgegbc(gp), "kgfoIO02");
  kgeres_where(gp, "kgfoIO02");
  return Outcome::kFailed;
}

}  // namespace

u32 kgfoIO(slos *rec, kgfoctx *ctx, kgfoIOReq **list, i32 n, kgfoIOReq **wait, i32 nwait, void *,
           u32 flags, u32 timeout) {
  u32 status = KGFO_ERR_OTHER;
  slosClear(rec);
  kgfoThreadSetup(ctx);
  // The transfers are finished before the call returns, so only the form that waits for the very
  // same list, without flags and without a time limit, is accepted. Anything else ends as
  // KGFO_ERR_BADARG before a request is touched.
  if (nwait != n || wait != list || flags != 0 || timeout != KGFO_WAIT_FOREVER) {
    status = KGFO_ERR_BADARG;
  } else {
    status = KGFO_SUCCESS;
    for (i32 i = 0; i < n && status == KGFO_SUCCESS; i++) {
      kgfoIOReq *r = list[i];
      // Checked before its busy bit is taken: a handle of another context keeps its mutex untouched.
      if (r == nullptr || r->hdl == nullptr ||
          !kgfoVerifyHandle(rec, ctx, r->hdl, r->op == KGFO_OP_WRITE ? "kgfoIO4" : "kgfoIO3")) {
        status = KGFO_ERR_BADARG;
        break;
      }
      if (!kgfpSetBusy(&r->hdl->fp)) {
        kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoIOcx", "concurrent access to handle");
        status = KGFO_ERR_OTHER;
        break;
      }
      const Outcome out = run(rec, ctx, r);
      // Reached for every Outcome, because run catches a raised error in its frame; a raise
      // passing this line would leave the handle busy.
      kgfpClearBusy(&r->hdl->fp);
      status = out == Outcome::kDone      ? KGFO_SUCCESS
               : out == Outcome::kInvalid ? KGFO_ERR_BADARG
               : out == Outcome::kFailed  ? KGFO_ERR_IO
                                          : KGFO_ERR_OTHER;
    }
  }
  if (status != KGFO_SUCCESS) KGF_PRINT(ctx->gp, "kgfoIO: failed with status %d\n", status);
  KGFO_DUMP(ctx->gp, status == KGFO_SUCCESS, rec);
  return status;
}
