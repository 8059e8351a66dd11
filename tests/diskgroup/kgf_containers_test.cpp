// The segmented array's growth limits and the list, set and map family.
#include <gtest/gtest.h>
#include <algorithm>
#include <string.h>

#include "dg_fixture.h"

using dgtest::Gctx;
using dgtest::raised;

namespace {

// The element dump exercise: a 1-, 2-, 4- and 8-byte element of a 64-byte freeable object; 1.
int kgfDumpEltTest(kgectx *gp, kghds *heap) {
  kgfObj *o = kgfAllocObj(gp, heap, 64, 0, "test object");
  if (o == nullptr) return 0;
  const u8 v1 = 17;
  const u16 v2 = 0x2020;
  const u32 v4 = 0x10014444;
  const u64 v8 = 0xDEADBEEF11223344ull;
  kgfDumpElt(o, &v1, 1);
  kgfDumpElt(o, &v2, 2);
  kgfDumpElt(o, &v4, 4);
  kgfDumpElt(o, &v8, 8);
  kgfFreeObj(o);
  return 1;
}

struct ArrayCase {
  // The count the array is constructed with, then the count passed to the one growth call.
  u32 initial, grow;
  // State expected after that call, also when it raises.
  u32 segments, count;
  const char *error;  // tag raised by the growth, "" for none
};

TEST(KgfArray, GrowthBySegmentsUpToTheLimit) {
  // A segment holds 100 elements: 100 fit in one segment and 101 need two. Growing an array of 200
  // to 50 leaves it at 200. The limit is 900 segments, 90000 elements; a request for 90001 raises
  // and changes neither segments nor count.
  const ArrayCase cases[] = {
      {0, 0, 0, 0, ""},          {0, 100, 1, 100, ""},     {0, 101, 2, 101, ""},
      {200, 50, 2, 200, ""},     {0, 90000, 900, 90000, ""}, {90000, 90001, 900, 90000, "[kgfArray_grow01], [900], [90000]"},
  };
  for (const ArrayCase &c : cases) {
    Gctx g;
    kgfArray *a = kgfArray_construct(g.gp, kgedefheap(g.gp), 8, c.initial);
    ASSERT_NE(nullptr, a);
    const std::string err = raised(g.gp, [&] { kgfArray_grow(a, c.grow); });
    // The second half covers rows with an empty tag: there the error text must be empty too, which
    // a search for an empty tag alone could not show.
    EXPECT_TRUE(dgtest::has(err, c.error) && (err.empty() == (*c.error == '\0'))) << c.grow << ": " << err;
    EXPECT_EQ(c.segments, a->nsegs) << c.grow;
    EXPECT_EQ(c.count, kgfArray_count(a)) << c.grow;
    kgfArray_destroy(a);
  }
}

TEST(KgfArray, GetStopsAtTheCountAndGetGrowZeroFills) {
  Gctx g;
  kgfArray *a = kgfArray_construct(g.gp, kgedefheap(g.gp), 16, 0);
  EXPECT_EQ(nullptr, kgfArray_get(a, 0));
  // Growing to reach index 0 allocates the first segment, so the null result above becomes an
  // element.
  u8 *e = static_cast<u8 *>(kgfArray_getGrow(a, 0));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, a->nsegs);
  EXPECT_EQ(16, std::count(e, e + 16, 0));
  kgfArray_grow(a, 50);
  EXPECT_NE(nullptr, kgfArray_get(a, 49));
  EXPECT_EQ(nullptr, kgfArray_get(a, 50));  // its segment exists, the element does not
  // Elements never move.
  u8 *e49 = static_cast<u8 *>(kgfArray_get(a, 49));
  // This adds many segments while the pointer to element 49 is held; callers may keep element
  // pointers across growth.
  kgfArray_grow(a, 5000);
  EXPECT_EQ(e49, kgfArray_get(a, 49));
  kgfArray_destroy(a);
  EXPECT_EQ(0u, kghlive(kgedefheap(g.gp)));
}

