// The product as a host sees it: the shared library exports exactly the 39
// functions, and krgtool formats and drives a store from the command line.
#include <stdlib.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "fixture.h"

namespace krgtest {
namespace {

std::string bindir() {
  const char *dir = getenv("KRG_TEST_BINDIR");
  return dir ? dir : ".";
}

struct Output {
  int status;
  std::string out;
};

Output run(const std::string &cmd) {
  Output r{-1, ""};
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(SharedLibrary, ExportsExactlyThePropFunctions) {
  const std::set<std::string> expected = {"prop_setup",
                                          "prop_init",
                                          "prop_dump_ctx",
                                          "prop_open",
                                          "prop_create_key",
                                          "prop_delete_key",
                                          "prop_move_key",
                                          "prop_delete_value",
                                          "prop_enum_subkey",
                                          "prop_set_value",
                                          "prop_get_value",
                                          "prop_create_n_set_key",
                                          "prop_get_security",
                                          "prop_set_security",
                                          "prop_close",
                                          "prop_batch_execute",
                                          "prop_terminate",
                                          "prop_init_reboot",
                                          "prop_reinit",
                                          "prop_get_id",
                                          "prop_recover",
                                          "prop_recover_numpage",
                                          "prop_check_perm_recurse",
                                          "prop_get_status",
                                          "prop_bkup",
                                          "prop_recover_media",
                                          "prop_get_conf",
                                          "prop_check_storage",
                                          "prop_overwrite_conf",
                                          "prop_repair_conf",
                                          "prop_get_dev",
                                          "prop_compare_dev",
                                          "prop_replace_dev",
                                          "prop_check_dev",
                                          "prop_get_block",
                                          "prop_interpret_block",
                                          "prop_set_block",
                                          "prop_get_state",
                                          "prop_set_state"};
  ASSERT_EQ(expected.size(), 39u);
  const Output nm = run("nm -D --defined-only " + bindir() + "/libkrgstore.so");
  ASSERT_EQ(nm.status, 0) << "nm could not read the library";
  std::set<std::string> defined;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    EXPECT_EQ(type, "T") << name;
    defined.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(defined, expected);
}

TEST(HostTool, FormatsAndDrivesAStore) {
  RegStore store(0);
  const std::string tool = bindir() + "/krgtool --root '" + store.root + "' ";
  ASSERT_EQ(run(tool + "format --locations 2").status, 0);
  const Output sys = run(tool + "get SYSTEM");
  EXPECT_EQ(sys.status, 0);
  EXPECT_EQ(sys.out, "\n");
  EXPECT_EQ(run(tool + "set SYSTEM.a.b hello").status, 0);
  EXPECT_EQ(run(tool + "set SYSTEM.a.n 42 --type ub4").status, 0);
  EXPECT_EQ(run(tool + "get SYSTEM.a.b").out, "hello\n");
  EXPECT_EQ(run(tool + "get SYSTEM.a.n").out, "42\n");
  EXPECT_EQ(run(tool + "ls SYSTEM.a").out, "b\nn\n");
  EXPECT_EQ(run(tool + "mv SYSTEM.a QMS moved").status, 0);
  EXPECT_EQ(run(tool + "ls QMS.moved").out, "b\nn\n");
  EXPECT_EQ(run(tool + "rm QMS.moved").status, 1);  // not empty
  EXPECT_EQ(run(tool + "rm -r QMS.moved").status, 0);
  const Output gone = run(tool + "get QMS.moved");
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(run(tool + "recover").status, 0);
  EXPECT_NE(run(tool + "dump").out.find("proprdc: backend_ctx->prop_ctx_tag=PROPCTXT"),
            std::string::npos);
}

TEST(HostTool, ReportsFailuresByCodeAndName) {
  RegStore store(0);
  FILE *p = popen(
      ("KRG_NODE_ROOT='" + store.root + "' " + bindir() + "/krgtool get SYSTEM 2>&1 >/dev/null")
          .c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  (void)!fread(buf, 1, sizeof buf - 1, p);
  const int st = pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(std::string(buf).find("prop_init failed: "), std::string::npos) << buf;
}

TEST(HostTool, DemoShowsTheKeyLifeCycle) {
  const Output demo = run(bindir() + "/krgtool demo");
  EXPECT_EQ(demo.status, 0);
  EXPECT_NE(demo.out.find("read back SYSTEM.demo.alpha = \"hello from the demo\""),
            std::string::npos);
  EXPECT_NE(demo.out.find("after reopen DATABASE.demo holds: alpha\n"), std::string::npos);
}

}  // namespace
}  // namespace krgtest
