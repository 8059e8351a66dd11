// The portable file library and the supervisor's resource services: what
// the backup and the dependency update rely on from them.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/node_root.h"

namespace {

class FileLibrary : public TempRootTest {
 protected:
  std::string path(const char *name) const { return root_ + "/" + name; }
};

TEST_F(FileLibrary, CreatesOnlyNewFilesOwnerReadWrite) {
  const std::string p = path("f");
  lfinam *name = lfimknam(nullptr, nullptr, p.c_str(), 1, 2);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(lfifex(nullptr, name), 2);
  const lficrtrec rec{57344, 6, "T", p.c_str(), 1, 2};
  ASSERT_EQ(lficrt(nullptr, name, &rec), 0);
  EXPECT_EQ(lfifex(nullptr, name), 0);
  EXPECT_EQ(lficrt(nullptr, name, &rec), LFI_ERROR);  // never over an existing file
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  lfifil *f = lfifini(nullptr, name, LFI_MODE_CREATE, 2, 65, 57344, 6, "T");
  ASSERT_EQ(lfiopn(nullptr, f), 0);
  ASSERT_EQ(lfiskbn(nullptr, f, 0, 10, 1), 0);
  EXPECT_EQ(lfiwr(nullptr, f, "abc", 3), 3);
  EXPECT_EQ(lfiflu(nullptr, f), 0);
  ASSERT_EQ(lfiskbn(nullptr, f, 0, 9, 1), 0);
  char buf[8] = {};
  EXPECT_EQ(lfird(nullptr, f, buf, sizeof buf), 4);  // short at the end
  EXPECT_EQ(std::string(buf, 4), std::string("\0abc", 4));
  EXPECT_EQ(lficls(nullptr, f), 0);
  u64 len = 0;
  EXPECT_EQ(lfilen(nullptr, name, &len), 0);
  EXPECT_EQ(len, 13u);
  EXPECT_EQ(lfidlb(nullptr, name), 0);
  EXPECT_EQ(lfifex(nullptr, name), 2);
  lfifrnam(nullptr, name);
}

TEST_F(FileLibrary, EachCallIsAFaultPointOnItsPath) {
  const std::string p = path("g"), other = path("h");
  std::ofstream(p) << "x";
  std::ofstream(other) << "y";
  lfinam *name = lfimknam(nullptr, nullptr, p.c_str(), 1, 2);
  lfinam *name2 = lfimknam(nullptr, nullptr, other.c_str(), 1, 2);
  krg_fault_add("lfidlb", 1, KRG_FAULT_FAIL, 0, p.c_str());
  EXPECT_EQ(lfidlb(nullptr, name2), 0);
  EXPECT_EQ(lfidlb(nullptr, name), LFI_ERROR);
  EXPECT_EQ(lfifex(nullptr, name), 0);
  krg_fault_add("lfiopn", 1, KRG_FAULT_FAIL, 0, nullptr);
  lfifil *f = lfifini(nullptr, name, LFI_MODE_OPEN, 2, 65, 57344, 6, "T");
  EXPECT_EQ(lfiopn(nullptr, f), LFI_ERROR);
  EXPECT_EQ(lficls(nullptr, f), 0);
  // A directory is no file of the library's.
  lfinam *dir = lfimknam(nullptr, nullptr, root_.c_str(), 1, 2);
  f = lfifini(nullptr, dir, LFI_MODE_OPEN, 2, 65, 57344, 6, "T");
  EXPECT_EQ(lfiopn(nullptr, f), LFI_ERROR);
  EXPECT_EQ(lfidlb(nullptr, dir), LFI_ERROR);
  lficls(nullptr, f);
  for (lfinam *n : {name, name2, dir}) lfifrnam(nullptr, n);
}

class Supervisor : public TempRootTest {
 protected:
  std::string record() const {
    std::ifstream f(root_ + "/supervisor/vex.qmsd");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

TEST_F(Supervisor, KeepsTheLastRegistrationOrReportsItsRefusal) {
  clsqms_api *api = nullptr;
  ASSERT_EQ(clsqms_init_qms(&api, 0, 0, 136), 0);
  clsqms_res *res = nullptr;
  clsqms_reslist *list = nullptr, *results = nullptr;
  ASSERT_EQ(clsqms_res_create(api, "vex.qmsd", &res), 0);
  ASSERT_EQ(clsqms_res_set_attr(res, "A", "1"), 0);
  ASSERT_EQ(clsqms_res_set_attr(res, "B", "2"), 0);
  ASSERT_EQ(clsqms_res_set_attr(res, "A", "3"), 0);
  ASSERT_EQ(clsqms_reslist_create(api, &list), 0);
  ASSERT_EQ(clsqms_reslist_append(list, res), 0);
  ASSERT_EQ(clsqms_reslist_create(api, &results), 0);
  ASSERT_EQ(clsqms_register_resource2(list, 16, nullptr, nullptr, results), 0);
  EXPECT_EQ(record(), "A=3\nB=2\nflags=16\n");
  clsqms_res *first = nullptr;
  EXPECT_NE(clsqms_reslist_first(results, &first), 0);  // nothing refused

  krg_fault_add("clsqms_register_resource2", 2, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_NE(clsqms_register_resource2(list, 81, nullptr, nullptr, results), 0);
  EXPECT_EQ(record(), "A=3\nB=2\nflags=16\n");
  ASSERT_EQ(clsqms_reslist_first(results, &first), 0);
  int status = 0;
  const char *message = nullptr;
  ASSERT_EQ(clsqms_res_get_op_status(first, &status, &message), 0);
  EXPECT_NE(status, 0);
  EXPECT_NE(message, nullptr);
  EXPECT_EQ(clsqms_reslist_destroy(results), 0);
  EXPECT_EQ(clsqms_reslist_destroy(list), 0);
  EXPECT_EQ(clsqms_term_qms(&api), 0);
  EXPECT_EQ(api, nullptr);
}

}  // namespace