TEST(KgfObj, HeaderTagChecksAndElementDump) {
  Gctx g;
  kgfObj *o = kgfAllocObj(g.gp, kgedefheap(g.gp), 64, 0, "test object");
  ASSERT_NE(nullptr, o);
  // The tag keeps only the first eight characters of the name, so the comparison is by length.
  EXPECT_EQ(0, memcmp(o->tag, "test obj", 8));
  EXPECT_EQ(1, kgfObjCheck(g.gp, o));
  EXPECT_TRUE(dgtest::has(raised(g.gp, [&] { kgfAllocObj(g.gp, kgedefheap(g.gp), 32, 0, "x"); }), "[kgfAllocObj01], [32]"));
  // The damage is done to a copy of the header, leaving the original intact for kgfFreeObj below.
  kgfObj broken = *o;
  broken.size = 0;
  // With a null context a bad header is only reported by the result 0; with a context the same
  // header raises.
  EXPECT_EQ(0, kgfObjCheck(nullptr, &broken));
  EXPECT_TRUE(dgtest::has(raised(g.gp, [&] { kgfObjCheck(g.gp, &broken); }), "[kgfObjCheck05]"));
  // Start again from the good header, so that the heap pointer is the only wrong field.
  broken = *o;
  broken.heap = reinterpret_cast<kghds *>(~uintptr_t{0});
  EXPECT_TRUE(dgtest::has(raised(g.gp, [&] { kgfObjCheck(g.gp, &broken); }), "[kgfObjCheck04]"));
  const u16 v = 0x2020;
  g.printed.clear();
  kgfDumpElt(o, &v, 2);
  // 8224 is 0x2020 in decimal; finding the text at position 0 relies on the clear above.
  EXPECT_EQ(0u, g.printed.find("kgfDumpElt 8224\nkgfDumpElt 2 bytes at "));
  EXPECT_TRUE(dgtest::has(g.printed, ": 20 20\n"));
  kgfFreeObj(o);
  EXPECT_EQ(1, kgfDumpEltTest(g.gp, kgedefheap(g.gp)));
  EXPECT_TRUE(dgtest::has(g.printed, "kgfDumpElt 8 bytes at "));
  // The bytes of 0xDEADBEEF11223344 appear in memory order, lowest first on a little-endian
  // machine.
  EXPECT_TRUE(dgtest::has(g.printed, ": 44 33 22 11 ef be ad de\n"));
}

// Zero means equal, but the sign follows the bytes in memory, not the numeric value: on a
// little-endian machine 256 compares below 1.
int cmp_u32(const void *a, const void *b) { return memcmp(a, b, 4); }
int cmp_u16(const void *a, const void *b) { return memcmp(a, b, 2); }

