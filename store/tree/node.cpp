// Key node pages on the store: reading and writing a node, node
// creation and linking under a parent, the security of a node and the
// value-page count of a value size.
#include <cstring>

#include "store/tree/tree.h"

namespace {

// Moves key nodes between their in-memory form and store pages, and ties new or existing pages to
// a parent. Creation combines the other routines: it takes a page, enters the child in the parent
// through proprut_io_ckce, initialises a node in memory, gives it owner, group and permissions by
// way of the name databases, and writes it with proprut_io_wtnode. Linking needs just the name and
// the entry in the parent. The proprut_io_ functions work on a propr_pageio, which the extern "C"
// functions build from a handle after refusing a null one.
constexpr u32 kPage = PROPR_PAGE_SIZE;

// Store byte offset of data page p; false when the page would not end below
// 2^32, so that a wild page number can never wrap onto the fixed area.
bool node_offset(const propr_pageio &io, u32 p, u32 *off) {
  // Computed in 64 bits so the product cannot wrap before it is tested. With rtnst 0 and 4096-byte
  // pages, page 1048574 ends at 4294963200 and passes; page 1048575 would end at 4294967296, one
  // above the limit, and is refused.
  const u64 o = u64{io.rtnst} + u64{p} * kPage;
  if (o + kPage > 0xFFFFFFFFull) return false;
  *off = static_cast<u32>(o);
  return true;
}

}  // namespace

bool proprut_set_comp_name(propr_keydesc *desc, const char *name) {
  // strnlen stops at the limit, so an unterminated name yields a length equal to it and is
  // refused. An accepted name is at least one byte shorter, which leaves room for its NUL. A
  // refusal leaves the descriptor unchanged.
  const size_t len = strnlen(name, PROPRCH_SUBKEY_SIZE);
  if (len >= PROPRCH_SUBKEY_SIZE || desc->key_comp_name == nullptr) return false;
  std::memcpy(desc->key_comp_name, name, len + 1);
  desc->name_len = static_cast<u32>(len);
  return true;
}

// The caller supplies `image` as working space; after a successful call it holds the page as
// written.
u32 proprut_io_wtnode(const propr_pageio &io, const tnode *node, u32 page, u8 image[4096]) {
  if (node == nullptr || image == nullptr) return PROPR_ERR_BAD_TNODE;
  u32 off = 0;
  if (!node_offset(io, page, &off)) {
    u_trace(io.comp, 0, "wtnode: page %u lies beyond the addressable store", page);
    return PROPR_ERR_STORAGE;
  }
  proprut_tnode_encode(*io.fmt, node, image);
  // A copy, so that the block number goes into the image while node->header keeps its own value.
  propr_hdr hdr = node->header;
  hdr.propr_hdr_blocknum = proprut_block_of(off);
  std::memcpy(image, &hdr, sizeof hdr);
  // Last step before the write: the encoded node and the header must both be in place, since a
  // later change to the image would leave the checksum stale.
  proprut_set_checksum(image, kPage);
  const u32 rc = io.write(io.handle, image, off);
  if (rc != 0) proprut_trace_fail(io.comp, io.texts->wtnode_write, rc, off);
  return rc;
}

// Callers see PROPR_ERR_BAD_TNODE for every failure; the underlying code goes no further than the
// trace call.
u32 proprut_io_rtnode(const propr_pageio &io, tnode *node, u32 page, u8 buffer[4096], u32 flags) {
  const u64 comp = io.comp;
  if (node == nullptr || buffer == nullptr) {
    u_trace(comp, 0, "rtnode:1: memory was not allocated for the parameter  passed");
    return PROPR_ERR_BAD_TNODE;
  }
  std::memset(buffer, 0, kPage);
  const bool bypass = (flags & PROPR_FLAG_BYPASS) != 0;
  if (bypass) u_tracef(comp, 4, io.texts->rtnode_bypass);
  u32 off = 0;
  // A page that cannot be addressed skips the read and joins its error path with a storage error
  // as the code.
  const u32 rc =
      node_offset(io, page, &off) ? io.read(io.handle, buffer, off, flags) : u32{PROPR_ERR_STORAGE};
  if (rc != 0) {
    proprut_trace_fail(comp, io.texts->rtnode_read, rc, page, PROPR_ERR_BAD_TNODE);
    return PROPR_ERR_BAD_TNODE;
  }
  std::memcpy(&node->header, buffer, sizeof node->header);
  if (proprut_validate_hdr(*io.fmt, &node->header, PROPR_BLK_TNODE) != 1) {
    // Bypass lets a node with a bad header through to the decoding below. It does not excuse a
    // failed read, which has already returned.
    if (!bypass) {
      u_trace(comp, 0, "rtnode:3: invalid tnode %d", page);
      return PROPR_ERR_BAD_TNODE;
    }
    u_trace(comp, 0, "rtnode:3: invalid tnode %d - IGNORED", page);
  }
  proprut_tnode_decode(*io.fmt, node, buffer);
  node->start_ptr = PROPR_TN_DIR;
  // The node keeps a pointer to the caller's buffer, not a copy, so the buffer must live as long
  // as node->page is used.
  node->page = buffer;
  return PROPR_SUCCESS;
}

