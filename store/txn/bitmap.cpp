/* Free-space bitmaps: allocation and release of data pages.  A bitmap's first
 * read is the location layer's (loc/fcl_read.cpp); the commit that writes the
 * bitmaps lives in commit.cpp. */
#include <cstring>

#include "store/txn/txn.h"

// Tracks which data pages are in use, one bit per page with a set bit meaning taken, spread over
// bitmaps of PROPR_FCL_PAGES bits. Data pages count from 1, so page p is bit (p - 1) %
// PROPR_FCL_PAGES of bitmap (p - 1) / PROPR_FCL_PAGES. The handle-level calls check their
// arguments and build a propr_space view; proprut_space_take and proprut_space_release then load a
// bitmap through it, change it in memory and mark it for the next commit. proprutifcl comes before
// them, as it creates the bitmap records and the deferred-release list.
bool proprut_data_page_ok(const proprhandle *h, u32 page) {
  return page >= 1 && page < h->numpage && (page - 1) / PROPR_FCL_PAGES < h->proprhandle_num_fcl &&
         h->proprhandle_fcl != nullptr;
}

namespace {

/* Loads bitmap k for a change: one whose copy did not verify anywhere is
 * not changed (PROPR_ERR_STORAGE), so no commit writes it. */
u32 fcl_to_change(proprhandle *handle, u32 k, const char *fn) {
  if (proprut_read_fcl(handle, k) != 0) return PROPR_ERR_STORAGE;
  // Only changes stop here: proprutifp reads through proprut_read_fcl itself and does not test
  // this flag.
  if (!handle->proprhandle_fcl[k]->propr_fcl_unverified) return PROPR_SUCCESS;
  u_trace(proprut_raw_comp(handle), 0, "%s: bitmap %u has no sound copy; it is not changed", fn, k);
  return PROPR_ERR_STORAGE;
}

// Gives the loader the untyped signature propr_space calls, so the handle stored in the view must
// be a proprhandle.
u32 load_for_change(void *handle, u32 k, const char *fn) {
  return fcl_to_change(static_cast<proprhandle *>(handle), k, fn);
}

// The null entry is the per-bitmap trace of proprut_space_init; given() is tested there, so
// nothing is written for it.
constexpr propr_space_texts kSpaceTexts = {
    "proprutffp",
    "proprutcfp",
    "ifcl: handle->proprhandle_fcl is NULL",
    "ifcl: handle->proprhandle_fcl[%u] is NULL",
    nullptr,
    "proprutffp: allocated page %u",
    "proprutcfp: released page %u",
};

}  // namespace

// The view holds the address of the handle's bitmap array, which lets proprut_space_init fill it
// in, but copies of the counts and numpage. Build a new view for each operation so those copies
// are current.
propr_space proprut_space_of(proprhandle *h) {
  return {h,           h->metactx,       proprut_raw_comp(h), &h->proprhandle_fcl,
          h->proprhandle_num_fcl, h->proprhandle_last_fcl, h->numpage, load_for_change,
          &kSpaceTexts};
}

u32 proprut_space_init(const propr_space *s) {
  const propr_space_texts &t = *s->texts;
  const u32 n = s->num_fcl;
  // At least one slot is requested, so a null result means failed allocation even when there are
  // no bitmaps.
  auto *fcl = static_cast<propr_fcl **>(u_allocm(s->metactx, sizeof(propr_fcl *) * (n ? n : 1)));
  *s->fcl = fcl;
  if (fcl == nullptr) {
    u_trace(s->comp, 0, "%s", t.no_array);
    return PROPR_ERR_NO_MEMORY;
  }
  for (u32 k = 0; k < n; ++k) {
    if (t.making.given()) u_tracef(s->comp, 4, t.making, k);
    auto *f = static_cast<propr_fcl *>(u_allocm(s->metactx, sizeof(propr_fcl)));
    if (f == nullptr) {
      u_tracef(s->comp, 0, t.no_record, k);
      return PROPR_ERR_NO_MEMORY;
    }
    // No bitmap is read here: the zero read flag marks the bits as not loaded, and -1 stands for
    // no position recorded.
    f->propr_fcl_changed = 0;
    f->propr_fcl_last_reserved = -1;
    f->propr_fcl_first_free = -1;
    f->propr_fcl_read = 0;
    fcl[k] = f;
  }
  return PROPR_SUCCESS;
}

