// Subkey entry directories on the store: the search, insertion and deletion
// of an entry across a key node and its up to 25 slotted pages.
#include <cstring>

#include "store/tree/tree.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// The node's slotted-page list: dense from index 0 and every address a data
// page of the store.  Returns false for a damaged list.
bool read_kce_list(const propr_pageio &io, const u8 *node, u32 list[PROPR_KCE_PAGES]) {
  bool ended = false;
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    list[j] = proprut_be32_at(node, PROPR_TN_KCE_ADDR + 4 * j);
    if (list[j] == 0) {
      ended = true;
    } else if (ended || list[j] >= io.numpage) {
      return false;
    }
  }
  return true;
}

void write_kce_list(u8 *node, const u32 list[PROPR_KCE_PAGES]) {
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j)
    proprut_put_be32_at(node, PROPR_TN_KCE_ADDR + 4 * j, list[j]);
}

u32 page_off(const propr_pageio &io, u32 p) {
  return io.rtnst + p * kPage;
}

u32 read_page(const propr_pageio &io, u32 p, u8 *buf) {
  return io.read(io.handle, buf, page_off(io, p), 0);
}

u32 write_page(const propr_pageio &io, u32 p, u8 *buf) {
  proprut_set_checksum(buf, kPage);
  return io.write(io.handle, buf, page_off(io, p));
}

// Saves an existing page's before-image where the engine logs in place.
u32 before(const propr_pageio &io, u32 p, const u8 *image) {
  return io.before_overwrite != nullptr ? io.before_overwrite(io.handle, p, image)
                                        : u32{PROPR_SUCCESS};
}

// Node page of a directory change: read, a TNODE header, a sound directory
// and slotted-page list, a subkey count within the limit; anything else is
// an invalid node.  bad_msg takes the page.
u32 read_parent_node(const propr_pageio &io, u32 p, u8 *node, u32 list[PROPR_KCE_PAGES],
                     u32 *num_subkey, const propr_fail_text &read_msg, u_fmt<u32> bad_msg) {
  const u64 comp = io.comp;
  if (p >= io.numpage) {
    u_tracef(comp, 0, bad_msg, p);
    return PROPR_ERR_BAD_TNODE;
  }
  u32 rc = read_page(io, p, node);
  if (rc != 0) {
    proprut_trace_fail(comp, read_msg, rc, page_off(io, p));
    return rc;
  }
  *num_subkey = proprut_be32_at(node, PROPR_TN_NUM_SUBKEY);
  if (!proprut_hdr_ok(*io.fmt, node, PROPR_BLK_TNODE) ||
      !proprut_dir_ok(*io.fmt, node, PROPR_TN_DIR) || !read_kce_list(io, node, list) ||
      *num_subkey > PROPR_MAX_SUBKEY) {
    u_tracef(comp, 0, bad_msg, p);
    return PROPR_ERR_BAD_TNODE;
  }
  return PROPR_SUCCESS;
}

// The node's image with its list and new subkey count, written last.
u32 finish_node(const propr_pageio &io, u32 p, u8 *node, const u32 list[PROPR_KCE_PAGES],
                u32 num_subkey, const propr_fail_text &msg) {
  write_kce_list(node, list);
  proprut_put_be32_at(node, PROPR_TN_NUM_SUBKEY, num_subkey);
  const u32 rc = write_page(io, p, node);
  if (rc != 0) proprut_trace_fail(io.comp, msg, rc, page_off(io, p));
  return rc;
}

// The directory codecs under the engine's descriptor.
u32 find_in(const propr_pageio &io, const u8 *page, u32 start, const char *name,
            propr_keydesc *out) {
  proprut_kce_pos pos{};
  return proprut_kce_find(*io.fmt, io.comp, io.texts->fkcesp, page, start, name, true, &pos, out);
}
u32 match_in(const propr_pageio &io, const u8 *page, u32 start, const char *name,
             proprut_kce_pos *pos) {
  return proprut_kce_find(*io.fmt, io.comp, "mkceb", page, start, name, false, pos, nullptr);
}
u32 insert_in(const propr_pageio &io, u8 *page, u32 start, const propr_keydesc *child) {
  return proprut_kce_insert(*io.fmt, io.comp, "ikcesp", page, start, child);
}
u32 delete_in(const propr_pageio &io, u8 *page, u32 start, const proprut_kce_pos &pos) {
  return proprut_kce_delete(*io.fmt, io.comp, "dkcesp", page, start, pos);
}

}  // namespace

