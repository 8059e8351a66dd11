/* The call every stand-in makes at its fault points, and the process exits of
 * injected crashes.  Only the stand-ins (and the tests of the fault rules)
 * include this. */
#ifndef KRG_PLATFORM_FAULT_POINT_H
#define KRG_PLATFORM_FAULT_POINT_H

#include "hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one call of `call` (on the object `name`, or NULL) and tells the
 * stand-in what to do.  KRG_FAULT_CRASH never returns: the process exits at
 * once with KRG_FAULT_EXIT_CRASH.  For KRG_FAULT_FAIL, *code receives the
 * rule's error code (0: the stand-in's own realistic code).  KRG_FAULT_TORN:
 * a write stand-in writes the first KRG_FAULT_TORN_BYTES bytes, then calls
 * krg_fault_torn_exit(); a stand-in that does not write treats it as FAIL.
 * A delay rule sleeps and returns NONE.  `code` may be NULL. */
int krg_fault_hit(const char *call, const char *name, int *code);
/* Process exits of injected crashes and torn writes; never return. */
__attribute__((noreturn)) void krg_fault_crash_exit(void);
__attribute__((noreturn)) void krg_fault_torn_exit(void);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_FAULT_POINT_H */
