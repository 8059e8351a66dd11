// Backup file helpers: a whole file at a path to create, open, read and
// write at byte offsets, measure, close and delete, over the portable file
// library; and the private handle of the handlers without a store.
#include "admin/bkup_file.h"

namespace {

// Values of the backup file type, after the mode.
constexpr u32 kTypeValues[4] = {2, 65, 57344, 6};
constexpr char kType[] = "PROTCOMMON";

lfifil *file_object(void *ctx, lfinam *name, u32 mode) {
  return lfifini(ctx, name, mode, kTypeValues[0], kTypeValues[1], kTypeValues[2], kTypeValues[3],
                 kType);
}

// Releases what a failed open made and clears the caller's places.
u32 give_up(void *ctx, lfinam **name, lfifil **file, u32 rc) {
  if (*file != nullptr) lficls(ctx, *file);
  if (*name != nullptr) lfifno(ctx, *name);
  *file = nullptr;
  *name = nullptr;
  return rc;
}

u32 seek(void *ctx, lfifil *file, u32 off) {
  return lfiskbn(ctx, file, 0, off, 1) == 0 ? PROULFIO_OK : PROULFIO_FAILED;
}

}  // namespace

extern "C" {

u32 proulfio_create(void *ctx, lfinam **name, lfifil **file, const char *path) {
  *file = nullptr;
  *name = lfimknam(ctx, nullptr, path, LFI_NAME_KIND1, LFI_NAME_KIND2);
  if (*name == nullptr) return give_up(ctx, name, file, PROULFIO_FAILED);
  if (lfifex(ctx, *name) == 0) return give_up(ctx, name, file, PROULFIO_EXISTS);
  const lficrtrec rec{kTypeValues[2], kTypeValues[3], kType, path, LFI_NAME_KIND1, LFI_NAME_KIND2};
  if (lficrt(ctx, *name, &rec) != 0) return give_up(ctx, name, file, PROULFIO_FAILED);
  *file = file_object(ctx, *name, LFI_MODE_CREATE);
  if (*file == nullptr || lfiopn(ctx, *file, *name) != 0) return give_up(ctx, name, file, PROULFIO_FAILED);
  return PROULFIO_OK;
}

u32 proulfio_open_existing(void *ctx, lfinam **name, lfifil **file, const char *path) {
  *file = nullptr;
  *name = lfimknam(ctx, nullptr, path, LFI_NAME_KIND1, LFI_NAME_KIND2);
  if (*name == nullptr) return give_up(ctx, name, file, PROULFIO_FAILED);
  const int exists = lfifex(ctx, *name);
  if (exists == 2) return give_up(ctx, name, file, PROULFIO_ABSENT);
  if (exists == LFI_ERROR) return give_up(ctx, name, file, PROULFIO_FAILED);
  *file = file_object(ctx, *name, LFI_MODE_OPEN);
  if (*file == nullptr || lfiopn(ctx, *file, *name) != 0) return give_up(ctx, name, file, PROULFIO_FAILED);
  return PROULFIO_OK;
}

u32 proulfio_read(void *ctx, lfifil *file, u32 off, void *buf, u32 len) {
  if (buf == nullptr || seek(ctx, file, off) != 0) return PROULFIO_FAILED;
  return lfird(ctx, file, buf, len) == LFI_ERROR ? PROULFIO_FAILED : PROULFIO_OK;
}

u32 proulfio_write(void *ctx, lfifil *file, u32 off, const void *buf, u32 len) {
  if (seek(ctx, file, off) != 0 || lfiwr(ctx, file, buf, len) < 0 || lfiflu(ctx, file) != 0)
    return PROULFIO_FAILED;
  return PROULFIO_OK;
}

u32 proulfio_length(void *ctx, lfinam *name, u64 *bytes) {
  return lfilen(ctx, name, bytes) == 0 ? PROULFIO_OK : PROULFIO_FAILED;
}

u32 proulfio_delete(void *ctx, const char *path) {
  lfinam *name = nullptr;
  lfifil *file = nullptr;
  if (u32 rc = proulfio_open_existing(ctx, &name, &file, path)) return rc;
  lficls(ctx, file);
  const u32 rc = lfidlb(ctx, name) == 0 ? PROULFIO_OK : PROULFIO_FAILED;
  lfifno(ctx, name);
  return rc;
}

u32 proulfio_close(void *ctx, lfinam *name, lfifil *file) {
  u32 rc = PROULFIO_OK;
  if (file != nullptr) {
    lfiflu(ctx, file);
    if (lficls(ctx, file) != 0) rc = PROULFIO_FAILED;
  }
  if (name != nullptr) lfifno(ctx, name);
  return rc;
}

proprhandle *propr_private_handle(void *metactx, u32 bootlevel) {
  auto *h = static_cast<proprhandle *>(u_allocm(metactx, sizeof(proprhandle)));
  if (h == nullptr) return nullptr;
  proprut_compreg(h);
  h->metactx = metactx;
  h->proprhandle_bootlevel = bootlevel;
  return h;
}

void propr_private_free(proprhandle *h) {
  if (h == nullptr) return;
  void *mem = h->metactx;
  krgctx *own_ctx = h->proprhandle_krgctx;
  sltsctx *own_sctx = static_cast<sltsctx *>(h->proprhandle_sctx);
  // Closes the locations, ends the disk-group context and the mutexes, and
  // frees the images and the handle.
  proprhandleterminate(h);
  u_freem(mem, own_ctx);
  if (own_sctx != nullptr) sltster(own_sctx);
}

}  // extern "C"
