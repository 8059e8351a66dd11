// krgtool's administration commands on a fresh three-location store, as an
// operator uses them: identity, status, blocks read, rendered, edited and
// written back, a damaged copy found, the upgrade state, the permission sweep
// and the page-count repair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "krgtool_fixture.h"
#include "store/page/page.h"

namespace krgtest {
namespace {

class KrgtoolAdmin : public KrgtoolStore {
 protected:
  KrgtoolAdmin() : KrgtoolStore("krgtool-admin") {}
  static void patch(const std::string &file, off_t off, const std::string &bytes) {
    const int fd = ::open(file.c_str(), O_RDWR);
    (void)!pwrite(fd, bytes.data(), bytes.size(), off);
    ::close(fd);
  }
  // The value after "NAME\t" in a NAME<TAB>VALUE listing.
  static std::string field(const std::string &out, const std::string &name) {
    const size_t at = out.find(name + "\t");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    return out.substr(from, out.find('\n', from) - from);
  }
};

TEST_F(KrgtoolAdmin, IdAndStatusOfAFreshStore) {
  const Output id = tool("id");
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_EQ(field(id.out, "locations"), "3");
  std::istringstream ids(field(id.out, "device_ids"));
  u32 d[5] = {};
  for (u32 &x : d) ids >> x;
  EXPECT_EQ(std::set<u32>(d, d + 3).size(), 3u);
  EXPECT_TRUE(d[0] && d[1] && d[2] && !d[3] && !d[4]);
  const Output st = tool("status");
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(field(st.out, "version"), "3");
  EXPECT_EQ(std::stoul(field(st.out, "used_kb")) + std::stoul(field(st.out, "free_kb")),
            std::stoul(field(st.out, "total_kb")));
  for (u32 i = 0; i < 3; ++i)
    EXPECT_NE(st.out.find("location\t" + std::to_string(i) + "\topen\t" + loc(i) + "\n"),
              std::string::npos);
}

TEST_F(KrgtoolAdmin, BlocksRenderedEditedAndWrittenBack) {
  const Output boot = tool("block 25");
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_EQ(boot.out.rfind("checksum enabled ?:  0x01 - Yes\n", 0), 0u);
  EXPECT_NE(boot.out.find("0x0004 - METADATA"), std::string::npos);
  EXPECT_EQ(boot.out.substr(boot.out.size() - 43), "No details available for block type 0x0004\n");
  const Output low = tool("block 24");
  EXPECT_EQ(low.status, 1);
  EXPECT_NE(low.err.find(": 8 (PROPR_ERR_BAD_ARG)"), std::string::npos);

  const Output a = tool("block --key SYSTEM.a");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("- TNODE\n"), std::string::npos);
  EXPECT_NE(a.out.find("2 subkeys exist in this block:\nb c \n"), std::string::npos);

  const std::string pg = root_.dir() + "/pg";
  const Output b = tool("block --key SYSTEM.a.b --out '" + pg + "'");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("VEXTEXT"), std::string::npos);
  EXPECT_NE(b.out.find("No subkeys exist in this block"), std::string::npos);
  const size_t at = b.out.find("KRG block number:");
  ASSERT_NE(at, std::string::npos);
  const std::string line = b.out.substr(at, b.out.find('\n', at) - at);
  const std::string blk = line.substr(line.rfind(' ') + 1);
  const u32 bn = u32(std::stoul(blk));

  // The last data page: free, never written by a key.
  const u32 f = be32_at(loc(0), 102400 + 130) / 4096 + 24 + be32_at(loc(0), 102400 + 134);
  const Output two = tool("block " + std::to_string(f) + " 25");
  EXPECT_EQ(two.status, 3);
  EXPECT_NE(two.err.find("krgtool: block " + std::to_string(f) +
                         ": prop_get_block returned 38 (PROPR_ERR_UNALLOCATED)"),
            std::string::npos)
      << two.err;
  EXPECT_EQ(two.out.find("checksum enabled"), 0u);
  EXPECT_NE(two.out.find("No details available for block type 0x0004"), std::string::npos);

