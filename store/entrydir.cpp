// Subkey entry directories: the directory inside a key node and in its up to
// 25 slotted pages, and the search, insertion and deletion of an entry.
#include <bitset>
#include <cstring>

#include "store/store.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;
// A slot is two big-endian 32-bit words: the entry's size, then its offset in the page. A size of
// 0 marks a slot without an entry.
constexpr u32 kSlot = 8;
constexpr u32 kMaxEntry = PROPRCH_SUBKEY_SIZE - 1 + PROPR_KCE_OVERHEAD;  // 260

// The three counters that open a directory. Slots grow upward behind them while entries grow
// downward from the page's end; end_free_space is the offset of the lowest entry, or the page size
// when there is none.
struct Dir {
  u32 num_entry;
  u32 free_space_size;
  u32 end_free_space;
};

u32 slot_off(u32 start, u32 i) {
  return start + PROPR_KCE_SLOTS + kSlot * i;
}

Dir read_counters(const u8 *page, u32 start) {
  return {proprut_be32_at(page, start), proprut_be32_at(page, start + 4),
          proprut_be32_at(page, start + 8)};
}

void write_counters(u8 *page, u32 start, const Dir &d) {
  proprut_put_be32_at(page, start, d.num_entry);
  proprut_put_be32_at(page, start + 4, d.free_space_size);
  proprut_put_be32_at(page, start + 8, d.end_free_space);
}

// A directory is sound when its slots lie below end_free_space, its free
// count is the one its counters imply, and its live entries tile the bytes
// from end_free_space to the page's end without overlapping.  Every later
// offset is then inside the page.
bool dir_ok(const u8 *page, u32 start) {
  // Also keeps the subtraction in the next check from wrapping below zero.
  if (start < PROPR_HDR_SIZE || start > kPage - PROPR_KCE_SLOTS) return false;
  const Dir d = read_counters(page, start);
  // Bounds the count before any slot is read, so the loop below cannot run off the page.
  if (d.num_entry > (kPage - start - PROPR_KCE_SLOTS) / kSlot) return false;
  const u32 slots_end = slot_off(start, d.num_entry);
  if (d.end_free_space < slots_end || d.end_free_space > kPage) return false;
  // The free count runs from the directory's start, so it includes the counters themselves but not
  // the slots. An empty directory therefore has kPage - start free.
  if (d.free_space_size != d.end_free_space - start - kSlot * d.num_entry) return false;
  std::bitset<kPage> used;
  u32 live = 0;
  for (u32 i = 0; i < d.num_entry; ++i) {
    const u32 size = proprut_be32_at(page, slot_off(start, i));
    const u32 loc = proprut_be32_at(page, slot_off(start, i) + 4);
    if (size == 0) continue;
    // The size is bounded before it is subtracted from kPage, so that subtraction cannot wrap.
    if (size < PROPR_KCE_OVERHEAD || size > kMaxEntry || loc < d.end_free_space ||
        loc > kPage - size)
      return false;
    for (u32 b = loc; b < loc + size; ++b) {
      if (used[b]) return false;
      used[b] = true;
    }
    live += size;
  }
  // The entries do not overlap and none starts below end_free_space, so an equal sum means there
  // is no gap between them either. Deletion relies on this when it slides entries together.
  return live == kPage - d.end_free_space;
}

u32 bad_dir(u64 comp, const char *fn, u32 start) {
  u_trace(comp, 0, "%s: entry directory at %u is damaged", fn, start);
  return PROPR_ERR_STORAGE;
}

