// 9.2 values and subkey lists: a value's first 256 bytes in its key node,
// the rest in up to 20 value pages of 4096 bytes.  A new value takes pages of
// its own, and a node is rewritten before the pages it stops naming are
// released, so a crash leaks pages at worst.
#include <algorithm>
#include <cstring>

#include "format92/v92_ops.h"

namespace {

using propr9::Page;
const propr_fmt &kFmt = propr_fmt_v92;

// The 20 value page numbers of a node image; false when one lies outside
// the bitmap.
bool direct_pages(const u8 *image, u32 out[PROPR_VALUE_DIRECT]) {
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i) {
    out[i] = proprut_be32_at(image, kFmt.tn_direct + 4 * i);
    if (out[i] != 0 && !propr9::data_page(out[i])) return false;
  }
  return true;
}

void put_direct(u8 *image, const u32 pages[PROPR_VALUE_DIRECT]) {
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
    proprut_put_be32_at(image, kFmt.tn_direct + 4 * i, pages[i]);
}

// Releases the pages named; 26 at the first that fails.
u32 release(propr9handle *h9, const u32 pages[PROPR_VALUE_DIRECT]) {
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
    if (pages[i] != 0 && propr9utcfp(h9, pages[i]) != 0) return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

// The node of a key handle, read; 26 when it cannot be, or when its value
// size is one no node holds.
u32 read_key_node(propr9handle *h9, const prop_key *key, tnode *node, Page *image) {
  if (propr9utrtnode(h9, node, key->keydesc->child_addr, image->data()) != 0 ||
      node->value_size > PROPR9_MAX_VALUE_SIZE)
    return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" u32 propr9dvali(propr9handle *h9, tnode *node, u32 page, u8 image[4096]) {
  if (node->value_size == 0) return PROPR_ERR_NO_MEMORY;
  u32 pages[PROPR_VALUE_DIRECT];
  if (node->value_size > PROPR9_MAX_VALUE_SIZE || !direct_pages(image, pages))
    return PROPR_ERR_STORAGE;
  std::memset(image + kFmt.tn_value_head, 0, PROPR_VALUE_HEAD_SIZE);
  const u32 none[PROPR_VALUE_DIRECT] = {};
  put_direct(image, none);
  node->value_size = 0;
  proprut_put_be32_at(image, kFmt.tn_value_size, 0);
  if (propr9::write_page(h9, page, image) != 0) return PROPR_ERR_STORAGE;
  return release(h9, pages);
}

extern "C" u32 propr9dval(prop_ctx *ctx, prop_key *key) {
  if (ctx == nullptr || key == nullptr) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, true);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr || propr9::check_current(h9, key->keydesc) != 0) return PROPR_ERR_STORAGE;
  tnode node{};
  Page image{};
  if (read_key_node(h9, key, &node, &image) != 0) return PROPR_ERR_STORAGE;
  const u32 rc = propr9dvali(h9, &node, key->keydesc->child_addr, image.data());
  return rc == PROPR_ERR_NO_MEMORY ? u32{PROPR_SUCCESS} : rc;
}

extern "C" u32 propr9setval(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size) {
  if (ctx == nullptr || key == nullptr || (value == nullptr && size != 0)) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, true);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr || propr9::check_current(h9, key->keydesc) != 0) return PROPR_ERR_STORAGE;
  const u32 page = key->keydesc->child_addr;
  tnode node{};
  Page image{};
  u32 pages[PROPR_VALUE_DIRECT];
  if (read_key_node(h9, key, &node, &image) != 0 || !direct_pages(image.data(), pages))
    return PROPR_ERR_STORAGE;
  u32 need = 0, direct = 0, single = 0;
  if (propr9utfnop(size, &need, &direct, &single) != 0) return PROPR_ERR_STORAGE;
  if (single != 0) return PROPR_ERR_V92_VALUE_TOO_BIG;
  // The new value goes into pages of its own, the node then names them, and
  // only then are the old value's pages released: a set cut short at any
  // write leaves the whole old value, at worst with pages leaked.  Head,
  // size and page numbers all lie in the node's first sector.
  const auto *bytes = static_cast<const u8 *>(value);
  u32 fresh[PROPR_VALUE_DIRECT] = {};
  for (u32 i = 0; i < direct; ++i) {
    u32 rc = propr9utffp(h9, &fresh[i]);
    if (rc == 0) {
      Page chunk{};
      const u32 from = PROPR_VALUE_HEAD_SIZE + PROPR_PAGE_SIZE * i;
      std::memcpy(chunk.data(), bytes + from, std::min(PROPR_PAGE_SIZE, size - from));
      rc = propr9::write_page(h9, fresh[i], chunk.data()) == 0 ? u32{PROPR_SUCCESS}
                                                               : u32{PROPR_ERR_STORAGE};
    }
    if (rc != 0) {
      // No node names them yet.
      release(h9, fresh);
      return rc == PROPR_ERR_RESOURCE ? rc : u32{PROPR_ERR_STORAGE};
    }
  }
  u8 *head = image.data() + kFmt.tn_value_head;
  std::memset(head, 0, PROPR_VALUE_HEAD_SIZE);
  if (size != 0) std::memcpy(head, bytes, std::min(size, PROPR_VALUE_HEAD_SIZE));
  proprut_put_be32_at(image.data(), kFmt.tn_value_size, size);
  image[kFmt.tn_data_type] = u8(type);
  put_direct(image.data(), fresh);
  // A failed node write may still have landed in part: its new pages stay.
  if (propr9::write_page(h9, page, image.data()) != 0) return PROPR_ERR_STORAGE;
  // Set once the node names it: an old page not given back is only leaked.
  release(h9, pages);
  return PROPR_SUCCESS;
}

