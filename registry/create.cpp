// Store creation: formats the configured locations into an empty store with
// the root key and the first keys, and hands back an open context for it.
#include <array>
#include <cstring>
#include <utility>

#include "format92/format92.h"
#include "registry/registry.h"

namespace {

// Unit of all page I/O here. Offsets handed to propriow are bytes while headers carry page
// numbers, so a page number is multiplied by kPage for a write, and an offset such as
// proprhandle_lsst is divided by it for a header.
constexpr u32 kPage = PROPR_PAGE_SIZE;
using Page = std::array<u8, PROPR_PAGE_SIZE>;

// A zero page with a fresh, checksummed header of `type` for store page `page`.
void fresh_page(proprhandle *h, Page &img, u32 page, u16 type) {
  // The callers leave their Page uninitialised and the checksum is given the whole page length, so
  // stale stack bytes must go before the header is copied in.
  img.fill(0);
  propr_hdr hdr{};
  proprut_init_hdr(h, &hdr, page, type);
  std::memcpy(img.data(), &hdr, sizeof hdr);
  // Has to come last: a change to the page after this point needs a new checksum, which is what
  // rechecksum_as is for.
  proprut_set_checksum(img.data(), kPage);
}

// Lets one image serve several store pages. Only the block number and the checksum change; the
// rest of the header and the contents stay. The argument is the plain page number, and the bias is
// added here.
void rechecksum_as(Page &img, u32 page) {
  proprut_set_blocknum(img.data(), page + PROPR_BLOCK_BIAS);
  proprut_set_checksum(img.data(), kPage);
}

// There is no handle to take a component id from, so the id is looked up by name. Returning the
// error code lets an entry point trace and leave in one statement.
u32 null_handle(const char *fn) {
  clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "%s: Backend context passed is null", fn);
  return PROPR_ERR_STORAGE;
}

// A page image on the caller's memory context, released unless kept.
struct Image {
  // The allocation may fail, so users test p before they touch the page.
  explicit Image(void *mem) : mem(mem), p(static_cast<u8 *>(u_allocm(mem, kPage))) {}
  ~Image() {
    if (p) u_freem(mem, p);
  }
  // Passes ownership to the caller and empties p, so the destructor then frees nothing. The new
  // owner must release the page on the same memory context.
  u8 *keep() { return std::exchange(p, nullptr); }
  void *mem;
  u8 *p;
};

// Zeroes the boot block of a 9.2 store on the configured 9.2 location, so that
// the older software no longer finds the store.
u32 clear_v92(proprhandle *h, void *metactx) {
  // A separate handle for the 9.2 location. The store handle h serves only to name the trace
  // component.
  auto *h9 = static_cast<propr9handle *>(u_allocm(metactx, sizeof(propr9handle)));
  if (!h9) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "propriniconfig: Could not allocate memory1 ");
    return PROPR_ERR_NO_MEMORY;
  }
  u32 rc = 0;
  // A failed open counts as having no 9.2 store to clear, so rc stays 0 and the creation goes on.
  if (spropr9utopen(h9) != 0) {
    clsdprft(h->proprhandle_krgraw_compid, 1, "iniconfig:No 92 configuration");
  } else {
    static const Page zero{};
    if (spropr9utwriteraw(h9, zero.data(), kPage, 0) != 0) {
      clsdprft(h->proprhandle_krgraw_compid, 0,
               "propriniconfig: problem zeroing out 92 boot block");
      rc = PROPR_ERR_STORAGE;
    }
    // Reached after a failed write too, but only when the open succeeded. The failure is kept in
    // rc so that the handle is closed and freed before returning.
    spropr9utclose(h9);
  }
  u_freem(metactx, h9);
  return rc;
}

