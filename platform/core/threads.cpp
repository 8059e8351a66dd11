// Thread services over the C++ standard library.  Every call can be failed by a fault rule
// under its own name; a failed call changes nothing.
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "../faults/fault_point.h"

// Wraps locks, semaphores, threads and thread keys behind plain structs whose impl pointer owns a
// heap object made by the init call and freed by the destroy call. The calls return 0 or kFailed,
// and they accept the context made by sltsini without reading it. Spawned threads wait in a shared
// table until a join takes them out. Thread ids come from one counter, and thread-local lists
// record which locks a thread holds for reading.
struct sltsctx {
  int unused;
};

namespace {

constexpr int kFailed = -1;

// Callers test their arguments first, so a call with bad arguments never reaches the fault rules.
bool failed(const char *call) {
  return krg_fault_hit(call, nullptr, nullptr) != KRG_FAULT_NONE;
}

struct Semaphore {
  std::mutex mu;
  std::condition_variable cv;
  unsigned count;
};

struct ThreadTable {
  std::mutex mu;
  std::unordered_map<u64, std::thread> threads;
};

// The table is never deleted, so no destructor runs at exit over threads nobody joined; destroying
// a joinable std::thread ends the process.
ThreadTable &thread_table() {
  static ThreadTable *t = new ThreadTable;
  return *t;
}

// Ids start at 1 so 0 stays "no thread".
std::atomic<u64> next_thread_id{1};
thread_local u64 this_thread_id = 0;

// A thread not started by sltstspawn gets its number the first time it asks, from the same
// counter, so the two kinds never share an id.
u64 current_thread_id() {
  if (this_thread_id == 0) this_thread_id = next_thread_id.fetch_add(1);
  return this_thread_id;
}

// One unlock serves both modes, so each thread remembers the locks it holds shared.  A thread
// holds few at once: a short list that keeps its room, so taking a lock allocates nothing.
struct SharedHold {
  void *lock;
  unsigned count;
};
thread_local std::vector<SharedHold> shared_holds;

SharedHold *shared_hold(void *lock) {
  for (SharedHold &h : shared_holds)
    if (h.lock == lock) return &h;
  return nullptr;
}

// T must be the type the init call created, since impl is a bare void pointer. Clearing it makes a
// second destroy fail instead of deleting twice.
template <class T>
int destroy_impl(void **impl) {
  if (*impl == nullptr) return kFailed;
  delete static_cast<T *>(*impl);
  *impl = nullptr;
  return 0;
}

}  // namespace

