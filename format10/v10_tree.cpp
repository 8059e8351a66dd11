// Key node pages and subkey entries of the 10.x engine: the tree layer's
// bodies over the mirrored I/O and the 10.x free space, and the names of a
// key's subkeys.  Nothing here logs:
// the 10.x operation saves every page it changes before it calls in.
#include "format10/v10_util.h"

namespace {

propr10handle *of(void *h) {
  return static_cast<propr10handle *>(h);
}
// The shared bodies hand the handle back as an untyped pointer, so this and the callbacks below
// cast it again. The flags are ignored here: each read goes through propr10ior in the same way.
u32 read_page(void *h, u8 *page, u32 offset, u32 /*flags*/) {
  return propr10ior(of(h), page, PROPR_PAGE_SIZE, offset);
}
u32 write_page(void *h, const u8 *page, u32 offset) {
  return propr10iow(of(h), page, PROPR_PAGE_SIZE, offset);
}
// Taking and releasing go to the 10.x bitmaps. What the disk names as allocated changes only when
// propr10utfsu commits.
u32 take_page(void *h, u32 *page) {
  return propr10utffp(of(h), page);
}
u32 release_page(void *h, u32 page, u32 /*flags*/) {
  return propr10utcfp(of(h), page);
}

// The 10.x engine's own wording of the traces the engines word apart.
constexpr propr_tree_texts kTexts = {
    .rtnode_read = {"rtnode:2: problem reading the tnode %d", false},
    .wtnode_write = {"wtnode:1:problem writing the tnode %d", false},
    .initnode_done = "r10utinitnode: Successful tnode initialization",
    .ssec_tnode = "propr10ssec_tnode",
    .fkcesp = "propr10utfkcesp",
    .fkce_read_node = {"fkce:2: problem reading the tnode %d", false},
    .fkce_read_slotted = {"fkce:3:problem reading the tnode %d", false},
    .ckce_read_node = {"ckce:1:problem reading the tnode parent_tnode_addr=%d\n", false},
    .ckce_read_slotted = {"ckce:3: problem reading slotted page, page_addr=%d j = %d", false},
    .ckce_write_slotted = {"ckce:6: problem writing the tnode page_addr=%d", false},
    .ckce_write_node = {"ckce:8:problem writing the tnode %d", false},
    .dkce_read_node = {"tdkce:1:problem reading the tnode %d", false},
    .dkce_write_slotted = {"tdkce:4:  problem writing the tnode %d", false},
    .dkce_write_node = {"dkce:7:problem writing the tnode %d", false},
    .rtnode_bypass = "propr10utrtnode: read with the BYPASS flag",
    .cltnode_name_len = nullptr,
    .iid_group_read = {"problem reading the group db phy_addr=%d", false},
    .idtoname_short_owner =
        "propr10utidtoname: Error Buffer size passed [%d] less than size of Owner name [%s]",
    .idtoname_short_group =
        "propr10utidtoname: Error Buffer size passed [%d] less than size of Group name [%s]",
    .nametoid_write = {"nametoid: problem writing the name database %d", false},
    .perm_no_key_group = "propr10ut_check_permission: No key group name match, slos %d",
    .perm_refused_other =
        "propr10ut_check_permission: NO permission to do the operation on the key",
    .perm_refused_other_2 = nullptr,
};

}  // namespace

