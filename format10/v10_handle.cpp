// The handle factory of the 10.x engine: a store context over an open 10.x
// store, its release, and the formatting of a fresh store (test support).
#include <cstring>
#include <random>

#include "format10/v10_util.h"

namespace {

constexpr u32 kPage = PROPR_PAGE_SIZE;

// Returns null only when the handle itself can't be allocated. A missing page image leaves a
// handle with a null pointer in it, so callers have to test both images and give a partial handle
// to release_handle. That function also reads fields not set here, such as the name caches, and
// counts on them starting as null.
propr10handle *make_handle(void *metactx, void *sctx, krgctx *ctx, u32 level) {
  auto *h = static_cast<propr10handle *>(u_allocm(metactx, sizeof(propr10handle)));
  if (h == nullptr) return nullptr;
  h->propr10handle_metactx = metactx;
  h->propr10handle_sctx = sctx;
  h->propr10handle_krgctx = ctx;
  h->propr10handle_bootlevel = level;
  h->propr10handle_read_device = 1;  // the first alternating read goes to slot 0
  propr10ut_compreg(h);
  h->propr10handle_bootbuf = static_cast<u8 *>(u_allocm(metactx, kPage));
  h->propr10handle_superbuf = static_cast<u8 *>(u_allocm(metactx, kPage));
  // A failed mutex start is not an error here; the flag only tells release_handle whether there is
  // one to destroy.
  if (sltsmxi(sctx, &h->propr10handle_idmutex) == 0) h->propr10handle_idmutex_valid = 1;
  return h;
}

// Takes null and half-built handles alike, because every error path of open and format ends here.
// Each optional part is tested by its pointer or its valid flag.
void release_handle(propr10handle *h) {
  if (h == nullptr) return;
  void *mem = h->propr10handle_metactx;
  // Must come before any free: it joins the writer thread and closes the locations, and both work
  // through this handle.
  propr10ioterm(h);
  if (h->propr10handle_fcl != nullptr) {
    // The records go before the array that points to them, and a null entry is skipped.
    for (u32 k = 0; k < h->propr10handle_num_fcl; ++k)
      if (h->propr10handle_fcl[k] != nullptr) u_freem(mem, h->propr10handle_fcl[k]);
    u_freem(mem, h->propr10handle_fcl);
  }
  if (propr10_log *log = h->propr10handle_propr10_log) {
    if (log->propr10_log_buf != nullptr) u_freem(mem, log->propr10_log_buf);
    u_freem(mem, log);
  }
  for (u8 *img : {h->propr10handle_bootbuf, h->propr10handle_superbuf})
    if (img != nullptr) u_freem(mem, img);
  for (char **names : {h->propr10handle_uid, h->propr10handle_gid})
    for (u32 i = 0; i < PROPR_NAMEDB_CACHE; ++i)
      if (names[i] != nullptr) u_freem(mem, names[i]);
  if (h->propr10handle_idmutex_valid) sltsmxd(h->propr10handle_sctx, &h->propr10handle_idmutex);
  u_freem(mem, h);
}

// Bitmaps of a log start of the form (4 + 2 num_fcl) * 4096; 0 for any other.
u32 fcl_count_of(u32 lsst) {
  // With 4096-byte pages, 24576 is 6 pages and gives (6 - 4) / 2 = 1 bitmap, and 32768 is 8 pages
  // and gives 2. 28672 is 7 pages, which leaves an odd remainder and gives 0. Testing for fewer
  // than 6 pages first also keeps the unsigned subtraction from wrapping.
  if (lsst % kPage != 0 || lsst / kPage < 6 || (lsst / kPage - 4) % 2 != 0) return 0;
  const u32 n = (lsst / kPage - 4) / 2;
  return n <= PROPR_MAX_FCL ? n : 0;
}

// Reads the boot block and the superblock, sets the layout and the bitmap
// records with their current copies, and the log.
u32 load_store(propr10handle *h) {
  const u64 comp = v10_raw(h);
  u8 *boot = h->propr10handle_bootbuf;
  // The boot block is read into the handle's own image, not a scratch page, because propr10iowv
  // later puts new votes into that image and writes the whole page back.
  if (u32 rc = propr10ior(h, boot, kPage, 0)) return rc;
  if (!v10_hdr_ok(boot, PROPR_BLK_METADATA)) return PROPR_ERR_INVALID_FORMAT;
  const u32 lsst = proprut_be32_at(boot, PROPR_BB_LSST);
  const u32 nf = fcl_count_of(lsst);
  const u32 sel = boot[PROPR_BB_SUPER_SEL];
  // Both values steer later reads, so they are checked before anything is stored in the handle:
  // the bitmap count fixes the layout, and the selector picks one of two superblocks.
  if (nf == 0 || sel > 1) {
    clsdprft(comp, 0, "propr10_open: boot block names lsst %u and superblock %u", lsst, sel);
    return PROPR_ERR_INVALID_FORMAT;
  }
  h->propr10handle_krgid = proprut_be32_at(boot, PROPR_BB_KRGID);
  // A page count of zero in the boot block leaves the handle's earlier value in place.
  if (const u32 numpage = proprut_be32_at(boot, PROPR_BB_NUMPAGE)) h->propr10handle_numpage = numpage;
  h->propr10handle_isvalidlog = boot[PROPR_BB_LOG_ACTIVE];
  h->propr10handle_super_block_addr = sel;
  propr10ut_set_layout(h, nf);
  u8 *super = h->propr10handle_superbuf;
  // Page 0 is the boot block, so selector 0 reads offset 4096 and selector 1 reads offset 8192.
  if (u32 rc = propr10ior(h, super, kPage, (sel + 1) * kPage)) return rc;
  if (!v10_hdr_ok(super, PROPR_BLK_METADATA)) return PROPR_ERR_INVALID_FORMAT;
  if (u32 rc = propr10utifcl(h)) return rc;
  // The superblock holds one 4-byte selector per bitmap, naming which of its two stored copies is
  // current. The loop dereferences fcl[k], so propr10utifcl must already have set up the records
  // for this count.
  for (u32 k = 0; k < nf; ++k) {
    const u32 copy = proprut_be32_at(super, PROPR10_SB_FCL_SEL + 4 * k);
    if (copy > 1) {
      clsdprft(comp, 0, "propr10_open: superblock names copy %u of bitmap %u", copy, k);
      return PROPR_ERR_INVALID_FORMAT;
    }
    h->propr10handle_fcl[k]->free_space_addr = copy;
  }
  if (u32 rc = propr10utilog(h)) return rc;
  // A store opened on one location learns its sequence number from its log.
  propr10_log *log = h->propr10handle_propr10_log;
  // This is best effort: if the page can't be read or its header is bad, the number stays 0 and
  // the open still succeeds.
  if (log->propr10_log_lsn == 0) {
    alignas(8) u8 meta[kPage];
    if (propr10ior(h, meta, kPage, lsst) == 0 && v10_hdr_ok(meta, PROPR_BLK_METADATA))
      log->propr10_log_lsn = proprut_be32_at(meta, PROPR_LOG_LSN_OFF);
  }
  return PROPR_SUCCESS;
}

// Leaves a zeroed page with only its header filled in. The caller adds the body, and put then
// seals it; logical is a page number, not a byte offset.
void fresh(propr10handle *h, u8 *page, u32 logical, u16 type) {
  std::memset(page, 0, kPage);
  propr_hdr hdr;
  propr10ut_init_hdr(h, &hdr, logical, type);
  std::memcpy(page, &hdr, sizeof hdr);
}

u32 put(propr10handle *h, u8 *page, u32 offset, const char *what) {
  // The checksum goes in last, so any change to the page has to be made before put is called.
  propr10ut_set_checksum(page, kPage);
  const u32 rc = propr10iow(h, page, kPage, offset);
  if (rc != 0) V10_TRACE(h, 0, "propr10_format: problem writing the %s at %u", what, offset);
  return rc;
}

// Everything of a fresh store but its boot block, which goes last.
u32 write_store(propr10handle *h) {
  // Expects num_fcl, numpage, krgid and the layout addresses to be set in the handle already, and
  // stops at the first write that fails.
  const u32 nf = h->propr10handle_num_fcl;
  alignas(8) u8 page[kPage];
  // The last data page first: every file reaches the end of the store.
  std::memset(page, 0, kPage);
  const u32 end = propr10ut_cal_offset(h->propr10handle_numpage, nf);
  if (u32 rc = propr10iow(h, page, kPage, end)) return rc;
  for (u32 s = 0; s < 2; ++s) {
    // The bitmap selectors are left at the zero that fresh gives them, so load_store will take
    // copy 0 of every bitmap.
    fresh(h, page, 1 + s, PROPR_BLK_METADATA);
    proprut_put_be32_at(page, PROPR_SB_NDK_ADDR, h->propr10handle_ndk_addr);
    proprut_put_be32_at(page, PROPR_SB_NUM_NDK, h->propr10handle_num_ndk);
    if (u32 rc = put(h, page, (1 + s) * kPage, "superblock")) return rc;
  }
  // After the loop the page holds the second superblock, numbered 2. The image kept in memory
  // stands for the first one at offset 4096, hence the new block number.
  std::memcpy(h->propr10handle_superbuf, page, kPage);
  proprut_set_blocknum(h->propr10handle_superbuf, proprut_block_of(kPage));
  for (u32 k = 0; k < nf; ++k) {
    for (u32 s = 0; s < 2; ++s) {
      const u32 addr = proprut_fcl_addr(k, s);
      fresh(h, page, addr / kPage, PROPR_BLK_METADATA);
      if (u32 rc = put(h, page, addr, "free space page")) return rc;
    }
  }
  fresh(h, page, h->propr10handle_lsst / kPage, PROPR_BLK_METADATA);
  if (u32 rc = put(h, page, h->propr10handle_lsst, "log metadata")) return rc;
  for (u32 addr : {h->propr10handle_odbst, h->propr10handle_gdbst}) {
    fresh(h, page, addr / kPage, PROPR_BLK_DB);
    if (u32 rc = put(h, page, addr, "name database")) return rc;
  }
  // The root key's node: owner and group 1, no subkeys, no value.
  fresh(h, page, h->propr10handle_rtnst / kPage, PROPR_BLK_TNODE);
  tnode root{};
  proprut_tnode_init(propr_fmt_v10, &root, h->propr10handle_krgid);
  proprut_tnode_encode(propr_fmt_v10, &root, page);
  return put(h, page, h->propr10handle_rtnst, "root node");
}

}  // namespace