u32 proprut_space_take(const propr_space *s, u32 *page) {
  const propr_space_texts &t = *s->texts;
  const u64 comp = s->comp;
  const u32 n = s->num_fcl;
  propr_fcl **fcl = *s->fcl;
  // From a bitmap past the last there is nothing to search, as from none.
  if (s->last_fcl >= n || fcl == nullptr) {
    u_trace(comp, 0, "%s: no free page found (retval = %d)", t.ffp, PROPR_ERR_LOG_FULL);
    return PROPR_ERR_LOG_FULL;
  }
  // The search begins at last_fcl and goes upwards; bitmaps before it are not looked at.
  for (u32 k = s->last_fcl; k < n; ++k) {
    propr_fcl *f = fcl[k];
    f->propr_fcl_last_reserved = 0;
    // A bitmap that cannot be loaded ends the search with an error instead of being passed over.
    if (s->load(s->handle, k, t.ffp) != 0) return PROPR_ERR_STORAGE;
    u32 j = proprut_fcl_first_clear(f, static_cast<u32>(f->propr_fcl_last_reserved));
    // PROPR_FCL_PAGES, one past the highest bit, is the answer for a full bitmap; only the last
    // one turns it into a failure.
    if (j == PROPR_FCL_PAGES) {
      if (k + 1 < n) continue;
      u_trace(comp, 0, "%s: NO FREE PAGE TOTAL pages = %d free page num = %d retval = %d", t.ffp,
              s->numpage, -1, PROPR_ERR_LOG_FULL);
      return PROPR_ERR_LOG_FULL;
    }
    // Inverse of the split in proprut_space_release: bit 0 of bitmap 0 is page 1, and bit 10 is
    // page 11.
    u32 p = k * PROPR_FCL_PAGES + j + 1;
    *page = p;
    // A bitmap can cover more pages than the store has. With numpage 8 the last data page is 7, so
    // bit 7, page 8, is refused. *page is already set by then, so callers must go by the return
    // code.
    if (p >= s->numpage) {
      u_trace(comp, 0, "%s: NO FREE PAGE TOTAL pages = %d free page num = %d retval = %d", t.ffp,
              s->numpage, p, PROPR_ERR_LOG_FULL);
      return PROPR_ERR_LOG_FULL;
    }
    // Bit 10 lies in byte 1 under mask 4. The changed flag is what makes the commit write this
    // bitmap.
    f->propr_fcl_page[j / 8] |= static_cast<u8>(1u << (j % 8));
    f->propr_fcl_changed = 1;
    f->propr_fcl_last_reserved = static_cast<i32>(j);
    if (t.taken.given()) u_tracef(comp, 4, t.taken, p);
    return PROPR_SUCCESS;
  }
  return PROPR_ERR_LOG_FULL;  // not reached: the last bitmap returns above
}

u32 proprut_space_release(const propr_space *s, u32 page) {
  // The page must already have passed proprut_data_page_ok: page 0 would wrap around to a huge
  // index.
  const u32 k = (page - 1) / PROPR_FCL_PAGES, j = (page - 1) % PROPR_FCL_PAGES;
  if (s->load(s->handle, k, s->texts->cfp) != 0) return PROPR_ERR_STORAGE;
  propr_fcl *f = (*s->fcl)[k];
  f->propr_fcl_changed = 1;
  f->propr_fcl_page[j / 8] &= static_cast<u8>(~(1u << (j % 8)));
  // Keeps the lowest bit released since the last reset: releasing bits 40, 12 and 30 leaves 12.
  // Commit and rollback use it to move last_reserved back.
  if (f->propr_fcl_first_free < 0 || f->propr_fcl_first_free > static_cast<i32>(j))
    f->propr_fcl_first_free = static_cast<i32>(j);
  if (s->texts->released.given()) u_tracef(s->comp, 4, s->texts->released, page);
  return PROPR_SUCCESS;
}

