// The disk-access library stand-in: each of its failures reaches the caller through one of the
// eight error callbacks (before a context exists, through the print table), and its contexts
// and handles live in memory the caller's callbacks give.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dgm/kfkl.h"
#include "hooks.h"
#include "support/node_root.h"

namespace {

// What the library called back, one text per call: the kind and its arguments.
struct Recorder {
  // Kept in call order. The cases compare the whole vector, so a second, unexpected callback fails
  // a test just as a missing one does.
  std::vector<std::string> calls;
  int allocs = 0, releases = 0;
  bool refuse = false;  // the next allocation fails
};

Recorder &rec(void *arg) { return *static_cast<Recorder *>(arg); }
void add(void *arg, const std::string &s) { rec(arg).calls.push_back(s); }

// Formats the variable arguments into a fixed buffer; vsnprintf cuts a message that would not fit
// in 512 bytes.
int print(void *arg, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  add(arg, std::string("print ") + buf);
  return 0;
}
void internal(void *arg, const char *text) { add(arg, std::string("internal ") + text); }
int nothing(void *) { return 0; }
// Both print entries share one function, so a recorded "print" text does not tell which of the two
// was used.
const kfklprinttab kTable = {print, print, internal, nothing};

std::string n(u64 v) { return std::to_string(v); }
// The numbered callbacks write their own number, then their arguments in the order received,
// joined by "|". The expected texts in the cases depend on this exact form.
void e400(void *a, const char *t1, const char *t2) { add(a, std::string("400 ") + t1 + "|" + t2); }
void e401(void *a, const char *t, u64 v) { add(a, std::string("401 ") + t + "|" + n(v)); }
void e402(void *a, const char *t) { add(a, std::string("402 ") + t); }
void e403(void *a, const char *t1, const char *t2) { add(a, std::string("403 ") + t1 + "|" + t2); }
void e404(void *a, const char *t1, const char *t2, const char *t3) {
  add(a, std::string("404 ") + t1 + "|" + t2 + "|" + t3);
}
void e405(void *a, const char *t, u64 v) { add(a, std::string("405 ") + t + "|" + n(v)); }
void e406(void *a, u64 v, const char *t) { add(a, "406 " + n(v) + "|" + t); }
void e407(void *a, const char *t1, u64 v, const char *t2) {
  add(a, std::string("407 ") + t1 + "|" + n(v) + "|" + t2);
}

// A refusal clears its own flag, so exactly one allocation fails, and it is not counted, which
// keeps allocs and releases comparable.
void *alloc(void *arg, size_t size) {
  Recorder &r = rec(arg);
  if (r.refuse) {
    r.refuse = false;
    return nullptr;
  }
  r.allocs++;
  return calloc(1, size);
}
void release(void *arg, void *p) {
  rec(arg).releases++;
  free(p);
}

// Public: the cases below reach the fixture through a reference.
class Kfkl : public TempRootTest {
 public:
  void SetUp() override {
    TempRootTest::SetUp();
    // The fields are filled by position, and e407 comes before e406 here. Their parameter lists
    // differ, so exchanging the two would not compile.
    cb_ = {&rec_, e400, e401, e402, e403, e404, e405, e407, e406, {}, &kTable, &rec_};
    glob_ = kfklInit(&kTable, &rec_, &rec_, alloc, release);
    ASSERT_NE(glob_, nullptr);
    ctx_ = kfklInitCtx(glob_, nullptr, nullptr, &cb_, &rec_, alloc, release);
    ASSERT_NE(ctx_, nullptr);
    dir_ = root_;
    disk_ = dir_ + "/d.img";
    std::ofstream(disk_, std::ios::binary) << std::string(8192, 'x');
  }
  void TearDown() override {
    // The context was made from the library object, so it goes first. The balance is checked only
    // after both are gone, since both hold memory from alloc.
    kfklTermCtx(ctx_);
    kfklTerm(glob_);
    EXPECT_EQ(rec_.allocs, rec_.releases) << "everything the library took is given back";
    EXPECT_EQ(kfkl_open_objects(), 0u);
    TempRootTest::TearDown();
  }
  // The discovery record of one path.
  std::vector<u8> Record(const std::string &pattern) {
    // Runs a complete scan for one path: start, take one record, end. Ending it here lets a case
    // start a scan of its own afterwards.
    std::vector<u8> r(KFKL_RECORD_SIZE);
    EXPECT_EQ(kfklScanInit(ctx_, pattern.c_str(), nullptr, 0), 1);
    EXPECT_EQ(kfklScanNext(ctx_, r.data()), 1);
    kfklScanTerm(ctx_);
    return r;
  }
  kfklhdl *Open() {
    std::vector<u8> r = Record(disk_);
    return kfklOpen(ctx_, r.data());
  }
  // Opens a handle, expects the read to fail, and closes the handle all the same, so that the
  // balance in TearDown holds.
  void ExpectReadFails(u64 offset, u32 size) {
    kfklhdl *h = Open();
    std::vector<u8> b(size);
    EXPECT_EQ(kfklRead(h, b.data(), offset, size), -1);
    kfklClose(h);
  }

