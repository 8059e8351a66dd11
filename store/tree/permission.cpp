// Access decision from a key's security record and the caller's context.
#include <cstring>

#include "store/tree/tree.h"

// Decides whether a caller may act on a key by comparing the level an operation requires with one
// level taken from the key's record. proprut_check_permission takes the trace component and texts
// from the handle and hands over to proprut_permission, which vets the context, lets unchecked and
// privileged callers through, and otherwise picks the owner, group or others' level. The name
// helpers look for a NUL inside the 64-byte field first, so the string functions that follow stay
// within it.
extern "C" u32 proprut_name64_ok(const char *field) {
  return field != nullptr && std::memchr(field, '\0', PROPR_NAME64) != nullptr ? 1 : 0;
}

extern "C" u32 proprut_name64_eq(const char *a, const char *b) {
  if (!proprut_name64_ok(a) || !proprut_name64_ok(b)) return 0;
  // strncmp stops at the first NUL, so leftover bytes behind the terminator do not make equal
  // names differ.
  return std::strncmp(a, b, PROPR_NAME64) == 0 ? 1 : 0;
}

extern "C" u32 proprut_name64_copy(char *dst, const char *src) {
  // Here 1 means failure, the reverse of the two helpers above.
  if (!proprut_name64_ok(src)) return 1;
  // Clearing first zero-fills the tail. It also means dst and src must not overlap, since src is
  // measured afterwards.
  std::memset(dst, 0, PROPR_NAME64);
  std::memcpy(dst, src, std::strlen(src));
  return 0;
}

namespace {

// The decision at one level; a refusal at the others' level is worded by the
// engine (below).
u32 decide(u64 comp, const char *fn, u32 required, u32 level) {
  // Levels are ordered numbers: required 2 passes at level 2 or 3 and fails at 1, and required 0
  // passes at every level.
  if (required > level) {
    u_trace(comp, 4, "%s: No permission", fn);
    return PROPR_ERR_ACCESS;
  }
  u_trace(comp, 4, "%s: Permission granted", fn);
  return PROPR_SUCCESS;
}

}  // namespace

u32 proprut_permission(u64 comp, const char *fn, const propr_tree_texts &texts, secctx *ctx,
                       const sec_attr *attr, u32 required) {
  if (ctx == nullptr) {
    u_trace(comp, 0, "%s: Failed. secctx is NULL", fn);
    return PROPR_ERR_ACCESS;
  }
  if (u_check_tag(ctx, PROPR_SECCTX_TAG) != 1) {
    u_trace(comp, 0, "%s: Failed. Invalid tag in secctx", fn);
    return PROPR_ERR_ACCESS;
  }
  // With checking off, neither the names nor the record are looked at, so attr may be null here
  // and for a privileged user.
  if (ctx->secctx_checking == 0) return PROPR_SUCCESS;
  // Names arrive in fixed 64-byte fields: one without its NUL is refused
  // before anything reads it as text.
  if (!proprut_name64_ok(ctx->secctx_username) || !proprut_name64_ok(ctx->secctx_groupname)) {
    u_trace(comp, 0, "%s: Failed. Unterminated name in secctx", fn);
    return PROPR_ERR_ACCESS;
  }
  u_trace(comp, 4, "%s: user name = [%s] group name = [%s]", fn, ctx->secctx_username,
          ctx->secctx_groupname);
  if (ctx->secctx_privileged != 0) {
    u_trace(comp, 4, "%s: Privileged user. Grant permission", fn);
    return PROPR_SUCCESS;
  }
  if (attr == nullptr || !proprut_name64_ok(attr->username) ||
      !proprut_name64_ok(attr->groupname)) {
    u_trace(comp, 0, "%s: Failed. Missing or unterminated sec_attr", fn);
    return PROPR_ERR_ACCESS;
  }
  u_trace(comp, 4, "%s:sec_attr %d %d %d, user= %s, group= %s", fn, (int)attr->userperm,
          (int)attr->groupperm, (int)attr->otherperm, attr->username, attr->groupname);
  // The first match is final. An owner with userperm 1 who requires 2 is refused even if otherperm
  // is 3.
  if (proprut_name64_eq(ctx->secctx_username, attr->username)) {
    u_trace(comp, 4, "%s: User name match", fn);
    return decide(comp, fn, required, attr->userperm);
  }
  u_trace(comp, 4, "%s: No user name match", fn);
  if (proprut_name64_eq(ctx->secctx_groupname, attr->groupname)) {
    u_trace(comp, 4, "%s: Primary group name match", fn);
    return decide(comp, fn, required, attr->groupperm);
  }
  u_trace(comp, 4, "%s: No primary group name match", fn);
  // Zeroed so that the trace below prints 0 when the lookup leaves no error code.
  u32 oserr[8] = {};
  int is_member = 0;
  // A failing identity service counts as non-membership.
  if (scls_iddb_has_privgrp_by_name(ctx->secctx_sclsctx, oserr, 0, ctx->secctx_username,
                                    attr->groupname, &is_member) == 0 &&
      is_member != 0) {
    u_trace(comp, 4, "%s: Group name in key match", fn);
    return decide(comp, fn, required, attr->groupperm);
  }
  u_tracef(comp, 4, texts.perm_no_key_group, (int)oserr[0]);
  if (required > attr->otherperm) {
    u_tracef(comp, 4, texts.perm_refused_other);
    if (texts.perm_refused_other_2.given()) u_tracef(comp, 4, texts.perm_refused_other_2);
    return PROPR_ERR_ACCESS;
  }
  // The refusal was handled above, so this call can only grant.
  return decide(comp, fn, required, attr->otherperm);
}

extern "C" u32 proprut_check_permission(proprhandle *handle, secctx *ctx, sec_attr *attr,
                                        u32 required) {
  if (handle == nullptr) {
    U_TRACE_UTL(0, "proprut_check_permission: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  // The bindings are a temporary, but texts points outside them, so the reference stays usable
  // during the call.
  return proprut_permission(handle->proprhandle_krgraw_compid, "proprut_check_permission",
                            *proprut_pageio_of(handle).texts, ctx, attr, required);
}
