/* Convention of kgfn: 1 success, 0 failure with the error on the global
 * context's error stack (kgf.h); a call-interface failure is recorded there
 * with the server's own number and text.  The public-data accessors answer
 * -1 or NULL for a record too short to hold the field.
 *
 * The disk-group library's connection to the local volume-manager instance:
 * the call-interface environment, the search of group services for the
 * local instance, the session, and statements on it. */
#ifndef KRG_DISKGROUP_KGFN_H
#define KRG_DISKGROUP_KGFN_H

#include <stddef.h>

#include "platform.h"

enum { KGFN_PUBDATA_MAX = 255, KGFN_PUB_MIN = 46 };
/* Public data of an instance in "RGM_ALL" (little-endian):
 * | off    | size  | field                                              |
 * | 6      | 2     | node number                                        |
 * | 10     | 2     | L, length of the home text without its NUL         |
 * | 12     | 32    | SID, NUL-terminated                                |
 * | 44     | L + 1 | home directory, NUL-terminated                     |
 * | 45 + L | items | u16 head (bits 10-15 type 1-63, 0-9 length), value |
 * Item type 1 holds the bequeath information. */
enum {
  KGFN_PUB_NODE = 6,
  KGFN_PUB_HOMELEN = 10,
  KGFN_PUB_SID = 12,
  KGFN_PUB_SID_LEN = 32,
  KGFN_PUB_HOME = 44,
  KGFN_ITEM_BEQ = 1,
};
/* Error numbers recorded on the stack. */
enum { KGFN_ERR_BROKEN = 1611, KGFN_ERR_NO_MEMBER = 15077, KGFN_ERR_GS = 29701 };

typedef struct kgfnconn {
  kgectx *gctx;
  kghds *heap;
  void *fac;
  u32 external;
  void *env;
  void *errhp;
  void *srvhp;
  void *svchp;
  void *authp;
  u32 connected;
  void *owner;
  u8 pubdata[KGFN_PUBDATA_MAX];
  u64 publen;
} kgfnconn;

typedef struct kgfnstmt {
  kgfnconn *conn;
  void *stmthp;
  const char *key;
  u32 keylen;
} kgfnstmt;

/* pctx: the caller's process context, passed through and not read here. */
int kgfnInitEnv(kgfnconn *c, kgectx *gp, kghds *heap, void *env, skgpctx *pctx, u32 level);
int kgfnConnect(kgfnconn *c, const char *client, const char *sid, kgectx *gp, kghds *heap,
                void *env, skgpctx *pctx);
void kgfnDisconnect(kgfnconn *c);
void kgfnDestroyEnv(kgfnconn *c);
int kgfnCheckDALConnection(kgfnconn *c);
void kgfnConnAcquire(kgfnconn *c);
void kgfnConnRelease(kgfnconn *c);
void kgfnConnCheckHeld(kgfnconn *c);
void kgfnSetTrace(kgectx *gp, dbgc *diag, u32 level);
dbgc *kgfnInitDiag(kgectx *gp);
void *kgfnInitFacility(kgectx *gp);
/* 1 when a server error was recorded. */
int kgfnRecordErr(kgfnconn *c, sword status, void *errhp, const char *source, int line);
/* The length of the message rendered into buf. */
size_t kgfnErrorText(kgectx *gp, char *buf, size_t size);
int kgfnFindLocalNode(kgfnconn *c, const char *sid, skgpctx *pctx);
/* 1 with the bequeath item's value; 0 when the record has none. */
int kgfn_get_beqinfo(kgectx *gp, const u8 *pub, u64 publen, const u8 **value, u16 *len);
int kgfn_pub_node(const u8 *pub, u64 len);
const char *kgfn_pub_sid(const u8 *pub, u64 len);
/* Whether a record of another process may be used: long enough, SID and
 * home terminated inside it, each item's head and value inside it. */
int kgfn_pub_sound(const u8 *pub, u64 len);
void *kgfnBeqAlloc(void *conn, size_t size, const char *comment);
void kgfnBeqFree(void *conn, void *ptr, const char *comment);

int kgfnStmtInit(kgfnstmt *s, kgfnconn *c);
int kgfnStmtPrepare(kgfnstmt *s, const char *text);
int kgfnStmtPrepare2(kgfnstmt *s, kgfnconn *c, const char *text, const char *key, u32 keylen);
int kgfnStmtBind(kgfnstmt *s, void **bind, const char *name, void *value, i32 size, u16 *alen,
                 u16 type);
int kgfnStmtExecute(kgfnstmt *s);
int kgfnStmtExecuteQuiet(kgfnstmt *s);
int kgfnStmtSingle(kgfnstmt *s, char *buf, i32 size);
int kgfnStmtRelease(kgfnstmt *s);
int kgfnStmtRelease2(kgfnstmt *s);

#endif /* KRG_DISKGROUP_KGFN_H */
