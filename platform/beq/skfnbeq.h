/* Bequeath connection information: turns the bequeath item of an instance's
 * published data into a connect string.  Here the item holds the path of
 * the instance's socket; the connect string is that path, accepted only
 * when it is absolute, fits a socket address (at most 107 bytes) and names a
 * socket of the calling user.  Results: 0 success, else the record holds the
 * failure.  Every call is a fault point under its own name. */
#ifndef KRG_PLATFORM_BEQ_SKFNBEQ_H
#define KRG_PLATFORM_BEQ_SKFNBEQ_H

#include "../generic/slos.h"
#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SKFNBEQ_PATH_MAX = 107 };

typedef void *(*skfnbeqalloc)(void *cbctx, size_t size, const char *comment);
typedef void (*skfnbeqfree)(void *cbctx, void *ptr, const char *comment);

typedef struct skfnbeqinfo {
  u32 open;
  char *path; /* from the allocator */
  skfnbeqfree release;
  void *cbctx;
  char preconnect[32];
} skfnbeqinfo;

int skfnbeqOpenInfo(slos *err, skfnbeqinfo *info, const u8 *value, u32 len, const char *home,
                    const char *sid, void *print, void *print_arg, skfnbeqalloc alloc,
                    skfnbeqfree release, void *cbctx);
/* *len: the buffer's size on entry, the string's length on return. */
int skfnbeqGetConnectString(slos *err, skfnbeqinfo *info, const char *client_tag, char *buf,
                            u32 *len);
/* A value for the server handle, its length with the NUL. */
int skfnbeqPreConnect(slos *err, skfnbeqinfo *info, const char **value, u32 *len);
int skfnbeqPostConnect(slos *err, skfnbeqinfo *info);
int skfnbeqCloseInfo(slos *err, skfnbeqinfo *info);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_BEQ_SKFNBEQ_H */
