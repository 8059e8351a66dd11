// The local copy of an unreachable group: the dump tool's argument vector, the copy in a
// private directory, its reads, and that nothing of it stays after a close or a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "dgm_fixture.h"
#include "dumptool/kfmu.h"

using dgtest::has;

namespace {

// The expected count is 8 fixed slots plus 2 for each discovery component: 2 components give 12,
// and 64 give 136. One more component, 65, must be refused. A comma and a single quote both
// separate components, so the second and third strings must yield the same vector.
TEST(LocalCopyArgs, VectorForTheDumpTool) {
  dgtest::Gctx g;
  auto comps = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::string("/d/") + std::to_string(i) + "*";
    return s;
  };
  struct Case {
    std::string ds;
    int argc;  // 0: refused
  } cases[] = {{"", 8}, {"/a/*,/b/*", 12}, {"/a/*'/b/*", 12}, {comps(64), 136}, {comps(65), 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ds.substr(0, 40));
    kgfolclArgs a;
    const int ok = kgfolcl_args(&a, g.gp, kgedefheap(g.gp), c.ds.c_str(), "DATA", "/t/tmp-DATA.krg");
    // Both sides become booleans, so a refusal passes only for the case marked 0 and the vector is
    // examined only when it was built.
    ASSERT_EQ(ok != 0, c.argc != 0);
    if (ok) {
      EXPECT_EQ(a.argc, c.argc);
      EXPECT_STREQ(a.argv[0], "kgfo");
      // Slot 1 carries the context pointer itself in a string slot, so it is compared as an
      // address and never as text.
      EXPECT_EQ(reinterpret_cast<kgectx *>(a.argv[1]), g.gp);
      const char *fixed[] = {"-extract", "DATA.255", "-output", "/t/tmp-DATA.krg", "-nodir", "-noreport"};
      for (int i = 0; i < 6; i++) EXPECT_STREQ(a.argv[2 + i], fixed[i]);
      if (c.argc == 12) {
        EXPECT_STREQ(a.argv[8], "-diskstring");
        EXPECT_STREQ(a.argv[9], "/a/*");
        EXPECT_STREQ(a.argv[10], "-diskstring");
        EXPECT_STREQ(a.argv[11], "/b/*");
      }
    }
    // Runs after the refused case too, because the heap check below the loop covers all cases
    // together.
    kgfolcl_args_free(&a);
  }
  EXPECT_EQ(kghlive(kgedefheap(g.gp)), 0u) << "the copy of the discovery string is freed";
}

class LocalCopy : public DgmTest {
 protected:
  void SetUp() override {
    DgmTest::SetUp();
    // The tool waits for heartbeats without -noheart; the tests skip the wait alone.
    krg_fault_add("sltrusleep", 0, KRG_FAULT_FAIL, 0, "heartbeat");
  }
  // A store file with a marker page at logical page 1, then the instance gone.
  void store_then_stop() {
    // The page is written through the running instance and the file closed before the stop, so the
    // marker is already on the disks when a later open has to fall back to the local copy.
    create();
    ASSERT_EQ(open(prkrg_install_level), 0u);
    ASSERT_EQ(write(PROPR_PAGE_SIZE, marker.data()), 0u);
    close();
    stop();
  }
  // Called after a close or a failed open, when both the private directory and the copy in it must
  // be gone.
  void expect_nothing_left() {
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
    EXPECT_NE(access("tmp-DATA.krg", F_OK), 0) << "nothing in the current directory";
  }
  // A default member initializer cannot use bare parentheses, and braces would be read as a
  // two-element list, so the vector is built by a full constructor call.
  std::vector<u8> marker = std::vector<u8>(PROPR_PAGE_SIZE, 0x6B);
};

