// Every statement once against the strict instance, the handle's states, the group-state
// query and the files it keeps on the group's disks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dg_fixture.h"

using dgtest::has;
using dgtest::raised;

namespace {

using Calls = VmdTest;

// Each byte depends on its block and its offset, so swapped or shifted blocks show up. Byte 0 is
// 0, and byte 4096, the first of block 1, is 1 * 7 + 4096 % 251 = 87. The cast keeps the low 8
// bits of larger sums.
std::string pattern(u32 blocks) {
  std::string data(blocks * 4096ull, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i / 4096) * 7 + i % 251);
  return data;
}

// Walks one handle through create, commit, open, close, queries, delete and abort. The order is
// bound to the counts at the end: an added call changes them.
TEST_F(Calls, EveryStatementOnce) {
  kgfphdl h;
  connect(&h);
  // glen goes in as the room in gen and comes back as the length of the name, here 11; gen has one
  // byte more than that room.
  u64 pbs = 0, fsz = 0, glen = 320;
  char gen[321] = "";
  ASSERT_EQ(1, kgfpCreate("+DATA.255.1", 24, 4096, 8, &h, &pbs, gen, &glen));
  EXPECT_EQ("+DATA.255.1", std::string(gen, glen));
  const std::string data = pattern(2);
  ASSERT_EQ(1, kgfpWrite(&h, 0, data.size(), data.data()));
  ASSERT_EQ(1, kgfpCommit(&h));
  // Commit gives up the connection, as close and rubout do, so the handle is completed again
  // before the next statement.
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  // The file was created with 1 as its last number; 4294967295 in that place still finds it.
  ASSERT_EQ(1, kgfpOpen("+DATA.255.4294967295", 24, KGFP_OPEN_WRITE, 4096, &h, &pbs, &fsz));  // resizable
  EXPECT_EQ(8u, fsz);
  std::string back(data.size(), '\0');
  ASSERT_EQ(1, kgfpRead(&h, 0, back.size(), back.data()));
  EXPECT_EQ(data, back);
  EXPECT_EQ(1, kgfpResize(&h, 8));
  ASSERT_EQ(1, kgfpClose(&h));
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  // The 9s differ from the expected disk 0, so the check shows that the call stored a value.
  u16 count = 0, disks[3] = {9, 9, 9};
  u32 aus[3] = {0, 0, 0};
  ASSERT_EQ(1, kgfpMapExtent(&h, "+DATA.255.1", 0, &count, disks, aus));
  EXPECT_EQ(1, count);
  EXPECT_EQ(0, disks[0]);
  EXPECT_GE(aus[0], 3u);
  char state[32];
  ASSERT_EQ(1, kgfpGroupState("data", &h, state, sizeof state));
  EXPECT_STREQ("MOUNTED", state);
  char name[255];
  u32 mb = 0;
  ASSERT_EQ(1, kgfpDiskInfo(&h, ("+" + root_ + "/disks/DATA_0.img").c_str(), name, &mb));
  EXPECT_STREQ("DATA_0000", name);
  EXPECT_EQ(64u, mb);
  // The group name is passed with a two-byte length in front, low byte first: 04 00, then DATA.
  // The explicit 2 keeps the zero byte, which would otherwise end the literal.
  const std::string counted = std::string("\x04\x00", 2) + "DATA";
  u16 number = 0, ndisks = 0;
  u32 ausize = 0;
  char paths[4][KGFP_PATH_ROW] = {};
  ASSERT_EQ(1, kgfpGetDGInfo(&h, reinterpret_cast<const u8 *>(counted.data()), &number, &ausize, &ndisks, paths, 4));
  EXPECT_EQ(1, number);
  EXPECT_EQ(1048576u, ausize);
  EXPECT_EQ(1, ndisks);
  EXPECT_EQ(root_ + "/disks/DATA_0.img", paths[0]);
  u64 rlen = 320;
  // The refused rename still reaches the instance, which is why renamefile is counted once below.
  EXPECT_EQ(0, kgfpRename(&h, "+DATA.255.1", "+DATA/krg", gen, &rlen, 24));  // numbered files keep their names
  EXPECT_EQ(15124u, kgegec(h.conn.gctx));
  u32 type = 0, blocks = 0;
  u64 lbs = 0;
  ASSERT_EQ(1, kgfpFileAttr(&h, "+DATA.255.1", &type, &blocks, &lbs, 0));
  EXPECT_EQ(24u, type);
  EXPECT_EQ(8u, blocks);
  EXPECT_EQ(4096u, lbs);
  kgfpRubout(&h);
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  // Differs from the earlier call only in the last argument; together the two account for one
  // getfileattr and one getfileattr5.
  ASSERT_EQ(1, kgfpFileAttr(&h, "+DATA.255.1", &type, &blocks, &lbs, 1));
  kgfpRubout(&h);
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, kgfpDelete(&h, "+DATA.255.1", 24));
  // Delete keeps the connection, so the same name can be created at once. This second create gives
  // the abort something to undo.
  ASSERT_EQ(1, kgfpCreate("+DATA.255.1", 24, 4096, 8, &h, &pbs, gen, &glen));
  kgfpAbort(&h);
  EXPECT_EQ(KGFP_MAGIC_ENV, h.magic);
  kgfpTerm(&h);
  const char *const once[] = {"open",      "createfile", "commitfile", "close",       "resizefile", "dropfile",
                              "mapextent", "getfileattr", "getfileattr5", "groupstate", "diskinfo",   "groupdisks",
                              "abortfile"};
  // Comparing with a std::string compares the text, not the pointers. createfile is the one name
  // expected twice, for the committed file and the aborted one.
  for (const char *n : once) EXPECT_EQ(n == std::string("createfile") ? 2u : 1u, stat(n)) << n;
  EXPECT_EQ(1u, stat("read"));
  EXPECT_EQ(1u, stat("write"));
  EXPECT_EQ(1u, stat("renamefile"));
  // One in total, although the handle is completed several times.
  EXPECT_EQ(1u, stat("sessionevent"));
}