// Changes the node in memory and leaves writing it to the caller, though the name lookups may
// themselves add a name and write a database page. The owner id is stored before the group is
// looked up, so after a failure the node may be partly updated.
u32 proprut_io_ssec_tnode(const propr_names &names, const char *fn, tnode *node,
                          const sec_attr *security) {
  const u64 comp = names.io->comp;
  if (node == nullptr || security == nullptr) return PROPR_ERR_STORAGE;
  // Names come in 64-byte fields: one without its NUL is refused before
  // anything reads it as text.
  if (!proprut_name64_ok(security->username) || !proprut_name64_ok(security->groupname)) {
    u_trace(comp, 0, "%s: owner or group name not terminated within %d bytes", fn, PROPR_NAME64);
    return PROPR_ERR_STORAGE;
  }
  u_trace(
      comp, 4,
      "%s: user_name = [%s], group_name = [%s],user_perm = %d, group_perm = %d, other_perm = %d",
      fn, security->username, security->groupname, security->userperm, security->groupperm,
      security->otherperm);
  u32 id = 0;
  // An empty user name fails here, whereas an empty group name below succeeds with id 0.
  if (proprut_names_nametoid(names, security->username, &id, PROPR_NAMEDB_OWNER) != 0) {
    u_trace(comp, 0, "prssec_tnode:1: could not transform name to id");
    return PROPR_ERR_STORAGE;
  }
  node->owner_id = id;
  if (proprut_names_nametoid(names, security->groupname, &id, PROPR_NAMEDB_GROUP) != 0) {
    u_trace(comp, 0, "prssec_tnode:2: could not transform name to id");
    return PROPR_ERR_STORAGE;
  }
  node->group_id = id;
  // The casts keep the low eight bits of the permission values.
  node->user_perm = static_cast<u8>(security->userperm);
  node->group_perm = static_cast<u8>(security->groupperm);
  node->other_perm = static_cast<u8>(security->otherperm);
  u_trace(comp, 4, "prssec_tnode: user_perm = %d, group_perm = %d, other_perm = %d",
          node->user_perm, node->group_perm, node->other_perm);
  return PROPR_SUCCESS;
}

u32 proprut_io_cstnode(const propr_pageio &io, const propr_names &names,
                       const propr_keydesc *parent, propr_keydesc *child, const char *name,
                       const sec_attr *security) {
  const u64 comp = io.comp;
  if (parent == nullptr || child == nullptr || name == nullptr || security == nullptr)
    return PROPR_ERR_STORAGE;
  if (!proprut_set_comp_name(child, name)) {
    u_trace(comp, 0, "cstnode: subkey name does not fit its descriptor");
    return PROPR_ERR_STORAGE;
  }
  u_trace(comp, 4, "%scstnode: subkeyname = %s", io.prefix, name);
  u32 page = 0;
  // Both failure branches return the code unchanged; a full store just gets a trace text of its
  // own.
  u32 rc = io.take(io.handle, &page);
  if (rc == PROPR_ERR_LOG_FULL) {
    u_trace(comp, 0, "cstnode:1:NO MORE FREE PAGES");
    return rc;
  }
  if (rc != 0) {
    u_trace(comp, 0, "cstnode: %sffp failed (%d)", io.prefix, rc);
    return rc;
  }
  // The descriptor is completed before proprut_io_ckce receives it: the address is the page just
  // taken, and the flag is inherited from the parent.
  child->child_addr = page;
  child->parent_addr = parent->child_addr;
  child->flag = parent->flag;
  // Going on would write the fresh node over its own parent, so this stops before the parent is
  // touched.
  if (page == parent->child_addr) {
    u_trace(comp, 0, "cstnode: ERROR...parent and child addr same (%d)", page);
    return PROPR_ERR_STORAGE;
  }
  rc = proprut_io_ckce(io, child, parent);
  if (rc != 0) {
    u_trace(comp, 0, "cstnode:2:Cannot create KCE inside parent tnode");
    return rc;
  }
  // Starts zeroed. Owner, group and permissions are filled in before the single write below, so
  // the node reaches the store complete.
  tnode fresh{};
  proprut_tnode_init(*io.fmt, &fresh, io.krgid);
  u_trace(comp, 4, "%s", io.texts->initnode_done);
  rc = proprut_io_ssec_tnode(names, io.texts->ssec_tnode, &fresh, security);
  if (rc != 0) {
    u_trace(comp, 0, "cstnode:3: set security for new tnode");
    return rc;
  }
  alignas(8) u8 image[kPage] = {};
  rc = proprut_io_wtnode(io, &fresh, page, image);
  if (rc != 0) u_trace(comp, 0, "cstnode:4:cannot write tnode at logical addr %d", page);
  return rc;
}

