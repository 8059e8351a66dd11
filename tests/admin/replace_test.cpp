// Online replacement, addition and deletion of a location in the caching
// mode, its dry run, and the comparison of device id sets.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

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
      {"a file name in another case", 1, file("LOC0.KRG"), 0},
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
// that would end the process.  The dry run refuses each of them too.
TEST_F(ReplaceTest, RefusalsLeaveEveryLocationAsItWas) {
  const std::string n = file("n.krg");
  const std::string long_name = s.root + "/" + std::string(261, 'x');
  const std::string respelled = s.root + "/./loc1.krg";
  const std::string missing = s.root + "/nonexistent/dir/x";
  // A file holding another store: this store's boot block under another id.
  const std::string other = file("other.krg");
  Page boot = s.page(0, 0);
  RegStore::put_be32(boot, PROPR_BB_KRGID, RegStore::be32(boot, PROPR_BB_KRGID) ^ 1);
  RegStore::rechecksum(boot);
  {
    std::ofstream f(other, std::ios::binary);
    f.seekp(PROPR_PREFIX_BYTES);
    f.write(reinterpret_cast<const char *>(boot.data()), std::streamsize(boot.size()));
  }
  const FileImage before(s.paths), other_before({other, n});
  const struct {
    const char *name;
    u32 slot;
    const char *location;
    bool checked;  // the dry run refuses it with 8 as well
  } cases[] = {
      {"another slot's live location", 1, s.paths[0].c_str(), true},
      {"the same spelled otherwise", 2, respelled.c_str(), true},
      {"slot 5", 5, n.c_str(), false},
      {"a name of 261 bytes and more", 1, long_name.c_str(), true},
      {"a gap before the slot", 4, n.c_str(), true},
      {"no name", 1, nullptr, true},
      {"a file holding another store", 1, other.c_str(), true},
      {"no such file", 1, missing.c_str(), true},
      {"the deletion of an unset slot", 4, "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prop_replace_dev(s.ctx, c.slot, c.location, 1), u32(PROPR_ERR_BAD_ARG));
    if (c.checked) {
      EXPECT_EQ(prop_check_dev(s.ctx, c.slot, c.location), u32(PROPR_ERR_BAD_ARG));
    }
  }
  EXPECT_TRUE(FileImage(s.paths) == before);
  EXPECT_TRUE(FileImage({other, n}) == other_before);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(krghost::location(i), s.paths[i]);
  EXPECT_EQ(prop_check_dev(s.ctx, 1, n.c_str()), 0u);
  EXPECT_EQ(prop_check_dev(s.ctx, 2, ""), 0u);
}

TEST_F(ReplaceTest, MasterRecordsBothIdSetsAndTheAlert) {
  u32 old_ids[5] = {}, new_ids[5] = {};
  ASSERT_EQ(ids_now(old_ids), 0u);
  const std::string t = s.tree(), n = file("n.krg");
  const Page old_boot = s.page(1, 0);
  const u32 numpage = s.handle()->numpage;
  RegStore::alerts();
  ASSERT_EQ(prop_replace_dev(s.ctx, 1, n.c_str(), 1), 0u);
  // The store's page count, not the smallest location's.
  EXPECT_EQ(s.handle()->numpage, numpage);
  EXPECT_TRUE(has(RegStore::alerts(), "1007|" + n + " "));
  ASSERT_EQ(ids_now(new_ids), 0u);
  for (u32 i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const Page b = s.page(i, 0);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY), 2u);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 8), old_ids[1]);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 16), new_ids[1]);
  }
  // The location going away was out of service before the history went
  // down; the new one got the blank pages that prove its room.
  EXPECT_EQ(s.page(1, 0), old_boot);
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