// Steps of the creation that come before the context exists.
u32 format_store(proprhandle *h, sec_attr *sec, void *metactx, u32 *krgid) {
  const u64 comp = h->proprhandle_krgraw_compid;
  // Must come first, because the loop below extends only locations whose state is already
  // PROPR_LOC_OPEN.
  if (u32 rc = proprioini(h)) {
    clsdprft(comp, 0, "propriniconfig: Could not open the raw device");
    return rc;
  }
  // The minimum size yields the bitmap count, and then the page count of the store. Both go into
  // the handle, where the later steps read them.
  const u32 size = proprut_min_numpage(h);
  if (proprut_compute_fcl(PROPR_FCL_PAGES, size, &h->proprhandle_num_fcl) != 0) {
    clsdprft(comp, 0, "propriniconfig: Could not calculate free pages");
    return PROPR_ERR_STORAGE;
  }
  // Zero is treated as a failed calculation, not as an empty store.
  h->numpage = rut_cal_numpage(h, size);
  if (h->numpage == 0) {
    clsdprft(comp, 0, "propriniconfig: Could not calculate numpage (%d)", (int)h->numpage);
    return PROPR_ERR_STORAGE;
  }
  clsdprft(comp, 2, "propriniconfig: NUMBER OF BIT MAP PAGES = %d, numpage=%d",
           (int)h->proprhandle_num_fcl, (int)h->numpage);
  // Needs the bitmap count set above. proprinits later writes through proprhandle_fcl[k] for each
  // bitmap, so the descriptors have to exist before it runs.
  if (u32 rc = proprutifcl(h)) return rc;
  clsdprft(comp, 2, "propriniconfig: KRG NUM PAGE IS = %d", (int)h->numpage);

  const u32 end = proprut_cal_size(h->numpage, h->proprhandle_num_fcl);
  const u32 kind = propr_kind(h->proprhandle_krgctx);
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    // A location that is not open is skipped, but a failed extension of an open one ends the whole
    // format.
    if (h->proprhandle_native_state[i] != PROPR_LOC_OPEN) continue;
    if (u32 rc = propriodvch(h, h->proprhandle_filename[i], end, 1, kind)) {
      clsdprft(comp, 0,
               "iniconf: failed trying to extend KRG location [%s] to size [%d] with return [%d]",
               h->proprhandle_filename[i], (int)end, (int)rc);
      return rc;
    }
  }
  // Order matters: proprinitb sets the log, owner and group offsets that proprinitl and proprinitd
  // write to. The chain stops at the first failure, and each failure leaves as PROPR_ERR_STORAGE,
  // including a failed allocation inside a step.
  if (proprinitb(h, krgid) || proprinits(h) || proprinitf(h) || proprinitl(h) || proprinitd(h))
    return PROPR_ERR_STORAGE;
  if (u32 rc = proprutilog(h)) return rc;
  if (proprch_init(&h->proprhandle_proprch_ctx, metactx, h->proprhandle_sctx, h) != 0) {
    clsdprft(comp, 0, "propriniconfig: Could not inititalize backend cache context");
    return PROPR_ERR_STORAGE;
  }
  // A store without its first keys is no store: the setup fails.
  if (u32 rc = proprinicreateroot(h, sec, metactx)) {
    clsdprft(comp, 0, "propriniconfig: could not create the root and first keys (%d)", (int)rc);
    // Callers see only two codes from this step: out of memory is passed on, and anything else
    // becomes PROPR_ERR_STORAGE.
    return rc == PROPR_ERR_NO_MEMORY ? rc : u32(PROPR_ERR_STORAGE);
  }
  return 0;
}

}  // namespace

