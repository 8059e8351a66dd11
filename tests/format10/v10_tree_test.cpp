// Key nodes and their entry directories on both engines that share the tree
// bodies: the current format on a one-location store and the 10.x format on
// its primary, one table of directory cases run on each; value-page counts;
// the subkey names of a 10.x key.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "format10/v10_fixture.h"
#include "store/node_fixture.h"
#include "support/trace_capture.h"

namespace krgtest {
namespace {

// Puts one table of directory cases through two engines and checks both the return codes and the
// raw pages they leave. DirCases formats an empty store for the engine named by its parameter and
// keeps that engine's page I/O in io_. Its helpers either call the matching engine function or
// read and patch pages through io_, so most cases need not know which engine they run on; the root
// key at page 0 is the parent throughout. The later suites open a 10.x store directly for value
// sizes, overlong components and the listing of subkeys.
enum class Kind { kCurrent, kV10 };

class DirCases : public V10Test, public ::testing::WithParamInterface<std::tuple<Kind, int>> {
 protected:
  void SetUp() override {
    V10Test::SetUp();
    // Unsynchronised writes: some cases write hundreds of pages.
    setenv("KRG_DEVELOPER_ENV", "true", 1);
    if (kind() == Kind::kCurrent) {
      cur_ = std::make_unique<TestStore>(1);
      cur_->format(TestTree{{0, TestNode{}}});
      ASSERT_EQ(cur_->open(), 0u);
      cur_->h->proprhandle_krgctx = &cur_->caller.ctx;
      make_real_root(*cur_);
      io_ = proprut_pageio_of(cur_->h);
    } else {
      caller->ctx.krgctx_developer = 1;
      format(false);
      ASSERT_EQ(open(), 0u);
      io_ = propr10ut_pageio_of(h());
    }
  }
  void TearDown() override {
    // drop_real_root still needs the handle, so it comes before the store is destroyed. For the
    // 10.x format cur_ is null and both steps do nothing.
    if (cur_ != nullptr) drop_real_root(cur_->h);
    cur_.reset();
    unsetenv("KRG_DEVELOPER_ENV");
    V10Test::TearDown();
  }

 public:
  Kind kind() const { return std::get<0>(GetParam()); }

