// Finding the local instance in group services, the bequeath item, and the errors a
// connection records: no group services, no member, sessions killed, the server's own.
#include <gtest/gtest.h>

#include "dg_fixture.h"

using dgtest::has;
using dgtest::member_record;
using dgtest::raised;
using dgtest::write_local_node;
using dgtest::write_member;

namespace {

class FindNode : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(1, kgfnInitEnv(&c_, nullptr, nullptr, nullptr, nullptr, 0));
  }
  void TearDown() override {
    kgfnDestroyEnv(&c_);
    TempRootTest::TearDown();
  }
  // The SID of the member found, or "error N" for the top error.
  std::string find(const char *sid) {
    int ok = 0;
    kgeclear(c_.gctx);
    const std::string err = raised(c_.gctx, [&] { ok = kgfnFindLocalNode(&c_, sid, nullptr); });
    if (ok) return kgfn_pub_sid(c_.pubdata, c_.publen);
    return "error " + std::to_string(kgegec(c_.gctx)) + (err.empty() ? "" : " raised");
  }
  kgfnconn c_{};
};

struct SelectCase {
  const char *what;
  std::vector<std::pair<u32, std::string>> members;  // member number, record
  u32 local_node;
  const char *sid;
  const char *expect;
};

std::string beq(const std::string &path) { return path; }

TEST_F(FindNode, MemberSelection) {
  const std::string a = member_record(1, "+A", "/h", {{1, beq("/s/a")}});
  const std::string b = member_record(2, "+B", "/h", {{1, beq("/s/b")}});
  std::string sid_unterminated = member_record(2, "", "/h", {{1, beq("/s/x")}});
  sid_unterminated.replace(12, 32, std::string(32, 'S'));  // no NUL in the SID field
  std::string home_past_end = member_record(2, "+H", "/h", {});
  home_past_end[10] = static_cast<char>(200);  // 45 + L passes the record's end
  // The items' bound: the record's end, exactly.
  const std::string item_at_end = member_record(2, "+I", "/h", {{2, "xy"}, {1, beq("/s/i")}});
  const std::string item_past_end = item_at_end.substr(0, item_at_end.size() - 1);
  const SelectCase cases[] = {
      {"by SID", {{0, a}, {1, b}}, 1, "+B", "+B"},
      {"by local node", {{0, a}, {1, b}}, 2, nullptr, "+B"},
      {"45-byte record skipped", {{0, b.substr(0, 45)}, {3, member_record(2, "+C", "/h", {})}}, 2, nullptr, "+C"},
      {"SID without NUL skipped", {{0, sid_unterminated}, {1, b}}, 2, nullptr, "+B"},
      {"home past the end skipped", {{0, home_past_end}, {1, b}}, 2, nullptr, "+B"},
      {"no items: ends at 45 + L", {{0, member_record(2, "+E", "/h", {})}, {1, b}}, 2, nullptr, "+E"},
      {"last item ends at the end", {{0, item_at_end}, {1, b}}, 2, nullptr, "+I"},
      {"last item one byte past the end skipped", {{0, item_past_end}, {1, b}}, 2, nullptr, "+B"},
      {"unknown SID", {{0, a}, {1, b}}, 1, "+Z", "error 15077"},
      {"no member of the node", {{0, a}}, 5, nullptr, "error 15077"},
  };
  for (const SelectCase &c : cases) {
    std::filesystem::remove_all(root_ + "/gs");
    write_local_node(root_, c.local_node);
    for (const auto &m : c.members) write_member(root_, m.first, m.second);
    EXPECT_EQ(c.expect, find(c.sid)) << c.what;
  }
}

TEST_F(FindNode, NoGroupServicesRecords29701) {
  EXPECT_EQ("error 29701", find(nullptr));
  EXPECT_TRUE(has(kgetext(c_.gctx, 0), "VEX-29701"));
}

TEST_F(FindNode, BequeathItemTable) {
  const std::string twenty(20, 'v');
  struct Case {
    const char *what;
    std::vector<std::pair<u32, std::string>> items;
    const char *expect;  // the value, or a raised tag, or "none"
  };
  const Case cases[] = {
      {"second item", {{2, "abc"}, {1, twenty}}, "vvvvvvvvvvvvvvvvvvvv"},
      {"no bequeath item", {{2, "abc"}}, "none"},
      {"type 0", {{0, "abc"}}, "[kgfn_get_beqinfo02]"},
      {"empty value", {{1, ""}}, "[kgfn_get_beqinfo05]"},
  };
  for (const Case &c : cases) {
    const std::string rec = member_record(1, "+A", "/home", c.items);
    const u8 *value = nullptr;
    u16 len = 0;
    int found = 0;
    const std::string err = raised(c_.gctx, [&] {
      found = kgfn_get_beqinfo(c_.gctx, reinterpret_cast<const u8 *>(rec.data()), rec.size(), &value, &len);
    });
    const std::string got = !err.empty() ? err : found ? std::string(reinterpret_cast<const char *>(value), len) : "none";
    EXPECT_TRUE(has(got, c.expect)) << c.what << ": " << got;
  }
  // A value that runs past the record.
  std::string rec = member_record(1, "+A", "/home", {{1, twenty}});
  rec.resize(rec.size() - 5);
  const u8 *value = nullptr;
  u16 len = 0;
  EXPECT_TRUE(has(raised(c_.gctx, [&] {
                    kgfn_get_beqinfo(c_.gctx, reinterpret_cast<const u8 *>(rec.data()), rec.size(), &value, &len);
                  }),
                  "[kgfn_get_beqinfo04]"));
}

