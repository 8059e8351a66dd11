// Setting and deleting a key's value, each as one undo-log operation (or
// inside the enclosing batch or create-and-set).
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "registry/registry.h"

namespace {

// Replaces or clears a key's value, which is split between a head inside the node page and further
// pages listed in the node's address table. Setting reuses the pages the value already has, takes
// more from the free map or gives surplus ones back, writes the value pages, and writes the node
// after them. Clearing frees every listed page and zeroes the head, size and type. The standalone
// calls take the lock and open and finish their own log operation; the nested set leaves both to
// its caller but still rolls back when it fails. In either case the node is logged before it is
// changed.
constexpr u32 kPage = PROPR_PAGE_SIZE;
using Page = std::array<u8, PROPR_PAGE_SIZE>;

const propr_keychk_text kSetCheck = {
    "proprsetvali: Addr for [%s] retrieved from cache [%d] did not match the one from the "
    "handle [%d]. Keyhandle passed is invalid. Return [%d].",
    "proprsetvali: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. "
    "Return [%d].",
    "proprsetvali: Could not find addr for [%s] in backend cache. Using the one in the keyhandle "
    "[%d]."};

const propr_keychk_text kDelCheck = {
    "prdval: Addr for [%s] retrieved from cache [%d] did not match the one from the handle [%d]. "
    "Keyhandle passed is invalid. Return [%d].",
    "prdval: Could not find addr for [%s] in backend cache.Keyhandle passed is invalid. Return "
    "[%d].",
    "prdval: Could not find addr for [%s] in backend cache. Using the one in the keyhandle [%d]."};

constexpr const char *kSetRecoverFail = "proprsetvali: Failed in recovery [%d]";
constexpr const char *kDelRecoverFail = "prdval: Failed in recovery [%d]";

const propr_op_text kDelText = {
    "prdval: Null context passed ", "prdval: Backend context passed is null",
    "prdval: NULL keyhandle passed", "prdval: Backend key handle passed is null"};

u32 page_offset(const proprhandle *h, u32 page) {
  return h->proprhandle_rtnst + page * kPage;
}

// The table is stored big-endian and handled in native order; an entry of 0 means no page. Edits
// to the array reach the node only through write_direct and a page write.
void read_direct(const u8 *image, u32 direct[PROPR_VALUE_DIRECT]) {
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
    proprutgetbe32(image + PROPR_TN_DIRECT + 4 * i, &direct[i]);
}

void write_direct(u8 *image, const u32 direct[PROPR_VALUE_DIRECT]) {
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
    proprutputbe32(direct[i], image + PROPR_TN_DIRECT + 4 * i);
}

// The checksum covers the finished page, so this has to be the last step: a byte changed in the
// image afterwards would no longer match it.
u32 write_image(proprhandle *h, u32 page, u8 *image) {
  proprut_set_checksum(image, kPage);
  return propriow(h, image, kPage, page_offset(h, page), PROPR_LOC_ALL);
}

// Value page i of a value: its share of the bytes after the head.
u32 write_value_page(proprhandle *h, u32 page, const u8 *value, u32 size, u32 i) {
  // The buffer starts zeroed, so a last page that is only partly filled ends in zeros.
  Page buf{};
  const u32 from = PROPR_VALUE_HEAD_SIZE + PROPR_VALUE_PAGE_BYTES * i;
  memcpy(buf.data() + PROPR_HDR_SIZE, value + from, std::min(PROPR_VALUE_PAGE_BYTES, size - from));
  propr_hdr hdr;
  // The header takes the page number counted with the store's start offset included, not the
  // store's own number: if the store begins 10 pages in, page 3 is recorded as 13.
  proprut_init_hdr(h, &hdr, page_offset(h, page) / kPage, PROPR_BLK_VAL);
  memcpy(buf.data(), &hdr, sizeof hdr);
  return write_image(h, page, buf.data());
}

// With single set, this opens the log operation, checks the key and finishes the operation.
// Without it those steps are left to the enclosing operation, yet a failure here still calls the
// rollback, so the caller must not carry on as if only the value had failed.
u32 set_body(prop_ctx *ctx, proprhandle *h, prop_key *key, u32 type, const u8 *value, u32 size,
             u32 single, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  if (single) {
    const u32 rc =
        propr_op_begin(h, PROPR_OP_SET_VALUE, "proprsetvali: Problem in begin log", flags);
    if (rc != 0) return rc;
  }
  // Only a refused key or an over-long value take a failed rollback's code.
  auto fail = [&](u32 rc, u32 replace = PROPR_RB_KEEP) {
    return propr_op_rollback(ctx, rc, kSetRecoverFail, replace);
  };
  // The log operation may already be open at this point, so even this simple refusal leaves
  // through the rollback.
  if (key->keydesc == nullptr) {
    clsdprft(comp, 0, "proprsetvali: Key handle passed is null");
    return fail(PROPR_ERR_BAD_KEYHANDLE);
  }
  if (single) {
    const u32 rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kSetCheck, flags);
    if (rc != 0) return fail(rc, PROPR_RB_REPLACE);
  }
  const u32 page = key->keydesc->child_addr;
  clsdprft(comp, 4, "proprsetvali: tnode address = %d", page);

  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "proprsetvali: problem reading the tnode");
    return fail(PROPR_ERR_STORAGE);
  }
  // Checked before anything is logged or changed, and it bounds the size used for the page count
  // and the copies below.
  if (size > PROPR_MAX_VALUE_SIZE) {
    clsdprft(comp, 4, "proprsetvali: Value too big");
    return fail(PROPR_ERR_VALUE_TOO_BIG, PROPR_RB_REPLACE);
  }
  u32 old_n = 0, new_n = 0;
  if (propr_value_pages(h, node.value_size, &old_n) != 0) {
    clsdprft(comp, 0, "proprsetvali: proprutfnop call was not successful");
    return fail(PROPR_ERR_STORAGE);
  }
  propr_value_pages(h, size, &new_n);
  u32 direct[PROPR_VALUE_DIRECT];
  read_direct(image.data(), direct);
  for (u32 i = 0; i < PROPR_VALUE_DIRECT; ++i)
    clsdprft(comp, 4, "proprsetvali: DIRECT ADDRESS [%d] = %d", i, direct[i]);

  // Only pages overwritten in place need their before-images; pages taken
  // from the free map are forgotten by a rollback.
  if (proprut_log_once(h, page, image.data()) != 0) {
    clsdprft(comp, 0, "proprsetvali: Problem in writing log (parent tnode)");
    return fail(PROPR_ERR_STORAGE);
  }
  // Only the wording of the message depends on whether the value grows; the logging itself is the
  // same.
  const char *const page_log_fail = size > node.value_size
                                        ? "proprsetval1: Problem in writing log (parent tnode)"
                                        : "proprsetvali: Problem in writing log (parent tnode)";
  // The pages in use both before and after are the ones overwritten. Going from 3 pages to 5 logs
  // the first 3 and the other 2 come from the free map; going from 5 to 3 also logs 3, and the
  // last 2 are freed without being written here.
  for (u32 i = 0; i < std::min(old_n, new_n); ++i) {
    if (proprut_log_once(h, direct[i], nullptr) != 0) {
      clsdprft(comp, 0, "%s", page_log_fail);
      return fail(PROPR_ERR_STORAGE);
    }
  }

  // Clearing the whole head first keeps the tail of a longer old value from surviving: when 5
  // bytes replace 20, bytes 5 to 19 become zero.
  memset(image.data() + PROPR_TN_VALUE_HEAD, 0, PROPR_VALUE_HEAD_SIZE);
  if (size != 0) memcpy(image.data() + PROPR_TN_VALUE_HEAD, value, std::min(size, 256u));
  // An entry that already has a page keeps it, so the free map is asked only for the missing ones.
  // A failure returns the free map's own code instead of the general storage error.
  for (u32 i = 0; i < new_n; ++i) {
    if (direct[i] != 0) continue;
    const u32 rc = proprutffp(h, &direct[i]);
    if (rc != 0) {
      clsdprft(comp, 0, "proprsetvali: proprutffp failed (%d)", rc);
      return fail(rc);
    }
  }
  for (u32 i = 0; i < new_n; ++i) {
    if (write_value_page(h, direct[i], value, size, i) != 0) {
      clsdprft(comp, 0, "proprsetvali: problem writing the value_block %d, %d\n", errno, direct[i]);
      return fail(PROPR_ERR_STORAGE);
    }
  }
  // Runs to the end of the table rather than to the old page count, so an address lying beyond
  // that count is released as well. Each freed entry is zeroed, or the node would go on pointing
  // at a page that can be handed out again.
  for (u32 i = new_n; i < PROPR_VALUE_DIRECT; ++i) {
    if (direct[i] == 0) continue;
    clsdprft(comp, 4, "proprsetvali: Clearing DIRECT ADDRESS %d", i);
    if (proprutcfp(h, direct[i], flags) != 0) {
      clsdprft(comp, 0, "proprsetvali: could not free the tnode");
      return fail(PROPR_ERR_STORAGE);
    }
    direct[i] = 0;
  }

  // The new type, size and addresses are put straight into the page image, since that is what gets
  // written. The decoded node still holds the old size and must not be used for the new value.
  image[PROPR_TN_DATA_TYPE] = static_cast<u8>(type);
  proprutputbe32(size, image.data() + PROPR_TN_VALUE_SIZE);
  write_direct(image.data(), direct);
  if (write_image(h, page, image.data()) != 0) {
    clsdprft(comp, 0, "proprsetvali: problem writing the tnode %d, %d\n", errno, page);
    return fail(PROPR_ERR_STORAGE);
  }
  key->value_size = size;
  if (!single) return PROPR_SUCCESS;
  return propr_op_finish(ctx, flags, "proprsetvali: Recovery test. Exiting after calling recover",
                         kSetRecoverFail);
}

}  // namespace

