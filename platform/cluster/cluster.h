/* Cluster library: trace components and the trace log, operator alerts, host
 * name, group membership, group-private data, random numbers and the fast
 * exit. */
#ifndef KRG_PLATFORM_CLUSTER_H
#define KRG_PLATFORM_CLUSTER_H

#include <stdarg.h>
#include <stddef.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u64 clsdcompreg(const char *desc, const char *name, int a0, int a1, int a2, int a3, int a4);
u64 clsdgetcompid(const char *name);
/* Trace lines: component, level (0 errors .. 5 detail), printf format. */
int clsdprft(u64 comp, int level, const char *fmt, ...);
int clsdprintft(u64 comp, int level, const char *fmt, ...);
int clsdwftlv(u64 comp, int level, const char *fmt, va_list ap);
void clsdfflush(int which);
/* Writes the trace log's file name into buf; negative on failure. */
int clsdget_logname(char *buf, size_t cap);
/* Operator alert: id and printf-style arguments. */
int clsd_alertprintft(u32 id, const char *fmt, ...);
typedef int (*clsuprintfn)(u64 comp, const char *fmt, ...);
int clsuhexdump(clsuprintfn print, u64 comp, const char *label, const void *bytes, size_t len);
/* Host name into buf; 0 on success. */
int clsuhost(char *buf, size_t cap);
/* Ends the process at once, running no teardown. */
void scls_exit_fast(int code, int flags);
/* Group membership: *is_member set; 0 on success. */
int scls_iddb_has_privgrp_by_name(void *sclsctx, void *oserr, int flags, const char *user,
                                  const char *group, int *is_member);
/* Publishes the group-private data; 0 on success. */
int clssgsupdategrpprivate(void *grp_handle, const void *data, u32 size, u32 flags);
u32 ztcr2ub4(void);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_CLUSTER_H */
