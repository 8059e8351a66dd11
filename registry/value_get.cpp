// Reading a key's value and listing its direct subkeys; neither changes the
// store.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "registry/registry.h"

namespace {

// Fetches a key's value and lists the names of its direct subkeys. Both paths enter through the
// handle and key checks and load the node page, which holds the start of the value, the addresses
// of the value's further pages, its own subkey directory and the addresses of its slotted pages.
// The value is put together from the node's head and then its pages in order; the list is built
// from the node's directory and then each slotted page. Page addresses come from the disk, so each
// is range-checked before its page is read, and the page's header is checked before its contents
// are used.
constexpr u32 kPage = PROPR_PAGE_SIZE;
using Page = std::array<u8, PROPR_PAGE_SIZE>;

const propr_keychk_text kGetCheck = {
    "prgval: Addr for [%s] retrieved from cache [%d] did not match the one from the handle [%d]. "
    "Keyhandle passed is invalid. Return [%d].",
    "prgval: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. Return "
    "[%d].",
    "prgval: Could not find addr for [%s] in backend cache. Using the one in the keyhandle [%d]."};

const propr_keychk_text kEnumCheck = {
    "prenumsubkey: Addr for [%s] retrieved from cache [%d] did not match the one from the handle "
    "[%d]. Keyhandle passed is invalid. Return [%d].",
    "prenumsubkey: Could not find addr for [%s] in backend cache.Keyhandle passed is invalid. "
    "Return [%d].",
    "prenumsubkey: Could not find addr for [%s] in backend cache. Using the one in the keyhandle "
    "[%d]."};

const propr_op_text kGetText = {
    "prgval: Null context passed ", "prgval: Backend context passed is null",
    "prgval: NULL keyhandle passed", "prgval: Backend key handle passed is null"};
const propr_op_text kEnumText = {
    "prenumsubkey: Null context passed ", "prenumsubkey: Backend context passed is null",
    "prenumsubkey: Null handle passed ", "prenumsubkey: Backend key handle passed is null"};

u32 page_offset(const proprhandle *h, u32 page) {
  return h->proprhandle_rtnst + page * kPage;
}

// Address 0 marks an unused entry, and numpage is the first number past the store, so a store of
// 10 pages accepts 1 to 9.
bool data_page(const proprhandle *h, u32 page) {
  return page != 0 && page < h->numpage;
}

// The value bytes beyond the head, page by page into `out`.
u32 read_value_pages(proprhandle *h, const u8 *image, u32 size, u8 *out) {
  const u64 comp = proprut_raw_comp(h);
  u32 n = 0;
  // The count is refused when it exceeds the node's address table, which keeps the loop below from
  // reading past the table's end.
  if (propr_value_pages(h, size, &n) != 0) {
    clsdprft(comp, 0, "prgval: Could not find number of pages required");
    return PROPR_ERR_STORAGE;
  }
  for (u32 i = 0; i < n; ++i) {
    u32 page = 0;
    proprutgetbe32(image + PROPR_TN_DIRECT + 4 * i, &page);
    Page buf{};
    if (!data_page(h, page) ||
        proprior(h, buf.data(), kPage, page_offset(h, page), 0, PROPR_LOC_ALL) != 0) {
      clsdprft(comp, 0, "\n proprgval: problem reading the value %d, %d\n", errno, page);
      return PROPR_ERR_STORAGE;
    }
    propr_hdr hdr;
    memcpy(&hdr, buf.data(), sizeof hdr);
    if (proprut_validate_hdr(&hdr, PROPR_BLK_VAL) != 1) return PROPR_ERR_STORAGE;
    // Page i follows the head and i full pages. If the value is one head, one full page and 10
    // bytes long, page 0 supplies a full page and page 1 only the last 10 bytes. The subtraction
    // is unsigned, so it relies on the page count matching the size.
    const u32 from = PROPR_VALUE_HEAD_SIZE + PROPR_VALUE_PAGE_BYTES * i;
    memcpy(out + from, buf.data() + PROPR_HDR_SIZE, std::min(PROPR_VALUE_PAGE_BYTES, size - from));
  }
  return PROPR_SUCCESS;
}

// The names of every directory of a node: its own, then its slotted pages'
// in list order.  `list` is released by the caller on failure.
u32 collect_names(prop_ctx *ctx, proprhandle *h, const u8 *image, u32 k, char *list, u32 *length,
                  u32 *count) {
  const u64 comp = proprut_raw_comp(h);
  // The node's own names go in at offset 0 and set the running length; each slotted page is then
  // appended at the length reached so far, while the count runs on across them.
  if (proprest(ctx, image, PROPR_TN_DIR, list, 0, length, count) != 0) return PROPR_ERR_STORAGE;
  for (u32 j = 0; j < k; ++j) {
    u32 page = 0;
    proprutgetbe32(image + PROPR_TN_KCE_ADDR + 4 * j, &page);
    Page buf{};
    if (!data_page(h, page) ||
        proprior(h, buf.data(), kPage, page_offset(h, page), 0, PROPR_LOC_ALL) != 0) {
      clsdprft(comp, 0, "prenumsubkey:problem reading the tnode %d\n", page);
      return PROPR_ERR_STORAGE;
    }
    propr_hdr hdr;
    memcpy(&hdr, buf.data(), sizeof hdr);
    if (proprut_validate_hdr(&hdr, PROPR_BLK_KCE) != 1) {
      clsdprft(comp, 0, "prenumsubkey: slotted page %d has no valid header", page);
      return PROPR_ERR_STORAGE;
    }
    if (proprest(ctx, buf.data(), PROPR_KCE_DIR, list, *length, length, count) != 0)
      return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

}  // namespace

extern "C" {

u32 proprgval(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size, u32 flags) {
  // A read never runs inside a batch: the flag only chooses the lock.
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kGetText, &lock, &h, flags & ~PROPR_FLAG_IN_BATCH);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  // A capacity of 0 without a buffer asks for the size (and the type of an
  // empty value); a capacity needs a buffer to hold it.
  if (type == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) {
    clsdprft(comp, 0, "prgval: NULL type, buffer or size passed");
    return PROPR_ERR_NULL_ARG;
  }
  rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kGetCheck, flags);
  if (rc != 0) return rc;
  const u32 page = key->keydesc->child_addr;
  clsdprft(comp, 2, "prgval: Inside proprgval3 %d", page);
  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "prgval: problem reading the tnode");
    return PROPR_ERR_STORAGE;
  }
  const u32 vsize = proprut_be32_at(image.data(), PROPR_TN_VALUE_SIZE);
  // The capacity must be saved before *size is overwritten with the real size. With room for 100
  // bytes and a value of 300, the caller gets the too-small code with *size at 300 and can retry
  // with a larger buffer; *type is left untouched in that case.
  const u32 capacity = *size;
  *size = vsize;
  key->value_size = vsize;
  if (vsize > capacity) {
    clsdprft(comp, 1, "prgval:buffer passed is too small");
    return PROPR_ERR_BUFFER_TOO_SMALL;
  }
  *type = image[PROPR_TN_DATA_TYPE];
  if (vsize != 0) {  // the buffer may be NULL otherwise
    auto *out = static_cast<u8 *>(buffer);
    memcpy(out, image.data() + PROPR_TN_VALUE_HEAD, std::min(vsize, PROPR_VALUE_HEAD_SIZE));
    rc = read_value_pages(h, image.data(), vsize, out);
    if (rc != 0) return rc;
    // A stored value need not end in a NUL, so the trace bounds the print by the value's size, and
    // by 1024 bytes for long ones.
    if (*type == VEXTEXT)
      clsdprft(comp, 4, "prgval: value [%.*s]", static_cast<int>(std::min(vsize, 1024u)),
               static_cast<const char *>(buffer));
  }
  clsdprft(comp, 4, "prgval: returning from proprgval outsize = %d", vsize);
  return PROPR_SUCCESS;
}

