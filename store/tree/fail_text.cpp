// Failure traces in each engine's wording: some texts carry the failing
// call's code, others only where it failed.
#include "store/tree/tree.h"

void proprut_trace_fail(u64 comp, const propr_fail_text &text, u32 code, u32 offset, u32 index) {
  if (text.text == nullptr) return;
  // A text that does not take the code takes the other arguments in its place;
  // printf leaves an unused trailing argument alone.
  if (text.with_code)
    u_trace(comp, 0, text.text, code, offset, index);
  else
    u_trace(comp, 0, text.text, offset, index);
}
