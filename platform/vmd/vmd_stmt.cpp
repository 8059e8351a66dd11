// The statements the instance answers: each text byte for byte with its binds by name, type and
// size, then a small real answer from the group's disks.
#include <string.h>

#include <algorithm>
#include <cctype>

#include "../cluster/cluster.h"
#include "../dal/dal.h"
#include "../dal/dgm_stmt.h"
#include "vmd_int.h"

namespace vmd {

namespace {

// Matches statement texts against a fixed table and runs the chosen one on the group's disks. A
// text's place in the table gives its id; execute() takes that id back, checks the binds against
// the same row and passes them to run(), which branches on the statement's name. A refusal
// anywhere below is thrown as Failed and becomes an error reply in execute(). Open files stay in
// the session under their handle, each with the file map loaded when it was opened or created, and
// read and write work from that map.
constexpr u16 kText = DAL_TYPE_CHR, kInt = DAL_TYPE_INT, kRaw = DAL_TYPE_BIN, kCounted = DAL_TYPE_VCS;
// Marks a bind whose length may vary; its type must still match. Integer binds in the table have a
// fixed size of 2, 4 or 8 bytes instead, which num() relies on.
constexpr u32 kAnySize = 0;
// Server error numbers.
constexpr u32 kErrStatement = 6550, kErrBinds = 1008, kErrNoFile = 15173, kErrExists = 15046,
              kErrMount = 15001, kErrName = 15124, kErrHandle = 15106, kErrIO = 15080,
              kErrReadOnly = 15260, kErrFiles = 15055;
constexpr u32 kFileTypeNumbered = 24;
// Files one session may hold open: a client that never closes runs out, not the instance.
constexpr size_t kSessionFiles = 1024;

struct BindSpec {
  const char *name;
  u16 type;
  u32 size;
};

struct StatementSpec {
  const char *text;
  std::vector<BindSpec> binds;
};

// Row order is the statement id: row 0 is id 1. kStatementNames must keep the same order, or
// execute() would check the binds of one statement and run another.
const std::vector<StatementSpec> &specs() {
  static const std::vector<StatementSpec> s = {
      {DGM_STMT_OPEN,
       {{":NAME", kText, kAnySize}, {":fmode", kText, kAnySize}, {":type", kInt, 4}, {":lblksize", kInt, 8},
        {":handle", kInt, 4}, {":pblksz", kInt, 8}, {":fsz", kInt, 8}}},
      {DGM_STMT_CREATE,
       {{":NAME", kText, kAnySize}, {":type", kInt, 4}, {":lblksize", kInt, 8}, {":fsz", kInt, 8},
        {":handle", kInt, 4}, {":pblksz", kInt, 8}, {":genfname", kText, kAnySize}}},
      {DGM_STMT_COMMIT,
       {{":handle", kInt, 4}}},
      {DGM_STMT_ABORT,
       {{":handle", kInt, 4}}},
      {DGM_STMT_CLOSE,
       {{":handle", kInt, 4}}},
      {DGM_STMT_READ,
       {{":handle", kInt, 4}, {":offset", kInt, 4}, {":length", kInt, 8}, {":buffer", kRaw, kAnySize}}},
      {DGM_STMT_WRITE,
       {{":handle", kInt, 4}, {":offset", kInt, 4}, {":length", kInt, 8}, {":buffer", kRaw, kAnySize}}},
      {DGM_STMT_RESIZE,
       {{":handle", kInt, 4}, {":fsz", kInt, 8}}},
      {DGM_STMT_DROP,
       {{":NAME", kText, kAnySize}, {":type", kInt, 4}}},
      {DGM_STMT_RENAME,
       {{":NAME", kText, kAnySize}, {":tname", kText, kAnySize}, {":type", kInt, 4}, {":genfname", kText, kAnySize}}},
      {DGM_STMT_MAP_EXTENT,
       {{":NAME", kText, kAnySize}, {":xsn", kInt, 4}, {":mapcount", kInt, 2}, {":extsize", kInt, 2},
        {":disk1", kInt, 2}, {":au1", kInt, 4}, {":disk2", kInt, 2}, {":au2", kInt, 4}, {":disk3", kInt, 2},
        {":au3", kInt, 4}}},
      {DGM_STMT_FILE_ATTR,
       {{":NAME", kText, kAnySize}, {":type", kInt, 4}, {":fsz", kInt, 4}, {":lblksize", kInt, 8}}},
      {DGM_STMT_FILE_ATTR_NUMBERED,
       {{":NAME", kText, kAnySize}, {":type", kInt, 4}, {":fsz", kInt, 4}, {":lblksize", kInt, 8}}},
      {DGM_STMT_GROUP_STATE, {{":NAME", kText, kAnySize}}},
      {DGM_STMT_DISK_INFO, {{":NAME", kText, kAnySize}}},
      {DGM_STMT_GROUP_DISKS,
       {{":NAME", kCounted, kAnySize}}},
      {DGM_STMT_SESSION_EVENT, {}},
  };
  return s;
}

// Holds its own copy of the text, because the message is often built from a local buffer that is
// gone once the stack unwinds.
struct Failed {
  u32 code;
  std::string what;
};
[[noreturn]] void refuse(u32 code, const std::string &what) { throw Failed{code, what}; }

// The execute's binds, checked against the statement's.
class Binds {
 public:
  // The order of the binds does not matter. Equal counts, with each name of the row found and no
  // name twice in a row, rule out missing, extra and repeated binds. Afterwards the accessors use
  // find() without a null check, so they may be asked only for names in the statement's own row.
  Binds(const StatementSpec &spec, const std::vector<dalwire::Bind> &given) : given_(given) {
    if (given.size() != spec.binds.size()) refuse(kErrBinds, "binds do not match the statement");
    for (const BindSpec &b : spec.binds) {
      const dalwire::Bind *g = find(b.name);
      if (g == nullptr || g->type != b.type || (b.size != kAnySize && g->value.size() != b.size))
        refuse(kErrBinds, std::string("bind ") + b.name + " does not match the statement");
    }
  }
  u64 num(const char *name) const {
    const dalwire::Bind *b = find(name);
    u64 v = 0;
    memcpy(&v, b->value.data(), std::min<size_t>(8, b->value.size()));
    // The bytes sit at the low end of v, lowest first. Four bytes FF give 0xFFFFFFFF with bit 31
    // set, so the upper half is filled with ones and the result is -1 as 64 bits. The size test
    // also keeps the shift below 64.
    if (b->value.size() < 8 && (v >> (8 * b->value.size() - 1)) & 1)  // sign-extend
      v |= ~0ull << (8 * b->value.size());
    return v;
  }
  // A text bind, without a terminating NUL.
  std::string text(const char *name) const {
    const std::string &v = find(name)->value;
    size_t end = v.find('\0');
    return end == std::string::npos ? v : v.substr(0, end);
  }
  // Two length bytes, low byte first, then the text: 04 00 and "DATA" give "DATA". Bytes past the
  // stated length are ignored.
  std::string counted(const char *name) const {
    const std::string &v = find(name)->value;
    if (v.size() < 2) refuse(kErrBinds, std::string("bind ") + name + " is not a counted text");
    u16 n = static_cast<u16>(static_cast<u8>(v[0]) | (static_cast<u8>(v[1]) << 8));
    // The subtraction cannot wrap, since values shorter than two bytes were refused above.
    if (n > v.size() - 2) refuse(kErrBinds, std::string("bind ") + name + " is not a counted text");
    return v.substr(2, n);
  }
  size_t size(const char *name) const { return find(name)->value.size(); }
  const std::string &raw(const char *name) const { return find(name)->value; }

