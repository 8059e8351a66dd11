// What the dump tool's tests share: disk groups written below the test's node root (the
// default discovery string finds them there), runs of the tool in both shapes with their
// output captured, and edits of single metadata blocks of an image.
#ifndef KRG_TESTS_DUMPTOOL_DUMP_FIXTURE_H
#define KRG_TESTS_DUMPTOOL_DUMP_FIXTURE_H

#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "dgm/dg_disk.h"
#include "dumptool/kfmu.h"
#include "hooks.h"
#include "support/node_root.h"

class DumpTest : public TempRootTest {
 protected:
  struct Result {
    int rc;
    std::string out, err;
  };
  struct InProcess {
    int rc;
    std::vector<std::pair<u32, std::string>> stack;  // top first
  };

  std::string Disks() const { return root_ + "/disks"; }
  std::string Img(const std::string &group, int n) const {
    return Disks() + "/" + group + "_" + std::to_string(n) + ".img";
  }

  static dg_group_spec Group(const char *name, u32 disks = 1, u8 redundancy = DGM_GRPTYP_EXTERNAL) {
    dg_group_spec g{};
    g.group = name;
    g.disks = disks;
    g.redundancy = redundancy;
    g.created = {2024, 3, 5, 7, 8, 9, 0, 0};
    return g;
  }
  static dg_file_spec File(u32 number, const std::vector<u8> &data) {
    dg_file_spec f{};
    f.number = number;
    f.data = data.data();
    f.size = data.size();
    return f;
  }
  static std::vector<u8> Data(size_t n, u32 seed) {
    std::vector<u8> v(n);
    u32 x = seed * 2654435761u + 1;
    for (auto &b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<u8>(x);
    }
    return v;
  }

  void Make(const dg_group_spec &g, const std::vector<dg_file_spec> &files,
            const std::string &dir = "") {
    char err[256] = "";
    ASSERT_EQ(dg_disk_make(dir.empty() ? Disks().c_str() : dir.c_str(), &g, files.data(),
                           static_cast<u32>(files.size()), err, sizeof err),
              0)
        << err;
  }

  // The standalone shape; afterwards nothing of the run may be open or allocated.
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), "kfmu");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    lpmctx *p = lpmprinit();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = kfmu_main(p, nullptr, 0, static_cast<int>(argv.size()), argv.data());
    Result r{rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    ExpectNothingLeft(p);
    lpmprterm(p);
    return r;
  }

  // The in-process shape of the local-copy open: "kgfo", the caller's context, then args;
  // print: the caller's print routine (NULL: standard error).
  InProcess RunInProcess(std::vector<std::string> args, kgeprintfn print = nullptr,
                         void *arg = nullptr) {
    kgectx *kge = kgeini(print, arg);
    std::vector<char *> argv{const_cast<char *>("kgfo"), reinterpret_cast<char *>(kge)};
    for (auto &a : args) argv.push_back(a.data());
    lpmctx *p = lpmprinit();
    int rc = kfmu_main(p, nullptr, 0, static_cast<int>(argv.size()), argv.data());
    InProcess r{rc, {}};
    for (u32 i = 0; i < kgedepth(kge); i++) r.stack.emplace_back(kgenumber(kge, i), kgetext(kge, i));
    ExpectNothingLeft(p);
    lpmprterm(p);
    kgetrm(kge);
    return r;
  }

  static void ExpectNothingLeft(lpmctx *p) {
    EXPECT_EQ(lmm_live_blocks(static_cast<lmmctx *>(lpmmetactx(p))), 0u) << "run left memory";
    EXPECT_EQ(kfkl_open_objects(), 0u) << "run left library contexts or disks open";
    EXPECT_EQ(lfi_open_files(), 0u) << "run left files open";
  }

  static std::vector<u8> ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Writes `bytes` as the whole of the file at `path`.
  static void WriteAll(const std::string &path, const std::vector<u8> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  }

  // A 4 MiB disk of zeros in the default discovery folder, no header at all; its path.
  std::string BlankDisk() {
    EXPECT_EQ(krg_mkdirs(Disks().c_str()), 0);
    const std::string path = Disks() + "/blank.img";
    std::ofstream out(path, std::ios::binary);
    out.seekp((4 << 20) - 1);
    out.put('\0');
    return path;
  }

  // Reads the 4096-byte block at `offset` of an image, lets `edit` change it, seals it again
  // (unless told not to) and writes it back.
  static void EditBlock(const std::string &path, u64 offset, const std::function<void(u8 *)> &edit,
                        bool seal = true) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    u8 b[4096];
    ASSERT_EQ(pread(fd, b, sizeof b, static_cast<off_t>(offset)), 4096);
    edit(b);
    if (seal) dgm_seal(b, sizeof b);
    ASSERT_EQ(pwrite(fd, b, sizeof b, static_cast<off_t>(offset)), 4096);
    close(fd);
  }

  // The file directory entry of `number` in the first directory copy (AU 2 of disk 0).
  static void EditEntry(const std::string &disk0, u32 number, const std::function<void(u8 *)> &edit,
                        u32 au_size = 1u << 20) {
    EditBlock(disk0, 2ull * au_size + u64(number % (au_size / 4096)) * 4096,
              [&](u8 *b) { edit(b + DGM_KFBH_SIZE); });
  }

  // Clears the allocation-table entry of `au` on a disk of one stride, the block still sealed.
  static void ClearAtEntry(const std::string &disk, u32 au) {
    const u32 entries = 448;  // of a 4096-byte block
    EditBlock(disk, u64(DGM_AT_FIRST_BLOCK + au / entries) * 4096, [&](u8 *b) {
      memset(b + DGM_AT_ENTRIES + (au % entries) * DGM_AT_ENTRY_SIZE, 0, DGM_AT_ENTRY_SIZE);
    });
  }

  // Where file `number` of the group lies: by extent number, its disk and its last AU.
  std::unique_ptr<dg_file_map> FileMap(const std::string &group, int disks, u32 number) {
    std::vector<std::string> paths;
    for (int i = 0; i < disks; i++) paths.push_back(Img(group, i));
    std::vector<const char *> p;
    for (const std::string &s : paths) p.push_back(s.c_str());
    auto map = std::make_unique<dg_file_map>();
    char err[256] = "";
    EXPECT_EQ(dg_disk_file_map(p.data(), static_cast<u32>(p.size()), number, map.get(), err,
                               sizeof err),
              0)
        << err;
    return map;
  }

  static int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

#endif  // KRG_TESTS_DUMPTOOL_DUMP_FIXTURE_H
