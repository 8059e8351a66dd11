// Lists, sets, maps and iterators: storage from the owner's permanent heap memory, never freed
// one by one.
#include <string.h>

#include "kgf.h"
#include "kgf_int.h"

namespace {

// Keeps growable arrays of fixed-size elements, sets built on them, key-value maps and iterators
// over both. A set is a kgfList filled through kgfList_addUnique; membership, lookup and
// difference are linear scans with the compare routine given at init, where 0 means equal.
// Elements are copied in as bytes. embed stores the owner and heap in the header, and storage
// later takes its blocks from there and raises through that owner. Pointers from kgfList_last and
// the list iterators refer to the arrays themselves, not to copies.
u8 *elt_at(const kgfList *l, u32 i) { return l->elts + static_cast<u64>(i) * l->eltsize; }

void embed(kgfObj *hdr, kgectx *gp, kghds *heap) {
  memset(hdr, 0, sizeof *hdr);
  hdr->owner = gp;
  hdr->heap = heap;
}

// Storage of `capacity` elements; raises when the heap gives none.
u8 *storage(kgfObj *hdr, u64 capacity, u64 size) {
  const u64 bytes = capacity * size;
  // Size 0 gives null without an error, so a list or map may start with capacity 0 and get its
  // first storage when something is added.
  if (bytes == 0) return nullptr;
  void *p = kgfAlloc(hdr, static_cast<u32>(bytes));
  if (p == nullptr) kgeasnmierr(hdr->owner, kgelibfac(hdr->owner), "kgfAlloc01", 1, KGF_NUM(bytes));
  return static_cast<u8 *>(p);
}

void *copy_of(kgfObj *hdr, const void *src, u64 size) {
  u8 *p = storage(hdr, 1, size);
  if (p != nullptr) memcpy(p, src, size);
  return p;
}

}  // namespace

void kgfList_init(kgectx *gp, kghds *heap, kgfList *l, u32 capacity, u64 eltsize, kgfCompare cmp) {
  memset(l, 0, sizeof *l);
  embed(&l->hdr, gp, heap);
  l->capacity = capacity;
  l->eltsize = eltsize;
  l->compare = cmp;
  l->elts = storage(&l->hdr, capacity, eltsize);
}

void kgfSet_init(kgectx *gp, kghds *heap, kgfSet *s, u32 capacity, u64 eltsize, kgfCompare cmp) {
  kgfList_init(gp, heap, s, capacity, eltsize, cmp);
}

u32 kgfList_count(const kgfList *l) { return l->count; }

void kgfList_clear(kgfList *l) { l->count = 0; }

void kgfList_append(kgfList *l, const void *elt) {
  if (l->count == l->capacity) {
    const u32 cap = l->capacity + KGF_GROWTH;
    u8 *grown = storage(&l->hdr, cap, l->eltsize);
    if (l->count != 0) memcpy(grown, l->elts, l->count * l->eltsize);
    l->elts = grown;  // the old storage stays in the heap
    l->capacity = cap;
  }
  // elt may point into this same list: growing leaves the old array untouched, so the source is
  // still readable here.
  memcpy(elt_at(l, l->count), elt, l->eltsize);
  l->count++;
}

int kgfList_contains(const kgfList *l, const void *key) {
  for (u32 i = 0; i < l->count; i++)
    if (l->compare(elt_at(l, i), key) == 0) return 1;
  return 0;
}

int kgfList_addUnique(kgfList *l, const void *elt) {
  if (kgfList_contains(l, elt)) return 0;
  kgfList_append(l, elt);
  return 1;
}

void *kgfList_last(kgfList *l) { return l->count != 0 ? elt_at(l, l->count - 1) : nullptr; }

// Only the count drops, so a pointer from kgfList_last keeps its bytes until the next append
// writes over that slot.
int kgfList_pop(kgfList *l) {
  if (l->count == 0) return 0;
  l->count--;
  return 1;
}

// Can only shorten: an n above the count returns 0 and changes nothing.
int kgfList_truncate(kgfList *l, u32 n) {
  if (n > l->count) return 0;
  l->count = n;
  return 1;
}

void kgfList_copy(kgfList *dst, const kgfList *src) {
  *dst = *src;
  // The assignment also took over src's header, so the copy draws on src's owner and heap. Without
  // storage of its own, both lists would write to the same elements.
  dst->elts = storage(&dst->hdr, src->capacity, src->eltsize);
  if (dst->elts != nullptr && src->count != 0) memcpy(dst->elts, src->elts, src->count * src->eltsize);
}

kgfIter *kgfIter_create(kgectx *gp, kghds *heap, void **elts, u32 count) {
  kgfIter *it = reinterpret_cast<kgfIter *>(kgfAllocObj(gp, heap, sizeof(kgfIter), 1, "kgfIter"));
  if (it == nullptr) return nullptr;
  it->pos = 0;
  it->count = count;
  it->elts = elts;
  return it;
}

kgfIter *kgfList_iter(kgfList *l) {
  // The iterator covers the elements present now: later appends are not visited, and once the list
  // grows these pointers still refer to the old array.
  void **ptrs = reinterpret_cast<void **>(storage(&l->hdr, l->count, sizeof(void *)));
  for (u32 i = 0; i < l->count; i++) ptrs[i] = elt_at(l, i);
  return kgfIter_create(l->hdr.owner, l->hdr.heap, ptrs, l->count);
}