  patch(pg, 54, "j");
  ASSERT_EQ(tool("setblock " + blk + " '" + pg + "'").status, 0);
  EXPECT_EQ(tool("get SYSTEM.a.b").out, "jello\n");
  EXPECT_EQ(tool("status").status, 0);
  const Output wrong = tool("setblock " + std::to_string(bn + 1) + " '" + pg + "'");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find(": 39 (PROPR_ERR_BAD_BLOCK)"), std::string::npos);
  EXPECT_EQ(tool("get SYSTEM.a.b").out, "jello\n");

  patch(loc(1), off_t(bn) * 4096 + 100, "\x55");
  for (const char *mode : {"", " --bypass"}) {
    const Output st = tool(std::string("status") + mode);
    EXPECT_EQ(st.status, 3) << mode;
    EXPECT_NE(st.out.find("corrupt\t1\t"), std::string::npos);
    EXPECT_NE(st.out.find("\t" + blk + "\tchecksum\n"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find(std::string("location\t1\t") + (*mode ? "open" : "failed")),
              std::string::npos)
        << st.out;
  }
}

// Value pages of two keys swapped on one location, and node pages on
// another, keep sound headers and checksums: each names another block, so
// it is never served and the scan reports it.
TEST_F(KrgtoolAdmin, SwappedValuePagesAreNeverServedAndAreReported) {
  const std::string as(9000, 'A'), bs(9000, 'B');
  ASSERT_EQ(tool("set SYSTEM.va " + as).status, 0);
  ASSERT_EQ(tool("set SYSTEM.vb " + bs).status, 0);
  const u32 rtnst = be32_at(loc(0), 102400 + PROPR_BB_RTNST);
  // Data page of a key's node and of its value page i, read from loc0.
  const auto value_page = [&](const char *key, u32 i) {
    const std::string f = root_.dir() + "/node";
    EXPECT_EQ(tool(std::string("block --key ") + key + " --out '" + f + "'").status, 0);
    return be32_at(f, PROPR_TN_DIRECT + 4 * i);
  };
  const u32 pa = value_page("SYSTEM.va", 0), pb = value_page("SYSTEM.vb", 2);
  const auto at = [&](u32 page) { return off_t(102400) + rtnst + off_t(page) * 4096; };
  std::string a(4096, '\0'), b(4096, '\0');
  int fd = ::open(loc(0).c_str(), O_RDWR);
  ASSERT_EQ(pread(fd, a.data(), 4096, at(pa)), 4096);
  ASSERT_EQ(pread(fd, b.data(), 4096, at(pb)), 4096);
  ::close(fd);
  patch(loc(0), at(pa), b);
  patch(loc(0), at(pb), a);
  for (int i = 0; i < 6; ++i) {
    const Output get = tool("get SYSTEM.va");
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, as + "\n") << "get " << i;
  }
  const Output st = tool("status --bypass");
  EXPECT_EQ(st.status, 3);
  for (u32 page : {pa, pb})
    EXPECT_NE(st.out.find("corrupt\t0\t" + std::to_string(page) + "\t" +
                          std::to_string(rtnst / 4096 + 25 + page) + "\theader\n"),
              std::string::npos)
        << st.out;
  EXPECT_EQ(st.out.find("checksum"), std::string::npos) << st.out;

  // Node pages swapped on another location: the keys keep their values.
  const std::string listing = tool("tree SYSTEM.a").out;
  const std::string nb = tool("block --key SYSTEM.a.b").out, nc = tool("block --key SYSTEM.a.c").out;
  const auto block_of = [](const std::string &text) {
    const size_t at = text.find("KRG block number:");
    const std::string line = text.substr(at, text.find('\n', at) - at);
    return off_t(std::stoul(line.substr(line.rfind(' ') + 1)));
  };
  const off_t ob = block_of(nb) * 4096, oc = block_of(nc) * 4096;
  fd = ::open(loc(1).c_str(), O_RDWR);
  ASSERT_EQ(pread(fd, a.data(), 4096, ob), 4096);
  ASSERT_EQ(pread(fd, b.data(), 4096, oc), 4096);
  ::close(fd);
  patch(loc(1), ob, b);
  patch(loc(1), oc, a);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tool("tree SYSTEM.a").out, listing) << "tree " << i;

  // A system page, here the log metadata page, has no data page number.
  const u32 lsst = be32_at(loc(0), 102400 + PROPR_BB_LSST);
  patch(loc(1), 102400 + lsst + 3000, "\x55");
  const Output sys = tool("status");
  EXPECT_EQ(sys.status, 3);
  EXPECT_NE(sys.out.find("corrupt\t1\t-\t" + std::to_string(lsst / 4096 + 25) + "\tchecksum\n"),
            std::string::npos)
      << sys.out;
}

