// Object headers and the segmented array: elements never move once allocated.
#include <string.h>

#include <algorithm>
#include <string>

#include "kgf.h"
#include "kgf_int.h"

namespace {
constexpr u32 kMinObj = sizeof(kgfObj) + 1;  // 33: a header and at least one byte
bool all_ones(const void *p) { return reinterpret_cast<uintptr_t>(p) == ~uintptr_t{0}; }
}  // namespace

// The object starts with the header, so size covers both; 32 bytes, a bare header, already raises.
// NULL comes back when the heap gives no memory.
kgfObj *kgfAllocObj(kgectx *gp, kghds *heap, u64 size, u32 permanent, const char *tag) {
  if (size < kMinObj) kgeasnmierr(gp, kgelibfac(gp), "kgfAllocObj01", 1, KGF_NUM(size));
  void *p = permanent ? kghalp(gp, heap, size, "kgfAllocObj") : kghalf(gp, heap, size, "kgfAllocObj");
  if (p == nullptr) return nullptr;
  kgfObj *o = static_cast<kgfObj *>(p);
  // The first 8 characters; no NUL when the text fills the field.
  const char *t = tag != nullptr ? tag : "";
  memcpy(o->tag, t, std::min(strlen(t), sizeof o->tag));
  o->owner = gp;
  o->heap = heap;
  o->size = static_cast<u32>(size);
  o->permanent = permanent ? 1 : 0;
  return o;
}

// A permanent object stays in its heap and is only zeroed, header included, so a later kgfObjCheck
// on it fails at the owner test.
void kgfFreeObj(kgfObj *obj) {
  if (obj == nullptr) return;
  if (obj->permanent)
    memset(obj, 0, obj->size);
  else
    kghfrf(obj->owner, obj->heap, obj, "kgfAllocObj");
}

// Tests run in tag order and the first failure decides: a zeroed header reports "kgfObjCheck01",
// though heap and size are bad too. The object pointer itself must not be NULL.
int kgfObjCheck(kgectx *gp, const kgfObj *o) {
  const bool bad[6] = {o->owner == nullptr, all_ones(o->owner), o->heap == nullptr,
                       all_ones(o->heap),   o->size == 0,       o->size == 0xFFFFFFFFu};
  static const char *const tags[6] = {"kgfObjCheck01", "kgfObjCheck02", "kgfObjCheck03",
                                      "kgfObjCheck04", "kgfObjCheck05", "kgfObjCheck06"};
  for (int i = 0; i < 6; i++)
    if (bad[i]) {
      if (gp == nullptr) return 0;
      kgeasnmierr(gp, kgelibfac(gp), tags[i], 1, KGF_PTR(o));
    }
  return 1;
}

// The block is permanent and carries no header, so kgfFreeObj does not apply to it.
void *kgfAlloc(kgfObj *obj, u32 size) { return kghalp(obj->owner, obj->heap, size, "kgfAlloc"); }

// Sizes 1, 2 and 4 print a decimal line first and then the hex line as well. The value is copied
// out by memcpy because the element may be unaligned.
int kgfDumpElt(kgfObj *obj, const void *elt, u64 size) {
  kgectx *gp = obj->owner;
  const u8 *b = static_cast<const u8 *>(elt);
  if (size == 1) kgeprintf(gp, "kgfDumpElt %d\n", static_cast<int>(*b));
  if (size == 2) {
    u16 v;
    memcpy(&v, b, 2);
    kgeprintf(gp, "kgfDumpElt %d\n", static_cast<int>(v));
  }
  if (size == 4) {
    u32 v;
    memcpy(&v, b, 4);
    kgeprintf(gp, "kgfDumpElt %d\n", static_cast<int>(v));
  }
  std::string line;
  char part[64];
  snprintf(part, sizeof part, "kgfDumpElt %d bytes at %p:", static_cast<int>(size), elt);
  line = part;
  for (u64 i = 0; i < size; i++) {
    snprintf(part, sizeof part, " %02x", b[i]);
    line += part;
  }
  kgeprintf(gp, "%s\n", line.c_str());
  return 0;
}

kgfArray *kgfArray_construct(kgectx *gp, kghds *heap, u64 eltsize, u32 count) {
  kgfArray *a = reinterpret_cast<kgfArray *>(kgfAllocObj(gp, heap, sizeof(kgfArray), 0, "kgfArray"));
  if (a == nullptr) return nullptr;
  a->segelems = KGFARRAY_SEG_ELEMS;
  a->count = 0;
  a->eltsize = eltsize;
  a->nsegs = 0;
  a->maxsegs = KGFARRAY_MAX_SEGS;
  // The table lies inside the object, so a byte copy of the array would still point into the
  // original.
  a->segtab = a->inline_segs;
  a->segheap = heap;
  KGF_TRC(gp, 3, "kgfArray_construct %p len=%d nsegs=%d\n", static_cast<void *>(a), a->count, a->nsegs);
  kgfArray_grow(a, count);
  return a;
}

void kgfArray_grow(kgfArray *a, u32 n) {
  if (a == nullptr || n == 0) return;
  kgectx *gp = a->hdr.owner;
  // Index of the segment holding element n - 1: with 100 per segment, n = 100 gives 0 and n = 101
  // gives 1.
  const u32 last = (n - 1) / a->segelems;
  if (n > a->count)
    KGF_TRC(gp, 4, "kgfArray_grow %p len=%d->%d nsegs=%d->%d\n", static_cast<void *>(a), a->count, n, a->nsegs,
            last + 1);
  // Raised before anything is allocated; 900 segments of 100 limit an array to 90000 elements.
  if (last >= a->maxsegs) kgeasnmierr(gp, kgelibfac(gp), "kgfArray_grow01", 2, KGF_NUM(a->maxsegs), KGF_NUM(n - 1));
  while (a->nsegs <= last) {
    void *seg = kghalf(gp, a->segheap, a->segelems * a->eltsize, "kgfArraySeg");
    if (seg == nullptr) kgeasnmierr(gp, kgelibfac(gp), "kgfArray_grow02", 1, KGF_NUM(a->nsegs));
    // Counted as soon as it is stored, so if a later allocation raises, kgfArray_destroy still
    // frees this segment.
    a->segtab[a->nsegs++] = seg;
  }
  // Raised only once the segments exist, which lets kgfArray_get trust count; a smaller n never
  // shrinks the array.
  if (n > a->count) a->count = n;
}

void *kgfArray_get(kgfArray *a, u32 i) {
  if (a == nullptr || !kgfObjCheck(nullptr, &a->hdr) || i >= a->count) return nullptr;
  // Index 250 is element 50 of segment 2.
  return static_cast<u8 *>(a->segtab[i / a->segelems]) + (i % a->segelems) * a->eltsize;
}

void *kgfArray_getGrow(kgfArray *a, u32 i) {
  // Index 0xFFFFFFFF wraps to 0, which grows nothing, and the get then returns NULL.
  kgfArray_grow(a, i + 1);
  return kgfArray_get(a, i);
}

void kgfArray_destroy(kgfArray *a) {
  if (a == nullptr) return;
  KGF_TRC(a->hdr.owner, 3, "kgfArray_destroy %p len=%d nsegs=%d\n", static_cast<void *>(a), a->count, a->nsegs);
  while (a->nsegs > 0) kghfrf(a->hdr.owner, a->segheap, a->segtab[--a->nsegs], "kgfArraySeg");
  // Comes last because the segment table and segheap are read from the object.
  kgfFreeObj(&a->hdr);
}

u32 kgfArray_count(const kgfArray *a) { return a != nullptr ? a->count : 0; }
