// The dump directory and what goes into it: report text and headings, map lines, image files
// and extracted files, every write checked.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

namespace {

// A 70-character title still leaves three fill characters on each side of the heading built by
// kfmuHeadingText, and the 80-byte result fits the 128-byte line buffer in heading().
constexpr size_t kHeadingMax = 70;
constexpr u32 kRecord = 4096;
constexpr char kFileType[] = "kfmu";

// Callers use the file straight after this without testing it, so they depend on kfmuSignal not
// coming back. LFI_MODE_REPLACE is asked for each output.
void create_file(kfmuctx *ctx, const lfinam *dir, const char *name, u32 kind, u32 record,
                 lfifil **file, lfinam **nameobj) {
  if (u32 code = kfmuOpenFile(ctx, dir, name, LFI_MODE_REPLACE, kind, record, file, nameobj))
    kfmuSignal(ctx, code, {kfmuS(name)});
}

// An overlong title is an internal error, not cut, because the padding could no longer centre it.
void heading(kfmuctx *ctx, char fill, const char *fmt, va_list ap) {
  if (ctx->noreport || ctx->report == nullptr) return;
  char text[KFMU_REPORT];
  vsnprintf(text, sizeof text, fmt, ap);
  if (strlen(text) > kHeadingMax) kfmuInternal(ctx, "Section heading too large", text);
  char line[128];
  kfmuHeadingText(text, fill, line, sizeof line);
  kfmuWrite(ctx, ctx->report_name, ctx->report, line, strlen(line));
}

}  // namespace

// Returns 0 and hands both objects to the caller, who releases them with kfmuCloseFile. On 300
// (name or file object not made) or 301 (open failed) whatever was made is released here and both
// outputs stay null.
u32 kfmuOpenFile(kfmuctx *ctx, const lfinam *dir, const char *name, u32 mode, u32 kind,
                 u32 record, lfifil **file, lfinam **nameobj) {
  *file = nullptr;
  *nameobj = nullptr;
  lfinam *n = lfimknam(ctx->mem, dir, name, LFI_NAME_KIND1, LFI_NAME_KIND2);
  lfifil *f = n != nullptr ? lfifini(ctx->mem, n, mode, 0, 0, record, kind, kFileType) : nullptr;
  if (f == nullptr) {
    lfifno(ctx->mem, n);
    return 300;
  }
  if (lfiopn(ctx->mem, f, n) != 0) {
    lficls(ctx->mem, f);
    lfifno(ctx->mem, n);
    return 301;
  }
  *file = f;
  *nameobj = n;
  return 0;
}

// A short write counts as a failure just like a negative result; error 303 then carries the bytes
// that did go out, 0 for a negative one. The size must fit in 32 bits, as the write call takes a
// u32.
void kfmuWrite(kfmuctx *ctx, const lfinam *name, lfifil *file, const void *buf, size_t size) {
  const long done = lfiwr(ctx->mem, file, buf, u32(size));
  if (done < 0 || size_t(done) != size)
    kfmuSignal(ctx, 303, {kfmuS(name != nullptr ? lfinamtext(ctx->mem, name) : "<stdout>"),
                          kfmuU(done > 0 ? u64(done) : 0), kfmuU(size)});
}

void kfmuCloseFile(kfmuctx *ctx, lfinam **name, lfifil **file) {
  if (*file != nullptr) lficls(ctx->mem, *file);
  *file = nullptr;
  lfifno(ctx->mem, *name);
  *name = nullptr;
}

// The six values are zero-padded in order: {2031, 4, 9, 7, 5, 0} gives vdmp_2031_04_09_07_05_00.
void kfmuDumpDirName(const u32 date[6], char *buf, size_t cap) {
  snprintf(buf, cap, "vdmp_%04u_%02u_%02u_%02u_%02u_%02u", date[0], date[1], date[2], date[3],
           date[4], date[5]);
}

