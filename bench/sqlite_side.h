// SQLite's side of the benchmark: the same keys and values in one table,
// with the writes and syncs of its files counted by a pass-through file layer.
#ifndef KRG_BENCH_SQLITE_SIDE_H
#define KRG_BENCH_SQLITE_SIDE_H

#include <sqlite3.h>

#include <string>

namespace krgbench {

// "FULL/DELETE", "FULL/PERSIST" or "OFF/DELETE": synchronous / journal_mode.
struct SqliteMode {
  const char *synchronous;
  const char *journal;
  std::string name() const { return std::string(synchronous) + "/" + journal; }
};

class SqliteStore {
 public:
  SqliteStore(const std::string &dir, const std::string &name, SqliteMode mode);
  ~SqliteStore();
  SqliteStore(const SqliteStore &) = delete;
  SqliteStore &operator=(const SqliteStore &) = delete;

  bool ok() const { return db_ != nullptr; }
  void reopen();  // closes and opens the file again (open-time figure)

  // A key is (parent path, name); one transaction each unless inside begin/commit.
  bool upsert(const std::string &parent, const std::string &name, const void *data, int size);
  bool get(const std::string &parent, const std::string &name, std::string *value);
  bool exists(const std::string &parent, const std::string &name);
  int count_children(const std::string &parent);
  bool begin();
  bool commit();

  // Writes and syncs of this process's SQLite files since the start.
  static unsigned long long writes();
  static unsigned long long syncs();

 private:
  void open_db();
  bool exec(const char *sql);
  std::string path_;
  SqliteMode mode_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *upsert_ = nullptr, *get_ = nullptr, *children_ = nullptr, *begin_ = nullptr,
               *commit_ = nullptr;
};

}  // namespace krgbench

#endif  // KRG_BENCH_SQLITE_SIDE_H
