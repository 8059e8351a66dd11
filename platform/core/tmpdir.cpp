// Temporary directory service: <node root>/tmp and private directories under it.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core.h"
#include "../faults/fault_point.h"
#include "../hooks.h"

namespace {

std::string tmp_root() { return std::string(krg_node_root()) + "/tmp"; }

bool copy_out(const std::string &path, char *buf, size_t cap) {
  if (buf == nullptr || path.size() >= cap) return false;
  memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

// The temporary directory itself: made 0700 when missing, and only a real
// directory (no link) counts.
bool ensure_root(const std::string &dir) {
  if (krg_mkdirs(dir.c_str()) != 0) return false;
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

int sltmpdir(char *buf, size_t cap) {
  const std::string dir = tmp_root();
  return ensure_root(dir) && copy_out(dir, buf, cap) ? 0 : -1;
}

int sltmpmkdir(char *buf, size_t cap) {
  const std::string dir = tmp_root();
  if (krg_fault_hit("sltmpmkdir", dir.c_str(), nullptr) != KRG_FAULT_NONE || !ensure_root(dir))
    return -1;
  std::string tmpl = dir + "/krg-XXXXXX";
  if (tmpl.size() >= cap || mkdtemp(tmpl.data()) == nullptr) return -1;  // mkdtemp makes it 0700
  return copy_out(tmpl, buf, cap) ? 0 : (rmdir(tmpl.c_str()), -1);
}

int sltmprmdir(const char *path) {
  if (path == nullptr || krg_fault_hit("sltmprmdir", path, nullptr) != KRG_FAULT_NONE) return -1;
  return rmdir(path) == 0 ? 0 : -1;
}

}  // extern "C"
