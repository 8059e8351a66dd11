// The copy onto a stale location made by the replay of a failed operation:
// it must bring over every page the rolled-back store uses, whatever the
// failed operation had changed in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "atomic_ops.h"

namespace krgtest {
namespace {

std::vector<u8> raw_read(const std::string &path, u32 store_page) {
  std::vector<u8> p(PROPR_PAGE_SIZE);
  int fd = ::open(path.c_str(), O_RDONLY);
  (void)!pread(fd, p.data(), p.size(), off_t(PROPR_PREFIX_BYTES) + off_t(store_page) * 4096);
  ::close(fd);
  return p;
}
void raw_write(const std::string &path, u32 store_page, const std::vector<u8> &p) {
  int fd = ::open(path.c_str(), O_RDWR);
  (void)!pwrite(fd, p.data(), p.size(), off_t(PROPR_PREFIX_BYTES) + off_t(store_page) * 4096);
  ::close(fd);
}

// Three locations; the third missed the commit that wrote page 40000 (the
// highest page in use): it lacks the page and its boot block records an
// older commit, so the open marks it stale.
class StaleThird : public ::testing::Test {
 protected:
  void SetUp() override {
    s.format(start_tree());
    for (u32 slot = 0; slot < 2; ++slot) {
      std::vector<u8> boot = raw_read(s.names[slot], 0);
      proprutputbe32(1, &boot[PROPR_BB_LSN]);
      proprut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
      raw_write(s.names[slot], 0, boot);
    }
    const std::vector<u8> boot = raw_read(s.names[2], 0);
    u32 rtnst = 0;
    proprutgetbe32(&boot[PROPR_BB_RTNST], &rtnst);
    raw_write(s.names[2], rtnst / PROPR_PAGE_SIZE + 40000, std::vector<u8>(PROPR_PAGE_SIZE));
    ASSERT_EQ(s.open(), 0u);
    ASSERT_EQ(proprio_getstate(s.h, 2), static_cast<u32>(PROPR_LOC_STALE));
  }

  NodeRoot root;
  TestStore s{3};
};

TEST_F(StaleThird, CopyAfterFailedReleaseCarriesThePagesInUse) {
  const StoreState before = [&] {
    StoreState st;
    EXPECT_EQ(check_location(s.h, 0, test_children, &st), "");
    return st;
  }();
  // The operation releases page 40000 at once and then fails.
  ASSERT_EQ(proprutbeginlog(s.h, PROPR_OP_DELETE_KEY), 0u);
  ASSERT_EQ(change_node(s.h, 0,
                        [](TestNode &n) {
                          n.children.erase(std::find(n.children.begin(), n.children.end(), 40000u));
                        }),
            0u);
  ASSERT_EQ(proprutcfp(s.h, 40000, 0), 0u);
  ASSERT_EQ(proprrecover(&s.ctx, PROPR_FLAG_LOCK_HELD), 0u);

  EXPECT_TRUE(checked_state(s) == before);
}

}  // namespace
}  // namespace krgtest
