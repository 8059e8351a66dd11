// The check every key operation makes of a caller's handle against the key
// cache, and the rules for key names that the operations enforce before they
// log or write anything.
#include <string.h>

#include "registry/registry.h"

extern "C" u32 propr_check_key(proprhandle *handle, const prop_key *key, u32 missing,
                               const propr_keychk_text *text, u32 flags) {
  const u64 comp = proprut_raw_comp(handle);
  const u32 mine = key->keydesc->child_addr;
  u32 cached = 0;
  const u32 rc =
      proprch_get_addr(handle->proprhandle_proprch_ctx, key->key_name, &cached, key->depth, flags);
  if (rc == 0) {
    if (cached == mine) return PROPR_SUCCESS;
    u_tracef(comp, 0, text->mismatch, key->key_name, cached, mine, PROPR_ERR_BAD_KEYHANDLE);
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  // Only the cache's own answers say that the name is not cached: a lock,
  // mutex or allocation that failed says nothing of the key, and taken for
  // "not cached" it would make a live key look deleted.
  if (rc != PROPRCH_NOT_CACHED && rc != PROPRCH_ADDR_NOT_CACHED) return rc;
  // The caching mode may serve keys its cache has not seen since a re-read.
  if (handle->proprhandle_bootlevel == prkrg_caching_level) {
    u_tracef(comp, 3, text->use_handle, key->key_name, mine);
    return PROPR_SUCCESS;
  }
  u_tracef(comp, 0, text->missing, key->key_name, missing);
  return missing;
}

extern "C" u32 propr_check_keyname(const char *name) {
  if (name == nullptr) return PROPR_ERR_BAD_ARG;
  const size_t len = strlen(name);
  if (len == 0 || len > PROPR_KEY_NAME_MAX) return PROPR_ERR_BAD_ARG;
  // An empty component would give one page two cached names.  A key deeper
  // than the key cache's levels could be made but never reached again: the
  // key check of every later operation asks the cache for it.
  size_t run = 0;
  u32 depth = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (name[i] == '.' || name[i] == '\0') {
      if (run == 0 || run > PROPR_KEY_COMP_MAX || ++depth > PROPRCH_HASHTABLE_MAX)
        return PROPR_ERR_BAD_ARG;
      run = 0;
    } else {
      ++run;
    }
  }
  return PROPR_SUCCESS;
}

extern "C" u32 propr_check_keycomp(const char *name) {
  if (name == nullptr || strchr(name, '.') != nullptr) return PROPR_ERR_BAD_ARG;
  return propr_check_keyname(name);
}
