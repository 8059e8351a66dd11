// This store's side of the benchmark: a host that builds the contexts the
// registry server would own, configures file locations and drives the
// exports; and the page-write breakdown read from the store's trace.
#ifndef KRG_BENCH_KRG_SIDE_H
#define KRG_BENCH_KRG_SIDE_H

#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "krghost.h"

namespace krgbench {

struct KrgConfig {
  unsigned nloc = 1;
  bool developer = false;            // no write-through
  bool caching = false;              // boot mode 1: the I/O threads write the later locations
  unsigned long long loc_bytes = 0;  // 0: the smallest file a location is measured at
};

class KrgStore {
 public:
  // Location files `<dir>/<name>-locN.krg`; the stand-ins' node root (their
  // registry and trace) is `<dir>/<name>-node`.
  KrgStore(const std::string &dir, const std::string &name, KrgConfig cfg);
  ~KrgStore();
  KrgStore(const KrgStore &) = delete;
  KrgStore &operator=(const KrgStore &) = delete;

  bool format();  // prop_setup, then opened as configured
  bool open();    // prop_init in the configured mode
  void close();
  // Takes effect at the next open.
  void set_mode(bool developer, bool caching);

  prop_key *open_key(const std::string &name);
  void close_key(prop_key *key);
  // Creates `parent`.`sub` (sub may hold dots for missing keys between).
  bool create(prop_key *parent, const std::string &sub);
  bool set_value(prop_key *key, const void *data, unsigned size);
  // Subkey count of `key`; the name list goes back to the caller's allocator.
  bool enum_subkeys(prop_key *key, unsigned *count);

  // Runs `op` `n` times with the trace captured and sorts its page writes by
  // their store offsets.
  WriteBreakdown breakdown(unsigned n, const std::function<bool()> &op);
  // Slows every write to each location file by `usec` (0: removes it).
  void delay_writes(unsigned usec);

  prop_ctx *ctx() const { return server_.ctx; }

 private:
  void use_root();
  KrgConfig cfg_;
  std::string root_;
  std::vector<std::string> paths_;
  krghost::Server server_;
};

}  // namespace krgbench

#endif  // KRG_BENCH_KRG_SIDE_H