u32 proprut_io_fkce(const propr_pageio &io, const propr_keydesc *parent, const char *name,
                    propr_keydesc *out) {
  const u64 comp = io.comp;
  if (name == nullptr) {
    u_trace(comp, 0, "fkce:1:NULL key_comp_name passed");
    return PROPR_ERR_STORAGE;
  }
  if (parent == nullptr || out == nullptr) return PROPR_ERR_STORAGE;
  const u32 p = parent->child_addr;
  if (p >= io.numpage) {
    u_trace(comp, 0, "fkce:2: tnode %u lies beyond the store", p);
    return PROPR_ERR_STORAGE;
  }
  alignas(8) u8 node[kPage];
  u32 rc = read_page(io, p, node);
  if (rc != 0) {
    proprut_trace_fail(comp, io.texts->fkce_read_node, rc, page_off(io, p));
    return rc;
  }
  if (!proprut_hdr_ok(*io.fmt, node, PROPR_BLK_TNODE)) {
    u_trace(comp, 0, "fkce:3: Tnode block is not valid. tnode addr %d", page_off(io, p));
    const lsfarg args[] = {u_arg_int(25), u_arg_str("Tnode block is not valid")};
    u_set_gbl_comp_error(io.krgctx, U_COMP_CONFIG, PROPR_ERR_BAD_TNODE, args, 2);
    return PROPR_ERR_STORAGE;
  }
  u32 list[PROPR_KCE_PAGES];
  if (!read_kce_list(io, node, list)) {
    u_trace(comp, 0, "fkce:3: slotted page list of tnode %d is damaged", p);
    return PROPR_ERR_STORAGE;
  }
  out->parent_addr = p;
  rc = find_in(io, node, PROPR_TN_DIR, name, out);
  if (rc != PROPR_KCE_NOT_FOUND) return rc;
  alignas(8) u8 spage[kPage];
  for (u32 j = 0; j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(io, list[j], spage);
    if (rc != 0) {
      proprut_trace_fail(comp, io.texts->fkce_read_slotted, rc, page_off(io, list[j]));
      return rc;
    }
    if (!proprut_hdr_ok(*io.fmt, spage, PROPR_BLK_KCE)) return PROPR_ERR_STORAGE;
    if (proprut_be32_at(spage, PROPR_KCE_DIR) == 0) continue;
    rc = find_in(io, spage, PROPR_KCE_DIR, name, out);
    if (rc != PROPR_KCE_NOT_FOUND) return rc;
  }
  return PROPR_KCE_NOT_FOUND;
}

