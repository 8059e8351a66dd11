// Statements on the connection: allocation, preparation (direct or cached), binds, execution,
// the single-value query, release; call-interface failures turned into errors on the stack.
#include <string.h>

#include <algorithm>
#include <string>

#include "kgf_int.h"
#include "kgfn.h"

namespace {
// Runs statements on a connection made by kgfnConnect. There are two sequences: kgfnStmtInit,
// kgfnStmtPrepare, binds, execution and kgfnStmtRelease for a handle of one's own, or
// kgfnStmtPrepare2 with a key, ended by kgfnStmtRelease2. Preparing, binding and executing raise
// if another thread holds the connection. Failed call-interface statuses go to kgfnRecordErr,
// which puts the server's number and text on the error stack, and the routine then returns 0.
constexpr const char *kSrc = "kgfn";
constexpr u32 kErrText = 1024;
}  // namespace

// Returns 0 for success and 1 once an error is on the stack. A status with no readable error
// raises an internal error instead, so callers must expect that it may not return.
int kgfnRecordErr(kgfnconn *c, sword status, void *errhp, const char *source, int line) {
  kgectx *gp = c->gctx;
  KGF_PRINT(gp, "kgfnRecordErr status=%d at %s:%d\n", status, source, line);
  switch (status) {
    case DAL_SUCCESS:
      return 0;
    case DAL_INVALID_HANDLE:
      // Raised without asking errhp for a text. The raise leaves the function, so control does not
      // run on into the next case.
      kgeasnmierr(gp, c->fac, "kgfnRecordErr01", 1, KGF_TXT("invalid handle"));
    case DAL_SUCCESS_WITH_INFO:
    case DAL_NEED_DATA:
    case DAL_NO_DATA:
    case DAL_ERROR:
    case DAL_STILL_EXECUTING: {
      if (errhp == nullptr)
        kgeasnmierr(gp, c->fac, "kgfnRecordErr02", 4, KGF_TXT("null errhp"), KGF_NUM(status), KGF_TXT(source),
                    KGF_NUM(line));
      i32 code = 0;
      char text[kErrText] = "";
      // Only the first error record is fetched.
      if (DALErrorGet(errhp, 1, nullptr, &code, text, sizeof text, DAL_HTYPE_ERROR) == DAL_SUCCESS) {
        KGF_PRINT(gp, "kgfnRecordErr %d DAL error:\n%s\n", code, text);
        kgerem(gp, c->fac, static_cast<u32>(code), text);
        return 1;
      }
      KGF_CHECK(gp, "KGFCHECK kgfnRecordErr02c: rec: FAILED at %s:%d\n", kSrc);
      // Leads to the raise after the switch, so a failure whose text could not be read is not
      // lost.
      break;
    }
    default:
      kgeasnmierr(gp, c->fac, "kgfnRecordErr04", 4, KGF_TXT("invalid status"), KGF_NUM(status), KGF_TXT(source),
                  KGF_NUM(line));
  }
  kgeasnmierr(gp, c->fac, "kgfnRecordErr03", 3, KGF_TXT(kSrc), KGF_NUM(line),
              KGF_TXT("status == DAL_SUCCESS || rec"));
}

int kgfnStmtInit(kgfnstmt *s, kgfnconn *c) {
  // Cleared before the first check, so after a failed init stmthp is null and kgfnStmtRelease has
  // nothing to free.
  memset(s, 0, sizeof *s);
  s->conn = c;
  if (!kgfnCheckDALConnection(c)) return 0;
  sword st = DALHandleAlloc(c->env, &s->stmthp, DAL_HTYPE_STMT);
  if (st != DAL_SUCCESS) {
    s->stmthp = nullptr;
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    KGF_CHECK(c->gctx, "KGFCHECK kgfnStmtInit01c: ok: FAILED at %s:%d\n", kSrc);
    return 0;
  }
  KGF_TRC(c->gctx, 4, "kgfnStmtInit: stmt %p inited\n", static_cast<void *>(s));
  return 1;
}