// Slot of the first live entry holding exactly `name`; entries with an empty
// name are passed over when skip_empty is set.  The directory is sound.
bool find_slot(u64 comp, const u8 *page, u32 start, const char *name, bool skip_empty, u32 *index) {
  const size_t len = std::strlen(name);
  const u32 n = proprut_be32_at(page, start);
  for (u32 i = 0; i < n; ++i) {
    const u32 size = proprut_be32_at(page, slot_off(start, i));
    if (size == 0) continue;
    // An entry of just the overhead has no name bytes.
    if (skip_empty && size == PROPR_KCE_OVERHEAD) {
      u_trace(comp, 4, "proprutfkcesp: entry name len is 0");
      continue;
    }
    const u32 loc = proprut_be32_at(page, slot_off(start, i) + 4);
    // Lengths are compared first, so "ab" does not match "abc". The subtraction cannot wrap,
    // because a sound directory holds no live entry smaller than the overhead.
    if (size - PROPR_KCE_OVERHEAD == len && std::memcmp(page + loc, name, len) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

// The node's slotted-page list: dense from index 0 and every address a data
// page of the store.  Returns false for a damaged list.
bool read_kce_list(const proprhandle *h, const u8 *node, u32 list[PROPR_KCE_PAGES]) {
  bool ended = false;
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    // Address 0 marks the end of the list, so page 0 can never serve as a slotted page.
    list[j] = proprut_be32_at(node, PROPR_TN_KCE_ADDR + 4 * j);
    if (list[j] == 0) {
      ended = true;
    } else if (ended || list[j] >= h->numpage) {
      // A used address after a 0 is refused, because the loops over the list stop at the first 0
      // and would miss that page.
      return false;
    }
  }
  return true;
}

void write_kce_list(u8 *node, const u32 list[PROPR_KCE_PAGES]) {
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j)
    proprut_put_be32_at(node, PROPR_TN_KCE_ADDR + 4 * j, list[j]);
}

// Turns a page number of the store into a byte offset; page 0 begins at proprhandle_rtnst.
u32 page_off(const proprhandle *h, u32 p) {
  return h->proprhandle_rtnst + p * kPage;
}

u32 read_page(proprhandle *h, u32 p, u8 *buf) {
  return proprior(h, buf, kPage, page_off(h, p), 0, PROPR_LOC_ALL);
}

u32 write_page(proprhandle *h, u32 p, u8 *buf) {
  // The checksum is stored in the buffer itself, so every change to the page has to be made before
  // this call.
  proprut_set_checksum(buf, kPage);
  return propriow(h, buf, kPage, page_off(h, p), PROPR_LOC_ALL);
}

// A component name as a descriptor carries it: at most 255 bytes, its
// length recorded in name_len.
bool child_name_ok(const propr_keydesc *child) {
  // The scan is bounded, so a name without a NUL in its first 256 bytes yields 256 and fails the
  // comparison instead of being read further.
  return child->key_comp_name != nullptr && child->name_len < PROPRCH_SUBKEY_SIZE &&
         strnlen(child->key_comp_name, PROPRCH_SUBKEY_SIZE) == child->name_len;
}

// Room test of the two kinds of directory, on signed counts so that a count
// below 20 never fits.
bool node_has_room(const Dir &d, u32 size) {
  // The reserve covers what an insertion needs besides the entry. With a reserve of 20, 50 free
  // bytes admit an entry of exactly 30.
  return static_cast<i32>(d.free_space_size) - static_cast<i32>(PROPR_KCE_ROOM) >=
         static_cast<i32>(size);
}
bool slotted_has_room(const Dir &d, u32 size) {
  // Unlike the node's test this one is strict: with a reserve of 20, an entry of 30 needs 51 free
  // bytes here.
  return static_cast<i32>(d.free_space_size) - static_cast<i32>(PROPR_KCE_ROOM) >
         static_cast<i32>(size);
}

// Node page of a directory change: read, a TNODE header, a sound directory
// and slotted-page list, a subkey count within the limit; anything else is
// an invalid node.  read_msg takes (code, offset), bad_msg the page.
u32 read_parent_node(proprhandle *h, u32 p, u8 *node, u32 list[PROPR_KCE_PAGES], u32 *num_subkey,
                     const char *read_msg, const char *bad_msg) {
  const u64 comp = proprut_raw_comp(h);
  // Tested before the offset is computed, so a wild address causes no read.
  if (p >= h->numpage) {
    u_trace(comp, 0, bad_msg, p);
    return PROPR_ERR_BAD_TNODE;
  }
  u32 rc = read_page(h, p, node);
  if (rc != 0) {
    u_trace(comp, 0, read_msg, rc, page_off(h, p));
    return rc;
  }
  *num_subkey = proprut_be32_at(node, PROPR_TN_NUM_SUBKEY);
  // All that the callers index or count by is checked here, before they change anything. The
  // header goes first, since the other fields mean nothing in a block of another type.
  if (!proprut_hdr_ok(node, PROPR_BLK_TNODE) || !dir_ok(node, PROPR_TN_DIR) ||
      !read_kce_list(h, node, list) || *num_subkey > PROPR_MAX_SUBKEY) {
    u_trace(comp, 0, bad_msg, p);
    return PROPR_ERR_BAD_TNODE;
  }
  return PROPR_SUCCESS;
}

// The node's image with its list and new subkey count, written last.
u32 finish_node(proprhandle *h, u32 p, u8 *node, const u32 list[PROPR_KCE_PAGES], u32 num_subkey,
                const char *msg) {
  // List and count go out in the same page write as any change to the node's own directory, so the
  // three stay in step.
  write_kce_list(node, list);
  proprut_put_be32_at(node, PROPR_TN_NUM_SUBKEY, num_subkey);
  const u32 rc = write_page(h, p, node);
  if (rc != 0) u_trace(proprut_raw_comp(h), 0, msg, rc, page_off(h, p));
  return rc;
}

}  // namespace

