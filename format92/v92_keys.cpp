// 9.2 keys: opening by path, creating, deleting (alone or with the subtree)
// and closing key handles.  No undo log and no key cache: each change is
// written in place, children before their parent.
#include <cstring>
#include <string>
#include <vector>

#include "format92/v92_ops.h"

namespace propr9 {

propr_keydesc *desc_alloc(void *metactx) {
  auto *d = static_cast<propr_keydesc *>(u_allocm(metactx, sizeof(propr_keydesc)));
  if (d == nullptr) return nullptr;
  d->key_comp_name = static_cast<char *>(u_allocm(metactx, PROPR_COMP_SIZE));
  if (d->key_comp_name == nullptr) {
    u_freem(metactx, d);
    return nullptr;
  }
  return d;
}

void desc_free(void *metactx, propr_keydesc *desc) {
  if (desc == nullptr) return;
  u_freem(metactx, desc->key_comp_name);
  u_freem(metactx, desc);
}

void key_free(void *metactx, prop_key *key) {
  if (key == nullptr) return;
  desc_free(metactx, key->keydesc);
  u_freem(metactx, key->key_name);
  u_freem(metactx, key);
}

u32 check_current(propr9handle *h9, const propr_keydesc *desc) {
  propr_keydesc parent{}, found{};
  parent.child_addr = desc->parent_addr;
  if (propr9utfkce(h9, &parent, desc->key_comp_name, &found) != PROPR9_FOUND ||
      found.child_addr != desc->child_addr) {
    PROPR9_TRACE(0, "propr9: key [%s] no longer lies at tnode %u", desc->key_comp_name,
                 desc->child_addr);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

}  // namespace propr9

namespace {

using propr9::Child;
using propr9::Page;

// The components of a "."-separated path, empty ones skipped; false when
// one is longer than a descriptor holds.
bool split(const char *path, std::vector<std::string> *out) {
  std::string cur;
  for (const char *p = path;; ++p) {
    if (*p == '.' || *p == '\0') {
      if (!cur.empty()) out->push_back(cur);
      if (cur.size() >= PROPR_COMP_SIZE) return false;
      cur.clear();
      if (*p == '\0') return true;
    } else {
      cur += *p;
    }
  }
}

char *copy_text(void *metactx, const std::string &text) {
  auto *c = static_cast<char *>(u_allocm(metactx, text.size() + 1));
  if (c != nullptr) std::memcpy(c, text.c_str(), text.size() + 1);
  return c;
}

// A key handle around `desc` (taken over), named `name`; NULL without memory.
prop_key *make_key(void *metactx, propr_keydesc *desc, const std::string &name, u32 depth) {
  auto *key = static_cast<prop_key *>(u_allocm(metactx, sizeof(prop_key)));
  if (key == nullptr) return nullptr;
  key->key_name = copy_text(metactx, name);
  if (key->key_name == nullptr) {
    u_freem(metactx, key);
    return nullptr;
  }
  key->keydesc = desc;
  key->depth = depth;
  return key;
}

// One key of a subtree being deleted: where its parent names it, its
// children as read before any of them went, and the next one to go.
struct Level {
  u32 page;
  u32 flag;
  std::string name;
  u32 parent;
  std::vector<Child> children;
  size_t next = 0;
};

// Reads the children of the level's key: those of the node's own directory
// in slot order, then those of each slotted page in list order, by page
// number as read now (the deletions compact the lists they were read from);
// then clears its value.  `seen` marks the nodes this deletion reached:
// meeting one again means a cycle on a damaged store.
u32 enter(propr9handle *h9, Level *lv, std::vector<bool> &seen) {
  if (!propr9::data_page(lv->page) || seen[lv->page]) return PROPR_ERR_STORAGE;
  seen[lv->page] = true;
  tnode node{};
  Page image{};
  if (propr9utrtnode(h9, &node, lv->page, image.data()) != 0 ||
      propr9::children_of(h9, image.data(), &lv->children) != 0 ||
      propr9::subkeys_agree(lv->page, node.num_subkey, u32(lv->children.size())) != 0)
    return PROPR_ERR_STORAGE;
  const u32 rc = propr9dvali(h9, &node, lv->page, image.data());
  return rc == 0 || rc == PROPR_ERR_NO_MEMORY ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
}

// Deletes the subtree of the key at `page` depth first, each key's children
// before its entry in its parent and its page.  The levels live on the
// heap: nothing bounds a 9.2 store's depth.
u32 delete_tree(propr9handle *h9, u32 page, const propr_keydesc *desc, std::vector<bool> &seen) {
  std::vector<Level> levels;
  levels.push_back({page, desc->flag, desc->key_comp_name, desc->parent_addr, {}});
  if (u32 rc = enter(h9, &levels.back(), seen)) return rc;
  while (!levels.empty()) {
    Level &lv = levels.back();
    if (lv.next < lv.children.size()) {
      const Child &c = lv.children[lv.next++];
      Level child{c.page, c.flag, c.name, lv.page, {}};
      if (u32 rc = enter(h9, &child, seen)) return rc;
      levels.push_back(std::move(child));
      continue;
    }
    const propr_keydesc own{lv.flag, lv.name.data(), u32(lv.name.size()),
                            lv.page, lv.parent,      {0, 0}};
    if (propr9utdkce(h9, &own) != 0 || propr9utcfp(h9, lv.page) != 0) return PROPR_ERR_STORAGE;
    levels.pop_back();
  }
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" u32 propr9open(prop_ctx *ctx, const char *key_name, prop_key **key, u32) {
  if (ctx == nullptr || key_name == nullptr || key == nullptr) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, false);
  propr9handle *h9 = propr9::handle_of(ctx);
  if (h9 == nullptr) return PROPR_ERR_STORAGE;
  std::vector<std::string> comps;
  if (!split(key_name, &comps)) return PROPR_ERR_STORAGE;
  if (comps.empty()) return PROPR_ERR_KEY_NOT_FOUND;
  propr_keydesc *desc = propr9::desc_alloc(ctx->metactx);
  if (desc == nullptr) return PROPR_ERR_NO_MEMORY;
  propr_keydesc cur{};  // the root: page 0, flag 0
  for (const std::string &c : comps) {
    propr_keydesc next{};
    const u32 rc = propr9utfkce(h9, &cur, c.c_str(), &next);
    if (rc != PROPR9_FOUND) {
      propr9::desc_free(ctx->metactx, desc);
      return rc == PROPR9_NOT_FOUND ? u32{PROPR_ERR_KEY_NOT_FOUND} : u32{PROPR_ERR_STORAGE};
    }
    cur = next;
  }
  std::memcpy(desc->key_comp_name, comps.back().c_str(), comps.back().size() + 1);
  desc->name_len = u32(comps.back().size());
  desc->flag = cur.flag;
  desc->child_addr = cur.child_addr;
  desc->parent_addr = cur.parent_addr;
  prop_key *k = make_key(ctx->metactx, desc, key_name, u32(comps.size()));
  if (k == nullptr) {
    propr9::desc_free(ctx->metactx, desc);
    return PROPR_ERR_NO_MEMORY;
  }
  k->open_mark = -1;
  propr9gsec_tnode(h9, desc, &k->sec_attr);
  *key = k;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9create_key(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                                prop_key **key, u32 *disposition) {
  if (key != nullptr) *key = nullptr;
  if (ctx == nullptr || parent == nullptr || parent->keydesc == nullptr || subkey == nullptr ||
      key == nullptr || disposition == nullptr || !propr9::sec_ok(sec))
    return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, true);
  propr9handle *h9 = propr9::handle_of(ctx);
  if (h9 == nullptr || propr9::check_current(h9, parent->keydesc) != 0) return PROPR_ERR_STORAGE;
  const size_t cap = std::strlen(subkey) + 1;
  std::vector<char> rel(cap);
  if (u_ator(ctx->metactx, parent->key_name, subkey, rel.data(), cap) != 0 || rel[0] == '\0')
    return PROPR_ERR_STORAGE;
  std::vector<std::string> comps;
  if (!split(rel.data(), &comps) || comps.empty()) return PROPR_ERR_STORAGE;
  propr_keydesc *desc = propr9::desc_alloc(ctx->metactx);
  if (desc == nullptr) return PROPR_ERR_NO_MEMORY;
  proprclone_keydesc(parent->keydesc, desc);
  u32 depth = parent->depth;
  for (const std::string &c : comps) {
    ++depth;
    propr_keydesc found{};
    const propr_keydesc cur = *desc;
    u32 rc = propr9utfkce(h9, &cur, c.c_str(), &found);
    if (rc == PROPR9_NOT_FOUND) {
      *disposition = PROPR_KEY_CREATED;
      char name[PROPR_COMP_SIZE];
      propr_keydesc made{0, name, 0, 0, 0, {0, 0}};
      rc = propr9utcstnode(h9, &cur, &made, c.c_str(), sec);
      if (rc != 0) {
        propr9::desc_free(ctx->metactx, desc);
        return PROPR_ERR_STORAGE;
      }
      found = made;
    } else if (rc == PROPR9_FOUND) {
      *disposition = PROPR_KEY_EXISTED;
    } else {
      propr9::desc_free(ctx->metactx, desc);
      return PROPR_ERR_STORAGE;
    }
    std::memcpy(desc->key_comp_name, c.c_str(), c.size() + 1);
    desc->name_len = u32(c.size());
    desc->flag = found.flag;
    desc->child_addr = found.child_addr;
    desc->parent_addr = cur.child_addr;
  }
  prop_key *k =
      make_key(ctx->metactx, desc, std::string(parent->key_name) + "." + rel.data(), depth);
  if (k == nullptr) {
    propr9::desc_free(ctx->metactx, desc);
    return PROPR_ERR_NO_MEMORY;
  }
  k->sec_attr = *sec;
  *key = k;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9dkey(prop_ctx *ctx, prop_key *key, u32 recursive) {
  if (ctx == nullptr || key == nullptr) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, true);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr || propr9::check_current(h9, key->keydesc) != 0) return PROPR_ERR_STORAGE;
  const u32 page = key->keydesc->child_addr;
  if (recursive) return propr9dkrec(ctx, h9, page, key->keydesc);
  tnode node{};
  Page image{};
  std::vector<Child> children;
  if (propr9utrtnode(h9, &node, page, image.data()) != 0 ||
      propr9::children_of(h9, image.data(), &children) != 0 ||
      propr9::subkeys_agree(page, node.num_subkey, u32(children.size())) != 0)
    return PROPR_ERR_STORAGE;
  if (node.value_size != 0 || node.num_subkey != 0) return PROPR_ERR_V92_KEY_IN_USE;
  if (propr9utdkce(h9, key->keydesc) != 0 || propr9utcfp(h9, page) != 0) return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9dkrec(prop_ctx *ctx, propr9handle *h9, u32 page, const propr_keydesc *desc) {
  if (ctx == nullptr || h9 == nullptr || desc == nullptr) return PROPR_ERR_STORAGE;
  std::vector<bool> seen(PROPR9_MAX_PAGE + 1);
  // The key's parent is no part of its subtree.
  if (propr9::node_page(desc->parent_addr)) seen[desc->parent_addr] = true;
  return delete_tree(h9, page, desc, seen);
}

extern "C" u32 propr9cls(prop_ctx *ctx, prop_key *key) {
  if (ctx == nullptr || key == nullptr) return PROPR_ERR_STORAGE;
  propr9::key_free(ctx->metactx, key);
  return PROPR_SUCCESS;
}
