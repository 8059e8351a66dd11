// Owner and group name databases: one page each that maps ids to names, and
// the handle's caches of the names of ids 1 to 255.
#include <algorithm>
#include <cstring>
#include <utility>

#include "store/tree/tree.h"

namespace {

// Translates between names and numeric ids through caches in the handle, backed by the database
// pages. proprut_names_iid fills both caches; later lookups try the cache and read the page on a
// miss, and proprut_names_nametoid adds a name the page lacks and writes the page back. The
// proprut_names_ functions take the id mutex, while the helpers in the unnamed namespace take no
// lock and count on the caller holding it. The extern "C" functions build the page access and the
// name view from a handle and pass the call on.
constexpr u32 kPage = PROPR_PAGE_SIZE;

// Fields of the handle behind one kind of name.
struct Db {
  char **names;
  // Highest cached id, not a number of names: slots below it can be empty.
  u32 *num_cached;
  // Highest id the lookup by id accepts. Kept apart from num_cached because the page can hold more
  // entries than the cache has slots.
  u32 *num;
  u32 addr;
};

Db db_of(const propr_names &h, u32 kind) {
  // Any kind other than owner selects the group fields, so a caller that must refuse unknown kinds
  // tests for them itself, as proprut_names_idtoname does.
  if (kind == PROPR_NAMEDB_OWNER) return {h.uid, h.num_cached_uid, h.num_uid, h.odbst};
  return {h.gid, h.num_cached_gid, h.num_gid, h.gdbst};
}

u32 read_db(const propr_names &h, const Db &db, u8 *page) {
  return h.io->read(h.io->handle, page, db.addr, 0);
}

// A NUL-terminated copy from the caller's memory context; NULL on failure.
char *copy_name(const propr_names &h, const char *bytes, u32 len) {
  auto *copy = static_cast<char *>(u_allocm(h.metactx, u64{len} + 1));
  if (copy != nullptr) std::memcpy(copy, bytes, len);
  return copy;
}

// Puts `copy` into the cache slot of `id` (below 256), releasing what it held.
void cache_put(const propr_names &h, const Db &db, u32 id, char *copy) {
  // The slot owns its string: without this release, loading the caches a second time would leak
  // the names of the first load.
  if (db.names[id] != nullptr) u_freem(h.metactx, db.names[id]);
  db.names[id] = copy;
}

// Checks a page read from a name database and raises the handle's count to
// what it holds: another node may have added names since the handle last
// looked, and a found id must also be usable by the id-to-name lookup.
u32 check_page(const propr_names &h, const Db &db, const u8 *page, u32 *num_entry,
               u_fmt<u32> hdr_msg) {
  // A page that fails either test leaves the handle's count as it was, so a damaged page cannot
  // widen the range of accepted ids.
  if (!proprut_hdr_ok(*h.io->fmt, page, PROPR_BLK_DB) ||
      proprut_db_count(*h.io->fmt, page, num_entry) != PROPR_SUCCESS) {
    u_tracef(h.io->comp, 0, hdr_msg, db.addr);
    return PROPR_ERR_STORAGE;
  }
  *db.num = std::max(*db.num, *num_entry);
  return PROPR_SUCCESS;
}

struct LoadText {
  propr_fail_text read;
  u_fmt<u32> header;
  u_fmt<u32, u32> total;
};

// Copies the page's names into the cache slots of their ids. A failure partway returns at once;
// names already copied stay, covered by num_cached, so the teardown still finds them.
u32 load_cache(const propr_names &h, u32 kind, const LoadText &text) {
  const Db db = db_of(h, kind);
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  const u32 rc = read_db(h, db, page);
  if (rc != PROPR_SUCCESS) {
    proprut_trace_fail(h.io->comp, text.read, rc, db.addr);
    return rc;
  }
  u32 num_entry = 0;
  if (check_page(h, db, page, &num_entry, text.header) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  if (num_entry > PROPR_NAMEDB_CACHE)
    u_tracef(h.io->comp, 2, text.total, num_entry, PROPR_NAMEDB_CACHE);
  // Entries are numbered from 1. The loop covers the whole page even when it holds more entries
  // than the cache, since the slot depends on the id stored in the entry and a late entry may
  // still have a low one.
  for (u32 n = 1; n <= num_entry; ++n) {
    const u8 *name = nullptr;
    u32 name_len = 0, id = 0;
    if (proprut_db_entry(*h.io->fmt, page, n, &name, &name_len, &id) != PROPR_SUCCESS) {
      u_tracef(h.io->comp, 0, text.header, db.addr);
      return PROPR_ERR_STORAGE;
    }
    if (name_len == 0) continue;
    if (id >= PROPR_NAMEDB_CACHE) continue;
    char *copy = copy_name(h, reinterpret_cast<const char *>(name), name_len);
    if (copy == nullptr) {
      u_trace(h.io->comp, 0, "iid:NO MORE MEMORY");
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

// Both pairs of counts are zeroed before either page is read. If the owner load fails, the group
// counts stay at zero and the lookup by id refuses any nonzero group id until a name lookup raises
// the count again.
u32 proprut_names_iid(const propr_names &h) {
  u_scoped_lock lock(h.sctx, h.idmutex);
  *h.num_cached_uid = *h.num_uid = 0;
  *h.num_cached_gid = *h.num_gid = 0;
  const u32 rc = load_cache(h, PROPR_NAMEDB_OWNER,
                            {{"utiid:problem reading the owner db phy_addr=%d", false},
                             "utiid:problem validating header for owner db phy_addr=%d",
                             "iid: Total Owner IDs [%d] greater than cache size [%d]"});
  if (rc != PROPR_SUCCESS) return rc;
  return load_cache(h, PROPR_NAMEDB_GROUP,
                    {h.io->texts->iid_group_read,
                     "utiid:problem validating header for group db phy_addr=%d",
                     "iid: Total Group IDs [%d] greater than cache size [%d]"});
}

// On entry *len is the room in buf; on success it is the name's length without the NUL. A buffer
// that is too small gives PROPR_ERR_NO_MEMORY.
u32 proprut_names_idtoname(const propr_names &h, u32 id, char *buf, u64 *len, u32 kind) {
  const u64 comp = h.io->comp;
  const char *fn = h.io->prefix;
  if (buf == nullptr || len == nullptr) return PROPR_ERR_STORAGE;
  // Id 0 is the empty group name, the counterpart of what proprut_names_nametoid returns for one;
  // for owners it is an error. No shared state is read, so no lock is needed. Even the empty name
  // takes one byte for its NUL.
  if (id == 0) {
    if (kind != PROPR_NAMEDB_GROUP) return PROPR_ERR_STORAGE;
    if (*len == 0) return PROPR_ERR_NO_MEMORY;
    buf[0] = '\0';
    *len = 0;
    return PROPR_SUCCESS;
  }
  u_scoped_lock lock(h.sctx, h.idmutex);
  if (kind != PROPR_NAMEDB_OWNER && kind != PROPR_NAMEDB_GROUP) {
    u_trace(comp, 4, "%sidtoname: Invalid flag passed [%d]", fn, kind);
    return PROPR_ERR_STORAGE;
  }
  const bool owner = kind == PROPR_NAMEDB_OWNER;
  const Db db = db_of(h, kind);
  // With a count of 5, id 6 is refused here before the cache or the page is consulted.
  if (id > *db.num) {
    u_trace(comp, 0,
            owner ? "%sidtoname: Error. Owner ID asked for [%d], Total number of Owner IDs "
                    "in db [%d]."
                  : "%sidtoname: Error. Group ID asked for [%d], Total number of Group IDs "
                    "in db [%d].",
            fn, id, *db.num);
    return PROPR_ERR_STORAGE;
  }
  // The null test matters because ids below the highest cached one may have no name in the cache;
  // those fall through to the page.
  if (id <= *db.num_cached && id < PROPR_NAMEDB_CACHE && db.names[id] != nullptr) {
    const char *name = db.names[id];
    const size_t n = std::strlen(name);
    // The NUL needs room too: a 5-byte name requires *len to be at least 6, and *len is then set
    // to 5.
    if (*len < n + 1) {
      u_tracef(comp, 0,
               owner ? h.io->texts->idtoname_short_owner : h.io->texts->idtoname_short_group,
               static_cast<int>(*len), name);
      return PROPR_ERR_NO_MEMORY;
    }
    std::memcpy(buf, name, n + 1);
    *len = n;
    return PROPR_SUCCESS;
  }
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  const u32 rc = read_db(h, db, page);
  if (rc != PROPR_SUCCESS) {
    u_trace(comp, 0, "idtoname:problem reading the owner db phy_addr=%d", db.addr);
    return rc;
  }
  u32 num_entry = 0;
  if (check_page(h, db, page, &num_entry, "idtoname:problem validating header db phy_addr=%d") !=
      PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;
  const u8 *name;
  u32 name_len, entry_id;
  // The id itself serves as the entry number on the page.
  if (proprut_db_entry(*h.io->fmt, page, id, &name, &name_len, &entry_id) != PROPR_SUCCESS) {
    u_trace(comp, 0, "%sidtoname: Invalid id %d", fn, id);
    return PROPR_ERR_STORAGE;
  }
  // Widened to 64 bits so that adding the NUL cannot wrap. With a 5-byte name and *len of 4, *len
  // becomes 6, which tells the caller the size to come back with.
  if (u64{name_len} + 1 > *len) {
    *len = u64{name_len} + 1;
    u_trace(comp, 0, "%sidtoname: not enough buffer (%d)", fn, static_cast<int>(*len));
    return PROPR_ERR_NO_MEMORY;
  }
  std::memcpy(buf, name, name_len);
  buf[name_len] = '\0';
  *len = name_len;
  return PROPR_SUCCESS;
}

// Searches the cache, then the page, and adds the name when neither has it, so a lookup can write
// to the store. Once the search starts *id is 0, and it stays 0 if a later step fails.
u32 proprut_names_nametoid(const propr_names &h, const char *name, u32 *id, u32 kind) {
  const u64 comp = h.io->comp;
  const char *fn = h.io->prefix;
  if (id == nullptr) return PROPR_ERR_STORAGE;
  // Names arrive in 64-byte fields that need not be terminated.
  if (!proprut_name64_ok(name)) {
    u_trace(comp, 0, "%snametoid: name is not terminated within %d bytes", fn, PROPR_NAME64);
    return PROPR_ERR_STORAGE;
  }
  const bool owner = kind == PROPR_NAMEDB_OWNER;
  if (name[0] == '\0') {
    if (owner) return PROPR_ERR_STORAGE;
    *id = 0;
    return PROPR_SUCCESS;
  }
  const u32 name_len = static_cast<u32>(std::strlen(name));
  u_scoped_lock lock(h.sctx, h.idmutex);
  *id = 0;
  const Db db = db_of(h, kind);
  const u32 cached = std::min(*db.num_cached, PROPR_NAMEDB_CACHE - 1);
  for (u32 i = 1; i <= cached; ++i) {
    // Gaps are possible: if num_cached is 3 and a page search finds id 7, num_cached becomes 7
    // while slots 4 to 6 may still be empty. They are traced and passed over.
    if (db.names[i] == nullptr) {
      u_trace(comp, 0,
              owner ? "%snametoid: owner id %d was NULL. Not expected."
                    : "%snametoid: group id %d was NULL. Not expected.",
              fn, i);
      continue;
    }
    if (std::strcmp(db.names[i], name) == 0) {
      *id = i;
      return PROPR_SUCCESS;
    }
  }
  u_trace(comp, 4,
          owner ? "%snametoid: Could not find owner ID in the cache. Reading and putting in "
                  "the cache "
                : "%snametoid: Could not find group ID in the cache. Reading and putting in "
                  "the cache ",
          fn);
  // Owns the cache copy until it is handed to the cache.
  struct Copy {
    void *mem;
    char *p;
    // Frees the name on the returns below that did not hand it over. release() clears p, so a
    // string the cache has taken is not freed here as well.
    ~Copy() {
      if (p != nullptr) u_freem(mem, p);
    }
    char *release() { return std::exchange(p, nullptr); }
  } copy{h.metactx, nullptr};
  // The copy is made before the page is changed, so running out of memory ends the call with the
  // store untouched. Once num_cached has reached the last slot no copy is made and the id is
  // returned uncached.
  if (*db.num_cached < PROPR_NAMEDB_CACHE - 1) {
    copy.p = copy_name(h, name, name_len);
    if (copy.p == nullptr) {
      if (owner) u_trace(comp, 0, "%snametoid: Failed to allocate mem for [%s]", fn, name);
      return PROPR_ERR_NO_MEMORY;
    }
  }
  alignas(8) u8 page[PROPR_PAGE_SIZE];
  u32 rc = read_db(h, db, page);
  if (rc != PROPR_SUCCESS) {
    u_trace(comp, 0, "ametoid:problem reading the owner/group db phy_addr=%d", db.addr);
    return rc;
  }
  u32 num_entry = 0;
  if (check_page(h, db, page, &num_entry, "idtoname:problem validating header db phy_addr=%d") !=
      PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;

  u32 found = 0;
  // Only a clean "not found" may go on to the add; any other failure means the page could not be
  // searched, and adding to it might duplicate a name.
  rc = proprut_db_find(*h.io->fmt, page, name, name_len, &found);
  if (rc == PROPR_SUCCESS) {
    *id = found;
    if (found < PROPR_NAMEDB_CACHE && copy.p != nullptr) {
      cache_put(h, db, found, copy.release());
      *db.num_cached = std::max(*db.num_cached, found);
    } else if (found >= PROPR_NAMEDB_CACHE) {
      u_trace(comp, 0, "%snametoid: ID for [%s] on db is #%d. No space to add in cache", fn, name,
              found);
    }
    return PROPR_SUCCESS;
  }
  if (rc != PROPR_ENTRY_NOT_FOUND) {
    u_trace(comp, 0, "idtoname:problem validating header db phy_addr=%d", db.addr);
    return rc;
  }

  u32 new_id = 0;
  rc = proprut_db_add(*h.io->fmt, comp, "", page, name, name_len, &new_id);
  if (rc != PROPR_SUCCESS) return rc;
  // The checksum has to follow the add, which changes the page. The write in turn comes before the
  // cache update, so a name that failed to reach the store is not cached.
  proprut_set_checksum(page, kPage);
  rc = h.io->write(h.io->handle, page, db.addr);
  if (rc != PROPR_SUCCESS) {
    proprut_trace_fail(comp, h.io->texts->nametoid_write, rc, db.addr);
    return rc;
  }
  *id = new_id;
  // A new id of 256 or more lives on the page alone, and later lookups of it read the page again.
  if (new_id < PROPR_NAMEDB_CACHE && copy.p != nullptr) {
    cache_put(h, db, new_id, copy.release());
    *db.num_cached = std::max(*db.num_cached, new_id);
  } else {
    u_trace(comp, 0, "%snametoid: ID for [%s] newly add to db is #%d. No space to add in cache", fn,
            name, new_id);
  }
  *db.num = new_id;
  return PROPR_SUCCESS;
}

extern "C" {

u32 proprutiid(proprhandle *handle) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutiid: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const propr_pageio io = proprut_pageio_of(handle);
  return proprut_names_iid(proprut_names_of(handle, &io));
}

u32 proprutidtoname(proprhandle *handle, u32 id, char *buf, u64 *len, u32 kind) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutidtoname: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // A named local, because its address goes into the name view and must stay valid until the call
  // returns.
  const propr_pageio io = proprut_pageio_of(handle);
  return proprut_names_idtoname(proprut_names_of(handle, &io), id, buf, len, kind);
}

u32 proprutnametoid(proprhandle *handle, const char *name, u32 *id, u32 kind) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutnametoid: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const propr_pageio io = proprut_pageio_of(handle);
  return proprut_names_nametoid(proprut_names_of(handle, &io), name, id, kind);
}

}  // extern "C"
