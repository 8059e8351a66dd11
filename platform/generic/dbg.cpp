// Diagnostic contexts: per-component trace settings and a bounded record bucket.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "dbg.h"
#include "hooks.h"

// Keeps trace text in memory per context, admitting a record when its level is above zero and no
// higher than the level set for its component. Settings arrive as text: dbgdInitParse opens a
// parse on a context, dbgdParseCmd stores levels through it, and dbgtTrc consults them through
// dbgdLevel before it appends. One mutex guards both the levels and the bucket; it is not
// recursive, so it must be free whenever a function that takes it is called.
struct dbgc {
  std::mutex mu;
  std::map<std::string, u32> levels;  // component -> admitted level
  std::string bucket;
};

struct dbgdparse {
  dbgc *ctx;
};

namespace {
constexpr size_t kBucket = 256 * 1024;

// "trace[COMP] disk WORD" -> component and level; false when not understood.
bool parse(const char *command, std::string *comp, u32 *level) {
  // The scan widths leave room for the NUL. "trace[SQL] disk medium" gives SQL and 3; "trace[]
  // disk low" fails, since the name needs at least one character.
  char name[64], word[16];
  if (command == nullptr || sscanf(command, "trace[%63[^]]] disk %15s", name, word) != 2)
    return false;
  static const std::map<std::string, u32> words = {
      {"disable", 0}, {"low", 2}, {"medium", 3}, {"high", 5}};
  auto it = words.find(word);
  if (it == words.end()) return false;
  *comp = name;
  *level = it->second;
  return true;
}
}  // namespace

extern "C" {

int dbgc_get_diagctx(u32, dbgc **out) {
  *out = nullptr;
  return 1;
}

int dbgc_new_diagctx(u32, dbgc **out) {
  *out = new dbgc;
  return 0;
}

void dbgc_rls_diagctx(dbgc *ctx) { delete ctx; }

int dbgrgpi_get_prodinst_id(dbgc *, char *product, size_t pcap, char *instance, size_t icap) {
  snprintf(product, pcap, "%s", "krg");
  snprintf(instance, icap, "%s", "krg");
  return 0;
}

int dbgrgbd_get_basedir_default(dbgc *, char *buf, size_t cap) {
  snprintf(buf, cap, "%s/diag", krg_node_root());
  return 0;
}

int dbgrgad_get_dhrbase_directory(dbgc *ctx, u32, char *buf, size_t cap) {
  return dbgrgbd_get_basedir_default(ctx, buf, cap);
}

int dbgc_init_all(dbgc *ctx, u32, const char *, u32, const char *, const char *, int) {
  return ctx != nullptr ? 0 : 1;
}

int dbgdInitParse(dbgc *ctx, dbgdparse **parse) {
  // The parse only borrows the context, which must outlive it; dbgdEndParse frees the parse alone.
  if (ctx == nullptr) return 1;
  *parse = new dbgdparse{ctx};
  return 0;
}

void *dbgdGetDefaultEventGrp(dbgc *ctx) { return ctx; }

int dbgdParseCmd(dbgdparse *p, void *, const char *command) {
  std::string comp;
  u32 level = 0;
  if (p == nullptr || !parse(command, &comp, &level)) return 0;
  std::lock_guard<std::mutex> lock(p->ctx->mu);
  // A repeated command replaces the level. "disable" stores 0, which dbgdLevel also reports for a
  // component without a setting.
  p->ctx->levels[comp] = level;
  return 1;
}

void dbgdEndParse(dbgdparse *parse) { delete parse; }

u32 dbgdLevel(const dbgc *ctx, const char *component) {
  if (ctx == nullptr) return 0;
  std::lock_guard<std::mutex> lock(const_cast<dbgc *>(ctx)->mu);
  auto it = ctx->levels.find(component);
  return it != ctx->levels.end() ? it->second : 0;
}

void dbgtTrc(dbgc *ctx, const char *component, u32 level, const char *fmt, ...) {
  // A setting of 3 admits levels 1 to 3. dbgdLevel takes and releases the mutex itself, so this
  // test has to come before the lock below.
  if (ctx == nullptr || level == 0 || level > dbgdLevel(ctx, component)) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->bucket += buf;
  // Trims by bytes from the oldest end, so the first kept record may start partway through.
  if (ctx->bucket.size() > kBucket) ctx->bucket.erase(0, ctx->bucket.size() - kBucket);
}

size_t dbgtTake(dbgc *ctx, char *buf, size_t cap) {
  if (ctx == nullptr || buf == nullptr || cap == 0) return 0;
  std::lock_guard<std::mutex> lock(ctx->mu);
  size_t n = ctx->bucket.size() < cap ? ctx->bucket.size() : cap - 1;
  memcpy(buf, ctx->bucket.data(), n);
  buf[n] = '\0';
  ctx->bucket.clear();
  return n;
}

void dbgtbBucketDump(dbgc *ctx, void (*print)(void *, const char *), void *arg) {
  if (ctx == nullptr || print == nullptr) return;
  std::string copy;
  {
    // Printing works on a copy, outside the lock, so the print callback may itself trace into this
    // context without deadlock.
    std::lock_guard<std::mutex> lock(ctx->mu);
    copy = ctx->bucket;
  }
  print(arg, copy.c_str());
}

}  // extern "C"
