// Test fixture for the location layer: a private node root, one to five
// file locations configured in the registry, and raw page access to each
// location's file, so that tests lay out exactly the on-disk state they need
// and check exactly what the layer wrote.
#ifndef TESTS_STORE_LOC_FIXTURE_H
#define TESTS_STORE_LOC_FIXTURE_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hooks.h"
#include "support/store_fixture.h"
#include "store/store.h"

namespace krgtest {

using Page = std::vector<u8>;

struct BootSpec {
  u32 krgid = 4242;
  u32 commit_lsn = 5;
  u32 my = 0, total = 0;
  u32 lsn = 5;          // in the log metadata page
  bool hist_ok = true;  // history names this configuration
};

class LocStore {
 public:
  explicit LocStore(u32 count, u32 bootlevel = prkrg_install_level) : n(count) {
    char tmpl[] = "/tmp/krgloc.XXXXXX";
    root = mkdtemp(tmpl);
    krg_set_node_root(root.c_str());
    krg_fault_reset();
    krg_alert_capture(1);
    krg_alert_take(nullptr, 0);
    for (u32 i = 0; i < n; ++i) {
      paths.push_back(root + "/loc" + std::to_string(i) + ".krg");
      // Sparse, exactly the minimum size a file location is measured at.
      krghost::add_location(i, paths[i], krghost::kMinLocBytes, false);
    }
    h = new proprhandle{};
    h->metactx = caller.mem;
    h->proprhandle_sctx = caller.sctx;
    h->proprhandle_krgctx = &caller.ctx;
    h->proprhandle_bootlevel = bootlevel;
    caller.ctx.krgctx_developer = 1;  // buffered opens: the sparse files need no alignment
    char err[1024] = {};
    u64 esz = sizeof err;
    proprdev_get(h, ids, err, &esz, PROPR_KIND_KRG);
    proprut_layout(1, &layout);
  }
  ~LocStore() {
    proprioterm(h);
    delete h;
    krg_fault_reset();
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
  }
  LocStore(const LocStore &) = delete;
  LocStore &operator=(const LocStore &) = delete;

  // ---- raw page access, below the layer under test ----
  Page read(u32 slot, u32 page) const {
    Page p(PROPR_PAGE_SIZE);
    int fd = ::open(paths[slot].c_str(), O_RDONLY);
    (void)!pread(fd, p.data(), p.size(), off_t(PROPR_PREFIX_BYTES) + off_t(page) * PROPR_PAGE_SIZE);
    close(fd);
    return p;
  }
  void write(u32 slot, u32 page, const Page &p) const {
    int fd = ::open(paths[slot].c_str(), O_RDWR);
    (void)!pwrite(fd, p.data(), p.size(),
                  off_t(PROPR_PREFIX_BYTES) + off_t(page) * PROPR_PAGE_SIZE);
    close(fd);
  }

  // A page with a valid header of `type`; `fill` marks its body.
  Page page(u32 page_no, u16 type, u8 fill = 0) const {
    Page p(PROPR_PAGE_SIZE, fill);
    propr_hdr hdr{};
    proprut_init_hdr(h, &hdr, page_no, type);
    std::memcpy(p.data(), &hdr, sizeof hdr);
    proprut_set_checksum(p.data(), PROPR_PAGE_SIZE);
    return p;
  }
  static u32 be32(const Page &p, u32 off) {
    u32 v = 0;
    proprutgetbe32(&p[off], &v);
    return v;
  }

  // Boot block and log metadata page of one formatted location.
  void format(u32 slot, const BootSpec &b) const {
    Page boot = page(0, PROPR_BLK_METADATA);
    proprutputbe32(b.krgid, &boot[PROPR_BB_KRGID]);
    proprutputbe32(layout.lsst, &boot[PROPR_BB_LSST]);
    proprutputbe32(layout.rtnst, &boot[PROPR_BB_RTNST]);
    proprutputbe32(b.commit_lsn, &boot[PROPR_BB_LSN]);
    u32 other[5] = {1, 2, 3, 4, 5};
    dev_whist(boot.data(), nullptr, b.hist_ok ? ids : other);
    dev_wvotes(boot.data(), b.my, b.total);
    proprut_set_checksum(boot.data(), PROPR_PAGE_SIZE);
    write(slot, 0, boot);
    Page log = page(layout.lsst / PROPR_PAGE_SIZE, PROPR_BLK_METADATA);
    proprutputbe32(b.lsn, &log[PROPR_LOG_LSN_OFF]);
    proprut_set_checksum(log.data(), PROPR_PAGE_SIZE);
    write(slot, layout.lsst / PROPR_PAGE_SIZE, log);
  }
  void format_all(const BootSpec &b) const {
    for (u32 i = 0; i < n; ++i) format(i, b);
  }
  // Makes the log metadata page of a location unreadable as such.
  void damage_log(u32 slot) const {
    write(slot, layout.lsst / PROPR_PAGE_SIZE, Page(PROPR_PAGE_SIZE, 0xEE));
  }

  u32 open() { return proprioini(h); }
  u32 state(u32 slot) const { return h->proprhandle_native_state[slot]; }
  // Alerts raised since the last call, "id|text" per line.
  static std::string alerts() {
    char buf[8192] = {};
    krg_alert_take(buf, sizeof buf);
    return buf;
  }

  CallerCtx caller;
  u32 n;
  std::string root;
  std::vector<std::string> paths;
  proprhandle *h = nullptr;
  u32 ids[5] = {};
  propr_layout layout{};
};

}  // namespace krgtest

#endif  // TESTS_STORE_LOC_FIXTURE_H
