/* Core services of the platform: memory manager, thread services, string
 * hash table, typed formatter, strings, environment and message catalogue. */
#ifndef KRG_PLATFORM_CORE_H
#define KRG_PLATFORM_CORE_H

#include <stddef.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory manager ------------------------------------------------------ */

void *lmmtophp(void *metactx); /* the context's top heap */
void *lmmcalloc(void *metactx, void *heap, size_t count, size_t size, u32 flags, const char *tag);
void *lmmmalloc(void *metactx, void *heap, size_t size, u32 flags, const char *tag);
void lmmfree(void *metactx, void *heap, void *ptr, u32 flags);
/* The process-level memory context, made on first use and kept to the end
 * of the process (`flags` 0), which carries the file library's context the
 * way a caller's memory context does. */
void *lpminit(u32 flags);

/* ---- Thread services ----------------------------------------------------- */
/* Every call takes the thread-services context (sctx).  Results: 0 success,
 * negative failure. */

typedef struct sltsctx sltsctx;
sltsctx *sltsini(void);
void sltster(sltsctx *sctx);

typedef struct sltsrw {
  void *impl;
} sltsrw;
int SltsPrInit(void *sctx, sltsrw *lock);
int SltsPrDestroy(void *sctx, sltsrw *lock);
int SltsPrRead(void *sctx, sltsrw *lock);
int SltsPrWrite(void *sctx, sltsrw *lock);
int SltsPrUnlock(void *sctx, sltsrw *lock);

/* sltsmx itself is declared in krgtypes.h (the registry context embeds one). */
int sltsmxi(void *sctx, sltsmx *mx);
int sltsmxd(void *sctx, sltsmx *mx);
int sltsmxg(void *sctx, sltsmx *mx); /* acquire */
int sltsmxr(void *sctx, sltsmx *mx); /* release */

typedef struct sltssm {
  void *impl;
} sltssm;
int sltssminit(void *sctx, sltssm *sem, unsigned initial);
int sltssmdestroy(void *sctx, sltssm *sem);
int sltssmpost(void *sctx, sltssm *sem);
int sltssmwait(void *sctx, sltssm *sem);

typedef struct sltstid {
  u64 id;
} sltstid;
typedef void (*sltstfunc)(void *arg);
/* Starts a thread running func(arg); its id goes to *tid. */
int sltstspawn(void *sctx, sltstfunc func, void *arg, sltstid *tid);
int sltstjoin(void *sctx, sltstid *tid);
int sltstidinit(void *sctx, sltstid *tid);
int sltstgi(void *sctx, sltstid *tid); /* the calling thread's id */
/* Renders a thread id as text into buf (at most cap bytes with the NUL). */
int sltstprint(void *sctx, const sltstid *tid, char *buf, size_t cap);

typedef struct sltsky {
  void *impl;
} sltsky;
int sltskyc(void *sctx, sltsky *key, void (*destructor)(void *));
int sltskys(void *sctx, sltsky *key, void *value);
int sltskyg(void *sctx, sltsky *key, void **value);
int sltskydestroy(void *sctx, sltsky *key);

/* Sleeps about usec microseconds; returns the microseconds actually slept. */
u32 sltrusleep(u32 usec);
/* The same, counted for fault rules also under the object `name`. */
u32 sltrusleepon(u32 usec, const char *name);

/* ---- Core library -------------------------------------------------------- */

/* String-keyed hash table.  Search: >= 0 found, LHT_NOT_FOUND, LHT_BAD_ARG.
 * Insert and remove: > 0 success. */
enum { LHT_NOT_FOUND = -27, LHT_BAD_ARG = -6 };
typedef struct LhtStr LhtStr;
typedef struct LhtStrIter LhtStrIter;
typedef u32 (*LhtStrSlotFn)(const char *key, u32 nslots);
typedef void *(*LhtStrAllocFn)(void *cbctx, size_t size);
typedef void (*LhtStrFreeFn)(void *cbctx, void *ptr);
typedef void (*LhtStrDestroyFn)(void *cbctx, const char *key, void *element);

LhtStr *LhtStrCreate(LhtStrSlotFn slot, void *metactx, u32 nslots, int a0, int a1, int a2, int a3,
                     LhtStrAllocFn alloc, LhtStrFreeFn release, void *cbctx);
int LhtStrInsert(LhtStr *table, const char *key, void *element);
int LhtStrSearch(LhtStr *table, const char *key, void **element);
int LhtStrRemove(LhtStr *table, const char *key, void **element);
int LhtStrDestroy(LhtStr *table, LhtStrDestroyFn destroy, void *cbctx);
LhtStrIter *LhtStrBeginIter(LhtStr *table);
int LhtStrYield(LhtStrIter *iter, const char **key, void **element);
void LhtStrEndIter(LhtStrIter *iter);

