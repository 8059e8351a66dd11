// The file-access library: error translation into the OS error record, handle recycling,
// the entry guard, the control entry and block I/O requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "dgm_fixture.h"

using dgtest::has;

namespace {

using Library = DgmTest;

TEST(KgfoErrors, StackMessagesGoIntoTheRecord) {
  const std::string first = "VEX-15056: the request failed\n";
  auto filled = [](const std::string &lead, size_t size) {
    std::string t = lead;
    while (t.size() < size) t += 'x';
    return t;
  };
  struct Case {
    std::string pushed;  // "" pushes nothing
    std::string want;
  } cases[] = {
      // kgebem ends the message with a line feed, counted in its length.
      {filled(first, 199), filled(first, 199).substr(first.size()) + "\n"},
      {filled(first, 99), filled(first, 99) + "\n"},
      // The trim's edge: 161 bytes with the line feed, and 160.
      {filled(first, 160), filled(first, 160).substr(first.size()) + "\n"},
      {filled(first, 159), filled(first, 159) + "\n"},
      {filled("VEX-01611: broken\n", 199), filled("VEX-01611: broken\n", 199) + "\n"},
      {"", "<no error on stack>"},
  };
  for (const Case &c : cases) {
    dgtest::Gctx g;
    if (!c.pushed.empty()) kgepush(g.gp, 15056, c.pushed.c_str());
    slos rec;
    slosFillErr(&rec, 3, 3, "old", "old");
    kgfo_kge2slos(&rec, g.gp, 0, "kgfoIO01", KGFO_ERR_OTHER);
    EXPECT_EQ(rec.code, u32(KGFO_ERR_OTHER));
    EXPECT_STREQ(rec.tag1, "kgfoIO01");
    EXPECT_STREQ(rec.tag2, "kgfokge");
    EXPECT_EQ(std::string(rec.text), c.want.substr(0, sizeof rec.text - 1));
  }
}

TEST_F(Library, HandlesAreRecycled) {
  slos rec;
  kgfohdl *first = kgfoAllocHandle(&rec, ctx(), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ctx()->prebuilt, nullptr) << "the pre-built handle is lent out";
  EXPECT_EQ(first->fp.conn.gctx, ctx()->gp);
  kgfohdl *second = kgfoAllocHandle(&rec, ctx(), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->fp.conn.gctx, ctx()->gp) << "an environment of its own";
  // A handle of another context is not touched.
  slos r2;
  kgfoctx *other = kgfoCreateCtx(&r2, 0, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(kgfoFreeHandle(other, first, 0), 0);
  EXPECT_EQ(kgfoDestroyCtx(&r2, other, 1), 0u);
  EXPECT_EQ(kgfoFreeHandle(ctx(), first, 0), 1);
  EXPECT_EQ(ctx()->prebuilt, first) << "back in its slot";
  EXPECT_EQ(kgfoFreeHandle(ctx(), second, 0), 1);
  // While lent out the context is not destroyed, and stays usable.
  kgfohdl *lent = kgfoAllocHandle(&rec, ctx(), 1);
  EXPECT_EQ(kgfoDestroyCtx(&rec, ctx(), 1), u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag2, "kgfoDesCx1");
  EXPECT_EQ(kgfoFreeHandle(ctx(), lent, 0), 1);
}

TEST_F(Library, TheGuardStaysShutAfterAnOverlap) {
  slos rec;
  ctx()->nesting = 1;  // another guarded call is inside
  EXPECT_EQ(kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr), nullptr);
  EXPECT_EQ(rec.code, u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag1, "kgfocc");
  EXPECT_STREQ(rec.tag2, "kgfoOpn4");
  EXPECT_TRUE(has(rec.text, "(ccn=2)")) << rec.text;
  ctx()->nesting--;  // the other call leaves: the counter stays off by one
  EXPECT_EQ(kgfoCloseFile(&rec, ctx(), nullptr), u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag1, "kgfocc");
  EXPECT_EQ(stat("open"), 0u);
  ctx()->nesting = 0;
}

// A member record whose first item has type 0 makes the connect raise: every entry that
// connects reports it as a connection that failed, with the raise's text, and keeps nothing.
TEST_F(Library, ARaiseWhileConnectingBecomesTheRecord) {
  create();
  const auto reached = [&] { return stat("open") + stat("createfile") + stat("dropfile") + stat("groupstate"); };
  const u64 before = reached();
  const std::string sound = dgtest::read_member(root_, 1);
  dgtest::write_member(root_, 1, dgtest::with_empty_item(sound));
  slos rec;
  char name[KGFO_NAME_MAX + 1] = "f";
  struct Entry {
    const char *what;
    std::function<bool()> failed;
  } entries[] = {
      {"open", [&] { return kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr) == nullptr; }},
      {"create", [&] { return kgfoCreate2P(&rec, ctx(), "DATA", 4096, 10, KGFO_FILE_TYPE_NUMBERED, nullptr) == nullptr; }},
      {"delete", [&] { return kgfoDeleteFile(&rec, ctx(), "DATA", KGFO_FILE_TYPE_NUMBERED, nullptr) != 0; }},
      {"rename", [&] { return kgfoRenameFile(&rec, ctx(), "DATA", KGFO_FILE_TYPE_NAMED, "g", name) != 0; }},
      {"mount check", [&] { return kgfoCheckMount(&rec, ctx(), "DATA") == u32(KGFO_ERR_UNREACHABLE); }},
  };
  for (const Entry &e : entries) {
    SCOPED_TRACE(e.what);
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(rec.code, u32(KGFO_ERR_UNREACHABLE));
    EXPECT_STREQ(rec.tag1, "kgfoAl06");
    EXPECT_STREQ(rec.tag2, "kgfokge");
    EXPECT_TRUE(has(rec.text, "[kgfn_get_beqinfo02]")) << rec.text;
    EXPECT_NE(ctx()->prebuilt, nullptr) << "the handle went back";
    EXPECT_EQ(ctx()->nesting, 0u);
  }
  EXPECT_EQ(reached(), before) << "no statement reached the instance";
  dgtest::write_member(root_, 1, sound);
  kgfohdl *h = kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr);
  ASSERT_NE(h, nullptr) << rec.text;
  EXPECT_EQ(kgfoCloseFile(&rec, ctx(), h), 0u);
}