extern "C" {

// Gives other code the same soundness test that the functions here apply; a null page fails it
// too.
u32 proprut_check_dir(const u8 page[4096], u32 start_ptr) {
  return page != nullptr && dir_ok(page, start_ptr) ? PROPR_SUCCESS : PROPR_ERR_STORAGE;
}

// Locates an entry for proprutdkcesp, which wants these values back unchanged. The three counters
// are filled in even when the name is not found; index, entry_loc and entry_size only when it is.
// Unlike proprutfkcesp it also matches an entry with an empty name.
u32 proprutmkceb(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                 u32 *num_entry, u32 *free_space_size, u32 *end_free_space, u32 *index,
                 u32 *entry_loc, u32 *entry_size) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutmkceb: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (page == nullptr || name == nullptr || num_entry == nullptr || free_space_size == nullptr ||
      end_free_space == nullptr || index == nullptr || entry_loc == nullptr ||
      entry_size == nullptr)
    return PROPR_ERR_STORAGE;
  // find_slot does no bounds checks of its own, so this test has to come first.
  if (!dir_ok(page, start_ptr)) return bad_dir(comp, "proprutmkceb", start_ptr);
  const Dir d = read_counters(page, start_ptr);
  *num_entry = d.num_entry;
  *free_space_size = d.free_space_size;
  *end_free_space = d.end_free_space;
  u32 i = 0;
  if (!find_slot(comp, page, start_ptr, name, false, &i)) return PROPR_KCE_NOT_FOUND;
  *index = i;
  *entry_size = proprut_be32_at(page, slot_off(start_ptr, i));
  *entry_loc = proprut_be32_at(page, slot_off(start_ptr, i) + 4);
  return PROPR_KCE_FOUND;
}

