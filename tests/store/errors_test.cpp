// Error records: per-thread records with the global fallback, text
// rendering from explicit arguments, bounds, and record lifetime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/store_fixture.h"

namespace {

using krgtest::add_thread;
using krgtest::CallerCtx;

// Each test builds its own CallerCtx, calls the error functions on its context and then inspects
// the records in its table directly. A set call names a thread id; if that id has no record, the
// write lands in errtab_global, which is why kOther serves as the way to reach the global record.
// Expected registry texts are put together from a prefix and catalogue(), so the tests pin
// composition, cutting and placement rather than the wording of the messages.
constexpr u64 kOther = 0x5151;  // a thread id that was never given a record

// Looks the message up without a context or arguments, so the expected text does not depend on the
// facility or handles a test has changed.
std::string catalogue(u32 code) {
  char buf[1024];
  lmsagbcmt(nullptr, code, buf, sizeof buf);
  return buf;
}

// Returns the live record, not a copy: a pointer fetched once shows later set and clear calls, and
// it must not outlive `c`. It stays null if the lookup stores nothing.
u_error_rec *record_of(CallerCtx &c, u64 tid) {
  u_error_rec *rec = nullptr;
  u_get_error(&c.ctx, tid, &rec);
  return rec;
}

TEST(ErrorRecords, ThreadRecordOrGlobalFallback) {
  CallerCtx c;
  const u64 me = c.ctx.krgctx_main_tid;
  ASSERT_TRUE(add_thread(c, me));
  u_error_rec *mine = record_of(c, me);
  // Without a separate record, the isolation checks below would compare the global record with
  // itself.
  ASSERT_NE(mine, &c.tab.errtab_global);

  u_set_krg_error(&c.ctx, me, PROPR_ERR_STORAGE, nullptr, 0);
  EXPECT_EQ(mine->u_error_code, 26u);
  EXPECT_EQ(std::string(mine->u_error_text), "KRG-26: " + catalogue(26));
  EXPECT_EQ(c.tab.errtab_global.u_error_code, 0u);

  EXPECT_EQ(record_of(c, kOther), &c.tab.errtab_global);
  u_set_krg_error(&c.ctx, kOther, PROPR_ERR_KEY_NOT_FOUND, nullptr, 0);
  EXPECT_EQ(c.tab.errtab_global.u_error_code, 4u);
  EXPECT_EQ(std::string(c.tab.errtab_global.u_error_text), "KRG-4: " + catalogue(4));
  EXPECT_EQ(mine->u_error_code, 26u);

  u_clear_error(&c.ctx, me);
  EXPECT_EQ(mine->u_error_code, 0u);
  EXPECT_EQ(mine->u_error_text[0], '\0');
  EXPECT_EQ(c.tab.errtab_global.u_error_code, 4u);
}

TEST(ErrorRecords, PlaceholdersTakeOnlyTheArgumentsGiven) {
  CallerCtx c;
  // The prefix is part of the format: its placeholders have no arguments
  // here and must render empty, never read the stack.
  c.ctx.krgctx_facility = "KRG%s%d%x";
  u_set_krg_error(&c.ctx, kOther, 26, nullptr, 0);
  EXPECT_EQ(std::string(c.tab.errtab_global.u_error_text), "KRG-26: " + catalogue(26));

  u_set_gbl_comp_error(&c.ctx, U_COMP_OSERR, 5, nullptr, 0);
  // With no arguments only the fixed lead-in is rendered; it is kept as the expected prefix for
  // the call that supplies the detail text.
  const std::string empty = c.tab.errtab_global.u_error_comp_text;
  EXPECT_EQ(empty, "operating system error: ");
  u_set_gbl_comp_text(&c.ctx, U_COMP_OSERR, 5, "Access is denied.");
  EXPECT_EQ(std::string(c.tab.errtab_global.u_error_comp_text), empty + "Access is denied.");
}

TEST(ErrorRecords, TextsStayWithin1023Characters) {
  CallerCtx c;
  struct Case {
    size_t facility_len;
  } cases[] = {
      {1015}, {1019}, {1100}};  // catalogue cut, prefix cut inside "-26: ", prefix alone too long
  // The prefix adds five characters, "-26: ". At 1015 that makes 1020, leaving 3 for the catalogue
  // text; at 1019 only "-26:" fits and the blank is lost; at 1100 just 1023 F's remain.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.facility_len);
    const std::string facility(k.facility_len, 'F');
    c.ctx.krgctx_facility = facility.c_str();
    // Filling the whole field keeps a zero left by an earlier round from passing as the
    // terminator.
    std::memset(c.tab.errtab_global.u_error_text, 'x', 1024);
    u_set_krg_error(&c.ctx, kOther, 26, nullptr, 0);
    const char *text = c.tab.errtab_global.u_error_text;
    // Must stop the test on failure, since building a string from an unterminated field would read
    // past it.
    ASSERT_NE(std::memchr(text, '\0', 1024), nullptr);
    const std::string full = facility + "-26: " + catalogue(26);
    EXPECT_EQ(std::string(text), full.substr(0, 1023));
  }
  const std::string arg(2000, 'a');
  u_set_gbl_comp_text(&c.ctx, U_COMP_CONFIG, 123, arg.c_str());
  EXPECT_EQ(std::strlen(c.tab.errtab_global.u_error_comp_text), 1023u);
}