 private:
  const dalwire::Bind *find(const char *name) const {
    for (const dalwire::Bind &b : given_)
      if (b.name == name) return &b;
    return nullptr;
  }
  // A reference, so the vector must outlive this object; in execute() it belongs to the caller and
  // lives through run().
  const std::vector<dalwire::Bind> &given_;
};

// Sends eight bytes whatever size the table gives the bind, so ":handle", taken in as four bytes,
// goes out as eight.
void out_num(dalwire::Reply &r, const char *name, u64 v) {
  r.outs.emplace_back(name, std::string(reinterpret_cast<const char *>(&v), 8));
}

dalwire::Cell num_cell(u64 v) { return dalwire::Cell{false, v, {}}; }
dalwire::Cell text_cell(const std::string &s) { return dalwire::Cell{true, 0, s}; }

// "+GROUP.NUMBER.INCARNATION"; a named file ("+GROUP/NAME") is not kept here.
struct FileName {
  std::string group;
  u32 number;
};
// For "+DATA.256.1" the dots are at 5 and 9, which gives group "DATA", number 256 and incarnation
// "1". The incarnation must be digits but is then dropped, so "+DATA.256.7" names the same file.
FileName parse_name(const std::string &name) {
  size_t dot1 = name.find('.');
  size_t dot2 = dot1 == std::string::npos ? dot1 : name.find('.', dot1 + 1);
  if (name.size() < 2 || name[0] != '+' || dot2 == std::string::npos)
    refuse(kErrName, "file name " + name + " is not a numbered file of a group");
  std::string group = name.substr(1, dot1 - 1);
  std::string num = name.substr(dot1 + 1, dot2 - dot1 - 1), inc = name.substr(dot2 + 1);
  // Ten digits at most keep std::stoull below from overflowing; its exception is not a Failed and
  // would pass through execute().
  auto digits = [](const std::string &s) {
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), ::isdigit);
  };
  if (group.empty() || !digits(num) || !digits(inc))
    refuse(kErrName, "file name " + name + " is not a numbered file of a group");
  u64 n = std::stoull(num);
  if (n < 2 || n > 65535) refuse(kErrName, "file number out of range in " + name);
  return {group, static_cast<u32>(n)};
}