// Works like propr10_handle but traces the reason under the caller's name. A null context and a
// wrong tag give the same message.
propr10handle *v10_handle_of(prop_ctx *ctx, const char *fn) {
  if (ctx == nullptr || !u_check_tag(ctx, PROPR_CTX_TAG)) {
    clsdprft(v10_raw(nullptr), 0, "%s: Null context passed ", fn);
    return nullptr;
  }
  auto *h = static_cast<propr10handle *>(ctx->propb_ctx);
  if (h == nullptr) clsdprft(v10_raw(nullptr), 0, "%s: Backend context passed is null", fn);
  return h;
}

extern "C" {

propr10handle *propr10_handle(prop_ctx *ctx) {
  if (ctx == nullptr || !u_check_tag(ctx, PROPR_CTX_TAG)) return nullptr;
  return static_cast<propr10handle *>(ctx->propb_ctx);
}

// On success the caller owns the context, which owns the handle, and propr10_close frees both. On
// any failure after the argument check, *out is null and everything made so far has been released.
u32 propr10_open(prop_ctx **out, void *metactx, void *sctx, void *sclsctx, krgctx *ctx,
                 u32 bootlevel, const char *level8_file) {
  if (out == nullptr || sctx == nullptr) return PROPR_ERR_NULL_ARG;
  *out = nullptr;
  propr10handle *h = make_handle(metactx, sctx, ctx, bootlevel);
  if (h == nullptr || h->propr10handle_bootbuf == nullptr || h->propr10handle_superbuf == nullptr) {
    release_handle(h);
    return PROPR_ERR_NO_MEMORY;
  }
  if (bootlevel == prkrg_backup_level) {
    // Only the backup level takes its location from the caller. The length test is what bounds the
    // strcpy below.
    if (level8_file == nullptr || std::strlen(level8_file) > PROPR10_NAME_MAX) {
      release_handle(h);
      return PROPR_ERR_NOT_CONFIGURED;
    }
    std::strcpy(h->propr10handle_filename[0], level8_file);
  }
  // The order is fixed: load_store reads through propr10ior, which needs a location that
  // propr10ioini has opened.
  u32 rc = propr10ioini(h);
  if (rc == PROPR_SUCCESS) rc = load_store(h);
  if (rc == PROPR_SUCCESS) rc = propr10utiid(h);
  auto *c = rc == PROPR_SUCCESS ? static_cast<prop_ctx *>(u_allocm(metactx, sizeof(prop_ctx)))
                                : nullptr;
  if (rc == PROPR_SUCCESS && c == nullptr) rc = PROPR_ERR_NO_MEMORY;
  // A non-null c implies that rc is still success. If the lock can't be made, c is freed here and
  // the shared error path below releases the handle.
  if (c != nullptr && SltsPrInit(sctx, &c->prop_rwlock) != 0) {
    u_freem(metactx, c);
    c = nullptr;
    rc = PROPR_ERR_STORAGE;
  }
  if (rc != PROPR_SUCCESS) {
    release_handle(h);
    return rc;
  }
  u_set_tag(c, PROPR_CTX_TAG);
  c->prop_valid = 1;
  c->prop_boot_mode = bootlevel;
  c->propb_ctx = h;
  c->metactx = metactx;
  c->prop_sctx = sctx;
  c->prop_sclsctx = sclsctx;
  c->prop_ctx_krgctx = ctx;
  *out = c;
  return PROPR_SUCCESS;
}

// Takes no lock itself, so no other thread may still be using the context. The rwlock lives inside
// the context and is destroyed before that memory is freed.
u32 propr10_close(prop_ctx *ctx) {
  propr10handle *h = propr10_handle(ctx);
  if (h == nullptr) return PROPR_ERR_NULL_CTX;
  release_handle(h);
  SltsPrDestroy(ctx->prop_sctx, &ctx->prop_rwlock);
  u_freem(ctx->metactx, ctx);
  return PROPR_SUCCESS;
}

u32 propr10_format(void *metactx, void *sctx, krgctx *ctx, u32 krgid) {
  // The upgrade level opens the locations without the checks of a store.
  propr10handle *h = make_handle(metactx, sctx, ctx, prkrg_upgrade_level);
  if (h == nullptr || h->propr10handle_bootbuf == nullptr || h->propr10handle_superbuf == nullptr) {
    release_handle(h);
    return PROPR_ERR_NO_MEMORY;
  }
  // The steps run in a lambda so that each early return still reaches release_handle below.
  const u32 rc = [&]() -> u32 {
    if (u32 r = propr10ioini(h)) return r;
    u32 ids[2] = {};
    char errbuf[1024] = {};
    u64 errsz = sizeof errbuf;
    if (u32 r = propr10dev_get(ids, errbuf, &errsz)) return r;
    const u32 pages = propr10ut_min_numpage(h);
    u32 nf = 0;
    // The sizes build on each other: the page count gives the number of bitmaps, and the final
    // page count is computed with that number already in the handle. A final count of 0 means no
    // room.
    if (u32 r = propr10ut_compute_fcl(PROPR_FCL_PAGES, pages, &nf)) return r;
    h->propr10handle_num_fcl = nf;
    const u32 numpage = r10ut_cal_numpage(h, pages);
    if (numpage == 0) return PROPR_ERR_NO_SPACE;
    propr10ut_set_layout(h, nf);
    h->propr10handle_numpage = numpage;
    // An id of 0 asks for a random one. The mask clears the top bit and the final 1 makes the
    // result odd, so it can't be 0: a draw of 0x80000000 becomes 1.
    h->propr10handle_krgid =
        krgid != 0 ? krgid : (std::random_device{}() & 0x7FFFFFFFu) | 1u;
    u8 *boot = h->propr10handle_bootbuf;
    fresh(h, boot, 0, PROPR_BLK_METADATA);
    proprut_put_be32_at(boot, PROPR_BB_KRGID, h->propr10handle_krgid);
    proprut_put_be32_at(boot, PROPR_BB_LSST, h->propr10handle_lsst);
    proprut_put_be32_at(boot, PROPR_BB_NUMPAGE, numpage);
    const u32 prev[PROPR_MAX_LOC] = {ids[0], ids[1]};
    dev_whist(boot, prev, nullptr);
    const bool mirrored = h->propr10handle_native_state[0] == PROPR_LOC_OPEN &&
                          h->propr10handle_native_state[1] == PROPR_LOC_OPEN;
    // Two open locations hold one vote of two each, while a single one holds both. These are the
    // same shares that propr10iow keeps up later.
    dev_wvotes(boot, mirrored ? 1 : 2, 2);
    if (u32 r = write_store(h)) return r;
    // The boot block last: a format cut short leaves no store behind.
    return put(h, boot, 0, "boot block");
  }();
  // Formatting leaves nothing open, on success as well; the store is used through a later
  // propr10_open.
  release_handle(h);
  return rc;
}

}  // extern "C"
