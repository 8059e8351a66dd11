/* Diagnostic contexts of the generic library: a context's event settings
 * ("trace[COMP] disk disable|low|medium|high") decide which trace records of
 * the component are kept; records are kept in memory (the last 256 KiB)
 * where tests and the trace dump read them. */
#ifndef KRG_PLATFORM_GENERIC_DBG_H
#define KRG_PLATFORM_GENERIC_DBG_H

#include <stddef.h>

#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dbgc dbgc;

/* 0 and the process's context of the facility when one was made, else 1. */
int dbgc_get_diagctx(u32 facility, dbgc **out);
/* 0 and a new context. */
int dbgc_new_diagctx(u32 facility, dbgc **out);
void dbgc_rls_diagctx(dbgc *ctx);
/* Product and instance ids, base directories: 0 on success. */
int dbgrgpi_get_prodinst_id(dbgc *ctx, char *product, size_t pcap, char *instance, size_t icap);
int dbgrgbd_get_basedir_default(dbgc *ctx, char *buf, size_t cap);
int dbgrgad_get_dhrbase_directory(dbgc *ctx, u32 product_type, char *buf, size_t cap);
int dbgc_init_all(dbgc *ctx, u32 options, const char *basedir, u32 product_type,
                  const char *product, const char *instance, int enabled);

/* Event settings: a parse started on a context, commands applied to its
 * default event group (1 applied, 0 not understood), the parse ended. */
typedef struct dbgdparse dbgdparse;
int dbgdInitParse(dbgc *ctx, dbgdparse **parse);
void *dbgdGetDefaultEventGrp(dbgc *ctx);
int dbgdParseCmd(dbgdparse *parse, void *group, const char *command);
void dbgdEndParse(dbgdparse *parse);
/* The level a component's setting admits (0 none, 2 low, 3 medium, 5 high). */
u32 dbgdLevel(const dbgc *ctx, const char *component);

/* A trace record of `component` at `level`, kept when the setting admits it. */
void dbgtTrc(dbgc *ctx, const char *component, u32 level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* The kept records (NUL-terminated); then cleared.  The length. */
size_t dbgtTake(dbgc *ctx, char *buf, size_t cap);
/* Prints the kept records through print(arg, text). */
void dbgtbBucketDump(dbgc *ctx, void (*print)(void *arg, const char *text), void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_GENERIC_DBG_H */
