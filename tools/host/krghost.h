// krghost: what the registry server owns, for every program that stands in
// for it (krgtool, krgbench, the fuzz targets and the test fixtures).
//
// Contract:
//  - It calls only the exported prop_* functions and the platform stand-ins.
//    Link it with krgplatform and either the product library (a host) or the
//    back-end layers (the tests and fuzz targets).
//  - Sizes come from the store's layout macros; store/store.h is included for
//    those and for the error table's type, never for its functions.
//  - Calls report the status code they got; nothing here prints or exits.
//  - The contexts are plain members: a test may change any of them between
//    calls, as a server could.
#ifndef KRG_TOOLS_HOST_KRGHOST_H
#define KRG_TOOLS_HOST_KRGHOST_H

#include <functional>
#include <string>
#include <vector>

#include "hooks.h"
#include "krgstore.h"
#include "platform.h"
#include "store/store.h"

namespace krghost {

/* ---- Sizes ---------------------------------------------------------------- */

// Bytes of a location that holds `pages` location pages.
constexpr u64 loc_bytes(u64 pages) {
  return PROPR_LOC_OVERHEAD + pages * PROPR_PAGE_SIZE;
}
// The smallest file a location is measured at (a smaller one counts as this
// much and grows): the smallest store a host creates.
inline constexpr u64 kMinLocBytes = loc_bytes(PROPR_FILE_MIN_PAGES);
// The largest value of either store format: a 9.2 node addresses 20 pages
// of 4096 bytes beyond its 256-byte head.
inline constexpr u32 kMaxValueBytes = 256 + 20 * PROPR_PAGE_SIZE;
static_assert(kMaxValueBytes >= PROPR_MAX_VALUE_SIZE);
// kMinLocBytes in MB (2^20 bytes), rounded up.
inline constexpr u64 kMinLocMB = (kMinLocBytes + (1ull << 20) - 1) >> 20;

/* ---- Names ---------------------------------------------------------------- */

// The keys directly below the root, made when a store is formatted.
inline constexpr const char *kFirstKeys[] = {"DATABASE", "SYSTEM", "QMS"};

// Location configuration in the registry stand-in, below HKEY_LOCAL_MACHINE:
// one value per location slot, the local-only switch, and the location of a
// 9.2 store.
inline constexpr char kConfigKey[] = PROPR_KRG_CONF_KEY;
inline constexpr const char *const *kLocValues = proprut_loc_values;
inline constexpr char kLocalOnlyValue[] = PROPR_LOCAL_ONLY_VALUE;
inline constexpr char kV92ConfigKey[] = PROPR_V92_CONF_KEY;
inline constexpr char kV92LocValue[] = PROPR_V92_CONF_VALUE;

// The name of a status code ("PROPR_ERR_KEY_NOT_FOUND"); "unknown status"
// for a code without one.
const char *status_name(u32 code);

/* ---- The trace log ------------------------------------------------------- */

// The trace log under the node root.
std::string trace_log_path();
// Its length now: where the lines of the next call begin.  Detail lines still
// gathered land after it, but a level-0 line is written at once, so every
// cause of the next call lies after the mark.
u64 trace_log_end();
// The texts of the level-0 lines ("COMP 0 TEXT") of the log from byte `from`
// on: the first names the root cause, the later ones are often its
// consequences.
std::vector<std::string> trace_causes(u64 from);

/* ---- Location configuration ---------------------------------------------- */

// Sets `value` of registry key `key` (made with its parents first).
// Returns the registry's code (ERROR_SUCCESS).
LONG set_config_value(const char *key, const char *value, DWORD type, const void *data, DWORD size);
// The same for a text value (REG_SZ, with its NUL).
LONG set_config_text(const char *key, const char *value, const std::string &text);
// Names `location` in the value of slot `slot` (0 to PROPR_MAX_LOC - 1).
LONG set_location(u32 slot, const std::string &location);
// The location slot `slot` names; "" when the slot is not configured.
std::string location(u32 slot);
// Removes slot `slot`'s value: the slot is not configured.
LONG clear_location(u32 slot);
// Creates the file `path` if missing and sets its length to `bytes`
// (sparse); with `fresh`, what it held goes first.  False on failure.
bool make_location_file(const std::string &path, u64 bytes, bool fresh);
// Whether the location `path` holds a store: its boot block starts with a
// page header of the current or the 10.x format.
bool holds_store(const std::string &path);
// make_location_file, then set_location: `path` becomes slot `slot`.
bool add_location(u32 slot, const std::string &path, u64 bytes, bool fresh);

/* ---- One process per store ----------------------------------------------- */

// The file in the node root that names the process serving the store.
inline constexpr char kLockFile[] = "store.lock";

// An exclusive lock (flock) on the node root directory, held while the
// object lives and released at the latest when the process ends.  The
// holder writes its process id into kLockFile, which only names it: removing
// the file does not release the lock.
class RootLock {
 public:
  // Tries for up to `wait_ms` milliseconds; `on_wait` is called once, with
  // the holder's process id (0 when unknown), when the lock is busy and the
  // wait begins.
  explicit RootLock(unsigned wait_ms, const std::function<void(long holder)> &on_wait = {});
  ~RootLock();
  RootLock(const RootLock &) = delete;
  RootLock &operator=(const RootLock &) = delete;

