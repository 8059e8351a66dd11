// The caller's registry context and error table in memory that a child
// process shares with the test: what the child marks before it dies can be
// read once it has ended.
#ifndef TESTS_REGISTRY_SHARED_CALLER_H
#define TESTS_REGISTRY_SHARED_CALLER_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <new>

#include "support/registry_fixture.h"

namespace krgtest {

struct SharedCaller {
  krgctx kctx;
  u_errtab tab;
};

// Formats `store` and leaves it closed, then copies its caller's context and
// error table into fresh shared memory, the context recording into the copied
// table.  The caller checks HasFatalFailure() after and unmaps *out at the end.
inline void share_formatted_caller(RegStore &store, SharedCaller **out) {
  ASSERT_EQ(store.setup(), 0u);
  ASSERT_EQ(store.terminate(), 0u);
  void *mem = mmap(nullptr, sizeof(SharedCaller), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  *out = new (mem) SharedCaller{store.caller.ctx, store.caller.tab};
  (*out)->kctx.krgctx_errtab = &(*out)->tab;
}

// Waits for the child and checks that it ended the process (exit code 1)
// after marking the shared context invalid.  The caller checks
// HasFatalFailure() after.
inline void expect_ended_invalid(pid_t pid, const SharedCaller &shared) {
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(shared.kctx.krgctx_state, 11u);
}

}  // namespace krgtest

#endif  // TESTS_REGISTRY_SHARED_CALLER_H
