// The scan of every selected group: allocation tables (or every AU's first block), the AUs
// dumped into the group's image with their map lines, the extents saved for extraction, and
// the heartbeat check.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kfmu_int.h"

namespace {

// Extent numbers of an external group's metadata files are used as they stand; in other groups
// DGM_META_SLOTS of them share one logical extent.
bool external(const kfmugrp *g) { return g->redund == DGM_GRPTYP_EXTERNAL; }

// Sets the block and allocation-table geometry that both scans divide by, so it runs before any
// disk is read. A known stride is rounded up to whole table blocks: 1000 AUs at 448 entries a
// block need 3.
void kfmuStride(kfmuctx *ctx, kfmugrp *g) {
  g->bpa = g->ausize / g->blksize;
  g->at_entries = kfbtEntries(kfbtKindFmt1(DGM_KFBTYP_ALLOCTBL), g->blksize);
  if (g->stride != 0) {
    g->at_blocks = (g->stride + g->at_entries - 1) / g->at_entries;
    return;
  }
  // With no stride given, the table is taken to fill the AU after its first blocks, but with no
  // more blocks than a free space block has entries.
  u32 room = g->bpa - DGM_AT_FIRST_BLOCK;
  u32 fs = kfbtEntries(kfbtKindFmt1(DGM_KFBTYP_FREESPC), g->blksize);
  g->at_blocks = room < fs ? room : fs;
  if (g->at_blocks == 0) kfmuInternalNum(ctx, "No room for the allocation table", g->ausize);
  g->stride = g->at_blocks * g->at_entries;
  // read_groups expects this exact line, if at all, between the group's heading and its creation
  // time.
  kfmuReport(ctx, "%s\n", KFMU_STRIDE_ASSUMED);
}

kfmufile *kfmuFindFile(kfmugrp *g, u32 number) {
  for (kfmufile *f : kfmuEach<kfmufile>(g->files))
    if (f->number == number) return f;
  return nullptr;
}

// A nonzero auinext must extend the last map entry, whose count holds the AUs after the first. AUs
// 100, 101 and 102 of one extent arrive with auinext 0, 1 and 2 and leave one entry with au 100
// and count 2.
void kfmuSaveXpt(kfmuctx *ctx, kfmufile *f, const kfmuxpt &e, u32 auinext) {
  if (auinext != 0) {
    kfmuxpt *last = f->nmap != 0 ? &f->map[f->nmap - 1] : nullptr;
    // An empty map leaves last null, so the increment below relies on kfmuInternalNum not
    // returning.
    if (last == nullptr || last->ext != e.ext || last->dsk != e.dsk || last->count + 1 != auinext ||
        last->au + auinext != e.au)
      kfmuInternalNum(ctx, "kfmuSaveXpt: not a continuation", e.au);
    last->count++;
    return;
  }
  // Growing moves the array, so a pointer into f->map must not be kept across a call.
  if (f->nmap == f->cap) {
    auto *grown =
        static_cast<kfmuxpt *>(kfmuAlloc(ctx, sizeof(kfmuxpt) * (f->cap + KFMU_XPT_GROW)));
    if (f->nmap != 0) memcpy(grown, f->map, sizeof(kfmuxpt) * f->nmap);
    kfmuFree(ctx, f->map);
    f->map = grown;
    f->cap += KFMU_XPT_GROW;
  }
  f->map[f->nmap++] = e;
}

// Repeats of a disk number add nothing, so that an extent is not saved again from a second disk
// with the same number.
void kfmuSaveExtent(kfmuctx *ctx, kfmugrp *g, kfmudsk *d, u32 au, u32 file, u32 ext, u32 auinext) {
  if (d->repeat != 0) return;
  if (file == DGM_FD_FILE) {
    if (auinext != 0) kfmuInternalNum(ctx, "Multiple AU file directory extent", au);
    // Block n of the file directory describes file n. With 256 blocks per AU, logical extent 1
    // covers files 256 to 511, and each wanted file in that range records this AU as a place of
    // its directory entry.
    u64 first = u64(kfmuMetaExtent(g, ext)) * g->bpa;
    for (kfmufile *f : kfmuEach<kfmufile>(g->files))
      if (f->number >= first && f->number < first + g->bpa)
        kfmuSaveXpt(ctx, f, {KFMU_XPT_DIR, au, d, 0}, 0);
  }
  if (kfmufile *f = kfmuFindFile(g, file)) kfmuSaveXpt(ctx, f, {ext, au, d, 0}, auinext);
}

// The order of the tests matters: an indirect extent depends on -noxmap alone, even for a selected
// file, and -filedump takes a selected file before -novirtual can drop it.
bool kfmuDumpRule(kfmuctx *ctx, kfmugrp *g, u32 file, bool indirect) {
  if (indirect) return !ctx->noxmap;
  if (ctx->filedump && kfmuFindFile(g, file) != nullptr) return true;
  if (ctx->novirtual) return file == 0;
  return file < DGM_META_FILE_LIMIT || (ctx->registry && file < 256);
}

// Tells whether a block at the end of an AU may be left out of the image: an indirect block whose
// first entry is empty, a change directory block under -noacd, or a block with nothing but zeros
// after its header. The header itself may be filled in.
bool trimmable(kfmuctx *ctx, const u8 *b, u32 bs, bool indirect) {
  if (indirect && b[DGM_KFBH_TYPE] == DGM_KFBTYP_INDIRECT && dgm_get16(b + DGM_KFFIXB_XTNTBLK) == 0 &&
      dgm_get32(b + DGM_KFFIXE_AU) == 0xFFFFFFFFu && dgm_get16(b + DGM_KFFIXE_DISK) == 0xFFFF)
    return true;
  if (ctx->noacd && b[DGM_KFBH_TYPE] == DGM_KFBTYP_CHNGDIR) return true;
  for (u32 off = DGM_KFBH_SIZE; off + 8 <= bs; off += 8)
    if (dgm_get32(b + off) != 0 || dgm_get32(b + off + 4) != 0) return false;
  return true;
}

// Reads, checks, trims and saves one AU, then writes its map line. Only a failed read returns 0,
// which ends the scan of the disk; corrupt blocks are counted and the AU is still saved.
int kfmuDumpAU(kfmuctx *ctx, kfmugrp *g, kfmudsk *d, u32 au, u32 file, u32 ext, bool indirect,
               u32 auinext) {
  // The second half of the buffer is used because kfmuScanAT is still walking the allocation table
  // in the first half.
  u8 *buf = g->aubuf + g->ausize;
  const u32 bs = g->blksize;
  if (!kfmuReadSplit(ctx, d, buf, u64(au) * g->ausize, g->ausize)) return 0;
  d->dump_aus++;
  g->dump_aus++;
  bool good = true;
  bool checked = file == 0 || file < DGM_META_FILE_LIMIT || indirect;
  u32 first = 0, obj = file;
  // Rebuilds the address that each block header should carry. A physical AU with extent 2 and 256
  // blocks per AU starts at block 512 of its disk; a file's blocks count from its logical extent,
  // with DGM_KFBLK_TYPE set for indirect ones.
  if (file == 0) {
    first = ext * g->bpa;
    obj = DGM_KFOBJ_PHYS | d->dsknum;
  } else {
    first = kfmuMetaExtent(g, ext) * g->bpa;
    if (indirect) first |= DGM_KFBLK_TYPE;
  }
  for (u32 i = 0; checked && i < g->bpa; i++) {
    kfbtaddr addr{first + i, obj};
    // Blocks of AU 1 are checked without an expected address.
    if (!kfmuCheckBlock(ctx, d, buf + u64(i) * bs, au, i, 0, au == 1 ? nullptr : &addr)) {
      d->bad_meta++;
      g->bad_meta++;
      good = false;
    }
  }
  // An AU with a corrupt block is kept whole. Otherwise blocks are dropped from the end only, so
  // the kept ones stay at their index; keep can reach 0, and the map line is written even then.
  u32 keep = g->bpa;
  if (good)
    while (keep > 0 && trimmable(ctx, buf + u64(keep - 1) * bs, bs, indirect)) keep--;
  u32 len = keep * bs;
  // The image is written first because the map line records the offset this returns.
  u32 offset = kfmuImageWrite(ctx, g, len);
  d->saved += len;
  g->saved += len;
  kfmuMapLine(ctx, g, d, au, file, indirect ? 1 : 0, ext, auinext, keep, offset, good);
  d->map_lines++;
  g->map_lines++;
  return 1;
}

// Every AU the scan meets, allocated or not, may hold a block to print.
void offer(kfmuctx *ctx, kfmugrp *g, kfmudsk *d, u32 au, u32 file, u32 ext, u32 flags,
           u32 auinext) {
  // The last three arguments are the image sequence, block and count that read_map takes from a
  // map line; an AU found by the scan has none.
  if (g->print) kfmuMatchPrint(ctx, g, d, au, file, ext, flags, auinext, 0, 0, 0);
}

// What one allocated AU means for the group: an extent to save, an AU to dump.
int kfmuTakeAU(kfmuctx *ctx, kfmugrp *g, kfmudsk *d, u32 au, u32 file, u32 ext, bool indirect,
               u32 auinext) {
  offer(ctx, g, d, au, file, ext, DGM_KFDAT1_VALID | (indirect ? DGM_KFDAT1_INDIRECT : 0),
        auinext);
  // Saved before the dump, so a failed dump read does not lose the extent.
  if (!indirect && file != 0 && g->extract) kfmuSaveExtent(ctx, g, d, au, file, ext, auinext);
  if (g->dump && kfmuDumpRule(ctx, g, file, indirect))
    return kfmuDumpAU(ctx, g, d, au, file, ext, indirect, auinext);
  return 1;
}

// Reads one AU per stride and walks its table blocks. The count in seen covers every entry passed,
// readable or not, and ends the scan at the disk size from the header.
int kfmuScanAT(kfmuctx *ctx, kfmugrp *g, kfmudsk *d) {
  const u32 aus = kfmuHdr32(d->hdr, DGM_HDR_DSKSIZE);
  const u32 bs = g->blksize;
  u8 *buf = g->aubuf;
  u32 seen = 0;
  // The AU-in-extent run of the previous allocated entry.
  bool run = false;
  u32 run_file = 0, run_ext = 0, run_au = 0;
  bool run_ind = false;
  for (u64 k = 0; seen < aus; k++) {
    if (!kfmuReadSplit(ctx, d, buf, k * g->stride * u64(g->ausize), g->ausize)) {
      kfmuReport(ctx, "** UNABLE TO SCAN AU %u THROUGH %u **\n", seen, seen + g->stride - 1);
      return 0;
    }
    for (u32 j = 0; j < g->at_blocks && seen < aus; j++) {
      const u8 *blk = buf + u64(DGM_AT_FIRST_BLOCK + j) * bs;
      kfbtaddr addr{static_cast<u32>(g->bpa * k) + DGM_AT_FIRST_BLOCK + j,
                    DGM_KFOBJ_PHYS | d->dsknum};
      if (!kfmuCheckBlock(ctx, d, blk, static_cast<u32>(k * g->stride), DGM_AT_FIRST_BLOCK + j,
                          DGM_KFBTYP_ALLOCTBL, &addr)) {
        kfmuReport(ctx, "** UNABLE TO SCAN AU %u THROUGH %u **\n", seen, seen + g->at_entries - 1);
        d->bad_at++;
        g->bad_at++;
        // The entries of a corrupt block are skipped as a whole to keep seen in step with the next
        // block. The run is dropped too, since the entry before the next one is unknown.
        seen += g->at_entries;
        run = false;
        continue;
      }
      const u32 base = dgm_get32(blk + DGM_AT_AUNUM);
      for (u32 e = 0; e < g->at_entries && seen < aus; e++, seen++) {
        const u8 *ent = blk + DGM_AT_ENTRIES + e * DGM_AT_ENTRY_SIZE;
        u32 ext = dgm_get32(ent) & DGM_KFDAT0_XNUMMSK;
        const u32 word = dgm_get32(ent + 4);
        const u32 file = word & DGM_KFDAT1_FNUMMSK;
        const bool indirect = word & DGM_KFDAT1_INDIRECT;
        const u32 au = base + e;
        // A physical AU at the start of a later stride may have extent 0 in its entry. It gets the
        // stride's number, so with a stride of 1000 entry 2000 becomes extent 2 and kfmuDumpAU
        // expects the same block numbers as the check above.
        if (file == 0 && ext == 0 && seen != 0 && seen % g->stride == 0) ext = seen / g->stride;
        if (!(word & DGM_KFDAT1_VALID)) {
          d->free_aus++;
          g->free_aus++;
          run = false;
          offer(ctx, g, d, au, file, ext, word & DGM_KFDAT1_INDIRECT, 0);
          continue;
        }
        d->alloc_aus++;
        g->alloc_aus++;
        u32 auinext = 0;
        if (file == 0) {
          run = false;
        } else {
          // Neighbouring entries of the same file, extent and kind are one extent of several AUs:
          // three in a row get auinext 0, 1 and 2. A free AU or one of file 0 ends the run, but a
          // new table block does not.
          if (run && run_file == file && run_ext == ext && run_ind == indirect) auinext = run_au + 1;
          run = true;
          run_file = file;
          run_ext = ext;
          run_ind = indirect;
          run_au = auinext;
        }
        if (!kfmuTakeAU(ctx, g, d, au, file, ext, indirect, auinext)) return 0;
      }
    }
  }
  return 1;
}

// Finds metadata without the allocation tables, from the first block header of each AU. Rejected
// AUs are offered for printing but raise no counter.
int kfmuFullScan(kfmuctx *ctx, kfmugrp *g, kfmudsk *d) {
  const u32 aus = kfmuHdr32(d->hdr, DGM_HDR_DSKSIZE);
  u8 *buf = g->aubuf;
  for (u32 au = 0; au < aus; au++) {
    if (!kfmuRead(ctx, d, buf, u64(au) * g->ausize, g->blksize)) return 0;
    const u32 blk = dgm_get32(buf + DGM_KFBH_BLK), obj = dgm_get32(buf + DGM_KFBH_OBJ);
    const bool indirect = blk & DGM_KFBLK_TYPE;
    const u32 number = blk & ~DGM_KFBLK_TYPE;
    // The first two AUs of each stride are taken without a header check; with a stride of 1000
    // these are 0, 1, 1000, 1001 and so on.
    const bool head = au < 2 || au % g->stride < 2;
    if (!head) {
      const bool phys = obj & DGM_KFOBJ_PHYS;
      // Called directly instead of through kfmuCheckBlock, because a mismatch here is expected and
      // must not be reported as corruption. A block number that is not a multiple of the AU's
      // block count cannot start an AU.
      const bool ok = kfbtCheckHeader(nullptr, buf, g->blksize, 0, nullptr) &&
                      (phys ? blk % g->bpa == 0
                            : ((obj & DGM_KFDAT1_FNUMMSK) < DGM_META_FILE_LIMIT || indirect) &&
                                  number % g->bpa == 0);
      if (!ok) {
        offer(ctx, g, d, au, 0, 0, 0, 0);  // as unallocated
        continue;
      }
    }
    d->alloc_aus++;
    g->alloc_aus++;
    u32 file = 0, ext = number / g->bpa;
    if (!(obj & DGM_KFOBJ_PHYS)) {
      file = obj & DGM_KFDAT1_FNUMMSK;
      // The header does not tell which copy this is, so the first slot's number is used;
      // kfmuMetaExtent divides it back to the same logical extent.
      if (!external(g)) ext *= DGM_META_SLOTS;
    }
    if (!kfmuTakeAU(ctx, g, d, au, file, ext, file != 0 && indirect, 0)) return 0;
  }
  return 1;
}

// Compares the last block of AU 1 with the copy in d->heartbeat; any changed byte counts as a
// beat. For 1 MB AUs and 4096-byte blocks it lies at offset 2093056. The read overwrites g->aubuf,
// so it must follow the disk's scan.
void kfmuCheckHeartbeat(kfmuctx *ctx, kfmugrp *g, kfmudsk *d) {
  u8 *buf = g->aubuf;
  if (!kfmuRead(ctx, d, buf, 2ull * g->ausize - g->blksize, g->blksize)) {
    kfmuReport(ctx, "** UNABLE TO CHECK HEARTBEAT **\n");
    return;
  }
  if (memcmp(buf, d->heartbeat, g->blksize) != 0) {
    kfmuDiskMsg(ctx, d);
    kfmuError(ctx, 204, {kfmuU(d->rdn), kfmuS(g->name)});
    kfmuReport(ctx, "** HEARTBEAT DETECTED **\n");
    d->beats++;
    g->beats++;
  }
}

void counters(kfmuctx *ctx, u64 alloc, u64 free_aus, u32 dumped, u64 saved, u32 bs, u32 lines,
              u32 beats, u32 bad_meta, u32 bad_at) {
  kfmuReport(ctx,
             "%25s: %llu\n%25s: %llu\n%25s: %u\n%25s: %llu\n%25s: %u\n%25s: %u\n%25s: %u\n"
             "%25s: %u\n\n",
             "Allocated AU's", static_cast<unsigned long long>(alloc), "Free AU's",
             static_cast<unsigned long long>(free_aus), "AU's read for dump", dumped,
             "Block images saved", static_cast<unsigned long long>(saved / bs), "Map lines written",
             lines, "Heartbeats seen", beats, "Corrupt metadata blocks", bad_meta,
             "Corrupt AT blocks", bad_at);
}

void kfmuScanGroup(kfmuctx *ctx, kfmugrp *g) {
  kfmuHeading(ctx, "SCANNING DISKGROUP %s", g->name);
  if (g->ndisks == 0 || g->mismatch != 0) {
    if (g->ndisks == 0) {
      kfmuError(ctx, 210, {kfmuS(g->name)});
    } else {
      kfmuError(ctx, 211, {kfmuS(g->name)});
      // Clearing the three flags drops a mismatched group from later steps that test them.
      g->dump = g->extract = g->print = 0;
    }
    kfmuReport(ctx, "** DISKGROUP IGNORED **\n");
    return;
  }
  kfmuStride(ctx, g);
  g->aubuf = static_cast<u8 *>(kfmuAlloc(ctx, 2ull * g->ausize));
  if (g->dump) {
    kfmuOpenImage(ctx, g);
    kfmuOpenMap(ctx, g);
  }
  u8 stamp[8];
  dgm_put32(stamp, g->crets[0]);
  dgm_put32(stamp + 4, g->crets[1]);
  char created[40];
  kfmuTimeText(stamp, created, sizeof created);
  // read_groups reads these lines back by label and in this order, and needs the creation time to
  // begin with a number. A change here must be made there too.
  kfmuReport(ctx,
             "%25s: %s\n%25s: %u\n%25s: %u\n%25s: %u bytes\n"
             "%25s: %u bytes\n%25s: %u bytes\n%25s: %u AU\n%25s: %u\n\n",
             "Creation Time", created,
             "Disks Discovered", g->ndisks, "Redundancy", g->redund, "AU Size", g->ausize,
             "Metadata Block Size", g->blksize, "Physical Sector Size", g->secsize,
             "Metadata Stride", g->stride, "Duplicate Disk Numbers", g->dups);
  for (kfmudsk *d : kfmuEach<kfmudsk>(g->disks)) {
    kfmuSubHeading(ctx, "SCANNING DISK N%04u", d->rdn);
    kfmuReport(ctx, "Disk N%04u: '%s'\n", d->rdn, d->display);
    if (d->repeat != 0) {
      kfmuReport(ctx, "** REPEAT %u OF DGM DISK %u **\n", d->repeat, d->dsknum);
      if (g->extract) kfmuReport(ctx, "** DISK N%04u IGNORED FOR FILE EXTRACT **\n", d->rdn);
    }
    if (!kfmuOpenDisk(ctx, d, g->ausize)) {
      kfmuReport(ctx, "** DISK NOT SCANNED **\n");
      continue;
    }
    // The result is not used: a scan that stopped early still gets its heartbeat check and
    // counters.
    if (ctx->fullscan)
      kfmuFullScan(ctx, g, d);
    else
      kfmuScanAT(ctx, g, d);
    if (!ctx->noheart) kfmuCheckHeartbeat(ctx, g, d);
    kfmuCloseDisk(d);
    counters(ctx, d->alloc_aus, d->free_aus, d->dump_aus, d->saved, g->blksize, d->map_lines,
             d->beats, d->bad_meta, d->bad_at);
  }
  if (g->dump) {
    kfmuCloseImage(ctx, g);
    kfmuCloseMap(ctx, g);
  }
  kfmuSubHeading(ctx, "SUMMARY FOR DISKGROUP %s", g->name);
  counters(ctx, g->alloc_aus, g->free_aus, g->dump_aus, g->saved, g->blksize, g->map_lines,
           g->beats, g->bad_meta, g->bad_at);
  kfmuFree(ctx, g->aubuf);
  g->aubuf = nullptr;
}

// The one wait of a run, for the selected groups' disks.
void kfmuTraceWait(kfmuctx *ctx) {
  if (!ctx->inproc) return;
  u32 disks = 0;
  char names[256] = "";
  size_t used = 0;
  for (const kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups)) {
    if (!g->dump && !g->extract && !g->print) continue;
    disks += g->ndisks;
    const int n = snprintf(names + used, sizeof names - used, "%s%s", used != 0 ? ", " : "", g->name);
    // snprintf returns the length it wanted, not what it wrote. The cap keeps used at 255 or less,
    // so a long list is cut and the remaining size never falls below 1.
    if (n > 0) used = std::min(used + size_t(n), sizeof names - 1);
  }
  clsdprft(clsdgetcompid(KFMU_TRACE_COMP), 1,
           "waiting %u s for the instance's heartbeat on %u disk%s of group %s",
           KFMU_HEARTBEAT_MS / 1000, disks, disks == 1 ? "" : "s", names);
}

}  // namespace

