// Subkey entry directories: one directory in memory, damaged and random
// pages, and a key's node with its slotted pages on a store (room rules,
// limits, release of emptied pages, logging, crash safety, a model run).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "store/node_fixture.h"

namespace krgtest {
namespace {

constexpr u32 kDir = PROPR_KCE_DIR;

// A slotted page image in memory, on the heap at its exact size so that the
// sanitizers see any access past it.
struct HeapPage {
  std::unique_ptr<u8[]> bytes{new u8[4096]()};
  u8 *data() { return bytes.get(); }
  std::vector<u8> copy() const { return {bytes.get(), bytes.get() + 4096}; }
};

// An empty directory: no slots, 4064 bytes free, and entries ending at 4096, the page end, from
// where they grow down.
HeapPage fresh_slotted() {
  HeapPage p;
  proprutputbe32(0, p.data() + kDir);
  proprutputbe32(4064, p.data() + kDir + 4);
  proprutputbe32(4096, p.data() + kDir + 8);
  return p;
}

struct Counters {
  u32 num_entry, free_space_size, end_free_space;
  bool operator==(const Counters &) const = default;
};
// The directory opens with three big-endian words in the order of the struct. Slotted pages keep
// it at kDir; a key's node keeps it at PROPR_TN_DIR, which callers must pass.
Counters counters(const u8 *page, u32 start = kDir) {
  return {be_at(page, start), be_at(page, start + 4), be_at(page, start + 8)};
}
// Slots follow the 12 bytes of counters, 8 bytes each: the entry's size first, then its offset
// from the page start. Both are 0 in a deleted slot.
u32 slot_size(const u8 *page, u32 i) {
  return be_at(page, kDir + 12 + 8 * i);
}
u32 slot_loc(const u8 *page, u32 i) {
  return be_at(page, kDir + 16 + 8 * i);
}

class DirPage : public ::testing::Test {
 protected:
  // The name is taken by value because it is padded with zeros to the full buffer size here.
  // name_len still counts the characters before the first zero.
  u32 ins(u8 *page, std::string name, u32 child, u32 flag = 0) {
    name.resize(PROPRCH_SUBKEY_SIZE);
    propr_keydesc c{};
    c.key_comp_name = name.data();
    c.name_len = static_cast<u32>(std::strlen(name.c_str()));
    c.child_addr = child;
    c.flag = flag;
    return proprutikcesp(&h_, page, kDir, &c);
  }
  // mkceb's view of a name: 101 with the slot, or 102.
  u32 look(const u8 *page, const char *name, u32 *index = nullptr, u32 *loc = nullptr,
           u32 *size = nullptr) {
    u32 n, f, e, i = 0, l = 0, s = 0;
    const u32 rc = proprutmkceb(&h_, page, kDir, name, &n, &f, &e, &i, &l, &s);
    if (index) *index = i;
    if (loc) *loc = l;
    if (size) *size = s;
    return rc;
  }
  // Deletion takes the counters and the slot exactly as the lookup found them, so nothing may
  // change the page between the two calls. A failed lookup is passed on as 102 or 26.
  u32 del(u8 *page, const char *name) {
    u32 n, f, e, i, l, s;
    const u32 rc = proprutmkceb(&h_, page, kDir, name, &n, &f, &e, &i, &l, &s);
    if (rc != 101) return rc;
    return proprutdkcesp(&h_, page, kDir, n, f, e, i, l, s);
  }
  // Gives 0 both for a missing name and for a refused page, so entries checked through it need a
  // non-zero child address.
  u32 child_of(const u8 *page, const char *name, u32 *flag = nullptr) {
    propr_keydesc out{};
    if (proprutfkcesp(&h_, page, kDir, name, &out) != 101) return 0;
    if (flag) *flag = out.flag;
    return out.child_addr;
  }

  proprhandle h_{};
};

TEST_F(DirPage, InsertionPacksEntriesDownFromThePageEnd) {
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "a", 11, 0x1A5), 0u);
  ASSERT_EQ(ins(p.data(), "bb", 22), 0u);
  // An entry is the name, one flag byte and a four-byte big-endian child address, so "a" takes 6
  // bytes and "bb" 7. Each also costs an 8-byte slot in the free count, while the end moves by the
  // entry bytes alone.
  EXPECT_EQ(counters(p.data()), (Counters{2, 4064 - 8 - 6 - 8 - 7, 4096 - 13}));
  EXPECT_EQ(slot_size(p.data(), 0), 6u);
  EXPECT_EQ(slot_loc(p.data(), 0), 4090u);
  EXPECT_EQ(slot_loc(p.data(), 1), 4083u);
  EXPECT_EQ(std::memcmp(p.data() + 4090, "a\xA5\0\0\0\x0B", 6), 0);
  u32 flag = 0;
  EXPECT_EQ(child_of(p.data(), "a", &flag), 11u);
  EXPECT_EQ(flag, 0xA5u);  // the flag's low byte, widened back
  EXPECT_EQ(child_of(p.data(), "bb"), 22u);
  // A prefix of a stored name, a longer name and a different letter case must all miss.
  EXPECT_EQ(look(p.data(), "b"), 102u);
  EXPECT_EQ(look(p.data(), "bbb"), 102u);
  EXPECT_EQ(look(p.data(), "A"), 102u);
}

