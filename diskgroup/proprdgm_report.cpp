// The disk-group adapter's failure report, alert and diagnosis, and its check of group names.
#include <string.h>

#include "proprdgm_int.h"

namespace {
// Turns a failed library operation into trace lines, a component error and an alert.
// proprdgm_report renders the error record through proprut_log_slos and stores the text as the
// error's argument; proprdgm_diagnose then asks the library whether the handle or the group is at
// fault.
constexpr size_t kGroupMax = 30;
}  // namespace

u64 proprdgm_comp(const proprhandle *h) {
  return h != nullptr && h->proprhandle_krgdgm_compid != 0 ? h->proprhandle_krgdgm_compid
                                                           : clsdgetcompid("KRGDGM");
}

// The buffer is cleared before rec is tested, so a null record leaves an empty string;
// proprdgm_report relies on this, as its text array starts uninitialised.
void proprut_log_slos(const slos *rec, u64 comp, char *buf, u64 size) {
  if (buf != nullptr) memset(buf, 0, size);
  if (rec == nullptr || buf == nullptr || size == 0) return;
  size_t n = size;
  clsuSlosFormatDiag(rec, buf, &n);
  clsdprft(comp, 0, "SLOS : %s", buf);
}

void proprdgm_report(proprhandle *h, const slos *rec, u32 code) {
  char text[PROPRDGM_TEXT];
  proprut_log_slos(rec, proprdgm_comp(h), text, sizeof text);
  const lsfarg arg = u_arg_str(text);
  u_set_gbl_comp_error(h->proprhandle_krgctx, U_COMP_DGM, code, &arg, 1);
}

void proprdgm_alert(proprhandle *h, const char *fn) {
  ut_alert(h, PROPR_ALERT_DGM_FAILED, nullptr, fn);
}

// h must not be null. The first failing check ends the diagnosis, and 0 is also the answer when
// neither a handle nor a group was given.
u32 proprdgm_diagnose(proprhandle *h, const char *fn, kgfohdl *hdl, const char *group) {
  const u64 comp = proprdgm_comp(h);
  auto *ctx = static_cast<kgfoctx *>(h->proprhandle_dgmctx);
  slos rec;
  u32 answer = 0;
  if (hdl != nullptr) {
    slosClear(&rec);
    answer = kgfoCheckHdl(&rec, ctx, hdl);
    if (answer != 0) {
      clsdprft(comp, 0, "%s: kgfoCheckHdl returned [%d]", fn, answer);
      if (answer == KGFO_ERR_UNREACHABLE) clsdprft(comp, 0, "%s: The DGM instance is down", fn);
      proprdgm_alert(h, fn);
      return answer;
    }
  }
  if (group == nullptr) return answer;
  slosClear(&rec);
  answer = kgfoCheckMount(&rec, ctx, group);
  if (answer != 0) {
    clsdprft(comp, 0, "%s: kgfoCheckMount returned [%d]", fn, answer);
    if (answer == KGFO_ERR_UNREACHABLE) clsdprft(comp, 0, "%s: The DGM instance is down", fn);
    if (answer == KGFO_ERR_NOTMOUNTED)
      clsdprft(comp, 0, "%s: The DGM disk group %s is not found or not mounted", fn, group);
    proprdgm_alert(h, fn);
  }
  return answer;
}

// group must not be null. "DATA_1" passes, while "DATA/x" fails at the slash and a name of 31
// characters fails on length.
int proprdgm_group_ok(const char *group) {
  const size_t n = strlen(group);
  if (n == 0 || n > kGroupMax) return 0;
  for (size_t i = 0; i < n; i++) {
    const char c = group[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '$';
    if (!ok) return 0;
  }
  return 1;
}
