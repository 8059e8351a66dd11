// Subkey entry directories on the store: the search, insertion and deletion
// of an entry across a key node and its up to 25 slotted pages.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/tree/tree.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// The rules of an engine with an undo log.
constexpr propr_dir_rules kLogged = {
    PROPR_RELEASE_FIRST, true, true, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// An engine without rules of its own gets those of a logging engine, so no caller has to test the
// pointer.
const propr_dir_rules &rules(const propr_pageio &io) {
  return io.rules != nullptr ? *io.rules : kLogged;
}

// The body's own traces, which an engine may leave out.
#define DIR_TRACE(io, level, ...)                                        \
  do {                                                                   \
    if (rules(io).body_traces) u_trace((io).comp, (level), __VA_ARGS__); \
  } while (0)

// A format that writes no header version has no page header: nothing to
// check, seal or initialise.
bool has_header(const propr_pageio &io) {
  return io.fmt->hdr_version != 0;
}
// True for a format without page headers, so callers can test each page without asking which
// format it has.
bool hdr_ok(const propr_pageio &io, const u8 *page, u16 mask) {
  return !has_header(io) || proprut_hdr_ok(*io.fmt, page, mask);
}

// The node's slotted-page list: dense from index 0 and every address a data
// page of the store.  Returns false for a damaged list.
bool read_kce_list(const propr_pageio &io, const u8 *node, u32 list[PROPR_KCE_PAGES]) {
  // Once a zero has been seen, a later address is damage: 7, 9, 0, 0 passes, while 7, 0, 9 is
  // refused at the 9. With a numpage of 100 an address of 100 is refused too. On false the array
  // may be only partly filled.
  bool ended = false;
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    list[j] = proprut_be32_at(node, io.fmt->tn_kce_addr + 4 * j);
    if (list[j] == 0) {
      ended = true;
    } else if (ended || list[j] >= io.numpage) {
      return false;
    }
  }
  return true;
}

// Writes all the slots, zeros included, so that an address dropped from the array also disappears
// from the page.
void write_kce_list(const propr_pageio &io, u8 *node, const u32 list[PROPR_KCE_PAGES]) {
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j)
    proprut_put_be32_at(node, io.fmt->tn_kce_addr + 4 * j, list[j]);
}

// Page numbers count from rtnst, where the data pages begin: page 3 lies three page sizes after
// it. Callers compare p with numpage before they come here.
u32 page_off(const propr_pageio &io, u32 p) {
  return io.rtnst + p * kPage;
}

u32 read_page(const propr_pageio &io, u32 p, u8 *buf) {
  return io.read(io.handle, buf, page_off(io, p), 0);
}

u32 write_page(const propr_pageio &io, u32 p, u8 *buf) {
  // The checksum covers the finished page, so it is set right before the write. It changes the
  // caller's buffer, and any edit made after this point would no longer match it.
  if (has_header(io)) proprut_set_checksum(buf, kPage);
  return io.write(io.handle, buf, page_off(io, p));
}

// An engine's line on standard output: the error number of the failed call,
// then the page's offset.
void print_failure(const u_fmt<int, u32> &text, u32 offset) {
  if (!text.given()) return;
  // errno is copied first because the printing calls may change it.
  const int err = errno;
  u_printf(text, err, offset);
  std::fflush(stdout);
}

// Saves an existing page's before-image where the engine logs in place.
u32 before(const propr_pageio &io, u32 p, const u8 *image) {
  // An engine that gives no function for this gets success, so callers need not know whether a log
  // exists.
  return io.before_overwrite != nullptr ? io.before_overwrite(io.handle, p, image)
                                        : u32{PROPR_SUCCESS};
}

