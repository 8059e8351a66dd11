// String-keyed hash table.  Buckets come from the caller's slot function; every byte of the
// table's own storage comes from the caller's allocation callbacks.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "platform.h"

namespace {

// Maps string keys to caller-owned element pointers through chained buckets, copying each key but
// not the element. A table's mutex guards its chains in insert, search, remove and iteration,
// while creation and destruction expect no other user. Storage goes through table_alloc and
// table_free, so the caller's callbacks, or calloc and free without them, serve every allocation.
// Success codes differ by call: a search that finds its key gives 0, whereas insert, remove and a
// yielded entry give 1.
constexpr int kFound = 0;
constexpr int kDone = 1;
constexpr int kNotFound = -27;
constexpr int kBadArg = -6;
constexpr int kFailed = -1;

struct Entry {
  Entry *next;
  char *key;  // the table's own copy
  void *element;
};

}  // namespace

struct LhtStr {
  LhtStrSlotFn slot;
  LhtStrAllocFn alloc;
  LhtStrFreeFn release;
  void *cbctx;
  u32 nslots;
  Entry **buckets;
  std::mutex mu;
};

struct LhtStrIter {
  LhtStr *table;
  u32 bucket;
  Entry *at;
};

namespace {

void *table_alloc(LhtStr *t, size_t size) {
  void *p = t->alloc != nullptr ? t->alloc(t->cbctx, size) : calloc(1, size);
  // Zeroing here means callbacks need not do it; LhtStrCreate relies on it for empty buckets.
  if (p != nullptr) memset(p, 0, size);
  return p;
}

void table_free(LhtStr *t, void *p) {
  if (t->release != nullptr)
    t->release(t->cbctx, p);
  else
    free(p);
}

// The bucket of a key, or -1 when the slot function answers outside the table.
long bucket_of(LhtStr *t, const char *key) {
  u32 s = t->slot(key, t->nslots);
  return s < t->nslots ? long(s) : -1;
}

// Returns the link that points at the match, or the null link ending the chain, so LhtStrRemove
// can unlink without tracking a predecessor. The caller must hold the mutex.
Entry **find_locked(LhtStr *t, u32 bucket, const char *key) {
  Entry **link = &t->buckets[bucket];
  while (*link != nullptr && strcmp((*link)->key, key) != 0) link = &(*link)->next;
  return link;
}

}  // namespace