TEST_F(LocalCopy, OpenReadAndClose) {
  store_then_stop();
  ASSERT_EQ(open(prkrg_reboot_level), 0u);
  EXPECT_TRUE(has(traces(), "proprdgmo: Successfully opened/created KRG file in DGM DG [DATA]"));
  // Without this check the reads below could pass through some other access mode and prove nothing
  // about the copy.
  ASSERT_EQ(hdl()->mode, u32(KGFO_MODE_LOCAL));
  EXPECT_STREQ(hdl()->lclname, "tmp-DATA.krg");
  const std::vector<std::string> left = tmp_entries();
  // One open leaves two entries, the directory and the copy inside it.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], left[0] + "tmp-DATA.krg") << "the base name in a directory of its own";
  struct stat st;
  ASSERT_EQ(::stat(hdl()->lcldir, &st), 0);
  // The mask drops the file type bits from st_mode; what remains must give access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<u8> back(PROPR_PAGE_SIZE);
  ASSERT_EQ(read(PROPR_PAGE_SIZE, back.data()), 0u);
  EXPECT_EQ(back, marker);
  u32 pages = 0;
  ASSERT_EQ(proprdgmfill(&h_, file_, "+DATA", &pages), 0u);
  EXPECT_EQ(pages, 20000u);
  EXPECT_EQ(write(PROPR_PAGE_SIZE, back.data()), u32(PROPR_ERR_STORAGE)) << "the copy is read-only";
  EXPECT_TRUE(has(traces(), "[kgfo] [kgfoIOro]"));
  close();
  expect_nothing_left();
}

// The heartbeat wait is traced once for the host, as it begins: no sleep of the open
// comes between the line and the wait's own.
TEST_F(LocalCopy, TheHeartbeatWaitIsTracedForTheHostAsItBegins) {
  store_then_stop();
  struct Heard {
    std::vector<std::string> lines;
    unsigned sleeps = 0;  // sltrusleep calls when the line came
  } heard;
  // The callback captures nothing, since it is passed together with a separate argument pointer;
  // its results travel through that pointer to heard.
  krg_trace_listen(
      1,
      [](void *arg, const char *component, int level, const char *text) {
        auto *h = static_cast<Heard *>(arg);
        if (std::string(component) != KFMU_TRACE_COMP) return;
        h->lines.push_back(std::to_string(level) + " " + text);
        // Saves the number of sleep calls made up to this line, to be compared with the total
        // after the open.
        h->sleeps = krg_fault_count("sltrusleep");
      },
      &heard);
  const u32 rc = open(prkrg_reboot_level);
  const unsigned sleeps = krg_fault_count("sltrusleep");
  // The listener is removed before the first assertion, because a failed ASSERT leaves the
  // function and heard lives on its stack.
  krg_trace_listen(0, nullptr, nullptr);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(heard.lines, std::vector<std::string>{
                             "1 waiting 6 s for the instance's heartbeat on 1 disk of group DATA"});
  // If 2 sleeps had been counted when the line came, the total must be 3: just the wait itself
  // follows the line.
  EXPECT_EQ(sleeps, heard.sleeps + 1) << "the wait came after the line";
  EXPECT_TRUE(has(traces(), "KFMU 1 waiting 6 s for the instance's heartbeat")) << "and it is logged";
  close();
}

TEST_F(LocalCopy, TwoOpensHaveCopiesOfTheirOwn) {
  store_then_stop();
  ASSERT_EQ(open(prkrg_reboot_level), 0u);
  void *first = file_;
  // The first handle is parked in a local so that the fixture's open and close work on the second
  // one; it is put back below for the read and its own close.
  file_ = nullptr;
  ASSERT_EQ(open(prkrg_reboot_level), 0u);
  // Two entries for each open, a directory and a copy.
  EXPECT_EQ(tmp_entries().size(), 4u);
  EXPECT_STRNE(static_cast<proprdgmfile *>(first)->hdl->lcldir, hdl()->lcldir);
  close();
  file_ = first;
  std::vector<u8> back(PROPR_PAGE_SIZE);
  ASSERT_EQ(read(PROPR_PAGE_SIZE, back.data()), 0u) << "the other open's copy is untouched";
  EXPECT_EQ(back, marker);
  close();
  expect_nothing_left();
}

