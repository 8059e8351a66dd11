// The page-I/O and names bindings of a current-format handle: its
// replicated I/O over every open location, its bitmaps, and the undo log
// that saves a page before it is changed in place.
#include "store/tree/tree.h"

namespace {

proprhandle *of(void *h) {
  return static_cast<proprhandle *>(h);
}

u32 read_page(void *h, u8 *page, u32 offset, u32 flags) {
  return proprior(of(h), page, PROPR_PAGE_SIZE, offset, flags, PROPR_LOC_ALL);
}
u32 write_page(void *h, const u8 *page, u32 offset) {
  return propriow(of(h), page, PROPR_PAGE_SIZE, offset, PROPR_LOC_ALL);
}
u32 take_page(void *h, u32 *page) {
  return proprutffp(of(h), page);
}
u32 release_page(void *h, u32 page, u32 flags) {
  return proprutcfp(of(h), page, flags);
}
u32 log_page(void *h, u32 page, const u8 *image) {
  return proprut_log_once(of(h), page, image);
}

}  // namespace

extern "C" {

propr_pageio proprut_pageio_of(proprhandle *h) {
  return {&propr_fmt_current,
          h,
          h->proprhandle_krgctx,
          h->proprhandle_rtnst,
          h->numpage,
          h->proprhandle_krgid,
          proprut_raw_comp(h),
          read_page,
          write_page,
          take_page,
          release_page,
          log_page,
          "proprut"};
}

propr_names proprut_names_of(proprhandle *h, const propr_pageio *io) {
  return {io,
          h->proprhandle_sctx,
          &h->proprhandle_idmutex,
          h->metactx,
          h->proprhandle_uid,
          &h->proprhandle_num_cached_uid,
          &h->proprhandle_num_uid,
          h->proprhandle_gid,
          &h->proprhandle_num_cached_gid,
          &h->proprhandle_num_gid,
          h->proprhandle_odbst,
          h->proprhandle_gdbst};
}

}  // extern "C"
