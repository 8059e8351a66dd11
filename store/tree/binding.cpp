// The page-I/O and names bindings of a current-format handle: its
// replicated I/O over every open location, its bitmaps, and the undo log
// that saves a page before it is changed in place.
#include "store/tree/tree.h"

namespace {

// The layers above carry the handle as an untyped pointer. The cast holds because
// proprut_pageio_of stores a proprhandle next to these functions.
proprhandle *of(void *h) {
  return static_cast<proprhandle *>(h);
}

// Offsets are byte offsets in the store, not page numbers; the directory code converts with its
// page_off before it calls. PROPR_LOC_ALL addresses all locations rather than a single one.
u32 read_page(void *h, u8 *page, u32 offset, u32 flags) {
  return proprior(of(h), page, PROPR_PAGE_SIZE, offset, flags, PROPR_LOC_ALL);
}
u32 write_page(void *h, const u8 *page, u32 offset) {
  return propriow(of(h), page, PROPR_PAGE_SIZE, offset, PROPR_LOC_ALL);
}
u32 take_page(void *h, u32 *page) {
  return proprutffp(of(h), page);
}
u32 release_page(void *h, u32 page, u32 flags) {
  return proprutcfp(of(h), page, flags);
}
// The image must be the page as it stood before the change. The directory code calls this ahead of
// writing an existing slotted page, so the undo log has the old contents first.
u32 log_page(void *h, u32 page, const u8 *image) {
  return proprut_log_once(of(h), page, image);
}

// The current engine's own wording of the traces the engines word apart.
constexpr propr_tree_texts kTexts = {
    .rtnode_read = {"rtnode:2: Problem [%d] reading the tnode %d. Returning [%d]", true},
    .wtnode_write = {"wtnode:1:problem [%d] writing the tnode %d", true},
    .initnode_done = "rutinitnode: Successful tnode initialization",
    .ssec_tnode = "prssec_tnode",
    .fkcesp = "proprutfkcesp",
    .fkce_read_node = {"fkce:2: problem [%d] reading the tnode %d", true},
    .fkce_read_slotted = {"proprutfkce: problem [%d] reading the tnode %d", true},
    .ckce_read_node = {"utckce:1: problem [%d] reading the tnode parent_tnode_addr %d", true},
    .ckce_read_slotted = {"ckce:3: problem [%d] reading slotted page, page_addr %d j = %d", true},
    .ckce_write_slotted = {"utckce: problem [%d] writing the page addr %d", true},
    .ckce_write_node = {"utckce:8: Problem [%d] writing the tnode %d", true},
    .dkce_read_node = {"proprutdkce: problem [%d] reading the tnode %d", true},
    .dkce_write_slotted = {"utdkce:4:  problem [%d] writing tnode %d", true},
    .dkce_write_node = {"dkce:7:problem [%d] writing the tnode %d", true},
    .rtnode_bypass = "proprutrtnode: call proprior() with BYPASS flag",
    .cltnode_name_len = "proprutcltnode: link_key_name length = %d",
    .iid_group_read = {"problem [%d] reading the group db phy_addr=%d", true},
    .idtoname_short_owner =
        "proprutidtoname: Error. Buffer size passed [%d] less than size of Owner name [%s]",
    .idtoname_short_group =
        "proprutidtoname: Error. Buffer size passed [%d] less than size of Group name [%s]",
    .nametoid_write = {"nametoid: problem [%d] writing the name db %d", true},
    .perm_no_key_group = "proprut_check_permission: No key group name match, slos = %d",
    .perm_refused_other = "proprut_check_permission: No permission",
    .perm_refused_other_2 =
        "proprut_check_permission: NO permission to do the operation on the key",
};

}  // namespace

extern "C" {

// The handle must not be null, since its fields are read at once. Store start, page count and id
// are copied, so a binding built before one of them changes keeps the old value; the entry points
// build a new one for each call. The null at the end selects the directory code's default rules,
// those of an engine with an undo log.
propr_pageio proprut_pageio_of(proprhandle *h) {
  return {&propr_fmt_current,
          h,
          h->proprhandle_krgctx,
          h->proprhandle_rtnst,
          h->numpage,
          h->proprhandle_krgid,
          proprut_raw_comp(h),
          read_page,
          write_page,
          take_page,
          release_page,
          log_page,
          "proprut",
          &kTexts,
          nullptr};
}

// Keeps the io pointer, so the page binding must live as long as the result. The cache counters
// and the mutex are passed by address, so that changes made through the binding land in the handle
// itself.
propr_names proprut_names_of(proprhandle *h, const propr_pageio *io) {
  return {io,
          h->proprhandle_sctx,
          &h->proprhandle_idmutex,
          h->metactx,
          h->proprhandle_uid,
          &h->proprhandle_num_cached_uid,
          &h->proprhandle_num_uid,
          h->proprhandle_gid,
          &h->proprhandle_num_cached_gid,
          &h->proprhandle_num_gid,
          h->proprhandle_odbst,
          h->proprhandle_gdbst};
}

}  // extern "C"
