// The procedure-call handle: its environment, connection, rubout, termination and busy flag.
#include <string.h>

#include <string>

#include "kgfp_int.h"

int kgfpInitEnv(kgfphdl *h, kgectx *gp, kghds *heap, void *env, skgpctx *pctx, u32 level) {
  memset(h, 0, sizeof *h);
  if (!kgfnInitEnv(&h->conn, gp, heap, env, pctx, level)) return 0;
  h->tsctx = sltsini();
  if (h->tsctx == nullptr || sltsmxi(h->tsctx, &h->mx) != 0) {
    KGF_PRINT(h->conn.gctx, "kgfpInitEnv: hdl=%p sltsmxi failed\n", static_cast<void *>(h));
    if (h->tsctx != nullptr) sltster(h->tsctx);
    h->tsctx = nullptr;
    h->magic = KGFP_MAGIC_NONE;
    return 0;
  }
  h->magic = KGFP_MAGIC_ENV;
  KGF_PRINT(h->conn.gctx, "kgfpInitEnv: hdl=%p\n", static_cast<void *>(h));
  return 1;
}

int kgfpInitComplete(kgfphdl *h, const char *client, const char *sid, kgectx *gp, kghds *heap, void *env,
                     skgpctx *pctx) {
  if (h->magic != KGFP_MAGIC_ENV) return 0;
  kgectx *g = h->conn.gctx;
  KGF_TRC(g, 3, "kgfpInitComplete hdl=%p magic=0x%x\n", static_cast<void *>(h), h->magic);
  int ok = kgfnConnect(&h->conn, client, sid, gp, heap, env, pctx);
  KGF_TRC(g, 3, "kgfpInitComplete hdl=%p conn=%p ok=%d\n", static_cast<void *>(h), static_cast<void *>(&h->conn), ok);
  if (!ok) return 0;
  h->magic = KGFP_MAGIC_CONN;
  KGF_PRINT(g, "kgfpInitComplete: hdl=%p\n", static_cast<void *>(h));
  return 1;
}

int kgfpInit(kgfphdl *h, const char *client, const char *sid, kgectx *gp, kghds *heap, void *env, skgpctx *pctx) {
  memset(h, 0, sizeof *h);
  if (!kgfpInitEnv(h, gp, heap, env, pctx, 0)) return 0;
  return kgfpInitComplete(h, client, sid, gp, heap, env, pctx);
}

void kgfpRubout(kgfphdl *h) {
  kgectx *gp = h->conn.gctx;
  // A statement whose free fails is dropped all the same: the cache and the
  // session still go, and its error is raised again once the handle is clean.
  u32 failed = 0;
  std::string text;
  if (h->stmt.conn != nullptr && !kge_frame(gp, [&] { kgfnStmtRelease(&h->stmt); })) {
    failed = kgegec(gp);
    text = kgetext(gp, 0);
  }
  if (h->magic != KGFP_MAGIC_NONE) {
    KGF_PRINT(gp, "kgfpRubout hdl=%p\n", static_cast<void *>(h));
    kgfpCacheTerm(h);
    // Nothing raised or recorded while disconnecting reaches the caller.
    if (gp != nullptr) kgf_quiet(gp, "kgfpRubout", [&] { kgfnDisconnect(&h->conn); });
  }
  h->magic = KGFP_MAGIC_ENV;
  memset(&h->stmt, 0, sizeof h->stmt);
  if (failed != 0) kgesec(gp, h->conn.fac, failed, text.c_str());
}

void kgfpReset(kgfphdl *h) { kgfpRubout(h); }

int kgfpTerm(kgfphdl *h) {
  // The environment goes whatever the rubout raised, and the error with it.
  if (h->conn.gctx != nullptr)
    kgf_quiet(h->conn.gctx, "kgfpTerm", [&] { kgfpRubout(h); });
  else
    kgfpRubout(h);
  if (h->tsctx != nullptr) {
    sltsmxd(h->tsctx, &h->mx);
    sltster(h->tsctx);
    h->tsctx = nullptr;
  }
  kgfnDestroyEnv(&h->conn);
  h->magic = KGFP_MAGIC_NONE;  // no environment is left to use
  return 1;
}

int kgfpSetBusy(kgfphdl *h) {
  sltsmxg(h->tsctx, &h->mx);
  int got = (h->flags & KGFP_FLAG_BUSY) == 0;
  if (got) h->flags |= KGFP_FLAG_BUSY;
  sltsmxr(h->tsctx, &h->mx);
  return got;
}

void kgfpClearBusy(kgfphdl *h) {
  sltsmxg(h->tsctx, &h->mx);
  h->flags &= ~static_cast<u32>(KGFP_FLAG_BUSY);
  sltsmxr(h->tsctx, &h->mx);
}
