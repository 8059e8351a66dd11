// Sliced transfers and the block cache, seen through the instance's log of reads and writes;
// short and long replies; one connection owned by one thread at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dg_fixture.h"

using dgtest::has;
using dgtest::raised;

namespace {

constexpr u32 kBlocks = 1302;  // the last row, blocks 1300 to 1303, holds two blocks

std::string block_bytes(u32 b, u32 n = 1) {
  std::string s;
  for (u32 i = 0; i < n; i++) s += std::string(4096, static_cast<char>('A' + (b + i) % 50));
  return s;
}

class Cache : public VmdTest {
 protected:
  void SetUp() override {
    VmdTest::SetUp();
    make_file(kBlocks, block_bytes(0, kBlocks));
    open_file(&h_);
    ctl("log");  // start from an empty log
  }
  void TearDown() override {
    kgfpTerm(&h_);
    VmdTest::TearDown();
  }
  // Reads n blocks at b; the log lines the instance saw.
  std::string read(u32 b, u64 bytes, int expect_ok = 1) {
    std::string buf(bytes, '\0');
    EXPECT_EQ(expect_ok, kgfpRead(&h_, b, bytes, buf.data())) << b;
    if (expect_ok) {
      EXPECT_EQ(block_bytes(b, static_cast<u32>((bytes + 4095) / 4096)).substr(0, bytes), buf) << b;
    }
    return ctl("log");
  }
  kgfphdl h_;
};

TEST_F(Cache, HundredReadsOnePrepare) {
  const u64 prepares = stat("prepare");
  for (u32 i = 0; i < 100; i++) read(i, 4096);
  EXPECT_EQ(1u, stat("prepare") - prepares);
  EXPECT_EQ(100u, stat("read"));
}

TEST_F(Cache, UncachedReadsAreSlicedAt16384) {
  EXPECT_EQ("read 0 16384\nread 4 16384\nread 8 7232\n", read(0, 40000));
}

TEST_F(Cache, RowsHitsReplacementsAndShootdowns) {
  ASSERT_EQ(1, kgfpCacheInit(&h_, 320, 4));
  struct Step {
    const char *what;
    bool write;
    u32 block;
    u64 bytes;
    const char *log;
  };
  const Step steps[] = {
      {"block 5 misses, reads row 1", false, 5, 4096, "read 4 16384\n"},
      {"block 6 hits", false, 6, 4096, ""},
      {"a write of 6 empties the row", true, 6, 4096, "write 6 4096\n"},
      {"block 5 misses again", false, 5, 4096, "read 4 16384\n"},
      {"block 1284 replaces slot 1's row", false, 1284, 4096, "read 1284 16384\n"},
      {"row 1 is gone", false, 5, 4096, "read 4 16384\n"},
      {"12288 at 6: row 1 from the cache, row 2 read", false, 6, 12288, "read 8 16384\n"},
      {"short last row: its first block", false, 1300, 4096, "read 1300 16384\nread 1302 8192\n"},
      {"short last row: a hit", false, 1301, 4096, ""},
  };
  for (const Step &s : steps) {
    if (s.write) {
      const std::string data = block_bytes(s.block);
      EXPECT_EQ(1, kgfpWrite(&h_, s.block, data.size(), data.data())) << s.what;
      EXPECT_EQ(s.log, ctl("log")) << s.what;
    } else {
      EXPECT_EQ(s.log, read(s.block, s.bytes)) << s.what;
    }
  }
  // The third block of the short row is not in the file: the refill fails the read.
  read(1302, 4096, 0);
  EXPECT_EQ(0, kgfpCacheInit(&h_, 320, 4));  // already on
  kgfpCacheTerm(&h_);
  EXPECT_EQ(0u, h_.flags & KGFP_FLAG_CACHE);
}

TEST_F(Cache, ShootdownPastTheRow) {
  const std::string data = block_bytes(7, 2);
  ASSERT_EQ(1, kgfpCacheInit(&h_, 320, 4));
  EXPECT_TRUE(has(raised(h_.conn.gctx, [&] { kgfpWrite(&h_, 7, data.size(), data.data()); }), "[kgfpCacheShootdown01]"));
  EXPECT_EQ("", ctl("log"));
  kgfpCacheTerm(&h_);
  EXPECT_EQ(1, kgfpWrite(&h_, 7, data.size(), data.data()));
  EXPECT_EQ("write 7 8192\n", ctl("log"));
}

TEST_F(Cache, InitRefusesEmptyGeometry) {
  EXPECT_EQ(0, kgfpCacheInit(&h_, 0, 4));
  EXPECT_EQ(0, kgfpCacheInit(&h_, 320, 0));
  EXPECT_EQ(nullptr, h_.cache);
  EXPECT_TRUE(has(raised(h_.conn.gctx, [&] { kgfpCacheInit(&h_, 320, 3); }), "[kgfpCacheInit02], [3], [4096], [16384]"));
  // Ending a cache that served no lookup reports 0% hits.
  dbgc *d = static_cast<dbgc *>(kgediag(h_.conn.gctx));
  kgfnSetTrace(h_.conn.gctx, d, 2);
  ASSERT_EQ(1, kgfpCacheInit(&h_, 320, 4));
  kgfpCacheTerm(&h_);
  char records[4096];
  dbgtTake(d, records, sizeof records);
  EXPECT_TRUE(has(records, "CC 320 rows x 4 blocks = 5MB\n")) << records;
  EXPECT_TRUE(has(records, "CC alloc=0 (0MB) refs=0 hits=0 (0%)\n")) << records;
}

TEST_F(Cache, ShortAndLongReplies) {
  // A short reply counts its whole blocks; the next slice starts after them.
  EXPECT_EQ("ok\n", ctl("short read 6000"));
  EXPECT_EQ("read 0 16384\nread 1 12288\n", read(0, 16384));
  // A reply longer than asked fails the transfer and writes nothing past the buffer.
  EXPECT_EQ("ok\n", ctl("long read 20000"));
  struct {
    char buf[4096];
    char canary[64];
  } b;
  memset(b.canary, 'C', sizeof b.canary);
  EXPECT_EQ(0, kgfpRead(&h_, 0, sizeof b.buf, b.buf));
  EXPECT_EQ(std::string(64, 'C'), std::string(b.canary, 64));
  // The same for a write.
  EXPECT_EQ("ok\n", ctl("long write 9000"));
  const std::string data = block_bytes(3);
  EXPECT_EQ(0, kgfpWrite(&h_, 3, data.size(), data.data()));
  ctl("log");
  EXPECT_EQ("read 3 4096\n", read(3, 4096));
}

TEST_F(Cache, ConcurrentStatementWhileAnotherThreadOwnsTheConnection) {
  EXPECT_EQ("ok\n", ctl("delay 600"));
  std::atomic<int> read_ok{-1};
  std::thread reader([&] {
    std::string buf(4096, '\0');
    read_ok = kgfpRead(&h_, 0, buf.size(), buf.data());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The reader owns the connection for its call: another thread's statement is refused.
  kgfnstmt s{};
  s.conn = &h_.conn;
  const bool done = kge_frame(h_.conn.gctx, [&] { kgfnStmtPrepare(&s, "select 1 from dual"); });
  const std::string err = done ? "" : kgetext(h_.conn.gctx, 0);
  reader.join();
  EXPECT_TRUE(has(err, "[kgfnConnCheckHeld01]")) << err;
  EXPECT_EQ(1, read_ok.load());
  EXPECT_EQ("ok\n", ctl("delay 0"));
}

}  // namespace