TEST_F(DirPage, DeletionMovesLowerEntriesUpAndRepointsTheirSlots) {
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "a", 1), 0u);    // 4090..4095
  ASSERT_EQ(ins(p.data(), "bb", 2), 0u);   // 4083..4089
  ASSERT_EQ(ins(p.data(), "ccc", 3), 0u);  // 4075..4082
  const Counters c = counters(p.data());
  ASSERT_EQ(del(p.data(), "a"), 0u);
  // Only the 6 entry bytes come back. The slot stays in the count, so the free count does not
  // regain its 8 bytes.
  EXPECT_EQ(counters(p.data()), (Counters{3, c.free_space_size + 6, c.end_free_space + 6}));
  EXPECT_EQ(slot_size(p.data(), 0), 0u);
  EXPECT_EQ(slot_loc(p.data(), 0), 0u);
  // Both remaining entries move up by the 6 bytes that "a" held: 4083 becomes 4089 and 4075
  // becomes 4081. Slots keep their index, so only their offsets change.
  EXPECT_EQ(slot_loc(p.data(), 1), 4089u);
  EXPECT_EQ(slot_loc(p.data(), 2), 4081u);
  EXPECT_EQ(std::memcmp(p.data() + 4089, "bb", 2), 0);
  EXPECT_EQ(std::memcmp(p.data() + 4081, "ccc", 3), 0);
  // The move leaves 6 stale bytes at the old low end, and they must be cleared.
  for (u32 b = 4075; b < 4081; ++b) EXPECT_EQ(p.data()[b], 0) << "byte " << b;
  EXPECT_EQ(child_of(p.data(), "bb"), 2u);
  EXPECT_EQ(child_of(p.data(), "ccc"), 3u);
  EXPECT_EQ(look(p.data(), "a"), 102u);
  EXPECT_EQ(proprut_check_dir(p.data(), kDir), 0u);
}

TEST_F(DirPage, DeletingTheLowestEntryOnlyZeroesIt) {
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "a", 1), 0u);
  ASSERT_EQ(ins(p.data(), "bb", 2), 0u);
  ASSERT_EQ(ins(p.data(), "ccc", 3), 0u);
  const std::vector<u8> before = p.copy();
  ASSERT_EQ(del(p.data(), "ccc"), 0u);
  // "ccc" lies at 4075 to 4082 with nothing below it, so no byte from 4083 upward may change.
  EXPECT_TRUE(std::equal(before.begin() + 4083, before.end(), p.data() + 4083));
  for (u32 b = 4075; b < 4083; ++b) EXPECT_EQ(p.data()[b], 0) << "byte " << b;
  EXPECT_EQ(slot_loc(p.data(), 0), 4090u);
  EXPECT_EQ(slot_loc(p.data(), 1), 4083u);
}

TEST_F(DirPage, DeletedSlotIsReusedAndCostsOnlyTheEntry) {
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "a", 1), 0u);
  ASSERT_EQ(ins(p.data(), "bb", 2), 0u);
  ASSERT_EQ(ins(p.data(), "ccc", 3), 0u);
  ASSERT_EQ(del(p.data(), "bb"), 0u);
  ASSERT_EQ(del(p.data(), "a"), 0u);
  const Counters c = counters(p.data());
  ASSERT_EQ(ins(p.data(), "dddd", 4), 0u);
  // "dddd" takes 4 + 5 = 9 bytes. No 8-byte slot is charged, because it goes into one that a
  // deletion left behind.
  EXPECT_EQ(counters(p.data()), (Counters{3, c.free_space_size - 9, c.end_free_space - 9}));
  u32 index = 9;
  EXPECT_EQ(look(p.data(), "dddd", &index), 101u);
  EXPECT_EQ(index, 0u);  // the first deleted slot
  ASSERT_EQ(ins(p.data(), "e", 5), 0u);
  EXPECT_EQ(look(p.data(), "e", &index), 101u);
  EXPECT_EQ(index, 1u);
  // Slots 0 and 1 are taken again by now, so this insertion has to append a fourth slot.
  ASSERT_EQ(ins(p.data(), "f", 6), 0u);
  EXPECT_EQ(counters(p.data()).num_entry, 4u);
  EXPECT_EQ(child_of(p.data(), "ccc"), 3u);
}

// An entry with an empty name is 5 bytes, just its fixed part. The slot lookup finds it, but the
// search that returns the child address does not, although 8 was stored.
TEST_F(DirPage, EmptyNameIsMatchedOnlyByTheSlotSearch) {
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "", 8), 0u);
  u32 size = 0;
  EXPECT_EQ(look(p.data(), "", nullptr, nullptr, &size), 101u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(child_of(p.data(), ""), 0u);
}

TEST_F(DirPage, InsertionRefusesAnEntryThatDoesNotFit) {
  HeapPage p = fresh_slotted();
  u32 n = 0;
  while (ins(p.data(), long_name(n), n) == 0) ++n;
  // A 255-byte name needs 255 + 5 bytes and an 8-byte slot, 268 in total. After 15 of them 44
  // bytes are free, too few for another.
  EXPECT_EQ(n, 15u);  // 15 * 268 = 4020 of 4052 bytes
  EXPECT_EQ(proprut_check_dir(p.data(), kDir), 0u);
}

// One damage to a sound directory holding "a", "bb", "ccc".
struct Damage {
  const char *what;
  u32 offset;  // from the page start
  u32 value;
};
void PrintTo(const Damage &c, std::ostream *os) {
  *os << c.what;
}

class DirDamage : public DirPage, public ::testing::WithParamInterface<Damage> {};

// The copy is taken after the damage, so the last check proves that the refused insertion and
// deletion wrote nothing, not even a partial repair.
TEST_P(DirDamage, EveryOperationRefusesAndLeavesThePage) {
  const Damage d = GetParam();
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "a", 1), 0u);
  ASSERT_EQ(ins(p.data(), "bb", 2), 0u);
  ASSERT_EQ(ins(p.data(), "ccc", 3), 0u);
  proprutputbe32(d.value, p.data() + d.offset);
  const std::vector<u8> before = p.copy();
  EXPECT_EQ(proprut_check_dir(p.data(), kDir), 26u);
  EXPECT_EQ(look(p.data(), "bb"), 26u);
  propr_keydesc out{};
  EXPECT_EQ(proprutfkcesp(&h_, p.data(), kDir, "bb", &out), 26u);
  EXPECT_EQ(ins(p.data(), "d", 4), 26u);
  // The counters and slot passed here are read from the damaged page itself. They agree with it,
  // so the refusal has to come from checking the directory and not from a mismatch.
  EXPECT_EQ(
      proprutdkcesp(&h_, p.data(), kDir, be_at(p.data(), kDir), be_at(p.data(), kDir + 4),
                    be_at(p.data(), kDir + 8), 1, slot_loc(p.data(), 1), slot_size(p.data(), 1)),
      26u);
  EXPECT_EQ(p.copy(), before);
}

