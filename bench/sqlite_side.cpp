// SQLite through its public API; a file layer over the default one counts
// the writes and syncs that the figures are compared by.
#include "sqlite_side.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace krgbench {
namespace {

// Keeps the benchmark's keys in an SQLite table and counts the file writes and syncs this costs. A
// registered file layer wraps each file of the default layer: SQLite calls the c_ and v_
// functions, which bump the two counters here where needed and pass the call on. The counters are
// shared by all stores in the process. A store registers the layer before its first open, then
// prepares each statement on first use and keeps it until reopen or destruction.
std::atomic<unsigned long long> g_writes{0}, g_syncs{0};

// A counting file: the default file first, our methods over it.
struct CountingFile {
  // Must stay the first member: SQLite knows the file only by a pointer to this base, and real_of
  // casts that pointer back to CountingFile.
  sqlite3_file base;
  // A separate block of the default layer's szOsFile bytes, allocated by c_open and freed by
  // c_close, or by c_open itself when the open fails.
  sqlite3_file *real;
};

sqlite3_vfs *g_default = nullptr;
sqlite3_io_methods g_methods;

sqlite3_file *real_of(sqlite3_file *f) {
  return reinterpret_cast<CountingFile *>(f)->real;
}

// The default file is closed before its block is freed, and the block goes even when the close
// reports an error, as SQLite will not use the file again.
int c_close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  sqlite3_free(r);
  return rc;
}
int c_read(sqlite3_file *f, void *p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int c_write(sqlite3_file *f, const void *p, int n, sqlite3_int64 off) {
  // Counts calls, not bytes or successes: a 4096-byte page and a short journal header each add
  // one. Relaxed order is enough, since no other data depends on the counter.
  g_writes.fetch_add(1, std::memory_order_relaxed);
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int c_truncate(sqlite3_file *f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int c_sync(sqlite3_file *f, int flags) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int c_size(sqlite3_file *f, sqlite3_int64 *size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int c_lock(sqlite3_file *f, int l) {
  return real_of(f)->pMethods->xLock(real_of(f), l);
}
int c_unlock(sqlite3_file *f, int l) {
  return real_of(f)->pMethods->xUnlock(real_of(f), l);
}
int c_check(sqlite3_file *f, int *out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int c_control(sqlite3_file *f, int op, void *arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int c_sector(sqlite3_file *f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int c_caps(sqlite3_file *f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

int c_open(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *out_flags) {
  auto *cf = reinterpret_cast<CountingFile *>(f);
  // SQLite calls xClose after a failed open if pMethods is set. Leaving it null until the end
  // keeps c_close away from a block already freed on an error path.
  cf->base.pMethods = nullptr;
  cf->real = static_cast<sqlite3_file *>(sqlite3_malloc(g_default->szOsFile));
  if (cf->real == nullptr) return SQLITE_NOMEM;
  // Zeroed so that, if the default open fails before setting its own pMethods, the test below sees
  // null.
  std::memset(cf->real, 0, size_t(g_default->szOsFile));
  const int rc = g_default->xOpen(g_default, name, cf->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The same xClose rule holds for the default layer: a failed open that did set pMethods must
    // still be closed.
    if (cf->real->pMethods) cf->real->pMethods->xClose(cf->real);
    sqlite3_free(cf->real);
    return rc;
  }
  cf->base.pMethods = &g_methods;
  return SQLITE_OK;
}

// Every other call of the file layer goes to the default one unchanged.
int v_delete(sqlite3_vfs *, const char *n, int sync) {
  // A nonzero sync asks for the directory to be synced after the delete, so it costs a sync
  // although no xSync call is made.
  if (sync) g_syncs.fetch_add(1, std::memory_order_relaxed);
  return g_default->xDelete(g_default, n, sync);
}
int v_access(sqlite3_vfs *, const char *n, int f, int *out) {
  return g_default->xAccess(g_default, n, f, out);
}
int v_full(sqlite3_vfs *, const char *n, int cap, char *out) {
  return g_default->xFullPathname(g_default, n, cap, out);
}
int v_random(sqlite3_vfs *, int n, char *out) {
  return g_default->xRandomness(g_default, n, out);
}
int v_sleep(sqlite3_vfs *, int us) {
  return g_default->xSleep(g_default, us);
}
int v_time(sqlite3_vfs *, double *t) {
  return g_default->xCurrentTime(g_default, t);
}
int v_error(sqlite3_vfs *, int n, char *out) {
  return g_default->xGetLastError ? g_default->xGetLastError(g_default, n, out) : 0;
}
int v_time64(sqlite3_vfs *, sqlite3_int64 *t) {
  return g_default->xCurrentTimeInt64(g_default, t);
}

const char kVfsName[] = "krgbench-counting";

// Runs its body once per process; later stores find the layer registered. The vfs object is static
// because SQLite keeps the pointer, not a copy.
void register_counting_vfs() {
  static bool done = false;
  if (done) return;
  done = true;
  g_default = sqlite3_vfs_find(nullptr);
  g_methods = {};
  // Version 1 tells SQLite that the table ends before the shared-memory and memory-mapping
  // methods, which are left null here.
  g_methods.iVersion = 1;
  g_methods.xClose = c_close;
  g_methods.xRead = c_read;
  g_methods.xWrite = c_write;
  g_methods.xTruncate = c_truncate;
  g_methods.xSync = c_sync;
  g_methods.xFileSize = c_size;
  g_methods.xLock = c_lock;
  g_methods.xUnlock = c_unlock;
  g_methods.xCheckReservedLock = c_check;
  g_methods.xFileControl = c_control;
  g_methods.xSectorSize = c_sector;
  g_methods.xDeviceCharacteristics = c_caps;
  static sqlite3_vfs vfs{};
  // Version 2 is the first with xCurrentTimeInt64, so SQLite uses that entry.
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file; only the wrapper counts, since the default layer's
  // file has its own block.
  vfs.szOsFile = int(sizeof(CountingFile));
  vfs.mxPathname = g_default->mxPathname;
  vfs.zName = kVfsName;
  vfs.xOpen = c_open;
  vfs.xDelete = v_delete;
  vfs.xAccess = v_access;
  vfs.xFullPathname = v_full;
  vfs.xRandomness = v_random;
  vfs.xSleep = v_sleep;
  vfs.xCurrentTime = v_time;
  vfs.xGetLastError = v_error;
  vfs.xCurrentTimeInt64 = v_time64;
  // No extension loading through this layer.
  vfs.xDlOpen = nullptr;
  vfs.xDlError = nullptr;
  vfs.xDlSym = nullptr;
  vfs.xDlClose = nullptr;
  // The 0 keeps the default layer the default; only connections that ask for kVfsName are counted.
  sqlite3_vfs_register(&vfs, 0);
}

}  // namespace

SqliteStore::SqliteStore(const std::string &dir, const std::string &name, SqliteMode mode)
    : path_(dir + "/" + name + ".sqlite"), mode_(mode) {
  register_counting_vfs();
  // Starts from an empty store. A leftover journal must go as well, or SQLite could roll it back
  // into the new database.
  for (const char *suffix : {"", "-journal"}) ::unlink((path_ + suffix).c_str());
  open_db();
  // The primary key is the table's own order, so the children of one parent lie together for
  // count_children. On failure db_ becomes null, which ok() reports.
  if (db_ != nullptr &&
      !exec("CREATE TABLE IF NOT EXISTS keys(parent TEXT NOT NULL, name TEXT NOT NULL, type "
            "INTEGER NOT NULL, value BLOB, PRIMARY KEY(parent, name)) WITHOUT ROWID")) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqliteStore::~SqliteStore() {
  // Statements go before the connection, because sqlite3_close refuses while any are left.
  // Finalizing a null one does nothing.
  for (sqlite3_stmt *s : {upsert_, get_, children_, begin_, commit_}) sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
  for (const char *suffix : {"", "-journal"}) ::unlink((path_ + suffix).c_str());
}

void SqliteStore::open_db() {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kVfsName) !=
      SQLITE_OK) {
    std::fprintf(stderr, "krgbench: sqlite open: %s\n", db_ ? sqlite3_errmsg(db_) : "?");
    // A failed open usually still returns a handle, which has to be closed; closing null is
    // harmless.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // Both settings belong to the connection, so they are set here, where reopen() passes too, and
  // not once in the constructor.
  const std::string pragmas = std::string("PRAGMA journal_mode=") + mode_.journal +
                              "; PRAGMA synchronous=" + mode_.synchronous + ";";
  exec(pragmas.c_str());
  // The table may not exist yet on the first open; statements are prepared lazily.
}

void SqliteStore::reopen() {
  // Each slot is set to null so that prepared() compiles the statement again for the new
  // connection.
  for (sqlite3_stmt **s : {&upsert_, &get_, &children_, &begin_, &commit_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  sqlite3_close(db_);
  db_ = nullptr;
  open_db();
}

bool SqliteStore::exec(const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "krgbench: sqlite: %s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return false;
}

namespace {
sqlite3_stmt *prepared(sqlite3 *db, sqlite3_stmt **slot, const char *sql) {
  if (*slot == nullptr &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "krgbench: sqlite prepare: %s\n", sqlite3_errmsg(db));
    return nullptr;
  }
  // Resetting at the next use, not after the last, lets callers return straight after a step.
  // Bindings outlive a reset, so they are cleared to drop pointers into earlier callers' strings.
  sqlite3_reset(*slot);
  sqlite3_clear_bindings(*slot);
  return *slot;
}
}  // namespace

bool SqliteStore::upsert(const std::string &parent, const std::string &name, const void *data,
                         int size) {
  sqlite3_stmt *s = prepared(db_, &upsert_,
                             "INSERT INTO keys(parent, name, type, value) VALUES(?1, ?2, 5, ?3) "
                             "ON CONFLICT(parent, name) DO UPDATE SET type = excluded.type, value "
                             "= excluded.value");
  if (s == nullptr) return false;
  sqlite3_bind_text(s, 1, parent.c_str(), int(parent.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, name.c_str(), int(name.size()), SQLITE_STATIC);
  // A null data pointer binds SQL NULL, which is how keys without a value are stored.
  // SQLITE_STATIC makes no copy; that holds because the step ends before the caller's buffers go
  // away.
  sqlite3_bind_blob(s, 3, data, size, SQLITE_STATIC);
  return sqlite3_step(s) == SQLITE_DONE;
}

bool SqliteStore::get(const std::string &parent, const std::string &name, std::string *value) {
  sqlite3_stmt *s =
      prepared(db_, &get_, "SELECT type, value FROM keys WHERE parent = ?1 AND name = ?2");
  if (s == nullptr) return false;
  sqlite3_bind_text(s, 1, parent.c_str(), int(parent.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, name.c_str(), int(name.size()), SQLITE_STATIC);
  // A missing row and a failed step both give false. A null value pointer skips the copy, which is
  // all exists() needs.
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  if (value != nullptr)
    value->assign(static_cast<const char *>(sqlite3_column_blob(s, 1)),
                  size_t(sqlite3_column_bytes(s, 1)));
  return true;
}

bool SqliteStore::exists(const std::string &parent, const std::string &name) {
  return get(parent, name, nullptr);
}

int SqliteStore::count_children(const std::string &parent) {
  sqlite3_stmt *s = prepared(db_, &children_, "SELECT name FROM keys WHERE parent = ?1");
  if (s == nullptr) return -1;
  sqlite3_bind_text(s, 1, parent.c_str(), int(parent.size()), SQLITE_STATIC);
  int n = 0;
  std::string names;  // the names are copied out, as the store hands over a list
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    // The extra byte takes in the terminator that column_text guarantees: "k0001" adds 6 bytes.
    names.append(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                 size_t(sqlite3_column_bytes(s, 0)) + 1);
    ++n;
  }
  // -1 marks an error, so it cannot be taken for a parent with no children, which gives 0.
  return rc == SQLITE_DONE ? n : -1;
}

bool SqliteStore::begin() {
  // A plain BEGIN takes no lock yet; the first statement that touches the table does.
  sqlite3_stmt *s = prepared(db_, &begin_, "BEGIN");
  return s != nullptr && sqlite3_step(s) == SQLITE_DONE;
}

bool SqliteStore::commit() {
  sqlite3_stmt *s = prepared(db_, &commit_, "COMMIT");
  return s != nullptr && sqlite3_step(s) == SQLITE_DONE;
}

// A running total over all stores; the cost of one run is the difference of two readings.
unsigned long long SqliteStore::writes() {
  return g_writes.load();
}
unsigned long long SqliteStore::syncs() {
  return g_syncs.load();
}

}  // namespace krgbench
