/* The disk-group metadata dump tool's entry.  Standalone, argv is a command
 * line; in-process, argv[0] is "kgfo" and argv[1] the caller's generic
 * global context (kgectx *), whose error stack receives the tool's messages
 * and whose print routine its text. */
#ifndef KRG_DUMPTOOL_KFMU_H
#define KRG_DUMPTOOL_KFMU_H

#include "krgtypes.h"
#include "platform.h"

/* In-process, the tool traces under this component at level 1 each wait it
 * begins, one line that says how long and for what ("waiting 6 s for ..."):
 * its caller's user sees nothing else of the run while it waits. */
inline constexpr char KFMU_TRACE_COMP[] = "KFMU";

/* Results of kfmu_main. */
enum { KFMU_OK = 0, KFMU_COUNTED = 2, KFMU_FAILED = -1 };

/* process: the caller's process context (its heap serves every allocation
 * of the run); reserved1 and reserved2 must be zero.  Nothing of the run
 * survives the call. */
extern "C" int kfmu_main(lpmctx *process, void *reserved1, u32 reserved2, int argc, char **argv);

#endif /* KRG_DUMPTOOL_KFMU_H */