TEST(ErrorRecords, ComponentAndRegistryErrorsAreIndependent) {
  CallerCtx c;
  const u64 me = c.ctx.krgctx_main_tid;
  ASSERT_TRUE(add_thread(c, me));
  u_set_krg_error(&c.ctx, me, 26, nullptr, 0);
  const lsfarg arg = u_arg_str("Tnode block is not valid");
  u_set_comp_error(&c.ctx, me, U_COMP_CONFIG, 123, &arg, 1);
  u_error_rec *mine = record_of(c, me);
  // The component error was set second, so a code still at 26 shows that it did not reset the
  // registry half of the record.
  EXPECT_EQ(mine->u_error_code, 26u);
  EXPECT_EQ(mine->u_error_comp_type, 107u);
  EXPECT_EQ(mine->u_error_comp_error, 123u);
  EXPECT_EQ(std::string(mine->u_error_comp_text), "configuration error: Tnode block is not valid");
  EXPECT_EQ(c.tab.errtab_global.u_error_comp_type, 0u);

  u_set_gbl_comp_text(&c.ctx, U_COMP_DGM, 15000, "no instance");
  EXPECT_EQ(c.tab.errtab_global.u_error_comp_type, 108u);
  EXPECT_EQ(c.tab.errtab_global.u_error_code, 0u);
  EXPECT_EQ(mine->u_error_comp_type, 107u);
}

TEST(ErrorRecords, MissingPiecesChangeNothing) {
  struct Case {
    const char *what;
    void (*strip)(krgctx &);
  } cases[] = {
      {"error table", [](krgctx &k) { k.krgctx_errtab = nullptr; }},
      {"language handle", [](krgctx &k) { k.krgctx_nls = nullptr; }},
      {"print context", [](krgctx &k) { k.krgctx_print = nullptr; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    CallerCtx c;
    // The copy is shallow: it still points at c.tab, so a stray write would show there, while `c`
    // keeps the pointers its destructor needs.
    krgctx stripped = c.ctx;
    k.strip(stripped);
    u_set_krg_error(&stripped, kOther, 26, nullptr, 0);
    u_set_gbl_comp_text(&stripped, U_COMP_OSERR, 5, "x");
    u_set_comp_error(&stripped, kOther, U_COMP_OSERR, 5, nullptr, 0);
    char buf[8] = "keep";
    u_fill_errorbuf(&stripped, buf, sizeof buf, 26, nullptr, 0);
    EXPECT_STREQ(buf, "keep");
    const u_error_rec zero{};
    EXPECT_EQ(std::memcmp(&c.tab.errtab_global, &zero, sizeof zero), 0);
  }
  u_set_gbl_comp_text(nullptr, U_COMP_OSERR, 5, "x");
  u_set_krg_error(nullptr, 0, 26, nullptr, 0);
}

TEST(ErrorRecords, FillBufferIsBounded) {
  CallerCtx c;
  char buf[12];
  std::memset(buf, 'x', sizeof buf);
  u_fill_errorbuf(&c.ctx, buf, 10, 26, nullptr, 0);
  // A size of 10 means nine characters plus the terminator at buf[9]; buf[10] lies just outside
  // and must keep its fill.
  EXPECT_EQ(std::string(buf), catalogue(26).substr(0, 9));
  EXPECT_EQ(buf[10], 'x');
}

TEST(ErrorRecords, CopyIgnoresNullAndCopiesAllFields) {
  CallerCtx c;
  u_set_krg_error(&c.ctx, kOther, 26, nullptr, 0);
  u_set_gbl_comp_text(&c.ctx, U_COMP_OSERR, 5, "denied");
  u_error_rec dst{};
  dst.u_error_code = 77;
  u_copy_error(&dst, nullptr);
  EXPECT_EQ(dst.u_error_code, 77u);
  u_copy_error(nullptr, &dst);
  u_copy_error(&dst, &c.tab.errtab_global);
  EXPECT_EQ(std::memcmp(&dst, &c.tab.errtab_global, sizeof dst), 0);
}

TEST(ErrorRecords, RecordsComeAndGoWithoutLeaks) {
  CallerCtx c;
  // Taken after the fixture is built, so its own allocations do not count.
  const size_t base = lmm_live_blocks(c.mem);
  ASSERT_EQ(u_insert_error(&c.ctx, "thread-a"), 0u);
  EXPECT_GT(lmm_live_blocks(c.mem), base);
  u_delete_error(&c.ctx, "thread-a");
  EXPECT_EQ(lmm_live_blocks(c.mem), base);
  u_delete_error(&c.ctx, "thread-a");  // not there: traced only

  krg_fault_reset();  // rules count calls from the last reset
  krg_fault_add("lmmcalloc", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(u_insert_error(&c.ctx, "thread-b"), 1u);
  krg_fault_reset();
  // Here the allocation succeeds and filing the record fails, so the insert has to undo its own
  // allocation to get back to `base`.
  krg_fault_add("LhtStrInsert", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(u_insert_error(&c.ctx, "thread-c"), 1u);  // the record is freed again
  EXPECT_EQ(lmm_live_blocks(c.mem), base);
  krg_fault_reset();
}

}  // namespace
