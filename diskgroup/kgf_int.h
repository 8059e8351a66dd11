/* What the files of the disk-group library (kgf, kgfn, kgfp, kgfo) share:
 * print lines, check lines, trace records and the typed arguments of raised
 * internal errors. */
#ifndef KRG_DISKGROUP_KGF_INT_H
#define KRG_DISKGROUP_KGF_INT_H

#include "platform.h"

/* Print line: through the global context's print routine at trace level 3 or more. */
#define KGF_PRINT(gp, ...)                                    \
  do {                                                        \
    if ((gp) != nullptr && kgetrclvl(gp) >= 3) kgeprintf((gp), __VA_ARGS__); \
  } while (0)
/* "KGFCHECK" line: printed at every level, with the source name and line. */
#define KGF_CHECK(gp, fmt, source) kgeprintf((gp), fmt, source, __LINE__)
/* Trace record of the library's component. */
#define KGF_TRC(gp, level, ...) \
  dbgtTrc(static_cast<dbgc *>(kgediag(gp)), "KGF", (level), __VA_ARGS__)
/* Typed arguments of kgeasnmierr. */
#define KGF_NUM(v) KGE_ARG_NUM, static_cast<u64>(v)
#define KGF_PTR(p) KGE_ARG_PTR, static_cast<const void *>(p)
#define KGF_TXT(t) KGE_ARG_TXT, static_cast<const char *>(t)

/* Runs body inside an error frame of gp and clears the error stack after it:
 * nothing raised or recorded in it reaches the caller. */
template <class F>
void kgf_quiet(kgectx *gp, const char *where, F &&body) {
  kge_frame(gp, static_cast<F &&>(body));
  kgeres_where(gp, where);
}

#endif /* KRG_DISKGROUP_KGF_INT_H */
