// Workloads 6, 1, 2 and 3: the device limit and the durable writes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"
#include "workloads.h"

namespace krgbench {
namespace {

// Times small writes on this store and on SQLite, and raw 4096-byte writes as the limit both are
// held against. Each write workload formats a store, puts values in place, lets side_by_side time
// both sides and turns the figures into table rows. Both sides draw their values from the one
// generator here. A workload that gets no progress from a side returns false; setup of a later
// variant is then cut short as well.
Value g_value;

// "bound B op/s, at P% of it": what the device allows for this many writes
// (one location's writes when the locations are written in parallel).
std::string bound_note(double rate, double writes, double usec) {
  // Without a write count or a device time there is no bound, and the division below would fail.
  // With 100 us and 2 writes per op the bound is 5000 op/s, so a rate of 4000 is at 80%.
  if (writes <= 0 || usec <= 0) return "";
  const double bound = 1e6 / (usec * writes);
  return "device bound " + fmt(bound, bound < 10 ? 2 : 0) + " op/s, at " + fmt(100 * rate / bound) +
         "%";
}

// Fills this store's half only; with_peer adds the SQLite half.
Row krg_row(const std::string &workload, const std::string &mode, const KrgFigure &f,
            const char *unit = "op/s") {
  Row r;
  r.workload = workload;
  r.krg_mode = mode;
  r.krg = f.rate;
  r.unit = unit;
  r.krg_writes = f.writes.per_loc;
  return r;
}

// The row comes by value, so a caller can pass the same one for each peer mode without figures of
// one leaking into the next.
void with_peer(Row r, const SqliteMode &m, const SqlFigure &f, Table &t) {
  r.sqlite_mode = m.name();
  r.sqlite = f.rate;
  r.sqlite_writes = f.writes;
  r.sqlite_syncs = f.syncs;
  t.add(r);
}

// The rows of one side-by-side measurement, one per peer mode, noting the
// writes and the device bound; false when a side made no progress.
bool add_rows(Row r, const SideBySide &f, const std::vector<SqliteMode> &modes, Table &t) {
  bool ok = f.krg.rate > 0;
  r.note = f.krg.writes.text() + "; " + bound_note(f.krg.rate, f.krg.writes.per_loc, f.device_usec);
  // modes and f.sqlite run in step, entry i of one describing entry i of the other. An empty list
  // adds no row at all.
  for (size_t i = 0; i < modes.size(); ++i) {
    ok = ok && f.sqlite[i].rate > 0;
    with_peer(r, modes[i], f.sqlite[i], t);
  }
  return ok;
}

bool upsert_one(SqliteStore &db) {
  return db.upsert("SYSTEM", "bench", g_value.next(), Value::kSize);
}
bool set_one(KrgStore &s, prop_key *key) {
  return s.set_value(key, g_value.next(), Value::kSize);
}

}  // namespace

bool device_limit(const Options &o, Table &t, DeviceLimit *out) {
  DeviceFile wt(o, true), buffered(o, false);
  const std::vector<double> rates = measure_rounds(
      o, o.smoke ? 5 : 400, {[&] { return wt.write(); }, [&] { return buffered.write(); }});
  // Rate to time per write: 8000 writes/s give 125 us. A rate of 0 gives 0 instead of infinity,
  // and the return below reports it as a failure.
  out->wt_usec = rates[0] > 0 ? 1e6 / rates[0] : 0;
  out->buffered_usec = rates[1] > 0 ? 1e6 / rates[1] : 0;
  Row r;
  r.workload = "6 device limit: one 4096 B write";
  r.unit = "us";
  r.lower_is_better = true;
  r.krg_mode = "write-through (O_DSYNC)";
  r.krg = out->wt_usec;
  r.note = fmt(rates[0]) + " writes/s on this file system";
  t.add(r);
  // The second row reuses the first; only mode, figure and note differ.
  r.krg_mode = "buffered";
  r.krg = out->buffered_usec;
  r.note = fmt(rates[1]) + " writes/s";
  t.add(r);
  return out->wt_usec > 0 && out->buffered_usec > 0;
}

bool single_writes(const Options &o, Table &t) {
  bool ok = true;
  for (bool developer : {false, true}) {
    KrgStore s(o.dir, "w1", KrgConfig{1, developer, false, 0});
    prop_key *sys = nullptr, *key = nullptr;
    // One value is written before timing starts, so the timed writes replace a value instead of
    // adding the first.
    ok = ok && s.format() && (sys = s.open_key("SYSTEM")) && s.create(sys, "bench") &&
         (key = s.open_key("SYSTEM.bench")) && set_one(s, key);
    if (!ok) return false;
    const std::vector<SqliteMode> modes = peers(developer);
    const SideBySide f = side_by_side(
        o, o.smoke ? 3 : 200, s, [&] { return set_one(s, key); }, developer, modes, upsert_one,
        upsert_one);
    s.close_key(key);
    s.close_key(sys);
    // add_rows stands first so that its rows reach the table whatever ok holds.
    ok = add_rows(krg_row("1 set 100 B value, 1 op/commit", mode_name(developer), f.krg), f, modes,
                  t) &&
         ok;
  }
  return ok;
}

bool replicated_writes(const Options &o, Table &t) {
  bool ok = true;
  struct Variant {
    bool developer;
    unsigned delay;
  };
  // The second variant leaves out write-through and slows each write by a known time instead, so
  // that the gain of parallel writes shows whatever the disk does.
  const Variant variants[] = {{false, 0}, {true, o.delay_usec}};
  for (unsigned nloc : {2u, 3u}) {
    for (const Variant &v : variants) {
      for (bool threads : {false, true}) {
        KrgStore s(o.dir, "w2", KrgConfig{nloc, v.developer, false, 0});
        prop_key *sys = nullptr, *key = nullptr;
        ok = ok && s.format() && (sys = s.open_key("SYSTEM")) && s.create(sys, "bench");
        // The store is set up without I/O threads and then reopened in the mode to be measured, so
        // the key is closed here and bench is opened afresh afterwards.
        s.close_key(sys);
        ok = ok && reopen_as(s, v.developer, threads) && (key = s.open_key("SYSTEM.bench")) &&
             set_one(s, key);
        if (!ok) return false;
        // Set only after setup and removed right after the measurement, so that just the measured
        // part pays for it.
        s.delay_writes(v.delay);
        // The single-file peer beside the write-through figures, as a user would compare.
        const std::vector<SqliteMode> modes =
            v.delay ? std::vector<SqliteMode>{} : std::vector<SqliteMode>{kFullDelete};
        const SideBySide f = side_by_side(
            o, o.smoke ? 3 : (v.delay ? 40 : 100), s, [&] { return set_one(s, key); }, v.developer,
            modes, upsert_one, upsert_one);
        s.delay_writes(0);
        s.close_key(key);
        ok = ok && f.krg.rate > 0;
        const std::string mode =
            std::to_string(nloc) + " locations, " +
            (threads ? "I/O threads" : "one after another") + ", " +
            (v.delay ? "developer + " + std::to_string(v.delay) + " us/write" : "write-through");
        Row r = krg_row("2 set 100 B value, replicated", mode, f.krg);
        // Writing one location after another pays every location's time,
        // the threads about one location's.
        const double per_write = f.device_usec + v.delay;
        // With 3 locations, 2 writes each and 600 us per write, one after another pays 6 writes or
        // 3.6 ms, about 278 op/s; threads pay 2 writes or 1.2 ms, about 833 op/s.
        const double paid = threads ? f.krg.writes.per_loc : f.krg.writes.total;
        r.note = bound_note(f.krg.rate, paid, per_write) + "; " + fmt(1e3 / f.krg.rate, 2) +
                 " ms/op, one location's writes " + fmt(f.krg.writes.per_loc * per_write / 1e3, 2) +
                 " ms";
        for (size_t i = 0; i < modes.size(); ++i) with_peer(r, modes[i], f.sqlite[i], t);
        // The delayed runs have no peer, so the loop above adds nothing and the row goes in alone.
        if (modes.empty()) t.add(r);
      }
    }
  }
  return ok;
}

bool batch_writes(const Options &o, Table &t) {
  constexpr unsigned kOps = 100;
  bool ok = true;
  for (bool developer : {false, true}) {
    // The keys are created without write-through, as this part is not timed; the reopen below
    // switches to the mode under test.
    KrgStore s(o.dir, "w3", KrgConfig{1, true, false, 0});
    prop_key *sys = nullptr;
    ok = ok && s.format() && (sys = s.open_key("SYSTEM"));
    char name[32];
    for (unsigned i = 0; ok && i < kOps; ++i) {
      std::snprintf(name, sizeof name, "b%03u", i);
      ok = s.create(sys, name);
    }
    s.close_key(sys);
    ok = ok && reopen_as(s, developer, false);
    if (!ok) return false;
    // One caller-built batch: 100 set-value records on their circular lists.
    std::vector<prop_batch_op> ops(kOps);
    // Both vectors get their full size up front: the batch lists link straight into their
    // elements, so growing either would leave dangling links.
    std::vector<prop_batch_result> res(kOps);
    std::vector<prop_key *> keys(kOps);
    prop_batch batch{};
    // Each tail starts at the list head inside batch, so the first record is appended like the
    // others, with no special case.
    prop_batch_link *op_tail = &batch.operations, *res_tail = &batch.results;
    for (unsigned i = 0; i < kOps; ++i) {
      std::snprintf(name, sizeof name, "SYSTEM.b%03u", i);
      keys[i] = s.open_key(name);
      ok = ok && keys[i] != nullptr;
      ops[i] = prop_batch_op{};
      ops[i].code = PROPR_BATCH_SET_VALUE;
      ops[i].key = keys[i];
      ops[i].size = Value::kSize;
      ops[i].data_type = BYTESTREAM;
      op_tail->next = &ops[i].link;
      op_tail = op_tail->next;
      res[i] = prop_batch_result{};
      res_tail->next = &res[i].link;
      res_tail = res_tail->next;
    }
    // Closes both rings: the last record points back to the head.
    op_tail->next = &batch.operations;
    res_tail->next = &batch.results;
    batch.count = kOps;
    const auto run_batch = [&] {
      // Keys and links stay as built; only the value bytes are refreshed for each run, so that
      // list building is not timed.
      for (prop_batch_op &op : ops) std::memcpy(op.value, g_value.next(), Value::kSize);
      return ok && prop_batch_execute(s.ctx(), &batch, 0) == 0;
    };
    // The peer of one batch: the same 100 names changed in one transaction, so both sides commit
    // once per 100 values.
    const auto txn = [&](SqliteStore &db) {
      bool good = db.begin();
      for (unsigned i = 0; good && i < kOps; ++i) {
        std::snprintf(name, sizeof name, "b%03u", i);
        good = db.upsert("SYSTEM", name, g_value.next(), Value::kSize);
      }
      return good && db.commit();
    };
    const std::vector<SqliteMode> modes = peers(developer);
    const SideBySide f =
        side_by_side(o, o.smoke ? 2 : 12, s, run_batch, developer, modes, txn, txn);
    for (prop_key *k : keys) s.close_key(k);
    // One op is a whole batch here: 50 batch/s means 5000 value changes per second.
    ok = add_rows(krg_row("3 batch of 100 value changes", mode_name(developer), f.krg, "batch/s"),
                  f, modes, t) &&
         ok;
  }
  return ok;
}

}  // namespace krgbench