// One table over the family: each step and what the structure then holds.
TEST(KgfFamily, ListSetAndMapOperations) {
  Gctx g;
  kghds *heap = kgedefheap(g.gp);
  kgfSet s;
  kgfSet_init(g.gp, heap, &s, 20, 4, cmp_u32);
  for (u32 i = 0; i < 20; i++) EXPECT_EQ(1, kgfList_addUnique(&s, &i));
  const u32 dup = 7, extra = 20;
  EXPECT_EQ(0, kgfList_addUnique(&s, &dup));  // equal one present: nothing stored
  EXPECT_EQ(20u, s.count);
  EXPECT_EQ(20u, s.capacity);
  // The 21st element does not fit in 20, and the capacity doubles to 40.
  EXPECT_EQ(1, kgfList_addUnique(&s, &extra));
  EXPECT_EQ(40u, s.capacity);
  EXPECT_EQ(1, kgfList_contains(&s, &dup));
  EXPECT_EQ(20u, *static_cast<u32 *>(kgfList_last(&s)));
  EXPECT_EQ(1, kgfList_pop(&s));
  // After the pop 20 elements remain, so truncating to 30 is refused, while 10 is accepted.
  EXPECT_EQ(0, kgfList_truncate(&s, 30));
  EXPECT_EQ(1, kgfList_truncate(&s, 10));
  EXPECT_EQ(1, kgfList_isDistinct(&s));

  kgfList l;
  kgfList_init(g.gp, heap, &l, 2, 4, cmp_u32);
  // Unlike addUnique, append stores the second 5; the third element also exceeds the initial
  // capacity of 2.
  for (u32 v : {5u, 5u, 1u}) kgfList_append(&l, &v);
  EXPECT_EQ(3u, kgfList_count(&l));
  EXPECT_EQ(0, kgfList_isDistinct(&l));
  kgfIter *it = kgfList_iter(&l);
  EXPECT_EQ(3u, kgfIter_count(it));
  u32 sum = 0;
  while (void *p = kgfIter_next(it)) sum += *static_cast<u32 *>(p);
  EXPECT_EQ(11u, sum);
  kgfIter_rewind(it);
  EXPECT_EQ(5u, *static_cast<u32 *>(kgfIter_next(it)));

  // Union and difference keep a's order.
  kgfSet a, b, u, d;
  kgfSet_init(g.gp, heap, &a, 4, 4, cmp_u32);
  kgfSet_init(g.gp, heap, &b, 4, 4, cmp_u32);
  for (u32 v : {1u, 2u, 3u}) kgfList_addUnique(&a, &v);
  for (u32 v : {3u, 4u}) kgfList_addUnique(&b, &v);
  // The results u and d get no kgfSet_init here. From {1, 2, 3} and {3, 4} the union has four
  // elements and the difference is {1, 2}.
  kgfSet_getUnion(&u, &a, &b);
  kgfSet_getDif(&d, &a, &b);
  EXPECT_EQ(4u, u.count);
  ASSERT_EQ(2u, d.count);
  EXPECT_EQ(1u, reinterpret_cast<u32 *>(d.elts)[0]);
  EXPECT_EQ(2u, reinterpret_cast<u32 *>(d.elts)[1]);
  kgfSet other;
  // This set's elements are 2 bytes against 4 in a, and both operations raise on the mismatch.
  kgfSet_init(g.gp, heap, &other, 4, 2, cmp_u16);
  EXPECT_TRUE(dgtest::has(raised(g.gp, [&] { kgfSet_getUnion(&u, &a, &other); }), "[kgfSet_getUnion01]"));
  EXPECT_TRUE(dgtest::has(raised(g.gp, [&] { kgfSet_getDif(&d, &a, &other); }), "[kgfSet_getDif01]"));

  // The map grows by 20 pairs and keeps copies.
  kgfMap m;
  kgfMap_init(g.gp, heap, &m, 1, 4, 2, cmp_u32);
  for (u32 k = 0; k < 25; k++) {
    u16 v = static_cast<u16>(k * 3);
    kgfMap_insert(&m, &k, &v);
  }
  // Starting at 1, the capacity goes to 21 and then 41 to hold 25 pairs.
  EXPECT_EQ(41u, m.capacity);
  const u32 k7 = 7, k99 = 99;
  EXPECT_EQ(21, *static_cast<u16 *>(kgfMap_lookup(&m, &k7)));
  EXPECT_EQ(nullptr, kgfMap_lookup(&m, &k99));
  kgfList keys;
  kgfList_init(g.gp, heap, &keys, 4, 4, cmp_u32);
  for (u32 k : {7u, 7u, 8u}) kgfList_append(&keys, &k);
  kgfSet range;
  kgfSet_init(g.gp, heap, &range, 4, 2, cmp_u16);
  kgfMap_getRange(&m, &keys, &range);
  // Keys 7, 7, 8 map to 21, 21, 24; the range is a set, so 21 is stored once.
  EXPECT_EQ(2u, range.count);
  // Key 99 was never inserted, and a key without a value raises instead of being skipped.
  kgfList_append(&keys, &k99);
  EXPECT_TRUE(dgtest::has(raised(g.gp, [&] { kgfMap_getRange(&m, &keys, &range); }), "[kgfMap_getRange:01]"));
  // The iterator counts the 25 stored pairs, not the capacity of 41.
  EXPECT_EQ(25u, kgfIter_count(kgfMap_iter(&m)));
}

}  // namespace
