// String-keyed hash table.  The caller's slot function picks the slot; inside a slot the entries
// are spread again by a full-width hash of the key over a bucket array that doubles as the slot
// fills, so a slot holding many keys still costs O(1) per lookup.  Every byte of the table's own
// storage comes from the caller's allocation callbacks.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "core.h"
#include "../faults/fault_point.h"

namespace {

constexpr int kFound = 0;
constexpr int kDone = 1;
constexpr int kNotFound = LHT_NOT_FOUND;
constexpr int kBadArg = LHT_BAD_ARG;
constexpr int kFailed = -1;

constexpr u32 kFirstBuckets = 4;  // a slot's bucket array when it gets its first entry

struct Entry {
  Entry *next;  // in the same bucket
  u64 hash;
  void *element;
  char key[];  // the table's own copy, allocated with the entry
};

// One slot: a bucket array (power-of-two length) that grows when the entries outnumber it.
struct Slot {
  Entry **buckets;
  u32 nbuckets;
  u32 count;
};

// FNV-1a with a final mix, so the low bits that pick a bucket depend on every byte.
u64 key_hash(const char *key, size_t *len) {
  u64 h = 0xcbf29ce484222325ull;
  const char *p = key;
  for (; *p != '\0'; ++p) h = (h ^ u8(*p)) * 0x100000001b3ull;
  *len = size_t(p - key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

struct LhtStr {
  LhtStrSlotFn slot;
  LhtStrAllocFn alloc;
  LhtStrFreeFn release;
  void *cbctx;
  u32 nslots;
  Slot *slots;
  std::mutex mu;
};

struct LhtStrIter {
  LhtStr *table;
  u32 slot;
  u32 bucket;
  Entry *at;
};

namespace {

void *table_alloc(LhtStr *t, size_t size) {
  void *p = t->alloc != nullptr ? t->alloc(t->cbctx, size) : calloc(1, size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}

void table_free(LhtStr *t, void *p) {
  if (t->release != nullptr)
    t->release(t->cbctx, p);
  else
    free(p);
}

// The slot of a key, or nullptr when the slot function answers outside the table.
Slot *slot_of(LhtStr *t, const char *key) {
  u32 s = t->slot(key, t->nslots);
  return s < t->nslots ? &t->slots[s] : nullptr;
}

// The link that points at the key's entry, or at the end of its bucket's chain; nullptr when
// the slot has no buckets yet.
Entry **find_locked(Slot *s, u64 hash, const char *key) {
  if (s->buckets == nullptr) return nullptr;
  Entry **link = &s->buckets[hash & (s->nbuckets - 1)];
  while (*link != nullptr && ((*link)->hash != hash || strcmp((*link)->key, key) != 0))
    link = &(*link)->next;
  return link;
}

// A key's slot, hash and length, and the link find_locked gives, found under the table's lock,
// which the lookup holds for as long as it lives.
struct Lookup {
  Slot *slot = nullptr;
  u64 hash = 0;
  size_t len = 0;
  std::unique_lock<std::mutex> lock;
  Entry **link = nullptr;
  bool found() const { return link != nullptr && *link != nullptr; }
};

// False (and no lock taken) when the slot function answers outside the table.
bool lookup(LhtStr *t, const char *key, Lookup *out) {
  out->slot = slot_of(t, key);
  if (out->slot == nullptr) return false;
  out->hash = key_hash(key, &out->len);
  out->lock = std::unique_lock<std::mutex>(t->mu);
  out->link = find_locked(out->slot, out->hash, key);
  return true;
}

// Makes room for one more entry.  False only when the slot has no buckets and none can be had;
// a slot whose array cannot grow keeps working with longer chains.
bool reserve_locked(LhtStr *t, Slot *s) {
  if (s->buckets != nullptr && s->count < s->nbuckets) return true;
  const u32 n = s->buckets == nullptr ? kFirstBuckets : s->nbuckets * 2;
  auto *grown = static_cast<Entry **>(table_alloc(t, sizeof(Entry *) * n));
  if (grown == nullptr) return s->buckets != nullptr;
  for (u32 b = 0; b < s->nbuckets; ++b) {
    for (Entry *e = s->buckets[b]; e != nullptr;) {
      Entry *next = e->next;
      Entry **head = &grown[e->hash & (n - 1)];
      e->next = *head;
      *head = e;
      e = next;
    }
  }
  if (s->buckets != nullptr) table_free(t, s->buckets);
  s->buckets = grown;
  s->nbuckets = n;
  return true;
}

}  // namespace

extern "C" {

LhtStr *LhtStrCreate(LhtStrSlotFn slot, void *metactx, u32 nslots, int a0, int a1, int a2, int a3,
                     LhtStrAllocFn alloc, LhtStrFreeFn release, void *cbctx) {
  if (slot == nullptr || nslots == 0 || (alloc == nullptr) != (release == nullptr)) return nullptr;
  if (krg_fault_hit("LhtStrCreate", nullptr, nullptr) != KRG_FAULT_NONE) return nullptr;
  LhtStr probe{slot, alloc, release, cbctx, nslots, nullptr, {}};
  void *mem = table_alloc(&probe, sizeof(LhtStr));
  if (mem == nullptr) return nullptr;
  auto *t = new (mem) LhtStr{slot, alloc, release, cbctx, nslots, nullptr, {}};
  t->slots = static_cast<Slot *>(table_alloc(t, sizeof(Slot) * nslots));
  if (t->slots == nullptr) {
    t->~LhtStr();
    table_free(&probe, mem);
    return nullptr;
  }
  return t;
}

int LhtStrInsert(LhtStr *table, const char *key, void *element) {
  if (table == nullptr || key == nullptr) return kBadArg;
  if (krg_fault_hit("LhtStrInsert", nullptr, nullptr) != KRG_FAULT_NONE) return kFailed;
  Lookup l;
  if (!lookup(table, key, &l)) return kBadArg;
  if (l.found()) return kFailed;  // keys are unique
  auto *e = static_cast<Entry *>(table_alloc(table, sizeof(Entry) + l.len + 1));
  if (e == nullptr) return kFailed;
  if (!reserve_locked(table, l.slot)) {
    table_free(table, e);
    return kFailed;
  }
  memcpy(e->key, key, l.len + 1);
  e->hash = l.hash;
  e->element = element;
  Entry **head = &l.slot->buckets[l.hash & (l.slot->nbuckets - 1)];
  e->next = *head;
  *head = e;
  ++l.slot->count;
  return kDone;
}

int LhtStrSearch(LhtStr *table, const char *key, void **element) {
  if (table == nullptr || key == nullptr || element == nullptr) return kBadArg;
  Lookup l;
  if (!lookup(table, key, &l)) return kBadArg;
  if (!l.found()) return kNotFound;
  *element = (*l.link)->element;
  return kFound;
}

int LhtStrRemove(LhtStr *table, const char *key, void **element) {
  if (table == nullptr || key == nullptr) return kBadArg;
  Entry *e;
  Entry **emptied = nullptr;
  {
    Lookup l;
    if (!lookup(table, key, &l)) return kBadArg;
    if (!l.found()) return kNotFound;
    e = *l.link;
    *l.link = e->next;
    // An emptied slot gives its buckets back: what the table holds follows what it stores.
    Slot *s = l.slot;
    if (--s->count == 0) {
      emptied = s->buckets;
      s->buckets = nullptr;
      s->nbuckets = 0;
    }
  }
  if (element != nullptr) *element = e->element;
  table_free(table, e);
  if (emptied != nullptr) table_free(table, emptied);
  return kDone;
}

int LhtStrDestroy(LhtStr *table, LhtStrDestroyFn destroy, void *cbctx) {
  if (table == nullptr) return kBadArg;
  for (u32 i = 0; i < table->nslots; ++i) {
    Slot &s = table->slots[i];
    for (u32 b = 0; b < s.nbuckets; ++b) {
      for (Entry *e = s.buckets[b]; e != nullptr;) {
        Entry *next = e->next;
        // The callback may free what the element holds; the key it sees is ours until after.
        if (destroy != nullptr) destroy(cbctx, e->key, e->element);
        table_free(table, e);
        e = next;
      }
    }
    if (s.buckets != nullptr) table_free(table, s.buckets);
  }
  LhtStr copy{table->slot, table->alloc, table->release, table->cbctx, 0, nullptr, {}};
  table_free(table, table->slots);
  table->~LhtStr();
  table_free(&copy, table);
  return kDone;
}

LhtStrIter *LhtStrBeginIter(LhtStr *table) {
  if (table == nullptr) return nullptr;
  void *mem = table_alloc(table, sizeof(LhtStrIter));
  if (mem == nullptr) return nullptr;
  return new (mem) LhtStrIter{table, 0, 0, nullptr};
}

// Slot by slot, bucket by bucket: an unchanged table yields the same order every time.
int LhtStrYield(LhtStrIter *iter, const char **key, void **element) {
  if (iter == nullptr) return kBadArg;
  LhtStr *t = iter->table;
  std::lock_guard<std::mutex> g(t->mu);
  Entry *e = iter->at != nullptr ? iter->at->next : nullptr;
  while (e == nullptr && iter->slot < t->nslots) {
    const Slot &s = t->slots[iter->slot];
    if (iter->bucket < s.nbuckets) {
      e = s.buckets[iter->bucket++];
    } else {
      ++iter->slot;
      iter->bucket = 0;
    }
  }
  iter->at = e;
  if (e == nullptr) return 0;
  if (key != nullptr) *key = e->key;
  if (element != nullptr) *element = e->element;
  return kDone;
}

void LhtStrEndIter(LhtStrIter *iter) {
  if (iter != nullptr) table_free(iter->table, iter);
}

}  // extern "C"