// Unlike creation, this takes no page and writes no node: the parent gains an entry that leads to
// a page the caller already has.
u32 proprut_io_cltnode(const propr_pageio &io, const propr_keydesc *parent, u32 page,
                       propr_keydesc *link, const char *name) {
  const u64 comp = io.comp;
  // The name is copied by the last test in the chain, once the null tests have passed.
  if (parent == nullptr || link == nullptr || name == nullptr ||
      !proprut_set_comp_name(link, name)) {
    u_trace(comp, 0, "%scltnode: link name missing or too long", io.prefix);
    return PROPR_ERR_STORAGE;
  }
  // An engine's texts may leave this trace out, so its presence is tested first.
  if (io.texts->cltnode_name_len.given())
    u_tracef(comp, 4, io.texts->cltnode_name_len, link->name_len);
  u_trace(comp, 4, "%scltnode: linkkeyname = %s", io.prefix, link->key_comp_name);
  link->child_addr = page;
  return proprut_io_ckce(io, link, parent);
}

// The counts come from proprut_value_pages, which reports false for a size one node cannot hold.
// All three result pointers are required, even by a caller that wants one count.
u32 proprut_io_fnop(const propr_pageio &io, u32 size, u32 *num_page, u32 *num_direct,
                    u32 *num_single) {
  if (num_page == nullptr || num_direct == nullptr || num_single == nullptr)
    return PROPR_ERR_STORAGE;
  if (!proprut_value_pages(*io.fmt, size, num_page, num_direct, num_single)) {
    u_trace(io.comp, 0, "fnop: Too big value to fit in the tnode");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

extern "C" {

u32 proprutwtnode(proprhandle *handle, tnode *node, u32 page, u8 image[4096]) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutwtnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // The temporary propr_pageio lasts until the call returns, which is enough because the node
  // routine does not keep its address.
  return proprut_io_wtnode(proprut_pageio_of(handle), node, page, image);
}

u32 proprutrtnode(proprhandle *handle, tnode *node, u32 page, u8 buffer[4096], u32 flags) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutrtnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_rtnode(proprut_pageio_of(handle), node, page, buffer, flags);
}

u32 proprssec_tnode(proprhandle *handle, tnode *node, const sec_attr *security) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprssec_tnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const propr_pageio io = proprut_pageio_of(handle);
  return proprut_io_ssec_tnode(proprut_names_of(handle, &io), "proprssec_tnode", node, security);
}

u32 proprutcstnode(proprhandle *handle, propr_keydesc *parent, propr_keydesc *child,
                   const char *name, const sec_attr *security) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutcstnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // Used twice, directly and through the name view, so both work on the same page access.
  const propr_pageio io = proprut_pageio_of(handle);
  return proprut_io_cstnode(io, proprut_names_of(handle, &io), parent, child, name, security);
}

u32 proprutcltnode(proprhandle *handle, propr_keydesc *parent, u32 page, propr_keydesc *link,
                   const char *name) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutcltnode: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_cltnode(proprut_pageio_of(handle), parent, page, link, name);
}

u32 proprutfnop(proprhandle *handle, u32 size, u32 *num_page, u32 *num_direct, u32 *num_single) {
  if (handle == nullptr) {
    u_trace(proprut_raw_comp(nullptr), 0, "proprutfnop: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  return proprut_io_fnop(proprut_pageio_of(handle), size, num_page, num_direct, num_single);
}

}  // extern "C"
