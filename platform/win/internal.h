// Helpers shared by the Windows stand-ins, and by nothing else.
#ifndef KRG_PLATFORM_WIN_INTERNAL_H
#define KRG_PLATFORM_WIN_INTERNAL_H

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "win.h"

namespace krgwin {

// A system error code for errno e; `fallback` when no closer code exists.
DWORD from_errno(int e, DWORD fallback);

// Consults the fault rules for one call.  For an injected failure *err gets
// the rule's code, or `def` when the rule gives none.
int inject(const char *call, const char *name, DWORD def, DWORD *err);

// Lower-cases a name and escapes every byte that is not safe in a file name,
// so names that differ only in letter case map to one file.
std::string encode_name(std::string_view name);

// Replaces dir/name by a new file holding the bytes: write, fsync, rename,
// fsync the folder.  0 or errno.
int write_file_atomic(const std::string &dir, const std::string &name, const void *data,
                      size_t len);

// A registered raw partition.
struct DeviceInfo {
  std::string img;  // backing file or block device
  u64 bytes;        // fixed length
  u32 sector;       // emulated sector size
};
// Looks the device NAME (without "\\.\") up; false when it is not registered.
bool device_lookup(std::string_view name, DeviceInfo *out);

// Objects handed out as opaque handles, so a stale or foreign handle is
// refused instead of dereferenced.
template <class T>
class LiveSet {
 public:
  void add(T *p) {
    std::lock_guard<std::mutex> g(mu_);
    set_.insert(p);
  }
  bool contains(const void *p) {
    std::lock_guard<std::mutex> g(mu_);
    return set_.count(static_cast<T *>(const_cast<void *>(p))) != 0;
  }
  bool remove(const void *p) {
    std::lock_guard<std::mutex> g(mu_);
    return set_.erase(static_cast<T *>(const_cast<void *>(p))) != 0;
  }

 private:
  std::mutex mu_;
  std::unordered_set<T *> set_;
};

}  // namespace krgwin

#endif  // KRG_PLATFORM_WIN_INTERNAL_H
