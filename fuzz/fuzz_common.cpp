// Shared pieces of the fuzz targets (see fuzz_common.h).
#include "fuzz_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "hooks.h"

namespace krgfuzz {
namespace {

using krghost::make_sec;

// Walk bounds: a damaged store may link a key to its own ancestor.
constexpr krghost::WalkBounds kWalkBounds{11, 400};

void remove_root(const std::string &root) {
  const std::string cmd = "rm -rf '" + root + "'";
  (void)!system(cmd.c_str());
}

// Trace lines and alerts are dropped: millions of runs would fill the disk.
void quiet_trace(const std::string &root) {
  const std::string dir = root + "/trace";
  mkdir(dir.c_str(), 0700);
  (void)!symlink("/dev/null", (dir + "/krg.log").c_str());
}

}  // namespace

LeakCheck::LeakCheck() : before(lmm_live_blocks(env().server.caller.mem)) {}
LeakCheck::~LeakCheck() { KRGFUZZ_CHECK(lmm_live_blocks(env().server.caller.mem) == before); }

void drain_output() {
  krg_trace_take(nullptr, 0);
  krg_alert_take(nullptr, 0);
}

Env &env() {
  static Env *e = [] {
    char tmpl[] = "/tmp/krgfuzz.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    auto *made = new Env;
    made->root = dir;
    krg_set_node_root(dir);
    quiet_trace(made->root);
    krg_fault_reset();
    krg_alert_capture(1);
    krg_trace_capture(0);
    made->loc_path = made->root + "/loc0.krg";
    made->backup_path = made->root + "/backup.img";
    krghost::set_location(0, made->loc_path);
    // Buffered opens: the sparse files need no sector alignment.
    made->server.caller.ctx.krgctx_developer = 1;
    made->server.sec = make_sec(ALL_ACCESS, READ, QUERY_KEY, "root", "dba");
    static std::string root_copy = made->root;
    atexit([] { remove_root(root_copy); });
    return made;
  }();
  return *e;
}

void decode_patches(const u8 *data, size_t size, Image *image) {
  size_t at = 0;
  while (size - at >= 8) {
    u32 page = 0;
    u16 off = 0, len = 0;
    std::memcpy(&page, data + at, 4);
    std::memcpy(&off, data + at + 4, 2);
    std::memcpy(&len, data + at + 6, 2);
    at += 8;
    const size_t avail = size - at;
    const size_t n = std::min<size_t>(len, avail);
    if (page < kStorePages && off < PROPR_PAGE_SIZE) {
      Page &p = (*image)[page];  // value-initialised: zero
      std::memcpy(p.data() + off, data + at, std::min<size_t>(n, PROPR_PAGE_SIZE - off));
    }
    at += n;
  }
}

std::vector<u8> encode_patches(const Image &image) {
  std::vector<u8> out;
  const auto put = [&out](const void *p, size_t n) {
    out.insert(out.end(), static_cast<const u8 *>(p), static_cast<const u8 *>(p) + n);
  };
  for (const auto &[page, bytes] : image) {
    u32 i = 0;
    while (i < PROPR_PAGE_SIZE) {
      while (i < PROPR_PAGE_SIZE && bytes[i] == 0) ++i;
      if (i == PROPR_PAGE_SIZE) break;
      // A run ends at 16 zero bytes in a row, so that small gaps stay inside it.
      u32 end = i, zeros = 0;
      for (u32 j = i; j < PROPR_PAGE_SIZE && zeros < 16; ++j) {
        zeros = bytes[j] == 0 ? zeros + 1 : 0;
        if (bytes[j] != 0) end = j + 1;
      }
      const u16 off = u16(i), len = u16(end - i);
      put(&page, 4);
      put(&off, 2);
      put(&len, 2);
      put(bytes.data() + i, len);
      i = end;
    }
  }
  return out;
}

void rechecksum(Image *image) {
  for (auto &[page, bytes] : *image) proprut_set_checksum(bytes.data(), PROPR_PAGE_SIZE);
}

bool write_image(const std::string &path, const Image &image, u64 prefix, u64 bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok =
      ftruncate(fd, off_t(bytes != 0 ? bytes : prefix + u64(kStorePages) * PROPR_PAGE_SIZE)) == 0;
  for (const auto &[page, bytes] : image)
    ok = ok && pwrite(fd, bytes.data(), bytes.size(),
                      off_t(prefix + u64(page) * PROPR_PAGE_SIZE)) == ssize_t(bytes.size());
  ::close(fd);
  return ok;
}

Image read_image(const std::string &path, u64 prefix) {
  Image image;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return image;
  Page buf;
  for (off_t at = lseek(fd, off_t(prefix), SEEK_DATA); at >= 0;) {
    const off_t hole = lseek(fd, at, SEEK_HOLE);
    for (off_t p = at - (at - off_t(prefix)) % PROPR_PAGE_SIZE; p < hole; p += PROPR_PAGE_SIZE) {
      const u64 page = u64(p - off_t(prefix)) / PROPR_PAGE_SIZE;
      if (page >= kStorePages) break;
      if (pread(fd, buf.data(), buf.size(), p) != ssize_t(buf.size())) continue;
      for (u8 b : buf)
        if (b != 0) {
          image[u32(page)] = buf;
          break;
        }
    }
    at = lseek(fd, hole, SEEK_DATA);
  }
  ::close(fd);
  return image;
}

namespace {

prop_key *create(prop_ctx *ctx, const char *parent, const char *name, const sec_attr &sec) {
  prop_key *p = nullptr, *k = nullptr;
  u32 disp = 0;
  if (prop_open(ctx, parent, &p, 0) != 0) std::abort();
  if (prop_create_key(ctx, p, name, sec, &k, &disp) != 0) std::abort();
  prop_close(ctx, p);
  return k;
}

void create_with_value(prop_ctx *ctx, const char *parent, const char *name, const sec_attr &sec,
                       u32 type, const std::vector<u8> &value) {
  prop_key *k = create(ctx, parent, name, sec);
  if (prop_set_value(ctx, k, type, value.data(), u32(value.size())) != 0) std::abort();
  prop_close(ctx, k);
}

std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = u8(seed + i * 7);
  return v;
}

void fill_small(prop_ctx *ctx) {
  Env &e = env();
  create_with_value(ctx, "SYSTEM", "app", e.server.sec, UB4, {0, 0, 1, 2});
  create_with_value(ctx, "SYSTEM.app", "nodes", make_sec(ALL_ACCESS, READ, NONE, "alice", "staff"),
                    VEXTEXT, {'n', 'o', 'd', 'e', '1', 0});
  create_with_value(ctx, "DATABASE", "db1", e.server.sec, BYTESTREAM, pattern(1000, 3));
  prop_close(ctx, create(ctx, "QMS", "queue", make_sec(READ, READ, READ, "bob", "")));
}

void fill_spilled(prop_ctx *ctx) {
  // Enough subkeys to fill the node's own directory and two slotted pages,
  // a few removed to leave deleted slots, many owners and groups, and a
  // value over several value pages.
  char name[64], owner[16], group[16];
  for (u32 i = 0; i < 160; ++i) {
    std::snprintf(name, sizeof name, "instance_%03u_with_a_long_name", i);
    std::snprintf(owner, sizeof owner, "user%u", i % 9);
    std::snprintf(group, sizeof group, "grp%u", i % 5);
    prop_close(ctx, create(ctx, "DATABASE", name, make_sec(ALL_ACCESS, READ, NONE, owner, group)));
  }
  for (u32 i = 0; i < 160; i += 7) {
    std::snprintf(name, sizeof name, "DATABASE.instance_%03u_with_a_long_name", i);
    prop_key *k = nullptr;
    if (prop_open(ctx, name, &k, 0) != 0 || prop_delete_key(ctx, k, 0) != 0) std::abort();
    prop_close(ctx, k);
  }
  create_with_value(ctx, "SYSTEM", "big", env().server.sec, BYTESTREAM, pattern(9000, 11));
  create_with_value(ctx, "SYSTEM.big", "leaf", env().server.sec, UB4, {1, 2, 3, 4});
}

// A child process dies at a write in the middle of a value change, leaving
// the operation in the log.
void interrupt_set_value() {
  const pid_t pid = fork();
  if (pid == 0) {
    krghost::Server &server = env().server;
    if (server.init() != 0) _exit(1);
    prop_key *k = nullptr;
    if (prop_open(server.ctx, "DATABASE.db1", &k, 0) != 0) _exit(1);
    krg_fault_reset();
    krg_fault_add("WriteFile", 6, KRG_FAULT_CRASH, 0, nullptr);
    const std::vector<u8> v = pattern(6000, 5);
    prop_set_value(server.ctx, k, BYTESTREAM, v.data(), u32(v.size()));
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != KRG_FAULT_EXIT_CRASH) std::abort();
}

}  // namespace

