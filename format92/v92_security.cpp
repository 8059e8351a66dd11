// Security of 9.2 keys: the owner and group ids and the three permission
// bytes of a key node, read as names and set from a security record.
#include <cstring>

#include "format92/v92_ops.h"

extern "C" u32 propr9ssec_tnode(propr9handle *h9, tnode *node, const sec_attr *sec) {
  if (node == nullptr || !propr9::sec_ok(sec)) return PROPR_ERR_STORAGE;
  u32 owner = 0, group = 0;
  if (propr9utnametoid(h9, sec->username, &owner, PROPR9_DB_OWNER) != 0 ||
      propr9utnametoid(h9, sec->groupname, &group, PROPR9_DB_GROUP) != 0)
    return PROPR_ERR_STORAGE;
  node->owner_id = owner;
  node->group_id = group;
  node->user_perm = u8(sec->userperm);
  node->group_perm = u8(sec->groupperm);
  node->other_perm = u8(sec->otherperm);
  return PROPR_SUCCESS;
}

extern "C" u32 propr9gsec_tnode(propr9handle *h9, const propr_keydesc *desc, sec_attr *sec) {
  std::memset(sec, 0, sizeof *sec);
  tnode node{};
  propr9::Page image{};
  if (propr9utrtnode(h9, &node, desc->child_addr, image.data()) != 0) return PROPR_ERR_STORAGE;
  u64 len = sizeof sec->username;
  if (propr9utidtoname(h9, node.owner_id, sec->username, &len, PROPR9_DB_OWNER) != 0) {
    PROPR9_TRACE(0, "propr9gsec_tnode: failed to retrieve user name for id %d", node.owner_id);
    return PROPR_ERR_STORAGE;
  }
  len = sizeof sec->groupname;
  if (propr9utidtoname(h9, node.group_id, sec->groupname, &len, PROPR9_DB_GROUP) != 0) {
    PROPR9_TRACE(0, "propr9gsec_tnode: failed to retrieve group name for id %d", node.group_id);
    return PROPR_ERR_STORAGE;
  }
  sec->userperm = node.user_perm;
  sec->groupperm = node.group_perm;
  sec->otherperm = node.other_perm;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9gsec(prop_ctx *ctx, prop_key *key, sec_attr *sec) {
  if (ctx == nullptr || key == nullptr || sec == nullptr) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, false);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr) return PROPR_ERR_STORAGE;
  propr9gsec_tnode(h9, key->keydesc, sec);
  return PROPR_SUCCESS;
}

extern "C" u32 propr9ssec(prop_ctx *ctx, prop_key *key, sec_attr *sec) {
  if (ctx == nullptr || key == nullptr || !propr9::sec_ok(sec)) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, true);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr || propr9::check_current(h9, key->keydesc) != 0) return PROPR_ERR_STORAGE;
  const u32 page = key->keydesc->child_addr;
  tnode node{};
  propr9::Page image{};
  if (propr9utrtnode(h9, &node, page, image.data()) != 0 || propr9ssec_tnode(h9, &node, sec) != 0)
    return PROPR_ERR_STORAGE;
  // Only the ids and levels change; the rest of the page stays as it is.
  const propr_fmt &f = propr_fmt_v92;
  proprut_put_be32_at(image.data(), f.tn_owner, node.owner_id);
  proprut_put_be32_at(image.data(), f.tn_owner + 4, node.group_id);
  image[f.tn_levels] = node.user_perm;
  image[f.tn_levels + 1] = node.group_perm;
  image[f.tn_levels + 2] = node.other_perm;
  if (propr9::write_page(h9, page, image.data()) != 0) return PROPR_ERR_STORAGE;
  key->sec_attr = *sec;
  return PROPR_SUCCESS;
}
