// Trace dumps of an open store: the context, every handle field, the undo-log
// descriptor, the bitmaps with their headers and hex dumps of the metadata
// images.  They change nothing and take no lock.
#include <algorithm>
#include <cstdarg>
#include <cstdint>

#include "registry/registry.h"

namespace {

// Pointers are shown by their low 32 bits.
unsigned ptr32(const void *p) {
  // Goes through uintptr_t so that the narrowing is explicit: 0x7f0012345678 is shown as
  // 0x12345678. Two different pointers can therefore look the same in a trace.
  return unsigned(uintptr_t(p));
}

// Declared apart from its definition to carry the attribute, which makes the compiler check the
// arguments from the third on against the format in the second. That is why callers cast their
// values to int for %d.
void line(u64 comp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes at level 0 and drops the result of clsdwftlv. proprdc_print does the same but returns it.
void line(u64 comp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  clsdwftlv(comp, 0, fmt, ap);
  va_end(ap);
}

// Gives null when the context has no handle. The context itself must not be null, so callers test
// it first.
proprhandle *handle_of(const prop_ctx *ctx) {
  return static_cast<proprhandle *>(ctx->propb_ctx);
}

// Falls back to looking up the component by name when the context or its handle is missing, so
// check can trace those very cases.
u64 dump_comp(const prop_ctx *ctx) {
  const proprhandle *h = ctx ? handle_of(ctx) : nullptr;
  return h ? h->proprhandle_krgraw_compid : clsdgetcompid(PROPR_RAW_COMP_NAME);
}

// The common entry checks; 0 when the dump may go on.
u32 check(const prop_ctx *ctx, const void *object, const char *fn, const char *object_name,
          u32 ctx_code, u32 object_code) {
  // Taken before the tests because each failure is traced through it. The order of the tests
  // matters too: handle_of reads the context, so the null test on ctx has to come first.
  const u64 comp = dump_comp(ctx);
  if (!ctx) {
    line(comp, "%s: backend_ctx is NULL", fn);
    return ctx_code;
  }
  if (!handle_of(ctx)) {
    line(comp, "%s: handle is NULL", fn);
    return ctx_code;
  }
  if (!object) {
    line(comp, "%s: %s is NULL", fn, object_name);
    return object_code;
  }
  return 0;
}

// clsuhexdump prints through the callback it is given, so a hex dump goes to the same component
// and level as the other lines.
void hex(u64 comp, const char *label, const void *bytes, size_t len) {
  clsuhexdump(proprdc_print, comp, label, bytes, len);
}

// last is an index and is itself included: 2 shows entries 0, 1 and 2, and 0 still shows entry 0.
// The second loop bound keeps a larger value inside the array.
void dump_names(u64 comp, const char *field, char *const *names, u32 last) {
  for (u32 i = 0; i <= last && i < PROPR_NAMEDB_CACHE; ++i) {
    if (names[i])
      line(comp, "proprdc_proprhandle: propb_ctx->%s[%d]=%s", field, (int)i, names[i]);
    else
      line(comp, "proprdc_proprhandle: propb_ctx->%s[%d] is NULL", field, (int)i);
  }
}

}  // namespace

// Has external C linkage and returns an int because it is handed to clsuhexdump as the print
// callback.
extern "C" int proprdc_print(u64 comp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = clsdwftlv(comp, 0, fmt, ap);
  va_end(ap);
  return rc;
}

// Prints the fields of the context, with the full dump of its handle in between. The context also
// stands in as the object for check, so only the tests on the context and on its handle can fail.
extern "C" u32 proprdc(prop_ctx *ctx) {
  if (u32 rc = check(ctx, ctx, "proprdc", "backend_ctx", PROPR_ERR_STORAGE, PROPR_ERR_STORAGE))
    return rc;
  const u64 comp = dump_comp(ctx);
  line(comp, "proprdc: backend_ctx->prop_ctx_tag=%s", ctx->prop_ctx_tag);
  line(comp, "proprdc: backend_ctx->prop_valid=%d", (int)ctx->prop_valid);
  line(comp, "proprdc: backend_ctx->prop_boot_mode=%d", (int)ctx->prop_boot_mode);
  line(comp, "proprdc: begin dumping backenctx->prop_ctx");
  // The result can be ignored: check has already shown that context and handle are there.
  proprdc_proprhandle(ctx, handle_of(ctx));
  line(comp, "proprdc: end dumping backenctx->propb_ctx");
  line(comp, "proprdc: backend_ctx->metactx=[0x%x]", ptr32(ctx->metactx));
  line(comp, "proprdc: backend_ctx->prop_sctx=[0x%x]", ptr32(ctx->prop_sctx));
  line(comp, "proprdc: backend_ctx->prop_sltsmx=[0x%x]", ptr32(ctx->prop_sltsmx));
  line(comp, "proprdc: backend_ctx->prop_sclsctx=[0x%x]", ptr32(ctx->prop_sclsctx));
  line(comp, "proprdc: backend_ctx->prop_ctx_krgctx=[0x%x]", ptr32(ctx->prop_ctx_krgctx));
  return 0;
}

// ctx supplies the checks and the trace component, while the values come from h. A missing log or
// bitmap descriptor is traced as NULL by its own dump function and does not end this one.
extern "C" u32 proprdc_proprhandle(prop_ctx *ctx, proprhandle *h) {
  if (u32 rc =
          check(ctx, h, "proprdc_proprhandle", "propb_ctx", PROPR_ERR_STORAGE, PROPR_ERR_STORAGE))
    return rc;
  const u64 comp = dump_comp(ctx);
// The name is joined to the format at compile time, so it must be a string literal. The value is
// cast to int, so an unsigned 0xFFFFFFFF is shown as -1.
#define FIELD_D(name, value) line(comp, "proprdc_proprhandle: propb_ctx->" name "=%d", (int)(value))
#define FIELD_P(name, value) \
  line(comp, "proprdc_proprhandle: propb_ctx->" name "=[0x%x]", ptr32(value))
  FIELD_P("proprhandle_sctx", h->proprhandle_sctx);
  for (int i = 0; i < int(PROPR_MAX_LOC); ++i) {
    // Each entry points to a native handle, so it is followed only when set. The handle value is
    // cut down to an int for the trace.
    if (h->proprhandle_native[i])
      line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_native[%d]=%d", i,
           (int)(intptr_t)(*static_cast<HANDLE *>(h->proprhandle_native[i])));
    else
      line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_native[%d] is NULL", i);
    line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_native_state[%d]=%d", i,
         (int)h->proprhandle_native_state[i]);
    line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_native_numpage[%d]=%d", i,
         (int)h->proprhandle_native_numpage[i]);
    line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_filename[%d]=%s", i,
         h->proprhandle_filename[i]);
    line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_my_votes[%d]=%d", i,
         (int)h->proprhandle_my_votes[i]);
    line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_total_votes[%d]=%d", i,
         (int)h->proprhandle_total_votes[i]);
  }
  FIELD_D("proprhandle_read_device", h->proprhandle_read_device);
  FIELD_D("proprhandle_configured_device_count", h->proprhandle_configured_device_count);
  FIELD_D("proprhandle_recover_dev_flag", h->proprhandle_recover_dev_flag);
  FIELD_D("numpage", h->numpage);
  // Printed as a long long, since the cast to int in FIELD_D could cut the size short.
  line(comp, "proprdc_proprhandle: propb_ctx->totalsize=%lld", (long long)h->totalsize);
  FIELD_D("num_free", h->num_free);
  FIELD_D("proprhandle_krgid", h->proprhandle_krgid);
  for (int i = 0; i < 2; ++i)
    line(comp, "proprdc_proprhandle: propb_ctx->version[%d]=%d", i, (int)h->version[i]);
  FIELD_P("bootbuf", h->bootbuf);
  // The image may be missing, for instance after a failed ibctx, which frees both images and
  // clears their pointers. The address line above is printed either way.
  if (h->bootbuf) hex(comp, "proprdc_proprhandle: propb_ctx->bootbuf", h->bootbuf, PROPR_PAGE_SIZE);
  FIELD_P("superbuf", h->superbuf);
  if (h->superbuf)
    hex(comp, "proprdc_proprhandle: propb_ctx->superbuf", h->superbuf, PROPR_PAGE_SIZE);
  line(comp, "proprdc_proprhandle: begin dumping propb_ctx->proprhandle_propr_log");
  // Called even when the log is null: the callee traces that, and its error code is dropped so
  // that the dump goes on.
  proprdc_propr_log(ctx, h->proprhandle_propr_log);
  line(comp, "proprdc_proprhandle: end dumping propb_ctx->proprhandle_propr_log");
  FIELD_P("proprhandle_fcl", h->proprhandle_fcl);
  FIELD_D("proprhandle_num_fcl", h->proprhandle_num_fcl);
  // Needs both the array and a count, as the loop reads the array directly.
  if (h->proprhandle_fcl && h->proprhandle_num_fcl != 0) {
    for (int k = 0; k < int(h->proprhandle_num_fcl); ++k) {
      line(comp, "proprdc_proprhandle: propb_ctx->proprhandle_fcl[%d]=[0x%x]", k,
           ptr32(h->proprhandle_fcl[k]));
      line(comp, "proprdc_proprhandle: begin dumping propb_ctx->proprhandle_fcl[%d]", k);
      proprdc_propr_fcl(ctx, h->proprhandle_fcl[k]);
      line(comp, "proprdc_proprhandle: end dumping propb_ctx->proprhandle_fcl[%d]", k);
    }
  }
  FIELD_D("proprhandle_free_page_list_max", h->proprhandle_free_page_list_max);
  FIELD_D("proprhandle_free_page_list_used", h->proprhandle_free_page_list_used);
  if (h->propr_handle_free_page_list) {
    // Capped by the size of the list, so a used count that is too high cannot lead the loop past
    // its end: 12 used with a maximum of 10 shows 10 entries.
    const u32 used =
        std::min(h->proprhandle_free_page_list_used, h->proprhandle_free_page_list_max);
    for (int i = 0; i < int(used); ++i)
      line(comp, "proprdc_proprhandle: propb_ctx->propr_handle_free_page_list[%d]=%d", i,
           (int)h->propr_handle_free_page_list[i]);
  }
  FIELD_D("proprhandle_bootlevel", h->proprhandle_bootlevel);
  FIELD_D("proprhandle_last_fcl", h->proprhandle_last_fcl);
  FIELD_D("super_block_addr", h->super_block_addr);
  FIELD_D("proprhandle_isvalidlog", h->proprhandle_isvalidlog);
  FIELD_D("root_key_addr", h->root_key_addr);
  FIELD_D("proprhandle_odbst", h->proprhandle_odbst);
  FIELD_D("proprhandle_gdbst", h->proprhandle_gdbst);
  FIELD_D("proprhandle_rtnst", h->proprhandle_rtnst);
  FIELD_D("proprhandle_lsst", h->proprhandle_lsst);
  FIELD_D("proprhandle_num_log", h->proprhandle_num_log);
  FIELD_D("ndk_addr", h->ndk_addr);
  FIELD_D("num_ndk", h->num_ndk);
  FIELD_P("metactx", h->metactx);
  // The cached count is passed as the last index, so one entry beyond the count is shown too, as
  // far as the array goes.
  dump_names(comp, "proprhandle_uid", h->proprhandle_uid, h->proprhandle_num_cached_uid);
  FIELD_D("proprhandle_num_cached_uid", h->proprhandle_num_cached_uid);
  FIELD_D("proprhandle_num_uid", h->proprhandle_num_uid);
  // Shows at least entries 0 to 2: a count of 0 gives last = 2, and a count of 5 gives last = 5.
  // The explicit u32 is needed because the literal 2 is an int and std::max wants one type.
  dump_names(comp, "proprhandle_gid", h->proprhandle_gid,
             std::max<u32>(2, h->proprhandle_num_cached_gid));
  FIELD_D("proprhandle_num_cached_gid", h->proprhandle_num_cached_gid);
  FIELD_D("proprhandle_num_gid", h->proprhandle_num_gid);
  FIELD_P("proprhandle_krgctx", h->proprhandle_krgctx);
  FIELD_D("proprhandle_os_min_block_size", h->proprhandle_os_min_block_size);
  FIELD_D("proprhandle_islocal_only", h->proprhandle_islocal_only);
  FIELD_D("proprhandle_upgrade_state", h->proprhandle_upgrade_state);
