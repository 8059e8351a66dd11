// Registry over files: names without case, value sizes, persistence,
// atomic replacement, per-mask access and injected failures.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/node_root.h"

namespace {

// The spelling used to create the key; some tests open or deny it in another case on purpose.
constexpr const char *kKey = "SOFTWARE\\Zentar\\krg";

// Creates the key in each test's private root and wraps the raw calls, so that tests compare plain
// strings and codes.
class WinRegistry : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(krg_reg_create_key(kKey), 0);
  }
  static HKEY open(DWORD access, const char *key = kKey) {
    HKEY k = nullptr;
    // A failed open is recorded but does not stop the test; the caller then gets whatever k holds,
    // so use this only where the open must succeed.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, access, &k), 0);
    return k;
  }
  static LONG set(HKEY k, const char *value, const std::string &text) {
    // REG_SZ data includes its terminator, hence size() + 1: "TRUE" is stored as 5 bytes.
    return RegSetValueExA(k, value, 0, REG_SZ, reinterpret_cast<const u8 *>(text.c_str()),
                          DWORD(text.size() + 1));
  }
  // The value's text, or "#<code>" when the query fails.
  static std::string get(HKEY k, const char *value, DWORD *type = nullptr) {
    // Larger than the longest value used here, 250 characters and the NUL. Zero-filled, so the
    // text is terminated in any case.
    char buf[300] = {};
    DWORD size = sizeof buf, t = 0;
    LONG rc = RegQueryValueExA(k, value, nullptr, &t, reinterpret_cast<u8 *>(buf), &size);
    if (type != nullptr) *type = t;
    // Puts the code into the string, so a failure can be compared like a value: not found is "#2",
    // access denied "#5".
    return rc == 0 ? std::string(buf) : "#" + std::to_string(rc);
  }
};

