// The trace lines written while a piece of test code runs.
#ifndef KRG_TESTS_TRACE_CAPTURE_H
#define KRG_TESTS_TRACE_CAPTURE_H

#include <functional>
#include <string>

#include "hooks.h"

namespace krgtest {

inline std::string traced(const std::function<void()> &op) {
  krg_trace_capture(1);
  krg_trace_take(nullptr, 0);
  op();
  std::string trace(1 << 16, '\0');
  trace.resize(krg_trace_take(trace.data(), trace.size()));
  krg_trace_capture(0);
  return trace;
}

}  // namespace krgtest

#endif