#undef FIELD_D
#undef FIELD_P
  return 0;
}

// Unlike the other dumps, this one tells its failures apart: PROPR_ERR_NULL_CTX for a missing
// context or handle, PROPR_ERR_NULL_ARG for a missing log.
extern "C" u32 proprdc_propr_log(prop_ctx *ctx, propr_log *log) {
  if (u32 rc = check(ctx, log, "proprdc_propr_log", "proprhandle_propr_log", PROPR_ERR_NULL_CTX,
                     PROPR_ERR_NULL_ARG))
    return rc;
  const u64 comp = dump_comp(ctx);
  line(comp, "proprdc_propr_log: propr_log_lsn=%d", (int)log->propr_log_lsn);
  line(comp, "proprdc_propr_log: propr_log_opid=%d", (int)log->propr_log_opid);
  line(comp, "proprdc_propr_log: propr_log_nodenum=%d", (int)log->propr_log_nodenum);
  line(comp, "proprdc_propr_log: propr_log_ltail=%d", (int)log->propr_log_ltail);
  line(comp, "proprdc_propr_log: propr_log_tnode_list_max=%d", (int)log->propr_log_tnode_list_max);
  if (log->propr_log_tnode_list) {
    // The tail serves as the number of entries, capped by the size of the list: a tail of 5 with a
    // maximum of 4 shows 4 entries.
    const u32 n = std::min(log->propr_log_ltail, log->propr_log_tnode_list_max);
    for (int i = 0; i < int(n); ++i)
      line(comp, "proprdc_propr_log: propr_log_tnode_list[%d]=%d", i,
           (int)log->propr_log_tnode_list[i]);
  }
  line(comp, "proprdc_propr_log: propr_log_buf=[0x%x]", ptr32(log->propr_log_buf));
  // The buffer is dumped as one full page, so it must be at least PROPR_PAGE_SIZE bytes long when
  // set.
  if (log->propr_log_buf)
    hex(comp, "proprdc_propr_log: propr_log_buf", log->propr_log_buf, PROPR_PAGE_SIZE);
  return 0;
}