// Some values aim at 32-bit wrap-around: 0x20000000 slots of 8 bytes multiply to 0, and offset
// 4075 plus size 0xFFFFFFF0 adds up to 4059, which looks like a place inside the page. Others miss
// by little: offset 4093 plus 6 bytes ends at 4099, and "bb" moved to 4088 runs into "a" at 4090.
INSTANTIATE_TEST_SUITE_P(Cases, DirDamage,
                         ::testing::Values(Damage{"SlotCountBeyondThePage", kDir, 0x20000000},
                                           Damage{"SlotCountOverTheEntries", kDir, 505},
                                           Damage{"EndBeyondThePage", kDir + 8, 4097},
                                           Damage{"EndBelowTheSlots", kDir + 8, kDir + 12},
                                           Damage{"FreeCountTooLarge", kDir + 4, 4064},
                                           Damage{"EntryBelowEnd", kDir + 16 + 16, 4000},
                                           Damage{"EntryPastThePage", kDir + 16, 4093},
                                           Damage{"EntryOverlapsAnother", kDir + 16 + 8, 4088},
                                           Damage{"EntrySizeBelowItsFixedPart", kDir + 12, 3},
                                           Damage{"EntrySizeAboveTheLongestName", kDir + 12 + 16,
                                                  0xFFFFFFF0}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(DirPage, DeletionRefusesCountersOrSlotOtherThanThePages) {
  HeapPage p = fresh_slotted();
  ASSERT_EQ(ins(p.data(), "a", 1), 0u);
  ASSERT_EQ(ins(p.data(), "bb", 2), 0u);
  const Counters c = counters(p.data());
  const std::vector<u8> before = p.copy();
  // The true values for "bb" are index 1, offset 4083 and size 7. Each row changes one argument,
  // so no other mismatch can hide a missing check.
  struct {
    u32 n, free, end, index, loc, size;
  } bad[] = {{c.num_entry, c.free_space_size, c.end_free_space, 2, 4083, 7},
             {c.num_entry, c.free_space_size, c.end_free_space, 1, 100, 7},
             {c.num_entry, c.free_space_size, c.end_free_space, 1, 4083, 4000},
             {c.num_entry, c.free_space_size, 3000, 1, 4083, 7},
             {9, c.free_space_size, c.end_free_space, 1, 4083, 7}};
  for (const auto &b : bad)
    EXPECT_EQ(proprutdkcesp(&h_, p.data(), kDir, b.n, b.free, b.end, b.index, b.loc, b.size), 26u);
  EXPECT_EQ(p.copy(), before);
}

// A random page in one of four shapes: noise, a sound directory, one with a
// few bytes of its head or slots changed, or plausible counters over random
// slots.
void random_page(std::mt19937 &rng, u8 *page, u32 start) {
  std::uniform_int_distribution<u32> byte(0, 255);
  const u32 shape = rng() % 4;
  if (shape == 0) {
    for (u32 i = 0; i < 4096; ++i) page[i] = static_cast<u8>(byte(rng));
    return;
  }
  std::memset(page, 0, 4096);
  proprutputbe32(0, page + start);
  // The free count starts as everything from the directory to the page end, which lets one routine
  // serve both directory positions.
  proprutputbe32(4096 - start, page + start + 4);
  proprutputbe32(4096, page + start + 8);
  proprhandle h{};
  const u32 n = rng() % 40;
  for (u32 i = 0; i < n; ++i) {
    std::string name(1 + rng() % 60, static_cast<char>('a' + i % 26));
    name.resize(PROPRCH_SUBKEY_SIZE);
    propr_keydesc c{};
    c.key_comp_name = name.data();
    c.name_len = static_cast<u32>(std::strlen(name.c_str()));
    c.child_addr = rng();
    // The result is ignored on purpose: what matters is the page left behind, whether or not the
    // last names still fitted.
    proprutikcesp(&h, page, start, &c);
  }
  if (shape == 1) return;
  if (shape == 2) {
    // The span covers the counters, the slots that n insertions can use and two more, so a change
    // may also hit a slot not in use.
    const u32 span = 12 + 8 * (n + 2);
    for (u32 k = 1 + rng() % 3; k > 0; --k) page[start + rng() % span] = static_cast<u8>(byte(rng));
  } else {
    // The count stays below 64, so it is often believable, while about one in eight bytes of the
    // first 64 slots is replaced with noise.
    proprutputbe32(rng() % 64, page + start);
    for (u32 i = 0; i < 64 * 8; ++i)
      if (rng() % 8 == 0) page[start + 12 + i] = static_cast<u8>(byte(rng));
  }
}

TEST(DirFuzz, RandomPagesNeverTakeAnOperationOutsideThePage) {
  // The fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(0x5eed);
  proprhandle h{};
  u32 sound = 0;
  for (u32 round = 0; round < 3000; ++round) {
    const u32 start = round % 2 ? PROPR_TN_DIR : kDir;
    HeapPage p;
    random_page(rng, p.data(), start);
    const bool ok = proprut_check_dir(p.data(), start) == 0;
    sound += ok;
    const std::vector<u8> before = p.copy();
    std::string name(1 + rng() % 60, static_cast<char>('a' + rng() % 26));
    u32 n, f, e, i, l, s;
    const u32 found = proprutmkceb(&h, p.data(), start, name.c_str(), &n, &f, &e, &i, &l, &s);
    propr_keydesc out{};
    const u32 found2 = proprutfkcesp(&h, p.data(), start, name.c_str(), &out);
    // proprut_check_dir is the yardstick: both searches must answer 26 exactly when it rejects the
    // page, and give a normal answer otherwise.
    ASSERT_EQ(found == 26, !ok);
    ASSERT_EQ(found2 == 26, !ok);
    if (found == 101) {
      ASSERT_EQ(proprutdkcesp(&h, p.data(), start, n, f, e, i, l, s), 0u);
    }
    std::string ins = name;
    ins.resize(PROPRCH_SUBKEY_SIZE);
    propr_keydesc c{};
    c.key_comp_name = ins.data();
    c.name_len = static_cast<u32>(name.size());
    // On a sound page this may succeed or find no room, so the code itself is not checked there.
    // What counts is that the directory is still sound after the deletion and the insertion.
    const u32 rc = proprutikcesp(&h, p.data(), start, &c);
    if (!ok) {
      ASSERT_EQ(rc, 26u);
      ASSERT_EQ(p.copy(), before) << "a damaged page was changed";
    } else {
      // What the operations leave behind is sound again.
      ASSERT_EQ(proprut_check_dir(p.data(), start), 0u) << "round " << round;
    }
    // Reading a node must return 0 for any page content, even pure noise, without leaving the
    // page's 4096 bytes.
    tnode node{};
    ASSERT_EQ(proprutrtnode_int(&h, &node, p.data()), 0u);
  }
  // One shape in four is built sound, which is about 750 of 3000 rounds. Far fewer would mean the
  // rounds mostly tested refusals.
  EXPECT_GT(sound, 600u) << "too few sound pages to exercise the changes";
}

// ---- A key on a store -----------------------------------------------------

class EntryDir : public NodeStore {
 protected:
  // The key under test has its node at page 0. The node holds the first directory and the list of
  // slotted page addresses, which are read afresh on every call.
  u32 node_free() { return counters(read(0).data(), PROPR_TN_DIR).free_space_size; }
  u32 slotted_free(u32 j) { return counters(read(kce_list()[j]).data()).free_space_size; }
  // Node directory filled to a count of 30 with 13 names of 255 bytes.
  void fill_node_to_30() {
    // Thirteen entries of 268 bytes take 3484. The count of 30 that remains is the starting point
    // the threshold tests rely on, and no slotted page exists yet.
    for (u32 n = 0; n < 13; ++n) ASSERT_EQ(insert(long_name(n)), 0u);
    ASSERT_EQ(node_free(), 30u);
    ASSERT_EQ(kce_list()[0], 0u);
  }
  // Then the node closed, and slotted page 0 holding 15 long names and one
  // entry that leaves it the count `target` (30 or 19).
  void fill_slotted_to(u32 target) {
    fill_node_to_30();
    // This entry and its slot take 18, leaving the node 12. The short names that follow can then
    // no longer land there and must go to slotted page 0.
    ASSERT_EQ(insert("n5__5"), 0u);  // 10 bytes: 30 - 20 >= 10
    ASSERT_EQ(where("n5__5"), 0u);
    for (u32 n = 100; n < 115; ++n) ASSERT_EQ(insert(long_name(n)), 0u);
    ASSERT_EQ(slotted_free(0), 44u);
    // One letter costs 8 + 6 = 14 and takes 44 down to 30; twelve letters cost 8 + 17 = 25 and
    // take it down to 19.
    ASSERT_EQ(insert(std::string(target == 30 ? 1 : 12, 'q')), 0u);
    ASSERT_EQ(slotted_free(0), target);
  }
  std::vector<Page> pages_of_key() {
    std::vector<Page> out{read(0)};
    // Zero marks an unused place in the list. Addresses past the end of the store are skipped as
    // well, since the damage tests plant one and reading it would fail.
    for (u32 a : kce_list())
      if (a != 0 && a < h->numpage) out.push_back(read(a));
    return out;
  }
  // A copy of the free-page bitmaps held in memory. Comparing two copies shows whether an
  // operation took or released a page.
  std::vector<u8> bitmaps() {
    std::vector<u8> out;
    for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
      const u8 *b = h->proprhandle_fcl[k]->propr_fcl_page;
      out.insert(out.end(), b, b + PROPR_FCL_BYTES);
    }
    return out;
  }
};

struct FitCase {
  const char *what;
  u32 slotted_count;  // 0: only the node is filled (to 30)
  u32 name_len;
  u32 where;  // 0 node, j + 1 slotted page j
};
void PrintTo(const FitCase &c, std::ostream *os) {
  *os << c.what;
}

class EntryFit : public EntryDir, public ::testing::WithParamInterface<FitCase> {};

// The name's page shows which rule applied: a refusal by the node or by slotted page 0 appears as
// the next page in line, newly added for the purpose.
TEST_P(EntryFit, RoomThresholds) {
  const FitCase c = GetParam();
  if (c.slotted_count == 0)
    fill_node_to_30();
  else
    fill_slotted_to(c.slotted_count);
  const std::string name(c.name_len, 'z');
  ASSERT_EQ(insert(name, 555), 0u);
  EXPECT_EQ(where(name), c.where);
  u32 child = 0;
  EXPECT_EQ(find(name, &child), 101u);
  EXPECT_EQ(child, 555u);
}

// Both kinds of page hold back 20 bytes, but a slotted page needs one more: at a count of 30 the
// node takes size 10 and a slotted page stops at 9. At 19 the unsigned difference 19 - 20 would
// wrap to a huge number, so a count below 20 must be refused too.
INSTANTIATE_TEST_SUITE_P(Cases, EntryFit,
                         ::testing::Values(FitCase{"NodeTakesSize10AtCount30", 0, 5, 0},
                                           FitCase{"NodeRefusesSize11AtCount30", 0, 6, 1},
                                           FitCase{"SlottedTakesSize9AtCount30", 30, 4, 1},
                                           FitCase{"SlottedRefusesSize10AtCount30", 30, 5, 2},
                                           FitCase{"SlottedRefusesSize6AtCount19", 19, 1, 2}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(EntryDir, SearchOfAnEmptyKeyAndOfAPageThatIsNoNode) {
  u32 child = 0;
  EXPECT_EQ(find("x", &child), 102u);
  ASSERT_EQ(insert("x", 44), 0u);
  EXPECT_EQ(find("x", &child), 101u);
  EXPECT_EQ(child, 44u);

  // The page stays intact except for the block type in its header, so the refusals below rest on
  // that field alone.
  Page p = read(0);
  propr_hdr hdr;
  std::memcpy(&hdr, p.data(), sizeof hdr);
  hdr.propr_hdr_block_type = PROPR_BLK_VAL;
  std::memcpy(p.data(), &hdr, sizeof hdr);
  write(0, p);
  const Page damaged = read(0);
  // The search reports the damage as 26 and leaves 107 and 123 in the error table, whereas
  // insertion and removal return the 123 directly.
  EXPECT_EQ(find("x"), 26u);
  EXPECT_EQ(caller_.tab.errtab_global.u_error_comp_type, 107u);
  EXPECT_EQ(caller_.tab.errtab_global.u_error_comp_error, 123u);
  EXPECT_EQ(insert("y"), 123u);
  EXPECT_EQ(remove("x"), 123u);
  EXPECT_TRUE(read(0) == damaged);
}

TEST_F(EntryDir, RemovingAMissingNameGives4AndWritesNothing) {
  fill_slotted_to(30);
  const std::vector<Page> before = pages_of_key();
  EXPECT_EQ(remove("absent"), 4u);
  // A stored name less its last character must not match the longer one.
  EXPECT_EQ(remove(long_name(1).substr(0, 254)), 4u);
  EXPECT_TRUE(pages_of_key() == before);
}

TEST_F(EntryDir, TwentyFiveFullSlottedPagesGive36WithNothingWritten) {
  fill_node_to_30();
  // 25 slotted pages with 15 names each use up the whole address list, so another long name has no
  // page to go to and none can be added.
  for (u32 n = 100; n < 100 + 25 * 15; ++n) ASSERT_EQ(insert(long_name(n)), 0u) << n;
  const std::vector<u32> list = kce_list();
  ASSERT_EQ(std::count(list.begin(), list.end(), 0u), 0);
  const std::vector<Page> before = pages_of_key();
  const std::vector<u8> bits = bitmaps();
  // Starting a log first makes the tail meaningful: if the insertion logged a page before finding
  // out that there is no room, the tail would no longer be 0.
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_CREATE_KEY), 0u);
  EXPECT_EQ(insert(long_name(9999)), 36u);
  EXPECT_TRUE(pages_of_key() == before);
  EXPECT_TRUE(bitmaps() == bits) << "a page was taken";
  EXPECT_EQ(h->proprhandle_propr_log->propr_log_ltail, 0u) << "a page was logged";
  // A short name still fits the room the long ones left.
  EXPECT_EQ(insert("s"), 0u);
}

struct ReleaseCase {
  const char *what;
  u32 flags;
};
void PrintTo(const ReleaseCase &c, std::ostream *os) {
  *os << c.what;
}

class EntryRelease : public EntryDir, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(EntryRelease, EmptyingTheFirstSlottedPageMovesTheLastAddressIntoItsPlace) {
  fill_node_to_30();
  // 47 names fill three slotted pages and put two names into a fourth. That makes the page to be
  // emptied, the first, different from the last one in the list.
  for (u32 n = 100; n < 100 + 15 * 3 + 2; ++n) ASSERT_EQ(insert(long_name(n)), 0u);
  const std::vector<u32> list = kce_list();
  ASSERT_NE(list[3], 0u);
  ASSERT_EQ(list[4], 0u);
  const u32 first = list[0];
  for (u32 n = 100; n < 115; ++n) ASSERT_EQ(where(long_name(n)), 1u);
  for (u32 n = 100; n < 115; ++n) ASSERT_EQ(remove(long_name(n), GetParam().flags), 0u);
  // The used addresses must stay together at the front of the list. The last one therefore fills
  // the gap and its old place becomes 0.
  std::vector<u32> want = list;
  want[0] = list[3];
  want[3] = 0;
  EXPECT_EQ(kce_list(), want);
  // Offset 50 of the node holds the number of subkeys over the node and its slotted pages: 13 + 47
  // - 15 = 45.
  EXPECT_EQ(be_at(read(0).data(), 50), 13u + 47 - 15);
  u32 isfree = 9;
  ASSERT_EQ(proprutifp(h, first, &isfree), 0u);
  // A deferred release leaves the page marked as in use and queues its address exactly once. An
  // immediate one marks it free and queues nothing.
  const bool deferred = GetParam().flags & PROPR_FLAG_DEFER_FREE;
  EXPECT_EQ(isfree, deferred ? 0u : 1u);
  const u32 *fl = h->propr_handle_free_page_list;
  EXPECT_EQ(fl != nullptr && std::count(fl, fl + h->proprhandle_free_page_list_used, first) == 1,
            deferred);
  // The moved page now has a different position in the list, and its names must still be found.
  for (u32 n = 115; n < 147; ++n) {
    u32 child = 0;
    EXPECT_EQ(find(long_name(n), &child), 101u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryRelease,
                         ::testing::Values(ReleaseCase{"AtOnce", 0},
                                           ReleaseCase{"AtCommit", PROPR_FLAG_DEFER_FREE}),
                         [](const auto &info) { return std::string(info.param.what); });

// A damage to the key's pages, and what each operation then returns.
constexpr u32 kHeaderType = 0;             // the damage is the page's block type
// The page address is known only once the store is filled, so the table carries this marker and
// the test puts in the real address.
constexpr u32 kFirstSlotted = 0xFFFFFFFF;  // the value is slotted page 0's address

struct KeyDamage {
  const char *what;
  bool in_slotted;  // the slotted page, else the node
  u32 offset;       // kHeaderType or a body offset
  u32 value;
  // The codes are kept apart because a search may still succeed, or report differently, where a
  // change is refused.
  u32 find_rc, insert_rc, remove_rc;
};
void PrintTo(const KeyDamage &c, std::ostream *os) {
  *os << c.what;
}

class EntryDamage : public EntryDir, public ::testing::WithParamInterface<KeyDamage> {};

TEST_P(EntryDamage, OperationsRefuseAndWriteNothing) {
  const KeyDamage d = GetParam();
  fill_slotted_to(30);
  const u32 target = d.in_slotted ? kce_list()[0] : 0;
  Page p = read(target);
  // Block type damage goes through the header struct; any other damage overwrites four body bytes
  // in big-endian form.
  if (d.offset == kHeaderType) {
    propr_hdr hdr;
    std::memcpy(&hdr, p.data(), sizeof hdr);
    hdr.propr_hdr_block_type = static_cast<u16>(d.value);
    std::memcpy(p.data(), &hdr, sizeof hdr);
  } else {
    proprutputbe32(d.value == kFirstSlotted ? kce_list()[0] : d.value, p.data() + d.offset);
  }
  write(target, p);
  const std::vector<Page> before = pages_of_key();
  // A name held by the slotted page, one held by nobody, one for the insert.
  EXPECT_EQ(find(long_name(105)), d.find_rc);
  // A 255-byte name fits neither the node nor slotted page 0, so the insertion has to look past
  // both before it could add a page.
  EXPECT_EQ(insert(long_name(5000)), d.insert_rc);
  EXPECT_EQ(remove(long_name(105)), d.remove_rc);
  EXPECT_TRUE(pages_of_key() == before);
}

// Node damage gives 26 to a search and 123 to a change; slotted page damage gives 26 to all three.
// A subkey count of 4097 does not stop the search, as a lookup does not depend on it. The hole
// puts an address in place 2 of the list while place 1 is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryDamage,
    ::testing::Values(KeyDamage{"NodeDirectoryEndBeyondPage", false, 590, 5000, 26, 123, 123},
                      KeyDamage{"NodeDirectorySlotCountHuge", false, 582, 0x40000000, 26, 123, 123},
                      KeyDamage{"SlottedListHole", false, 406 + 8, kFirstSlotted, 26, 123, 123},
                      KeyDamage{"SlottedListBeyondStore", false, 406 + 4, 0x7FFFFFFF, 26, 123, 123},
                      KeyDamage{"SubkeyCountAboveLimit", false, 50, 4097, 101, 123, 123},
                      KeyDamage{"SlottedPageWrongType", true, kHeaderType, PROPR_BLK_VAL, 26, 26,
                                26},
                      KeyDamage{"SlottedDirectoryEntryPastPage", true, kDir + 16, 4095, 26, 26, 26},
                      KeyDamage{"SlottedDirectoryCountHuge", true, kDir, 0x10000, 26, 26, 26}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(EntryDir, FourThousandNinetySixSubkeysGive19AndTheTreeStaysSound) {
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_CREATE_KEY), 0u);
  ASSERT_EQ(proprut_log_once(h, 0, nullptr), 0u);
  sec_attr sec{};
  std::strcpy(sec.username, "root");
  std::strcpy(sec.groupname, "root");
  propr_keydesc parent{};
  std::vector<u32> pages;
  // Creates a real node for the subkey as well as its directory entry, unlike insert, so the
  // finished tree can be checked as a whole.
  auto create = [&](const std::string &name) {
    char buf[256] = {};
    propr_keydesc child{};
    child.key_comp_name = buf;
    const u32 rc = proprutcstnode(h, &parent, &child, name.c_str(), &sec);
    if (rc == 0) pages.push_back(child.child_addr);
    return rc;
  };
  char name[16];
  for (u32 n = 0; n < 4096; ++n) {
    std::snprintf(name, sizeof name, "k%04u", n);
    ASSERT_EQ(create(name), 0u) << name;
  }
  ASSERT_EQ(proprutfsu(h), 0u);
  EXPECT_EQ(be_at(read(0).data(), 50), 4096u);
  EXPECT_EQ(entries().size(), 4096u);

  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_CREATE_KEY), 0u);
  const std::vector<Page> before = pages_of_key();
  EXPECT_EQ(insert("k9999"), 19u);
  EXPECT_TRUE(pages_of_key() == before);

  // The child's address has to be fetched before the entry goes. Removing the entry does not free
  // the child's page, so that page is released separately with this address.
  u32 gone = 0;
  ASSERT_EQ(find("k1234", &gone), 101u);
  ASSERT_EQ(remove("k1234"), 0u);
  ASSERT_EQ(proprutcfp(h, gone, 0), 0u);
  // The removal lowers the count to 4095, which leaves room for exactly one more subkey before the
  // limit answers 19 again.
  ASSERT_EQ(create("again"), 0u);
  EXPECT_EQ(insert("more"), 19u);
  ASSERT_EQ(proprutfsu(h), 0u);
  StoreState st;
  EXPECT_EQ(check_location(h, 0, dir_children, &st), "");
  EXPECT_EQ(find("k1234"), 102u);
  EXPECT_EQ(find("again"), 101u);
}

