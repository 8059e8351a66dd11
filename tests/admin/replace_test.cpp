// Online replacement, addition and deletion of a location in the caching
// mode, its dry run, and the comparison of device id sets.
#include <fstream>

#include "admin_fixture.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

class ReplaceTest : public ::testing::Test {
 protected:
  explicit ReplaceTest(u32 nloc = 3) : s(nloc, prkrg_caching_level) {}
  std::string file(const char *name) const {
    const std::string path = s.root + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::app);
    return path;
  }
  void reopen_plain() {
    ASSERT_EQ(s.terminate(), 0u);
    ASSERT_EQ(s.open(prkrg_install_level), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
  }
  u32 ids_now(u32 out[5]) {
    char err[64];
    u64 sz = sizeof err;
    return proprdev_get(nullptr, out, err, &sz, PROPR_KIND_KRG);
  }
  AdminStore s;
};

TEST_F(ReplaceTest, CheckComparesNamesAsTheReplacementDoes) {
  proprhandle *h = s.handle();
  const std::string kept = h->proprhandle_filename[2];
  std::snprintf(h->proprhandle_filename[2], 261, "%s", "+DATA/krg.dat");
  const struct {
    const char *name;
    u32 slot;
    std::string location;
    u32 rc;
  } cases[] = {
      {"another slot's name", 1, s.paths[0], PROPR_ERR_BAD_ARG},
      {"another slot's file spelled otherwise", 1, s.root + "/./loc0.krg", PROPR_ERR_BAD_ARG},
      {"a disk-group name in another case", 1, "+data/KRG.DAT", PROPR_ERR_BAD_ARG},
      {"a file name in another case", 1, s.root + "/LOC0.KRG", 0},
      {"the slot's own name", 1, s.paths[1], 0},
      {"slot 5", 5, file("n"), PROPR_ERR_STORAGE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prop_check_dev(s.ctx, c.slot, c.location.c_str()), c.rc);
  }
  EXPECT_EQ(prop_check_dev(s.ctx, 1, nullptr), u32(PROPR_ERR_BAD_ARG));
  std::snprintf(h->proprhandle_filename[2], 261, "%s", kept.c_str());
}

TEST(ReplaceOne, TheOnlyLocationCannotGo) {
  AdminStore s(1, prkrg_caching_level);
  const std::string n = s.root + "/n.krg";
  std::ofstream(n, std::ios::binary);
  EXPECT_EQ(prop_check_dev(s.ctx, 0, n.c_str()), u32(PROPR_ERR_STORAGE));
  const FileImage before(s.paths);
  EXPECT_EQ(prop_replace_dev(s.ctx, 0, n.c_str(), 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(prop_replace_dev(s.ctx, 0, "", 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_TRUE(FileImage(s.paths) == before);
}

// Refused before any page is written, with 8: never the storage error
// that would end the process.
TEST_F(ReplaceTest, RefusalsLeaveEveryLocationAsItWas) {
  const std::string n = file("n.krg");
  const std::string long_name = s.root + "/" + std::string(261, 'x');
  const std::string respelled = s.root + "/./loc1.krg";
  const FileImage before(s.paths);
  const struct {
    const char *name;
    u32 slot;
    const char *location;
  } cases[] = {
      {"another slot's live location", 1, s.paths[0].c_str()},
      {"the same spelled otherwise", 2, respelled.c_str()},
      {"slot 5", 5, n.c_str()},
      {"a name of 261 bytes and more", 1, long_name.c_str()},
      {"a gap before the slot", 4, n.c_str()},
      {"no name", 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prop_replace_dev(s.ctx, c.slot, c.location, 1), u32(PROPR_ERR_BAD_ARG));
  }
  EXPECT_TRUE(FileImage(s.paths) == before);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(krghost::location(i), s.paths[i]);
}

TEST_F(ReplaceTest, MasterRecordsBothIdSetsAndTheAlert) {
  u32 old_ids[5] = {}, new_ids[5] = {};
  ASSERT_EQ(ids_now(old_ids), 0u);
  const std::string t = s.tree(), n = file("n.krg");
  RegStore::alerts();
  ASSERT_EQ(prop_replace_dev(s.ctx, 1, n.c_str(), 1), 0u);
  EXPECT_TRUE(has(RegStore::alerts(), "1007|" + n + " "));
  ASSERT_EQ(ids_now(new_ids), 0u);
  for (u32 i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const Page b = s.page(i, 0);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY), 2u);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 8), old_ids[1]);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 16), new_ids[1]);
  }
  // The new location got the blank pages that prove its room.
  s.paths[1] = n;
  const Page blank = s.page(1, 0);
  EXPECT_EQ(blank[0], 1);
  EXPECT_EQ(blank[1], PROPR_HDR_SIZE_MAGIC);
  reopen_plain();
  EXPECT_EQ(s.tree(), t);
  propr_status st{};
  ASSERT_EQ(prop_get_status(s.ctx, &st, 0), 0u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(st.state[i], u32(PROPR_LOC_OPEN));
}

