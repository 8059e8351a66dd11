// Bequeath information: the instance's socket path, checked before anyone connects to it.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../faults/fault_point.h"
#include "skfnbeq.h"

namespace {

// Turns a published byte value into a checked socket path and hands it out as a connect string.
// skfnbeqOpenInfo must succeed first: it copies the path through the caller's allocator and sets
// the open flag last, and the connect calls refuse a block without that flag. skfnbeqCloseInfo
// returns the path through the release callback kept at open.
bool faulted(slos *err, const char *call) {
  int code = 0;
  if (krg_fault_hit(call, nullptr, &code) == KRG_FAULT_NONE) return false;
  slosFillErr(err, code != 0 ? static_cast<u32>(code) : 1, 0, call, "injected");
  slosOtherInfo(err, "injected failure");
  return true;
}

int refuse(slos *err, const char *tag, const char *text) {
  slosFillErr(err, 1, 0, "skfnbeq", tag);
  slosOtherInfo(err, text);
  return 1;
}

}  // namespace

extern "C" {

int skfnbeqOpenInfo(slos *err, skfnbeqinfo *info, const u8 *value, u32 len, const char *,
                    const char *, void *, void *, skfnbeqalloc alloc, skfnbeqfree release,
                    void *cbctx) {
  if (faulted(err, "skfnbeqOpenInfo")) return 1;
  if (info == nullptr || alloc == nullptr || release == nullptr)
    return refuse(err, "open1", "no information block");
  // Cleared before the checks, so a refused value leaves the block closed. The block must not be
  // open already, or its path pointer is lost unreleased.
  memset(info, 0, sizeof *info);
  // The length excludes a terminator. An embedded NUL is refused because lstat would then check a
  // shorter path than the one given.
  if (value == nullptr || len == 0 || len > SKFNBEQ_PATH_MAX || value[0] != '/' ||
      memchr(value, '\0', len) != nullptr)
    return refuse(err, "open2", "bequeath value is not a socket path");
  char *path = static_cast<char *>(alloc(cbctx, len + 1, "skfnbeq path"));
  if (path == nullptr) return refuse(err, "open3", "no memory");
  memcpy(path, value, len);
  path[len] = '\0';
  struct stat st;
  // lstat does not follow a final symbolic link, so a link to a socket is refused too.
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    release(cbctx, path, "skfnbeq path");
    return refuse(err, "open4", "bequeath socket missing or not the caller's");
  }
  info->open = 1;
  info->path = path;
  info->release = release;
  info->cbctx = cbctx;
  return 0;
}

int skfnbeqGetConnectString(slos *err, skfnbeqinfo *info, const char *, char *buf, u32 *len) {
  if (faulted(err, "skfnbeqGetConnectString")) return 1;
  if (info == nullptr || !info->open || buf == nullptr || len == nullptr)
    return refuse(err, "cs1", "information block not open");
  size_t n = strlen(info->path);
  // A 20-byte path needs *len of at least 21 and returns 20.
  if (n + 1 > *len) return refuse(err, "cs2", "connect string does not fit");
  memcpy(buf, info->path, n + 1);
  *len = static_cast<u32>(n);
  return 0;
}

int skfnbeqPreConnect(slos *err, skfnbeqinfo *info, const char **value, u32 *len) {
  if (faulted(err, "skfnbeqPreConnect")) return 1;
  if (info == nullptr || !info->open || value == nullptr || len == nullptr)
    return refuse(err, "pre1", "information block not open");
  // The text lives in the block, so the returned pointer lasts no longer than it. Process 1234
  // yields "(BEQ=1234)" and a length of 11.
  snprintf(info->preconnect, sizeof info->preconnect, "(BEQ=%d)", static_cast<int>(getpid()));
  *value = info->preconnect;
  *len = static_cast<u32>(strlen(info->preconnect) + 1);
  return 0;
}

int skfnbeqPostConnect(slos *err, skfnbeqinfo *info) {
  if (faulted(err, "skfnbeqPostConnect")) return 1;
  return info != nullptr && info->open ? 0 : refuse(err, "post1", "information block not open");
}

int skfnbeqCloseInfo(slos *err, skfnbeqinfo *info) {
  if (faulted(err, "skfnbeqCloseInfo")) return 1;
  // Closing a closed block succeeds, so a repeated close releases nothing twice.
  if (info == nullptr || !info->open) return 0;
  info->release(info->cbctx, info->path, "skfnbeq path");
  info->path = nullptr;
  info->open = 0;
  return 0;
}

}  // extern "C"