Image make_sample(Sample which) {
  Env &e = env();
  if (!krghost::make_location_file(e.loc_path, krghost::kMinLocBytes, true)) std::abort();
  if (e.server.setup() != 0) std::abort();
  fill_small(e.server.ctx);
  if (which == kSampleSpilled) fill_spilled(e.server.ctx);
  e.server.terminate();
  if (which == kSampleInterrupted) interrupt_set_value();
  drain_output();
  return read_image(e.loc_path, PROPR_PREFIX_BYTES);
}

void walk_store() {
  for (const char *top : krghost::kFirstKeys)
    env().server.walk(
        top, [](const krghost::KeyView &) {}, kWalkBounds);
}

void touch_store() {
  prop_ctx *ctx = env().server.ctx;
  const krghost::KeyRef parent(ctx, "SYSTEM");
  if (parent.rc != 0) return;
  prop_key *key = nullptr;
  u32 disp = 0;
  if (prop_create_key(ctx, parent.key, "fuzz_probe", env().server.sec, &key, &disp) == 0) {
    const std::vector<u8> v = pattern(700, 1);
    (void)prop_set_value(ctx, key, BYTESTREAM, v.data(), u32(v.size()));
    (void)prop_delete_key(ctx, key, 0);
    prop_close(ctx, key);
  }
}

