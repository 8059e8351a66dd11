// Owner and group name databases: one page each that maps ids to names, and
// the handle's caches of the names of ids 1 to 255.
#include <algorithm>
#include <cstring>
#include <utility>

#include "store/tree/tree.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// Fields of the handle behind one kind of name.
struct Db {
  char **names;
  u32 *num_cached;
  u32 *num;
  u32 addr;
};

Db db_of(proprhandle *h, u32 kind) {
  if (kind == PROPR_NAMEDB_OWNER)
    return {h->proprhandle_uid, &h->proprhandle_num_cached_uid, &h->proprhandle_num_uid,
            h->proprhandle_odbst};
  return {h->proprhandle_gid, &h->proprhandle_num_cached_gid, &h->proprhandle_num_gid,
          h->proprhandle_gdbst};
}

// A NUL-terminated copy from the caller's memory context; NULL on failure.
char *copy_name(proprhandle *h, const char *bytes, u32 len) {
  auto *copy = static_cast<char *>(u_allocm(h->metactx, u64{len} + 1));
  if (copy != nullptr) std::memcpy(copy, bytes, len);
  return copy;
}

// Puts `copy` into the cache slot of `id` (below 256), releasing what it held.
void cache_put(proprhandle *h, const Db &db, u32 id, char *copy) {
  if (db.names[id] != nullptr) u_freem(h->metactx, db.names[id]);
  db.names[id] = copy;
}

// Checks a page read from a name database and raises the handle's count to
// what it holds: another node may have added names since the handle last
// looked, and a found id must also be usable by the id-to-name lookup.
u32 check_page(proprhandle *h, const Db &db, const u8 *page, u32 *num_entry, const char *hdr_msg) {
  if (!proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(page), PROPR_BLK_DB) ||
      proprut_db_count(page, num_entry) != PROPR_SUCCESS) {
    u_trace(h->proprhandle_krgraw_compid, 0, hdr_msg, db.addr);
    return PROPR_ERR_STORAGE;
  }
  *db.num = std::max(*db.num, *num_entry);
  return PROPR_SUCCESS;
}

struct LoadText {
  const char *read;
  const char *header;
  const char *total;
};