TEST_F(EntryDir, ChangedSlottedPagesAreLoggedAndNewOnesAreNot) {
  fill_slotted_to(30);
  const u32 first = kce_list()[0];
  // Tells whether the page is in the current log. Each proprutbeginlog starts over, so the second
  // half of the test does not see pages logged in the first.
  auto logged = [&](u32 page) {
    u32 exists = 0;
    EXPECT_EQ(proprutlogexists(h, page, &exists), 0u);
    return exists == 1;
  };
  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_CREATE_KEY), 0u);
  // Slotted page 0 has a count of 30, so this long name needs another page. A new page has no
  // earlier content that a rollback would have to bring back.
  ASSERT_EQ(insert(long_name(7000)), 0u);  // a new page
  const u32 second = kce_list()[1];
  ASSERT_NE(second, 0u);
  EXPECT_FALSE(logged(second));
  ASSERT_EQ(insert("y"), 0u);  // into the first page, in place
  ASSERT_EQ(where("y"), 1u);
  EXPECT_TRUE(logged(first));

  ASSERT_EQ(proprutbeginlog(h, PROPR_OP_DELETE_KEY), 0u);
  ASSERT_EQ(remove(long_name(7000)), 0u);  // empties the second page: released only
  EXPECT_FALSE(logged(second));
  ASSERT_EQ(remove("y"), 0u);
  EXPECT_TRUE(logged(first));
}

