// The block printer on the blocks the disk-image writer makes, on swapped data, and on blocks
// whose counts, lengths and discriminators point beyond them.
#include <stdio.h>
#include <string.h>

#include "dump_fixture.h"
#include "dumptool/kfbt.h"

namespace {

constexpr u32 kBs = 4096;
// 1 MiB holds 256 blocks of kBs, so block 255 is the last one of an AU.
constexpr u64 kAu = 1u << 20;

// Takes the place of the tool's output: kfbtInit gets Line and Err as callbacks and the Printout
// as their argument, and the tests compare the collected text.
struct Printout {
  std::vector<std::string> lines, errors;
  const u8 *block = nullptr;
  bool outside = false;  // a line's data lay outside the block
  u64 result = 0;

  static void Line(void *arg, u32, u32, const char *text, const u8 *data) {
    auto *p = static_cast<Printout *>(arg);
    p->lines.emplace_back(text);
    // Null is let through for lines that carry no data. Any other pointer must fall in [block,
    // block + kBs), and one stray stays recorded to the end of the traversal.
    if (data != nullptr && (data < p->block || data >= p->block + kBs)) p->outside = true;
  }
  static void Err(void *arg, const char *t1, const char *t2, const char *name, u64 n) {
    static_cast<Printout *>(arg)->errors.push_back(std::string(t1) + ": " + t2 + " " + name + " " +
                                                   std::to_string(n));
  }
  // Gives the first line that starts with the prefix, or -1. A prefix ending in ':' keeps a field
  // with a longer name from matching.
  int Find(const std::string &prefix) const {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  int Count(const std::string &part) const {
    int n = 0;
    for (const std::string &l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// p.block has to be set before the traversal, because Line compares against it. The context is
// ended while p, whose address it was given, is still alive.
Printout Print(const u8 *block, u32 endian = 1) {
  Printout p;
  p.block = block;
  kfbtctx c;
  kfbtInit(&c, Printout::Line, Printout::Err, &p);
  kfbtSetSwap(&c, endian);
  p.result = kfbtTraverseBlock(&c, kBs, block);
  kfbtTerm(&c);
  return p;
}

// Right-aligns the value to end at column 39: "kfbh.type" has 9 characters, so after the colon the
// value gets 38 - 9 = 29 columns. names brings its own leading space.
std::string NumberLine(const std::string &path, u64 value, u32 off, const std::string &names) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s:%*llu ; 0x%03x:%s\n", path.c_str(), int(38 - path.size()),
           static_cast<unsigned long long>(value), off, names.c_str());
  return buf;
}

class Printer : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    Make(Group("DATA"), {File(255, Data(300000, 1))});
    image_ = ReadAll(Img("DATA", 0));
    // The furthest block the tests read starts at 2 * kAu + 255 * kBs and ends exactly at 3 * kAu.
    ASSERT_GE(image_.size(), 3 * kAu);
  }
  const u8 *Block(u64 offset) const { return image_.data() + offset; }
  std::vector<u8> image_;
};

TEST_F(Printer, DiskHeader) {
  Printout p = Print(Block(0));
  EXPECT_EQ(p.result, 480u);
  EXPECT_EQ(p.errors, std::vector<std::string>{});
  char endian[128];
  snprintf(endian, sizeof endian, "kfbh.endian:%27d ; 0x000: 0x01\n", 1);
  ASSERT_FALSE(p.lines.empty());
  EXPECT_EQ(p.lines[0], endian);
  EXPECT_EQ(p.lines[2], NumberLine("kfbh.type", 1, 2, " KFBTYP_DISKHEAD"));
  EXPECT_EQ(p.lines[4], NumberLine("kfbh.block.blk", 0, 4, " T=0 NUMB=0x0"));
  // The top four bits of the word are TYPE and the rest NUMB, so 0x80000000 splits into 8 and 0.
  EXPECT_EQ(p.lines[5], NumberLine("kfbh.block.obj", 0x80000000u, 8, " TYPE=0x8 NUMB=0x0"));
  EXPECT_EQ(p.lines[p.Find("kfdhdb.grptyp:")],
            NumberLine("kfdhdb.grptyp", 1, 0x26, " KFDGTP_EXTERNAL"));
  EXPECT_EQ(p.lines[p.Find("kfdhdb.hdrsts:")],
            NumberLine("kfdhdb.hdrsts", 3, 0x27, " KFDHDR_MEMBER"));
  EXPECT_EQ(p.lines[p.Find("kfdhdb.ausize:")],
            NumberLine("kfdhdb.ausize", kAu, 0xbc, " 0x00100000"));
  // Text is right-aligned like numbers: the path has 14 characters, which leaves 24 columns, and
  // "DATA" fills the last 4.
  EXPECT_EQ(p.lines[p.Find("kfdhdb.grpname:")],
            "kfdhdb.grpname:" + std::string(20, ' ') + "DATA ; 0x048: length=4\n");
  const std::string stamp = p.lines[p.Find("kfdhdb.crestmp.hi:")];
  // 0x7e8 is the year 2024. The search starts at " ; ", so the packed number before it is not
  // compared.
  EXPECT_NE(stamp.find(" ; 0x0a8: YEAR=0x7e8 MONT=0x3 DAY=0x5 HOUR=0x7\n"), std::string::npos)
      << stamp;
  EXPECT_FALSE(p.outside);
}

// The header fields the tool reads lie where the dictionary prints them, past the golden
// lines too.
TEST_F(Printer, DiskHeaderFieldsAtTheirOffsets) {
  Printout p = Print(Block(0));
  const struct {
    const char *path;
    u32 offset;  // in the block
    u32 size;
  } fields[] = {{"kfdhdb.compat", DGM_HDR_COMPAT, 4},     {"kfdhdb.dsknum", DGM_HDR_DSKNUM, 2},
                {"kfdhdb.secsize", DGM_HDR_SECSIZE, 2},   {"kfdhdb.blksize", DGM_HDR_BLKSIZE, 2},
                {"kfdhdb.mfact", DGM_HDR_MFACT, 4},       {"kfdhdb.dsksize", DGM_HDR_DSKSIZE, 4},
                {"kfdhdb.f1b1locn", DGM_HDR_F1B1LOCN, 4}};
  for (const auto &f : fields) {
    SCOPED_TRACE(f.path);
    const int at = p.Find(std::string(f.path) + ":");
    ASSERT_GE(at, 0);
    const u8 *v = Block(0) + f.offset;
    const u32 value = f.size == 2 ? dgm_get16(v) : dgm_get32(v);
    char names[16];
    snprintf(names, sizeof names, " 0x%0*x", int(2 * f.size), value);
    // Printed offsets count from the end of the block header, so its size comes off the offset in
    // the block.
    EXPECT_EQ(p.lines[at], NumberLine(f.path, value, f.offset - DGM_KFBH_SIZE, names));
  }
  // The loop derives what it expects from the DGM_HDR constants and the image; this check pins one
  // field to literals, which catches a constant that moved along with the image.
  EXPECT_EQ(p.lines[p.Find("kfdhdb.f1b1locn:")],
            NumberLine("kfdhdb.f1b1locn", 2, 212, " 0x00000002"));
}

TEST_F(Printer, AllocationTable) {
  Printout p = Print(Block(2 * kBs));
  // A 40-byte table header and 448 entries of 8 bytes make 3624.
  EXPECT_EQ(p.result, 40u + 448 * 8);
  EXPECT_EQ(p.Count(".discriminator:"), 448);
  const int at = p.Find("kfdate[2].discriminator:");
  ASSERT_GE(at, 0);
  // The path has 23 characters, so 38 - 14 - 23 leaves one column and the value touches the colon.
  // Entry 2 starts at 40 + 2 * 8 = 0x38; its discriminator comes from the second word, at 0x3c.
  EXPECT_EQ(p.lines[at], "kfdate[2].discriminator:1 ; 0x03c: 0x00000001\n")
      << "14 columns narrower";
  EXPECT_EQ(p.lines[at + 1].rfind("kfdate[2].allo.lo:", 0), 0u) << "the allocated member";
  EXPECT_EQ(p.lines[at + 2], NumberLine("kfdate[2].allo.hi", 0x800001, 0x3c, " V=1 I=0 FNUM=0x1"));
  const int free_at = p.Find("kfdate[400].discriminator:");
  ASSERT_GE(free_at, 0);
  EXPECT_EQ(p.lines[free_at + 1].rfind("kfdate[400].free.next:", 0), 0u);
  EXPECT_TRUE(p.errors.empty());
}

TEST_F(Printer, FileDirectoryAndEmptyBlock) {
  Printout p = Print(Block(2 * kAu + 255 * kBs));
  // 1184 + 2880 = 4064, which is the block less its 32-byte header, so entry 359 is the last that
  // fits.
  EXPECT_EQ(p.result, 1184u + 360 * 8);
  EXPECT_GE(p.Find("kfffde[359].xptr.au:"), 0);
  EXPECT_EQ(p.Find("kfffde[360]"), -1);
  EXPECT_EQ(p.lines[p.Find("kfffdb.lobytes:")],
            NumberLine("kfffdb.lobytes", 300000, 16, " 0x000493e0"));
  EXPECT_EQ(p.lines[p.Find("kfffdb.node.incarn:")],
            NumberLine("kfffdb.node.incarn", 1, 0, " A=1 INCA=0x0"));
  EXPECT_TRUE(p.errors.empty());

  Printout none = Print(Block(5 * kBs));  // an empty block of AU 0
  // The result counts body bytes and leaves out the block header, so it is 0 although the header's
  // lines are printed.
  EXPECT_EQ(none.result, 0u);
  EXPECT_EQ(none.lines.size(), 11u) << "the header's fields only";
  EXPECT_TRUE(none.errors.empty());
}

TEST_F(Printer, SwappedData) {
  Printout p = Print(Block(0), 0);
  // The stored bytes 00 00 00 80 read in the other order give 0x80, which leaves TYPE at 0.
  // Likewise the AU size, stored as 00 00 10 00, becomes 0x1000.
  EXPECT_EQ(p.lines[5], NumberLine("kfbh.block.obj", 0x80, 8, " TYPE=0x0 NUMB=0x80"));
  EXPECT_EQ(p.lines[p.Find("kfdhdb.ausize:")],
            NumberLine("kfdhdb.ausize", 0x1000, 0xbc, " 0x00001000"));
}

// Blocks with their own counts and lengths: whatever they hold, nothing outside them is
// read and each bad value is reported.
TEST(PrinterBounds, ValuesFromTheBlock) {
  std::vector<u8> b(kBs);
  // Clears the whole block first, so the second case inherits none of the oversized lengths of the
  // first.
  auto header = [&](u8 type) {
    std::fill(b.begin(), b.end(), 0);
    b[0] = 1;
    b[1] = DGM_HARD_4K;
    b[2] = type;
    b[3] = 1;
  };
  // A change directory whose lengths all point far beyond the block.
  header(DGM_KFBTYP_CHNGDIR);
  dgm_put16(&b[32], 0xffff);  // size_kfracdb
  dgm_put16(&b[44], 0xffff);  // len_kfrlge
  dgm_put16(&b[46], 0xffff);  // bcdlen_kfrlge
  dgm_put16(&b[52], 2);       // opcode_kfrbcd
  dgm_put16(&b[54], 0xffff);  // oplen_kfrbcd
  b[56] = 200;                // redund_kfrbcd
  Printout p = Print(b.data());
  EXPECT_FALSE(p.outside);
  EXPECT_FALSE(p.errors.empty());
  // The body starts at byte 32 and the first record at 44: the 12 bytes between them are counted,
  // and nothing of the record whose length runs past the block.
  EXPECT_EQ(p.result, 12u);

  // A change record that fits: the chosen arm is printed, the others and the default not.
  header(DGM_KFBTYP_CHNGDIR);
  dgm_put16(&b[32], 40);  // one record group of 40 bytes
  dgm_put16(&b[44], 8 + 28 + 4 + 4 + 2);
  dgm_put16(&b[46], 28);
  dgm_put16(&b[52], 2);  // KFDAT_ALLOC
  dgm_put16(&b[54], 4);
  b[56] = 1;
  Printout ok = Print(b.data());
  EXPECT_FALSE(ok.outside);
  EXPECT_GE(ok.Count(".KFDAT_ALLOC"), 1);
  EXPECT_EQ(ok.Count(".KFDAT_NEW"), 0);
  // .opdata is the default arm, which must stay silent once the opcode has matched one.
  EXPECT_EQ(ok.Count(".opdata"), 0);
  EXPECT_GE(ok.Count(".au[0]"), 1);
}

}  // namespace
