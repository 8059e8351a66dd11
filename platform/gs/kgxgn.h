/* Group services and the process context of the generic library.  Under
 * the node root, <root>/gs/<GROUP>/<member number> holds one member's public
 * data (at most 255 bytes, written whole by its member) and <root>/gs/local_node
 * the local node's number in decimal.  Results: 1 success, 0 failure.  Every
 * kgxgn* call is a fault point under its own name. */
#ifndef KRG_PLATFORM_GS_KGXGN_H
#define KRG_PLATFORM_GS_KGXGN_H

#include "../generic/slos.h"
#include "krgtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KGXGN_MAX_MEMBERS = 64, KGXGN_ATTR_MAX_MEMBERS = 3, KGXGN_PUBDATA_MAX = 255 };

typedef struct kgxgnctx kgxgnctx;
/* Connects: fails when <root>/gs is not a directory. */
int kgxgncin(kgxgnctx **ctx, void *process_context);
void kgxgncdel(kgxgnctx *ctx);
/* Attribute KGXGN_ATTR_MAX_MEMBERS: the largest member count. */
int kgxgnqat(kgxgnctx *ctx, u32 attribute, u32 *value);
/* The group's members: bit (m mod 8) of bitmap[m / 8] for member m (the
 * bitmap holds KGXGN_MAX_MEMBERS bits); info[0] the group's incarnation,
 * info[1] its member count.  A group without members has none set. */
int kgxgnqgrp(kgxgnctx *ctx, const char *group, u8 *bitmap, u32 info[2], u32 flags);
/* The local node's number. */
int kgxgnqcnum(kgxgnctx *ctx, u32 *node);
/* Member `member`'s public data: at most *len bytes into buf; *len the bytes read. */
int kgxgnpbdata(kgxgnctx *ctx, const char *group, u32 member, u8 *buf, u32 *len);

/* Process contexts: 1 success, 0 failure with the record filled. */
typedef struct skgpctx {
  u32 inited;
} skgpctx;
int skgpinit(slos *err, skgpctx *ctx, void *print, void *print_arg, u32 flags);
int skgpreset(slos *err, skgpctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_GS_KGXGN_H */
