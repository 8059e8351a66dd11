/* Disk-group file access, lower part: the connection to the local
 * volume-manager instance (kgfn), the procedure-call layer with its handle,
 * statements and file calls (kgfp), its block cache and sliced I/O, and the
 * generic containers (kgf).  Every routine works in a global context (the
 * generic library's: error stack, heaps, print routine, trace level);
 * internal errors are raised on its error stack as tagged errors and leave
 * through the nearest error frame (kge_frame).  Print lines go through the
 * global context's print routine at trace level 3 or more ("KGFCHECK" lines
 * at every level); trace records through its diagnostic context under the
 * component "KGF". */
#ifndef KRG_DISKGROUP_H
#define KRG_DISKGROUP_H

#include <stddef.h>

#include "platform.h"

/* ---- Generic containers ---------------------------------------------------- */

/* Header of every object kgfAllocObj makes; tag without a NUL when 8 long. */
typedef struct kgfObj {
  char tag[8];
  kgectx *owner;
  kghds *heap;
  u32 size; /* header included */
  u32 permanent;
} kgfObj;

enum { KGFARRAY_SEG_ELEMS = 100, KGFARRAY_MAX_SEGS = 900 };

typedef struct kgfArray {
  kgfObj hdr; /* "kgfArray", freeable */
  kghds *segheap;
  u32 count;
  u64 eltsize;
  u16 nsegs;
  u16 maxsegs;
  u32 segelems;
  void **segtab; /* points at inline */
  void *inline_segs[KGFARRAY_MAX_SEGS];
} kgfArray;

typedef struct kgfIter {
  kgfObj hdr; /* "kgfIter", permanent */
  u32 pos;
  u32 count;
  void **elts;
} kgfIter;

typedef int (*kgfCompare)(const void *a, const void *b); /* 0: equal */

/* A list; a set is a list into which add-unique alone adds. */
typedef struct kgfList {
  kgfObj hdr; /* owner and heap only */
  u32 capacity;
  u32 count;
  u64 eltsize;
  u8 *elts;
  kgfCompare compare;
} kgfList;
typedef kgfList kgfSet;

typedef struct kgfPair {
  void *key;
  void *value;
} kgfPair;

typedef struct kgfMap {
  kgfObj hdr;
  u32 capacity;
  u32 count;
  u64 keysize;
  u64 valsize;
  kgfPair *pairs;
  kgfCompare compare;
} kgfMap;

enum { KGF_GROWTH = 20 };

kgfObj *kgfAllocObj(kgectx *gp, kghds *heap, u64 size, u32 permanent, const char *tag);
void kgfFreeObj(kgfObj *obj);
/* gp NULL: quiet (0 when unsound); else raises "kgfObjCheck01".."06". */
int kgfObjCheck(kgectx *gp, const kgfObj *obj);
void *kgfAlloc(kgfObj *obj, u32 size);
int kgfDumpElt(kgfObj *obj, const void *elt, u64 size);
int kgfDumpEltTest(kgectx *gp, kghds *heap);

kgfArray *kgfArray_construct(kgectx *gp, kghds *heap, u64 eltsize, u32 count);
void kgfArray_grow(kgfArray *a, u32 count);
void *kgfArray_get(kgfArray *a, u32 index);
void *kgfArray_getGrow(kgfArray *a, u32 index);
void kgfArray_destroy(kgfArray *a);
u32 kgfArray_count(const kgfArray *a);

void kgfList_init(kgectx *gp, kghds *heap, kgfList *l, u32 capacity, u64 eltsize, kgfCompare cmp);
void kgfSet_init(kgectx *gp, kghds *heap, kgfSet *s, u32 capacity, u64 eltsize, kgfCompare cmp);
u32 kgfList_count(const kgfList *l);
void kgfList_clear(kgfList *l);
void kgfList_append(kgfList *l, const void *elt);
int kgfList_addUnique(kgfList *l, const void *elt);
int kgfList_contains(const kgfList *l, const void *key);
void *kgfList_last(kgfList *l);
int kgfList_pop(kgfList *l);
int kgfList_truncate(kgfList *l, u32 n);
void kgfList_copy(kgfList *dst, const kgfList *src);
kgfIter *kgfList_iter(kgfList *l);
int kgfList_isDistinct(const kgfList *l);
void kgfList_walk(kgfList *l, void (*fn)(void *elt));
void kgfSet_getUnion(kgfSet *result, const kgfSet *a, const kgfSet *b);
void kgfSet_getDif(kgfSet *result, const kgfSet *a, const kgfSet *b);