void open_and_walk(const Image &image, bool backup, bool writable) {
  Env &e = env();
  if (backup) {
    LeakCheck leaks;
    if (!write_image(e.backup_path, image, 0)) std::abort();
    if (e.server.init(prkrg_backup_level, const_cast<char *>(e.backup_path.c_str())) == 0) {
      walk_store();
      e.server.terminate();
    }
  }
  if (writable) {
    LeakCheck leaks;
    if (!write_image(e.loc_path, image, PROPR_PREFIX_BYTES)) std::abort();
    if (e.server.init() == 0) {
      (void)prop_recover(e.server.ctx);
      walk_store();
      touch_store();
      e.server.terminate();
    }
  }
  drain_output();
}

u32 image_lsst(const Image &image) {
  const auto boot = image.find(0);
  return boot == image.end() ? 0 : proprut_be32_at(boot->second.data(), PROPR_BB_LSST);
}

proprhandle *page_handle() {
  static proprhandle *h = [] {
    auto *made = new proprhandle{};
    propr_layout l;
    proprut_layout(3, &l);
    made->numpage = kStorePages - 2 * 3;
    made->proprhandle_num_fcl = l.num_fcl;
    made->proprhandle_lsst = l.lsst;
    made->proprhandle_odbst = l.odbst;
    made->proprhandle_gdbst = l.gdbst;
    made->proprhandle_rtnst = l.rtnst;
    made->metactx = env().server.caller.mem;
    return made;
  }();
  return h;
}

Page take_page(const u8 *&data, size_t &size) {
  Page p{};
  const size_t n = std::min<size_t>(size, p.size());
  std::memcpy(p.data(), data, n);
  data += n;
  size -= n;
  return p;
}

bool take_flags(const u8 *&data, size_t &size, u8 *flags) {
  if (size == 0) return false;
  *flags = data[0];
  ++data;
  --size;
  return true;
}

namespace {

u32 be32(const Page &p, u32 off) {
  return proprut_be32_at(p.data(), off);
}

// The live entries of a sound directory: slot index, name bytes.
std::vector<std::pair<u32, std::string>> live_entries(const Page &p, u32 start) {
  std::vector<std::pair<u32, std::string>> out;
  const u32 n = be32(p, start);
  for (u32 i = 0; i < n; ++i) {
    const u32 size = be32(p, start + PROPR_KCE_SLOTS + 8 * i);
    const u32 loc = be32(p, start + PROPR_KCE_SLOTS + 8 * i + 4);
    if (size <= PROPR_KCE_OVERHEAD) continue;
    out.emplace_back(
        i, std::string(reinterpret_cast<const char *>(p.data()) + loc, size - PROPR_KCE_OVERHEAD));
  }
  return out;
}

}  // namespace

