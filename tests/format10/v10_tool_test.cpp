// krg10tool as a user runs it: format, status, alloc, free, a failing
// mirror, the resynchronisation and a damaged mirror.
#include <fstream>
#include <sstream>

#include "support/node_root.h"
#include "support/run_cmd.h"

namespace {

// Runs the krg10tool binary as a child process against a store under a temporary root, and judges
// it by exit status, output, error text and trace file. Since each command is a new process, one
// step reaches the next through what the earlier command left on disk. The steps of a test
// therefore build on one another and cannot be reordered, while a fault or switch given as an
// environment prefix ends with its own command.
class Krg10Tool : public TempRootTest {
 protected:
  // The pieces are joined into one shell command line, with env as an assignment before the
  // program's name. Arguments are not quoted here, so a caller that means an empty one writes ''
  // itself.
  krgtest::Output tool(const std::string &args, const std::string &env = "") {
    return krgtest::run(env + " " + krgtest::bindir() + "/krg10tool --root " + root_ + " " + args);
  }
  std::string trace() const {
    std::ifstream in(root_ + "/trace/krg.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Krg10Tool, MirroredLifeCycle) {
  ASSERT_EQ(tool("format --mirror --id 7").status, 0);
  const std::string p0 = root_ + "/v10-0.krg", p1 = root_ + "/v10-1.krg";
  // The numbers fit the rule the storage tests check, numpage = pages of the location - 2 *
  // bitmaps: 65536 - 2 * 3 = 65530.
  const std::string sizes = "id 7 numpage 65530 bitmaps 3 rtnst 131072\n";
  EXPECT_EQ(tool("status").out,
            "slot 0 " + p0 + " open 1/2\nslot 1 " + p1 + " open 1/2\n" + sizes);
  EXPECT_EQ(tool("alloc").out, "1\n");
  EXPECT_EQ(tool("free 1").status, 0);
  // A page the bitmap holds free is not freed again.
  const auto free_again = tool("free 1");
  EXPECT_EQ(free_again.status, 1);
  EXPECT_EQ(free_again.err, "krg10tool: page 1 is free\n");
  EXPECT_EQ(tool("alloc").out, "1\n");
  // Each write to the mirror fails in this run, yet alloc succeeds on the primary. It gives page 2
  // because page 1 was taken again just before.
  const auto failing = tool("alloc", "KRG_FAULTS='WriteFile:" + p1 + "@*=fail'");
  EXPECT_EQ(failing.status, 0) << failing.err;
  EXPECT_EQ(failing.out, "2\n");
  EXPECT_NE(trace().find("ALERT 1006 " + p1), std::string::npos);
  // The fault is gone, so this state comes from disk: the primary now holds both votes, while the
  // mirror still shows the 1/2 it had before its writes failed.
  EXPECT_EQ(tool("status").out,
            "slot 0 " + p0 + " open 2/2\nslot 1 " + p1 + " stale 1/2\n" + sizes);
  EXPECT_EQ(tool("sync").out, "slot 0 " + p0 + " open 1/2\nslot 1 " + p1 + " open 1/2\n" + sizes);
  // 245760 bytes are the 102400 bytes before the store, 131072 up to rtnst and 3 * 4096 for pages
  // 0 to 2, the last page allocated.
  EXPECT_EQ(krgtest::run("cmp -n 245760 " + p0 + " " + p1).status, 0);
  // Block 25 starts at 25 * 4096 = 102400, where the store's own offset 0 lies, so its first page
  // is zeroed; notrunc keeps the rest of the file. The open is then refused although the primary
  // was not touched.
  krgtest::run("dd if=/dev/zero of=" + p1 + " bs=4096 seek=25 count=1 conv=notrunc");
  const auto refused = tool("status");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "krg10tool: propr10_open failed: 26 (PROPR_ERR_STORAGE)\n");
  EXPECT_NE(trace().find("ALERT 1011"), std::string::npos);
  ASSERT_EQ(tool("format --force").status, 0);
  const std::string out = tool("status").out;
  EXPECT_EQ(out.substr(0, out.find("id ")),
            "slot 0 " + p0 + " open 2/2\nslot 1 - unset 0/0\n");
}

TEST_F(Krg10Tool, KeysSecurityAndReplacement) {
  ASSERT_EQ(tool("format --mirror --id 7").status, 0);
  const std::string p0 = root_ + "/v10-0.krg", fresh = root_ + "/new.krg";
  EXPECT_EQ(tool("mkkey DATABASE").status, 0);
  EXPECT_EQ(tool("mkkey DATABASE.b").status, 0);
  EXPECT_EQ(tool("mkkey DATABASE.a").status, 0);
  EXPECT_EQ(tool("mkkey DATABASE.a").err, "krg10tool: key DATABASE.a exists\n");
  EXPECT_EQ(tool("mkkey NONE.a").err, "krg10tool: no key NONE.a\n");
  EXPECT_EQ(tool("ls").out, "DATABASE\n");
  EXPECT_EQ(tool("ls DATABASE").out, "a\nb\n");
  EXPECT_EQ(tool("getsec DATABASE.a").out, "root root 63 3 3\n");
  EXPECT_EQ(tool("setsec DATABASE.a alice staff 63 3 0").status, 0);
  EXPECT_EQ(tool("getsec DATABASE.a").out, "alice staff 63 3 0\n");
  // With both switches set the command reports success but the new attributes are not kept, which
  // shows in the getsec that follows.
  const auto test_switch =
      tool("setsec DATABASE.a carol x 1 1 1", "KRG_DEVELOPER_ENV=TRUE KRG_RECOVER=TRUE");
  EXPECT_EQ(test_switch.status, 0) << test_switch.err;
  EXPECT_EQ(tool("getsec DATABASE.a").out, "alice staff 63 3 0\n");
  EXPECT_EQ(tool("recover").status, 0);
  EXPECT_EQ(tool("numpage").out, "65530\n");

  std::ofstream(fresh).flush();
  EXPECT_EQ(tool("check 1 " + fresh + " --master").status, 0);
  EXPECT_EQ(tool("replace 1 " + fresh + " --master").status, 0);
  EXPECT_NE(trace().find("ALERT 1007 " + fresh), std::string::npos);
  const std::string sizes = "id 7 numpage 65530 bitmaps 3 rtnst 131072\n";
  // The new mirror starts stale and without votes, so the primary carries 2/2 until sync brings
  // the mirror up and splits the votes again.
  EXPECT_EQ(tool("status").out,
            "slot 0 " + p0 + " open 2/2\nslot 1 " + fresh + " stale 0/0\n" + sizes);
  const std::string synced = "slot 0 " + p0 + " open 1/2\nslot 1 " + fresh + " open 1/2\n" + sizes;
  EXPECT_EQ(tool("sync").out, synced);
  EXPECT_EQ(tool("replace 1 " + p0 + " --master").err,
            "krg10tool: propr10dev_replace failed: 8 (PROPR_ERR_BAD_ARG)\n");
  EXPECT_EQ(tool("status").out, synced);
  EXPECT_EQ(tool("getsec DATABASE.a").out, "alice staff 63 3 0\n");
  EXPECT_EQ(tool("check 2 " + root_ + "/x.krg").err,
            "krg10tool: propr10dev_check failed: 26 (PROPR_ERR_STORAGE)\n");
  EXPECT_EQ(tool("replace 1 '' --master").status, 0);
  EXPECT_NE(trace().find("ALERT 1010 " + fresh), std::string::npos);
  EXPECT_EQ(tool("status").out, "slot 0 " + p0 + " open 2/2\nslot 1 - unset 0/0\n" + sizes);
  EXPECT_EQ(tool("getsec DATABASE.a").out, "alice staff 63 3 0\n");
}

// A key made while the primary failed lives on the mirror alone: the
// mirror cannot be replaced, not even by itself, until the primary holds
// the store again.
TEST_F(Krg10Tool, TheOnlyCurrentCopyIsNotReplaced) {
  const std::string p0 = root_ + "/v10-0.krg", p1 = root_ + "/v10-1.krg";
  ASSERT_EQ(tool("format --mirror --id 7").status, 0);
  ASSERT_EQ(tool("mkkey DATABASE").status, 0);
  ASSERT_EQ(
      tool("mkkey DATABASE.only_on_mirror", "KRG_FAULTS='WriteFile:" + p0 + "@*=fail'").status, 0);
  const auto refused = tool("replace 1 " + p1 + " --master");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "krg10tool: propr10dev_replace failed: 26 (PROPR_ERR_STORAGE)\n");
  EXPECT_EQ(tool("sync").status, 0);
  EXPECT_EQ(tool("ls DATABASE").out, "only_on_mirror\n");
}

// A non-master's replacement waits for the master to record the new set:
// check and replace refuse it alike, and the store still opens with its keys.
TEST_F(Krg10Tool, TheCheckAnswersAsTheReplacement) {
  const std::string p0 = root_ + "/v10-0.krg", fresh = root_ + "/new.krg";
  ASSERT_EQ(tool("format --mirror --id 7").status, 0);
  ASSERT_EQ(tool("mkkey DATABASE").status, 0);
  ASSERT_EQ(tool("mkkey DATABASE.a").status, 0);
  ASSERT_EQ(tool("replace 1 ''").status, 0);
  std::ofstream(fresh).flush();
  // Without --master the mirror is dropped but the primary's votes stay at 1/2; the same removal
  // with --master gives 2/2.
  const std::string alone =
      "slot 0 " + p0 + " open 1/2\nslot 1 - unset 0/0\nid 7 numpage 65530 bitmaps 3 rtnst 131072\n";
  EXPECT_EQ(tool("check 1 " + fresh).err,
            "krg10tool: propr10dev_check failed: 26 (PROPR_ERR_STORAGE)\n");
  EXPECT_EQ(tool("replace 1 " + fresh).err,
            "krg10tool: propr10dev_replace failed: 26 (PROPR_ERR_STORAGE)\n");
  EXPECT_EQ(tool("status").out, alone);
  EXPECT_EQ(tool("ls DATABASE").out, "a\n");
  EXPECT_EQ(tool("check 1 " + fresh + " --master").status, 0);
  EXPECT_EQ(tool("replace 1 " + fresh + " --master").status, 0);
  EXPECT_EQ(tool("check 1 " + fresh).status, 0);
  EXPECT_EQ(tool("replace 1 " + fresh).status, 0);
  EXPECT_EQ(tool("ls DATABASE").out, "a\n");
}

// No store is formatted here, so a command that got past its arguments would end like the last
// one, with status 1. Status 2 thus shows that the arguments were refused before the store was
// opened.
TEST_F(Krg10Tool, BadUsageExitsTwo) {
  EXPECT_EQ(tool("setsec DATABASE.a o g 1 1 256").status, 2);
  EXPECT_EQ(tool("setsec DATABASE.a o g 64 1 1").status, 2);  // levels go up to 63
  EXPECT_EQ(tool("replace 1 x --maser").status, 2);
  EXPECT_EQ(tool("ls a b").status, 2);
  EXPECT_EQ(tool("getsec a..b").status, 2);
  EXPECT_EQ(tool("free").status, 2);
  EXPECT_EQ(tool("free x").status, 2);
  EXPECT_EQ(tool("format --id 0").status, 2);
  EXPECT_EQ(tool("nothing").status, 2);
  EXPECT_EQ(tool("status").status, 1);  // no store configured
}

}  // namespace