u32 proprest(prop_ctx *ctx, const u8 page[4096], u32 start, char *out, u32 off, u32 *length,
             u32 *count) {
  if (ctx == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "proprest: backend_ctx is NULL");
    return PROPR_ERR_STORAGE;
  }
  proprhandle *h = propr_backend(ctx, "proprest: Backend context passed is null");
  if (h == nullptr) return PROPR_ERR_STORAGE;
  const u64 comp = proprut_raw_comp(h);
  // Taken before the call adds this directory's names, so the trace shows the count the directory
  // started from.
  const u32 before = *count;
  const u32 rc =
      proprut_kce_names(propr_fmt_current, comp, "proprest", page, start, out, off, length, count);
  if (rc == 0)
    clsdprft(comp, 4,
             "\n proprest: start_ptr = %d, num_entry = %d,  free_space_size = %d, end_free_space = "
             "%d, subkey_count = %d",
             start, proprut_be32_at(page, start), proprut_be32_at(page, start + 4),
             proprut_be32_at(page, start + 8), before);
  return rc;
}

// Once the three pointers are accepted, the outputs are preset to a NULL list, length 0 and count
// 0xFFFFFFFF, and a failure leaves them so. A key without subkeys is a success with count 0 and
// still a NULL list, so the list alone does not tell the two apart.
u32 prenumsubkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length, u32 *count, u32 flags) {
  if (names == nullptr || length == nullptr || count == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prenumsubkey: NULL list, length or count passed");
    return PROPR_ERR_NULL_ARG;
  }
  *count = 0xFFFFFFFFu;
  *length = 0;
  *names = nullptr;
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kEnumText, &lock, &h, 0);
  if (rc == 0) rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kEnumCheck, flags);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  const u32 page = key->keydesc->child_addr;
  clsdprft(comp, 4, "prenumsubkey: address of the tnode = %d", page);
  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "prenumsubkey: problem reading the tnode");
    return PROPR_ERR_STORAGE;
  }
  if (node.num_subkey == 0) {
    clsdprft(comp, 2, "prenumsubkey: no subkeys to enumerate");
    *count = 0;
    return PROPR_SUCCESS;
  }
  // Slotted page addresses are packed from the front, so the first zero ends the list; the bound
  // covers a table with no zero in it.
  u32 k = 0;
  while (k < PROPR_KCE_PAGES && proprut_be32_at(image.data(), PROPR_TN_KCE_ADDR + 4 * k) != 0) ++k;
  // One page of room for the node's own directory and one for each slotted page: with k at 2,
  // three pages. The block comes from the context's memory and passes to the caller on success; on
  // failure it is freed here.
  auto *list = static_cast<char *>(u_allocm(ctx->metactx, u64{1 + k} * kPage));
  if (list == nullptr) return PROPR_ERR_NO_MEMORY;
  // Totals are gathered in locals so that a directory failing halfway leaves the caller's outputs
  // at their preset values. The length handed back is one more than the total gathered.
  u32 len = 0, num = 0;
  if (collect_names(ctx, h, image.data(), k, list, &len, &num) != 0) {
    u_freem(ctx->metactx, list);
    return PROPR_ERR_STORAGE;
  }
  *names = list;
  *count = num;
  *length = len + 1;
  return PROPR_SUCCESS;
}

}  // extern "C"
