// The life of a 9.2 store behind the exports: opening it into a context,
// ending that context, and the downgrade, which writes a new, empty 9.2
// store and then clears the boot block of every current-format location.
#include <cstring>

#include "format92/v92_util.h"

namespace {

using propr9::Page;

constexpr u32 kSuperWords[4] = {0, 10, 40960, 1};
constexpr const char *kFirstKeys[] = {"DATABASE", "CLUSTER", "QAV"};

// The 9.2 location closed and its handle released.
void release(void *metactx, propr9handle *h9) {
  spropr9utclose(h9);
  u_freem(metactx, h9);
}

// Reads the boot block and the superblock it names into the handle.
u32 load(propr9handle *h9) {
  u8 bb[PROPR9_BLOCK_SIZE], sb[PROPR9_BLOCK_SIZE];
  if (spropr9utreadraw(h9, bb, sizeof bb, PROPR9_BOOT_OFF) != 0) return PROPR_ERR_STORAGE;
  const u32 fmt = propr9utchkfmt(h9);
  if (fmt == PROPR_ERR_INVALID_FORMAT) return fmt;
  if (fmt != PROPR9_FORMAT_OK) return PROPR_ERR_STORAGE;
  // A selector names one of two copies: anything else is not this format.
  const u32 super_sel = bb[PROPR9_BB_SUPER_SEL];
  if (super_sel > 1) return PROPR_ERR_INVALID_FORMAT;
  if (spropr9utreadraw(h9, sb, sizeof sb, PROPR9_SUPER_OFF(super_sel)) != 0)
    return PROPR_ERR_STORAGE;
  if (sb[PROPR9_SB_BITMAP_SEL] > 1) return PROPR_ERR_INVALID_FORMAT;
  for (u32 i = 0; i < 4; ++i)
    h9->propr9_super_words[i] = proprut_be32_at(sb, PROPR9_SB_WORDS + 4 * i);
  h9->propr9_num_bitmap = 1;
  h9->propr9_bitmap_sel[0] = sb[PROPR9_SB_BITMAP_SEL];
  h9->propr9_super_sel = super_sel;
  return PROPR_SUCCESS;
}

// A zero page with the 9.2 page header.
Page header_page() {
  Page p{};
  p[1] = 1;
  return p;
}

// The empty store, up to its keys.
u32 write_empty_store(propr9handle *h9, const sec_attr *sec) {
  if (propr9initb(h9, 0) != 0 || propr9initsuper(h9) != 0 || propr9initbitmap(h9) != 0 ||
      propr9initarea(h9) != 0 || propr9initblocks(h9) != 0)
    return PROPR_ERR_STORAGE;
  const u32 rc = propr9inikeys(h9, sec);
  if (rc != 0) return rc == PROPR_ERR_NO_MEMORY ? rc : u32{PROPR_ERR_STORAGE};
  return propr9utchkfmt(h9) == PROPR9_FORMAT_OK ? u32{PROPR_SUCCESS} : u32{PROPR_ERR_STORAGE};
}

// Zeroes the boot block of every configured current-format location, stale
// and failed ones included: a location left with its boot block would open
// as the store the downgrade replaced.
u32 wipe_current(proprhandle *h) {
  Page zero{};
  u32 rc = PROPR_SUCCESS;
  for (u32 s = 0; s < h->proprhandle_configured_device_count && s < PROPR_MAX_LOC; ++s) {
    if (h->proprhandle_native[s] != nullptr &&
        proprio_devio(h, s, 1, zero.data(), PROPR_PAGE_SIZE, 0) == 0)
      continue;
    PROPR9_TRACE(0, "propr9iniconfig:3: could not zero out the boot block of KRG device[%d] %s", s,
                 h->proprhandle_filename[s]);
    rc = PROPR_ERR_STORAGE;
  }
  return rc;
}

u32 downgrade_current(void *sctx, void *metactx, krgctx *kctx, u32 mode) {
  PROPR9_TRACE(4, "Wiping out 10 boot block");
  auto *h = static_cast<proprhandle *>(u_allocm(metactx, sizeof(proprhandle)));
  if (h == nullptr) {
    PROPR9_TRACE(0, "propr9iniconfig:1: Could not allocate memory1 ");
    return PROPR_ERR_NO_MEMORY;
  }
  h->proprhandle_bootlevel = mode;
  h->metactx = metactx;
  h->proprhandle_sctx = sctx;
  h->proprhandle_krgctx = kctx;
  u32 rc = proprioini(h);
  if (rc != 0) {
    PROPR9_TRACE(0, "propr9iniconfig:2:10 configuration disappeared  in the middle of downgrade");
    rc = PROPR_ERR_STORAGE;
  } else {
    rc = wipe_current(h);
  }
  proprhandleterminate(h);
  return rc;
}

void free_ctx(prop_ctx *ctx) {
  SltsPrDestroy(ctx->prop_sctx, &ctx->prop_rwlock);
  u_freem(ctx->metactx, ctx);
}

}  // namespace