int kgfnStmtPrepare(kgfnstmt *s, const char *text) {
  if (s == nullptr || s->conn == nullptr) {
    kgectx *gp = s != nullptr && s->conn != nullptr ? s->conn->gctx : nullptr;
    kgeasnmierr(gp, nullptr, "kgfnStmtPrepare01", 0);
  }
  kgfnconn *c = s->conn;
  kgfnConnCheckHeld(c);
  KGF_TRC(c->gctx, 5, "kgfnStmtPrepare: stmt=%p, conn=%p\n  %s\n", static_cast<void *>(s), static_cast<void *>(c), text);
  // The length includes the terminating NUL: "SELECT 1" is passed as 9.
  sword st = DALStmtPrepare(s->stmthp, c->errhp, text, static_cast<u32>(strlen(text) + 1), 1, 1);
  if (st != DAL_SUCCESS) {
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    return 0;
  }
  return 1;
}

// Needs no kgfnStmtInit, because DALStmtPrepare2 supplies the handle. The key is kept as a
// pointer, not copied, so the caller's text must stay valid until kgfnStmtRelease2 passes it
// again.
int kgfnStmtPrepare2(kgfnstmt *s, kgfnconn *c, const char *text, const char *key, u32 keylen) {
  s->conn = c;
  s->key = key;
  s->keylen = keylen;
  kgfnConnCheckHeld(c);
  KGF_TRC(c->gctx, 5, "kgfnStmtPrepare2: stmt=%p, conn=%p\n  %s\n", static_cast<void *>(s), static_cast<void *>(c), text);
  sword st = DALStmtPrepare2(c->svchp, &s->stmthp, c->errhp, text, static_cast<u32>(strlen(text) + 1), key, keylen, 1, 0);
  // Success with information is accepted here, while kgfnStmtPrepare treats it as a failure.
  if (st != DAL_SUCCESS && st != DAL_SUCCESS_WITH_INFO) {
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    return 0;
  }
  return 1;
}

int kgfnStmtBind(kgfnstmt *s, void **bind, const char *name, void *value, i32 size, u16 *alen, u16 type) {
  kgfnconn *c = s->conn;
  kgfnConnCheckHeld(c);
  // A length pointer marks an output bind; its buffer has no value to show yet, so only the name
  // is traced.
  if (alen != nullptr) {
    KGF_TRC(c->gctx, 4, "kgfnStmtBind %s <out>\n", name);
  } else if (type == DAL_TYPE_CHR) {
    // Built from the given size, since the value may have no NUL; a negative size counts as 0.
    std::string text(static_cast<const char *>(value), static_cast<size_t>(std::max(size, 0)));
    KGF_TRC(c->gctx, 4, "kgfnStmtBind %s: %s\n", name, text.c_str());
  } else if (type == DAL_TYPE_INT) {
    u64 v = 0;
    // Takes at most 8 bytes into a zeroed v, so a shorter integer does not pick up neighbouring
    // memory. On a little-endian machine a 4-byte 7 prints as 7.
    memcpy(&v, value, std::min<size_t>(8, static_cast<size_t>(std::max(size, 0))));
    KGF_TRC(c->gctx, 4, "kgfnStmtBind %s: %lu\n", name, static_cast<unsigned long>(v));
  }
  void *b = nullptr;
  // The local b receives the bind handle when the caller does not ask for it.
  sword st = DALBindByName(s->stmthp, bind != nullptr ? bind : &b, c->errhp, name, static_cast<i32>(strlen(name)), value,
                           size, type, nullptr, alen, nullptr, 0, nullptr, 0);
  if (st != DAL_SUCCESS) {
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    return 0;
  }
  return 1;
}

int kgfnStmtExecute(kgfnstmt *s) {
  kgfnconn *c = s->conn;
  // A lost connection returns 0 before the statement is tried, with the check having recorded a
  // broken one.
  if (!kgfnCheckDALConnection(c)) return 0;
  kgfnConnCheckHeld(c);
  KGF_TRC(c->gctx, 4, "kgfnStmtExecute: stmt %p\n", static_cast<void *>(s));
  sword st = DALStmtExecute(c->svchp, s->stmthp, c->errhp, 1, 0, nullptr, nullptr, 0);
  if (st != DAL_SUCCESS) {
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    KGF_CHECK(c->gctx, "KGFCHECK kgfnStmtExecute01c: ret == DAL_SUCCESS: FAILED at %s:%d\n", kSrc);
    return 0;
  }
  return 1;
}