// ---- Crash safety ----------------------------------------------------------

// The key the crash shapes start from: 13 long-named subkeys filling the
// node, two more in slotted page 0, one in slotted page 1; every subkey a
// real node, committed.
u32 build_start(proprhandle *h) {
  sec_attr sec{};
  std::strcpy(sec.username, "root");
  std::strcpy(sec.groupname, "root");
  propr_keydesc parent{};
  KRG_TRY(proprutbeginlog(h, PROPR_OP_CREATE_KEY));
  KRG_TRY(proprut_log_once(h, 0, nullptr));
  // By size, names 0 to 12 fill the node, 13 to 27 fill slotted page 0 and 28 is alone in slotted
  // page 1. The deletions below pick their names by this layout.
  for (u32 n = 0; n < 13 + 15 + 1; ++n) {
    char buf[256] = {};
    propr_keydesc child{};
    child.key_comp_name = buf;
    KRG_TRY(proprutcstnode(h, &parent, &child, long_name(n).c_str(), &sec));
  }
  return proprutfsu(h);
}

// One change as the key operations make it: begin, log the parent node,
// change the directory, release what the change frees, commit.
u32 op_create_into_slotted(proprhandle *h) {
  sec_attr sec{};
  std::strcpy(sec.username, "root");
  std::strcpy(sec.groupname, "root");
  propr_keydesc parent{}, child{};
  char buf[256] = {};
  child.key_comp_name = buf;
  KRG_TRY(proprutbeginlog(h, PROPR_OP_CREATE_KEY));
  // The parent node is logged before the creation below changes it, so that its old content can be
  // restored.
  KRG_TRY(proprut_log_once(h, 0, nullptr));
  // 14 bytes: too many for the node's 30, room in slotted page 0.
  KRG_TRY(proprutcstnode(h, &parent, &child, "shortname", &sec));
  return proprutfsu(h);
}

