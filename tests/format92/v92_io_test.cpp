// Location I/O of the 9.2 format: finding the location in the registry,
// opening and sizing it, and where its raw and page transfers land.
#include <stdlib.h>

#include "support/registry_fixture.h"
#include "format92/format92.h"

namespace krgtest {
namespace {

using krghost::kV92ConfigKey;
using krghost::kV92LocValue;
using krghost::set_config_value;

class V92Io : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variables are cleared here even when an
  // ASSERT ends a test early. Left set, they would steer later tests to another registry key.
  void TearDown() override {
    if (h9.propr9_loc) spropr9utclose(&h9);
    unsetenv("KRG_DEVELOPER_ENV");
    unsetenv("KRG9_LOC");
  }
  // ftruncate only sets the length, so the file is sparse and reads as zeros until written. The
  // callers' size, PROPR9_AREA_BASE plus 64 pages, ends at 0xA41000, well past pages 0 and 1,
  // which the transfer test uses.
  std::string make_file(u64 bytes) {
    const std::string path = store.root + "/v92.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    (void)!ftruncate(fd, off_t(bytes));
    ::close(fd);
    return path;
  }
  RegStore store{0};
  propr9handle h9{};
};

TEST_F(V92Io, NothingConfiguredAndNoDefaultDevice) {
  EXPECT_EQ(spropr9utopen(&h9), u32(PROPR_ERR_NOT_CONFIGURED));
  EXPECT_EQ(h9.propr9_loc, nullptr);
}

// Each case overwrites the same registry value. The first is 1024 bytes without a NUL, as long as
// the whole name buffer, so it leaves no room for a terminator.
TEST_F(V92Io, UnusableRegistryValuesCountAsAbsent) {
  const std::string long_name(1024, 'x');
  const u32 number = 7;
  struct Case {
    const char *what;
    DWORD type;
    const void *data;
    DWORD size;
  };
  const Case cases[] = {
      {"1024 bytes", REG_SZ, long_name.c_str(), DWORD(long_name.size())},
      {"a number", REG_DWORD, &number, 4},
      {"no bytes", REG_SZ, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_config_value(kV92ConfigKey, kV92LocValue, c.type, c.data, c.size);
    char name[1024];
    EXPECT_EQ(spropr9ut_read_reg(name), 0u);
    EXPECT_EQ(spropr9utopen(&h9), u32(PROPR_ERR_NOT_CONFIGURED));
  }
}

// The one byte stored is the NUL, so a value exists, unlike the zero-byte case above. The return
// code is the same as for no value; only the trace tells the two apart.
TEST_F(V92Io, AnEmptyNameOpensNothing) {
  set_config_value(kV92ConfigKey, kV92LocValue, REG_SZ, "", 1);
  RegStore::trace();
  EXPECT_EQ(spropr9utopen(&h9), u32(PROPR_ERR_NOT_CONFIGURED));
  EXPECT_NE(RegStore::trace().find("9utopen: Empty or NULL device/file name for 9 KRG"),
            std::string::npos);
}

// A name that is configured but cannot be opened gives 1, not PROPR_ERR_NOT_CONFIGURED, so a
// caller can tell a bad location from none.
TEST_F(V92Io, AMissingFileCannotBeOpened) {
  const std::string path = store.root + "/absent.dat";
  set_config_value(kV92ConfigKey, kV92LocValue, REG_SZ, path.c_str(), DWORD(path.size() + 1));
  EXPECT_EQ(spropr9utopen(&h9), 1u);
}

// The file has room for fewer than 64 pages after page 0's offset, yet the handle reports 16384:
// the number for a plain file does not come from its length.
TEST_F(V92Io, APlainFileCountsTheFixedPageNumber) {
  const std::string path = make_file(PROPR9_AREA_BASE + 64 * PROPR_PAGE_SIZE);
  set_config_value(kV92ConfigKey, kV92LocValue, REG_SZ, path.c_str(), DWORD(path.size() + 1));
  ASSERT_EQ(spropr9utopen(&h9), 0u);
  EXPECT_EQ(h9.numpage, 16384);
  EXPECT_EQ(h9.size, 16384ll * 4096);
}

TEST_F(V92Io, DeveloperModeReadsTheKeyNamedByTheEnvironment) {
  const std::string path = make_file(PROPR9_AREA_BASE + 64 * PROPR_PAGE_SIZE);
  set_config_value("SOFTWARE\\Test\\v92", "krgconfig_loc", REG_SZ, path.c_str(),
                   DWORD(path.size() + 1));
  setenv("KRG_DEVELOPER_ENV", "TRUE", 1);
  setenv("KRG9_LOC", "SOFTWARE\\Test\\v92", 1);
  char name[1024] = {};
  ASSERT_EQ(spropr9ut_read_reg(name), 1u);
  EXPECT_EQ(std::string(name), path);
  // KRG9_LOC is still set here. Getting 0 shows that it counts only together with
  // KRG_DEVELOPER_ENV, and that the environment is looked at on each call.
  unsetenv("KRG_DEVELOPER_ENV");
  EXPECT_EQ(spropr9ut_read_reg(name), 0u);
}

TEST_F(V92Io, TheDefaultRawDeviceIsUsedWhenItExists) {
  const u64 bytes = 200ull << 20;
  ASSERT_EQ(krg_device_create("srvcfg", bytes, 512), 0);
  ASSERT_EQ(spropr9utopen(&h9), 0u);
  // The device's geometry sizes it, less the area before page 0's table.
  EXPECT_GT(h9.numpage, 16384);
  // 200 MiB is 51200 pages of 4096 bytes, the upper bound; the area before the pages has to come
  // off that.
  EXPECT_LE(u64(h9.numpage) * PROPR_PAGE_SIZE, bytes);
  // Tests that expect PROPR_ERR_NOT_CONFIGURED need this device gone.
  krg_device_remove("srvcfg");
}

TEST_F(V92Io, TransfersLandAtTheirDeviceBytes) {
  const std::string path = make_file(PROPR9_AREA_BASE + 64 * PROPR_PAGE_SIZE);
  set_config_value(kV92ConfigKey, kV92LocValue, REG_SZ, path.c_str(), DWORD(path.size() + 1));
  ASSERT_EQ(spropr9utopen(&h9), 0u);
  // With the path listed here, read_at fetches the file's bytes without going through h9, so a
  // wrong offset shared by the write and read calls still shows.
  store.paths = {path};
  struct Case {
    bool page;
    u32 where;
    u64 device_byte;
  };
  // A raw transfer takes a byte offset from 0xA01000, a page transfer a page number from 0xA0F600:
  // page 1 is 0xA0F600 + 0x1000 = 0xA10600.
  const Case cases[] = {
      {false, 0, 0xA01000}, {false, 0x600, 0xA01600}, {true, 0, 0xA0F600}, {true, 1, 0xA10600}};
  // The first two transfers overlap, so each case writes its own byte value; a write that went
  // elsewhere cannot pass on what an earlier one left.
  u8 fill = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device_byte);
    Page out(PROPR_PAGE_SIZE, fill++);
    ASSERT_EQ(c.page ? spropr9utwritepage(&h9, out.data(), PROPR_PAGE_SIZE, c.where)
                     : spropr9utwriteraw(&h9, out.data(), PROPR_PAGE_SIZE, c.where),
              0u);
    EXPECT_EQ(store.read_at(0, c.device_byte), out);
    Page in(PROPR_PAGE_SIZE);
    ASSERT_EQ(c.page ? spropr9utreadpage(&h9, in.data(), PROPR_PAGE_SIZE, c.where)
                     : spropr9utreadraw(&h9, in.data(), PROPR_PAGE_SIZE, c.where),
              0u);
    EXPECT_EQ(in, out);
  }
  krg_fault_reset();
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(spropr9utwriteraw(&h9, store.read_at(0, 0).data(), PROPR_PAGE_SIZE, 0), 1u);
  // A transfer that moves only part of the page is a failure, and a short
  // read leaves no stale bytes behind.
  krg_fault_reset();
  krg_fault_add("WriteFile", 1, KRG_FAULT_FAIL, ERROR_HANDLE_EOF, nullptr);
  EXPECT_EQ(spropr9utwritepage(&h9, Page(PROPR_PAGE_SIZE, 7).data(), PROPR_PAGE_SIZE, 0), 1u);
  krg_fault_add("ReadFile", 1, KRG_FAULT_FAIL, ERROR_HANDLE_EOF, nullptr);
  // Filled with 0xEE so that the zeros expected below can only come from the failed read clearing
  // the buffer.
  Page partial(PROPR_PAGE_SIZE, 0xEE);
  EXPECT_EQ(spropr9utreadpage(&h9, partial.data(), PROPR_PAGE_SIZE, 1), 1u);
  EXPECT_EQ(partial, Page(PROPR_PAGE_SIZE, 0));
  krg_fault_add("CloseHandle", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(spropr9utclose(&h9), 1u);
}

}  // namespace
}  // namespace krgtest
