// The subkey entries of a 9.2 key node across its own directory and its up to
// 25 slotted pages: find, insert and delete a child's entry, and create a key
// node under a parent.  Pages are written so that a crash between two writes
// leaves at worst a page allocated and unreferenced: a new node or slotted
// page is written before the page that names it, and a page is released only
// after the page that named it was rewritten.
#include <cerrno>
#include <cstring>

#include "format92/v92_util.h"

namespace {

using propr9::Page;
constexpr u32 kLists = PROPR_KCE_PAGES;

// A key node page with its slotted-page list, used densely from index 0.
struct Node {
  Page image{};
  u32 list[kLists] = {};
  u32 num_subkey = 0;
  u32 list_at(u32 j) const {
    return proprut_be32_at(image.data(), propr_fmt_v92.tn_kce_addr + 4 * j);
  }
};

// Reads key node `p`; 26 for a read failure or a list that is not dense or
// names a page the bitmap cannot hand out.
u32 read_node(propr9handle *h9, u32 p, Node *n) {
  if (!propr9::node_page(p) || propr9::read_page(h9, p, n->image.data()) != 0)
    return PROPR_ERR_STORAGE;
  bool ended = false;
  for (u32 j = 0; j < kLists; ++j) {
    n->list[j] = n->list_at(j);
    if (n->list[j] == 0) {
      ended = true;
    } else if (ended || !propr9::data_page(n->list[j])) {
      PROPR9_TRACE(0, "propr9: slotted page list of tnode %u is damaged", p);
      return PROPR_ERR_STORAGE;
    }
  }
  n->num_subkey = proprut_be32_at(n->image.data(), propr_fmt_v92.tn_num_subkey);
  return PROPR_SUCCESS;
}

// The node's image with its list and subkey count, written.
u32 write_node(propr9handle *h9, u32 p, Node *n) {
  for (u32 j = 0; j < kLists; ++j)
    proprut_put_be32_at(n->image.data(), propr_fmt_v92.tn_kce_addr + 4 * j, n->list[j]);
  proprut_put_be32_at(n->image.data(), propr_fmt_v92.tn_num_subkey, n->num_subkey);
  return propr9::write_page(h9, p, n->image.data());
}

// One directory's lookup: PROPR9_FOUND, PROPR9_NOT_FOUND or 26 for a damaged
// directory or an entry naming a page outside the bitmap.
u32 find_in(const u8 *page, u32 start, const char *name, proprut_kce_pos *pos, propr_keydesc *out) {
  propr_keydesc found{};
  const u32 rc =
      proprut_kce_find(propr_fmt_v92, 0, "propr9utfkcesp", page, start, name, true, pos, &found);
  if (rc == PROPR_KCE_NOT_FOUND) return PROPR9_NOT_FOUND;
  if (rc != PROPR_KCE_FOUND || !propr9::data_page(found.child_addr)) return PROPR_ERR_STORAGE;
  if (out != nullptr) {
    out->flag = found.flag;
    out->child_addr = found.child_addr;
  }
  return PROPR9_FOUND;
}

u32 insert_in(u8 *page, u32 start, const propr_keydesc *child) {
  return proprut_kce_insert(propr_fmt_v92, 0, "propr9utikcesp", page, start, child) == 0
             ? u32{PROPR_SUCCESS}
             : u32{PROPR_ERR_STORAGE};
}

u32 delete_in(u8 *page, u32 start, const proprut_kce_pos &pos) {
  return proprut_kce_delete(propr_fmt_v92, 0, "propr9utdkcesp", page, start, pos) == 0
             ? u32{PROPR_SUCCESS}
             : u32{PROPR_ERR_STORAGE};
}

// The one bounded copy of a component name into a descriptor's 256-byte
// buffer; false for a name above 255 bytes.
bool set_comp_name(propr_keydesc *desc, const char *name) {
  const size_t len = strnlen(name, PROPR_COMP_SIZE);
  if (len >= PROPR_COMP_SIZE || desc->key_comp_name == nullptr) return false;
  std::memcpy(desc->key_comp_name, name, len + 1);
  desc->name_len = u32(len);
  return true;
}

// Appends the live entries of one directory.
u32 entries_of(const u8 *page, u32 start, std::vector<propr9::Child> *out) {
  if (!proprut_dir_ok(propr_fmt_v92, page, start)) return PROPR_ERR_STORAGE;
  const u32 n = proprut_be32_at(page, start);
  for (u32 i = 0; i < n; ++i) {
    const u32 slot = start + PROPR_KCE_SLOTS + 8 * i;
    const u32 size = proprut_be32_at(page, slot);
    if (size <= PROPR_KCE_OVERHEAD) continue;
    const u32 loc = proprut_be32_at(page, slot + 4);
    const u32 len = size - PROPR_KCE_OVERHEAD;
    out->push_back({std::string(reinterpret_cast<const char *>(page + loc), len), page[loc + len],
                    proprut_be32_at(page, loc + len + 1)});
  }
  return PROPR_SUCCESS;
}

}  // namespace

