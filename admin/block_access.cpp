// Naming a block for the raw block tools, and their page reads.
#include <array>
#include <cstring>

#include "admin/block.h"

namespace {

// The trace texts differ only in the handler's name.
const char *fn(bool write) {
  return write ? "prsblock" : "prgblock";
}

}  // namespace

u32 propr_block_resolve(proprhandle *h, void *ref, i32 location, u32 *size, u32 flags, bool write,
                        propr_block *out) {
  const u64 comp = proprut_raw_comp(h);
  if (*size < PROPR_PAGE_SIZE) {
    *size = PROPR_PAGE_SIZE;
    clsdprft(comp, 1, "%s: buffer passed is too small", fn(write));
    return PROPR_ERR_BUFFER_TOO_SMALL;
  }
  // PROPR_LOC_ALL lies outside 0 to 4, so it has to be let through before the range test, which
  // would refuse it.
  if (location != i32(PROPR_LOC_ALL) && (location < 0 || location >= i32(PROPR_MAX_LOC))) {
    clsdprft(comp, 0, "%s: invalid location passed [%d]", fn(write), (int)location);
    return PROPR_ERR_BAD_ARG;
  }
  // The sum is kept in 64 bits because 1048576 pages of 4096 bytes already reach 2^32, where a
  // 32-bit end would wrap to a small value.
  const u64 data_end = u64(h->proprhandle_rtnst) + u64(h->numpage) * PROPR_PAGE_SIZE;
  u64 offset = 0;
  // With both addressing flags set the key handle wins, and `ref` is then read as a prop_key.
  if (flags & PROPR_BLK_BY_KEY) {
    auto *key = static_cast<prop_key *>(ref);
    // The tag is checked before any other field, since `ref` is an untyped pointer from the
    // caller.
    if (key == nullptr || !u_check_tag(key, PROPR_KEY_TAG)) {
      clsdprft(comp, 0, "%s: NULL or INVALID keyh passed", fn(write));
      return PROPR_ERR_BAD_KEYHANDLE;
    }
    if (key->keydesc == nullptr) {
      clsdprft(comp, 0, "%s: Backend key handle passed is null", fn(write));
      return PROPR_ERR_BAD_KEYHANDLE;
    }
    if (write) clsdprft(comp, 4, "prsblock: keyname passed : %s", key->key_name);
    // The page comes from the caller's handle: it must name a page of the store.
    const u32 page = key->keydesc->child_addr;
    if (page >= h->numpage) {
      clsdprft(comp, 0, "%s: key node page [%d] lies beyond the store", fn(write), (int)page);
      return PROPR_ERR_BAD_ARG;
    }
    offset = u64(h->proprhandle_rtnst) + u64(page) * PROPR_PAGE_SIZE;
    // A key handle names a key node, so no other block type is accepted there, while a block
    // number takes whatever its area allows.
    out->mask = PROPR_BLK_TNODE;
  } else if (flags & PROPR_BLK_BY_NUMBER) {
    if (ref == nullptr) {
      clsdprft(comp, 0, "%s: NULL block number passed", fn(write));
      return PROPR_ERR_NULL_ARG;
    }
    u32 n = 0;
    // Copied bytewise because `ref` is untyped and need not be aligned for a u32.
    std::memcpy(&n, ref, sizeof n);
    if (write) clsdprft(comp, 4, "prsblock: blknum passed : %d", (int)n);
    // With the bias of 25, block 25 is offset 0 and block 27 is offset 8192. A number below 25
    // wraps in the subtraction, so the next line tests `n` itself as well as the offset.
    offset = u64(n - PROPR_BLOCK_BIAS) * PROPR_PAGE_SIZE;
    if (n < PROPR_BLOCK_BIAS || offset >= data_end) {
      clsdprft(comp, 0, "%s: Block number [%d] passed out of range", fn(write), (int)n);
      return PROPR_ERR_BAD_ARG;
    }
    out->mask = offset >= h->proprhandle_rtnst ? PROPR_MASK_DATA_AREA : PROPR_MASK_FIXED_AREA;
  } else {
    clsdprft(comp, 0, "%s: Invalid flag passed [%d]", fn(write), (int)flags);
    return PROPR_ERR_BAD_ARG;
  }
  out->offset = u32(offset);
  out->blkno = proprut_block_of(out->offset);
  out->data = out->offset >= h->proprhandle_rtnst;
  // If the data area began at byte 8192, block 29 would be offset 16384 and so page 2. In the
  // system area the 0 is a filler, so `data` must be tested before `page` is used.
  out->page = out->data ? (out->offset - h->proprhandle_rtnst) / PROPR_PAGE_SIZE : 0;
  return PROPR_SUCCESS;
}

