// Backup file helpers: a whole file at a path to create, open, read and
// write at byte offsets, measure, close and delete, over the portable file
// library; and the private handle of the handlers without a store.
#include <cstring>

#include "admin/bkup_file.h"

namespace {

// Values of the backup file type, after the mode.
constexpr u32 kTypeValues[4] = {2, 65, 57344, 6};
// The create record and the file object both take this name and the last two values above, so a
// file is opened under the type it was created with.
constexpr char kType[] = "PROTCOMMON";

lfifil *file_object(void *ctx, lfinam *name, u32 mode) {
  return lfifini(ctx, name, mode, kTypeValues[0], kTypeValues[1], kTypeValues[2], kTypeValues[3],
                 kType);
}

// Releases what a failed open made and clears the caller's places.
u32 give_up(void *ctx, lfinam **name, lfifil **file, u32 rc) {
  // The file object was opened over the name, so it goes first. Both pointers are tested because a
  // failure can come before either object exists, which is why the callers set *file to NULL
  // before their first step.
  if (*file != nullptr) lficls(ctx, *file);
  if (*name != nullptr) lfifno(ctx, *name);
  *file = nullptr;
  *name = nullptr;
  return rc;
}

// The type of the rest of the family: mode, then these values.
constexpr u32 kOwnMode = LFI_MODE_OPEN;
constexpr u32 kOwnValues[4] = {2, 65, 270, 4};
constexpr char kOwnType[] = "PROULFIO";
// The longest first line proulfio_read_value reads.
constexpr u32 kValueLine = 80;

void *or_process(void *ctx) {
  // Helpers that call one another resolve the context once and pass the result on; a context that
  // is not NULL comes back unchanged, so resolving it again in proulfio_mkname does no harm.
  return ctx != nullptr ? ctx : lpminit(0);
}

// Names two paths, runs `op` on them and frees both names.
template <typename Op>
u32 on_two_names(void *ctx, const char *from, const char *to, Op op) {
  lfinam *a = lfimknam(ctx, nullptr, from, LFI_NAME_KIND1, LFI_NAME_KIND2);
  lfinam *b = lfimknam(ctx, nullptr, to, LFI_NAME_KIND1, LFI_NAME_KIND2);
  // The short circuit keeps `op` away from a NULL name. A name that could not be made and an
  // operation that failed both end as PROULFIO_FAILED, so the caller cannot tell them apart.
  const u32 rc = a != nullptr && b != nullptr && op(a, b) == 0 ? PROULFIO_OK : PROULFIO_FAILED;
  lfifno(ctx, a);
  lfifno(ctx, b);
  return rc;
}

// Proves the named file can be opened: the stand-in's name object does not
// know whether a file object holds it open, so it is opened and closed.
u32 opened_once(void *ctx, lfinam *name) {
  // The probe is closed again before the return and the name stays the caller's, so the trim or
  // delete that follows works on the name with no file object of this helper left open.
  lfifil *f = proulfio_open(ctx, name);
  if (f == nullptr) return PROULFIO_FAILED;
  lficls(ctx, f);
  return PROULFIO_OK;
}

void console(void *ctx, const char *text) {
  lfiwr(ctx, lfistd(ctx, LFI_STDOUT), text, u32(std::strlen(text)));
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
  // lfifex gives 0 for a file that exists. The test stands before lficrt so that an existing file
  // is reported and not touched.
  if (lfifex(ctx, *name) == 0) return give_up(ctx, name, file, PROULFIO_EXISTS);
  const lficrtrec rec{kTypeValues[2], kTypeValues[3], kType, path, LFI_NAME_KIND1, LFI_NAME_KIND2};
  if (lficrt(ctx, *name, &rec) != 0) return give_up(ctx, name, file, PROULFIO_FAILED);
  *file = file_object(ctx, *name, LFI_MODE_CREATE);
  // The failed allocation and the failed open share one exit, since give_up closes the file object
  // just when there is one.
  if (*file == nullptr || lfiopn(ctx, *file, *name) != 0) return give_up(ctx, name, file, PROULFIO_FAILED);
  return PROULFIO_OK;
}

u32 proulfio_open_existing(void *ctx, lfinam **name, lfifil **file, const char *path) {
  *file = nullptr;
  *name = lfimknam(ctx, nullptr, path, LFI_NAME_KIND1, LFI_NAME_KIND2);
  if (*name == nullptr) return give_up(ctx, name, file, PROULFIO_FAILED);
  // The answer has three cases: 0 goes on to the open, 2 means there is no such file, and
  // LFI_ERROR means the question itself failed. Keeping the last two apart lets proulfio_delete
  // hand PROULFIO_ABSENT to its caller.
  const int exists = lfifex(ctx, *name);
  if (exists == 2) return give_up(ctx, name, file, PROULFIO_ABSENT);
  if (exists == LFI_ERROR) return give_up(ctx, name, file, PROULFIO_FAILED);
  *file = file_object(ctx, *name, LFI_MODE_OPEN);
  if (*file == nullptr || lfiopn(ctx, *file, *name) != 0) return give_up(ctx, name, file, PROULFIO_FAILED);
  return PROULFIO_OK;
}

u32 proulfio_read(void *ctx, lfifil *file, u32 off, void *buf, u32 len) {
  if (buf == nullptr || seek(ctx, file, off) != 0) return PROULFIO_FAILED;
  // The count read is not passed on, so a short read looks like a full one. A caller that needs
  // all `len` bytes has to compare its offsets with proulfio_length.
  return lfird(ctx, file, buf, len) == LFI_ERROR ? PROULFIO_FAILED : PROULFIO_OK;
}

u32 proulfio_write(void *ctx, lfifil *file, u32 off, const void *buf, u32 len) {
  // The flush belongs to each write, so an error it reports is tied to the run just written and
  // not left for the close.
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
  // On failure the open has already released both objects and set them to NULL, so there is
  // nothing to free here.
  if (u32 rc = proulfio_open_existing(ctx, &name, &file, path)) return rc;
  // The file is closed before it is deleted, but the name must outlive the close because lfidlb
  // finds the file by it.
  lficls(ctx, file);
  const u32 rc = lfidlb(ctx, name) == 0 ? PROULFIO_OK : PROULFIO_FAILED;
  lfifno(ctx, name);
  return rc;
}

u32 proulfio_close(void *ctx, lfinam *name, lfifil *file) {
  u32 rc = PROULFIO_OK;
  // Either object may be NULL, which is what a failed create or open leaves behind; rbkp relies on
  // this when it closes after a failed preparation.
  if (file != nullptr) {
    lfiflu(ctx, file);
    if (lficls(ctx, file) != 0) rc = PROULFIO_FAILED;
  }
  if (name != nullptr) lfifno(ctx, name);
  return rc;
}

lfinam *proulfio_mkname(void *ctx, const char *dir, const char *file) {
  ctx = or_process(ctx);
  lfinam *path = lfimkpth(ctx, dir);
  if (path == nullptr) return nullptr;
  lfinam *name = lfimknam(ctx, path, file, LFI_NAME_KIND1, LFI_NAME_KIND2);
  // The directory object is needed just to build the name and is freed whether or not that worked,
  // so a NULL result leaves the caller nothing to release.
  lfifno(ctx, path);
  return name;
}

lfifil *proulfio_open(void *ctx, lfinam *name) {
  ctx = or_process(ctx);
  lfifil *f = lfifini(ctx, name, kOwnMode, kOwnValues[0], kOwnValues[1], kOwnValues[2],
                      kOwnValues[3], kOwnType);
  // One test covers two outcomes: a NULL object is returned as it is, and an opened one is
  // returned for use. An object whose open failed goes on to be closed. The name stays the
  // caller's in all three cases.
  if (f == nullptr || lfiopn(ctx, f, name) == 0) return f;
  lficls(ctx, f);
  return nullptr;
}

u32 proulfion(void *ctx, lfifil **file, lfinam *name) {
  ctx = or_process(ctx);
  *file = lfilini(ctx, 6, 1, 64, 270, 2, kOwnType);
  if (*file == nullptr) {
    console(ctx, "\n proulfion: Failed to initialize the file object");
    return PROULFIO_FAILED;
  }
  if (lfiopn(ctx, *file, name) != 0) {
    console(ctx, "\n propfion: failed to open the file");
    lficls(ctx, *file);
    *file = nullptr;
    return PROULFIO_FAILED;
  }
  return PROULFIO_OK;
}

u32 proulfio_exists(void *ctx, lfinam *name) {
  // An absent file and a failed query both give PROULFIO_FAILED here, unlike in
  // proulfio_open_existing, which tells them apart.
  return lfifex(or_process(ctx), name) == 0 ? PROULFIO_OK : PROULFIO_FAILED;
}

u32 proulfio_trim(void *ctx, lfinam *name, u32 size) {
  ctx = or_process(ctx);
  if (opened_once(ctx, name) != PROULFIO_OK) return PROULFIO_FAILED;
  return lfitrim(ctx, name, size) == LFI_ERROR ? PROULFIO_FAILED : PROULFIO_OK;
}

u32 proulfio_read_value(void *ctx, const char *dir, const char *file, void *arg, char **text) {
  ctx = or_process(ctx);
  *text = nullptr;
  lfinam *name = proulfio_mkname(ctx, dir, file);
  if (name == nullptr) return PROULFIO_FAILED;
  lfifil *f = lfifini(ctx, name, LFI_MODE_READ, 1, 2, 270, LFI_KIND_TEXT, nullptr);
  // One byte more than the longest line, 81 in all, leaves room for the terminator.
  auto *line = static_cast<char *>(u_allocm(ctx, kValueLine + 1));
  u32 rc = PROULFIO_FAILED;
  if (f != nullptr && line != nullptr && lfiopn(ctx, f, name) == 0 &&
      lfird(ctx, f, line, kValueLine + 1) >= 0) {
    if (const char *eq = std::strchr(line, '=')) {
      // The value is moved to the start of the buffer because the caller frees *text, and u_freem
      // needs the address u_allocm gave. The ranges overlap, hence memmove, and the extra byte
      // carries the terminator. A line "a=b=c" yields "b=c", since the first "=" is the one that
      // counts.
      std::memmove(line, eq + 1, std::strlen(eq + 1) + 1);
      *text = line;
      // Ownership has passed to the caller; clearing `line` keeps the shared cleanup below from
      // freeing the returned text.
      line = nullptr;
      rc = PROULFIO_OK;
    }
  }
  if (line != nullptr) u_freem(ctx, line);
  if (f != nullptr) lficls(ctx, f);
  lfifno(ctx, name);
  return rc;
}

u32 proulfio_rename(void *ctx, const char *from, const char *to) {
  return on_two_names(ctx, from, to, [ctx](lfinam *a, lfinam *b) { return lfiren(ctx, a, b); });
}

u32 proulfio_copy(void *ctx, const char *from, const char *to) {
  return on_two_names(ctx, from, to, [ctx](lfinam *a, lfinam *b) { return lfifcp(ctx, a, b); });
}

u32 proulfio_close_delete(void *ctx, lfinam *name) {
  ctx = or_process(ctx);
  u32 rc = PROULFIO_OK;
  // lfidlb is not reached when the probe fails. The name is freed on both paths, so the caller
  // must not use it after this call, whatever the result.
  if (opened_once(ctx, name) != PROULFIO_OK || lfidlb(ctx, name) != 0) rc = PROULFIO_FAILED;
  lfifno(ctx, name);
  return rc;
}

proprhandle *propr_private_handle(void *metactx, u32 bootlevel) {
  // Nothing here clears the handle: the zeroes that mark its unset fields come from the
  // allocation.
  auto *h = static_cast<proprhandle *>(u_allocm(metactx, sizeof(proprhandle)));
  if (h == nullptr) return nullptr;
  proprut_compreg(h);
  h->metactx = metactx;
  h->proprhandle_bootlevel = bootlevel;
  return h;
}

void propr_private_free(proprhandle *h) {
  if (h == nullptr) return;
  // These three are read before the teardown because proprhandleterminate frees the handle, and
  // reading them through `h` afterwards would touch freed memory.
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
