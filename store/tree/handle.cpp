// The teardown of a store's handle: its locations closed and everything the
// layers hung from it released, the handle last.  Every user of a
// current-format handle shares it.
#include "store/tree/tree.h"

// Takes a handle apart in a fixed order: the devices first, then the page buffers, the log, the
// lists and the name caches, and the handle's own memory last. A null handle is traced and left
// alone. A failure to close the devices is only traced, so the memory is released either way.
extern "C" void proprhandleterminate(proprhandle *h) {
  if (!h) {
    clsdprft(proprut_raw_comp(nullptr), 0, "proprhandleterminate: Backend handle passed is null");
    return;
  }
  const u64 comp = h->proprhandle_krgraw_compid;
  void *mem = h->metactx;
  clsdprft(comp, 4, "proprhandleterminate: inside proprhandleterminate");
  if (proprioterm(h) != 0)
    clsdprft(comp, 4, "proprhandleterminate: could not close the raw device(s)");
  u_freem(mem, h->bootbuf);
  u_freem(mem, h->superbuf);
  h->bootbuf = nullptr;
  h->superbuf = nullptr;
  if (propr_log *log = h->proprhandle_propr_log) {
    u_freem(mem, log->propr_log_buf);
    u_freem(mem, log->propr_log_tnode_list);
    log->propr_log_tnode_list_max = 0;
    u_freem(mem, log);
    h->proprhandle_propr_log = nullptr;
  }
  if (h->proprhandle_fcl) {
    for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) u_freem(mem, h->proprhandle_fcl[k]);
    u_freem(mem, h->proprhandle_fcl);
  }
  h->proprhandle_fcl = nullptr;
  h->proprhandle_num_fcl = 0;
  u_freem(mem, h->propr_handle_free_page_list);
  h->propr_handle_free_page_list = nullptr;
  h->proprhandle_free_page_list_max = 0;

  // The lock is best effort: if it cannot be taken the teardown goes on, and `locked` keeps the
  // release below from touching a mutex this call does not hold.
  const bool locked =
      h->proprhandle_idmutex_valid && sltsmxg(h->proprhandle_sctx, &h->proprhandle_idmutex) == 0;
  const auto free_names = [mem](char **names, u32 *count) {
    // The count is the highest cached id, so the loop includes it: a count of 3 visits slots 0 to
    // 3.
    for (u32 i = 0; i <= *count && i < PROPR_NAMEDB_CACHE; ++i) {
      if (names[i]) u_freem(mem, names[i]);
      names[i] = nullptr;
    }
    *count = 0;
  };
  free_names(h->proprhandle_uid, &h->proprhandle_num_cached_uid);
  free_names(h->proprhandle_gid, &h->proprhandle_num_cached_gid);
  if (h->proprhandle_proprch_ctx) {
    proprch_terminate(h->proprhandle_proprch_ctx);
    h->proprhandle_proprch_ctx = nullptr;
  }
  if (h->proprhandle_idmutex_valid) {
    if (locked) sltsmxr(h->proprhandle_sctx, &h->proprhandle_idmutex);
    // Destroyed while the handle that contains it still exists.
    sltsmxd(h->proprhandle_sctx, &h->proprhandle_idmutex);
    h->proprhandle_idmutex_valid = 0;
  }
  u_freem(mem, h);
}