extern "C" u32 propr9gval(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size) {
  if (ctx == nullptr || key == nullptr || type == nullptr || buffer == nullptr || size == nullptr)
    return PROPR_ERR_STORAGE;
  const u32 capacity = *size;
  propr9::Lock lock(ctx, false);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr) return PROPR_ERR_STORAGE;
  tnode node{};
  Page image{};
  u32 pages[PROPR_VALUE_DIRECT];
  if (read_key_node(h9, key, &node, &image) != 0 || !direct_pages(image.data(), pages))
    return PROPR_ERR_STORAGE;
  const u32 vsize = node.value_size;
  *size = vsize;
  if (capacity < vsize) return PROPR_ERR_KEY_NOT_EMPTY;
  *type = node.data_type;
  u32 need = 0, direct = 0, single = 0;
  if (propr9utfnop(vsize, &need, &direct, &single) != 0) return PROPR_ERR_STORAGE;
  auto *out = static_cast<u8 *>(buffer);
  std::memcpy(out, image.data() + kFmt.tn_value_head, std::min(vsize, PROPR_VALUE_HEAD_SIZE));
  Page chunk{};
  for (u32 i = 0; i < direct; ++i) {
    if (pages[i] == 0 || propr9::read_page(h9, pages[i], chunk.data()) != 0)
      return PROPR_ERR_STORAGE;
    const u32 from = PROPR_VALUE_HEAD_SIZE + PROPR_PAGE_SIZE * i;
    std::memcpy(out + from, chunk.data(), std::min(PROPR_PAGE_SIZE, vsize - from));
  }
  return PROPR_SUCCESS;
}

extern "C" u32 propr9cnskey(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                            prop_key **key, u32 *disposition, u32 type, const void *value,
                            u32 size) {
  if (ctx == nullptr || parent == nullptr) {
    propr9::print("\n propr9cnskey: NULL context or NULL keyhandle passed");
    return PROPR_ERR_STORAGE;
  }
  // A value the store cannot hold is refused before the key is made: nothing
  // would take the new key away again.
  if (size > PROPR9_MAX_VALUE_SIZE) return PROPR_ERR_V92_VALUE_TOO_BIG;
  const u32 rc = propr9create_key(ctx, parent, subkey, sec, key, disposition);
  if (rc != 0) return rc;
  return propr9setval(ctx, *key, type, value, size);
}

extern "C" u32 propr9enumsubkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length,
                                u32 *count) {
  if (names == nullptr || length == nullptr || count == nullptr) return PROPR_ERR_STORAGE;
  *count = 0;
  *length = 0;
  *names = nullptr;
  if (ctx == nullptr || key == nullptr) return PROPR_ERR_STORAGE;
  propr9::Lock lock(ctx, false);
  propr9handle *h9 = propr9::key_handle(ctx, key);
  if (h9 == nullptr) return PROPR_ERR_STORAGE;
  tnode node{};
  Page image{};
  if (read_key_node(h9, key, &node, &image) != 0) return PROPR_ERR_STORAGE;
  // The entries are read even when the count is 0: a count apart from them
  // is refused, not believed.
  u32 list[PROPR_KCE_PAGES];
  u32 used = 0;
  for (u32 j = 0; j < PROPR_KCE_PAGES; ++j) {
    list[j] = proprut_be32_at(image.data(), kFmt.tn_kce_addr + 4 * j);
    if (list[j] == 0) break;
    if (!propr9::data_page(list[j])) return PROPR_ERR_STORAGE;
    ++used;
  }
  auto *out = static_cast<char *>(u_allocm(ctx->metactx, u64{1 + used} * PROPR_PAGE_SIZE));
  if (out == nullptr) return PROPR_ERR_STORAGE;
  u32 bytes = 0, n = 0;
  u32 rc =
      proprut_kce_names(kFmt, 0, "propr9est", image.data(), PROPR9_NODE_DIR, out, 0, &bytes, &n);
  Page spage{};
  for (u32 j = 0; rc == 0 && j < used; ++j) {
    rc = propr9::read_page(h9, list[j], spage.data()) != 0
             ? u32{PROPR_ERR_STORAGE}
             : proprut_kce_names(kFmt, 0, "propr9est", spage.data(), PROPR9_KCE_DIR, out, bytes,
                                 &bytes, &n);
  }
  if (rc == 0) rc = propr9::subkeys_agree(key->keydesc->child_addr, node.num_subkey, n);
  if (rc != 0 || n == 0) {
    u_freem(ctx->metactx, out);
    return rc == 0 ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
  }
  *names = out;
  *count = n;
  *length = bytes + 1;
  return PROPR_SUCCESS;
}
