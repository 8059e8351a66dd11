// The registry server's side of the back end: contexts, location
// configuration, and the few calls every host makes the same way.
#include "krghost.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace krghost {
namespace {

// Every block the back end hands the caller starts two 8-byte words (the
// begin tag and the size) into what was allocated from the memory context.
constexpr size_t kFrameHead = 16;

// Slots of the per-thread error table: a small prime, as few threads get one.
constexpr u32 kErrorSlots = 61;

// Hash callback of the error table: the remainder keeps the slot in 0 to nslots - 1, so nslots
// must not be 0.
u32 error_slot(const char *key, u32 nslots) {
  u32 h = 2166136261u;  // FNV-1a
  for (const char *p = key; *p != '\0'; ++p) h = (h ^ u8(*p)) * 16777619u;
  return h % nslots;
}

// Allocator callback of the error table; `mem` is the memory context that the constructor gives
// LhtStrCreate as its last argument. table_free must return memory to the same heap,
// lmmtophp(mem).
void *table_alloc(void *mem, size_t size) {
  return lmmcalloc(mem, lmmtophp(mem), 1, size, 0, "KRGHOST");
}

void table_free(void *mem, void *p) {
  lmmfree(mem, lmmtophp(mem), p, 0);
}

// The records in the table are the back end's blocks.
void free_record(void *mem, const char *, void *rec) {
  release(static_cast<lmmctx *>(mem), rec);
}

}  // namespace

const char *status_name(u32 code) {
  struct Name {
    u32 code;
    const char *name;
  };
// Stringizing the constant keeps each code and its text from drifting apart; a new code needs just
// one more line in the table.
#define KRGHOST_NAME(c) \
  { c, #c }
  static const Name names[] = {
      KRGHOST_NAME(PROPR_SUCCESS),
      KRGHOST_NAME(PROPR_ERR_GENERIC),
      KRGHOST_NAME(PROPR_ERR_BOOTMODE),
      KRGHOST_NAME(PROPR_ERR_NULL_CTX),
      KRGHOST_NAME(PROPR_ERR_KEY_NOT_FOUND),
      KRGHOST_NAME(PROPR_ERR_ACCESS),
      KRGHOST_NAME(PROPR_ERR_RESOURCE),
      KRGHOST_NAME(PROPR_ERR_BAD_KEYHANDLE),
      KRGHOST_NAME(PROPR_ERR_BAD_ARG),
      KRGHOST_NAME(PROPR_ERR_BUFFER_TOO_SMALL),
      KRGHOST_NAME(PROPR_ERR_KEY_NOT_EMPTY),
      KRGHOST_NAME(PROPR_ERR_V92_KEY_IN_USE),
      KRGHOST_NAME(PROPR_ERR_NO_MEMORY),
      KRGHOST_NAME(PROPR_ERR_NULL_ARG),
      KRGHOST_NAME(PROPR_ERR_V92_VALUE_TOO_BIG),
      KRGHOST_NAME(PROPR_ERR_VALUE_TOO_BIG),
      KRGHOST_NAME(PROPR_ERR_TOO_MANY_SUBKEYS),
      KRGHOST_NAME(PROPR_ERR_INVALID_FORMAT),
      KRGHOST_NAME(PROPR_ERR_CLUSTER),
      KRGHOST_NAME(PROPR_ERR_STORAGE),
      KRGHOST_NAME(PROPR_ERR_NO_SPACE),
      KRGHOST_NAME(PROPR_ERR_NOT_CONFIGURED),
      KRGHOST_NAME(PROPR_ERR_DEVICE_MISMATCH),
      KRGHOST_NAME(PROPR_ERR_LOG_FULL),
      KRGHOST_NAME(PROPR_ERR_DGM_UNSUPPORTED),
      KRGHOST_NAME(PROPR_ERR_UNALLOCATED),
      KRGHOST_NAME(PROPR_ERR_BAD_BLOCK),
      KRGHOST_NAME(PROPR_ERR_BAD_LOCATION),
      KRGHOST_NAME(PROPR_ERR_CONFIG_ACCESS),
      KRGHOST_NAME(PROPR_ERR_DEPENDENCIES),
      KRGHOST_NAME(PROPR_ERR_IMPORTING),
  };
#undef KRGHOST_NAME
  for (const Name &n : names)
    if (n.code == code) return n.name;
  return "unknown status";
}

/* ---- Location configuration ---------------------------------------------- */

LONG set_config_value(const char *key, const char *value, DWORD type, const void *data,
                      DWORD size) {
  // The key is created first because RegOpenKeyExA opens only keys that exist. The first step that
  // fails ends the call with its code.
  LONG rc = krg_reg_create_key(key);
  if (rc != ERROR_SUCCESS) return rc;
  HKEY k{};
  rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_WRITE, &k);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(k, value, 0, type, static_cast<const u8 *>(data), size);
  RegCloseKey(k);
  return rc;
}

