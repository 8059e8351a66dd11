// Timing, the result table, the device-limit write and memory figures.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"

namespace krgbench {

// The limits are tested after a run, so even min_iters 0 gives one. Both must be met: with
// min_iters 10 and 2 seconds, an operation of 1 ms runs about 2000 times and one of 1 s runs 10
// times.
double measure(const Options &o, unsigned min_iters, const std::function<bool()> &op,
               unsigned *iters_out) {
  unsigned n = 0;
  const double start = now_seconds();
  double elapsed = 0;
  do {
    if (!op()) {
      std::fprintf(stderr, "krgbench: an operation failed after %u iterations\n", n);
      if (iters_out) *iters_out = n;
      return 0;
    }
    ++n;
    elapsed = now_seconds() - start;
  } while (n < min_iters || (!o.smoke && elapsed < o.seconds));
  if (iters_out) *iters_out = n;
  return elapsed > 0 ? n / elapsed : 0;
}

std::vector<double> measure_rounds(const Options &o, unsigned min_iters,
                                   const std::vector<std::function<bool()>> &ops) {
  Options turn = o;
  turn.seconds = o.seconds / o.rounds;
  // With 2 seconds, min_iters 10 and 4 rounds, a turn lasts at least 0.5 seconds and 2 runs.
  // o.rounds must not be 0, as it divides an integer here.
  const unsigned turn_iters = std::max(1u, min_iters / o.rounds);
  std::vector<double> iters(ops.size()), secs(ops.size());
  std::vector<bool> failed(ops.size());
  for (unsigned r = 0; r < o.rounds; ++r) {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (failed[i]) continue;
      unsigned n = 0;
      const double t0 = now_seconds();
      // A zero rate marks a failure; the operation then sits out the remaining rounds while the
      // others carry on.
      failed[i] = measure(turn, turn_iters, ops[i], &n) == 0;
      secs[i] += now_seconds() - t0;
      iters[i] += n;
    }
  }
  // Total runs over total time, not a mean of the turns' rates, so a slow turn weighs by its
  // length.
  std::vector<double> rates(ops.size());
  for (size_t i = 0; i < ops.size(); ++i)
    rates[i] = failed[i] || secs[i] <= 0 ? 0 : iters[i] / secs[i];
  return rates;
}

std::string fmt(double v, int prec) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

std::string WriteBreakdown::text() const {
  static const char *const names[kKinds] = {"boot",   "super",    "bitmap", "logmeta",
                                            "before", "in-place", "other"};
  std::string out;
  for (int k = 0; k < kKinds; ++k) {
    if (per_op[k] < 0.005) continue;  // rounding left-overs
    if (!out.empty()) out += ", ";
    out += std::string(names[k]) + " " + fmt(per_op[k], per_op[k] < 10 ? 2 : 0);
  }
  return out;
}

void Table::add(Row r) {
  rows_.push_back(std::move(r));
}

void Table::print() const {
  std::printf(
      "\n| workload | store mode | store | page writes/op | SQLite mode | SQLite | SQLite writes/"
      "syncs per op | store/SQLite | notes |\n");
  std::printf("|---|---|---:|---:|---|---:|---:|---:|---|\n");
  for (const Row &r : rows_) {
    const int prec = r.krg < 10 ? 2 : 0;
    std::string kw = r.krg_writes < 0 ? "" : fmt(r.krg_writes, r.krg_writes < 10 ? 2 : 1);
    std::string sq = r.sqlite > 0 ? fmt(r.sqlite, r.sqlite < 10 ? 2 : 0) + " " + r.unit : "";
    std::string sw =
        r.sqlite_writes < 0 ? "" : fmt(r.sqlite_writes, 1) + " / " + fmt(r.sqlite_syncs, 1);
    // The ratio is turned round for times so that above 1 still favours this store: 5 ms against
    // 10 ms gives 2.00x. Without a peer figure the cell stays empty.
    std::string ratio;
    if (r.sqlite > 0 && r.krg > 0)
      ratio = fmt(r.lower_is_better ? r.sqlite / r.krg : r.krg / r.sqlite, 2) + "x";
    std::printf("| %s | %s | %s %s | %s | %s | %s | %s | %s | %s |\n", r.workload.c_str(),
                r.krg_mode.c_str(), fmt(r.krg, prec).c_str(), r.unit.c_str(), kw.c_str(),
                r.sqlite_mode.c_str(), sq.c_str(), sw.c_str(), ratio.c_str(), r.note.c_str());
  }
  std::printf(
      "\nstore/SQLite > 1 means this store is faster (for times: takes less). Page writes are "
      "per operation and location.\n");
  std::fflush(stdout);
}

DeviceFile::DeviceFile(const Options &o, bool write_through)
    : path_(o.dir + (write_through ? "/device-limit-wt.dat" : "/device-limit.dat")),
      page_(4096, 'x') {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // The eight pages are written and synced beforehand, so the timed writes overwrite existing
  // pages and do not extend the file.
  for (unsigned i = 0; i < 8; ++i) (void)!pwrite(fd_, page_.data(), page_.size(), off_t(i) * 4096);
  fsync(fd_);
  ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | (write_through ? O_DSYNC : 0));
}

DeviceFile::~DeviceFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

bool DeviceFile::write() {
  // The counter varies the content and also picks the page: at n_ = 9 the write goes to offset
  // 4096. After a failed open the result is false, which measure takes as a failure.
  page_[0] = char(n_);
  const off_t off = off_t(n_++ % 8) * 4096;
  return fd_ >= 0 && pwrite(fd_, page_.data(), page_.size(), off) == ssize_t(page_.size());
}

namespace {
long status_kb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The length plus one skips the field's name and the colon after it; atol then passes over the
  // blanks and stops at the unit. A field that is not found gives 0.
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return 0;
}
}  // namespace

long rss_kb() {
  return status_kb("VmRSS");
}
long peak_rss_kb() {
  return status_kb("VmHWM");
}

void reset_peak_rss() {
  // "5" resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
}

size_t heap_in_use() {
  malloc_trim(0);
  // uordblks counts what is in use in the arenas, hblkhd the large blocks that malloc mapped
  // separately, so the sum needs both.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace krgbench
