// The 9.2 owner and group name databases: one fixed page each, read at every
// lookup (no cache), a new name appended in place.  The page codec is the
// store's, given propr_fmt_v92.
#include <cerrno>
#include <cstring>

#include "format92/v92_util.h"

namespace {

using propr9::Page;

u32 db_off(u32 kind) {
  return kind == PROPR9_DB_OWNER ? PROPR9_OWNER_DB_OFF : PROPR9_GROUP_DB_OFF;
}

// An empty group name is kept as one blank.
constexpr char kEmptyGroup[] = " ";

}  // namespace

extern "C" u32 propr9utnametoid(propr9handle *h9, const char *name, u32 *id, u32 kind) {
  if (name == nullptr || id == nullptr) return PROPR_ERR_STORAGE;
  if (name[0] == '\0') {
    if (kind == PROPR9_DB_OWNER) return PROPR_ERR_STORAGE;
    name = kEmptyGroup;
  }
  const u32 off = db_off(kind);
  Page page{};
  if (spropr9utreadraw(h9, page.data(), PROPR_PAGE_SIZE, off) != 0) return PROPR9_READ_FAILED;
  const u32 len = u32(std::strlen(name));
  u32 rc = proprut_db_find(propr_fmt_v92, page.data(), name, len, id);
  if (rc == PROPR_SUCCESS) return PROPR_SUCCESS;
  if (rc != PROPR_ENTRY_NOT_FOUND) return PROPR_ERR_STORAGE;
  rc = proprut_db_add(propr_fmt_v92, 0, "propr9utnaemtoid: ", page.data(), name, len, id);
  if (rc != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  if (spropr9utwriteraw(h9, page.data(), PROPR_PAGE_SIZE, off) != 0) {
    propr9::print("\n propr9utnametoid: problem writing the name database %d, %d\n", errno, off);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

extern "C" u32 propr9utidtoname(propr9handle *h9, u32 id, char *buf, u64 *len, u32 kind) {
  if (kind != PROPR9_DB_OWNER && kind != PROPR9_DB_GROUP) return PROPR_ERR_STORAGE;
  if (buf == nullptr || len == nullptr) return PROPR_ERR_STORAGE;
  if (id == 0) {
    if (kind == PROPR9_DB_OWNER) return PROPR_ERR_STORAGE;
    if (*len == 0) return PROPR_ERR_NO_MEMORY;
    buf[0] = '\0';
    *len = 0;
    return PROPR_SUCCESS;
  }
  const u32 off = db_off(kind);
  Page page{};
  if (spropr9utreadraw(h9, page.data(), PROPR_PAGE_SIZE, off) != 0) {
    propr9::print("\n problem reading the tnode %d, %d\n", errno, off);
    return PROPR9_READ_FAILED;
  }
  if (u64{propr_fmt_v92.db_base} + 12 + 8ull * (id - 1) > PROPR_PAGE_SIZE - 8) {
    PROPR9_TRACE(0, "propr9utidtoname: Invalid id %d", id);
    return PROPR_ERR_STORAGE;
  }
  u32 count = 0;
  if (proprut_db_count(propr_fmt_v92, page.data(), &count) != PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;
  // An id never registered has no name.
  if (id > count) return PROPR_ERR_NO_MEMORY;
  const u8 *name = nullptr;
  u32 name_len = 0, entry_id = 0;
  if (proprut_db_entry(propr_fmt_v92, page.data(), id, &name, &name_len, &entry_id) != 0)
    return PROPR_ERR_STORAGE;
  if (*len < u64{name_len} + 1) {
    *len = u64{name_len} + 1;
    PROPR9_TRACE(4, "propr9utidtoname: not enough buffer (%d)", int(name_len + 1));
    return PROPR_ERR_NO_MEMORY;
  }
  std::memcpy(buf, name, name_len);
  buf[name_len] = '\0';
  if (name_len == 1 && name[0] == ' ') {
    buf[0] = '\0';
    *len = 0;
  }
  return PROPR_SUCCESS;
}
