// Opening a key by its full name into a handle, closing a handle, and the
// handle allocation the create and the move share.
#include <string.h>

#include <array>

#include "registry/registry.h"

// Turns a dotted key name into an open handle and later releases it. An open checks its arguments,
// takes the context lock, resolves the name to a node page through the cache or a walk from the
// root, allocates the handle, then fills it from the node and tags it last. The allocator copies
// the descriptor, the component and the full name, so a handle keeps no pointer into its caller's
// buffers. Its comp_size must be at least name_len + 1, and each failed step frees what earlier
// steps obtained. Security and value fields are left for the caller to fill.
extern "C" u32 propr_key_alloc(proprhandle *handle, void *metactx, const char *key_name,
                               const propr_keydesc *desc, u32 comp_size, const char *const texts[4],
                               prop_key **out) {
  const u64 comp = proprut_raw_comp(handle);
  *out = nullptr;
  auto *d = static_cast<propr_keydesc *>(u_allocm(metactx, sizeof(propr_keydesc)));
  if (d == nullptr) {
    clsdprft(comp, 0, "%s", texts[0]);
    return PROPR_ERR_NO_MEMORY;
  }
  *d = *desc;
  d->key_comp_name = static_cast<char *>(u_allocm(metactx, comp_size));
  if (d->key_comp_name == nullptr) {
    clsdprft(comp, 0, "%s", texts[1]);
    u_freem(metactx, d);
    return PROPR_ERR_NO_MEMORY;
  }
  memcpy(d->key_comp_name, desc->key_comp_name, desc->name_len);
  d->key_comp_name[desc->name_len] = '\0';
  auto *k = static_cast<prop_key *>(u_allocm(metactx, sizeof(prop_key)));
  if (k == nullptr) {
    clsdprft(comp, 0, "%s", texts[2]);
    u_freem(metactx, d->key_comp_name);
    u_freem(metactx, d);
    return PROPR_ERR_NO_MEMORY;
  }
  // From here the handle owns the descriptor, so the last failure path can leave all the cleanup
  // to propr_key_free, which skips the name that is still NULL.
  k->keydesc = d;
  const size_t len = strlen(key_name);
  k->key_name = static_cast<char *>(u_allocm(metactx, len + 1));
  if (k->key_name == nullptr) {
    clsdprft(comp, 0, "%s", texts[3]);
    propr_key_free(metactx, k);
    return PROPR_ERR_NO_MEMORY;
  }
  memcpy(k->key_name, key_name, len + 1);
  *out = k;
  return PROPR_SUCCESS;
}

// Works from the inside out, because the component pointer lives in the descriptor and the
// descriptor pointer lives in the handle. Partly built handles are accepted, which the failure
// paths of the allocator and of propropen rely on. The caller's own pointer is not cleared and
// must not be used afterwards.
extern "C" void propr_key_free(void *metactx, prop_key *key) {
  if (key == nullptr) return;
  if (key->keydesc != nullptr) {
    if (key->keydesc->key_comp_name != nullptr) u_freem(metactx, key->keydesc->key_comp_name);
    u_freem(metactx, key->keydesc);
  }
  if (key->key_name != nullptr) u_freem(metactx, key->key_name);
  u_freem(metactx, key);
}

namespace {

// Where the walk found the key: its descriptor (component in `comp`) and depth.
struct Found {
  propr_keydesc desc{};
  std::array<char, PROPRCH_SUBKEY_SIZE> comp{};
  u32 depth = 0;
};

// Resolves `name` through the cache and, for components it does not know,
// the parents' directories, caching what it finds.
u32 resolve(proprhandle *h, const char *name, u32 cache_flags, Found *out) {
  const u64 comp = proprut_raw_comp(h);
  u32 page = 0, parent_page = 0;
  // The short cut needs both the cached pages and a successful split of the name; if either fails,
  // the walk below starts again from the root.
  if (proprut_get_cached_addrs(h, name, &page, &parent_page) == 0) {
    std::array<char, PROPRCH_PREFIX_SIZE> prefix{};
    if (u_split_keyname(name, &out->depth, out->comp.data(), out->comp.size(), prefix.data(),
                        prefix.size()) == 0) {
      out->desc.child_addr = page;
      out->desc.parent_addr = parent_page;
      out->desc.name_len = static_cast<u32>(strlen(out->comp.data()));
      return PROPR_SUCCESS;
    }
  }
  propr_keydesc parent{};  // the root
  std::array<char, PROPRCH_PREFIX_SIZE> path{};
  size_t path_len = 0;
  u32 depth = 0;
  const char *p = name;
  for (;;) {
    const char *dot = strchr(p, '.');
    const size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
    memcpy(out->comp.data(), p, n);
    out->comp[n] = '\0';
    // The separator goes in only from the second component on, so the path stays identical to the
    // leading part of `name` and can serve as the cache key for that prefix.
    if (path_len != 0) path[path_len++] = '.';
    memcpy(path.data() + path_len, p, n);
    path_len += n;
    path[path_len] = '\0';
    ++depth;
    propr_keydesc cur{};
    cur.parent_addr = parent.child_addr;
    // A cached prefix saves only the search of its parent's directory; the walk still goes on
    // through the remaining components.
    if (proprch_get_addr(h->proprhandle_proprch_ctx, path.data(), &page, depth, cache_flags) == 0) {
      cur.child_addr = page;
    } else {
      const u32 rc = proprutfkce(h, &parent, out->comp.data(), &cur);
      // A missing component at any level ends the open as key not found, traced at level 4. Other
      // failures are traced at level 0 and their code is passed on unchanged. Prefixes cached
      // before the failure are not withdrawn.
      if (rc == PROPR_KCE_NOT_FOUND) {
        clsdprft(comp, 4, "propropen: Could not find a match");
        return PROPR_ERR_KEY_NOT_FOUND;
      }
      if (rc != PROPR_KCE_FOUND) {
        clsdprft(comp, 0, "propropen: Failed in finding key comp entry [%d]", rc);
        return rc;
      }
      proprch_set_addr(h->proprhandle_proprch_ctx, path.data(), cur.child_addr, depth, cache_flags);
    }
    cur.name_len = static_cast<u32>(n);
    if (dot == nullptr) {
      out->desc = cur;
      out->depth = depth;
      return PROPR_SUCCESS;
    }
    parent = cur;
    p = dot + 1;
  }
}

// Indexed by the failing allocation in propr_key_alloc. Entries 1 and 3 read the same, so the
// trace alone does not tell a component failure from a key name failure.
const char *const kOpenAllocTexts[4] = {
    "propropen: problem allocating memory", "propropen: could not allocate memory 3",
    "propropen: could not allocate memory 2", "propropen: could not allocate memory 3"};

}  // namespace

