// Portable file library over POSIX: name and file objects, creation that
// refuses an existing file, files written from their start, text records,
// positioned reads and writes, flush, length and delete, and the standard
// output and error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core.h"
#include "../faults/fault_point.h"

// Splits file access between a name object, which holds only a path, and a file object, which
// holds mode, descriptor and position. lfifini or lfilini makes the file object closed, lfiopn
// gives it a descriptor, and lficls closes and deletes it. Regular files are read and written with
// pread and pwrite at the object's own position, so the kernel's file offset plays no part;
// standard files use plain write. Fault points sit in front of most operations and make them fail
// the way a system error would.
struct lfinam {
  std::string path;
};

// fd stays -1 until lfiopn succeeds, and the transfer calls refuse a file in that state.
struct lfifil {
  std::string path;
  u32 mode = 0;
  u32 kind = 0;
  int fd = -1;
  // For a text file this is where the next chunk is read, so it runs ahead of the records returned
  // by the bytes still in pending.
  off_t pos = 0;
  bool standard = false;
  std::string pending{};  // a text file's bytes read past the records returned
  bool at_end = false;
};

namespace {

// Counts descriptors held by lfiopn until lficls; the short-lived ones in lficrt and lfifcp and
// the standard files are not included.
std::atomic<u32> g_open_files{0};

// Static objects, open from the start: lficls returns before its delete for them, and their mode
// lets lfiwr through.
lfifil g_stdout{{}, LFI_MODE_REPLACE, LFI_KIND_REPORT, STDOUT_FILENO, 0, true};
lfifil g_stderr{{}, LFI_MODE_REPLACE, LFI_KIND_REPORT, STDERR_FILENO, 0, true};

// The fault point of one call on its path (none for a standard file); true
// when the call is to fail.
bool hit(const char *call, const lfifil *f) {
  return krg_fault_hit(call, f->standard ? nullptr : f->path.c_str(), nullptr) != KRG_FAULT_NONE;
}
bool hit(const char *call, const std::string &path) {
  return krg_fault_hit(call, path.c_str(), nullptr) != KRG_FAULT_NONE;
}

// Writes len bytes at the file's position (a standard file: where it stands);
// the bytes written.
size_t put(lfifil *f, const void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const char *p = static_cast<const char *>(buf) + done;
    const ssize_t n = f->standard ? write(f->fd, p, len - done) : pwrite(f->fd, p, len - done, f->pos);
    if (n < 0 && errno == EINTR) continue;
    // An error or a write of nothing ends the loop, and the caller learns of it from the short
    // count.
    if (n <= 0) break;
    done += size_t(n);
    if (!f->standard) f->pos += n;
  }
  return done;
}

