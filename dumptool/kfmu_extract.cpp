// File extraction: the file's directory entry, its layout (stripes, copies, extent size
// classes) and the copy of its bytes from the first readable copy of every piece.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kfmu_int.h"

namespace {

constexpr u64 kInProcessLimit = 1ull << 32;  // the calling library addresses 32-bit offsets

bool before(const kfmuxpt &a, const kfmuxpt &b) {
  bool ad = a.ext == KFMU_XPT_DIR, bd = b.ext == KFMU_XPT_DIR;
  if (ad != bd) return ad;
  if (a.ext != b.ext) return a.ext < b.ext;
  bool am = kfmuHdr8(a.dsk->hdr, DGM_HDR_HDRSTS) == DGM_HDRSTS_MEMBER;
  bool bm = kfmuHdr8(b.dsk->hdr, DGM_HDR_HDRSTS) == DGM_HDRSTS_MEMBER;
  if (am != bm) return am;
  if (a.dsk == b.dsk) return a.au < b.au;
  return a.dsk->rdn < b.dsk->rdn;
}

// Finds and copies the file's directory entry; false (with 208) when no copy is valid.
bool find_entry(kfmuctx *ctx, kfmugrp *g, kfmufile *f) {
  u32 dirs = 0;
  while (dirs < f->nmap && f->map[dirs].ext == KFMU_XPT_DIR) dirs++;
  bool found = false;
  for (u32 i = 0; i < dirs && !found; i++) {
    kfmudsk *d = f->map[i].dsk;
    u8 *blk = g->aubuf;
    u64 at = u64(f->map[i].au) * g->ausize + u64(f->number % g->bpa) * g->blksize;
    bool read = kfmuRead(ctx, d, blk, at, g->blksize) != 0;
    kfmuCloseDisk(d);
    kfbtaddr addr{f->number, DGM_FD_FILE};
    if (read && kfbtCheckHeader(nullptr, blk, g->blksize, DGM_KFBTYP_FILEDIR, &addr)) {
      memcpy(f->entry, blk + DGM_KFBH_SIZE, DGM_KFFFDB_SIZE);
      found = true;
    }
  }
  memmove(f->map, f->map + dirs, sizeof(kfmuxpt) * (f->nmap - dirs));
  f->nmap -= dirs;
  if (!found) {
    kfmuError(ctx, 208, {kfmuS(f->name)});
    kfmuReport(ctx, "** FILE DIRECTORY BLOCK NOT FOUND. CANNOT EXTRACT FILE %s **\n", f->name);
  }
  return found;
}

u64 claimed_size(const kfmufile *f) {
  return (u64(dgm_get32(f->entry + DGM_FD_HIBYTES)) << 32) | dgm_get32(f->entry + DGM_FD_LOBYTES);
}

// The layout of the file from its entry; every value the copy loop relies on is checked here,
// before the output exists.
void layout(kfmuctx *ctx, kfmugrp *g, kfmufile *f) {
  const u8 *e = f->entry;
  const u8 strpsz = e[DGM_FD_STRPSZ];
  if (strpsz == 0) {
    f->stripe = g->ausize;
    f->width = 1;
  } else {
    if (strpsz >= 32 || (1u << strpsz) > g->ausize) kfmuInternalNum(ctx, "Stripe size too big", strpsz);
    f->stripe = 1u << strpsz;
    if (f->stripe < g->secsize) kfmuInternalNum(ctx, "Stripe size too small", f->stripe);
    f->width = e[DGM_FD_STRPWDTH];
    if (f->width == 0) kfmuInternal(ctx, "Stripe width 0", f->name);
  }
  f->copies = e[DGM_FD_DXRS] & 15;
  if (f->copies == 0) kfmuInternal(ctx, "No copies", f->name);
  static const char *const break_texts[] = {"Break 0 not a multiple of width",
                                            "Break 1 not a multiple of width",
                                            "Break 2 not a multiple of width"};
  for (int i = 0; i < 3; i++) {
    f->breaks[i] = dgm_get32(e + DGM_FD_DXSIZ + 4 * i);
    if (f->breaks[i] != DGM_NO_BREAK && f->breaks[i] % f->width != 0)
      kfmuInternalNum(ctx, break_texts[i], f->breaks[i]);
  }
  f->breaks[3] = DGM_NO_BREAK;
  static const char *const size_texts[] = {"Bad variable extent size #0 ", "Bad variable extent size #1 ",
                                           "Bad variable extent size #2 ", "Bad variable extent size #3 "};
  for (int i = 0; i < 4; i++) {
    u8 shift = e[DGM_FD_DASZ + i];
    if (shift > 6) kfmuInternalNum(ctx, size_texts[i], shift);
    f->sizes[i] = 1u << shift;
  }
  const u32 block = dgm_get32(e + DGM_FD_BLKSIZE);
  if (block == 0) kfmuInternal(ctx, "File block size 0", f->name);
  const u64 size = claimed_size(f);
  if (ctx->inproc && size > kInProcessLimit) kfmuInternalNum(ctx, "File too large", size);
  f->blocks = size / block;
}

// Tracks a run of pieces with one property and reports it when it ends.
struct Run {
  const char *line;
  u64 first = 0, blocks = 0;
  void add(u64 at, u64 n) {
    if (blocks == 0) first = at;
    blocks += n;
  }
  void end(kfmuctx *ctx) {
    if (blocks != 0)
      kfmuReport(ctx, line, static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(blocks));
    blocks = 0;
  }
};

void compare_copy(kfmufile *f, const u8 *a, const u8 *b, u32 len, u32 block, bool *mismatch) {
  for (u32 off = 0; off < len; off += block) {
    u32 n = len - off < block ? len - off : block;
    if (memcmp(a + off, b + off, n) != 0) {
      f->bad++;
      *mismatch = true;
    } else {
      f->good++;
    }
  }
}

// The bytes the output may have: the entry's size while the file's extents (its extent count
// spread over the size classes by the breaks) and the group's disks can hold it; beyond that
// the size field is not believed, and the run counts it and stops there. The extent count
// counts every copy and the breaks one, so each extent is counted once by the file's copies.
u64 output_length(kfmuctx *ctx, kfmugrp *g, kfmufile *f) {
  const u64 size = claimed_size(f);
  u64 left = (u64(dgm_get32(f->entry + DGM_FD_XTNTCNT)) + f->copies - 1) / f->copies, extents = 0;
  for (int i = 0; i < 4 && left > 0; i++) {
    const u64 n = f->breaks[i] == DGM_NO_BREAK || f->breaks[i] > left ? left : f->breaks[i];
    extents += n * f->sizes[i] * g->ausize;
    left -= n;
  }
  u64 disks = 0;
  for (kfmudsk *d : kfmuEach<kfmudsk>(g->disks))
    disks += u64(kfmuHdr32(d->hdr, DGM_HDR_DSKSIZE)) * g->ausize;
  const u64 most = extents < disks ? extents : disks;
  if (size <= most) return size;
  kfmuError(ctx, 218, {kfmuS(f->name), kfmuU(size), kfmuU(most)});
  kfmuReport(ctx,
             "** FILE SIZE %llu EXCEEDS THE %llu BYTES ITS EXTENTS AND DISKS HOLD. EXTRACTION "
             "STOPS THERE **\n",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(most));
  return most;
}

// Whether a copy's run of AUs on its disk covers its extent of `aus` AUs: a lost allocation
// entry cuts the run short or splits it, and no piece is taken from such a copy.
bool covers(const kfmuxpt &x, u32 aus) { return u64(x.count) + 1 == aus; }

// Names and counts the copies of the set's extents that do not cover them.
void report_damaged(kfmuctx *ctx, kfmufile *f, u64 first_ext, u64 last_ext, u32 aus) {
  for (u32 i = 0; i < f->nmap; i++) {
    const kfmuxpt &x = f->map[i];
    if (x.ext < first_ext || x.ext > last_ext || covers(x, aus)) continue;
    f->damaged++;
    kfmuReport(ctx,
               "** COPY OF EXTENT %u AT AU %u OF DISK N%04u HOLDS %u OF ITS %u AUs. NOT USED **\n",
               x.ext, x.au, x.dsk->rdn, x.count + 1, aus);
  }
}

void copy(kfmuctx *ctx, kfmugrp *g, kfmufile *f, u64 size) {
  const u32 block = dgm_get32(f->entry + DGM_FD_BLKSIZE);
  const u64 per_set = u64(f->width) * f->copies;
  u32 breaks[4];
  memcpy(breaks, f->breaks, sizeof breaks);
  Run missing{"** 0xBADFDA7A written at block %llu for %llu blocks **\n"};
  Run differ{"** Mirror miscompares at block %llu for %llu blocks **\n"};
  u8 *first = g->aubuf, *second = g->aubuf + g->ausize;
  u64 remaining = size;
  u32 cls = 0;
  for (u64 set = 0; remaining > 0; set++) {
    while (breaks[cls] == 0) cls++;
    const u32 aus = f->sizes[cls];
    const u64 rows = u64(g->ausize / f->stripe) * aus;
    report_damaged(ctx, f, set * per_set, (set + 1) * per_set - 1, aus);
    for (u64 r = 0; r < rows && remaining > 0; r++)
      for (u32 c = 0; c < f->width && remaining > 0; c++) {
        const u32 len = static_cast<u32>(remaining < f->stripe ? remaining : f->stripe);
        // A short last piece still holds a block of the file.
        const u64 blocks = (len + u64(block) - 1) / block;
        const u64 at = (size - remaining) / block;
        const u64 lo = set * per_set + u64(c) * f->copies, hi = lo + f->copies;
        bool have = false, mirrored = false, mismatch = false;
        for (u32 i = 0; i < f->nmap; i++) {
          const kfmuxpt &x = f->map[i];
          if (x.ext < lo || x.ext >= hi || !covers(x, aus)) continue;
          u64 off = u64(x.au) * g->ausize + r * f->stripe;
          if (!have) {
            have = kfmuReadSplit(ctx, x.dsk, first, off, f->stripe) != 0;
            continue;
          }
          if (!ctx->compare) break;
          if (kfmuReadSplit(ctx, x.dsk, second, off, f->stripe)) {
            mirrored = true;
            compare_copy(f, first, second, len, block, &mismatch);
          }
        }
        if (ctx->compare && have && !mirrored) f->nomirror += blocks;
        if (!have) {
          for (u32 w = 0; w + 4 <= f->stripe; w += 4) dgm_put32(first + w, KFMU_BADPATTERN);
          f->missing += blocks;
          missing.add(at, blocks);
        } else {
          missing.end(ctx);
        }
        if (mismatch)
          differ.add(at, blocks);
        else
          differ.end(ctx);
        kfmuWriteOutput(ctx, f, first, len);
        remaining -= len;
      }
    if (breaks[cls] != DGM_NO_BREAK) breaks[cls] -= f->width;
  }
  missing.end(ctx);
  differ.end(ctx);
}

void file_lines(kfmuctx *ctx, kfmufile *f) {
  const u8 *e = f->entry;
  char cre[40], mod[40];
  kfmuTimeText(e + DGM_FD_CRETS, cre, sizeof cre);
  kfmuTimeText(e + DGM_FD_MODTS, mod, sizeof mod);
  kfmuReport(ctx,
             "%25s: %u bytes\n%25s: %u\n%25s: %u\n%25s: %u bytes\n%25s: %llu blocks\n%25s: %u\n",
             "Stripe size", f->stripe, "Stripe columns", f->width, "Mirror copies", f->copies,
             "Block size", dgm_get32(e + DGM_FD_BLKSIZE), "File size",
             static_cast<unsigned long long>(f->blocks), "File type", e[DGM_FD_FILETYPE]);
  for (int i = 0; i < 4; i++)
    kfmuReport(ctx, "%25s: %10u extents of %2u AUs\n", i == 0   ? "Extent size #1"
                                                        : i == 1 ? "Extent size #2"
                                                        : i == 2 ? "Extent size #3"
                                                                 : "Extent size #4",
               i < 3 ? dgm_get32(e + DGM_FD_DXSIZ + 4 * i) : DGM_NO_BREAK, f->sizes[i]);
  kfmuReport(ctx, "%25s: %s\n%25s: %s\n%25s: %u\n%25s: %u\n%25s: %llu blocks\n\n", "Creation time",
             cre, "Modified time", mod, "Data extents in file", dgm_get32(e + DGM_FD_XTNTCNT),
             "Data extents found", f->nmap, "Blocks not found",
             static_cast<unsigned long long>(f->missing));
  if (ctx->compare)
    kfmuReport(ctx, "%25s: %llu blocks\n%25s: %llu blocks\n%25s: %llu blocks\n\n",
               "Good mirror compares", static_cast<unsigned long long>(f->good),
               "Bad mirror compares", static_cast<unsigned long long>(f->bad),
               "Blocks with no mirror", static_cast<unsigned long long>(f->nomirror));
}

void kfmuExtractFile(kfmuctx *ctx, kfmugrp *g, kfmufile *f) {
  kfmuHeading(ctx, "EXTRACTING FILE %s.%u", g->name, f->number);
  std::sort(f->map, f->map + f->nmap, before);
  if (f->nmap == 0 || f->map[0].ext != KFMU_XPT_DIR) {
    kfmuError(ctx, 208, {kfmuS(f->name)});
    kfmuReport(ctx, "** FILE DIRECTORY BLOCK NOT FOUND. CANNOT EXTRACT FILE %s **\n", f->name);
    return;
  }
  if (!find_entry(ctx, g, f)) return;
  if (!(dgm_get32(f->entry + DGM_FD_INCARN) & 1)) {
    kfmuError(ctx, 203, {kfmuS(f->name)});
    kfmuReport(ctx, "** FILE DELETED. CANNOT EXTRACT FILE %s **\n", f->name);
    return;
  }
  layout(ctx, g, f);
  const u64 length = output_length(ctx, g, f);
  kfmuCreateOutput(ctx, g, f);
  copy(ctx, g, f, length);
  if (f->damaged != 0) kfmuError(ctx, 217, {kfmuU(f->damaged), kfmuS(f->name)});
  if (f->missing != 0) kfmuError(ctx, 216, {kfmuU(f->missing), kfmuS(f->name)});
  if (f->bad != 0) kfmuError(ctx, 215, {kfmuU(f->bad), kfmuS(f->name)});
  kfmuCloseOutput(ctx, f);
  file_lines(ctx, f);
  ctx->extracted = 1;
  for (kfmudsk *d : kfmuEach<kfmudsk>(g->disks)) kfmuCloseDisk(d);
}

}  // namespace

void kfmuExtractFiles(kfmuctx *ctx) {
  for (kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups)) {
    // The scan already counted a group without disks (210): once is enough.
    if (!g->extract || g->ndisks == 0) continue;
    g->bpa = g->ausize / g->blksize;
    g->aubuf = static_cast<u8 *>(kfmuAlloc(ctx, 2ull * g->ausize));
    for (kfmufile *f : kfmuEach<kfmufile>(g->files)) kfmuExtractFile(ctx, g, f);
    kfmuFree(ctx, g->aubuf);
    g->aubuf = nullptr;
  }
}