LONG set_config_text(const char *key, const char *value, const std::string &text) {
  // The size counts the closing NUL, as REG_SZ data does: "abc" is stored as 4 bytes.
  return set_config_value(key, value, REG_SZ, text.c_str(), DWORD(text.size() + 1));
}

LONG set_location(u32 slot, const std::string &location) {
  return set_config_text(kConfigKey, kLocValues[slot], location);
}

std::string location(u32 slot) {
  HKEY k{};
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return "";
  char name[PROPR_NAME_MAX + 1] = {};
  // Offering one byte less than the buffer holds keeps its last byte NUL, whatever the query
  // writes.
  DWORD type = 0, size = sizeof name - 1;
  const LONG rc =
      RegQueryValueExA(k, kLocValues[slot], nullptr, &type, reinterpret_cast<u8 *>(name), &size);
  RegCloseKey(k);
  // strnlen drops the stored NUL and stays within the returned size, so a value stored without a
  // NUL is read correctly too. A failed query gives the same "" as a missing key.
  return rc == ERROR_SUCCESS ? std::string(name, strnlen(name, size)) : "";
}

LONG clear_location(u32 slot) {
  HKEY k{};
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, &k);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegDeleteValueA(k, kLocValues[slot]);
  RegCloseKey(k);
  return rc;
}

bool make_location_file(const std::string &path, u64 bytes, bool fresh) {
  // Without `fresh` the file keeps its bytes up to the new length: ftruncate cuts a longer file
  // and extends a shorter one with zeros.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0), 0600);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, off_t(bytes)) == 0;
  ::close(fd);
  return ok;
}

// The size magic at byte 1 and "KRG" with its NUL at byte 12 (the header
// table in store/page/page.h).
bool holds_store(const std::string &path) {
  u8 head[PROPR_HDR_SIZE] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short read counts as no store, which covers an empty file and one that ends inside the
  // header.
  const bool read = pread(fd, head, sizeof head, PROPR_PREFIX_BYTES) == ssize_t(sizeof head);
  ::close(fd);
  return read && head[1] == PROPR_HDR_SIZE_MAGIC &&
         std::memcmp(head + 12, PROPR_HDR_MAGIC, sizeof PROPR_HDR_MAGIC) == 0;
}

bool add_location(u32 slot, const std::string &path, u64 bytes, bool fresh) {
  // The file comes first, so a slot is never pointed at a file that could not be made. If the
  // registry write fails, the file stays behind.
  return make_location_file(path, bytes, fresh) && set_location(slot, path) == ERROR_SUCCESS;
}

/* ---- The trace log ------------------------------------------------------- */

std::string trace_log_path() {
  return std::string(krg_node_root()) + "/trace/krg.log";
}

u64 trace_log_end() {
  struct stat st{};
  // A log that does not exist yet has its end at 0, so a later trace_causes(0) reads everything
  // written since.
  return stat(trace_log_path().c_str(), &st) == 0 ? u64(st.st_size) : 0;
}

