// -print: the AUs of every requested block collected during the scan (or from the map of a
// previous dump), and afterwards each block's copies with their locations and contents.
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

namespace {

// Printing has two stages. kfmuMatchPrint is offered AUs one by one and hangs a record on each
// print spec the AU serves, with its location and its index relative to the spec. Afterwards
// kfmuPrintAll goes through the groups, and kfmuPrintSpec picks the records for each requested
// block, reads every copy and prints its location. Contents come from the disks or, in read-back,
// from the image files. Both stages must use the same blocks per AU, g->bpa, or the indexes would
// not meet.
constexpr size_t kHeadingText = 70;  // the longest heading text

void kfmuPrintLine(void *arg, u32, u32, const char *text, const u8 *) {
  kfmuReport(static_cast<kfmuctx *>(arg), "%s", text);
}

void kfmuPrintErr(void *arg, const char *t1, const char *t2, const char *name, u64 number) {
  kfmuReport(static_cast<kfmuctx *>(arg), "%s: %s %s %d\n", t1, t2, name, static_cast<int>(number));
}

// The AUs of a spec relative to its first one: from field 2 for the blocks it counts.
bool in_run(const kfmublk *b, u32 bpa, u64 pos, u32 *rel) {
  // A run starting inside an AU can spill into the next. With f2 10, f3 250, count 10 and 256
  // blocks per AU, 259 / 256 adds 1, so AUs 10 and 11 match with rel 0 and 1.
  const u64 last = b->f2 + (u64(b->f3) + b->count - 1) / bpa;
  if (pos < b->f2 || pos > last) return false;
  *rel = static_cast<u32>(pos - b->f2);
  return true;
}

// Returns nonzero with the block in buf, or 0 when this copy cannot supply it, which the caller
// reports without ending the printout.
int kfmuReadPrintBlock(kfmuctx *ctx, kfmugrp *g, const kfmuaud *copy, u64 b, u8 *buf) {
  const u32 bs = g->blksize;
  const u32 in_au = static_cast<u32>(b % g->bpa);
  if (ctx->readback) {
    // A previous dump may have saved only the first blocks of an AU; a block past them is not in
    // the image.
    if (in_au >= copy->blocks) return 0;
    return kfmuImageRead(ctx, g, copy->seq, copy->offset + u64(in_au) * bs, bs, buf);
  }
  kfmudsk *d = copy->dsk;
  if (d->failed) return 0;
  // Widened before multiplying, as disk offsets pass 32 bits. AU 3 of 1048576 bytes and block 5 of
  // 4096 bytes give 3145728 + 20480 = 3166208.
  return kfmuReadSplit(ctx, d, buf, u64(copy->au) * g->ausize + u64(in_au) * bs, bs);
}

void kfmuPrintSpec(kfmuctx *ctx, kfmugrp *g, kfmublk *spec, u8 *buf) {
  // A legal spec can name more than a heading holds; the closing line keeps the whole text.
  char heading[kHeadingText + 1];
  // The fixed word and its space take 9 characters, and 61 of the spec text fill the heading to
  // its limit of 70.
  snprintf(heading, sizeof heading, "PRINTING %.61s", spec->text);
  kfmuHeading(ctx, "%s", heading);
  const u32 bs = g->blksize, bpa = g->bpa;
  // current holds contents read but not yet printed, and other receives the next copy for
  // comparison; the two swap roles when copies differ.
  u8 *current = buf, *other = buf + bs;
  for (u64 i = 1; i <= spec->count; i++) {
    // Counted from the start of the AU with rel 0. With f3 250 and 256 blocks per AU, the seventh
    // block gives b 256, which is block 0 of the AU with rel 1.
    const u64 b = u64(spec->f3) + i - 1;
    kfmuSubHeading(ctx, "BLOCK %llu OF %u", static_cast<unsigned long long>(i), spec->count);
    bool any = false, held = false;
    for (kfmuaud *copy : kfmuEach<kfmuaud>(spec->found)) {
      if (copy->rel != b / bpa) continue;
      any = true;
      bool ok;
      if (!held) {
        // The first readable copy is held back, so identical copies after it list their locations
        // together above a single printout. Copies A, A, B give two locations, contents A, one
        // location, contents B.
        ok = held = kfmuReadPrintBlock(ctx, g, copy, b, current) != 0;
      } else {
        ok = kfmuReadPrintBlock(ctx, g, copy, b, other) != 0;
        // The held contents belong to the locations already listed, so they must come out before
        // the line of this unreadable copy.
        if (!ok) {
          kfmuPrintBlock(ctx, current, bs);
          held = false;
        } else if (memcmp(current, other, bs) != 0) {
          kfmuPrintBlock(ctx, current, bs);
          u8 *t = current;
          current = other;
          other = t;
        }
      }
      const u32 in_au = static_cast<u32>(b % bpa);
      kfmuReport(ctx,
                 "...........................................................................\n"
                 "disk:%u au:%u block:%u file:%u physical extent:%u block:%llu\n"
                 "hxed read ausz=%u blksz=%u aunum=%u blknum=%u dev='%s'\n",
                 copy->dsk->dsknum, copy->au, in_au, copy->file, copy->ext,
                 static_cast<unsigned long long>(b), g->ausize, bs, copy->au, in_au,
                 copy->dsk->display);
      if (!ok) kfmuReport(ctx, "** DATA FOR THIS BLOCK UNAVAILABLE **\n");
    }
    if (!any)
      kfmuReport(ctx, "** NO DATA FOUND FOR BLOCK %llu **\n", static_cast<unsigned long long>(b));
    // The last group of equal copies has no successor to trigger its printout.
    if (held) kfmuPrintBlock(ctx, current, bs);
  }
  kfmuReport(ctx, "END OF PRINTING FOR %s\n\n", spec->text);
}

}  // namespace

