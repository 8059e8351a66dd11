// Key node pages as values: the node made fresh, and its body fields encoded
// into and decoded from a page image.
#include <cstring>

#include "store/page/page.h"

namespace {

// Where each field of a node lies: its format's offset plus a distance.
struct U32Field {
  u32 propr_fmt::*base;
  u32 delta;
  u32 tnode::*member;
};
struct U8Field {
  u32 propr_fmt::*base;
  u32 delta;
  u8 tnode::*member;
};
// Decode and encode both walk these tables, so a field added here is handled in both directions at
// the same place. In the current format, group_id lies at 32 + 4 = 36.
constexpr U32Field kU32Fields[] = {
    {&propr_fmt::tn_owner, 0, &tnode::owner_id},
    {&propr_fmt::tn_owner, 4, &tnode::group_id},
    {&propr_fmt::tn_value_size, 0, &tnode::value_size},
    {&propr_fmt::tn_num_subkey, 0, &tnode::num_subkey},
    {&propr_fmt::tn_node_number, 0, &tnode::node_number},
    {&propr_fmt::tn_node_number, 4, &tnode::creation_time},
    {&propr_fmt::tn_node_number, 8, &tnode::mod_time},
    {&propr_fmt::tn_dir, 0, &tnode::num_entry},
    {&propr_fmt::tn_dir, 4, &tnode::free_space_size},
    {&propr_fmt::tn_dir, 8, &tnode::end_free_space},
};
constexpr U8Field kU8Fields[] = {
    {&propr_fmt::tn_levels, 0, &tnode::user_perm},
    {&propr_fmt::tn_levels, 1, &tnode::group_perm},
    {&propr_fmt::tn_levels, 2, &tnode::other_perm},
    {&propr_fmt::tn_levels, 3, &tnode::link_count},
    {&propr_fmt::tn_levels, 4, &tnode::isndk},
    {&propr_fmt::tn_data_type, 0, &tnode::data_type},
};

// Avoids the overflow that adding b - 1 to a could cause; b must not be 0.
u32 ceil_div(u32 a, u32 b) {
  return a / b + (a % b != 0 ? 1u : 0u);
}

}  // namespace

// Fills just the fields in the tables and the value head. The header, format word, start_ptr and
// page pointer stay as they were, so the caller sets those it needs. With an empty value the old
// value_head stays too.
void proprut_tnode_decode(const propr_fmt &f, tnode *node, const u8 *image) {
  // This loop must run before the head is copied, as it supplies the value_size tested below.
  for (const U32Field &x : kU32Fields)
    node->*x.member = proprut_be32_at(image, f.*x.base + x.delta);
  for (const U8Field &x : kU8Fields) node->*x.member = image[f.*x.base + x.delta];
  if (node->value_size != 0)
    std::memcpy(node->value_head, image + f.tn_value_head, PROPR_VALUE_HEAD_SIZE);
}

// Writes over an existing image: header, format word, page numbers and directory entries already
// in it are kept.
void proprut_tnode_encode(const propr_fmt &f, const tnode *node, u8 *image) {
  for (const U32Field &x : kU32Fields)
    proprut_put_be32_at(image, f.*x.base + x.delta, node->*x.member);
  for (const U8Field &x : kU8Fields) image[f.*x.base + x.delta] = node->*x.member;
  // Without a value the image keeps whatever head it holds.
  if (node->value_size != 0)
    std::memcpy(image + f.tn_value_head, node->value_head, PROPR_VALUE_HEAD_SIZE);
}

bool proprut_value_pages(const propr_fmt &f, u32 size, u32 *num_page, u32 *num_direct,
                         u32 *num_single) {
  *num_page = *num_direct = *num_single = 0;
  // The head lies in the node itself, so a value that fits there needs no pages.
  if (size <= PROPR_VALUE_HEAD_SIZE) return true;
  *num_page = ceil_div(size - PROPR_VALUE_HEAD_SIZE, f.value_page_bytes);
  // With 4064 bytes per page, a 5000-byte value has 4744 bytes past its 256-byte head and takes 2
  // direct pages.
  if (*num_page <= PROPR_VALUE_DIRECT) {
    *num_direct = *num_page;
    return true;
  }
  *num_direct = PROPR_VALUE_DIRECT;
  *num_single =
      ceil_div((*num_page - PROPR_VALUE_DIRECT) * PROPR_PAGE_ADDR_SIZE, f.value_page_bytes);
  // Page numbers beyond the direct ones must fit a single page; a larger value returns false,
  // though the counts are still filled in.
  return *num_single <= 1;
}

// Prepares an empty node in memory. The value head and page pointer are not set, and the times and
// node number start at 0 for the caller to fill.
void proprut_tnode_init(const propr_fmt &f, tnode *node, u32 krgid) {
  proprut_init_hdr(f, &node->header, 0, PROPR_BLK_TNODE, krgid);
  node->format_word = f.node_format;
  node->owner_id = 1;
  node->group_id = 1;
  node->user_perm = node->group_perm = node->other_perm = 0;
  node->link_count = node->isndk = node->data_type = 0;
  node->value_size = node->node_number = node->creation_time = node->mod_time = 0;
  node->num_subkey = node->num_entry = 0;
  node->start_ptr = PROPR_TN_DIR;
  // With no entries, everything from the directory to the page end is free: 4096 - 582 = 3514
  // bytes in the current format.
  node->free_space_size = PROPR_PAGE_SIZE - PROPR_TN_DIR;
  node->end_free_space = PROPR_PAGE_SIZE;
}

extern "C" {

u32 rutinitnode(proprhandle *handle, tnode *node) {
  // Tested first because the store id is read from the handle below.
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "rutinitnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (node == nullptr) return PROPR_ERR_BAD_TNODE;
  proprut_tnode_init(propr_fmt_current, node, handle->proprhandle_krgid);
  u_trace(proprut_raw_comp(handle), 4, "rutinitnode: Successful tnode initialization");
  return PROPR_SUCCESS;
}

u32 proprutrtnode_int(proprhandle *handle, tnode *node, u8 image[4096]) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutrtnode_int: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // The array parameter is really a pointer, so it can be null despite its stated size.
  if (node == nullptr || image == nullptr) {
    u_trace(proprut_raw_comp(handle), 0,
            "rtnode_int:1: memory was not allocated for the parameter  passed");
    return PROPR_ERR_BAD_TNODE;
  }
  proprut_tnode_decode(propr_fmt_current, node, image);
  node->start_ptr = PROPR_TN_DIR;
  // The node refers to the caller's image and doesn't copy it, so the image has to outlive this
  // use of the node.
  node->page = image;
  return PROPR_SUCCESS;
}

}  // extern "C"
