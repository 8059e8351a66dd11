// I/O threads of the caching mode: start, hand-over of writes, failed
// starts and teardown of whatever was created.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/node_root.h"
#include "support/store_fixture.h"

namespace {

// Threads of this process, as the kernel counts them.  The sanitizer
// runtimes start helper threads of their own at any time, so under them the
// count is not compared (0 everywhere).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
size_t live_threads() {
  return 0;
}
constexpr size_t kOwnThreads = 0;
#else
size_t live_threads() {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
    n += !e.path().empty();
  return n;
}
constexpr size_t kOwnThreads = 1;
#endif

// The count once every joined thread has left the task list: a join returns
// when the thread's stack is free, a moment before the kernel drops its task.
// A thread that never ends keeps the count up, so a leak still shows.
size_t settled_threads(size_t expected) {
  size_t n = live_threads();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = live_threads();
  }
  return n;
}

class IoThreads : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    unsetenv("KRG_VOTE_TEST");
    caller_.ctx.krgctx_mode = 1;       // caching mode
    caller_.ctx.krgctx_developer = 1;  // no write-through: the tests need no durability
    fresh_handle();
  }
  void fresh_handle() {
    h_ = std::make_unique<proprhandle>();
    h_->metactx = caller_.mem;
    h_->proprhandle_sctx = caller_.sctx;
    h_->proprhandle_krgctx = &caller_.ctx;
    h_->proprhandle_krgraw_compid = clsdgetcompid("KRGRAW");
    baseline_ = live_threads();
    blocks_ = lmm_live_blocks(caller_.mem);
  }
  void TearDown() override {
    proprioterm(h_.get());
    EXPECT_EQ(settled_threads(baseline_), baseline_);
    krg_trace_capture(0);
    TempRootTest::TearDown();
  }

  // Opens `n` file locations of 1 MiB each (slots 0 to n-1, state 3).
  void open_locations(u32 n) {
    for (u32 i = 0; i < n; ++i) {
      std::string p = root_ + "/loc" + std::to_string(i);
      std::ofstream(p, std::ios::binary).close();
      std::filesystem::resize_file(p, 1 << 20);
      std::strncpy(h_->proprhandle_filename[i], p.c_str(), PROPR_NAME_MAX);
    }
    h_->proprhandle_configured_device_count = n;
    ASSERT_EQ(utopen(h_.get(), PROPR_KIND_KRG), 0u);
    ASSERT_EQ(sltsmxi(h_->proprhandle_sctx, &h_->proprhandle_mutex), 0);
    h_->proprhandle_mutex_valid |= PROPR_MX_HANDLE;
  }
  std::vector<u8> location_page(u32 slot, u32 off) {
    std::vector<u8> out(PROPR_PAGE_SIZE);
    std::ifstream in(h_->proprhandle_filename[slot], std::ios::binary);
    in.seekg(std::streamoff(off) + PROPR_PREFIX_BYTES);
    in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size()));
    return out;
  }
  std::vector<u32> states() const {
    std::vector<u32> s;
    for (const proprio_threq &rq : h_->proprhandle_threq) s.push_back(rq.state);
    return s;
  }
  static std::string traces() {
    std::string all(1 << 20, '\0');
    all.resize(krg_trace_take(all.data(), all.size()));
    return all;
  }

  krgtest::CallerCtx caller_;
  std::unique_ptr<proprhandle> h_;
  size_t baseline_ = 0;
  size_t blocks_ = 0;
};

const std::vector<u32> kAllRunning(4, PROPR_IOTHR_RUNNING);
const std::vector<u32> kAllExited(4, PROPR_IOTHR_EXITED);

TEST_F(IoThreads, FourThreadsStartEvenForOneLocation) {
  open_locations(1);
  krg_trace_capture(1);
  ASSERT_EQ(proprioth(h_.get()), 0u);
  EXPECT_EQ(states(), kAllRunning);
  EXPECT_EQ(live_threads(), baseline_ + 4 * kOwnThreads);
  EXPECT_NE(h_->proprhandle_io_handshake, nullptr);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(h_->proprhandle_threq[k].result, -1);
    EXPECT_EQ(h_->proprhandle_threq[k].native, &h_->proprhandle_native[k + 1]);
  }
  EXPECT_EQ(proprioterm(h_.get()), 0u);
  EXPECT_EQ(states(), kAllExited);
  // A thread posts the handshake before it traces, so its line is certain
  // only once the thread has exited.
  const std::string t = traces();
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(t.find("proprio_thfunc:I am thread " + std::to_string(k)), std::string::npos) << k;
  EXPECT_EQ(h_->proprhandle_io_handshake, nullptr);
  EXPECT_EQ(settled_threads(baseline_), baseline_);
  EXPECT_EQ(lmm_live_blocks(caller_.mem), blocks_) << "the handshake storage is released";
}