// Prints one bitmap descriptor. Its header is a member and not a pointer, so the address passed to
// proprdc_propr_hdr below is never null here.
extern "C" u32 proprdc_propr_fcl(prop_ctx *ctx, propr_fcl *fcl) {
  if (u32 rc = check(ctx, fcl, "proprdc_propr_fcl", "proprhandle_fcl", PROPR_ERR_STORAGE,
                     PROPR_ERR_STORAGE))
    return rc;
  const u64 comp = dump_comp(ctx);
  line(comp, "proprdc_propr_fcl: begin dumping proprhandle_fcl->propr_fcl_hdr");
  proprdc_propr_hdr(ctx, &fcl->propr_fcl_hdr);
  line(comp, "proprdc_propr_fcl: end dumping proprhandle_fcl->propr_fcl_hdr");
  line(comp, "proprdc_propr_fcl: proprhandle_fcl->propr_fcl_changed=%d",
       (int)fcl->propr_fcl_changed);
  line(comp, "proprdc_propr_fcl: proprhandle_fcl->free_space_addr=%d", (int)fcl->free_space_addr);
  line(comp, "proprdc_propr_fcl: proprhandle_fcl->propr_fcl_first_free=%d",
       (int)fcl->propr_fcl_first_free);
  // The length is that of the bitmap data, PROPR_FCL_BYTES, and not the page size used for the
  // other hex dumps.
  hex(comp, "proprdc_propr_fcl: proprhandle_fcl->propr_fcl_page", fcl->propr_fcl_page,
      PROPR_FCL_BYTES);
  line(comp, "proprdc_propr_fcl: proprhandle_fcl->propr_fcl_last_reserved=%d",
       (int)fcl->propr_fcl_last_reserved);
  // A 0 here can mean that a refresh in ibctx reset the flag. The bitmap bytes shown above may
  // then date from before that refresh.
  line(comp, "proprdc_propr_fcl: proprhandle_fcl->propr_fcl_read=%d", (int)fcl->propr_fcl_read);
  return 0;
}

