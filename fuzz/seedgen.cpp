// Writes the seed corpora: pages and whole images taken from sample stores
// made through the exports.  Usage: fuzz_seedgen <corpus dir>; one folder per
// target, a few small files each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dal/dal_wire.h"
#include "format92/format92.h"
#include "fuzz_common.h"

namespace {

using namespace krgfuzz;

// Makes the target's folder on first use; on later calls mkdir fails because it exists, and that
// is ignored. mkdir makes a single level, so the corpus directory itself must be there first,
// which main sees to. A file already under that name is replaced.
void put(const std::string &dir, const std::string &name, const std::vector<u8> &bytes) {
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The order is the one the targets take an input apart in: flag byte, whole pages, then the rest
// as a name. `flags` is ignored unless `with_flags` is set. One page with the tail "carol" and no
// flag byte gives 4096 + 5 = 4101 bytes.
std::vector<u8> bytes_of(std::initializer_list<const Page *> pages, u8 flags, bool with_flags,
                         const std::string &tail = "") {
  std::vector<u8> out;
  if (with_flags) out.push_back(flags);
  for (const Page *p : pages) out.insert(out.end(), p->begin(), p->end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The type is stored low byte first, unlike the big-endian fields read with proprut_be32_at: bytes
// 06 00 give 6.
u16 type_of(const Page &p) {
  return u16(p[8] | p[9] << 8);
}

// A 9.2 page of the file at `path`: page n, or the raw 9.2 offset `off`.
Page v92_at(const std::string &path, u32 off) {
  // Zeroed first, so whatever a short read doesn't fill stays zero.
  Page p{};
  const int fd = ::open(path.c_str(), O_RDONLY);
  (void)!pread(fd, p.data(), p.size(), off_t(PROPR9_AREA_BASE) + off);
  ::close(fd);
  return p;
}

// The 9.2 store a downgrade of the sample location writes, with a key whose
// subkeys spill into a slotted page: its root, that key's node, the slotted
// page and the owner names.
void v92_seeds(const std::string &out) {
  Env &e = env();
  const std::string path = e.root + "/v92.krg";
  // The steps must run in this order, and the first failure stops the chain: the file has to exist
  // and be configured before the downgrade in setup, which in turn needs the freshly formatted
  // store closed.
  if (!krghost::make_location_file(path, PROPR9_AREA_BASE + 64 * PROPR_PAGE_SIZE, true) ||
      krghost::set_config_text(krghost::kV92ConfigKey, krghost::kV92LocValue, path) != 0 ||
      e.server.format() != 0 || e.server.terminate() != 0 ||
      e.server.setup(prkrg_v92_downgrade_level) != 0)
    std::abort();
  {
    // The inner block ends the life of `db` before the server is terminated below.
    const krghost::KeyRef db(e.server.ctx, "DATABASE");
    for (u32 i = 0; i < 16; ++i) {
      // The number comes before the padding, so the names stay distinct at 250 bytes. Sixteen of
      // them take 4000 bytes, too much for one 4096-byte node beside its other fields, which
      // forces the spill.
      std::string name = "spill" + std::to_string(i);
      name.resize(250, 'x');
      prop_key *made = nullptr;
      u32 d = 0;
      prop_create_key(e.server.ctx, db.key, name.c_str(), e.server.sec, &made, &d);
      if (made != nullptr) prop_close(e.server.ctx, made);
    }
  }
  e.server.terminate();
  // Turns a page number into an offset within the 9.2 area; v92_at adds the area's base. Page 2 is
  // 8192 bytes past PROPR9_PAGE0_OFF.
  const auto page = [&](u32 n) { return v92_at(path, PROPR9_PAGE0_OFF + n * PROPR_PAGE_SIZE); };
  const Page root = page(0), db = page(1);
  // The entry's child address is a page number, not a byte offset, so it goes to page() as it is.
  const Page slotted = page(proprut_be32_at(db.data(), propr_fmt_v92.tn_kce_addr));
  const Page owners = v92_at(path, PROPR9_OWNER_DB_OFF);
  put(out + "/node_page", "v92_root", bytes_of({&root}, 0, false, "KEY"));
  put(out + "/node_page", "v92_full", bytes_of({&db}, 0, false, "x"));
  put(out + "/slotted_page", "v92_0", bytes_of({&slotted}, 0, false, "subkey_name"));
  put(out + "/namedb_page", "v92_owner", bytes_of({&owners}, 0, false, "carol"));
}

// Client conversations with the instance, as the disk-group library holds them: a session
// begin, then prepares and executes of the statements with their binds (statement ids as the
// instance numbers them), each message as a u16 length and its bytes after a flag byte.
class Conversation {
 public:
  Conversation() : bytes_{1} {
    dalwire::Writer begin('S');
    begin.str("");
    begin.str("");
    add(begin);
  }
  // Appends one prepare and one execute message. `id` must be the number the instance gives the
  // statement, since nothing here derives it from the text. Returns the object so that calls can
  // be chained.
  Conversation &run(u32 id, const char *text, const std::vector<dalwire::Bind> &binds) {
    dalwire::Writer prepare('P');
    prepare.str(text);
    add(prepare);
    dalwire::Writer exec('E');
    exec.u32v(id);
    exec.u32v(1);
    exec.u16v(u16(binds.size()));
    for (const dalwire::Bind &b : binds) {
      exec.str(b.name);
      exec.u16v(b.type);
      exec.u32v(u32(b.value.size()));
      exec.str(b.value);
    }
    add(exec);
    return *this;
  }
  // The reference lasts only as long as the object; in the chained calls below the temporary lives
  // until put returns.
  const std::vector<u8> &bytes() const { return bytes_; }

 private:
  // The length is two bytes, low byte first, so a message must stay under 65536 bytes: one of 8200
  // bytes (0x2008) starts with 08 20.
  void add(const dalwire::Writer &w) {
    const std::string &m = w.bytes();
    bytes_.push_back(u8(m.size()));
    bytes_.push_back(u8(m.size() >> 8));
    bytes_.insert(bytes_.end(), m.begin(), m.end());
  }
  std::vector<u8> bytes_;
};

// The terminating zero is part of the value and of its length: "w" is sent as 2 bytes.
dalwire::Bind text(const char *name, const std::string &v) { return {name, DAL_TYPE_CHR, v + '\0'}; }
// Copies the first `size` bytes of `v` as they lie in memory, so `size` is at most 8. On a
// little-endian host, 1 with size 4 becomes 01 00 00 00.
dalwire::Bind num(const char *name, u64 v, u32 size) {
  return {name, DAL_TYPE_INT, std::string(reinterpret_cast<const char *>(&v), size)};
}

void vmd_wire_seeds(const std::string &out) {
  const std::string dir = out + "/vmd_wire";
  const dalwire::Bind h = num(":handle", 1, 4);
  // The ids name statements, not positions, hence 1, 6, 7, 8, 5. Each :buffer is exactly as long
  // as its :length bind says.
  put(dir, "read_file",
      Conversation()
          .run(1, DGM_STMT_OPEN,
               {text(":NAME", "+DATA.255.4294967295"), text(":fmode", "w"), num(":type", 24, 4),
                num(":lblksize", 4096, 8), h, num(":pblksz", 0, 8), num(":fsz", 0, 8)})
          .run(6, DGM_STMT_READ,
               {h, num(":offset", 2, 4), num(":length", 8192, 8), {":buffer", DAL_TYPE_BIN, std::string(8192, 0)}})
          .run(7, DGM_STMT_WRITE,
               {h, num(":offset", 3, 4), num(":length", 4096, 8), {":buffer", DAL_TYPE_BIN, std::string(4096, 'w')}})
          .run(8, DGM_STMT_RESIZE, {h, num(":fsz", 40, 8)})
          .run(5, DGM_STMT_CLOSE, {h})
          .bytes());
  put(dir, "create_file",
      Conversation()
          .run(2, DGM_STMT_CREATE,
               {text(":NAME", "+DATA.201.1"), num(":type", 24, 4), num(":lblksize", 4096, 8), num(":fsz", 20, 8), h,
                num(":pblksz", 0, 8), {":genfname", DAL_TYPE_CHR, std::string(320, 0)}})
          .run(3, DGM_STMT_COMMIT, {h})
          .run(9, DGM_STMT_DROP, {text(":NAME", "+DATA.201.1"), num(":type", 24, 4)})
          .bytes());
  // The DAL_TYPE_VCS name carries a two-byte length ahead of its text, 04 00 for "DATA". The
  // explicit 2 keeps the zero byte, at which a plain C string would end.
  put(dir, "queries",
      Conversation()
          .run(14, DGM_STMT_GROUP_STATE, {{":NAME", DAL_TYPE_CHR, "DATA"}})
          .run(16, DGM_STMT_GROUP_DISKS, {{":NAME", DAL_TYPE_VCS, std::string("\x04\x00", 2) + "DATA"}})
          .run(11, DGM_STMT_MAP_EXTENT,
               {text(":NAME", "+DATA.255.1"), num(":xsn", 0, 4), num(":mapcount", 0, 2), num(":extsize", 0, 2),
                num(":disk1", 0, 2), num(":au1", 0, 4), num(":disk2", 0, 2), num(":au2", 0, 4), num(":disk3", 0, 2),
                num(":au3", 0, 4)})
          .run(12, DGM_STMT_FILE_ATTR,
               {text(":NAME", "+DATA.255.1"), num(":type", 0, 4), num(":fsz", 0, 4), num(":lblksize", 0, 8)})
          .run(17, DGM_STMT_SESSION_EVENT, {})
          .bytes());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  mkdir(out.c_str(), 0755);
  const char *names[kSampleCount] = {"small", "spilled", "interrupted"};
  for (int s = 0; s < kSampleCount; ++s) {
    const Image image = make_sample(Sample(s));
    const std::string tag = names[s];
    std::vector<u8> whole = encode_patches(image);
    whole.insert(whole.begin(), u8(3));
    put(out + "/store_image", tag, whole);

    const Page &boot = image.at(0);
    // The boot block's selector picks the superblock page: 0 means page 1, 1 means page 2. An
    // image lists only non-zero pages, so at() throws if the chosen one is empty.
    const u32 sel = boot[PROPR_BB_SUPER_SEL];
    put(out + "/boot_super", tag, bytes_of({&boot, &image.at(1 + sel)}, 1, true));

    // The boot block records byte offsets, while images are keyed by page number, hence the
    // divisions.
    const u32 lsst = image_lsst(image) / PROPR_PAGE_SIZE;
    const u32 rtnst = proprut_be32_at(boot.data(), PROPR_BB_RTNST) / PROPR_PAGE_SIZE;
    if (s == kSampleInterrupted) {
      // Bit 0 has the log_meta target recompute the checksums; bit 1 is clear, so the slots keep
      // their own block numbers.
      std::vector<u8> log = {1};
      const Page &meta = image.at(lsst);
      log.insert(log.end(), meta.begin(), meta.end());
      const u32 ltail = proprut_be32_at(meta.data(), PROPR_LOG_LTAIL_OFF);
      // Slot i is the page i places after the metadata page. Eight is the most slots the target
      // reads.
      for (u32 i = 1; i <= ltail && i <= 8; ++i) {
        const auto slot = image.find(lsst + i);
        if (slot != image.end()) log.insert(log.end(), slot->second.begin(), slot->second.end());
      }
      put(out + "/log_meta", tag, log);
    }
    if (s == kSampleSmall || s == kSampleSpilled) {
      const u32 odb = proprut_be32_at(boot.data(), PROPR_BB_ODBST) / PROPR_PAGE_SIZE;
      const u32 gdb = proprut_be32_at(boot.data(), PROPR_BB_GDBST) / PROPR_PAGE_SIZE;
      put(out + "/namedb_page", tag + "_owner", bytes_of({&image.at(odb)}, 0, false, "carol"));
      put(out + "/namedb_page", tag + "_group", bytes_of({&image.at(gdb)}, 0, false, "ops"));
    }
    // Data pages: the root, the fullest node and every slotted page.
    const Page *fullest = nullptr;
    u32 most = 0, slotted = 0;
    // The map runs in page order, so everything before the root node is passed over. `fullest`
    // points into `image`, which must stay unchanged until it is written below; on equal counts
    // the earlier node is kept.
    for (const auto &[page, bytes] : image) {
      if (page < rtnst) continue;
      if (type_of(bytes) == PROPR_BLK_TNODE) {
        const u32 n = proprut_be32_at(bytes.data(), PROPR_TN_DIR);
        if (page == rtnst)
          put(out + "/node_page", tag + "_root", bytes_of({&bytes}, 0, false, "KEY"));
        if (n > most) most = n, fullest = &bytes;
      } else if (type_of(bytes) == PROPR_BLK_KCE && slotted < 2) {
        put(out + "/slotted_page", tag + "_" + std::to_string(slotted++),
            bytes_of({&bytes}, 0, false, "subkey_name"));
      }
    }
    if (fullest != nullptr && s == kSampleSpilled)
      put(out + "/node_page", tag + "_full", bytes_of({fullest}, 0, false, "x"));
  }
  v92_seeds(out);
  vmd_wire_seeds(out);
  return 0;
}
