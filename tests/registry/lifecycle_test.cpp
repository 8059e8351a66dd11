// Formatting, opening, terminating, reusing and re-reading a store through
// the exports.
#include "support/registry_fixture.h"

namespace krgtest {
namespace {

// The dump expected of a store that was only formatted: three keys without values, carrying the
// security record used for formatting. It is compared as a whole string, so an extra key or a
// different order fails as well.
std::string first_keys_tree(const sec_attr &s) {
  std::string out;
  for (const char *name : {"DATABASE", "QMS", "SYSTEM"}) {
    char line[256];
    std::snprintf(line, sizeof line, "%s type=0 size=0 value= sec=%u/%u/%u %s:%s\n", name,
                  s.userperm, s.groupperm, s.otherperm, s.username, s.groupname);
    out += line;
  }
  return out;
}

// A file holding the store image of location 0 without the location
// prefix, as the backup boot mode opens it; its path.
std::string backup_image(const RegStore &store) {
  const std::string image = store.root + "/backup.img";
  const Page boot = store.page(0, 0);
  // The boot block tells at which byte the data pages start. The copy takes all pages before that
  // and 16 more, so an offset of 40 pages gives an image of 56.
  const u32 pages = RegStore::be32(boot, PROPR_BB_RTNST) / PROPR_PAGE_SIZE + 16;
  // Reading starts behind the prefix, which puts the boot block at offset 0 of the image.
  const Page all = store.read_at(0, PROPR_PREFIX_BYTES, pages * PROPR_PAGE_SIZE);
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0600);
  // This also catches a failed open, as pwrite on descriptor -1 returns -1.
  EXPECT_EQ(pwrite(fd, all.data(), all.size(), 0), ssize_t(all.size()));
  ::close(fd);
  return image;
}

TEST(Lifecycle, FormatsAndReopensOneToFiveLocationsInEveryFormattingMode) {
  for (u32 n = 1; n <= PROPR_MAX_LOC; ++n) {
    for (u32 mode : {u32(prkrg_install_level), u32(prkrg_upgrade_level)}) {
      SCOPED_TRACE(std::to_string(n) + " locations, mode " + std::to_string(mode));
      RegStore store(n);
      ASSERT_EQ(store.setup(mode), 0u);
      EXPECT_EQ(store.tree(), first_keys_tree(store.sec));
      EXPECT_NE(RegStore::alerts().find("1001|3"), std::string::npos);
      ASSERT_EQ(store.terminate(), 0u);
      // The same store is opened again in each mode in turn, so every terminate must leave it fit
      // for the next open.
      for (u32 open_mode : {0u, 1u, 2u, 4u}) {
        ASSERT_EQ(store.init(open_mode), 0u) << open_mode;
        EXPECT_EQ(store.tree(), first_keys_tree(store.sec));
        ASSERT_EQ(store.terminate(), 0u);
      }
      // Checked after the last terminate, when nothing taken by any of the opens may remain.
      EXPECT_EQ(store.leaked(), 0u);
    }
  }
}

TEST(Lifecycle, AStoreIdGivenMarksTheStoreImported) {
  RegStore store(1);
  u32 id = 0x80000005u;
  ASSERT_EQ(store.setup(prkrg_install_level, &id), 0u);
  ASSERT_EQ(store.terminate(), 0u);
  const Page boot = store.page(0, 0);
  // The top bit of the given id is not stored: 0x80000005 is kept as 5.
  EXPECT_EQ(RegStore::be32(boot, PROPR_BB_KRGID), 5u);
  EXPECT_EQ(RegStore::be32(boot, PROPR_BB_UPGRADE_STATE), PROPR_UPGRADE_IMPORTING);
  std::string image = backup_image(store);
  struct Case {
    u32 mode;
    u32 rc;
  };
  // An imported store opens only in modes 1 and 4 of those tried here; the others are refused with
  // 47. The image path is passed only when the mode is the backup one.
  for (const Case c : {Case{0, 47}, Case{2, 47}, Case{8, 47}, Case{1, 0}, Case{4, 0}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(store.init(c.mode, c.mode == prkrg_backup_level ? image.data() : nullptr), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(store.terminate(), 0u);
    }
    // Holds for both outcomes: a refused open hands out no context, and a plain terminate clears
    // the pointer.
    EXPECT_EQ(store.ctx, nullptr);
    EXPECT_EQ(store.leaked(), 0u);
  }
}

TEST(Lifecycle, AGeneratedStoreIdFitsIn31BitsAndIsNotImported) {
  RegStore store(1);
  ASSERT_EQ(store.setup(), 0u);
  const Page boot = store.page(0, 0);
  EXPECT_LT(RegStore::be32(boot, PROPR_BB_KRGID), 0x80000000u);
  EXPECT_EQ(RegStore::be32(boot, PROPR_BB_UPGRADE_STATE), 0u);
}

TEST(Lifecycle, KeptContextStorageIsReusedAndLeftAloneWhenTheOpenFails) {
  RegStore store(1);
  store.fresh();
  prop_ctx *storage = store.ctx;
  ASSERT_EQ(store.terminate(PROPR_TERM_KEEP_CTX), 0u);
  const std::vector<u8> zero(sizeof(prop_ctx), 0);
  // With PROPR_TERM_KEEP_CTX the storage stays allocated, so it may still be read here, and it
  // must have been zeroed for the next open.
  EXPECT_EQ(std::memcmp(storage, zero.data(), zero.size()), 0);

  ASSERT_EQ(store.init(), 0u);
  EXPECT_EQ(store.ctx, storage);
  EXPECT_EQ(store.tree(), first_keys_tree(store.sec));
  ASSERT_EQ(store.terminate(PROPR_TERM_KEEP_CTX), 0u);

  // A failing open neither changes nor frees the storage it was offered.
  krg_fault_add("CreateFileA", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_NE(store.init(), 0u);
  // The fault has to be gone before the last open, which must succeed in the same storage.
  krg_fault_reset();
  EXPECT_EQ(store.ctx, storage);
  EXPECT_EQ(std::memcmp(storage, zero.data(), zero.size()), 0);
  ASSERT_EQ(store.init(), 0u);
  EXPECT_EQ(store.ctx, storage);
}

TEST(Lifecycle, TerminateWithoutHandleStillEndsTheContext) {
  RegStore store(1);
  store.fresh();
  // The handle is saved before the context loses its pointer to it, and is then ended directly;
  // otherwise it would show up as leaked.
  auto *h = static_cast<proprhandle *>(store.ctx->propb_ctx);
  store.ctx->propb_ctx = nullptr;
  proprhandleterminate(h);
  // The call reports the missing handle and still releases the context, as the leak count shows.
  EXPECT_EQ(store.terminate(), u32(PROPR_ERR_NULL_CTX));
  EXPECT_EQ(store.leaked(), 0u);
}

TEST(Lifecycle, BackupModeChecksTheFileNameArgument) {
  RegStore store(1);
  ASSERT_EQ(store.setup(), 0u);
  ASSERT_EQ(store.terminate(), 0u);
  EXPECT_EQ(store.init(prkrg_backup_level, nullptr), u32(PROPR_ERR_STORAGE));
  std::string long_name(261, 'b');
  EXPECT_EQ(store.init(prkrg_backup_level, long_name.data()), u32(PROPR_ERR_STORAGE));
  // Takes away the trace so far, so that the refusal of the 261-character name is not found by the
  // search below.
  RegStore::trace();
  std::string longest = store.root + "/";
  // Pads the path to exactly 260 characters, the longest accepted: a root of 20 and the slash
  // leave 239 to fill. The root must be shorter than 260, or the unsigned subtraction wraps.
  longest += std::string(260 - longest.size(), 'b');
  EXPECT_NE(store.init(prkrg_backup_level, longest.data()), 0u);  // no such file
  EXPECT_EQ(RegStore::trace().find("is too long"), std::string::npos);

  // A file holding the store image without the location prefix opens read-only.
  const std::string image = backup_image(store);
  ASSERT_EQ(store.init(prkrg_backup_level, const_cast<char *>(image.c_str())), 0u);
  EXPECT_EQ(store.tree(), first_keys_tree(store.sec));
  prop_key *key = nullptr;
  u32 disposition = 0;
  prop_key *sys = nullptr;
  ASSERT_EQ(prop_open(store.ctx, "SYSTEM", &sys, 0), 0u);
  // The key handle is good, so the refusal comes from the boot mode alone.
  EXPECT_EQ(prop_create_key(store.ctx, sys, "x", store.sec, &key, &disposition),
            u32(PROPR_ERR_BOOTMODE));
  prop_close(store.ctx, sys);
}

// The boot block decides allocations and reads: a layout the back end could
// not have written is refused before it is used.
TEST(Lifecycle, ABootBlockWithAnImpossibleLayoutIsRefused) {
  struct Case {
    const char *what;
    u32 field;
    u32 value;
  };
  propr_layout lay3{};
  proprut_layout(3, &lay3);
  // Each case spoils one field of a boot block that is otherwise valid for three bitmaps; the
  // offsets taken from lay3 are wrong only for the field they are put in.
  const Case cases[] = {
      {"no bitmaps", PROPR_BB_NUM_FCL, 0},
      {"more bitmaps than a superblock selects", PROPR_BB_NUM_FCL, PROPR_MAX_FCL + 1},
      {"a huge bitmap count", PROPR_BB_NUM_FCL, 0xFFFFFFFFu},
      {"log area before the bitmaps", PROPR_BB_LSST, PROPR_PAGE_SIZE},
      {"owner db below the log area", PROPR_BB_ODBST, lay3.lsst},
      {"group db elsewhere", PROPR_BB_GDBST, lay3.odbst},
      {"data pages elsewhere", PROPR_BB_RTNST, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RegStore store(1);
    ASSERT_EQ(store.setup(), 0u);
    ASSERT_EQ(store.terminate(), 0u);
    Page boot = store.page(0, 0);
    // The cases rest on a layout of three bitmaps, so make sure the store has it.
    ASSERT_EQ(RegStore::be32(boot, PROPR_BB_NUM_FCL), 3u);
    RegStore::put_be32(boot, c.field, c.value);
    // The checksum is renewed so that the refusal is due to the layout and not to a checksum
    // mismatch.
    RegStore::rechecksum(boot);
    store.put_page(0, 0, boot);
    EXPECT_EQ(store.init(), u32(PROPR_ERR_INVALID_FORMAT));
    EXPECT_EQ(store.ctx, nullptr);
    EXPECT_EQ(store.leaked(), 0u);
  }
}

TEST(Lifecycle, AnUnformattedStoreIsRefused) {
  RegStore store(1);
  EXPECT_EQ(store.init(), u32(PROPR_ERR_INVALID_FORMAT));
  EXPECT_EQ(store.leaked(), 0u);
}

// Two contexts on one store: after the other one allocated pages, a re-read
// must not hand out the same pages again from bitmaps read before it.
TEST(Lifecycle, ReReadForgetsBitmapPagesReadBefore) {
  RegStore store(1);
  store.fresh();
  prop_key *sys = nullptr, *key = nullptr;
  u32 disposition = 0;
  ASSERT_EQ(prop_open(store.ctx, "SYSTEM", &sys, 0), 0u);
  // This allocation makes the first context read bitmap pages before the other context changes
  // them on disk.
  ASSERT_EQ(prop_create_key(store.ctx, sys, "mine", store.sec, &key, &disposition), 0u);
  prop_close(store.ctx, key);

  prop_ctx *other = nullptr;
  ASSERT_EQ(prop_init(&other, store.caller.mem, store.caller.sctx, &store.sclsctx, 0,
                      &store.caller.ctx, nullptr),
            0u);
  prop_key *osys = nullptr;
  ASSERT_EQ(prop_open(other, "QMS", &osys, 0), 0u);
  ASSERT_EQ(prop_create_n_set_key(other, osys, "theirs", store.sec, &key, &disposition, VEXTEXT,
                                  "kept", 5),
            0u);
  prop_close(other, key);
  prop_close(other, osys);
  ASSERT_EQ(prop_terminate(other, 0), 0u);

  ASSERT_EQ(prop_init_reboot(store.ctx), 0u);
  auto *h = static_cast<proprhandle *>(store.ctx->propb_ctx);
  // After the re-read no bitmap may count as read, so the next allocation has to fetch them from
  // disk.
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k)
    EXPECT_EQ(h->proprhandle_fcl[k]->propr_fcl_read, 0u);
  ASSERT_EQ(prop_create_n_set_key(store.ctx, sys, "later", store.sec, &key, &disposition, VEXTEXT,
                                  "new", 4),
            0u);
  prop_close(store.ctx, key);
  prop_close(store.ctx, sys);
  const std::string tree = store.tree();
  // Had "later" been given pages of "theirs", one of the two values would be damaged. The value
  // 6b65707400 is "kept" with its NUL, 5 bytes.
  EXPECT_NE(tree.find("QMS.theirs type=3 size=5 value=6b65707400"), std::string::npos) << tree;
  EXPECT_NE(tree.find("SYSTEM.later type=3 size=4 value=6e657700"), std::string::npos) << tree;
}

TEST(Lifecycle, ReReadRefusesAChangedBitmapCount) {
  RegStore store(1);
  store.fresh();
  Page boot = store.page(0, 0);
  RegStore::put_be32(boot, PROPR_BB_NUM_FCL, 1);
  propr_layout lay1{};
  proprut_layout(1, &lay1);
  // The offsets are changed to fit one bitmap, so the new layout is sound in itself and differs
  // only from the one the open handle was built for.
  RegStore::put_be32(boot, PROPR_BB_LSST, lay1.lsst);
  RegStore::put_be32(boot, PROPR_BB_ODBST, lay1.odbst);
  RegStore::put_be32(boot, PROPR_BB_GDBST, lay1.gdbst);
  RegStore::put_be32(boot, PROPR_BB_RTNST, lay1.rtnst);
  RegStore::rechecksum(boot);
  store.put_page(0, 0, boot);
  EXPECT_EQ(prop_init_reboot(store.ctx), u32(PROPR_ERR_STORAGE));
  auto *h = static_cast<proprhandle *>(store.ctx->propb_ctx);
  EXPECT_EQ(h->bootbuf, nullptr);
  // The handle keeps its old count of 3 after the refusal.
  EXPECT_EQ(h->proprhandle_num_fcl, 3u);
}

TEST(Lifecycle, ReReadKeepsTheKeyCacheOutsideTheCachingMode) {
  for (u32 mode : {u32(prkrg_reboot_level), u32(prkrg_caching_level)}) {
    SCOPED_TRACE(mode);
    RegStore store(1);
    store.fresh(mode);
    auto *h = static_cast<proprhandle *>(store.ctx->propb_ctx);
    prop_key *key = nullptr;
    ASSERT_EQ(prop_open(store.ctx, "SYSTEM", &key, 0), 0u);
    prop_close(store.ctx, key);
    ASSERT_EQ(prop_init_reboot(store.ctx), 0u);
    u32 page = 0;
    // A result of 0 means the name was found in the cache. Opening SYSTEM put it there, and
    // closing the handle does not remove it.
    const u32 cached = proprch_get_addr(h->proprhandle_proprch_ctx, "SYSTEM", &page, 1, 0);
    if (mode == prkrg_caching_level)
      EXPECT_NE(cached, 0u);
    else
      EXPECT_EQ(cached, 0u);
  }
}

}  // namespace
}  // namespace krgtest
