// The instance stand-in under a hostile or busy client: finished sessions leave nothing, a
// session that cannot be started refuses its connection alone, one session's open files are
// bounded, a session begin must be whole, and file sizes must fit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "dal/dal_wire.h"
#include "dg_fixture.h"

using dgtest::has;

namespace {

using Instance = VmdTest;

// Counts the lines of the process's maps file, one for each mapping. A process that is gone gives
// 0, because the first getline already fails.
size_t maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

// One session: connected, then ended.
bool session() {
  // When kgfpInitEnv fails the handle is left alone. Once it has succeeded, kgfpTerm runs whether
  // or not the connection was made, so a refused session is released in the same way as a good
  // one.
  kgfphdl h;
  if (kgfpInitEnv(&h, nullptr, nullptr, nullptr, nullptr, 0) != 1) return false;
  const bool ok = kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
  kgfpTerm(&h);
  return ok;
}

TEST_F(Instance, FinishedSessionsLeaveNothing) {
  // Five sessions go first so that mappings the instance makes once and keeps are already in the
  // baseline and are not taken for a leak.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(session());
  const size_t before = maps_of(pid_);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(session()) << i;
  // A thread kept after its session ended keeps its stack and guard mappings: 400 more lines.
  EXPECT_LT(maps_of(pid_), before + 100) << "each session's thread joined once it ended";
}

// gtest runs the constructor before SetUp, so the fault is named by the time the fixture gets
// going. It hits the second session start alone, which is why the test below needs exactly this
// order: pass, refuse, pass.
class InstanceWithoutThreads : public VmdTest {
 protected:
  InstanceWithoutThreads() { faults_ = "vmd_session@2=fail"; }
};

TEST_F(InstanceWithoutThreads, ASessionThatCannotStartRefusesItsConnectionAlone) {
  EXPECT_TRUE(session());
  EXPECT_FALSE(session()) << "the second connection is refused";
  EXPECT_TRUE(session()) << "and the instance goes on";
  // How many earlier sessions are still being joined depends on timing.
  const std::string trace = log();
  // The message is matched in two pieces, around the count of running sessions, so the test does
  // not hang on that number.
  EXPECT_TRUE(has(trace, "VMD 0 vmd: cannot start a session ("));
  EXPECT_TRUE(has(trace, " running): Resource temporarily unavailable; connection refused"));
}

// Raw statements on one connection: the open of file 255 for reading, and the close.
class Statements {
 public:
  // The connection is borrowed, not owned: kgfpTerm on its handle must come after the last
  // statement.
  explicit Statements(kgfnconn *c) : c_(c) {}
  // The chain stops at the first step that fails, and the error stays on the connection's context,
  // where the test reads it. The file stays open in the session after the statement is released;
  // only close() with the handle gives it back.
  bool open(u32 *handle) {
    kgfnstmt s;
    u32 type = 24;
    u64 bs = 4096, pbs = 0, fsz = 0;
    u16 alen = 0;
    // Inputs are bound without a length pointer, the three outputs with one. They can share alen
    // because nobody reads it. Text sizes include the terminating zero: 21 bytes for the 20
    // characters of kName, 2 for "r".
    const bool ok = kgfnStmtInit(&s, c_) && kgfnStmtPrepare(&s, DGM_STMT_OPEN) &&
                    bind(&s, ":NAME", const_cast<char *>(kName), sizeof kName, nullptr, DAL_TYPE_CHR) &&
                    bind(&s, ":fmode", const_cast<char *>("r"), 2, nullptr, DAL_TYPE_CHR) &&
                    bind(&s, ":type", &type, 4, nullptr, DAL_TYPE_INT) &&
                    bind(&s, ":lblksize", &bs, 8, nullptr, DAL_TYPE_INT) &&
                    bind(&s, ":handle", handle, 4, &alen, DAL_TYPE_INT) &&
                    bind(&s, ":pblksz", &pbs, 8, &alen, DAL_TYPE_INT) &&
                    bind(&s, ":fsz", &fsz, 8, &alen, DAL_TYPE_INT) && kgfnStmtExecute(&s);
    // Reached on failure too, since the chain above only sets ok and does not return.
    kgfnStmtRelease(&s);
    return ok;
  }
  bool close(u32 handle) {
    kgfnstmt s;
    const bool ok = kgfnStmtInit(&s, c_) && kgfnStmtPrepare(&s, DGM_STMT_CLOSE) &&
                    bind(&s, ":handle", &handle, 4, nullptr, DAL_TYPE_INT) && kgfnStmtExecute(&s);
    kgfnStmtRelease(&s);
    return ok;
  }