// Builds the handle, formats through it, wraps it in a context and stores that in *place as the
// last act. Until the context exists, a failure tears down the handle directly; afterwards
// proprterminate on the context does so, and doing both would release the handle twice.
extern "C" u32 propriniconfig(prop_ctx **place, void *sctx, void *sclsctx, sec_attr *sec,
                              void *metactx, krgctx *kctx, u32 bootmode, u32 *krgid) {
  if (!place) {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "propriniconfig: Null context passed.");
    return PROPR_ERR_NULL_ARG;
  }
  // Whatever the place held is overwritten; on failure it holds nothing.
  *place = nullptr;
  auto *h = static_cast<proprhandle *>(u_allocm(metactx, sizeof(proprhandle)));
  if (!h) {
    clsdprft(clsdgetcompid(PROPR_RAW_COMP_NAME), 0, "propriniconfig: Could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  }
  // Comes before anything that traces through the handle, since it fills in the component ids.
  proprut_compreg(h);
  // format_store depends on this field: the page images are allocated and freed on h->metactx.
  h->metactx = metactx;
  h->proprhandle_bootlevel = bootmode;
  h->proprhandle_krgctx = kctx;
  h->proprhandle_sctx = sctx;

  u32 rc = format_store(h, sec, metactx, krgid);
  if (rc != 0) {
    proprhandleterminate(h);
    return rc;
  }
  prop_ctx *ctx = nullptr;
  // Built into a local, so *place stays null until the 9.2 step has succeeded as well.
  rc = propr_make_ctx(&ctx, nullptr, h, bootmode, metactx, sctx, sclsctx, kctx);
  if (rc != 0) {
    if (rc == PROPR_ERR_NO_MEMORY)
      clsdprft(h->proprhandle_krgraw_compid, 2, "propriniconfig: Could not allocate memory2 ");
    // No context took over the handle, so it is still released here.
    proprhandleterminate(h);
    return rc;
  }
  // Runs only after the new store is complete, so a failed format leaves the 9.2 boot block alone.
  // A null kctx counts as PROPR_KIND_KRG and therefore takes this step.
  if (propr_kind(kctx) != PROPR_KIND_HRG) rc = clear_v92(h, metactx);
  if (rc != 0) {
    // Nothing is left for a later call to tear down a second time.
    proprterminate(ctx, 0);
    return rc;
  }
  *place = ctx;
  return 0;
}

// Builds page 0 in a fresh image, noting the layout in the handle as it goes, and writes it to the
// locations. A null krgid asks for a generated id, while a given one marks the store as importing.
// On failure h->bootbuf is unchanged, though other handle fields may already hold new values.
extern "C" u32 proprinitb(proprhandle *h, u32 *krgid) {
  if (!h) return null_handle("proprinitb");
  const u64 comp = h->proprhandle_krgraw_compid;
  u32 id;
  if (krgid) {
    // Clears the top bit, so the id is never negative when shown as an int: 0x80000005 becomes 5.
    id = *krgid & 0x7FFFFFFFu;
    clsdprft(comp, 1, "proprinitb: Using KRG ID passed [%d]", (int)id);
    // Saved in the boot block below. While it stands there, proprinit refuses the install, reboot
    // and backup levels.
    h->proprhandle_upgrade_state = PROPR_UPGRADE_IMPORTING;
  } else {
    id = ztcr2ub4() & 0x7FFFFFFFu;
    clsdprft(comp, 2, "proprinitb:1: KRG ID [%d] successfully generated", (int)id);
  }
  Image boot(h->metactx);
  if (!boot.p) return PROPR_ERR_NO_MEMORY;
  h->proprhandle_krgid = id;
  u8 *b = boot.p;
  // The header stays blank until the first keys' commit stamps it (see
  // proprinicreateroot): until then page 0 reads as unformatted, so an
  // interrupted format is refused at open and formats again.
  b[PROPR_BB_SUPER_SEL] = 0;
  // Selector 0 means the superblock on page 1, since the reader takes page selector + 1. Selector
  // 1 would mean the shadow on page 2.
  h->super_block_addr = 0;

  propr_layout lay{};
  // The offsets follow from the bitmap count alone. proprut_check_layout repeats this calculation
  // at open and refuses a boot block that differs, so the four values must be stored exactly as
  // returned.
  proprut_layout(h->proprhandle_num_fcl, &lay);
  h->proprhandle_lsst = lay.lsst;
  // Not stored in the boot block: at open the count is worked out again as (odbst - lsst) / kPage.
  h->proprhandle_num_log = PROPR_LOG_PAGES;
  h->proprhandle_odbst = lay.odbst;
  h->proprhandle_gdbst = lay.gdbst;
  h->proprhandle_rtnst = lay.rtnst;
  proprut_put_be32_at(b, PROPR_BB_KRGID, id);
  proprut_put_be32_at(b, PROPR_BB_NUM_FCL, h->proprhandle_num_fcl);
  proprut_put_be32_at(b, PROPR_BB_LSST, lay.lsst);
  proprut_put_be32_at(b, PROPR_BB_ODBST, lay.odbst);
  proprut_put_be32_at(b, PROPR_BB_GDBST, lay.gdbst);
  proprut_put_be32_at(b, PROPR_BB_RTNST, lay.rtnst);
  proprut_put_be32_at(b, PROPR_BB_FMT_WORD, 2);
  const u8 fmt[4] = {2, 0, 3, 0};
  std::memcpy(b + PROPR_BB_FMT_BYTES, fmt, sizeof fmt);
  proprut_put_be32_at(b, PROPR_BB_NUMPAGE, h->numpage);
  proprut_put_be32_at(b, PROPR_BB_UPGRADE_STATE, h->proprhandle_upgrade_state);
  b[PROPR_BB_LOG_ACTIVE] = 0;
  clsdprft(comp, 2, "prinitb: GOING TO WRITE THE BOOT BLOCK");

  u32 ids[PROPR_MAX_LOC] = {};
  char err[1024] = {};
  u64 errsz = sizeof err;
  if (proprdev_get(h, ids, err, &errsz, 0) != 0) {
    clsdprft(comp, 0, "printb: cannot get current configuration %s", err);
    // err starts out empty, so a first byte other than zero shows that there is a message to pass
    // on.
    if (err[0]) u_set_gbl_comp_text(h->proprhandle_krgctx, U_COMP_CONFIG, 0, err);
    return PROPR_ERR_STORAGE;
  }
  // Works on the boot image, so it has to precede the checksum.
  if (dev_whist(b, ids, nullptr) != 0) {
    clsdprft(comp, 0, "printb: could not write device replacement history");
    return PROPR_ERR_STORAGE;
  }
  proprut_set_checksum(b, kPage);
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
    h->proprhandle_my_votes[i] = h->proprhandle_total_votes[i] = 0;
  if (propriow(h, b, kPage, 0, PROPR_LOC_ALL) != 0) {
    clsdprft(comp, 0, "initb:3:problem writing the boot block");
    return PROPR_ERR_STORAGE;
  }
  // The old image is released only once the new one is on the locations. keep() stops boot from
  // freeing the page that the handle now owns.
  u_freem(h->metactx, h->bootbuf);
  h->bootbuf = boot.keep();
  clsdprft(comp, 2, "initb:Successful copying the bootbuffer");
  return 0;
}

// Writes one superblock image twice, to page 1 and to its shadow on page 2. The copies differ only
// in block number and checksum.
extern "C" u32 proprinits(proprhandle *h) {
  if (!h) return null_handle("proprinits");
  const u64 comp = h->proprhandle_krgraw_compid;
  Image sb(h->metactx);
  if (!sb.p) return PROPR_ERR_NO_MEMORY;
  propr_hdr hdr{};
  proprut_init_hdr(h, &hdr, 1, PROPR_BLK_METADATA);
  std::memcpy(sb.p, &hdr, sizeof hdr);
  // Page 0 is the boot block, pages 1 and 2 are the superblocks, and each bitmap takes two pages
  // from page 3 on. This is the first page after them: with 2 bitmaps, 3 + 2 * 2 = page 7.
  h->ndk_addr = (3 + 2 * h->proprhandle_num_fcl) * kPage;
  h->num_ndk = 1;
  proprut_put_be32_at(sb.p, PROPR_SB_NDK_ADDR, h->ndk_addr);
  proprut_put_be32_at(sb.p, PROPR_SB_NUM_NDK, h->num_ndk);
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    // Clears the selector in the descriptor and in the superblock alike, so the two agree. The
    // slots are 4 bytes apart: bitmap 3 is at PROPR_SB_FCL_SEL + 12, where load_metadata looks for
    // it.
    h->proprhandle_fcl[k]->free_space_addr = 0;
    proprut_put_be32_at(sb.p, PROPR_SB_FCL_SEL + 4 * k, 0);
  }
  proprut_set_checksum(sb.p, kPage);
  if (propriow(h, sb.p, kPage, kPage, PROPR_LOC_ALL) != 0) {
    clsdprft(comp, 0, "inits:1:problem writing the superblock");
    return PROPR_ERR_STORAGE;
  }
  // The shadow needs the block number of its own page, and the checksum must then be renewed.
  proprut_set_blocknum(sb.p, 2 + PROPR_BLOCK_BIAS);
  proprut_set_checksum(sb.p, kPage);
  if (propriow(h, sb.p, kPage, 2 * kPage, PROPR_LOC_ALL) != 0) {
    clsdprft(comp, 0, "inits:2:problem writing the superblock shadow");
    return PROPR_ERR_STORAGE;
  }
  u_freem(h->metactx, h->superbuf);
  h->superbuf = sb.keep();
  return 0;
}

