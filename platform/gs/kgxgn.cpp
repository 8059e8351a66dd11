// Group services over the node root: one file per member, one for the local node number.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "../faults/fault_point.h"
#include "kgxgn.h"

// Answers group membership, published data and the local node number by reading small files under
// the node root. kgxgncin checks that the directory exists and hands out a context holding just
// its path, which later calls extend. No file stays open between calls, so each query sees the
// files as they are at that moment. The process contexts at the end are separate and only track an
// initialised flag.
struct kgxgnctx {
  std::string dir;  // <root>/gs
};

namespace {

bool faulted(const char *call) { return krg_fault_hit(call, nullptr, nullptr) != KRG_FAULT_NONE; }

// Group names are plain words: no path is built from anything else.
bool plain(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char *p = name; *p; p++)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
          *p == '_'))
      return false;
  return true;
}

// A decimal member number below the limit; false for any other name.
bool member_number(const char *name, u32 *out) {
  // Refusing a leading zero gives each member a single valid name: "7" counts, "07" does not. The
  // digit test also drops "." and ".." from a directory scan.
  if (*name < '0' || *name > '9' || (name[0] == '0' && name[1] != '\0')) return false;
  char *end = nullptr;
  unsigned long v = strtoul(name, &end, 10);
  // A number too large for strtoul comes back as its maximum, so the limit check rejects it as
  // well.
  if (*end != '\0' || v >= KGXGN_MAX_MEMBERS) return false;
  *out = static_cast<u32>(v);
  return true;
}

}  // namespace

extern "C" {

int kgxgncin(kgxgnctx **ctx, void *) {
  if (ctx == nullptr) return 0;
  *ctx = nullptr;
  if (faulted("kgxgncin")) return 0;
  std::string dir = std::string(krg_node_root()) + "/gs";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  *ctx = new kgxgnctx{dir};
  return 1;
}

void kgxgncdel(kgxgnctx *ctx) {
  // The result is ignored: the call still passes its fault point, but the context is released
  // either way.
  faulted("kgxgncdel");
  delete ctx;
}

int kgxgnqat(kgxgnctx *ctx, u32 attribute, u32 *value) {
  // The fault point is tested last, so a call refused for its arguments does not reach it.
  if (ctx == nullptr || value == nullptr || faulted("kgxgnqat")) return 0;
  if (attribute != KGXGN_ATTR_MAX_MEMBERS) return 0;
  *value = KGXGN_MAX_MEMBERS;
  return 1;
}

int kgxgnqgrp(kgxgnctx *ctx, const char *group, u8 *bitmap, u32 info[2], u32) {
  if (ctx == nullptr || bitmap == nullptr || info == nullptr || !plain(group) || faulted("kgxgnqgrp"))
    return 0;
  for (u32 i = 0; i < KGXGN_MAX_MEMBERS / 8; i++) bitmap[i] = 0;
  info[0] = 1;
  info[1] = 0;
  DIR *d = opendir((ctx->dir + "/" + group).c_str());
  // A group whose directory cannot be opened counts as having no members, which is a success with
  // an empty bitmap.
  if (d == nullptr) return 1;
  while (dirent *e = readdir(d)) {
    u32 m = 0;
    if (!member_number(e->d_name, &m) || (bitmap[m / 8] & (1u << (m % 8)))) continue;
    // Member 10 sets bit 2 of bitmap[1]. The count goes up only for a bit that was clear, so it
    // matches the bits set.
    bitmap[m / 8] |= static_cast<u8>(1u << (m % 8));
    info[1]++;
  }
  closedir(d);
  return 1;
}

int kgxgnqcnum(kgxgnctx *ctx, u32 *node) {
  if (ctx == nullptr || node == nullptr || faulted("kgxgnqcnum")) return 0;
  int fd = open((ctx->dir + "/local_node").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Zero filling and reading at most 15 bytes leave the text NUL-terminated for strtoul.
  char buf[16] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  char *end = nullptr;
  unsigned long v = strtoul(buf, &end, 10);
  // Requires at least one digit, then the end or a newline, and a value up to 65535: "3\n" gives
  // 3, "3x" fails.
  if (end == buf || (*end != '\0' && *end != '\n') || v > 0xFFFF) return 0;
  *node = static_cast<u32>(v);
  return 1;
}

int kgxgnpbdata(kgxgnctx *ctx, const char *group, u32 member, u8 *buf, u32 *len) {
  if (ctx == nullptr || buf == nullptr || len == nullptr || !plain(group) ||
      member >= KGXGN_MAX_MEMBERS || faulted("kgxgnpbdata"))
    return 0;
  std::string path = ctx->dir + "/" + group + "/" + std::to_string(member);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On entry *len is the room in buf. It is rewritten only on success, so a failed read leaves it
  // unchanged even if buf was partly filled.
  const u32 cap = std::min<u32>(*len, KGXGN_PUBDATA_MAX);
  u32 got = 0;
  // A read may return fewer bytes than asked, so it repeats until the cap or the end of the file.
  while (got < cap) {
    ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0) {
      close(fd);
      return 0;
    }
    if (n == 0) break;
    got += static_cast<u32>(n);
  }
  close(fd);
  *len = got;
  return 1;
}

int skgpinit(slos *err, skgpctx *ctx, void *, void *, u32) {
  if (ctx == nullptr) {
    slosFillErr(err, 1, 0, "skgpinit", "noctx");
    return 0;
  }
  ctx->inited = 1;
  return 1;
}

int skgpreset(slos *err, skgpctx *ctx) {
  // A successful reset clears the flag, so a second one in a row fails with "notinit".
  if (ctx == nullptr || !ctx->inited) {
    slosFillErr(err, 1, 0, "skgpreset", "notinit");
    return 0;
  }
  ctx->inited = 0;
  return 1;
}

}  // extern "C"