// Wherever the start fails, the open fails and nothing is left running or
// allocated: every record ends exited.
TEST_F(IoThreads, FailedStartLeavesNoThreadBehind) {
  struct Case {
    const char *call;
    unsigned nth;
    u32 rc;
  } cases[] = {
      {"lmmcalloc", 1, PROPR_ERR_NO_MEMORY},  // the handshake's storage
      {"sltssminit", 1, PROPR_ERR_STORAGE},   // the handshake
      {"sltssminit", 4, PROPR_ERR_STORAGE},   // record 1's done semaphore
      {"sltssminit", 7, PROPR_ERR_STORAGE},   // record 2's request semaphore
      {"sltstidinit", 2, PROPR_ERR_STORAGE}, {"sltstspawn", 3, PROPR_ERR_STORAGE},  // thread 2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.call << "@" << c.nth);
    fresh_handle();
    krg_trace_capture(1);
    krg_fault_add(c.call, c.nth, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_EQ(proprioth(h_.get()), c.rc);
    EXPECT_EQ(settled_threads(baseline_), baseline_);
    EXPECT_EQ(h_->proprhandle_io_handshake, nullptr);
    EXPECT_EQ(lmm_live_blocks(caller_.mem), blocks_);
    for (u32 s : states()) EXPECT_TRUE(s == 0 || s == PROPR_IOTHR_EXITED) << s;
    if (std::strcmp(c.call, "sltstspawn") == 0) {
      EXPECT_EQ(states(), kAllExited);
      EXPECT_NE(traces().find("proprioth:4: Request processor thread spawn failed retval"),
                std::string::npos);
    }
    // Tearing the handle down afterwards destroys nothing twice.
    krg_fault_reset();
    EXPECT_EQ(proprioterm(h_.get()), 0u);
    EXPECT_EQ(krg_fault_count("sltssmdestroy"), 0u);
    EXPECT_EQ(krg_fault_count("sltssmpost"), 0u);
    EXPECT_EQ(states(), kAllExited);
  }
}

// A handle whose location layer never got its mutex or threads (the open
// failed early, or not the caching mode) is torn down without touching them.
TEST_F(IoThreads, TermTouchesOnlyWhatExists) {
  caller_.ctx.krgctx_mode = 0;
  EXPECT_EQ(proprioterm(h_.get()), 0u);
  EXPECT_EQ(krg_fault_count("sltsmxd"), 0u);
  EXPECT_EQ(krg_fault_count("sltssmdestroy"), 0u);
  EXPECT_EQ(krg_fault_count("sltssmpost"), 0u);
  EXPECT_EQ(states(), kAllExited);
  EXPECT_EQ(proprioterm(nullptr), 0u);
}

// The threads write the later locations; a failing one reports through its
// record and is taken out of service while the write succeeds on the rest.
TEST_F(IoThreads, ReplicatedWriteGoesThroughTheThreads) {
  open_locations(3);
  ASSERT_EQ(proprioth(h_.get()), 0u);
  std::vector<u8> page(PROPR_PAGE_SIZE, 0x3C);
  ASSERT_EQ(propriow(h_.get(), page.data(), PROPR_PAGE_SIZE, 8 * PROPR_PAGE_SIZE, PROPR_LOC_ALL),
            0u);
  for (u32 s = 0; s < 3; ++s) EXPECT_EQ(location_page(s, 8 * PROPR_PAGE_SIZE), page) << s;
  EXPECT_EQ(h_->proprhandle_threq[0].result, 0);
  EXPECT_EQ(h_->proprhandle_threq[1].result, 0);

  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, h_->proprhandle_filename[2]);
  std::vector<u8> next(PROPR_PAGE_SIZE, 0x5D);
  ASSERT_EQ(propriow(h_.get(), next.data(), PROPR_PAGE_SIZE, 8 * PROPR_PAGE_SIZE, PROPR_LOC_ALL),
            0u);
  EXPECT_NE(h_->proprhandle_threq[1].result, 0);
  EXPECT_EQ(h_->proprhandle_native_state[2], u32(PROPR_LOC_FAILED));
  EXPECT_EQ(location_page(1, 8 * PROPR_PAGE_SIZE), next);
  EXPECT_EQ(location_page(2, 8 * PROPR_PAGE_SIZE), page);
}

// One writer (as under the context's write lock) and several rotating
// readers at once; run under ThreadSanitizer this shows the hand-over clean.
TEST_F(IoThreads, ConcurrentReadsAndWrites) {
  open_locations(5);
  ASSERT_EQ(proprioth(h_.get()), 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> read_failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<u8> buf(PROPR_PAGE_SIZE);
      for (u32 i = 0; !stop.load(); ++i) {
        u32 off = ((i + r) % 16) * PROPR_PAGE_SIZE;
        if (proprior(h_.get(), buf.data(), PROPR_PAGE_SIZE, off, PROPR_FLAG_BYPASS,
                     PROPR_LOC_ALL) != 0) {
          ++read_failures;
        }
      }
    });
  }
  std::vector<u8> page(PROPR_PAGE_SIZE);
  for (u32 i = 0; i < 200; ++i) {
    std::fill(page.begin(), page.end(), u8(i));
    ASSERT_EQ(
        propriow(h_.get(), page.data(), PROPR_PAGE_SIZE, (i % 16) * PROPR_PAGE_SIZE, PROPR_LOC_ALL),
        0u);
  }
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(read_failures.load(), 0);
  for (u32 s = 0; s < 5; ++s) {
    EXPECT_EQ(location_page(s, 7 * PROPR_PAGE_SIZE), std::vector<u8>(PROPR_PAGE_SIZE, 199)) << s;
  }
}

}  // namespace