// Each case breaks the open at a different call, and each must end in the same way: the storage
// error, a null file and no leftovers.
TEST_F(LocalCopy, FailuresLeaveNothing) {
  store_then_stop();
  const std::string disk = root_ + "/disks/DATA_0.img";
  struct Case {
    const char *call;
    const char *object;
    const char *trace;
    unsigned nth = 0;
  } cases[] = {
      {"kfklOpen", disk.c_str(), "[kgfolclcpi1] [kgfokge]: VDMP-00210: diskgroup DATA has no disks"},
      {"lfilini", nullptr, "[kgfo] [kgfolclopn1]"},
      // The tool opens its output first; the second open is the copy's.
      {"lfiopn", nullptr, "[kgfo] [kgfolclopn2]", 2},
      {"sltmpmkdir", nullptr, "[kgfo] [kgfolclpick1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    krg_fault_reset();
    // The reset also drops the fault set in SetUp, so the heartbeat wait has to be skipped again
    // for each case.
    krg_fault_add("sltrusleep", 0, KRG_FAULT_FAIL, 0, "heartbeat");
    krg_fault_add(c.call, c.nth, KRG_FAULT_FAIL, 0, c.object);
    traces();
    EXPECT_EQ(open(prkrg_reboot_level), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(file_, nullptr);
    const std::string t = traces();
    EXPECT_TRUE(has(t, c.trace)) << t.substr(t.find("SLOS"), 600);
    EXPECT_EQ(global_error().u_error_comp_error, u32(KGFO_ERR_OTHER));
    expect_nothing_left();
  }
}

// A live instance that cannot be reached still beats: the tool counts the
// heartbeat (its result 2) and the copy is deleted.
TEST_F(LocalCopy, HeartbeatOfALiveInstanceDeletesTheCopy) {
  create();
  krg_fault_reset();  // this one waits for the heartbeats
  // The instance keeps running and can no longer be reached, which sends the open to the local
  // copy while the heartbeat goes on.
  ASSERT_EQ(ctl("unpublish"), "ok\n");
  EXPECT_EQ(open(prkrg_reboot_level), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(traces(), "VDMP-00204: heartbeat detected on disk"));
  expect_nothing_left();
}

TEST_F(LocalCopy, SmallCopyIsRefusedBySize) {
  make_file(1280, "");  // 5 MB
  stop();
  // The open itself accepts the small file; it is the fill that compares sizes and refuses it.
  ASSERT_EQ(open(prkrg_reboot_level), 0u);
  EXPECT_EQ(kgfoGetSize(hdl(), nullptr), 1280u);
  u32 pages = 0;
  EXPECT_EQ(proprdgmfill(&h_, file_, "+DATA", &pages), u32(PROPR_ERR_NO_SPACE));
  close();
  expect_nothing_left();
}

TEST_F(LocalCopy, DiscoveryStringFromTheOfflineProfile) {
  store_then_stop();
  const std::string dir = root_ + "/cluster/";
  // Three states of the profile follow: only the offline one, which is enough to open; neither,
  // which fails; and a profile with no discovery string, which fails with another message.
  ASSERT_EQ(rename((dir + "profile").c_str(), (dir + "profile.offline").c_str()), 0);
  ASSERT_EQ(open(prkrg_reboot_level), 0u);
  EXPECT_TRUE(has(traces(), "in opening the QCFG profile. Try to get offline profile"));
  close();
  ASSERT_EQ(rename((dir + "profile.offline").c_str(), (dir + "profile.junk").c_str()), 0);
  EXPECT_EQ(open(prkrg_reboot_level), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(traces(), "proprdgmo: Error [-1] in opening the QCFG offline profile."));
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // the next open reads it.
  std::ofstream(dir + "profile") << "DGM-Profile Other=x\n";
  EXPECT_EQ(open(prkrg_reboot_level), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(traces(), "proprdgmo: Error [-1] retrieving discovery string"));
  expect_nothing_left();
}

}  // namespace