extern "C" {

// Builds the view of the handle through which the shared bodies do their I/O. The numbers in it
// are copies, so each operation builds its own view instead of keeping one that could go stale
// after the handle changes. The initialisers are positional: their order must follow the members
// of propr_pageio.
propr_pageio propr10ut_pageio_of(propr10handle *h) {
  return {&propr_fmt_v10,
          h,
          h->propr10handle_krgctx,
          h->propr10handle_rtnst,
          h->propr10handle_numpage,
          h->propr10handle_krgid,
          v10_raw(h),
          read_page,
          write_page,
          take_page,
          release_page,
          nullptr,
          "propr10ut",
          &kTexts,
          nullptr};
}

// The result holds the pointer `io`, so that object must outlive it. The cached and total counts
// go in by address, so an update reaches the handle itself, and the mutex is NULL unless the
// handle marks it valid.
propr_names propr10ut_names_of(propr10handle *h, const propr_pageio *io) {
  return {io,
          h->propr10handle_sctx,
          h->propr10handle_idmutex_valid ? &h->propr10handle_idmutex : nullptr,
          h->propr10handle_metactx,
          h->propr10handle_uid,
          &h->propr10handle_num_cached_uid,
          &h->propr10handle_num_uid,
          h->propr10handle_gid,
          &h->propr10handle_num_cached_gid,
          &h->propr10handle_num_gid,
          h->propr10handle_odbst,
          h->propr10handle_gdbst};
}

// Touches memory only. A NULL handle and a NULL node give different codes, so a caller can tell
// them apart.
u32 r10utinitnode(propr10handle *h, tnode *node) {
  if (v10_null(h, "r10utinitnode")) return PROPR_ERR_STORAGE;
  if (node == nullptr) return PROPR_ERR_BAD_TNODE;
  proprut_tnode_init(propr_fmt_v10, node, h->propr10handle_krgid);
  V10_TRACE(h, 4, "%s", kTexts.initnode_done);
  return PROPR_SUCCESS;
}

// The write goes straight to the page's own place. A page already in use must therefore have its
// before-image in the log (propr10utlog) before this call.
u32 propr10utwtnode(propr10handle *h, const tnode *node, u32 page, u8 image[4096]) {
  if (v10_null(h, "propr10utwtnode")) return PROPR_ERR_STORAGE;
  return proprut_io_wtnode(propr10ut_pageio_of(h), node, page, image);
}

u32 propr10utrtnode(propr10handle *h, tnode *node, u32 page, u8 image[4096]) {
  if (v10_null(h, "propr10utrtnode")) return PROPR_ERR_STORAGE;
  return proprut_io_rtnode(propr10ut_pageio_of(h), node, page, image, 0);
}

// Finds `name` in the directory at `start_ptr` and returns the numbers that propr10utdkcesp needs
// to delete the entry. How much is filled in depends on the return code: nothing on
// PROPR_ERR_STORAGE, the three directory counters on other codes, and the index, location and size
// as well on PROPR_KCE_FOUND.
u32 propr10utmkceb(propr10handle *h, const u8 page[4096], u32 start_ptr, const char *name,
                   u32 *num_entry, u32 *free_space_size, u32 *end_free_space, u32 *index,
                   u32 *entry_loc, u32 *entry_size) {
  if (v10_null(h, "propr10utmkceb")) return PROPR_ERR_STORAGE;
  if (num_entry == nullptr || free_space_size == nullptr || end_free_space == nullptr ||
      index == nullptr || entry_loc == nullptr || entry_size == nullptr)
    return PROPR_ERR_STORAGE;
  proprut_kce_pos pos{};
  const u32 rc = proprut_kce_find(propr_fmt_v10, v10_raw(h), "propr10utmkceb", page, start_ptr,
                                  name, false, &pos, nullptr);
  if (rc == PROPR_ERR_STORAGE) return rc;
  *num_entry = pos.dir.num_entry;
  *free_space_size = pos.dir.free_space_size;
  *end_free_space = pos.dir.end_free_space;
  // The position outputs keep whatever the caller had in them, so the return code must be checked
  // before they are used.
  if (rc != PROPR_KCE_FOUND) return rc;
  *index = pos.index;
  *entry_loc = pos.entry_loc;
  *entry_size = pos.entry_size;
  return rc;
}

// The same search as in propr10utmkceb, but it returns the entry's descriptor and drops its
// position.
u32 propr10utfkcesp(propr10handle *h, const u8 page[4096], u32 start_ptr, const char *name,
                    propr_keydesc *out) {
  if (v10_null(h, "propr10utfkcesp")) return PROPR_ERR_STORAGE;
  if (out == nullptr) return PROPR_ERR_STORAGE;
  proprut_kce_pos pos{};
  return proprut_kce_find(propr_fmt_v10, v10_raw(h), kTexts.fkcesp, page, start_ptr, name, true,
                          &pos, out);
}

// Changes the page image in memory and gets no I/O callbacks; writing the page back is up to the
// caller.
u32 propr10utikcesp(propr10handle *h, u8 page[4096], u32 start_ptr, const propr_keydesc *child) {
  if (v10_null(h, "propr10utikcesp")) return PROPR_ERR_STORAGE;
  return proprut_kce_insert(propr_fmt_v10, v10_raw(h), "propr10utikcesp", page, start_ptr, child);
}

// The numbers must come from propr10utmkceb for this same page and `start_ptr`, with no insert or
// delete in between, since either would make the counters and the entry's position stale. Like the
// insert, it leaves the write to the caller.
u32 propr10utdkcesp(propr10handle *h, u8 page[4096], u32 start_ptr, u32 num_entry,
                    u32 free_space_size, u32 end_free_space, u32 index, u32 entry_loc,
                    u32 entry_size) {
  if (v10_null(h, "propr10utdkcesp")) return PROPR_ERR_STORAGE;
  // The inner braces rebuild the directory counters and the outer ones the whole proprut_kce_pos,
  // in the member order that propr10utmkceb reads them from.
  return proprut_kce_delete(
      propr_fmt_v10, v10_raw(h), "propr10utdkcesp", page, start_ptr,
      {{num_entry, free_space_size, end_free_space}, index, entry_loc, entry_size});
}

// Starts from a parent descriptor, where propr10utfkcesp needs a page already in memory; the pages
// are read through the callbacks. The temporary view lives until the call returns, which is long
// enough.
u32 propr10utfkce(propr10handle *h, const propr_keydesc *parent, const char *name,
                  propr_keydesc *out) {
  if (v10_null(h, "propr10utfkce")) return PROPR_ERR_STORAGE;
  return proprut_io_fkce(propr10ut_pageio_of(h), parent, name, out);
}

u32 propr10utckce(propr10handle *h, propr_keydesc *child, const propr_keydesc *parent) {
  if (v10_null(h, "propr10utckce")) return PROPR_ERR_STORAGE;
  return proprut_io_ckce(propr10ut_pageio_of(h), child, parent);
}

u32 propr10utdkce(propr10handle *h, const propr_keydesc *key) {
  if (v10_null(h, "propr10utdkce")) return PROPR_ERR_STORAGE;
  return proprut_io_dkce(propr10ut_pageio_of(h), key, 0);
}

u32 propr10utcstnode(propr10handle *h, const propr_keydesc *parent, propr_keydesc *child,
                     const char *name, const sec_attr *security) {
  if (v10_null(h, "propr10utcstnode")) return PROPR_ERR_STORAGE;
  // The view needs a name here because the propr_names built from it keeps its address; both must
  // stay alive for the whole call.
  const propr_pageio io = propr10ut_pageio_of(h);
  return proprut_io_cstnode(io, propr10ut_names_of(h, &io), parent, child, name, security);
}

u32 propr10utcltnode(propr10handle *h, const propr_keydesc *parent, u32 page, propr_keydesc *link,
                     const char *name) {
  if (v10_null(h, "propr10utcltnode")) return PROPR_ERR_STORAGE;
  return proprut_io_cltnode(propr10ut_pageio_of(h), parent, page, link, name);
}

u32 propr10utfnop(propr10handle *h, u32 size, u32 *num_page, u32 *num_direct, u32 *num_single) {
  if (v10_null(h, "propr10utfnop")) return PROPR_ERR_STORAGE;
  return proprut_io_fnop(propr10ut_pageio_of(h), size, num_page, num_direct, num_single);
}

}  // extern "C"

