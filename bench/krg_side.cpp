// The store driven through its exports, as the registry server drives it.
#include "krg_side.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "propr.h"

namespace krgbench {
namespace {

const char *const kLocValues[PROPR_MAX_LOC] = {
    "krgconfig_loc", "krgmirrorconfig_loc", "krgconfig_loc3", "krgconfig_loc4", "krgconfig_loc5"};
const char kConfigKey[] = "SOFTWARE\\Zentar\\krg";
// Prefix and fixed area beyond the data pages, and the least file size that
// a location is measured at (a smaller file counts as this many pages).
constexpr unsigned long long kLocOverhead = 0x41F000ull;
constexpr unsigned long long kMinLocPages = 65536ull;

// The enumeration's name list is a guarded block of the caller's allocator:
// two 8-byte guard words precede the data the caller is given.
void release_guarded(lmmctx *mem, char *list) {
  if (list != nullptr) lmmfree(mem, lmmtophp(mem), list - 16, 0);
}

WriteBreakdown::Kind kind_of(const proprhandle *h, u32 off) {
  const u32 page = off / PROPR_PAGE_SIZE;
  if (page == 0) return WriteBreakdown::kBoot;
  if (page <= 2) return WriteBreakdown::kSuper;
  if (page < 3 + 2 * h->proprhandle_num_fcl) return WriteBreakdown::kBitmap;
  if (off == h->proprhandle_lsst) return WriteBreakdown::kLogMeta;
  if (off > h->proprhandle_lsst &&
      off < h->proprhandle_lsst + h->proprhandle_num_log * PROPR_PAGE_SIZE)
    return WriteBreakdown::kBefore;
  if (off >= h->proprhandle_rtnst) return WriteBreakdown::kInPlace;
  return WriteBreakdown::kOther;
}

}  // namespace

KrgStore::KrgStore(const std::string &dir, const std::string &name, KrgConfig cfg)
    : cfg_(cfg), root_(dir + "/" + name + "-node"), mem_(lmm_ctx_create()), sctx_(sltsini()) {
  std::filesystem::remove_all(root_);
  use_root();
  krg_reg_create_key(kConfigKey);
  HKEY key{};
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, &key);
  const unsigned long long bytes =
      cfg_.loc_bytes ? cfg_.loc_bytes : kLocOverhead + kMinLocPages * PROPR_PAGE_SIZE;
  for (unsigned i = 0; i < cfg_.nloc; ++i) {
    const std::string path = dir + "/" + name + "-loc" + std::to_string(i) + ".krg";
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) std::perror(path.c_str());
    if (fd >= 0) ::close(fd);
    RegSetValueExA(key, kLocValues[i], 0, REG_SZ, reinterpret_cast<const u8 *>(path.c_str()),
                   DWORD(path.size() + 1));
    paths_.push_back(path);
  }
  RegCloseKey(key);

  kctx_.krgctx_sctx = sctx_;
  kctx_.krgctx_kind = PROPR_KIND_KRG;
  kctx_.krgctx_alert_base = PROPR_ALERT_BASE_DEFAULT;
  kctx_.krgctx_facility = "KRG";
  kctx_.krgctx_compid = clsdcompreg("krgbench", "KRGBENCH", 1024, 1, 1, 0, 0);
  sltstid self{};
  sltstgi(sctx_, &self);
  kctx_.krgctx_main_tid = self.id;
  sltsmxi(sctx_, &kctx_.krgctx_mutex);
  sec_.userperm = ALL_ACCESS;
  sec_.groupperm = READ;
  sec_.otherperm = READ;
  std::snprintf(sec_.username, sizeof sec_.username, "%s", "root");
  std::snprintf(sec_.groupname, sizeof sec_.groupname, "%s", "root");
  set_mode(cfg_.developer, cfg_.caching);
}