u32 propr_block_read(proprhandle *h, u8 page[4096], u32 offset, u32 location, u16 mask) {
  // A single named location is read as it is: `mask` plays no part, and the header is left for the
  // caller to check.
  if (location != PROPR_LOC_ALL) return proprior(h, page, PROPR_PAGE_SIZE, offset, 0, location);
  // A tool looking at one block must not take locations out of service: a
  // free page never written, or one damaged everywhere, fails every check.
  alignas(8) std::array<u8, PROPR_PAGE_SIZE> copy;
  bool have = false;
  for (u32 s = 0; s < PROPR_MAX_LOC; ++s) {
    if (proprio_getstate(h, s) != PROPR_LOC_OPEN) continue;
    copy.fill(0);
    if (proprior(h, copy.data(), PROPR_PAGE_SIZE, offset, 0, s) != 0) continue;
    const bool good = proprut_hdr_ok_at(copy.data(), mask, offset, h->proprhandle_krgid);
    // The first copy read is kept as a fallback, and a later good one overwrites it. With slot 0
    // bad, slot 1 unreadable and slot 2 good, the page ends as slot 2's; with slot 2 bad too, it
    // stays slot 0's. Success therefore does not mean the header passed.
    if (good || !have) std::memcpy(page, copy.data(), PROPR_PAGE_SIZE);
    have = true;
    if (good) return PROPR_SUCCESS;
  }
  return have ? PROPR_SUCCESS : PROPR_ERR_STORAGE;
}

secctx *propr_block_caller(const prop_ctx *ctx) {
  return ctx->prop_ctx_krgctx != nullptr ? ctx->prop_ctx_krgctx->krgctx_secctx : nullptr;
}

sec_attr propr_node_sec(proprhandle *h, const tnode *node, u32 rc[2]) {
  sec_attr sec{};
  sec.userperm = node->user_perm;
  sec.groupperm = node->group_perm;
  sec.otherperm = node->other_perm;
  u64 len = sizeof sec.username;
  rc[0] = proprutidtoname(h, node->owner_id, sec.username, &len, PROPR_NAMEDB_OWNER);
  if (rc[0] != 0) sec.username[0] = '\0';
  // The length is passed by address and may have been changed by the owner lookup, so it is set
  // afresh for the group buffer.
  len = sizeof sec.groupname;
  rc[1] = proprutidtoname(h, node->group_id, sec.groupname, &len, PROPR_NAMEDB_GROUP);
  if (rc[1] != 0) sec.groupname[0] = '\0';
  return sec;
}

u32 propr_block_node_check(proprhandle *h, secctx *caller, const u8 image[4096], bool write) {
  const u64 comp = proprut_raw_comp(h);
  alignas(8) std::array<u8, PROPR_PAGE_SIZE> copy;
  // The caller's image is const and may be unaligned, so the node is decoded from an aligned
  // private copy.
  std::memcpy(copy.data(), image, PROPR_PAGE_SIZE);
  tnode node{};
  proprutrtnode_int(h, &node, copy.data());
  u32 rc[2];
  sec_attr sec = propr_node_sec(h, &node, rc);
  const char *pre = write ? "sblock" : "gblock";
  if (rc[0] != 0)
    clsdprft(comp, 1, "%s: problem %d validating userid %d", pre, (int)rc[0], (int)node.owner_id);
  if (rc[1] != 0)
    clsdprft(comp, 1, "%s: problem %d validating groupid %d", pre, (int)rc[1],
             (int)node.group_id);
  // Failed name lookups do not end the check: it goes on with the empty names. Any nonzero answer,
  // whatever its cause, becomes PROPR_ERR_ACCESS.
  if (proprut_check_permission(h, caller, &sec, write ? WRITE : QUERY_KEY) != 0) {
    clsdprft(comp, 1, write ? "prsblock: No permission to write the tnode"
                            : "prgblock: No permission to read the tnode");
    return PROPR_ERR_ACCESS;
  }
  clsdprft(comp, write ? 2 : 4,
           write ? "prsblock: explicit permission granted to write tnode"
                 : "prgblock: explicit permission granted to read tnode");
  return PROPR_SUCCESS;
}

u32 propr_block_isfree(proprhandle *h, const propr_block &b, bool write, bool *isfree) {
  *isfree = false;
  // System blocks have no data page to look up, so the false set above stands.
  if (!b.data) return PROPR_SUCCESS;
  u32 free = 0;
  const u32 rc = proprutifp(h, b.page, &free);
  if (rc != 0) {
    clsdprft(proprut_raw_comp(h), 0, "%s: proprutifp got error %d", write ? "sblock" : "gblock",
             (int)rc);
    // *isfree is still false here, so the caller has to look at the return code before trusting
    // it.
    return PROPR_ERR_STORAGE;
  }
  *isfree = free != 0;
  return PROPR_SUCCESS;
}
