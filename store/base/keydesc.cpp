// Key descriptor copy used by the create and move handlers.
#include <cassert>
#include <cstring>

#include "store/base/base.h"

extern "C" void proprclone_keydesc(const propr_keydesc *src, propr_keydesc *dst) {
  // The destination's own buffer holds 256 bytes: a component and its NUL.
  assert(src->name_len <= 255);
  dst->flag = src->flag;
  std::memcpy(dst->key_comp_name, src->key_comp_name, src->name_len);
  dst->key_comp_name[src->name_len] = '\0';
  dst->name_len = src->name_len;
  dst->child_addr = src->child_addr;
  dst->parent_addr = src->parent_addr;
  dst->reserved[0] = src->reserved[0];
  dst->reserved[1] = src->reserved[1];
}
