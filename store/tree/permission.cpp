// Access decision from a key's security record and the caller's context.
#include <cstring>

#include "store/tree/tree.h"

extern "C" u32 proprut_name64_ok(const char *field) {
  return field != nullptr && std::memchr(field, '\0', PROPR_NAME64) != nullptr ? 1 : 0;
}

extern "C" u32 proprut_name64_eq(const char *a, const char *b) {
  if (!proprut_name64_ok(a) || !proprut_name64_ok(b)) return 0;
  return std::strncmp(a, b, PROPR_NAME64) == 0 ? 1 : 0;
}

extern "C" u32 proprut_name64_copy(char *dst, const char *src) {
  if (!proprut_name64_ok(src)) return 1;
  std::memset(dst, 0, PROPR_NAME64);
  std::memcpy(dst, src, std::strlen(src));
  return 0;
}

namespace {

u32 decide(u64 comp, u32 required, u32 level) {
  if (required > level) {
    u_trace(comp, 4, "proprut_check_permission: No permission");
    return PROPR_ERR_ACCESS;
  }
  u_trace(comp, 4, "proprut_check_permission: Permission granted");
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" u32 proprut_check_permission(proprhandle *handle, secctx *ctx, sec_attr *attr,
                                        u32 required) {
  if (handle == nullptr) {
    U_TRACE_UTL(0, "proprut_check_permission: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = handle->proprhandle_krgraw_compid;
  if (ctx == nullptr) {
    u_trace(comp, 0, "proprut_check_permission: Failed. secctx is NULL");
    return PROPR_ERR_ACCESS;
  }
  if (u_check_tag(ctx, PROPR_SECCTX_TAG) != 1) {
    u_trace(comp, 0, "proprut_check_permission: Failed. Invalid tag in secctx");
    return PROPR_ERR_ACCESS;
  }
  if (ctx->secctx_checking == 0) return PROPR_SUCCESS;
  // Names arrive in fixed 64-byte fields: one without its NUL is refused
  // before anything reads it as text.
  if (!proprut_name64_ok(ctx->secctx_username) || !proprut_name64_ok(ctx->secctx_groupname)) {
    u_trace(comp, 0, "proprut_check_permission: Failed. Unterminated name in secctx");
    return PROPR_ERR_ACCESS;
  }
  u_trace(comp, 4, "proprut_check_permission: user name = [%s] group name = [%s]",
          ctx->secctx_username, ctx->secctx_groupname);
  if (ctx->secctx_privileged != 0) {
    u_trace(comp, 4, "proprut_check_permission: Privileged user. Grant permission");
    return PROPR_SUCCESS;
  }
  if (attr == nullptr || !proprut_name64_ok(attr->username) ||
      !proprut_name64_ok(attr->groupname)) {
    u_trace(comp, 0, "proprut_check_permission: Failed. Missing or unterminated sec_attr");
    return PROPR_ERR_ACCESS;
  }
  u_trace(comp, 4, "proprut_check_permission:sec_attr %d %d %d, user= %s, group= %s",
          (int)attr->userperm, (int)attr->groupperm, (int)attr->otherperm, attr->username,
          attr->groupname);
  if (proprut_name64_eq(ctx->secctx_username, attr->username)) {
    u_trace(comp, 4, "proprut_check_permission: User name match");
    return decide(comp, required, attr->userperm);
  }
  u_trace(comp, 4, "proprut_check_permission: No user name match");
  if (proprut_name64_eq(ctx->secctx_groupname, attr->groupname)) {
    u_trace(comp, 4, "proprut_check_permission: Primary group name match");
    return decide(comp, required, attr->groupperm);
  }
  u_trace(comp, 4, "proprut_check_permission: No primary group name match");
  u32 oserr[8] = {};
  int is_member = 0;
  // A failing identity service counts as non-membership.
  if (scls_iddb_has_privgrp_by_name(ctx->secctx_sclsctx, oserr, 0, ctx->secctx_username,
                                    attr->groupname, &is_member) == 0 &&
      is_member != 0) {
    u_trace(comp, 4, "proprut_check_permission: Group name in key match");
    return decide(comp, required, attr->groupperm);
  }
  u_trace(comp, 4, "proprut_check_permission: No key group name match, slos = %d", (int)oserr[0]);
  const u32 rc = decide(comp, required, attr->otherperm);
  if (rc != PROPR_SUCCESS)
    u_trace(comp, 4, "proprut_check_permission: NO permission to do the operation on the key");
  return rc;
}
