// The disk-group storage adapter against the instance: boot levels, the two-phase create as
// the instance sees it, sizing, transfer limits, the boot block rewrite, the candidate check,
// group names, and what a failure reports.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>

#include "dgm_fixture.h"

using dgtest::has;

namespace {

using Adapter = DgmTest;

std::vector<u8> page_of(u8 fill) { return std::vector<u8>(PROPR_PAGE_SIZE, fill); }

// Each level of the disk-group component reaches the library (two levels down, mapped as the
// library maps a caller's level): the test runs itself once per KRG_TRACE_LEVEL, each run
// printing what the context it made was given.
TEST(AdapterTrace, ComponentLevelReachesTheLibrary) {
  if (getenv("KRG_DGM_LEVEL_PROBE") != nullptr) {
    krghost::Caller caller;
    proprhandle h{};
    h.metactx = caller.mem;
    h.proprhandle_sctx = caller.sctx;
    ASSERT_EQ(proprdgmini(&h), 0u);
    kgectx *gp = static_cast<kgfoctx *>(h.proprhandle_dgmctx)->gp;
    printf("probe library=%u diag=%u\n", static_cast<kgfoctx *>(h.proprhandle_dgmctx)->level,
           dbgdLevel(static_cast<dbgc *>(kgediag(gp)), "KGF"));
    EXPECT_EQ(proprdgmterm(&h), 0u);
    return;
  }
  struct Case {
    int level;
    u32 library;
    u32 diag;  // the word applied: low 2, medium 3, high 5
  } cases[] = {{0, 2, 2}, {1, 2, 2}, {2, 3, 3}, {3, 3, 3}, {4, 0, 3}, {5, 4, 5}, {6, 0, 3}, {7, 0, 3}};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const Case &c : cases) {
    const krgtest::Output r = krgtest::run("KRG_DGM_LEVEL_PROBE=1 KRG_TRACE_LEVEL=" + std::to_string(c.level) + " " +
                                           self + " --gtest_filter=AdapterTrace.ComponentLevelReachesTheLibrary");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "probe library=" + std::to_string(c.library) + " diag=" + std::to_string(c.diag) + "\n"))
        << "KRG_TRACE_LEVEL=" << c.level << ": " << r.out;
  }
}

