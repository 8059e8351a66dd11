// Device ids of the configured primary and mirror.  The history and vote
// fields of the boot block are read and written by the current format's
// dev_rhist, dev_whist, dev_chist, dev_rvotes and dev_wvotes, whose first
// two ids per set are the 10.x history.
#include <cstring>

#include "format10/v10_util.h"

extern "C" {

u32 propr10dev_get(u32 ids[2], char *errbuf, u64 *errbuf_sz) {
  const u64 comp = v10_raw(nullptr);
  const char *missing = ids == nullptr         ? "propr10dev_get: NULL dev passed"
                        : errbuf == nullptr    ? "propr10dev_get: NULL errorbuf passed"
                        : errbuf_sz == nullptr ? "propr10dev_get: NULL errorbuf_sz passed"
                                               : nullptr;
  if (missing != nullptr) {
    clsdprft(comp, 0, "%s", missing);
    return PROPR_ERR_NULL_ARG;
  }
  char primary[1024] = {}, mirror[1024] = {};
  u32 local_only = 0;
  if (u32 rc = spropr10utgdv(primary, mirror, &local_only, errbuf, errbuf_sz)) return rc;
  // A mirror under the primary's name is none (the open leaves it
  // unavailable): the removal of the primary, cut between its two registry
  // writes, names the mirror twice and means the set without a mirror.
  if (std::strcmp(mirror, primary) == 0) mirror[0] = '\0';
  ids[0] = dev_name_id(primary);
  ids[1] = dev_name_id(mirror);
  clsdprft(comp, 2, "gdv: dev ids are %d %d", ids[0], ids[1]);
  return PROPR_SUCCESS;
}

u32 propr10dev_compare(const u32 ids1[2], const u32 ids2[2]) {
  const u64 comp = v10_raw(nullptr);
  if (ids1 == nullptr) {
    clsdprft(comp, 0, "propr10dev_compare: NULL dev1 passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (ids2 == nullptr) {
    clsdprft(comp, 0, "propr10dev_compare: NULL dev2 passed");
    return PROPR_ERR_NULL_ARG;
  }
  // One location kept is one configuration: a replacement changes one id.
  return ids1[0] == ids2[0] || ids1[1] == ids2[1] ? u32{PROPR_SUCCESS}
                                                   : u32{PROPR_ERR_DEVICE_MISMATCH};
}

}  // extern "C"
