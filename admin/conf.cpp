// Configuration query and location validation, without an open store: the
// configured location names of either registry, and whether a proposed
// location can serve.
#include <algorithm>
#include <cstring>
#include <string>

#include "admin/admin.h"

namespace {

// Answers two separate questions. proprgconf fetches the configured locations of one registry kind
// through utgdv and sorts its return codes into an answer or an error. proprstcheckstoarge judges
// one proposed location, settling names that start with '+' itself and passing the others to
// utstoragetypecommon. Both treat the error buffer as bounded by its size, not by a NUL, and go
// through buffer_text before tracing it.
constexpr u32 kConfBytesCleared = 1301;  // the record but its last 4 bytes
constexpr char kHrgNoDgm[] = "Zentar Local Registry(HRG) does not support DGM diskgroup.";

// The text of an error buffer of `cap` bytes, which need not end in a NUL.
std::string buffer_text(const char *buf, u64 cap) {
  return buf == nullptr ? std::string() : std::string(buf, strnlen(buf, size_t(cap)));
}

}  // namespace

// A caller must read both the return code and *configured: PROPR_SUCCESS with *configured at 0
// means that no registry is configured, which is an answer and not a failure.
extern "C" u32 proprgconf(void *metactx, u32 *configured, propr_conf *conf, u32 *local_only,
                          char *home, char *errbuf, u64 *errbuf_sz, u32 flags) {
  const u64 comp = 0;
  if (metactx == nullptr || configured == nullptr || conf == nullptr || errbuf == nullptr ||
      errbuf_sz == nullptr) {
    clsdprft(comp, 1,
             "proprgconf: One of the parameters is NULL. meta [%p] configured [%p] local_only [%p] "
             "errorbuf [%p] errorbuf sz [%p]",
             metactx, (void *)configured, (void *)local_only, (void *)errbuf, (void *)errbuf_sz);
    return PROPR_ERR_NULL_ARG;
  }
  if (local_only == nullptr && (flags & PROPR_KIND_KRG)) {
    clsdprft(comp, 1, "proprgconf: Local Only parameter is NULL.");
    return PROPR_ERR_NULL_ARG;
  }
  if (home == nullptr && (flags & PROPR_KIND_HRG)) {
    clsdprft(comp, 1, "proprgconf: QMS HOME parameter is NULL.");
    return PROPR_ERR_NULL_ARG;
  }
  *configured = 0;
  // Exactly one kind must be set. Neither or both gives PROPR_ERR_BAD_ARG; other flag bits are
  // ignored here and handed on to utgdv.
  const u32 kinds = flags & (PROPR_KIND_KRG | PROPR_KIND_HRG);
  if (kinds == 0) {
    clsdprft(comp, 1, "proprgconf: Invalid flags [%x].", flags);
    return PROPR_ERR_BAD_ARG;
  }
  if (kinds == (PROPR_KIND_KRG | PROPR_KIND_HRG)) {
    clsdprft(comp, 1, "proprgconf: Invalid flags combination [%x].", flags);
    return PROPR_ERR_BAD_ARG;
  }
  char host[256] = {};
  // The host name is looked up for PROPR_KIND_HRG alone; for the other kind utgdv receives an
  // empty string.
  if (kinds == PROPR_KIND_HRG && clsuhost(host, sizeof host) != 0) {
    clsdprft(comp, 0, "proprgconf: Failed in clsuhost");
    return PROPR_ERR_CLUSTER;
  }
  host[sizeof host - 1] = '\0';
  // Saved beforehand because utgdv receives the size by pointer and may change it, while the
  // traces below need the buffer's real capacity.
  const u64 cap = *errbuf_sz;
  std::memset(conf, 0, kConfBytesCleared);
  const u32 rc = utgdv(conf, local_only, home, errbuf, errbuf_sz, host, flags);
  switch (rc) {
    case PROPR_SUCCESS:
      *configured = 1;
      clsdprft(comp, 4, "proprgconf: Successfully retrieved configuration.");
      return PROPR_SUCCESS;
    case PROPR_ERR_NOT_CONFIGURED:
      clsdprft(comp, 1, "proprgconf: Failed to retrieve configuration [%d]. Error buffer [%s].",
               (int)rc, buffer_text(errbuf, cap).c_str());
      return PROPR_SUCCESS;
    case PROPR_ERR_CONFIG_ACCESS:
      clsdprft(comp, 1, "proprgconf: Failed to open configuration [%d]. Error buffer [%s].",
               (int)rc, buffer_text(errbuf, cap).c_str());
      return rc;
    case PROPR_ERR_BAD_LOCATION:
      clsdprft(comp, 1, "proprgconf: Invalid KRG/HRG location retrieved from config.");
      return rc;
    default:
      clsdprft(comp, 1, "proprgconf: Some other error from sproprutgdv");
      return rc;
  }
}

extern "C" u32 proprstcheckstoarge(void *unused, u64 comp, const char *location, char *errbuf,
                                   u32 *errbuf_sz, u32 flags) {
  if (location != nullptr && location[0] == '+') {
    // A KRG location in a disk group is accepted on its name alone, with no look at the storage.
    if (!(flags & PROPR_KIND_HRG)) {
      clsdprft(comp, 4,
               "proprstcheckstoarge: Detected KRG on DGM.  Do not do deep checking.  Returns "
               "success [%d].",
               PROPR_SUCCESS);
      return PROPR_SUCCESS;
    }
    // The caller's buffer need not hold a NUL: nothing past its size is read.
    if (errbuf != nullptr && errbuf_sz != nullptr && *errbuf_sz > 0) {
      const size_t cap = *errbuf_sz;
      size_t len = strnlen(errbuf, cap);
      // No NUL within the size means there is no text to append to, so the message starts at the
      // front.
      if (len == cap) len = 0;
      // Appends what fits, keeping one byte for the NUL. With a size of 64 and 10 bytes of text,
      // 53 of the message's 58 characters are copied, the NUL lands at index 63 and the size
      // becomes 63.
      const size_t add = std::min(std::strlen(kHrgNoDgm), cap - 1 - len);
      std::memcpy(errbuf + len, kHrgNoDgm, add);
      errbuf[len + add] = '\0';
      *errbuf_sz = u32(len + add);
    }
    clsdprft(comp, 0,
             "proprstcheckstoarge: Zentar Local Registry(HRG) does not support DGM diskgroup. "
             "Returns [%d]",
             PROPR_ERR_DGM_UNSUPPORTED);
    return PROPR_ERR_DGM_UNSUPPORTED;
  }
  u32 type = 0, oserr = 0;
  // Without a size the capacity is 0, so the trace below reads nothing from errbuf.
  const u64 cap = errbuf_sz != nullptr ? *errbuf_sz : 0;
  const u32 rc = utstoragetypecommon(comp, ut_developer(nullptr), location, 0, &type, &oserr,
                                     errbuf, errbuf_sz, flags);
  if (rc != PROPR_SUCCESS)
    clsdprft(comp, 0,
             "proprstcheckstoarge: sproprutstoragetypecommon Return [%d]. OS error [%d]. Error "
             "detail [%s]",
             (int)rc, (int)oserr, buffer_text(errbuf, cap).c_str());
  return rc;
}
