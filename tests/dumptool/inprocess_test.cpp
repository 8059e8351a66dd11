// The in-process shape as the local-copy open calls it: "kgfo", the caller's context,
// -extract, -output, -nodir, -noreport and one -diskstring per component (argc 8 + 2n).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dump_fixture.h"

namespace {

class InProcessTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    // The vector carries no -noheart: skip the wait alone.
    krg_fault_add("sltrusleep", 0, KRG_FAULT_FAIL, 0, "heartbeat");
    setenv("NLS_LANG", "AMERICAN", 1);
  }
  InProcess Extract(const std::vector<std::string> &components) {
    std::vector<std::string> args{"-extract", "DATA.255", "-output", Out(), "-nodir", "-noreport"};
    for (const std::string &c : components) {
      args.push_back("-diskstring");
      args.push_back(c);
    }
    EXPECT_EQ(args.size() + 2, 8 + 2 * components.size());
    return RunInProcess(args);
  }
  std::string Out() const { return root_ + "/tmp-DATA.krg"; }
};

TEST_F(InProcessTest, ExtractedWithoutErrors) {
  std::vector<u8> data = Data(2 * (1 << 20) + 77, 4);
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {File(255, data)});
  InProcess r = Extract({Img("DATA", 0), Img("DATA", 1)});
  EXPECT_EQ(r.rc, KFMU_OK);
  EXPECT_TRUE(r.stack.empty());
  EXPECT_TRUE(ReadAll(Out()) == data);
  EXPECT_STREQ(getenv("NLS_LANG"), "AMERICAN") << "the caller's environment is left alone";
}

TEST_F(InProcessTest, CountedErrorsGiveTwoAndStayOnTheCallersStack) {
  Make(Group("DATA", 2), {File(255, Data(3 << 20, 4))});
  ASSERT_EQ(unlink(Img("DATA", 1).c_str()), 0);
  InProcess r = Extract({});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  ASSERT_EQ(r.stack.size(), 1u);
  EXPECT_EQ(r.stack[0].first, 216u);
  EXPECT_EQ(r.stack[0].second, "VDMP-00216: 256 blocks of file DATA.255 were not found");
}

// The messages of one problem arrive in the order they arose, the disk's name on top: the
// caller reads its stack from the top.
TEST_F(InProcessTest, TheDisksNameIsOnTopOfTheStack) {
  std::vector<u8> data = Data(2 << 20, 5);
  Make(Group("DATA", 2, DGM_GRPTYP_NORMAL), {File(255, data)});
  krg_fault_add("kfklRead", 1, KRG_FAULT_FAIL, 0, Img("DATA", 1).c_str());  // its header
  InProcess r = Extract({});
  EXPECT_EQ(r.rc, KFMU_COUNTED);
  EXPECT_TRUE(ReadAll(Out()) == data) << "the other disk's copies";
  ASSERT_EQ(r.stack.size(), 3u);
  EXPECT_EQ(r.stack[0].first, 201u);
  EXPECT_EQ(r.stack[0].second.rfind("VDMP-00201: disk N0002 is '", 0), 0u) << r.stack[0].second;
  EXPECT_EQ(r.stack[1].second,
            "VDMP-00200: read of 32768 bytes failed on disk N0002 at byte offset 0");
  EXPECT_EQ(r.stack[2].first, 403u) << "the library's own reason came first";
}

TEST_F(InProcessTest, NothingExtractedIsMinusOne) {
  InProcess r = Extract({root_ + "/none/*.img"});
  EXPECT_EQ(r.rc, KFMU_FAILED);
  ASSERT_EQ(r.stack.size(), 1u) << "the group without disks is told once";
  EXPECT_EQ(r.stack[0].first, 210u);
}

TEST_F(InProcessTest, SignalledErrorIsMinusOneWithItsMessage) {
  std::vector<std::string> args{"-extract", "DATA.255", "-nodir", "-noreport"};
  InProcess r = RunInProcess(args);
  EXPECT_EQ(r.rc, KFMU_FAILED);
  ASSERT_EQ(r.stack.size(), 1u);
  EXPECT_EQ(r.stack[0].second, "VDMP-00105: option -extract conflicts with option -nodir");
}

TEST_F(InProcessTest, FileOverFourGigabytesIsRefused) {
  Make(Group("DATA"), {File(255, Data(8192, 4))});
  EditEntry(Img("DATA", 0), 255, [](u8 *e) { dgm_put32(e + DGM_FD_HIBYTES, 1); });
  InProcess r = Extract({});
  EXPECT_EQ(r.rc, KFMU_FAILED);
  ASSERT_FALSE(r.stack.empty());
  EXPECT_EQ(r.stack[0].first, 600u);
  EXPECT_NE(r.stack[0].second.find("File too large"), std::string::npos);
  EXPECT_EQ(access(Out().c_str(), F_OK), -1) << "nothing written";
}

TEST_F(InProcessTest, RunsLeaveNothingBehindAcrossCalls) {
  Make(Group("DATA"), {File(255, Data(100000, 4))});
  for (int i = 0; i < 3; i++) {
    InProcess r = Extract({});
    ASSERT_EQ(r.rc, KFMU_OK);
  }
  // RunInProcess checks after every call that no memory, library context, disk or file
  // of the run is left.
}

}  // namespace
