// Fixture of the 10.x engine's tests: a primary and, when asked, a mirror
// file named in the registry stand-in, the engine's format and open, bare
// handles for the layers below the open, and raw access to the files at
// logical store offsets.
#ifndef TESTS_FORMAT10_V10_FIXTURE_H
#define TESTS_FORMAT10_V10_FIXTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "format10/format10.h"
#include "krghost.h"
#include "support/node_root.h"

namespace krgtest {

using V10Page = std::vector<u8>;

// Data page 0 of a store of 3 bitmaps, as a logical page number.
inline constexpr u32 kV10Rtnst = 131072;

class V10Test : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    caller = std::make_unique<krghost::Caller>();
    p0 = root_ + "/v10-0.krg";
    p1 = root_ + "/v10-1.krg";
    krg_alert_capture(1);
  }
  void TearDown() override {
    if (ctx != nullptr) propr10_close(ctx);
    ctx = nullptr;
    for (propr10handle *h : bare_) release_bare(h);
    bare_.clear();
    krg_alert_capture(0);
    caller.reset();
    TempRootTest::TearDown();
  }

  // The primary (and the mirror, when named) in the registry, with
  // Local_Only "false"; files made at `bytes` unless the name is a device.
  void configure(const std::string &primary, const std::string &mirror = "",
                 u64 bytes = PROPR10_FILE_BYTES) {
    for (const std::string &p : {primary, mirror})
      if (!p.empty() && p[0] == '/') {
        ASSERT_TRUE(krghost::make_location_file(p, bytes, true));
      }
    const char *key = krghost::kConfigKey;
    ASSERT_EQ(krghost::set_config_text(key, PROPR10_CONF_PRIMARY, primary), 0);
    ASSERT_EQ(krghost::set_config_text(key, krghost::kLocalOnlyValue, "false"), 0);
    set_mirror(mirror);
  }
  static void set_mirror(const std::string &mirror) {
    if (!mirror.empty()) {
      ASSERT_EQ(krghost::set_config_text(krghost::kConfigKey, PROPR10_CONF_MIRROR, mirror), 0);
      return;
    }
    HKEY k{};
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, krghost::kConfigKey, 0, KEY_SET_VALUE, &k) == 0) {
      RegDeleteValueA(k, PROPR10_CONF_MIRROR);
      RegCloseKey(k);
    }
  }
  void format(bool mirror, u32 id = 7) {
    configure(p0, mirror ? p1 : "");
    ASSERT_EQ(propr10_format(caller->mem, caller->sctx, &caller->ctx, id), 0u);
  }
  u32 open(u32 level = prkrg_install_level) {
    caller->ctx.krgctx_mode = level;
    return propr10_open(&ctx, caller->mem, caller->sctx, nullptr, &caller->ctx, level, nullptr);
  }
  void close() {
    ASSERT_EQ(propr10_close(ctx), 0u);
    ctx = nullptr;
  }
  propr10handle *h() const { return propr10_handle(ctx); }

  // A handle as the open builds it, before its locations are opened; the
  // fixture releases it.
  propr10handle *bare(u32 level = prkrg_install_level) {
    auto *b = static_cast<propr10handle *>(u_allocm(caller->mem, sizeof(propr10handle)));
    b->propr10handle_metactx = caller->mem;
    b->propr10handle_sctx = caller->sctx;
    caller->ctx.krgctx_mode = level;
    b->propr10handle_krgctx = &caller->ctx;
    b->propr10handle_bootlevel = level;
    b->propr10handle_read_device = 1;
    propr10ut_compreg(b);
    b->propr10handle_bootbuf = static_cast<u8 *>(u_allocm(caller->mem, PROPR_PAGE_SIZE));
    b->propr10handle_superbuf = static_cast<u8 *>(u_allocm(caller->mem, PROPR_PAGE_SIZE));
    bare_.push_back(b);
    return b;
  }

  // Raw pages of a location file at logical store page `page`.
  static V10Page raw(const std::string &path, u32 page, u32 count = 1) {
    V10Page p(size_t(count) * PROPR_PAGE_SIZE);
    const int fd = ::open(path.c_str(), O_RDONLY);
    (void)!pread(fd, p.data(), p.size(), off_t(PROPR_PREFIX_BYTES) + off_t(page) * PROPR_PAGE_SIZE);
    ::close(fd);
    return p;
  }
  static void put_raw(const std::string &path, u32 page, const V10Page &p) {
    const int fd = ::open(path.c_str(), O_RDWR);
    (void)!pwrite(fd, p.data(), p.size(), off_t(PROPR_PREFIX_BYTES) + off_t(page) * PROPR_PAGE_SIZE);
    ::close(fd);
  }
  // Changes a big-endian field of a location's boot block.
  static void set_boot_field(const std::string &path, u32 off, u32 value) {
    V10Page b = raw(path, 0);
    proprut_put_be32_at(b.data(), off, value);
    propr10ut_set_checksum(b.data(), PROPR_PAGE_SIZE);
    put_raw(path, 0, b);
  }
  static std::string alerts() {
    char buf[8192] = {};
    krg_alert_take(buf, sizeof buf - 1);
    return buf;
  }
  static u32 count_of(const std::string &text, const std::string &what) {
    u32 n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<krghost::Caller> caller;
  std::string p0, p1;
  prop_ctx *ctx = nullptr;

 private:
  void release_bare(propr10handle *b) {
    propr10ioterm(b);
    if (b->propr10handle_fcl != nullptr) {
      for (u32 k = 0; k < b->propr10handle_num_fcl; ++k) u_freem(caller->mem, b->propr10handle_fcl[k]);
      u_freem(caller->mem, b->propr10handle_fcl);
    }
    if (b->propr10handle_propr10_log != nullptr) {
      if (b->propr10handle_propr10_log->propr10_log_buf != nullptr)
        u_freem(caller->mem, b->propr10handle_propr10_log->propr10_log_buf);
      u_freem(caller->mem, b->propr10handle_propr10_log);
    }
    if (b->propr10handle_bootbuf != nullptr) u_freem(caller->mem, b->propr10handle_bootbuf);
    if (b->propr10handle_superbuf != nullptr) u_freem(caller->mem, b->propr10handle_superbuf);
    u_freem(caller->mem, b);
  }
  std::vector<propr10handle *> bare_;
};

}  // namespace krgtest

#endif  // TESTS_FORMAT10_V10_FIXTURE_H
