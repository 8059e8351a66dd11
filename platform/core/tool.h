/* Core library services of the tools: process contexts and dates (lpm, ldx),
 * directories, the parameter manager (lrm) and the message facility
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