std::vector<std::string> trace_causes(u64 from) {
  std::vector<std::string> causes;
  // If the log cannot be opened, the stream is in a failed state, getline stops at once and the
  // result is empty.
  std::ifstream log(trace_log_path(), std::ios::binary);
  log.seekg(std::streamoff(from));
  for (std::string line; std::getline(log, line);) {
    const size_t level = line.find(' ');
    // The level is looked for at the first space only, so a " 0 " later in the text does not
    // count. For "KRG 0 disk lost" the space is at 3 and the cause starts at 6: "disk lost".
    if (level != std::string::npos && line.compare(level, 3, " 0 ") == 0)
      causes.push_back(line.substr(level + 3));
  }
  return causes;
}

/* ---- One process per store ----------------------------------------------- */

namespace {

// The process id store.lock names; 0 when it names none.
long lock_holder(const std::string &path) {
  char text[32] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Reading at most 31 of the 32 zeroed bytes leaves a NUL for strtol, which stops at the newline:
  // "1234\n" gives 1234, and text without a leading number gives 0.
  const bool read = pread(fd, text, sizeof text - 1, 0) > 0;
  ::close(fd);
  return read ? strtol(text, nullptr, 10) : 0;
}

}  // namespace

// The lock is on the node root directory itself: a lock file can be removed
// while its lock is held, and the next process would lock a new file.
RootLock::RootLock(unsigned wait_ms, const std::function<void(long holder)> &on_wait) {
  const std::string root = krg_node_root();
  const std::string path = root + "/" + kLockFile;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Returning with fd_ still -1 is what makes held() false; the constructor reports failure that
    // way and through `error`.
    error = errno;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool told = false;
  // The non-blocking form lets the loop watch the deadline, which flock's blocking form would not.
  // A busy lock or an interrupting signal leads to another try; any other errno ends the wait as
  // an error.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = errno;
      ::close(fd);
      return;
    }
    // The deadline is checked after a failed try, so the lock is tried at least once. With wait_ms
    // 0 a busy lock returns here without calling on_wait.
    if (std::chrono::steady_clock::now() >= until) {
      holder = lock_holder(path);
      ::close(fd);
      return;
    }
    if (!told && on_wait) on_wait(lock_holder(path));
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // store.lock only names the holder to those who wait; the lock holds without it.
  const int named = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (named >= 0) {
    const std::string pid = std::to_string(long(getpid())) + "\n";
    (void)!pwrite(named, pid.data(), pid.size(), 0);
    ::close(named);
  }
  // The descriptor stays open for the object's life because the flock belongs to it. O_CLOEXEC
  // keeps a program started by exec from inheriting it and so holding the lock on.
  fd_ = fd;
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

/* ---- Security and memory -------------------------------------------------- */

sec_attr make_sec(u32 user, u32 group, u32 other, const char *owner, const char *group_name) {
  sec_attr s{};
  s.userperm = user;
  s.groupperm = group;
  s.otherperm = other;
  // snprintf cuts a name that is too long for its field and still ends it with a NUL.
  std::snprintf(s.username, sizeof s.username, "%s", owner);
  std::snprintf(s.groupname, sizeof s.groupname, "%s", group_name);
  return s;
}

void release(lmmctx *mem, void *block) {
  if (block == nullptr) return;
  // The memory context knows the block by the address it handed out, 16 bytes before the one the
  // caller got, so that is the address to free. The tag there is checked first.
  u8 *head = static_cast<u8 *>(block) - kFrameHead;
  u64 tag = 0;
  std::memcpy(&tag, head, sizeof tag);
  // A block whose tag was overwritten is left alone rather than freed damaged.
  if (tag == PROU_BEGIN_MEMTAG) lmmfree(mem, lmmtophp(mem), head, 0);
}

/* ---- The contexts --------------------------------------------------------- */