/* Typed formatting.  An argument list is explicit, so a format never reads
 * an argument that was not passed: a missing argument renders empty. */
enum { LSF_INT = 1, LSF_UINT, LSF_STR, LSF_PTR };
typedef struct lsfarg {
  int type;
  union {
    long long i;
    unsigned long long u;
    const char *s;
    const void *p;
  } v;
} lsfarg;
/* Renders fmt (%d %u %x %s %p %c %% with widths) into buf; never writes past
 * cap; always NUL-terminates when cap > 0; returns the length written. */
size_t lsfpv(void *printctx, char *buf, size_t cap, const char *fmt, const lsfarg *args,
             size_t nargs);
/* Typed formatter: fmt (%d %u %x %s %c with widths and precisions) with the
 * values of (u32 type code, pointer to the value) pairs closed by LSFP_END.
 * Writes at most cap bytes of the piece, and its NUL only when the piece is
 * shorter than cap; returns the piece's full length, or -1 for a NULL buffer
 * or format, a negative capacity, a NULL value or an unknown type code.
 * Fault point "lsfp". */
enum {
  LSFP_END = 0,
  LSFP_UB1 = 3,  /* u8 */
  LSFP_UB2 = 4,  /* u16 */
  LSFP_UB4 = 5,  /* u32 */
  LSFP_CHAR = 22, /* one char */
  LSFP_TEXT = 25  /* NUL-terminated text */
};
i64 lsfp(void *printctx, char *buf, i64 cap, const char *fmt, ...);

/* Re-entrant tokenizer (strtok_r semantics). */
char *lsttokr(char *str, const char *delims, char **save);
/* Appends src to the NUL-terminated dst of capacity cap; returns the new
 * length, or (size_t)-1 when it did not fit (dst unchanged). */
