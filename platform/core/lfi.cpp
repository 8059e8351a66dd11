// Portable file library over POSIX: name and file objects, creation that
// refuses an existing file, positioned reads and writes, flush, length and
// delete.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core.h"
#include "../faults/fault_point.h"

struct lfinam {
  std::string path;
};

struct lfifil {
  std::string path;
  u32 mode = 0;
  int fd = -1;
  off_t pos = 0;
};

namespace {

// The fault point of one call on its path; true when the call is to fail.
bool hit(const char *call, const std::string &path) {
  return krg_fault_hit(call, path.c_str(), nullptr) != KRG_FAULT_NONE;
}

}  // namespace

extern "C" {

lfinam *lfimknam(void *, void *, const char *path, u32, u32) {
  if (path == nullptr || hit("lfimknam", path)) return nullptr;
  return new lfinam{path};
}

void lfifrnam(void *, lfinam *name) {
  delete name;
}

int lfifex(void *, lfinam *name) {
  if (name == nullptr || hit("lfifex", name->path)) return LFI_ERROR;
  struct stat st;
  if (lstat(name->path.c_str(), &st) == 0) return 0;
  return errno == ENOENT ? 2 : LFI_ERROR;
}

int lficrt(void *, lfinam *name, const lficrtrec *) {
  if (name == nullptr || hit("lficrt", name->path)) return LFI_ERROR;
  const int fd = ::open(name->path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return LFI_ERROR;
  ::close(fd);
  return 0;
}

lfifil *lfifini(void *, lfinam *name, u32 mode, u32, u32, u32, u32, const char *) {
  if (name == nullptr || (mode != LFI_MODE_OPEN && mode != LFI_MODE_CREATE) ||
      hit("lfifini", name->path))
    return nullptr;
  return new lfifil{name->path, mode};
}

int lfiopn(void *, lfifil *f) {
  if (f == nullptr || f->fd >= 0 || hit("lfiopn", f->path)) return LFI_ERROR;
  // Never follows a link or creates, and never waits on a pipe: the file
  // was made (or found) by name.
  const int flags =
      (f->mode == LFI_MODE_CREATE ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  f->fd = ::open(f->path.c_str(), flags);
  f->pos = 0;
  if (f->fd < 0) return LFI_ERROR;
  // A file library's files are regular files: a device or a directory at
  // the path is not opened (nor, below, deleted).
  struct stat st;
  if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f->fd);
    f->fd = -1;
    return LFI_ERROR;
  }
  return 0;
}

int lfiskbn(void *, lfifil *f, u32 base, u32 offset, u32 unit) {
  if (f == nullptr || f->fd < 0 || base != 0 || unit != 1 || hit("lfiskbn", f->path))
    return LFI_ERROR;
  f->pos = off_t(offset);
  return 0;
}

long lfird(void *, lfifil *f, void *buf, u32 len) {
  if (f == nullptr || f->fd < 0 || buf == nullptr || hit("lfird", f->path)) return LFI_ERROR;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(f->fd, static_cast<char *>(buf) + done, len - done, f->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LFI_ERROR;
    if (n == 0) break;
    done += size_t(n);
    f->pos += n;
  }
  return long(done);
}

long lfiwr(void *, lfifil *f, const void *buf, u32 len) {
  if (f == nullptr || f->fd < 0 || buf == nullptr || f->mode != LFI_MODE_CREATE) return LFI_ERROR;
  const int action = krg_fault_hit("lfiwr", f->path.c_str(), nullptr);
  if (action == KRG_FAULT_TORN) {
    (void)!pwrite(f->fd, buf, len < u32(KRG_FAULT_TORN_BYTES) ? len : u32(KRG_FAULT_TORN_BYTES), f->pos);
    krg_fault_torn_exit();
  }
  if (action != KRG_FAULT_NONE) return LFI_ERROR;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pwrite(f->fd, static_cast<const char *>(buf) + done, len - done, f->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LFI_ERROR;
    done += size_t(n);
    f->pos += n;
  }
  return long(done);
}

int lfiflu(void *, lfifil *f) {
  if (f == nullptr || f->fd < 0 || hit("lfiflu", f->path)) return LFI_ERROR;
  return fdatasync(f->fd) == 0 || f->mode == LFI_MODE_OPEN ? 0 : LFI_ERROR;
}

int lficls(void *, lfifil *f) {
  if (f == nullptr) return LFI_ERROR;
  const bool failed = hit("lficls", f->path);
  const int rc = f->fd >= 0 ? ::close(f->fd) : 0;
  delete f;
  return failed || rc != 0 ? LFI_ERROR : 0;
}

int lfidlb(void *, lfinam *name) {
  if (name == nullptr || hit("lfidlb", name->path)) return LFI_ERROR;
  struct stat st;
  if (lstat(name->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return LFI_ERROR;
  return ::unlink(name->path.c_str()) == 0 ? 0 : LFI_ERROR;
}

int lfilen(void *, lfinam *name, u64 *bytes) {
  if (name == nullptr || bytes == nullptr || hit("lfilen", name->path)) return LFI_ERROR;
  struct stat st;
  if (stat(name->path.c_str(), &st) != 0) return LFI_ERROR;
  *bytes = u64(st.st_size);
  return 0;
}

}  // extern "C"