u32 proprut_io_ckce(const propr_pageio &io, const propr_keydesc *child,
                    const propr_keydesc *parent) {
  const u64 comp = io.comp;
  if (child == nullptr || parent == nullptr || !proprut_child_name_ok(child)) {
    u_trace(comp, 0, "ckce: child descriptor missing or its name malformed");
    return PROPR_ERR_STORAGE;
  }
  const u32 p = parent->child_addr;
  alignas(8) u8 node[kPage];
  u32 list[PROPR_KCE_PAGES];
  u32 num_subkey = 0;
  u32 rc = read_parent_node(io, p, node, list, &num_subkey, io.texts->ckce_read_node,
                            "ckce:1:Invalid Tnode tnode_addr=%d\n");
  if (rc != 0) return rc;
  if (num_subkey == PROPR_MAX_SUBKEY) {
    u_trace(comp, 1, "ckce:2:MAX SUBKEYS EXIST FOR THE TNODE %d", p);
    return PROPR_ERR_TOO_MANY_SUBKEYS;
  }
  const u32 size = child->name_len + PROPR_KCE_OVERHEAD;
  if (proprut_dir_room(proprut_dir_read(node, PROPR_TN_DIR), size, false)) {
    rc = insert_in(io, node, PROPR_TN_DIR, child);
    if (rc != 0) {
      u_trace(comp, 0, "ckce:7: failed in ikcesp");
      return rc;
    }
    return finish_node(io, p, node, list, num_subkey + 1, io.texts->ckce_write_node);
  }
  alignas(8) u8 spage[kPage];
  u32 j = 0;
  for (; j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(io, list[j], spage);
    if (rc != 0) {
      proprut_trace_fail(comp, io.texts->ckce_read_slotted, rc, page_off(io, list[j]), j);
      return rc;
    }
    if (!proprut_hdr_ok(*io.fmt, spage, PROPR_BLK_KCE) ||
        !proprut_dir_ok(*io.fmt, spage, PROPR_KCE_DIR)) {
      u_trace(comp, 0, "ckce:3: slotted page %d is not valid", list[j]);
      return PROPR_ERR_STORAGE;
    }
    if (proprut_dir_room(proprut_dir_read(spage, PROPR_KCE_DIR), size, true)) break;
  }
  if (j == PROPR_KCE_PAGES) {
    u_trace(comp, 0, "ckce: all %u slotted pages of tnode %d are full", PROPR_KCE_PAGES, p);
    return PROPR_ERR_LOG_FULL;
  }
  if (list[j] != 0) {
    rc = before(io, list[j], spage);
    if (rc != 0) return rc;
  } else {
    u32 fresh = 0;
    rc = io.take(io.handle, &fresh);
    if (rc != 0) {
      if (rc == PROPR_ERR_LOG_FULL)
        u_trace(comp, 0, "ckce:4: no free page");
      else
        u_trace(comp, 0, "ckce: %sffp failed (%d)", io.prefix, rc);
      return rc;
    }
    list[j] = fresh;
    std::memset(spage, 0, kPage);
    propr_hdr hdr;
    proprut_init_hdr(*io.fmt, &hdr, page_off(io, fresh) / kPage, PROPR_BLK_KCE, io.krgid);
    std::memcpy(spage, &hdr, sizeof hdr);
    proprut_dir_write(spage, PROPR_KCE_DIR, {0, kPage - PROPR_KCE_DIR, kPage});
  }
  rc = insert_in(io, spage, PROPR_KCE_DIR, child);
  if (rc != 0) {
    u_trace(comp, 0, "ckce:5:ikcesp failed");
    return rc;
  }
  // The slotted page lands before the node that points to it.
  rc = write_page(io, list[j], spage);
  if (rc != 0) {
    proprut_trace_fail(comp, io.texts->ckce_write_slotted, rc, page_off(io, list[j]));
    return rc;
  }
  return finish_node(io, p, node, list, num_subkey + 1, io.texts->ckce_write_node);
}

