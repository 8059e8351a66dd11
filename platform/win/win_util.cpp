// File helpers shared by the device and registry stand-ins.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace krgwin {

// Turns arbitrary names into file names and replaces files in one step. encode_name lowercases
// ASCII letters and escapes bytes outside a small set, slashes included, so a name cannot leave
// its folder level. write_file_atomic fills and syncs a temporary in the target folder, renames it
// over the target and then syncs the folder; it returns 0 or an errno value.
std::string encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
      out += char(c);
    } else {
      // A space becomes "%20". The percent sign is escaped as well, so names that differ in more
      // than ASCII case stay distinct.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

int sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int write_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    len -= size_t(n);
  }
  return 0;
}

}  // namespace

int write_file_atomic(const std::string &dir, const std::string &name, const void *data,
                      size_t len) {
  static std::atomic<unsigned> seq{0};
  // Unique per process and call, so concurrent writers never share a temporary.
  std::string tmp = dir + "/.t." + std::to_string(getpid()) + "." + std::to_string(++seq);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int rc = write_all(fd, data, len);
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  // Only synced data is renamed, so a crash cannot leave the final name on a half-written file.
  if (rc == 0 && rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) rc = errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  // An error from here is returned although the new file is already in place.
  return sync_dir(dir);
}

}  // namespace krgwin
