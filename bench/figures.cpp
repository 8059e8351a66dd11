/*
 * Times a store operation against the same work on a fresh SQLite file per mode and against a bare
 * device write. The write breakdown is taken first, untimed; then the operations go into one list
 * that measure_rounds runs in turns, and the rates come back in list order: store, SQLite modes,
 * device.
 */
#include "figures.h"

#include <memory>

namespace krgbench {

SideBySide side_by_side(const Options &o, unsigned min_iters, KrgStore &s,
                        const std::function<bool()> &krg_op, bool developer,
                        const std::vector<SqliteMode> &modes,
                        const std::function<bool(SqliteStore &)> &prep,
                        const std::function<bool(SqliteStore &)> &sqlite_op) {
  SideBySide out;
  out.krg.writes = s.breakdown(o.smoke ? 2 : 10, krg_op);
  out.sqlite.resize(modes.size());
  std::vector<std::unique_ptr<SqliteStore>> dbs;
  std::vector<double> counted(modes.size());
  std::vector<std::function<bool()>> ops{krg_op};
  for (size_t i = 0; i < modes.size(); ++i) {
    dbs.push_back(std::make_unique<SqliteStore>(o.dir, "peer" + std::to_string(i), modes[i]));
    SqliteStore &db = *dbs.back();
    // A peer that cannot be opened or filled ends the run here: the breakdown is kept, but the
    // rates stay 0.
    if (!db.ok() || !prep(db)) return out;
    // References into vectors sized before the loop, so they stay valid while the operations run.
    SqlFigure &f = out.sqlite[i];
    double &n = counted[i];
    ops.push_back([&db, &f, &n, &sqlite_op] {
      const unsigned long long w0 = SqliteStore::writes(), s0 = SqliteStore::syncs();
      const bool ok = sqlite_op(db);
      f.writes += double(SqliteStore::writes() - w0);
      f.syncs += double(SqliteStore::syncs() - s0);
      n += 1;
      return ok;
    });
  }
  DeviceFile dev(o, !developer);
  ops.push_back([&dev] { return dev.write(); });
  const std::vector<double> rates = measure_rounds(o, min_iters, ops);
  out.krg.rate = rates[0];
  for (size_t i = 0; i < modes.size(); ++i) {
    out.sqlite[i].rate = rates[1 + i];
    if (counted[i] > 0) {
      out.sqlite[i].writes /= counted[i];
      out.sqlite[i].syncs /= counted[i];
    }
  }
  // Microseconds per write: 2000 writes a second give 500.
  out.device_usec = rates.back() > 0 ? 1e6 / rates.back() : 0;
  return out;
}

bool reopen_as(KrgStore &s, bool developer, bool caching) {
  s.close();
  s.set_mode(developer, caching);
  return s.open();
}

}  // namespace krgbench
