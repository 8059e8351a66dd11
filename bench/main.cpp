// krgbench: runs the workloads on this store and on SQLite side by side, on
// files in one directory, and prints one table of both figures.
//
//   krgbench [--smoke] [--dir DIR] [--seconds S] [--scale KEYS] [--delay USEC] [--only 1,2,...]
// --help prints the usage on stdout; bad usage exits 2.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmdline.h"
#include "workloads.h"

namespace {

// Turns the command line into an Options value, runs the chosen workloads one after another and
// prints their shared table at the end. Options are parsed in full before the directory is
// created, so bad usage leaves the disk alone. Workload 6 goes first, then 1 to 5; a failed one
// does not stop those after it but makes the exit status 1. Progress and errors go to stderr, the
// table to stdout.
constexpr char kUsage[] =
    "usage: krgbench [--smoke] [--dir DIR] [--seconds S] [--scale KEYS] [--delay USEC] "
    "[--only 1,2,...]\n";

const std::vector<krghost::CmdOption> kOptions = {
    {"--smoke", false}, {"--dir", true},   {"--seconds", true},
    {"--scale", true},  {"--delay", true}, {"--only", true}};

int usage(const std::string &why) {
  std::fprintf(stderr, "krgbench: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  krgbench::Options o;
  o.dir = "krgbench-data";
  std::set<int> only;
  krghost::CmdLine line;
  std::string why;
  if (!krghost::parse_cmdline(std::vector<std::string>(argv + 1, argv + argc), kOptions, &line,
                              &why))
    return usage(why);
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!line.words.empty()) return usage("unexpected argument " + line.words[0]);
  u64 n = 0;
  // Throws rather than returning a status, so the catch below turns a bad number into the usage
  // text and exit 2. The UINT32_MAX limit keeps the callers' casts to unsigned lossless.
  const auto whole = [&](const char *opt, u64 max) {
    if (!krghost::whole_number(line.value(opt), 0, max, &n))
      throw std::invalid_argument(std::string(opt) + " wants a whole number: " + line.value(opt));
    return n;
  };
  try {
    o.smoke = line.has("--smoke");
    o.dir = line.value("--dir", o.dir);
    if (line.has("--seconds")) {
      const std::string t = line.value("--seconds");
      char *end = nullptr;
      o.seconds = std::strtod(t.c_str(), &end);
      // strtod leaves end on the terminator for an empty string too, hence the separate test; !(x
      // > 0) also refuses NaN, which x <= 0 would let through.
      if (t.empty() || *end != '\0' || !(o.seconds > 0))
        throw std::invalid_argument("--seconds wants a number of seconds: " + t);
    }
    if (line.has("--scale")) o.scale_keys = unsigned(whole("--scale", UINT32_MAX));
    if (line.has("--delay")) o.delay_usec = unsigned(whole("--delay", UINT32_MAX));
    for (const std::string &list : line.values("--only"))
      for (size_t at = 0; at <= list.size();) {
        // Without a further comma, find gives npos and min cuts it to the list's end: "1,3" yields
        // "1" at 0 and "3" at 2, then at becomes 4 and the loop ends.
        const size_t comma = std::min(list.find(',', at), list.size());
        if (!krghost::whole_number(list.substr(at, comma - at), 1, 6, &n))
          throw std::invalid_argument("--only wants workload numbers 1 to 6: " + list);
        only.insert(int(n));
        at = comma + 1;
      }
  } catch (const std::exception &e) {
    return usage(e.what());
  }
  // The smoke limits come after the options, so --scale 50000 still ends at 2000, while a smaller
  // value is kept.
  if (o.smoke) {
    o.rounds = 1;
    o.scale_keys = std::min(o.scale_keys, 2000u);
    o.enum_keys = 100;
    o.delay_usec = std::min(o.delay_usec, 500u);
  }
  // scale() puts its first checkpoint at scale_keys / 100; below 100 keys that would be 0, with no
  // leaf to pick from.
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
    // The run stands left of && so that an earlier failure does not skip it.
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
