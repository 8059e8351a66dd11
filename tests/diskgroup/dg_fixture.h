// Fixtures of the disk-group library's tests: a global context that captures its print lines,
// a raised error's tag, and an instance (vmd) of the test's own node root.
#ifndef KRG_TESTS_DISKGROUP_DG_FIXTURE_H
#define KRG_TESTS_DISKGROUP_DG_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskgroup/kgf.h"
#include "diskgroup/kgfp_int.h"
#include "support/node_root.h"
#include "support/run_cmd.h"
#include "vmd.h"

namespace dgtest {

// A global context whose print lines are kept.
struct Gctx {
  std::string printed;
  kgectx *gp = kgeini([](void *arg, const char *t) { static_cast<Gctx *>(arg)->printed += t; }, this);
  ~Gctx() { kgetrm(gp); }
};

// Runs body in an error frame: "" when nothing was raised, else the top error's text.
template <class F>
std::string raised(kgectx *gp, F body) {
  kgeclear(gp);
  if (kge_frame(gp, body)) return "";
  return kgetext(gp, 0);
}

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Writes member `m`'s public data file as another process would.
inline void write_member(const std::string &root, u32 m, const std::string &bytes) {
  krg_mkdirs((root + "/gs/RGM_ALL").c_str());
  std::ofstream(root + "/gs/RGM_ALL/" + std::to_string(m), std::ios::binary) << bytes;
}

// A file's bytes; "" when it cannot be read.
inline std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The member file of node `node`, as it lies on disk.
inline std::string read_member(const std::string &root, u32 node) {
  return file_text(root + "/gs/RGM_ALL/" + std::to_string(node));
}

// Two zero bytes inserted where the member's items begin (45 + L): an item of type 0.
inline std::string with_empty_item(const std::string &record) {
  const size_t home = static_cast<u8>(record[10]) | (static_cast<u8>(record[11]) << 8);
  return std::string(record).insert(45 + home, 2, '\0');
}

inline void write_local_node(const std::string &root, u32 node) {
  krg_mkdirs((root + "/gs").c_str());
  std::ofstream(root + "/gs/local_node") << node << "\n";
}

// A record: node, SID, home and items (type, value).
inline std::string member_record(u16 node, const std::string &sid, const std::string &home,
                                 const std::vector<std::pair<u32, std::string>> &items) {
  std::string r(44, '\0');
  r[6] = static_cast<char>(node & 0xff);
  r[7] = static_cast<char>(node >> 8);
  r[10] = static_cast<char>(home.size() & 0xff);
  r[11] = static_cast<char>(home.size() >> 8);
  r.replace(12, sid.size(), sid);
  r += home;
  r += '\0';
  for (const auto &it : items) {
    const u16 head = static_cast<u16>((it.first << 10) | it.second.size());
    r += static_cast<char>(head & 0xff);
    r += static_cast<char>(head >> 8);
    r += it.second;
  }
  return r;
}

}  // namespace dgtest

// A test with its own node root and an instance serving it, started as the binary and
// stopped by its pid; the instance dies with the test process.
class VmdTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    start();
  }
  void TearDown() override {
    stop();
    TempRootTest::TearDown();
  }

  void start() {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    const std::string bin = krgtest::bindir() + "/vmd";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!faults_.empty()) setenv("KRG_FAULTS", faults_.c_str(), 1);
      dup2(out[1], 1);
      close(out[0]);
      const std::string mb = std::to_string(disk_mb_);
      std::vector<const char *> argv{"vmd", "--root", root_.c_str()};
      for (const std::string &g : groups_) argv.insert(argv.end(), {"--group", g.c_str()});
      argv.insert(argv.end(), {"--disk-mb", mb.c_str(), nullptr});
      execv(bin.c_str(), const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    ASSERT_EQ("vmd ready " + root_ + "/vmd/vmd.sock\n", line);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::string ctl(const std::string &line) {
    std::string answer;
    EXPECT_TRUE(vmd_ctl_send(root_, line, &answer)) << line;
    return answer;
  }

  // The node root's trace log: the instance's lines and those of the tools it serves.
  std::string log() const { return dgtest::file_text(root_ + "/trace/krg.log"); }

  // The count `stats` gives for one name.
  u64 stat(const std::string &name) {
    const std::string all = "\n" + ctl("stats");
    size_t at = all.find("\n" + name + " ");
    return at == std::string::npos ? ~0ull : std::stoull(all.substr(at + name.size() + 2));
  }

  // A handle connected to the instance.
  void connect(kgfphdl *h) {
    ASSERT_EQ(1, kgfpInitEnv(h, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(1, kgfpInitComplete(h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(KGFP_MAGIC_CONN, h->magic);
  }

  // File 255 of DATA created with `blocks` blocks of 4096 bytes, written with data, committed.
  void make_file(u32 blocks, const std::string &data) {
    kgfphdl h;
    connect(&h);
    u64 pbs = 0, glen = 320;
    char gen[321] = "";
    ASSERT_EQ(1, kgfpCreate("+DATA.255.1", 24, 4096, blocks, &h, &pbs, gen, &glen));
    for (size_t off = 0; off < data.size(); off += 16384) {
      const size_t n = std::min<size_t>(16384, data.size() - off);
      ASSERT_EQ(1, kgfpWrite(&h, static_cast<u32>(off / 4096), n, data.data() + off));
    }
    ASSERT_EQ(1, kgfpCommit(&h));
    kgfpTerm(&h);
  }

  // The handle of an open file 255 of DATA.
  void open_file(kgfphdl *h, i32 mode = KGFP_OPEN_WRITE) {
    connect(h);
    u64 pbs = 0, fsz = 0;
    ASSERT_EQ(1, kgfpOpen("+DATA.255.4294967295", 24, mode, 4096, h, &pbs, &fsz));
  }

  pid_t pid_ = -1;
  // What the instance serves, and the faults it is started with: set before SetUp.
  std::vector<std::string> groups_{"DATA"};
  u32 disk_mb_ = 64;
  std::string faults_;
};

#endif  // KRG_TESTS_DISKGROUP_DG_FIXTURE_H
