// Portable files over POSIX: name objects hold paths, file objects open descriptors.  Writes
// and opens are fault points named by the file's path.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "../faults/fault_point.h"
#include "tool.h"

// Reads and writes files through descriptors, with the path and the descriptor kept in separate
// objects. A file object starts closed from lfifini, is opened once by lfiopn for writing or
// lfiopr for reading, and is closed and freed by lficls. Opening copies the path, so the name
// object may be freed while the file is in use. The two standard files are static objects that
// skip the opening step, and one atomic counter tracks the other open descriptors.
struct lfinam {
  std::string path;
};

struct lfifil {
  u32 kind;
  u32 record_size;
  // Is -1 until an open succeeds; the calls that need an open file test for that, and the two open
  // calls refuse an object that already has a descriptor.
  int fd;
  bool standard;
  std::string path;
  std::string pending;  // text read ahead of the lines returned
  bool at_end;
};

namespace {

std::atomic<u32> g_open_files{0};

lfifil g_stdout{LFI_KIND_REPORT, 0, STDOUT_FILENO, true, {}, {}, false};
lfifil g_stderr{LFI_KIND_REPORT, 0, STDERR_FILENO, true, {}, {}, false};

// Goes on after a short write and retries an interrupted one. Another error or a zero result ends
// the loop, so callers detect failure by a count below size.
size_t write_all(int fd, const void *buf, size_t size) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

extern "C" {

lfinam *lfimknam(const lfinam *dir, const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::string path = dir != nullptr ? dir->path + "/" + name : std::string(name);
  // The longest path accepted is LFI_NAME_MAX - 1 bytes, with the directory and the slash counted
  // in.
  if (path.size() >= LFI_NAME_MAX) return nullptr;
  return new lfinam{path};
}

const char *lfinamtext(const lfinam *name) { return name != nullptr ? name->path.c_str() : ""; }

int lfigfn(const lfinam *name, char *buf, size_t cap) {
  if (name == nullptr || buf == nullptr || cap == 0) return -1;
  std::string full = name->path;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
    full = std::string(cwd) + "/" + full;
  }
  // An exact fit is refused too, since the copy below needs one more byte for the NUL.
  if (full.size() >= cap) return -1;
  memcpy(buf, full.c_str(), full.size() + 1);
  return 0;
}

void lfifno(lfinam *name) { delete name; }

int lfidlb(const lfinam *name) {
  return name != nullptr && unlink(name->path.c_str()) == 0 ? 0 : -1;
}

lfifil *lfifini(u32 kind, u32 record_size) {
  if (krg_fault_hit("lfifini", nullptr, nullptr) != KRG_FAULT_NONE) return nullptr;
  return new lfifil{kind, record_size, -1, false, {}, {}, false};
}

int lfiopn(lfifil *file, const lfinam *name) {
  if (file == nullptr || name == nullptr || file->fd >= 0) return -1;
  if (krg_fault_hit("lfiopn", name->path.c_str(), nullptr) != KRG_FAULT_NONE) return -1;
  int fd = open(name->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  file->fd = fd;
  file->path = name->path;
  g_open_files++;
  return 0;
}

int lfiopr(lfifil *file, const lfinam *name) {
  if (file == nullptr || name == nullptr || file->fd >= 0) return -1;
  if (krg_fault_hit("lfiopr", name->path.c_str(), nullptr) != KRG_FAULT_NONE) return -1;
  int fd = open(name->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  file->fd = fd;
  file->path = name->path;
  g_open_files++;
  return 0;
}

long lfirln(lfifil *file, char *buf, size_t cap) {
  if (file == nullptr || file->fd < 0 || buf == nullptr || cap == 0) return -2;
  size_t nl;
  // Reads chunks until pending holds a newline or the file ends; what follows the newline waits
  // for the next call. With cap 4 and pending "abcdef\nxy", nl is 6, the caller gets "abc" and 3,
  // and seven bytes are erased, so "def" is dropped and "xy" remains. At the end of the file "xy"
  // is returned as a last line without a newline, and the call after that gives -1. An empty line
  // gives 0.
  while ((nl = file->pending.find('\n')) == std::string::npos && !file->at_end) {
    if (krg_fault_hit("lfirln", file->path.c_str(), nullptr) != KRG_FAULT_NONE) return -2;
    char chunk[4096];
    ssize_t n = read(file->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) file->at_end = true;
    file->pending.append(chunk, static_cast<size_t>(n));
  }
  if (nl == std::string::npos && file->pending.empty()) {
    buf[0] = '\0';
    return -1;
  }
  size_t len = nl != std::string::npos ? nl : file->pending.size();
  size_t keep = len < cap - 1 ? len : cap - 1;
  memcpy(buf, file->pending.data(), keep);
  buf[keep] = '\0';
  file->pending.erase(0, nl != std::string::npos ? nl + 1 : len);
  return static_cast<long>(keep);
}

long lfirda(lfifil *file, u64 offset, void *buf, size_t size) {
  if (file == nullptr || file->fd < 0 || offset > u64(INT64_MAX)) return -1;
  if (krg_fault_hit("lfirda", file->path.c_str(), nullptr) != KRG_FAULT_NONE) return 0;
  size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's position alone, so these reads do not disturb the line reads
    // of lfirln. A count below size means the end of the file or an error.
    ssize_t n = pread(file->fd, static_cast<char *>(buf) + done, size - done,
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

size_t lfiwrt(lfifil *file, const void *buf, size_t size) {
  if (file == nullptr || file->fd < 0) return 0;
  if (krg_fault_hit("lfiwrt", file->standard ? nullptr : file->path.c_str(), nullptr) !=
      KRG_FAULT_NONE)
    return 0;
  size_t done = write_all(file->fd, buf, size);
  // The newline is added only after the whole text went out and is not counted: writing "abc" to a
  // text file returns 3, though four bytes were written. If the newline fails, the result is 0.
  if (done == size && file->kind == LFI_KIND_TEXT && write_all(file->fd, "\n", 1) != 1) return 0;
  return done;
}

int lfiflu(lfifil *file) { return file != nullptr && file->fd >= 0 ? 0 : -1; }

void lficls(lfifil *file) {
  // The standard objects are static, so they must not reach the delete below.
  if (file == nullptr || file->standard) return;
  if (file->fd >= 0) {
    close(file->fd);
    g_open_files--;
  }
  delete file;
}

lfifil *lfistd(int which) { return which == LFI_STDERR ? &g_stderr : &g_stdout; }

int sdbgrfude_dir_exists(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

u32 lfi_open_files(void) { return g_open_files.load(); }

size_t slgsds(u32 index, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return 0;
  buf[0] = '\0';
  struct utsname u;
  if (uname(&u) != 0) return 0;
  const std::string lines[] = {std::string("Host: ") + u.nodename,
                               std::string("System: ") + u.sysname + " " + u.release,
                               std::string("Machine: ") + u.machine};
  if (index >= sizeof lines / sizeof lines[0]) return 0;
  snprintf(buf, cap, "%s\n", lines[index].c_str());
  // Measured in the buffer because snprintf returns the uncut length when the line does not fit.
  return strlen(buf);
}

int sdbgrfucd_create_dir(const char *path) {
  if (path == nullptr || krg_fault_hit("sdbgrfucd_create_dir", path, nullptr) != KRG_FAULT_NONE)
    return -1;
  return mkdir(path, 0700) == 0 ? 0 : -1;
}

}  // extern "C"
