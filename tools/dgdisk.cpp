// dgdisk: writes, beats and changes the disk images of a volume-manager disk group.
//   dgdisk make DIR --group G [--disks N] [--redundancy external|normal|high] [--au-mb A]
//                   [--disk-mb M] [--stride AUS] [--stripe-kb K --width W] [--indirect N]
//                   [--force] --file NUM=PATH ...
//   dgdisk beat DIR
//   dgdisk delete DIR --group G --file NUM
// Silent on success; exit 1 when the images cannot be written (or make finds images of the
// group in DIR without --force), 2 on bad usage; --help prints the usage on stdout.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmdline.h"
#include "dgm/dg_disk.h"

namespace {

const char kUsage[] =
    "usage: dgdisk make DIR --group G [--disks N] [--redundancy external|normal|high]\n"
    "                [--au-mb A] [--disk-mb M] [--stride AUS] [--stripe-kb K --width W]\n"
    "                [--indirect N] [--force] --file NUM=PATH ...\n"
    "       dgdisk beat DIR\n"
    "       dgdisk delete DIR --group G --file NUM\n";

const std::vector<krghost::CmdOption> kOptions = {
    {"--group", true},  {"--disks", true},  {"--redundancy", true}, {"--au-mb", true},
    {"--disk-mb", true}, {"--stride", true}, {"--stripe-kb", true},  {"--width", true},
    {"--indirect", true}, {"--file", true},  {"--force", false}};

struct Usage {
  std::string why;
};

// A whole decimal number from 1 to max, or a usage error saying `wants`.
u64 number(const std::string &text, u64 max, const std::string &wants) {
  u64 v = 0;
  if (!krghost::whole_number(text, 1, max, &v)) throw Usage{wants};
  return v;
}

struct File {
  u32 number;
  std::vector<u8> data;
};

// A make over images of its group asks first, as mkfs does: it would
// rewrite some disks and leave the others of the old group beside them.
int make(const krghost::CmdLine &line) {
  const std::string &dir = line.words[1];
  dg_group_spec g{};
  g.disks = 1;
  g.redundancy = DGM_GRPTYP_EXTERNAL;
  u64 stripe_kb = 0, width = 0, indirect = 0;
  const std::string group = line.value("--group");
  if (line.has("--group")) g.group = group.c_str();
  if (line.has("--disks")) g.disks = u32(number(line.value("--disks"), 1000, "--disks takes 1 to 1000"));
  if (line.has("--redundancy")) {
    static const char *const names[] = {"external", "normal", "high"};
    g.redundancy = 0;
    for (u8 r = 0; r < 3; r++)
      if (line.value("--redundancy") == names[r]) g.redundancy = r + 1;
    if (g.redundancy == 0) throw Usage{"--redundancy takes external, normal or high"};
  }
  if (line.has("--au-mb")) g.au_size = u32(number(line.value("--au-mb"), 64, "--au-mb takes 1 to 64") << 20);
  if (line.has("--disk-mb"))
    g.disk_bytes = number(line.value("--disk-mb"), 1ull << 24, "--disk-mb takes a whole number of MB") << 20;
  if (line.has("--stride"))
    g.stride = u32(number(line.value("--stride"), 0xFFFFFFFFull, "--stride takes a number of AUs"));
  if (line.has("--indirect")) indirect = number(line.value("--indirect"), 64, "--indirect takes 1 to 64");
  if (line.has("--stripe-kb")) stripe_kb = number(line.value("--stripe-kb"), 65536, "--stripe-kb takes 1 to 65536");
  if (line.has("--width")) width = number(line.value("--width"), 255, "--width takes 1 to 255");
  std::vector<std::pair<u32, std::string>> paths;
  for (const std::string &val : line.values("--file")) {
    const size_t eq = val.find('=');
    if (eq == std::string::npos) throw Usage{"--file takes NUM=PATH"};
    paths.emplace_back(u32(number(val.substr(0, eq), 65535, "--file takes NUM=PATH")), val.substr(eq + 1));
  }
  if (g.group == nullptr) throw Usage{"--group is required"};
  if ((stripe_kb != 0) != (width != 0)) throw Usage{"--stripe-kb and --width go together"};
  std::vector<File> files;
  for (const auto &[n, path] : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      fprintf(stderr, "dgdisk: cannot read %s\n", path.c_str());
      return 1;
    }
    files.push_back({n, {std::istreambuf_iterator<char>(in), {}}});
  }
  char first[4096];
  if (dg_disk_count_images(dir.c_str(), group.c_str(), first, sizeof first) != 0 &&
      !line.has("--force")) {
    fprintf(stderr, "dgdisk: %s holds images of group %s (%s ...); make --force replaces them\n",
            dir.c_str(), group.c_str(), first);
    return 1;
  }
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
  if (dg_disk_make(dir.c_str(), &g, specs.data(), static_cast<u32>(specs.size()), err, sizeof err) != 0) {
    fprintf(stderr, "dgdisk: %s\n", err);
    return 1;
  }
  return 0;
}

int remove_file(const krghost::CmdLine &line) {
  if (!line.has("--group") || !line.has("--file")) throw Usage{"delete needs --group and --file"};
  for (const char *opt : {"--disks", "--redundancy", "--au-mb", "--disk-mb", "--stride",
                          "--stripe-kb", "--width", "--indirect", "--force"})
    if (line.has(opt)) throw Usage{std::string("delete takes no ") + opt};
  const u64 n = number(line.value("--file"), 65535, "--file takes a file number");
  char err[256];
  if (dg_disk_delete(line.words[1].c_str(), line.value("--group").c_str(), static_cast<u32>(n),
                     err, sizeof err) != 0) {
    fprintf(stderr, "dgdisk: %s\n", err);
    return 1;
  }
  return 0;
}

int run(const std::vector<std::string> &args) {
  krghost::CmdLine line;
  std::string why;
  if (!krghost::parse_cmdline(args, kOptions, &line, &why)) throw Usage{why};
  if (line.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (line.words.size() < 2) throw Usage{"a command and a directory are required"};
  if (line.words.size() > 2) throw Usage{"unexpected argument " + line.words[2]};
  const std::string &cmd = line.words[0];
  if (cmd == "make") return make(line);
  if (cmd == "delete") return remove_file(line);
  if (cmd == "beat") {
    if (!line.options.empty()) throw Usage{"beat takes only the directory"};
    char err[256];
    if (dg_disk_beat(line.words[1].c_str(), err, sizeof err) != 0) {
      fprintf(stderr, "dgdisk: %s\n", err);
      return 1;
    }
    return 0;
  }
  throw Usage{"unknown command " + cmd};
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Usage &u) {
    fprintf(stderr, "dgdisk: %s\n%s", u.why.c_str(), kUsage);
    return 2;
  }
}