void kfmuMakeDumpDir(kfmuctx *ctx) {
  if (ctx->nodir) return;
  char full[KFMU_VALUE];
  // A run started in the same second as an earlier one in the same parent waits for the
  // next second, so that each run gets a directory of its own.
  for (int attempt = 0;; attempt++) {
    char name[64];
    kfmuDumpDirName(ctx->date, name, sizeof name);
    lfinam *parent = ctx->parent[0] != '\0' ? lfimknam(ctx->mem, nullptr, ctx->parent, LFI_NAME_KIND1, LFI_NAME_KIND2) : nullptr;
    if (ctx->parent[0] != '\0' && parent == nullptr) kfmuSignal(ctx, 304, {kfmuS(ctx->parent)});
    // On a second or third attempt this releases the name object left by the attempt before.
    lfifno(ctx->mem, ctx->dumpdir);
    ctx->dumpdir = lfimknam(ctx->mem, parent, name, LFI_NAME_KIND1, LFI_NAME_KIND2);
    lfifno(ctx->mem, parent);
    if (ctx->dumpdir == nullptr || lfigfn(ctx->mem, ctx->dumpdir, full, sizeof full) != 0)
      kfmuSignal(ctx, 304, {kfmuS(ctx->parent)});
    if (sdbgrfucd_create_dir(full) == 0) break;
    // Only an already existing directory earns a retry, and the third attempt is the last, so
    // there are at most two waits. ldxnow refreshes ctx->date, from which the next pass builds a
    // new name. The wait reports failure with 0, the reverse of ldxnow.
    if (attempt == 2 || !sdbgrfude_dir_exists(full) ||
        sltrusleepon(KFMU_DIR_WAIT_MS * 1000u, "dumpdir") == 0 || ldxnow(ctx->date) != 0)
      kfmuSignal(ctx, 304, {kfmuS(ctx->parent)});
  }
  size_t len = strlen(full);
  // The newline replaces the terminator, so full is no longer a C string and has to be written by
  // length.
  full[len] = '\n';
  kfmuWrite(ctx, nullptr, ctx->out, full, len + 1);
  lfiflu(ctx->mem, ctx->out);
}

// Needs kfmuMakeDumpDir first, since the report is created in ctx->dumpdir. With nodir the report
// shares ctx->out, which kfmuEndReport recognises and leaves open.
void kfmuOpenReport(kfmuctx *ctx) {
  if (ctx->noreport) return;
  if (ctx->nodir) {
    ctx->report = ctx->out;
    return;
  }
  create_file(ctx, ctx->dumpdir, "report.txt", LFI_KIND_REPORT, kRecord, &ctx->report,
              &ctx->report_name);
  kfmuReport(ctx, "-*-vdmp-*-\n");
}

// Call it once: afterwards the report is ctx->out with noreport cleared, so a second call would
// print the closing heading again there.
void kfmuEndReport(kfmuctx *ctx) {
  if (ctx->report != nullptr && !ctx->noreport) {
    kfmuHeading(ctx, "END OF REPORT");
    if (ctx->report != ctx->out) kfmuCloseFile(ctx, &ctx->report_name, &ctx->report);
  }
  // Block printouts that follow always reach standard output.
  ctx->noreport = 0;
  ctx->report = ctx->out;
}

void kfmuReport(kfmuctx *ctx, const char *fmt, ...) {
  if (ctx->noreport || ctx->report == nullptr) return;
  char text[KFMU_REPORT];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text needed, not what it stored, so the count is capped
  // at what the buffer holds and longer text is cut.
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  kfmuWrite(ctx, ctx->report_name, ctx->report, text, len);
  lfiflu(ctx->mem, ctx->report);
}

void kfmuHeadingText(const char *text, char fill, char *buf, size_t cap) {
  static const char stars[] = "**************************************";  // 38
  static const char dashes[] = "--------------------------------------";
  const char *fills = fill == '*' ? stars : dashes;
  int len = static_cast<int>(strlen(text));
  // Lines come out 78 columns wide, the odd column going to the right. "END OF REPORT" has 13
  // characters: pad is 31, so 31 stars go left and 32 right. An empty text needs 38 on each side,
  // the full length of the fill strings.
  int pad = len < 76 ? (76 - len) / 2 : 0;
  snprintf(buf, cap, "\n%.*s %s %.*s\n", pad, fills, text, pad + len % 2, fills);
}

void kfmuHeading(kfmuctx *ctx, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  heading(ctx, '*', fmt, ap);
  va_end(ap);
}

void kfmuSubHeading(kfmuctx *ctx, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  heading(ctx, '-', fmt, ap);
  va_end(ap);
}

void kfmuOpenMap(kfmuctx *ctx, kfmugrp *grp) {
  if (ctx->nomap) return;
  snprintf(grp->map_text, sizeof grp->map_text, "%s.map", grp->name);
  create_file(ctx, ctx->dumpdir, grp->map_text, LFI_KIND_TEXT, kRecord, &grp->map, &grp->map_name);
}

// Zero padding keeps the columns aligned; a value wider than its field widens the line instead of
// losing digits. The last column is blank for a good block and X otherwise.
void kfmuMapText(char *buf, size_t cap, u32 rdn, u32 dsknum, u32 repeat, u32 au, u32 file,
                 u32 indirect, u32 ext, u32 auinext, u32 blocks, u32 seq, u32 offset, bool good) {
  snprintf(buf, cap, "N%04u D%04u R%02u A%08u F%08u I%01u E%08u U%02u C%05u S%04u B%010u %1c", rdn,
           dsknum, repeat, au, file, indirect, ext, auinext, blocks, seq, offset, good ? ' ' : 'X');
}