void fuzz_directory(const propr_fmt &f, const Page &page, u32 start, const std::string &name) {
  const bool sound = proprut_dir_ok(f, page.data(), start);

  // Listing, as the enumeration does it.
  std::vector<char> list(2 * PROPR_PAGE_SIZE);
  u32 length = 0, count = 0;
  const u32 lrc =
      proprut_kce_names(f, 0, "fuzz", page.data(), start, list.data(), 0, &length, &count);
  KRGFUZZ_CHECK(lrc == (sound ? 0u : u32(PROPR_ERR_STORAGE)));

  Page copy = page;
  proprut_kce_pos pos{};
  if (!sound) {
    // Every page-level operation refuses the directory and changes nothing.
    propr_keydesc out{};
    KRGFUZZ_CHECK(proprut_kce_find(f, 0, "fuzz", copy.data(), start, name.c_str(), false, &pos,
                                   &out) == PROPR_ERR_STORAGE);
    const u32 s0 = start + PROPR_KCE_SLOTS;
    if (start <= PROPR_PAGE_SIZE - PROPR_KCE_SLOTS - 8) {
      pos = {proprut_dir_read(copy.data(), start), 0, be32(copy, s0 + 4), be32(copy, s0)};
      KRGFUZZ_CHECK(proprut_kce_delete(f, 0, "fuzz", copy.data(), start, pos) == PROPR_ERR_STORAGE);
    }
    KRGFUZZ_CHECK(copy == page);
    return;
  }
  KRGFUZZ_CHECK(length <= PROPR_PAGE_SIZE);

  const auto entries = live_entries(page, start);
  KRGFUZZ_CHECK(count == entries.size());
  // Each lookup re-checks the whole directory: the first and last few
  // entries stand for the rest.
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k == 8 && entries.size() > 16) k = entries.size() - 8;
    const auto &[slot, entry] = entries[k];
    if (entry.find('\0') != std::string::npos) continue;
    propr_keydesc out{};
    KRGFUZZ_CHECK(proprut_kce_find(f, 0, "fuzz", page.data(), start, entry.c_str(), true, &pos,
                                   &out) == PROPR_KCE_FOUND);
    KRGFUZZ_CHECK(pos.index <= slot && pos.entry_size == entry.size() + PROPR_KCE_OVERHEAD);
  }

  // Deleting an entry keeps the directory sound.
  if (!entries.empty()) {
    const u32 slot = entries[name.size() % entries.size()].first;
    const u32 so = start + PROPR_KCE_SLOTS + 8 * slot;
    pos = {proprut_dir_read(copy.data(), start), slot, be32(copy, so + 4), be32(copy, so)};
    KRGFUZZ_CHECK(proprut_kce_delete(f, 0, "fuzz", copy.data(), start, pos) == 0);
    KRGFUZZ_CHECK(proprut_dir_ok(f, copy.data(), start));
    KRGFUZZ_CHECK(be32(copy, so) == 0 &&
                  be32(copy, start + 8) == be32(page, start + 8) + be32(page, so));
  }

  // Inserting a name keeps it sound and makes the name findable; a refusal
  // leaves the page as it was.
  if (name.empty() || name.size() >= PROPRCH_SUBKEY_SIZE || name.find('\0') != std::string::npos)
    return;
  char comp[PROPRCH_SUBKEY_SIZE] = {};
  std::memcpy(comp, name.data(), name.size());
  propr_keydesc child{};
  child.key_comp_name = comp;
  child.name_len = u32(name.size());
  child.child_addr = 77;
  const Page before = copy;
  const u32 rc = proprut_kce_insert(f, 0, "fuzz", copy.data(), start, &child);
  if (rc != 0) {
    KRGFUZZ_CHECK(rc == PROPR_ERR_STORAGE && copy == before);
    return;
  }
  KRGFUZZ_CHECK(proprut_dir_ok(f, copy.data(), start));
  propr_keydesc out{};
  KRGFUZZ_CHECK(proprut_kce_find(f, 0, "fuzz", copy.data(), start, comp, true, &pos, &out) ==
                PROPR_KCE_FOUND);
}

}  // namespace krgfuzz