  Recorder rec_;
  kfklcallbacks cb_{};
  kfklglob *glob_ = nullptr;
  kfklctx *ctx_ = nullptr;
  std::string dir_, disk_;
};

// Each case provokes one failure on the shared fixture and names the single callback text it must
// produce. The expected texts use disk_ and root_, which SetUp has filled by the time the table is
// built.
TEST_F(Kfkl, EachFailureGoesToItsKind) {
  struct Case {
    const char *name;
    std::function<void(Kfkl &)> fail;
    std::string call;  // what the library called back
  } cases[] = {
      {"scan_refused",
       [](Kfkl &t) {
         krg_fault_add("kfklScanInit", 0, KRG_FAULT_FAIL, 0, "default");
         EXPECT_EQ(kfklScanInit(t.ctx_, "x*", nullptr, 0), 0);
       },
       "400 default|x*"},
      {"unit_0",
       [](Kfkl &t) {
         std::vector<u8> r = t.Record(t.disk_);
         // Starts from a good record and zeroes only its unit size, so nothing else can be the
         // reason for the refusal.
         memset(r.data() + KFKL_REC_SECTOR, 0, 4);
         EXPECT_EQ(kfklOpen(t.ctx_, r.data()), nullptr);
       },
       "401 " + disk_ + "|0"},
      {"context_refused",
       [](Kfkl &t) {
         // No new context comes into being, yet the report arrives through the callbacks handed to
         // the failing call.
         krg_fault_add("kfklInitCtx", 0, KRG_FAULT_FAIL, 0, nullptr);
         EXPECT_EQ(kfklInitCtx(t.glob_, nullptr, nullptr, &t.cb_, &t.rec_, alloc, release),
                   nullptr);
       },
       "402 kfklInitCtx: no library context"},
      {"no_memory_for_a_handle",
       [](Kfkl &t) {
         std::vector<u8> r = t.Record(t.disk_);
         // Set only after the record has been taken, so the refusal falls on the open and not on
         // the scan.
         t.rec_.refuse = true;
         EXPECT_EQ(kfklOpen(t.ctx_, r.data()), nullptr);
       },
       "402 kfklOpen: no memory for a disk handle"},
      {"read_fails",
       [](Kfkl &t) {
         // The fault carries ENOSPC, and the text of that error must come out in the 403 call.
         krg_fault_add("kfklRead", 0, KRG_FAULT_FAIL, ENOSPC, nullptr);
         t.ExpectReadFails(0, 512);
       },
       std::string("403 ") + disk_ + "|" + strerror(ENOSPC)},
      {"disk_ends_within_the_read",
       [](Kfkl &t) { t.ExpectReadFails(7680, 1024); },
       "404 short read|" + disk_ + "|8192"},
      {"not_whole_units",
       [](Kfkl &t) { t.ExpectReadFails(100, 512); },
       "405 " + disk_ + "|100"},
      {"found_path_vanished",
       [](Kfkl &t) {
         const std::string link = t.dir_ + "/gone.lnk";
         // A dangling link: the scan can find its name, but looking behind it gives ENOENT.
         ASSERT_EQ(symlink((t.dir_ + "/nowhere").c_str(), link.c_str()), 0);
         std::vector<u8> r(KFKL_RECORD_SIZE);
         EXPECT_EQ(kfklScanInit(t.ctx_, link.c_str(), nullptr, 0), 1);
         EXPECT_EQ(kfklScanNext(t.ctx_, r.data()), 0) << "the path is passed over";
         kfklScanTerm(t.ctx_);
       },
       "406 " + std::to_string(ENOENT) + "|" + root_ + "/gone.lnk"},
      {"open_fails",
       [](Kfkl &t) {
         std::vector<u8> r = t.Record(t.disk_);
         // The record is taken while the file exists, and the file is removed before the open, so
         // discovery succeeds and only the open fails.
         ASSERT_EQ(unlink(t.disk_.c_str()), 0);
         EXPECT_EQ(kfklOpen(t.ctx_, r.data()), nullptr);
       },
       "407 " + disk_ + "|" + std::to_string(ENOENT) + "|" + strerror(ENOENT)},
      {"open_refused",
       [](Kfkl &t) {
         std::vector<u8> r = t.Record(t.disk_);
         // The fault carries no error number of its own, and the caller is expected to see EIO.
         krg_fault_add("kfklOpen", 0, KRG_FAULT_FAIL, 0, t.disk_.c_str());
         EXPECT_EQ(kfklOpen(t.ctx_, r.data()), nullptr);
       },
       "407 " + disk_ + "|" + std::to_string(EIO) + "|" + strerror(EIO)},
      {"no_buffer",
       [](Kfkl &t) {
         kfklhdl *h = t.Open();
         // Reported through the internal entry of the print table, not through a numbered
         // callback.
         EXPECT_EQ(kfklRead(h, nullptr, 0, 512), -1);
         kfklClose(h);
       },
       "internal kfklRead: no buffer"},
      {"library_search_fails",
       [](Kfkl &t) {
         krg_fault_add("kfklLibScanInit", 0, KRG_FAULT_FAIL, 0, nullptr);
         EXPECT_EQ(kfklLibScanInit(t.glob_), 0);
       },
       "print kfklLibScanInit: the library search failed\n"},
      {"library_cannot_start",
       [](Kfkl &t) {
         krg_fault_add("kfklInit", 0, KRG_FAULT_FAIL, 0, nullptr);
         EXPECT_EQ(kfklInit(&kTable, &t.rec_, &t.rec_, alloc, release), nullptr);
       },
       "print kfklInit: the disk library cannot start\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Faults armed by the previous case must not reach this one.
    krg_fault_reset();
    // Written afresh each time because the open_fails case deletes the file.
    std::ofstream(disk_, std::ios::binary) << std::string(8192, 'x');
    rec_.calls.clear();
    c.fail(*this);
    EXPECT_EQ(rec_.calls, std::vector<std::string>{c.call});
  }
}

TEST_F(Kfkl, ObjectsLiveInTheCallersMemory) {
  EXPECT_EQ(rec_.allocs, 2) << "the library and its context";
  kfklhdl *h = Open();
  ASSERT_NE(h, nullptr);
  // One more than before: the handle itself. The scan inside Open must add nothing to the count.
  EXPECT_EQ(rec_.allocs, 3);
  u8 b[4096];
  // Reads the second half of the 8192-byte file, up to exactly its end, which is not a short read.
  EXPECT_EQ(kfklRead(h, b, 4096, sizeof b), 0);
  EXPECT_EQ(b[0], 'x');
  kfklClose(h);
  // Only the handle has been released so far; the context and the library follow in TearDown.
  EXPECT_EQ(rec_.releases, 1);
  EXPECT_TRUE(rec_.calls.empty());
}

}  // namespace