void kgfMap_init(kgectx *gp, kghds *heap, kgfMap *m, u32 capacity, u64 keysize, u64 valsize,
                 kgfCompare cmp);
void kgfMap_insert(kgfMap *m, const void *key, const void *value);
void *kgfMap_lookup(const kgfMap *m, const void *key);
void kgfMap_getRange(kgfMap *m, const kgfList *keys, kgfSet *result);
kgfIter *kgfMap_iter(kgfMap *m);

kgfIter *kgfIter_create(kgectx *gp, kghds *heap, void **elts, u32 count);
void *kgfIter_next(kgfIter *it);
void kgfIter_rewind(kgfIter *it);
u32 kgfIter_count(kgfIter *it);

/* ---- Connection (kgfn) ------------------------------------------------------ */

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

int kgfnInitEnv(kgfnconn *c, kgectx *gp, kghds *heap, void *env, void *unused, u32 level);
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
int kgfnRecordErr(kgfnconn *c, sword status, void *errhp, const char *source, int line);
size_t kgfnErrorText(kgectx *gp, char *buf, size_t size);
int kgfnFindLocalNode(kgfnconn *c, const char *sid, skgpctx *pctx);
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

/* ---- Procedure-call layer (kgfp) -------------------------------------------- */

enum {
  KGFP_MAGIC_NONE = 0,
  KGFP_MAGIC_ENV = 0xD31F,
  KGFP_MAGIC_CONN = 0xDEAD,
  KGFP_MAGIC_OPEN = 0xCABA,
};
enum { KGFP_FLAG_CACHE = 2, KGFP_FLAG_BUSY = 8 };
enum { KGFP_IO_READ = 1, KGFP_IO_WRITE = 2 };
enum { KGFP_SLICE = 16384, KGFP_GROUP_FIELD = 32, KGFP_PATH_ROW = 256 };

typedef struct kgfpCache kgfpCache;

typedef struct kgfphdl {
  u16 magic;
  u32 fh;
  u64 lblksz;
  kgfnconn conn;
  kgfnstmt stmt;
  u32 flags;
  kgfpCache *cache;
  sltsctx *tsctx;
  sltsmx mx;
} kgfphdl;

int kgfpInitEnv(kgfphdl *h, kgectx *gp, kghds *heap, void *env, skgpctx *pctx, u32 level);
int kgfpInitComplete(kgfphdl *h, const char *client, const char *sid, kgectx *gp, kghds *heap,
                     void *env, skgpctx *pctx);
int kgfpInit(kgfphdl *h, const char *client, const char *sid, kgectx *gp, kghds *heap, void *env,
             skgpctx *pctx);
/* Drops the statement, the block cache and the session; the environment
 * stays.  A statement whose free raises is dropped all the same, and the
 * error is raised again once the rest is done. */
void kgfpRubout(kgfphdl *h);
void kgfpReset(kgfphdl *h);
/* The rubout, then the mutex, the thread services and the connection's own
 * environment: nothing the rubout raised outlives that environment. */
int kgfpTerm(kgfphdl *h);
int kgfpSetBusy(kgfphdl *h);
void kgfpClearBusy(kgfphdl *h);

int kgfpOpen(const char *name, u32 type, i32 mode, u64 lblksz, kgfphdl *h, u64 *pblksz, u64 *fsz);
int kgfpCreate(const char *name, u32 type, u64 lblksz, u64 fsz, kgfphdl *h, u64 *pblksz,
               char *genname, u64 *genlen);
int kgfpCommit(kgfphdl *h);
int kgfpClose(kgfphdl *h);
void kgfpAbort(kgfphdl *h);
int kgfpResize(kgfphdl *h, u64 size);
int kgfpDelete(kgfphdl *h, const char *name, u32 type);
int kgfpRename(kgfphdl *h, const char *name, const char *newname, char *genname, u64 *genlen,
               u32 type);
int kgfpPrivMode(kgfphdl *h);
int kgfpGroupState(const char *group, kgfphdl *h, char *buf, i32 size);
u64 kgfpIO(kgfphdl *h, kgfnconn *c, kgfnstmt *unused, u32 fh, u16 op, u32 block, u64 len, void *buf);
int kgfpMapExtent(kgfphdl *h, const char *name, u32 xsn, u16 *count, u16 *disks, u32 *aus);
int kgfpFileAttr(kgfphdl *h, const char *name, u32 *type, u32 *fsz, u64 *lblksz, u32 five);
/* group: a counted text (u16 length, then the characters). */
int kgfpGetDGInfo(kgfphdl *h, const u8 *group, u16 *number, u32 *ausize, u16 *ndisks,
                  char (*paths)[KGFP_PATH_ROW], u32 rows);
