// Disk-access library over plain files: the default library globs its discovery string.
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kfkl.h"
#include "../faults/fault_point.h"

struct kfklglob {
  kfklalloc alloc;
  kfklrelease release;
  void *toolctx;
};

struct kfklctx {
  kfklglob *glob;
  std::vector<std::string> found;  // paths of the current scan
  size_t next = 0;
};

struct kfklhdl {
  int fd;
  u32 unit;
  std::string path;
};

namespace {

std::atomic<u32> g_max_transfer{256};
std::atomic<u32> g_open{0};
std::atomic<bool> g_unique_ids{true};

void put_text(u8 *record, size_t off, size_t cap, const std::string &text) {
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  memcpy(record + off, text.data(), n);
  record[off + n] = 0;
}

void put_u32(u8 *record, size_t off, u32 v) { memcpy(record + off, &v, sizeof v); }
u32 get_u32(const u8 *record, size_t off) {
  u32 v;
  memcpy(&v, record + off, sizeof v);
  return v;
}

}  // namespace

extern "C" {

kfklglob *kfklInit(const void *print_table, void *toolctx1, void *toolctx2, kfklalloc alloc,
                   kfklrelease release) {
  if (krg_fault_hit("kfklInit", nullptr, nullptr) != KRG_FAULT_NONE) return nullptr;
  g_open++;
  return new kfklglob{alloc, release, toolctx1};
}

void kfklTerm(kfklglob *glob) {
  if (glob == nullptr) return;
  g_open--;
  delete glob;
}

int kfklLibScanInit(kfklglob *glob) {
  return glob != nullptr && krg_fault_hit("kfklLibScanInit", nullptr, nullptr) == KRG_FAULT_NONE;
}
kfkllib *kfklLibScanNext(kfklglob *glob) { return nullptr; }
void kfklLibScanTerm(kfklglob *glob) {}

kfklctx *kfklInitCtx(kfklglob *glob, void *msgctx, void *filectx, void *callbacks, void *toolctx,
                     kfklalloc alloc, kfklrelease release) {
  if (glob == nullptr || krg_fault_hit("kfklInitCtx", nullptr, nullptr) != KRG_FAULT_NONE)
    return nullptr;
  g_open++;
  return new kfklctx{glob, {}, 0};
}

int kfklLoadLib(kfklctx *ctx, kfkllib *lib, int a0, int a1, int a2) { return lib != nullptr; }

void kfklTermCtx(kfklctx *ctx) {
  if (ctx == nullptr) return;
  g_open--;
  delete ctx;
}

int kfklScanInit(kfklctx *ctx, const char *string, const char *library, u32 flags) {
  if (ctx == nullptr) return 0;
  if (krg_fault_hit("kfklScanInit", library != nullptr ? library : "default", nullptr) !=
      KRG_FAULT_NONE)
    return 0;
  ctx->found.clear();
  ctx->next = 0;
  if (library != nullptr) return 1;  // "ZQV": no storage servers here
  std::string pattern = string != nullptr ? string : "";
  if (pattern.empty()) pattern = std::string(krg_node_root()) + "/disks/*.img";
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) ctx->found.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return 1;
}

int kfklScanNext(kfklctx *ctx, u8 *record) {
  if (ctx == nullptr) return 0;
  while (ctx->next < ctx->found.size()) {
    const std::string &path = ctx->found[ctx->next++];
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    memset(record, 0, KFKL_RECORD_SIZE);
    put_u32(record, KFKL_REC_MB, static_cast<u32>(st.st_size / 1048576));
    if (g_unique_ids)
      put_text(record, KFKL_REC_UID, KFKL_REC_UID_LEN,
               std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    put_text(record, KFKL_REC_PATH, KFKL_REC_PATH_LEN, path);
    put_u32(record, KFKL_REC_SECTOR, 512);
    put_u32(record, KFKL_REC_MAXIO, g_max_transfer.load());
    return 1;
  }
  return 0;
}

void kfklScanTerm(kfklctx *ctx) {
  if (ctx == nullptr) return;
  ctx->found.clear();
  ctx->next = 0;
}

kfklhdl *kfklOpen(kfklctx *ctx, const u8 *record) {
  if (ctx == nullptr || record == nullptr) return nullptr;
  char path[KFKL_REC_PATH_LEN];
  memcpy(path, record + KFKL_REC_PATH, sizeof path);
  path[sizeof path - 1] = 0;
  if (krg_fault_hit("kfklOpen", path, nullptr) != KRG_FAULT_NONE) return nullptr;
  u32 unit = get_u32(record, KFKL_REC_SECTOR);
  if (unit == 0) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  g_open++;
  return new kfklhdl{fd, unit, path};
}

int kfklRead(kfklhdl *hdl, void *buf, u64 offset, u32 size) {
  if (hdl == nullptr || buf == nullptr) return -1;
  if (krg_fault_hit("kfklRead", hdl->path.c_str(), nullptr) != KRG_FAULT_NONE) return -1;
  if (offset % hdl->unit != 0 || size % hdl->unit != 0) return -1;
  u8 *p = static_cast<u8 *>(buf);
  u32 done = 0;
  while (done < size) {
    ssize_t n = pread(hdl->fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return -1;
    done += static_cast<u32>(n);
  }
  return 0;
}

void kfklClose(kfklhdl *hdl) {
  if (hdl == nullptr) return;
  close(hdl->fd);
  g_open--;
  delete hdl;
}

void kfkl_set_max_transfer(u32 units) { g_max_transfer = units; }
void kfkl_set_unique_ids(int on) { g_unique_ids = on != 0; }
u32 kfkl_open_objects(void) { return g_open.load(); }

}  // extern "C"
