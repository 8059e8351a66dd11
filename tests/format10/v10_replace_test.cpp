// Online replacement and removal of the primary or the mirror, and the
// check before it: the history written by the master, the non-master's
// reopen, and requests refused before anything changes.
#include <sys/stat.h>

#include <fstream>

#include "format10/v10_fixture.h"

namespace krgtest {
namespace {

class V10Replace : public V10Test {
 protected:
  void SetUp() override {
    V10Test::SetUp();
    format(true);
    ASSERT_EQ(open(), 0u);
    fresh = root_ + "/new.krg";
    std::ofstream(fresh).flush();
    alerts();
  }
  static std::string config(const char *value) {
    HKEY k{};
    char buf[512] = {};
    DWORD size = sizeof buf;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, krghost::kConfigKey, 0, KEY_READ, &k) != 0) return "?";
    const LONG rc =
        RegQueryValueExA(k, value, nullptr, nullptr, reinterpret_cast<u8 *>(buf), &size);
    RegCloseKey(k);
    return rc == 0 ? buf : "-";
  }
  // num_entry, previous set, new set of a location's boot block.
  static std::vector<u32> history(const std::string &path) {
    const V10Page b = raw(path, 0);
    std::vector<u32> out;
    for (u32 i = 0; i < 5; ++i)
      out.push_back(proprut_be32_at(b.data(), PROPR10_BB_HIST_END - 20 + 4 * i));
    return out;
  }
  u32 state(u32 slot) const { return h()->propr10handle_native_state[slot]; }

  std::string fresh;
};

TEST_F(V10Replace, TheMasterReplacesTheMirrorAndRecordsTheHistory) {
  ASSERT_EQ(propr10dev_check(ctx, 1, fresh.c_str()), 0u);
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
  EXPECT_EQ(count_of(alerts(), "1007|" + fresh), 1u);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_STALE));
  EXPECT_EQ(config(PROPR10_CONF_MIRROR), fresh);
  const u32 id0 = dev_name_id(p0.c_str()), id1 = dev_name_id(p1.c_str());
  EXPECT_EQ(history(p0), (std::vector<u32>{2, id0, id1, id0, dev_name_id(fresh.c_str())}));
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_GE(u64(st.st_size), kV10FileBytes) << "the master's check grows the file";
  ASSERT_EQ(propr10iosync(h()), 0u);
  EXPECT_EQ(state(1), u32(PROPR_LOC_OPEN));
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_OPEN));
}

TEST_F(V10Replace, ANonMasterOnlyOpensTheNewLocation) {
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
  close();
  // Another node's view: the configuration already names the new mirror.
  ASSERT_EQ(open(), 0u);
  const V10Page boot = raw(p0, 0), blank = raw(fresh, 0);
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 0), 0u);
  EXPECT_EQ(raw(p0, 0), boot) << "no history from a non-master";
  EXPECT_EQ(raw(fresh, 0), blank);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_STALE));
}

TEST_F(V10Replace, RemovingThePrimaryMakesTheMirrorThePrimary) {
  ASSERT_EQ(propr10dev_replace(ctx, 0, "", 1), 0u);
  EXPECT_EQ(count_of(alerts(), "1010|" + p0), 1u);
  EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p1);
  EXPECT_EQ(config(PROPR10_CONF_MIRROR), "-");
  EXPECT_EQ(std::string(h()->propr10handle_filename[0]), p1);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  const u32 id0 = dev_name_id(p0.c_str()), id1 = dev_name_id(p1.c_str());
  EXPECT_EQ(history(p1), (std::vector<u32>{2, id0, id1, id1, dev_name_id("")}));
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_UNSET));
}