// Follows the magic value through environment, connected and open. Some calls in the wrong state
// raise an error, while others just return 0, and the test fixes which does which.
TEST_F(Calls, HandleStates) {
  kgfphdl h;
  ASSERT_EQ(1, kgfpInitEnv(&h, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(KGFP_MAGIC_ENV, h.magic);
  u64 pbs = 0, fsz = 0;
  kgectx *gp = h.conn.gctx;
  // 54047 is 0xD31F, the value of a handle that has its environment but no connection yet.
  EXPECT_TRUE(has(raised(gp, [&] { kgfpOpen("+DATA.255.4294967295", 24, KGFP_OPEN_READ, 4096, &h, &pbs, &fsz); }),
                  "[kgfpCheckInit], [54047]"));
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(KGFP_MAGIC_CONN, h.magic);
  EXPECT_EQ(0, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));  // not 0xD31F
  EXPECT_EQ(0, kgfpClose(&h));  // nothing open: 0 and no change
  EXPECT_EQ(KGFP_MAGIC_CONN, h.magic);
  EXPECT_TRUE(has(raised(gp, [&] { kgfpCommit(&h); }), "[kgfpCheckMagic], [57005]"));
  EXPECT_EQ(0, kgfpOpen("+DATA.255.4294967295", 24, KGFP_OPEN_READ, 4096, &h, &pbs, &fsz));  // no such file yet
  EXPECT_EQ(15173u, kgegec(gp));
  kgfpTerm(&h);
  make_file(4, pattern(4));
  ASSERT_EQ(1, kgfpInitEnv(&h, nullptr, nullptr, nullptr, nullptr, 0));
  // The handle was ended and set up anew, so the context is fetched again; the old pointer belongs
  // to the earlier environment.
  gp = h.conn.gctx;
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, kgfpOpen("+DATA.255.4294967295", 24, KGFP_OPEN_RS, 4096, &h, &pbs, &fsz));  // "rs"
  EXPECT_EQ(KGFP_MAGIC_OPEN, h.magic);
  const std::string block(4096, 'x');
  EXPECT_EQ(0, kgfpWrite(&h, 0, block.size(), block.data()));  // read-only access
  EXPECT_EQ(15260u, kgegec(gp));
  // The refused write did not disturb the open file, so the close still succeeds and takes the
  // handle back to the environment state.
  EXPECT_EQ(1, kgfpClose(&h));
  EXPECT_EQ(KGFP_MAGIC_ENV, h.magic);
  EXPECT_EQ(0u, h.conn.connected);
  // Reused after the rubout: connected again first.
  EXPECT_TRUE(has(raised(gp, [&] { kgfpOpen("+DATA.255.4294967295", 24, KGFP_OPEN_WRITE, 4096, &h, &pbs, &fsz); }), "[kgfpCheckInit]"));
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, kgfpOpen("+DATA.255.4294967295", 24, KGFP_OPEN_WRITE, 4096, &h, &pbs, &fsz));  // "w"
  EXPECT_EQ(1, kgfpWrite(&h, 0, block.size(), block.data()));
  // A failed commit leaves the file open and connected; a committed file is not created again.
  EXPECT_EQ(0, kgfpCommit(&h));
  EXPECT_EQ(KGFP_MAGIC_OPEN, h.magic);
  // The reset has to bring the still open handle back to the environment state, or the
  // InitComplete after it would return 0.
  kgfpReset(&h);
  ASSERT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  u64 glen = 320;
  char gen[321];
  // Unlike the failed commit, a failed create leaves nothing open: the handle stays connected.
  EXPECT_EQ(0, kgfpCreate("+DATA.255.1", 24, 4096, 4, &h, &pbs, gen, &glen));
  EXPECT_EQ(15046u, kgegec(gp));
  EXPECT_EQ(KGFP_MAGIC_CONN, h.magic);
  kgfpTerm(&h);
}