// Writes an empty bitmap page to both copies of every bitmap, using a single image.
extern "C" u32 proprinitf(proprhandle *h) {
  if (!h) return null_handle("proprinitf");
  const u64 comp = h->proprhandle_krgraw_compid;
  clsdprft(comp, 2, "proprinitf: NUMBER of KRG pages is %d, NUMBER OF BITMAP pages =%d",
           (int)h->numpage, (int)h->proprhandle_num_fcl);
  Page img;
  fresh_page(h, img, 3, PROPR_BLK_METADATA);
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k) {
    for (u32 s = 0; s < 2; ++s) {
      // The two copies lie side by side: bitmap 0 has pages 3 and 4, bitmap 1 has pages 5 and 6.
      // With 2 bitmaps the last write is thus to page 6, just below the ndk_addr set by
      // proprinits.
      const u32 page = 3 + 2 * k + s;
      rechecksum_as(img, page);
      if (propriow(h, img.data(), kPage, page * kPage, PROPR_LOC_ALL) != 0) {
        clsdprft(comp, 0, "initf:1:problem writing the freelist");
        return PROPR_ERR_STORAGE;
      }
    }
  }
  return 0;
}

// Formats the one page at proprhandle_lsst, an offset that proprinitb must have set.
extern "C" u32 proprinitl(proprhandle *h) {
  if (!h) return null_handle("proprinitl");
  Page img;
  fresh_page(h, img, h->proprhandle_lsst / kPage, PROPR_BLK_METADATA);
  if (propriow(h, img.data(), kPage, h->proprhandle_lsst, PROPR_LOC_ALL) != 0) {
    clsdprft(h->proprhandle_krgraw_compid, 0, "initl:1:problem writing the logmetadata %d",
             (int)h->proprhandle_lsst);
    return PROPR_ERR_STORAGE;
  }
  return 0;
}