extern "C" {

// The count is 0 after a failure, and after success it never exceeds PROPR_VALUE_DIRECT, so
// callers can index the address table with it.
u32 propr_value_pages(proprhandle *handle, u32 size, u32 *count) {
  u32 n = 0, direct = 0, single = 0;
  *count = 0;
  // A node claiming more pages than it has addresses is damaged.
  if (proprutfnop(handle, size, &n, &direct, &single) != 0 || n > PROPR_VALUE_DIRECT)
    return PROPR_ERR_STORAGE;
  *count = n;
  return PROPR_SUCCESS;
}

u32 proprsetvali(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size, u32 single,
                 u32 flags) {
  // This returns without the rollback used for the other refusals, because the rollback itself
  // works on the context.
  if (ctx == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "proprsetvali: Null context passed ");
    return PROPR_ERR_NULL_CTX;
  }
  // The nested form is part of an operation that must not half-happen.
  auto refuse = [&](u32 rc) {
    return single ? rc : propr_op_rollback(ctx, rc, kSetRecoverFail, PROPR_RB_KEEP);
  };
  proprhandle *h = propr_backend(ctx, "proprsetvali: Backend context passed is null");
  if (h == nullptr) return refuse(PROPR_ERR_NULL_CTX);
  if (propr_check_handle(h, key, "proprsetvali: NULL keyhandle passed", nullptr) != 0)
    return refuse(PROPR_ERR_BAD_KEYHANDLE);
  // A NULL value is accepted with size 0: it leaves the key with an empty value that still carries
  // the given type.
  if (value == nullptr && size != 0) {
    clsdprft(proprut_raw_comp(h), 0, "proprsetvali: NULL value of size %u passed", size);
    return refuse(PROPR_ERR_NULL_ARG);
  }
  return set_body(ctx, h, key, type, static_cast<const u8 *>(value), size, single, flags);
}