  bool held() const { return fd_ >= 0; }
  // When not held: the errno that kept the node root from being opened (0
  // when it was opened and the lock is busy), and the holder's process id
  // as kLockFile names it (0 when unknown).
  int error = 0;
  long holder = 0;

 private:
  int fd_ = -1;
};

/* ---- Security and memory -------------------------------------------------- */

// Security attributes: the three permission levels, owner and group names.
sec_attr make_sec(u32 user, u32 group, u32 other, const char *owner, const char *group_name);

// Gives a block that the back end allocated for the caller (a subkey list)
// back to the memory context.
void release(lmmctx *mem, void *block);

/* ---- The contexts --------------------------------------------------------- */

// The registry context the server hands the back end and what it refers to:
// the memory context, the thread services, the error table (a global record
// and the records of the threads given one) and the language, message and
// print handles that the error texts are rendered with, and the server's own
// security context (user and group "root", privileged), which the back end
// checks block access against.  The registry context starts in the plain boot
// mode, with its mutex made and the calling thread as the main thread.
class Caller {
 public:
  // `component` is registered as the server's trace component (NULL: none).
  explicit Caller(const char *component = nullptr);
  ~Caller();
  Caller(const Caller &) = delete;
  Caller &operator=(const Caller &) = delete;

  lmmctx *mem;
  sltsctx *sctx;
  u_errtab tab{};
  secctx root{};
  krgctx ctx{};

 private:
  int nls_ = 0, msgs_ = 0, print_ = 0;  // only passed through
};

// One key as a walk reads it.  When `open_rc` is not 0 the key could not be
// opened and nothing else is set.
struct KeyView {
  const std::string &name;
  u32 open_rc;
  u32 value_rc, type;  // prop_get_value's code and the value's type
  const u8 *value;     // its bytes, valid during the visit (none unless read)
  u32 size;
  u32 sec_rc;  // prop_get_security's code and what it read
  sec_attr sec;
  u32 subkeys_rc;  // prop_enum_subkey's code (the walk goes on without them)
};

// Bounds of a walk over a store that may be damaged (a key linked below its
// own descendant): keys deeper than `depth` are not visited, and the walk
// stops once `keys` keys were opened.
struct WalkBounds {
  u32 depth = ~0u;
  u32 keys = ~0u;
};

// The server: its contexts, the security it gives the first keys and the keys
// it makes, and the store it has open (`ctx`, NULL while closed).
class Server {
 public:
  explicit Server(const char *component = nullptr);
  ~Server();  // terminates a store left open
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // The registry context handed over, or NULL when `use_krgctx` is off.
  krgctx *kctx() { return use_krgctx ? &caller.ctx : nullptr; }

  // The lifecycle exports with these contexts, as given.  terminate() forgets
  // the context unless `flags` keep it.
  u32 setup(u32 mode = prkrg_install_level, u32 *krgid = nullptr);
  u32 init(u32 mode = prkrg_install_level, void *arg = nullptr);
  u32 terminate(u32 flags = 0);

  // Formats the configured locations as at installation, in the plain mode
  // whatever the registry context's mode (the caching mode needs its cache
  // context, which only an open takes); the store stays open.
  u32 format();
  // Opens the store as the server does in boot mode `mode`: the registry
  // context's mode says the same, the caching mode gets the cache context
  // and the backup mode the backup file `backup`.
  u32 open(u32 mode, const char *backup = nullptr);
  // The boot modes in which the store is written, where the server replays an
  // interrupted update (prop_recover) before the first change.
  static bool replays(u32 mode);

  // The names of `key`'s subkeys, sorted.  The list the back end made goes
  // back to the memory context.
  u32 subkeys(prop_key *key, std::vector<std::string> *names);
  // Visits `top` and every key below it, depth first, siblings in name order.
  // Each key is read and closed before its subkeys are visited.
  void walk(const std::string &top, const std::function<void(const KeyView &)> &visit,
            WalkBounds bounds = {});

  Caller caller;
  int sclsctx = 0;  // the cluster-services context, only passed through
  proathcscctx cache{};
  sec_attr sec = make_sec(ALL_ACCESS, READ, READ, "root", "root");
  bool use_krgctx = true;
  prop_ctx *ctx = nullptr;

 private:
  void walk_key(const std::string &name, u32 depth,
                const std::function<void(const KeyView &)> &visit, const WalkBounds &bounds,
                std::vector<u8> &buffer, u32 *opened);
  int group_ = 0;  // the cluster group the cache context publishes to
};

// An opened key, closed when it goes (none for a NULL name).
struct KeyRef {
  KeyRef(prop_ctx *ctx, const char *name);
  ~KeyRef();
  KeyRef(const KeyRef &) = delete;
  KeyRef &operator=(const KeyRef &) = delete;
  prop_ctx *ctx;
  prop_key *key = nullptr;
  u32 rc = 0;  // prop_open's code
};

}  // namespace krghost

#endif  // KRG_TOOLS_HOST_KRGHOST_H
