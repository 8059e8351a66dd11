// Workloads 4 and 5: reads, and the cost of a growing store.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "figures.h"
#include "workloads.h"

namespace krgbench {
namespace {

Value g_value;

Row pair_row(const std::string &workload, const std::string &mode, double krg, double sqlite,
             const char *sqlite_mode, const char *unit, bool lower_is_better) {
  Row r;
  r.workload = workload;
  r.krg_mode = mode;
  r.krg = krg;
  r.sqlite = sqlite;
  r.sqlite_mode = sqlite_mode;
  r.unit = unit;
  r.lower_is_better = lower_is_better;
  return r;
}

}  // namespace

bool reads(const Options &o, Table &t) {
  const unsigned nsub = o.enum_keys;
  KrgStore s(o.dir, "w4", KrgConfig{1, true, false, 0});
  prop_key *sys = nullptr, *e = nullptr;
  bool ok = s.format() && (sys = s.open_key("SYSTEM")) && s.create(sys, "e") &&
            s.create(sys, "d1.d2.d3.d4") && s.create(sys, "r");
  ok = ok && (e = s.open_key("SYSTEM.e"));
  char name[32];
  for (unsigned i = 0; ok && i < nsub; ++i) {
    std::snprintf(name, sizeof name, "k%04u", i);
    ok = s.create(e, name);
  }
  s.close_key(e);
  s.close_key(sys);
  prop_key *r = nullptr;
  // Measured in the normal mode; reads are the same in both.
  ok = ok && reopen_as(s, false, false) && (r = s.open_key("SYSTEM.r")) &&
       s.set_value(r, g_value.next(), Value::kSize) && (e = s.open_key("SYSTEM.e"));
  if (!ok) return false;

  SqliteStore db(o.dir, "w4", kFullDelete);
  ok = ok && db.ok() && db.begin() && db.upsert("SYSTEM", "r", g_value.next(), Value::kSize);
  const char *const chain[][2] = {
      {"SYSTEM", "d1"}, {"SYSTEM.d1", "d2"}, {"SYSTEM.d1.d2", "d3"}, {"SYSTEM.d1.d2.d3", "d4"}};
  for (const auto &link : chain) ok = ok && db.upsert(link[0], link[1], nullptr, 0);
  for (unsigned i = 0; ok && i < nsub; ++i) {
    std::snprintf(name, sizeof name, "k%04u", i);
    ok = db.upsert("SYSTEM.e", name, nullptr, 0);
  }
  ok = ok && db.commit();

  // Each pair in turns, so that other work on the machine weighs on both sides alike.
  std::vector<u8> buf(4096);
  std::string value;
  const std::vector<double> get = measure_rounds(o, o.smoke ? 3 : 1000, {[&] {
    u32 type = 0, size = u32(buf.size());
    return prop_get_value(s.ctx(), r, &type, buf.data(), &size, 0) == 0 && size == Value::kSize;
  }, [&] { return db.get("SYSTEM", "r", &value) && value.size() == Value::kSize; }});
  const std::vector<double> enumerate = measure_rounds(o, o.smoke ? 3 : 200, {[&] {
    unsigned n = 0;
    return s.enum_subkeys(e, &n) && n == nsub;
  }, [&] { return db.count_children("SYSTEM.e") == int(nsub); }});
  const std::vector<double> open5 = measure_rounds(o, o.smoke ? 3 : 1000, {[&] {
    prop_key *k = s.open_key("SYSTEM.d1.d2.d3.d4");
    s.close_key(k);
    return k != nullptr;
  }, [&] { return db.exists("SYSTEM.d1.d2.d3", "d4"); }});
  s.close_key(r);
  s.close_key(e);
  const char *mode = "write-through (reads: cache + 1 page)";
  const char *qmode = "prepared select";
  Row g = pair_row("4 get value of a cached key", mode, get[0], get[1], qmode, "op/s", false);
  g.note = "goal: at least 2.5x SQLite";
  t.add(g);
  Row en = pair_row("4 enumerate " + std::to_string(nsub) + " subkeys", mode, enumerate[0],
                    enumerate[1], "prepared range select", "op/s", false);
  en.note = "goal: at least 2.5x SQLite";
  t.add(en);
  Row op = pair_row("4 open a key 5 levels deep", mode, open5[0], open5[1], qmode, "op/s", false);
  op.note = "open + close; goal: at least 2.5x SQLite";
  t.add(op);
  const auto measured = [](const std::vector<double> &pair) { return pair[0] > 0 && pair[1] > 0; };
  return ok && measured(get) && measured(enumerate) && measured(open5);
}

bool scale(const Options &o, Table &t) {
  // Three levels below SYSTEM: 10 tops, a growing number of mids below each,
  // 100 leaves per mid.
  constexpr unsigned kTops = 10, kLeaves = 100;
  const unsigned total = o.scale_keys;
  const unsigned pages = std::max(65536u, total + total / 4 + 5000);
  KrgStore s(o.dir, "w5", KrgConfig{1, true, false, krghost::loc_bytes(pages)});
  SqliteStore db(o.dir, "w5", kOff);
  prop_key *sys = nullptr;
  bool ok = db.ok() && s.format() && (sys = s.open_key("SYSTEM"));
  char name[64];
  for (unsigned i = 0; ok && i < kTops; ++i) {
    std::snprintf(name, sizeof name, "t%u", i);
    ok = s.create(sys, name) && db.upsert("SYSTEM", name, nullptr, 0);
  }
  s.close_key(sys);
  if (!ok) return false;

  std::vector<std::string> leaves;  // full names, in creation order
  leaves.reserve(total);
  const std::vector<unsigned> checkpoints = {total / 100, total / 10, total};
  const unsigned window = std::max(10u, total / 1000);  // ops timed around a checkpoint
  std::mt19937 rng(7);
  unsigned made = 0;
  for (unsigned cp : checkpoints) {
    double krg_create = 0, sql_create = 0;
    // Create up to the checkpoint; the last `window` creates are timed on both sides.
    while (ok && made < cp) {
      const unsigned i = made;
      // Round robin over the tops; each mid fills with its leaves before the next starts.
      const unsigned top = i % kTops, mid = i / kTops / kLeaves, leaf = i / kTops % kLeaves;
      std::snprintf(name, sizeof name, "SYSTEM.t%u", top);
      const std::string parent = name;
      std::snprintf(name, sizeof name, "m%u.l%u", mid, leaf);
      const std::string sub = name;
      const bool timed = made + window >= cp;
      prop_key *p = s.open_key(parent);
      const double t0 = now_seconds();
      ok = p != nullptr && s.create(p, sub);
      const double t1 = now_seconds();
      s.close_key(p);
      const std::string mid_path = parent + ".m" + std::to_string(mid);
      if (leaf == 0) ok = ok && db.upsert(parent, "m" + std::to_string(mid), nullptr, 0);
      const double t2 = now_seconds();
      ok = ok && db.upsert(mid_path, "l" + std::to_string(leaf), nullptr, 0);
      const double t3 = now_seconds();
      if (timed) {
        krg_create += t1 - t0;
        sql_create += t3 - t2;
      }
      leaves.push_back(parent + "." + sub);
      ++made;
    }
    if (!ok) return false;
    const std::string at = " @" + std::to_string(cp) + " keys";
    t.add(pair_row("5 create key" + at, "developer", 1e6 * krg_create / window,
                   1e6 * sql_create / window, "OFF/DELETE insert", "us", true));

    // Opening the store: time, heap kept and peak resident growth.  Both sides' files are
    // synced first: the kernel's writeback of the creates (made without write-through) would
    // otherwise run during the reads timed next, longer the more keys were made.  The times
    // are the median of a few opens, each side's after closing it again; heap and resident
    // growth are the first open's.
    constexpr int kOpens = 7;
    std::vector<double> init_ms, select_ms;
    size_t heap0 = 0, heap1 = 0;
    long peak = 0;
    ::sync();
    for (int n = 0; ok && n < kOpens; ++n) {
      s.close();
      db.reopen();
      if (n == 0) heap0 = heap_in_use();
      const long rss0 = rss_kb();
      if (n == 0) reset_peak_rss();
      const double o0 = now_seconds();
      ok = s.open();
      const double o1 = now_seconds();
      if (n == 0) peak = peak_rss_kb() - rss0;
      if (n == 0) heap1 = heap_in_use();
      const double q0 = now_seconds();
      ok = ok && db.exists("SYSTEM", "t0");
      const double q1 = now_seconds();
      init_ms.push_back(1e3 * (o1 - o0));
      select_ms.push_back(1e3 * (q1 - q0));
    }
    if (!ok) return false;
    std::sort(init_ms.begin(), init_ms.end());
    std::sort(select_ms.begin(), select_ms.end());
    Row init = pair_row("5 prop_init" + at, "developer", init_ms[kOpens / 2],
                        select_ms[kOpens / 2], "open + first select", "ms", true);
    init.note = "heap kept " + fmt(double(heap1 > heap0 ? heap1 - heap0 : 0) / 1024) +
                " KB, peak RSS +" + std::to_string(peak) + " KB";
    t.add(init);

    // First opens of random existing leaves: each round opens one leaf under each top, in a
    // random order, and the store is opened again between rounds, outside the timed part, so
    // that at every size the key cache starts each round empty and every level of a key's
    // path below SYSTEM is walked on disk (random keys of a small store would share mids).
    // Leaf i lies under top i % kTops.
    const size_t per_top = (leaves.size() + kTops - 1) / kTops;
    std::uniform_int_distribution<size_t> pick(0, leaves.size() - 1);
    std::uniform_int_distribution<size_t> pick_in_top(0, per_top - 1);
    double open_secs = 0;
    unsigned opened = 0;
    std::vector<size_t> batch;
    while (ok && (opened < (o.smoke ? 3u : 2000u) || (!o.smoke && open_secs < o.seconds))) {
      batch.clear();
      for (unsigned top = 0; top < kTops; ++top) {
        size_t i = pick_in_top(rng) * kTops + top;
        while (i >= leaves.size()) i -= kTops;  // the last row of a size not a multiple of 10
        batch.push_back(i);
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      const double t0 = now_seconds();
      for (size_t i : batch) {
        prop_key *k = s.open_key(leaves[i]);
        s.close_key(k);
        ok = ok && k != nullptr;
      }
      open_secs += now_seconds() - t0;
      opened += unsigned(batch.size());
      s.close();
      ok = ok && s.open();
    }
    if (!ok) return false;
    const double open_rate = open_secs > 0 ? opened / open_secs : 0;
    const double qopen_rate = measure(o, o.smoke ? 3 : 2000, [&] {
      const std::string &n = leaves[pick(rng)];
      const size_t dot = n.rfind('.');
      return db.exists(n.substr(0, dot), n.substr(dot + 1));
    });
    Row first = pair_row("5 open a random key" + at, "developer", 1e6 / open_rate,
                         1e6 / qopen_rate, "OFF/DELETE select", "us", true);
    first.note = "first opens: one key under each top, the key cache emptied between rounds";
    t.add(first);
    const double set_rate = measure(o, o.smoke ? 3 : 2000, [&] {
      prop_key *k = s.open_key(leaves[pick(rng)]);
      const bool good = k != nullptr && s.set_value(k, g_value.next(), Value::kSize);
      s.close_key(k);
      return good;
    });
    const double qset_rate = measure(o, o.smoke ? 3 : 2000, [&] {
      const std::string &n = leaves[pick(rng)];
      const size_t dot = n.rfind('.');
      return db.upsert(n.substr(0, dot), n.substr(dot + 1), g_value.next(), Value::kSize);
    });
    Row set = pair_row("5 open + set value of a random key" + at, "developer", 1e6 / set_rate,
                       1e6 / qset_rate, "OFF/DELETE upsert", "us", true);
    t.add(set);
    ok = open_rate > 0 && qopen_rate > 0 && set_rate > 0 && qset_rate > 0;
  }
  return ok;
}

}  // namespace krgbench