u32 proprutifcl(proprhandle *handle) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutifcl: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  const propr_space s = proprut_space_of(handle);
  // A failure from here on leaves what was already allocated attached to the handle.
  if (u32 rc = proprut_space_init(&s)) return rc;
  handle->propr_handle_free_page_list =
      static_cast<u32 *>(u_allocm(handle->metactx, sizeof(u32) * PROPR_LOG_LIST_STEP));
  if (handle->propr_handle_free_page_list == nullptr) {
    u_trace(comp, 0, "utifcl:No more memory for free page list");
    return PROPR_ERR_NO_MEMORY;
  }
  handle->proprhandle_free_page_list_max = PROPR_LOG_LIST_STEP;
  handle->proprhandle_free_page_list_used = 0;
  return PROPR_SUCCESS;
}

u32 proprutffp(proprhandle *handle, u32 *page) {
  if (handle == nullptr || page == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutffp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const propr_space s = proprut_space_of(handle);
  return proprut_space_take(&s, page);
}

u32 proprutifp(proprhandle *handle, u32 page, u32 *isfree) {
  if (handle == nullptr || isfree == nullptr) {
    u_trace(proprut_raw_comp(handle), 0, "proprutifp: Backend context or isfree passed is null");
    return PROPR_ERR_NULL_ARG;
  }
  *isfree = 0;
  // The root has no bit and is never free, so it is answered as in use without an error.
  if (page == 0) return PROPR_SUCCESS;
  if (!proprut_data_page_ok(handle, page)) {
    u_trace(proprut_raw_comp(handle), 0, "proprutifp: page [%u] is not a data page (numpage %u)",
            page, handle->numpage);
    return PROPR_ERR_STORAGE;
  }
  const u32 k = (page - 1) / PROPR_FCL_PAGES, j = (page - 1) % PROPR_FCL_PAGES;
  // On failure *isfree is still 0, so the page reads as in use.
  if (proprut_read_fcl(handle, k) != 0) {
    u_trace(proprut_raw_comp(handle), 0, "proprutifp: Failed to read FCL");
    return PROPR_ERR_STORAGE;
  }
  if (!proprut_fcl_bit(handle->proprhandle_fcl[k], j)) *isfree = 1;
  return PROPR_SUCCESS;
}

u32 proprutcfp(proprhandle *handle, u32 page, u32 flags) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutcfp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = proprut_raw_comp(handle);
  // Page 0 is the root and has no bit; a deferred bad page would only fail the commit later.
  if (!proprut_data_page_ok(handle, page)) {
    u_trace(comp, 0, "proprutcfp: page [%u] is not a data page (numpage %u)", page,
            handle->numpage);
    return PROPR_ERR_STORAGE;
  }
  // A deferred release only records the page number. Its bit stays set, so the page cannot be
  // handed out again until proprutfsu calls back with flags 0, which takes the direct path below
  // and leaves the list alone while it is being walked.
  if (flags & PROPR_FLAG_DEFER_FREE) {
    if (handle->proprhandle_free_page_list_used >= handle->proprhandle_free_page_list_max ||
        handle->propr_handle_free_page_list == nullptr) {
      const u32 max = handle->proprhandle_free_page_list_max;
      u_trace(comp, 4, "proprutcfp: Need to extend free page list. Current size [%d]", max);
      // The new list is allocated before the old one is freed, so running out of memory leaves the
      // recorded pages intact.
      auto *grown =
          static_cast<u32 *>(u_allocm(handle->metactx, sizeof(u32) * (max + PROPR_LOG_LIST_STEP)));
      if (grown == nullptr) {
        u_trace(comp, 0, "proprutcfp: Problem allocating free page list of size [%d]",
                max + PROPR_LOG_LIST_STEP);
        return PROPR_ERR_NO_MEMORY;
      }
      if (handle->propr_handle_free_page_list != nullptr) {
        // Only the used entries are copied; the added ones stay unset until a release fills them.
        std::memcpy(grown, handle->propr_handle_free_page_list,
                    sizeof(u32) * handle->proprhandle_free_page_list_used);
        u_freem(handle->metactx, handle->propr_handle_free_page_list);
      }
      handle->propr_handle_free_page_list = grown;
      handle->proprhandle_free_page_list_max = max + PROPR_LOG_LIST_STEP;
    }
    handle->propr_handle_free_page_list[handle->proprhandle_free_page_list_used++] = page;
    return PROPR_SUCCESS;
  }
  // The direct path changes the bitmap in memory at once; the disk follows at the commit.
  const propr_space s = proprut_space_of(handle);
  return proprut_space_release(&s, page);
}

