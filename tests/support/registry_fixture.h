// Test fixture of the registry operations: a private node root, one to five
// file locations configured in the registry stand-in, the contexts a registry
// server hands the back end, setup/init/terminate helpers through the exports,
// raw page access to the location files, and a dump of a store's tree (names,
// values, security) read back through the exports for comparing states.
#ifndef TESTS_REGISTRY_FIXTURE_H
#define TESTS_REGISTRY_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hooks.h"
#include "registry/registry.h"
#include "support/store_fixture.h"

namespace krgtest {

using Page = std::vector<u8>;

using krghost::kFirstKeys;
// Size of a sparse location file: the least a file location is measured at.
inline constexpr u64 kLocBytes = krghost::kMinLocBytes;

class RegStore : public krghost::Server {
 public:
  // `nloc` location files of `bytes` each (0: none configured).
  explicit RegStore(u32 nloc = 1, u64 bytes = kLocBytes) {
    char tmpl[] = "/tmp/krgreg.XXXXXX";
    root = mkdtemp(tmpl);
    krg_set_node_root(root.c_str());
    krg_fault_reset();
    krg_alert_capture(1);
    krg_alert_take(nullptr, 0);
    krg_trace_capture(1);
    krg_trace_take(nullptr, 0);
    krg_reg_create_key(krghost::kConfigKey);
    for (u32 i = 0; i < nloc; ++i) add_location(i, bytes);
    // Buffered opens: the sparse test files need no sector alignment.
    caller.ctx.krgctx_developer = 1;
    sec = make_sec(ALL_ACCESS, READ, QUERY_KEY, "root", "dba");
    baseline = lmm_live_blocks(caller.mem);
  }
  ~RegStore() {
    if (ctx) terminate();
    krg_fault_reset();
    krg_trace_capture(0);
    krg_alert_capture(0);
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
  }
  RegStore(const RegStore &) = delete;
  RegStore &operator=(const RegStore &) = delete;

  // Creates the file for slot `i` and names it in the slot's registry value.
  void add_location(u32 i, u64 bytes = kLocBytes) {
    const std::string path = root + "/loc" + std::to_string(i) + ".krg";
    krghost::add_location(i, path, bytes, false);
    if (paths.size() <= i) paths.resize(i + 1);
    paths[i] = path;
  }

  // Formats, closes and opens again in `mode`.
  void fresh(u32 mode = prkrg_install_level) {
    ASSERT_EQ(setup(), 0u);
    ASSERT_EQ(terminate(), 0u);
    ASSERT_EQ(init(mode), 0u);
  }
  // Blocks of the caller's memory context that the back end still holds.
  size_t leaked() const { return lmm_live_blocks(caller.mem) - baseline; }

  // ---- raw page access to the location files ----
  Page read_at(u32 slot, u64 device_off, u32 len = PROPR_PAGE_SIZE) const {
    Page p(len);
    int fd = ::open(paths[slot].c_str(), O_RDONLY);
    (void)!pread(fd, p.data(), p.size(), off_t(device_off));
    ::close(fd);
    return p;
  }
  void write_at(u32 slot, u64 device_off, const Page &p) const {
    int fd = ::open(paths[slot].c_str(), O_RDWR);
    (void)!pwrite(fd, p.data(), p.size(), off_t(device_off));
    ::close(fd);
  }
  // Store page `page` of location `slot`.
  Page page(u32 slot, u32 page) const {
    return read_at(slot, PROPR_PREFIX_BYTES + u64(page) * PROPR_PAGE_SIZE);
  }
  void put_page(u32 slot, u32 page, const Page &p) const {
    write_at(slot, PROPR_PREFIX_BYTES + u64(page) * PROPR_PAGE_SIZE, p);
  }
  static u32 be32(const Page &p, u32 off) {
    u32 v = 0;
    proprutgetbe32(&p[off], &v);
    return v;
  }
  static void put_be32(Page &p, u32 off, u32 v) { proprutputbe32(v, &p[off]); }
  static void rechecksum(Page &p) { proprut_set_checksum(p.data(), PROPR_PAGE_SIZE); }

  // ---- captured output of the stand-ins ----
  static std::string trace() {
    std::string out(1 << 22, '\0');
    out.resize(krg_trace_take(out.data(), out.size()));
    return out;
  }
  static std::string alerts() {
    char buf[8192] = {};
    krg_alert_take(buf, sizeof buf);
    return buf;
  }

  // ---- the tree, read through the exports ----
  // One line per key below `tops`, in name order: name, data type, value
  // size, value bytes (hex, or a digest past 64 bytes), permission levels,
  // owner and group.  Keys that cannot be read show their status code.
  std::string tree(const std::vector<std::string> &tops = {std::begin(kFirstKeys),
                                                           std::end(kFirstKeys)}) {
    std::string out;
    std::vector<std::string> sorted = tops;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string &t : sorted)
      walk(t, [&out](const krghost::KeyView &k) { out += tree_line(k); });
    return out;
  }
  // The direct subkeys of `name`, sorted (an empty list when it cannot be read).
  std::vector<std::string> children(const std::string &name) {
    std::vector<std::string> names;
    const krghost::KeyRef key(ctx, name.c_str());
    if (key.rc == 0 && subkeys(key.key, &names) != 0) names.clear();
    return names;
  }

  std::string root;
  std::vector<std::string> paths;
  size_t baseline = 0;

 private:
  static std::string value_text(const u8 *v, u32 n) {
    char buf[32];
    std::string out;
    if (n <= 64) {
      for (u32 i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", v[i]);
        out += buf;
      }
      return out;
    }
    u64 h = 1469598103934665603ull;  // FNV-1a
    for (u32 i = 0; i < n; ++i) h = (h ^ v[i]) * 1099511628211ull;
    std::snprintf(buf, sizeof buf, "#%016llx", (unsigned long long)h);
    return buf;
  }

  static std::string tree_line(const krghost::KeyView &k) {
    if (k.open_rc != 0) return k.name + " open=" + std::to_string(k.open_rc) + "\n";
    char line[512];
    std::snprintf(line, sizeof line, "%s type=%u size=%u value=%s sec=%u/%u/%u %.64s:%.64s",
                  k.name.c_str(), k.type, k.size, value_text(k.value, k.size).c_str(),
                  k.sec.userperm, k.sec.groupperm, k.sec.otherperm, k.sec.username,
                  k.sec.groupname);
    std::string out = line;
    if (k.value_rc != 0) out += " get=" + std::to_string(k.value_rc);
    if (k.sec_rc != 0) out += " getsec=" + std::to_string(k.sec_rc);
    return out + "\n";
  }
};

// A test with one configured location file.
class RegistryTest : public ::testing::Test {
 protected:
  RegStore store{1};
};

}  // namespace krgtest

#endif  // TESTS_REGISTRY_FIXTURE_H
