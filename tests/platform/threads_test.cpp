/*
 * Exercises the slts threading calls: semaphores, reader-writer lock, mutex, thread ids, thread
 * keys and sleep. The fixture opens one context per test, and tests that share data with a spawned
 * thread pass the address of a small struct as its void argument. Those structs live on the test's
 * stack, so the threads are joined before the results are read and the struct goes away. Injected
 * failures are chosen by call number, which makes the order of calls inside a test part of what it
 * checks.
 */
#include <atomic>
#include <string>
#include <vector>

#include "support/node_root.h"

namespace {

class Threads : public TempRootTest {
 protected:
  void SetUp() override {
    // The base goes first: it resets the fault rules, so a rule left by an earlier test cannot
    // fail sltsini here.
    TempRootTest::SetUp();
    sctx_ = sltsini();
    ASSERT_NE(sctx_, nullptr);
  }
  void TearDown() override {
    // Reverse order of SetUp: the context ends while the node root still exists.
    sltster(sctx_);
    TempRootTest::TearDown();
  }
  sltsctx *sctx_ = nullptr;
};

// Ping-pong over two semaphores: each side may only run after the other posted.
struct PingPong {
  sltsctx *sctx;
  sltssm ping, pong;
  int rounds;
  // Has no lock of its own. The semaphores let one side run at a time, and that alternation is
  // what keeps push_back from racing.
  std::vector<int> trace;
};

void pong_side(void *arg) {
  auto *p = static_cast<PingPong *>(arg);
  for (int i = 0; i < p->rounds; ++i) {
    ASSERT_EQ(sltssmwait(p->sctx, &p->ping), 0);
    // Odd numbers belong to this side: round 0 adds 1, between the spawner's 0 and 2.
    p->trace.push_back(2 * i + 1);
    ASSERT_EQ(sltssmpost(p->sctx, &p->pong), 0);
  }
}

TEST_F(Threads, SemaphoresOrderTwoThreads) {
  PingPong p{sctx_, {}, {}, 50, {}};
  ASSERT_EQ(sltssminit(sctx_, &p.ping, 0), 0);
  ASSERT_EQ(sltssminit(sctx_, &p.pong, 0), 0);
  sltstid tid;
  ASSERT_EQ(sltstspawn(sctx_, pong_side, &p, &tid), 0);
  for (int i = 0; i < p.rounds; ++i) {
    // Pushed before the post, because the other side may append as soon as ping is posted.
    p.trace.push_back(2 * i);
    ASSERT_EQ(sltssmpost(sctx_, &p.ping), 0);
    ASSERT_EQ(sltssmwait(sctx_, &p.pong), 0);
  }
  ASSERT_EQ(sltstjoin(sctx_, &tid), 0);
  // 50 rounds give 100 entries, 0 to 99. Any step out of turn puts a value at the wrong index.
  for (int i = 0; i < 2 * p.rounds; ++i) ASSERT_EQ(p.trace[i], i);
  EXPECT_EQ(sltstjoin(sctx_, &tid), -1) << "a thread is joined once";
  EXPECT_EQ(sltssmdestroy(sctx_, &p.ping), 0);
  EXPECT_EQ(sltssmdestroy(sctx_, &p.pong), 0);
  EXPECT_EQ(sltssmdestroy(sctx_, &p.pong), -1);

  // A semaphore's initial count is that many waits that do not block.
  sltssm sem;
  ASSERT_EQ(sltssminit(sctx_, &sem, 2), 0);
  EXPECT_EQ(sltssmwait(sctx_, &sem), 0);
  EXPECT_EQ(sltssmwait(sctx_, &sem), 0);
  EXPECT_EQ(sltssmdestroy(sctx_, &sem), 0);
}

struct Shared {
  sltsctx *sctx;
  sltsrw rw;
  sltsmx mx;
  long counter = 0;
  std::atomic<int> readers{0};
  std::atomic<int> max_readers{0};
  std::atomic<bool> torn{false};
};

void writer(void *arg) {
  auto *s = static_cast<Shared *>(arg);
  for (int i = 0; i < 2000; ++i) {
    SltsPrWrite(s->sctx, &s->rw);
    // A reader counts itself only while it holds the read lock, so a nonzero count here means both
    // kinds of holder were inside together.
    if (s->readers.load() != 0) s->torn = true;
    // Deliberately a plain long: only the write lock protects it, so two writers inside at once
    // could lose an addition.
    s->counter += 2;
    SltsPrUnlock(s->sctx, &s->rw);
    sltsmxg(s->sctx, &s->mx);
    sltsmxr(s->sctx, &s->mx);
  }
}

void reader(void *arg) {
  auto *s = static_cast<Shared *>(arg);
  for (int i = 0; i < 2000; ++i) {
    SltsPrRead(s->sctx, &s->rw);
    int now = ++s->readers;
    int seen = s->max_readers.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
    // stored maximum is at least now.
    while (now > seen && !s->max_readers.compare_exchange_weak(seen, now)) {
    }
    if (s->counter % 2 != 0) s->torn = true;
    // Must come before the unlock. Otherwise a writer could get the lock, still see this reader
    // counted and report a false overlap.
    --s->readers;
    SltsPrUnlock(s->sctx, &s->rw);
  }
}

TEST_F(Threads, ReaderWriterLockExcludesWritersFromReaders) {
  Shared s;
  s.sctx = sctx_;
  ASSERT_EQ(SltsPrInit(sctx_, &s.rw), 0);
  ASSERT_EQ(sltsmxi(sctx_, &s.mx), 0);
  sltstid t[4];
  ASSERT_EQ(sltstspawn(sctx_, writer, &s, &t[0]), 0);
  ASSERT_EQ(sltstspawn(sctx_, writer, &s, &t[1]), 0);
  ASSERT_EQ(sltstspawn(sctx_, reader, &s, &t[2]), 0);
  ASSERT_EQ(sltstspawn(sctx_, reader, &s, &t[3]), 0);
  for (auto &id : t) ASSERT_EQ(sltstjoin(sctx_, &id), 0);
  // Two writers, 2000 rounds each, adding 2 per round: 8000 if no addition was lost.
  EXPECT_EQ(s.counter, 8000);
  EXPECT_FALSE(s.torn);
  EXPECT_EQ(SltsPrDestroy(sctx_, &s.rw), 0);
  EXPECT_EQ(sltsmxd(sctx_, &s.mx), 0);
  EXPECT_EQ(SltsPrRead(sctx_, &s.rw), -1) << "a destroyed lock is refused";
}

void nothing(void *) {}

TEST_F(Threads, EachCallFailsOnItsOwnRule) {
  // The number picks which call of that name fails: a is initialised by call 1, b is refused by
  // call 2.
  krg_fault_add("sltssminit", 2, KRG_FAULT_FAIL, 0, nullptr);
  krg_fault_add("sltstspawn", 1, KRG_FAULT_FAIL, 0, nullptr);
  krg_fault_add("sltssmwait", 1, KRG_FAULT_FAIL, 0, nullptr);
  sltssm a{}, b{};
  EXPECT_EQ(sltssminit(sctx_, &a, 0), 0);
  EXPECT_EQ(sltssminit(sctx_, &b, 0), -1);
  EXPECT_EQ(b.impl, nullptr);
  // A failed wait consumes nothing: the post stays for the next wait.
  ASSERT_EQ(sltssmpost(sctx_, &a), 0);
  EXPECT_EQ(sltssmwait(sctx_, &a), -1);
  EXPECT_EQ(sltssmwait(sctx_, &a), 0);
  sltstid tid{};
  EXPECT_EQ(sltstspawn(sctx_, nothing, nullptr, &tid), -1);
  ASSERT_EQ(sltstspawn(sctx_, nothing, nullptr, &tid), 0);
  EXPECT_EQ(sltstjoin(sctx_, &tid), 0);
  EXPECT_EQ(sltssmdestroy(sctx_, &a), 0);

  // SetUp already called sltsini after the reset, so the rule is set relative to the current count
  // to hit the next call.
  krg_fault_add("sltsini", krg_fault_count("sltsini") + 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(sltsini(), nullptr);
}

struct Ids {
  sltsctx *sctx;
  sltstid seen;
};

void record_id(void *arg) {
  auto *ids = static_cast<Ids *>(arg);
  sltstgi(ids->sctx, &ids->seen);
}

TEST_F(Threads, ThreadIdsAreDistinctAndPrintable) {
  sltstid mine, again, zero;
  ASSERT_EQ(sltstgi(sctx_, &mine), 0);
  ASSERT_EQ(sltstgi(sctx_, &again), 0);
  EXPECT_EQ(mine.id, again.id);
  ASSERT_EQ(sltstidinit(sctx_, &zero), 0);
  EXPECT_EQ(zero.id, 0u);

  Ids ids{sctx_, {}};
  sltstid child;
  ASSERT_EQ(sltstspawn(sctx_, record_id, &ids, &child), 0);
  ASSERT_EQ(sltstjoin(sctx_, &child), 0);
  EXPECT_EQ(ids.seen.id, child.id) << "the spawned thread sees the id its spawner got";
  EXPECT_NE(child.id, mine.id);

  char a[32], b[32];
  ASSERT_EQ(sltstprint(sctx_, &mine, a, sizeof a), 0);
  ASSERT_EQ(sltstprint(sctx_, &child, b, sizeof b), 0);
  EXPECT_STRNE(a, b);
  // Room for the terminator only: the call must fail and still leave an empty string.
  char tiny[1];
  EXPECT_EQ(sltstprint(sctx_, &mine, tiny, sizeof tiny), -1);
  EXPECT_EQ(tiny[0], '\0');
}

// Atomic because the key's destructor runs on the thread that is ending, not on the one that reads
// the count.
std::atomic<int> destroyed{0};
void count_destroy(void *) {
  ++destroyed;
}

struct KeyUse {
  sltsctx *sctx;
  sltsky *key;
  void *seen_before;
};

void use_key(void *arg) {
  auto *k = static_cast<KeyUse *>(arg);
  sltskyg(k->sctx, k->key, &k->seen_before);
  // Static, so the stored pointer is still valid after this function returns, when the key's
  // destructor receives it.
  static int value;
  sltskys(k->sctx, k->key, &value);
}

TEST_F(Threads, ThreadKeysArePerThreadAndRunTheirDestructor) {
  sltsky key;
  ASSERT_EQ(sltskyc(sctx_, &key, count_destroy), 0);
  int mine = 1;
  ASSERT_EQ(sltskys(sctx_, &key, &mine), 0);
  // seen_before starts non-null, so finding nullptr later proves the get ran and saw no value from
  // the spawner.
  KeyUse use{sctx_, &key, &mine};
  sltstid tid;
  ASSERT_EQ(sltstspawn(sctx_, use_key, &use, &tid), 0);
  ASSERT_EQ(sltstjoin(sctx_, &tid), 0);
  EXPECT_EQ(use.seen_before, nullptr);
  // Only the child has ended, so its value alone was destroyed; the spawner's is still set.
  EXPECT_EQ(destroyed.load(), 1);
  void *got = nullptr;
  ASSERT_EQ(sltskyg(sctx_, &key, &got), 0);
  EXPECT_EQ(got, &mine);
  EXPECT_EQ(sltskydestroy(sctx_, &key), 0);
}

TEST_F(Threads, SleepReportsTheTimeSlept) {
  EXPECT_GE(sltrusleep(2000), 2000u);
  // The sleep above was call 1, so this rule hits the next one.
  krg_fault_add("sltrusleep", 2, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(sltrusleep(2000), 0u) << "a failed sleep reports nothing slept";
}

}  // namespace