// Writes the empty owner and group pages at the offsets set by proprinitb, then creates the mutex
// for the id cache and resets the counts under it.
extern "C" u32 proprinitd(proprhandle *h) {
  if (!h) return null_handle("proprinitd");
  const u64 comp = h->proprhandle_krgraw_compid;
  Page img;
  fresh_page(h, img, h->proprhandle_odbst / kPage, PROPR_BLK_DB);
  if (propriow(h, img.data(), kPage, h->proprhandle_odbst, PROPR_LOC_ALL) != 0) {
    clsdprft(comp, 0, "initd:1:problem writing the owner db %d", (int)h->proprhandle_odbst);
    return PROPR_ERR_STORAGE;
  }
  // The group page has the same empty contents, so the owner image is reused under another block
  // number.
  rechecksum_as(img, h->proprhandle_gdbst / kPage);
  if (propriow(h, img.data(), kPage, h->proprhandle_gdbst, PROPR_LOC_ALL) != 0) {
    clsdprft(comp, 0, "initd:1:problem writing the group db %d", (int)h->proprhandle_gdbst);
    return PROPR_ERR_STORAGE;
  }
  if (sltsmxi(h->proprhandle_sctx, &h->proprhandle_idmutex) != 0) {
    clsdprft(comp, 0, "inid:sltsmxi failed");
    return PROPR_ERR_STORAGE;
  }
  // Set only after sltsmxi has succeeded, so the flag never vouches for a mutex that was not made.
  h->proprhandle_idmutex_valid = 1;
  sltsmxg(h->proprhandle_sctx, &h->proprhandle_idmutex);
  h->proprhandle_num_cached_uid = h->proprhandle_num_uid = 0;
  h->proprhandle_num_cached_gid = h->proprhandle_num_gid = 0;
  sltsmxr(h->proprhandle_sctx, &h->proprhandle_idmutex);
  return 0;
}

