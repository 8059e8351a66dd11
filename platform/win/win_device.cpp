// Raw partitions: names "\\.\NAME" mapped to fixed-size backing files (or
// block devices) registered under <root>/devices.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "win.h"
#include "internal.h"
#include "../hooks.h"

namespace {

// Registers raw partitions as pairs of files in one folder, a .conf with length and sector size
// and a .img with the bytes. The .conf decides whether a device exists: create writes it last and
// remove deletes it first, so a first registration or a removal that stops halfway leaves at most
// an image that lookup ignores.
constexpr std::string_view kDevicePrefix = "\\\\.\\";

std::string devices_dir() {
  return std::string(krg_node_root()) + "/devices";
}

// Accepts the name with or without the prefix. The view points into the caller's string, which
// must not be null.
std::string_view bare_name(const char *name) {
  std::string_view n(name);
  if (n.starts_with(kDevicePrefix)) n.remove_prefix(kDevicePrefix.size());
  return n;
}

// The mask test accepts powers of two only: 4096 & 4095 is 0, but 1536 & 1535 is 1024.
bool valid_sector(u32 s) {
  return s >= 512 && s <= 65536 && (s & (s - 1)) == 0;
}

}  // namespace

namespace krgwin {

// Fills *out only on success; a .conf that does not parse counts as not registered.
bool device_lookup(std::string_view name, DeviceInfo *out) {
  if (name.empty()) return false;
  std::string base = devices_dir() + "/" + encode_name(name);
  FILE *f = fopen((base + ".conf").c_str(), "re");
  if (f == nullptr) return false;
  unsigned long long bytes = 0;
  unsigned sector = 0;
  bool ok = fscanf(f, "bytes=%llu sector=%u", &bytes, &sector) == 2 && valid_sector(sector);
  fclose(f);
  if (!ok) return false;
  out->img = base + ".img";
  out->bytes = bytes;
  out->sector = sector;
  return true;
}

}  // namespace krgwin

extern "C" {

int krg_device_create(const char *name, u64 bytes, u32 sector_size) {
  if (name == nullptr || bare_name(name).empty()) return ERROR_INVALID_PARAMETER;
  if (sector_size == 0) sector_size = 512;
  if (!valid_sector(sector_size)) return ERROR_INVALID_PARAMETER;
  std::string dir = devices_dir();
  if (krg_mkdirs(dir.c_str()) != 0) return int(krgwin::from_errno(errno, ERROR_ACCESS_DENIED));
  std::string base = dir + "/" + krgwin::encode_name(bare_name(name));
  int fd = open((base + ".img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return int(krgwin::from_errno(errno, ERROR_ACCESS_DENIED));
  struct stat st;
  int rc = 0;
  // The image is only ever grown: a longer one keeps its size, existing bytes stay, and a block
  // device is left alone.
  if (fstat(fd, &st) != 0) {
    rc = errno;
  } else if (S_ISREG(st.st_mode) && u64(st.st_size) < bytes && ftruncate(fd, off_t(bytes)) != 0) {
    rc = errno;
  }
  // The error was saved in rc first, because close() may change errno.
  close(fd);
  if (rc != 0) return int(krgwin::from_errno(rc, ERROR_WRITE_FAULT));
  char conf[64];
  int n = snprintf(conf, sizeof conf, "bytes=%llu\nsector=%u\n", (unsigned long long)bytes,
                   sector_size);
  rc = krgwin::write_file_atomic(dir, krgwin::encode_name(bare_name(name)) + ".conf", conf,
                                 size_t(n));
  return rc == 0 ? 0 : int(krgwin::from_errno(rc, ERROR_WRITE_FAULT));
}

int krg_device_remove(const char *name) {
  if (name == nullptr || bare_name(name).empty()) return ERROR_INVALID_PARAMETER;
  std::string base = devices_dir() + "/" + krgwin::encode_name(bare_name(name));
  if (unlink((base + ".conf").c_str()) != 0) {
    return int(krgwin::from_errno(errno, ERROR_ACCESS_DENIED));
  }
  // The result is ignored, since the device is already unregistered.
  unlink((base + ".img").c_str());
  return 0;
}

DWORD QueryDosDeviceA(const char *name, char *target, DWORD cap) {
  DWORD err;
  if (krgwin::inject("QueryDosDeviceA", name, ERROR_FILE_NOT_FOUND, &err) != KRG_FAULT_NONE) {
    SetLastError(err);
    return 0;
  }
  krgwin::DeviceInfo dev;
  if (name == nullptr || !krgwin::device_lookup(name, &dev)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The answer is a list of names, each with its NUL, ended by one more NUL.
  size_t need = dev.img.size() + 2;
  // A path of 20 characters needs 22, and the count returned includes both NULs.
  if (target == nullptr || cap < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(target, dev.img.c_str(), dev.img.size() + 1);
  target[need - 1] = '\0';
  return DWORD(need);
}

}  // extern "C"