// The labels speak of propr_fcl_hdr whichever header is passed, so the surrounding begin and end
// lines tell where it belongs.
extern "C" u32 proprdc_propr_hdr(prop_ctx *ctx, propr_hdr *hdr) {
  if (u32 rc = check(ctx, hdr, "proprdc_propr_hdr", "propr_fcl_hdr", PROPR_ERR_STORAGE,
                     PROPR_ERR_STORAGE))
    return rc;
  const u64 comp = dump_comp(ctx);
// The member name makes both the label and the access, so the two cannot drift apart. The macro
// relies on the locals comp and hdr.
#define HDR(name) line(comp, "proprdc_propr_hdr: propr_fcl_hdr->" #name "=%d", (int)hdr->name)
  HDR(propr_hdr_checksum_enabled);
  HDR(propr_hdr_size_magic_num);
  HDR(propr_hdr_checksum);
  HDR(propr_hdr_blocknum);
  HDR(propr_hdr_block_type);
  HDR(propr_hdr_version);
  HDR(propr_hdr_unused);
  // The bytes are shown as numbers, so they need be neither printable nor null-terminated.
  for (int i = 0; i < 4; ++i)
    line(comp, "proprdc_proprhandle: propr_fcl_hdr->propr_hdr_magic_string[%d]=%d", i,
         (int)hdr->propr_hdr_magic_string[i]);
  HDR(propr_hdr_krgid);
  HDR(propr_hdr_flags);
  for (int i = 0; i < 8; ++i)
    line(comp, "proprdc_proprhandle: propr_fcl_hdr->propr_hdr_array[%d]=%d", i,
         (int)hdr->propr_hdr_array[i]);
#undef HDR
  return 0;
}