TEST_F(WinRegistry, KeyAndValueNamesIgnoreCase) {
  // Opened in a different case from the one used by SetUp, so key names are tested along with
  // value names.
  HKEY k = open(KEY_WRITE | KEY_QUERY_VALUE, "software\\ZENTAR\\Krg");
  ASSERT_EQ(set(k, "KrgConfig_Loc", "/data/loc0"), 0);
  ASSERT_EQ(set(k, "krgmirrorconfig_loc", "/data/loc1"), 0);
  DWORD type = 0;
  EXPECT_EQ(get(k, "KRGCONFIG_LOC", &type), "/data/loc0");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(get(k, "krgMirrorConfig_LOC"), "/data/loc1");
  ASSERT_EQ(set(k, "KRGCONFIG_LOC", "/data/new"), 0) << "one value under both spellings";
  EXPECT_EQ(get(k, "krgconfig_loc"), "/data/new");
  EXPECT_EQ(RegCloseKey(k), 0);

  // Starts non-null, so the later check proves that a failed open clears the handle.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zentar\\hrg", 0, KEY_QUERY_VALUE, &missing),
      ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(WinRegistry, QueryReportsTheSizeNeeded) {
  HKEY k = open(KEY_ALL_ACCESS);
  const std::string text = "\\\\.\\krgcfg";  // 10 characters and the NUL
  ASSERT_EQ(set(k, "CfsKrgRoot", text), 0);
  DWORD type = 0, size = 0;
  // A null data pointer asks for type and size only, and counts as success.
  EXPECT_EQ(RegQueryValueExA(k, "cfskrgroot", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(type, REG_SZ);
  char buf[16];
  memset(buf, '*', sizeof buf);
  // One byte short: the text would fit but its terminator would not.
  size = 10;
  EXPECT_EQ(RegQueryValueExA(k, "cfskrgroot", nullptr, &type, reinterpret_cast<u8 *>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(buf[0], '*') << "a buffer too small is left alone";
  // The exact size must be enough, with no spare byte demanded.
  size = 11;
  EXPECT_EQ(RegQueryValueExA(k, "cfskrgroot", nullptr, &type, reinterpret_cast<u8 *>(buf), &size),
            0);
  EXPECT_STREQ(buf, text.c_str());

  u32 number = 42;
  ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<u8 *>(&number), 4), 0);
  EXPECT_EQ(RegQueryValueExA(k, "count", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegCloseKey(k), 0);
}

TEST_F(WinRegistry, ValuesPersistAcrossReopenAndProcesses) {
  // Writing from a child shows that the value is kept outside the process's memory.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_WRITE, &k) != 0) _exit(1);
    // Status 1 means the open failed and 2 the set. _exit also keeps the child from running the
    // teardown, which would delete the shared root.
    _exit(set(k, "Local_Only", "TRUE") == 0 ? 0 : 2);  // exits without closing the key
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  HKEY k = open(KEY_ALL_ACCESS);
  EXPECT_EQ(get(k, "local_only"), "TRUE");
  ASSERT_EQ(RegDeleteValueA(k, "LOCAL_ONLY"), 0);
  EXPECT_EQ(RegCloseKey(k), 0);
  // A fresh handle, so the deletion is seen in the stored key and not just through the handle that
  // made it.
  k = open(KEY_QUERY_VALUE);
  EXPECT_EQ(get(k, "Local_Only"), "#2");
  EXPECT_EQ(RegCloseKey(k), 0);
}

TEST_F(WinRegistry, DeletingAnAbsentValueGivesNotFound) {
  HKEY k = open(KEY_ALL_ACCESS);
  EXPECT_EQ(RegDeleteValueA(k, "krgconfig_loc5"), ERROR_FILE_NOT_FOUND);
  // Set and deleted again, so the second not-found follows a real deletion and not only a name
  // that never existed.
  ASSERT_EQ(set(k, "krgconfig_loc5", "x"), 0);
  EXPECT_EQ(RegDeleteValueA(k, "krgconfig_loc5"), 0);
  EXPECT_EQ(RegDeleteValueA(k, "krgconfig_loc5"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(k), 0);
}

// A reader running beside a writer that swaps a long and a short value must
// only ever see one of the two whole values.
TEST_F(WinRegistry, ReplacingAValueIsAtomic) {
  // The lengths differ widely, so a mix of old and new content would equal neither string.
  const std::string long_text(250, 'L'), short_text = "s";
  HKEY k = open(KEY_ALL_ACCESS);
  ASSERT_EQ(set(k, "krgconfig_loc", long_text), 0);
  std::atomic<bool> stop{false};
  // Not atomic: only the reader writes it, and it is read after the join.
  int torn = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      // A failed query returns "#" and its code, which matches neither text, so a moment without
      // the value counts as torn too.
      std::string v = get(k, "krgconfig_loc");
      if (v != long_text && v != short_text) ++torn;
    }
  });
  // Even rounds write the short text and odd ones the long text. The last round is 299, which is
  // why the long text is expected at the end.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(set(k, "krgconfig_loc", i % 2 ? long_text : short_text), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(get(k, "krgconfig_loc"), long_text);
  EXPECT_EQ(RegCloseKey(k), 0);
  int leftovers = 0;
  // Searches the whole registry tree, since 300 replacements would leave many such names if they
  // were not cleaned up.
  for (const auto &e : std::filesystem::recursive_directory_iterator(root_ + "/registry")) {
    leftovers += e.path().filename().string().starts_with(".t.");
  }
  EXPECT_EQ(leftovers, 0) << "no temporary file stays behind";
}

TEST_F(WinRegistry, AccessIsDecidedByTheRequestedMask) {
  HKEY k = open(KEY_WRITE);
  ASSERT_EQ(set(k, "krgconfig_loc", "/a"), 0);
  EXPECT_EQ(get(k, "krgconfig_loc"), "#5") << "a write-only key cannot be queried";
  EXPECT_EQ(RegCloseKey(k), 0);
  k = open(KEY_QUERY_VALUE);
  // The key itself allows writing, as the open above showed; the refusal comes from the mask of
  // this handle.
  EXPECT_EQ(set(k, "krgconfig_loc", "/b"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(k, "krgconfig_loc"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(k), 0);

  struct Case {
    int deny_read, deny_write;
    DWORD access;
    LONG expect;
  } cases[] = {
      {0, 1, KEY_QUERY_VALUE, 0},
      {0, 1, KEY_READ, 0},
      {0, 1, KEY_WRITE, ERROR_ACCESS_DENIED},
      {0, 1, KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
      {1, 0, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      {1, 0, KEY_WRITE, 0},
      {0, 0, KEY_ALL_ACCESS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.deny_read << c.deny_write << " " << c.access);
    // Each call replaces the denial of the case before, and the last case, 0 and 0, lifts it.
    // KEY_ALL_ACCESS asks for both kinds of access, so one denied kind is enough to refuse it.
    krg_reg_deny("software\\zentar\\KRG", c.deny_read, c.deny_write);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, c.access, &h), c.expect);
    if (h != nullptr) {
      EXPECT_EQ(RegCloseKey(h), 0);
    }
  }

  // A denial is kept with the key, so another process meets it too.
  krg_reg_deny(kKey, 0, 1);
  // The child opens the key itself, so it can learn of the denial only from what is stored.
  pid_t pid = fork();
  if (pid == 0) {
    HKEY h = nullptr;
    _exit(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_WRITE, &h) == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WinRegistry, EveryCallTakesAnInjectedFailure) {
  // Opened and filled before the reset, so neither call counts towards the rules below.
  HKEY k = open(KEY_ALL_ACCESS);
  ASSERT_EQ(set(k, "krgconfig_loc", "/old"), 0);
  krg_fault_reset();  // count from here
  krg_fault_add("RegOpenKeyExA", 1, KRG_FAULT_FAIL, 0, nullptr);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(h, nullptr);

  // Matches by value name, so the same call on another value still works.
  krg_fault_add("RegSetValueExA", 0, KRG_FAULT_FAIL, 0, "krgconfig_loc");
  EXPECT_EQ(set(k, "krgconfig_loc", "/new"), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_REGISTRY_IO_FAILED));
  EXPECT_EQ(set(k, "krgmirrorconfig_loc", "/m"), 0) << "the rule names one value";
  krg_fault_add("RegDeleteValueA", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(RegDeleteValueA(k, "krgconfig_loc"), ERROR_REGISTRY_IO_FAILED);
  krg_fault_add("RegQueryValueExA", 1, KRG_FAULT_FAIL, ERROR_MORE_DATA, nullptr);
  // 234 is ERROR_MORE_DATA: a code given in the rule is returned as it stands instead of the
  // call's default.
  EXPECT_EQ(get(k, "krgconfig_loc"), "#234");
  // The rule named call 1 only, so this second query goes through and can show the stored text.
  EXPECT_EQ(get(k, "krgconfig_loc"), "/old") << "failed set and delete changed nothing";

  krg_fault_add("RegCloseKey", 1, KRG_FAULT_FAIL, 0, nullptr);
  // Unlike CloseHandle, a failed RegCloseKey still drops the key, so the caller must not try again
  // with it.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(get(k, "krgconfig_loc"), "#6") << "the key is gone all the same";
}

}  // namespace