// Maps the extent number of any copy to its logical extent; with three slots, extents 3, 4 and 5
// all give 1.
u32 kfmuMetaExtent(const kfmugrp *g, u32 ext) {
  return external(g) ? ext : ext / DGM_META_SLOTS;
}

// Reports a bad block but counts nothing; the callers do that. The block size comes from the
// disk's own header, and a null addr means that no address is expected.
int kfmuCheckBlock(kfmuctx *ctx, kfmudsk *dsk, const u8 *block, u32 au, u32 blk_in_au, u8 type,
                   const kfbtaddr *addr) {
  if (kfbtCheckHeader(nullptr, block, kfmuHdr16(dsk->hdr, DGM_HDR_BLKSIZE), type, addr)) return 1;
  kfmuDiskMsg(ctx, dsk);
  kfmuError(ctx, 209, {kfmuU(dsk->rdn), kfmuU(au), kfmuU(blk_in_au), kfmuU(type)});
  return 0;
}

// All groups share one wait, made before the first selected group and left out under -noheart or
// when no group is selected.
void kfmuScanGroups(kfmuctx *ctx) {
  bool first = true;
  for (kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups)) {
    if (!g->dump && !g->extract && !g->print) continue;
    if (first && !ctx->noheart) {
      kfmuTraceWait(ctx);
      // Under its own fault name, so that a test can skip the wait alone.
      if (sltrusleepon(KFMU_HEARTBEAT_MS * 1000u, "heartbeat") != 0)
        kfmuHeading(ctx, "Slept for %u seconds waiting for heartbeats", KFMU_HEARTBEAT_MS / 1000);
    }
    first = false;
    kfmuScanGroup(ctx, g);
  }
}