KrgStore::~KrgStore() {
  close();
  krg_fault_reset();
  sltsmxd(sctx_, &kctx_.krgctx_mutex);
  sltster(sctx_);
  lmm_ctx_destroy(mem_);
  for (const std::string &p : paths_) ::unlink(p.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void KrgStore::use_root() {
  krg_set_node_root(root_.c_str());
}

void KrgStore::set_mode(bool developer, bool caching) {
  cfg_.developer = developer;
  cfg_.caching = caching;
  kctx_.krgctx_developer = developer ? 1 : 0;
  kctx_.krgctx_mode = caching ? prkrg_caching_level : prkrg_install_level;
}

bool KrgStore::format() {
  use_root();
  // The store is formatted in the plain mode; the caching mode needs its
  // cache context, which only an open takes.
  const u32 mode = kctx_.krgctx_mode;
  kctx_.krgctx_mode = prkrg_install_level;
  u32 rc = prop_setup(&ctx_, sctx_, &scls_, &sec_, mem_, &kctx_, prkrg_install_level, nullptr);
  kctx_.krgctx_mode = mode;
  if (rc != 0) {
    std::fprintf(stderr, "krgbench: prop_setup failed with %u\n", rc);
    ctx_ = nullptr;
    return false;
  }
  close();
  return open();
}

bool KrgStore::open() {
  use_root();
  const u32 mode = cfg_.caching ? prkrg_caching_level : prkrg_install_level;
  const u32 rc =
      prop_init(&ctx_, mem_, sctx_, &scls_, mode, &kctx_, cfg_.caching ? &cache_ : nullptr);
  if (rc != 0) {
    std::fprintf(stderr, "krgbench: prop_init failed with %u\n", rc);
    ctx_ = nullptr;
    return false;
  }
  return true;
}

void KrgStore::close() {
  if (ctx_ != nullptr) prop_terminate(ctx_, 0);
  ctx_ = nullptr;
}

prop_key *KrgStore::open_key(const std::string &name) {
  prop_key *key = nullptr;
  if (prop_open(ctx_, name.c_str(), &key, 0) != 0) return nullptr;
  return key;
}

void KrgStore::close_key(prop_key *key) {
  if (key != nullptr) prop_close(ctx_, key);
}

bool KrgStore::create(prop_key *parent, const std::string &sub) {
  prop_key *key = nullptr;
  u32 disposition = 0;
  const u32 rc = prop_create_key(ctx_, parent, sub.c_str(), sec_, &key, &disposition);
  close_key(key);
  return rc == 0;
}

bool KrgStore::set_value(prop_key *key, const void *data, unsigned size) {
  return prop_set_value(ctx_, key, BYTESTREAM, data, size) == 0;
}

bool KrgStore::enum_subkeys(prop_key *key, unsigned *count) {
  char *list = nullptr;
  u32 len = 0, n = 0;
  const u32 rc = prop_enum_subkey(ctx_, key, &list, &len, &n);
  release_guarded(mem_, list);
  *count = n;
  return rc == 0;
}

WriteBreakdown KrgStore::breakdown(unsigned n, const std::function<bool()> &op) {
  WriteBreakdown b;
  const auto *h = static_cast<const proprhandle *>(ctx_->propb_ctx);
  std::vector<char> buf(1 << 22);
  krg_trace_capture(1);
  krg_trace_take(nullptr, 0);
  const unsigned before = krg_fault_count("WriteFile");
  static const char kLine[] = "propriow: writing to KRG device[";
  double classified = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (!op()) break;
    const size_t len = krg_trace_take(buf.data(), buf.size());
    for (const char *p = buf.data();
         (p = static_cast<const char *>(
              memmem(p, len - size_t(p - buf.data()), kLine, sizeof kLine - 1))) != nullptr;) {
      p += sizeof kLine - 1;
      char *end = nullptr;
      // The first location stands for all: in the caching mode the I/O
      // threads write the others without a line of their own.
      const long slot = std::strtol(p, &end, 10);
      if (end == nullptr || *end != ']') break;
      const long off = std::strtol(end + 1, nullptr, 10);
      if (slot == 0) {
        b.per_op[kind_of(h, u32(off))] += 1;
        classified += 1;
      }
      p = end;
    }
  }
  krg_trace_capture(0);
  b.total = double(krg_fault_count("WriteFile") - before) / n;
  b.per_loc = b.total / cfg_.nloc;
  for (double &k : b.per_op) k /= n;
  // Writes that no replicated-write line names (direct writes of the votes).
  b.per_op[WriteBreakdown::kOther] += b.per_loc - classified / n;
  return b;
}

void KrgStore::delay_writes(unsigned usec) {
  krg_fault_reset();
  if (usec == 0) return;
  for (const std::string &p : paths_) krg_fault_delay("WriteFile", p.c_str(), usec);
}

}  // namespace krgbench
