/*
 * Tests the text helpers: formatters over typed arguments, bounded append, tokenizing, number,
 * environment and version parsing, and message texts. Most tests run a table of inputs and
 * expected results through one buffer, filled with '#' beforehand where a stray write has to show.
 * The helpers differ when room is short, and the tests fix each behaviour: lsfpv cuts the text and
 * ends it with a NUL, lsfp returns the full length and may leave out the NUL, while lstap and
 * slzgetevar refuse.
 */
#include <string.h>

#include <string>

#include "support/node_root.h"

namespace {

// The type tag and the union member must be set as a pair, because the formatter goes by the tag.
// This builder and the two below keep them matched.
lsfarg I(long long v) {
  lsfarg a{};
  a.type = LSF_INT;
  a.v.i = v;
  return a;
}
lsfarg U(unsigned long long v) {
  lsfarg a{};
  a.type = LSF_UINT;
  a.v.u = v;
  return a;
}
lsfarg S(const char *v) {
  lsfarg a{};
  a.type = LSF_STR;
  a.v.s = v;
  return a;
}

TEST(Lsfpv, RendersTypedArgumentsAndLeavesMissingOnesEmpty) {
  // A known conversion uses up its argument even when the kind doesn't fit. In the row
  // "%d|%s|%p|%c" the first three take "disk", -7 and 255 and print nothing, so %c still gets the
  // 'x'.
  lsfarg args[] = {S("disk"), I(-7), U(255), I('x')};
  struct {
    const char *fmt;
    size_t nargs;
    const char *want;
  } cases[] = {
      {"%s-%d: [%x] %c 100%%", 4, "disk--7: [ff] x 100%"},
      {"[%6s][%-6s]", 2, "[  disk][]"},  // the second conversion meets an INT: empty
      {"%s %d %u %s", 2, "disk -7  "},   // arguments past nargs are never read
      {"%s", 0, ""},
      {"%d|%s|%p|%c", 4, "|||x"},  // a text is no number and a number no text or pointer
      {"%08x", 0, ""},
      {"tail %", 0, "tail %"},
      {"%q %s", 1, "%q disk"},  // unknown conversions consume no argument
  };
  lsfarg mixed[] = {I(-7), U(12), S("disk"), U(0xab)};
  char buf[64];
  for (const auto &c : cases) {
    lsfpv(nullptr, buf, sizeof buf, c.fmt, args, c.nargs);
    EXPECT_STREQ(buf, c.want) << c.fmt;
  }
  // The sign counts towards the zero-padded width, so -7 in five places is -0007; a precision on
  // %s cuts the text to that many characters.
  lsfpv(nullptr, buf, sizeof buf, "%05d|%-4u|%.2s|%X", mixed, 4);
  EXPECT_STREQ(buf, "-0007|12  |di|AB");
}

TEST(Lsfpv, NeverWritesPastCapacity) {
  lsfarg args[] = {S("abcdefghij"), I(123456)};
  char buf[16];
  // With room for 5 the result is "abcd" and a NUL, and 4 is returned; 12 cuts inside the number.
  // With 0 not even the NUL may be written.
  for (size_t cap : {size_t(0), size_t(1), size_t(5), size_t(12)}) {
    memset(buf, '#', sizeof buf);
    size_t n = lsfpv(nullptr, buf, cap, "%s%d", args, 2);
    for (size_t i = cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "cap " << cap;
    if (cap > 0) {
      EXPECT_EQ(n, cap - 1);
      EXPECT_EQ(strlen(buf), n);
      EXPECT_EQ(std::string(buf), std::string("abcdefghij123456").substr(0, cap - 1));
    } else {
      EXPECT_EQ(n, 0u);
    }
  }
  EXPECT_EQ(lstprintf(buf, 8, "%d-%d", 12, 34), 5u);
  EXPECT_STREQ(buf, "12-34");
}

TEST(Lsfp, FormatsTypedValuePairs) {
  const u8 b = 0x0a;
  const u16 h = 0x82;
  // The largest 32-bit value shows that %d treats the number as unsigned: it prints 4294967295 and
  // not -1.
  const u32 w = 4294967295u;
  const char c = 'K';
  char buf[64];
  const struct {
    const char *fmt;
    u32 type;
    const void *value;
    const char *want;
  } cases[] = {
      {"0x%.2x - %d", LSFP_UB1, &b, "0x0a - "},
      {"0x%.4x", LSFP_UB2, &h, "0x0082"},
      {"0x%.8x", LSFP_UB4, &w, "0xffffffff"},
      {"%c", LSFP_CHAR, &c, "K"},
      {"[%s]", LSFP_TEXT, "KRG", "[KRG]"},
  };
  // Values follow as pairs of type and pointer, closed by LSFP_END. In the first row %d has no
  // pair left, so it prints nothing and the text ends after the dash.
  for (const auto &t : cases) {
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(lsfp(nullptr, buf, sizeof buf, t.fmt, t.type, t.value, LSFP_END),
              i64(strlen(t.want)))
        << t.fmt;
    EXPECT_STREQ(buf, t.want) << t.fmt;
  }
  EXPECT_EQ(lsfp(nullptr, buf, sizeof buf, "%d - %d", LSFP_UB4, &w, LSFP_UB1, &b, LSFP_END), 15);
  EXPECT_STREQ(buf, "4294967295 - 10");
  EXPECT_EQ(lsfp(nullptr, buf, sizeof buf, "no values", LSFP_END), 9);
}

// The full length comes back whatever fits; the NUL only where there is room.
TEST(Lsfp, CapacityAndRefusals) {
  char buf[16];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(lsfp(nullptr, buf, 4, "%s", LSFP_TEXT, "abcdef", LSFP_END), 6);
  // The string is built with an explicit length because the buffer holds no NUL here. The '#' in
  // fifth place shows that writing stopped at 4 bytes although 6 was returned.
  EXPECT_EQ(std::string(buf, 5), "abcd#");
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(lsfp(nullptr, buf, 6, "abcdef", LSFP_END), 6);
  EXPECT_EQ(std::string(buf, 7), "abcdef#");
  EXPECT_EQ(lsfp(nullptr, buf, 0, "x", LSFP_END), 1);
  const u32 w = 1;
  EXPECT_LT(lsfp(nullptr, buf, -1, "x", LSFP_END), 0);
  // 99 is not a known type tag, so the call is refused instead of guessing how to read the pointer
  // behind it.
  EXPECT_LT(lsfp(nullptr, buf, 16, "%d", 99u, &w, LSFP_END), 0);
  EXPECT_LT(lsfp(nullptr, buf, 16, "%d", LSFP_UB4, nullptr, LSFP_END), 0);
  EXPECT_LT(lsfp(nullptr, nullptr, 16, "x", LSFP_END), 0);
  // These tests have no fixture to reset faults. Without this the lsfp calls above would count,
  // and the rule's second hit would already be past; the reset at the end removes the rule for
  // later tests.
  krg_fault_reset();
  krg_fault_add("lsfp", 2, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(lsfp(nullptr, buf, 16, "x", LSFP_END), 1);
  EXPECT_LT(lsfp(nullptr, buf, 16, "x", LSFP_END), 0);
  EXPECT_EQ(lsfp(nullptr, buf, 16, "x", LSFP_END), 1);
  krg_fault_reset();
}

TEST(Strings, TokenizerAppendAndNumbers) {
  char text[] = ",,SYSTEM.a..b,";
  char *save = nullptr;
  std::string got;
  // The first call passes the text and later ones null, with save holding the position. Runs of
  // separators, and those at either end, give no empty tokens.
  for (char *t = lsttokr(text, ".,", &save); t != nullptr; t = lsttokr(nullptr, ".,", &save))
    got += std::string("[") + t + "]";
  EXPECT_EQ(got, "[SYSTEM][a][b]");

  char dst[8] = "ab";
  EXPECT_EQ(lstap(dst, "cde", sizeof dst), 5u);
  // 5 + 3 characters need 9 bytes with the NUL. The refused append leaves dst as it was, so "fg"
  // still fits afterwards: 7 characters and the NUL fill all 8 bytes.
  EXPECT_EQ(lstap(dst, "fgh", sizeof dst), size_t(-1)) << "8 bytes would leave no NUL";
  EXPECT_STREQ(dst, "abcde");
  EXPECT_EQ(lstap(dst, "fg", sizeof dst), 7u);

  // 0 is also what a bad text returns, so only ok tells the two apart. Trailing characters and
  // numbers too large for a long are refused outright.
  struct {
    const char *text;
    long value;
    int ok;
  } nums[] = {{"42", 42, 1}, {"-5", -5, 1}, {"", 0, 0},
              {"12x", 0, 0}, {"x", 0, 0},   {"99999999999999999999", 0, 0}};
  for (const auto &n : nums) {
    int ok = -1;
    EXPECT_EQ(slmtnatol(n.text, &ok), n.value) << n.text;
    EXPECT_EQ(ok, n.ok) << n.text;
  }
}

TEST(Strings, EnvironmentLookupReportsUnsetAndTooSmall) {
  setenv("KRG_TEST_VAR", "hello", 1);
  char buf[8];
  EXPECT_EQ(slzgetevar("KRG_TEST_VAR", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  // "hello" needs 6 bytes with its NUL; too little room gives -2, which differs from the -1 for an
  // unset variable.
  EXPECT_EQ(slzgetevar("KRG_TEST_VAR", buf, 5), -2);
  unsetenv("KRG_TEST_VAR");
  EXPECT_EQ(slzgetevar("KRG_TEST_VAR", buf, sizeof buf), -1);
}

TEST(Strings, VersionTextsPackIntoFields) {
  // The five fields take 8, 4, 8, 4 and 8 bits from the top, so 10.2.0.1.0 becomes 10 << 24, 2 <<
  // 20 and 1 << 8. Missing fields at the end count as 0, while a field too large, empty or surplus
  // makes the whole result 0.
  struct {
    const char *text;
    u32 packed;
  } cases[] = {
      {"10.2.0.1.0", (10u << 24) | (2u << 20) | (1u << 8)},
      {"255.15.255.15.255", 0xFFFFFFFFu},
      {"11.1", (11u << 24) | (1u << 20)},
      {"10.16.0.0.0", 0},  // the second field has 4 bits
      {"256.0", 0},
      {"1.2.3.4.5.6", 0},
      {"10..2", 0},
      {"10.2.", 0},
      {"a.b", 0},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(vsnupr(c.text), c.packed) << c.text;
  EXPECT_EQ(vsnupr(nullptr), 0u);
}

TEST(Messages, EveryStatusCodeHasAText) {
  const u32 codes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 16,  18,  19,
                       22, 23, 26, 31, 33, 34, 36, 37, 38, 39, 41, 42, 45, 47, 101, 107, 108};
  char buf[128];
  for (u32 c : codes) EXPECT_GT(lmsagbcmt(nullptr, c, buf, sizeof buf), 0u) << c;
  // 14 is not among the codes above: an unknown code gives length 0 and an empty text, so the
  // buffer doesn't keep the previous message.
  EXPECT_EQ(lmsagbcmt(nullptr, 14, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  // Room for 4 leaves three characters and the NUL, and the length returned is that of the cut
  // text.
  EXPECT_EQ(lmsagbcmt(nullptr, 4, buf, 4), 3u);
  EXPECT_STREQ(buf, "key");
}

}  // namespace
