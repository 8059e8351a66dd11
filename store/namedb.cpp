// Owner and group name databases: one page each that maps ids to names, and
// the handle's caches of the names of ids 1 to 255.
#include <algorithm>
#include <cstring>
#include <utility>

#include "store/store.h"

namespace {

// Each database is a single page in which eight-byte slots grow upward from PROPR_DB_SLOTS while
// the names, each followed by its id, grow downward from the end of the page. Lookups try the
// handle's cached names first and read the page from disk on a miss. A name that is on neither
// gets the next id, and the page is written before the handle's cache and counts take up that id.
// The lookup and load functions that take a handle hold its id mutex while they use the cache,
// whereas the page functions work on a bare page image and take no lock. Header and entry checks
// come before any offset from disk is used.
constexpr u32 kPage = PROPR_PAGE_SIZE;
constexpr u32 kSlotSize = 8;
constexpr u32 kIdSize = 4;
// Most slots that fit between the header words and the end of the page.
constexpr u32 kMaxEntries = (kPage - PROPR_DB_SLOTS) / kSlotSize;
// Equals the whole slot and name area, so slots as well as names are paid for out of this count.
constexpr u32 kEmptyFreeSize = kPage - PROPR_DB_SLOTS;  // 4052

u32 be32(const u8 *page, u32 offset) {
  u32 v;
  proprutgetbe32(page + offset, &v);
  return v;
}

// Trace component for the paths that have no handle to take it from: the null-handle checks and
// proprut_db_add.
u64 raw_comp() {
  return clsdgetcompid("KRGRAW");
}

// end_free is the offset of the lowest name byte in use, so the next name ends just below it.
// free_size is kept as a count of its own and is lowered by both the slot and the entry on each
// add.
struct DbHeader {
  u32 num_entry;
  u32 end_free;
  u32 free_size;
};

// The header words, with the defaults of a page that never held a name; a
// count or name-area start that does not fit the page is refused.
u32 read_header(const u8 *page, DbHeader *h) {
  h->num_entry = be32(page, PROPR_DB_NUM_ENTRY);
  h->end_free = be32(page, PROPR_DB_END_FREE);
  h->free_size = be32(page, PROPR_DB_FREE_SIZE);
  if (h->end_free == 0) h->end_free = kPage;
  // Zero stands for an untouched page only while there are no entries; with entries present it
  // means the page is full and must stay zero.
  if (h->free_size == 0 && h->num_entry == 0) h->free_size = kEmptyFreeSize;
  // The count is tested first, which keeps the multiplication below from wrapping. With 3 entries
  // the slots end at 44 + 24 = 68, so end_free has to lie between 68 and the page size.
  if (h->num_entry > kMaxEntries || h->end_free > kPage ||
      h->end_free < PROPR_DB_SLOTS + kSlotSize * h->num_entry)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

// One slot as stored on the page: the size word first, then the offset of the name.
struct Entry {
  u32 size;  // name length + 4
  u32 loc;
};

// Slot of id n (1 <= n <= num_entry); the entry must lie above the slot
// array, inside the page, and hold at least its id.
u32 read_entry(const u8 *page, const DbHeader &h, u32 n, Entry *e) {
  // Ids start at 1 and slots at 0, hence n - 1: id 1 is at offset 44 and id 2 at 52. Passing 0
  // would wrap.
  const u32 slot = PROPR_DB_SLOTS + kSlotSize * (n - 1);
  e->size = be32(page, slot);
  e->loc = be32(page, slot + 4);
  // The sum is taken in 64 bits because both words come from disk and could wrap in 32. The
  // minimum size lets callers subtract kIdSize without going below zero.
  if (e->size < kIdSize || e->loc < PROPR_DB_SLOTS + kSlotSize * h.num_entry ||
      u64{e->loc} + e->size > kPage)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

// Fields of the handle behind one kind of name.
struct Db {
  char **names;
  u32 *num_cached;
  u32 *num;
  u32 addr;
};

// The result points into the handle, so a write through num or num_cached changes the handle
// itself. Any kind other than PROPR_NAMEDB_OWNER selects the group fields; a caller that wants to
// refuse other values must do so first.
Db db_of(proprhandle *h, u32 kind) {
  if (kind == PROPR_NAMEDB_OWNER)
    return {h->proprhandle_uid, &h->proprhandle_num_cached_uid, &h->proprhandle_num_uid,
            h->proprhandle_odbst};
  return {h->proprhandle_gid, &h->proprhandle_num_cached_gid, &h->proprhandle_num_gid,
          h->proprhandle_gdbst};
}

// Holds the handle's id mutex for a scope, so that each early return releases it. Copying is
// disabled because a second copy would release the mutex twice.
class IdLock {
 public:
  explicit IdLock(proprhandle *h) : h_(h) {
    sltsmxg(h_->proprhandle_sctx, &h_->proprhandle_idmutex);
  }
  ~IdLock() { sltsmxr(h_->proprhandle_sctx, &h_->proprhandle_idmutex); }
  IdLock(const IdLock &) = delete;
  IdLock &operator=(const IdLock &) = delete;

 private:
  proprhandle *h_;
};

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
u32 check_page(proprhandle *h, const Db &db, const u8 *page, DbHeader *hdr, const char *hdr_msg) {
  if (!proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(page), PROPR_BLK_DB) ||
      read_header(page, hdr) != PROPR_SUCCESS) {
    u_trace(h->proprhandle_krgraw_compid, 0, hdr_msg, db.addr);
    return PROPR_ERR_STORAGE;
  }
  *db.num = std::max(*db.num, hdr->num_entry);
  return PROPR_SUCCESS;
}

// Trace formats that differ between the two databases. The arguments must match them: `read` takes
// the address for owners but the return code and the address for groups, which is why load_cache
// branches on the kind.
struct LoadText {
  const char *read;
  const char *header;
  const char *total;
};

// Runs with the id mutex already held by proprutiid. A failure partway leaves the names cached so
// far in place, and num_cached covers them.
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
  DbHeader hdr;
  if (check_page(h, db, page, &hdr, text.header) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  // More names than cache slots is no error: the excess ids are skipped below but still count in
  // num, so proprutidtoname can read them from the page.
  if (hdr.num_entry > PROPR_NAMEDB_CACHE)
    u_trace(h->proprhandle_krgraw_compid, 1, text.total, hdr.num_entry, PROPR_NAMEDB_CACHE);
  for (u32 n = 1; n <= hdr.num_entry; ++n) {
    Entry e;
    if (read_entry(page, hdr, n, &e) != PROPR_SUCCESS) {
      u_trace(h->proprhandle_krgraw_compid, 0, text.header, db.addr);
      return PROPR_ERR_STORAGE;
    }
    // A size of exactly 4 is an id with an empty name, which has nothing to cache.
    if (e.size <= kIdSize) continue;
    // The cache index comes from the id stored behind the name, not from the slot number. For a
    // name of 3 bytes at offset 4089 the size is 7 and the id is read at 4089 + 7 - 4 = 4092.
    const u32 id = be32(page, e.loc + e.size - kIdSize);
    if (id >= PROPR_NAMEDB_CACHE) continue;
    char *copy = copy_name(h, reinterpret_cast<const char *>(page + e.loc), e.size - kIdSize);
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

// Goes straight to the slot numbered `id` without searching. The name returned points into `page`,
// has no terminator and lasts only as long as that page image. The outputs are set only on
// success.
u32 proprut_db_entry(const u8 *page, u32 id, const u8 **name, u32 *name_len, u32 *entry_id) {
  DbHeader hdr;
  Entry e;
  if (read_header(page, &hdr) != PROPR_SUCCESS || id == 0 || id > hdr.num_entry ||
      read_entry(page, hdr, id, &e) != PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;
  *name = page + e.loc;
  *name_len = e.size - kIdSize;
  *entry_id = be32(page, e.loc + e.size - kIdSize);
  return PROPR_SUCCESS;
}

// Scans in slot order and stops at the first match, comparing lengths before bytes so that a
// prefix never matches. A damaged entry met before a match ends the search with an error rather
// than "not found", which keeps proprutnametoid from adding a name to a damaged page. An empty
// name is not found.
u32 proprut_db_find(const u8 *page, const char *name, u32 name_len, u32 *id) {
  DbHeader hdr;
  if (read_header(page, &hdr) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  for (u32 n = 1; n <= hdr.num_entry; ++n) {
    Entry e;
    if (read_entry(page, hdr, n, &e) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
    if (e.size <= kIdSize || e.size - kIdSize != name_len) continue;
    if (std::memcmp(page + e.loc, name, name_len) != 0) continue;
    *id = be32(page, e.loc + e.size - kIdSize);
    return PROPR_SUCCESS;
  }
  return PROPR_ENTRY_NOT_FOUND;
}

// Changes only the page image; the caller sets the checksum and writes it out. Duplicates are not
// looked for, so proprut_db_find has to come first. Every check precedes the first write, and a
// refused add leaves the page as it was.
u32 proprut_db_add(u8 *page, const char *name, u32 name_len, u32 *id) {
  DbHeader hdr;
  if (read_header(page, &hdr) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  const u32 size = name_len + kIdSize;
  const u32 slot = PROPR_DB_SLOTS + kSlotSize * hdr.num_entry;
  // Signed 64-bit arithmetic lets a name that is too long for the gap give a negative offset
  // instead of a wrapped one.
  const i64 loc = i64{hdr.end_free} - size;
  // Ids are handed out as count + 1, so the new name's slot number equals its id, as the direct
  // lookup in proprut_db_entry expects.
  const u32 new_id = hdr.num_entry + 1;
  u_trace(raw_comp(), 4,
          "proprutnametoid: entering new name and id %.*s, %d curptr = %d, size = %d, loc = %d",
          static_cast<int>(name_len), name, new_id, slot, size, static_cast<int>(loc));
  // The new slot and the new name share one gap, so the slot's end may touch the name's start but
  // not pass it.
  if (i64{slot} + kSlotSize > loc) {
    u_trace(raw_comp(), 0, "No more space to add name to KRG");
    return PROPR_ERR_STORAGE;
  }
  if (hdr.free_size < size + kSlotSize) {
    u_trace(raw_comp(), 0, "new free space size is less than zero");
    return PROPR_ERR_STORAGE;
  }
  const u32 at = static_cast<u32>(loc);
  proprutputbe32(size, page + slot);
  proprutputbe32(at, page + slot + 4);
  std::memcpy(page + at, name, name_len);
  proprutputbe32(new_id, page + at + name_len);
  // Adding "dba" to an empty page gives size 7, offset 4096 - 7 = 4089 and a free count of 4052 -
  // 7 - 8 = 4037.
  const u32 new_free = hdr.free_size - size - kSlotSize;
  proprutputbe32(new_id, page + PROPR_DB_NUM_ENTRY);
  proprutputbe32(at, page + PROPR_DB_END_FREE);
  proprutputbe32(new_free, page + PROPR_DB_FREE_SIZE);
  u_trace(raw_comp(), 4,
          "proprutnametoid: Check2 new_num_entry = %d, new_end_free_space = %d, "
          "new_free_space_size = %d",
          new_id, at, new_free);
  *id = new_id;
  return PROPR_SUCCESS;
}

u32 proprutiid(proprhandle *handle) {
  if (handle == nullptr) {
    u_trace(raw_comp(), 0, "proprutiid: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  IdLock lock(handle);
  // The counts are cleared before loading because load_cache only ever raises them. If the owner
  // load fails, the group counts stay zero.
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

// On entry *len is the size of buf; on success it becomes the name's length without the
// terminator. The cache is tried first, and a name read from the page is not added to it.
u32 proprutidtoname(proprhandle *handle, u32 id, char *buf, u64 *len, u32 kind) {
  if (handle == nullptr) {
    u_trace(raw_comp(), 0, "proprutidtoname: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // Group 0 stands for "no group" and yields an empty name, while an owner must have a real id.
  // proprutnametoid maps the empty name back the same way.
  if (id == 0) {
    if (kind != PROPR_NAMEDB_GROUP) return PROPR_ERR_STORAGE;
    buf[0] = '\0';
    *len = 0;
    return PROPR_SUCCESS;
  }
  const u64 comp = handle->proprhandle_krgraw_compid;
  IdLock lock(handle);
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
  // The limit test keeps the index inside the array, and the null test lets a gap in the cache
  // fall through to the page.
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
  DbHeader hdr;
  if (check_page(handle, db, page, &hdr, "idtoname:problem validating header db phy_addr=%d") !=
      PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;
  const u8 *name;
  u32 name_len, entry_id;
  if (proprut_db_entry(page, id, &name, &name_len, &entry_id) != PROPR_SUCCESS) {
    u_trace(comp, 0, "proprutidtoname: Invalid id %d", id);
    return PROPR_ERR_STORAGE;
  }
  // One byte is kept for the terminator: an 8-byte name needs *len of at least 9, and a smaller
  // buffer gets 9 back in *len.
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

// Finds the id of a name and creates one if the database lacks it, so a lookup can write to disk.
// Once the mutex is held *id is 0 until a result is certain.
u32 proprutnametoid(proprhandle *handle, const char *name, u32 *id, u32 kind) {
  if (handle == nullptr) {
    u_trace(raw_comp(), 0, "proprutnametoid: Backend context passed is null");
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
  IdLock lock(handle);
  *id = 0;
  const Db db = db_of(handle, kind);
  // Capped at the last index of the cache, whatever the count says.
  const u32 cached = std::min(*db.num_cached, PROPR_NAMEDB_CACHE - 1);
  for (u32 i = 1; i <= cached; ++i) {
    if (db.names[i] == nullptr) {
      u_trace(comp, 1,
              owner ? "proprutnametoid: owner id %d was NULL. Not expected."
                    : "proprutnametoid: group id %d was NULL. Not expected.",
              i);
      // A gap does not end the search; a name missed here is still found on the page.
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
  // Allocated before the page is read, so running out of memory is reported while nothing has been
  // added to the database. Once the highest index is cached no copy is made, and the later steps
  // accept a null pointer.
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
  DbHeader hdr;
  if (check_page(handle, db, page, &hdr, "idtoname:problem validating header db phy_addr=%d") !=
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
  // Only a clean "not found" may go on to the add; any other result means the page cannot be
  // relied on.
  if (rc != PROPR_ENTRY_NOT_FOUND) {
    u_trace(comp, 0, "idtoname:problem validating header db phy_addr=%d", db.addr);
    return rc;
  }

  u32 new_id = 0;
  rc = proprut_db_add(page, name, name_len, &new_id);
  if (rc != PROPR_SUCCESS) return rc;
  // The checksum covers the bytes the add has just changed, so it is set after the add and before
  // the write.
  proprut_set_checksum(page, kPage);
  rc = propriow(handle, page, kPage, db.addr, PROPR_LOC_ALL);
  // Cache and count are updated only after the write succeeds. On failure *id is still 0, the copy
  // is freed, and the handle does not know an id that never reached the disk.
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
