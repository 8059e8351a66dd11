// krgbench: shared pieces of the harness — run options, timing, the result
// table and the page-write breakdown.
#ifndef KRG_BENCH_BENCH_H
#define KRG_BENCH_BENCH_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krgbench {

struct Options {
  std::string dir;       // every store file of both sides lives here
  bool smoke = false;    // a few iterations of each workload
  double seconds = 2.0;  // least measuring time of one figure
  unsigned scale_keys = 100000;
  unsigned enum_keys = 1000;
  unsigned delay_usec = 2000;  // injected per-location write delay of workload 2
  unsigned rounds = 4;         // turns of the figures measured side by side
};

// Repeats `op` until both `min_iters` runs and `seconds` have passed (a smoke
// run stops after `min_iters`); returns operations per second.  `op` returns
// false on a failure, which ends the run with 0.
double measure(const Options &o, unsigned min_iters, const std::function<bool()> &op,
               unsigned *iters_out = nullptr);

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Page writes of an operation, by what each page is.
struct WriteBreakdown {
  enum Kind { kBoot, kSuper, kBitmap, kLogMeta, kBefore, kInPlace, kOther, kKinds };
  double per_op[kKinds] = {};
  double total = 0;          // every write the storage stand-in made, all locations
  double per_loc = 0;        // total / open locations
  std::string text() const;  // "boot 2, log 2, before 1, ..." per location
};

// One line of the result table: this store's figure, SQLite's figure beside it.
struct Row {
  std::string workload;
  std::string krg_mode;
  double krg = 0;  // operations per second (or the unit below)
  std::string unit = "op/s";
  double krg_writes = -1;  // page writes per operation and location; < 0: none
  std::string sqlite_mode;
  double sqlite = 0;          // 0: no peer figure
  double sqlite_writes = -1;  // SQLite's writes per operation, from its file layer
  double sqlite_syncs = -1;
  std::string note;  // bound, breakdown or what limits the figure
  bool lower_is_better = false;
};

class Table {
 public:
  void add(Row r);
  void print() const;  // to stdout, markdown-style
  const std::vector<Row> &rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

// Several figures measured in turns, `rounds` times each, so that a disk
// whose speed drifts (a shared machine) treats them alike; returns each
// one's operations per second (0 after a failure).
std::vector<double> measure_rounds(const Options &o, unsigned min_iters,
                                   const std::vector<std::function<bool()>> &ops);

// Workload 6: 4096-byte writes on a file of `dir`, with write-through
// (O_DSYNC, as the storage stand-in maps it) or plain buffered, rotating over
// eight written pages as the store rewrites a handful of pages.
class DeviceFile {
 public:
  DeviceFile(const Options &o, bool write_through);
  ~DeviceFile();
  DeviceFile(const DeviceFile &) = delete;
  DeviceFile &operator=(const DeviceFile &) = delete;
  bool write();

 private:
  std::string path_;
  int fd_ = -1;
  unsigned n_ = 0;
  std::vector<char> page_;
};

// Peak and current resident memory in kilobytes; reset_peak clears the peak.
long rss_kb();
long peak_rss_kb();
void reset_peak_rss();
// Heap bytes in use.
size_t heap_in_use();

std::string fmt(double v, int prec = 0);

}  // namespace krgbench

#endif  // KRG_BENCH_BENCH_H
