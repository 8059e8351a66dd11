// Block rendering: goldens of the header section, the key node section's
// edge cases, a damaged directory, a refused piece and the capacity rule of
// the text.
#include "admin/block_text.h"
#include "admin_fixture.h"

namespace krgtest {
namespace {

// Checks the text that prop_interpret_block produces for a page image, and the rules of the
// propr_text buffer. render() passes an image with the block number it is supposed to have and
// keeps the text, which is there to inspect even when the return code is an error. node() supplies
// a stored key node with selected bytes changed, so that a case can aim at one line of the output.
// Most checks look for a fragment, while the zero page and the refused piece compare the whole
// text. The last test drives propr_text directly with small capacities.
struct Render : ::testing::Test {
  AdminStore s{1};
  std::string text;
  u32 render(const Page &img, u32 blkno, u32 in = PROPR_PAGE_SIZE, u32 out = 8192) {
    // The '#' fill shows whether anything was written, and strnlen keeps the scan inside the
    // buffer if no terminator was.
    std::vector<char> buf(8192, '#');
    const u32 rc = prop_interpret_block(s.ctx, blkno, img.data(), buf.data(), &in, &out, 0);
    text.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return rc;
  }
  // SYSTEM.a.b's node as stored, with `edit` applied.
  Page node(const std::function<void(Page &)> &edit = nullptr) {
    Page p = s.block(0, blk);
    if (edit) edit(p);
    return p;
  }
  // Must stay declared after s, since members are initialised in declaration order and this one
  // reads the store.
  u32 blk = s.key_block("SYSTEM.a.b");
};

// The text ends with the header: an invalid block type gets no details section. The four zero
// bytes of the magic string print as four spaces, one for each unprintable byte.
constexpr char kZeroHeader[] =
    "checksum enabled ?:  0x00 - !!! CHECKSUM DISABLED !!!\n"
    "magic number:        0x00 - !!! INVALID MAGIC NUMBER !!!\n"
    "checksum:            0x0000\n"
    "KRG block number:    0x00000000 - 0\n"
    "block type:          0x0000 - !!! INVALID BLOCK TYPE !!!\n"
    "header version:      0x00\n"
    "header unused:       0x00\n"
    "magic string:        0x00 0x00 0x00 0x00 - '    !!! INVALID MAGIC STRING !!!'\n"
    "KRGID:               0x00000000 - 0\n"
    "flags:               0x00000000\n"
    "header array:        0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 \n";

TEST_F(Render, HeaderGoldens) {
  EXPECT_EQ(render(Page(PROPR_PAGE_SIZE), 0), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(text, kZeroHeader);
  // The same zero page holds block number 0, which matched in the first call but not when the
  // caller says 30.
  EXPECT_EQ(render(Page(PROPR_PAGE_SIZE), 30), u32(PROPR_ERR_BAD_ARG));
  EXPECT_TRUE(has(text, "KRG block number:    0x00000000 - 0 !!! BLOCK NUMBER MISMATCH !!!\n"));

  const Page boot = s.block(0, 25);
  EXPECT_EQ(render(boot, 25), 0u);
  // Comparing the end of the text, rather than searching for the line, also proves that nothing
  // follows it.
  const std::string tail = "\nNo details available for block type 0x0004\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(has(text, "block type:          0x0004 - METADATA\n"));
  EXPECT_TRUE(has(text, "magic string:        0x4b 0x52 0x47 0x00 - 'KRG '\n"));

  // Types on either side of the valid 4 must stop the output after the header, so even the "No
  // details" line is absent.
  for (u16 type : {u16(3), u16(128)}) {
    Page p = boot;
    std::memcpy(&p[8], &type, 2);
    EXPECT_EQ(render(p, 25), u32(PROPR_ERR_BAD_ARG)) << type;
    EXPECT_TRUE(has(text, "!!! INVALID BLOCK TYPE !!!\n"));
    EXPECT_FALSE(has(text, "No details"));
  }
  Page odd = boot;
  // Three bytes are damaged at once, and both faults must show in one text: the first does not end
  // the header section. 7 is neither 0 (disabled) nor 1 (Yes), while 0x1F and 0x7F sit just
  // outside printable ASCII, 0x20 to 0x7E.
  odd[0] = 7;
  odd[13] = 0x1F;
  odd[14] = 0x7F;
  EXPECT_EQ(render(odd, 25), u32(PROPR_ERR_BAD_ARG));
  EXPECT_TRUE(has(text, "checksum enabled ?:  0x07 - !!! INVALID VALUE IN CHECKSUM !!!\n"));
  EXPECT_TRUE(has(text, "0x4b 0x1f 0x7f 0x00 - 'K   !!! INVALID MAGIC STRING !!!'\n"));
}

TEST_F(Render, SizesOtherThanAPageAndTwoAreRefusedUntouched) {
  // One byte too many on input, then one too few on output; the surviving '#' shows that the sizes
  // are checked before any text is written.
  EXPECT_EQ(render(node(), blk, 4097), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(text.substr(0, 4), "####");
  EXPECT_EQ(render(node(), blk, PROPR_PAGE_SIZE, 8191), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(text.substr(0, 4), "####");
}

TEST_F(Render, KeyNodeSection) {
  ASSERT_EQ(render(node(), blk), 0u);
  EXPECT_TRUE(has(text, "\ntnode owner_id:      0x00000001 - 1 - root\n"));
  EXPECT_TRUE(has(text, "tnode group_id:      0x00000001 - 1 - dba\n"));
  EXPECT_TRUE(has(text, "tnode security:      0x3f - ALL_ACCESS / 0x03 - READ / 0x01 - QUERY_KEY / \n"));
  EXPECT_TRUE(has(text, "tnode data_type:     0x03 - 3 - VEXTEXT\n"));
  EXPECT_TRUE(has(text, "tnode value_size:    0x00000006 - 6\n"));
  const std::string tail = "\nNo subkeys exist in this block\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // The edits leave the stored checksum stale, yet several rows expect 0, so rendering does not
  // depend on a matching checksum. Unusual values are not all errors either: owner id 0 and level
  // 5 make the call fail, while group id 0 and data type 9 are only printed.
  const struct {
    const char *what;
    std::function<void(Page &)> edit;
    u32 want;
    const char *part;
  } cases[] = {
      {"owner id 0", [](Page &p) { RegStore::put_be32(p, PROPR_TN_OWNER_ID, 0); },
       PROPR_ERR_BAD_ARG, "tnode owner_id:      0x00000000 - 0 - !!! UNKNOWN !!!\n"},
      {"group id 0: an empty name", [](Page &p) { RegStore::put_be32(p, PROPR_TN_GROUP_ID, 0); }, 0,
       "tnode group_id:      0x00000000 - 0 - \n"},
      {"DELETE_KEY", [](Page &p) { p[PROPR_TN_GROUP_PERM] = 0x28; }, 0, "0x28 - DELETE_KEY / "},
      {"level 5", [](Page &p) { p[PROPR_TN_OTHER_PERM] = 5; }, PROPR_ERR_BAD_ARG,
       "0x05 - !!! UNKNOWN !!! / \n"},
      {"data type 9", [](Page &p) { p[PROPR_TN_DATA_TYPE] = 9; }, 0,
       "tnode data_type:     0x09 - 9 - Other\n"},
      {"subkeys all in slotted pages",
       [](Page &p) { RegStore::put_be32(p, PROPR_TN_NUM_SUBKEY, 5); }, 0,
       "\n5 subkeys exist but not in this block.\n"},
      {"a damaged directory",
       [](Page &p) {
         // Both fields are needed: a subkey count with the directory left as stored yields the
         // "not in this block" line of the row above, not a failure.
         RegStore::put_be32(p, PROPR_TN_NUM_SUBKEY, 2);
         RegStore::put_be32(p, PROPR_TN_DIR, 1000);
       },
       PROPR_ERR_BAD_ARG, "\n!!! FAILURE RETRIEVING SUBKEYS !!!\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(render(node(c.edit), blk), c.want) << c.what;
    EXPECT_TRUE(has(text, c.part)) << c.what << "\n" << text;
  }
}

// SYSTEM.a has the children b and c in its own node, and each name is followed by a space, the
// last one included.
TEST_F(Render, SubkeysOfTheNodesOwnDirectory) {
  const u32 a = s.key_block("SYSTEM.a");
  ASSERT_EQ(render(s.block(0, a), a), 0u);
  const std::string tail = "\n2 subkeys exist in this block:\nb c \n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(Render, ValuePageCounts) {
  // The first 256 bytes of a value take no page, and each further page holds 4064. Of the 1036
  // pages, 20 are direct and 1016 (4064 / 4) are listed in the single address page. For example,
  // 256 + 20 * 4064 + 1 needs 21 pages: 20 direct and one reached through that address page.
  const u32 single_max = 256 + 1036 * 4064;  // the last size one address page holds
  const struct {
    u32 size;
    const char *counts;
  } cases[] = {
      {256, "0 0 0"},
      {257, "1 1 0"},
      {256 + 20 * 4064, "20 20 0"},
      {256 + 20 * 4064 + 1, "21 20 1"},
      {single_max, "1036 20 1"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(render(node([&](Page &p) { RegStore::put_be32(p, PROPR_TN_VALUE_SIZE, c.size); }), blk),
              0u)
        << c.size;
    u32 n[3];
    const char *labels[] = {"tnode num_page:      ", "tnode num_direct:    ",
                            "tnode num_single:    "};
    for (int i = 0; i < 3; ++i) {
      // Finds the label, then the " - " after it, and reads the decimal number that follows the
      // hexadecimal one; stoul stops at the first character that is not a digit.
      const size_t at = text.find(labels[i]);
      ASSERT_NE(at, std::string::npos);
      n[i] = u32(std::stoul(text.substr(text.find(" - ", at) + 3)));
    }
    EXPECT_EQ(std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]),
              c.counts)
        << c.size;
  }
  // One byte beyond single_max would need a 1037th page. All three counts then fail together
  // instead of showing a partial result.
  EXPECT_EQ(render(node([&](Page &p) { RegStore::put_be32(p, PROPR_TN_VALUE_SIZE, single_max + 1); }),
                   blk),
            u32(PROPR_ERR_BAD_ARG));
  EXPECT_TRUE(has(text, "tnode num_page:      !!! FAILED TO RETRIEVE VALUE !!!\n"
                        "tnode num_direct:    !!! FAILED TO RETRIEVE VALUE !!!\n"
                        "tnode num_single:    !!! FAILED TO RETRIEVE VALUE !!!\n"));
}

TEST_F(Render, RefusedPieceStopsWithTheTextSoFar) {
  // The fifth formatting call fails, so the text is exactly what four successful calls produced.
  // The answer is PROPR_ERR_BUFFER_TOO_SMALL although the buffer has plenty of room.
  krg_fault_add("lsfp", 5, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(render(node(), blk), u32(PROPR_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(text, "checksum enabled ?:  0x01 - Yes\nmagic number:        0x82 - OK\n");
}

// A piece that fills the room exactly stays; one byte more and no byte of it does.
TEST(RenderText, CapacityRule) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  propr_text t(nullptr, buf, 10);
  EXPECT_TRUE(t.add("12345"));
  EXPECT_TRUE(t.add("%s", {LSFP_TEXT, "abcde"}));
  EXPECT_EQ(t.result(), 0u);
  EXPECT_FALSE(t.add("x"));
  EXPECT_EQ(t.result(), u32(PROPR_ERR_BUFFER_TOO_SMALL));
  // 5 + 5 bytes use up the capacity of 10 with no terminator added; the eleventh byte is still
  // '#', so nothing went past the limit.
  EXPECT_EQ(std::string(buf, 11), "12345abcde#");

  std::memset(buf, '#', sizeof buf);
  propr_text u(nullptr, buf, 8);
  EXPECT_TRUE(u.add("12345"));
  // 5 + 4 is 9, over the capacity of 8, so the whole piece is dropped. The single "6" would fit,
  // but it is refused too: after one failure the text accepts nothing more, which prevents a gap
  // in the middle.
  EXPECT_FALSE(u.add("6789"));
  EXPECT_FALSE(u.add("6"));
  EXPECT_EQ(u.length(), 5u);
  // The unused bytes 5 to 7 are zero and byte 8, past the capacity, is untouched. The explicit
  // length of 9 is needed because the expected string contains NUL bytes.
  EXPECT_EQ(std::string(buf, 9), std::string("12345\0\0\0#", 9));
}

}  // namespace
}  // namespace krgtest