// The master's check writes a blank boot block on the new location: naming
// the other live location must be refused before it, with the store open
// and the configuration as it was.
TEST_F(V10Replace, RequestsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(krg_device_create("\\\\.\\v10tiny", 1u << 20, 512), 0);
  struct Case {
    const char *what;
    u32 slot;
    std::string name;
    u32 expected;
  };
  const Case cases[] = {
      {"the primary as the mirror", 1, p0, PROPR_ERR_BAD_ARG},
      {"the mirror as the primary", 0, p1, PROPR_ERR_BAD_ARG},
      {"the primary spelt otherwise", 1, root_ + "/./v10-0.krg", PROPR_ERR_BAD_ARG},
      {"a third slot", 2, fresh, PROPR_ERR_STORAGE},
      {"a name above 260 characters", 1, "/" + std::string(300, 'n'), PROPR_ERR_BAD_ARG},
      {"a partition too small for the store", 1, "\\\\.\\v10tiny", PROPR_ERR_NO_SPACE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const V10Page b0 = raw(p0, 0, 2), b1 = raw(p1, 0, 2);
    const unsigned closes = krg_fault_count("CloseHandle");
    EXPECT_EQ(propr10dev_replace(ctx, c.slot, c.name.c_str(), 1), c.expected);
    if (c.expected != PROPR_ERR_NO_SPACE) {
      EXPECT_EQ(propr10dev_check(ctx, c.slot, c.name.c_str()), c.expected);
      EXPECT_EQ(alerts(), "");
    }
    alerts();
    EXPECT_EQ(raw(p0, 0, 2), b0);
    EXPECT_EQ(raw(p1, 0, 2), b1);
    EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
    EXPECT_EQ(state(1), u32(PROPR_LOC_OPEN));
    EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p0);
    EXPECT_EQ(config(PROPR10_CONF_MIRROR), p1);
    if (c.expected != PROPR_ERR_NO_SPACE) EXPECT_EQ(krg_fault_count("CloseHandle"), closes);
  }
  EXPECT_EQ(propr10dev_check(ctx, 0, nullptr), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(propr10dev_replace(nullptr, 0, "x", 1), u32(PROPR_ERR_NULL_CTX));
}

// A slot whose partner is not open may hold the only current copy of the
// store: replacing it, even by its own name, is refused as the check
// refuses it, before the master's check blanks it.
TEST_F(V10Replace, TheOnlyCurrentLocationIsNotReplaced) {
  struct Case {
    u32 slot;  // the only current one
    std::string name;
    u32 master;
  };
  for (u32 lagging : {0u, 1u}) {
    const u32 current = 1 - lagging;
    close();
    format(true);
    ASSERT_EQ(open(), 0u);
    // Every write to `lagging` fails during one change: the other location
    // takes both votes, and the reopen finds `lagging` stale.
    krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, (lagging == 0 ? p0 : p1).c_str());
    u32 page = 0;
    ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
    ASSERT_EQ(propr10utffp(h(), &page), 0u);
    ASSERT_EQ(propr10utfsu(h()), 0u);
    krg_fault_reset();
    close();
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(state(lagging), u32(PROPR_LOC_STALE));
    alerts();
    const std::string own = current == 0 ? p0 : p1;
    const Case cases[] = {{current, own, 1}, {current, fresh, 1}, {current, fresh, 0}};
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.slot) + " by " + c.name + (c.master ? " as master" : ""));
      const V10Page b0 = raw(p0, 0, 2), b1 = raw(p1, 0, 2), blank = raw(fresh, 0);
      EXPECT_EQ(propr10dev_check(ctx, c.slot, c.name.c_str()), u32(PROPR_ERR_STORAGE));
      EXPECT_EQ(propr10dev_replace(ctx, c.slot, c.name.c_str(), c.master), u32(PROPR_ERR_STORAGE));
      EXPECT_EQ(alerts(), "");
      EXPECT_EQ(raw(p0, 0, 2), b0);
      EXPECT_EQ(raw(p1, 0, 2), b1);
      EXPECT_EQ(raw(fresh, 0), blank);
      EXPECT_EQ(state(current), u32(PROPR_LOC_OPEN));
      EXPECT_EQ(state(lagging), u32(PROPR_LOC_STALE));
      EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p0);
      EXPECT_EQ(config(PROPR10_CONF_MIRROR), p1);
    }
    EXPECT_EQ(propr10dev_replace(ctx, current, "", 1), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(config(PROPR10_CONF_MIRROR), p1);
  }
}

TEST_F(V10Replace, RemovingTheOnlyLocationIsRefused) {
  close();
  format(false);
  ASSERT_EQ(open(), 0u);
  alerts();
  const V10Page boot = raw(p0, 0);
  EXPECT_EQ(propr10dev_replace(ctx, 0, "", 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(alerts(), "");
  EXPECT_EQ(raw(p0, 0), boot);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p0);
}

TEST_F(V10Replace, TheCheckWantsTheOtherLocationOpen) {
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
  EXPECT_EQ(propr10dev_check(ctx, 0, "/elsewhere"), u32(PROPR_ERR_STORAGE)) << "mirror stale";
  EXPECT_EQ(propr10dev_check(ctx, 1, "/elsewhere"), 0u);
}

}  // namespace
}  // namespace krgtest
