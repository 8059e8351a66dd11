// Disk-access library over plain files: the default library globs its discovery string;
// failures go to the caller's callbacks.
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "kfkl.h"
#include "../faults/fault_point.h"

// Finds disk image files by file pattern, describes each in a fixed-layout record and reads them
// in whole I/O units. Control runs from a kfklglob to a kfklctx made under it, then through a scan
// that fills records, and from a record to a kfklhdl for reading. Each object keeps a raw pointer
// to the one it was made from, so they must be ended in reverse order: handles, context, glob.
// Memory for the three objects comes from the caller's callbacks, and most entry points first ask
// krg_fault_hit whether to fail on purpose.
struct kfklglob {
  const kfklprinttab *print;
  void *toolctx;
  kfklalloc alloc;
  kfklrelease release;
};

struct kfklctx {
  kfklglob *glob;
  // Borrowed, not copied: scans, opens and reads call through it for as long as the context lives.
  const kfklcallbacks *cb;
  void *toolctx;
  kfklalloc alloc;
  kfklrelease release;
  std::vector<std::string> found{};  // paths of the current scan
  // Index in found of the path kfklScanNext looks at next.
  size_t next = 0;
};

struct kfklhdl {
  kfklctx *ctx;
  int fd;
  // Taken from the record at open and never 0, as kfklRead divides by it.
  u32 unit;
  std::string path;
};

namespace {

// Only reported in records; kfklRead does not enforce it.
std::atomic<u32> g_max_transfer{256};
// Raised by make and lowered by unmake, so it counts globs as well as contexts and handles.
std::atomic<u32> g_open{0};
std::atomic<bool> g_unique_ids{true};

// Cuts text that does not fit and always ends it with a zero byte: with cap 64, at most 63 bytes
// of text are kept.
void put_text(u8 *record, size_t off, size_t cap, const std::string &text) {
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  memcpy(record + off, text.data(), n);
  record[off + n] = 0;
}

// memcpy makes the access valid at any alignment of the caller's byte buffer; the value is in host
// byte order.
void put_u32(u8 *record, size_t off, u32 v) { memcpy(record + off, &v, sizeof v); }
u32 get_u32(const u8 *record, size_t off) {
  u32 v;
  memcpy(&v, record + off, sizeof v);
  return v;
}

// Objects live in the caller's memory: made in what its allocation callback gives.
template <class T, class... Args>
T *make(kfklalloc alloc, void *toolctx, Args &&...args) {
  void *p = alloc(toolctx, sizeof(T));
  if (p == nullptr) return nullptr;
  g_open++;
  return new (p) T{std::forward<Args>(args)...};
}

template <class T>
void unmake(kfklrelease release, void *toolctx, T *obj) {
  // The destructor must run before the memory goes back, as it frees the strings and vectors the
  // object holds.
  obj->~T();
  release(toolctx, obj);
  g_open--;
}

// The error code of a failure: the fault rule's, else the call's own.
int code_of(int fault_code, int fallback) { return fault_code != 0 ? fault_code : fallback; }

}  // namespace

extern "C" {

kfklglob *kfklInit(const kfklprinttab *print, void *toolctx1, void *toolctx2, kfklalloc alloc,
                   kfklrelease release) {
  if (print == nullptr || alloc == nullptr || release == nullptr) return nullptr;
  kfklglob *glob = krg_fault_hit("kfklInit", nullptr, nullptr) == KRG_FAULT_NONE
                       ? make<kfklglob>(alloc, toolctx1, print, toolctx1, alloc, release)
                       : nullptr;
  if (glob == nullptr) print->print(toolctx1, "kfklInit: the disk library cannot start\n");
  return glob;
}

void kfklTerm(kfklglob *glob) {
  // The arguments are read out of the object before unmake destroys it, so release and toolctx
  // stay usable to the end.
  if (glob != nullptr) unmake(glob->release, glob->toolctx, glob);
}

int kfklLibScanInit(kfklglob *glob) {
  if (glob == nullptr) return 0;
  if (krg_fault_hit("kfklLibScanInit", nullptr, nullptr) == KRG_FAULT_NONE) return 1;
  glob->print->print(glob->toolctx, "kfklLibScanInit: the library search failed\n");
  return 0;
}
kfkllib *kfklLibScanNext(kfklglob *glob) { return nullptr; }
void kfklLibScanTerm(kfklglob *glob) {}

kfklctx *kfklInitCtx(kfklglob *glob, void *msgctx, void *filectx, const kfklcallbacks *callbacks,
                     void *toolctx, kfklalloc alloc, kfklrelease release) {
  if (glob == nullptr || callbacks == nullptr || alloc == nullptr || release == nullptr)
    return nullptr;
  kfklctx *ctx = krg_fault_hit("kfklInitCtx", nullptr, nullptr) == KRG_FAULT_NONE
                     ? make<kfklctx>(alloc, toolctx, glob, callbacks, toolctx, alloc, release)
                     : nullptr;
  if (ctx == nullptr) callbacks->err402(callbacks->toolctx, "kfklInitCtx: no library context");
  return ctx;
}

int kfklLoadLib(kfklctx *ctx, kfkllib *lib, int a0, int a1, int a2) { return lib != nullptr; }

void kfklTermCtx(kfklctx *ctx) {
  if (ctx != nullptr) unmake(ctx->release, ctx->toolctx, ctx);
}

int kfklScanInit(kfklctx *ctx, const char *string, const char *library, u32 flags) {
  if (ctx == nullptr) return 0;
  const char *name = library != nullptr ? library : "default";
  if (krg_fault_hit("kfklScanInit", name, nullptr) != KRG_FAULT_NONE) {
    ctx->cb->err400(ctx->cb->toolctx, name, string != nullptr ? string : "");
    return 0;
  }
  // Clearing comes before the library test, so a scan of a named library never returns paths left
  // from an earlier default scan.
  ctx->found.clear();
  ctx->next = 0;
  if (library != nullptr) return 1;  // "ZQV": no storage servers here
  std::string pattern = string != nullptr ? string : "";
  if (pattern.empty()) pattern = std::string(krg_node_root()) + "/disks/*.img";
  // Zeroed so that globfree is harmless when nothing matched. A pattern without matches is still a
  // success: found stays empty and the first kfklScanNext returns 0.
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) ctx->found.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return 1;
}

