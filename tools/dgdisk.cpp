// dgdisk: writes, beats and changes the disk images of a volume-manager disk group.
//   dgdisk make DIR --group G [--disks N] [--redundancy external|normal|high] [--au-mb A]
//                   [--disk-mb M] [--stride AUS] [--stripe-kb K --width W] [--indirect N]
//                   --file NUM=PATH ...
//   dgdisk beat DIR
//   dgdisk delete DIR --group G --file NUM
// Silent on success; exit 1 when the images cannot be written, 2 on bad usage.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dgm/dg_disk.h"

namespace {

const char kUsage[] =
    "usage: dgdisk make DIR --group G [--disks N] [--redundancy external|normal|high]\n"
    "                [--au-mb A] [--disk-mb M] [--stride AUS] [--stripe-kb K --width W]\n"
    "                [--indirect N] --file NUM=PATH ...\n"
    "       dgdisk beat DIR\n"
    "       dgdisk delete DIR --group G --file NUM\n";

int usage(const std::string &why) {
  fprintf(stderr, "dgdisk: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// A whole decimal number from 1 to max; false for anything else.
bool number(const char *text, u64 max, u64 *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || v == 0 || v > max) return false;
  *out = v;
  return true;
}

struct File {
  u32 number;
  std::vector<u8> data;
};

int make(int argc, char **argv) {
  dg_group_spec g{};
  g.disks = 1;
  g.redundancy = DGM_GRPTYP_EXTERNAL;
  u64 stripe_kb = 0, width = 0, indirect = 0;
  std::vector<File> files;
  const char *dir = argv[2];
  for (int i = 3; i < argc; i += 2) {
    std::string opt = argv[i];
    const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (val == nullptr) return usage(opt + " needs a value");
    u64 n = 0;
    if (opt == "--group") {
      g.group = val;
    } else if (opt == "--disks") {
      if (!number(val, 1000, &n)) return usage("--disks takes 1 to 1000");
      g.disks = static_cast<u32>(n);
    } else if (opt == "--redundancy") {
      static const char *const names[] = {"external", "normal", "high"};
      g.redundancy = 0;
      for (u8 r = 0; r < 3; r++)
        if (strcmp(val, names[r]) == 0) g.redundancy = r + 1;
      if (g.redundancy == 0) return usage("--redundancy takes external, normal or high");
    } else if (opt == "--au-mb") {
      if (!number(val, 64, &n)) return usage("--au-mb takes 1 to 64");
      g.au_size = static_cast<u32>(n << 20);
    } else if (opt == "--disk-mb") {
      if (!number(val, 1ull << 24, &n)) return usage("--disk-mb takes a whole number of MB");
      g.disk_bytes = n << 20;
    } else if (opt == "--stride") {
      if (!number(val, 0xFFFFFFFFull, &n)) return usage("--stride takes a number of AUs");
      g.stride = static_cast<u32>(n);
    } else if (opt == "--indirect") {
      if (!number(val, 64, &indirect)) return usage("--indirect takes 1 to 64");
    } else if (opt == "--stripe-kb") {
      if (!number(val, 65536, &stripe_kb)) return usage("--stripe-kb takes 1 to 65536");
    } else if (opt == "--width") {
      if (!number(val, 255, &width)) return usage("--width takes 1 to 255");
    } else if (opt == "--file") {
      const char *eq = strchr(val, '=');
      std::string num = eq != nullptr ? std::string(val, eq) : "";
      if (eq == nullptr || !number(num.c_str(), 65535, &n)) return usage("--file takes NUM=PATH");
      std::ifstream in(eq + 1, std::ios::binary);
      if (!in) {
        fprintf(stderr, "dgdisk: cannot read %s\n", eq + 1);
        return 1;
      }
      files.push_back({static_cast<u32>(n), {std::istreambuf_iterator<char>(in), {}}});
    } else {
      return usage("unknown option " + opt);
    }
  }
  if (g.group == nullptr) return usage("--group is required");
  if ((stripe_kb != 0) != (width != 0)) return usage("--stripe-kb and --width go together");
  std::vector<dg_file_spec> specs;
  for (const File &f : files) {
    dg_file_spec s{};
    s.number = f.number;
    s.data = f.data.data();
    s.size = f.data.size();
    s.stripe_size = static_cast<u32>(stripe_kb << 10);
    s.width = static_cast<u32>(width);
    s.indirect = static_cast<u32>(indirect);
    specs.push_back(s);
  }
  char err[256];
  if (dg_disk_make(dir, &g, specs.data(), static_cast<u32>(specs.size()), err, sizeof err) != 0) {
    fprintf(stderr, "dgdisk: %s\n", err);
    return 1;
  }
  return 0;
}

int remove_file(int argc, char **argv) {
  const char *group = nullptr;
  u64 n = 0;
  for (int i = 3; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage(opt + " needs a value");
    if (opt == "--group")
      group = argv[i + 1];
    else if (opt == "--file" && number(argv[i + 1], 65535, &n))
      continue;
    else
      return usage("bad option " + opt);
  }
  if (group == nullptr || n == 0) return usage("delete needs --group and --file");
  char err[256];
  if (dg_disk_delete(argv[2], group, static_cast<u32>(n), err, sizeof err) != 0) {
    fprintf(stderr, "dgdisk: %s\n", err);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage("a command and a directory are required");
  std::string cmd = argv[1];
  if (cmd == "make") return make(argc, argv);
  if (cmd == "delete") return remove_file(argc, argv);
  if (cmd == "beat") {
    if (argc != 3) return usage("beat takes only the directory");
    char err[256];
    if (dg_disk_beat(argv[2], err, sizeof err) != 0) {
      fprintf(stderr, "dgdisk: %s\n", err);
      return 1;
    }
    return 0;
  }
  return usage("unknown command " + cmd);
}