extern "C" {

LhtStr *LhtStrCreate(LhtStrSlotFn slot, void *metactx, u32 nslots, int a0, int a1, int a2, int a3,
                     LhtStrAllocFn alloc, LhtStrFreeFn release, void *cbctx) {
  // The callbacks come as a pair or not at all, since memory from one allocator must not go back
  // to another.
  if (slot == nullptr || nslots == 0 || (alloc == nullptr) != (release == nullptr)) return nullptr;
  if (krg_fault_hit("LhtStrCreate", nullptr, nullptr) != KRG_FAULT_NONE) return nullptr;
  // A temporary table carries the callbacks, because the helpers need a table before the real one
  // exists and again after it is destroyed.
  LhtStr probe{slot, alloc, release, cbctx, nslots, nullptr, {}};
  void *mem = table_alloc(&probe, sizeof(LhtStr));
  if (mem == nullptr) return nullptr;
  // The mutex needs a constructor, which raw memory from a callback has not had.
  auto *t = new (mem) LhtStr{slot, alloc, release, cbctx, nslots, nullptr, {}};
  t->buckets = static_cast<Entry **>(table_alloc(t, sizeof(Entry *) * nslots));
  if (t->buckets == nullptr) {
    t->~LhtStr();
    table_free(&probe, mem);
    return nullptr;
  }
  return t;
}

int LhtStrInsert(LhtStr *table, const char *key, void *element) {
  if (table == nullptr || key == nullptr) return kBadArg;
  if (krg_fault_hit("LhtStrInsert", nullptr, nullptr) != KRG_FAULT_NONE) return kFailed;
  long b = bucket_of(table, key);
  if (b < 0) return kBadArg;
  std::lock_guard<std::mutex> g(table->mu);
  Entry **link = find_locked(table, u32(b), key);
  if (*link != nullptr) return kFailed;  // keys are unique
  // Both allocations finish before anything is linked, so a failure leaves the chain unchanged.
  // They run under the mutex, so an allocation callback must not call back into this table.
  auto *e = static_cast<Entry *>(table_alloc(table, sizeof(Entry)));
  size_t n = strlen(key) + 1;
  char *copy = e != nullptr ? static_cast<char *>(table_alloc(table, n)) : nullptr;
  if (copy == nullptr) {
    if (e != nullptr) table_free(table, e);
    return kFailed;
  }
  memcpy(copy, key, n);
  *e = Entry{table->buckets[b], copy, element};
  table->buckets[b] = e;
  return kDone;
}

int LhtStrSearch(LhtStr *table, const char *key, void **element) {
  if (table == nullptr || key == nullptr || element == nullptr) return kBadArg;
  long b = bucket_of(table, key);
  if (b < 0) return kBadArg;
  std::lock_guard<std::mutex> g(table->mu);
  Entry *e = *find_locked(table, u32(b), key);
  if (e == nullptr) return kNotFound;
  *element = e->element;
  return kFound;
}

int LhtStrRemove(LhtStr *table, const char *key, void **element) {
  if (table == nullptr || key == nullptr) return kBadArg;
  long b = bucket_of(table, key);
  if (b < 0) return kBadArg;
  Entry *e;
  {
    std::lock_guard<std::mutex> g(table->mu);
    Entry **link = find_locked(table, u32(b), key);
    e = *link;
    if (e == nullptr) return kNotFound;
    *link = e->next;
  }
  // The entry is already unlinked, so it is freed without the lock. The element goes back to the
  // caller, who still has to dispose of it.
  if (element != nullptr) *element = e->element;
  table_free(table, e->key);
  table_free(table, e);
  return kDone;
}

int LhtStrDestroy(LhtStr *table, LhtStrDestroyFn destroy, void *cbctx) {
  if (table == nullptr) return kBadArg;
  // No lock is taken, so all other use must have ended. Entries stay linked while they are freed,
  // so the destroy callback must not look anything up in the table.
  for (u32 b = 0; b < table->nslots; ++b) {
    for (Entry *e = table->buckets[b]; e != nullptr;) {
      Entry *next = e->next;
      // The callback may free what the element holds; the key it sees is ours until after.
      if (destroy != nullptr) destroy(cbctx, e->key, e->element);
      table_free(table, e->key);
      table_free(table, e);
      e = next;
    }
  }
  // Keeps the callbacks usable after the table's destructor has run, for returning the table's own
  // memory.
  LhtStr copy{table->slot, table->alloc, table->release, table->cbctx, 0, nullptr, {}};
  table_free(table, table->buckets);
  table->~LhtStr();
  table_free(&copy, table);
  return kDone;
}

LhtStrIter *LhtStrBeginIter(LhtStr *table) {
  if (table == nullptr) return nullptr;
  void *mem = table_alloc(table, sizeof(LhtStrIter));
  if (mem == nullptr) return nullptr;
  return new (mem) LhtStrIter{table, 0, nullptr};
}

int LhtStrYield(LhtStrIter *iter, const char **key, void **element) {
  if (iter == nullptr) return kBadArg;
  LhtStr *t = iter->table;
  std::lock_guard<std::mutex> g(t->mu);
  // The position is the last entry yielded, whose next pointer is read here, so that entry must
  // not be removed between yields. With entries in buckets 0 and 2 of 3, the calls yield bucket 0,
  // skip 1, yield 2, then return 0.
  Entry *e = iter->at != nullptr ? iter->at->next : nullptr;
  while (e == nullptr && iter->bucket < t->nslots) e = t->buckets[iter->bucket++];
  iter->at = e;
  if (e == nullptr) return 0;
  if (key != nullptr) *key = e->key;
  if (element != nullptr) *element = e->element;
  return kDone;
}

void LhtStrEndIter(LhtStrIter *iter) {
  // The iterator's memory goes back through its table, so this must come before LhtStrDestroy.
  if (iter != nullptr) table_free(iter->table, iter);
}

}  // extern "C"