u32 proprut_io_dkce(const propr_pageio &io, const propr_keydesc *desc, u32 flags) {
  const u64 comp = io.comp;
  if (desc == nullptr || desc->key_comp_name == nullptr) return PROPR_ERR_STORAGE;
  const char *name = desc->key_comp_name;
  const u32 p = desc->parent_addr;
  alignas(8) u8 node[kPage];
  u32 list[PROPR_KCE_PAGES];
  u32 num_subkey = 0;
  u32 rc = read_parent_node(io, p, node, list, &num_subkey, io.texts->dkce_read_node,
                            "dkce:1:Invalid Tnode tnode_addr=%d");
  if (rc != 0) return rc;
  proprut_kce_pos pos{};
  rc = match_in(io, node, PROPR_TN_DIR, name, &pos);
  // An entry under a node that counts no subkey means a damaged node; it is
  // refused before any page changes.
  const auto counted = [&] {
    if (num_subkey != 0) return true;
    u_trace(comp, 0, "%sdkce: tnode %d holds an entry but counts no subkey", io.prefix, p);
    return false;
  };
  if (rc != PROPR_KCE_FOUND && rc != PROPR_KCE_NOT_FOUND) return PROPR_ERR_BAD_TNODE;
  bool found = rc == PROPR_KCE_FOUND;
  if (found) {
    if (!counted()) return PROPR_ERR_BAD_TNODE;
    rc = delete_in(io, node, PROPR_TN_DIR, pos);
    if (rc != 0) {
      u_trace(comp, 0, "dkce:6: dkcesp failed");
      return rc;
    }
  }
  alignas(8) u8 spage[kPage], image[kPage];
  for (u32 j = 0; !found && j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(io, list[j], spage);
    if (rc != 0) {
      u_trace(comp, 0, "%sdkce: problem [%d] reading the tnode %d", io.prefix, rc,
              page_off(io, list[j]));
      return rc;
    }
    // Checked as the search and the insertion check it, before it is rewritten.
    if (!proprut_hdr_ok(*io.fmt, spage, PROPR_BLK_KCE)) {
      u_trace(comp, 0, "%sdkce: slotted page %d is not valid", io.prefix, list[j]);
      return PROPR_ERR_STORAGE;
    }
    const proprut_dir s = proprut_dir_read(spage, PROPR_KCE_DIR);
    if (s.num_entry == 0 || s.end_free_space == kPage) continue;
    rc = match_in(io, spage, PROPR_KCE_DIR, name, &pos);
    if (rc == PROPR_KCE_NOT_FOUND) continue;
    if (rc != PROPR_KCE_FOUND) return rc;
    if (!counted()) return PROPR_ERR_BAD_TNODE;
    found = true;
    std::memcpy(image, spage, kPage);
    rc = delete_in(io, spage, PROPR_KCE_DIR, pos);
    if (rc != 0) return rc;
    if (proprut_dir_read(spage, PROPR_KCE_DIR).end_free_space != kPage) {
      rc = before(io, list[j], image);
      if (rc == 0) rc = write_page(io, list[j], spage);
      if (rc != 0) {
        proprut_trace_fail(comp, io.texts->dkce_write_slotted, rc, page_off(io, list[j]));
        return rc;
      }
    } else {
      // An emptied page is only released, never rewritten.
      if (io.release(io.handle, list[j], flags) != 0) {
        u_trace(comp, 0, "%sdkce: could not free the slotted page", io.prefix);
        return PROPR_ERR_STORAGE;
      }
      list[j] = 0;
    }
  }
  if (!found) {
    u_trace(comp, 0, "prutdkce:5: Failed to delete entry [%s]. Retval [%d]", name,
            PROPR_ERR_KEY_NOT_FOUND);
    return PROPR_ERR_KEY_NOT_FOUND;
  }
  // At most one page was freed, so moving the last address into the first
  // hole keeps the list dense.
  u32 hole = PROPR_KCE_PAGES, last = PROPR_KCE_PAGES;
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    if (list[j] == 0 && hole == PROPR_KCE_PAGES) hole = j;
    if (list[j] != 0) last = j;
  }
  if (hole < PROPR_KCE_PAGES && last < PROPR_KCE_PAGES && hole < last) {
    list[hole] = list[last];
    list[last] = 0;
  }
  return finish_node(io, p, node, list, num_subkey - 1, io.texts->dkce_write_node);
}

extern "C" {

u32 proprutfkce(proprhandle *handle, const propr_keydesc *parent, const char *name,
                propr_keydesc *out) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutfkceb: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_fkce(proprut_pageio_of(handle), parent, name, out);
}

u32 proprutckce(proprhandle *handle, const propr_keydesc *child, const propr_keydesc *parent) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutckce: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_ckce(proprut_pageio_of(handle), child, parent);
}

u32 proprutdkce(proprhandle *handle, const propr_keydesc *desc, u32 flags) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutdkce: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_dkce(proprut_pageio_of(handle), desc, flags);
}

}  // extern "C"