// Appends the names in the key node's own directory, then those of its slotted pages in list
// order. `image` is the key node page, already read. `out` is not cleared, and after a failure it
// still holds the names gathered so far, so the caller must discard them. `failed` may be NULL;
// otherwise it receives the name of the failing call and is left alone on success.
u32 propr10ut_subkey_names(propr10handle *h, const u8 image[4096], const char *fn,
                           std::vector<std::string> *out, const char **failed) {
  auto fail = [failed](const char *call, u32 rc) {
    if (failed != nullptr) *failed = call;
    return rc;
  };
  // A sound directory's names, each with its NUL, fit in a page: its
  // entries do not overlap, and each is longer than its name.
  std::vector<char> buf(PROPR_PAGE_SIZE);
  // Every directory reuses `buf`, which works because the names are copied into strings before the
  // next page is decoded.
  auto names_of = [&](const u8 *page, u32 start) {
    u32 length = 0, count = 0;
    const u32 rc = proprut_kce_names(propr_fmt_v10, v10_raw(h), fn, page, start, buf.data(), 0,
                                     &length, &count);
    if (rc != PROPR_SUCCESS) return fail("propr10utfkcesp", rc);
    // The names lie back to back, each ending in a NUL, so the step is the length plus one: "ab"
    // at 0 puts "cde" at 3 and the next name at 7.
    for (u32 i = 0, at = 0; i < count; ++i) {
      out->emplace_back(buf.data() + at);
      at += static_cast<u32>(out->back().size()) + 1;
    }
    return u32{PROPR_SUCCESS};
  };
  if (u32 rc = names_of(image, PROPR_TN_DIR)) return rc;
  alignas(8) u8 slotted[PROPR_PAGE_SIZE];
  // The first zero page number ends the list, so the slotted page numbers must be kept without
  // gaps: a page listed after a zero would lose its subkeys here. A full list ends at
  // PROPR_KCE_PAGES.
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    const u32 page = proprut_be32_at(image, PROPR_TN_KCE_ADDR + 4 * j);
    if (page == 0) break;
    // The page number comes from disk: past 32 bits its offset would wrap
    // onto another page.
    const u64 at = u64{h->propr10handle_rtnst} + u64{page} * PROPR_PAGE_SIZE;
    // With 4096-byte pages, page 0x100000 adds exactly 2^32; cut to 32 bits, the offset would be
    // that of page 0. The sum is therefore made in 64 bits and tested before the cast below.
    if (at > 0xFFFFFFFFull) {
      V10_TRACE(h, 0, "%s: slotted page %u lies beyond the addressable store", fn, page);
      return fail("propr10ior", PROPR_ERR_STORAGE);
    }
    if (u32 rc = propr10ior(h, slotted, PROPR_PAGE_SIZE, static_cast<u32>(at)))
      return fail("propr10ior", rc);
    if (u32 rc = names_of(slotted, PROPR_KCE_DIR)) return rc;
  }
  return PROPR_SUCCESS;
}
