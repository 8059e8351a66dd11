// The disk-group adapter's page transfers: one library request per 4096-byte page, all in
// one call, one call at a time per location; and the rewrite of a location's boot block.
#include <string.h>

#include <vector>

#include "proprdgm_int.h"

namespace {

// Moves whole pages between memory and an open store file, and rewrites the page at store offset
// 0. proprdgmr and proprdgmw differ in the message set and operation code they select; transfer
// does the work for both. It checks its arguments, builds the requests, submits them under the
// location's mutex and frees them. On a library error it reports the error record and then
// diagnoses the handle and the group. proprdgmsync is built on the two entry points, so its page
// takes the same checks and the same offset shift.
struct Names {
  const char *fn;
  const char *done;
  const char *failed;
};
constexpr Names kRead{"proprdgmr", "proprdgmr: Successfully read [%d] bytes at offset [%d]",
                      "proprdgmr: kgfoIO returned error [%d]"};
constexpr Names kWrite{"proprdgmw", "proprdgmw: Successfully wrote [%d] bytes at offset [%d]",
                       "proprdgmw: kgfoIO returned error [%d]"};

u32 transfer(proprhandle *h, void *buf, u32 len, u32 off, void *file, const char *loc, bool write) {
  const Names &nm = write ? kWrite : kRead;
  // Done before the null test because proprdgm_comp accepts a null handle, so that case can still
  // be traced.
  const u64 comp = proprdgm_comp(h);
  if (h == nullptr) {
    clsdprft(comp, 0, "%s: Backend context passed is null", nm.fn);
    return PROPR_ERR_NULL_CTX;
  }
  auto *f = static_cast<proprdgmfile *>(file);
  if (f == nullptr || loc == nullptr) {
    clsdprft(comp, 0, "%s: location [%p] or dgmhandle [%p] is NULL", nm.fn, static_cast<const void *>(loc), file);
    return PROPR_ERR_BAD_ARG;
  }
  auto *ctx = static_cast<kgfoctx *>(h->proprhandle_dgmctx);
  if (ctx == nullptr) {
    clsdprft(comp, 0, "%s: DGM context passed is null", nm.fn);
    return PROPR_ERR_NULL_CTX;
  }
  // Store offsets do not count the file's prefix, so its length is added except at the backup
  // level. The 64-bit sum keeps a large offset from wrapping before the 4 GiB test below.
  const u64 dev = h->proprhandle_bootlevel == prkrg_backup_level ? u64{off} : u64{off} + PROPR_PREFIX_BYTES;
  const u32 n = len / PROPRDGM_BLOCK;
  // 256 pages are 1 MiB: len 1048576 gives n = 256 and passes, len 1052672 gives 257 and is
  // refused. A len of 1048577 also gives 256, and the remainder test catches it.
  if (n > PROPRDGM_MAX_IO_PAGES) {
    clsdprft(comp, 0, "%s: Blocks [%d] needs to be less than [%d]", nm.fn, n, PROPRDGM_MAX_IO_PAGES);
    return PROPR_ERR_BAD_ARG;
  }
  if (len % PROPRDGM_BLOCK != 0) {
    clsdprft(comp, 0, "%s: kgfoIO should get a multiple of block size to %s buflen [%d] blocks [%d]", nm.fn,
             write ? "write" : "read", len, n);
    return PROPR_ERR_BAD_ARG;
  }
  // The library counts blocks in 32 bits: a transfer ending past 4 GiB
  // would wrap onto the prefix and the boot block.
  if (dev + len > 0x100000000ull) {
    clsdprft(comp, 0, "%s: transfer of %u bytes at store offset %u runs past 4 GiB", nm.fn, len, off);
    return PROPR_ERR_STORAGE;
  }
  // The slots start as null so that the cleanup loop can tell allocated requests from those not
  // reached after a failed allocation.
  std::vector<kgfoIOReq *> reqs(n, nullptr);
  u32 result = PROPR_SUCCESS;
  for (u32 i = 0; i < n && result == PROPR_SUCCESS; i++) {
    reqs[i] = static_cast<kgfoIOReq *>(u_allocm(h->metactx, sizeof(kgfoIOReq)));
    if (reqs[i] == nullptr) {
      clsdprft(comp, 0, "%s: IO req returned null", nm.fn);
      result = PROPR_ERR_NO_MEMORY;
      break;
    }
    reqs[i]->hdl = f->hdl;
    reqs[i]->buf = static_cast<u8 *>(buf) + u64{PROPRDGM_BLOCK} * i;
    // Buffer address and block number advance together: with dev 8192, request 0 covers block 2
    // and request 1 covers block 3, whose data lies 4096 bytes into buf.
    reqs[i]->block = static_cast<u32>(dev / PROPRDGM_BLOCK) + i;
    reqs[i]->op = write ? KGFO_OP_WRITE : KGFO_OP_READ;
    reqs[i]->count = 1;
  }
  if (result == PROPR_SUCCESS) {
    slos rec;
    slosClear(&rec);
    u32 rc;
    {
      // The inner block ends the lock right after the library call, so tracing, reporting and
      // freeing do not hold up other requests on this location.
      u_scoped_lock one(h->proprhandle_sctx, f->mx_ok ? &f->mx : nullptr);
      rc = kgfoIO(&rec, ctx, reqs.data(), static_cast<i32>(n), reqs.data(), static_cast<i32>(n), nullptr, 0,
                  KGFO_WAIT_FOREVER);
    }
    if (rc == 0) {
      clsdprft(comp, 4, nm.done, len, static_cast<u32>(dev));
    } else {
      clsdprft(comp, 0, nm.failed, rc);
      // The library's own code goes into the report, while the caller gets PROPR_ERR_STORAGE
      // whatever the diagnosis then answers.
      proprdgm_report(h, &rec, rc);
      result = PROPR_ERR_STORAGE;
      const bool prefixed = loc[0] == '+';
      if (!prefixed)
        clsdprft(comp, 1, "%s: Location [%s] doesn't begin with DGM prefix [%s].", nm.fn, loc, "+");
      // The text after "+" is passed as the group; without that prefix null is passed, which skips
      // the mount check.
      proprdgm_diagnose(h, nm.fn, f->hdl, prefixed ? loc + 1 : nullptr);
    }
  }
  // Reached after success, after a library error and after a half-built list alike.
  for (kgfoIOReq *r : reqs)
    if (r != nullptr) u_freem(h->metactx, r);
  return result;
}

}  // namespace