extern "C" u32 propr9initsuper(propr9handle *h9) {
  u8 sb[PROPR9_BLOCK_SIZE] = {};
  proprutputbe32(u32(h9->numpage), sb + PROPR9_SB_NUMPAGE);
  for (u32 i = 0; i < 4; ++i) {
    h9->propr9_super_words[i] = kSuperWords[i];
    proprutputbe32(kSuperWords[i], sb + PROPR9_SB_WORDS + 4 * i);
  }
  h9->propr9_num_bitmap = 1;
  proprutputbe32(1, sb + PROPR9_SB_NUM_BITMAP);
  h9->propr9_bitmap_sel[0] = 0;
  sb[PROPR9_SB_BITMAP_SEL] = 0;
  for (u32 sel = 0; sel < 2; ++sel)
    if (spropr9utwriteraw(h9, sb, sizeof sb, PROPR9_SUPER_OFF(sel)) != 0) return PROPR_ERR_GENERIC;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9initbitmap(propr9handle *h9) {
  const Page zero{};
  return spropr9utwriteraw(h9, zero.data(), PROPR_PAGE_SIZE, PROPR9_BITMAP_OFF(0)) == 0
             ? u32{PROPR_SUCCESS}
             : u32{PROPR_ERR_GENERIC};
}

extern "C" u32 propr9initarea(propr9handle *h9) {
  Page p = header_page();
  proprutputbe32(1, p.data() + 4);
  return spropr9utwriteraw(h9, p.data(), PROPR_PAGE_SIZE, PROPR9_RESERVED_OFF) == 0
             ? u32{PROPR_SUCCESS}
             : u32{PROPR_ERR_GENERIC};
}

extern "C" u32 propr9initblocks(propr9handle *h9) {
  const Page p = header_page();
  for (u32 off : {PROPR9_OWNER_DB_OFF, PROPR9_GROUP_DB_OFF})
    if (spropr9utwriteraw(h9, p.data(), PROPR_PAGE_SIZE, off) != 0) return PROPR_ERR_GENERIC;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9inikeys(propr9handle *h9, const sec_attr *sec) {
  tnode root;
  propr9utinitnode(&root);
  if (propr9utwtnode(h9, &root, 0) != 0) return PROPR_ERR_STORAGE;
  char root_name[] = "KRG";
  const propr_keydesc parent{0, root_name, 3, 0, 0, {0, 0}};
  char name[PROPR_COMP_SIZE];
  propr_keydesc child{0, name, 0, 0, 0, {0, 0}};
  for (const char *key : kFirstKeys)
    if (propr9utcstnode(h9, &parent, &child, key, sec) != 0) return PROPR_ERR_STORAGE;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9init(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 mode) {
  if (ctx == nullptr) return PROPR_ERR_STORAGE;
  auto *h9 = static_cast<propr9handle *>(u_allocm(metactx, sizeof(propr9handle)));
  if (h9 == nullptr) return PROPR_ERR_NO_MEMORY;
  u32 rc = spropr9utopen(h9);
  if (rc != 0) {
    u_freem(metactx, h9);
    return rc;
  }
  rc = load(h9);
  if (rc == 0) rc = propr_make_ctx(ctx, nullptr, h9, mode, metactx, sctx, sclsctx, nullptr);
  if (rc != 0) release(metactx, h9);
  return rc;
}

extern "C" u32 propr9iniconfig(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec,
                               void *metactx, krgctx *kctx, u32 mode) {
  if (ctx == nullptr || sec == nullptr) return PROPR_ERR_STORAGE;
  auto *h9 = static_cast<propr9handle *>(u_allocm(metactx, sizeof(propr9handle)));
  if (h9 == nullptr) return PROPR_ERR_NO_MEMORY;
  if (spropr9utopen(h9) != 0) {
    u_freem(metactx, h9);
    return PROPR_ERR_STORAGE;
  }
  // The current-format store is cleared only once the 9.2 store is whole.
  prop_ctx *made = nullptr;
  u32 rc = write_empty_store(h9, sec);
  if (rc == 0) {
    rc = propr_make_ctx(&made, nullptr, h9, prkrg_v92_downgrade_level, metactx, sctx, sclsctx,
                        nullptr);
    if (rc != 0) PROPR9_TRACE(2, "propr9iniconfig: could not allocate the context");
  }
  if (rc == 0) {
    rc = downgrade_current(sctx, metactx, kctx, mode);
    if (rc != 0) free_ctx(made);
  }
  if (rc != 0) {
    release(metactx, h9);
    return rc;
  }
  *ctx = made;
  return PROPR_SUCCESS;
}

extern "C" u32 propr9terminate(prop_ctx *ctx) {
  if (ctx == nullptr) {
    propr9::print("\n propr9terminate: Null context passed ");
    return PROPR_ERR_STORAGE;
  }
  auto *h9 = propr9::handle_of(ctx);
  if (h9 == nullptr) {
    propr9::print("\n propr9terminate: Backend handle passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (spropr9utclose(h9) != 0) propr9::print("\n propr9terminate: could not close the raw device");
  u_freem(ctx->metactx, h9);
  free_ctx(ctx);
  return PROPR_SUCCESS;
}