size_t lstap(char *dst, const char *src, size_t cap);
/* Bounded sprintf; returns the length written. */
size_t lstprintf(char *buf, size_t cap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Environment: copies the value of name into buf; returns its length, -1 when
 * unset, -2 when it does not fit. */
long slzgetevar(const char *name, char *buf, size_t cap);
/* Decimal text to number; *ok is 1 when the whole text was a number. */
long slmtnatol(const char *text, int *ok);

/* Packs a release version text "a.b.c.d.e" into 32 bits (8, 4, 8, 4, 8
 * bits); 0 when the text cannot be parsed. */
u32 vsnupr(const char *version);

/* ---- Portable file library ------------------------------------------------ */
/* Files named by path over POSIX.  The first argument of every call is the
 * file library's context, which the caller's memory context carries; the
 * stand-in keeps no state there.  Each call is a fault point on the path it
 * works on (call names as below; a failed call returns as described, a
 * torn lfiwr writes its first KRG_FAULT_TORN_BYTES bytes and ends the
 * process).  Sizes and offsets are bytes.  Only regular files are opened,
 * created or deleted, and no link is followed. */
typedef struct lfinam lfinam; /* a file name */
typedef struct lfifil lfifil; /* a file object: a name, a mode and, once open, a descriptor */
/* Creation record of lficrt: the creation values, the file type, the path. */
typedef struct lficrtrec {
  u32 lficrt_v1, lficrt_v2;
  const char *lficrt_type;
  const char *lficrt_path;
  u32 lficrt_k1, lficrt_k2;
} lficrtrec;
/* File object modes: LFI_MODE_READ and LFI_MODE_OPEN read an existing file; LFI_MODE_CREATE
 * reads and writes a file lficrt made; LFI_MODE_REPLACE writes a file from
 * its start, making it when it is missing and emptying it when it is not. */
enum { LFI_MODE_READ = 1, LFI_MODE_OPEN = 3, LFI_MODE_REPLACE = 4, LFI_MODE_CREATE = 16 };
/* File kinds (the last value before the type text of lfifini): each write to
 * a text file is one record, ended by a newline; the others take the bytes
 * as they are. */
enum { LFI_KIND_BINARY = 1, LFI_KIND_TEXT = 2, LFI_KIND_REPORT = 34 };
/* The kind values of a name object, and the longest path it holds. */
enum { LFI_NAME_KIND1 = 1, LFI_NAME_KIND2 = 2, LFI_NAME_MAX = 512 };
enum { LFI_STDOUT = 1, LFI_STDERR = 2 };
/* Error value of the calls that answer a count or a state. */
enum { LFI_END = -1, LFI_ERROR = -2 };
/* A name object for `path`, inside the directory named by `dir` (NULL: the
 * path as given); NULL for an empty path, a path of LFI_NAME_MAX bytes or
 * more, or on failure. */
lfinam *lfimknam(void *lfictx, const lfinam *dir, const char *path, u32 kind1, u32 kind2);
void lfifno(void *lfictx, lfinam *name); /* frees the name object (NULL: nothing) */
/* A path object: the directory `dir` as lfimknam's `dir`; a name object the
 * caller frees with lfifno (the names made in it keep their whole path).
 * NULL as lfimknam gives it. */
lfinam *lfimkpth(void *lfictx, const char *dir);
/* The path the name object holds, as it was made. */
const char *lfinamtext(void *lfictx, const lfinam *name);
/* The full (absolute) name into buf of cap bytes; 0 or LFI_ERROR. */
int lfigfn(void *lfictx, const lfinam *name, char *buf, size_t cap);
/* 0 the file exists, 2 it does not, LFI_ERROR when that cannot be told. */
int lfifex(void *lfictx, lfinam *name);
/* Creates the file, which must not exist (mode 0600); 0 or LFI_ERROR. */
int lficrt(void *lfictx, lfinam *name, const lficrtrec *rec);
/* A file object in `mode` on the name: two values the stand-in does not use,
 * the record size, the kind (LFI_KIND_*) and the file type; NULL on
 * failure. */
lfifil *lfifini(void *lfictx, lfinam *name, u32 mode, u32 v1, u32 v2, u32 record_size, u32 kind,
                const char *type);
/* A file object without a name, for reading a file of `kind`: three values
 * the stand-in does not use around the record size, and the file type;
 * lfiopn names it.  NULL on failure. */
lfifil *lfilini(void *lfictx, u32 kind, u32 v1, u32 record_size, u32 v2, u32 v3, const char *type);
/* Opens the file object on the name; 0, or LFI_ERROR also for anything but
 * a regular file at the path. */
int lfiopn(void *lfictx, lfifil *file, lfinam *name);
/* Moves to `offset` units of `unit` bytes from the start (`base` 0). */
int lfiskbn(void *lfictx, lfifil *file, u32 base, u32 offset, u32 unit); /* 0 or LFI_ERROR */
/* Bytes read (fewer at the end of the file) or LFI_ERROR.  A text file
 * reads its next record, without its newline, cut to `len` - 1 bytes and
 * ended by a NUL; LFI_END after its last. */
long lfird(void *lfictx, lfifil *file, void *buf, u32 len);
/* Bytes written (of a text file: before its newline), or a negative value. */
long lfiwr(void *lfictx, lfifil *file, const void *buf, u32 len);
int lfiflu(void *lfictx, lfifil *file); /* fdatasync; 0 or LFI_ERROR */
/* Closes the file and releases the object (also when the close fails); the
 * standard files stay open. */
int lficls(void *lfictx, lfifil *file); /* 0 or LFI_ERROR */
int lfidlb(void *lfictx, lfinam *name); /* deletes the named regular file; 0 or LFI_ERROR */
int lfilen(void *lfictx, lfinam *name, u64 *bytes); /* 0 or LFI_ERROR */
/* Cuts or extends the named regular file to `bytes`; 0 or LFI_ERROR. */
int lfitrim(void *lfictx, lfinam *name, u64 bytes);
/* Renames the regular file `from` to `to`, replacing a regular file there;
 * 0 or LFI_ERROR. */
int lfiren(void *lfictx, lfinam *from, lfinam *to);
/* Copies the regular file `from` into a new file `to` (mode 0600; an
 * existing `to` is refused); 0 or LFI_ERROR, leaving no partial copy. */
int lfifcp(void *lfictx, lfinam *from, lfinam *to);
/* The process's standard output or error, an open file of the report kind. */
lfifil *lfistd(void *lfictx, int which);
/* Files open in this process, the standard ones not counted (test hook). */
u32 lfi_open_files(void);

/* ---- Temporary directory service ----------------------------------------- */
/* The temporary directory is <node root>/tmp, made (0700) on first use.  A
 * private directory is a new directory of mode 0700 under it with a name
 * no other call gets, made without following a link; its path goes into
 * buf.  0, or -1 on failure (fault points "sltmpmkdir", "sltmprmdir"). */
int sltmpdir(char *buf, size_t cap);
int sltmpmkdir(char *buf, size_t cap);
/* Removes an empty private directory; 0 or -1. */
int sltmprmdir(const char *path);

/* Message catalogue: the text of a registry status code, copied into buf;
 * returns its length (0 for an unknown code). */
size_t lmsagbcmt(void *msgs, u32 code, char *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_CORE_H */