u32 load_cache(proprhandle *h, u32 kind, const LoadText &text) {
  const Db db = db_of(h, kind);
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  const u32 rc = proprior(h, page, kPage, db.addr, 0, PROPR_LOC_ALL);
  if (rc != PROPR_SUCCESS) {
    if (kind == PROPR_NAMEDB_OWNER)
      u_trace(h->proprhandle_krgraw_compid, 0, text.read, db.addr);
    else
      u_trace(h->proprhandle_krgraw_compid, 0, text.read, rc, db.addr);
    return rc;
  }
  u32 num_entry = 0;
  if (check_page(h, db, page, &num_entry, text.header) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  if (num_entry > PROPR_NAMEDB_CACHE)
    u_trace(h->proprhandle_krgraw_compid, 1, text.total, num_entry, PROPR_NAMEDB_CACHE);
  for (u32 n = 1; n <= num_entry; ++n) {
    const u8 *name = nullptr;
    u32 name_len = 0, id = 0;
    if (proprut_db_entry(page, n, &name, &name_len, &id) != PROPR_SUCCESS) {
      u_trace(h->proprhandle_krgraw_compid, 0, text.header, db.addr);
      return PROPR_ERR_STORAGE;
    }
    if (name_len == 0) continue;
    if (id >= PROPR_NAMEDB_CACHE) continue;
    char *copy = copy_name(h, reinterpret_cast<const char *>(name), name_len);
    if (copy == nullptr) {
      u_trace(h->proprhandle_krgraw_compid, 0, "iid:NO MORE MEMORY");
      return PROPR_ERR_NO_MEMORY;
    }
    cache_put(h, db, id, copy);
    // The highest cached id, even on a page whose ids are out of order: the
    // teardown releases the entries up to this count.
    *db.num_cached = std::max(*db.num_cached, id);
  }
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" {

u32 proprutiid(proprhandle *handle) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutiid: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  u_scoped_lock lock(handle->proprhandle_sctx, &handle->proprhandle_idmutex);
  handle->proprhandle_num_cached_uid = handle->proprhandle_num_uid = 0;
  handle->proprhandle_num_cached_gid = handle->proprhandle_num_gid = 0;
  const u32 rc = load_cache(handle, PROPR_NAMEDB_OWNER,
                            {"utiid:problem reading the owner db phy_addr=%d",
                             "utiid:problem validating header for owner db phy_addr=%d",
                             "iid: Total Owner IDs [%d] greater than cache size [%d]"});
  if (rc != PROPR_SUCCESS) return rc;
  return load_cache(handle, PROPR_NAMEDB_GROUP,
                    {"problem [%d] reading the group db phy_addr=%d",
                     "utiid:problem validating header for group db phy_addr=%d",
                     "iid: Total Group IDs [%d] greater than cache size [%d]"});
}

u32 proprutidtoname(proprhandle *handle, u32 id, char *buf, u64 *len, u32 kind) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutidtoname: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (id == 0) {
    if (kind != PROPR_NAMEDB_GROUP) return PROPR_ERR_STORAGE;
    buf[0] = '\0';
    *len = 0;
    return PROPR_SUCCESS;
  }
  const u64 comp = handle->proprhandle_krgraw_compid;
  u_scoped_lock lock(handle->proprhandle_sctx, &handle->proprhandle_idmutex);
  if (kind != PROPR_NAMEDB_OWNER && kind != PROPR_NAMEDB_GROUP) {
    u_trace(comp, 0, "proprutidtoname: Invalid flag passed [%d]", kind);
    return PROPR_ERR_STORAGE;
  }
  const bool owner = kind == PROPR_NAMEDB_OWNER;
  const Db db = db_of(handle, kind);
  if (id > *db.num) {
    u_trace(comp, 0,
            owner ? "proprutidtoname: Error. Owner ID asked for [%d], Total number of Owner IDs "
                    "in db [%d]."
                  : "proprutidtoname: Error. Group ID asked for [%d], Total number of Group IDs "
                    "in db [%d].",
            id, *db.num);
    return PROPR_ERR_STORAGE;
  }
  if (id <= *db.num_cached && id < PROPR_NAMEDB_CACHE && db.names[id] != nullptr) {
    const char *name = db.names[id];
    const size_t n = std::strlen(name);
    if (*len < n + 1) {
      u_trace(comp, 0,
              owner ? "proprutidtoname: Error. Buffer size passed [%d] less than size of Owner "
                      "name [%s]"
                    : "proprutidtoname: Error. Buffer size passed [%d] less than size of Group "
                      "name [%s]",
              static_cast<int>(*len), name);
      return PROPR_ERR_NO_MEMORY;
    }
    std::memcpy(buf, name, n + 1);
    *len = n;
    return PROPR_SUCCESS;
  }
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  const u32 rc = proprior(handle, page, kPage, db.addr, 0, PROPR_LOC_ALL);
  if (rc != PROPR_SUCCESS) {
    u_trace(comp, 0, "idtoname:problem reading the owner db phy_addr=%d", db.addr);
    return rc;
  }
  u32 num_entry = 0;
  if (check_page(handle, db, page, &num_entry, "idtoname:problem validating header db phy_addr=%d") !=
      PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;
  const u8 *name;
  u32 name_len, entry_id;
  if (proprut_db_entry(page, id, &name, &name_len, &entry_id) != PROPR_SUCCESS) {
    u_trace(comp, 0, "proprutidtoname: Invalid id %d", id);
    return PROPR_ERR_STORAGE;
  }
  if (u64{name_len} + 1 > *len) {
    *len = u64{name_len} + 1;
    u_trace(comp, 0, "proprutidtoname: not enough buffer (%d)", static_cast<int>(*len));
    return PROPR_ERR_NO_MEMORY;
  }
  std::memcpy(buf, name, name_len);
  buf[name_len] = '\0';
  *len = name_len;
  return PROPR_SUCCESS;
}

u32 proprutnametoid(proprhandle *handle, const char *name, u32 *id, u32 kind) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutnametoid: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = handle->proprhandle_krgraw_compid;
  // Names arrive in 64-byte fields that need not be terminated.
  if (!proprut_name64_ok(name)) {
    u_trace(comp, 0, "proprutnametoid: name is not terminated within %d bytes", PROPR_NAME64);
    return PROPR_ERR_STORAGE;
  }
  const bool owner = kind == PROPR_NAMEDB_OWNER;
  if (name[0] == '\0') {
    if (owner) return PROPR_ERR_STORAGE;
    *id = 0;
    return PROPR_SUCCESS;
  }
  const u32 name_len = static_cast<u32>(std::strlen(name));
  u_scoped_lock lock(handle->proprhandle_sctx, &handle->proprhandle_idmutex);
  *id = 0;
  const Db db = db_of(handle, kind);
  const u32 cached = std::min(*db.num_cached, PROPR_NAMEDB_CACHE - 1);
  for (u32 i = 1; i <= cached; ++i) {
    if (db.names[i] == nullptr) {
      u_trace(comp, 1,
              owner ? "proprutnametoid: owner id %d was NULL. Not expected."
                    : "proprutnametoid: group id %d was NULL. Not expected.",
              i);
      continue;
    }
    if (std::strcmp(db.names[i], name) == 0) {
      *id = i;
      return PROPR_SUCCESS;
    }
  }
  u_trace(comp, 4,
          owner ? "proprutnametoid: Could not find owner ID in the cache. Reading and putting in "
                  "the cache "
                : "proprutnametoid: Could not find group ID in the cache. Reading and putting in "
                  "the cache ");
  // Owns the cache copy until it is handed to the cache.
  struct Copy {
    proprhandle *h;
    char *p;
    ~Copy() {
      if (p != nullptr) u_freem(h->metactx, p);
    }
    char *release() { return std::exchange(p, nullptr); }
  } copy{handle, nullptr};
  if (*db.num_cached < PROPR_NAMEDB_CACHE - 1) {
    copy.p = copy_name(handle, name, name_len);
    if (copy.p == nullptr) {
      if (owner) u_trace(comp, 0, "proprutnametoid: Failed to allocate mem for [%s]", name);
      return PROPR_ERR_NO_MEMORY;
    }
  }
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  u32 rc = proprior(handle, page, kPage, db.addr, 0, PROPR_LOC_ALL);
  if (rc != PROPR_SUCCESS) {
    u_trace(comp, 0, "ametoid:problem reading the owner/group db phy_addr=%d", db.addr);
    return rc;
  }
  u32 num_entry = 0;
  if (check_page(handle, db, page, &num_entry, "idtoname:problem validating header db phy_addr=%d") !=
      PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;

  u32 found = 0;
  rc = proprut_db_find(page, name, name_len, &found);
  if (rc == PROPR_SUCCESS) {
    *id = found;
    if (found < PROPR_NAMEDB_CACHE && copy.p != nullptr) {
      cache_put(handle, db, found, copy.release());
      *db.num_cached = std::max(*db.num_cached, found);
    } else if (found >= PROPR_NAMEDB_CACHE) {
      u_trace(comp, 2, "proprutnametoid: ID for [%s] on db is #%d. No space to add in cache", name,
              found);
    }
    return PROPR_SUCCESS;
  }
  if (rc != PROPR_ENTRY_NOT_FOUND) {
    u_trace(comp, 0, "idtoname:problem validating header db phy_addr=%d", db.addr);
    return rc;
  }

  u32 new_id = 0;
  rc = proprut_db_add(page, name, name_len, &new_id);
  if (rc != PROPR_SUCCESS) return rc;
  proprut_set_checksum(page, kPage);
  rc = propriow(handle, page, kPage, db.addr, PROPR_LOC_ALL);
  if (rc != PROPR_SUCCESS) {
    u_trace(comp, 0, "nametoid: problem [%d] writing the name db %d", rc, db.addr);
    return rc;
  }
  *id = new_id;
  if (new_id < PROPR_NAMEDB_CACHE && copy.p != nullptr) {
    cache_put(handle, db, new_id, copy.release());
    *db.num_cached = std::max(*db.num_cached, new_id);
  } else {
    u_trace(comp, 2,
            "proprutnametoid: ID for [%s] newly add to db is #%d. No space to add in cache", name,
            new_id);
  }
  *db.num = new_id;
  return PROPR_SUCCESS;
}

}  // extern "C"