// A backup file holds the store at the same page numbers: a page swapped in
// it names another block there too, is never served and is reported.
TEST_F(KrgtoolAdmin, SwappedPagesOfABackupFileAreNeverServed) {
  ASSERT_EQ(tool("set SYSTEM.va " + std::string(9000, 'A')).status, 0);
  ASSERT_EQ(tool("set SYSTEM.vb " + std::string(9000, 'B')).status, 0);
  const std::string f = root_.dir() + "/node", bk = root_.dir() + "/backup";
  ASSERT_EQ(tool("block --key SYSTEM.va --out '" + f + "'").status, 0);
  const u32 pa = be32_at(f, PROPR_TN_DIRECT);
  ASSERT_EQ(tool("block --key SYSTEM.vb --out '" + f + "'").status, 0);
  const u32 pb = be32_at(f, PROPR_TN_DIRECT);
  ASSERT_EQ(tool("backup '" + bk + "'").status, 0);
  const u32 rtnst = be32_at(bk, PROPR_BB_RTNST);
  std::string a(4096, '\0'), b(4096, '\0');
  const int fd = ::open(bk.c_str(), O_RDWR);
  ASSERT_EQ(pread(fd, a.data(), 4096, rtnst + off_t(pa) * 4096), 4096);
  ASSERT_EQ(pread(fd, b.data(), 4096, rtnst + off_t(pb) * 4096), 4096);
  ::close(fd);
  patch(bk, rtnst + off_t(pa) * 4096, b);
  patch(bk, rtnst + off_t(pb) * 4096, a);
  const Output get = tool("--backup '" + bk + "' get SYSTEM.va");
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out.find('B'), std::string::npos);
  const Output st = tool("--backup '" + bk + "' status --bypass");
  EXPECT_EQ(st.status, 3);
  EXPECT_NE(st.out.find("corrupt\t0\t" + std::to_string(pa) + "\t" +
                        std::to_string(rtnst / 4096 + 25 + pa) + "\theader\n"),
            std::string::npos)
      << st.out;
}

// The current bitmap with bits cleared on every location, its checksum left
// stale: the scan reports it, and no change takes a page the lost bits
// hid, so every key keeps its value.
TEST_F(KrgtoolAdmin, ABitmapDamagedEverywhereGivesAwayNoPageInUse) {
  for (int i = 1; i <= 20; ++i)
    ASSERT_EQ(tool("set SYSTEM.k" + std::to_string(i) + " v" + std::to_string(i)).status, 0);
  const u32 sel = be32_at(loc(0), 102400 + PROPR_BB_SUPER_SEL) >> 24;
  const u32 copy = be32_at(loc(0), 102400 + (1 + sel) * 4096 + PROPR_SB_FCL_SEL);
  const u32 bitmap = proprut_fcl_addr(0, copy);
  for (u32 i = 0; i < 3; ++i) patch(loc(i), 102400 + bitmap + PROPR_HDR_SIZE, std::string(32, '\0'));
  const Output st = tool("status --bypass");
  EXPECT_EQ(st.status, 3);
  for (u32 i = 0; i < 3; ++i)
    EXPECT_NE(st.out.find("corrupt\t" + std::to_string(i) + "\t-\t" +
                          std::to_string(bitmap / 4096 + 25) + "\tchecksum\n"),
              std::string::npos)
        << st.out;
  for (int i = 1; i <= 6; ++i) {
    const Output set = tool("set SYSTEM.n" + std::to_string(i) + " new");
    if (set.status != 0) {
      EXPECT_NE(set.err.find(": 26 (PROPR_ERR_STORAGE)"), std::string::npos);
    }
  }
  const Output tree = tool("tree");
  EXPECT_EQ(tree.status, 0) << tree.err;
  // The lines of the listing that begin with `start`.
  const auto lines = [&](const std::string &start) {
    int n = 0;
    std::istringstream in(tree.out);
    for (std::string l; std::getline(in, l);) n += l.rfind(start, 0) == 0;
    return n;
  };
  for (const std::string top : {"DATABASE", "SYSTEM", "QMS"}) {
    EXPECT_EQ(lines(top + "\t"), 1) << tree.out;
    EXPECT_EQ(lines(top + "\tnone\t\t"), 1) << tree.out;
  }
  for (int i = 1; i <= 20; ++i) {
    const std::string k = "SYSTEM.k" + std::to_string(i);
    EXPECT_EQ(lines(k + "\t"), 1) << tree.out;
    EXPECT_EQ(lines(k + "\ttext\tv" + std::to_string(i) + "\t"), 1) << tree.out;
  }
}

