// Name database pages as values: the entry of an id, the id of a name and
// the appending of a new name, each bounded by the page.  The counters lie at
// the format's db_base, the slots 12 bytes further.
#include <cstring>

#include "store/page/page.h"

namespace {

// Reads and extends a page that maps names to ids. Slots grow upward behind the counters while
// names, each followed by its id, are packed downward from the page end, so the page is full when
// the two meet. Every lookup first passes the counters through read_header, and an entry's bounds
// are checked by read_entry before its bytes are touched. Ids count from 1 and match slot order
// when names are appended here.
constexpr u32 kPage = PROPR_PAGE_SIZE;
// Two big-endian words: the entry's size, then its offset in the page.
constexpr u32 kSlotSize = 8;
constexpr u32 kIdSize = 4;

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

u32 slots_of(const propr_fmt &f) {
  return f.db_base + 12;
}

// The header words, with the defaults of a page that never held a name; a
// count or name-area start that does not fit the page is refused.
u32 read_header(const propr_fmt &f, const u8 *page, DbHeader *h) {
  const u32 slots = slots_of(f);
  h->num_entry = be32(page, f.db_base);
  h->end_free = be32(page, f.db_base + 4);
  h->free_size = be32(page, f.db_base + 8);
  // Zero stands for an untouched page, where the first name goes right up against the page end.
  if (h->end_free == 0) h->end_free = kPage;
  // The count must be zero as well, because a page with names may truly have no free bytes left.
  if (h->free_size == 0 && h->num_entry == 0) h->free_size = kPage - slots;
  // The count is bounded before it is multiplied in the last test, so that product can't overflow.
  if (h->num_entry > (kPage - slots) / kSlotSize || h->end_free > kPage ||
      h->end_free < slots + kSlotSize * h->num_entry)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

struct Entry {
  u32 size;  // name length + 4
  u32 loc;
};

// Slot of id n (1 <= n <= num_entry); the entry must lie above the slot
// array, inside the page, and hold at least its id.
u32 read_entry(const propr_fmt &f, const u8 *page, const DbHeader &h, u32 n, Entry *e) {
  const u32 slot = slots_of(f) + kSlotSize * (n - 1);
  e->size = be32(page, slot);
  e->loc = be32(page, slot + 4);
  // The sum is taken in 64 bits; in 32 bits a huge offset could wrap and pass as inside the page.
  if (e->size < kIdSize || e->loc < slots_of(f) + kSlotSize * h.num_entry ||
      u64{e->loc} + e->size > kPage)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

}  // namespace

// The name handed back points into the page and has no terminator, so it lasts only as long as the
// page and needs name_len. The id comes from the stored entry, not from the slot number.
u32 proprut_db_entry(const propr_fmt &f, const u8 *page, u32 id, const u8 **name, u32 *name_len,
                     u32 *entry_id) {
  DbHeader hdr;
  Entry e;
  // The order matters: the count is valid only after read_header, and id 0 must be refused before
  // read_entry subtracts 1 from it.
  if (read_header(f, page, &hdr) != PROPR_SUCCESS || id == 0 || id > hdr.num_entry ||
      read_entry(f, page, hdr, id, &e) != PROPR_SUCCESS)
    return PROPR_ERR_STORAGE;
  *name = page + e.loc;
  *name_len = e.size - kIdSize;
  *entry_id = be32(page, e.loc + e.size - kIdSize);
  return PROPR_SUCCESS;
}

u32 proprut_db_find(const propr_fmt &f, const u8 *page, const char *name, u32 name_len, u32 *id) {
  DbHeader hdr;
  if (read_header(f, page, &hdr) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  for (u32 n = 1; n <= hdr.num_entry; ++n) {
    Entry e;
    // A malformed entry met before a match ends the search with an error, so it isn't mistaken for
    // an absent name.
    if (read_entry(f, page, hdr, n, &e) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
    if (e.size <= kIdSize || e.size - kIdSize != name_len) continue;
    if (std::memcmp(page + e.loc, name, name_len) != 0) continue;
    *id = be32(page, e.loc + e.size - kIdSize);
    return PROPR_SUCCESS;
  }
  return PROPR_ENTRY_NOT_FOUND;
}

// Appends without looking for an equal name, so a caller that wants unique names searches first.
// The page is written only after every test has passed, and its checksum is left as it was.
u32 proprut_db_add(const propr_fmt &f, u64 comp, const char *prefix, u8 *page, const char *name,
                   u32 name_len, u32 *id) {
  DbHeader hdr;
  // Limiting name_len keeps the addition of the id size from wrapping.
  if (read_header(f, page, &hdr) != PROPR_SUCCESS || name_len > kPage) return PROPR_ERR_STORAGE;
  const u32 size = name_len + kIdSize;
  const u32 slot = slots_of(f) + kSlotSize * hdr.num_entry;
  // Signed 64-bit arithmetic lets an oversized name give a negative place, which the next test
  // refuses.
  const i64 loc = i64{hdr.end_free} - size;
  const u32 new_id = hdr.num_entry + 1;
  u_trace(comp, 4,
          "proprutnametoid: entering new name and id %.*s, %d curptr = %d, size = %d, loc = %d",
          static_cast<int>(name_len), name, new_id, slot, size, static_cast<int>(loc));
  if (i64{slot} + kSlotSize > loc) {
    u_trace(comp, 0, "%sNo more space to add name to KRG", prefix);
    return PROPR_ERR_STORAGE;
  }
  // The stored free size is checked apart from the real gap, since the subtraction below relies on
  // it.
  if (hdr.free_size < size + kSlotSize) {
    u_trace(comp, 0, "%snew free space size is less than zero", prefix);
    return PROPR_ERR_STORAGE;
  }
  const u32 at = static_cast<u32>(loc);
  proprutputbe32(size, page + slot);
  proprutputbe32(at, page + slot + 4);
  std::memcpy(page + at, name, name_len);
  proprutputbe32(new_id, page + at + name_len);
  // On an untouched current page, a 5-byte name has size 9, goes to 4087 with its slot at 44, and
  // leaves 4052 - 9 - 8 = 4035 free bytes.
  const u32 new_free = hdr.free_size - size - kSlotSize;
  proprutputbe32(new_id, page + f.db_base);
  proprutputbe32(at, page + f.db_base + 4);
  proprutputbe32(new_free, page + f.db_base + 8);
  u_trace(comp, 4,
          "proprutnametoid: Check2 new_num_entry = %d, new_end_free_space = %d, "
          "new_free_space_size = %d",
          new_id, at, new_free);
  *id = new_id;
  return PROPR_SUCCESS;
}

u32 proprut_db_count(const propr_fmt &f, const u8 *page, u32 *num_entry) {
  DbHeader hdr;
  if (read_header(f, page, &hdr) != PROPR_SUCCESS) return PROPR_ERR_STORAGE;
  *num_entry = hdr.num_entry;
  return PROPR_SUCCESS;
}

i32 proprut_db_fullest(const propr_fmt &f, const u8 (*copies)[PROPR_PAGE_SIZE], const bool *read,
                       u32 n) {
  i32 best = -1;
  u32 best_names = 0;
  for (u32 i = 0; i < n; ++i) {
    u32 names = 0;
    if (!read[i] || !proprut_hdr_ok(f, copies[i], PROPR_BLK_DB) ||
        proprut_verify_checksum(copies[i], PROPR_PAGE_SIZE) != 0 ||
        proprut_db_count(f, copies[i], &names) != PROPR_SUCCESS)
      continue;
    // The test on best lets a valid copy with no names win over none at all; on a tie the earlier
    // copy stays.
    if (best < 0 || names > best_names) {
      best = i32(i);
      best_names = names;
    }
  }
  return best;
}

extern "C" {

// These overloads fix the current format; pages of another generation need the versions that take
// a descriptor.
u32 proprut_db_entry(const u8 *page, u32 id, const u8 **name, u32 *name_len, u32 *entry_id) {
  return proprut_db_entry(propr_fmt_current, page, id, name, name_len, entry_id);
}

u32 proprut_db_find(const u8 *page, const char *name, u32 name_len, u32 *id) {
  return proprut_db_find(propr_fmt_current, page, name, name_len, id);
}

u32 proprut_db_add(u8 *page, const char *name, u32 name_len, u32 *id) {
  return proprut_db_add(propr_fmt_current, proprut_raw_comp(nullptr), "", page, name, name_len, id);
}

u32 proprut_db_count(const u8 *page, u32 *num_entry) {
  return proprut_db_count(propr_fmt_current, page, num_entry);
}

}  // extern "C"