Caller::Caller(const char *component) : mem(lmm_ctx_create()), sctx(sltsini()) {
  // The member initializers have already made mem and sctx, which the table and the mutex need.
  // ctx is then filled with pointers to this object's own members, so a Caller must stay where it
  // was built, and copying is deleted.
  tab.errtab_metactx = mem;
  tab.errtab_threads =
      LhtStrCreate(error_slot, mem, kErrorSlots, 0, 0, 0, 0, table_alloc, table_free, mem);
  ctx.krgctx_mode = prkrg_install_level;
  ctx.krgctx_sctx = sctx;
  ctx.krgctx_nls = &nls_;
  ctx.krgctx_msgs = &msgs_;
  ctx.krgctx_print = &print_;
  ctx.krgctx_errtab = &tab;
  std::memcpy(root.secctx_tag, "PRSECCTX", sizeof root.secctx_tag);
  std::snprintf(root.secctx_username, sizeof root.secctx_username, "root");
  std::snprintf(root.secctx_groupname, sizeof root.secctx_groupname, "root");
  root.secctx_checking = 1;
  root.secctx_privileged = 1;
  ctx.krgctx_secctx = &root;
  ctx.krgctx_kind = PROPR_KIND_KRG;
  ctx.krgctx_alert_base = PROPR_ALERT_BASE_DEFAULT;
  ctx.krgctx_facility = "KRG";
  if (component != nullptr) ctx.krgctx_compid = clsdcompreg(component, component, 1024, 1, 1, 0, 0);
  sltstid self{};
  sltstgi(sctx, &self);
  // This is the thread running the constructor, so build the Caller on the thread that is to count
  // as the main one.
  ctx.krgctx_main_tid = self.id;
  sltsmxi(sctx, &ctx.krgctx_mutex);
}

Caller::~Caller() {
  // Teardown runs against the order of construction: the mutex needs sctx, and the table and its
  // records go back to mem, so the memory context is destroyed last.
  sltsmxd(sctx, &ctx.krgctx_mutex);
  if (tab.errtab_threads != nullptr) LhtStrDestroy(tab.errtab_threads, free_record, mem);
  sltster(sctx);
  lmm_ctx_destroy(mem);
}

Server::Server(const char *component) : caller(component) {
  // The cache context points into this Server, so it is valid only as long as the Server lives.
  cache.grp_handle = &group_;
  cache.grp_data_size = sizeof cache.grp_data;
}

Server::~Server() {
  // The destructor's body runs before the members are destroyed, so prop_terminate still finds the
  // caller's contexts alive.
  if (ctx != nullptr) terminate();
}

u32 Server::setup(u32 mode, u32 *krgid) {
  return prop_setup(&ctx, caller.sctx, &sclsctx, &sec, caller.mem, kctx(), mode, krgid);
}

u32 Server::init(u32 mode, void *arg) {
  return prop_init(&ctx, caller.mem, caller.sctx, &sclsctx, mode, kctx(), arg);
}

u32 Server::terminate(u32 flags) {
  const u32 rc = prop_terminate(ctx, flags);
  // The context is forgotten even when prop_terminate reports an error, so the destructor does not
  // terminate it a second time. With PROPR_TERM_KEEP_CTX it stays set, and the destructor will
  // call terminate() again.
  if (!(flags & PROPR_TERM_KEEP_CTX)) ctx = nullptr;
  return rc;
}

u32 Server::format() {
  // The mode is borrowed for the one call and put back whether or not setup succeeds, so a caller
  // that had chosen the caching mode finds it unchanged.
  const u32 mode = caller.ctx.krgctx_mode;
  caller.ctx.krgctx_mode = prkrg_install_level;
  const u32 rc = setup(prkrg_install_level);
  caller.ctx.krgctx_mode = mode;
  return rc;
}

u32 Server::open(u32 mode, const char *backup) {
  // Set before init so that the registry context and the mode argument agree; it keeps this value
  // after the call, also when init fails.
  caller.ctx.krgctx_mode = mode;
  // The meaning of the init argument depends on the mode: the cache context, the backup file's
  // name, or NULL. The cast only removes const to fit the void pointer.
  void *arg = mode == prkrg_caching_level  ? static_cast<void *>(&cache)
              : mode == prkrg_backup_level ? const_cast<char *>(backup)
                                           : nullptr;
  return init(mode, arg);
}

