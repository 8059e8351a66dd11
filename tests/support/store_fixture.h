// Test fixture: a caller's registry context with a working error table,
// memory context and thread services, as the registry server builds it, and
// a record of its own for a thread.
#ifndef TESTS_STORE_FIXTURE_UTIL_H
#define TESTS_STORE_FIXTURE_UTIL_H

#include "krghost.h"
#include "store/store.h"

namespace krgtest {

using krghost::make_sec;
using CallerCtx = krghost::Caller;

// Gives thread `tid` a record of its own in the caller's error table, filed
// under the text of its id; true on success.
inline bool add_thread(CallerCtx &c, u64 tid) {
  char key[257] = {};
  const sltstid id{tid};
  sltstprint(c.sctx, &id, key, sizeof key);
  return u_insert_error(&c.ctx, key) == 0;
}

}  // namespace krgtest

#endif  // TESTS_STORE_FIXTURE_UTIL_H