TEST_F(FindNode, TraceLevelWords) {
  dbgc *d = kgfnInitDiag(c_.gctx);
  ASSERT_NE(nullptr, d);
  const std::pair<u32, u32> cases[] = {{1, 0}, {2, 2}, {3, 3}, {4, 5}, {0, 3}};
  for (const auto &c : cases) {
    kgfnSetTrace(c_.gctx, d, c.first);
    EXPECT_EQ(c.second, dbgdLevel(d, "KGF")) << c.first;
  }
}

using Connection = VmdTest;

// The connect step with a SID: a SID no member publishes is tried again without it; with no
// member published at all the connect fails with 15077.
TEST_F(Connection, UnknownSidRetriedWithoutItAndNoMember) {
  for (const bool published : {true, false}) {
    if (!published) {
      EXPECT_EQ("ok\n", ctl("unpublish"));
    }
    kgfphdl h;
    ASSERT_EQ(1, kgfpInitEnv(&h, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(published ? 1 : 0, kgfpInitComplete(&h, "_krg", "+NOPE", nullptr, nullptr, nullptr, nullptr));
    if (published) {
      EXPECT_EQ("+VMD1", std::string(kgfn_pub_sid(h.conn.pubdata, h.conn.publen)));
    } else {
      EXPECT_EQ(15077u, kgegec(h.conn.gctx));
      EXPECT_EQ(KGFP_MAGIC_ENV, h.magic);
    }
    kgfpTerm(&h);
  }
}

// A failed query leaves the failure's number and text on the stack: a broken connection, or
// the server's own error.
TEST_F(Connection, FailedQueryRecordsItsError) {
  struct Case {
    const char *control;
    u32 code;
    const char *text;
  };
  const Case cases[] = {{"kill-sessions", 1611, "VEX-01611: "},
                        {"fail groupstate 1 15999", 15999, "VEX-15999: injected failure of groupstate"}};
  for (const Case &c : cases) {
    kgfphdl h;
    connect(&h);
    EXPECT_EQ("ok\n", ctl(c.control));
    char state[32];
    EXPECT_EQ(0, kgfpGroupState("DATA", &h, state, sizeof state)) << c.control;
    EXPECT_EQ(c.code, kgegec(h.conn.gctx)) << c.control;
    EXPECT_EQ(0u, std::string(kgetext(h.conn.gctx, 0)).find(c.text)) << kgetext(h.conn.gctx, 0);
    if (c.code == 1611) {
      // The disconnect of a broken connection records it again and still marks it.
      kgeclear(h.conn.gctx);
      kgfnDisconnect(&h.conn);
      EXPECT_EQ(1611u, kgegec(h.conn.gctx));
      EXPECT_EQ(0u, h.conn.connected);
      EXPECT_EQ(nullptr, h.conn.svchp);
    }
    kgfpTerm(&h);
  }
}

TEST_F(Connection, StatementsAndBindsMustBeTheInstancesOwn) {
  kgfphdl h;
  connect(&h);
  // A text the instance does not know is refused by name.
  kgfnstmt s;
  ASSERT_EQ(1, kgfnStmtInit(&s, &h.conn));
  EXPECT_EQ(1, kgfnStmtPrepare(&s, "select 1 from dual"));
  EXPECT_EQ(0, kgfnStmtExecute(&s));
  EXPECT_EQ(6550u, kgegec(h.conn.gctx));
  EXPECT_TRUE(has(kgetext(h.conn.gctx, 0), "statement not known: select 1 from dual"));
  // A known text with a bind of the wrong size.
  u64 wide = 1;
  EXPECT_EQ(1, kgfnStmtPrepare(&s, DGM_STMT_CLOSE));
  EXPECT_EQ(1, kgfnStmtBind(&s, nullptr, ":handle", &wide, 8, nullptr, DAL_TYPE_INT));
  EXPECT_EQ(0, kgfnStmtExecute(&s));
  EXPECT_EQ(1008u, kgegec(h.conn.gctx));
  kgfnStmtRelease(&s);
  kgfpTerm(&h);
}

TEST_F(Connection, InjectedCallFailuresAreRecorded) {
  kgfphdl h;
  ASSERT_EQ(1, kgfpInitEnv(&h, nullptr, nullptr, nullptr, nullptr, 0));
  krg_fault_add("DALServerAttach", 1, KRG_FAULT_FAIL, 12541, nullptr);
  EXPECT_EQ(0, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(12541u, kgegec(h.conn.gctx));
  krg_fault_add("kgxgncin", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(0, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(29701u, kgegec(h.conn.gctx));
  krg_fault_reset();
  krg_fault_add("skfnbeqGetConnectString", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(0, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, kgfpInitComplete(&h, "_krg", nullptr, nullptr, nullptr, nullptr, nullptr));
  kgfpTerm(&h);
}

}  // namespace