int kgfpDiskInfo(kgfphdl *h, const char *path, char *name, u32 *mb);
void kgfpGetDALError(kgfphdl *h, void *errhp);

/* ---- Block cache and sliced I/O --------------------------------------------- */

typedef struct kgfpSlot {
  u32 base;
  u32 valid; /* whole blocks held from base; 0 = empty */
  u8 *buf;
} kgfpSlot;

struct kgfpCache {
  kgfArray *slots;
  u32 rowblocks;
  u32 nslots;
  kghds *subheap;
  u32 buffers;
  u32 hits;
  u32 lookups;
};

int kgfpCacheInit(kgfphdl *h, u32 slots, u32 rowblocks);
void kgfpCacheTerm(kgfphdl *h);
int kgfpRead(kgfphdl *h, u32 block, u64 len, void *buf);
int kgfpWrite(kgfphdl *h, u32 block, u64 len, const void *buf);
u64 kgfpSlicedIO(kgfphdl *h, kgfnconn *c, kgfnstmt *s, u32 fh, u16 op, u32 block, u64 len,
                 void *buf, u32 use_cache);
u64 kgfpCacheRead(kgfphdl *h, kgfnstmt *s, u32 block, u64 len, void *buf);
void kgfpCacheShootdown(kgfphdl *h, u32 block, u64 len);

/* ---- File-access library (kgfo) --------------------------------------------
 * The library the storage adapter uses: a context per store, handles of
 * open files, the two-phase create, block I/O and the local-copy open.  Its
 * operations report through the caller's OS error record (slos), which
 * they clear on entry (the handle and mount checks do not); no error raised
 * inside the library leaves it. */

enum {
  KGFO_SUCCESS = 0,
  KGFO_ERR_CLOSE = 2,
  KGFO_ERR_IO = 3,
  KGFO_ERR_BADARG = 4,
  KGFO_ERR_NOTMOUNTED = 6,
  KGFO_ERR_UNREACHABLE = 7,
  KGFO_ERR_OTHER = 8
};
enum { KGFO_MODE_READ = 0, KGFO_MODE_LOCAL = 1, KGFO_MODE_RDWR = 3, KGFO_MODE_RS = 4 };
enum { KGFO_FILE_TYPE_NUMBERED = 24, KGFO_FILE_TYPE_NAMED = 30 };
enum { KGFO_CTL_CACHE_ON = 1, KGFO_CTL_CACHE_OFF = 2, KGFO_CTL_TRACE = 3 };
enum { KGFO_OP_READ = 1, KGFO_OP_WRITE = 2, KGFO_REQ_DONE = 4 };
/* The group's registry file; the longest file name; the longest discovery
 * string component list; the dump tool's argument vector. */
enum { KGFO_REGISTRY_FILE = 255, KGFO_NAME_MAX = 320, KGFO_DS_MAX = 64, KGFO_ARGV_MAX = 137 };
/* Access numbers of kgfpOpen: 1 binds "r", 13 "rs", any other "w". */
enum { KGFP_OPEN_READ = 1, KGFP_OPEN_RS = 13, KGFP_OPEN_WRITE = 3 };

typedef struct kgfoctx kgfoctx;

typedef struct kgfohdl {
  kgfoctx *ctx;
  kgfphdl fp;
  u32 blksz;
  u64 pblksz;
  u64 size; /* blocks */
  u32 mode;
  /* A local copy: its file library context, open file, name object, base
   * name and the private directory that holds it. */
  void *lfictx;
  lfifil *lfile;
  lfinam *lname;
  char lclname[KGFO_NAME_MAX];
  char lcldir[KGFO_NAME_MAX];
} kgfohdl;

typedef struct kgfoTsd {
  void *metactx;
  void *heap;
  u32 flags; /* KGFO_TSD_LEVEL: the context's level is applied */
  u32 level;
} kgfoTsd;
enum { KGFO_TSD_LEVEL = 2 };

struct kgfoctx {
  kgectx *gp;
  kghds *heap;
  void *env;
  kgfohdl *prebuilt; /* NULL while lent out */
  u32 level;
  u32 nesting; /* entry guard; not put back after an overlap */
  lpmctx *pctx;
  sltsky key;
  u32 key_ok;
  sltsctx *ts;
  sltsmx slotmx; /* guards the pre-built slot */
};

typedef struct kgfoIOReq {
  kgfohdl *hdl;
  void *buf;
  u32 block;
  u8 op;
  u32 count;
  u16 done;
} kgfoIOReq;

