// 9.2 key node pages as records: a new node's defaults, writing a new node,
// reading and decoding one, and the value-page count of a value size.  The
// field codec is the store's, given propr_fmt_v92.
#include <cstring>

#include "format92/v92_util.h"

extern "C" void propr9utinitnode(tnode *node) {
  std::memset(node, 0, sizeof *node);
  node->format_word = 1;
  node->owner_id = 1;
  node->group_id = 1;
  node->start_ptr = PROPR9_NODE_DIR;
  node->free_space_size = PROPR_PAGE_SIZE - PROPR9_NODE_DIR;
  node->end_free_space = PROPR_PAGE_SIZE;
}

extern "C" u32 propr9utwtnode(propr9handle *h9, tnode *node, u32 page) {
  propr9::Page image{};
  image[1] = 1;
  proprut_tnode_encode(propr_fmt_v92, node, image.data());
  return propr9::write_page(h9, page, image.data()) == 0 ? u32{PROPR_SUCCESS}
                                                         : u32{PROPR9_WRITE_FAILED};
}

extern "C" u32 propr9utrtnode(propr9handle *h9, tnode *node, u32 page, u8 buffer[4096]) {
  if (node == nullptr || buffer == nullptr) return PROPR9_READ_FAILED;
  std::memset(buffer, 0, PROPR_PAGE_SIZE);
  if (!propr9::node_page(page) || propr9::read_page(h9, page, buffer) != 0)
    return PROPR9_READ_FAILED;
  proprut_tnode_decode(propr_fmt_v92, node, buffer);
  node->start_ptr = PROPR9_NODE_DIR;
  node->page = buffer;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9utfnop(u32 size, u32 *num_page, u32 *num_direct, u32 *num_single) {
  if (!proprut_value_pages(propr_fmt_v92, size, num_page, num_direct, num_single)) {
    propr9::print("\n propr9utfnop: Too big value to fit in the tnode");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}