bool Server::replays(u32 mode) {
  return mode == prkrg_install_level || mode == prkrg_caching_level || mode == prkrg_upgrade_level;
}

u32 Server::subkeys(prop_key *key, std::vector<std::string> *names) {
  // Cleared first, so a failed call leaves an empty list and not the names of an earlier key.
  names->clear();
  char *list = nullptr;
  u32 len = 0, count = 0;
  const u32 rc = prop_enum_subkey(ctx, key, &list, &len, &count);
  if (rc == 0 && list != nullptr) {
    // Bounded by the length too: a damaged store may list anything.
    const char *p = list;
    // The names lie end to end, each with its NUL. For "QMS" and "SYSTEM" in 11 bytes, p moves
    // from 0 to 4 and then to 11, the end. strnlen keeps a name without a NUL inside the list.
    for (u32 i = 0; i < count && p < list + len; ++i) {
      const size_t n = strnlen(p, size_t(list + len - p));
      names->emplace_back(p, n);
      p += n + 1;
    }
  }
  // Runs on failure too, since release ignores NULL. The names were copied into strings above, so
  // nothing refers to the block any more.
  release(caller.mem, list);
  std::sort(names->begin(), names->end());
  return rc;
}

void Server::walk(const std::string &top, const std::function<void(const KeyView &)> &visit,
                  WalkBounds bounds) {
  // One buffer serves the whole walk: each key overwrites the value of the one before, so a
  // visitor must copy what it wants to keep. `opened` is likewise shared by all levels of the
  // recursion.
  std::vector<u8> buffer(kMaxValueBytes);
  u32 opened = 0;
  walk_key(top, 0, visit, bounds, buffer, &opened);
}

void Server::walk_key(const std::string &name, u32 depth,
                      const std::function<void(const KeyView &)> &visit, const WalkBounds &bounds,
                      std::vector<u8> &buffer, u32 *opened) {
  // Tested on entry, so once the limit is reached the remaining siblings at every level return at
  // once. A key that fails to open is visited but not counted.
  if (*opened >= bounds.keys) return;
  KeyView view{name, 0, 0, 0, buffer.data(), 0, 0, sec_attr{}, 0};
  std::vector<std::string> subs;
  {
    // The inner block closes the key before the visit and the recursion, so however deep the walk
    // goes, it holds one key open at a time.
    KeyRef key(ctx, name.c_str());
    view.open_rc = key.rc;
    if (key.rc != 0) {
      visit(view);
      return;
    }
    ++*opened;
    // In and out: the buffer's capacity goes in and the value's length comes back. After an error
    // it is set to 0, so the visitor does not take an earlier key's bytes for this one's.
    view.size = u32(buffer.size());
    view.value_rc = prop_get_value(ctx, key.key, &view.type, buffer.data(), &view.size, 0);
    if (view.value_rc != 0) view.size = 0;
    view.sec_rc = prop_get_security(ctx, key.key, &view.sec);
    view.subkeys_rc = subkeys(key.key, &subs);
  }
  visit(view);
  // The top key has depth 0, so a bound of 0 visits it alone. Below it names are joined by dots:
  // "SYSTEM" with subkey "css" is walked as "SYSTEM.css".
  if (depth >= bounds.depth) return;
  for (const std::string &s : subs)
    walk_key(name + "." + s, depth + 1, visit, bounds, buffer, opened);
}

KeyRef::KeyRef(prop_ctx *c, const char *name) : ctx(c) {
  // A NULL name leaves rc at 0 with no key, so rc alone does not prove that a key is open.
  if (name != nullptr) rc = prop_open(ctx, name, &key, 0);
}

KeyRef::~KeyRef() {
  if (key != nullptr) prop_close(ctx, key);
}

}  // namespace krghost
