// Key node page, read as a current and as a 9.2 node: header check,
// decoding, value-page count, the node's own entry directory and the
// rendering as text.  Input: the 4096-byte page, then a name to insert.
#include <cstring>

#include "admin/admin.h"
#include "format92/format92.h"
#include "fuzz_common.h"

namespace {

// The page context with a registry context, whose print context the
// renderer needs.
prop_ctx *render_ctx() {
  static proprhandle handle = [] {
    proprhandle h = *krgfuzz::page_handle();
    h.proprhandle_krgctx = &krgfuzz::env().server.caller.ctx;
    return h;
  }();
  static prop_ctx ctx = [] {
    prop_ctx c{};
    u_set_tag(&c, PROPR_CTX_TAG);
    c.propb_ctx = &handle;
    c.metactx = krgfuzz::env().server.caller.mem;
    c.prop_sctx = krgfuzz::env().server.caller.sctx;
    return c;
  }();
  return &ctx;
}

// Renders the page: a documented result, the text within its buffer and
// ended by zeros, the page untouched.
void fuzz_render(const krgfuzz::Page &page) {
  std::vector<char> out(2 * PROPR_PAGE_SIZE + 1, '#');
  u32 in = PROPR_PAGE_SIZE, outsz = 2 * PROPR_PAGE_SIZE;
  krgfuzz::Page copy = page;
  const u32 rc = priblock(render_ctx(), 25, copy.data(), out.data(), &in, &outsz, 0);
  KRGFUZZ_CHECK(rc == 0 || rc == PROPR_ERR_BAD_ARG || rc == PROPR_ERR_STORAGE);
  KRGFUZZ_CHECK(copy == page && out.back() == '#');
  const size_t len = strnlen(out.data(), outsz);
  KRGFUZZ_CHECK(len > 0 && len < outsz);
  for (size_t i = len; i < outsz; ++i) KRGFUZZ_CHECK(out[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  using namespace krgfuzz;
  const Page page = take_page(data, size);
  const std::string name(reinterpret_cast<const char *>(data), size);
  proprhandle *h = page_handle();
  (void)proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(page.data()), PROPR_BLK_TNODE);
  Page image = page;
  tnode node{};
  KRGFUZZ_CHECK(proprutrtnode_int(h, &node, image.data()) == 0);
  KRGFUZZ_CHECK(image == page);
  u32 pages = 0, direct = 0, single = 0;
  const u32 rc = proprutfnop(h, node.value_size, &pages, &direct, &single);
  KRGFUZZ_CHECK(rc == 0 || rc == PROPR_ERR_STORAGE);
  if (rc == 0) KRGFUZZ_CHECK(direct <= PROPR_VALUE_DIRECT && single <= 1);
  fuzz_directory(propr_fmt_current, page, PROPR_TN_DIR, name);
  fuzz_render(page);
  tnode v92{};
  proprut_tnode_decode(propr_fmt_v92, &v92, page.data());
  if (v92.value_size <= PROPR9_MAX_VALUE_SIZE)
    KRGFUZZ_CHECK(proprut_value_pages(propr_fmt_v92, v92.value_size, &pages, &direct, &single) &&
                  direct <= PROPR_VALUE_DIRECT && single == 0);
  fuzz_directory(propr_fmt_v92, page, PROPR9_NODE_DIR, name);
  return 0;
}