int kfklScanNext(kfklctx *ctx, u8 *record) {
  if (ctx == nullptr) return 0;
  // The index moves on before the path is checked, so one that cannot be examined is reported once
  // and skipped, and the scan goes on.
  while (ctx->next < ctx->found.size()) {
    const std::string &path = ctx->found[ctx->next++];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      ctx->cb->err406(ctx->cb->toolctx, u64(errno), path.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // a pattern may also match folders
    // Fields not written below read as zero, which leaves the label empty, and the unique id too
    // when ids are switched off.
    memset(record, 0, KFKL_RECORD_SIZE);
    // Rounds down: a file of 1572864 bytes gives 1, and one below 1048576 bytes gives 0.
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
  if (ctx == nullptr) return nullptr;
  const kfklcallbacks &cb = *ctx->cb;
  if (record == nullptr) {
    ctx->glob->print->internal(ctx->glob->toolctx, "kfklOpen: no discovery record");
    return nullptr;
  }
  // The path is copied and terminated here because the caller's record may lack a zero byte within
  // the field.
  char path[KFKL_REC_PATH_LEN];
  memcpy(path, record + KFKL_REC_PATH, sizeof path);
  path[sizeof path - 1] = 0;
  int code = 0;
  if (krg_fault_hit("kfklOpen", path, &code) != KRG_FAULT_NONE) {
    code = code_of(code, EIO);
    cb.err407(cb.toolctx, path, u64(code), strerror(code));
    return nullptr;
  }
  u32 unit = get_u32(record, KFKL_REC_SECTOR);
  if (unit == 0) {
    cb.err401(cb.toolctx, path, 0);
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the calls that follow may change errno.
    code = errno;
    cb.err407(cb.toolctx, path, u64(code), strerror(code));
    return nullptr;
  }
  kfklhdl *h = make<kfklhdl>(ctx->alloc, ctx->toolctx, ctx, fd, unit, std::string(path));
  if (h == nullptr) {
    // No handle took over the descriptor, so it would leak without this.
    close(fd);
    cb.err402(cb.toolctx, "kfklOpen: no memory for a disk handle");
  }
  return h;
}

int kfklRead(kfklhdl *hdl, void *buf, u64 offset, u32 size) {
  if (hdl == nullptr) return -1;
  const kfklcallbacks &cb = *hdl->ctx->cb;
  const char *path = hdl->path.c_str();
  if (buf == nullptr) {
    hdl->ctx->glob->print->internal(hdl->ctx->glob->toolctx, "kfklRead: no buffer");
    return -1;
  }
  int code = 0;
  if (krg_fault_hit("kfklRead", path, &code) != KRG_FAULT_NONE) {
    cb.err403(cb.toolctx, path, strerror(code_of(code, EIO)));
    return -1;
  }
  // With a unit of 512, offset 1024 and size 1000 are refused, as 1000 leaves a remainder of 488.
  if (offset % hdl->unit != 0 || size % hdl->unit != 0) {
    cb.err405(cb.toolctx, path, offset);
    return -1;
  }
  u8 *p = static_cast<u8 *>(buf);
  u32 done = 0;
  // pread may return less than asked, so the loop continues from where it stopped; a size of 0
  // succeeds without reading.
  while (done < size) {
    ssize_t n = pread(hdl->fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      cb.err403(cb.toolctx, path, strerror(errno));
      return -1;
    }
    // End of file before the buffer is full. For a 1536-byte file, a read of 1024 at offset 1024
    // gets 512 bytes, then 0, and reports 1536; the bytes already read stay in the buffer.
    if (n == 0) {
      const std::string at = std::to_string(offset + done);
      cb.err404(cb.toolctx, "short read", path, at.c_str());
      return -1;
    }
    done += static_cast<u32>(n);
  }
  return 0;
}

void kfklClose(kfklhdl *hdl) {
  if (hdl == nullptr) return;
  close(hdl->fd);
  // Fetched before the handle is destroyed; the context must still be alive here, as it supplies
  // the release callback.
  kfklctx *ctx = hdl->ctx;
  unmake(ctx->release, ctx->toolctx, hdl);
}

// Affects records filled from now on; those already handed out keep their value.
void kfkl_set_max_transfer(u32 units) { g_max_transfer = units; }
void kfkl_set_unique_ids(int on) { g_unique_ids = on != 0; }
u32 kfkl_open_objects(void) { return g_open.load(); }

}  // extern "C"