// Node page of a directory change: read, a TNODE header, a sound directory
// and slotted-page list, a subkey count within the limit; anything else is
// an invalid node.  bad_msg takes the page; `unread` is the engine's own
// printed line for a node it could not have.
u32 read_parent_node(const propr_pageio &io, u32 p, u8 *node, u32 list[PROPR_KCE_PAGES],
                     u32 *num_subkey, const propr_fail_text &read_msg, u_fmt<u32> bad_msg,
                     const u_fmt<int, u32> &unread) {
  const u64 comp = io.comp;
  // The single exit for a node that was refused rather than unreadable. A failed read returns its
  // own code further down, so callers can tell the two apart.
  const auto bad = [&] {
    if (rules(io).body_traces) u_tracef(comp, 0, bad_msg, p);
    print_failure(unread, page_off(io, p));
    return u32{PROPR_ERR_BAD_TNODE};
  };
  // Tested before the read, so a damaged address does not turn into a transfer outside the data
  // pages.
  if (p >= io.numpage) return bad();
  u32 rc = read_page(io, p, node);
  if (rc != 0) {
    proprut_trace_fail(comp, read_msg, rc, page_off(io, p));
    print_failure(unread, page_off(io, p));
    return rc;
  }
  *num_subkey = proprut_be32_at(node, io.fmt->tn_num_subkey);
  // Header and directory are tested only where the rules ask for it. The slotted-page list below
  // is checked either way, because its addresses are used for reads.
  const bool whole = !rules(io).check_first || (hdr_ok(io, node, PROPR_BLK_TNODE) &&
                                                proprut_dir_ok(*io.fmt, node, io.fmt->tn_dir));
  if (!whole) return bad();
  if (!read_kce_list(io, node, list)) {
    if (rules(io).list_damaged.given()) u_tracef(comp, 0, rules(io).list_damaged, p);
    return bad();
  }
  if (rules(io).check_first && *num_subkey > PROPR_MAX_SUBKEY) return bad();
  return PROPR_SUCCESS;
}

// The node's image with its list and new subkey count, written last.
u32 finish_node(const propr_pageio &io, u32 p, u8 *node, const u32 list[PROPR_KCE_PAGES],
                u32 num_subkey, const propr_fail_text &msg) {
  // The caller has already changed the directory inside the node buffer; list and count are added
  // here, so that all three reach the store in one page write.
  write_kce_list(io, node, list);
  proprut_put_be32_at(node, io.fmt->tn_num_subkey, num_subkey);
  const u32 rc = write_page(io, p, node);
  if (rc != 0) proprut_trace_fail(io.comp, msg, rc, page_off(io, p));
  return rc;
}

// The directory codecs under the engine's descriptor.  A lookup's entry must
// name a page of the store where the engine's rules say so.
u32 find_entry(const propr_pageio &io, const u8 *page, u32 start, const char *name,
               proprut_kce_pos *pos, propr_keydesc *out) {
  // The address test below needs the descriptor even when the caller wants only the position, so a
  // local one is filled in that case.
  propr_keydesc found{};
  const u32 rc = proprut_kce_find(*io.fmt, io.comp, io.texts->fkcesp, page, start, name, true, pos,
                                  out != nullptr ? out : &found);
  if (rc != PROPR_KCE_FOUND || !rules(io).entry_in_store) return rc;
  const u32 child = out != nullptr ? out->child_addr : found.child_addr;
  // Page 0 and anything from numpage up cannot be a child. Such an entry is reported as a storage
  // error and not as a match, so callers do not follow it.
  return child >= 1 && child < io.numpage ? rc : u32{PROPR_ERR_STORAGE};
}
u32 find_in(const propr_pageio &io, const u8 *page, u32 start, const char *name,
            propr_keydesc *out) {
  proprut_kce_pos pos{};
  return find_entry(io, page, start, name, &pos, out);
}
// Finds the position that delete_in needs. Where the rules ask for entries within the store, the
// child address is tested as well, so an entry with a bad one is not deleted but reported.
u32 match_in(const propr_pageio &io, const u8 *page, u32 start, const char *name,
             proprut_kce_pos *pos) {
  if (rules(io).entry_in_store) return find_entry(io, page, start, name, pos, nullptr);
  return proprut_kce_find(*io.fmt, io.comp, "mkceb", page, start, name, false, pos, nullptr);
}
u32 insert_in(const propr_pageio &io, u8 *page, u32 start, const propr_keydesc *child) {
  const char *fn = rules(io).ikcesp != nullptr ? rules(io).ikcesp : "ikcesp";
  return proprut_kce_insert(*io.fmt, io.comp, fn, page, start, child);
}
// The position must come from match_in on this same page with no change in between, since
// inserting or deleting may move entries.
u32 delete_in(const propr_pageio &io, u8 *page, u32 start, const proprut_kce_pos &pos) {
  const char *fn = rules(io).dkcesp != nullptr ? rules(io).dkcesp : "dkcesp";
  return proprut_kce_delete(*io.fmt, io.comp, fn, page, start, pos);
}

}  // namespace

