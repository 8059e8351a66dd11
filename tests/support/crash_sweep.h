// What the crash sweeps of all test programs share: the written part
// of the location files, put back before each run, and the readable name of
// one sweep case.
#ifndef KRG_TESTS_COMMON_CRASH_SWEEP_H
#define KRG_TESTS_COMMON_CRASH_SWEEP_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "hooks.h"

namespace krgtest {

// The written extents of the location files (the rest are holes).
class FileImage {
 public:
  explicit FileImage(const std::vector<std::string> &paths) {
    for (const std::string &p : paths) {
      File f{p, 0, {}};
      const int fd = ::open(p.c_str(), O_RDONLY);
      f.size = lseek(fd, 0, SEEK_END);
      for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < f.size;) {
        off_t end = lseek(fd, at, SEEK_HOLE);
        if (end < 0) end = f.size;
        std::vector<u8> bytes(size_t(end - at));
        (void)!pread(fd, bytes.data(), bytes.size(), at);
        f.extents.emplace_back(at, std::move(bytes));
        at = lseek(fd, end, SEEK_DATA);
      }
      ::close(fd);
      files_.push_back(std::move(f));
    }
  }
  void restore() const {
    for (const File &f : files_) {
      const int fd = ::open(f.path.c_str(), O_RDWR);
      (void)!ftruncate(fd, 0);
      (void)!ftruncate(fd, f.size);
      for (const auto &[at, bytes] : f.extents) (void)!pwrite(fd, bytes.data(), bytes.size(), at);
      ::close(fd);
    }
  }
  // The same files, sizes and written bytes.
  bool operator==(const FileImage &o) const { return files_ == o.files_; }

 private:
  struct File {
    std::string path;
    off_t size;
    std::vector<std::pair<off_t, std::vector<u8>>> extents;
    bool operator==(const File &o) const {
      return path == o.path && size == o.size && extents == o.extents;
    }
  };
  std::vector<File> files_;
};

// "<shape>_<n>loc_crash" or "..._torn": a test name and its printed parameter.
inline std::string crash_case_name(const char *shape, unsigned nloc, int action) {
  return std::string(shape) + "_" + std::to_string(nloc) + "loc_" +
         (action == KRG_FAULT_CRASH ? "crash" : "torn");
}

}  // namespace krgtest

#endif  // KRG_TESTS_COMMON_CRASH_SWEEP_H