// For statements whose failure is acceptable: ok stays 0 if the execution raises, and since the
// error stack is cleared, the return value is all the caller learns.
int kgfnStmtExecuteQuiet(kgfnstmt *s) {
  int ok = 0;
  kgf_quiet(s->conn->gctx, "kgfnStmtExecuteQuiet", [&] { ok = kgfnStmtExecute(s); });
  return ok;
}

// Fetches the first column of the first row as text. The buffer is defined before the execution,
// and the row is then fetched by a separate call.
int kgfnStmtSingle(kgfnstmt *s, char *buf, i32 size) {
  kgfnconn *c = s->conn;
  if (buf == nullptr || size <= 0) return 0;
  u16 rlen = 0;
  void *def = nullptr;
  sword st = DALDefineByPos(s->stmthp, &def, c->errhp, 1, buf, size, DAL_TYPE_STR, nullptr, &rlen, nullptr, 0);
  if (st != DAL_SUCCESS) {
    KGF_CHECK(c->gctx, "KGFCHECK kgfnStmtSingle2: ret == DAL_SUCCESS: FAILED at %s:%d\n", kSrc);
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    return 0;
  }
  // A step that reports no data leaves no row; any other failure is recorded.
  bool row = true;
  // Returns false only for a real failure. No data clears row and still returns true, so the
  // routine goes on and the fetch is skipped if the execution already reported it.
  auto step = [&](sword status, const char *check) {
    st = status;
    if (st == DAL_SUCCESS) return true;
    KGF_CHECK(c->gctx, check, kSrc);
    if (st != DAL_NO_DATA) {
      kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
      return false;
    }
    row = false;
    return true;
  };
  if (!step(DALStmtExecute(c->svchp, s->stmthp, c->errhp, 0, 0, nullptr, nullptr, 0),
            "KGFCHECK kgfnStmtSingle1: ret == DAL_SUCCESS: FAILED at %s:%d\n"))
    return 0;
  if (row && !step(DALStmtFetch2(s->stmthp, c->errhp, 1, 0, 0, 0),
                   "KGFCHECK kgfnStmtSingle3: ret == DAL_SUCCESS: FAILED at %s:%d\n"))
    return 0;
  // A column that fills the buffer keeps its terminator inside it.
  const i32 n = row ? std::min<i32>(rlen, size - 1) : 0;
  // With a size of 10 and a returned length of 12, n is 9 and the NUL goes into the last byte.
  // Without a row the result is an empty string and still 1, so the caller cannot tell it from an
  // empty value.
  buf[n] = '\0';
  KGF_TRC(c->gctx, 2, "kgfnStmtSingle res=%d [%s]\n", st, buf);
  return 1;
}

int kgfnStmtRelease(kgfnstmt *s) {
  // Makes a repeated release harmless, since a successful one clears the whole structure. That
  // includes the connection, so kgfnStmtInit is needed before the statement is used again.
  if (s->stmthp == nullptr) return 1;
  kgfnconn *c = s->conn;
  KGF_TRC(c->gctx, 4, "kgfnStmtRelease: stmt %p\n", static_cast<void *>(s));
  sword st = DALHandleFree(s->stmthp, DAL_HTYPE_STMT);
  if (st != DAL_SUCCESS) {
    kgfnRecordErr(c, st, nullptr, kSrc, __LINE__);
    kgeasnmierr(c->gctx, c->fac, "kgfnStmtRelease01", 0);
  }
  memset(s, 0, sizeof *s);
  return 1;
}

int kgfnStmtRelease2(kgfnstmt *s) {
  kgfnconn *c = s->conn;
  kgfnConnCheckHeld(c);
  KGF_TRC(c->gctx, 4, "kgfnStmtRelease2: stmt=%p, conn=%p\n", static_cast<void *>(s), static_cast<void *>(c));
  sword st = DALStmtRelease(s->stmthp, c->errhp, s->key, s->keylen, 0);
  // Forgotten whatever the outcome, so a later kgfnStmtRelease does not free a handle already
  // given back.
  s->stmthp = nullptr;
  if (st != DAL_SUCCESS) {
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    return 0;
  }
  return 1;
}
