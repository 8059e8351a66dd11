// Helpers shared by the engine's sources.
#ifndef KRG_FORMAT10_V10_UTIL_H
#define KRG_FORMAT10_V10_UTIL_H

#include "format10/format10.h"

// The engine's trace component (KRGRAW), looked up when the handle has none.
inline u64 v10_raw(const propr10handle *h) {
  return h != nullptr && h->propr10handle_krgraw_compid != 0 ? h->propr10handle_krgraw_compid
                                                             : clsdgetcompid("KRGRAW");
}
inline u64 v10_osd(const propr10handle *h) {
  return h != nullptr && h->propr10handle_krgosd_compid != 0 ? h->propr10handle_krgosd_compid
                                                             : clsdgetcompid("KRGOSD");
}
#define V10_TRACE(h, lvl, ...) clsdprft(v10_raw(h), (lvl), __VA_ARGS__)

// A page whose header passes the 10.x check for one of the kinds in `mask`.
inline bool v10_hdr_ok(const u8 *page, u16 mask) {
  return proprut_hdr_ok(propr_fmt_v10, page, mask);
}

// True, after the trace every operation gives a NULL handle, when `h` is NULL.
inline bool v10_null(const void *h, const char *fn, u64 comp = clsdgetcompid("KRGRAW")) {
  if (h != nullptr) return false;
  clsdprft(comp, 0, "%s: Backend context passed is null", fn);
  return true;
}

// True when `slot` holds exactly my/total votes.
inline bool v10_holds(const propr10handle *h, u32 slot, u32 my, u32 total) {
  return h->propr10handle_my_votes[slot] == my && h->propr10handle_total_votes[slot] == total;
}
// Brings `slot` to 1/2 votes unless it holds them; a failed vote write is
// traced under `fn` and gives PROPR_ERR_STORAGE.
u32 v10_vote_half(propr10handle *h, u32 slot, const char *fn);

// The caller's registry context mode word (0 without one).
inline u32 v10_mode(const propr10handle *h) {
  return h->propr10handle_krgctx != nullptr ? h->propr10handle_krgctx->krgctx_mode : 0;
}
// Raises the location-failure alert for `slot`; `fn` names the caller in the
// trace when the log name cannot be had.
void v10_alert(propr10handle *h, u32 id, const char *name, const char *fn);
// Marks `slot` failed and raises 1006 for it.
void v10_locfail(propr10handle *h, u32 slot, const char *fn);

// The handle behind a store context made by propr10_open; NULL, after the
// trace of a missing context or handle under the caller's name `fn`, when
// there is none.
propr10handle *v10_handle_of(prop_ctx *ctx, const char *fn);
// The 10.x log's writes under the shared bodies: the mirrored write, in the
// 10.x texts of the begin.
propr_logio v10_log_io(propr10handle *h);
// The log descriptor emptied after a commit or a replay (its sequence number
// stays); `fn` names the caller in the trace.
void v10_log_reset(propr10handle *h, const char *fn);

#endif  // KRG_FORMAT10_V10_UTIL_H
