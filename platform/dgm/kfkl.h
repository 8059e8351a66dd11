/* Disk-access library: finds the disks that match a discovery string and
 * reads them.  The stand-in offers no loadable libraries; the default
 * library globs the string as a file pattern (empty: the .img files of <node root>/disks)
 * and the storage-server library "ZQV" finds nothing.  Every library accepts
 * every string unless a fault rule refuses it (kfklScanInit). */
#ifndef KRG_PLATFORM_DGM_KFKL_H
#define KRG_PLATFORM_DGM_KFKL_H

#include <stddef.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Discovery record, as kfklScanNext fills it (KFKL_RECORD_SIZE bytes):
 * | off | size | meaning                                              |
 * | 0   | 4    | disk size in megabytes                               |
 * | 28  | 32   | disk label (empty)                                   |
 * | 60  | 64   | unique disk id, "dev:ino" of the file                |
 * | 124 | 288  | disk path                                            |
 * | 412 | 4    | physical sector size (512); the I/O unit of kfklOpen |
 * | 424 | 4    | largest transfer, in I/O units (0 = no limit)        | */
enum {
  KFKL_RECORD_SIZE = 512,
  KFKL_REC_MB = 0,
  KFKL_REC_LABEL = 28,
  KFKL_REC_UID = 60,
  KFKL_REC_UID_LEN = 64,
  KFKL_REC_PATH = 124,
  KFKL_REC_PATH_LEN = 288,
  KFKL_REC_SECTOR = 412,
  KFKL_REC_MAXIO = 424,
};

typedef void *(*kfklalloc)(void *toolctx, size_t size);
typedef void (*kfklrelease)(void *toolctx, void *ptr);

typedef struct kfklglob kfklglob; /* the library as a whole (kfklInit) */
typedef struct kfklctx kfklctx;   /* one library context */
typedef struct kfkllib kfkllib;   /* a loadable library found by the library scan */
typedef struct kfklhdl kfklhdl;   /* an open disk */

/* print_table: the caller's print routines (kept, not called by the stand-in). */
kfklglob *kfklInit(const void *print_table, void *toolctx1, void *toolctx2, kfklalloc alloc,
                   kfklrelease release);
void kfklTerm(kfklglob *glob);

/* Library scan: 0 = failure; Next gives NULL at the end. */
int kfklLibScanInit(kfklglob *glob);
kfkllib *kfklLibScanNext(kfklglob *glob);
void kfklLibScanTerm(kfklglob *glob);

kfklctx *kfklInitCtx(kfklglob *glob, void *msgctx, void *filectx, void *callbacks, void *toolctx,
                     kfklalloc alloc, kfklrelease release);
/* Non-zero when the library was loaded into the context. */
int kfklLoadLib(kfklctx *ctx, kfkllib *lib, int a0, int a1, int a2);
void kfklTermCtx(kfklctx *ctx);

/* library: NULL for the default library, else a library's name ("ZQV").
 * 0 = the string was refused. */
int kfklScanInit(kfklctx *ctx, const char *string, const char *library, u32 flags);
/* Fills one discovery record; 0 when there are no more. */
int kfklScanNext(kfklctx *ctx, u8 *record);
void kfklScanTerm(kfklctx *ctx);

/* Opens the disk of a discovery record with the I/O unit at its offset 412:
 * every read must then be a whole number of units at a unit boundary. */
kfklhdl *kfklOpen(kfklctx *ctx, const u8 *record);
/* 0 on success; a short read fails. */
int kfklRead(kfklhdl *hdl, void *buf, u64 offset, u32 size);
void kfklClose(kfklhdl *hdl);

/* Test hooks: the largest transfer records report (default 256 units),
 * whether they carry unique ids (default on), and how many contexts and
 * handles are open in this process. */
void kfkl_set_max_transfer(u32 units);
void kfkl_set_unique_ids(int on);
u32 kfkl_open_objects(void);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_DGM_KFKL_H */
