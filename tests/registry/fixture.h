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

#include "registry/registry.h"
#include "store/fixture_util.h"

namespace krgtest {

using Page = std::vector<u8>;

inline const char *const kLocValues[PROPR_MAX_LOC] = {
    "krgconfig_loc", "krgmirrorconfig_loc", "krgconfig_loc3", "krgconfig_loc4", "krgconfig_loc5"};
inline const char *const kFirstKeys[] = {"DATABASE", "SYSTEM", "QMS"};

// Size of a sparse location file: the least a file location is measured at.
inline constexpr u64 kLocBytes = PROPR_LOC_OVERHEAD + u64(PROPR_FILE_MIN_PAGES) * PROPR_PAGE_SIZE;

class RegStore {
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
    krg_reg_create_key("SOFTWARE\\Zentar\\krg");
    for (u32 i = 0; i < nloc; ++i) add_location(i, bytes);
    // Buffered opens: the sparse test files need no sector alignment.
    caller.ctx.krgctx_developer = 1;
    sec = make_sec(ALL_ACCESS, READ, QUERY_KEY, "root", "dba");
    baseline = lmm_live_blocks(caller.mem);
  }
  ~RegStore() {
    if (ctx) prop_terminate(ctx, 0);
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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    (void)!ftruncate(fd, off_t(bytes));
    ::close(fd);
    set_location_value(i, path);
    if (paths.size() <= i) paths.resize(i + 1);
    paths[i] = path;
  }
  static void set_location_value(u32 i, const std::string &value) {
    HKEY key{};
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zentar\\krg", 0, KEY_WRITE, &key);
    RegSetValueExA(key, kLocValues[i], 0, REG_SZ, reinterpret_cast<const u8 *>(value.c_str()),
                   DWORD(value.size() + 1));
    RegCloseKey(key);
  }

  // The registry context handed over, or NULL when the test asks for none.
  krgctx *kctx() { return use_krgctx ? &caller.ctx : nullptr; }

  u32 setup(u32 mode = prkrg_install_level, u32 *krgid = nullptr) {
    return prop_setup(&ctx, caller.sctx, &sclsctx, &sec, caller.mem, kctx(), mode, krgid);
  }
  u32 init(u32 mode = prkrg_install_level, void *arg = nullptr) {
    return prop_init(&ctx, caller.mem, caller.sctx, &sclsctx, mode, kctx(), arg);
  }
  u32 terminate(u32 flags = 0) {
    const u32 rc = prop_terminate(ctx, flags);
    if (!(flags & PROPR_TERM_KEEP_CTX)) ctx = nullptr;
    return rc;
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
  std::string tree(const std::vector<std::string> &tops = {"DATABASE", "SYSTEM", "QMS"}) {
    std::string out;
    std::vector<std::string> sorted = tops;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string &t : sorted) walk(t, out);
    return out;
  }
  // The direct subkeys of `name`, sorted (an empty list when it cannot be read).
  std::vector<std::string> children(const std::string &name) {
    std::vector<std::string> names;
    prop_key *key = nullptr;
    if (prop_open(ctx, name.c_str(), &key, 0) != 0) return names;
    names = children_of(key);
    prop_close(ctx, key);
    return names;
  }

  CallerCtx caller;
  std::string root;
  std::vector<std::string> paths;
  int sclsctx = 0;  // the cluster-services context is only passed through
  bool use_krgctx = true;
  sec_attr sec{};
  prop_ctx *ctx = nullptr;
  size_t baseline = 0;

 private:
  std::vector<std::string> children_of(prop_key *key) {
    std::vector<std::string> names;
    char *list = nullptr;
    u32 len = 0, count = 0;
    if (prop_enum_subkey(ctx, key, &list, &len, &count) != 0 || list == nullptr) return names;
    const char *p = list;
    for (u32 i = 0; i < count && p < list + len; ++i, p += std::strlen(p) + 1) names.push_back(p);
    u_freem(caller.mem, list);
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string value_text(const std::vector<u8> &v) {
    char buf[32];
    std::string out;
    if (v.size() <= 64) {
      for (u8 b : v) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
      }
      return out;
    }
    u64 h = 1469598103934665603ull;  // FNV-1a
    for (u8 b : v) h = (h ^ b) * 1099511628211ull;
    std::snprintf(buf, sizeof buf, "#%016llx", (unsigned long long)h);
    return buf;
  }

  void walk(const std::string &name, std::string &out) {
    prop_key *key = nullptr;
    if (u32 rc = prop_open(ctx, name.c_str(), &key, 0)) {
      out += name + " open=" + std::to_string(rc) + "\n";
      return;
    }
    std::vector<u8> value(PROPR_MAX_VALUE_SIZE);
    u32 type = 0, size = u32(value.size());
    const u32 grc = prop_get_value(ctx, key, &type, value.data(), &size, 0);
    value.resize(grc == 0 ? size : 0);
    sec_attr s{};
    const u32 src = prop_get_security(ctx, key, &s);
    char line[512];
    std::snprintf(line, sizeof line, "%s type=%u size=%u value=%s sec=%u/%u/%u %.64s:%.64s",
                  name.c_str(), type, grc == 0 ? size : 0, value_text(value).c_str(), s.userperm,
                  s.groupperm, s.otherperm, s.username, s.groupname);
    out += line;
    if (grc != 0) out += " get=" + std::to_string(grc);
    if (src != 0) out += " getsec=" + std::to_string(src);
    out += "\n";
    const std::vector<std::string> subs = children_of(key);
    prop_close(ctx, key);
    for (const std::string &s2 : subs) walk(name + "." + s2, out);
  }
};

// A test with one configured location file.
class RegistryTest : public ::testing::Test {
 protected:
  RegStore store{1};
};

}  // namespace krgtest

#endif  // TESTS_REGISTRY_FIXTURE_H