// A node that is not the master only checks the new location and takes the
// configuration; its reopen then waits for the history the master writes
// (here no master did: the reopen fails, called past the export so that the
// process goes on).
TEST_F(ReplaceTest, NonMasterWritesNothingToTheStore) {
  const std::string n = file("n.krg");
  const FileImage before(s.paths);
  EXPECT_EQ(dev_replace(s.ctx, 1, n.c_str(), 0), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(FileImage(s.paths) == before);
  EXPECT_EQ(std::ifstream(n, std::ios::ate | std::ios::binary).tellg(), 0);
  EXPECT_EQ(krghost::location(1), n);
}

TEST_F(ReplaceTest, DeletionRaisesItsAlertWithTheOldName) {
  RegStore::alerts();
  ASSERT_EQ(prop_replace_dev(s.ctx, 1, "", 1), 0u);
  EXPECT_TRUE(has(RegStore::alerts(), "1010|" + s.paths[1] + " "));
  EXPECT_EQ(krghost::location(0), s.paths[0]);
  EXPECT_EQ(krghost::location(1), s.paths[2]);
  EXPECT_EQ(krghost::location(2), "");
  EXPECT_EQ(s.handle()->proprhandle_configured_device_count, 2u);
}

class AddTest : public ReplaceTest {
 protected:
  AddTest() : ReplaceTest(2) {}
};

// The count grows before the boot block is written, so the write needs half
// of three: one location of two is not enough.
TEST_F(AddTest, AnAdditionCountsBeforeItsWrite) {
  const std::string n = file("n.krg");
  krg_fault_reset();
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  EXPECT_EQ(dev_replace(s.ctx, 2, n.c_str(), 1), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(s.handle()->proprhandle_configured_device_count, 3u);
}

TEST_F(AddTest, AnAdditionOnTheMaster) {
  const std::string n = file("n.krg");
  ASSERT_EQ(prop_replace_dev(s.ctx, 2, n.c_str(), 1), 0u);
  EXPECT_EQ(s.handle()->proprhandle_configured_device_count, 3u);
  const Page b = s.page(0, 0);
  EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY), 2u);
  EXPECT_EQ(RegStore::be32(b, PROPR_HIST_HIGH), 0u);        // before: no slot 2
  EXPECT_NE(RegStore::be32(b, PROPR_HIST_HIGH + 12), 0u);   // after: the new one
}

TEST(CompareDev, EqualDifferentAndMissingSets) {
  u32 a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 5}, c[5] = {1, 2, 3, 4, 6};
  char err[8];
  u32 sz = sizeof err;
  EXPECT_EQ(prop_compare_dev(a, b, err, &sz, 0), 0u);
  EXPECT_EQ(prop_compare_dev(a, c, err, &sz, 0), u32(PROPR_ERR_DEVICE_MISMATCH));
  EXPECT_EQ(proprdev_compare(nullptr, b, err, &sz, 0), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(proprdev_compare(a, nullptr, err, &sz, 0), u32(PROPR_ERR_NULL_ARG));
}

}  // namespace
}  // namespace krgtest