// Looks for a name in the node's own directory first, then in its slotted pages in list order, and
// stops at the first match or error. Besides error codes it returns PROPR_KCE_FOUND or
// PROPR_KCE_NOT_FOUND, so callers must compare against these.
u32 proprut_io_fkce(const propr_pageio &io, const propr_keydesc *parent, const char *name,
                    propr_keydesc *out) {
  const u64 comp = io.comp;
  if (name == nullptr) {
    DIR_TRACE(io, 0, "fkce:1:NULL key_comp_name passed");
    return PROPR_ERR_STORAGE;
  }
  if (parent == nullptr || out == nullptr) return PROPR_ERR_STORAGE;
  // The parent's descriptor names the parent's node page in child_addr, and that page holds the
  // entries searched here.
  const u32 p = parent->child_addr;
  if (p >= io.numpage) {
    DIR_TRACE(io, 0, "fkce:2: tnode %u lies beyond the store", p);
    return PROPR_ERR_STORAGE;
  }
  alignas(8) u8 node[kPage];
  u32 rc = read_page(io, p, node);
  if (rc != 0) {
    proprut_trace_fail(comp, io.texts->fkce_read_node, rc, page_off(io, p));
    return rc;
  }
  if (!hdr_ok(io, node, PROPR_BLK_TNODE)) {
    DIR_TRACE(io, 0, "fkce:3: Tnode block is not valid. tnode addr %d", page_off(io, p));
    // This failure is also left in the error context, so a caller that sees only the storage error
    // can still report the invalid node.
    const lsfarg args[] = {u_arg_int(25), u_arg_str("Tnode block is not valid")};
    u_set_gbl_comp_error(io.krgctx, U_COMP_CONFIG, PROPR_ERR_BAD_TNODE, args, 2);
    return PROPR_ERR_STORAGE;
  }
  u32 list[PROPR_KCE_PAGES];
  if (!read_kce_list(io, node, list)) {
    DIR_TRACE(io, 0, "fkce:3: slotted page list of tnode %d is damaged", p);
    if (rules(io).list_damaged.given()) u_tracef(comp, 0, rules(io).list_damaged, p);
    return PROPR_ERR_STORAGE;
  }
  // Records which node the entry belongs to; proprut_io_dkce later reads this field to find that
  // node. It is set even if the name is not found.
  out->parent_addr = p;
  rc = find_in(io, node, io.fmt->tn_dir, name, out);
  // Everything but a plain miss ends the search, errors included, so a damaged node is not taken
  // for an absent key.
  if (rc != PROPR_KCE_NOT_FOUND) return rc;
  alignas(8) u8 spage[kPage];
  // The list is dense, so the first zero address is its end.
  for (u32 j = 0; j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(io, list[j], spage);
    if (rc != 0) {
      proprut_trace_fail(comp, io.texts->fkce_read_slotted, rc, page_off(io, list[j]));
      return rc;
    }
    if (!hdr_ok(io, spage, PROPR_BLK_KCE)) return PROPR_ERR_STORAGE;
    if (proprut_be32_at(spage, io.fmt->kce_dir) == 0) continue;
    rc = find_in(io, spage, io.fmt->kce_dir, name, out);
    if (rc != PROPR_KCE_NOT_FOUND) return rc;
  }
  return PROPR_KCE_NOT_FOUND;
}