  // The parent descriptor stays zeroed, which means the root at address 0. The child address is
  // just recorded in the entry, so the default 7 needs no node behind it.
  u32 insert(const std::string &name, u32 child = 7) {
    std::string buf = name;
    buf.resize(PROPR_COMP_SIZE);
    propr_keydesc c{}, p{};
    c.key_comp_name = buf.data();
    c.name_len = static_cast<u32>(name.size());
    c.child_addr = child;
    return kind() == Kind::kCurrent ? proprutckce(cur_->h, &c, &p) : propr10utckce(h(), &c, &p);
  }
  u32 remove(const std::string &name) {
    std::string buf = name;
    propr_keydesc d{};
    d.key_comp_name = buf.data();
    d.name_len = static_cast<u32>(name.size());
    return kind() == Kind::kCurrent ? proprutdkce(cur_->h, &d, 0) : propr10utdkce(h(), &d);
  }
  u32 find(const std::string &name, u32 *child = nullptr) {
    char buf[PROPR_COMP_SIZE] = {};
    propr_keydesc p{}, out{};
    out.key_comp_name = buf;
    const u32 rc = kind() == Kind::kCurrent ? proprutfkce(cur_->h, &p, name.c_str(), &out)
                                            : propr10utfkce(h(), &p, name.c_str(), &out);
    if (child != nullptr) *child = out.child_addr;
    return rc;
  }
  // Page numbers count from the start of the tree, so page 5 lies at rtnst + 20480. The check is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  Page read(u32 page) {
    Page p{};
    EXPECT_EQ(io_.read(io_.handle, p.data(), io_.rtnst + page * PROPR_PAGE_SIZE, 0), 0u);
    return p;
  }
  // The checksum is recomputed on the copy, so a page patched by a test still passes it and the
  // engine comes to judge the patched field. A failed ASSERT leaves this helper but not the case
  // that called it.
  void write(u32 page, Page p) {
    proprut_set_checksum(p.data(), PROPR_PAGE_SIZE);
    ASSERT_EQ(io_.write(io_.handle, p.data(), io_.rtnst + page * PROPR_PAGE_SIZE), 0u);
  }
  std::vector<u32> kce_list() {
    const Page n = read(0);
    std::vector<u32> out;
    for (u32 j = 0; j < PROPR_KCE_PAGES; ++j)
      out.push_back(be_at(n.data(), PROPR_TN_KCE_ADDR + 4 * j));
    return out;
  }
  u32 rtnode(u32 page) {
    tnode node{};
    Page buf{};
    return kind() == Kind::kCurrent ? proprutrtnode(cur_->h, &node, page, buf.data(), 0)
                                    : propr10utrtnode(h(), &node, page, buf.data());
  }
  u32 wtnode(u32 page) {
    tnode node{};
    proprut_tnode_init(*io_.fmt, &node, io_.krgid);
    Page img{};
    return kind() == Kind::kCurrent ? proprutwtnode(cur_->h, &node, page, img.data())
                                    : propr10utwtnode(h(), &node, page, img.data());
  }
  // A new key under the root, owned by alice of staff.
  u32 cstnode(const std::string &name) {
    char buf[PROPR_COMP_SIZE] = {};
    propr_keydesc p{}, c{};
    c.key_comp_name = buf;
    const sec_attr sec{63, 3, 3, "alice", "staff"};
    return kind() == Kind::kCurrent ? proprutcstnode(cur_->h, &p, &c, name.c_str(), &sec)
                                    : propr10utcstnode(h(), &p, &c, name.c_str(), &sec);
  }
  u32 node_offset() const { return io_.rtnst; }
  proprut_dir dir_of(u32 page, u32 start) { return proprut_dir_read(read(page).data(), start); }
  // 0 when `name` is in the node's own directory, j + 1 in slotted page j.
  u32 where(const std::string &name) {
    // Searches the page images, since the engine's lookup tells whether a name exists but not
    // where it lies. 999 stands for nowhere and cannot clash with j + 1, as the list has 25
    // entries.
    proprut_kce_pos pos{};
    if (proprut_kce_find(*io_.fmt, io_.comp, "test", read(0).data(), PROPR_TN_DIR, name.c_str(),
                         false, &pos, nullptr) == PROPR_KCE_FOUND)
      return 0;
    const std::vector<u32> list = kce_list();
    for (u32 j = 0; j < PROPR_KCE_PAGES && list[j] != 0; ++j)
      if (proprut_kce_find(*io_.fmt, io_.comp, "test", read(list[j]).data(), PROPR_KCE_DIR,
                           name.c_str(), false, &pos, nullptr) == PROPR_KCE_FOUND)
        return j + 1;
    return 999;
  }
  bool in_use(u32 page) {
    // The bitmaps count from page 1: page 1 is bit 0 of the first, page PROPR_FCL_PAGES + 1 is bit
    // 0 of the second. Page 0 has no bit and must not be asked for, since page - 1 would wrap.
    propr_fcl *const *fcl =
        kind() == Kind::kCurrent ? cur_->h->proprhandle_fcl : h()->propr10handle_fcl;
    return proprut_fcl_bit(fcl[(page - 1) / PROPR_FCL_PAGES], (page - 1) % PROPR_FCL_PAGES);
  }
  // Fills the node (13 entries of 255 bytes) and `pages` slotted pages (15
  // each); the names are long_name(0) onwards.
  void fill(u32 pages, u32 *next) {
    // A 255-byte name takes 255 + 5 bytes of entry and an 8-byte slot, 268 in all. The node's 3514
    // bytes hold 13 of them (3484), and a page of 4096 bytes cannot hold more than 15 (4020).
    // Started at 0, next is 28 after fill(1).
    for (u32 n = 0; n < 13 + 15 * pages; ++n) ASSERT_EQ(insert(long_name((*next)++)), 0u);
  }

