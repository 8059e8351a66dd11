// Fixture of the storage, configuration and device-id tests: a private node
// root, a caller's registry context, a zeroed back-end handle, captured
// trace lines, and small helpers for location files and registry values.
#ifndef TESTS_STORE_UT_FIXTURE_H
#define TESTS_STORE_UT_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/node_root.h"
#include "support/store_fixture.h"

namespace krgtest {

// Gives each test a clean environment, a handle tied to a caller's context, and trace capture that
// is on from SetUp to TearDown. The helpers then build what the handle is to work on: location
// files, raw partitions, the configured name list and registry values. The free functions at the
// end serve the registry side and need no fixture object.
constexpr u64 kOverhead = PROPR_LOC_OVERHEAD;

class UtTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char *v : kEnv) unsetenv(v);
    krg_trace_capture(1);
    h_ = std::make_unique<proprhandle>();
    h_->metactx = caller_.mem;
    h_->proprhandle_krgctx = &caller_.ctx;
  }
  void TearDown() override {
    // The handle is closed while the node root still stands. The test for null lets TearDown run
    // after a SetUp that stopped early or a test that gave the handle up.
    if (h_ != nullptr) utclose(h_.get());
    krg_trace_capture(0);
    for (const char *v : kEnv) unsetenv(v);
    TempRootTest::TearDown();
  }

  // A location file of `bytes` bytes (sparse), returning its path.
  std::string make_file(const std::string &leaf, u64 bytes) {
    const std::string path = root_ + "/" + leaf;
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, bytes);
    return path;
  }
  // A raw partition "\\.\NAME" of `bytes` bytes.
  static std::string make_partition(const std::string &name, u64 bytes, u32 sector = 512) {
    EXPECT_EQ(krg_device_create(name.c_str(), bytes, sector), 0);
    return "\\\\.\\" + name;
  }
  static std::vector<u8> file_bytes(const std::string &path, u64 off, size_t len) {
    std::vector<u8> out(len);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(off));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
    // Cuts the result to what was really read, so a range that runs past the end of the file gives
    // fewer bytes instead of zeros.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  }
  void configure(std::initializer_list<std::string> names) {
    u32 i = 0;
    for (const std::string &n : names) {
      std::strncpy(h_->proprhandle_filename[i], n.c_str(), PROPR_NAME_MAX);
      ++i;
    }
    // Only the first i rows are new; later rows keep what they held, and the count tells them
    // apart.
    h_->proprhandle_configured_device_count = i;
  }
  static std::string traces() {
    std::string all(1 << 20, '\0');
    all.resize(krg_trace_take(all.data(), all.size()));
    return all;
  }
  const u_error_rec &global_error() const { return caller_.tab.errtab_global; }

  static constexpr const char *kEnv[] = {"KRG_DEVELOPER_ENV", "KRG_LOC", "HRG_LOC"};
  CallerCtx caller_;
  // Declared after caller_ and so destroyed before it, because the handle keeps pointers into the
  // caller's context.
  std::unique_ptr<proprhandle> h_;
};

// Registry values of the location configuration.
inline void put_sz(const char *key, const char *value, const std::string &text) {
  ASSERT_EQ(krghost::set_config_text(key, value, text), ERROR_SUCCESS);
}
inline void put_raw(const char *key, const char *value, DWORD type, const void *data, DWORD size) {
  ASSERT_EQ(krghost::set_config_value(key, value, type, data, size), ERROR_SUCCESS);
}
// The value's text, or "<absent>".
inline std::string get_sz(const char *key, const char *value) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return "<nokey>";
  // One byte is held back from the query, so a text stored without its NUL still ends in the
  // zeroed buffer. A query that fails for whatever reason, a text over 1023 bytes included, reads
  // as "<absent>".
  char buf[1024] = {};
  DWORD size = sizeof buf - 1, type = 0;
  const LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<u8 *>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<absent>";
}

using krghost::kConfigKey;
using krghost::kLocValues;
constexpr const char kHrgKey[] = "SOFTWARE\\Zentar\\hrg";

}  // namespace krgtest

#endif  // TESTS_STORE_UT_FIXTURE_H