// Call this after kfmuImageWrite for the same block: that call may start a new image and raise
// image_seq, which is paired here with offset. Without images both columns are 0.
void kfmuMapLine(kfmuctx *ctx, kfmugrp *grp, const kfmudsk *dsk, u32 au, u32 file, u32 indirect,
                 u32 ext, u32 auinext, u32 blocks, u32 offset, bool good) {
  if (ctx->nomap) return;
  char line[128];
  kfmuMapText(line, sizeof line, dsk->rdn, dsk->dsknum, dsk->repeat, au, file, indirect, ext,
              auinext, blocks, ctx->noimage ? 0 : grp->image_seq, ctx->noimage ? 0 : offset, good);
  kfmuWrite(ctx, grp->map_name, grp->map, line, strlen(line));
}

void kfmuCloseMap(kfmuctx *ctx, kfmugrp *grp) {
  if (ctx->nomap) return;
  kfmuCloseFile(ctx, &grp->map_name, &grp->map);
}

void kfmuOpenImage(kfmuctx *ctx, kfmugrp *grp) {
  if (ctx->noimage) return;
  // The number is raised before the name is built, so a sequence starting from 0 gives _0001.img
  // first.
  grp->image_seq++;
  grp->image_offset = 0;
  snprintf(grp->image_text, sizeof grp->image_text, "%s_%04u.img", grp->name, grp->image_seq);
  create_file(ctx, ctx->dumpdir, grp->image_text, LFI_KIND_BINARY, grp->blksize, &grp->image,
              &grp->image_name);
}

// Writes size bytes from the second half of aubuf, where the caller must have put them, and
// returns their offset within the current image. A piece is not split: if it would pass the limit,
// a new image starts and it lands at offset 0. Filling an image exactly to the limit is allowed.
u32 kfmuImageWrite(kfmuctx *ctx, kfmugrp *grp, u32 size) {
  if (ctx->noimage) return 0;
  if (u64(grp->image_offset) + size > KFMU_IMAGE_LIMIT) {
    kfmuCloseImage(ctx, grp);
    kfmuOpenImage(ctx, grp);
  }
  if (size == 0) return grp->image_offset;
  kfmuWrite(ctx, grp->image_name, grp->image, grp->aubuf + grp->ausize, size);
  u32 at = grp->image_offset;
  grp->image_offset += size;
  return at;
}

void kfmuCloseImage(kfmuctx *ctx, kfmugrp *grp) {
  if (ctx->noimage) return;
  kfmuCloseFile(ctx, &grp->image_name, &grp->image);
}

// The entry must already be loaded, as its block size becomes the record size. A path in
// file->output is used without the dump directory; otherwise file 256 of group DATA becomes
// DATA_256.f in it.
void kfmuCreateOutput(kfmuctx *ctx, kfmugrp *grp, kfmufile *file) {
  if (ctx->noextract) return;
  u32 block = dgm_get32(file->entry + DGM_FD_BLKSIZE);
  if (file->output != nullptr) {
    create_file(ctx, nullptr, file->output, LFI_KIND_BINARY, block, &file->file, &file->fname);
  } else {
    // The 16 extra bytes cover the underscore, up to ten digits, ".f" and the terminator.
    char name[KFMU_GROUP + 16];
    snprintf(name, sizeof name, "%s_%u.f", grp->name, file->number);
    create_file(ctx, ctx->dumpdir, name, LFI_KIND_BINARY, block, &file->file, &file->fname);
  }
  kfmuReport(ctx, "%25s: %s\n", "Creating file", lfinamtext(ctx->mem, file->fname));
}

// With noextract the copy loop still reads and compares its pieces; only the writing and the byte
// count are skipped.
void kfmuWriteOutput(kfmuctx *ctx, kfmufile *file, const u8 *buf, u32 size) {
  if (ctx->noextract) return;
  kfmuWrite(ctx, file->fname, file->file, buf, size);
  file->written += size;
}

// The count includes pieces filled with the bad pattern, since they pass through kfmuWriteOutput
// too.
void kfmuCloseOutput(kfmuctx *ctx, kfmufile *file) {
  kfmuReport(ctx, "%25s: %llu bytes\n", "Extraction wrote",
             static_cast<unsigned long long>(file->written));
  if (!ctx->noextract) kfmuCloseFile(ctx, &file->fname, &file->file);
}
