// The type dictionary as a structure: its classes, references, lists and the records whose
// sizes the blocks fix, the block-kind table against it, and the lookups.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dumptool/kfbt.h"

namespace {

// Collects reports as text. Add is static so that it can be passed as a plain callback, and arg
// brings the object back; it must outlive the context it is registered with. All three strings
// must be non-null, as they are joined directly.
struct Errors {
  std::vector<std::string> seen;
  static void Add(void *arg, const char *t1, const char *t2, const char *name, u64 n) {
    static_cast<Errors *>(arg)->seen.push_back(std::string(t1) + ": " + t2 + " " + name + " " +
                                               std::to_string(n));
  }
};

// Classes that stand for another type through ref, so their size has to be looked up there.
bool Wrapper(u16 c) {
  return c == 11 || c == 12 || c == 15 || c == 16 || c == 17 || c == 18;
}
bool HasList(u16 c) {
  return c == KFBT_STRUCT || c == KFBT_UNION || c == KFBT_MASK || c == KFBT_ENUM;
}

// Follows ref until a type that is no wrapper. The limit of 32 steps ends the walk even if the
// references form a ring; the size is then that of wherever it stopped.
u64 SizeOf(u32 index) {
  const kfbtts *t = &kfbtTypes[index];
  for (int i = 0; i < 32 && Wrapper(t->tclass); i++) t = &kfbtTypes[t->ref];
  return t->size;
}

// The marked entry itself counts, so a list of one gives 1 and 0 is free to mean that no mark was
// found in 1024 entries.
size_t ListLength(const kfbtmem *list) {
  for (size_t i = 0; i < 1024; i++)
    if (list[i].flags & KFBT_MEM_LAST) return i + 1;
  return 0;
}

TEST(Dictionary, Structure) {
  std::map<u16, int> classes;
  for (const kfbtts &t : kfbtTypes) classes[t.tclass]++;
  // The counts add up to 280, which fits the last index 279 in the lookups below. A class missing
  // here, such as 15, must not occur at all, since the maps are compared whole.
  const std::map<u16, int> expected = {{0, 1},  {1, 1},   {2, 1},   {3, 1},   {4, 1},  {5, 1},
                                       {6, 1},  {7, 1},   {8, 140}, {9, 1},   {10, 8}, {11, 7},
                                       {12, 7}, {13, 27}, {14, 8},  {16, 72}, {17, 1}, {18, 1}};
  EXPECT_EQ(classes, expected);
  for (const kfbtts &t : kfbtTypes) {
    SCOPED_TRACE(t.name);
    if (Wrapper(t.tclass) || t.tclass == KFBT_ALIAS || t.tclass == KFBT_MASK ||
        t.tclass == KFBT_ENUM) {
      EXPECT_LT(t.ref, u32(KFBT_NTYPES));
      // Index 0 stands for no type, so a reference to it would be an unset one.
      EXPECT_NE(t.ref, 0u) << "a referenced type";
    }
    if (!HasList(t.tclass)) continue;
    // Asserted, not expected: ListLength reads through this pointer next.
    ASSERT_NE(t.list, nullptr);
    const size_t n = ListLength(t.list);
    ASSERT_NE(n, 0u) << "the list ends with bit 7";
    for (size_t i = 0; i < n; i++) {
      const kfbtmem &m = t.list[i];
      // Constants have no place in a record, and count holds a marker for their kind, not a number
      // of elements. The bounds check below would be meaningless for them.
      if (t.tclass == KFBT_MASK || t.tclass == KFBT_ENUM) {
        EXPECT_EQ(m.count, t.tclass == KFBT_MASK ? u32(KFBT_CONST_MASK) : u32(KFBT_CONST_ENUM))
            << m.name;
        continue;
      }
      ASSERT_LT(m.type, u32(KFBT_NTYPES)) << m.name;
      const kfbtts &mt = kfbtTypes[m.type];
      if (!Wrapper(mt.tclass)) {
        // The product is taken in 64 bits so that a large count cannot wrap and seem to fit. In
        // the 8 bytes of kfdate a 4-byte member at offset 4 just fits; at 5 it would fail.
        EXPECT_LE(m.offset + u64(m.count) * SizeOf(m.type), t.size)
            << m.name << " lies in its record";
      }
    }
  }
  // Indexes are pinned as well as sizes because references and the block-kind table name types by
  // index: an entry inserted in the middle would shift them all.
  const struct {
    const char *name;
    u32 index;
    u64 size;
    u16 tclass;
  } telling[] = {{"kfbh", 22, 32, KFBT_STRUCT},      {"kfdhdb", 148, 480, KFBT_STRUCT},
                 {"kfffdb", 196, 1184, KFBT_STRUCT}, {"kfdate", 154, 8, KFBT_UNION},
                 {"kfdat1", 150, 4, KFBT_MASK},      {"kfbtyp", 18, 1, KFBT_ENUM},
                 {"kfdhdr", 141, 1, KFBT_ENUM},      {"kfdgtp", 143, 1, KFBT_ENUM},
                 {"kfrbcd", 33, 28, KFBT_STRUCT},    {"kfts", 12, 8, KFBT_STRUCT}};
  for (const auto &c : telling) {
    const kfbtts *t = kfbttsGet(nullptr, c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t - kfbtTypes.data(), c.index) << c.name;
    EXPECT_EQ(t->size, c.size) << c.name;
    EXPECT_EQ(t->tclass, c.tclass) << c.name;
  }
  const kfbtts *date = kfbttsGet(nullptr, "kfdate");
  EXPECT_EQ(date->disc_offset, 4u);
  EXPECT_EQ(date->mask, 0x800000u);
  EXPECT_STREQ(date->list[0].name, "free_kfdate");
  EXPECT_STREQ(kfbtTypes[date->list[0].type].name, "kfdatf");
  EXPECT_STREQ(date->list[1].name, "allo_kfdate");
  EXPECT_STREQ(kfbtTypes[date->list[1].type].name, "kfdata");
  int arms = 0;
  const kfbtts *rbcd = kfbttsGet(nullptr, "kfrbcd");
  // All arms must name the same selector and length members, opcode_kfrbcd and oplen_kfrbcd.
  for (size_t i = 0; i < ListLength(rbcd->list); i++)
    if (kfbtTypes[rbcd->list[i].type].tclass == KFBT_ARM) {
      arms++;
      EXPECT_STREQ(kfbtTypes[rbcd->list[i].type].sel_name, "opcode_kfrbcd");
      EXPECT_STREQ(kfbtTypes[rbcd->list[i].type].len_name, "oplen_kfrbcd");
    }
  EXPECT_EQ(arms, 72);
}

TEST(Dictionary, BlockKindsAgreeWithIt) {
  for (u32 type = 0; type < 29; type++)
    for (u8 format = 1; format <= 2; format++) {
      const kfbtkind *k = kfbtKindOf(static_cast<u8>(type), format);
      // Not every pair of type and format is a block kind.
      if (k == nullptr) continue;
      SCOPED_TRACE(k->name);
      const struct {
        const char *name;
        u32 index;
        u64 size;
      } parts[] = {{k->fixed_name, k->fixed_index, k->fixed_size},
                   {k->entry_name, k->entry_index, k->entry_size}};
      for (const auto &p : parts) {
        // Index 0 marks a part this kind does not have.
        if (p.index == 0) continue;
        ASSERT_LT(p.index, u32(KFBT_NTYPES));
        EXPECT_STREQ(kfbtTypes[p.index].name, p.name);
        EXPECT_EQ(SizeOf(p.index), p.size);
      }
    }
  EXPECT_EQ(kfbtEntries(kfbtKindOf(3, 1), 4096), 448u);
  EXPECT_EQ(kfbtEntries(kfbtKindOf(4, 1), 4096), 360u);
}

TEST(Dictionary, Lookups) {
  kfbtctx c;
  Errors errors;
  kfbtInit(&c, nullptr, Errors::Add, &errors);
  EXPECT_EQ(kfbttsGet(&c, "kfnosuch"), nullptr);
  EXPECT_EQ(kfbtTypeAt(&c, 279), &kfbtTypes[279]);
  // Index 280 gives null without a report and 281 gives null with one, which the exact list below
  // confirms by holding only two entries.
  EXPECT_EQ(kfbtTypeAt(&c, 280), nullptr);
  EXPECT_EQ(kfbtTypeAt(&c, 281), nullptr);
  // The two blanks before 281 are there because the name passed is empty.
  EXPECT_EQ(errors.seen, (std::vector<std::string>{"kfbttsGet: Invalid TS name kfnosuch 0",
                                                   "kfbttsGet: Invalid idx  281"}));
  kfbtTerm(&c);
}

}  // namespace
