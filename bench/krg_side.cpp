// The store driven through its exports, as the registry server drives it.
#include "krg_side.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "hooks.h"
#include "propr.h"

namespace krgbench {
namespace {

// The tests run in order, so the early ones need only an upper bound: a proprhandle_num_fcl of 1
// makes pages 3 and 4 kBitmap. The page at proprhandle_lsst is kLogMeta, and the
// proprhandle_num_log - 1 pages after it are kBefore.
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

// Leaves the store closed: format() must succeed before keys are used. The old node directory is
// removed first so that nothing from an earlier run is picked up.
KrgStore::KrgStore(const std::string &dir, const std::string &name, KrgConfig cfg)
    : cfg_(cfg), root_(dir + "/" + name + "-node"), server_("KRGBENCH") {
  std::filesystem::remove_all(root_);
  use_root();
  const u64 bytes = cfg_.loc_bytes ? cfg_.loc_bytes : krghost::kMinLocBytes;
  for (unsigned i = 0; i < cfg_.nloc; ++i) {
    const std::string path = dir + "/" + name + "-loc" + std::to_string(i) + ".krg";
    if (!krghost::add_location(i, path, bytes, true)) std::perror(path.c_str());
    paths_.push_back(path);
  }
  set_mode(cfg_.developer, cfg_.caching);
}

// The store is closed while its files still exist. The error_code form of remove_all keeps a
// failed removal from throwing out of the destructor.
KrgStore::~KrgStore() {
  close();
  krg_fault_reset();
  for (const std::string &p : paths_) ::unlink(p.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void KrgStore::use_root() {
  // The root is not tied to one store, and each KrgStore points it at its own directory, so
  // format() and open() set it again before they start.
  krg_set_node_root(root_.c_str());
}

void KrgStore::set_mode(bool developer, bool caching) {
  cfg_.developer = developer;
  // Read by open(), so a change takes effect at the next opening; reopen_as closes the store first
  // and opens it afterwards.
  cfg_.caching = caching;
  server_.caller.ctx.krgctx_developer = developer ? 1 : 0;
}

bool KrgStore::format() {
  use_root();
  if (const u32 rc = server_.format()) {
    std::fprintf(stderr, "krgbench: prop_setup failed with %u\n", rc);
    // A cleared context keeps close() from terminating a store that never came up.
    server_.ctx = nullptr;
    return false;
  }
  // Reopened at once so that the store runs at the level cfg_ asks for.
  close();
  return open();
}

bool KrgStore::open() {
  use_root();
  if (const u32 rc = server_.open(cfg_.caching ? prkrg_caching_level : prkrg_install_level)) {
    std::fprintf(stderr, "krgbench: prop_init failed with %u\n", rc);
    server_.ctx = nullptr;
    return false;
  }
  return true;
}

void KrgStore::close() {
  if (server_.ctx != nullptr) server_.terminate();
}

prop_key *KrgStore::open_key(const std::string &name) {
  prop_key *key = nullptr;
  if (prop_open(ctx(), name.c_str(), &key, 0) != 0) return nullptr;
  return key;
}

void KrgStore::close_key(prop_key *key) {
  if (key != nullptr) prop_close(ctx(), key);
}

bool KrgStore::create(prop_key *parent, const std::string &sub) {
  prop_key *key = nullptr;
  u32 disposition = 0;
  const u32 rc = prop_create_key(ctx(), parent, sub.c_str(), server_.sec, &key, &disposition);
  close_key(key);
  return rc == 0;
}

bool KrgStore::set_value(prop_key *key, const void *data, unsigned size) {
  return prop_set_value(ctx(), key, BYTESTREAM, data, size) == 0;
}

bool KrgStore::enum_subkeys(prop_key *key, unsigned *count) {
  char *list = nullptr;
  u32 len = 0, n = 0;
  const u32 rc = prop_enum_subkey(ctx(), key, &list, &len, &n);
  krghost::release(server_.caller.mem, list);
  *count = n;
  return rc == 0;
}

// Needs an open store, since it reads the handle through ctx(), and n above 0. The trace is taken
// and parsed after each operation, while the WriteFile count is compared over the whole run.
WriteBreakdown KrgStore::breakdown(unsigned n, const std::function<bool()> &op) {
  WriteBreakdown b;
  const auto *h = static_cast<const proprhandle *>(ctx()->propb_ctx);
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
      // With 0 in the brackets and 8192 after them, page 2 is counted as kSuper if a page is 4096
      // bytes; lines of other slots are passed over.
      if (slot == 0) {
        b.per_op[kind_of(h, u32(off))] += 1;
        classified += 1;
      }
      p = end;
    }
  }
  krg_trace_capture(0);
  b.total = double(krg_fault_count("WriteFile") - before) / n;
  // With 3 locations and 150 writes in 10 operations, total is 15 and per_loc 5. If 40 lines were
  // classified, they make 4 per operation and the missing 1 goes to kOther, so the kinds add up to
  // per_loc.
  b.per_loc = b.total / cfg_.nloc;
  for (double &k : b.per_op) k /= n;
  // Writes that no replicated-write line names (direct writes of the votes).
  b.per_op[WriteBreakdown::kOther] += b.per_loc - classified / n;
  return b;
}

void KrgStore::delay_writes(unsigned usec) {
  // Clearing first makes the new delay replace the old one; 0 just removes it.
  krg_fault_reset();
  if (usec == 0) return;
  for (const std::string &p : paths_) krg_fault_delay("WriteFile", p.c_str(), usec);
}

}  // namespace krgbench
