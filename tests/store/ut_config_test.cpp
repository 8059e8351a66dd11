// Location configuration in the registry: key path, reading the values of
// both store kinds with their failures, the older-format location, and
// writing the list back, all or nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ut_fixture.h"

namespace {

using krgtest::get_sz;
using krgtest::kConfigKey;
using krgtest::kHrgKey;
using krgtest::kLocValues;
using krgtest::put_raw;
using krgtest::put_sz;
using krgtest::UtTest;

// Runs the location configuration against the registry: ut_get_loc_path builds the key path, utgdv
// reads the values and utdvrp writes the handle's list back. Config::read wraps one utgdv call and
// returns its code, rows, local-only answer, home and error text together as one Read. WriteBack
// puts an old list into the registry and a new one into the handle, then checks which of them the
// registry holds after a call. The keys do not exist until a test or a SetUp creates them, and
// some cases depend on that.
struct Read {
  u32 rc;
  propr_conf conf;
  u32 local_only;
  std::string home;
  std::string err;
};

class Config : public UtTest {
 protected:
  Read read(u32 flags, const char *host = "node1", const propr_conf *start = nullptr) {
    Read r{};
    if (start != nullptr) r.conf = *start;
    // 7 is neither of the two answers, so a successful call that forgets to set the flag is
    // noticed.
    r.local_only = 7;
    char home[261] = {};
    char err[512] = {};
    // Goes in as the size of the buffer and comes back as the length of the text, when there is
    // one.
    u64 size = sizeof err;
    r.rc = utgdv(&r.conf, &r.local_only, home, err, &size, host, flags);
    r.home = home;
    r.err = err;  // a text comes only with some failures, and then with its length
    if (!r.err.empty()) {
      EXPECT_EQ(size, r.err.size());
    }
    return r;
  }
  void cluster_key() { ASSERT_EQ(krg_reg_create_key(kConfigKey), ERROR_SUCCESS); }
  void node_key() { ASSERT_EQ(krg_reg_create_key(kHrgKey), ERROR_SUCCESS); }
};

TEST_F(Config, KeyPath) {
  // A null in one of the first three columns leaves that variable unset. The two location
  // variables count only if the developer variable reads "true" in either case shown, and only in
  // that mode is the host name appended to the node-local path.
  struct Case {
    const char *developer;
    const char *krg_loc;
    const char *hrg_loc;
    u32 node_local;
    const char *want;
  } cases[] = {
      {nullptr, "X\\krg", "X\\hrg", 0, "SOFTWARE\\Zentar\\krg"},  // switches need developer mode
      {nullptr, nullptr, "X\\hrg", 1, "SOFTWARE\\Zentar\\hrg"},
      {"true", "X\\krg", nullptr, 0, "X\\krg"},
      {"TRUE", nullptr, nullptr, 1, "SOFTWARE\\Zentar\\hrg\\node1"},
      {"true", nullptr, "X\\hrg", 1, "X\\hrg\\node1"},
      {"yes", "X\\krg", nullptr, 0, "SOFTWARE\\Zentar\\krg"},
  };
  for (const Case &c : cases) {
    // Clears what the previous case set, since a case sets only its own variables.
    for (const char *v : kEnv) unsetenv(v);
    if (c.developer) setenv("KRG_DEVELOPER_ENV", c.developer, 1);
    if (c.krg_loc) setenv("KRG_LOC", c.krg_loc, 1);
    if (c.hrg_loc) setenv("HRG_LOC", c.hrg_loc, 1);
    char path[261] = {};
    EXPECT_EQ(ut_get_loc_path(c.node_local, "node1", path, sizeof path), PROPR_SUCCESS);
    EXPECT_STREQ(path, c.want);
  }
  char small[20];
  setenv("KRG_DEVELOPER_ENV", "true", 1);
  // The node-local path in developer mode is 19 characters, a backslash and "node1", 25 in all, so
  // 20 bytes are too few.
  EXPECT_EQ(ut_get_loc_path(1, "node1", small, sizeof small), PROPR_ERR_STORAGE);  // 19 + host
  unsetenv("KRG_DEVELOPER_ENV");
  // The cluster path "SOFTWARE\Zentar\krg" has 19 characters and needs 20 bytes with its NUL: 19
  // is refused, 20 is enough. The host may be null here because the cluster path does not use it.
  EXPECT_EQ(ut_get_loc_path(0, nullptr, small, 19), PROPR_ERR_STORAGE);
  EXPECT_EQ(ut_get_loc_path(0, nullptr, small, 20), PROPR_SUCCESS);
  EXPECT_EQ(ut_get_loc_path(0, nullptr, nullptr, 20), PROPR_ERR_STORAGE);
}

TEST_F(Config, KeyOpenFailures) {
  Read r = read(PROPR_KIND_KRG);
  EXPECT_EQ(r.rc, PROPR_ERR_NOT_CONFIGURED);
  // A result of 0 from rfind with position 0 means that the text starts with this lead.
  EXPECT_EQ(r.err.rfind("Error opening krg registry key. ", 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), std::strlen("Error opening krg registry key. "));  // the system's text

  r = read(PROPR_KIND_HRG);
  EXPECT_EQ(r.rc, PROPR_ERR_NOT_CONFIGURED);
  EXPECT_EQ(r.err.rfind("Error opening hrg registry key. ", 0), 0u) << r.err;

  cluster_key();
  put_sz(kConfigKey, "krgconfig_loc", "/a");
  // The key and its value exist but may not be read, which has to give another code than a missing
  // key.
  krg_reg_deny(kConfigKey, 1, 0);
  EXPECT_EQ(read(PROPR_KIND_KRG).rc, PROPR_ERR_CONFIG_ACCESS);
}

TEST_F(Config, ArgumentChecks) {
  propr_conf conf{};
  u32 lo = 0;
  char home[261], err[64];
  u64 size = sizeof err;
  EXPECT_EQ(utgdv(nullptr, &lo, home, err, &size, "h", PROPR_KIND_KRG), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(utgdv(&conf, nullptr, home, err, &size, "h", PROPR_KIND_KRG), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(utgdv(&conf, &lo, nullptr, err, &size, "h", PROPR_KIND_HRG), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(utgdv(&conf, &lo, home, err, &size, nullptr, PROPR_KIND_HRG), PROPR_ERR_NULL_ARG);
  // Exactly one store kind has to be given; neither and both are refused alike.
  EXPECT_EQ(utgdv(&conf, &lo, home, err, &size, "h", 0), PROPR_ERR_BAD_ARG);
  EXPECT_EQ(utgdv(&conf, &lo, home, err, &size, "h", PROPR_KIND_KRG | PROPR_KIND_HRG),
            PROPR_ERR_BAD_ARG);
}

TEST_F(Config, ClusterValues) {
  cluster_key();
  put_sz(kConfigKey, "KRGCONFIG_LOC", "/loc/zero");  // value names compare without case
  // The value names do not follow the row numbers: "krgconfig_loc" is row 0, "krgmirrorconfig_loc"
  // row 1 and "krgconfig_loc3" row 2.
  put_sz(kConfigKey, "krgconfig_loc3", "/loc/two");
  propr_conf start{};
  std::strcpy(start.location[1], "kept");
  Read r = read(PROPR_KIND_KRG, "", &start);
  ASSERT_EQ(r.rc, PROPR_SUCCESS);
  EXPECT_STREQ(r.conf.location[0], "/loc/zero");
  EXPECT_STREQ(r.conf.location[1], "kept");  // a missing value leaves its row alone
  EXPECT_STREQ(r.conf.location[2], "/loc/two");
  EXPECT_EQ(r.local_only, 0u);

  // Only a text value that is the whole word "true", in whatever case, turns the flag on. "truest"
  // catches a comparison of the first four letters, and the REG_DWORD case a reader that ignores
  // the type.
  struct Case {
    DWORD type;
    std::string text;
    u32 local_only;
  } cases[] = {{REG_SZ, "TRUE", 1},
               {REG_SZ, "tRuE", 1},
               {REG_SZ, "yes", 0},
               {REG_SZ, "truest", 0},
               {REG_DWORD, "true", 0}};
  for (const Case &c : cases) {
    put_raw(kConfigKey, krghost::kLocalOnlyValue, c.type, c.text.c_str(),
            static_cast<DWORD>(c.text.size() + 1));
    r = read(PROPR_KIND_KRG);
    EXPECT_EQ(r.rc, PROPR_SUCCESS) << c.text;
    EXPECT_EQ(r.local_only, c.local_only) << c.type << c.text;
  }
}

// A row holds 260 characters and its NUL; a value that does not fit, or is
// not text, must neither overrun the row nor leave half a name in it.
TEST_F(Config, LocationValueBounds) {
  cluster_key();
  const std::string longest(260, 'a'), too_long(261, 'b');
  struct Case {
    DWORD type;
    std::string data;
    bool with_nul;
    const char *row;  // what row 1 holds after the read
  } cases[] = {
      {REG_SZ, longest, true, longest.c_str()},
      {REG_SZ, longest, false, longest.c_str()},  // stored without its terminator
      {REG_SZ, too_long, true, "kept"},
      {REG_SZ, too_long, false, "kept"},
      {REG_DWORD, "abcd", false, "kept"},
      {REG_SZ, "", true, "kept"},
  };
  put_sz(kConfigKey, "krgconfig_loc", "/loc/zero");
  for (const Case &c : cases) {
    // The size decides whether the terminator is stored: 261 bytes for the longest name with its
    // NUL, 260 without it. In the second case the reader has to add the NUL itself.
    put_raw(kConfigKey, "krgmirrorconfig_loc", c.type, c.data.data(),
            static_cast<DWORD>(c.data.size() + (c.with_nul ? 1 : 0)));
    propr_conf start{};
    std::strcpy(start.location[1], "kept");
    // The rows lie next to each other, so a NUL or a letter written one byte past row 1 would
    // replace the first 'Z'.
    std::memset(start.location[2], 'Z', sizeof start.location[2]);  // sentinel after row 1
    Read r = read(PROPR_KIND_KRG, "", &start);
    EXPECT_EQ(r.rc, PROPR_SUCCESS);
    EXPECT_STREQ(r.conf.location[1], c.row) << c.data.size() << c.with_nul;
    EXPECT_EQ(r.conf.location[2][0], 'Z');
  }
  // Row 0 is treated more strictly than the mirror row: the same oversized text is an error here,
  // where row 1 was merely left as it was.
  put_sz(kConfigKey, "krgconfig_loc", too_long);
  Read r = read(PROPR_KIND_KRG);
  EXPECT_EQ(r.rc, PROPR_ERR_BAD_LOCATION);
  EXPECT_EQ(r.err, "Error retrieving krgconfig_loc property.");
}

TEST_F(Config, NodeLocalHome) {
  node_key();
  put_sz(kHrgKey, "hrgconfig_loc", "/node/loc");
  const std::string exists_not = "qms_home registry value does not exist.";
  // The home is limited to 259 characters and its NUL, one less than a location row: 259 passes
  // and 260 is too long.
  struct Case {
    bool present;
    DWORD type;
    std::string text;
    u32 rc;
    std::string err_lead;  // the system's text may follow
  } cases[] = {
      {false, REG_SZ, "", PROPR_ERR_BAD_LOCATION, exists_not},
      {true, REG_SZ, "", PROPR_ERR_BAD_LOCATION, "qms_home registry value is empty"},
      {true, REG_SZ, std::string(260, 'h'), PROPR_ERR_BAD_LOCATION,
       "qms_home registry value too long"},
      {true, REG_DWORD, "/opt", PROPR_ERR_BAD_LOCATION, exists_not},  // as if missing
      {true, REG_SZ, std::string(259, 'h'), PROPR_SUCCESS, ""},
      {true, REG_SZ, "/opt/home", PROPR_SUCCESS, ""},
  };
  for (const Case &c : cases) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHrgKey, 0, KEY_WRITE, &k), ERROR_SUCCESS);
    // The result is ignored, because in the first round there is nothing to delete.
    RegDeleteValueA(k, "qms_home");
    RegCloseKey(k);
    if (c.present)
      put_raw(kHrgKey, "qms_home", c.type, c.text.c_str(), static_cast<DWORD>(c.text.size() + 1));
    Read r = read(PROPR_KIND_HRG);
    EXPECT_EQ(r.rc, c.rc) << c.text.size() << " " << c.type;
    EXPECT_EQ(r.err.rfind(c.err_lead, 0), 0u) << r.err;
    if (c.rc == PROPR_SUCCESS) {
      EXPECT_EQ(r.home, c.text);
      EXPECT_STREQ(r.conf.location[0], "/node/loc");
    } else {
      EXPECT_EQ(r.home, "");  // never a half-read or foreign-typed home
    }
  }
  // A query that fails for a reason other than a missing value is reported as an access error, not
  // as a bad location.
  krg_fault_add("RegQueryValueExA", 0, KRG_FAULT_FAIL, 0, "qms_home");
  Read r = read(PROPR_KIND_HRG);
  EXPECT_EQ(r.rc, PROPR_ERR_CONFIG_ACCESS);
  EXPECT_EQ(r.err.rfind("Error accessing qms_home registry value.", 0), 0u) << r.err;
}

TEST_F(Config, OlderFormatLocation) {
  const u32 flags = PROPR_KIND_KRG | PROPR_CONF_V92;
  Read r = read(flags);
  // The call fails, but row 0 already names the device that was tried.
  EXPECT_EQ(r.rc, PROPR_ERR_STORAGE);  // no "CfsKrgRoot" and no "krgcfg" device
  EXPECT_STREQ(r.conf.location[0], "\\\\.\\krgcfg");

  make_partition("krgcfg", 1 << 20);
  // The cluster key has not been created yet, so under the older-format flag its absence alone is
  // no failure.
  r = read(flags);
  EXPECT_EQ(r.rc, PROPR_SUCCESS);
  EXPECT_STREQ(r.conf.location[0], "\\\\.\\krgcfg");

  // From here the sources of row 0 are added in rising rank: the older registry value replaces the
  // device name, and "krgconfig_loc" replaces both.
  put_sz(krghost::kV92ConfigKey, krghost::kV92LocValue, "/cfs/krg92");
  cluster_key();
  put_sz(kConfigKey, "krgmirrorconfig_loc", "/loc/one");
  r = read(flags);
  EXPECT_EQ(r.rc, PROPR_SUCCESS);
  EXPECT_STREQ(r.conf.location[0], "/cfs/krg92");  // stays while "krgconfig_loc" is missing
  EXPECT_STREQ(r.conf.location[1], "/loc/one");
  put_sz(kConfigKey, "krgconfig_loc", "/loc/zero");
  r = read(flags);
  EXPECT_STREQ(r.conf.location[0], "/loc/zero");
}

class WriteBack : public Config {
 protected:
  void SetUp() override {
    Config::SetUp();
    cluster_key();
    for (u32 i = 0; i < 5; ++i) put_sz(kConfigKey, kLocValues[i], old_[i]);
  }
  void set_list(std::initializer_list<const char *> names) {
    // Slots past the end of the given list become empty, and utdvrp deletes the value of an empty
    // slot.
    std::memset(h_->proprhandle_filename, 0, sizeof h_->proprhandle_filename);
    u32 i = 0;
    for (const char *n : names) std::strcpy(h_->proprhandle_filename[i++], n);
  }
  // An entry of "<absent>" stands for a value that must not exist, as get_sz reports it.
  void expect_values(const char *const want[5]) {
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(get_sz(kConfigKey, kLocValues[i]), want[i]) << i;
  }
  const char *old_[5] = {"/old/0", "/old/1", "/old/2", "/old/3", "/old/4"};
};

TEST_F(WriteBack, RoundTripDeletesEmptySlots) {
  set_list({"/new/0", "/new/1", "/old/2", "/new/3"});
  ASSERT_EQ(utdvrp(h_.get(), 4, nullptr), PROPR_SUCCESS);
  const char *want[5] = {"/new/0", "/new/1", "/old/2", "/new/3", "<absent>"};
  expect_values(want);
  // Deleting a value that is already gone is no failure.
  ASSERT_EQ(utdvrp(h_.get(), 4, nullptr), PROPR_SUCCESS);

  // The read starts from zeroed rows, so the deleted fifth value comes back as an empty row, equal
  // to the empty slot in the handle.
  Read r = read(PROPR_KIND_KRG);
  ASSERT_EQ(r.rc, PROPR_SUCCESS);
  for (u32 i = 0; i < 5; ++i) EXPECT_STREQ(r.conf.location[i], h_->proprhandle_filename[i]);

  // The second argument has to be below 5, the number of slots: 4 was accepted above, 5 is
  // refused.
  EXPECT_EQ(utdvrp(h_.get(), 5, nullptr), PROPR_ERR_BAD_ARG);
  EXPECT_EQ(utdvrp(nullptr, 0, nullptr), PROPR_ERR_STORAGE);
  // Reading stays allowed and writing is denied. The write-back then answers "not configured",
  // unlike utgdv, which has a code of its own for a denied key.
  krg_reg_deny(kConfigKey, 0, 1);
  EXPECT_EQ(utdvrp(h_.get(), 0, nullptr), PROPR_ERR_NOT_CONFIGURED);
}

// A failure part-way must not leave some values new and others old: the
// store could then refuse to open with either list.
TEST_F(WriteBack, FailureAtAnyValuePutsTheOldListBack) {
  set_list({"/new/0", "/new/1", "/new/2", "/new/3"});  // slot 4 empty: a delete
  // Four names are set and one value is deleted, so the five cases stop the work at each slot in
  // turn. Only the nth call fails, which leaves the calls that put the old values back working:
  // with nth = 2, slot 0 is already new and has to be restored.
  struct Case {
    const char *call;
    unsigned nth;
  } cases[] = {{"RegSetValueExA", 1},
               {"RegSetValueExA", 2},
               {"RegSetValueExA", 3},
               {"RegSetValueExA", 4},
               {"RegDeleteValueA", 1}};
  for (const Case &c : cases) {
    krg_fault_reset();
    krg_fault_add(c.call, c.nth, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_EQ(utdvrp(h_.get(), 0, nullptr), PROPR_ERR_STORAGE) << c.call << c.nth;
    expect_values(old_);
    // The error record has to name the system error even though the restoring calls that followed
    // the failure succeeded.
    EXPECT_EQ(global_error().u_error_comp_type, static_cast<u32>(U_COMP_OSERR));
    EXPECT_NE(global_error().u_error_comp_error, 0u);
  }
  // An old value that was absent is absent again.
  krg_fault_reset();
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, &k), ERROR_SUCCESS);
  RegDeleteValueA(k, "krgconfig_loc4");
  RegCloseKey(k);
  set_list({"/new/0", "/new/1", "/new/2", "/new/3", "/new/4"});
  // The fifth set fails after slots 0 to 3 were written. Slot 3 had no value before, so undoing it
  // means deleting it, not writing an empty text.
  krg_fault_add("RegSetValueExA", 5, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(utdvrp(h_.get(), 3, nullptr), PROPR_ERR_STORAGE);
  const char *want[5] = {"/old/0", "/old/1", "/old/2", "<absent>", "/old/4"};
  expect_values(want);
}

TEST_F(WriteBack, NodeLocalKind) {
  node_key();
  put_sz(kHrgKey, "hrgconfig_loc", "/old/node");
  caller_.ctx.krgctx_kind = PROPR_KIND_HRG;
  caller_.ctx.krgctx_hostname = "node1";
  set_list({"/new/node"});
  ASSERT_EQ(utdvrp(h_.get(), 0, nullptr), PROPR_SUCCESS);
  EXPECT_EQ(get_sz(kHrgKey, "hrgconfig_loc"), "/new/node");
  // The cluster list written by SetUp is untouched, since the kind in the context selects the
  // node-local key alone.
  EXPECT_EQ(get_sz(kConfigKey, "krgconfig_loc"), "/old/0");
}

}  // namespace
