// Page header, checksum, body codec, layout arithmetic and trace components
// of the 10.x format: the current format's code under the 10.x descriptor.
#include "format10/v10_util.h"

extern "C" {

// Gives the shared proprut page code its 10.x entry points, supplying propr_fmt_v10 where the
// header or layout depends on the format. For sizes, propr10ut_min_numpage finds what both
// locations can hold and propr10ut_usable_numpage passes that through r10ut_cal_numpage.
// propr10ut_set_layout keeps the resulting addresses in the handle for the open, log and recovery
// code.
void propr10utputbe32(u32 value, u8 out[4]) {
  proprutputbe32(value, out);
}

void propr10utgetbe32(const u8 in[4], u32 *out) {
  proprutgetbe32(in, out);
}

u32 propr10utabuf(u8 *page, i32 *offset, const void *value, u32 type) {
  return proprut_abuf("propr10utabuf", page, offset, value, type);
}

u32 propr10utrbuf(const u8 *page, u32 *offset, u32 *out, u32 type) {
  return proprut_rbuf("propr10utrbuf", true, page, offset, out, type);
}

u64 propr10ut_checksum(const u8 *page, u64 size) {
  return proprut_checksum(reinterpret_cast<const u64 *>(page), size);
}

u32 propr10ut_set_checksum(u8 *page, u64 size) {
  return proprut_set_checksum(page, size);
}

u32 propr10ut_verify_checksum(const u8 *page, u64 size) {
  return static_cast<u32>(proprut_verify_checksum(page, size));
}

// The result is a truth value, not a PROPR_ status: nonzero means valid, so test it with ! and
// never against PROPR_SUCCESS.
u32 propr10ut_validate_hdr(const propr_hdr *header, u16 mask) {
  return static_cast<u32>(proprut_validate_hdr(propr_fmt_v10, header, mask));
}

// The store id comes from the handle, so it must be set there before a header is made.
u32 propr10ut_init_hdr(propr10handle *handle, propr_hdr *out, u32 page, u16 type) {
  proprut_init_hdr(propr_fmt_v10, out, page, type, handle->propr10handle_krgid);
  return PROPR_SUCCESS;
}

u32 propr10ut_cal_offset(u32 numpage, u32 num_fcl) {
  return proprut_cal_size(propr_fmt_v10, numpage, num_fcl);
}

// Presence is judged by the native cell, not the slot's state, so a stale mirror still limits the
// size. Counts of 1000 and 800 give 800; a single location gives its own count, and none gives 0.
u32 propr10ut_min_numpage(propr10handle *h) {
  const bool p = h->propr10handle_native[0] != nullptr, m = h->propr10handle_native[1] != nullptr;
  const u32 a = h->propr10handle_native_numpage[0], b = h->propr10handle_native_numpage[1];
  if (p) return m && b < a ? b : a;
  return m ? b : 0;
}

// Relies on the handle's num_fcl, which must be set first.
u32 r10ut_cal_numpage(propr10handle *h, u32 pages) {
  return proprut_cal_numpage(v10_raw(h), "r10ut_cal_numpage", pages, h->propr10handle_num_fcl);
}

u32 propr10ut_usable_numpage(propr10handle *h) {
  return r10ut_cal_numpage(h, propr10ut_min_numpage(h));
}

u32 propr10ut_compute_fcl(u32 per_fcl, u32 numpage, u32 *num_fcl) {
  return proprut_compute_fcl("propr10ut_compute_fcl", per_fcl, numpage, num_fcl);
}

u32 propr10ut_mul(u32 a, u32 b, u32 *out) {
  return proprut_mul(a, b, out);
}

u32 propr10ut_compreg(propr10handle *h) {
  if (h == nullptr) {
    clsdprft(0, 0, "propr10ut_compreg: handle is NULL");
    return PROPR_ERR_STORAGE;
  }
  struct Comp {
    const char *desc;
    const char *name;
    u64 propr10handle::*field;
  };
  static constexpr Comp kComps[] = {
      {"KRG rawdevice component", "KRGRAW", &propr10handle::propr10handle_krgraw_compid},
      {"KRG osd component", "KRGOSD", &propr10handle::propr10handle_krgosd_compid}};
  for (const Comp &c : kComps) {
    // KRGRAW has to come first in the table, because both outcomes are traced under its id. A
    // registration that yields 0 is only traced, and the function still succeeds.
    h->*c.field = clsdcompreg(c.desc, c.name, 1024, 1, 1, 0, 0);
    if (h->*c.field == 0)
      clsdprft(h->propr10handle_krgraw_compid, 0,
               "propr10ut_compreg: Unable to register comp [%s] in clsd.", c.desc);
    else
      clsdprft(h->propr10handle_krgraw_compid, 2,
               "propr10ut_compreg:Successfully registered comp [%s] in clsd.", c.desc);
  }
  return PROPR_SUCCESS;
}

// All addresses derive from num_fcl, so they are replaced together; changing one field alone would
// leave the handle pointing at the wrong pages.
void propr10ut_set_layout(propr10handle *h, u32 num_fcl) {
  propr_layout l;
  proprut_layout(propr_fmt_v10, num_fcl, &l);
  h->propr10handle_num_fcl = num_fcl;
  h->propr10handle_ndk_addr = l.ndk_addr;
  h->propr10handle_num_ndk = 1;
  h->propr10handle_lsst = l.lsst;
  h->propr10handle_odbst = l.odbst;
  h->propr10handle_gdbst = l.gdbst;
  h->propr10handle_rtnst = l.rtnst;
  h->propr10handle_num_log = PROPR10_LOG_PAGES;
}

}  // extern "C"