// Looks a name up in one directory and fills only flag and child_addr of out; the other fields,
// and all of them when the name is not found, stay as they were.
u32 proprutfkcesp(proprhandle *handle, const u8 page[4096], u32 start_ptr, const char *name,
                  propr_keydesc *out) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutfkcesp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (page == nullptr || name == nullptr || out == nullptr) return PROPR_ERR_STORAGE;
  if (!dir_ok(page, start_ptr)) return bad_dir(comp, "proprutfkcesp", start_ptr);
  u32 i = 0;
  if (!find_slot(comp, page, start_ptr, name, true, &i)) return PROPR_KCE_NOT_FOUND;
  const u32 size = proprut_be32_at(page, slot_off(start_ptr, i));
  const u32 loc = proprut_be32_at(page, slot_off(start_ptr, i) + 4);
  const u32 name_len = size - PROPR_KCE_OVERHEAD;
  // An entry is the name without a NUL, one flag byte, then the child's address as 4 big-endian
  // bytes. For "abc" the size is 8, with the flag at loc + 3 and the address at loc + 4.
  out->flag = page[loc + name_len];
  out->child_addr = proprut_be32_at(page, loc + name_len + 1);
  return PROPR_KCE_FOUND;
}

// Changes only the page image; writing it, and logging it where needed, is left to the caller. It
// does not search for the name first, so the caller must know that it is new.
u32 proprutikcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, const propr_keydesc *child) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutikcesp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (page == nullptr || child == nullptr || !child_name_ok(child)) return PROPR_ERR_STORAGE;
  if (!dir_ok(page, start_ptr)) return bad_dir(comp, "proprutikcesp", start_ptr);
  Dir d = read_counters(page, start_ptr);
  const u32 size = child->name_len + PROPR_KCE_OVERHEAD;
  u32 slot = 0;
  while (slot < d.num_entry && proprut_be32_at(page, slot_off(start_ptr, slot)) != 0) ++slot;
  // A slot emptied by a deletion is taken before the slot array grows, and then num_entry stays
  // the same.
  const bool append = slot == d.num_entry;
  // The callers test the room by the directory's count; refusing here too
  // keeps a wrong caller from writing over the slots.
  const u32 slots_end = slot_off(start_ptr, d.num_entry + (append ? 1 : 0));
  // The new entry must end up above the slot array, counted with the extra slot when one is
  // appended.
  if (u64{slots_end} + size > d.end_free_space) {
    u_trace(comp, 0, "proprutikcesp: no room for an entry of %u bytes at %u", size, start_ptr);
    return PROPR_ERR_STORAGE;
  }
  if (append) {
    d.num_entry += 1;
    // An appended slot uses up free space as well. Adding "abc" to an empty directory takes 8 + 8
    // = 16 bytes, while in a reused slot it takes 8.
    d.free_space_size -= size + kSlot;
  } else {
    d.free_space_size -= size;
  }
  // The entry goes directly below the lowest one, which keeps the entries free of gaps: from 4096,
  // an entry of 8 bytes moves the end to 4088.
  d.end_free_space -= size;
  u8 *entry = page + d.end_free_space;
  std::memcpy(entry, child->key_comp_name, child->name_len);
  entry[child->name_len] = static_cast<u8>(child->flag);
  proprut_put_be32_at(entry, child->name_len + 1, child->child_addr);
  write_counters(page, start_ptr, d);
  proprut_put_be32_at(page, slot_off(start_ptr, slot), size);
  proprut_put_be32_at(page, slot_off(start_ptr, slot) + 4, d.end_free_space);
  u_trace(comp, 4, "proprutikcesp: entry of %u bytes in slot %u at %u", size, slot,
          d.end_free_space);
  return PROPR_SUCCESS;
}