TEST_F(Calls, BusyFlag) {
  kgfphdl h;
  ASSERT_EQ(1, kgfpInitEnv(&h, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(1, kgfpSetBusy(&h));
  // Setting the flag succeeds only when it was clear, so a second claim gets 0 until the first is
  // cleared.
  EXPECT_EQ(0, kgfpSetBusy(&h));
  kgfpClearBusy(&h);
  EXPECT_EQ(1, kgfpSetBusy(&h));
  kgfpTerm(&h);
}

TEST_F(Calls, GroupStateQuery) {
  kgfphdl h;
  connect(&h);
  struct Case {
    const char *group, *control, *expect;
  };
  // Order matters: the dismount sent for the second case changes what DATA reports from then on.
  // An unknown group is no error but a success with an empty state.
  const Case cases[] = {{"data", "", "MOUNTED"}, {"DATA", "dismount DATA", "DISMOUNTED"}, {"OTHER", "", ""}};
  for (const Case &c : cases) {
    if (*c.control) {
      EXPECT_EQ("ok\n", ctl(c.control));
    }
    // Filled beforehand, so an empty result proves that the call wrote the terminator.
    char state[32] = "junk";
    EXPECT_EQ(1, kgfpGroupState(c.group, &h, state, sizeof state)) << c.group;
    EXPECT_STREQ(c.expect, state) << c.group;
  }
  // The truncation check below needs the state MOUNTED, so the dismount is undone first.
  EXPECT_EQ("ok\n", ctl("mount DATA"));
  // A state that fills the buffer keeps its terminator inside it.
  struct {
    char buf[7];
    char canary = 'C';
  } small;
  // MOUNTED needs 8 bytes with its terminator; 7 bytes hold MOUNTE and the terminator, and the
  // canary right behind must stay untouched.
  EXPECT_EQ(1, kgfpGroupState("DATA", &h, small.buf, sizeof small.buf));
  EXPECT_STREQ("MOUNTE", small.buf);
  EXPECT_EQ('C', small.canary);
  // A name of 32 characters does not fit the upper-case field: refused before the query.
  const std::string long_name(32, 'g');
  char state[32];
  const u64 before = stat("groupstate");
  EXPECT_TRUE(has(raised(h.conn.gctx, [&] { kgfpGroupState(long_name.c_str(), &h, state, sizeof state); }),
                  "[kgfpGroupState01], [32]"));
  // An unchanged count shows that the name was refused before any statement was sent.
  EXPECT_EQ(before, stat("groupstate"));
  // 31 characters are the longest name accepted; the group does not exist, yet the query itself
  // succeeds.
  EXPECT_EQ(1, kgfpGroupState(std::string(31, 'g').c_str(), &h, state, sizeof state));
  kgfpTerm(&h);
}

TEST_F(Calls, KfmuExtractsWhatWasWritten) {
  const std::string data = pattern(40);
  make_file(40, data);
  EXPECT_EQ("ok\n", ctl("heartbeat off"));
  const std::string out = root_ + "/x";
  // The tool gets the disk images by its own discovery string, so the comparison checks the bytes
  // on disk and not what the instance would return.
  const krgtest::Output r = krgtest::run(krgtest::bindir() + "/kfmu -extract DATA.255 -output " + out +
                                         " -nodir -noreport -noheart -diskstring \"" + root_ + "/disks/*.img\"");
  EXPECT_EQ(0, r.status) << r.err;
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, got);
}

}  // namespace