// Puts the entry into the first place with room: the node itself, then its existing slotted pages,
// then a newly taken one. It does no search for the name, so a caller that needs unique names
// looks it up first.
u32 proprut_io_ckce(const propr_pageio &io, const propr_keydesc *child,
                    const propr_keydesc *parent) {
  const u64 comp = io.comp;
  if (child == nullptr || parent == nullptr || !proprut_child_name_ok(child)) {
    DIR_TRACE(io, 0, "ckce: child descriptor missing or its name malformed");
    return PROPR_ERR_STORAGE;
  }
  const u32 p = parent->child_addr;
  alignas(8) u8 node[kPage];
  u32 list[PROPR_KCE_PAGES];
  u32 num_subkey = 0;
  u32 rc = read_parent_node(io, p, node, list, &num_subkey, io.texts->ckce_read_node,
                            "ckce:1:Invalid Tnode tnode_addr=%d\n", rules(io).ckce_node_unread);
  if (rc != 0) return rc;
  // A count above the limit has already been refused as a damaged node; an exact match is a sound
  // node that is simply full.
  if (rules(io).check_first && num_subkey == PROPR_MAX_SUBKEY) {
    u_trace(comp, 1, "ckce:2:MAX SUBKEYS EXIST FOR THE TNODE %d", p);
    return PROPR_ERR_TOO_MANY_SUBKEYS;
  }
  const u32 size = child->name_len + PROPR_KCE_OVERHEAD;
  // The cheap case: an entry that fits in the node needs a single page write and touches no
  // slotted page.
  if (proprut_dir_room(proprut_dir_read(node, io.fmt->tn_dir), size, false)) {
    rc = insert_in(io, node, io.fmt->tn_dir, child);
    if (rc != 0) {
      DIR_TRACE(io, 0, "ckce:7: failed in ikcesp");
      return rc;
    }
    return finish_node(io, p, node, list, num_subkey + 1, io.texts->ckce_write_node);
  }
  alignas(8) u8 spage[kPage];
  u32 j = 0;
  // The loop leaves j at the first page with room, at the first unused slot, or one past the end.
  // With the list 7, 9, 0 and both pages full, j is 2 and a new page goes into that slot; if page
  // 9 has room, j is 1.
  for (; j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(io, list[j], spage);
    if (rc != 0) {
      proprut_trace_fail(comp, io.texts->ckce_read_slotted, rc, page_off(io, list[j]), j);
      return rc;
    }
    if (rules(io).check_first &&
        (!hdr_ok(io, spage, PROPR_BLK_KCE) || !proprut_dir_ok(*io.fmt, spage, io.fmt->kce_dir))) {
      u_trace(comp, 0, "ckce:3: slotted page %d is not valid", list[j]);
      return PROPR_ERR_STORAGE;
    }
    if (proprut_dir_room(proprut_dir_read(spage, io.fmt->kce_dir), size, true)) break;
  }
  // Must come before list[j] is read below, since j is then one past the array.
  if (j == PROPR_KCE_PAGES) {
    DIR_TRACE(io, 0, "ckce: all %u slotted pages of tnode %d are full", PROPR_KCE_PAGES, p);
    return PROPR_ERR_LOG_FULL;
  }
  if (list[j] != 0) {
    // The buffer still holds the page as it was read, which is what the log has to keep. After the
    // insertion it would be too late.
    rc = before(io, list[j], spage);
    if (rc != 0) return rc;
  } else {
    u32 fresh = 0;
    rc = io.take(io.handle, &fresh);
    if (rc != 0) {
      if (rc == PROPR_ERR_LOG_FULL)
        DIR_TRACE(io, 0, "ckce:4: no free page");
      else
        DIR_TRACE(io, 0, "ckce: %sffp failed (%d)", io.prefix, rc);
      return rc;
    }
    list[j] = fresh;
    // The buffer may still hold the last full page that was tried, and its entries must not leak
    // into the new one.
    std::memset(spage, 0, kPage);
    if (has_header(io)) {
      propr_hdr hdr;
      // The header wants the block number counted from the start of the store, not the data page
      // number. If rtnst is two pages in, data page 5 becomes block 7.
      proprut_init_hdr(*io.fmt, &hdr, page_off(io, fresh) / kPage, PROPR_BLK_KCE, io.krgid);
      std::memcpy(spage, &hdr, sizeof hdr);
    }
    // An empty directory: no entries, all space behind the directory start free, and the free
    // space ending at the page end. The deletion recognises an emptied page by that last value.
    proprut_dir_write(spage, io.fmt->kce_dir, {0, kPage - io.fmt->kce_dir, kPage});
  }
  rc = insert_in(io, spage, io.fmt->kce_dir, child);
  if (rc != 0) {
    DIR_TRACE(io, 0, "ckce:5:ikcesp failed");
    return rc;
  }
  // The slotted page lands before the node that points to it.
  rc = write_page(io, list[j], spage);
  // The node has not been written yet, so after a failure here its stored list and count are still
  // the old ones.
  if (rc != 0) {
    proprut_trace_fail(comp, io.texts->ckce_write_slotted, rc, page_off(io, list[j]));
    return rc;
  }
  return finish_node(io, p, node, list, num_subkey + 1, io.texts->ckce_write_node);
}