// Removes one entry and closes the gap, in the page image only. The counters, index, location and
// size must come from proprutmkceb on the same page with no change in between.
u32 proprutdkcesp(proprhandle *handle, u8 page[4096], u32 start_ptr, u32 num_entry,
                  u32 free_space_size, u32 end_free_space, u32 index, u32 entry_loc,
                  u32 entry_size) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutdkcesp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (page == nullptr) return PROPR_ERR_STORAGE;
  // The caller's counters and slot must be the page's own, so that every
  // move below stays inside the page.
  if (!dir_ok(page, start_ptr)) return bad_dir(comp, "proprutdkcesp", start_ptr);
  const Dir d = read_counters(page, start_ptr);
  // The index is tested before the slot is read through it; a size of 0 would name a slot that is
  // already empty.
  if (d.num_entry != num_entry || d.free_space_size != free_space_size ||
      d.end_free_space != end_free_space || index >= num_entry || entry_size == 0 ||
      proprut_be32_at(page, slot_off(start_ptr, index)) != entry_size ||
      proprut_be32_at(page, slot_off(start_ptr, index) + 4) != entry_loc) {
    u_trace(comp, 0, "proprutdkcesp: slot %u does not match the directory at %u", index, start_ptr);
    return PROPR_ERR_STORAGE;
  }
  const u32 n = entry_size, at = entry_loc, end = end_free_space;
  // The slot is cleared but stays counted, so the other entries keep their indexes and a later
  // insertion can take it.
  proprut_put_be32_at(page, slot_off(start_ptr, index), 0);
  proprut_put_be32_at(page, slot_off(start_ptr, index) + 4, 0);
  std::memset(page + at, 0, n);
  // Entries below the removed one slide up by its size. With end 4000, at 4050 and n 20, bytes
  // 4000 to 4049 move to 4020 to 4069. The two ranges may overlap, hence memmove.
  std::memmove(page + end + n, page + end, at - end);
  std::memset(page + end, 0, n);
  for (u32 i = 0; i < num_entry; ++i) {
    const u32 loc = proprut_be32_at(page, slot_off(start_ptr, i) + 4);
    // Only entries that lay below the removed one have moved. Empty slots hold location 0 and must
    // keep it.
    if (loc != 0 && loc < at) proprut_put_be32_at(page, slot_off(start_ptr, i) + 4, loc + n);
  }
  // Free space grows by the entry alone, since its slot is still counted.
  write_counters(page, start_ptr, {num_entry, free_space_size + n, end + n});
  return PROPR_SUCCESS;
}

// Searches the node's own directory first, then the slotted pages in list order, and stops at the
// first match or error. The node is the page at parent->child_addr.
u32 proprutfkce(proprhandle *handle, const propr_keydesc *parent, const char *name,
                propr_keydesc *out) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutfkceb: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (name == nullptr) {
    u_trace(comp, 0, "fkce:1:NULL key_comp_name passed");
    return PROPR_ERR_STORAGE;
  }
  if (parent == nullptr || out == nullptr) return PROPR_ERR_STORAGE;
  const u32 p = parent->child_addr;
  if (p >= handle->numpage) {
    u_trace(comp, 0, "fkce:2: tnode %u lies beyond the store", p);
    return PROPR_ERR_STORAGE;
  }
  alignas(8) u8 node[kPage];
  u32 rc = read_page(handle, p, node);
  if (rc != 0) {
    u_trace(comp, 0, "fkce:2: problem [%d] reading the tnode %d", rc, page_off(handle, p));
    return rc;
  }
  if (!proprut_hdr_ok(node, PROPR_BLK_TNODE)) {
    u_trace(comp, 0, "fkce:3: Tnode block is not valid. tnode addr %d", page_off(handle, p));
    const lsfarg args[] = {u_arg_int(25), u_arg_str("Tnode block is not valid")};
    // The error recorded in the context is the specific PROPR_ERR_BAD_TNODE, while the caller
    // receives PROPR_ERR_STORAGE.
    u_set_gbl_comp_error(handle->proprhandle_krgctx, U_COMP_CONFIG, PROPR_ERR_BAD_TNODE, args, 2);
    return PROPR_ERR_STORAGE;
  }
  u32 list[PROPR_KCE_PAGES];
  if (!read_kce_list(handle, node, list)) {
    u_trace(comp, 0, "fkce:3: slotted page list of tnode %d is damaged", p);
    return PROPR_ERR_STORAGE;
  }
  // Set before the search, so it holds even when the name is not found. proprutdkce reads its
  // node's address from this same field.
  out->parent_addr = p;
  rc = proprutfkcesp(handle, node, PROPR_TN_DIR, name, out);
  // A match and a damaged directory both end the search here; only a clean miss goes on to the
  // slotted pages.
  if (rc != PROPR_KCE_NOT_FOUND) return rc;
  alignas(8) u8 spage[kPage];
  for (u32 j = 0; j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(handle, list[j], spage);
    if (rc != 0) {
      u_trace(comp, 0, "proprutfkce: problem [%d] reading the tnode %d", rc,
              page_off(handle, list[j]));
      return rc;
    }
    if (!proprut_hdr_ok(spage, PROPR_BLK_KCE)) return PROPR_ERR_STORAGE;
    // A page that has never had a slot cannot hold the name, so it is passed over.
    if (proprut_be32_at(spage, PROPR_KCE_DIR) == 0) continue;
    rc = proprutfkcesp(handle, spage, PROPR_KCE_DIR, name, out);
    if (rc != PROPR_KCE_NOT_FOUND) return rc;
  }
  return PROPR_KCE_NOT_FOUND;
}

