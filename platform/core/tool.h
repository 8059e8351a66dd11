/* Core library services of the tools: process contexts and dates (lpm, ldx),
 * portable files (lfi), the parameter manager (lrm) and the message facility
 * with its catalogues and error frame (lem). */
#ifndef KRG_PLATFORM_CORE_TOOL_H
#define KRG_PLATFORM_CORE_TOOL_H

#include <stddef.h>

#include "krgtypes.h"
#include "core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Process context and dates ------------------------------------------- */

/* A process context owns one memory context (its top heap serves callers). */
typedef struct lpmctx lpmctx;
lpmctx *lpmprinit(void);
void lpmprterm(lpmctx *ctx);
void *lpmmetactx(lpmctx *ctx); /* the memory context, for lmm* and lmm_live_blocks */

/* The local date and time now: year, month, day, hour, minute, second.
 * 0 on success. */
int ldxnow(u32 out[6]);

/* ---- Files ---------------------------------------------------------------- */

/* A name object holds a path; a file object an open file.  Kinds: 1 binary,
 * 2 text records (one line each), 34 report text. */
typedef struct lfinam lfinam;
typedef struct lfifil lfifil;
enum { LFI_KIND_BINARY = 1, LFI_KIND_TEXT = 2, LFI_KIND_REPORT = 34 };
enum { LFI_NAME_MAX = 512 };
enum { LFI_STDOUT = 1, LFI_STDERR = 2 };

/* name inside dir (NULL: relative to the current directory); NULL when the
 * path would not fit LFI_NAME_MAX bytes or the name is empty. */
lfinam *lfimknam(const lfinam *dir, const char *name);
const char *lfinamtext(const lfinam *name);
/* The full (absolute) name into buf; 0 on success. */
int lfigfn(const lfinam *name, char *buf, size_t cap);
void lfifno(lfinam *name);
/* Deletes the named file; 0 on success. */
int lfidlb(const lfinam *name);

lfifil *lfifini(u32 kind, u32 record_size);
/* Creates (replacing) the named file for writing; 0 on success. */
int lfiopn(lfifil *file, const lfinam *name);
/* Bytes written; fewer than asked when the write failed (one record for a
 * text file: the bytes are followed by a newline). */
size_t lfiwrt(lfifil *file, const void *buf, size_t size);
int lfiflu(lfifil *file);
/* Closes the file and frees the object. */
void lficls(lfifil *file);
/* Opens the named file for reading; 0 on success. */
int lfiopr(lfifil *file, const lfinam *name);
/* Text files: the next line without its newline into buf (at most cap - 1 bytes; the rest
 * of a longer line is dropped).  Its length, -1 at the end, -2 when the read failed. */
long lfirln(lfifil *file, char *buf, size_t cap);
/* Binary files: up to size bytes from a byte offset; the bytes read, -1 when the offset
 * cannot be reached. */
long lfirda(lfifil *file, u64 offset, void *buf, size_t size);
/* The process's standard output or error (never closed by lficls). */
lfifil *lfistd(int which);
/* Files open in this process, the standard ones not counted (test hook). */
u32 lfi_open_files(void);

/* ---- Directories ----------------------------------------------------------- */

/* Creates one directory (mode 0700); 0 on success, -1 when it exists or
 * cannot be made. */
int sdbgrfucd_create_dir(const char *path);
/* 1 when path names an existing directory. */
int sdbgrfude_dir_exists(const char *path);

/* ---- Host ------------------------------------------------------------------- */

/* Line `index` of the host's system description into buf; its length, 0 past the last. */
size_t slgsds(u32 index, char *buf, size_t cap);

/* ---- Parameter manager ------------------------------------------------------ */

/* One row of an option table; the table ends with a row whose name is NULL.
 * Syntax: "-name value" for a value, "-name" for a flag, "-help" lists the
 * options with their help texts. */
typedef struct lrmopt {
  const char *name;
  u32 flags; /* LRM_REPEAT, LRM_REQUIRED */
  const char *help;
  u32 kind; /* LRM_FLAG, LRM_TEXT, LRM_NUMBER */
  u32 reserved[4];
} lrmopt;
enum { LRM_REQUIRED = 0x1, LRM_REPEAT = 0x20 };
#define LRM_FLAG 0x1ffffu
#define LRM_TEXT 0x2ffffu
#define LRM_NUMBER 0x6ffffu
/* Statuses. */
enum {
  LRM_OK = 0,
  LRM_UNKNOWN = 1,      /* an argument names no option */
  LRM_NO_VALUE = 2,     /* an option lacks its value */
  LRM_REPEATED = 3,     /* an option that does not repeat was given twice */
  LRM_NOT_GIVEN = 101,  /* fetch: the option was not given */
  LRM_TOO_LONG = 103,   /* fetch: the value does not fit the buffer (never cut) */
  LRM_BAD_NUMBER = 104, /* fetch: not a whole number of 32 bits */
  LRM_NO_MORE = 205,    /* fetch: no value at that index */
};
typedef struct lrmhdl lrmhdl;
lrmhdl *lrmini(void);
int lrmpaa(lrmhdl *h, const lrmopt *table, int argc, char *const *argv);
/* Non-zero when the command line asked for help; the help was then printed
 * through print(arg, text). */
int lrmhorv(lrmhdl *h, void (*print)(void *arg, const char *text), void *arg);
int lrmgsv(lrmhdl *h, const char *name, u32 index, char *buf, size_t cap);
int lrmgnv(lrmhdl *h, const char *name, u32 *value);
int lrmgfv(lrmhdl *h, const char *name, u8 *value);
void lrmtrm(lrmhdl *h);

/* ---- Message facility ------------------------------------------------------- */

/* Messages are numbered per facility; their texts come from the facility's
 * catalogue and take typed arguments (lsfarg).  Recorded messages wait on
 * the facility's stack until cleared; a signalled one is recorded and then
 * unwinds to the error frame (a C++ exception of type lemsignal). */
typedef struct lemctx lemctx;
enum { LEM_SEV_SIGNAL = 2, LEM_SEV_RECORD = 3 };
/* NULL for an unknown product or facility. */
lemctx *lemini(const char *product, const char *facility, u32 internal1, u32 internal2);
void lemtrm(lemctx *ctx);
/* Formats "<FACILITY>-%05u: <text>" from the catalogue into the stack. */
void lemrec(lemctx *ctx, u32 number, u32 severity, const lsfarg *args, size_t nargs);
u32 lemcount(const lemctx *ctx);
/* The i-th recorded message (0 = oldest): its number and text. */
u32 lemnum(const lemctx *ctx, u32 i);
const char *lemtext(const lemctx *ctx, u32 i);
void lemclr(lemctx *ctx);

#ifdef __cplusplus
}

/* What a signalled message throws; caught by the frame of the entry. */
struct lemsignal {
  u32 number;
};
/* Records the message with severity 2 and throws lemsignal. */
[[noreturn]] void lemsig(lemctx *ctx, u32 number, const lsfarg *args, size_t nargs);
#endif

#endif /* KRG_PLATFORM_CORE_TOOL_H */