u32 proprsetval(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size, u32 flags) {
  // Unlike the other operations, a missing context here is a storage fault.
  if (propr_check_ctx(ctx, "proprsetval: ctx is NULL") != 0) return PROPR_ERR_STORAGE;
  proprhandle *h = propr_backend(ctx, "proprsetval: Backend context passed is null");
  if (h == nullptr) return PROPR_ERR_STORAGE;
  const u64 comp = proprut_raw_comp(h);
  if (type == VEXTEXT && value != nullptr)
    clsdprft(comp, 4, "proprsetval: Inside proprsetval, invalue [%.*s], dtype [%d]",
             static_cast<int>(std::min(size, 1024u)), static_cast<const char *>(value), type);
  else
    clsdprft(comp, 4, "proprsetval: Inside proprsetval, dtype [%d]", type);
  if (propr_check_handle(h, key, "proprsetval: NULL keyhandle passed", nullptr) != 0)
    return PROPR_ERR_BAD_KEYHANDLE;
  // The lock is taken here because proprsetvali takes none; a caller of the nested form has to
  // hold it already.
  propr_ctx_guard lock(ctx, flags, true);
  return proprsetvali(ctx, key, type, value, size, 1, flags);
}

u32 proprsetval_nested(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size,
                       u32 flags) {
  return proprsetvali(ctx, key, type, value, size, 0, flags);
}