extern "C" {

sltsctx *sltsini(void) {
  return failed("sltsini") ? nullptr : new sltsctx{};
}

void sltster(sltsctx *sctx) {
  delete sctx;
}

/* ---- reader/writer locks ---- */

int SltsPrInit(void *sctx, sltsrw *lock) {
  if (lock == nullptr || failed("SltsPrInit")) return kFailed;
  lock->impl = new std::shared_mutex;
  return 0;
}

int SltsPrDestroy(void *sctx, sltsrw *lock) {
  if (lock == nullptr || failed("SltsPrDestroy")) return kFailed;
  return destroy_impl<std::shared_mutex>(&lock->impl);
}

int SltsPrRead(void *sctx, sltsrw *lock) {
  if (lock == nullptr || lock->impl == nullptr || failed("SltsPrRead")) return kFailed;
  // The hold is recorded only after the lock is owned, and in this thread's own list, so the list
  // needs no lock.
  static_cast<std::shared_mutex *>(lock->impl)->lock_shared();
  if (SharedHold *h = shared_hold(lock->impl))
    ++h->count;
  else
    shared_holds.push_back({lock->impl, 1});
  return 0;
}

int SltsPrWrite(void *sctx, sltsrw *lock) {
  if (lock == nullptr || lock->impl == nullptr || failed("SltsPrWrite")) return kFailed;
  static_cast<std::shared_mutex *>(lock->impl)->lock();
  return 0;
}

// Must run on the thread that took the lock: a thread with no shared hold on record is taken to be
// the writer.
int SltsPrUnlock(void *sctx, sltsrw *lock) {
  if (lock == nullptr || lock->impl == nullptr || failed("SltsPrUnlock")) return kFailed;
  auto *m = static_cast<std::shared_mutex *>(lock->impl);
  if (SharedHold *h = shared_hold(lock->impl)) {
    // The last entry fills the gap, as order does not matter, and pop_back keeps the capacity for
    // the next lock.
    if (--h->count == 0) {
      *h = shared_holds.back();
      shared_holds.pop_back();
    }
    m->unlock_shared();
  } else {
    m->unlock();
  }
  return 0;
}

/* ---- mutexes ---- */

int sltsmxi(void *sctx, sltsmx *mx) {
  if (mx == nullptr || failed("sltsmxi")) return kFailed;
  mx->impl = new std::mutex;
  return 0;
}

// No thread may hold or wait for the mutex at this point, because the object itself is deleted.
int sltsmxd(void *sctx, sltsmx *mx) {
  if (mx == nullptr || failed("sltsmxd")) return kFailed;
  return destroy_impl<std::mutex>(&mx->impl);
}

int sltsmxg(void *sctx, sltsmx *mx) {
  if (mx == nullptr || mx->impl == nullptr || failed("sltsmxg")) return kFailed;
  static_cast<std::mutex *>(mx->impl)->lock();
  return 0;
}

int sltsmxr(void *sctx, sltsmx *mx) {
  if (mx == nullptr || mx->impl == nullptr || failed("sltsmxr")) return kFailed;
  static_cast<std::mutex *>(mx->impl)->unlock();
  return 0;
}

/* ---- semaphores ---- */

int sltssminit(void *sctx, sltssm *sem, unsigned initial) {
  if (sem == nullptr || failed("sltssminit")) return kFailed;
  auto *s = new Semaphore;
  s->count = initial;
  sem->impl = s;
  return 0;
}

int sltssmdestroy(void *sctx, sltssm *sem) {
  if (sem == nullptr || failed("sltssmdestroy")) return kFailed;
  return destroy_impl<Semaphore>(&sem->impl);
}

int sltssmpost(void *sctx, sltssm *sem) {
  if (sem == nullptr || sem->impl == nullptr || failed("sltssmpost")) return kFailed;
  auto *s = static_cast<Semaphore *>(sem->impl);
  {
    std::lock_guard<std::mutex> g(s->mu);
    // Changed under mu, so a waiter cannot miss the post between testing count and going to sleep.
    ++s->count;
  }
  s->cv.notify_one();
  return 0;
}

int sltssmwait(void *sctx, sltssm *sem) {
  if (sem == nullptr || sem->impl == nullptr || failed("sltssmwait")) return kFailed;
  auto *s = static_cast<Semaphore *>(sem->impl);
  std::unique_lock<std::mutex> g(s->mu);
  // The condition is tested again after each wake-up, since a wake-up may be spurious or another
  // waiter may have taken the count first.
  s->cv.wait(g, [s] { return s->count > 0; });
  --s->count;
  return 0;
}

/* ---- threads ---- */

int sltstspawn(void *sctx, sltstfunc func, void *arg, sltstid *tid) {
  if (func == nullptr || tid == nullptr || failed("sltstspawn")) return kFailed;
  u64 id = next_thread_id.fetch_add(1);
  ThreadTable &t = thread_table();
  // The table lock is held across the start so the new thread's entry exists before a join.
  std::lock_guard<std::mutex> g(t.mu);
  try {
    t.threads.emplace(id, std::thread([func, arg, id] {
                        // Set before func runs, so sltstgi inside the thread gives the id the
                        // spawner receives. The thread may run before *tid is filled in, so func
                        // should ask for its id rather than read *tid.
                        this_thread_id = id;
                        func(arg);
                      }));
  } catch (const std::system_error &) {
    return kFailed;
  }
  tid->id = id;
  return 0;
}

int sltstjoin(void *sctx, sltstid *tid) {
  if (tid == nullptr || failed("sltstjoin")) return kFailed;
  std::thread th;
  {
    ThreadTable &t = thread_table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.threads.find(tid->id);
    if (it == t.threads.end()) return kFailed;
    // Moving the thread out under the lock gives it to one joiner; a second join of the same id
    // finds nothing and fails. The lock is dropped before the wait, so other threads can spawn and
    // join meanwhile.
    th = std::move(it->second);
    t.threads.erase(it);
  }
  if (th.get_id() == std::this_thread::get_id()) {
    th.detach();  // joining oneself would deadlock
    return kFailed;
  }
  th.join();
  return 0;
}

int sltstidinit(void *sctx, sltstid *tid) {
  if (tid == nullptr || failed("sltstidinit")) return kFailed;
  // 0 is never handed out, so joining such an id fails.
  tid->id = 0;
  return 0;
}

int sltstgi(void *sctx, sltstid *tid) {
  if (tid == nullptr || failed("sltstgi")) return kFailed;
  tid->id = current_thread_id();
  return 0;
}

int sltstprint(void *sctx, const sltstid *tid, char *buf, size_t cap) {
  if (tid == nullptr || buf == nullptr || cap == 0 || failed("sltstprint")) return kFailed;
  int n = snprintf(buf, cap, "%llu", static_cast<unsigned long long>(tid->id));
  // snprintf returns the length it wanted, so a number that was cut is caught here and replaced by
  // empty text.
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    buf[0] = '\0';
    return kFailed;
  }
  return 0;
}