u32 delete_subkey(proprhandle *h, u32 n) {
  std::string name = long_name(n);
  propr_keydesc parent{}, d{};
  char buf[256] = {};
  d.key_comp_name = buf;
  // The lookup reports a hit as 101, which KRG_TRY would take for an error. A hit is therefore
  // turned into 0 and anything else into 4.
  KRG_TRY(proprutfkce(h, &parent, name.c_str(), &d) == 101 ? 0u : 4u);
  std::strcpy(buf, name.c_str());
  d.name_len = static_cast<u32>(name.size());
  // The entry goes first and the child's page after it. Both releases are deferred, so no page is
  // given up before the commit.
  KRG_TRY(proprutdkce(h, &d, PROPR_FLAG_DEFER_FREE));
  return proprutcfp(h, d.child_addr, PROPR_FLAG_DEFER_FREE);
}

u32 op_delete_from_slotted(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_DELETE_KEY));
  KRG_TRY(proprut_log_once(h, 0, nullptr));
  // Subkey 20 shares slotted page 0 with 14 others, so the page is changed and kept.
  KRG_TRY(delete_subkey(h, 20));
  return proprutfsu(h);
}

u32 op_empty_slotted(proprhandle *h) {
  KRG_TRY(proprutbeginlog(h, PROPR_OP_DELETE_KEY));
  KRG_TRY(proprut_log_once(h, 0, nullptr));
  // Subkey 28 is the sole entry of slotted page 1, so this also releases the page and shortens the
  // node's list.
  KRG_TRY(delete_subkey(h, 28));
  return proprutfsu(h);
}