// The next record of a text file into buf (len > 0), as lfird gives it.
long read_record(lfifil *f, char *buf, u32 len) {
  if (len == 0) return LFI_ERROR;
  size_t nl;
  // A record may span several chunks, so reading goes on until pending holds a newline or the file
  // ends.
  while ((nl = f->pending.find('\n')) == std::string::npos && !f->at_end) {
    char chunk[4096];
    const ssize_t n = pread(f->fd, chunk, sizeof chunk, f->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LFI_ERROR;
    if (n == 0) f->at_end = true;
    f->pending.append(chunk, size_t(n));
    f->pos += n;
  }
  // The end is reported only once pending is used up, so a last line without a newline still comes
  // back as a record.
  if (nl == std::string::npos && f->pending.empty()) {
    buf[0] = '\0';
    return LFI_END;
  }
  const size_t size = nl != std::string::npos ? nl : f->pending.size();
  // One byte is reserved for the terminator. With len 5 the line "abcdefg" gives "abcd", and the
  // erase below drops the whole line, so the next call starts at the following record.
  const size_t keep = size < len - 1 ? size : len - 1;
  memcpy(buf, f->pending.data(), keep);
  buf[keep] = '\0';
  f->pending.erase(0, nl != std::string::npos ? nl + 1 : size);
  return long(keep);
}

// lstat looks at the link itself, so a symbolic link does not count as regular even when its
// target does.
bool regular(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int open_flags(u32 mode) {
  // Never follows a link and never waits on a pipe; only a file written from
  // its start is made here (the others were made, or found, by name).
  const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // CREATE has no O_CREAT, so the file must already exist, for instance through lficrt. REPLACE
  // has no O_TRUNC, because lfiopn empties the file only after checking what it opened.
  switch (mode) {
    case LFI_MODE_CREATE: return O_RDWR | common;
    case LFI_MODE_REPLACE: return O_WRONLY | O_CREAT | common;
    default: return O_RDONLY | common;
  }
}

}  // namespace

extern "C" {

// Directory "a" and path "b" give "a/b". The result belongs to the caller, who gives it back
// through lfifno.
lfinam *lfimknam(void *, const lfinam *dir, const char *path, u32, u32) {
  if (path == nullptr || *path == '\0') return nullptr;
  std::string full = dir != nullptr ? dir->path + "/" + path : std::string(path);
  if (full.size() >= LFI_NAME_MAX || hit("lfimknam", full)) return nullptr;
  return new lfinam{full};
}

lfinam *lfimkpth(void *ctx, const char *dir) {
  return lfimknam(ctx, nullptr, dir, LFI_NAME_KIND1, LFI_NAME_KIND2);
}

void lfifno(void *, lfinam *name) {
  delete name;
}

// The pointer refers to the name's own string and dies with it in lfifno.
const char *lfinamtext(void *, const lfinam *name) {
  return name != nullptr ? name->path.c_str() : "";
}

// A relative path gets the working directory in front; links and ".." are left as they are. cap
// must also hold the terminator.
int lfigfn(void *, const lfinam *name, char *buf, size_t cap) {
  if (name == nullptr || buf == nullptr || cap == 0) return LFI_ERROR;
  std::string full = name->path;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return LFI_ERROR;
    full = std::string(cwd) + "/" + full;
  }
  if (full.size() >= cap) return LFI_ERROR;
  memcpy(buf, full.c_str(), full.size() + 1);
  return 0;
}

// Gives 0 when something is at the path, a dangling link included, 2 when nothing is there, and
// LFI_ERROR when that cannot be told.
int lfifex(void *, lfinam *name) {
  if (name == nullptr || hit("lfifex", name->path)) return LFI_ERROR;
  struct stat st;
  if (lstat(name->path.c_str(), &st) == 0) return 0;
  return errno == ENOENT ? 2 : LFI_ERROR;
}

int lficrt(void *, lfinam *name, const lficrtrec *) {
  if (name == nullptr || hit("lficrt", name->path)) return LFI_ERROR;
  // O_EXCL makes the test for an existing file and the creation one step, so two callers cannot
  // both succeed.
  const int fd = ::open(name->path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return LFI_ERROR;
  ::close(fd);
  return 0;
}

// Touches no file and copies the path, so the name can be released before the file object.
lfifil *lfifini(void *, lfinam *name, u32 mode, u32, u32, u32, u32 kind, const char *) {
  if (name == nullptr ||
      (mode != LFI_MODE_READ && mode != LFI_MODE_OPEN && mode != LFI_MODE_CREATE &&
       mode != LFI_MODE_REPLACE) ||
      hit("lfifini", name->path))
    return nullptr;
  return new lfifil{name->path, mode, kind};
}

// The path stays empty until lfiopn supplies it. The mode is LFI_MODE_OPEN, which opens read-only
// and which lfiwr refuses.
lfifil *lfilini(void *, u32 kind, u32, u32, u32, u32, const char *) {
  if (krg_fault_hit("lfilini", nullptr, nullptr) != KRG_FAULT_NONE) return nullptr;
  return new lfifil{{}, LFI_MODE_OPEN, kind};
}

int lfiopn(void *, lfifil *f, lfinam *name) {
  if (f == nullptr || name == nullptr || f->fd >= 0 || f->standard) return LFI_ERROR;
  f->path = name->path;
  if (hit("lfiopn", f)) return LFI_ERROR;
  const int fd = ::open(f->path.c_str(), open_flags(f->mode), 0644);
  if (fd < 0) return LFI_ERROR;
  // A file library's files are regular files: a device or a directory at
  // the path is not opened (nor emptied, nor, below, deleted).
  struct stat st;
  // The checks run on the open descriptor, not on the path, so the file examined is the one that
  // gets emptied.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (f->mode == LFI_MODE_REPLACE && ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return LFI_ERROR;
  }
  f->fd = fd;
  f->pos = 0;
  g_open_files++;
  return 0;
}

int lfiskbn(void *, lfifil *f, u32 base, u32 offset, u32 unit) {
  if (f == nullptr || f->fd < 0 || f->standard || base != 0 || unit == 0 || hit("lfiskbn", f))
    return LFI_ERROR;
  // Widened to 64 bits before multiplying, so large offsets do not wrap: offset 3 with unit 512
  // gives byte 1536.
  f->pos = off_t(u64{offset} * unit);
  // Bytes read ahead belong to the old position and would otherwise be returned as the next
  // record.
  f->pending.clear();
  f->at_end = false;
  return 0;
}

// Other than for text, reads until len bytes or the end of the file, so a short count means the
// end was reached and 0 means nothing was left.
long lfird(void *, lfifil *f, void *buf, u32 len) {
  if (f == nullptr || f->fd < 0 || f->standard || buf == nullptr || hit("lfird", f))
    return LFI_ERROR;
  if (f->kind == LFI_KIND_TEXT) return read_record(f, static_cast<char *>(buf), len);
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
  if (f == nullptr || f->fd < 0 || buf == nullptr || f->mode == LFI_MODE_OPEN) return LFI_ERROR;
  const int action =
      krg_fault_hit("lfiwr", f->standard ? nullptr : f->path.c_str(), nullptr);
  // Leaves a partial write in the file, at most KRG_FAULT_TORN_BYTES long, before calling the torn
  // exit.
  if (action == KRG_FAULT_TORN) {
    put(f, buf, len < u32(KRG_FAULT_TORN_BYTES) ? len : u32(KRG_FAULT_TORN_BYTES));
    krg_fault_torn_exit();
  }
  if (action != KRG_FAULT_NONE) return LFI_ERROR;
  const size_t done = put(f, buf, len);
  // A partial write returns its count and gets no newline. For a whole text record the newline is
  // written but not counted in the result.
  if (done < len) return done > 0 ? long(done) : long(LFI_ERROR);
  if (f->kind == LFI_KIND_TEXT && put(f, "\n", 1) != 1) return LFI_ERROR;
  return long(done);
}

int lfiflu(void *, lfifil *f) {
  if (f == nullptr || f->fd < 0) return LFI_ERROR;
  // Writes are not buffered here: a standard file has nothing to flush.
  if (f->standard) return 0;
  if (hit("lfiflu", f)) return LFI_ERROR;
  // A failed sync is ignored for LFI_MODE_OPEN, since such a file is never written through this
  // object.
  return fdatasync(f->fd) == 0 || f->mode == LFI_MODE_OPEN ? 0 : LFI_ERROR;
}

int lficls(void *, lfifil *f) {
  if (f == nullptr) return LFI_ERROR;
  if (f->standard) return 0;
  // The fault result is only remembered here, so the descriptor and the object are released even
  // when the call reports failure. The caller must not use f again either way.
  const bool failed = hit("lficls", f);
  int rc = 0;
  if (f->fd >= 0) {
    rc = ::close(f->fd);
    g_open_files--;
  }
  delete f;
  return failed || rc != 0 ? LFI_ERROR : 0;
}

int lfidlb(void *, lfinam *name) {
  if (name == nullptr || hit("lfidlb", name->path) || !regular(name->path)) return LFI_ERROR;
  return ::unlink(name->path.c_str()) == 0 ? 0 : LFI_ERROR;
}

int lfilen(void *, lfinam *name, u64 *bytes) {
  if (name == nullptr || bytes == nullptr || hit("lfilen", name->path)) return LFI_ERROR;
  struct stat st;
  if (stat(name->path.c_str(), &st) != 0) return LFI_ERROR;
  *bytes = u64(st.st_size);
  return 0;
}

int lfitrim(void *, lfinam *name, u64 bytes) {
  if (name == nullptr || hit("lfitrim", name->path) || !regular(name->path)) return LFI_ERROR;
  return ::truncate(name->path.c_str(), off_t(bytes)) == 0 ? 0 : LFI_ERROR;
}

int lfiren(void *, lfinam *from, lfinam *to) {
  if (from == nullptr || to == nullptr || hit("lfiren", from->path) || !regular(from->path))
    return LFI_ERROR;
  struct stat st;
  // A missing target is fine and a regular one is replaced; anything else at the new name is
  // refused.
  if (lstat(to->path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return LFI_ERROR;
  return ::rename(from->path.c_str(), to->path.c_str()) == 0 ? 0 : LFI_ERROR;
}

int lfifcp(void *, lfinam *from, lfinam *to) {
  if (from == nullptr || to == nullptr || hit("lfifcp", from->path)) return LFI_ERROR;
  const int in = ::open(from->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return LFI_ERROR;
  struct stat st;
  int out = -1;
  // O_EXCL means the copy never overwrites. out stays -1 if the target exists, and the cleanup
  // below then leaves that file alone.
  if (fstat(in, &st) == 0 && S_ISREG(st.st_mode))
    out = ::open(to->path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char chunk[65536];
  for (off_t at = 0; ok;) {
    const ssize_t n = pread(in, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A temporary object lends the descriptor to put for its retry loop; it has no destructor that
    // closes, so out stays open between chunks.
    lfifil f;
    f.fd = out;
    f.pos = at;
    ok = put(&f, chunk, size_t(n)) == size_t(n);
    at += n;
  }
  ::close(in);
  if (out >= 0) {
    // The close comes first in the expression so that it runs even after a failed copy, and its
    // own failure also removes the target.
    ok = ::close(out) == 0 && ok;
    if (!ok) ::unlink(to->path.c_str());
  }
  return ok ? 0 : LFI_ERROR;
}

lfifil *lfistd(void *, int which) {
  return which == LFI_STDERR ? &g_stderr : &g_stdout;
}

u32 lfi_open_files(void) {
  return g_open_files.load();
}

}  // extern "C"
