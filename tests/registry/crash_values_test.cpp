// Each value, security and create-and-set export, and a batch, in a child
// process that dies at one write after another (a crash, or a torn write);
// the store is then opened and recovered and must hold the whole tree exactly
// as before or as after, soundly and alike on every location.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "batch_util.h"
#include "value_util.h"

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

using Op = std::function<u32(RegStore &)>;

u32 set_value(RegStore &s, const char *name, u32 size, u32 seed) {
  KeyRef k(s, name);
  const std::vector<u8> v = pattern(size, seed);
  return k.rc != 0 ? k.rc : prop_set_value(s.ctx, k.key, BYTESTREAM, v.data(), size);
}
// Two pages rewritten in place, two taken.
u32 grow(RegStore &s) {
  return set_value(s, "SYSTEM.x", 13000, 7);
}
// One page rewritten in place, two released.
u32 shrink(RegStore &s) {
  return set_value(s, "SYSTEM.y", 300, 8);
}
u32 delete_value(RegStore &s) {
  KeyRef k(s, "SYSTEM.y");
  return k.rc != 0 ? k.rc : prop_delete_value(s.ctx, k.key);
}
u32 create_and_set(RegStore &s) {
  KeyRef parent(s, "SYSTEM");
  const std::vector<u8> v = pattern(5000, 9);
  prop_key *k = nullptr;
  u32 disp = 0;
  const u32 rc = prop_create_n_set_key(s.ctx, parent.key, "n1.n2", s.sec, &k, &disp, UB4, v.data(),
                                       u32(v.size()));
  if (k != nullptr) prop_close(s.ctx, k);
  return rc;
}
// A new owner name goes into the owner database as well.
u32 set_security(RegStore &s) {
  KeyRef k(s, "SYSTEM.x");
  sec_attr rec = make_sec(0x1FF, 3, 0, "crashowner", "crashgroup");
  return k.rc != 0 ? k.rc : prop_set_security(s.ctx, k.key, &rec);
}
u32 batch(RegStore &s) {
  KeyRef sys(s, "SYSTEM"), x(s, "SYSTEM.x"), y(s, "SYSTEM.y"), d(s, "SYSTEM.d"), p(s, "SYSTEM.p"),
      z(s, "SYSTEM.z");
  Batch b(s);
  b.add(PROPR_BATCH_CREATE_KEY, sys.key, "b1.b2");
  b.add(PROPR_BATCH_CREATE_N_SET, sys.key, "b3").size = 4000;
  b.set_value(x.key, pattern(4096, 3));
  b.add(PROPR_BATCH_SET_SECURITY, y.key).security = make_sec(7, 6, 5, "bowner", "bgroup");
  b.add(PROPR_BATCH_DELETE_VALUE, y.key);
  b.add(PROPR_BATCH_DELETE_KEY, d.key);
  b.move(z.key, p.key, "moved");
  return b.run();
}

struct Shape {
  const char *name;
  Op op;
};
const Shape kShapes[] = {{"SetValueGrow", grow},        {"SetValueShrink", shrink},
                         {"DeleteValue", delete_value}, {"CreateAndSet", create_and_set},
                         {"SetSecurity", set_security}, {"Batch", batch}};

struct Case {
  Shape shape;
  u32 nloc;
  int action;
};

// The tree through the exports, and the data pages as the checker reads them.
struct State {
  std::string tree;
  StoreState pages;
  bool operator==(const State &o) const { return tree == o.tree && pages == o.pages; }
};

State state_of(RegStore &s) {
  State st;
  st.tree = s.tree();
  EXPECT_EQ(check_store(s.ctx, &st.pages), "");
  return st;
}

void populate(RegStore &s) {
  KeyRef sys(s, "SYSTEM");
  for (const char *name : {"x", "y", "d", "p", "z.c"}) create_or_fail(s, sys.key, name);
  ASSERT_EQ(set_value(s, "SYSTEM.x", 5000, 1), 0u);
  ASSERT_EQ(set_value(s, "SYSTEM.y", 13000, 2), 0u);
}

// Runs the operation in a child that dies at its nth write; true when the
// child finished it without reaching that write.
bool run_child(RegStore &s, const Op &op, unsigned nth, int action) {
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

class ValueCrash : public ::testing::TestWithParam<Case> {};

TEST_P(ValueCrash, TreeIsBeforeOrAfterAtEveryWrite) {
  const Case c = GetParam();
  RegStore s(c.nloc);
  s.fresh();
  populate(s);
  ASSERT_EQ(s.terminate(), 0u);
  const Snapshot snap(s.paths);
  ASSERT_EQ(s.init(), 0u);
  const State before = state_of(s);
  ASSERT_EQ(c.shape.op(s), 0u);
  const State after = state_of(s);
  ASSERT_FALSE(before.tree == after.tree);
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

INSTANTIATE_TEST_SUITE_P(Ops, ValueCrash, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.shape.name) + "_" +
                                  std::to_string(i.param.nloc) + "loc_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

}  // namespace
}  // namespace krgtest
