// Fixture of the disk-group adapter and file-access library tests: an instance whose group
// DATA has room for a store file, a back-end handle with the caller's contexts and the
// adapter's library context, and the traces, alerts and errors they leave.
#ifndef KRG_TESTS_DISKGROUP_DGM_FIXTURE_H
#define KRG_TESTS_DISKGROUP_DGM_FIXTURE_H

#include <dirent.h>

#include <string>
#include <vector>

#include "dg_fixture.h"
#include "diskgroup/kgfo_int.h"
#include "diskgroup/proprdgm_int.h"
#include "support/store_fixture.h"

class DgmTest : public VmdTest {
 protected:
  DgmTest() { disk_mb_ = 512; }
  void SetUp() override {
    VmdTest::SetUp();
    krg_trace_capture(1);
    krg_trace_take(nullptr, 0);
    krg_alert_capture(1);
    krg_alert_take(nullptr, 0);
    h_.metactx = caller_.mem;
    h_.proprhandle_sctx = caller_.sctx;
    h_.proprhandle_krgctx = &caller_.ctx;
    ASSERT_EQ(proprdgmini(&h_), 0u);
  }
  void TearDown() override {
    close();
    proprdgmterm(&h_);
    krg_fault_reset();
    krg_trace_capture(0);
    krg_alert_capture(0);
    VmdTest::TearDown();
  }

  kgfoctx *ctx() { return static_cast<kgfoctx *>(h_.proprhandle_dgmctx); }
  kgfohdl *hdl() { return file_ != nullptr ? static_cast<proprdgmfile *>(file_)->hdl : nullptr; }

  // proprdgmo of `loc` in boot level `level`.
  u32 open(u32 level, u32 flags = 0, u32 pages = 20000, const char *loc = "+DATA") {
    h_.proprhandle_bootlevel = level;
    return proprdgmo(&h_, loc, pages, &file_, flags);
  }
  void close() {
    if (file_ != nullptr) proprdgmcl(&h_, file_);
    file_ = nullptr;
  }
  // A store file of `pages` pages made as the location layer makes it.
  void create(u32 pages = 20000) {
    ASSERT_EQ(open(prkrg_install_level, PROPRDGM_FLAG_CREATE, pages), 0u);
    close();
  }
  // Drops file 255 of DATA.
  void drop_file() {
    slos rec;
    ASSERT_EQ(kgfoDeleteFile(&rec, ctx(), "DATA", KGFO_FILE_TYPE_NUMBERED, nullptr), 0u) << rec.text;
  }
  u32 read(u32 off, void *buf, u32 len = PROPR_PAGE_SIZE) {
    return proprdgmr(&h_, buf, len, off, file_, "+DATA");
  }
  u32 write(u32 off, const void *buf, u32 len = PROPR_PAGE_SIZE) {
    return proprdgmw(&h_, buf, len, off, file_, "+DATA");
  }

  static std::string traces() {
    std::string all(1 << 22, '\0');
    all.resize(krg_trace_take(all.data(), all.size()));
    return all;
  }
  static std::string alerts() {
    std::string all(1 << 16, '\0');
    all.resize(krg_alert_take(all.data(), all.size()));
    return all;
  }
  const u_error_rec &global_error() const { return caller_.tab.errtab_global; }

  // What the temporary directory holds, recursively ("dir/" for a directory).
  std::vector<std::string> tmp_entries() const { return entries(root_ + "/tmp", ""); }
  static std::vector<std::string> entries(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (e->d_type == DT_DIR) {
        out.push_back(prefix + n + "/");
        for (const std::string &s : entries(dir + "/" + n, prefix + n + "/")) out.push_back(s);
      } else {
        out.push_back(prefix + n);
      }
    }
    closedir(d);
    return out;
  }

  krghost::Caller caller_;
  proprhandle h_{};
  void *file_ = nullptr;
};

#endif  // KRG_TESTS_DISKGROUP_DGM_FIXTURE_H
