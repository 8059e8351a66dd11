/* The generic library's global context as far as its users here need it: an
 * error stack of numbered texts, a print routine, error frames with raised
 * (tagged internal) errors, a default heap, a trace level, a diagnostic
 * context and the message facilities registered in it. */
#ifndef KRG_PLATFORM_GENERIC_KGE_H
#define KRG_PLATFORM_GENERIC_KGE_H

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kgectx kgectx;
typedef void (*kgeprintfn)(void *arg, const char *text);

/* print: where the print routine's text goes (NULL: standard error). */
kgectx *kgeini(kgeprintfn print, void *arg);
void kgetrm(kgectx *ctx);
/* The print routine: printf-style text, at most 4096 bytes. */
void kgeprintf(kgectx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Pushes a numbered error; the stack keeps at most 64 (older ones drop). */
void kgepush(kgectx *ctx, u32 number, const char *text);
u32 kgedepth(const kgectx *ctx);
/* Entry i from the top (0 = the last pushed); a text stays valid until the
 * calling thread's next kgetext. */
u32 kgenumber(const kgectx *ctx, u32 i);
const char *kgetext(const kgectx *ctx, u32 i);
void kgeclear(kgectx *ctx);

/* ---- Raised errors and frames --------------------------------------------
 * A raise records its error and leaves through the innermost open frame
 * (kge_frame below); nothing after it runs.  A raise with no frame open is
 * an inconsistency of the caller: the text goes to standard error and the
 * process aborts. */
enum { KGE_INTERNAL = 600 };         /* number of tagged internal errors */
enum { KGE_ARG_NUM = 0, KGE_ARG_PTR = 1, KGE_ARG_TXT = 2 }; /* argument types */
/* Internal error "tag" with nargs typed arguments given as (type, value)
 * pairs: a u64 number, a pointer or a text.  Its text reads
 * "VEX-00600: internal error code, arguments: [tag], [a1], ...". */
__attribute__((noreturn)) void kgeasnmierr(kgectx *ctx, void *facility, const char *tag, u32 nargs,
                                           ...);
/* Records a numbered error with its text (kept as given) and raises it. */
__attribute__((noreturn)) void kgesec(kgectx *ctx, void *facility, u32 number, const char *text);
/* Raises the top error of the stack again. */
__attribute__((noreturn)) void kgerse(kgectx *ctx);
/* Records a numbered error with its text without raising. */
void kgerem(kgectx *ctx, void *facility, u32 number, const char *text);
/* Records an operating-system error record's text as error number `number`. */
void kgerecoserr(kgectx *ctx, void *facility, u32 number, const char *text);
/* Non-zero when the stack holds an error. */
int kgeges(const kgectx *ctx);
/* The code on top of the stack and at its base; 0 when empty. */
u32 kgegec(const kgectx *ctx);
u32 kgegbc(const kgectx *ctx);
/* Non-zero when error `number` is a tagged internal error. */
int kgeisermsg(u32 number);
/* The stack's message: every entry from the top, one line each, into buf
 * (NUL-terminated); the length written. */
size_t kgebem(const kgectx *ctx, char *buf, size_t cap);
/* Clears the stack; `where` names the caller (kept for the print routine at
 * trace level 3 or more). */
void kgeres_where(kgectx *ctx, const char *where);
/* Frame depth bookkeeping of kge_frame. */
void kge_push_guard_fr(kgectx *ctx);
void kge_pop_guard_fr(kgectx *ctx);

/* ---- Context state ------------------------------------------------------- */
typedef struct kghds kghds;
kghds *kgedefheap(kgectx *ctx); /* the context's default heap */
u32 kgetrclvl(const kgectx *ctx);
void kgesettrclvl(kgectx *ctx, u32 level);
void *kgediag(const kgectx *ctx); /* the diagnostic context, NULL when none */
void kgesetdiag(kgectx *ctx, void *diag);
/* Message facilities: the default error facility, and one slot for a
 * library's own facility once registered (kgefaa2). */
void *kgedeffac(kgectx *ctx);
void *kgelibfac(const kgectx *ctx);
/* Registers a facility (product, facility, two language texts, flags and
 * three message numbers) and keeps it in the library slot; NULL on failure. */
void *kgefaa2(kgectx *ctx, const char *product, const char *facility, const char *lang,
              const char *territory, u32 flags, u32 n1, u32 n2, u32 n3);

#ifdef __cplusplus
}

/* What a raise throws; caught by kge_frame. */
struct kgeraise {
  u32 number;
};
/* Runs body inside an error frame: true when it finished, false when an
 * error was raised in it (the error stays on the stack). */
template <class F>
bool kge_frame(kgectx *ctx, F &&body) {
  struct Guard {
    kgectx *ctx;
    ~Guard() { kge_pop_guard_fr(ctx); }
  } guard{ctx};
  kge_push_guard_fr(ctx);
  try {
    body();
  } catch (const kgeraise &) {
    return false;
  }
  return true;
}
#endif

#endif /* KRG_PLATFORM_GENERIC_KGE_H */
