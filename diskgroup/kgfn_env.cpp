// The connection's environment: global context, heap, message facility, diagnostic context and
// the library's trace setting.
#include "kgf_int.h"
#include "kgfn.h"

namespace {
// Sets up and removes what a connection needs before any handle exists: the environment, global
// context, heap, message facility and diagnostic context. kgfnInitEnv either adopts the caller's
// three objects, marking the connection external, or creates an environment and takes the global
// context and heap from it. It has to come before the other calls on the connection, since they
// report errors through the context and facility stored here.
constexpr u32 kDiagFacility = 19;
constexpr u32 kProductType = 11;
}  // namespace

void *kgfnInitFacility(kgectx *gp) {
  // The language texts of the global context's settings; this platform has one language.
  const char lang[53] = "AMERICAN", territory[53] = "AMERICA";
  return kgefaa2(gp, "RORUZ", "VEX", lang, territory, 0x800, 600, 603, 700);
}

// Looks in three places: the global context, the context registered for the facility, then a new
// one. The result is stored in the global context, so later calls return at the first test.
dbgc *kgfnInitDiag(kgectx *gp) {
  if (kgediag(gp) != nullptr) return static_cast<dbgc *>(kgediag(gp));
  dbgc *d = nullptr;
  if (dbgc_get_diagctx(kDiagFacility, &d) != 0 || d == nullptr) {
    int rc = dbgc_new_diagctx(kDiagFacility, &d);
    if (rc != 0 || d == nullptr) {
      kgeprintf(gp, "kgfnInitDiag: dbgc_new_diagctx returned %d\n", rc);
      return nullptr;
    }
    char prod[31] = "", inst[31] = "", base[513] = "";
    // Missing product ids or base directory are not fatal; empty strings are passed on instead.
    if (dbgrgpi_get_prodinst_id(d, prod, sizeof prod, inst, sizeof inst) != 0) prod[0] = inst[0] = '\0';
    if (dbgrgbd_get_basedir_default(d, base, 512) != 0 &&
        dbgrgad_get_dhrbase_directory(d, kProductType, base, sizeof base) != 0)
      base[0] = '\0';
    if (dbgc_init_all(d, 0x800, base, kProductType, prod, inst, 1) != 0) {
      // Released here, so a context that failed to initialise is never attached to gp.
      dbgc_rls_diagctx(d);
      return nullptr;
    }
  }
  kgesetdiag(gp, d);
  return d;
}

void kgfnSetTrace(kgectx *gp, dbgc *diag, u32 level) {
  // Level 3 and any value not named here mean medium; level 2 yields the command "trace[KGF] disk
  // low".
  const char *word = level == 1 ? "disable" : level == 2 ? "low" : level == 4 ? "high" : "medium";
  char cmd[128];
  snprintf(cmd, sizeof cmd, "trace[KGF] disk %s", word);
  dbgdparse *parse = nullptr;
  if (dbgdInitParse(diag, &parse) != 0) {
    kgeprintf(gp, "ERROR: kgfn failed to init dbg parse\n");
    return;
  }
  int rc = dbgdParseCmd(parse, dbgdGetDefaultEventGrp(diag), cmd);
  // dbgdParseCmd reports success as 1, while dbgdInitParse does so with 0. A failure is only
  // printed, and the parse is closed either way.
  if (rc != 1) kgeprintf(gp, "ERROR: kgfn failed in dbg parse \"%s\" err=%d\n", cmd, rc);
  dbgdEndParse(parse);
}

int kgfnInitEnv(kgfnconn *c, kgectx *g, kghds *h, void *e, skgpctx *, u32 level) {
  // An environment already in place is kept, and the arguments, the level included, are ignored.
  if (c->gctx != nullptr) return 1;
  if (g == nullptr) {
    // The three objects come together or not at all: a heap or environment without a global
    // context returns 0, and a global context lacking either of them raises.
    if (h != nullptr || e != nullptr) return 0;
    c->external = 0;
  } else {
    if (h == nullptr || e == nullptr) kgeasnmierr(g, kgedeffac(g), "kgfnInitEnv01", 0);
    c->external = 1;
  }
  bool created = false;
  c->env = e;
  if (e == nullptr) {
    if (DALEnvCreate(&c->env, 3) != DAL_SUCCESS) return 0;
    created = true;
  }
  if (g == nullptr) g = DALEnvGlobalCtx(c->env);
  if (g == nullptr) {
    if (created) DALHandleFree(c->env, DAL_HTYPE_ENV);
    c->env = nullptr;
    return 0;
  }
  if (h == nullptr) h = kgedefheap(g);
  c->gctx = g;
  c->heap = h;
  if (level != 0) kgesettrclvl(g, level);
  if (!c->external) {
    c->fac = kgelibfac(g) != nullptr ? kgelibfac(g) : kgfnInitFacility(g);
  } else {
    c->fac = kgedeffac(g);
  }
  if (kgediag(g) == nullptr && kgfnInitDiag(g) == nullptr) kgeprintf(g, "kgfn: failed to create diag context\n");
  // The trace setting is changed only for an environment of the library's own, not for a caller's
  // diagnostic context.
  if (level != 0 && !c->external && kgediag(g) != nullptr) kgfnSetTrace(g, static_cast<dbgc *>(kgediag(g)), level);
  KGF_PRINT(g, "kgfnInitEnvOUT gp=%p fac=%p envc=%d env=%p dbgc=%p\n", static_cast<void *>(g), kgelibfac(g),
            created ? 1 : 0, c->env, kgediag(g));
  return 1;
}

void kgfnDestroyEnv(kgfnconn *c) {
  KGF_PRINT(c->gctx, "kgfnDestroyEnv: conn = %p\n", static_cast<void *>(c));
  // An external environment belongs to the caller and stays in use. Otherwise clearing gctx below
  // is what makes the next kgfnInitEnv build a new one.
  if (c->external || c->env == nullptr) return;
  KGF_PRINT(c->gctx, "kgfnDisconnect free handle %p\n", c->env);
  DALHandleFree(c->env, DAL_HTYPE_ENV);  // the global context and its heap go with it
  c->env = nullptr;
  c->gctx = nullptr;
  c->heap = nullptr;
}

size_t kgfnErrorText(kgectx *gp, char *buf, size_t size) { return kgebem(gp, buf, size); }
