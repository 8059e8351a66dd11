// The subkey entries of a 9.2 key node across its own directory and its up to
// 25 slotted pages: the tree layer's find, insert and delete of a child's
// entry over the 9.2 page I/O and bitmap, the entries of a node, and the
// creation of a key node under a parent.  Pages are written so that a crash
// between two writes leaves at worst a page allocated and unreferenced: a new
// node or slotted page is written before the page that names it, and a page
// is released only after the page that named it was rewritten.
#include <cstring>

#include "format92/v92_util.h"

namespace {

using propr9::Page;
constexpr u32 kLists = PROPR_KCE_PAGES;

propr9handle *of(void *h) {
  return static_cast<propr9handle *>(h);
}
u32 read_page(void *h, u8 *page, u32 offset, u32 /*flags*/) {
  return spropr9utreadraw(of(h), page, PROPR_PAGE_SIZE, offset) == 0 ? u32{PROPR_SUCCESS}
                                                                     : u32{PROPR_ERR_STORAGE};
}
u32 write_page(void *h, const u8 *page, u32 offset) {
  return spropr9utwriteraw(of(h), page, PROPR_PAGE_SIZE, offset) == 0 ? u32{PROPR_SUCCESS}
                                                                      : u32{PROPR_ERR_STORAGE};
}
// A child's insertion reads any failure to allocate as no room.
u32 take_page(void *h, u32 *page) {
  return propr9utffp(of(h), page) == 0 ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_RESOURCE};
}
u32 release_page(void *h, u32 page, u32 /*flags*/) {
  return propr9utcfp(of(h), page);
}

// A node that counts no subkey has no entry to remove; where its directories
// hold some, the disagreement is traced.
u32 no_subkey(void *h, u32 page, const u8 *node) {
  std::vector<propr9::Child> held;
  if (propr9::children_of(of(h), node, &held) == 0)
    propr9::subkeys_agree(page, 0, u32(held.size()));
  return PROPR_ERR_STORAGE;
}

// Without a log: a page is released once nothing names it, the directories
// are checked by the codec as they are searched and changed, only the
// engine's own lines and the codec's are written, and an entry naming a page
// the bitmap cannot hand out is damage.
constexpr propr_dir_rules kRules = {
    .release = PROPR_RELEASE_AFTER_NODE,
    .check_first = false,
    .body_traces = false,
    .entry_in_store = true,
    .no_subkey = no_subkey,
    .list_damaged = "propr9: slotted page list of tnode %u is damaged",
    .ckce_node_unread = "\n problem reading the tnode %d, %d\n",
    .dkce_node_unwritten = "\n propr9utdkce:problem writing the tnode %d, %d\n",
    .ikcesp = "propr9utikcesp",
    .dkcesp = "propr9utdkcesp",
};

// The 9.2 engine writes none of the lines the engines word apart.
constexpr propr_tree_texts kTexts = {
    .rtnode_read = {},
    .wtnode_write = {},
    .initnode_done = nullptr,
    .ssec_tnode = nullptr,
    .fkcesp = "propr9utfkcesp",
    .fkce_read_node = {},
    .fkce_read_slotted = {},
    .ckce_read_node = {},
    .ckce_read_slotted = {},
    .ckce_write_slotted = {},
    .ckce_write_node = {},
    .dkce_read_node = {},
    .dkce_write_slotted = {},
    .dkce_write_node = {},
    .rtnode_bypass = nullptr,
    .cltnode_name_len = nullptr,
    .iid_group_read = {},
    .idtoname_short_owner = nullptr,
    .idtoname_short_group = nullptr,
    .nametoid_write = {},
    .perm_no_key_group = nullptr,
    .perm_refused_other = nullptr,
    .perm_refused_other_2 = nullptr,
};

// The tree bodies' binding of a 9.2 handle: pages 0 to 32768 from 0xE600 of
// the area, no trace component, no log.
propr_pageio pageio_of(propr9handle *h9) {
  return {&propr_fmt_v92,
          h9,
          nullptr,
          PROPR9_PAGE0_OFF,
          PROPR9_MAX_PAGE + 1,
          0,
          0,
          read_page,
          write_page,
          take_page,
          release_page,
          nullptr,
          "propr9ut",
          &kTexts,
          &kRules};
}

// Appends the live entries of one directory.
u32 entries_of(const u8 *page, u32 start, std::vector<propr9::Child> *out) {
  const auto add = [out](const u8 *name, u32 len, u8 flag, u32 child) {
    out->push_back({std::string(reinterpret_cast<const char *>(name), len), flag, child});
  };
  const bool sound = proprut_kce_each(propr_fmt_v92, page, start, add);
  return sound ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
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
  const u32 rc = proprut_io_fkce(pageio_of(h9), parent, name, out);
  if (rc == PROPR_KCE_FOUND) return PROPR9_FOUND;
  return rc == PROPR_KCE_NOT_FOUND ? u32{PROPR9_NOT_FOUND} : u32{PROPR_ERR_STORAGE};
}

extern "C" u32 propr9utckce(propr9handle *h9, const propr_keydesc *child,
                            const propr_keydesc *parent) {
  const u32 rc = proprut_io_ckce(pageio_of(h9), child, parent);
  if (rc == PROPR_SUCCESS) return rc;
  // Every slotted page full, or no page to start one.
  return rc == PROPR_ERR_LOG_FULL || rc == PROPR_ERR_RESOURCE ? u32{PROPR_ERR_RESOURCE}
                                                              : u32{PROPR_ERR_STORAGE};
}

extern "C" u32 propr9utdkce(propr9handle *h9, const propr_keydesc *desc) {
  return proprut_io_dkce(pageio_of(h9), desc, 0) == 0 ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
}

extern "C" u32 propr9utcstnode(propr9handle *h9, const propr_keydesc *parent, propr_keydesc *child,
                               const char *name, const sec_attr *sec) {
  if (parent == nullptr || child == nullptr || name == nullptr || sec == nullptr ||
      !proprut_set_comp_name(child, name))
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
