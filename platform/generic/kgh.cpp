// Heaps: each allocation is recorded, so a released heap releases everything in it.
#include <stdlib.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "../faults/fault_point.h"
#include "kgh.h"

// Forms a tree of heaps in which each heap records its own blocks and subheaps, so releasing one
// frees everything below it. Both allocation calls share one path and differ only in the permanent
// flag, which makes kghfrf leave a block alone. Each heap has its own mutex, and where two are
// held at once the parent's is taken before the child's.
struct kghds {
  std::string name;
  kghds *parent = nullptr;
  mutable std::mutex mu;
  std::map<void *, bool> blocks;  // pointer -> permanent
  std::set<kghds *> subs;
};

namespace {

void *allocate(const char *call, kghds *heap, size_t size, bool permanent, const char *comment) {
  if (heap == nullptr || krg_fault_hit(call, comment, nullptr) != KRG_FAULT_NONE) return nullptr;
  // A size of 0 becomes 1, so success still gives a pointer of its own and NULL keeps meaning
  // failure.
  void *p = calloc(1, size != 0 ? size : 1);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(heap->mu);
  heap->blocks.emplace(p, permanent);
  return p;
}

void release(kghds *heap) {
  std::set<kghds *> subs;
  {
    std::lock_guard<std::mutex> lock(heap->mu);
    // The subheaps are detached under the lock but released after it; the lock must also be gone
    // before the heap that contains it is deleted.
    subs.swap(heap->subs);
    for (auto &b : heap->blocks) free(b.first);
    heap->blocks.clear();
  }
  for (kghds *s : subs) release(s);
  delete heap;
}

}  // namespace

extern "C" {

kghds *kghnew(const char *name) {
  kghds *h = new kghds;
  h->name = name != nullptr ? name : "";
  return h;
}

void kghdestroy(kghds *heap) {
  if (heap != nullptr) release(heap);
}

kghds *kghini(kgectx *, kghds *parent, const char *name, u32, u32, u32, u32, u32) {
  if (parent == nullptr) return nullptr;
  kghds *h = kghnew(name);
  h->parent = parent;
  std::lock_guard<std::mutex> lock(parent->mu);
  parent->subs.insert(h);
  return h;
}

void kghfrh(kgectx *, kghds *heap) {
  if (heap == nullptr) return;
  if (heap->parent != nullptr) {
    // Unlinking comes first, otherwise the parent would later release this heap a second time.
    std::lock_guard<std::mutex> lock(heap->parent->mu);
    heap->parent->subs.erase(heap);
  }
  release(heap);
}

void *kghalf(kgectx *, kghds *heap, size_t size, const char *comment) {
  return allocate("kghalf", heap, size, false, comment);
}

void *kghalp(kgectx *, kghds *heap, size_t size, const char *comment) {
  return allocate("kghalp", heap, size, true, comment);
}

void kghfrf(kgectx *, kghds *heap, void *ptr, const char *) {
  if (heap == nullptr || ptr == nullptr) return;
  std::lock_guard<std::mutex> lock(heap->mu);
  auto it = heap->blocks.find(ptr);
  if (it == heap->blocks.end() || it->second) return;
  // Freeing and erasing share one lock, so if the address is handed out again at once, its new
  // record waits until the old one is gone.
  free(ptr);
  heap->blocks.erase(it);
}

size_t kghlive(const kghds *heap) {
  if (heap == nullptr) return 0;
  std::lock_guard<std::mutex> lock(heap->mu);
  size_t n = heap->blocks.size();
  // Holding this lock keeps the subheaps from being unlinked and freed by kghfrh during the count.
  // Two blocks here and one in a subheap give 3.
  for (const kghds *s : heap->subs) n += kghlive(s);
  return n;
}

}  // extern "C"