// FILE is read only when it is a regular file: a directory is refused, not
// an abort with the store open, and a FIFO is never opened, so nothing waits
// for a writer with the store held.
TEST_F(KrgtoolAdmin, SetblockReadsOnlyARegularFile) {
  const std::string fifo = root_.dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &file : {root_.dir(), fifo}) {
    const Output r = run("timeout 20 " + bindir() + "/krgtool --root '" + root_.dir() +
                         "' setblock 25 '" + file + "'");
    EXPECT_EQ(r.status, 2) << file << r.err;
    EXPECT_NE(r.err.find("krgtool: FILE wants a regular file of exactly 4096 bytes: " + file),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
  }
  EXPECT_EQ(tool("status").status, 0);
}

// Neither a FIFO nor a character device can serve as a location: refused at
// once, not waited on.
TEST_F(KrgtoolAdmin, CheckStorageRefusesAFifoAndACharacterDevice) {
  const std::string fifo = root_.dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &where : {fifo, std::string("/dev/null")}) {
    const Output r = run("timeout 20 " + bindir() + "/krgtool --root '" + root_.dir() +
                         "' check-storage '" + where + "'");
    EXPECT_EQ(r.status, 1) << where << r.err;
    EXPECT_NE(r.err.find("prop_check_storage failed: 8 (PROPR_ERR_BAD_ARG)"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(tool("check-storage '" + loc(0) + "'").status, 0);
}

TEST_F(KrgtoolAdmin, StateAndPermissionSweep) {
  EXPECT_EQ(tool("state").out, "0\n");
  ASSERT_EQ(tool("state 16").status, 0);
  const Output refused = tool("get SYSTEM.a.b");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(": 47 (PROPR_ERR_IMPORTING)"), std::string::npos);
  EXPECT_EQ(tool("--mode 4 get SYSTEM.a.b").out, "hello\n");
  ASSERT_EQ(tool("state 0").status, 0);
  EXPECT_EQ(tool("get SYSTEM.a.b").out, "hello\n");

  const Output read = tool("checkperm SYSTEM.a READ --user bob --group staff");
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "granted\n");
  const Output write = tool("checkperm SYSTEM.a WRITE --user bob --group staff");
  EXPECT_EQ(write.status, 3);
  EXPECT_EQ(write.out, "denied\n");
  EXPECT_EQ(tool("checkperm SYSTEM.a WRITE").out, "granted\n");
}

TEST_F(KrgtoolAdmin, NumpageRepairsAZeroPageCountOnce) {
  const std::string bb = root_.dir() + "/bb";
  ASSERT_EQ(tool("block 25 --out '" + bb + "'").status, 0);
  patch(bb, 134, std::string(4, '\0'));
  ASSERT_EQ(tool("setblock 25 '" + bb + "'").status, 0);
  for (u32 i = 0; i < 3; ++i) ASSERT_EQ(be32_at(loc(i), 102400 + 134), 0u);
  ASSERT_EQ(tool("numpage").status, 0);
  const u32 n = be32_at(loc(0), 102400 + 134);
  EXPECT_NE(n, 0u);
  for (u32 i = 1; i < 3; ++i) EXPECT_EQ(be32_at(loc(i), 102400 + 134), n);
  EXPECT_EQ(field(tool("status").out, "total_kb"), std::to_string(4 * n));
  ASSERT_EQ(tool("numpage").status, 0);
  EXPECT_EQ(be32_at(loc(0), 102400 + 134), n);
}

}  // namespace
}  // namespace krgtest