 private:
  std::unique_ptr<TestStore> cur_;
  propr_pageio io_{};
};

struct DirCase {
  const char *what;
  std::function<void(DirCases &)> run;
};

// Each case starts on its own fresh store, so it may fill the store, damage it or put its location
// out of service.
const DirCase kDirCases[] = {
    {"a 255-byte name fits a fresh node",
     [](DirCases &t) {
       ASSERT_EQ(t.insert(long_name(0), 9), 0u);
       EXPECT_EQ(t.where(long_name(0)), 0u);
       const proprut_dir d = t.dir_of(0, PROPR_TN_DIR);
       EXPECT_EQ(d.num_entry, 1u);
       // The entry goes to the end of the page and takes 260 bytes there, while the free size also
       // drops by the 8-byte slot.
       EXPECT_EQ(d.free_space_size, 3514u - 268u);
       EXPECT_EQ(d.end_free_space, 4096u - 260u);
       u32 child = 0;
       EXPECT_EQ(t.find(long_name(0), &child), u32(PROPR_ENTRY_FOUND));
       EXPECT_EQ(child, 9u);
       EXPECT_EQ(t.kce_list()[0], 0u);
     }},
    {"an entry overflows to the first slotted page with room",
     [](DirCases &t) {
       u32 next = 0;
       t.fill(1, &next);
       EXPECT_EQ(t.where(long_name(12)), 0u);
       EXPECT_EQ(t.where(long_name(13)), 1u);
       ASSERT_EQ(t.insert(long_name(next++)), 0u);
       EXPECT_EQ(t.where(long_name(next - 1)), 2u);
       // Name 20 lies in the first slotted page, which holds 13 to 27. The next insertion goes
       // into its gap, though the second page has far more room.
       ASSERT_EQ(t.remove(long_name(20)), 0u);
       ASSERT_EQ(t.insert(long_name(next++)), 0u);
       EXPECT_EQ(t.where(long_name(next - 1)), 1u) << "page 0 has room again";
     }},
    {"a node whose 25 slotted pages are full refuses with 36",
     [](DirCases &t) {
       u32 next = 0;
       // That is 13 + 25 * 15 = 388 entries, far below the 4096 subkeys allowed, so the refusal
       // comes from space and not from the count.
       t.fill(25, &next);
       const Page before = t.read(0);
       EXPECT_EQ(t.insert(long_name(next)), u32(PROPR_ERR_LOG_FULL));
       EXPECT_EQ(t.read(0), before);
       EXPECT_EQ(t.find(long_name(next)), u32(PROPR_ENTRY_NOT_FOUND));
     }},
    {"a parent with 4096 subkeys refuses with 19 before any page changes",
     [](DirCases &t) {
       Page n = t.read(0);
       // The count is patched into the node instead of adding 4096 keys. The directory itself is
       // empty, so the refusal cannot come from a lack of space.
       proprut_put_be32_at(n.data(), PROPR_TN_NUM_SUBKEY, PROPR_MAX_SUBKEY);
       t.write(0, n);
       const Page before = t.read(0);
       EXPECT_EQ(t.insert("x"), u32(PROPR_ERR_TOO_MANY_SUBKEYS));
       EXPECT_EQ(t.read(0), before);
     }},
    {"a deleted slot is reused without another 8 bytes",
     [](DirCases &t) {
       ASSERT_EQ(t.insert("alpha"), 0u);
       ASSERT_EQ(t.insert("beta"), 0u);
       ASSERT_EQ(t.remove("alpha"), 0u);
       const proprut_dir d = t.dir_of(0, PROPR_TN_DIR);
       ASSERT_EQ(t.insert("gamma"), 0u);
       const proprut_dir e = t.dir_of(0, PROPR_TN_DIR);
       // num_entry counts slots, deleted ones included, so it stays the same when gamma takes
       // alpha's slot. The free size drops by 5 + 5 bytes for the entry, where a new slot would
       // have made it 18.
       EXPECT_EQ(e.num_entry, d.num_entry);
       EXPECT_EQ(e.free_space_size, d.free_space_size - 10u);
       EXPECT_EQ(be_at(t.read(0).data(), PROPR_TN_NUM_SUBKEY), 2u);
     }},
    {"an emptied slotted page is released and the list compacted",
     [](DirCases &t) {
       u32 next = 0;
       t.fill(2, &next);
       ASSERT_EQ(t.insert(long_name(next++)), 0u);
       const std::vector<u32> list = t.kce_list();
       ASSERT_NE(list[2], 0u);
       // Names 28 to 42 are the whole second slotted page; name 43 sits in the third. The last
       // removal releases the page and the third moves up in the list. A 0 left in between would
       // hide name 43 from a reader that stops at the first 0, as where() does.
       for (u32 n = 13 + 15; n < 13 + 30; ++n) ASSERT_EQ(t.remove(long_name(n)), 0u) << n;
       EXPECT_FALSE(t.in_use(list[1]));
       const std::vector<u32> after = t.kce_list();
       EXPECT_EQ(after[0], list[0]);
       EXPECT_EQ(after[1], list[2]);
       EXPECT_EQ(after[2], 0u);
       EXPECT_EQ(t.find(long_name(next - 1)), u32(PROPR_ENTRY_FOUND));
     }},
    {"deleting a missing name gives 4 and keeps the count",
     [](DirCases &t) {
       ASSERT_EQ(t.insert("here"), 0u);
       const Page before = t.read(0);
       EXPECT_EQ(t.remove("gone"), u32(PROPR_ERR_KEY_NOT_FOUND));
       EXPECT_EQ(t.read(0), before);
     }},
    {"a prefix of a stored name, or the reverse, is not found",
     [](DirCases &t) {
       ASSERT_EQ(t.insert("abc"), 0u);
       EXPECT_EQ(t.find("ab"), u32(PROPR_ENTRY_NOT_FOUND));
       EXPECT_EQ(t.find("abcd"), u32(PROPR_ENTRY_NOT_FOUND));
       EXPECT_EQ(t.find("abc"), u32(PROPR_ENTRY_FOUND));
     }},
    {"a failed node write is traced in the engine's own wording",
     [](DirCases &t) {
       const std::string trace = traced([&] {
         krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
         EXPECT_NE(t.insert("a"), 0u);
         krg_fault_reset();
       });
       // The current text carries the write's code, the 10.x text only the node.
       const std::string line =
           t.kind() == Kind::kCurrent
               ? "utckce:8: Problem [" + std::to_string(PROPR_ERR_STORAGE) + "] writing the tnode "
               : "ckce:8:problem writing the tnode " + std::to_string(t.node_offset()) + "\n";
       EXPECT_NE(trace.find(line), std::string::npos) << trace;
     }},
    {"a failed node read, a failed node write, a new node and an entry without a name are "
     "traced in the engine's own wording",
     [](DirCases &t) {
       const bool cur = t.kind() == Kind::kCurrent;
       // The root's directory with one entry of an empty name.
       Page root = t.read(0);
       // One entry of 5 bytes, the size without a name, fills bytes 4091 to 4095, and its slot
       // costs 8 more. The two words written at +12 and +16 are that slot: length 5, offset 4091.
       // The lookup passes over the entry and answers not found.
       proprut_dir_write(root.data(), PROPR_TN_DIR, {1, 3514 - 5 - 8, 4091});
       proprut_put_be32_at(root.data(), PROPR_TN_DIR + 12, 5);
       proprut_put_be32_at(root.data(), PROPR_TN_DIR + 16, 4091);
       t.write(0, root);
       std::string trace = traced([&] { EXPECT_EQ(t.find("x"), u32(PROPR_ENTRY_NOT_FOUND)); });
       EXPECT_NE(trace.find(cur ? " proprutfkcesp: entry name len is 0"
                                : " propr10utfkcesp: entry name len is 0"),
                 std::string::npos)
           << trace;
       trace = traced([&] { EXPECT_EQ(t.cstnode("k"), 0u); });
       for (const char *line : {cur ? " rutinitnode: Successful tnode initialization"
                                    : " r10utinitnode: Successful tnode initialization",
                                cur ? " prssec_tnode: user_name = [alice]"
                                    : " propr10ssec_tnode: user_name = [alice]"})
         EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
       // Last: each failure takes the one location out of service.
       trace = traced([&] {
         krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, nullptr);
         EXPECT_NE(t.wtnode(5), 0u);
         krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, nullptr);
         // The storage error does not come back as such: both engines return PROPR_ERR_BAD_TNODE,
         // which the current text prints as 123.
         EXPECT_EQ(t.rtnode(5), u32(PROPR_ERR_BAD_TNODE));
         krg_fault_reset();
       });
       const std::string at = std::to_string(t.node_offset() + 5 * PROPR_PAGE_SIZE);
       const std::string code = std::to_string(PROPR_ERR_STORAGE);
       for (const std::string &line :
            {cur ? "wtnode:1:problem [" + code + "] writing the tnode " + at + "\n"
                 : "wtnode:1:problem writing the tnode " + at + "\n",
             cur ? "rtnode:2: Problem [" + code + "] reading the tnode 5. Returning [123]\n"
                 : "rtnode:2: problem reading the tnode 5\n"})
         EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
     }},
};

