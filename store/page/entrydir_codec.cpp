// Entry directory codec: the checks, search, insertion and deletion of an
// entry inside one page image (a key node or one of its slotted pages).
#include <algorithm>
#include <array>
#include <cstring>

#include "store/page/page.h"

namespace {

// Keeps a directory of variable-length entries inside a page: three counter words, an array of
// eight-byte slots growing upward, and entries packed against the end of the page and growing
// downward. Each operation first checks the whole directory, and only then follows the offsets
// stored in it. Deletion closes the hole by moving entries and leaves an empty slot, which a later
// insertion reuses. The functions with C linkage apply these operations with the current page
// format, and a deletion needs the position that a search returned for the same unchanged page.
constexpr u32 kPage = PROPR_PAGE_SIZE;
constexpr u32 kSlot = 8;
// Longest entry: a name of 255 bytes, then a flag byte and a four-byte child address.
constexpr u32 kMaxEntry = PROPR_COMP_SIZE - 1 + PROPR_KCE_OVERHEAD;  // 260

// The offset is plain arithmetic with no bounds check, so `i` must be below a count that dir_ok
// has accepted, or be the slot an insertion is about to append.
u32 slot_off(u32 start, u32 i) {
  return start + PROPR_KCE_SLOTS + kSlot * i;
}

// A directory is sound when its slots lie below end_free_space, its free
// count is the one its counters imply (a format that charges slot bytes again
// on reuse may count less), and its live entries tile the bytes from
// end_free_space to the page's end without overlapping.  Every later offset
// is then inside the page.
bool dir_ok(const propr_fmt &f, const u8 *page, u32 start) {
  // Tested before anything is read, so that the counter words are known to lie inside the page.
  if (start < f.hdr_size || start > kPage - PROPR_KCE_SLOTS) return false;
  const proprut_dir d = proprut_dir_read(page, start);
  // Dividing the space, rather than multiplying the count, keeps a huge count from wrapping.
  if (d.num_entry > (kPage - start - PROPR_KCE_SLOTS) / kSlot) return false;
  const u32 slots_end = slot_off(start, d.num_entry);
  if (d.end_free_space < slots_end || d.end_free_space > kPage) return false;
  // The counter words themselves are not subtracted, so this count exceeds the real gap by
  // PROPR_KCE_SLOTS. With start 100, two slots and end_free_space 4000 it is 4000 - 100 - 16 =
  // 3884.
  const u32 measured = d.end_free_space - start - kSlot * d.num_entry;
  if (f.reuse_charge == 0 ? d.free_space_size != measured : d.free_space_size > measured)
    return false;
  // One bit a byte, marked a word at a time: an entry spans at most six words.
  std::array<u64, kPage / 64> used{};
  u32 live = 0;
  for (u32 i = 0; i < d.num_entry; ++i) {
    const u32 size = proprut_be32_at(page, slot_off(start, i));
    const u32 loc = proprut_be32_at(page, slot_off(start, i) + 4);
    // Size 0 marks a deleted entry whose slot is waiting for reuse; it occupies no bytes.
    if (size == 0) continue;
    // The size is bounded before kPage - size is computed, so that subtraction cannot wrap.
    if (size < PROPR_KCE_OVERHEAD || size > kMaxEntry || loc < d.end_free_space ||
        loc > kPage - size)
      return false;
    // Marks the entry's bytes, one step for each word touched. An entry of 40 bytes at 4000 starts
    // at bit 32 of word 62: the first step marks 32 bits, the second marks 8 bits of word 63. A
    // full word gets its own mask because shifting a 64-bit value by 64 is undefined.
    for (u32 b = loc, end = loc + size; b < end;) {
      const u32 bit = b % 64, n = std::min(end - b, 64 - bit);
      const u64 mask = (n == 64 ? ~u64{0} : (u64{1} << n) - 1) << bit;
      if ((used[b / 64] & mask) != 0) return false;
      used[b / 64] |= mask;
      b += n;
    }
    live += size;
  }
  // No two entries overlap and none starts below end_free_space, so equal totals mean there is no
  // gap between them either. Deletion relies on this packing when it moves the entries as one
  // block.
  return live == kPage - d.end_free_space;
}

// Returns the error code as well as tracing, so that callers can report and leave in one
// statement.
u32 bad_dir(u64 comp, const char *fn, u32 start) {
  u_trace(comp, 0, "%s: entry directory at %u is damaged", fn, start);
  return PROPR_ERR_STORAGE;
}

// Slot of the first live entry holding exactly `name`; entries with an empty
// name are passed over when skip_empty is set, traced under `fn`.  The
// directory is sound.
bool find_slot(u64 comp, const char *fn, const u8 *page, u32 start, const char *name,
               bool skip_empty, u32 *index) {
  const size_t len = std::strlen(name);
  const u32 n = proprut_be32_at(page, start);
  for (u32 i = 0; i < n; ++i) {
    const u32 size = proprut_be32_at(page, slot_off(start, i));
    if (size == 0) continue;
    // A size equal to the overhead means a name of length zero. Without skip_empty such an entry
    // is matched by an empty `name`.
    if (skip_empty && size == PROPR_KCE_OVERHEAD) {
      u_trace(comp, 4, "%s: entry name len is 0", fn);
      continue;
    }
    const u32 loc = proprut_be32_at(page, slot_off(start, i) + 4);
    // The lengths must agree before the bytes are compared, so "AB" does not match "ABC". dir_ok
    // has already ensured that the subtraction stays at or above zero.
    if (size - PROPR_KCE_OVERHEAD == len && std::memcmp(page + loc, name, len) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// The words are stored as entry count, free count, end of free space, the order proprut_dir_write
// uses as well. Nothing is checked, so `start` must already be known to fit.
proprut_dir proprut_dir_read(const u8 *page, u32 start) {
  return {proprut_be32_at(page, start), proprut_be32_at(page, start + 4),
          proprut_be32_at(page, start + 8)};
}

void proprut_dir_write(u8 *page, u32 start, const proprut_dir &d) {
  proprut_put_be32_at(page, start, d.num_entry);
  proprut_put_be32_at(page, start + 4, d.free_space_size);
  proprut_put_be32_at(page, start + 8, d.end_free_space);
}

bool proprut_dir_room(const proprut_dir &d, u32 size, bool slotted) {
  // Compared without subtracting: a count below PROPR_KCE_ROOM must not wrap.
  const u64 need = u64{size} + PROPR_KCE_ROOM;
  // A slotted page must have strictly more than the need, while another page may use it up
  // exactly. A free count equal to `need` therefore passes only when `slotted` is false.
  return slotted ? d.free_space_size > need : d.free_space_size >= need;
}

bool proprut_dir_ok(const propr_fmt &f, const u8 *page, u32 start) {
  return page != nullptr && dir_ok(f, page, start);
}

// pos->dir is filled before the search, so on PROPR_KCE_NOT_FOUND the caller still has the
// counters but no slot. When `out` is given, only its flag and child_addr are set.
u32 proprut_kce_find(const propr_fmt &f, u64 comp, const char *fn, const u8 *page, u32 start,
                     const char *name, bool skip_empty, proprut_kce_pos *pos, propr_keydesc *out) {
  if (page == nullptr || name == nullptr || pos == nullptr) return PROPR_ERR_STORAGE;
  if (!dir_ok(f, page, start)) return bad_dir(comp, fn, start);
  pos->dir = proprut_dir_read(page, start);
  u32 i = 0;
  if (!find_slot(comp, fn, page, start, name, skip_empty, &i)) return PROPR_KCE_NOT_FOUND;
  pos->index = i;
  pos->entry_size = proprut_be32_at(page, slot_off(start, i));
  pos->entry_loc = proprut_be32_at(page, slot_off(start, i) + 4);
  if (out != nullptr) {
    const u32 name_len = pos->entry_size - PROPR_KCE_OVERHEAD;
    out->flag = page[pos->entry_loc + name_len];
    out->child_addr = proprut_be32_at(page, pos->entry_loc + name_len + 1);
  }
  return PROPR_KCE_FOUND;
}

// Does not look for an entry of the same name, so a caller that needs unique names must search
// first. Each check comes before the first write, and a refusal leaves the page unchanged.
u32 proprut_kce_insert(const propr_fmt &f, u64 comp, const char *fn, u8 *page, u32 start,
                       const propr_keydesc *child) {
  if (page == nullptr || child == nullptr || !proprut_child_name_ok(child))
    return PROPR_ERR_STORAGE;
  if (!dir_ok(f, page, start)) return bad_dir(comp, fn, start);
  proprut_dir d = proprut_dir_read(page, start);
  const u32 size = child->name_len + PROPR_KCE_OVERHEAD;
  // The first deleted slot is taken again; the array grows only when there is none.
  u32 slot = 0;
  while (slot < d.num_entry && proprut_be32_at(page, slot_off(start, slot)) != 0) ++slot;
  const bool append = slot == d.num_entry;
  // The callers test the room by the directory's count; refusing here too
  // keeps a wrong caller from writing over the slots.
  const u32 slots_end = slot_off(start, d.num_entry + (append ? 1 : 0));
  // A name of 3 bytes makes an entry of 8. Appending charges 8 + 8 = 16 bytes, while reusing a
  // slot charges 8 plus the format's reuse_charge, which may be zero.
  const u32 charge = size + (append ? kSlot : f.reuse_charge);
  // Both tests are needed: the free count also includes the counter words, so it alone does not
  // prove that the entry clears the slots.
  if (u64{slots_end} + size > d.end_free_space || d.free_space_size < charge) {
    u_trace(comp, 0, "%s: no room for an entry of %u bytes at %u", fn, size, start);
    return PROPR_ERR_STORAGE;
  }
  if (append) d.num_entry += 1;
  d.free_space_size -= charge;
  // The entry goes directly below the lowest one, which keeps the entries packed as dir_ok
  // demands.
  d.end_free_space -= size;
  u8 *entry = page + d.end_free_space;
  std::memcpy(entry, child->key_comp_name, child->name_len);
  entry[child->name_len] = static_cast<u8>(child->flag);
  proprut_put_be32_at(entry, child->name_len + 1, child->child_addr);
  proprut_dir_write(page, start, d);
  proprut_put_be32_at(page, slot_off(start, slot), size);
  proprut_put_be32_at(page, slot_off(start, slot) + 4, d.end_free_space);
  u_trace(comp, 4, "%s: entry of %u bytes in slot %u at %u", fn, size, slot, d.end_free_space);
  return PROPR_SUCCESS;
}

u32 proprut_kce_delete(const propr_fmt &f, u64 comp, const char *fn, u8 *page, u32 start,
                       const proprut_kce_pos &pos) {
  if (page == nullptr) return PROPR_ERR_STORAGE;
  // The caller's counters and slot must be the page's own, so that every
  // move below stays inside the page.
  if (!dir_ok(f, page, start)) return bad_dir(comp, fn, start);
  const proprut_dir d = proprut_dir_read(page, start);
  // A position goes stale as soon as another insertion or deletion changes the directory.
  // Comparing the counters and the slot catches a mismatch before any byte is moved.
  if (d.num_entry != pos.dir.num_entry || d.free_space_size != pos.dir.free_space_size ||
      d.end_free_space != pos.dir.end_free_space || pos.index >= d.num_entry ||
      pos.entry_size == 0 || proprut_be32_at(page, slot_off(start, pos.index)) != pos.entry_size ||
      proprut_be32_at(page, slot_off(start, pos.index) + 4) != pos.entry_loc) {
    u_trace(comp, 0, "%s: slot %u does not match the directory at %u", fn, pos.index, start);
    return PROPR_ERR_STORAGE;
  }
  const u32 n = pos.entry_size, at = pos.entry_loc, end = d.end_free_space;
  proprut_put_be32_at(page, slot_off(start, pos.index), 0);
  proprut_put_be32_at(page, slot_off(start, pos.index) + 4, 0);
  std::memset(page + at, 0, n);
  // Moves the entries stored below the deleted one up by its size. With end 4000 and an entry of
  // 20 bytes at 4050, the 50 bytes from 4000 go to 4020, and 4000 to 4019 are then cleared. The
  // ranges can overlap, hence memmove.
  std::memmove(page + end + n, page + end, at - end);
  std::memset(page + end, 0, n);
  for (u32 i = 0; i < d.num_entry; ++i) {
    const u32 loc = proprut_be32_at(page, slot_off(start, i) + 4);
    // Only entries that lay below the hole have moved. Slots keep their index, and a deleted slot
    // has offset 0 and is skipped.
    if (loc != 0 && loc < at) proprut_put_be32_at(page, slot_off(start, i) + 4, loc + n);
  }
  // Only the entry's bytes return to the free count. The slot stays in num_entry, so its 8 bytes
  // remain charged until the slot is reused.
  proprut_dir_write(page, start, {d.num_entry, d.free_space_size + n, end + n});
  return PROPR_SUCCESS;
}

// Calls `each` in slot order, which need not be name order, and passes over deleted slots and
// empty names. The name points into the page without a terminator. A false result means that no
// call was made.
bool proprut_kce_each(
    const propr_fmt &f, const u8 *page, u32 start,
    const std::function<void(const u8 *name, u32 len, u8 flag, u32 child)> &each) {
  // Counts and extents come from disk: a directory that leaves its page is
  // refused before a single entry is looked at.
  if (page == nullptr || !dir_ok(f, page, start)) return false;
  const u32 num_entry = proprut_be32_at(page, start);
  for (u32 i = 0; i < num_entry; ++i) {
    const u32 entry_size = proprut_be32_at(page, slot_off(start, i));
    if (entry_size <= PROPR_KCE_OVERHEAD) continue;
    const u32 loc = proprut_be32_at(page, slot_off(start, i) + 4);
    const u32 n = entry_size - PROPR_KCE_OVERHEAD;
    each(page + loc, n, page[loc + n], proprut_be32_at(page, loc + n + 1));
  }
  return true;
}

// Appends the names with their terminators at out + off, where the caller must have provided the
// room. The totals are added to, not reset: "A" and "BC" write 5 bytes, raising *length by 5 and
// *count by 2.
u32 proprut_kce_names(const propr_fmt &f, u64 comp, const char *fn, const u8 *page, u32 start,
                      char *out, u32 off, u32 *length, u32 *count) {
  char *pos = out + off;
  const bool sound = proprut_kce_each(f, page, start, [&](const u8 *name, u32 n, u8, u32) {
    std::memcpy(pos, name, n);
    pos[n] = '\0';
    pos += n + 1;
    *length += n + 1;
    *count += 1;
  });
  return sound ? u32{PROPR_SUCCESS} : bad_dir(comp, fn, start);
}

// The stated length must be the length up to the first NUL, so a name with an embedded NUL is
// refused; find_slot, which measures with strlen, could not match one. An empty name passes.
bool proprut_child_name_ok(const propr_keydesc *child) {
  return child->key_comp_name != nullptr && child->name_len < PROPR_COMP_SIZE &&
         strnlen(child->key_comp_name, PROPR_COMP_SIZE) == child->name_len;
}

extern "C" {

u32 proprut_check_dir(const u8 page[4096], u32 start_ptr) {
  return proprut_dir_ok(propr_fmt_current, page, start_ptr) ? PROPR_SUCCESS : PROPR_ERR_STORAGE;
}

// Returns the position as separate values that proprutdkcesp takes back. When the name is absent
// the three counters are still set and the slot outputs are left alone; on an error no output is
// written.
u32 proprutmkceb(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                 u32 *num_entry, u32 *free_space_size, u32 *end_free_space, u32 *index,
                 u32 *entry_loc, u32 *entry_size) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutmkceb: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (num_entry == nullptr || free_space_size == nullptr || end_free_space == nullptr ||
      index == nullptr || entry_loc == nullptr || entry_size == nullptr)
    return PROPR_ERR_STORAGE;
  proprut_kce_pos pos{};
  const u32 rc = proprut_kce_find(propr_fmt_current, proprut_raw_comp(handle), "proprutmkceb", page,
                                  start_ptr, name, false, &pos, nullptr);
  if (rc == PROPR_ERR_STORAGE) return rc;
  *num_entry = pos.dir.num_entry;
  *free_space_size = pos.dir.free_space_size;
  *end_free_space = pos.dir.end_free_space;
  if (rc != PROPR_KCE_FOUND) return rc;
  *index = pos.index;
  *entry_size = pos.entry_size;
  *entry_loc = pos.entry_loc;
  return PROPR_KCE_FOUND;
}

// Unlike proprutmkceb this passes over entries with empty names, and it returns the entry's
// contents instead of its position.
u32 proprutfkcesp(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                  propr_keydesc *out) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutfkcesp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (out == nullptr) return PROPR_ERR_STORAGE;
  proprut_kce_pos pos{};
  return proprut_kce_find(propr_fmt_current, proprut_raw_comp(handle), "proprutfkcesp", page,
                          start_ptr, name, true, &pos, out);
}

u32 proprutikcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, const propr_keydesc *child) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutikcesp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_kce_insert(propr_fmt_current, proprut_raw_comp(handle), "proprutikcesp", page,
                            start_ptr, child);
}

// The values must come from proprutmkceb on the same page with no change in between; they are
// compared with the page before anything is deleted.
u32 proprutdkcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, u32 num_entry,
                  u32 free_space_size, u32 end_free_space, u32 index, u32 entry_loc,
                  u32 entry_size) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutdkcesp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_kce_delete(
      propr_fmt_current, proprut_raw_comp(handle), "proprutdkcesp", page, start_ptr,
      {{num_entry, free_space_size, end_free_space}, index, entry_loc, entry_size});
}

}  // extern "C"