void kfmuMatchPrint(kfmuctx *ctx, kfmugrp *g, kfmudsk *d, u32 au, u32 file, u32 ext, u32 flags,
                    u32 auinext, u32 seq, u32 offset, u32 blocks) {
  const u32 bpa = g->bpa;
  // The block count per AU is a divisor below.
  if (bpa == 0) return;
  const bool valid = flags & DGM_KFDAT1_VALID, indirect = flags & DGM_KFDAT1_INDIRECT;
  for (kfmublk *b : kfmuEach<kfmublk>(g->prints)) {
    bool physical = false;
    u32 rel = 0;
    switch (b->kind) {
      case KFMU_BLK_REPORT:
        // Inside this switch, continue moves on to the next print spec, while break goes on to
        // record the AU.
        if (d->rdn != b->f1) continue;
        physical = true;
        break;
      case KFMU_BLK_DISK:
        if (d->dsknum != b->f1) continue;
        physical = true;
        break;
      case KFMU_BLK_XTNT: {
        // Block n of the extent is block n mod P of its AU n / P: the index is the AU in
        // the extent, for the matcher and the printer alike.
        if (!valid || indirect || file != b->f1 || ext != b->f2) continue;
        // With f3 300, count 100 and 256 blocks per AU, first is 1 and last is 399 / 256 = 1, so
        // only AU 1 of the extent is taken.
        const u64 first = b->f3 / bpa, last = (u64(b->f3) + b->count - 1) / bpa;
        if (auinext < first || auinext > last) continue;
        rel = auinext;
        break;
      }
      case KFMU_BLK_XMAP:
        if (!valid || !indirect || file != b->f1) continue;
        break;
      case KFMU_BLK_VIRT:
        if (!valid || indirect || file != b->f1) continue;
        break;
      default:
        kfmuInternal(ctx, "bad block form", b->text);
    }
    // An extent spec is left out because its f2 is an extent number, so blocks beyond one AU must
    // not be carried into it.
    if (b->kind != KFMU_BLK_XTNT) {
      if (b->f3 >= bpa) {
        // An AU number beyond 32 bits names no AU: the -print value then matches none.
        const u64 first = u64(b->f2) + b->f3 / bpa;
        // The spec itself is normalised, once: f2 4 and f3 600 with 256 blocks per AU become 6 and
        // 88. Later AUs find f3 below bpa, and the printer works from the reduced value.
        b->f2 = first > 0xffffffffull ? 0xffffffffu : static_cast<u32>(first);
        b->f3 %= bpa;
      }
      // Physical specs count AUs on the disk, the others count virtual extents of the file.
      const u64 pos = physical ? au : kfmuMetaExtent(g, ext);
      if (!in_run(b, bpa, pos, &rel)) continue;
    }
    auto *copy = static_cast<kfmuaud *>(kfmuAlloc(ctx, sizeof(kfmuaud)));
    *copy = {{nullptr, nullptr}, d, au, file, ext, auinext, rel, seq, offset, blocks};
    // Appending keeps the order in which AUs were offered, which is also the order the copies are
    // printed in. kfmuTerm frees the records.
    kfmuListAppend(&b->found, &copy->link);
  }
}

void kfmuPrintBlock(kfmuctx *ctx, const u8 *block, u32 size) {
  if (ctx->noprint) return;
  kfmuReport(ctx, "\n");
  if (!ctx->hex) {
    kfbtctx printer;
    kfbtInit(&printer, kfmuPrintLine, kfmuPrintErr, ctx);
    kfbtSetSwap(&printer, ctx->little);
    const u64 described = kfbtTraverseBlock(&printer, size, block);
    kfbtTerm(&printer);
    // Zero means no formatted description was produced, and the block falls through to the
    // hexadecimal lines.
    if (described != 0) return;
  }
  // A 4096-byte block gives 128 lines, the last one labelled 0fe0.
  for (u32 at = 0; at + 32 <= size; at += 32) {
    const u8 *p = block + at;
    kfmuReport(ctx, "%04x: %08x %08x %08x %08x %08x %08x %08x %08x\n", at, dgm_get32(p),
               dgm_get32(p + 4), dgm_get32(p + 8), dgm_get32(p + 12), dgm_get32(p + 16),
               dgm_get32(p + 20), dgm_get32(p + 24), dgm_get32(p + 28));
  }
}

void kfmuPrintAll(kfmuctx *ctx) {
  for (kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups)) {
    // A group without a known AU size or without print specs has nothing to print and is passed
    // over silently.
    if (!g->print || g->ausize == 0 || g->prints.next == &g->prints) continue;
    // Counted as an error, but the remaining groups are still printed.
    if (g->ndisks == 0) {
      kfmuError(ctx, 210, {kfmuS(g->name)});
      continue;
    }
    if (g->blksize == 0) continue;
    g->bpa = g->ausize / g->blksize;
    {
      // Room for two blocks, the pair kfmuPrintSpec compares.
      const kfmuScratch buf(ctx, 2ull * g->blksize);
      for (kfmublk *b : kfmuEach<kfmublk>(g->prints))
        kfmuPrintSpec(ctx, g, b, static_cast<u8 *>(buf.p));
    }
    // Files and disks stay open across all specs of the group and are closed once here. kfmuTerm
    // makes the same calls again, so both closing functions must accept a group already closed.
    if (ctx->readback) {
      kfmuCloseImages(ctx, g);
    } else {
      for (kfmudsk *d : kfmuEach<kfmudsk>(g->disks)) kfmuCloseDisk(d);
    }
  }
}
