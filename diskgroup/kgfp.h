/* Convention of kgfp: 1 success, 0 failure with the error on the global
 * context's error stack (kgf.h); the block transfers of kgfp_int.h answer
 * the bytes moved.  A call on a handle in the wrong state raises
 * "kgfpCheckInit" or "kgfpCheckMagic", except kgfpClose (0), kgfpAbort
 * (nothing done) and kgfpInitComplete (0).
 *
 * The disk-group library's procedure-call layer: its handle, every file and
 * group operation as one statement on the handle's connection (kgfn.h), the
 * busy flag, and block reads and writes through the block cache. */
#ifndef KRG_DISKGROUP_KGFP_H
#define KRG_DISKGROUP_KGFP_H

#include "kgfn.h"

/* The handle's state word. */
enum {
  KGFP_MAGIC_NONE = 0,
  KGFP_MAGIC_ENV = 0xD31F,
  KGFP_MAGIC_CONN = 0xDEAD,
  KGFP_MAGIC_OPEN = 0xCABA,
};
enum { KGFP_FLAG_CACHE = 2, KGFP_FLAG_BUSY = 8 };
enum { KGFP_IO_READ = 1, KGFP_IO_WRITE = 2 };
enum { KGFP_SLICE = 16384, KGFP_GROUP_FIELD = 32, KGFP_PATH_ROW = 256 };
/* Access numbers of kgfpOpen: 1 binds "r", 13 "rs", any other "w". */
enum { KGFP_OPEN_READ = 1, KGFP_OPEN_RS = 13, KGFP_OPEN_WRITE = 3 };

typedef struct kgfpCache kgfpCache; /* kgfp_int.h */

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
/* 1 when the busy flag was clear and is now set; 0 when already set. */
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
int kgfpMapExtent(kgfphdl *h, const char *name, u32 xsn, u16 *count, u16 *disks, u32 *aus);
/* form_flag set: the 5-argument form of the file attributes block. */
int kgfpFileAttr(kgfphdl *h, const char *name, u32 *type, u32 *fsz, u64 *lblksz, u32 form_flag);
/* group: a counted text (u16 length, then the characters). */
int kgfpGetDGInfo(kgfphdl *h, const u8 *group, u16 *number, u32 *ausize, u16 *ndisks,
                  char (*paths)[KGFP_PATH_ROW], u32 rows);
int kgfpDiskInfo(kgfphdl *h, const char *path, char *name, u32 *mb);
void kgfpGetDALError(kgfphdl *h, void *errhp);

/* The block cache: 0 when the handle already has one, or for no slots or
 * rows of no blocks; raises "kgfpCacheInit02" unless a row is a whole
 * number of slices. */
int kgfpCacheInit(kgfphdl *h, u32 slots, u32 rowblocks);
void kgfpCacheTerm(kgfphdl *h);
/* 1 when every byte was moved; the handle's mutex held throughout. */
int kgfpRead(kgfphdl *h, u32 block, u64 len, void *buf);
int kgfpWrite(kgfphdl *h, u32 block, u64 len, const void *buf);

#endif /* KRG_DISKGROUP_KGFP_H */
