// Directories over POSIX: one made at a time, and whether one exists.
#include <sys/stat.h>

#include "tool.h"
#include "../faults/fault_point.h"

extern "C" {

int sdbgrfude_dir_exists(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int sdbgrfucd_create_dir(const char *path) {
  if (path == nullptr || krg_fault_hit("sdbgrfucd_create_dir", path, nullptr) != KRG_FAULT_NONE)
    return -1;
  return mkdir(path, 0700) == 0 ? 0 : -1;
}

}  // extern "C"
