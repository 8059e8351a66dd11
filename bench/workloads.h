// The six workloads; each adds its rows to the table.  A false result means
// an operation failed (the smoke run then fails).
#ifndef KRG_BENCH_WORKLOADS_H
#define KRG_BENCH_WORKLOADS_H

#include "bench.h"

namespace krgbench {

// Workload 6; workloads 1 to 3 time the device write again in turns with
// their own figures and state them against it.
struct DeviceLimit {
  double wt_usec = 0;        // one 4096-byte write-through write
  double buffered_usec = 0;  // the same without write-through (developer mode)
};

bool device_limit(const Options &o, Table &t, DeviceLimit *out);
bool single_writes(const Options &o, Table &t);      // workload 1
bool replicated_writes(const Options &o, Table &t);  // workload 2
bool batch_writes(const Options &o, Table &t);       // workload 3
bool reads(const Options &o, Table &t);              // workload 4
bool scale(const Options &o, Table &t);              // workload 5

}  // namespace krgbench

#endif  // KRG_BENCH_WORKLOADS_H