// Adds an entry to the node's own directory if it has room, otherwise to the first slotted page
// with room, otherwise to a new page. The node is written last, so a failure before that leaves
// its stored list and count as they were.
u32 proprutckce(proprhandle *handle, const propr_keydesc *child, const propr_keydesc *parent) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutckce: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (child == nullptr || parent == nullptr || !child_name_ok(child)) {
    u_trace(comp, 0, "ckce: child descriptor missing or its name malformed");
    return PROPR_ERR_STORAGE;
  }
  const u32 p = parent->child_addr;
  alignas(8) u8 node[kPage];
  u32 list[PROPR_KCE_PAGES];
  u32 num_subkey = 0;
  u32 rc = read_parent_node(handle, p, node, list, &num_subkey,
                            "utckce:1: problem [%d] reading the tnode parent_tnode_addr %d",
                            "ckce:1:Invalid Tnode tnode_addr=%d\n");
  if (rc != 0) return rc;
  // Equality is enough, because read_parent_node has already refused a larger count.
  if (num_subkey == PROPR_MAX_SUBKEY) {
    u_trace(comp, 1, "ckce:2:MAX SUBKEYS EXIST FOR THE TNODE %d", p);
    return PROPR_ERR_TOO_MANY_SUBKEYS;
  }
  const u32 size = child->name_len + PROPR_KCE_OVERHEAD;
  if (node_has_room(read_counters(node, PROPR_TN_DIR), size)) {
    rc = proprutikcesp(handle, node, PROPR_TN_DIR, child);
    if (rc != 0) return rc;
    return finish_node(handle, p, node, list, num_subkey + 1,
                       "utckce:8: Problem [%d] writing the tnode %d");
  }
  alignas(8) u8 spage[kPage];
  u32 j = 0;
  // Stops with j at the first page with room, at the first unused list position, or at
  // PROPR_KCE_PAGES when every page is in use and full.
  for (; j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(handle, list[j], spage);
    if (rc != 0) {
      u_trace(comp, 0, "ckce:3: problem [%d] reading slotted page, page_addr %d j = %d", rc,
              page_off(handle, list[j]), j);
      return rc;
    }
    if (!proprut_hdr_ok(spage, PROPR_BLK_KCE) || !dir_ok(spage, PROPR_KCE_DIR)) {
      u_trace(comp, 0, "ckce:3: slotted page %d is not valid", list[j]);
      return PROPR_ERR_STORAGE;
    }
    if (slotted_has_room(read_counters(spage, PROPR_KCE_DIR), size)) break;
  }
  if (j == PROPR_KCE_PAGES) {
    u_trace(comp, 0, "ckce: all %u slotted pages of tnode %d are full", PROPR_KCE_PAGES, p);
    return PROPR_ERR_LOG_FULL;
  }
  // A used position means the loop broke off at a page with room, and spage still holds that page
  // unchanged, as the log needs it.
  if (list[j] != 0) {
    // An existing page changes in place: its before-image goes to the log.
    rc = proprut_log_once(handle, list[j], spage);
    if (rc != 0) return rc;
  } else {
    u32 fresh = 0;
    rc = proprutffp(handle, &fresh);
    if (rc != 0) {
      if (rc == PROPR_ERR_LOG_FULL)
        u_trace(comp, 0, "ckce:4: no free page");
      else
        u_trace(comp, 0, "ckce: proprutffp failed (%d)", rc);
      return rc;
    }
    // So far only the copy in memory; the new page becomes reachable when finish_node stores the
    // list.
    list[j] = fresh;
    std::memset(spage, 0, kPage);
    propr_hdr hdr;
    // The header takes a block number counted from offset 0, not the store's own page number. With
    // proprhandle_rtnst at 4096, page 3 is block 4.
    proprut_init_hdr(handle, &hdr, page_off(handle, fresh) / kPage, PROPR_BLK_KCE);
    std::memcpy(spage, &hdr, sizeof hdr);
    // These are the counters dir_ok expects of an empty directory; the insertion below would
    // refuse others.
    write_counters(spage, PROPR_KCE_DIR, {0, kPage - PROPR_KCE_DIR, kPage});
  }
  rc = proprutikcesp(handle, spage, PROPR_KCE_DIR, child);
  if (rc != 0) return rc;
  // Written before the node, so that the stored list never names a page whose contents have not
  // been written.
  rc = write_page(handle, list[j], spage);
  if (rc != 0) {
    u_trace(comp, 0, "utckce: problem [%d] writing the page addr %d", rc,
            page_off(handle, list[j]));
    return rc;
  }
  return finish_node(handle, p, node, list, num_subkey + 1,
                     "utckce:8: Problem [%d] writing the tnode %d");
}

