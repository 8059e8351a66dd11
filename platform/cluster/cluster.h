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
int clsdprft(u64 comp, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int clsdprintft(u64 comp, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int clsdwftlv(u64 comp, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* A component's trace setting: its level (from KRG_TRACE_LEVEL, the level
 * every line is held to) and its flag word, CLSD_COMP_ON for a component
 * that is known.  0, or -1 for a component that is not. */
enum { CLSD_COMP_ON = 0x1 };
int clsdgetcomplevel(u64 comp, u32 *level, u32 *flags);
void clsdfflush(int which);
/* Writes the trace log's file name into buf; negative on failure. */
int clsdget_logname(char *buf, size_t cap);
/* Operator alert: id and printf-style arguments. */
int clsd_alertprintft(u32 id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
typedef int (*clsuprintfn)(u64 comp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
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
/* Access rights of a file: `perm` 3 is owner read and write only.  0 on
 * success; fault point "scls_chmod" on the path.  The error record is not
 * written by the stand-in. */
int scls_chmod(const char *path, u32 perm, void *errrec);

/* Renders an OS error record (generic/slos.h) as one line into buf; *size
 * is the buffer's capacity on entry and the text's length on return.  0, or
 * -1 for a NULL argument or an empty buffer. */
struct slos;
int clsuSlosFormatDiag(const struct slos *record, char *buf, size_t *size);

/* ---- Cluster profile -------------------------------------------------------
 * The profile is the file <node root>/cluster/profile, one element a line:
 * "ELEMENT ATTR=VALUE [ATTR=VALUE...]"; the offline profile is
 * <node root>/cluster/profile.offline in the same form.  Every call answers
 * 0 on success, -1 on failure, and is a fault point of its own name. */
typedef struct clsqcfg_client clsqcfg_client;
typedef struct clsqcfg_profile clsqcfg_profile;
/* An element named with its length, in a namespace given with its length;
 * the closing word is 0. */
typedef struct clsqcfg_elem {
  const char *name;
  u32 namelen;
  const char *uri;
  u32 urilen;
  u32 end;
} clsqcfg_elem;
#define CLSQCFG_PROFILE_NS "urn:zentar:cluster:profile"
int clsqcfg_Init(clsqcfg_client **client, u32 a0, u32 a1, u32 a2, u32 a3);
int clsqcfg_Term(clsqcfg_client *client);
int clsqcfg_getProfile(clsqcfg_client *client, clsqcfg_profile **profile);
int clsqcfg_getOfflineProfile(clsqcfg_client *client, clsqcfg_profile **profile);
int clsqcfg_profileDestroy(clsqcfg_profile *profile);
/* The text of attribute `attr` of `element` into a new *value, which
 * clsqcfgFree releases; -1 when the element or attribute is missing. */
int clsqcfg_profileGetXmlAttrVal(clsqcfg_profile *profile, char **value, u32 a0, const char *attr,
                                 const clsqcfg_elem *element, u32 a1);
void clsqcfgFree(char *value, clsqcfg_client *client);

/* ---- Resource services of the local supervisor ---------------------------- */
/* A client, resources with text attributes, and lists of them.  Every call
 * answers 0 on success and is a fault point of its own name (a failed call
 * answers -1).  The client owns everything made through it until
 * clsqms_term_qms.  A registration keeps the last registered resource's
 * attributes and the flags as lines "NAME=VALUE" and "flags=N" in the file
 * <node root>/supervisor/<resource name>; a failed one appends the resource
 * to the result list with a non-zero operation status. */
typedef struct clsqms_api clsqms_api;
typedef struct clsqms_res clsqms_res;
typedef struct clsqms_reslist clsqms_reslist;
int clsqms_init_qms(clsqms_api **api, int a0, int a1, u32 version);
int clsqms_term_qms(clsqms_api **api);
int clsqms_res_create(clsqms_api *api, const char *name, clsqms_res **res);
int clsqms_res_set_attr(clsqms_res *res, const char *name, const char *value);
int clsqms_reslist_create(clsqms_api *api, clsqms_reslist **list);
int clsqms_reslist_append(clsqms_reslist *list, clsqms_res *res);
int clsqms_reslist_destroy(clsqms_reslist *list);
int clsqms_register_resource2(clsqms_reslist *list, u32 flags, void *a0, void *a1,
                              clsqms_reslist *results);
int clsqms_reslist_first(clsqms_reslist *list, clsqms_res **first);
int clsqms_res_get_op_status(clsqms_res *res, int *status, const char **message);


#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_CLUSTER_H */