u32 kgfoMapTraceLevel(u32 level);
kgfoctx *kgfoCreateCtx(slos *rec, u32 level, u32 unused);
kgfoctx *kgfoCreateCtxDefault(slos *rec);
u32 kgfoDestroyCtx(slos *rec, kgfoctx *ctx, u32 unused);
u32 kgfoControl(slos *rec, kgfoctx *ctx, kgfohdl *hdl, u32 code, u32 *value);
void kgfoThreadSetup(kgfoctx *ctx);
void kgfoTraceDumpOnError(kgectx *gp, u32 ok, const slos *rec, const char *file, u32 line);
u32 kgfoMaxNameLen(void);

kgfohdl *kgfoAllocHandle(slos *rec, kgfoctx *ctx, u32 env_only);
/* The pre-built handle back into its slot, any other destroyed; 0 for a
 * handle of another context.  Nothing raised while releasing it reaches the
 * caller. */
int kgfoFreeHandle(kgfoctx *ctx, kgfohdl *hdl, u32 unused);
int kgfoVerifyHandle(slos *rec, kgfoctx *ctx, kgfohdl *hdl, const char *tag);
u32 kgfoCheckHdl(slos *rec, kgfoctx *ctx, kgfohdl *hdl);
u64 kgfoGetSize(kgfohdl *hdl, u32 *blksz);
void kgfo_kge2slos(slos *rec, kgectx *gp, u32 err, const char *tag, u32 status);
void kgfoSignalError(slos *rec, kgectx *gp, u32 err, const char *tag);
void kgfoConnectError(slos *rec, kgectx *gp, const char *tag);
void kgfoConcurrentAccess(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line);

kgfohdl *kgfoOpenFile(slos *rec, kgfoctx *ctx, const char *group, u32 blksz, u32 mode, u32 type,
                      const char *name);
kgfohdl *kgfoCreate2P(slos *rec, kgfoctx *ctx, const char *group, u32 blksz, u32 size, u32 type,
                      char *name);
int kgfoCommit2P(slos *rec, kgfoctx *ctx, kgfohdl *hdl);
kgfohdl *kgfoCreateFile(slos *rec, kgfoctx *ctx, const char *group, u32 blksz, u32 size, u32 type,
                        char *name);
u32 kgfoCloseFile(slos *rec, kgfoctx *ctx, kgfohdl *hdl);
u32 kgfoDeleteFile(slos *rec, kgfoctx *ctx, const char *group, u32 type, const char *name);
u32 kgfoRenameFile(slos *rec, kgfoctx *ctx, const char *group, u32 type, const char *newname,
                   char *name);
u32 kgfoCheckMount(slos *rec, kgfoctx *ctx, const char *group);

u32 kgfoIO(slos *rec, kgfoctx *ctx, kgfoIOReq **list, i32 n, kgfoIOReq **wait, i32 nwait,
           void *unused, u32 zero, u32 minus_one);

kgfohdl *kgfoOpenDirty(slos *rec, kgfoctx *ctx, const char *ds, const char *group, u32 blksz);
int kgfolcl_pick_fname(slos *rec, kgectx *gp, kgfohdl *hdl, const char *group);
int kgfolcl_copyin(slos *rec, kgectx *gp, kghds *heap, kgfohdl *hdl, const char *ds,
                   const char *group);
/* The dump tool's argument vector of one extraction; kgfolcl_args_free
 * releases the copy of the discovery string.  0 when the string has more
 * than KGFO_DS_MAX components. */
typedef struct kgfolclArgs {
  char *argv[KGFO_ARGV_MAX];
  int argc;
  char ext[128];
  char *dscopy;
  kgectx *gp;
  kghds *heap;
} kgfolclArgs;
int kgfolcl_args(kgfolclArgs *a, kgectx *gp, kghds *heap, const char *ds, const char *group,
                 const char *output);
void kgfolcl_args_free(kgfolclArgs *a);
int kgfolcl_extract(kgectx *gp, kghds *heap, lpmctx *pctx, kgfohdl *hdl, const char *ds,
                    const char *group, const char *output);
int kgfolcl_open(slos *rec, kgectx *gp, kgfohdl *hdl);
int kgfolcl_read(slos *rec, kgectx *gp, kgfohdl *hdl, u32 off, u32 len, void *buf);
u64 kgfolcl_size(kgfohdl *hdl);
int kgfolcl_terminate(slos *rec, kgectx *gp, kgfohdl *hdl);
/* Deletes what a local copy left (file, name object, private directory). */
void kgfolcl_discard(kgfohdl *hdl);

#endif /* KRG_DISKGROUP_H */