// A delete or rename the instance refuses failed; one whose call layer raised says so.
TEST_F(Library, DeleteAndRenameTagWhatFailedAndWhatWasRaised) {
  slos rec;
  char name[KGFO_NAME_MAX + 1] = "f";
  const auto del = [&] { return kgfoDeleteFile(&rec, ctx(), "DATA", KGFO_FILE_TYPE_NUMBERED, nullptr); };
  const auto ren = [&] { return kgfoRenameFile(&rec, ctx(), "DATA", KGFO_FILE_TYPE_NAMED, "g", name); };
  ASSERT_EQ(ctl("fail dropfile 1 15001"), "ok\n");
  EXPECT_EQ(del(), u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag1, "kgfoDel02");
  EXPECT_TRUE(has(rec.text, "VEX-15001")) << rec.text;
  EXPECT_EQ(ren(), u32(KGFO_ERR_OTHER)) << "the instance renames no numbered file";
  EXPECT_STREQ(rec.tag1, "kgfoRenameFile02");
  // The first statement of the call cannot be had and its error not read: the call layer raises.
  struct Case {
    std::function<u32()> call;
    const char *tag;
  } cases[] = {{del, "kgfoDel01"}, {ren, "kgfoRenameFile01"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    krg_fault_add("DALHandleAlloc", krg_fault_count("DALHandleAlloc") + 5, KRG_FAULT_FAIL, 0, nullptr);
    EXPECT_EQ(c.call(), u32(KGFO_ERR_OTHER));
    EXPECT_STREQ(rec.tag1, c.tag);
    EXPECT_STREQ(rec.tag2, "kgfokge");
    EXPECT_TRUE(has(rec.text, "[kgfnRecordErr03]")) << rec.text;
    EXPECT_NE(ctx()->prebuilt, nullptr);
  }
}

// A statement whose free fails raises in the call layer, at the call's first free or at every
// free: each entry that reaches one reports it with its own tag and code and keeps nothing of
// it (handle, connection, memory), and the context goes on working.  When every free fails,
// what is left is an environment with the handles that failed to go in it: the test releases
// it, so that the leak checker finds anything else left behind.
TEST_F(Library, AFailedStatementFreeBecomesTheRecord) {
  create();
  slos rec;
  kgfohdl *h = nullptr, *lent = nullptr;
  const auto open_file = [&] {
    return kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr);
  };
  const auto create_file = [&] {
    return kgfoCreate2P(&rec, ctx(), "DATA", 4096, 100, KGFO_FILE_TYPE_NUMBERED, nullptr);
  };
  struct Entry {
    const char *what;
    std::function<void()> before;  // runs without the fault
    std::function<u32()> call;
    u32 result;
    const char *tag;  // the record's, or nullptr for an entry without one
  } rows[] = {
      {"close", [&] { h = open_file(); }, [&] { return kgfoCloseFile(&rec, ctx(), h); },
       KGFO_ERR_CLOSE, "kgfoCls3"},
      {"commit", [&] { drop_file(), h = create_file(); },
       [&] { return u32(kgfoCommit2P(&rec, ctx(), h)); }, 0, "kgfoCmt2P1"},
      {"open refused", nullptr,
       [&] {
         return u32(kgfoOpenFile(&rec, ctx(), "NOSUCH", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED,
                                 nullptr) != nullptr);
       },
       0, "kgfoOpenFile01"},
      {"create refused", nullptr, [&] { return u32(create_file() != nullptr); }, 0, "kgfoCr2P01"},
      {"mount check", nullptr, [&] { return kgfoCheckMount(&rec, ctx(), "DATA"); }, KGFO_ERR_OTHER,
       "kgfoCkMt01"},
      {"free", [&] { h = open_file(); }, [&] { return u32(kgfoFreeHandle(ctx(), h, 0)); }, 1,
       nullptr},
      {"free of a handle with its own environment", [&] { lent = open_file(), h = open_file(); },
       [&] { return u32(kgfoFreeHandle(ctx(), h, 0)); }, 1, nullptr},
  };
  for (const Entry &e : rows)
    for (unsigned nth : {1u, 0u}) {
      SCOPED_TRACE(std::string(e.what) + (nth != 0 ? ", first free" : ", every free"));
      const size_t fds = entries("/proc/self/fd", "").size(), blocks = kghlive(ctx()->heap);
      h = nullptr;
      if (e.before) e.before();
      void *own = h != nullptr && h->fp.conn.gctx != ctx()->gp ? h->fp.conn.env : nullptr;
      krg_fault_reset();
      krg_fault_add("DALHandleFree", nth, KRG_FAULT_FAIL, 0, nullptr);
      slosClear(&rec);
      EXPECT_EQ(e.call(), e.result);
      krg_fault_reset();
      if (own != nullptr && nth == 0) {
        EXPECT_EQ(DALHandleFree(own, DAL_HTYPE_ENV), DAL_SUCCESS);
      }
      if (e.tag != nullptr) {
        EXPECT_EQ(rec.code, u32(KGFO_ERR_OTHER));
        EXPECT_STREQ(rec.tag1, e.tag);
        EXPECT_STREQ(rec.tag2, "kgfokge");
        EXPECT_TRUE(has(rec.text, "[kgfnRecordErr02]")) << rec.text;
      }
      if (lent != nullptr) {
        EXPECT_EQ(kgfoCloseFile(&rec, ctx(), lent), 0u);
        lent = nullptr;
      }
      EXPECT_NE(ctx()->prebuilt, nullptr) << "the handle went back";
      EXPECT_EQ(ctx()->nesting, 0u);
      kgfohdl *next = open_file();
      ASSERT_NE(next, nullptr) << rec.text;
      EXPECT_EQ(kgfoCloseFile(&rec, ctx(), next), 0u);
      EXPECT_EQ(kghlive(ctx()->heap), blocks);
      EXPECT_EQ(entries("/proc/self/fd", "").size(), fds) << "every connection closed";
    }
  // The context goes under the same fault too, leaving its environment.
  void *env = ctx()->env;
  krg_fault_add("DALHandleFree", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(proprdgmterm(&h_), 0u);
  krg_fault_reset();
  EXPECT_EQ(DALHandleFree(env, DAL_HTYPE_ENV), DAL_SUCCESS);
}

// An overlap found as an open or a create leaves ends the file it made; a free that fails
// there keeps the overlap's record.  The overlap is a real one: the call runs on a thread of
// its own, held 300 ms inside its statement, while this thread enters a guarded call.  The
// context's nesting counter is a plain counter without a lock, by the library's design (it
// finds overlapping calls, it does not keep them apart), so the two threads race on it,
// ordered only by that delay: the race is the one the guard is there to report.
TEST_F(Library, AFailedFreeAfterAnOverlapAtTheExit) {
  create();
  struct Case {
    const char *tag;
    const char *end;  // the statement that ends the file
    std::function<kgfohdl *(slos *)> call;
  } cases[] = {
      {"kgfoOpn5", "close",
       [&](slos *r) {
         return kgfoOpenFile(r, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr);
       }},
      {"kgfoCr2P07", "abortfile",
       [&](slos *r) {
         return kgfoCreate2P(r, ctx(), "DATA", 4096, 100, KGFO_FILE_TYPE_NUMBERED, nullptr);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    if (std::strcmp(c.end, "abortfile") == 0) drop_file();
    const u64 ended = stat(c.end);
    krg_fault_reset();
    krg_fault_delay("DALStmtExecute", nullptr, 300000);
    krg_fault_add("DALHandleFree", 0, KRG_FAULT_FAIL, 0, nullptr);
    slos rec, other;
    kgfohdl *h = nullptr;
    std::thread call([&] { h = c.call(&rec); });
    // Inside its statement: another guarded call overlaps it.
    while (krg_fault_count("DALStmtExecute") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kgfoCloseFile(&other, ctx(), nullptr), u32(KGFO_ERR_OTHER));
    call.join();
    krg_fault_reset();
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(rec.tag1, "kgfocc");
    EXPECT_STREQ(rec.tag2, c.tag);
    EXPECT_EQ(stat(c.end), ended + 1);
    EXPECT_NE(ctx()->prebuilt, nullptr) << "the handle went back";
    ctx()->nesting = 0;
  }
}

// Raises in the call layer on a handle's own stack become the record too.
TEST_F(Library, RaisesOnAHandleBecomeTheRecord) {
  create();
  slos rec;
  // A handle that never connected has no connection to look at: it counts as broken.
  kgfohdl *bare = kgfoAllocHandle(&rec, ctx(), 1);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(kgfoCheckHdl(&rec, ctx(), bare), u32(KGFO_ERR_UNREACHABLE));
  EXPECT_STREQ(rec.tag1, "kgfock03");
  EXPECT_TRUE(has(rec.text, "[kgfnRecordErr01]")) << rec.text;
  EXPECT_EQ(kgfoFreeHandle(ctx(), bare, 0), 1);
  // The block cache of a handle with an environment of its own cannot be built.
  kgfohdl *lent = kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr);
  kgfohdl *own = kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_RDWR, KGFO_FILE_TYPE_NUMBERED, nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own->fp.conn.gctx, ctx()->gp);
  u32 mb = 5;
  krg_fault_add("kghalf", 0, KRG_FAULT_FAIL, 0, "kgfArraySeg");
  EXPECT_EQ(kgfoControl(&rec, ctx(), own, KGFO_CTL_CACHE_ON, &mb), u32(KGFO_ERR_OTHER));
  krg_fault_reset();
  EXPECT_STREQ(rec.tag1, "kgfoCtl1");
  EXPECT_TRUE(has(rec.text, "[kgfArray_grow02]")) << rec.text;
  EXPECT_EQ(own->fp.cache, nullptr);
  EXPECT_EQ(kgfoControl(&rec, ctx(), own, KGFO_CTL_CACHE_ON, &mb), 0u);
  EXPECT_NE(own->fp.cache, nullptr);
  EXPECT_EQ(kgfoCloseFile(&rec, ctx(), own), 0u);
  EXPECT_EQ(kgfoCloseFile(&rec, ctx(), lent), 0u);
}

TEST_F(Library, OpenModesAndTypes) {
  create();
  slos rec;
  struct Case {
    u32 mode;
    bool opened;
    u32 hmode;
  } cases[] = {{KGFO_MODE_READ, true, KGFO_MODE_READ}, {KGFO_MODE_READ_ALT, true, KGFO_MODE_READ},
               {KGFO_MODE_RDWR, true, KGFO_MODE_RDWR}, {KGFO_MODE_RS, true, KGFO_MODE_RS},
               {KGFO_MODE_LOCAL, false, 0},            {5, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    kgfohdl *h = kgfoOpenFile(&rec, ctx(), "DATA", 4096, c.mode, KGFO_FILE_TYPE_NUMBERED, nullptr);
    ASSERT_EQ(h != nullptr, c.opened);
    if (h == nullptr) {
      EXPECT_STREQ(rec.tag2, "kgfoOpenFile05");
      continue;
    }
    EXPECT_EQ(h->mode, c.hmode);
    EXPECT_EQ(kgfoCloseFile(&rec, ctx(), h), 0u);
  }
  EXPECT_EQ(kgfoOpenFile(&rec, ctx(), "DATA", 4096, KGFO_MODE_READ, 25, nullptr), nullptr);
  EXPECT_STREQ(rec.tag2, "kgfoOpenFile03");
  EXPECT_EQ(kgfoCreate2P(&rec, ctx(), "DATA", 4096, 10, KGFO_FILE_TYPE_NAMED, nullptr), nullptr);
  EXPECT_STREQ(rec.tag2, "kgfoCr2P03");
  EXPECT_EQ(kgfoCommit2P(&rec, ctx(), nullptr), 1);
  EXPECT_EQ(kgfoRenameFile(&rec, ctx(), "DATA", KGFO_FILE_TYPE_NUMBERED, "x", nullptr), u32(KGFO_ERR_BADARG));
  EXPECT_EQ(kgfoCheckMount(&rec, ctx(), "NOSUCH"), u32(KGFO_ERR_NOTMOUNTED));
  EXPECT_STREQ(rec.text, "diskgroup NOSUCH not mounted ()");
  EXPECT_EQ(kgfoCheckMount(&rec, ctx(), "DATA"), 0u);
}

TEST_F(Library, ControlChecksItsHandle) {
  create();
  ASSERT_EQ(open(prkrg_install_level), 0u);
  slos rec;
  kgfoctx *other = kgfoCreateCtx(&rec, 0, 0);
  ASSERT_NE(other, nullptr);
  u32 mb = 5;
  kgfohdl *h = hdl();
  for (u32 code : {u32(KGFO_CTL_CACHE_ON), u32(KGFO_CTL_CACHE_OFF)}) {
    EXPECT_EQ(kgfoControl(&rec, ctx(), nullptr, code, &mb), u32(KGFO_ERR_BADARG)) << code;
    EXPECT_EQ(kgfoControl(&rec, other, h, code, &mb), u32(KGFO_ERR_BADARG)) << code;
    EXPECT_STREQ(rec.tag1, "kgfovo");
  }
  EXPECT_EQ(kgfoDestroyCtx(&rec, other, 1), 0u);
  for (u32 bad : {0u, 101u}) {
    EXPECT_EQ(kgfoControl(&rec, ctx(), h, KGFO_CTL_CACHE_ON, &bad), u32(KGFO_ERR_BADARG));
    EXPECT_STREQ(rec.tag2, "kgfoCtl4");
    EXPECT_EQ(h->fp.cache, nullptr);
  }
  ASSERT_EQ(kgfoControl(&rec, ctx(), h, KGFO_CTL_CACHE_ON, &mb), 0u);
  ASSERT_NE(h->fp.cache, nullptr);
  EXPECT_EQ(h->fp.cache->nslots, 320u);
  EXPECT_EQ(h->fp.cache->rowblocks, 4u);
  EXPECT_EQ(kgfoControl(&rec, ctx(), h, KGFO_CTL_CACHE_OFF, nullptr), 0u);
  EXPECT_EQ(h->fp.cache, nullptr);
  u32 most = 100;
  ASSERT_EQ(kgfoControl(&rec, ctx(), h, KGFO_CTL_CACHE_ON, &most), 0u) << "100 is the largest size";
  EXPECT_EQ(h->fp.cache->nslots, 6400u);
  EXPECT_EQ(kgfoControl(&rec, ctx(), h, KGFO_CTL_CACHE_OFF, nullptr), 0u);
  EXPECT_EQ(kgfoControl(&rec, ctx(), h, 9, &mb), u32(KGFO_ERR_BADARG));
  EXPECT_STREQ(rec.tag2, "kgfoCtl2");
}

// Requests over a handle of file 255: `n` single-block requests from block `first`.
struct Requests {
  std::vector<kgfoIOReq> reqs;
  std::vector<kgfoIOReq *> list;
  std::vector<u8> buf;
  Requests(kgfohdl *h, u32 n, u32 first, u8 op) : reqs(n), buf(size_t{n} * 4096) {
    for (u32 i = 0; i < n; i++) {
      reqs[i] = kgfoIOReq{h, buf.data() + size_t{i} * 4096, first + i, op, 1, 0};
      list.push_back(&reqs[i]);
    }
  }
  u32 io(slos *rec, kgfoctx *ctx, i32 nwait = -1, u32 timeout = KGFO_WAIT_FOREVER) {
    const i32 n = static_cast<i32>(list.size());
    return kgfoIO(rec, ctx, list.data(), n, list.data(), nwait < 0 ? n : nwait, nullptr, 0, timeout);
  }
};

TEST_F(Library, IORequests) {
  create();
  ASSERT_EQ(open(prkrg_reboot_level), 0u);  // read-only
  slos rec;
  kgfohdl *h = hdl();
  Requests none(h, 0, 0, KGFO_OP_READ);
  EXPECT_EQ(none.io(&rec, ctx()), 0u);
  Requests two(h, 2, 25, KGFO_OP_READ);
  EXPECT_EQ(two.io(&rec, ctx(), 1), u32(KGFO_ERR_BADARG)) << "the wait count differs";
  EXPECT_EQ(rec.code, 0u);
  Requests copy(h, 2, 25, KGFO_OP_READ);
  EXPECT_EQ(kgfoIO(&rec, ctx(), two.list.data(), 2, copy.list.data(), 2, nullptr, 0, KGFO_WAIT_FOREVER),
            u32(KGFO_ERR_BADARG))
      << "another wait list of the same count";
  EXPECT_EQ(rec.code, 0u);
  EXPECT_EQ(two.reqs[0].done + copy.reqs[0].done, 0u);
  EXPECT_EQ(two.io(&rec, ctx(), -1, 0xFFFFFFFEu), u32(KGFO_ERR_BADARG));
  EXPECT_EQ(two.reqs[0].done, 0u) << "no request touched";
  Requests w(h, 1, 25, KGFO_OP_WRITE);
  EXPECT_EQ(w.io(&rec, ctx()), u32(KGFO_ERR_BADARG));
  EXPECT_EQ(rec.code, u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag2, "kgfoIOro");
  EXPECT_EQ(stat("write"), 1u) << "only the create's boot block";
  // The third of five fails in the call layer: 3, the first two done.
  Requests five(h, 5, 25, KGFO_OP_READ);
  five.reqs[2].block = 0xFFFFFF00u;
  EXPECT_EQ(five.io(&rec, ctx()), u32(KGFO_ERR_IO));
  EXPECT_EQ(rec.code, u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag1, "kgfoIO02");
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(five.reqs[i].done, i < 2 ? u16(KGFO_REQ_DONE) : 0u) << i;
  // A busy handle is not waited for.
  ASSERT_EQ(kgfpSetBusy(&h->fp), 1);
  EXPECT_EQ(two.io(&rec, ctx()), u32(KGFO_ERR_OTHER));
  EXPECT_STREQ(rec.tag2, "kgfoIOcx");
  EXPECT_STREQ(rec.text, "concurrent access to handle");
  kgfpClearBusy(&h->fp);
  // A handle of another context: refused before its busy bit is taken, each operation with its tag.
  kgfoctx *other = kgfoCreateCtx(&rec, 0, 0);
  EXPECT_EQ(two.io(&rec, other), u32(KGFO_ERR_BADARG));
  EXPECT_STREQ(rec.tag1, "kgfovo");
  EXPECT_STREQ(rec.tag2, "kgfoIO3");
  EXPECT_EQ(w.io(&rec, other), u32(KGFO_ERR_BADARG));
  EXPECT_STREQ(rec.tag1, "kgfovo");
  EXPECT_STREQ(rec.tag2, "kgfoIO4");
  EXPECT_EQ(h->fp.flags & KGFP_FLAG_BUSY, 0u);
  EXPECT_EQ(kgfoDestroyCtx(&rec, other, 1), 0u);
  EXPECT_EQ(two.io(&rec, ctx()), 0u);
}

TEST_F(Library, ConcurrentRequestsOnOneHandle) {
  create();
  ASSERT_EQ(open(prkrg_reboot_level), 0u);
  ASSERT_EQ(ctl("delay 5"), "ok\n");
  kgfohdl *h = hdl();
  // On the library alone a request either completes or is refused at once.
  std::atomic<int> busy{0}, done{0};
  auto direct = [&] {
    for (int i = 0; i < 5; i++) {
      Requests r(h, 1, 25, KGFO_OP_READ);
      slos rec;
      const u32 rc = r.io(&rec, ctx());
      if (rc == 0) done++;
      if (rc == KGFO_ERR_OTHER && std::strcmp(rec.tag2, "kgfoIOcx") == 0) busy++;
    }
  };
  std::thread a(direct), b(direct);
  a.join();
  b.join();
  EXPECT_EQ(busy.load() + done.load(), 10);
  // Through the adapter, eight readers of one location all get their pages.
  done = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++)
    readers.emplace_back([&] {
      std::vector<u8> page(PROPR_PAGE_SIZE);
      for (int i = 0; i < 5; i++)
        if (read(PROPR_PAGE_SIZE * u32(i), page.data()) == 0) done++;
    });
  for (auto &t : readers) t.join();
  EXPECT_EQ(done.load(), 40);
}

TEST_F(Library, ConcurrentMountChecksShareThePrebuiltHandle) {
  // One location open elsewhere keeps its own handle; the pre-built one is free.
  slos rec;
  kgfohdl *elsewhere = kgfoAllocHandle(&rec, ctx(), 1);
  kgfohdl *own = kgfoAllocHandle(&rec, ctx(), 1);
  ASSERT_EQ(kgfoFreeHandle(ctx(), elsewhere, 0), 1);
  ASSERT_EQ(ctx()->prebuilt, elsewhere);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        slos r;
        if (kgfoCheckMount(&r, ctx(), "DATA") == 0) ok++;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_NE(ctx()->prebuilt, nullptr) << "back in its slot";
  EXPECT_EQ(kgfoFreeHandle(ctx(), own, 0), 1);
}

}  // namespace
