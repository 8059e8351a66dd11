// Error records in the caller's error table: one per thread, keyed by the
// thread id's text, and a global record for threads without one.
#include <cstring>
#include <mutex>

#include "store/base/base.h"

namespace {

constexpr size_t kText = 1024;  // record texts hold 1023 characters and a NUL
constexpr size_t kKey = 257;    // thread id text and its NUL

// Dereferences ctx and does not check the table pointer, so each caller tests both first.
u_errtab *table_of(krgctx *ctx) {
  return static_cast<u_errtab *>(ctx->krgctx_errtab);
}

// Threads without a record of their own share the global one, and the I/O
// threads and concurrent readers can fail at the same moment: record writes
// are serialised so that a record never mixes two failures.
std::mutex &record_lock() {
  // One mutex serves all contexts. As a function-local static it is built on first use, and the
  // language makes that safe between threads.
  static std::mutex mu;
  return mu;
}

// Tells whether a text can be rendered and stored. The context itself must already be known to be
// non-null.
bool usable(krgctx *ctx) {
  return ctx->krgctx_errtab != nullptr && ctx->krgctx_nls != nullptr &&
         ctx->krgctx_print != nullptr;
}

// The record of thread `tid`, or the global one; *found tells which.
u_error_rec *find_record(krgctx *ctx, u64 tid, char (&key)[kKey], bool *found) {
  // Takes no lock, so a caller that writes to the returned record must take record_lock() itself.
  // The result is never null, because the global record is the fallback.
  u_errtab *tab = table_of(ctx);
  // Keeps key a valid string for the callers' trace lines even if the id's text comes out empty.
  key[0] = '\0';
  const sltstid id{tid};
  sltstprint(ctx->krgctx_sctx, &id, key, sizeof key);
  void *rec = nullptr;
  // A missing thread table, a failed search and an entry without a record all lead to the global
  // record.
  if (tab->errtab_threads != nullptr && LhtStrSearch(tab->errtab_threads, key, &rec) >= 0 &&
      rec != nullptr) {
    *found = true;
    return static_cast<u_error_rec *>(rec);
  }
  *found = false;
  return &tab->errtab_global;
}

// Catalogue text of `code`, behind the prefix already in work, rendered from
// the explicit argument list into out (never past kText).
void render(krgctx *ctx, char (&work)[kText], size_t used, u32 code, char *out, size_t cap,
            const lsfarg *args, size_t nargs) {
  // Skipped when the prefix leaves room for nothing but the NUL. Otherwise the catalogue text is
  // placed directly behind it, so work becomes one format string.
  if (used < kText - 1) lmsagbcmt(ctx->krgctx_msgs, code, work + used, kText - used);
  work[kText - 1] = '\0';
  out[0] = '\0';
  // A null argument list forces the count to 0, so the formatter is not told of arguments that do
  // not exist.
  lsfpv(ctx->krgctx_print, out, cap, work, args, args != nullptr ? nargs : 0);
  // Needs a cap of at least 1; with 0 the index would wrap around.
  out[cap - 1] = '\0';
}

// Fills only the component half of a record, leaving the code and text of u_set_krg_error in
// place. The catalogue text is looked up by comp_type, while comp_error is just stored.
void set_comp(krgctx *ctx, u_error_rec *rec, u32 comp_type, u32 comp_error, const lsfarg *args,
              size_t nargs) {
  // The mutex is not recursive, so callers must not already hold it.
  std::lock_guard<std::mutex> guard(record_lock());
  rec->u_error_comp_type = comp_type;
  rec->u_error_comp_error = comp_error;
  std::memset(rec->u_error_comp_text, 0, kText);
  char work[kText] = {};
  render(ctx, work, 0, comp_type, rec->u_error_comp_text, kText, args, nargs);
}

}  // namespace

extern "C" void u_set_krg_error(krgctx *ctx, u64 tid, u32 code, const lsfarg *args, size_t nargs) {
  if (ctx == nullptr || !usable(ctx)) {
    U_TRACE_UTL(0, "u_set_krg_error: Parameter was NULL");
    return;
  }
  char key[kKey];
  bool found;
  u_error_rec *rec = find_record(ctx, tid, key, &found);
  if (!found) U_TRACE_UTL(5, "u_set_krg_error: thread [%s] not in table. Set global error", key);
  U_TRACE_UTL(4, "u_set_krg_error: Setting krg error [%d] for thread [%s]", (int)code, key);
  if (ctx->krgctx_msgs == nullptr || ctx->krgctx_nls == nullptr)
    U_TRACE_UTL(0, "u_set_krg_error: LMS/NLS not initialized");
  // Taken only after the lookup and traces, and held until the text is rendered, so code and text
  // change together.
  std::lock_guard<std::mutex> guard(record_lock());
  rec->u_error_code = code;
  std::memset(rec->u_error_text, 0, kText);
  char work[kText] = {};
  const char *facility = ctx->krgctx_facility != nullptr ? ctx->krgctx_facility : "";
  size_t used = lstprintf(work, kText, "%s-%d: ", facility, (int)code);
  // Caps an overlong prefix so that work + used stays inside the buffer. Normally a facility "ABC"
  // with code 26 gives "ABC-26: ", so used is 8 and 1016 bytes remain for the catalogue text.
  if (used >= kText) used = kText - 1;
  render(ctx, work, used, code, rec->u_error_text, kText, args, nargs);
}

