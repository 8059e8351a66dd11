// krgbench: runs the workloads on this store and on SQLite side by side, on
// files in one directory, and prints one table of both figures.
//
//   krgbench [--smoke] [--dir DIR] [--seconds S] [--scale KEYS] [--only 1,2,...]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "workloads.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: krgbench [--smoke] [--dir DIR] [--seconds S] [--scale KEYS] "
               "[--delay USEC] [--only 1,2,...]\n");
}

}  // namespace

int main(int argc, char **argv) {
  krgbench::Options o;
  o.dir = "krgbench-data";
  std::set<int> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--smoke") {
      o.smoke = true;
    } else if (a == "--dir" && has_value) {
      o.dir = argv[++i];
    } else if (a == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--scale" && has_value) {
      o.scale_keys = unsigned(std::atol(argv[++i]));
    } else if (a == "--delay" && has_value) {
      o.delay_usec = unsigned(std::atol(argv[++i]));
    } else if (a == "--only" && has_value) {
      for (char *p = argv[++i]; *p;) {
        only.insert(int(std::strtol(p, &p, 10)));
        if (*p == ',')
          ++p;
        else if (*p)
          break;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (o.smoke) {
    o.rounds = 1;
    o.scale_keys = std::min(o.scale_keys, 2000u);
    o.enum_keys = 100;
    o.delay_usec = std::min(o.delay_usec, 500u);
  }
  if (o.scale_keys < 100) o.scale_keys = 100;
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  o.dir = std::filesystem::absolute(o.dir).string();

  const auto want = [&](int w) { return only.empty() || only.count(w) != 0; };
  krgbench::Table table;
  krgbench::DeviceLimit dev;
  bool ok = !want(6) || krgbench::device_limit(o, table, &dev);
  const struct {
    int number;
    bool (*run)(const krgbench::Options &, krgbench::Table &);
  } writes[] = {
      {1, krgbench::single_writes}, {2, krgbench::replicated_writes}, {3, krgbench::batch_writes}};
  for (const auto &w : writes) {
    if (!want(w.number)) continue;
    std::fprintf(stderr, "krgbench: workload %d\n", w.number);
    ok = w.run(o, table) && ok;
  }
  if (want(4)) {
    std::fprintf(stderr, "krgbench: workload 4\n");
    ok = krgbench::reads(o, table) && ok;
  }
  if (want(5)) {
    std::fprintf(stderr, "krgbench: workload 5\n");
    ok = krgbench::scale(o, table) && ok;
  }
  std::printf("krgbench %s in %s\n", o.smoke ? "smoke run" : "full run", o.dir.c_str());
  table.print();
  if (!ok) std::fprintf(stderr, "krgbench: a workload failed\n");
  return ok ? 0 : 1;
}
