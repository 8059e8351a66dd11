// The store's trace component: the handle's own, or the one registered under
// its name when no handle is at hand.
#include "store/base/base.h"

u64 proprut_raw_comp(const proprhandle *handle) {
  if (handle != nullptr && handle->proprhandle_krgraw_compid != 0)
    return handle->proprhandle_krgraw_compid;
  return clsdgetcompid("KRGRAW");
}