int kgfList_isDistinct(const kgfList *l) {
  kgfList copy;
  kgfList_copy(&copy, l);
  // The copy is wanted for its storage and compare routine only. Refilled through
  // kgfList_addUnique it ends shorter when elements repeat: {5, 7, 5} gives 2 against 3, so the
  // answer is 0.
  kgfList_clear(&copy);
  for (u32 i = 0; i < l->count; i++) kgfList_addUnique(&copy, elt_at(l, i));
  return copy.count == l->count;
}

void kgfList_walk(kgfList *l, void (*fn)(void *elt)) {
  kgectx *gp = l->hdr.owner;
  for (u32 i = 0; i < l->count; i++) {
    fn(elt_at(l, i));
    if (kgetrclvl(gp) >= 3) kgeprintf(gp, " ");
  }
  if (kgetrclvl(gp) >= 3) kgeprintf(gp, "\n");
}

void kgfSet_getUnion(kgfSet *result, const kgfSet *a, const kgfSet *b) {
  if (a->compare != b->compare || a->eltsize != b->eltsize)
    kgeasnmierr(a->hdr.owner, kgelibfac(a->hdr.owner), "kgfSet_getUnion01", 0);
  // result must be neither a nor b, because it is overwritten before b is scanned. {1, 2} and {2,
  // 3} give {1, 2, 3}.
  kgfList_copy(result, a);
  for (u32 i = 0; i < b->count; i++) kgfList_addUnique(result, elt_at(b, i));
}

void kgfSet_getDif(kgfSet *result, const kgfSet *a, const kgfSet *b) {
  kgectx *gp = a->hdr.owner;
  if (a->compare != b->compare || a->eltsize != b->eltsize)
    kgeasnmierr(gp, kgelibfac(gp), "kgfSet_getDif01", 0);
  kgfSet_init(gp, a->hdr.heap, result, a->count, a->eltsize, a->compare);
  // result was sized for a->count elements, so it does not grow here. A refused kgfList_addUnique
  // means that a itself holds a duplicate, which raises.
  for (u32 i = 0; i < a->count; i++)
    if (!kgfList_contains(b, elt_at(a, i)) && !kgfList_addUnique(result, elt_at(a, i)))
      kgeasnmierr(gp, kgelibfac(gp), "kgfSet_getDif02", 0);
}

void kgfMap_init(kgectx *gp, kghds *heap, kgfMap *m, u32 capacity, u64 keysize, u64 valsize,
                 kgfCompare cmp) {
  memset(m, 0, sizeof *m);
  embed(&m->hdr, gp, heap);
  m->capacity = capacity;
  m->keysize = keysize;
  m->valsize = valsize;
  m->compare = cmp;
  m->pairs = reinterpret_cast<kgfPair *>(storage(&m->hdr, capacity, sizeof(kgfPair)));
}

void kgfMap_insert(kgfMap *m, const void *key, const void *value) {
  if (m->count == m->capacity) {
    const u32 cap = m->capacity + KGF_GROWTH;
    kgfPair *grown = reinterpret_cast<kgfPair *>(storage(&m->hdr, cap, sizeof(kgfPair)));
    if (m->count != 0) memcpy(grown, m->pairs, m->count * sizeof(kgfPair));
    m->pairs = grown;
    m->capacity = cap;
  }
  // No search for an existing key comes first. kgfMap_lookup returns the first match, so a second
  // pair with the same key is stored but not found by it.
  m->pairs[m->count].key = copy_of(&m->hdr, key, m->keysize);
  m->pairs[m->count].value = copy_of(&m->hdr, value, m->valsize);
  m->count++;
}

void *kgfMap_lookup(const kgfMap *m, const void *key) {
  for (u32 i = 0; i < m->count; i++)
    if (m->compare(m->pairs[i].key, key) == 0) return m->pairs[i].value;
  return nullptr;
}

void kgfMap_getRange(kgfMap *m, const kgfList *keys, kgfSet *result) {
  for (u32 i = 0; i < keys->count; i++) {
    void *v = kgfMap_lookup(m, elt_at(keys, i));
    if (v == nullptr) {
      kgfDumpElt(&m->hdr, elt_at(keys, i), keys->eltsize);
      kgeasnmierr(m->hdr.owner, kgelibfac(m->hdr.owner), "kgfMap_getRange:01", 0);
    }
    kgfList_addUnique(result, v);
  }
}

kgfIter *kgfMap_iter(kgfMap *m) {
  void **ptrs = reinterpret_cast<void **>(storage(&m->hdr, m->count, sizeof(void *)));
  // The iterator yields kgfPair pointers, so the caller reaches both key and value.
  for (u32 i = 0; i < m->count; i++) ptrs[i] = &m->pairs[i];
  return kgfIter_create(m->hdr.owner, m->hdr.heap, ptrs, m->count);
}

void *kgfIter_next(kgfIter *it) { return it->pos < it->count ? it->elts[it->pos++] : nullptr; }

void kgfIter_rewind(kgfIter *it) { it->pos = 0; }

u32 kgfIter_count(kgfIter *it) {
  kgfObjCheck(it->hdr.owner, &it->hdr);
  return it->count;
}
