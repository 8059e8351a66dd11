// The instance's disk groups: images formatted when missing, mounted from their headers,
// and file bytes moved at the AUs the allocation tables give.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "hooks.h"
#include "vmd_int.h"

namespace vmd {

namespace {

// Finds, formats and mounts the disk groups kept as image files in one directory, and moves file
// bytes to and from them. Missing groups are formatted first; mounting then rebuilds the group
// list purely from the disk headers, so images that were already there are found the same way.
// File transfers use the mounted group's paths together with a file's allocation map, opening the
// image anew for each piece.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// An unreadable directory gives an empty list. Sorting replaces readdir's arbitrary order, so
// groups are mounted in the same order on each start.
std::vector<std::string> images(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0) out.push_back(dir + "/" + n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string error_text(u32 code, const std::string &what) {
  char head[16];
  // Pads the code to five digits: 942 gives "VEX-00942: ".
  snprintf(head, sizeof head, "VEX-%05u: ", code);
  return head + what;
}

bool format_missing(const vmd_config &c, std::string *err) {
  const std::string dir = c.root + "/disks";
  const std::vector<std::string> have = images(dir);
  for (const std::string &given : c.groups) {
    const std::string g = upper(given);
    const std::string prefix = dir + "/" + g + "_";
    // One image is enough to leave a group alone, so existing data is not formatted over; a group
    // with gaps is reported by mount_all instead. The underscore in the prefix keeps DATA from
    // matching DATA2_.
    if (std::any_of(have.begin(), have.end(), [&](const std::string &p) { return p.rfind(prefix, 0) == 0; }))
      continue;
    dg_group_spec spec{};
    spec.group = g.c_str();
    spec.disks = c.disks;
    spec.redundancy = DGM_GRPTYP_EXTERNAL;
    // Widened before the shift, since 4096 MB and more would overflow 32 bits: 512 MB becomes
    // 536870912 bytes.
    spec.disk_bytes = u64(c.disk_mb) << 20;
    char why[256] = "";
    if (dg_disk_make(dir.c_str(), &spec, nullptr, 0, why, sizeof why) != 0) {
      *err = "cannot format group " + g + ": " + why;
      return false;
    }
  }
  return true;
}

bool mount_all(const std::string &disks_dir, std::vector<Group> *out, std::string *err) {
  out->clear();
  for (const std::string &path : images(disks_dir)) {
    u8 b[4096];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pread(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
    if (fd >= 0) close(fd);
    if (!ok || b[DGM_KFBH_TYPE] != DGM_KFBTYP_DISKHEAD) continue;  // not a disk of a group
    // The extra zero byte ends a name that fills the whole header field.
    char name[DGM_HDR_NAME_LEN + 1] = {};
    memcpy(name, b + DGM_HDR_GRPNAME, DGM_HDR_NAME_LEN);
    const u32 number = dgm_get16(b + DGM_HDR_DSKNUM);
    auto it = std::find_if(out->begin(), out->end(), [&](const Group &g) { return g.name == name; });
    if (it == out->end()) {
      // The first image seen of a group sets its AU size and disk size; later images add only
      // their paths.
      out->push_back(Group{name, {}, dgm_get32(b + DGM_HDR_AUSIZE),
                           u64(dgm_get32(b + DGM_HDR_DSKSIZE)) * dgm_get32(b + DGM_HDR_AUSIZE), true});
      it = out->end() - 1;
    }
    // Disks may turn up in any order. Finding disk 2 first makes three entries with 0 and 1 empty,
    // which later images fill or the final check rejects.
    if (it->paths.size() <= number) it->paths.resize(number + 1);
    if (!it->paths[number].empty()) {
      *err = path + ": disk " + std::to_string(number) + " of " + name + " twice";
      return false;
    }
    it->paths[number] = path;
  }
  for (const Group &g : *out)
    for (size_t i = 0; i < g.paths.size(); i++)
      if (g.paths[i].empty()) {
        *err = "group " + g.name + " lacks disk " + std::to_string(i);
        return false;
      }
  return true;
}

Group *find_group(State &st, const std::string &name) {
  const std::string want = upper(name);
  for (Group &g : st.groups)
    if (g.name == want) return &g;
  return nullptr;
}

// The pointers borrow the group's strings, so they last only while its paths stay unchanged.
std::vector<const char *> c_paths(const Group &g) {
  std::vector<const char *> out;
  for (const std::string &p : g.paths) out.push_back(p.c_str());
  return out;
}

// Moves exactly buf->size() bytes, split at AU boundaries. With 1 MiB AUs, 1000 bytes at offset
// 1048000 go as 576 bytes in set 0 and 424 in set 1. A failure part way leaves the pieces already
// written in place. The file must have a map.
bool file_io(const Group &g, const OpenFile &f, bool write, u64 offset, std::string *buf) {
  const dg_file_map &m = *f.map;
  const u64 au = m.au_size;
  const u32 copies = m.copies != 0 ? m.copies : 1;
  size_t done = 0;
  while (done < buf->size()) {
    const u64 at = offset + done;
    const u64 set = at / au;
    const size_t len = static_cast<size_t>(std::min<u64>(buf->size() - done, au - at % au));
    for (u32 copy = 0; copy < (write ? copies : 1); copy++) {
      // The copies of a set lie in adjacent slots: with two copies, set 1 uses slots 2 and 3.
      // Writes go to each copy, reads use the first.
      const u64 slot = set * copies + copy;
      if (slot >= m.nslots) return false;
      const dg_place &p = m.slots[slot];
      int fd = open(g.paths[p.disk].c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) return false;
      const off_t pos = static_cast<off_t>(u64(p.au) * au + at % au);
      ssize_t n = write ? pwrite(fd, buf->data() + done, len, pos) : pread(fd, buf->data() + done, len, pos);
      close(fd);
      if (n != static_cast<ssize_t>(len)) return false;
    }
    done += len;
  }
  return true;
}

}  // namespace vmd