TEST_F(Adapter, BootLevels) {
  create();
  struct Case {
    u32 level;
    u32 want;        // proprdgmo's result
    bool writable;   // opened "w" (else "r": the instance refuses a write)
    u32 block;       // device block of logical offset 0
  } cases[] = {
      {0, 0, true, 25},          {1, 0, true, 25},           {4, 0, true, 25},
      {5, 0, true, 25},          {2, 0, false, 25},          {6, 0, false, 25},
      {8, 0, false, 0},          {0xFFFFFFFFu, 0, false, 25}, {3, PROPR_ERR_NULL_CTX, false, 0},
      {7, PROPR_ERR_NULL_CTX, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    const u64 opens = stat("open");
    ASSERT_EQ(open(c.level), c.want);
    if (c.want != 0) {
      EXPECT_EQ(file_, nullptr);
      EXPECT_EQ(stat("open"), opens) << "no library call";
      EXPECT_TRUE(has(traces(), "proprdgmo: Invalid bootlevel [" + std::to_string(c.level) + "]"));
      continue;
    }
    ctl("log");
    std::vector<u8> buf(PROPR_PAGE_SIZE);
    ASSERT_EQ(read(0, buf.data()), 0u);
    EXPECT_EQ(ctl("log"), "read " + std::to_string(c.block) + " 4096\n");
    EXPECT_EQ(hdl()->mode, c.writable ? u32(KGFO_MODE_RDWR) : u32(KGFO_MODE_READ));
    // Forced past the library's own check, a write shows what the instance was asked for.
    hdl()->mode = KGFO_MODE_RDWR;
    EXPECT_EQ(write(PROPR_PAGE_SIZE, buf.data()), c.writable ? 0u : u32(PROPR_ERR_STORAGE));
    close();
  }
}

TEST_F(Adapter, CreateAsTheInstanceSeesIt) {
  ctl("log");
  ASSERT_EQ(open(prkrg_install_level, PROPRDGM_FLAG_CREATE, 20000), 0u);
  EXPECT_EQ(stat("open"), 2u) << "the failed open and the open after the commit";
  EXPECT_EQ(stat("createfile"), 1u);
  EXPECT_EQ(stat("commitfile"), 1u);
  EXPECT_EQ(ctl("log"), "write 25 4096\n") << "the boot block zeroed before the commit";
  EXPECT_EQ(hdl()->size, 20000u + 1055u) << "page count + 1055 blocks";
  std::vector<u8> buf = page_of(0xEE);
  ASSERT_EQ(read(0, buf.data()), 0u);
  EXPECT_EQ(buf, page_of(0));
  u32 pages = 0;
  ASSERT_EQ(proprdgmfill(&h_, file_, "+DATA", &pages), 0u);
  EXPECT_EQ(pages, 20000u);
}

TEST_F(Adapter, EachCreateStepFailingLeavesNoHandle) {
  const char *steps[] = {"createfile", "write", "commitfile", "open 2"};
  for (const char *step : steps) {
    SCOPED_TRACE(step);
    const std::string s = step;
    const std::string name = s.substr(0, s.find(' '));
    const std::string count = s.find(' ') == std::string::npos ? "1" : s.substr(s.find(' ') + 1);
    ASSERT_EQ(ctl("fail " + name + " " + count + " 15001"), "ok\n");
    file_ = reinterpret_cast<void *>(1);  // the output is set to NULL
    EXPECT_EQ(open(prkrg_install_level, PROPRDGM_FLAG_CREATE), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(file_, nullptr);
    EXPECT_EQ(ctl("fail " + name + " 0 0"), "ok\n");
    // Nothing of the failed open is left on the context: it can be destroyed.
    EXPECT_EQ(ctx()->prebuilt != nullptr, true);
    if (name == "open") drop_file();  // the commit went through
  }
}

TEST_F(Adapter, ExistingStoreSurvivesAnOpenThatFailedForAnotherReason) {
  create();
  ASSERT_EQ(open(prkrg_install_level), 0u);
  const std::vector<u8> marker = page_of(0x5A);
  ASSERT_EQ(write(PROPR_PAGE_SIZE, marker.data()), 0u);
  close();
  ASSERT_EQ(ctl("fail open 1 60299"), "ok\n");
  EXPECT_EQ(open(prkrg_install_level, PROPRDGM_FLAG_CREATE), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(stat("commitfile"), 1u) << "the create of a committed file was refused";
  ASSERT_EQ(open(prkrg_install_level), 0u);
  std::vector<u8> back(PROPR_PAGE_SIZE);
  ASSERT_EQ(read(PROPR_PAGE_SIZE, back.data()), 0u);
  EXPECT_EQ(back, marker);
}

TEST_F(Adapter, Sizing) {
  struct Case {
    u32 blocks;
    u32 want;
    u32 pages;
  } cases[] = {{21055, 0, 20000}, {21054, PROPR_ERR_NO_SPACE, 0}, {1054, PROPR_ERR_NO_SPACE, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blocks);
    make_file(c.blocks, "");
    ASSERT_EQ(open(prkrg_reboot_level), 0u);
    u32 pages = 0;
    EXPECT_EQ(proprdgmfill(&h_, file_, "+DATA", &pages), c.want);
    if (c.want == 0) {
      EXPECT_EQ(pages, c.pages);
    }
    EXPECT_EQ(h_.totalsize, i64{c.blocks} * 4096);
    EXPECT_EQ(h_.proprhandle_os_min_block_size, 512u);
    close();
    drop_file();
  }
  EXPECT_TRUE(has(traces(), "proprdgmfill: Not enough space in the backing store"));
}

// Any block size will do in the read-only reboot level, the count coming from the byte size;
// elsewhere only 4096.
TEST_F(Adapter, SmallBlocksOnlyInTheRebootLevel) {
  create();
  for (const u32 level : {prkrg_reboot_level, prkrg_install_level}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(open(level), 0u);
    hdl()->blksz = 512;
    hdl()->size = 21055u * 8;
    u32 pages = 0;
    EXPECT_EQ(proprdgmfill(&h_, file_, "+DATA", &pages), level == prkrg_reboot_level ? 0u : u32(PROPR_ERR_STORAGE));
    if (level == prkrg_reboot_level) {
      EXPECT_EQ(pages, 20000u);
      EXPECT_EQ(h_.totalsize, i64{21055} * 4096);
    }
    hdl()->blksz = 4096;
    hdl()->size = 21055;
    close();
  }
}

TEST_F(Adapter, PageCountIsCappedAsForFiles) {
  create();
  ASSERT_EQ(open(prkrg_install_level), 0u);
  hdl()->size = 1ull << 24;  // as a 64 GiB file would report
  u32 pages = 0;
  ASSERT_EQ(proprdgmfill(&h_, file_, "+DATA", &pages), 0u);
  EXPECT_EQ(pages, u32(PROPR_MAX_LOC_PAGES));
  EXPECT_EQ(proprdgmfill(&h_, nullptr, "+DATA", &pages), u32(PROPR_ERR_NULL_ARG));
}

TEST_F(Adapter, TransferLimits) {
  create();
  ASSERT_EQ(open(prkrg_install_level), 0u);
  std::vector<u8> buf(257 * PROPR_PAGE_SIZE);
  struct Case {
    u32 len, off, want;
  } cases[] = {
      {257 * PROPR_PAGE_SIZE, 0, PROPR_ERR_BAD_ARG},
      {4097, 0, PROPR_ERR_BAD_ARG},
      {0, 0, PROPR_SUCCESS},
      // The device offset (logical + 102400) would pass 2^32.
      {PROPR_PAGE_SIZE, 0xFFFFF000u, PROPR_ERR_STORAGE},
      {PROPR_PAGE_SIZE, u32(0x100000000ull - PROPR_PREFIX_BYTES), PROPR_ERR_STORAGE},
  };
  const u32 live = lmm_live_blocks(caller_.mem);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    const u64 reads = stat("read"), writes = stat("write");
    EXPECT_EQ(read(c.off, buf.data(), c.len), c.want);
    EXPECT_EQ(write(c.off, buf.data(), c.len), c.want);
    EXPECT_EQ(stat("read"), reads) << "no library call";
    EXPECT_EQ(stat("write"), writes);
  }
  EXPECT_EQ(lmm_live_blocks(caller_.mem), live) << "every request record freed";
  EXPECT_TRUE(has(traces(), "proprdgmr: Blocks [257] needs to be less than [256]"));
  EXPECT_EQ(read(0, buf.data(), 0), 0u);
  EXPECT_EQ(proprdgmr(&h_, buf.data(), 4096, 0, nullptr, "+DATA"), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(proprdgmw(nullptr, buf.data(), 4096, 0, file_, "+DATA"), u32(PROPR_ERR_NULL_CTX));
}

TEST_F(Adapter, SyncRewritesTheBootBlock) {
  create();
  ASSERT_EQ(open(prkrg_install_level), 0u);
  const std::vector<u8> boot = page_of(0x42);
  ASSERT_EQ(write(0, boot.data()), 0u);
  ctl("log");
  ASSERT_EQ(proprdgmsync(&h_, file_, "+DATA", 1), 0u);
  EXPECT_EQ(ctl("log"), "read 25 4096\nwrite 25 4096\n");
  std::vector<u8> back(PROPR_PAGE_SIZE);
  ASSERT_EQ(read(0, back.data()), 0u);
  EXPECT_EQ(back, boot) << "written back as read";
  // With 16 nothing is read: a zeroed page goes over it, also when reads fail.
  ASSERT_EQ(ctl("fail read 1 15002"), "ok\n");
  ctl("log");
  ASSERT_EQ(proprdgmsync(&h_, file_, "+DATA", PROPRDGM_SYNC_ZERO), 0u);
  EXPECT_EQ(ctl("log"), "write 25 4096\n");
  ASSERT_EQ(proprdgmsync(&h_, file_, "+DATA", 1), u32(PROPR_ERR_STORAGE)) << "the failing read's code";
  ASSERT_EQ(read(0, back.data()), 0u);
  EXPECT_EQ(back, page_of(0));
  EXPECT_EQ(proprdgmsync(&h_, nullptr, "+DATA", 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(proprdgmsync(nullptr, file_, "+DATA", 1), u32(PROPR_ERR_NULL_CTX));
}

TEST_F(Adapter, CandidateCheck) {
  // Without a location open there is no size to create with.
  EXPECT_EQ(proprdgmdvch(&h_, "+DATA", 8192, 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(stat("open"), 0u);
  h_.proprhandle_configured_device_count = 1;
  h_.proprhandle_native[0] = &h_;  // an open file location of 20000 pages
  h_.proprhandle_native_numpage[0] = 20000;
  ASSERT_EQ(proprdgmdvch(&h_, "+DATA", 8192, 1), 0u);
  h_.proprhandle_native[0] = nullptr;
  EXPECT_EQ(stat("createfile"), 1u);
  ASSERT_EQ(open(prkrg_install_level), 0u);
  std::vector<u8> page(PROPR_PAGE_SIZE), want(PROPR_PAGE_SIZE);
  for (u32 off : {0u, 8192u}) {
    ASSERT_EQ(read(off, page.data()), 0u);
    proprut_blank_page(want.data(), off);
    EXPECT_EQ(page, want) << off;
  }
  EXPECT_EQ(page[4], 27u) << "block number offset / 4096 + 25";
  close();
  // The page at the offset makes the room: past the file's last block it cannot be written.
  h_.proprhandle_native[0] = &h_;
  for (const u32 last : {21054u, 21055u}) {
    SCOPED_TRACE(last);
    EXPECT_EQ(proprdgmdvch(&h_, "+DATA", (last - 25) * PROPR_PAGE_SIZE, 1),
              last < 21055 ? 0u : u32(PROPR_ERR_NO_SPACE));
  }
  h_.proprhandle_native[0] = nullptr;
  EXPECT_TRUE(has(traces(), "proprdgmdvch: Cannot write at offset [86138880] for the new location [+DATA]"));
  // Without the write switch the file is only opened and closed.
  EXPECT_EQ(proprdgmdvch(&h_, "+DATA", 0, 0), 0u);
  EXPECT_EQ(proprdgmdvch(&h_, nullptr, 0, 0), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(proprdgmdvch(nullptr, "+DATA", 0, 0), u32(PROPR_ERR_STORAGE));
}

TEST_F(Adapter, GroupNamesOutsideTheToolsRuleAreRefused) {
  const std::string names[] = {"+",         "+DA-TA",      "+DATA/x", "+../DATA",
                               "+" + std::string(31, 'G'), "DATA",    "x+DATA"};
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(open(prkrg_install_level, PROPRDGM_FLAG_CREATE, 20000, n.c_str()), u32(PROPR_ERR_BAD_ARG));
    EXPECT_EQ(proprdgmdvch(&h_, n.c_str(), 0, 0), u32(PROPR_ERR_BAD_ARG));
  }
  EXPECT_EQ(stat("open"), 0u) << "no name reached the instance";
  EXPECT_EQ(stat("createfile"), 0u);
  // 30 characters of the allowed kinds pass.
  const std::string ok = "+" + std::string(28, 'G') + "_$";
  EXPECT_EQ(open(prkrg_install_level, 0, 20000, ok.c_str()), u32(PROPR_ERR_STORAGE)) << "not mounted";
  EXPECT_EQ(stat("open"), 1u);
}

TEST_F(Adapter, FailureReportsAlertsAndComponentError) {
  // No file and no create: the open's record goes out as the component error.
  EXPECT_EQ(open(prkrg_install_level), u32(PROPR_ERR_STORAGE));
  const std::string t = traces();
  EXPECT_TRUE(has(t, "proprdgmo: Error in open/create file in dg [DATA]"));
  EXPECT_TRUE(has(t, "SLOS : status 8 dep "));
  EXPECT_TRUE(has(t, "[kgfoOpenFile01] [kgfokge]"));
  EXPECT_EQ(global_error().u_error_comp_type, u32(U_COMP_DGM));
  EXPECT_EQ(global_error().u_error_comp_error, u32(KGFO_ERR_OTHER));
  EXPECT_TRUE(has(global_error().u_error_comp_text, "status 8")) << global_error().u_error_comp_text;
  EXPECT_EQ(alerts(), "") << "the group is mounted: no alert";
  // A dismounted group: the mount check says so and the alert goes out.
  ASSERT_EQ(ctl("dismount DATA"), "ok\n");
  EXPECT_EQ(open(prkrg_reboot_level), u32(PROPR_ERR_STORAGE));
  const std::string t2 = traces();
  EXPECT_TRUE(has(t2, "proprdgmo: kgfoCheckMount return [6]. Cannot proceed with dirty open."));
  EXPECT_TRUE(has(t2, "proprdgmo: kgfoCheckMount returned [6]"));
  EXPECT_TRUE(has(t2, "proprdgmo: The DGM disk group DATA is not found or not mounted"));
  EXPECT_TRUE(has(alerts(), "1013|"));
  // The caller's alert base counts.
  caller_.ctx.krgctx_alert_base = 2000;
  EXPECT_EQ(open(prkrg_install_level), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(alerts(), "2013|"));
}

TEST_F(Adapter, CacheInTheCachingModeOnly) {
  create();
  caller_.ctx.krgctx_developer = 1;
  setenv("KRG_DGM_CACHE_SIZE", "3", 1);
  ASSERT_EQ(open(prkrg_caching_level, PROPRDGM_FLAG_CACHE), 0u);
  ASSERT_NE(hdl()->fp.cache, nullptr);
  EXPECT_EQ(hdl()->fp.cache->nslots, 3u * 64);
  close();
  ASSERT_EQ(open(prkrg_install_level, PROPRDGM_FLAG_CACHE), 0u);
  EXPECT_EQ(hdl()->fp.cache, nullptr);
  close();
  // 100 is the largest size the switch gives; above it the default stays.
  for (const auto &[text, slots] : {std::pair<const char *, u32>{"100", 6400}, {"101", 5 * 64}}) {
    setenv("KRG_DGM_CACHE_SIZE", text, 1);
    ASSERT_EQ(open(prkrg_caching_level, PROPRDGM_FLAG_CACHE), 0u) << text;
    ASSERT_NE(hdl()->fp.cache, nullptr);
    EXPECT_EQ(hdl()->fp.cache->nslots, slots) << text;
    close();
  }
  // A cache that cannot be had leaves no open file; it is reported, and the open's failure too.
  krg_fault_add("kghalf", 0, KRG_FAULT_FAIL, 0, "kgfpCache");
  file_ = reinterpret_cast<void *>(1);
  traces();
  EXPECT_EQ(open(prkrg_caching_level, PROPRDGM_FLAG_CACHE), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(file_, nullptr);
  krg_fault_reset();
  unsetenv("KRG_DGM_CACHE_SIZE");
  const std::string t = traces();
  EXPECT_TRUE(has(t, "proprdgmo: kgfoControl returned error [8]"));
  EXPECT_TRUE(has(t, "proprdgmo: Error in open/create file in dg [DATA]"));
  size_t reports = 0;
  for (size_t at = t.find("SLOS : "); at != std::string::npos; at = t.find("SLOS : ", at + 1)) reports++;
  EXPECT_EQ(reports, 2u) << t;
  EXPECT_NE(ctx()->prebuilt, nullptr) << "the handle went back";
}

TEST_F(Adapter, ContextAndCloseChecks) {
  void *out = nullptr;
  EXPECT_EQ(proprdgmo(nullptr, "+DATA", 1, &out, 0), u32(PROPR_ERR_NULL_CTX));
  EXPECT_EQ(proprdgmo(&h_, nullptr, 1, &out, 0), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(proprdgmcl(&h_, nullptr), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(proprdgmini(&h_), 0u) << "once: a second call finds the context";
  create();
  ASSERT_EQ(open(prkrg_install_level), 0u);
  close();
  EXPECT_EQ(proprdgmterm(&h_), 0u);
  EXPECT_EQ(h_.proprhandle_dgmctx, nullptr);
  EXPECT_EQ(proprdgmo(&h_, "+DATA", 1, &out, 0), u32(PROPR_ERR_NULL_CTX));
  EXPECT_EQ(proprdgmterm(&h_), 0u) << "nothing to destroy";
}

}  // namespace