// Clears the value in the caller's image, so the caller must have logged the node first. With
// write at 0 the changed image is left for the caller to write out. The decoded node is not
// updated and keeps its old size. If freeing a page fails, the image has lost its head but still
// lists all the old pages, so it must be discarded and the operation rolled back.
u32 prdvali(proprhandle *handle, tnode *node, u32 page, u8 image[4096], u32 write, u32 flags) {
  const u64 comp = proprut_raw_comp(handle);
  if (node->value_size == 0) {
    clsdprft(comp, 4, "prdvali: value already empty");
    return PROPR_VALUE_EMPTY;
  }
  memset(image + PROPR_TN_VALUE_HEAD, 0, PROPR_VALUE_HEAD_SIZE);
  u32 direct[PROPR_VALUE_DIRECT];
  read_direct(image, direct);
  // The loop variable is a reference, so zeroing it clears the entry in the array that is written
  // back below.
  for (u32 &addr : direct) {
    if (addr == 0) continue;
    if (proprutcfp(handle, addr, flags) != 0) {
      clsdprft(comp, 0, "prdval: could not free the krg page");
      return PROPR_ERR_STORAGE;
    }
    addr = 0;
  }
  write_direct(image, direct);
  proprutputbe32(0, image + PROPR_TN_VALUE_SIZE);
  image[PROPR_TN_DATA_TYPE] = 0;
  if (!write) return PROPR_SUCCESS;
  if (write_image(handle, page, image) != 0) {
    clsdprft(comp, 0, "prdval: problem writing the tnode %d, %d\n", errno, page);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

u32 prdval(prop_ctx *ctx, prop_key *key, u32 flags) {
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kDelText, &lock, &h, flags | PROPR_FLAG_WRITE_LOCK);
  // Here the log operation is opened before the key is checked, so a refused key has to be rolled
  // back and not just returned.
  if (rc == 0) rc = propr_op_begin(h, PROPR_OP_DELETE_VALUE, "prdval: Problem in begin log", flags);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  // Only a failed clearing of the value takes a failed rollback's code.
  auto fail = [&](u32 code, u32 replace = PROPR_RB_KEEP) {
    return propr_op_rollback(ctx, code, kDelRecoverFail, replace);
  };
  rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kDelCheck, flags);
  if (rc != 0) return fail(rc);
  const u32 page = key->keydesc->child_addr;
  clsdprft(comp, 4, "prdval: address of the tnode for the key is %d, key_comp_name = %s", page,
           key->keydesc->key_comp_name != nullptr ? key->keydesc->key_comp_name : "");
  tnode node{};
  Page image{};
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "prdval: problem reading the tnode");
    return fail(PROPR_ERR_STORAGE);
  }
  // This has to come before prdvali, which edits the same buffer: logged afterwards, the
  // before-image would show a node already cleared, and a rollback could not bring the value back.
  if (proprut_log_once(h, page, image.data()) != 0) {
    clsdprft(comp, 0, "prdval: Problem in writing log (parent tnode)");
    return fail(PROPR_ERR_STORAGE);
  }
  rc = prdvali(h, &node, page, image.data(), 1, flags);
  if (rc == PROPR_VALUE_EMPTY) {
    clsdprft(comp, 4, "prdval: no value present ");
    // Still one committed operation, its node logged and left as it was.
    return propr_op_commit(ctx, kDelRecoverFail, flags);
  }
  if (rc != 0) {
    clsdprft(comp, 0, "prdval: could not delete the value");
    return fail(PROPR_ERR_STORAGE, PROPR_RB_REPLACE);
  }
  clsdprft(comp, 4, "prdval: successfully deleted the value ");
  return propr_op_finish(ctx, flags, "prdval: Recovery test. Exiting after calling recover",
                         kDelRecoverFail);
}

}  // extern "C"