// Removes a name from the node or from the one slotted page that holds it, then writes the node
// with the lower count. The descriptor must carry the node in parent_addr, as a search with
// proprut_io_fkce fills it in.
u32 proprut_io_dkce(const propr_pageio &io, const propr_keydesc *desc, u32 flags) {
  const u64 comp = io.comp;
  if (desc == nullptr || desc->key_comp_name == nullptr) return PROPR_ERR_STORAGE;
  const char *name = desc->key_comp_name;
  const u32 p = desc->parent_addr;
  alignas(8) u8 node[kPage];
  u32 list[PROPR_KCE_PAGES];
  u32 num_subkey = 0;
  u32 rc = read_parent_node(io, p, node, list, &num_subkey, io.texts->dkce_read_node,
                            "dkce:1:Invalid Tnode tnode_addr=%d", nullptr);
  if (rc != 0) return rc;
  // An engine may supply its own handling for a node without subkeys; its answer then replaces the
  // rest of this function.
  if (num_subkey == 0 && rules(io).no_subkey != nullptr)
    return rules(io).no_subkey(io.handle, p, node);
  proprut_kce_pos pos{};
  rc = match_in(io, node, io.fmt->tn_dir, name, &pos);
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
    // This changes only the buffer. The node reaches the store in finish_node, together with the
    // new count.
    rc = delete_in(io, node, io.fmt->tn_dir, pos);
    if (rc != 0) {
      DIR_TRACE(io, 0, "dkce:6: dkcesp failed");
      return rc;
    }
  }
  // image keeps the page as it was before the deletion. Only after deleting is it known whether
  // the page will be rewritten, which needs the old contents for the log, or released, which does
  // not.
  alignas(8) u8 spage[kPage], image[kPage];
  u32 emptied = 0;
  // Setting found ends the loop at its next test, so at most one slotted page is changed,
  // whichever way the body is left.
  for (u32 j = 0; !found && j < PROPR_KCE_PAGES && list[j] != 0; ++j) {
    rc = read_page(io, list[j], spage);
    if (rc != 0) {
      DIR_TRACE(io, 0, "%sdkce: problem [%d] reading the tnode %d", io.prefix, rc,
                page_off(io, list[j]));
      return rc;
    }
    // Checked as the search and the insertion check it, before it is rewritten.
    if (!hdr_ok(io, spage, PROPR_BLK_KCE)) {
      u_trace(comp, 0, "%sdkce: slotted page %d is not valid", io.prefix, list[j]);
      return PROPR_ERR_STORAGE;
    }
    const proprut_dir s = proprut_dir_read(spage, io.fmt->kce_dir);
    // An empty page cannot hold the name, so the directory search is spared.
    if (s.num_entry == 0 || s.end_free_space == kPage) continue;
    rc = match_in(io, spage, io.fmt->kce_dir, name, &pos);
    if (rc == PROPR_KCE_NOT_FOUND) continue;
    if (rc != PROPR_KCE_FOUND) return rc;
    if (!counted()) return PROPR_ERR_BAD_TNODE;
    found = true;
    std::memcpy(image, spage, kPage);
    rc = delete_in(io, spage, io.fmt->kce_dir, pos);
    if (rc != 0) return rc;
    // Entries remain when the free space does not reach the page end. The page is then saved to
    // the log and rewritten, in that order.
    if (proprut_dir_read(spage, io.fmt->kce_dir).end_free_space != kPage) {
      rc = before(io, list[j], image);
      if (rc == 0) rc = write_page(io, list[j], spage);
      if (rc != 0) {
        proprut_trace_fail(comp, io.texts->dkce_write_slotted, rc, page_off(io, list[j]));
        return rc;
      }
      continue;
    }
    // An emptied page is only released, never rewritten: at once where a
    // log undoes a cut, else once the node no longer names it.
    emptied = list[j];
    // Cleared in the array only; the stored node names the page until finish_node has written the
    // list.
    list[j] = 0;
    if (rules(io).release == PROPR_RELEASE_FIRST && io.release(io.handle, emptied, flags) != 0) {
      DIR_TRACE(io, 0, "%sdkce: could not free the slotted page", io.prefix);
      return PROPR_ERR_STORAGE;
    }
  }
  // On this path nothing has been written or released, so an unknown name leaves the store as it
  // was.
  if (!found) {
    DIR_TRACE(io, 0, "prutdkce:5: Failed to delete entry [%s]. Retval [%d]", name,
              PROPR_ERR_KEY_NOT_FOUND);
    return PROPR_ERR_KEY_NOT_FOUND;
  }
  // At most one page was freed, so moving the last address into the first
  // hole keeps the list dense.
  u32 hole = PROPR_KCE_PAGES, last = PROPR_KCE_PAGES;
  // With 7, 9, 12 and page 9 freed, hole is 1 and last is 2, so 12 moves down and the list becomes
  // 7, 12. If 12 was the freed one, hole is 2 and last is 1, and nothing moves.
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    if (list[j] == 0 && hole == PROPR_KCE_PAGES) hole = j;
    if (list[j] != 0) last = j;
  }
  if (hole < PROPR_KCE_PAGES && last < PROPR_KCE_PAGES && hole < last) {
    list[hole] = list[last];
    list[last] = 0;
  }
  // The subtraction cannot wrap below zero: counted() has turned away a node that holds the entry
  // but counts no subkey.
  rc = finish_node(io, p, node, list, num_subkey - 1, io.texts->dkce_write_node);
  if (rc != 0) print_failure(rules(io).dkce_node_unwritten, page_off(io, p));
  // Under this rule the page is given back only after the node without its address has been
  // written. If that write fails the page is kept, because the stored node may still name it.
  if (rc != 0 || emptied == 0 || rules(io).release != PROPR_RELEASE_AFTER_NODE) return rc;
  if (io.release(io.handle, emptied, flags) != 0) {
    DIR_TRACE(io, 0, "%sdkce: could not free the slotted page", io.prefix);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

extern "C" {

u32 proprutfkce(proprhandle *handle, const propr_keydesc *parent, const char *name,
                propr_keydesc *out) {
  // Has to come before the binding is made, since proprut_pageio_of reads the handle's fields.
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
  // The binding is made anew for each call, so the page count and store start are those the handle
  // has now.
  return proprut_io_ckce(proprut_pageio_of(handle), child, parent);
}

// The flags go unchanged to the release of an emptied slotted page and have no other effect on the
// deletion.
u32 proprutdkce(proprhandle *handle, const propr_keydesc *desc, u32 flags) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutdkce: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_dkce(proprut_pageio_of(handle), desc, flags);
}

}  // extern "C"