Group &mounted_group(State &st, const std::string &name) {
  Group *g = find_group(st, name);
  if (g == nullptr || !g->mounted) refuse(kErrMount, "diskgroup \"" + name + "\" is not mounted");
  return *g;
}

// Reads the map from the disks on each call. Null means it could not be read; a map that was read
// may still describe an unallocated file, so callers that need an existing file test both.
std::unique_ptr<dg_file_map> load_map(const Group &g, u32 number) {
  auto m = std::make_unique<dg_file_map>();
  std::vector<const char *> p = c_paths(g);
  char why[256];
  if (dg_disk_file_map(p.data(), static_cast<u32>(p.size()), number, m.get(), why, sizeof why) != 0)
    return nullptr;
  return m;
}

// The reference points into the session's table and is good only until that entry is erased.
OpenFile &handle_of(Session &se, const Binds &b) {
  auto it = se.files.find(static_cast<u32>(b.num(":handle")));
  if (it == se.files.end()) refuse(kErrHandle, "invalid file handle");
  return it->second;
}

void check_disk(int rc, const char *why) {
  if (rc != 0) refuse(kErrIO, why);
}

// Before a file is opened or created: the session's bound, traced when it is reached.
void check_room(const Session &se) {
  if (se.files.size() < kSessionFiles) return;
  const std::string what = "a session may hold at most " + std::to_string(kSessionFiles) + " open files";
  clsdprft(clsdgetcompid("VMD"), 0, "vmd: open refused: %s", what.c_str());
  refuse(kErrFiles, what);
}

// A file size in blocks as bytes; refused when the product passes 64 bits.
u64 file_bytes(u64 blocks, u64 block_size) {
  u64 bytes = 0;
  if (__builtin_mul_overflow(blocks, block_size, &bytes)) refuse(kErrName, "file size not allowed");
  return bytes;
}

