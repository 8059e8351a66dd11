// A key's owner, group and permission levels: read into a security record,
// and replaced as one undo-log operation (or inside the enclosing batch).
#include <string.h>

#include <array>

#include "registry/registry.h"

namespace {

using Page = std::array<u8, PROPR_PAGE_SIZE>;

// Reads and replaces the ownership part of a key's node on disk. A read goes through the handle
// checks, confirms the key's address and passes to a helper that loads the node and turns its two
// numeric ids into names. A write enters with the write lock, opens a log operation, then reads
// the node, logs it, changes it and writes it back, in that order, so that a failure on the way
// can be rolled back. The caller's handle is brought up to date only once the operation has
// finished without error.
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

const propr_op_text kGetText = {
    "prgsec: null context passed ", "prgsec: Backend context passed is null",
    "prgsec: Null handle passed ", "prgsec: Backend key handle passed is null"};
const propr_op_text kSetText = {
    "proprssec: Null context passed ", "proprssec: Backend context passed is null",
    "proprssec: NULL keyhandle passed", "proprssec: Backend key handle passed is null"};

// At most 63 bytes and a NUL, whatever the source field holds.
void copy_name(char (&dst)[64], const char *src) {
  const size_t n = strnlen(src, sizeof dst - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" {

// A caller that already holds the node passes it and desc is then not touched; with a NULL node,
// desc must be valid because its child_addr is read from the store. On failure the record is
// zeroed but may already hold the user name, so it must not be used.
u32 proprgsec_tnode(proprhandle *handle, const propr_keydesc *desc, const tnode *node,
                    sec_attr *sec) {
  const u64 comp = proprut_raw_comp(handle);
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
  // The length goes in by address, so it is set afresh before each lookup instead of being trusted
  // to still hold the buffer's size after the first one.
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
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kGetText, &lock, &h, 0);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  if (sec == nullptr) {
    clsdprft(comp, 0, "prgsec: NULL security record passed");
    return PROPR_ERR_NULL_ARG;
  }
  rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kGetCheck, flags);
  if (rc != 0) return rc;
  // The code is kept rather than tested, because the trace below runs after a failure too. The
  // helper zeroes the record before anything can fail, so the trace does not print what the
  // caller's memory held before.
  const u32 grc = proprgsec_tnode(h, key->keydesc, nullptr, sec);
  clsdprft(comp, 4,
           "\nproprgsec: get security owner=[%s], group=[%s], user_perm = %d, group_perm = %d, "
           "other_perm = %d",
           sec->username, sec->groupname, sec->userperm, sec->groupperm, sec->otherperm);
  return grc;
}

u32 proprssec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags) {
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kSetText, &lock, &h, flags | PROPR_FLAG_WRITE_LOCK);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  if (sec == nullptr) {
    clsdprft(comp, 0, "proprssec: NULL security record passed");
    return PROPR_ERR_NULL_ARG;
  }
  // The key is checked before the log operation is opened, so a refused key returns directly with
  // nothing to roll back.
  rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kSetCheck, flags);
  if (rc == 0)
    rc = propr_op_begin(h, PROPR_OP_SET_SECURITY, "proprssec: Problem in begin log", flags);
  if (rc != 0) return rc;
  // A failed rollback does not change the code returned.
  auto fail = [&](u32 code) {
    return propr_op_rollback(ctx, code, kSetRecoverFail, PROPR_RB_KEEP);
  };
  const u32 page = key->keydesc->child_addr;
  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "proprss: problem reading the tnode");
    return fail(PROPR_ERR_STORAGE);
  }
  // The before-image has to be logged while the buffer still holds the node as it was read; the
  // new owner, group and permissions go in only after this.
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
  rc = propr_op_finish(ctx, flags, "proprssec: Recovery test. Exiting after calling recover",
                       kSetRecoverFail);
  // A commit that failed was rolled back: the handle keeps the attributes
  // the key still has.
  if (rc != 0) return rc;
  key->sec_attr.userperm = sec->userperm;
  key->sec_attr.groupperm = sec->groupperm;
  key->sec_attr.otherperm = sec->otherperm;
  // The source is the caller's record, which may lack a terminator; a field with 64 bytes in use
  // is cut to 63. The trace below prints these copies for the same reason.
  copy_name(key->sec_attr.username, sec->username);
  copy_name(key->sec_attr.groupname, sec->groupname);
  clsdprft(comp, 4, "proprssec: set security owner=[%s], group=[%s]", key->sec_attr.username,
           key->sec_attr.groupname);
  return PROPR_SUCCESS;
}

}  // extern "C"
