// The compiler's check of the trace texts kept in tables: each conversion
// against the argument the trace call passes in its place.  A table text
// that does not fit fails the build; these cases show where the line lies.
#include <gtest/gtest.h>

#include "store/tree/tree.h"

namespace krgtest {
namespace {

// Texts of the kinds the tables hold, accepted.
static_assert(u_fmt_fits<>("proprut_check_permission: No permission"));
static_assert(u_fmt_fits<>("100%% of it"));
static_assert(u_fmt_fits<u32>("proprutcltnode: link_key_name length = %d"));
static_assert(u_fmt_fits<int, const char *>("Buffer size passed [%d] less than [%s]"));
static_assert(u_fmt_fits<const char *, DWORD>("failed to open KRG file/disk %s,  oserror=%d"));
static_assert(u_fmt_fits<u32, u32, u32>("ckce:3: problem [%d] slotted page %d j = %d"));
static_assert(u_fmt_fits<u32, u32, u32>("%-8.3x|%#o|%5u"));
static_assert(u_fmt_fits<int, const char *>("%.*s"));
static_assert(u_fmt_fits<u64, size_t, long long>("%lu %zu %lld"));
// Trailing arguments a text need not print (the failure texts without the code).
static_assert(u_fmt_fits<u32, u32>("rtnode:2: problem reading the tnode %d"));

// Refused: a wrong conversion, one too many, a wrong length, a stray '%'.
static_assert(!u_fmt_fits<u32>("link_key_name = %s"));
static_assert(!u_fmt_fits<const char *>("rawdevice %d"));
static_assert(!u_fmt_fits<u32>("problem [%d] reading the tnode %d"));
static_assert(!u_fmt_fits<u32>("numpage %ld"));
static_assert(!u_fmt_fits<u64>("numpage %d"));
static_assert(!u_fmt_fits<long long>("numpage %ld"));
static_assert(!u_fmt_fits<>("50% done"));
static_assert(!u_fmt_fits<u32, u32>("%.*s"));

// The failure texts check with and without the code they take first.
static_assert(propr_fail_text("wtnode:1:problem [%d] writing the tnode %d", true).with_code);
static_assert(!propr_fail_text("wtnode:1:problem writing the tnode %d", false).with_code);

// What the build refuses, written here as it would be (kept out of the build):
//   constexpr u_fmt<u32> bad = "tnode %s";            // error: call to consteval
//   constexpr propr_fail_text f = {"tnode %d %d %d", false};  // ... not a constant

TEST(TraceFormat, TableTextsAreThoseTheTablesKeep) {
  constexpr u_fmt<int> f = "slos = %d";
  EXPECT_STREQ(f.text, "slos = %d");
  EXPECT_TRUE(f.given());
  constexpr u_fmt<int> none = nullptr;
  EXPECT_FALSE(none.given());
}

}  // namespace
}  // namespace krgtest