// Takes the name and parent_addr from desc and removes the entry from the node or from one of its
// slotted pages. flags matters only for releasing a page that becomes empty.
u32 proprutdkce(proprhandle *handle, const propr_keydesc *desc, u32 flags) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutdkce: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  if (desc == nullptr || desc->key_comp_name == nullptr) return PROPR_ERR_STORAGE;
  const char *name = desc->key_comp_name;
  const u32 p = desc->parent_addr;
  alignas(8) u8 node[kPage];
  u32 list[PROPR_KCE_PAGES];
  u32 num_subkey = 0;
  u32 rc = read_parent_node(handle, p, node, list, &num_subkey,
                            "proprutdkce: problem [%d] reading the tnode %d",
                            "dkce:1:Invalid Tnode tnode_addr=%d");
  if (rc != 0) return rc;
  Dir d{};
  u32 index = 0, loc = 0, size = 0;
  rc = proprutmkceb(handle, node, PROPR_TN_DIR, name, &d.num_entry, &d.free_space_size,
                    &d.end_free_space, &index, &loc, &size);
  // An entry under a node that counts no subkey means a damaged node; it is
  // refused before any page changes.
  const auto counted = [&] {
    if (num_subkey != 0) return true;
    u_trace(comp, 0, "proprutdkce: tnode %d holds an entry but counts no subkey", p);
    return false;
  };
  // Any other result means the lookup refused the directory, which is reported as an invalid node.
  if (rc != PROPR_KCE_FOUND && rc != PROPR_KCE_NOT_FOUND) return PROPR_ERR_BAD_TNODE;
  bool found = rc == PROPR_KCE_FOUND;
  if (found) {
    if (!counted()) return PROPR_ERR_BAD_TNODE;
    // Changes only the image in memory; finish_node at the end writes it.
    rc = proprutdkcesp(handle, node, PROPR_TN_DIR, d.num_entry, d.free_space_size, d.end_free_space,
                       index, loc, size);
    if (rc != 0) return rc;
  }
  alignas(8) u8 spage[kPage], before[kPage];
  // Skipped altogether when the node itself held the entry.
  for (u32 j = 0; !found && j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(handle, list[j], spage);
    if (rc != 0) {
      u_trace(comp, 0, "proprutdkce: problem [%d] reading the tnode %d", rc,
              page_off(handle, list[j]));
      return rc;
    }
    // Checked as the search and the insertion check it, before it is rewritten.
    if (!proprut_hdr_ok(spage, PROPR_BLK_KCE)) {
      u_trace(comp, 0, "proprutdkce: slotted page %d is not valid", list[j]);
      return PROPR_ERR_STORAGE;
    }
    const Dir s = read_counters(spage, PROPR_KCE_DIR);
    // With no slots, or with all of them empty, there is nothing to find on this page.
    if (s.num_entry == 0 || s.end_free_space == kPage) continue;
    rc = proprutmkceb(handle, spage, PROPR_KCE_DIR, name, &d.num_entry, &d.free_space_size,
                      &d.end_free_space, &index, &loc, &size);
    if (rc == PROPR_KCE_NOT_FOUND) continue;
    if (rc != PROPR_KCE_FOUND) return rc;
    if (!counted()) return PROPR_ERR_BAD_TNODE;
    found = true;
    // The deletion works in place, and only afterwards is it known whether the page survives and
    // its former image must be logged.
    std::memcpy(before, spage, kPage);
    rc = proprutdkcesp(handle, spage, PROPR_KCE_DIR, d.num_entry, d.free_space_size,
                       d.end_free_space, index, loc, size);
    if (rc != 0) return rc;
    // An end_free_space equal to the page size means no live entry is left, even if emptied slots
    // are still counted.
    if (read_counters(spage, PROPR_KCE_DIR).end_free_space != kPage) {
      // The former image is logged first, and the page is not written if that fails.
      rc = proprut_log_once(handle, list[j], before);
      if (rc == 0) rc = write_page(handle, list[j], spage);
      if (rc != 0) {
        u_trace(comp, 0, "utdkce:4:  problem [%d] writing tnode %d", rc, page_off(handle, list[j]));
        return rc;
      }
    } else {
      // An emptied page is only released, never rewritten.
      if (proprutcfp(handle, list[j], flags) != 0) {
        u_trace(comp, 0, "proprutdkce: could not free the slotted page");
        return PROPR_ERR_STORAGE;
      }
      // Leaves a hole that is closed below, since read_kce_list would refuse a list with a 0
      // before a used address.
      list[j] = 0;
    }
  }
  if (!found) {
    u_trace(comp, 0, "prutdkce:5: Failed to delete entry [%s]. Retval [%d]", name,
            PROPR_ERR_KEY_NOT_FOUND);
    return PROPR_ERR_KEY_NOT_FOUND;
  }
  // At most one page was freed, so moving the last address into the first
  // hole keeps the list dense.
  u32 hole = PROPR_KCE_PAGES, last = PROPR_KCE_PAGES;
  // Finds the first unused position and the last used one; either stays at PROPR_KCE_PAGES when
  // there is none.
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    if (list[j] == 0 && hole == PROPR_KCE_PAGES) hole = j;
    if (list[j] != 0) last = j;
  }
  // Pages 7, 9, 12 with 7 freed read 0, 9, 12 and become 12, 9, 0. If the last page was freed, the
  // hole lies behind the last used position and nothing moves.
  if (hole < PROPR_KCE_PAGES && last < PROPR_KCE_PAGES && hole < last) {
    list[hole] = list[last];
    list[last] = 0;
  }
  // Cannot wrap below zero: counted() has refused a count of 0 on both paths that find an entry.
  return finish_node(handle, p, node, list, num_subkey - 1,
                     "dkce:7:problem [%d] writing the tnode %d");
}

}  // extern "C"