/* ---- thread keys ---- */

int sltskyc(void *sctx, sltsky *key, void (*destructor)(void *)) {
  if (key == nullptr || failed("sltskyc")) return kFailed;
  auto *k = new pthread_key_t;
  // The destructor, if one is given, runs at thread exit for a thread whose value is not null.
  if (pthread_key_create(k, destructor) != 0) {
    delete k;
    return kFailed;
  }
  key->impl = k;
  return 0;
}

int sltskys(void *sctx, sltsky *key, void *value) {
  if (key == nullptr || key->impl == nullptr || failed("sltskys")) return kFailed;
  return pthread_setspecific(*static_cast<pthread_key_t *>(key->impl), value) == 0 ? 0 : kFailed;
}

// A thread that never set the key gets a null value and a successful return.
int sltskyg(void *sctx, sltsky *key, void **value) {
  if (key == nullptr || key->impl == nullptr || value == nullptr || failed("sltskyg"))
    return kFailed;
  *value = pthread_getspecific(*static_cast<pthread_key_t *>(key->impl));
  return 0;
}

int sltskydestroy(void *sctx, sltsky *key) {
  if (key == nullptr || key->impl == nullptr || failed("sltskydestroy")) return kFailed;
  auto *k = static_cast<pthread_key_t *>(key->impl);
  // Deleting a key runs no destructors, so values still set in threads remain for the caller to
  // free.
  pthread_key_delete(*k);
  delete k;
  key->impl = nullptr;
  return 0;
}

/* ---- sleeping ---- */

u32 sltrusleep(u32 usec) { return sltrusleepon(usec, nullptr); }

u32 sltrusleepon(u32 usec, const char *name) {
  // A failed sleep returns at once and reports that no time passed.
  if (krg_fault_hit("sltrusleep", name, nullptr) != KRG_FAULT_NONE) return 0;
  // The result is the time measured, which may exceed the request; the steady clock keeps changes
  // of the wall clock out of it.
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::microseconds(usec));
  auto slept = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  // Clamped because the result has 32 bits: anything above about 4295 seconds reads as 0xFFFFFFFF
  // instead of wrapping to a small number.
  return slept > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(slept);
}

}  // extern "C"
