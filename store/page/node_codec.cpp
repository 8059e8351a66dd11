// Key node pages as values: the node made fresh, and its body fields encoded
// into and decoded from a page image.
#include <cstring>

#include "store/page/page.h"

extern "C" {

u32 rutinitnode(proprhandle *handle, tnode *node) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "rutinitnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (node == nullptr) return PROPR_ERR_BAD_TNODE;
  std::memset(&node->header, 0, sizeof node->header);
  proprut_init_hdr(handle, &node->header, 0, PROPR_BLK_TNODE);
  node->format_word = PROPR_TN_FORMAT;
  node->owner_id = 1;
  node->group_id = 1;
  node->user_perm = node->group_perm = node->other_perm = 0;
  node->link_count = node->isndk = node->data_type = 0;
  node->value_size = node->node_number = node->creation_time = node->mod_time = 0;
  node->num_subkey = node->num_entry = 0;
  node->start_ptr = PROPR_TN_DIR;
  node->free_space_size = PROPR_PAGE_SIZE - PROPR_TN_DIR;
  node->end_free_space = PROPR_PAGE_SIZE;
  u_trace(proprut_raw_comp(handle), 4, "rutinitnode: Successful tnode initialization");
  return PROPR_SUCCESS;
}

u32 proprutrtnode_int(proprhandle *handle, tnode *node, u8 image[4096]) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutrtnode_int: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (node == nullptr || image == nullptr) {
    u_trace(proprut_raw_comp(handle), 0,
            "rtnode_int:1: memory was not allocated for the parameter  passed");
    return PROPR_ERR_BAD_TNODE;
  }
  node->owner_id = proprut_be32_at(image, PROPR_TN_OWNER_ID);
  node->group_id = proprut_be32_at(image, PROPR_TN_GROUP_ID);
  node->user_perm = image[PROPR_TN_USER_PERM];
  node->group_perm = image[PROPR_TN_GROUP_PERM];
  node->other_perm = image[PROPR_TN_OTHER_PERM];
  node->link_count = image[PROPR_TN_LINK_COUNT];
  node->isndk = image[PROPR_TN_ISNDK];
  node->data_type = image[PROPR_TN_DATA_TYPE];
  node->value_size = proprut_be32_at(image, PROPR_TN_VALUE_SIZE);
  node->num_subkey = proprut_be32_at(image, PROPR_TN_NUM_SUBKEY);
  if (node->value_size != 0)
    std::memcpy(node->value_head, image + PROPR_TN_VALUE_HEAD, PROPR_VALUE_HEAD_SIZE);
  node->node_number = proprut_be32_at(image, PROPR_TN_NODE_NUMBER);
  node->creation_time = proprut_be32_at(image, PROPR_TN_CREATION_TIME);
  node->mod_time = proprut_be32_at(image, PROPR_TN_MOD_TIME);
  node->num_entry = proprut_be32_at(image, PROPR_TN_DIR);
  node->free_space_size = proprut_be32_at(image, PROPR_TN_DIR + 4);
  node->end_free_space = proprut_be32_at(image, PROPR_TN_DIR + 8);
  node->start_ptr = PROPR_TN_DIR;
  node->page = image;
  return PROPR_SUCCESS;
}

void proprut_encode_tnode(const tnode *node, u8 image[4096]) {
  proprut_put_be32_at(image, PROPR_TN_OWNER_ID, node->owner_id);
  proprut_put_be32_at(image, PROPR_TN_GROUP_ID, node->group_id);
  image[PROPR_TN_USER_PERM] = node->user_perm;
  image[PROPR_TN_GROUP_PERM] = node->group_perm;
  image[PROPR_TN_OTHER_PERM] = node->other_perm;
  image[PROPR_TN_LINK_COUNT] = node->link_count;
  image[PROPR_TN_ISNDK] = node->isndk;
  image[PROPR_TN_DATA_TYPE] = node->data_type;
  proprut_put_be32_at(image, PROPR_TN_VALUE_SIZE, node->value_size);
  proprut_put_be32_at(image, PROPR_TN_NUM_SUBKEY, node->num_subkey);
  // Without a value the image keeps whatever head it holds.
  if (node->value_size != 0)
    std::memcpy(image + PROPR_TN_VALUE_HEAD, node->value_head, PROPR_VALUE_HEAD_SIZE);
  proprut_put_be32_at(image, PROPR_TN_NODE_NUMBER, node->node_number);
  proprut_put_be32_at(image, PROPR_TN_CREATION_TIME, node->creation_time);
  proprut_put_be32_at(image, PROPR_TN_MOD_TIME, node->mod_time);
  proprut_put_be32_at(image, PROPR_TN_DIR, node->num_entry);
  proprut_put_be32_at(image, PROPR_TN_DIR + 4, node->free_space_size);
  proprut_put_be32_at(image, PROPR_TN_DIR + 8, node->end_free_space);
}

}  // extern "C"
