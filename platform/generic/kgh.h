/* Heaps of the generic library: a heap hands out freeable memory (returned
 * one block at a time) and permanent memory (released only with the whole
 * heap); a subheap lives inside its parent and is released with it or by
 * kghfrh.  Allocation failures are fault points (kghalf, kghalp). */
#ifndef KRG_PLATFORM_GENERIC_KGH_H
#define KRG_PLATFORM_GENERIC_KGH_H

#include <stddef.h>

#include "krgtypes.h"
#include "kge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A top-level heap; kghdestroy releases it with everything in it. */
kghds *kghnew(const char *name);
void kghdestroy(kghds *heap);
/* A subheap of parent; the size parameters are kept, not used. */
kghds *kghini(kgectx *ctx, kghds *parent, const char *name, u32 p1, u32 p2, u32 p3, u32 p4,
              u32 p5);
/* Releases a subheap with everything allocated in it. */
void kghfrh(kgectx *ctx, kghds *heap);
/* Zero-filled freeable and permanent memory; NULL when the heap gives none. */
void *kghalf(kgectx *ctx, kghds *heap, size_t size, const char *comment);
void *kghalp(kgectx *ctx, kghds *heap, size_t size, const char *comment);
/* Returns freeable memory; permanent memory and unknown pointers are left. */
void kghfrf(kgectx *ctx, kghds *heap, void *ptr, const char *comment);
/* Blocks the heap and its subheaps hold (freeable and permanent). */
size_t kghlive(const kghds *heap);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_GENERIC_KGH_H */
