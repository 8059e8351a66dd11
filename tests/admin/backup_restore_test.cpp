// Backup of the store image and its restore: the backup file helpers, the
// image's extent and chunks, the refusals that must leave every location as
// it was, and what a restore puts on the locations.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "admin/bkup_file.h"
#include "support/crash_sweep.h"
#include "support/node_root.h"
#include "admin_fixture.h"

namespace krgtest {
namespace {

std::string slurp_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

off_t size_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class BackupTest : public ::testing::Test {
 protected:
  explicit BackupTest(u32 nloc = 3) : s(nloc) {}
  std::string file(const char *name) const { return s.root + "/" + name; }
  proprhandle *h() const { return s.handle(); }
  u32 rtnst_pages() const { return h()->proprhandle_rtnst / PROPR_PAGE_SIZE; }
  // Marks data page `page` in use in bitmap 0 as the store holds it in memory.
  void mark_in_use(u32 page) {
    ASSERT_EQ(proprut_read_fcl(h(), 0), 0u);
    const u32 j = page - 1;
    h()->proprhandle_fcl[0]->propr_fcl_page[j / 8] |= u8(1u << (j % 8));
  }
  AdminStore s;
};

TEST(BackupFile, HelpersAtMissingAndExistingPaths) {
  TempNodeRoot root("bkfile");
  lmmctx *mem = lmm_ctx_create();
  const std::string path = root.dir() + "/f", missing = root.dir() + "/none";
  spit(path, "keep");
  lfinam *name = reinterpret_cast<lfinam *>(1);
  lfifil *file = reinterpret_cast<lfifil *>(1);
  EXPECT_EQ(proulfio_create(mem, &name, &file, path.c_str()), u32(PROULFIO_EXISTS));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(slurp_file(path), "keep");
  EXPECT_EQ(proulfio_open_existing(mem, &name, &file, missing.c_str()), u32(PROULFIO_ABSENT));
  EXPECT_TRUE(name == nullptr && file == nullptr);
  EXPECT_EQ(proulfio_delete(mem, missing.c_str()), u32(PROULFIO_ABSENT));
  EXPECT_EQ(proulfio_close(mem, nullptr, nullptr), u32(PROULFIO_OK));

  ASSERT_EQ(proulfio_open_existing(mem, &name, &file, path.c_str()), u32(PROULFIO_OK));
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(proulfio_read(mem, file, 100, buf, sizeof buf), u32(PROULFIO_OK));  // past the end
  EXPECT_EQ(proulfio_write(mem, file, 0, "no", 2), u32(PROULFIO_FAILED));      // read-only
  u64 len = 0;
  EXPECT_EQ(proulfio_length(mem, name, &len), u32(PROULFIO_OK));
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(proulfio_close(mem, name, file), u32(PROULFIO_OK));

  // Made new, owner read-write only, written at any offset.
  const std::string made = root.dir() + "/made";
  ASSERT_EQ(proulfio_create(mem, &name, &file, made.c_str()), u32(PROULFIO_OK));
  EXPECT_EQ(proulfio_write(mem, file, 8192, "end", 3), u32(PROULFIO_OK));
  EXPECT_EQ(proulfio_close(mem, name, file), u32(PROULFIO_OK));
  EXPECT_EQ(size_of(made), 8195);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(proulfio_delete(mem, made.c_str()), u32(PROULFIO_OK));
  EXPECT_EQ(size_of(made), -1);
  EXPECT_EQ(lmm_live_blocks(mem), 0u);
  lmm_ctx_destroy(mem);
}

// The helpers of the family without a caller in the back end, on a caller's
// memory context and on the process's (NULL): each one's main path and its
// refusals, leaving no file open and no block behind.
TEST(BackupFile, FamilyNamesProbesAndOpensFiles) {
  TempNodeRoot root("bkfam");
  lmmctx *mem = lmm_ctx_create();
  const std::string dir = root.dir();
  spit(dir + "/f", "keep");
  const u32 open_before = lfi_open_files();
  for (void *ctx : {static_cast<void *>(mem), static_cast<void *>(nullptr)}) {
    SCOPED_TRACE(ctx == nullptr ? "process context" : "caller's context");
    lfinam *name = proulfio_mkname(ctx, dir.c_str(), "f");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(lfinamtext(ctx, name)), dir + "/f");
    EXPECT_EQ(proulfio_exists(ctx, name), u32(PROULFIO_OK));
    lfifil *f = proulfio_open(ctx, name);
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(proulfio_read(ctx, f, 1, buf, 3), u32(PROULFIO_OK));
    EXPECT_STREQ(buf, "eep");
    EXPECT_EQ(proulfio_write(ctx, f, 0, "no", 2), u32(PROULFIO_FAILED));  // opened to read
    EXPECT_EQ(proulfio_close(ctx, nullptr, f), u32(PROULFIO_OK));
    lfifil *local = nullptr;
    ASSERT_EQ(proulfion(ctx, &local, name), u32(PROULFIO_OK));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(proulfio_close(ctx, name, local), u32(PROULFIO_OK));

    lfinam *none = proulfio_mkname(ctx, dir.c_str(), "none");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(proulfio_exists(ctx, none), u32(PROULFIO_FAILED));
    EXPECT_EQ(proulfio_open(ctx, none), nullptr);
    local = reinterpret_cast<lfifil *>(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(proulfion(ctx, &local, none), u32(PROULFIO_FAILED));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n propfion: failed to open the file");
    EXPECT_EQ(local, nullptr);
    lfifno(ctx, none);
    EXPECT_EQ(proulfio_mkname(ctx, dir.c_str(), ""), nullptr);
    EXPECT_EQ(proulfio_mkname(ctx, std::string(LFI_NAME_MAX, 'd').c_str(), "f"), nullptr);
  }
  lfinam *name = proulfio_mkname(mem, dir.c_str(), "f");
  lfifil *local = reinterpret_cast<lfifil *>(1);
  krg_fault_reset();  // counted from here: the loop above made its own calls
  krg_fault_add("lfilini", 1, KRG_FAULT_FAIL, 0, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(proulfion(mem, &local, name), u32(PROULFIO_FAILED));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n proulfion: Failed to initialize the file object");
  EXPECT_EQ(local, nullptr);
  krg_fault_reset();
  lfifno(mem, name);
  EXPECT_EQ(lfi_open_files(), open_before);
  EXPECT_EQ(slurp_file(dir + "/f"), "keep");
  EXPECT_EQ(lmm_live_blocks(mem), 0u);
  lmm_ctx_destroy(mem);
}

TEST(BackupFile, FamilyTrimsReadsValuesRenamesCopiesAndDeletes) {
  TempNodeRoot root("bkfam2");
  lmmctx *mem = lmm_ctx_create();
  const std::string dir = root.dir(), a = dir + "/a", b = dir + "/b", c = dir + "/c";
  const u32 open_before = lfi_open_files();

  // Cut and extended; a missing file is not made.
  spit(a, "keep");
  lfinam *name = proulfio_mkname(mem, dir.c_str(), "a");
  EXPECT_EQ(proulfio_trim(mem, name, 2), u32(PROULFIO_OK));
  EXPECT_EQ(slurp_file(a), "ke");
  EXPECT_EQ(proulfio_trim(nullptr, name, 4096), u32(PROULFIO_OK));
  EXPECT_EQ(size_of(a), 4096);
  lfinam *none = proulfio_mkname(mem, dir.c_str(), "none");
  EXPECT_EQ(proulfio_trim(mem, none, 2), u32(PROULFIO_FAILED));
  EXPECT_EQ(size_of(dir + "/none"), -1);

  // The text behind the first "=" of the first line, of at most 80 bytes.
  struct {
    const char *content;
    u32 rc;
    std::string value;
  } values[] = {{"name=value=more\nnext=line\n", PROULFIO_OK, "value=more"},
                {"name=\n", PROULFIO_OK, ""},
                {"no equals here\nnext=line\n", PROULFIO_FAILED, ""},
                {"", PROULFIO_FAILED, ""}};
  for (const auto &v : values) {
    SCOPED_TRACE(v.content);
    spit(dir + "/v", v.content);
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(proulfio_read_value(mem, dir.c_str(), "v", nullptr, &text), v.rc);
    if (v.rc == PROULFIO_OK) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), v.value);
      u_freem(mem, text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
  spit(dir + "/v", "k=" + std::string(100, 'x') + "\n");
  char *text = nullptr;
  ASSERT_EQ(proulfio_read_value(nullptr, dir.c_str(), "v", nullptr, &text), u32(PROULFIO_OK));
  EXPECT_EQ(std::string(text), std::string(78, 'x'));
  u_freem(lpminit(0), text);
  EXPECT_EQ(proulfio_read_value(mem, dir.c_str(), "none", nullptr, &text), u32(PROULFIO_FAILED));
  EXPECT_EQ(text, nullptr);

  // Renamed over an existing file; a missing source changes nothing.
  spit(a, "first");
  spit(b, "old");
  EXPECT_EQ(proulfio_rename(mem, a.c_str(), b.c_str()), u32(PROULFIO_OK));
  EXPECT_EQ(size_of(a), -1);
  EXPECT_EQ(slurp_file(b), "first");
  EXPECT_EQ(proulfio_rename(mem, a.c_str(), b.c_str()), u32(PROULFIO_FAILED));
  EXPECT_EQ(slurp_file(b), "first");

  // Copied into a new owner-only file, never over an existing one.
  const std::string big(200000, 'z');
  spit(a, big);
  EXPECT_EQ(proulfio_copy(nullptr, a.c_str(), c.c_str()), u32(PROULFIO_OK));
  EXPECT_EQ(slurp_file(c), big);
  struct stat st {};
  ASSERT_EQ(::stat(c.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(proulfio_copy(mem, b.c_str(), c.c_str()), u32(PROULFIO_FAILED));
  EXPECT_EQ(slurp_file(c), big);
  EXPECT_EQ(proulfio_copy(mem, (dir + "/none").c_str(), (dir + "/d").c_str()),
            u32(PROULFIO_FAILED));
  EXPECT_EQ(size_of(dir + "/d"), -1);

  // Deleted and its name freed; a missing file fails.
  EXPECT_EQ(proulfio_close_delete(mem, name), u32(PROULFIO_OK));
  EXPECT_EQ(size_of(a), -1);
  EXPECT_EQ(proulfio_close_delete(mem, none), u32(PROULFIO_FAILED));
  EXPECT_EQ(lfi_open_files(), open_before);
  EXPECT_EQ(lmm_live_blocks(mem), 0u);
  lmm_ctx_destroy(mem);
}

// rtnst / 4096 + last + 1 pages, in chunks of 250 pages and one of the rest,
// each written once; the pages are the locations' without their prefix.
TEST_F(BackupTest, ImageRunsFromTheBootBlockToTheLastPageInUse) {
  u32 last = 0;
  ASSERT_EQ(proprut_last_used_page(h(), &last), 0u);
  for (const u32 pages : {0u, 1250u, 1251u}) {
    SCOPED_TRACE(pages);
    const u32 n = pages == 0 ? rtnst_pages() + last + 1 : pages;
    if (pages != 0) mark_in_use(n - rtnst_pages() - 1);
    const std::string bk = file(("bk" + std::to_string(pages)).c_str());
    krg_fault_reset();
    ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
    EXPECT_EQ(size_of(bk), off_t(n) * PROPR_PAGE_SIZE);
    EXPECT_EQ(krg_fault_count("lfiwr"), n / 250 + (n % 250 != 0));
    // Each chunk flushed as it is written (and once more at the close).
    EXPECT_EQ(krg_fault_count("lfiflu"), krg_fault_count("lfiwr") + 1);
    const std::string image = slurp_file(bk);
    const Page loc = s.read_at(1, PROPR_PREFIX_BYTES, n * PROPR_PAGE_SIZE);
    EXPECT_TRUE(image.size() == loc.size() && std::memcmp(image.data(), loc.data(), loc.size()) == 0);
  }
}

// The backup takes each page from a location whose copy is good (checksum,
// and a header naming its block and this store), whatever location its
// chunk came from, and takes no location out of service.  A page no
// location holds a good copy of is the salvage copy's: taken from the first
// location that returned it, and traced.
TEST_F(BackupTest, TakesAGoodCopyOfEveryPage) {
  s.set_text("SYSTEM.a.v", std::string(6000, 'v'));
  const u32 rtnst = rtnst_pages();
  const u32 key = rtnst + open_page(s, "SYSTEM.a"), node = rtnst + open_page(s, "SYSTEM.a.v");
  ASSERT_EQ(s.terminate(), 0u);
  const u32 value = rtnst + RegStore::be32(s.page(0, node), PROPR_TN_DIRECT);
  const Page good_value = s.page(2, value), good_key = s.page(0, key);
  auto damage = [&](u32 slot, u32 page, u32 at) {
    Page p = s.page(slot, page);
    p[at] ^= 0x40;
    s.put_page(slot, page, p);
  };
  damage(0, value, 700);
  damage(1, value, 900);
  s.put_page(1, key, good_value);  // a sound page of another place
  damage(2, key, 1200);
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  const std::string bk = file("bk");
  RegStore::trace();
  ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
  // Every page had a good copy, a never-written one included.
  EXPECT_FALSE(has(RegStore::trace(), "rbkp: no KRG location holds a good copy"));
  const std::string image = slurp_file(bk);
  EXPECT_EQ(std::memcmp(image.data() + size_t(value) * PROPR_PAGE_SIZE, good_value.data(), PROPR_PAGE_SIZE), 0);
  EXPECT_EQ(std::memcmp(image.data() + size_t(key) * PROPR_PAGE_SIZE, good_key.data(), PROPR_PAGE_SIZE), 0);
  propr_status st{};
  ASSERT_EQ(prop_get_status(s.ctx, &st, PROPR_FLAG_BYPASS), 0u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(st.state[i], u32(PROPR_LOC_OPEN)) << i;

  ASSERT_EQ(s.terminate(), 0u);
  damage(2, value, 1100);
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  RegStore::trace();
  ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
  const std::string trace = RegStore::trace();
  const std::string line = "rbkp: no KRG location holds a good copy of page " + std::to_string(value) +
                           "; the copy of KRG location ";
  ASSERT_TRUE(has(trace, line));
  const u32 from = u32(trace[trace.find(line) + line.size()] - '0');
  ASSERT_LT(from, 3u);
  const Page taken = s.page(from, value);
  EXPECT_EQ(std::memcmp(slurp_file(bk).data() + size_t(value) * PROPR_PAGE_SIZE, taken.data(), PROPR_PAGE_SIZE), 0);
}

TEST_F(BackupTest, NeverOntoTheStoresOwnLocation) {
  const FileImage before(s.paths);
  for (const std::string &path : {s.paths[0], s.root + "/./loc1.krg", s.root + "//loc2.krg"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(prop_bkup(s.ctx, path.c_str()), u32(PROPR_ERR_BAD_ARG));
  }
  EXPECT_TRUE(FileImage(s.paths) == before);
  EXPECT_EQ(s.terminate(), 0u);
  EXPECT_EQ(s.init(prkrg_install_level), 0u);

  // Nor onto the backup file a backup-mode store reads.
  const std::string bk = file("bk");
  ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
  ASSERT_EQ(s.terminate(), 0u);
  ASSERT_EQ(s.open(prkrg_backup_level, bk.c_str()), 0u);
  const std::string image = slurp_file(bk);
  EXPECT_EQ(prop_bkup(s.ctx, bk.c_str()), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(slurp_file(bk), image);
  // A backup of the backup reproduces its pages.
  const std::string again = file("again");
  EXPECT_EQ(prop_bkup(s.ctx, again.c_str()), 0u);
  EXPECT_EQ(slurp_file(again), image);
}

TEST_F(BackupTest, ReplacesAFileButNothingElse) {
  const std::string bk = file("bk"), dir = file("dir"), link = file("link"), target = file("t");
  spit(bk, "old");
  ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
  EXPECT_GT(size_of(bk), 4096);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  spit(target, "target");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string &p : {dir, link}) EXPECT_EQ(prop_bkup(s.ctx, p.c_str()), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(slurp_file(target), "target");
  struct stat st {};
  EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

TEST_F(BackupTest, AFileThatCannotBeWrittenIsNoBackup) {
  krg_fault_reset();
  krg_fault_add("lfiwr", 1, KRG_FAULT_FAIL, 0, nullptr);
  RegStore::trace();
  EXPECT_EQ(prop_bkup(s.ctx, file("bk").c_str()), u32(PROPR_ERR_GENERIC));
  EXPECT_TRUE(has(RegStore::trace(), "rbkp:4: could not write to backup file " + file("bk")));
  krg_fault_add("lfidlb", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(prop_bkup(s.ctx, file("bk").c_str()), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(RegStore::trace(), "rbkp:1:could not delete temp backup file " + file("bk")));
}

TEST_F(BackupTest, PermissionNotSetLeavesAnEmptyFile) {
  const std::string bk = file("bk");
  krg_fault_add("scls_chmod", 1, KRG_FAULT_FAIL, 0, nullptr);
  RegStore::trace();
  EXPECT_EQ(prop_bkup(s.ctx, bk.c_str()), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(size_of(bk), 0);
  EXPECT_TRUE(has(RegStore::trace(), "rbkp:1.1: could not set permission for the backup file [" + bk + "]"));
}

class RestoreTest : public BackupTest {
 protected:
  explicit RestoreTest(u32 nloc = 3) : BackupTest(nloc) {}
  void SetUp() override {
    bk = file("bk");
    system_pages = rtnst_pages();
    num_fcl = h()->proprhandle_num_fcl;
    ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
    t0 = s.tree();
    s.set_text("SYSTEM.a.later", "after the backup");
    ASSERT_EQ(s.terminate(), 0u);
  }
  u32 restore(const std::string &path, u32 flags = PROPR_KIND_KRG) {
    return prop_recover_media(s.caller.mem, path.c_str(), flags);
  }
  Page boot(u32 slot) const { return s.page(slot, 0); }
  std::string bk, t0;
  u32 system_pages = 0, num_fcl = 0;
};

// Whatever is not a whole image of this format is refused before any
// location is opened.
TEST_F(RestoreTest, RefusesWhatIsNoWholeImageAndTouchesNoLocation) {
  const std::string image = slurp_file(bk);
  auto patched = [&](auto change) {
    std::string b = image;
    Page p(b.begin(), b.begin() + PROPR_PAGE_SIZE);
    change(p);
    std::copy(p.begin(), p.end(), b.begin());
    return b;
  };
  std::string random(10000, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = char((i * 2654435761u) >> 13);
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"100 bytes", image.substr(0, 100)},
      {"4095 bytes", image.substr(0, 4095)},
      {"random 10000 bytes", random},
      {"checksum broken", patched([](Page &p) { p[500] ^= 1; })},
      {"checksum off", patched([](Page &p) { p[0] = 0; })},
      {"header version 2", patched([](Page &p) {
         p[10] = 2;
         RegStore::rechecksum(p);
       })},
      {"bitmap count off", patched([](Page &p) {
         RegStore::put_be32(p, PROPR_BB_NUM_FCL, RegStore::be32(p, PROPR_BB_NUM_FCL) + 1);
         RegStore::rechecksum(p);
       })},
      {"cut by its last page", image.substr(0, image.size() - PROPR_PAGE_SIZE)},
      {"system area only", image.substr(0, system_pages * PROPR_PAGE_SIZE)},
  };
  const FileImage before(s.paths);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(file("bad"), c.bytes);
    EXPECT_EQ(restore(file("bad")), u32(PROPR_ERR_INVALID_FORMAT));
    EXPECT_TRUE(FileImage(s.paths) == before);
  }
  EXPECT_EQ(restore(file("missing")), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(FileImage(s.paths) == before);
  EXPECT_EQ(s.leaked(), 0u);
}

TEST_F(RestoreTest, PutsTheImageOnEveryLocationWithTheCurrentConfiguration) {
  // A trailing partial page is left out.
  std::ofstream(bk, std::ios::binary | std::ios::app) << std::string(100, 'z');
  ASSERT_EQ(restore(bk), 0u);
  EXPECT_EQ(s.leaked(), 0u);
  u32 ids[PROPR_MAX_LOC] = {};
  char err[1024] = {};
  u64 errsz = sizeof err;
  ASSERT_EQ(proprdev_get(nullptr, ids, err, &errsz, PROPR_KIND_KRG), 0u);
  const std::string image = slurp_file(bk);
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Page b = boot(i);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY), 1u);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 4), ids[0]);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 8), ids[1]);
    EXPECT_EQ(RegStore::be32(b, PROPR_HIST_HIGH), ids[2]);
    EXPECT_EQ(RegStore::be32(b, PROPR_HIST_HIGH + 12), 0u);
    EXPECT_EQ(proprut_verify_checksum(b.data(), PROPR_PAGE_SIZE), 0);
    const Page rest = s.read_at(i, PROPR_PREFIX_BYTES + PROPR_PAGE_SIZE, u32(image.size() / 4096 - 1) * 4096);
    EXPECT_EQ(std::memcmp(rest.data(), image.data() + 4096, rest.size()), 0);
  }
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  EXPECT_EQ(s.tree(), t0);
}

TEST_F(RestoreTest, PageCountZeroTakesTheLocationsRoom) {
  std::string image = slurp_file(bk);
  Page p(image.begin(), image.begin() + PROPR_PAGE_SIZE);
  const u32 f = RegStore::be32(p, PROPR_BB_NUM_FCL);
  RegStore::put_be32(p, PROPR_BB_NUMPAGE, 0);
  RegStore::rechecksum(p);
  std::copy(p.begin(), p.end(), image.begin());
  spit(bk, image);
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  const u32 locpages = s.handle()->proprhandle_native_numpage[0];
  ASSERT_EQ(s.terminate(), 0u);
  ASSERT_EQ(restore(bk), 0u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(RegStore::be32(boot(i), PROPR_BB_NUMPAGE), locpages - 2 * f);
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  EXPECT_EQ(s.tree(), t0);
}

// The room is proven on every location before any page of the image goes
// down; the failing slot is named.
TEST_F(RestoreTest, LocationsTooSmallFailBeforeAnyImagePage) {
  const Page boots[3] = {boot(0), boot(1), boot(2)};
  krg_fault_reset();
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  RegStore::trace();
  EXPECT_EQ(restore(bk), u32(PROPR_ERR_NO_SPACE));
  const std::string trace = RegStore::trace();
  EXPECT_TRUE(has(trace, "phy_helper: Cannot write to the krg location [1] [" + s.paths[1] + "]"));
  EXPECT_TRUE(has(trace, "phy_rec: cannot verify disk space 31"));
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(boot(i), boots[i]);
  krg_fault_reset();

  // A page count beyond what a location offset reaches is no room either.
  std::string image = slurp_file(bk);
  Page p(image.begin(), image.begin() + PROPR_PAGE_SIZE);
  RegStore::put_be32(p, PROPR_BB_NUMPAGE, PROPR_MAX_NUMPAGE + 1);
  RegStore::rechecksum(p);
  std::copy(p.begin(), p.end(), image.begin());
  spit(bk, image);
  const FileImage before(s.paths);
  EXPECT_EQ(restore(bk), u32(PROPR_ERR_NO_SPACE));
  EXPECT_TRUE(FileImage(s.paths) == before);
  EXPECT_EQ(s.leaked(), 0u);
}

// The boot block goes last: a restore whose copy failed at its first chunk
// or at its last leaves the locations unformatted.
TEST_F(RestoreTest, AFailedCopyLeavesNoBootBlock) {
  const FileImage before(s.paths);
  krg_fault_reset();
  ASSERT_EQ(restore(bk), 0u);
  const u32 reads = krg_fault_count("lfird");
  const u32 chunks = u32((size_of(bk) / PROPR_PAGE_SIZE + 249) / 250);
  ASSERT_GT(chunks, 1u);
  for (const u32 nth : {reads - chunks + 1, reads}) {
    SCOPED_TRACE(nth);
    before.restore();
    krg_fault_reset();
    krg_fault_add("lfird", nth, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_EQ(restore(bk), u32(PROPR_ERR_GENERIC));
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(boot(i), Page(PROPR_PAGE_SIZE));
  }
  EXPECT_EQ(s.leaked(), 0u);
}

// Before any location is touched, every page the image's store uses must be
// the store's own and sound, or the damage would go to every location: a
// byte changed (its checksum left), a zeroed page, a page of another place
// or of another store, in any page the store uses.  Free pages, unused log
// slots and the copies not current are not looked at.
TEST(RestoreImage, APageItUsesDamagedIsRefusedBeforeAnyLocation) {
  AdminStore s(3);
  s.set_text("SYSTEM.a.v", std::string(6000, 'v'));
  const u32 rtnst = s.handle()->proprhandle_rtnst / PROPR_PAGE_SIZE;
  const u32 node = rtnst + open_page(s, "SYSTEM.a.v"), key = rtnst + open_page(s, "SYSTEM.a");
  const u32 lsst = s.handle()->proprhandle_lsst / PROPR_PAGE_SIZE;
  const u32 odb = s.handle()->proprhandle_odbst / PROPR_PAGE_SIZE;
  const u32 gdb = s.handle()->proprhandle_gdbst / PROPR_PAGE_SIZE;
  const std::string bk = s.root + "/bk", bad = s.root + "/bad";
  ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
  const std::string t = s.tree();
  ASSERT_EQ(s.terminate(), 0u);
  const std::string image = slurp_file(bk);
  auto page_of = [&](const std::string &img, u32 p) {
    return Page(img.begin() + p * PROPR_PAGE_SIZE, img.begin() + (p + 1) * PROPR_PAGE_SIZE);
  };
  const Page boot = page_of(image, 0), super = page_of(image, 1u + boot[PROPR_BB_SUPER_SEL]);
  const u32 value = rtnst + RegStore::be32(page_of(image, node), PROPR_TN_DIRECT);
  const u32 fcl0 = proprut_fcl_addr(0, RegStore::be32(super, PROPR_SB_FCL_SEL)) / PROPR_PAGE_SIZE;
  const u32 fcl0_other = proprut_fcl_addr(0, 1 - RegStore::be32(super, PROPR_SB_FCL_SEL)) / PROPR_PAGE_SIZE;
  auto edit = [&](std::string b, u32 p, const std::function<void(Page &)> &change) {
    Page pg = page_of(b, p);
    change(pg);
    std::copy(pg.begin(), pg.end(), b.begin() + p * PROPR_PAGE_SIZE);
    return b;
  };
  auto with = [&](u32 p, const std::function<void(Page &)> &change) {
    return edit(image, p, change);
  };
  auto byte = [](Page &pg) { pg[1000] ^= 0x20; };
  auto zero = [](Page &pg) { pg.assign(pg.size(), 0); };
  // The log active with one page logged: its slot 1 is in use.
  std::string active = with(0, [](Page &pg) {
    pg[PROPR_BB_LOG_ACTIVE] = 1;
    RegStore::rechecksum(pg);
  });
  active = edit(active, lsst, [](Page &pg) {
    RegStore::put_be32(pg, PROPR_LOG_LTAIL_OFF, 1);
    RegStore::rechecksum(pg);
  });
  const struct {
    const char *name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"a byte of a value page", with(value, byte), true},
      {"a byte of a key node", with(key, byte), true},
      {"a byte of the owner names", with(odb, byte), true},
      {"a byte of the group names", with(gdb, byte), true},
      {"a byte of the current superblock", with(1u + boot[PROPR_BB_SUPER_SEL], byte), true},
      {"a byte of the current bitmap copy", with(fcl0, byte), true},
      {"a byte of the log metadata page", with(lsst, byte), true},
      {"a byte of data page 0", with(rtnst, byte), true},
      {"a zeroed value page", with(value, zero), true},
      {"a key node in the value page's place", with(value, [&](Page &pg) { pg = page_of(image, key); }),
       true},
      {"a value page of another store", with(value, [](Page &pg) {
         pg[16] ^= 1;
         RegStore::rechecksum(pg);
       }),
       true},
      {"a zeroed slot of an active log", edit(active, lsst + 1, zero), true},
      {"a zeroed unused log slot", with(lsst + 7, zero), false},
      {"a byte of the other superblock", with(2u - boot[PROPR_BB_SUPER_SEL], byte), false},
      {"a byte of the other bitmap copy", with(fcl0_other, byte), false},
  };
  const FileImage before(s.paths);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(bad, c.bytes);
    krg_fault_reset();
    const u32 rc = prop_recover_media(s.caller.mem, bad.c_str(), PROPR_KIND_KRG);
    if (c.refused) {
      EXPECT_EQ(rc, u32(PROPR_ERR_INVALID_FORMAT));
      EXPECT_EQ(krg_fault_count("CreateFileA"), 0u) << "a location was opened";
      EXPECT_TRUE(FileImage(s.paths) == before);
      continue;
    }
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(s.init(prkrg_install_level), 0u);
    EXPECT_EQ(s.tree(), t);
    ASSERT_EQ(s.terminate(), 0u);
    before.restore();
  }
  RegStore::trace();
  spit(bad, with(value, byte));
  EXPECT_EQ(prop_recover_media(s.caller.mem, bad.c_str(), PROPR_KIND_KRG), u32(PROPR_ERR_INVALID_FORMAT));
  EXPECT_TRUE(has(RegStore::trace(), "phy_rec: backup file " + bad + ": page " + std::to_string(value) +
                                        " is damaged"));
}

// A location the restore cannot write keeps its old boot block, whose
// committed sequence number is ahead of the image's: the restore stops
// before it writes anything, or right after the zeroed boot blocks, naming
// the location, so that the old store can never win over a restore that
// answered 0.
TEST_F(RestoreTest, ALocationItCannotWriteStopsIt) {
  const FileImage before(s.paths);
  krg_fault_reset();
  krg_fault_add("CreateFileA", 0, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  RegStore::trace();
  RegStore::alerts();
  EXPECT_EQ(restore(bk), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(RegStore::trace(), "phy_rec: KRG location [1] [" + s.paths[1] + "] cannot be opened"));
  EXPECT_TRUE(has(RegStore::alerts(), "1006|" + s.paths[1] + " "));
  EXPECT_TRUE(FileImage(s.paths) == before);

  // The second write to loc2 is its zeroed boot block (the first proves the room).
  krg_fault_reset();
  krg_fault_add("WriteFile", 2, KRG_FAULT_FAIL, 0, s.paths[2].c_str());
  EXPECT_EQ(restore(bk), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(has(RegStore::trace(), "phy_rec: KRG location [2] [" + s.paths[2] + "] could not be written"));
  EXPECT_EQ(s.leaked(), 0u);
}

// Killed at every write, a restore leaves the store as it was, or restored,
// or not opening (a restore run again then restores it); once restored it
// stays so: a change made after it survives every later open and recovery.
class RestoreCrash : public ::testing::TestWithParam<std::pair<u32, int>> {};

TEST_P(RestoreCrash, AtEveryWriteNeverComesUndone) {
  const auto [nloc, action] = GetParam();
  AdminStore s(nloc);
  const std::string bk = s.root + "/bk";
  ASSERT_EQ(prop_bkup(s.ctx, bk.c_str()), 0u);
  const std::string restored = s.tree();
  for (int i = 0; i < 5; ++i) s.set_text("SYSTEM.a.later", "commit " + std::to_string(i));
  const std::string old = s.tree();
  ASSERT_EQ(s.terminate(), 0u);
  const FileImage snap(s.paths);
  auto restore = [&] { return prop_recover_media(s.caller.mem, bk.c_str(), PROPR_KIND_KRG); };
  u32 seen_old = 0, seen_closed = 0;
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    ASSERT_LT(nth, 100u);
    snap.restore();
    const pid_t pid = fork();
    if (pid == 0) {
      krg_fault_reset();
      krg_fault_add("WriteFile", nth, action, 0, nullptr);
      _exit(restore() == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const bool finished = WEXITSTATUS(status) == 0;
    ASSERT_TRUE(finished || WEXITSTATUS(status) == (action == KRG_FAULT_CRASH ? 99 : 98));
    if (s.init(prkrg_install_level) != 0) {
      ASSERT_FALSE(finished);
      ++seen_closed;
      ASSERT_EQ(restore(), 0u);
      ASSERT_EQ(s.init(prkrg_install_level), 0u);
    }
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    const std::string t = s.tree();
    if (t == old) {
      ASSERT_FALSE(finished);
      ++seen_old;
      ASSERT_EQ(s.terminate(), 0u);
      continue;
    }
    ASSERT_EQ(t, restored);
    s.set_text("SYSTEM.a.after", "after the restore");
    const std::string changed = s.tree();
    for (int round = 0; round < 2; ++round) {
      s.reopen();
      ASSERT_EQ(prop_recover(s.ctx), 0u);
      EXPECT_EQ(s.tree(), changed);
    }
    ASSERT_EQ(s.terminate(), 0u);
    if (finished) break;
  }
  EXPECT_GT(seen_old, 0u);
  EXPECT_GT(seen_closed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Locations, RestoreCrash,
                         ::testing::Values(std::pair{2u, int(KRG_FAULT_CRASH)},
                                           std::pair{2u, int(KRG_FAULT_TORN)},
                                           std::pair{3u, int(KRG_FAULT_CRASH)},
                                           std::pair{3u, int(KRG_FAULT_TORN)}),
                         [](const auto &i) {
                           return crash_case_name("restore", i.param.first, i.param.second);
                         });

// The restored history names the configuration of the restore, not the
// backup's: a location repaired in between opens.
TEST_F(RestoreTest, TheHistoryNamesTheCurrentConfiguration) {
  const std::string moved = file("moved.krg");
  std::ofstream(moved, std::ios::binary);
  ASSERT_EQ(prop_repair_conf(s.caller.mem, 1, moved.c_str(), PROPR_KIND_KRG), 0u);
  ASSERT_EQ(restore(bk), 0u);
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  ASSERT_EQ(prop_recover(s.ctx), 0u);
  EXPECT_EQ(s.tree(), t0);
}

// The room is proven for the image's last page too, where it lies past the
// last data page of the image's page count: a location that cannot hold it
// fails the restore before any page of the image is written.
TEST_F(RestoreTest, TheRoomCoversTheImagesEnd) {
  std::string image = slurp_file(bk);
  Page p(image.begin(), image.begin() + PROPR_PAGE_SIZE);
  RegStore::put_be32(p, PROPR_BB_NUMPAGE, 1);
  RegStore::rechecksum(p);
  std::copy(p.begin(), p.end(), image.begin());
  spit(bk, image);
  const u64 end = PROPR_PREFIX_BYTES + image.size();
  ASSERT_GT(end, PROPR_PREFIX_BYTES + u64(proprut_cal_size(1, num_fcl)) + 2 * PROPR_PAGE_SIZE);
  const FileImage before(s.paths);
  const pid_t pid = fork();
  if (pid == 0) {
    // Files end for this process short of the image's last page.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{end - PROPR_PAGE_SIZE, end - PROPR_PAGE_SIZE};
    setrlimit(RLIMIT_FSIZE, &lim);
    krg_fault_reset();
    _exit(int(restore(bk)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), int(PROPR_ERR_NO_SPACE));
  EXPECT_TRUE(FileImage(s.paths) == before);
}

class RestoreTwoTest : public RestoreTest {
 protected:
  RestoreTwoTest() : RestoreTest(2) {}
};

TEST_F(RestoreTwoTest, TwoLocationsEndWithOneVoteEach) {
  ASSERT_EQ(restore(bk), 0u);
  for (u32 i = 0; i < 2; ++i) {
    EXPECT_EQ(RegStore::be32(boot(i), PROPR_BB_VOTES), 1u);
    EXPECT_EQ(RegStore::be32(boot(i), PROPR_BB_TOTAL_VOTES), 2u);
  }
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  EXPECT_EQ(s.tree(), t0);
}

}  // namespace
}  // namespace krgtest
