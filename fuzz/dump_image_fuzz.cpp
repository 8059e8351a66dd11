// The dump tool over mutated disk images: a two-disk group with a striped registry file and
// file directory copies, changed by the input, then dumped and extracted in-process.  Input:
// a flag byte (bit 0: reseal every block an edit touched, so that the edits reach past the
// block checks; bit 1: -fullscan; bit 2: -compare), then edits of five bytes each: a u32
// offset (bit 31 picks the disk, the rest is taken modulo its length) and a byte XORed in.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dgm/dg_disk.h"
#include "dumptool/kfmu.h"
#include "fuzz_common.h"
#include "hooks.h"

namespace {

constexpr u32 kAu = 64 << 10;
constexpr u32 kBlock = 4096;

std::string g_dir;
std::string g_disk[2];
std::vector<u8> g_image[2];

void write_at(const std::string &path, const u8 *p, size_t n, u64 off) {
  int fd = open(path.c_str(), O_WRONLY);
  KRGFUZZ_CHECK(fd >= 0);
  KRGFUZZ_CHECK(pwrite(fd, p, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n));
  close(fd);
}

std::vector<u8> read_all(const std::string &path) {
  std::vector<u8> v;
  FILE *f = fopen(path.c_str(), "rb");
  KRGFUZZ_CHECK(f != nullptr);
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/krg-dumpfuzz-XXXXXX";
  KRGFUZZ_CHECK(mkdtemp(tmpl) != nullptr);
  g_dir = tmpl;
  krg_set_node_root(g_dir.c_str());
  std::vector<u8> data(200000), small(9000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 7 + (i >> 9));
  dg_group_spec g{};
  g.group = "DATA";
  g.disks = 2;
  g.redundancy = DGM_GRPTYP_NORMAL;
  g.au_size = kAu;
  g.created = {2024, 3, 5, 7, 8, 9, 0, 0};
  dg_file_spec f[2]{};
  f[0].number = 255;
  f[0].data = data.data();
  f[0].size = data.size();
  f[0].stripe_size = 16 << 10;
  f[0].width = 2;
  f[1].number = 200;
  f[1].data = small.data();
  f[1].size = small.size();
  char err[128];
  const std::string disks = g_dir + "/disks";
  KRGFUZZ_CHECK(dg_disk_make(disks.c_str(), &g, f, 2, err, sizeof err) == 0);
  for (int i = 0; i < 2; i++) {
    g_disk[i] = disks + "/DATA_" + std::to_string(i) + ".img";
    g_image[i] = read_all(g_disk[i]);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1) return 0;
  const u8 flags = data[0];
  // The blocks each edit touches, with their bytes before the edits.
  std::map<std::pair<int, u64>, std::vector<u8>> touched;
  std::vector<u8> image[2] = {g_image[0], g_image[1]};
  for (size_t at = 1; at + 5 <= size && touched.size() < 64; at += 5) {
    u32 off = dgm_get32(data + at);
    int disk = off >> 31;
    u64 pos = (off & 0x7fffffffu) % image[disk].size();
    image[disk][pos] ^= data[at + 4];
    touched[{disk, pos / kBlock}];
  }
  for (auto &[key, saved] : touched) {
    auto [disk, block] = key;
    u8 *b = image[disk].data() + block * kBlock;
    if (flags & 1) dgm_seal(b, kBlock);
    saved.assign(g_image[disk].begin() + block * kBlock, g_image[disk].begin() + (block + 1) * kBlock);
    write_at(g_disk[disk], b, kBlock, block * kBlock);
  }
  kgectx *kge = kgeini(nullptr, nullptr);
  std::string out = g_dir + "/out";
  std::vector<std::string> args{"kgfo", "", "-dump", "ALL", "-extract", "DATA.255", "-output", out,
                                "-nodir", "-noreport", "-noheart"};
  if (flags & 2) args.push_back("-fullscan");
  if (flags & 4) args.push_back("-compare");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv[1] = reinterpret_cast<char *>(kge);
  lpmctx *p = lpmprinit();
  int rc = kfmu_main(p, nullptr, 0, static_cast<int>(argv.size()), argv.data());
  KRGFUZZ_CHECK(rc == KFMU_OK || rc == KFMU_COUNTED || rc == KFMU_FAILED);
  KRGFUZZ_CHECK(lmm_live_blocks(static_cast<lmmctx *>(lpmmetactx(p))) == 0);
  KRGFUZZ_CHECK(kfkl_open_objects() == 0);
  KRGFUZZ_CHECK(lfi_open_files() == 0);
  lpmprterm(p);
  kgetrm(kge);
  unlink(out.c_str());
  for (auto &[key, saved] : touched) write_at(g_disk[key.first], saved.data(), kBlock, key.second * kBlock);
  return 0;
}