// Needs an id that execute() has already checked. A refusal leaves by exception, so each step runs
// only when the checks before it passed. "sessionevent" matches no branch and gets the empty
// reply.
dalwire::Reply run(State &st, Session &se, u32 id, const Binds &b) {
  dalwire::Reply r;
  const std::string name = kStatementNames[id - 1];
  Injection &inj = st.inject[name];
  char why[256] = "";
  if (name == "open" || name == "getfileattr" || name == "getfileattr5") {
    if (name == "open") check_room(se);
    FileName fn = parse_name(b.text(":NAME"));
    Group &g = mounted_group(st, fn.group);
    std::unique_ptr<dg_file_map> m = load_map(g, fn.number);
    if (m == nullptr || !m->allocated) refuse(kErrNoFile, "file " + b.text(":NAME") + " does not exist");
    if (name != "open") {
      out_num(r, ":type", kFileTypeNumbered);
      out_num(r, ":fsz", m->size / m->block_size);
      out_num(r, ":lblksize", m->block_size);
      return r;
    }
    const std::string mode = b.text(":fmode");
    if (mode != "r" && mode != "w" && mode != "rs") refuse(kErrName, "open mode " + mode + " not known");
    if (b.num(":lblksize") != m->block_size) refuse(kErrName, "block size does not match the file");
    // Taken after the last check, so a refused open uses up no handle.
    u32 h = se.next_handle++;
    out_num(r, ":handle", h);
    out_num(r, ":pblksz", 512);
    out_num(r, ":fsz", m->size / m->block_size);
    // The group is kept by name, so each later use looks it up again and notices a dismount. An
    // opened file counts as committed, so abortfile on its handle drops nothing.
    se.files[h] = OpenFile{g.name, fn.number, mode == "w", true, std::move(m)};
  } else if (name == "createfile") {
    check_room(se);
    FileName fn = parse_name(b.text(":NAME"));
    Group &g = mounted_group(st, fn.group);
    const u64 bs = b.num(":lblksize");
    // Multiples of 512 up to 65536 pass, so 1536 is allowed and 1000 is not. The bound also makes
    // the cast to 32 bits below lossless.
    if (bs == 0 || bs % 512 != 0 || bs > 65536) refuse(kErrName, "block size not allowed");
    const u64 bytes = file_bytes(b.num(":fsz"), bs);
    std::unique_ptr<dg_file_map> old = load_map(g, fn.number);
    if (old != nullptr && old->allocated) refuse(kErrExists, "file " + b.text(":NAME") + " exists");
    std::vector<const char *> p = c_paths(g);
    check_disk(dg_disk_file_create(p.data(), static_cast<u32>(p.size()), fn.number, bytes, static_cast<u32>(bs), why,
                                   sizeof why),
               why);
    // Loaded again after the create, so the handle's map shows the slots as the disks now hold
    // them.
    std::unique_ptr<dg_file_map> m = load_map(g, fn.number);
    if (m == nullptr) refuse(kErrIO, "created file not found");
    u32 h = se.next_handle++;
    out_num(r, ":handle", h);
    out_num(r, ":pblksz", 512);
    r.outs.emplace_back(":genfname", "+" + g.name + "." + std::to_string(fn.number) + ".1");
    se.files[h] = OpenFile{g.name, fn.number, true, false, std::move(m)};
  } else if (name == "commitfile" || name == "abortfile" || name == "close") {
    OpenFile &f = handle_of(se, b);
    Group &g = mounted_group(st, f.group);
    std::vector<const char *> p = c_paths(g);
    // The handle is erased only after the disk call has succeeded; a failed commit or drop leaves
    // it in place for another try.
    if (name == "commitfile") {
      if (f.committed) refuse(kErrExists, "file is committed already");
      check_disk(dg_disk_file_commit(p.data(), static_cast<u32>(p.size()), f.number, 1, why, sizeof why), why);
    } else if (name == "abortfile" && !f.committed) {
      check_disk(dg_disk_file_drop(p.data(), static_cast<u32>(p.size()), f.number, why, sizeof why), why);
    }
    se.files.erase(static_cast<u32>(b.num(":handle")));
  } else if (name == "read" || name == "write") {
    OpenFile &f = handle_of(se, b);
    Group &g = mounted_group(st, f.group);
    const bool write = name == "write";
    if (write && !f.writable) refuse(kErrReadOnly, "file is open for reading only");
    // The cast undoes the sign extension in num(): block 0x80000000 would otherwise become
    // 0xFFFFFFFF80000000.
    const u64 block = static_cast<u32>(b.num(":offset"));
    u64 length = b.num(":length");
    // Holds for reads too, where it bounds the buffer allocated below. A negative length arrives
    // as a huge unsigned number and is refused here.
    if (length > b.size(":buffer")) refuse(kErrBinds, "length exceeds the bound buffer");
    st.log.push_back(name + " " + std::to_string(block) + " " + std::to_string(length));
    const u64 offset = block * f.map->block_size;
    // Clips at the end of the file: with 8192 bytes in blocks of 512, block 15 and length 1024
    // give offset 7680 and n = 512. A start at or past the end gives 0, so the subtraction cannot
    // wrap.
    u64 n = offset >= f.map->size ? 0 : std::min<u64>(length, f.map->size - offset);
    if (inj.short_bytes >= 0) n = std::min<u64>(n, static_cast<u64>(inj.short_bytes));
    std::string buf = write ? b.raw(":buffer").substr(0, n) : std::string(n, '\0');
    if (!file_io(g, f, write, offset, &buf)) refuse(kErrIO, "I/O error on the group's disks");
    u64 reported = n;
    // Changes only what the client is told, not what was transferred. A read's buffer is resized
    // to match the count, padded with NULs when it grows.
    if (inj.long_bytes >= 0) {
      reported = static_cast<u64>(inj.long_bytes);
      if (!write) buf.resize(reported, '\0');
    }
    // Both injections last for one completed transfer; a transfer refused earlier leaves them set
    // for the next.
    inj.short_bytes = inj.long_bytes = -1;
    out_num(r, ":length", reported);
    if (!write) r.outs.emplace_back(":buffer", buf);
  } else if (name == "resizefile") {
    OpenFile &f = handle_of(se, b);
    if (!f.writable) refuse(kErrReadOnly, "file is open for reading only");
    const u64 bytes = file_bytes(b.num(":fsz"), f.map->block_size);
    // Every copy takes its own slot: 30 slots with 3 copies and units of 1 MiB leave room for 10
    // MiB. The max avoids a division by zero.
    const u64 room = u64(f.map->nslots / std::max<u32>(1, f.map->copies)) * f.map->au_size;
    if (bytes > room) refuse(kErrIO, "no room to grow the file");
    f.map->size = bytes;
  } else if (name == "dropfile") {
    FileName fn = parse_name(b.text(":NAME"));
    Group &g = mounted_group(st, fn.group);
    std::vector<const char *> p = c_paths(g);
    check_disk(dg_disk_file_drop(p.data(), static_cast<u32>(p.size()), fn.number, why, sizeof why), why);
  } else if (name == "renamefile") {
    // Called only for its checks, so a malformed name is reported as such before the general
    // refusal.
    parse_name(b.text(":NAME"));
    refuse(kErrName, "numbered files cannot be renamed");
  } else if (name == "mapextent") {
    FileName fn = parse_name(b.text(":NAME"));
    Group &g = mounted_group(st, fn.group);
    std::unique_ptr<dg_file_map> m = load_map(g, fn.number);
    if (m == nullptr || !m->allocated) refuse(kErrNoFile, "file " + b.text(":NAME") + " does not exist");
    const u64 xsn = static_cast<u32>(b.num(":xsn"));
    const u32 copies = std::min<u32>(3, std::max<u32>(1, m->copies));
    // With 3 copies, extent 4 uses slots 12 to 14 and so needs a map of at least 15.
    if ((xsn + 1) * copies > m->nslots) refuse(kErrNoFile, "no such extent");
    out_num(r, ":mapcount", copies);
    out_num(r, ":extsize", 1);
    const char *disk[3] = {":disk1", ":disk2", ":disk3"}, *au[3] = {":au1", ":au2", ":au3"};
    for (u32 i = 0; i < copies; i++) {
      out_num(r, disk[i], m->slots[xsn * m->copies + i].disk);
      out_num(r, au[i], m->slots[xsn * m->copies + i].au);
    }
  } else if (name == "groupstate") {
    // An unknown group gives a reply without rows, not an error.
    Group *g = find_group(st, b.text(":NAME"));
    if (g != nullptr) r.rows.push_back({text_cell(g->mounted ? "MOUNTED" : "DISMOUNTED")});
  } else if (name == "diskinfo") {
    const std::string path = b.text(":NAME");
    for (const Group &g : st.groups)
      for (size_t i = 0; i < g.paths.size(); i++)
        if (g.paths[i] == path) {
          char disk[64];
          // Disk 3 of group DATA becomes "DATA_0003". The size in the row is in MiB, so 5 GiB is
          // sent as 5120.
          snprintf(disk, sizeof disk, "%s_%04zu", g.name.c_str(), i);
          r.rows.push_back({text_cell(disk), num_cell(g.disk_bytes >> 20)});
        }
  } else if (name == "groupdisks") {
    const std::string want = b.counted(":NAME");
    for (size_t gi = 0; gi < st.groups.size(); gi++) {
      const Group &g = st.groups[gi];
      // Comparing addresses leaves the matching of names to find_group(), while the loop supplies
      // the group number, counted from one.
      if (find_group(st, want) != &g) continue;
      for (size_t i = 0; i < g.paths.size(); i++)
        r.rows.push_back({num_cell(gi + 1), num_cell(g.au_size), num_cell(i), text_cell(g.paths[i])});
    }
  }
  return r;
}

}  // namespace

