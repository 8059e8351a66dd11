/* Disk-access library: finds the disks that match a discovery string, reads
 * them, and reports what fails through its caller's callbacks.  The stand-in
 * offers no loadable libraries; the default library globs the string as a
 * file pattern (empty: the .img files of <node root>/disks) and the
 * storage-server library "ZQV" finds nothing.  Every library accepts every
 * string unless a fault rule refuses it (kfklScanInit). */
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

/* The caller's allocation callbacks: every context and handle of the library
 * comes from them (zero-filled; NULL when there is no memory). */
typedef void *(*kfklalloc)(void *toolctx, size_t size);
typedef void (*kfklrelease)(void *toolctx, void *ptr);

/* The caller's print table (kfklInit), four entries in this order: two that
 * print a formatted text, one that reports an inconsistency of the caller
 * (it does not return), and one that does nothing.  Before a library context
 * exists the library reports its failures through the first entry. */
typedef int (*kfklprintfn)(void *toolctx, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
typedef struct kfklprinttab {
  kfklprintfn print;
  kfklprintfn print2;
  void (*internal)(void *toolctx, const char *text);
  int (*nop)(void *toolctx);
} kfklprinttab;

/* The caller's callback block (kfklInitCtx): the tool context, one error
 * callback per message kind in this slot order (each counts its message),
 * two empty slots, the print table and the tool context again.  A failure
 * of the stand-in goes to one kind:
 * | kind | arguments                  | failure                                   |
 * | 400  | library, string            | kfklScanInit refuses a discovery string   |
 * | 401  | path, I/O unit             | kfklOpen: the record's I/O unit is 0      |
 * | 402  | text                       | no memory for a context or a handle, or   |
 * |      |                            | kfklInitCtx refused                       |
 * | 403  | path, reason               | kfklRead: the read fails                  |
 * | 404  | what, path, byte offset    | kfklRead: the disk ends within the read   |
 * | 405  | path, byte offset          | kfklRead: not whole I/O units             |
 * | 406  | error code, path           | kfklScanNext cannot look at a found path  |
 * | 407  | path, error code, reason   | kfklOpen cannot open the disk             |
 * A caller that passes no record to kfklOpen or no buffer to kfklRead is
 * reported through the print table's internal-error entry. */
typedef struct kfklcallbacks {
  void *toolctx;
  void (*err400)(void *toolctx, const char *text1, const char *text2);
  void (*err401)(void *toolctx, const char *text, u64 number);
  void (*err402)(void *toolctx, const char *text);
  void (*err403)(void *toolctx, const char *text1, const char *text2);
  void (*err404)(void *toolctx, const char *text1, const char *text2, const char *text3);
  void (*err405)(void *toolctx, const char *text, u64 number);
  void (*err407)(void *toolctx, const char *text1, u64 number, const char *text2);
  void (*err406)(void *toolctx, u64 number, const char *text);
  void *spare[2];
  const kfklprinttab *print;
  void *toolctx2;
} kfklcallbacks;

typedef struct kfklglob kfklglob; /* the library as a whole (kfklInit) */
typedef struct kfklctx kfklctx;   /* one library context */
typedef struct kfkllib kfkllib;   /* a loadable library found by the library scan */
typedef struct kfklhdl kfklhdl;   /* an open disk */

/* print, alloc and release are required (NULL gives NULL). */
kfklglob *kfklInit(const kfklprinttab *print, void *toolctx1, void *toolctx2, kfklalloc alloc,
                   kfklrelease release);
void kfklTerm(kfklglob *glob);

/* Library scan: 0 = failure; Next gives NULL at the end. */
int kfklLibScanInit(kfklglob *glob);
kfkllib *kfklLibScanNext(kfklglob *glob);
void kfklLibScanTerm(kfklglob *glob);

/* callbacks, alloc and release are required (NULL gives NULL); the block
 * must outlive the context. */
kfklctx *kfklInitCtx(kfklglob *glob, void *msgctx, void *filectx, const kfklcallbacks *callbacks,
                     void *toolctx, kfklalloc alloc, kfklrelease release);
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
 * every read must then be a whole number of units at a unit boundary.  The
 * handle must be closed before its context ends. */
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