TEST_P(DirCases, Table) {
  const DirCase &c = kDirCases[std::get<1>(GetParam())];
  SCOPED_TRACE(c.what);
  c.run(*this);
}

// The range ends at the size of the table, so a new case runs on both engines without a change
// here. Test names carry the case's index, as in v10_3, so a case put in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(BothEngines, DirCases,
                         ::testing::Combine(::testing::Values(Kind::kCurrent, Kind::kV10),
                                            ::testing::Range(0, int(std::size(kDirCases)))),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) == Kind::kCurrent ? "current_"
                                                                                        : "v10_") +
                                  std::to_string(std::get<1>(info.param));
                         });

class V10Values : public V10Test {};

TEST_F(V10Values, PageCountsOfValueSizesOnBothEngines) {
  format(false);
  ASSERT_EQ(open(), 0u);
  struct Case {
    u32 size, rc, pages, direct, single;
  };
  // The first 256 bytes need no page and a page carries 4064: 256 + 20 * 4064 = 81536 fills the 20
  // direct pages. One byte more needs a single indirect page, which is not counted in pages. It
  // reaches 1016 further pages, and 256 + 1036 * 4064 = 4210560 is the largest size.
  const Case cases[] = {{256, 0, 0, 0, 0},         {257, 0, 1, 1, 0},
                        {81536, 0, 20, 20, 0},     {81537, 0, 21, 20, 1},
                        {4210560, 0, 1036, 20, 1}, {4210561, PROPR_ERR_STORAGE, 0, 0, 0}};
  proprhandle cur{};
  for (const Case &c : cases) {
    u32 p = 0, d = 0, s = 0;
    EXPECT_EQ(propr10utfnop(h(), c.size, &p, &d, &s), c.rc) << c.size;
    if (c.rc == 0) {
      EXPECT_EQ((std::vector<u32>{p, d, s}), (std::vector<u32>{c.pages, c.direct, c.single}));
    }
    EXPECT_EQ(proprutfnop(&cur, c.size, &p, &d, &s), c.rc) << c.size;
    if (c.rc == 0) {
      EXPECT_EQ((std::vector<u32>{p, d, s}), (std::vector<u32>{c.pages, c.direct, c.single}));
    }
  }
}

