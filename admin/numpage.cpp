// Page-count recovery: after rolling back an interrupted update, a page
// count that is missing or larger than the smallest open location holds is
// replaced by what that location offers.  A store never grows by itself.
#include "admin/admin.h"

extern "C" u32 rrecovernumpage(prop_ctx *ctx) {
  static const propr_entry kEntry = {{"rrecovernumpage: Null context passed ",
                                      "rrecovernumpage: Backend context passed is null", nullptr,
                                      nullptr},
                                     0, PROPR_ENTRY_WRITE | PROPR_ENTRY_LOCK_LAST};
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  if (u32 rc = propr_admin_enter(ctx, nullptr, kEntry, &lock, &h)) return rc;
  const u64 comp = proprut_raw_comp(h);
  // Between a reinit and the re-read that follows it there is no boot block.
  if (h->bootbuf == nullptr) {
    clsdprft(comp, 0, "rrecovernumpage: boot block not loaded");
    return PROPR_ERR_NULL_CTX;
  }
  u32 rc = proprrecover(ctx, PROPR_FLAG_LOCK_HELD);
  if (rc != 0) {
    clsdprft(comp, 0, "rrecovernumpage: failed to call proprrecover (%d)", (int)rc);
    return rc;
  }
  const u32 n = proprut_usable_numpage(h);
  if (n == 0) {
    clsdprft(comp, 0, "rrecovernumpage: numpage is too small (%d)", (int)n);
    return PROPR_ERR_STORAGE;
  }
  const u32 s = h->numpage;
  if (s != 0 && s <= n) return PROPR_SUCCESS;
  // Shrinking under a page in use would cut that page off the store.
  u32 last = 0;
  rc = proprut_last_used_page(h, &last);
  if (rc != 0) {
    clsdprft(comp, 0, "rrecovernumpage: could not read the free-space bitmaps (%d)", (int)rc);
    return rc;
  }
  if (n <= last) {
    clsdprft(comp, 0, "rrecovernumpage: numpage %d would leave page %d in use outside the store",
             (int)n, (int)last);
    return PROPR_ERR_NO_SPACE;
  }
  clsdprft(comp, 0, "rrecovernumpage: numpage on device is not correct (%d); recalculate (%d)",
           (int)s, (int)n);
  h->numpage = n;
  proprut_put_be32_at(h->bootbuf, PROPR_BB_NUMPAGE, n);
  clsdprft(comp, 4, "rrecovernumpage:10: numpage = %d written to bootblock", (int)n);
  proprut_set_checksum(h->bootbuf, PROPR_PAGE_SIZE);
  if (propriow(h, h->bootbuf, PROPR_PAGE_SIZE, 0, PROPR_LOC_ALL) == PROPR_ERR_STORAGE) {
    clsdprft(comp, 0, "rrecover:10:problem writing the boot block");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}
