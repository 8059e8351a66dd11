// Key-name functions: depth and parts, component checks, relative names.
#include <gtest/gtest.h>

#include <string>

#include "hooks.h"
#include "store/store.h"

namespace {

// Each test gets its own memory context, and TearDown demands that no block is left in it. The
// functions under test make working copies, so one that is not freed on a return path, errors
// included, fails the test that took that path.
class KeyNames : public ::testing::Test {
 protected:
  void SetUp() override { mem = lmm_ctx_create(); }
  void TearDown() override {
    EXPECT_EQ(lmm_live_blocks(mem), 0u);
    lmm_ctx_destroy(mem);
    // A fault set for all calls stays active until it is reset and would otherwise reach the next
    // test.
    krg_fault_reset();
  }
  lmmctx *mem = nullptr;
};

// The last component goes to subkey and what stands before the last point goes to prefix, or a
// single space if there is no point. Empty components are not counted: "one..two" has depth 2, yet
// its prefix "one." keeps the extra point.
TEST_F(KeyNames, DepthSubkeyAndPrefix) {
  struct Case {
    const char *name;
    u32 depth;
    const char *subkey, *prefix;
  } cases[] = {
      {"SYSTEM", 1, "SYSTEM", " "},
      {"one.two.three", 3, "three", "one.two"},
      {"one..two", 2, "two", "one."},
      {"", 0, "", " "},
      {"SYSTEM.alpha.beta", 3, "beta", "SYSTEM.alpha"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both buffers start with text, so an output that is left unwritten for the empty name is
    // noticed.
    char subkey[256] = "x", prefix[1024] = "x";
    u32 depth = 99;
    ASSERT_EQ(u_get_keydepth(mem, c.name, &depth, subkey, sizeof subkey, prefix, sizeof prefix),
              0u);
    EXPECT_EQ(depth, c.depth);
    EXPECT_STREQ(subkey, c.subkey);
    EXPECT_STREQ(prefix, c.prefix);
    depth = 99;
    ASSERT_EQ(u_get_keydepth_only(mem, c.name, &depth), 0u);
    EXPECT_EQ(depth, c.depth);
  }
}

// Sizes count the NUL, so "three" needs 6 bytes and "one" needs 4. The subkey buffer must hold the
// longest component, not just the last: "elevenchars.b" fails with 2 bytes although "b" would fit.
TEST_F(KeyNames, PartsMustFitTheCallersBuffers) {
  struct Case {
    const char *name;
    size_t subkey_size, prefix_size;
    u32 rc;
  } cases[] = {
      {"one.three", 6, 4, 0},       // "three" and "one" exactly with their NULs
      {"one.three", 5, 4, 1},       // last component one byte short
      {"one.three", 6, 3, 1},       // prefix one byte short
      {"elevenchars.b", 2, 12, 1},  // an earlier component does not fit either
      {"SYSTEM", 7, 2, 0},          // whole name and " "
      {"SYSTEM", 6, 2, 1},         {"SYSTEM", 7, 1, 1},  // " " needs two bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.subkey_size << " " << c.prefix_size);
    // The arrays are larger than any size passed, so the limits come from the size arguments
    // alone.
    char subkey[64], prefix[64];
    u32 depth = 0;
    EXPECT_EQ(u_get_keydepth(mem, c.name, &depth, subkey, c.subkey_size, prefix, c.prefix_size),
              c.rc);
  }
}

TEST_F(KeyNames, NullNameOrNoWorkingCopyFails) {
  u32 depth = 7;
  char subkey[256], prefix[1024];
  EXPECT_EQ(u_get_keydepth(mem, nullptr, &depth, subkey, 256, prefix, 1024), 1u);
  EXPECT_EQ(u_check_keycomp(mem, nullptr), 1u);
  // All calls to lmmcalloc fail from here on, so neither function gets its working copy. Both must
  // report that as 1.
  krg_fault_add("lmmcalloc", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(u_get_keydepth(mem, "a.b", &depth, subkey, 256, prefix, 1024), 1u);
  EXPECT_EQ(u_check_keycomp(mem, "a.b"), 1u);
}

// The limit of 255 characters holds for each component, not for the whole name: "a.", 255 letters
// and ".b" pass together. Empty components are refused here, although u_get_keydepth accepts them.
TEST_F(KeyNames, ComponentCheck) {
  const std::string c255(255, 'k'), c256(256, 'k');
  struct Case {
    std::string name;
    u32 rc;
  } cases[] = {
      {"SYSTEM.alpha", 0},
      {c255, 0},
      {"a." + c255 + ".b", 0},
      {c256, 1},
      {"a." + c256, 1},
      {"one..two", 1},
      {".one", 1},
      {"one.", 1},
      {"", 1},
      {".", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(u_check_keycomp(mem, c.name.c_str()), c.rc);
  }
}

// u_ator strips the parent and the point after it from an absolute name: "SYSTEM.alpha.beta" below
// "SYSTEM.alpha" gives "beta". In "one.twofold" the letter f follows "one.two" where a point would
// have to stand, so the name is copied unchanged.
TEST_F(KeyNames, RelativeNameBelowParent) {
  struct Case {
    const char *parent, *subkey;
    u32 rc;
    const char *out;
  } cases[] = {
      {"SYSTEM.alpha", "beta.gamma", 0, "beta.gamma"},
      {"SYSTEM.alpha", "SYSTEM.alpha.beta", 0, "beta"},
      // Absolute only when the parent's whole name and a point lead the
      // subkey; a parent's text elsewhere, or a shared first component,
      // leaves it relative.
      {"a.b", "a.x.a.b.c", 0, "a.x.a.b.c"},
      {"one.two", "one.twofold", 0, "one.twofold"},
      {"one.two", "one.other", 0, "one.other"},
      {"SYSTEM.alpha", "SYSTEM.other", 0, "SYSTEM.other"},
      {"one.two", "one.two", 0, "one.two"},
      {"one.two", "one.two.", 1, ""},  // names nothing below the parent
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.parent << " / " << c.subkey);
    // The old text must be gone even after a failure: the last row expects an empty string, not
    // "junk".
    char out[1024] = "junk";
    EXPECT_EQ(u_ator(mem, c.parent, c.subkey, out, sizeof out), c.rc);
    EXPECT_STREQ(out, c.out);
  }
}

TEST_F(KeyNames, RelativeNameMustFitAndArgumentsMustBeGiven) {
  char out[5];
  EXPECT_EQ(u_ator(mem, "SYSTEM", "SYSTEM.beta", out, 5), 0u);  // "beta" and its NUL
  EXPECT_STREQ(out, "beta");
  // "gamma" needs 6 bytes with its NUL. The limit applies both to a name cut out of an absolute
  // one and to a relative name copied whole.
  EXPECT_EQ(u_ator(mem, "SYSTEM", "SYSTEM.gamma", out, 5), 1u);
  EXPECT_EQ(u_ator(mem, "SYSTEM", "gamma", out, 5), 1u);
  EXPECT_EQ(u_ator(mem, nullptr, "a", out, 5), 1u);
  EXPECT_EQ(u_ator(mem, "a", nullptr, out, 5), 1u);
  EXPECT_EQ(u_ator(mem, "a", "b", nullptr, 5), 1u);
}

// The clone copies the text into the buffer the destination already owns and does not take over
// the source pointer. The destination must therefore bring a buffer large enough for the name.
TEST_F(KeyNames, DescriptorCloneKeepsDestinationBuffer) {
  auto *src_name = static_cast<char *>(u_allocm(mem, 6));
  memcpy(src_name, "alpha", 6);
  propr_keydesc src{0x21, src_name, 5, 77, 12, {3, 4}};
  auto *dst_buf = static_cast<char *>(u_allocm(mem, 256));
  propr_keydesc dst{0, dst_buf, 0, 0, 0, {0, 0}};
  proprclone_keydesc(&src, &dst);
  // Freeing the source name before the checks exposes a clone that still points into it.
  u_freem(mem, src_name);
  EXPECT_EQ(dst.key_comp_name, dst_buf);
  EXPECT_STREQ(dst.key_comp_name, "alpha");
  EXPECT_EQ(dst.flag, 0x21u);
  EXPECT_EQ(dst.name_len, 5u);
  EXPECT_EQ(dst.child_addr, 77u);
  EXPECT_EQ(dst.parent_addr, 12u);
  EXPECT_EQ(dst.reserved[0], 3u);
  EXPECT_EQ(dst.reserved[1], 4u);
  u_freem(mem, dst_buf);
}

}  // namespace
