/* Convention of kgfo: 0 (KGFO_SUCCESS) success, else one of the KGFO_ERR_*
 * codes; an operation that makes a context or a handle answers it, or NULL.
 * The one exception is kgfoCommit2P: 1 committed, 0 failed.  Every operation
 * reports the detail through the caller's OS error record (slos), which it
 * clears on entry (kgfoCheckHdl and kgfoCheckMount do not); no error raised
 * inside the library leaves it.
 *
 * The disk-group file-access library, the one library the storage adapter
 * uses: a context per store, handles of open files, the two-phase create,
 * block I/O and the local-copy open of an unreachable group.  Contexts and
 * handles are the library's own (kgfo_int.h). */
#ifndef KRG_DISKGROUP_KGFO_H
#define KRG_DISKGROUP_KGFO_H

#include "platform.h"

enum {
  KGFO_SUCCESS = 0,
  KGFO_ERR_CLOSE = 2,
  KGFO_ERR_IO = 3,
  KGFO_ERR_BADARG = 4,
  KGFO_ERR_NOTMOUNTED = 6,
  KGFO_ERR_UNREACHABLE = 7,
  KGFO_ERR_OTHER = 8
};
/* Modes of a handle.  kgfoOpenFile is asked for READ (or READ_ALT, which
 * opens the same), RDWR or RS; only a local copy is LOCAL. */
enum {
  KGFO_MODE_READ = 0,
  KGFO_MODE_LOCAL = 1,
  KGFO_MODE_READ_ALT = 2,
  KGFO_MODE_RDWR = 3,
  KGFO_MODE_RS = 4
};
enum { KGFO_FILE_TYPE_NUMBERED = 24, KGFO_FILE_TYPE_NAMED = 30 };
enum { KGFO_CTL_CACHE_ON = 1, KGFO_CTL_CACHE_OFF = 2, KGFO_CTL_TRACE = 3 };
enum { KGFO_OP_READ = 1, KGFO_OP_WRITE = 2, KGFO_REQ_DONE = 4 };
/* The group's registry file; the longest file name; the longest discovery
 * string component list; the dump tool's argument vector. */
enum { KGFO_REGISTRY_FILE = 255, KGFO_NAME_MAX = 320, KGFO_DS_MAX = 64, KGFO_ARGV_MAX = 137 };
/* kgfoIO carries its requests out before it returns: the one timeout it
 * takes is "wait for all". */
#define KGFO_WAIT_FOREVER 0xFFFFFFFFu

typedef struct kgfoctx kgfoctx;
typedef struct kgfohdl kgfohdl;

/* One block request, owned and filled by the caller; done is set to
 * KGFO_REQ_DONE once it was carried out. */
typedef struct kgfoIOReq {
  kgfohdl *hdl;
  void *buf;
  u32 block;
  u8 op;
  u32 count;
  u16 done;
} kgfoIOReq;

u32 kgfoMapTraceLevel(u32 level);
/* reserved: not read (callers pass 0). */
kgfoctx *kgfoCreateCtx(slos *rec, u32 level, u32 reserved);
kgfoctx *kgfoCreateCtxDefault(slos *rec);
/* reserved: not read (callers pass 1). */
u32 kgfoDestroyCtx(slos *rec, kgfoctx *ctx, u32 reserved);
u32 kgfoControl(slos *rec, kgfoctx *ctx, kgfohdl *hdl, u32 code, u32 *value);
u32 kgfoMaxNameLen(void);

u32 kgfoCheckHdl(slos *rec, kgfoctx *ctx, kgfohdl *hdl);
u64 kgfoGetSize(kgfohdl *hdl, u32 *blksz);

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

/* wait must be list and nwait n; reserved is not read, flags must be 0
 * (none is defined) and timeout KGFO_WAIT_FOREVER. */
u32 kgfoIO(slos *rec, kgfoctx *ctx, kgfoIOReq **list, i32 n, kgfoIOReq **wait, i32 nwait,
           void *reserved, u32 flags, u32 timeout);

kgfohdl *kgfoOpenDirty(slos *rec, kgfoctx *ctx, const char *ds, const char *group, u32 blksz);

#endif /* KRG_DISKGROUP_KGFO_H */
