/* Test and host hooks of the platform stand-ins: the node root, fault rules,
 * memory contexts, and what a host or a test sets up or looks at in the
 * cluster, device and registry stand-ins.  The back end calls none of them. */
#ifndef KRG_PLATFORM_HOOKS_H
#define KRG_PLATFORM_HOOKS_H

#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Node root ----------------------------------------------------------- */

/* Directory that holds every file the stand-ins keep (registry, devices,
 * trace): the last krg_set_node_root() value, else $KRG_NODE_ROOT, else
 * "/tmp/krg-node-<uid>".  Created on first use.  krg_set_node_root(NULL)
 * goes back to the environment or the default.  Returned pointers stay
 * valid for the life of the process. */
const char *krg_node_root(void);
void krg_set_node_root(const char *dir);
/* mkdir -p with mode 0700; 0 on success, -1 on failure (errno set). */
int krg_mkdirs(const char *path);

/* ---- Fault rules --------------------------------------------------------- */

/* Fault injection.  A rule says: the Nth call of stand-in function CALL
 * (optionally only calls on the object NAME) does ACTION.  Counting:
 *  - every call of CALL counts once in CALL's own counter, whatever its name;
 *  - a call made on a named object also counts in the counter of CALL:NAME;
 *  - a rule without a name uses CALL's counter, a rule with a name uses the
 *    CALL:NAME counter and never matches calls on other or no objects.
 * N is 1-based from the last reset (or process start); 0 ('*') is every
 * call.  When several rules match, every delay applies and the first added
 * fail/crash/torn rule decides.
 * The environment variable KRG_FAULTS, read once at first use, adds rules:
 * a comma-separated list of CALL[:NAME]@N=ACTION with N a number from 1 or
 * '*', ACTION one of fail, fail:CODE, crash, torn, delay:USEC.  Malformed
 * entries are reported on stderr and skipped. */
enum { KRG_FAULT_NONE = 0, KRG_FAULT_FAIL = 1, KRG_FAULT_CRASH = 2, KRG_FAULT_TORN = 3 };
/* Exit codes of injected crashes, distinct from any test's own result. */
enum { KRG_FAULT_EXIT_CRASH = 99, KRG_FAULT_EXIT_TORN = 98 };
/* Bytes a torn write puts down before the process exits. */
enum { KRG_FAULT_TORN_BYTES = 512 };

/* The nth call (1-based; 0 = every call) of `call`, optionally only on the
 * object `name`, gets `action` with error `code`. */
void krg_fault_add(const char *call, unsigned nth, int action, int code, const char *name);
/* Every call of `call` on `name` (NULL: any) sleeps `usec` first. */
void krg_fault_delay(const char *call, const char *name, unsigned usec);
/* Adds the rules of a KRG_FAULTS-style text; returns the count of malformed
 * entries (skipped). */
int krg_fault_parse(const char *spec);
/* Clears every rule (those of KRG_FAULTS too) and every call counter. */
void krg_fault_reset(void);
/* Calls of `call` counted since the last reset, on any object. */
unsigned krg_fault_count(const char *call);

/* ---- Memory contexts ----------------------------------------------------- */

typedef struct lmmctx lmmctx; /* a memory context: the caller's metactx */

lmmctx *lmm_ctx_create(void);
void lmm_ctx_destroy(lmmctx *ctx);
/* Blocks allocated from the context and not yet freed. */
size_t lmm_live_blocks(lmmctx *ctx);

/* ---- Cluster stand-ins --------------------------------------------------- */

void krg_trace_capture(int on);                /* keep trace lines in memory too */
size_t krg_trace_take(char *buf, size_t cap);  /* captured lines; then cleared */
/* Writes the detail lines gathered for the trace log now (a reader of the log
 * calls it first); clsdfflush also syncs the log. */
void krg_trace_flush(void);
/* The host's listener: called in the writing thread, after the lock of the
 * trace, with each trace line of level `max_level` or lower as it is written
 * (the component's name, the level, the text without its newline), whatever
 * KRG_TRACE_LEVEL keeps in the log.  One at a time; NULL stops it. */
typedef void (*krg_trace_listener)(void *arg, const char *component, int level, const char *text);
void krg_trace_listen(int max_level, krg_trace_listener fn, void *arg);
void krg_alert_capture(int on);
size_t krg_alert_take(char *buf, size_t cap);  /* "id|text\n" per alert; then cleared */
void krg_iddb_add(const char *user, const char *group);
void krg_iddb_clear(void);
void krg_set_hostname(const char *name);       /* NULL: the real host name */
void krg_grppriv_last(u32 data[10], u32 *count); /* last published data; count of calls */

/* ---- Devices and files --------------------------------------------------- */

/* Raw partitions "\\.\NAME" (NAME without case): <root>/devices/NAME.img
 * holds the bytes (a file, or a symlink to a block device) and NAME.conf the
 * length and sector size (512 or 4096).  Creating an existing device keeps
 * its bytes and sets its length and sector size.  `name` may carry the
 * "\\.\" prefix.  0 on success, else a system error code. */
int krg_device_create(const char *name, u64 bytes, u32 sector_size);
int krg_device_remove(const char *name);
/* Sector size emulated for unbuffered handles on plain files opened after
 * the call (default 512). */
void krg_set_file_sector_size(u32 bytes);

/* ---- Registry ------------------------------------------------------------ */

/* Create a key with its parents under HKEY_LOCAL_MACHINE (the
 * installation's job); deny reading or writing it from now on, across
 * processes (0, 0 lifts the denial). */
LONG krg_reg_create_key(const char *subkey);
void krg_reg_deny(const char *subkey, int deny_read, int deny_write);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_HOOKS_H */