struct CrashCase {
  const char *what;
  u32 (*op)(proprhandle *);
  int action;
};
void PrintTo(const CrashCase &c, std::ostream *os) {
  *os << c.what;
}

class EntryCrash : public ::testing::TestWithParam<CrashCase> {};

// A store holding the start key, opened; 0 on success.
u32 start_store(TestStore &s) {
  s.format(TestTree{{0, TestNode{}}});
  KRG_TRY(s.open());
  make_real_root(s);
  // A fatal assertion inside a helper merely returns from that helper, so the failure has to be
  // asked for here before building on a bad root.
  if (::testing::Test::HasFatalFailure()) return 1;
  const u32 rc = build_start(s.h);
  return rc;
}

// Checks the whole tree under page 0 and returns what it holds, so that two stores can be compared
// by content.
StoreState sound_state(TestStore &s) {
  StoreState st;
  EXPECT_EQ(check_location(s.h, 0, dir_children, &st), "");
  return st;
}

TEST_P(EntryCrash, KeyHoldsBeforeOrAfterWhereverTheChangeDies) {
  const CrashCase c = GetParam();
  setenv("KRG_DEVELOPER_ENV", "true", 1);
  NodeRoot root;
  StoreState before, after;
  {
    TestStore s(1);
    ASSERT_EQ(start_store(s), 0u);
    before = sound_state(s);
    ASSERT_EQ(c.op(s.h), 0u);
    after = sound_state(s);
    ASSERT_FALSE(before == after);
    drop_real_root(s.h);
  }
  // Each pass rebuilds the start store and lets the change die at a later write. The loop ends
  // with the first pass in which the operation finishes before write nth is reached.
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    TestStore s(1);
    ASSERT_EQ(start_store(s), 0u);
    // The parent lets go of the store before the fork, so the child opens it on its own and the
    // parent later reads what reached the file.
    drop_real_root(s.h);
    s.close();
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit, which skips the parent's test cleanup. Code 3 means the
      // store did not open and 4 that the operation returned an error; both fail the test.
      TestStore cs(1);
      if (cs.open() != 0) _exit(3);
      init_names(cs.h);
      krg_fault_reset();
      // Armed after the store is open, so the count covers the writes of the operation and not
      // those made while opening.
      krg_fault_add("WriteFile", nth, c.action, 0, nullptr);
      _exit(c.op(cs.h) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == KRG_FAULT_EXIT_CRASH || code == KRG_FAULT_EXIT_TORN)
        << "child ended with " << code;
    ASSERT_EQ(s.open(), 0u);
    // Recovery has to run before the check, as the file may hold a half-finished change at this
    // point.
    ASSERT_EQ(proprrecover(&s.ctx, 0), 0u);
    const StoreState st = sound_state(s);
    EXPECT_TRUE(st == before || st == after);
    // No fault struck, so the change was committed in full and the old state is no longer
    // acceptable.
    if (code == 0) {
      EXPECT_TRUE(st == after);
      break;
    }
  }
  unsetenv("KRG_DEVELOPER_ENV");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryCrash,
    ::testing::Values(CrashCase{"CreateIntoSlottedPage", op_create_into_slotted, KRG_FAULT_CRASH},
                      CrashCase{"CreateIntoSlottedPageTorn", op_create_into_slotted,
                                KRG_FAULT_TORN},
                      CrashCase{"DeleteFromSlottedPage", op_delete_from_slotted, KRG_FAULT_CRASH},
                      CrashCase{"DeleteEmptyingSlottedPage", op_empty_slotted, KRG_FAULT_CRASH}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- Model run -------------------------------------------------------------

TEST_F(EntryDir, RandomInsertsAndDeletesMatchASimpleModel) {
  const u32 seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> pool;
  for (u32 i = 0; i < 320; ++i) {
    std::string name = std::to_string(i) + "_";
    // The number and underscore in front keep the names distinct. Padding goes up to 255
    // characters, and std::max prevents a short length from cutting into that prefix.
    name.resize(std::max<size_t>(name.size(), 1 + rng() % 255), static_cast<char>('a' + i % 26));
    pool.push_back(name);
  }
  std::map<std::string, u32> model;
  u32 peak_pages = 0, used = 0;
  // Grow into the slotted pages, churn, then drain back out of them.
  const u32 grow = 700, churn = 1300, steps = 1700;
  for (u32 step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Seven in ten steps insert at first, then about a third, and none in the last 400. With some
    // nine in ten of those removing a present name, even all 320 names would be drained.
    const u32 insert_pct = step < grow ? 70 : step < churn ? 35 : 0;
    const std::string &any = pool[rng() % pool.size()];
    if (rng() % 100 < insert_pct) {
      if (model.count(any) == 0) {
        const u32 child = 1 + rng() % 60000;
        ASSERT_EQ(insert(any, child), 0u);
        model[any] = child;
      }
    } else if (!model.empty() && rng() % 10 != 0) {
      // The name is copied because it is still needed after the removal, and erasing the model
      // entry destroys the key it came from.
      const std::string name = std::next(model.begin(), rng() % model.size())->first;
      ASSERT_EQ(remove(name, rng() % 2 ? PROPR_FLAG_DEFER_FREE : 0), 0u);
      model.erase(name);
    } else {
      // A name drawn from the whole pool may be absent, which exercises the answer 4 in the middle
      // of the run.
      ASSERT_EQ(remove(any), model.count(any) ? 0u : 4u);
      model.erase(any);
    }
    // Equal sizes, together with every stored entry being in the model, mean that the two sets are
    // the same: nothing lost, nothing left over.
    const DirMap all = entries();
    ASSERT_EQ(all.size(), model.size());
    for (const auto &[n, e] : all) {
      auto it = model.find(n);
      ASSERT_TRUE(it != model.end()) << "entry not in the model";
      ASSERT_EQ(e.child, it->second);
    }
    ASSERT_EQ(be_at(read(0).data(), 50), model.size());
    u32 child = 0;
    const std::string &probe = pool[rng() % pool.size()];
    ASSERT_EQ(find(probe, &child), model.count(probe) ? 101u : 102u);
    if (model.count(probe)) {
      ASSERT_EQ(child, model[probe]);
    }
    const std::vector<u32> list = kce_list();
    // The list has 25 places, and those that are not 0 are the slotted pages in use.
    used = static_cast<u32>(25 - std::count(list.begin(), list.end(), 0u));
    peak_pages = std::max(peak_pages, used);
  }
  // Guards the test itself: with too few slotted pages the run would hardly touch the spilling and
  // releasing it is meant to cover.
  EXPECT_GE(peak_pages, 5u) << "entries never spilled far into slotted pages";
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(used, 0u) << "emptied slotted pages were kept";
}

}  // namespace
}  // namespace krgtest