// The two NULL argument checks return before *key is touched; every later failure leaves it NULL,
// since it is set only once the handle is complete.
extern "C" u32 propropen(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags) {
  if (ctx == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "propropen: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  if (key_name == nullptr || key == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "propropen: Null keyname or keyhandle passed ");
    return PROPR_ERR_NULL_ARG;
  }
  *key = nullptr;
  propr_ctx_guard lock(ctx, flags, (flags & PROPR_FLAG_WRITE_LOCK) != 0);
  proprhandle *h = propr_backend(ctx, "propropen: Backend context passed is null");
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  const u64 comp = proprut_raw_comp(h);
  if (propr_check_keyname(key_name) != 0) {
    clsdprft(comp, 0, "propropen: invalid key name [%.64s]", key_name);
    return PROPR_ERR_BAD_ARG;
  }
  // What an open caches is permanent, inside a batch too.
  Found found;
  // Only the resolve step has the batch flag masked out; the node read further down gets the
  // caller's flags as they came.
  u32 rc = resolve(h, key_name, flags & ~PROPR_FLAG_IN_BATCH, &found);
  if (rc != PROPR_SUCCESS) return rc;
  found.desc.key_comp_name = found.comp.data();
  prop_key *k = nullptr;
  // The component buffer is sized exactly: a last component "abc" has name_len 3 and gets 4 bytes,
  // the fourth for the NUL.
  rc = propr_key_alloc(h, ctx->metactx, key_name, &found.desc, found.desc.name_len + 1,
                       kOpenAllocTexts, &k);
  if (rc != PROPR_SUCCESS) return rc;
  tnode node{};
  std::array<u8, PROPR_PAGE_SIZE> image{};
  // From this point the handle exists, so each failure must free it before returning.
  if (proprutrtnode(h, &node, found.desc.child_addr, image.data(), flags) != 0) {
    clsdprft(comp, 0, "propropen:0: could not read tnode addrd=%d", found.desc.child_addr);
    propr_key_free(ctx->metactx, k);
    return PROPR_ERR_STORAGE;
  }
  u64 len = sizeof k->sec_attr.username;
  if (proprutidtoname(h, node.owner_id, k->sec_attr.username, &len, PROPR_NAMEDB_OWNER) != 0) {
    clsdprft(comp, 0, "propropen:1: could not get name for id");
    propr_key_free(ctx->metactx, k);
    return PROPR_ERR_STORAGE;
  }
  // The length is passed by address and the owner lookup may have changed it, so it is set afresh
  // to the size of the group buffer.
  len = sizeof k->sec_attr.groupname;
  if (proprutidtoname(h, node.group_id, k->sec_attr.groupname, &len, PROPR_NAMEDB_GROUP) != 0) {
    clsdprft(comp, 0, "propropen:2: could not get name for id");
    propr_key_free(ctx->metactx, k);
    return PROPR_ERR_STORAGE;
  }
  k->sec_attr.userperm = node.user_perm;
  k->sec_attr.groupperm = node.group_perm;
  k->sec_attr.otherperm = node.other_perm;
  k->open_mark = -1;
  k->depth = found.depth;
  k->value_size = node.value_size;
  // Until the tag is written propr_check_handle rejects the handle, so it comes after all the
  // other fields.
  u_set_tag(k, PROPR_KEY_TAG);
  *key = k;
  return PROPR_SUCCESS;
}

// Takes no context lock. The context must carry its tag and have a back end even though only its
// metactx is used for the release.
extern "C" u32 proprcls(prop_ctx *ctx, prop_key *key) {
  if (propr_check_ctx(ctx, "prcls: NULL context passed") != 0) return PROPR_ERR_NULL_CTX;
  proprhandle *h = propr_backend(ctx, "proprcls: Backend context passed is null");
  if (h == nullptr) return PROPR_ERR_STORAGE;
  if (key == nullptr) {
    clsdprft(proprut_raw_comp(h), 0, "prcls: NULL keyhandle passed");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  // A missing descriptor is only traced; the handle is still released and the close succeeds.
  if (key->keydesc == nullptr) clsdprft(proprut_raw_comp(h), 2, "prcls: key handle passed is null");
  propr_key_free(ctx->metactx, key);
  return PROPR_SUCCESS;
}