extern "C" void u_set_gbl_comp_error(krgctx *ctx, u32 comp_type, u32 comp_error, const lsfarg *args,
                                     size_t nargs) {
  if (ctx == nullptr) {
    U_TRACE_UTL(0, "u_set_gbl_comp_error: KRG context was NULL");
    return;
  }
  if (!usable(ctx)) {
    U_TRACE_UTL(0, "u_set_gbl_comp_error: Parameter was NULL");
    return;
  }
  U_TRACE_UTL(4, "u_set_gbl_comp_error: Setting comp error [%d] for comp type [%d] in main thread",
              (int)comp_error, (int)comp_type);
  // Goes straight to the global record without a thread lookup, even if the calling thread has a
  // record of its own.
  set_comp(ctx, &table_of(ctx)->errtab_global, comp_type, comp_error, args, nargs);
}

extern "C" void u_set_gbl_comp_text(krgctx *ctx, u32 comp_type, u32 comp_error, const char *text) {
  // The argument lives on this stack frame, which is enough because the text is rendered before
  // the call returns.
  const lsfarg arg = u_arg_str(text);
  u_set_gbl_comp_error(ctx, comp_type, comp_error, &arg, 1);
}

extern "C" void u_set_comp_error(krgctx *ctx, u64 tid, u32 comp_type, u32 comp_error,
                                 const lsfarg *args, size_t nargs) {
  if (ctx == nullptr || !usable(ctx)) {
    U_TRACE_UTL(0, "u_set_comp_error: Parameter was NULL");
    return;
  }
  char key[kKey];
  bool found;
  u_error_rec *rec = find_record(ctx, tid, key, &found);
  if (!found) U_TRACE_UTL(5, "u_set_comp_error: thread [%s] not in table. Set global error", key);
  U_TRACE_UTL(4, "u_set_comp_error: Setting comp error [%d] for comp type [%d] in thread [%s]",
              (int)comp_error, (int)comp_type, key);
  set_comp(ctx, rec, comp_type, comp_error, args, nargs);
}

extern "C" void u_fill_errorbuf(krgctx *ctx, char *buf, u32 size, u32 code, const lsfarg *args,
                                size_t nargs) {
  // A size of 0 is refused because render() writes a NUL at the buffer's last byte.
  if (ctx == nullptr || !usable(ctx) || buf == nullptr || size == 0) return;
  char work[kText] = {};
  // Renders into the caller's buffer without the facility prefix and touches no record, hence no
  // lock.
  render(ctx, work, 0, code, buf, size, args, nargs);
  U_TRACE_UTL(4, "u_fill_errorbuf: Error Info : [%s]", buf);
}

extern "C" void u_clear_error(krgctx *ctx, u64 tid) {
  // Needs only the error table, not the formatting handles, so clearing works where setting an
  // error would be refused.
  if (ctx == nullptr || ctx->krgctx_errtab == nullptr) return;
  char key[kKey];
  bool found;
  u_error_rec *rec = find_record(ctx, tid, key, &found);
  std::lock_guard<std::mutex> guard(record_lock());
  // For a thread without its own record this wipes the shared global one, including what other
  // threads stored there.
  std::memset(rec, 0, sizeof(u_error_rec));
}

// Hands out the live record, not a copy: later errors change it, and u_delete_error frees a
// thread's record. u_copy_error keeps the contents. On a null argument or missing table *out is
// left alone.
extern "C" void u_get_error(krgctx *ctx, u64 tid, u_error_rec **out) {
  if (ctx == nullptr || ctx->krgctx_errtab == nullptr || out == nullptr) return;
  char key[kKey];
  bool found;
  *out = find_record(ctx, tid, key, &found);
}

extern "C" void u_copy_error(u_error_rec *dst, const u_error_rec *src) {
  if (dst == nullptr || src == nullptr) return;
  std::memcpy(dst, src, sizeof *dst);
}

// The key must be the text sltstprint gives for the thread's id, or find_record will miss the
// record and use the global one. The new record starts zero-filled.
extern "C" u32 u_insert_error(krgctx *ctx, const char *key) {
  if (ctx == nullptr || ctx->krgctx_errtab == nullptr || key == nullptr) return 1;
  u_errtab *tab = table_of(ctx);
  auto *rec = static_cast<u_error_rec *>(u_allocm(tab->errtab_metactx, sizeof(u_error_rec)));
  if (rec == nullptr) {
    U_TRACE_UTL(0, "u_insert_error: Alloc returned NULL");
    return 1;
  }
  const int rc = LhtStrInsert(tab->errtab_threads, key, rec);
  if (rc <= 0) {
    U_TRACE_UTL(0, "u_insert_error: Hashkey %s insert failed with retval %d", key, rc);
    // The table did not take the record, so it is still owned here. After a successful insert it
    // belongs to the table until u_delete_error or the table's destruction releases it.
    u_freem(tab->errtab_metactx, rec);
    return 1;
  }
  U_TRACE_UTL(4, "u_insert_error: Hashkey %s insert successful", key);
  return 0;
}

extern "C" void u_delete_error(krgctx *ctx, const char *key) {
  if (ctx == nullptr || ctx->krgctx_errtab == nullptr || key == nullptr) return;
  u_errtab *tab = table_of(ctx);
  void *rec = nullptr;
  const int rc = LhtStrRemove(tab->errtab_threads, key, &rec);
  // Nothing was removed, so there is no record to free.
  if (rc <= 0) {
    U_TRACE_UTL(0, "u_delete_error: Hashkey %s remove failed with retval %d", key, rc);
    return;
  }
  // Removal only unlinks the record; it is released through the same callback the table's
  // destruction uses, with the memory context it was allocated from.
  u_free_error_cb(tab->errtab_metactx, key, rec);
  U_TRACE_UTL(4, "u_delete_error: Hashkey %s remove successful", key);
}

extern "C" void u_free_error_cb(void *metactx, const char *, void *rec) {
  u_freem(metactx, rec);
}
