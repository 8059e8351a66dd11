// Each key operation through its export, in a child process that dies at one
// write after another (crash, or a torn write); the store is then opened and
// recovered and must hold the tree exactly as before or as after, soundly on
// every location.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"
#include "key_util.h"
#include "tree_check.h"

namespace krgtest {
namespace {

// The data extents of the location files, put back before each run.
class Snapshot {
 public:
  explicit Snapshot(const std::vector<std::string> &paths) {
    for (const std::string &p : paths) {
      File f{p, 0, {}};
      const int fd = ::open(p.c_str(), O_RDONLY);
      f.size = lseek(fd, 0, SEEK_END);
      for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < f.size;) {
        off_t end = lseek(fd, at, SEEK_HOLE);
        if (end < 0) end = f.size;
        std::vector<u8> bytes(size_t(end - at));
        (void)!pread(fd, bytes.data(), bytes.size(), at);
        f.extents.emplace_back(at, std::move(bytes));
        at = lseek(fd, end, SEEK_DATA);
      }
      ::close(fd);
      files_.push_back(std::move(f));
    }
  }
  void restore() const {
    for (const File &f : files_) {
      const int fd = ::open(f.path.c_str(), O_RDWR);
      (void)!ftruncate(fd, 0);
      (void)!ftruncate(fd, f.size);
      for (const auto &[at, bytes] : f.extents) (void)!pwrite(fd, bytes.data(), bytes.size(), at);
      ::close(fd);
    }
  }

 private:
  struct File {
    std::string path;
    off_t size;
    std::vector<std::pair<off_t, std::vector<u8>>> extents;
  };
  std::vector<File> files_;
};

// Subkeys of SYSTEM.big with 40-byte names: 70 of them fill the node and
// part of one slotted page, which keeps each run's tree small.
const std::string kPad(40, 'p');
constexpr u32 kBigSubs = 70;
std::string big(u32 i) {
  return "SYSTEM.big." + big_sub(i, kPad);
}

// One mutating call on an open store; 0 when it did what it should.
using KeyOp = std::function<u32(RegStore &)>;

u32 create_nested(RegStore &s) {
  KeyRef big(s, "SYSTEM.big");
  prop_key *k = nullptr;
  u32 disp = 0;
  const u32 rc = prop_create_key(s.ctx, big.key, "n1.n2.n3", s.sec, &k, &disp);
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
// A new entry in a slotted page of a spilled key.
u32 create_spilled(RegStore &s) {
  KeyRef big(s, "SYSTEM.big");
  prop_key *k = nullptr;
  u32 disp = 0;
  const u32 rc = prop_create_key(s.ctx, big.key, "zz", s.sec, &k, &disp);
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
u32 delete_slotted_leaf(RegStore &s) {
  KeyRef k(s, big(69).c_str());
  return prop_delete_key(s.ctx, k.key, 0);
}
u32 delete_tree(RegStore &s) {
  KeyRef k(s, "SYSTEM.big");
  return prop_delete_key(s.ctx, k.key, 1);
}
u32 move_to(RegStore &s, const char *src, const char *parent, const char *name,
            const char *existing) {
  KeyRef a(s, src), p(s, parent), e(s, existing);
  prop_key *k = nullptr;
  const u32 rc = prop_move_key(s.ctx, a.key, p.key, name, e.key, &k, 0);
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
u32 rename_slotted(RegStore &s) {
  return move_to(s, big(68).c_str(), "SYSTEM.big", "r", nullptr);
}
u32 move_subtree(RegStore &s) {
  return move_to(s, big(7).c_str(), "DATABASE", "m", nullptr);
}
u32 move_replacing(RegStore &s) {
  return move_to(s, big(67).c_str(), "SYSTEM.big", big_sub(7, kPad).c_str(), big(7).c_str());
}

struct Shape {
  const char *name;
  KeyOp op;
};
const Shape kShapes[] = {{"CreateNested", create_nested},
                         {"CreateInSlottedPage", create_spilled},
                         {"DeleteSlottedLeaf", delete_slotted_leaf},
                         {"DeleteTree", delete_tree},
                         {"RenameSlotted", rename_slotted},
                         {"MoveSubtree", move_subtree},
                         {"MoveReplacing", move_replacing}};

struct Case {
  Shape shape;
  u32 nloc;
  int action;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.shape.name << " on " << c.nloc << " location(s)";
}

// What a location set holds: the tree read through the exports, and the
// data pages as the checker reads them.
struct State {
  std::string tree;
  StoreState pages;
  bool operator==(const State &o) const { return tree == o.tree && pages == o.pages; }
};

State state_of(RegStore &s) {
  State st;
  st.tree = s.tree();
  const std::string err = check_store(s.ctx, &st.pages);
  EXPECT_EQ(err, "");
  return st;
}

// Runs the operation in a child that dies at its nth write; true when the
// child finished it without reaching that write.
bool run_child(RegStore &s, const KeyOp &op, unsigned nth, int action) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (s.init() != 0) _exit(3);
    krg_fault_reset();
    krg_fault_add("WriteFile", nth, action, 0, nullptr);
    _exit(op(s) == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 3) << "child could not open the store";
  EXPECT_NE(code, 4) << "operation failed without a fault";
  return code == 0;
}

class KeyCrash : public ::testing::TestWithParam<Case> {};

TEST_P(KeyCrash, TreeIsBeforeOrAfterAtEveryWrite) {
  const Case c = GetParam();
  RegStore s(c.nloc);
  s.fresh();
  build_big(s, kBigSubs, kPad);
  {
    // The slotted page really is in play.
    KeyRef last(s, big(kBigSubs - 1).c_str()), top(s, "SYSTEM.big");
    auto *h = static_cast<proprhandle *>(s.ctx->propb_ctx);
    const Page node =
        s.page(0, h->proprhandle_rtnst / PROPR_PAGE_SIZE + top.key->keydesc->child_addr);
    ASSERT_NE(RegStore::be32(node, PROPR_TN_KCE_ADDR), 0u);
    ASSERT_EQ(RegStore::be32(node, PROPR_TN_KCE_ADDR + 4), 0u);
  }
  ASSERT_EQ(s.terminate(), 0u);
  krg_trace_capture(0);  // thousands of runs: keep the trace out of memory
  const Snapshot snap(s.paths);
  ASSERT_EQ(s.init(), 0u);
  const State before = state_of(s);
  ASSERT_EQ(c.shape.op(s), 0u);
  const State after = state_of(s);
  ASSERT_FALSE(before == after);
  ASSERT_EQ(s.terminate(), 0u);
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("write " + std::to_string(nth));
    snap.restore();
    const bool finished = run_child(s, c.shape.op, nth, c.action);
    ASSERT_EQ(s.init(), 0u);
    ASSERT_EQ(prop_recover(s.ctx), 0u);
    const State st = state_of(s);
    if (finished) {
      EXPECT_TRUE(st == after);
      break;
    }
    EXPECT_TRUE(st == before || st == after) << st.tree;
    ASSERT_EQ(s.terminate(), 0u);
    ASSERT_LT(nth, 400u) << "the operation never finished";
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Shape &sh : kShapes)
    for (u32 n : {1u, 3u})
      for (int a : {KRG_FAULT_CRASH, KRG_FAULT_TORN}) out.push_back({sh, n, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Ops, KeyCrash, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.shape.name) + "_" +
                                  std::to_string(i.param.nloc) + "loc_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