// The names also key the counters and injections, and run() compares against them; a spelling
// changed only here would match no branch and give an empty reply.
const char *const kStatementNames[kStatements] = {
    "open",       "createfile", "commitfile",  "abortfile",    "close",      "read",
    "write",      "resizefile", "dropfile",    "renamefile",   "mapextent",  "getfileattr",
    "getfileattr5", "groupstate", "diskinfo", "groupdisks", "sessionevent"};

// Returns 0 for an unknown text. The comparison is exact, so one extra space is enough to miss.
u32 statement_id(const std::string &text) {
  const auto &s = specs();
  for (size_t i = 0; i < s.size(); i++)
    if (text == s[i].text) return static_cast<u32>(i + 1);
  return 0;
}

dalwire::Reply execute(State &st, Session &se, u32 id, const std::vector<dalwire::Bind> &binds) {
  dalwire::Reply r;
  // The id comes straight from the client's message, so it is checked before it indexes either
  // table.
  if (id == 0 || id > kStatements) {
    r.status = -1;
    r.code = kErrStatement;
    r.text = error_text(kErrStatement, "statement not prepared");
    return r;
  }
  const std::string name = kStatementNames[id - 1];
  // Counted before the injection and the bind check, so refused executes count too.
  st.counts[name]++;
  try {
    Injection &inj = st.inject[name];
    // A count of 2 fails the next two executes of this statement, whatever their binds, and lets
    // the third run.
    if (inj.fail_count > 0) {
      inj.fail_count--;
      refuse(inj.fail_code, "injected failure of " + name);
    }
    return run(st, se, id, Binds(specs()[id - 1], binds));
  } catch (const Failed &f) {
    // Whatever run() had already put in its own reply is lost with the throw, so an error carries
    // no outs or rows.
    r = dalwire::Reply{};
    r.status = -1;
    r.code = f.code;
    r.text = error_text(f.code, f.what);
  }
  return r;
}

}  // namespace vmd
