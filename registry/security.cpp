// A key's owner, group and permission levels: read into a security record,
// and replaced as one undo-log operation (or inside the enclosing batch).
#include <string.h>

#include <array>

#include "registry/registry.h"

namespace {

using Page = std::array<u8, PROPR_PAGE_SIZE>;

const propr_keychk_text kGetCheck = {
    "prgsec: Addr for [%s] retrieved from cache [%d] did not match the one from the handle [%d]. "
    "Keyhandle passed is invalid. Return [%d].",
    "prgsec: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. Return "
    "[%d].",
    "prgsec: Could not find addr for [%s] in backend cache. Using the one in the keyhandle [%d]."};

const propr_keychk_text kSetCheck = {
    "proprssec: Addr for [%s] retrieved from cache [%d] did not match the one from the handle "
    "[%d]. Keyhandle passed is invalid. Return [%d].",
    "proprssec: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. "
    "Return [%d].",
    "proprssec: Could not find addr for [%s] in backend cache. Using the one in the keyhandle "
    "[%d]."};

constexpr const char *kSetRecoverFail = "proprssec: Failed in recovery [%d]";

// At most 63 bytes and a NUL, whatever the source field holds.
void copy_name(char (&dst)[64], const char *src) {
  const size_t n = strnlen(src, sizeof dst - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" {

u32 proprgsec_tnode(proprhandle *handle, const propr_keydesc *desc, const tnode *node,
                    sec_attr *sec) {
  const u64 comp = propr_raw_comp(handle);
  memset(sec, 0, sizeof *sec);
  tnode read{};
  Page image{};
  if (node == nullptr) {
    if (proprutrtnode(handle, &read, desc->child_addr, image.data(), 0) != 0) {
      clsdprft(comp, 0, "prgsec: problem reading the tnode");
      return PROPR_ERR_STORAGE;
    }
    node = &read;
  }
  u64 len = sizeof sec->username;
  if (proprutidtoname(handle, node->owner_id, sec->username, &len, PROPR_NAMEDB_OWNER) != 0) {
    clsdprft(comp, 0, "proprgsec_tnode: failed to retrieve user name for id %d", node->owner_id);
    return PROPR_ERR_STORAGE;
  }
  len = sizeof sec->groupname;
  if (proprutidtoname(handle, node->group_id, sec->groupname, &len, PROPR_NAMEDB_GROUP) != 0) {
    clsdprft(comp, 0, "proprgsec_tnode: failed to retrieve group name for id %d", node->group_id);
    return PROPR_ERR_STORAGE;
  }
  sec->userperm = node->user_perm;
  sec->groupperm = node->group_perm;
  sec->otherperm = node->other_perm;
  return PROPR_SUCCESS;
}

u32 proprgsec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags) {
  if (ctx == nullptr || !u_check_tag(ctx, PROPR_CTX_TAG)) {
    clsdprft(propr_raw_comp(nullptr), 0, "prgsec: null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  propr_ctx_guard lock(ctx, 0, false);
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    clsdprft(propr_raw_comp(nullptr), 0, "prgsec: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  const u64 comp = propr_raw_comp(h);
  if (key == nullptr || !u_check_tag(key, PROPR_KEY_TAG)) {
    clsdprft(comp, 0, "prgsec: Null handle passed ");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (key->keydesc == nullptr) {
    clsdprft(comp, 0, "prgsec: Backend key handle passed is null");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (sec == nullptr) {
    clsdprft(comp, 0, "prgsec: NULL security record passed");
    return PROPR_ERR_NULL_ARG;
  }
  (void)flags;
  const u32 rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kGetCheck);
  if (rc != 0) return rc;
  const u32 grc = proprgsec_tnode(h, key->keydesc, nullptr, sec);
  clsdprft(comp, 4,
           "\nproprgsec: get security owner=[%s], group=[%s], user_perm = %d, group_perm = %d, "
           "other_perm = %d",
           sec->username, sec->groupname, sec->userperm, sec->groupperm, sec->otherperm);
  return grc;
}

u32 proprssec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags) {
  if (ctx == nullptr || !u_check_tag(ctx, PROPR_CTX_TAG)) {
    clsdprft(propr_raw_comp(nullptr), 0, "proprssec: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  propr_ctx_guard lock(ctx, flags, true);
  auto *h = static_cast<proprhandle *>(ctx->propb_ctx);
  if (h == nullptr) {
    clsdprft(propr_raw_comp(nullptr), 0, "proprssec: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  const u64 comp = propr_raw_comp(h);
  if (key == nullptr || !u_check_tag(key, PROPR_KEY_TAG)) {
    clsdprft(comp, 0, "proprssec: NULL keyhandle passed");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (key->keydesc == nullptr) {
    clsdprft(comp, 0, "proprssec: Backend key handle passed is null");
    return PROPR_ERR_BAD_KEYHANDLE;
  }
  if (sec == nullptr) {
    clsdprft(comp, 0, "proprssec: NULL security record passed");
    return PROPR_ERR_NULL_ARG;
  }
  u32 rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kSetCheck);
  if (rc != 0) return rc;
  if (!(flags & PROPR_FLAG_IN_BATCH) && proprutbeginlog(h, PROPR_OP_SET_SECURITY) != 0) {
    clsdprft(comp, 0, "proprssec: Problem in begin log");
    return PROPR_ERR_STORAGE;
  }
  auto fail = [&](u32 code) { return propr_op_rollback(ctx, code, kSetRecoverFail); };
  const u32 page = key->keydesc->child_addr;
  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "proprss: problem reading the tnode");
    return fail(PROPR_ERR_STORAGE);
  }
  if (proprut_log_once(h, page, image.data()) != 0) {
    clsdprft(comp, 0, "proprssec: Problem in writing log");
    return fail(PROPR_ERR_STORAGE);
  }
  if (proprssec_tnode(h, &node, sec) != 0) {
    clsdprft(comp, 0, "proprssec: problem g/setting owner and group ids");
    return fail(PROPR_ERR_STORAGE);
  }
  if (proprutwtnode(h, &node, page, image.data()) != 0) {
    clsdprft(comp, 0, "proprssec: problem writing the tnode %d", page);
    return fail(PROPR_ERR_STORAGE);
  }
  key->sec_attr.userperm = sec->userperm;
  key->sec_attr.groupperm = sec->groupperm;
  key->sec_attr.otherperm = sec->otherperm;
  copy_name(key->sec_attr.username, sec->username);
  copy_name(key->sec_attr.groupname, sec->groupname);
  clsdprft(comp, 4, "proprssec: set security owner=[%s], group=[%s]", key->sec_attr.username,
           key->sec_attr.groupname);
  return propr_op_finish(ctx, flags, "proprssec: Recovery test. Exiting after calling recover",
                         kSetRecoverFail);
}

}  // extern "C"