// Writes the root tnode, creates the first keys below it, and commits them together with the
// header of page 0. The boot image from proprinitb must already be in h->bootbuf, because that is
// where the header goes.
extern "C" u32 proprinicreateroot(proprhandle *h, sec_attr *sec, void *metactx) {
  if (!h) return null_handle("proprinicreateroot");
  const u64 comp = h->proprhandle_krgraw_compid;
  clsdprft(comp, 2, "proprinicreateroot: Inside creation of root tnode ");
  tnode root{};
  if (u32 rc = rutinitnode(h, &root)) {
    clsdprft(comp, 0, "proprinicreateroot: proprutinitnode failed (%d)", (int)rc);
    return PROPR_ERR_STORAGE;
  }
  Page img{};
  if (u32 rc = proprutwtnode(h, &root, 0, img.data())) {
    clsdprft(comp, 0, "proprinicreateroot: could not write the root tnode (%d)", (int)rc);
    return PROPR_ERR_STORAGE;
  }
  clsdprft(comp, 2, "proprinicreateroot: Finished creating root tnode handle->numpage = %d\n",
           (int)h->numpage);
  // A writable array, because key_comp_name is a pointer to non-const char. The length of 3 set
  // below leaves out the terminating null.
  char root_name[] = "KRG";
  propr_keydesc parent{};
  parent.key_comp_name = root_name;
  parent.name_len = 3;
  propr_keydesc child{};
  // One name buffer serves all the keys in turn and is freed once after the loop.
  child.key_comp_name = static_cast<char *>(u_allocm(metactx, PROPRCH_SUBKEY_SIZE));
  if (!child.key_comp_name) {
    clsdprft(comp, 0, "inicreateroot: could not allocate memory");
    return PROPR_ERR_NO_MEMORY;
  }
  u32 rc = 0;
  static const char *const kFirstKeys[] = {"DATABASE", "SYSTEM", "QMS"};
  for (const char *name : kFirstKeys) {
    rc = proprutcstnode(h, &parent, &child, name, sec);
    if (rc != 0) {
      clsdprft(comp, 0, "proprinicreateroot: could not create key %s (%d)", name, (int)rc);
      break;
    }
    // Compares pointers, not text: name is a copy of the array element, so this holds in the first
    // round only.
    if (name == kFirstKeys[0])
      clsdprft(comp, 2, "proprinicreateroot: Finished creating first subkey %d",
               (int)child.child_addr);
  }
  // Freed before rc is tested, so a key that failed and broke out of the loop leaks nothing.
  u_freem(metactx, child.key_comp_name);
  if (rc != 0) return PROPR_ERR_STORAGE;
  // This commit's boot block write is the one that makes page 0 a store.
  propr_hdr hdr{};
  proprut_init_hdr(h, &hdr, 0, PROPR_BLK_METADATA);
  // proprinitb left these bytes blank. This changes the image in memory only, and proprutfsu has
  // to follow for the header to reach the locations.
  if (h->bootbuf) std::memcpy(h->bootbuf, &hdr, sizeof hdr);
  if (u32 frc = proprutfsu(h)) {
    clsdprft(comp, 0, "proprinicreateroot: could not commit the first keys (%d)", (int)frc);
    return PROPR_ERR_STORAGE;
  }
  clsdprft(comp, 2, "proprinicreateroot: Created the subkeys %d\n", (int)h->numpage);
  return 0;
}