// A component above 255 bytes cannot fit a descriptor's buffer nor an
// entry: refused before a page is taken or a byte copied.
TEST_F(V10Values, ALongComponentIsRefusedBeforeAPageIsTaken) {
  format(false);
  ASSERT_EQ(open(), 0u);
  const std::string name(256, 'n');
  char buf[PROPR_COMP_SIZE] = "untouched";
  propr_keydesc root{}, child{};
  child.key_comp_name = buf;
  const sec_attr sec{1, 1, 1, "o", "g"};
  EXPECT_EQ(propr10utcstnode(h(), &root, &child, name.c_str(), &sec), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(propr10utcltnode(h(), &root, 5, &child, name.c_str()), u32(PROPR_ERR_STORAGE));
  EXPECT_EQ(std::string(buf), "untouched");
  EXPECT_EQ(h()->propr10handle_fcl[0]->propr_fcl_changed, 0u);
  u32 page = 0;
  // The lowest free page is handed out first, so a page taken and lost by the refused calls would
  // make this 2.
  ASSERT_EQ(propr10utffp(h(), &page), 0u);
  EXPECT_EQ(page, 1u) << "no page was taken";
}

// The names of a key's subkeys from its node image and its slotted pages,
// and where they stop: 30 names under the root, 16 in the node, the rest in
// one slotted page.
class V10Subkeys : public V10Test {};

TEST_F(V10Subkeys, NamesFromTheNodeAndItsSlottedPages) {
  format(false);
  ASSERT_EQ(open(), 0u);
  std::vector<std::string> all;
  for (u32 i = 0; i < 30; ++i) {
    std::string name = "k" + std::to_string(100 + i);
    // Each entry costs 200 + 5 + 8 = 213 bytes, so 16 fit the node's 3514 (3408) and the other 14
    // need 2982 bytes, less than one page. The numbers rise, so the list is already in sorted
    // order for the comparison below.
    name.resize(200, 'y');
    char buf[PROPR_COMP_SIZE] = {};
    propr_keydesc root{}, child{};
    child.key_comp_name = buf;
    const sec_attr sec{63, 3, 3, "root", "root"};
    ASSERT_EQ(propr10utcstnode(h(), &root, &child, name.c_str(), &sec), 0u);
    all.push_back(name);
  }
  ASSERT_EQ(propr10utfsu(h()), 0u);
  tnode node{};
  Page root{};
  ASSERT_EQ(propr10utrtnode(h(), &node, 0, root.data()), 0u);
  const u32 slotted = proprut_be32_at(root.data(), PROPR_TN_KCE_ADDR);
  ASSERT_NE(slotted, 0u);
  ASSERT_EQ(proprut_be32_at(root.data(), PROPR_TN_KCE_ADDR + 4), 0u);
  const std::vector<std::string> in_node(all.begin(), all.begin() + 16);
  // failed names the function that went wrong and keeps its preset text when nothing does; reads
  // counts the ReadFile calls. With the node's directory damaged reads is 0: 4000 slots of 8 bytes
  // cannot fit a page, and the refusal comes before a slotted page is read.
  struct Case {
    const char *what;
    std::function<void(Page &)> damage;
    bool fail_reads;
    u32 rc;
    const char *failed;
    std::vector<std::string> names;
    unsigned reads;
    std::string line;
  } cases[] = {
      {"sound", [](Page &) {}, false, 0, "untouched", all, 1, ""},
      {"the node's directory damaged",
       [](Page &p) { proprut_put_be32_at(p.data(), PROPR_TN_DIR, 4000); }, false,
       PROPR_ERR_STORAGE, "propr10utfkcesp", {}, 0, "t: entry directory at 582 is damaged"},
      // 2^20 pages on is 2^32 bytes on: a wrapped offset would read the
      // first slotted page again.
      {"a slotted page past 4 GiB",
       [slotted](Page &p) {
         // The first slotted page is read before the bad entry is met, so one read is counted and
         // the 30 names are returned along with the error.
         proprut_put_be32_at(p.data(), PROPR_TN_KCE_ADDR + 4, slotted + (1u << 20));
       },
       false, PROPR_ERR_STORAGE, "propr10ior", all, 1,
       "t: slotted page " + std::to_string(slotted + (1u << 20)) +
           " lies beyond the addressable store"},
      // Last: the failed read takes the one location out of service.
      {"the slotted page unreadable", [](Page &) {}, true, PROPR_ERR_STORAGE, "propr10ior",
       in_node, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Page image = root;
    c.damage(image);
    std::vector<std::string> names;
    const char *failed = "untouched";
    u32 rc = 0;
    unsigned reads = 0;
    const std::string trace = traced([&] {
      if (c.fail_reads) krg_fault_add("ReadFile", 0, KRG_FAULT_FAIL, 0, nullptr);
      reads = krg_fault_count("ReadFile");
      rc = propr10ut_subkey_names(h(), image.data(), "t", &names, &failed);
      reads = krg_fault_count("ReadFile") - reads;
      krg_fault_reset();
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_STREQ(failed, c.failed);
    std::sort(names.begin(), names.end());
    // The list can be partly filled on an error: with the slotted page unreadable it holds the 16
    // names of the node.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(reads, c.reads);
    if (!c.line.empty()) {
      EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
    }
  }
}

}  // namespace
}  // namespace krgtest
