// Creating a key below an open parent, with every missing key between them,
// as one undo-log operation (or inside the enclosing one, nested).
#include <string.h>

#include <array>

#include "registry/registry.h"

namespace {

const propr_keychk_text kParentCheck = {
    "prcreatei: Addr for [%s] retrieved from cache [%d] did not match the one from the handle "
    "[%d]. Keyhandle passed is invalid. Return [%d].",
    "prcreatei: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. "
    "Return [%d].",
    "prcreatei: Could not find addr for [%s] in backend cache. Using the one in the keyhandle "
    "[%d]."};

const char *const kAllocTexts[4] = {
    "prcreatei: could not allocate memory 3", "prcreatei: could not allocate memory 3",
    "prcreatei: could not allocate memory 2", "prcreatei: could not allocate memory 3"};

using NameBuf = std::array<char, PROPRCH_PREFIX_SIZE>;
using CompBuf = std::array<char, PROPRCH_SUBKEY_SIZE>;

// The walk's result: the last component's descriptor, the depth reached and
// whether the last component had to be made.
struct Walk {
  propr_keydesc desc{};
  CompBuf comp{};
  u32 depth = 0;
  u32 disposition = PROPR_KEY_EXISTED;
};

// Finds or makes each component of `rel` below the parent.  Only the node of
// the deepest existing ancestor is overwritten (and so logged): every later
// parent is a page this call took from the free space.
u32 walk(proprhandle *h, const prop_key *parent, const char *rel, const sec_attr *sec,
         u32 cache_flags, Walk *out) {
  const u64 comp = proprut_raw_comp(h);
  CompBuf pcomp{};
  propr_keydesc par{};
  par.key_comp_name = pcomp.data();
  proprclone_keydesc(parent->keydesc, &par);
  NameBuf path{};
  size_t path_len = strlen(parent->key_name);
  memcpy(path.data(), parent->key_name, path_len);
  u32 depth = parent->depth;
  bool creating = false;
  const char *p = rel;
  for (;;) {
    const char *dot = strchr(p, '.');
    const size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
    CompBuf name{};
    memcpy(name.data(), p, n);
    path[path_len++] = '.';
    memcpy(path.data() + path_len, p, n);
    path_len += n;
    path[path_len] = '\0';
    ++depth;
    propr_keydesc cur{};
    cur.key_comp_name = out->comp.data();
    cur.parent_addr = par.child_addr;
    u32 rc = PROPR_KCE_NOT_FOUND;
    u32 page = 0;
    // Below a key made in this call there is nothing to find.
    if (!creating) {
      if (proprch_get_addr(h->proprhandle_proprch_ctx, path.data(), &page, depth, cache_flags) ==
          0) {
        cur.child_addr = page;
        rc = PROPR_KCE_FOUND;
      } else {
        rc = proprutfkce(h, &par, name.data(), &cur);
        if (rc == PROPR_KCE_FOUND) {
          proprch_insert(h->proprhandle_proprch_ctx, path.data(), cache_flags);
          proprch_set_addr(h->proprhandle_proprch_ctx, path.data(), cur.child_addr, depth,
                           cache_flags);
        } else if (rc != PROPR_KCE_NOT_FOUND) {
          return rc;
        }
      }
    }
    if (rc == PROPR_KCE_NOT_FOUND) {
      if (!creating) {
        if (proprut_log_once(h, par.child_addr, nullptr) != 0) {
          clsdprft(comp, 0, "prcreatei: Problem in writing log (parent tnode)");
          return PROPR_ERR_STORAGE;
        }
        creating = true;
      }
      out->disposition = PROPR_KEY_CREATED;
      rc = proprutcstnode(h, &par, &cur, name.data(), sec);
      if (rc != 0) {
        clsdprft(comp, 0, "prcreatei: FAILED in proprutcstnode call");
        return rc;
      }
    } else {
      memcpy(out->comp.data(), name.data(), n + 1);
      cur.name_len = static_cast<u32>(n);
      out->disposition = PROPR_KEY_EXISTED;
    }
    if (dot == nullptr) {
      out->desc = cur;
      out->depth = depth;
      return PROPR_SUCCESS;
    }
    memcpy(pcomp.data(), name.data(), n + 1);
    par = cur;
    par.key_comp_name = pcomp.data();
    p = dot + 1;
  }
}

// The whole name of the key to make, from the parent's name and the subkey
// (relative, or absolute below the parent); 8 for a name the tree cannot
// hold, 26 when the subkey does not lie below the parent.
u32 full_name(proprhandle *h, const prop_key *parent, const char *subkey, NameBuf *rel,
              NameBuf *full) {
  const u64 comp = proprut_raw_comp(h);
  if (propr_check_keyname(subkey) != 0) {
    clsdprft(comp, 0, "prcreatei: invalid subkey name [%.64s]", subkey);
    return PROPR_ERR_BAD_ARG;
  }
  if (u_ator(h->metactx, parent->key_name, subkey, rel->data(), rel->size()) != 0) {
    clsdprft(comp, 0, "prcreatei: could not get the relative key nameKeyname [%s] subkey [%s]",
             parent->key_name, subkey);
    return PROPR_ERR_STORAGE;
  }
  if ((*rel)[0] == '\0') {
    clsdprft(comp, 0, "prcreatei: Failed to get the relative key name. Keyname [%s] subkey [%s]",
             parent->key_name, subkey);
    return PROPR_ERR_STORAGE;
  }
  const size_t plen = strlen(parent->key_name), rlen = strlen(rel->data());
  if (plen + 1 + rlen >= full->size()) {
    clsdprft(comp, 0, "prcreatei: key name too long below [%s]", parent->key_name);
    return PROPR_ERR_BAD_ARG;
  }
  memcpy(full->data(), parent->key_name, plen);
  (*full)[plen] = '.';
  memcpy(full->data() + plen + 1, rel->data(), rlen + 1);
  return propr_check_keyname(full->data());
}

constexpr const char *kRecoverFail = "prcreatei: Failed in recovery [%d]";

// Ends a failed create: everything since the log began is undone; a
// rollback that fails gives its own code.
u32 roll_back(prop_ctx *ctx, u32 rc) {
  return propr_op_rollback(ctx, rc, kRecoverFail, PROPR_RB_REPLACE);
}

// The nested form refused at its entry checks: the enclosing operation is
// undone, and the refusal is what the caller hears.
u32 refuse_nested(prop_ctx *ctx, u32 rc) {
  return propr_op_rollback(ctx, rc, kRecoverFail, PROPR_RB_KEEP);
}

u32 prcreatei(prop_ctx *ctx, prop_key *parent, const char *subkey, const sec_attr *sec,
              prop_key **key, u32 *disposition, u32 flags, u32 single) {
  *key = nullptr;
  // The nested form runs inside an operation that must not half-happen.
  auto refuse = [&](u32 rc) { return single ? rc : refuse_nested(ctx, rc); };
  // Without a context there is nothing to roll back through.
  if (propr_check_ctx(ctx, "prcreatei: NULL context passed") != 0) return PROPR_ERR_NULL_CTX;
  proprhandle *h = propr_backend(ctx, "prcreatei: Backend context passed is null");
  if (h == nullptr) return refuse(PROPR_ERR_NULL_CTX);
  const u64 comp = proprut_raw_comp(h);
  if (parent == nullptr || !u_check_tag(parent, PROPR_KEY_TAG) || parent->keydesc == nullptr) {
    clsdprft(comp, 0, "prcreatei: NULL keyhandle passed");
    return refuse(PROPR_ERR_BAD_KEYHANDLE);
  }
  NameBuf rel{}, full{};
  u32 rc = full_name(h, parent, subkey, &rel, &full);
  if (rc != 0) return refuse(rc);
  if (single) {
    rc = propr_op_begin(h, PROPR_OP_CREATE_KEY, "prcreatei: problem in begin log", flags);
    if (rc != 0) return rc;
  }
  const u32 cache_flags = flags & ~PROPR_FLAG_IN_BATCH;
  Walk w;
  u32 page = 0, parent_page = 0;
  std::array<char, PROPRCH_PREFIX_SIZE> prefix{};
  if (proprut_get_cached_addrs(h, full.data(), &page, &parent_page) == 0 &&
      u_get_keydepth(h->metactx, full.data(), &w.depth, w.comp.data(), w.comp.size(), prefix.data(),
                     prefix.size()) == 0) {
    w.desc.child_addr = page;
    w.desc.parent_addr = parent_page;
    w.desc.name_len = static_cast<u32>(strlen(w.comp.data()));
  } else {
    rc = propr_check_key(h, parent, PROPR_ERR_BAD_KEYHANDLE, &kParentCheck, flags);
    if (rc == 0) rc = walk(h, parent, rel.data(), sec, cache_flags, &w);
    if (rc != 0) return roll_back(ctx, rc);
  }
  *disposition = w.disposition;
  w.desc.key_comp_name = w.comp.data();
  prop_key *k = nullptr;
  rc = propr_key_alloc(h, ctx->metactx, full.data(), &w.desc, PROPRCH_SUBKEY_SIZE, kAllocTexts, &k);
  if (rc != 0) return roll_back(ctx, rc);
  k->depth = w.depth;
  if (w.disposition == PROPR_KEY_CREATED) {
    k->sec_attr = *sec;
  } else {
    tnode node{};
    std::array<u8, PROPR_PAGE_SIZE> image{};
    rc = proprutrtnode(h, &node, w.desc.child_addr, image.data(), flags);
    if (rc != 0) clsdprft(comp, 0, "prcreatei: problem reading the tnode");
    if (rc == 0) rc = proprgsec_tnode(h, k->keydesc, &node, &k->sec_attr);
    if (rc != 0) {
      propr_key_free(ctx->metactx, k);
      return roll_back(ctx, PROPR_ERR_STORAGE);
    }
    k->value_size = node.value_size;
  }
  u_set_tag(k, PROPR_KEY_TAG);
  if (single) {
    if (udp_recover_env_set(ut_developer(h), "TRUE") == 1) {
      *key = k;
      return propr_op_test_end(ctx, "prcreatei: Recovery test. Exiting after calling recover",
                               nullptr, 0);
    }
    rc = propr_op_commit(ctx, kRecoverFail, flags);
    if (rc != 0) {
      propr_key_free(ctx->metactx, k);
      return rc;
    }
    proprch_insert(h->proprhandle_proprch_ctx, full.data(), flags);
    proprch_set_addr(h->proprhandle_proprch_ctx, full.data(), w.desc.child_addr, w.depth, flags);
  }
  *key = k;
  return PROPR_SUCCESS;
}

// The shared entry checks of both forms; 0 to go on.
u32 check_args(prop_ctx *ctx, const char *subkey, const sec_attr *sec, prop_key **key,
               u32 *disposition) {
  if (key != nullptr) *key = nullptr;
  if (ctx == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "\n proprcreate: NULL context passed");
    return PROPR_ERR_NULL_CTX;
  }
  if (propr_backend(ctx, "proprcreate: Backend context passed is null") == nullptr)
    return PROPR_ERR_NULL_CTX;
  if (subkey == nullptr || sec == nullptr || key == nullptr || disposition == nullptr) {
    clsdprft(proprut_raw_comp(static_cast<proprhandle *>(ctx->propb_ctx)), 0,
             "proprcreate: NULL subkey, security, keyhandle or disposition passed");
    return PROPR_ERR_NULL_ARG;
  }
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" u32 proprcreate(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                           prop_key **key, u32 *disposition, u32 flags) {
  const u32 rc = check_args(ctx, subkey, sec, key, disposition);
  if (rc != 0) return rc;
  propr_ctx_guard lock(ctx, flags, true);
  const sec_attr copy = *sec;
  return prcreatei(ctx, parent, subkey, &copy, key, disposition, flags, 1);
}

extern "C" u32 proprcreate_nested(prop_ctx *ctx, prop_key *parent, const char *subkey,
                                  sec_attr *sec, prop_key **key, u32 *disposition, u32 flags) {
  const u32 rc = check_args(ctx, subkey, sec, key, disposition);
  // The enclosing operation must not stay half done.
  if (rc == PROPR_ERR_NULL_ARG) return refuse_nested(ctx, rc);
  if (rc != 0) return rc;
  const sec_attr copy = *sec;
  return prcreatei(ctx, parent, subkey, &copy, key, disposition, flags, 0);
}
