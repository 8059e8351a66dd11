// Measuring one figure on either side, with its writes per operation.
#ifndef KRG_BENCH_FIGURES_H
#define KRG_BENCH_FIGURES_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "krg_side.h"
#include "sqlite_side.h"

namespace krgbench {

inline const SqliteMode kFullDelete{"FULL", "DELETE"};
inline const SqliteMode kFullPersist{"FULL", "PERSIST"};
inline const SqliteMode kOff{"OFF", "DELETE"};

// The SQLite configurations of the same durability as the store's mode.
inline std::vector<SqliteMode> peers(bool developer) {
  return developer ? std::vector<SqliteMode>{kOff}
                   : std::vector<SqliteMode>{kFullDelete, kFullPersist};
}

struct SqlFigure {
  double rate = 0;
  double writes = 0;  // per operation, from SQLite's file layer
  double syncs = 0;
};

struct KrgFigure {
  double rate = 0;
  WriteBreakdown writes;  // taken over a few extra runs before the timing
};

struct SideBySide {
  KrgFigure krg;
  std::vector<SqlFigure> sqlite;  // in the order of the modes given
  double device_usec = 0;         // one device write, timed in the same turns
};

// `krg_op` on the store, `sqlite_op` on a fresh SQLite file per mode (filled
// by `prep` first) and one device write of the store's mode (write-through
// unless `developer`), timed in turns.
SideBySide side_by_side(const Options &o, unsigned min_iters, KrgStore &s,
                        const std::function<bool()> &krg_op, bool developer,
                        const std::vector<SqliteMode> &modes,
                        const std::function<bool(SqliteStore &)> &prep,
                        const std::function<bool(SqliteStore &)> &sqlite_op);

// A 100-byte value that differs from the last one (both sides skip nothing
// then: SQLite leaves a page alone when a row is rewritten unchanged).
class Value {
 public:
  const u8 *next() {
    ++n_;
    std::memcpy(bytes_, &n_, sizeof n_);
    return bytes_;
  }
  static constexpr unsigned kSize = 100;

 private:
  unsigned long long n_ = 0;
  u8 bytes_[kSize] = {};
};

// Closes the store and opens it again in another mode (the data set is
// built in developer mode, where it is quick, and measured in the mode asked).
bool reopen_as(KrgStore &s, bool developer, bool caching);

inline const char *mode_name(bool developer) {
  return developer ? "developer (no write-through)" : "write-through";
}

}  // namespace krgbench

#endif  // KRG_BENCH_FIGURES_H
