/* The generic library's global context as far as its users here need it: an
 * error stack of numbered texts and a print routine. */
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
/* Entry i from the top (0 = the last pushed). */
u32 kgenumber(const kgectx *ctx, u32 i);
const char *kgetext(const kgectx *ctx, u32 i);
void kgeclear(kgectx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_GENERIC_KGE_H */
