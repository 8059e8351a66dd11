// The store lock holds: it is the node root directory's, so removing
// store.lock, which only names the holder, lets no second process in.
#include <unistd.h>

#include "krghost.h"
#include "tools/tools_fixture.h"

namespace {

class StoreLock : public krgtest::ToolsRoot {};

TEST_F(StoreLock, ASecondCommandWaitsWhenTheLockFileIsRemoved) {
  ASSERT_EQ(krgtool("format").status, 0);
  ASSERT_EQ(krgtool("set SYSTEM.a x").status, 0);
  {
    const krghost::RootLock held(0);
    ASSERT_TRUE(held.held());
    const std::string named = dir() + "/" + krghost::kLockFile;
    EXPECT_EQ(bytes_of(named), std::to_string(getpid()) + "\n");
    ASSERT_EQ(unlink(named.c_str()), 0);
    const krgtest::Output r = krgtool("set SYSTEM.a y");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "krgtool: waiting up to 5 s for another process, which has the store\n"
              "krgtool: store in use by another process\n");
  }
  EXPECT_EQ(krgtool("get SYSTEM.a").out, "x\n");
  EXPECT_EQ(krgtool("set SYSTEM.a y").status, 0);
}

}  // namespace
