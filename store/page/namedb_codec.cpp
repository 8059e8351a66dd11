// Name database pages as values: the entry of an id, the id of a name and
// the appending of a new name, each bounded by the page.
#include <cstring>

#include "store/page/page.h"

namespace {


constexpr u32 kPage = PROPR_PAGE_SIZE;
constexpr u32 kSlotSize = 8;
constexpr u32 kIdSize = 4;
// Most slots that fit between the header words and the end of the page.
constexpr u32 kMaxEntries = (kPage - PROPR_DB_SLOTS) / kSlotSize;
constexpr u32 kEmptyFreeSize = kPage - PROPR_DB_SLOTS;  // 4052

u32 be32(const u8 *page, u32 offset) {
  u32 v;
  proprutgetbe32(page + offset, &v);
  return v;
}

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
  if (h->free_size == 0 && h->num_entry == 0) h->free_size = kEmptyFreeSize;
  if (h->num_entry > kMaxEntries || h->end_free > kPage ||
      h->end_free < PROPR_DB_SLOTS + kSlotSize * h->num_entry)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

struct Entry {
  u32 size;  // name length + 4
  u32 loc;
};

// Slot of id n (1 <= n <= num_entry); the entry must lie above the slot
// array, inside the page, and hold at least its id.
u32 read_entry(const u8 *page, const DbHeader &h, u32 n, Entry *e) {
  const u32 slot = PROPR_DB_SLOTS + kSlotSize * (n - 1);
  e->size = be32(page, slot);
  e->loc = be32(page, slot + 4);
  if (e->size < kIdSize || e->loc < PROPR_DB_SLOTS + kSlotSize * h.num_entry ||
      u64{e->loc} + e->size > kPage)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" {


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

u32 proprut_db_add(u8 *page, const char *name, u32 name_len, u32 *id) {
  DbHeader hdr;
  if (read_header(page, &hdr) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  const u32 size = name_len + kIdSize;
  const u32 slot = PROPR_DB_SLOTS + kSlotSize * hdr.num_entry;
  const i64 loc = i64{hdr.end_free} - size;
  const u32 new_id = hdr.num_entry + 1;
  u_trace(proprut_raw_comp(nullptr), 4,
          "proprutnametoid: entering new name and id %.*s, %d curptr = %d, size = %d, loc = %d",
          static_cast<int>(name_len), name, new_id, slot, size, static_cast<int>(loc));
  if (i64{slot} + kSlotSize > loc) {
    u_trace(proprut_raw_comp(nullptr), 0, "No more space to add name to KRG");
    return PROPR_ERR_STORAGE;
  }
  if (hdr.free_size < size + kSlotSize) {
    u_trace(proprut_raw_comp(nullptr), 0, "new free space size is less than zero");
    return PROPR_ERR_STORAGE;
  }
  const u32 at = static_cast<u32>(loc);
  proprutputbe32(size, page + slot);
  proprutputbe32(at, page + slot + 4);
  std::memcpy(page + at, name, name_len);
  proprutputbe32(new_id, page + at + name_len);
  const u32 new_free = hdr.free_size - size - kSlotSize;
  proprutputbe32(new_id, page + PROPR_DB_NUM_ENTRY);
  proprutputbe32(at, page + PROPR_DB_END_FREE);
  proprutputbe32(new_free, page + PROPR_DB_FREE_SIZE);
  u_trace(proprut_raw_comp(nullptr), 4,
          "proprutnametoid: Check2 new_num_entry = %d, new_end_free_space = %d, "
          "new_free_space_size = %d",
          new_id, at, new_free);
  *id = new_id;
  return PROPR_SUCCESS;
}

u32 proprut_db_count(const u8 *page, u32 *num_entry) {
  DbHeader hdr;
  if (read_header(page, &hdr) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  *num_entry = hdr.num_entry;
  return PROPR_SUCCESS;
}

}  // extern "C"
