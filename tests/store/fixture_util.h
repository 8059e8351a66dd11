// Test fixture: a caller's registry context with a working error table,
// memory context and thread services, as the registry server would build it.
#ifndef TESTS_STORE_FIXTURE_UTIL_H
#define TESTS_STORE_FIXTURE_UTIL_H

#include <cstdio>
#include <string>

#include "hooks.h"
#include "store/store.h"

namespace krgtest {

// Security attributes: the three permission levels, owner and group names.
inline sec_attr make_sec(u32 u, u32 g, u32 o, const char *owner, const char *group) {
  sec_attr s{};
  s.userperm = u;
  s.groupperm = g;
  s.otherperm = o;
  std::snprintf(s.username, sizeof s.username, "%s", owner);
  std::snprintf(s.groupname, sizeof s.groupname, "%s", group);
  return s;
}

class CallerCtx {
 public:
  CallerCtx() {
    mem = lmm_ctx_create();
    sctx = sltsini();
    tab.errtab_metactx = mem;
    tab.errtab_threads = LhtStrCreate(slot, mem, 61, 0, 0, 0, 0, u_alloc_cb, u_free_cb, mem);
    ctx.krgctx_mode = prkrg_install_level;
    ctx.krgctx_sctx = sctx;
    ctx.krgctx_nls = &nls_;
    ctx.krgctx_msgs = &msgs_;
    ctx.krgctx_print = &print_;
    ctx.krgctx_errtab = &tab;
    ctx.krgctx_kind = PROPR_KIND_KRG;
    ctx.krgctx_alert_base = PROPR_ALERT_BASE_DEFAULT;
    ctx.krgctx_facility = "KRG";
    sltstid self{};
    sltstgi(sctx, &self);
    ctx.krgctx_main_tid = self.id;
    sltsmxi(sctx, &ctx.krgctx_mutex);
  }
  ~CallerCtx() {
    sltsmxd(sctx, &ctx.krgctx_mutex);
    if (tab.errtab_threads != nullptr) LhtStrDestroy(tab.errtab_threads, u_free_error_cb, mem);
    sltster(sctx);
    lmm_ctx_destroy(mem);
  }
  CallerCtx(const CallerCtx &) = delete;
  CallerCtx &operator=(const CallerCtx &) = delete;

  // The key text under which thread `tid` files its record.
  std::string key_of(u64 tid) const {
    char buf[257] = {};
    const sltstid id{tid};
    sltstprint(sctx, &id, buf, sizeof buf);
    return buf;
  }
  // Gives thread `tid` a record of its own; true on success.
  bool add_thread(u64 tid) { return u_insert_error(&ctx, key_of(tid).c_str()) == 0; }

  lmmctx *mem;
  sltsctx *sctx;
  u_errtab tab{};
  krgctx ctx{};

 private:
  static u32 slot(const char *key, u32 nslots) { return u_hash_str(nullptr, key, nslots); }
  int nls_ = 0, msgs_ = 0, print_ = 0;
};

}  // namespace krgtest

#endif  // TESTS_STORE_FIXTURE_UTIL_H
