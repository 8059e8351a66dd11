// The instance stand-in over hostile client messages: one session of a mounted one-disk group
// holding file 255, fed the input's messages in turn as its socket would be.  Input: a
// flag byte (bit 0: the peer is the instance's own user), then messages of a u16 length
// (little-endian) and that many bytes each.  Every reply must encode and decode again, every
// refusal carry its number in its text, and nothing but a begun session be served.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dgm/dg_disk.h"
#include "fuzz_common.h"
#include "hooks.h"
#include "vmd_int.h"

namespace {

constexpr u32 kAu = 64 << 10;
// Statements that change the group's disks: after one ran, the images are put back.
const char *const kChanging[] = {"createfile", "commitfile", "abortfile", "write", "dropfile"};

std::string g_disk;
std::string g_image;
vmd::State *g_state;

std::string read_all(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  KRGFUZZ_CHECK(f != nullptr);
  std::string v;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) v.append(buf, n);
  fclose(f);
  return v;
}

void restore() {
  const int fd = open(g_disk.c_str(), O_WRONLY);
  KRGFUZZ_CHECK(fd >= 0);
  KRGFUZZ_CHECK(pwrite(fd, g_image.data(), g_image.size(), 0) == static_cast<ssize_t>(g_image.size()));
  close(fd);
}

void check_reply(const dalwire::Reply &r, bool begun) {
  dalwire::Reply back;
  KRGFUZZ_CHECK(dalwire::decode(dalwire::encode(r), &back));
  KRGFUZZ_CHECK(back.status == r.status && back.code == r.code && back.text == r.text);
  KRGFUZZ_CHECK(back.outs == r.outs && back.rows.size() == r.rows.size());
  if (r.status != 0) {
    char head[16];
    snprintf(head, sizeof head, "VEX-%05u: ", r.code);
    KRGFUZZ_CHECK(r.code != 0 && r.text.rfind(head, 0) == 0);
  }
  if (!begun) KRGFUZZ_CHECK(r.status != 0 || (r.outs.empty() && r.rows.empty()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/krg-vmdfuzz-XXXXXX";
  KRGFUZZ_CHECK(mkdtemp(tmpl) != nullptr);
  const std::string dir = tmpl;
  krg_set_node_root(dir.c_str());
  // Three AUs of file 255 and room for the files a session creates.
  const std::vector<u8> data(3 * kAu, 0x5A);
  dg_group_spec g{};
  g.group = "DATA";
  g.disks = 1;
  g.redundancy = DGM_GRPTYP_EXTERNAL;
  g.au_size = kAu;
  g.disk_bytes = 64 * kAu;
  dg_file_spec f{};
  f.number = 255;
  f.data = data.data();
  f.size = data.size();
  char err[128];
  const std::string disks = dir + "/disks";
  KRGFUZZ_CHECK(dg_disk_make(disks.c_str(), &g, &f, 1, err, sizeof err) == 0);
  g_disk = disks + "/DATA_0.img";
  g_image = read_all(g_disk);
  g_state = new vmd::State;
  std::string why;
  KRGFUZZ_CHECK(vmd::mount_all(disks, &g_state->groups, &why) && g_state->groups.size() == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1) return 0;
  const bool same_user = data[0] & 1;
  vmd::State &st = *g_state;
  st.counts.clear();
  st.log.clear();
  {
    vmd::Session se;
    for (size_t at = 1; at + 2 <= size;) {
      const size_t n = data[at] | (data[at + 1] << 8);
      at += 2;
      if (n == 0 || n > size - at) break;  // the socket ends a session at an empty or cut message
      const std::string body(reinterpret_cast<const char *>(data + at), n);
      at += n;
      const bool begun = se.begun;
      dalwire::Reply r;
      if (!vmd::answer(st, se, same_user, body, &r)) break;
      check_reply(r, begun || body[0] == 'S');
      KRGFUZZ_CHECK(se.files.size() <= 1024);
      KRGFUZZ_CHECK(!se.begun || same_user);
    }
  }
  for (const char *name : kChanging)
    if (st.counts[name] != 0) {
      restore();
      break;
    }
  return 0;
}
