/* Convention of kgf: a test or a change answers 1 (yes, done) or 0 (no,
 * nothing changed); an address is NULL where there is none.  Internal errors
 * are raised on the global context's error stack as tagged errors and leave
 * through the nearest error frame (kge_frame); nothing after the raise runs.
 *
 * The generic containers of the disk-group library: the header of the
 * objects it allocates with its check, the segmented array kgfArray (the
 * block cache's slot table) and the list, set, map and iterator family.
 *
 * Every routine of the disk-group library (kgf, kgfn, kgfp, kgfo) works in
 * a global context, the generic library's: error stack, heaps, print routine,
 * trace level.  Print lines go through its print routine at trace level 3 or
 * more ("KGFCHECK" lines at every level); trace records through its
 * diagnostic context under the component "KGF". */
#ifndef KRG_DISKGROUP_KGF_H
#define KRG_DISKGROUP_KGF_H

#include <stddef.h>

#include "platform.h"

/* Header of every object kgfAllocObj makes; tag without a NUL when 8 long. */
typedef struct kgfObj {
  char tag[8];
  kgectx *owner;
  kghds *heap;
  u32 size; /* header included */
  u32 permanent;
} kgfObj;

enum { KGFARRAY_SEG_ELEMS = 100, KGFARRAY_MAX_SEGS = 900 };

typedef struct kgfArray {
  kgfObj hdr; /* "kgfArray", freeable */
  kghds *segheap;
  u32 count;
  u64 eltsize;
  u16 nsegs;
  u16 maxsegs;
  u32 segelems;
  void **segtab; /* points at inline */
  void *inline_segs[KGFARRAY_MAX_SEGS];
} kgfArray;

typedef struct kgfIter {
  kgfObj hdr; /* "kgfIter", permanent */
  u32 pos;
  u32 count;
  void **elts;
} kgfIter;

typedef int (*kgfCompare)(const void *a, const void *b); /* 0: equal */

/* A list; a set is a list into which add-unique alone adds. */
typedef struct kgfList {
  kgfObj hdr; /* owner and heap only */
  u32 capacity;
  u32 count;
  u64 eltsize;
  u8 *elts;
  kgfCompare compare;
} kgfList;
typedef kgfList kgfSet;

typedef struct kgfPair {
  void *key;
  void *value;
} kgfPair;

typedef struct kgfMap {
  kgfObj hdr;
  u32 capacity;
  u32 count;
  u64 keysize;
  u64 valsize;
  kgfPair *pairs;
  kgfCompare compare;
} kgfMap;

enum { KGF_GROWTH = 20 };

kgfObj *kgfAllocObj(kgectx *gp, kghds *heap, u64 size, u32 permanent, const char *tag);
void kgfFreeObj(kgfObj *obj);
/* gp NULL: quiet (0 when unsound); else raises "kgfObjCheck01".."06". */
int kgfObjCheck(kgectx *gp, const kgfObj *obj);
void *kgfAlloc(kgfObj *obj, u32 size);
/* Prints the element whatever the trace level; 0. */
int kgfDumpElt(kgfObj *obj, const void *elt, u64 size);

kgfArray *kgfArray_construct(kgectx *gp, kghds *heap, u64 eltsize, u32 count);
void kgfArray_grow(kgfArray *a, u32 count);
void *kgfArray_get(kgfArray *a, u32 index);
void *kgfArray_getGrow(kgfArray *a, u32 index);
void kgfArray_destroy(kgfArray *a);
u32 kgfArray_count(const kgfArray *a);

void kgfList_init(kgectx *gp, kghds *heap, kgfList *l, u32 capacity, u64 eltsize, kgfCompare cmp);
void kgfSet_init(kgectx *gp, kghds *heap, kgfSet *s, u32 capacity, u64 eltsize, kgfCompare cmp);
u32 kgfList_count(const kgfList *l);
void kgfList_clear(kgfList *l);
void kgfList_append(kgfList *l, const void *elt);
int kgfList_addUnique(kgfList *l, const void *elt);
int kgfList_contains(const kgfList *l, const void *key);
void *kgfList_last(kgfList *l);
int kgfList_pop(kgfList *l);
int kgfList_truncate(kgfList *l, u32 n);
void kgfList_copy(kgfList *dst, const kgfList *src);
kgfIter *kgfList_iter(kgfList *l);
int kgfList_isDistinct(const kgfList *l);
void kgfList_walk(kgfList *l, void (*fn)(void *elt));
void kgfSet_getUnion(kgfSet *result, const kgfSet *a, const kgfSet *b);
void kgfSet_getDif(kgfSet *result, const kgfSet *a, const kgfSet *b);

void kgfMap_init(kgectx *gp, kghds *heap, kgfMap *m, u32 capacity, u64 keysize, u64 valsize,
                 kgfCompare cmp);
void kgfMap_insert(kgfMap *m, const void *key, const void *value);
void *kgfMap_lookup(const kgfMap *m, const void *key);
void kgfMap_getRange(kgfMap *m, const kgfList *keys, kgfSet *result);
kgfIter *kgfMap_iter(kgfMap *m);

kgfIter *kgfIter_create(kgectx *gp, kghds *heap, void **elts, u32 count);
void *kgfIter_next(kgfIter *it);
void kgfIter_rewind(kgfIter *it);
u32 kgfIter_count(kgfIter *it);

#endif /* KRG_DISKGROUP_KGF_H */