// A node that is not the master writes nothing to the store and takes only
// a change the master has recorded there: before it, its configuration
// stays as it was and the store stays open; after it, the node follows.
TEST_F(ReplaceTest, NonMasterTakesOnlyWhatTheMasterRecorded) {
  const std::string n = file("n.krg");
  const FileImage before(s.paths);
  EXPECT_EQ(prop_replace_dev(s.ctx, 1, n.c_str(), 0), u32(PROPR_ERR_BAD_ARG));
  EXPECT_TRUE(FileImage(s.paths) == before);
  EXPECT_EQ(std::ifstream(n, std::ios::ate | std::ios::binary).tellg(), 0);
  EXPECT_EQ(krghost::location(1), s.paths[1]);
  const std::string t = s.tree();
  ASSERT_EQ(prop_replace_dev(s.ctx, 1, n.c_str(), 1), 0u);
  EXPECT_EQ(prop_replace_dev(s.ctx, 1, n.c_str(), 0), 0u);
  EXPECT_EQ(krghost::location(1), n);
  reopen_plain();
  EXPECT_EQ(s.tree(), t);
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
// of three: one location of two is not enough, and the addition goes no
// further (configuration, count and slot as they were).  So too when the
// history went down but the configuration cannot be written.
TEST_F(AddTest, AnAdditionCountsBeforeItsWrite) {
  const std::string n = file("n.krg");
  const struct {
    const char *call, *where, *trace;
    u32 want;
  } cases[] = {
      // First: it leaves every location in service.
      {"RegSetValueExA", nullptr, "dev_replace: could not change config", PROPR_ERR_BAD_ARG},
      {"WriteFile", s.paths[1].c_str(), "dev_replace:1:problem writing back the bootbuf",
       PROPR_ERR_STORAGE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    krg_fault_reset();
    krg_fault_add(c.call, 1, KRG_FAULT_FAIL, 0, c.where);
    RegStore::trace();
    EXPECT_EQ(dev_replace(s.ctx, 2, n.c_str(), 1), c.want);
    krg_fault_reset();
    EXPECT_TRUE(has(RegStore::trace(), c.trace));
    EXPECT_EQ(krghost::location(2), "");
    EXPECT_EQ(s.handle()->proprhandle_configured_device_count, 2u);
    EXPECT_EQ(s.handle()->proprhandle_native_state[2], u32(PROPR_LOC_UNSET));
  }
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

// Killed at any write of the change (every page write, crashed or torn, and
// every value of the configuration it sets or deletes), the store opens with
// the old or the new location set and its whole tree, every location of it
// in service after the recovery.
struct ReplaceShape {
  const char *name;
  u32 nloc, slot;
  bool deletion;
};

struct ReplaceCrashCase {
  ReplaceShape shape;
  const char *call;
  int action;
};

inline void PrintTo(const ReplaceCrashCase &c, std::ostream *os) {
  *os << c.shape.name << " " << c.call;
}

class ReplaceCrash : public ::testing::TestWithParam<ReplaceCrashCase> {};

// The list without the later of two equal neighbours.
std::vector<std::string> cut_shift(std::vector<std::string> set) {
  for (size_t i = 1; i < set.size(); ++i)
    if (!set[i].empty() && set[i] == set[i - 1]) {
      set.erase(set.begin() + i);
      set.push_back("");
      break;
    }
  return set;
}

TEST_P(ReplaceCrash, OpensWithTheOldOrTheNewSet) {
  const ReplaceCrashCase &c = GetParam();
  AdminStore s(c.shape.nloc, prkrg_caching_level);
  const std::string t = s.tree(), n = s.root + "/n.krg";
  ASSERT_EQ(s.terminate(), 0u);
  std::ofstream(n, std::ios::binary);
  std::vector<std::string> old_set, new_set;
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) old_set.push_back(krghost::location(i));
  new_set = old_set;
  if (c.shape.deletion) {
    new_set.erase(new_set.begin() + c.shape.slot);
    new_set.push_back("");
  } else {
    new_set[c.shape.slot] = n;
  }
  std::vector<std::string> files = s.paths;
  files.push_back(n);
  const FileImage snap(files);
  auto configured = [] {
    std::vector<std::string> set;
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i) set.push_back(krghost::location(i));
    return set;
  };
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(nth));
    ASSERT_LT(nth, 100u);
    snap.restore();
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
      old_set[i].empty() ? krghost::clear_location(i) : krghost::set_location(i, old_set[i]);
    const pid_t pid = fork();
    if (pid == 0) {
      if (s.open(prkrg_caching_level) != 0) _exit(3);
      krg_fault_reset();
      krg_fault_add(c.call, nth, c.action, 0, nullptr);
      _exit(prop_replace_dev(s.ctx, c.shape.slot, c.shape.deletion ? "" : n.c_str(), 1) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 99 || code == 98) << code;
    // A deletion shifts the later slots down one value at a time: cut
    // short, it names the location it reached twice, which the recovery
    // puts right.
    const std::vector<std::string> cut = configured();
    EXPECT_TRUE(cut == old_set || cut == new_set ||
                (c.shape.deletion && cut_shift(cut) == new_set));
    ASSERT_EQ(s.open(prkrg_install_level), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    const std::vector<std::string> set = configured();
    EXPECT_TRUE(set == old_set || set == new_set);
    EXPECT_EQ(s.tree(), t);
    propr_status st{};
    ASSERT_EQ(prop_get_status(s.ctx, &st, 0), 0u);
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
      EXPECT_EQ(st.state[i], set[i].empty() ? u32(PROPR_LOC_UNSET) : u32(PROPR_LOC_OPEN)) << i;
    ASSERT_EQ(s.terminate(), 0u);
    if (code == 0) {
      EXPECT_TRUE(set == new_set);
      // A deletion of one location of two sets one value only.
      const bool one_set =
          c.shape.deletion && c.shape.nloc == 2 && std::string(c.call) == "RegSetValueExA";
      EXPECT_GT(nth, one_set ? 1u : 2u) << "the change made no write";
      break;
    }
  }
}

std::vector<ReplaceCrashCase> replace_crash_cases() {
  const ReplaceShape shapes[] = {{"replace1of3", 3, 1, false}, {"replace1of2", 2, 1, false},
                                 {"add2to2", 2, 2, false},     {"delete2of3", 3, 2, true},
                                 {"delete1of3", 3, 1, true},   {"delete0of3", 3, 0, true},
                                 {"delete1of2", 2, 1, true},   {"delete0of2", 2, 0, true}};
  std::vector<ReplaceCrashCase> out;
  for (const ReplaceShape &sh : shapes) {
    out.push_back({sh, "WriteFile", KRG_FAULT_CRASH});
    out.push_back({sh, "WriteFile", KRG_FAULT_TORN});
    out.push_back({sh, "RegSetValueExA", KRG_FAULT_CRASH});
    out.push_back({sh, "RegDeleteValueA", KRG_FAULT_CRASH});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplaceCrash, ::testing::ValuesIn(replace_crash_cases()),
                         [](const auto &i) {
                           return std::string(i.param.shape.name) + "_" + i.param.call + "_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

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