u32 proprdgmr(proprhandle *h, void *buf, u32 len, u32 off, void *file, const char *loc) {
  return transfer(h, buf, len, off, file, loc, false);
}

u32 proprdgmw(proprhandle *h, const void *buf, u32 len, u32 off, void *file, const char *loc) {
  // The cast serves the shared signature; transfer itself does not write through buf.
  return transfer(h, const_cast<void *>(buf), len, off, file, loc, true);
}

// With PROPRDGM_SYNC_ZERO in flags the page is overwritten with zeros; otherwise its present bytes
// are read and written back.
u32 proprdgmsync(proprhandle *h, void *file, const char *loc, u32 flags) {
  const u64 comp = proprdgm_comp(h);
  if (h == nullptr) {
    clsdprft(comp, 0, "proprdgmsync: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  if (file == nullptr || loc == nullptr) {
    clsdprft(comp, 0, "proprdgmsync: location [%p] or dgmhandle [%p] is NULL", static_cast<const void *>(loc), file);
    return PROPR_ERR_BAD_ARG;
  }
  alignas(8) u8 page[PROPR_PAGE_SIZE] = {};
  if ((flags & PROPRDGM_SYNC_ZERO) == 0) {
    // A failed read must return here, or the zero-filled buffer would replace the boot block.
    if (u32 rc = proprdgmr(h, page, PROPR_PAGE_SIZE, 0, file, loc)) {
      clsdprft(comp, 1, "proprdgmsync: Failed [%d] reading boot block from DGM file", rc);
      return rc;
    }
  }
  const u32 rc = proprdgmw(h, page, PROPR_PAGE_SIZE, 0, file, loc);
  if (rc != 0) clsdprft(comp, 2, "proprdgmsync: Failed [%d] writing boot block to DGM file", rc);
  return rc;
}