 private:
  static constexpr char kName[] = "+DATA.255.4294967295";
  // Turns the library's nonzero success into a bool, so that binds can be chained with the other
  // steps.
  static bool bind(kgfnstmt *s, const char *name, void *value, i32 size, u16 *alen, u16 type) {
    return kgfnStmtBind(s, nullptr, name, value, size, alen, type) != 0;
  }
  kgfnconn *c_;
};

TEST_F(Instance, OneSessionHoldsAtMost1024Files) {
  make_file(8, "");
  kgfphdl h;
  connect(&h);
  Statements st(&h.conn);
  u32 handle = 0;
  // Each open overwrites handle, so after the loop it names the last of the 1024 files; the others
  // are closed only by ending the session.
  for (int i = 0; i < 1024; i++) ASSERT_TRUE(st.open(&handle)) << i << ": " << kgetext(h.conn.gctx, 0);
  // Cleared so that the code and text read below can only come from the refused open.
  kgeclear(h.conn.gctx);
  EXPECT_FALSE(st.open(&handle));
  EXPECT_EQ(kgegec(h.conn.gctx), 15055u);
  EXPECT_TRUE(has(kgetext(h.conn.gctx, 0), "at most 1024 open files")) << kgetext(h.conn.gctx, 0);
  EXPECT_TRUE(has(log(), "VMD 0 vmd: open refused: a session may hold at most 1024 open files"));
  // The refused open was given the same variable, so this also needs it to have left the 1024th
  // handle in place.
  ASSERT_TRUE(st.close(handle));
  EXPECT_TRUE(st.open(&handle)) << "a closed file makes room";
  EXPECT_TRUE(session()) << "other sessions are not held to this one's files";
  kgfpTerm(&h);
}

// One message on a fresh connection: the reply, or "closed" when the instance ended the session.
std::string exchange(const std::string &sock, const std::vector<std::string> &bodies) {
  // Zero-filled, so the path copied in below without its terminator still ends in a zero.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, sock.data(), sock.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return "no connection";
  std::string out;
  for (const std::string &body : bodies) {
    std::string reply;
    dalwire::Reply r;
    // The first body that gets no reply ends the exchange and later ones are not sent. Replies
    // already received stay in the result: a plain "closed" therefore means the very first message
    // ended the session, while a refusal of the second would read "status 0 code 0;closed".
    if (!dalwire::send_msg(fd, body) || !dalwire::recv_msg(fd, &reply)) {
      out += "closed";
      break;
    }
    out += dalwire::decode(reply, &r) ? "status " + std::to_string(r.status) + " code " + std::to_string(r.code) + ";"
                                      : "undecodable;";
  }
  close(fd);
  return out;
}

TEST_F(Instance, ASessionBeginMustBeWhole) {
  const std::string sock = root_ + "/vmd/vmd.sock";
  dalwire::Writer begin('S');
  begin.str("");
  begin.str("");
  dalwire::Writer prepare('P');
  prepare.str(DGM_STMT_CLOSE);
  std::string past = begin.bytes();
  // Byte 0 is the message letter, so byte 1 belongs to the length of the first string.
  past[1] = 8;  // the user's length points past the message's end
  // The prepare that follows shows that the session begun is really usable.
  EXPECT_EQ(exchange(sock, {begin.bytes(), prepare.bytes()}), "status 0 code 0;status 0 code 0;");
  EXPECT_EQ(exchange(sock, {"S", prepare.bytes()}), "closed");
  EXPECT_EQ(exchange(sock, {past, prepare.bytes()}), "closed");
  // Five bytes leave the letter and the user's part, with nothing of the password.
  EXPECT_EQ(exchange(sock, {begin.bytes().substr(0, 5), prepare.bytes()}), "closed") << "no password";
}

TEST_F(Instance, FileSizesMustFitAndReadersDoNotResize) {
  make_file(8, "");
  kgfphdl h;
  open_file(&h, KGFP_OPEN_READ);
  // The file already has 8 blocks, so it is the read mode that is refused, not a change of size.
  EXPECT_EQ(kgfpResize(&h, 8), 0);
  EXPECT_EQ(kgegec(h.conn.gctx), 15260u) << "read-only";
  kgfpTerm(&h);
  open_file(&h);
  kgeclear(h.conn.gctx);
  // 2^60 times 2^12 is 2^72, which a 64-bit product would turn into 0.
  EXPECT_EQ(kgfpResize(&h, 1ull << 60), 0) << "2^60 blocks of 4096 bytes";
  EXPECT_EQ(kgegec(h.conn.gctx), 15124u);
  EXPECT_EQ(kgfpResize(&h, 8), 1);
  std::string block(4096, 'x');
  // Blocks count from 0, so 7 is the last of the 8 and can be read only if the refused size
  // changed nothing.
  EXPECT_EQ(kgfpRead(&h, 7, block.size(), block.data()), 1) << "the size is what it was";
  kgfpTerm(&h);
  connect(&h);
  u64 pbs = 0, glen = 320;
  char gen[321] = "";
  // 2^52 + 1 blocks: 4096 bytes once the product wraps.
  EXPECT_EQ(kgfpCreate("+DATA.200.1", 24, 4096, (1ull << 52) + 1, &h, &pbs, gen, &glen), 0);
  EXPECT_EQ(kgegec(h.conn.gctx), 15124u) << kgetext(h.conn.gctx, 0);
  kgfpTerm(&h);
  // One is make_file's create, the other the refused one, so the refusal came from the instance
  // and not from the library before it.
  EXPECT_EQ(stat("createfile"), 2u);
  connect(&h);
  u64 fsz = 0;
  EXPECT_EQ(kgfpOpen("+DATA.200.4294967295", 24, KGFP_OPEN_READ, 4096, &h, &pbs, &fsz), 0) << "nothing was made";
  EXPECT_EQ(kgegec(h.conn.gctx), 15173u);
  kgfpTerm(&h);
}

}  // namespace
