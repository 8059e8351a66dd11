/* The database call interface, as far as the disk-group library uses it:
 * handles, attributes, attach, session, statements prepared directly or
 * through the session's statement cache, binds by name, defines by
 * position, execute, fetch and error records.  The stand-in speaks to the
 * volume-manager instance stand-in (vmd) over a Unix socket: the connect
 * string is the socket's path.  Every call is a fault point under its own
 * name (an injected failure answers DAL_ERROR with error 3113 or the rule's
 * code in the error handle). */
#ifndef KRG_PLATFORM_DAL_H
#define KRG_PLATFORM_DAL_H

#include "../generic/kge.h"
#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef i32 sword;

/* Statuses. */
enum {
  DAL_SUCCESS = 0,
  DAL_SUCCESS_WITH_INFO = 1,
  DAL_NEED_DATA = 99,
  DAL_NO_DATA = 100,
  DAL_ERROR = -1,
  DAL_INVALID_HANDLE = -2,
  DAL_STILL_EXECUTING = -3123,
};
/* Handle types. */
enum {
  DAL_HTYPE_ENV = 1,
  DAL_HTYPE_ERROR = 2,
  DAL_HTYPE_SVCCTX = 3,
  DAL_HTYPE_STMT = 4,
  DAL_HTYPE_SERVER = 8,
  DAL_HTYPE_SESSION = 9,
};
/* Attributes. */
enum {
  DAL_ATTR_SERVER = 6,          /* service context: its server handle */
  DAL_ATTR_SESSION = 7,         /* service context: its session */
  DAL_ATTR_USERNAME = 22,       /* session */
  DAL_ATTR_PASSWORD = 23,       /* session */
  DAL_ATTR_SERVER_STATUS = 143, /* server: u32, 1 connected, 0 broken */
  DAL_ATTR_PRECONNECT = 449,    /* server: the bequeath layer's pre-connect value */
};
/* Data types of binds and defines. */
enum {
  DAL_TYPE_CHR = 1,  /* characters, no terminator */
  DAL_TYPE_INT = 3,  /* signed integer of 2, 4 or 8 bytes */
  DAL_TYPE_STR = 5, /* characters into a buffer, with their returned length */
  DAL_TYPE_VCS = 9, /* a counted text: u16 length, then the characters */
  DAL_TYPE_BIN = 23, /* raw bytes */
  DAL_TYPE_UIN = 68, /* unsigned integer of 2, 4 or 8 bytes */
};
enum { DAL_ERROR_TEXT = 1024 };

sword DALEnvCreate(void **envp, u32 mode);
/* The environment's global context (error stack, heap, print routine). */
kgectx *DALEnvGlobalCtx(void *env);
sword DALHandleAlloc(void *parent, void **hndlp, u32 type);
sword DALHandleFree(void *hndlp, u32 type);
sword DALAttrSet(void *hndlp, u32 htype, void *attr, u32 size, u32 attrtype, void *errhp);
sword DALAttrGet(void *hndlp, u32 htype, void *attr, u32 *size, u32 attrtype, void *errhp);

sword DALServerAttach(void *srvhp, void *errhp, const char *link, i32 len, u32 mode);
sword DALServerDetach(void *srvhp, void *errhp, u32 mode);
sword DALSessionBegin(void *svchp, void *errhp, void *usrhp, u32 credentials, u32 mode);
sword DALSessionEnd(void *svchp, void *errhp, void *usrhp, u32 mode);

/* Thread ids: a null id, or the id of the thread that set it. */
sword DALThreadIdInit(void *env, void *errhp, void **tid);
sword DALThreadIdDestroy(void *env, void *errhp, void **tid);
sword DALThreadIdSetNull(void *env, void *errhp, void *tid);
sword DALThreadIdGet(void *env, void *errhp, void *tid);
sword DALThreadIdNull(void *env, void *errhp, void *tid, int *is_null);
sword DALThreadIdSame(void *env, void *errhp, void *a, void *b, int *same);

/* text/len: the statement, a trailing NUL counted in len or not. */
sword DALStmtPrepare(void *stmtp, void *errhp, const char *text, u32 len, u32 syntax, u32 mode);
/* A statement handle from the session's cache under key (prepared once per
 * key and session), or a new one. */
sword DALStmtPrepare2(void *svchp, void **stmtp, void *errhp, const char *text, u32 len,
                      const char *key, u32 keylen, u32 syntax, u32 mode);
/* Gives a statement of DALStmtPrepare2 back to the cache and frees the handle. */
sword DALStmtRelease(void *stmtp, void *errhp, const char *key, u32 keylen, u32 mode);
/* An output is copied back into value (at most size bytes); alenp, when
 * given, receives the bytes copied. */
sword DALBindByName(void *stmtp, void **bindp, void *errhp, const char *name, i32 namelen,
                    void *value, i32 size, u16 type, void *indp, u16 *alenp, u16 *rcodep,
                    u32 maxarr, u32 *curelep, u32 mode);
sword DALDefineByPos(void *stmtp, void **defnp, void *errhp, u32 position, void *value, i32 size,
                     u16 type, void *indp, u16 *rlenp, u16 *rcodep, u32 mode);
/* iters 0 runs a query and keeps its rows for DALStmtFetch2. */
sword DALStmtExecute(void *svchp, void *stmtp, void *errhp, u32 iters, u32 rowoff,
                     const void *snap_in, void *snap_out, u32 mode);
sword DALStmtFetch2(void *stmtp, void *errhp, u32 nrows, u16 orientation, i32 offset, u32 mode);
/* Error record `recordno` (1: the last error) of an error handle. */
sword DALErrorGet(void *hndlp, u32 recordno, char *sqlstate, i32 *errcodep, char *buf,
                  u32 bufsiz, u32 type);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_DAL_H */