namespace propr9 {

u32 children_of(propr9handle *h9, const u8 *node_image, std::vector<Child> *out) {
  if (entries_of(node_image, PROPR9_NODE_DIR, out) != 0) return PROPR_ERR_STORAGE;
  Page spage{};
  for (u32 j = 0; j < kLists; ++j) {
    const u32 sp = proprut_be32_at(node_image, propr_fmt_v92.tn_kce_addr + 4 * j);
    if (sp == 0) break;
    if (!data_page(sp) || read_page(h9, sp, spage.data()) != 0 ||
        entries_of(spage.data(), PROPR9_KCE_DIR, out) != 0)
      return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

u32 subkeys_agree(u32 page, u32 num_subkey, u32 entries) {
  if (num_subkey == entries) return PROPR_SUCCESS;
  PROPR9_TRACE(0, "propr9: tnode %u counts %u subkeys, its directories hold %u", page, num_subkey,
               entries);
  return PROPR_ERR_STORAGE;
}

}  // namespace propr9

extern "C" u32 propr9utfkce(propr9handle *h9, const propr_keydesc *parent, const char *name,
                            propr_keydesc *out) {
  if (name == nullptr || parent == nullptr || out == nullptr) return PROPR_ERR_STORAGE;
  Node n;
  if (read_node(h9, parent->child_addr, &n) != 0) return PROPR_ERR_STORAGE;
  proprut_kce_pos pos{};
  u32 rc = find_in(n.image.data(), PROPR9_NODE_DIR, name, &pos, out);
  Page spage{};
  for (u32 j = 0; rc == PROPR9_NOT_FOUND && j < kLists && n.list[j] != 0; ++j) {
    if (propr9::read_page(h9, n.list[j], spage.data()) != 0) return PROPR_ERR_STORAGE;
    if (proprut_be32_at(spage.data(), PROPR9_KCE_DIR) == 0) continue;
    rc = find_in(spage.data(), PROPR9_KCE_DIR, name, &pos, out);
  }
  if (rc == PROPR9_FOUND) out->parent_addr = parent->child_addr;
  return rc;
}

extern "C" u32 propr9utckce(propr9handle *h9, const propr_keydesc *child,
                            const propr_keydesc *parent) {
  if (child == nullptr || parent == nullptr || !proprut_child_name_ok(child))
    return PROPR_ERR_STORAGE;
  const u32 p = parent->child_addr;
  Node n;
  if (read_node(h9, p, &n) != 0) {
    propr9::print("\n problem reading the tnode %d, %d\n", errno,
                  PROPR9_PAGE0_OFF + p * PROPR_PAGE_SIZE);
    return PROPR_ERR_STORAGE;
  }
  const u32 size = child->name_len + PROPR_KCE_OVERHEAD;
  if (proprut_dir_room(proprut_dir_read(n.image.data(), PROPR9_NODE_DIR), size, false)) {
    if (insert_in(n.image.data(), PROPR9_NODE_DIR, child) != 0) return PROPR_ERR_STORAGE;
  } else {
    Page spage{};
    u32 j = 0;
    for (; j < kLists && n.list[j] != 0; ++j) {
      if (propr9::read_page(h9, n.list[j], spage.data()) != 0) return PROPR_ERR_STORAGE;
      if (proprut_dir_room(proprut_dir_read(spage.data(), PROPR9_KCE_DIR), size, true)) break;
    }
    if (j == kLists) return PROPR_ERR_RESOURCE;
    if (n.list[j] == 0) {
      u32 fresh = 0;
      if (propr9utffp(h9, &fresh) != 0) return PROPR_ERR_RESOURCE;
      n.list[j] = fresh;
      spage.fill(0);
      proprut_dir_write(spage.data(), PROPR9_KCE_DIR,
                        {0, PROPR_PAGE_SIZE - PROPR9_KCE_DIR, PROPR_PAGE_SIZE});
    }
    if (insert_in(spage.data(), PROPR9_KCE_DIR, child) != 0 ||
        propr9::write_page(h9, n.list[j], spage.data()) != 0)
      return PROPR_ERR_STORAGE;
  }
  n.num_subkey += 1;
  return write_node(h9, p, &n) == 0 ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
}

extern "C" u32 propr9utdkce(propr9handle *h9, const propr_keydesc *desc) {
  if (desc == nullptr || desc->key_comp_name == nullptr) return PROPR_ERR_STORAGE;
  const char *name = desc->key_comp_name;
  const u32 p = desc->parent_addr;
  Node n;
  if (read_node(h9, p, &n) != 0) return PROPR_ERR_STORAGE;
  // A node that counts no subkey has no entry to remove.
  if (n.num_subkey == 0) {
    std::vector<propr9::Child> held;
    if (propr9::children_of(h9, n.image.data(), &held) == 0)
      propr9::subkeys_agree(p, 0, u32(held.size()));
    return PROPR_ERR_STORAGE;
  }
  proprut_kce_pos pos{};
  u32 rc = find_in(n.image.data(), PROPR9_NODE_DIR, name, &pos, nullptr);
  if (rc == PROPR9_FOUND && delete_in(n.image.data(), PROPR9_NODE_DIR, pos) != 0)
    return PROPR_ERR_STORAGE;
  u32 emptied = 0;
  Page spage{};
  for (u32 j = 0; rc == PROPR9_NOT_FOUND && j < kLists && n.list[j] != 0; ++j) {
    if (propr9::read_page(h9, n.list[j], spage.data()) != 0) return PROPR_ERR_STORAGE;
    const proprut_dir s = proprut_dir_read(spage.data(), PROPR9_KCE_DIR);
    if (s.num_entry == 0 || s.end_free_space == PROPR_PAGE_SIZE) continue;
    rc = find_in(spage.data(), PROPR9_KCE_DIR, name, &pos, nullptr);
    if (rc != PROPR9_FOUND) continue;
    if (delete_in(spage.data(), PROPR9_KCE_DIR, pos) != 0) return PROPR_ERR_STORAGE;
    if (proprut_dir_read(spage.data(), PROPR9_KCE_DIR).end_free_space == PROPR_PAGE_SIZE) {
      // Released once the node no longer names it.
      emptied = n.list[j];
      n.list[j] = 0;
    } else if (propr9::write_page(h9, n.list[j], spage.data()) != 0) {
      return PROPR_ERR_STORAGE;
    }
  }
  if (rc != PROPR9_FOUND) return PROPR_ERR_STORAGE;
  // At most one index was emptied: the last used page number fills it.
  u32 hole = kLists, last = kLists;
  for (u32 j = 0; j < kLists; ++j) {
    if (n.list[j] == 0 && hole == kLists) hole = j;
    if (n.list[j] != 0) last = j;
  }
  if (hole < kLists && last < kLists && hole < last) {
    n.list[hole] = n.list[last];
    n.list[last] = 0;
  }
  n.num_subkey -= 1;
  if (write_node(h9, p, &n) != 0) {
    propr9::print("\n propr9utdkce:problem writing the tnode %d, %d\n", errno,
                  PROPR9_PAGE0_OFF + p * PROPR_PAGE_SIZE);
    return PROPR_ERR_STORAGE;
  }
  if (emptied != 0 && propr9utcfp(h9, emptied) != 0) return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9utcstnode(propr9handle *h9, const propr_keydesc *parent, propr_keydesc *child,
                               const char *name, const sec_attr *sec) {
  if (parent == nullptr || child == nullptr || name == nullptr || sec == nullptr ||
      !set_comp_name(child, name))
    return PROPR_ERR_STORAGE;
  u32 page = 0;
  const u32 rc = propr9utffp(h9, &page);
  if (rc == PROPR_ERR_RESOURCE) return rc;
  if (rc != 0) return PROPR_ERR_STORAGE;
  child->child_addr = page;
  child->parent_addr = parent->child_addr;
  child->flag = parent->flag;
  // The node is whole before its parent names it; a failure frees its page.
  tnode fresh;
  propr9utinitnode(&fresh);
  if (propr9ssec_tnode(h9, &fresh, sec) != 0 || propr9utwtnode(h9, &fresh, page) != 0 ||
      propr9utckce(h9, child, parent) != 0) {
    propr9utcfp(h9, page);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}
