// The checks every handler on a context starts with, each in its own words:
// a NULL context, an untagged one (where the handler checks the tag) and a
// context without back end are refused with PROPR_ERR_NULL_CTX and the
// handler's own trace, before anything else.
#include <functional>

#include "support/trace_capture.h"
#include "admin_fixture.h"

namespace krgtest {
namespace {

struct Handler {
  const char *null_ctx;      // the trace of a NULL or untagged context
  const char *null_backend;  // of a context without back end
  bool tag;                  // an untagged context is refused too
  std::function<u32(prop_ctx *)> call;
};

class Entry : public ::testing::Test {
 protected:
  AdminStore s;
};

TEST_F(Entry, EveryHandlerRefusesABadContextInItsOwnWords) {
  secctx bob = AdminStore::user("bob", "staff");
  KeyRef k(s, "SYSTEM.a");
  u32 u = 0, dev[PROPR_MAX_LOC] = {}, size = PROPR_PAGE_SIZE, blk = 0, in = PROPR_PAGE_SIZE,
      out = 2 * PROPR_PAGE_SIZE;
  propr_status st{};
  std::vector<u8> page(PROPR_PAGE_SIZE);
  std::vector<char> text(2 * PROPR_PAGE_SIZE);
  const Handler handlers[] = {
      {"prgid: Null context passed ", "prgid: Backend context passed is null", true,
       [&](prop_ctx *c) { return prgid(c, &u, dev, &u); }},
      {"rrecovernumpage: Null context passed ", "rrecovernumpage: Backend context passed is null",
       false, [&](prop_ctx *c) { return rrecovernumpage(c); }},
      {"prcpr:1: NULL context passed", "prcpr:3:Backend context passed is null", true,
       [&](prop_ctx *c) { return prcpr(c, &bob, k.key, READ); }},
      {"\n proprgst: Null context passed ", "\n proprgst: Backend context passed is null", true,
       [&](prop_ctx *c) { return proprgst(c, &st, 0); }},
      {"rbkp:-2: Invalid context", "rbkp:-1: Invalid propr handle", false,
       [&](prop_ctx *c) { return rbkp(c, "bk"); }},
      {"dev_replace: Null context passed ", "dev_replace: Backend context passed is null", false,
       [&](prop_ctx *c) { return dev_replace(c, 1, "x", 0); }},
      {"proprdev_check: Null context passed ", "proprdev_check: Backend context passed is null",
       false, [&](prop_ctx *c) { return proprdev_check(c, 1, "x"); }},
      {"prgblock: Null or invalid context passed ", "prgblock: Backend context passed is null",
       true,
       [&](prop_ctx *c) {
         return prgblock(c, k.key, 0, page.data(), &size, &blk, PROPR_BLK_BY_KEY);
       }},
      {"priblock: Null or invalid context passed ", "priblock: Backend context passed is null",
       true,
       [&](prop_ctx *c) { return priblock(c, 25, page.data(), text.data(), &in, &out, 0); }},
      {"prsblock: Null or invalid context passed ", "prsblock: Backend context passed is null",
       true,
       [&](prop_ctx *c) { return prsblock(c, k.key, 0, page.data(), &size, PROPR_BLK_BY_KEY); }},
      {"proprgstate: Null context passed.", "proprgstate: Backend context passed is null", true,
       [&](prop_ctx *c) { return proprgstate(c, &u, 0); }},
      {"proprsstate: Null context passed.", "proprsstate: Backend context passed is null", true,
       [&](prop_ctx *c) { return proprsstate(c, 0, 0); }},
  };
  for (const Handler &hd : handlers) {
    SCOPED_TRACE(hd.null_backend);
    u32 rc = 0;
    std::string trace = traced([&] { rc = hd.call(nullptr); });
    EXPECT_EQ(rc, u32(PROPR_ERR_NULL_CTX));
    EXPECT_NE(trace.find(hd.null_ctx), std::string::npos) << trace;
    if (hd.tag) {
      s.ctx->prop_ctx_tag[0] = 'X';
      trace = traced([&] { rc = hd.call(s.ctx); });
      s.ctx->prop_ctx_tag[0] = 'P';
      EXPECT_EQ(rc, u32(PROPR_ERR_NULL_CTX));
      EXPECT_NE(trace.find(hd.null_ctx), std::string::npos) << trace;
      EXPECT_EQ(trace.find(hd.null_backend), std::string::npos) << trace;
    }
    // Untagged as well: a handler that checks no tag reaches the back end.
    void *backend = s.ctx->propb_ctx;
    s.ctx->propb_ctx = nullptr;
    if (!hd.tag) s.ctx->prop_ctx_tag[0] = 'X';
    trace = traced([&] { rc = hd.call(s.ctx); });
    s.ctx->prop_ctx_tag[0] = 'P';
    s.ctx->propb_ctx = backend;
    EXPECT_EQ(rc, u32(PROPR_ERR_NULL_CTX));
    EXPECT_NE(trace.find(hd.null_backend), std::string::npos) << trace;
    EXPECT_EQ(trace.find(hd.null_ctx), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace krgtest
