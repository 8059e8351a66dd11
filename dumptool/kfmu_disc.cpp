// Discovery: every library's disks for every discovery string, exclusions, header checks and
// the filing of kept disks under their groups; and the disk I/O of the later phases.
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

namespace {

// Finds the disks the run will work on and reads them. kfmuDiscover sets up a context for each I/O
// library, gathers its excluded disks, then scans each discovery string; kfmuReadHeader decides
// whether a disk is kept and kfmuAddDisk files it under its group. The two share one buffer, with
// the header in its first KFMU_HDR_READ bytes and the end of the second AU in the next, so a disk
// must be filed before the next is read. Later reads go through kfmuRead, which opens a disk on
// first use.
constexpr const char *kZqv = "ZQV";

u32 rec32(const u8 *rec, u32 off) { return dgm_get32(rec + off); }
void set_rec32(u8 *rec, u32 off, u32 v) { dgm_put32(rec + off, v); }

// A text field of a record or header, read within its width.
void field_text(const u8 *p, size_t width, char *out) {
  // A name that fills its field has no terminator, so the length is bounded by the width; out
  // needs width + 1 bytes.
  size_t n = strnlen(reinterpret_cast<const char *>(p), width);
  memcpy(out, p, n);
  out[n] = '\0';
}

// The three texts of a discovery record, each with room for the terminator the record may lack.
struct DiscText {
  char label[33], uid[KFKL_REC_UID_LEN + 1], path[KFKL_REC_PATH_LEN + 1];
};

DiscText disc_text(const u8 *rec) {
  DiscText t;
  field_text(rec + KFKL_REC_LABEL, 32, t.label);
  field_text(rec + KFKL_REC_UID, KFKL_REC_UID_LEN, t.uid);
  field_text(rec + KFKL_REC_PATH, KFKL_REC_PATH_LEN, t.path);
  return t;
}

// The I/O unit of the record is what kfklOpen uses; it is set for the one call.
kfklhdl *open_with_unit(kfklctx *lib, u8 *rec, u32 unit) {
  u32 keep = rec32(rec, KFKL_REC_SECTOR);
  set_rec32(rec, KFKL_REC_SECTOR, unit);
  kfklhdl *h = kfklOpen(lib, rec);
  // Restored even when the open fails, because the real sector size is still needed for
  // kfmuReadSplit's transfer limit and for a faked header.
  set_rec32(rec, KFKL_REC_SECTOR, keep);
  return h;
}

// Packs the version's bit fields into decimal digits for the report: 0x0B200400 gives 11, 2, 0 and
// 4, hence 11020004. The lowest eight bits are not shown.
u32 compat_decimal(u32 c) {
  return (c >> 24) * 1000000 + ((c >> 20) & 0xf) * 10000 + ((c >> 12) & 0xff) * 100 +
         ((c >> 8) & 0xf);
}

// The field a disk header fails on, or NULL for a valid one.  block holds the whole header.
const char *validate(const u8 *block, char *failed, size_t cap) {
  const u8 *body = block + DGM_KFBH_SIZE;
  u32 bs = kfmuHdr16(body, DGM_HDR_BLKSIZE);
  // Checked first, since the block check below depends on this size.
  if (!kfmuPowerOfTwoIn(bs, 4096, 32768)) return "blksize_kfdhdb";
  // The expected address is block 0 of the disk number the header itself carries, so the block's
  // own address and that number have to agree.
  kfbtaddr addr{0, DGM_KFOBJ_PHYS | kfmuHdr16(body, DGM_HDR_DSKNUM)};
  kfbtfail f;
  if (!kfbtCheckHeader(&f, block, bs, DGM_KFBTYP_DISKHEAD, &addr)) {
    // f ends with this call, so the field name is copied to the caller's buffer; the other results
    // are string constants.
    snprintf(failed, cap, "%s", f.field);
    return failed;
  }
  u32 au = kfmuHdr32(body, DGM_HDR_AUSIZE);
  if (!kfmuPowerOfTwoIn(au, 65536, 67108864)) return "ausize_kfdhdb";
  u8 sts = kfmuHdr8(body, DGM_HDR_HDRSTS);
  // Refusing other values leaves status 0 free as the mark of a faked header.
  if (sts != DGM_HDRSTS_MEMBER && sts != DGM_HDRSTS_FORMER) return "hdrsts_kfdhdb";
  char name[DGM_HDR_NAME_LEN + 1];
  field_text(block + DGM_HDR_GRPNAME, DGM_HDR_NAME_LEN, name);
  if (name[0] == '\0') return "grpname_kfdhdb";
  // The scan divides by the stride and reads a stride's allocation table from the stride's
  // first AU: a stride of 0, or a table that does not fit that AU after the header and
  // free-space blocks, makes the header unusable.
  u32 stride = kfmuHdr32(body, DGM_HDR_MFACT);
  // The stride's table size is rounded up to whole blocks: with 100 entries a block, a stride of
  // 250 needs 3. The sum is done in 64 bits so that a huge stride cannot wrap to a small one.
  u32 entries = kfbtEntries(kfbtKindFmt1(DGM_KFBTYP_ALLOCTBL), bs);
  if (stride == 0 || (stride + u64(entries) - 1) / entries > au / bs - DGM_AT_FIRST_BLOCK)
    return "mfact_kfdhdb";
  return nullptr;
}

void header_lines(kfmuctx *ctx, const u8 *body, bool registry) {
  char grp[33], dsk[33], fg[33], cre[40], mnt[40], gts[40];
  // The header offsets count from the start of the block. The field_text and time calls need that
  // start, while the kfmuHdr functions take body and subtract the difference themselves.
  const u8 *block = body - DGM_KFBH_SIZE;
  field_text(block + DGM_HDR_GRPNAME, DGM_HDR_NAME_LEN, grp);
  field_text(block + DGM_HDR_DSKNAME, DGM_HDR_NAME_LEN, dsk);
  field_text(block + DGM_HDR_FGNAME, DGM_HDR_NAME_LEN, fg);
  kfmuTimeText(block + DGM_HDR_CRESTMP, cre, sizeof cre);
  kfmuTimeText(block + DGM_HDR_MNTSTMP, mnt, sizeof mnt);
  kfmuTimeText(block + DGM_HDR_GRPSTMP, gts, sizeof gts);
  u32 compat = kfmuHdr32(body, DGM_HDR_COMPAT);
  kfmuReport(ctx,
             "%25s: %s\n%25s: %s\n%25s: %s\n%25s: %u\n%25s: %u\n%25s: %s\n%25s: %s\n"
             "%25s: 0x%08x(%u)\n%25s: %u bytes\n%25s: %u AUs\n%25s: %u\n%25s: %u bytes\n"
             "%25s: %u bytes\n%25s: %u AUs\n%25s: %s\n%25s: AU %u\n%25s: %s\n",
             "Group Name", grp, "Disk Name", dsk, "Failure Group Name", fg, "Disk Number",
             kfmuHdr16(body, DGM_HDR_DSKNUM), "Header Status", kfmuHdr8(body, DGM_HDR_HDRSTS),
             "Disk Creation Time", cre, "Last Mount Time", mnt, "Compatibility Version", compat,
             compat_decimal(compat), "Disk Sector Size", kfmuHdr16(body, DGM_HDR_SECSIZE),
             "Disk size in AUs", kfmuHdr32(body, DGM_HDR_DSKSIZE), "Group Redundancy",
             kfmuHdr8(body, DGM_HDR_GRPTYP), "Metadata Block Size", kfmuHdr16(body, DGM_HDR_BLKSIZE),
             "AU Size", kfmuHdr32(body, DGM_HDR_AUSIZE), "Stride", kfmuHdr32(body, DGM_HDR_MFACT),
             "Group Creation Time", gts, "File 1 Block 1 location",
             kfmuHdr32(body, DGM_HDR_F1B1LOCN), "KRG Present", registry ? "YES" : "NO");
}

// A disk record of the disk being discovered.
kfmudsk *new_disk(kfmuctx *ctx, const u8 *rec, const u8 *body, kfmulib *lib) {
  // Copies the record and header, because the caller's buffers are reused for the next disk. The
  // disk is not put in any list here; that, or freeing it, is up to the caller.
  auto *d = static_cast<kfmudsk *>(kfmuAlloc(ctx, sizeof(kfmudsk)));
  memcpy(d->rec, rec, KFMU_DISC);
  memcpy(d->hdr, body, DGM_KFDHDB_SIZE);
  d->lib = lib;
  d->rdn = ctx->next_rdn;
  d->dsknum = kfmuHdr16(body, DGM_HDR_DSKNUM);
  kfmuSetDisplay(d);
  return d;
}

// Reads file 255's directory block and returns bit 0 of its first body word; a failed read or
// check gives 0. The header must have passed validate, as its sizes are divided here. The disk
// record is a temporary one, needed to go through kfmuReadSplit.
int kfmuRegistryPresent(kfmuctx *ctx, const u8 *body, const u8 *rec, kfmulib *lib) {
  kfmudsk *d = new_disk(ctx, rec, body, lib);
  u32 bs = kfmuHdr16(body, DGM_HDR_BLKSIZE), au = kfmuHdr32(body, DGM_HDR_AUSIZE);
  u8 *block = static_cast<u8 *>(kfmuAlloc(ctx, bs));
  // Block 255's place within the AU that holds block 1: with 1M AUs and 4K blocks there are 256
  // blocks, so it starts 255 * 4096 = 1044480 bytes in.
  u64 at = u64(au) * kfmuHdr32(body, DGM_HDR_F1B1LOCN) + u64(255 % (au / bs)) * bs;
  kfbtaddr addr{255, DGM_FD_FILE};
  int present = 0;
  if (kfmuReadSplit(ctx, d, block, at, bs) &&
      kfbtCheckHeader(nullptr, block, bs, DGM_KFBTYP_FILEDIR, &addr))
    present = dgm_get32(block + DGM_KFBH_SIZE) & 1;
  kfmuCloseDisk(d);
  kfmuFree(ctx, block);
  kfmuFree(ctx, d);
  return present;
}

// A header for a disk whose own is not valid (-baddisks); the disk number comes from the
// first valid block of its first two AUs.
void kfmuFakeHeader(kfmuctx *ctx, kfklhdl *h, const u8 *rec, u8 *buf) {
  // Both sizes are nonzero and in range, since kfmuCheckRules demands them with -baddisks.
  const u32 bs = ctx->blksize, au = ctx->ausize;
  memset(buf, 0, bs);
  dgm_put16(buf + DGM_HDR_BLKSIZE, static_cast<u16>(bs));
  dgm_put32(buf + DGM_HDR_AUSIZE, au);
  buf[DGM_HDR_GRPTYP] = ctx->external ? DGM_GRPTYP_EXTERNAL : DGM_GRPTYP_NORMAL;
  memcpy(buf + DGM_HDR_GRPNAME, ctx->baddisks, strnlen(ctx->baddisks, DGM_HDR_NAME_LEN));
  // Status 0 is how kfmuAddDisk recognises a faked header.
  buf[DGM_HDR_HDRSTS] = 0;
  dgm_put16(buf + DGM_HDR_SECSIZE, static_cast<u16>(rec32(rec, KFKL_REC_SECTOR)));
  // 64 bits are needed: 4096 megabytes are already 2^32 bytes. With 1M AUs that disk has 4096 AUs.
  dgm_put32(buf + DGM_HDR_DSKSIZE, static_cast<u32>(u64(rec32(rec, KFKL_REC_MB)) * 1048576 / au));
  // Reads go to the second part of the buffer so as not to overwrite the header being built in the
  // first.
  u8 *piece = buf + KFMU_HDR_READ;
  for (u32 i = 0; i < au / 16384; i++) {
    // An unreadable piece is passed over, since a later one may still hold a valid block.
    if (kfklRead(h, piece, u64(i) * KFMU_HDR_READ, KFMU_HDR_READ) != 0) continue;
    for (u32 b = 0; b + bs <= KFMU_HDR_READ; b += bs)
      if (kfbtCheckHeader(nullptr, piece + b, bs, 0, nullptr)) {
        // The low 16 bits of the block's object number are the disk number, as in the address
        // validate builds. If no valid block is found, the number stays 0 from the memset.
        dgm_put16(buf + DGM_HDR_DSKNUM, static_cast<u16>(dgm_get32(piece + b + DGM_KFBH_OBJ)));
        return;
      }
  }
}

// Returns 1 if the disk is to be filed, with its header, real or faked, in buf and, unless noheart
// is set, the heartbeat area behind it. Problems with a disk are reported and lead to 0; they do
// not end the run.
int kfmuReadHeader(kfmuctx *ctx, kfmulib *lib, u8 *rec, u8 *buf) {
  DiscText t = disc_text(rec);
  const char *name = t.uid[0] != '\0' ? t.uid : t.path;
  kfklhdl *h = open_with_unit(lib->ctx, rec, KFMU_HDR_READ);
  if (h == nullptr) {
    kfmuRecord(ctx, 201, {kfmuU(ctx->next_rdn), kfmuS(name)});
    kfmuError(ctx, 205, {kfmuU(ctx->next_rdn)});
    kfmuReport(ctx, "** UNABLE TO OPEN DISK **\n");
    return 0;
  }
  int keep = 0;
  char failed[16];
  const u8 *body = buf + DGM_KFBH_SIZE;
  if (kfklRead(h, buf, 0, KFMU_HDR_READ) != 0) {
    kfmuRecord(ctx, 201, {kfmuU(ctx->next_rdn), kfmuS(name)});
    kfmuError(ctx, 200, {kfmuU(KFMU_HDR_READ), kfmuU(ctx->next_rdn), kfmuU(0)});
    kfmuReport(ctx, "** UNABLE TO READ DISK HEADER **\n");
  } else if (const char *bad = validate(buf, failed, sizeof failed)) {
    // With -baddisks a disk that fails validation is kept under the named group; the line about
    // the bad field is still written.
    if (ctx->baddisks_given) {
      kfmuFakeHeader(ctx, h, rec, buf);
      header_lines(ctx, body, false);
      keep = 1;
    }
    kfmuReport(ctx, "** NOT A VALID DGM DISK HEADER. BAD VALUE IN FIELD %s **\n", bad);
  } else {
    header_lines(ctx, body, kfmuRegistryPresent(ctx, body, rec, lib) != 0);
    char gname[DGM_HDR_NAME_LEN + 1];
    field_text(buf + DGM_HDR_GRPNAME, DGM_HDR_NAME_LEN, gname);
    kfmugrp *grp = nullptr;
    // With -dump ALL a new group is created for the disk; otherwise just disks of groups already
    // named by an option are kept.
    if (ctx->dumpall) {
      grp = kfmuGetGroup(ctx, gname);
      grp->dump = 1;
    } else {
      grp = kfmuFindGroup(ctx, gname);
    }
    keep = grp != nullptr;
    if (keep && kfmuHdr8(body, DGM_HDR_HDRSTS) == DGM_HDRSTS_FORMER && !ctx->former) {
      kfmuReport(ctx, "** IGNORING FORMER DISK **\n");
      keep = 0;
    }
    if (keep)
      for (kfmudsk *d : kfmuEach<kfmudsk>(grp->disks))
        if (memcmp(d->hdr, body, DGM_KFDHDB_SIZE) == 0) {
          kfmuReport(ctx, "** DUPLICATE DISCOVERY: IGNORING THIS COPY OF THE DISK **\n");
          keep = 0;
          break;
        }
  }
  if (keep && !ctx->noheart) {
    u32 au = kfmuHdr32(body, DGM_HDR_AUSIZE);
    // Reads the last KFMU_HDR_READ bytes of the second AU, whose final block is the heartbeat
    // block. Without it the disk is dropped, even if its header was good.
    if (kfklRead(h, buf + KFMU_HDR_READ, 2ull * au - KFMU_HDR_READ, KFMU_HDR_READ) != 0) {
      kfmuRecord(ctx, 201, {kfmuU(ctx->next_rdn), kfmuS(name)});
      kfmuError(ctx, 200,
                {kfmuU(KFMU_HDR_READ), kfmuU(ctx->next_rdn), kfmuU(2ull * au - KFMU_HDR_READ)});
      kfmuReport(ctx, "** UNABLE TO READ HEARTBEAT BLOCK **\n");
      keep = 0;
    }
  }
  kfklClose(h);
  return keep;
}

// Compares creation times, high word first. Equal times count as newer, which puts a later find
// before the one already filed.
bool newer(const kfmudsk *a, const kfmudsk *b) {
  u32 a0 = kfmuHdr32(a->hdr, DGM_HDR_CRESTMP), b0 = kfmuHdr32(b->hdr, DGM_HDR_CRESTMP);
  if (a0 != b0) return a0 > b0;
  return kfmuHdr32(a->hdr, DGM_HDR_CRESTMP + 4) >= kfmuHdr32(b->hdr, DGM_HDR_CRESTMP + 4);
}

void kfmuAddDisk(kfmuctx *ctx, kfmulib *lib, const u8 *rec, const u8 *buf) {
  const u8 *body = buf + DGM_KFBH_SIZE;
  char gname[DGM_HDR_NAME_LEN + 1];
  field_text(buf + DGM_HDR_GRPNAME, DGM_HDR_NAME_LEN, gname);
  kfmugrp *g = kfmuFindGroup(ctx, gname);
  // kfmuReadHeader keeps a disk only when its group exists, or was created by -baddisks, so a
  // missing group is an internal error.
  if (g == nullptr) kfmuInternal(ctx, "diskgroup not found", gname);
  kfmudsk *d = new_disk(ctx, rec, body, lib);
  const u32 bs = kfmuHdr16(body, DGM_HDR_BLKSIZE);
  if (!ctx->noheart) {
    d->heartbeat = static_cast<u8 *>(kfmuAlloc(ctx, bs));
    // The heartbeat block is the last block of the two reads in the buffer. It is copied because
    // the buffer is reused for the next disk.
    memcpy(d->heartbeat, buf + 2 * KFMU_HDR_READ - bs, bs);
  }
  const u32 crets[2] = {kfmuHdr32(body, DGM_HDR_GRPSTMP), kfmuHdr32(body, DGM_HDR_GRPSTMP + 4)};
  const u32 au = kfmuHdr32(body, DGM_HDR_AUSIZE), stride = kfmuHdr32(body, DGM_HDR_MFACT);
  const u8 red = kfmuHdr8(body, DGM_HDR_GRPTYP);
  bool differs = au != g->ausize || bs != g->blksize || red != g->redund;
  if (kfmuHdr8(body, DGM_HDR_HDRSTS) != 0) {
    // The group's first disk sets its sizes and redundancy, so it cannot differ from them.
    if (g->ndisks == 0) {
      g->ausize = au;
      g->blksize = static_cast<u16>(bs);
      g->redund = red;
      g->secsize = kfmuHdr16(body, DGM_HDR_SECSIZE);
      differs = false;
    }
    // True while there are no disks or just faked ones, whose creation stamp and stride are zero;
    // the first real header supplies both. After two faked disks, 2 equals 2 and the third, real
    // one sets them; for the fourth, 2 against 3 means it is compared.
    if (g->faked == g->ndisks) {
      g->crets[0] = crets[0];
      g->crets[1] = crets[1];
      g->stride = stride;
    }
    if (differs || crets[0] != g->crets[0] || crets[1] != g->crets[1] || stride != g->stride)
      g->mismatch++;
  } else {
    // A faked header is compared by sizes and redundancy alone, as it has no creation stamp or
    // stride to compare.
    if (g->ndisks == 0) {
      g->ausize = au;
      g->blksize = static_cast<u16>(bs);
      g->redund = red;
      g->secsize = kfmuHdr16(body, DGM_HDR_SECSIZE);
    } else if (differs) {
      g->mismatch++;
    }
    g->faked++;
  }
  // Ascending disk number; one number newest first, an equal time before the one filed.
  kfmulink *at = &g->disks;
  u32 before = 0;
  bool repeated = false;
  for (kfmudsk *o : kfmuEach<kfmudsk>(g->disks)) {
    if (o->dsknum < d->dsknum) continue;
    if (o->dsknum == d->dsknum) {
      repeated = true;
      if (!newer(d, o)) {
        before++;
        continue;
      }
    }
    at = &o->link;
    break;
  }
  if (repeated) g->dups++;
  // repeat counts the disks of the same number filed ahead, so 0 marks the newest. Example: copies
  // from 12:00 and 10:00 have 0 and 1; one from 11:00 gets 1 and the loop below raises the 10:00
  // copy to 2.
  d->repeat = before;
  for (kfmulink *l = at; l != &g->disks; l = l->next) {
    // The cast relies on link being the first member of kfmudsk.
    auto *o = reinterpret_cast<kfmudsk *>(l);
    if (o->dsknum != d->dsknum) break;
    o->repeat++;
  }
  kfmuListBefore(at, &d->link);
  g->ndisks++;
}

// Starts a scan. True means it could not start, which has been reported, and the string is
// skipped; false leaves the scan open, and the caller has to end it with kfklScanTerm.
bool refused(kfmuctx *ctx, kfmulib *lib, const char *string) {
  if (kfklScanInit(lib->ctx, string, lib->library, 0) != 0) return false;
  if (lib->library == nullptr)
    kfmuError(ctx, 207, {kfmuS(string)});
  else
    kfmuError(ctx, 206, {kfmuS(string), kfmuS(lib->library)});
  return true;
}

// Collects the disks of one -exclude string in the library's own list, so it must run before that
// library's disks are scanned.
void kfmuDiscoverExcluded(kfmuctx *ctx, const char *string, kfmulib *lib) {
  if (refused(ctx, lib, string)) return;
  u8 rec[KFKL_RECORD_SIZE];
  while (kfklScanNext(lib->ctx, rec)) {
    auto *x = static_cast<kfmuxcl *>(kfmuAlloc(ctx, sizeof(kfmuxcl)));
    memcpy(x->rec, rec, KFMU_DISC);
    x->has_uid = rec[KFKL_REC_UID] != 0;
    kfmuListPush(&lib->excluded, &x->link);
  }
  kfklScanTerm(lib->ctx);
}

bool excluded(kfmulib *lib, const u8 *rec) {
  DiscText t = disc_text(rec);
  for (kfmuxcl *x : kfmuEach<kfmuxcl>(lib->excluded)) {
    DiscText e = disc_text(x->rec);
    // The unique ID is preferred, so an excluded disk is also recognised under another path. The
    // path decides only if the excluded record had no ID.
    if (x->has_uid ? strcmp(e.uid, t.uid) == 0 : strcmp(e.path, t.path) == 0) return true;
  }
  return false;
}

void kfmuDiscoverDisks(kfmuctx *ctx, const char *string, kfmulib *lib, u8 *buf) {
  if (refused(ctx, lib, string)) return;
  u8 rec[KFKL_RECORD_SIZE];
  while (kfklScanNext(lib->ctx, rec)) {
    DiscText t = disc_text(rec);
    kfmuSubHeading(ctx, "DISK REPORT N%04u", ctx->next_rdn);
    kfmuReport(ctx, "%25s: %s\n%25s: %s\n%25s: %s\n%25s: %u bytes\n%25s: %u megabytes\n",
               "Disk Path", t.path, "Unique Disk ID", t.uid, "Disk Label", t.label,
               "Physical Sector Size", rec32(rec, KFKL_REC_SECTOR), "Disk Size",
               rec32(rec, KFKL_REC_MB));
    // Tested first, so an excluded disk is reported but not opened.
    if (excluded(lib, rec))
      kfmuReport(ctx, "DISK N%04u EXCLUDED BY COMMAND LINE\n", ctx->next_rdn);
    else if (!ctx->noread && kfmuReadHeader(ctx, lib, rec, buf))
      kfmuAddDisk(ctx, lib, rec, buf);
    // Counts excluded and rejected disks too, so the N number in messages matches the heading of
    // the disk's report.
    ctx->next_rdn++;
  }
  kfklScanTerm(lib->ctx);
}

// The name is kept as a pointer, not copied; the callers here pass string constants or null.
kfmulib *new_lib(kfmuctx *ctx, const char *library, kfklctx *lctx) {
  auto *l = static_cast<kfmulib *>(kfmuAlloc(ctx, sizeof(kfmulib)));
  l->library = library;
  l->ctx = lctx;
  kfmuListInit(&l->excluded);
  kfmuListPush(&ctx->libs, &l->link);
  return l;
}

kfklctx *new_ctx(kfmuctx *ctx) {
  kfklctx *c = kfklInitCtx(ctx->kfkl, ctx->msg, nullptr, &ctx->callbacks, ctx, kfmuLibAlloc,
                           kfmuLibFree);
  if (c == nullptr) kfmuInternal(ctx, "kfklInitCtx failed", "No I/O library");
  return c;
}

void kfmuLoadLibs(kfmuctx *ctx) {
  if (!kfklLibScanInit(ctx->kfkl)) kfmuInternal(ctx, "kfklLibScanInit failed", "No I/O library");
  while (kfkllib *lib = kfklLibScanNext(ctx->kfkl)) {
    kfklctx *c = new_ctx(ctx);
    // A loaded library keeps its own context for its scans and opens; if loading fails, the
    // context is given back and the next library is tried.
    if (kfklLoadLib(c, lib, 0, 0, 0))
      new_lib(ctx, "loaded", c);
    else
      kfklTermCtx(c);
  }
  // These two contexts are added whatever was loaded, so there are at least two sets of scans. The
  // null name also selects the message without a library name in refused.
  new_lib(ctx, nullptr, new_ctx(ctx));
  new_lib(ctx, kZqv, new_ctx(ctx));
  kfklLibScanTerm(ctx->kfkl);
}

}  // namespace

void kfmuTimeText(const u8 *stamp, char *buf, size_t cap) {
  dgm_time t = dgm_time_get(stamp);
  snprintf(buf, cap, "%04u/%02u/%02u %02u:%02u:%02u.%03u%03u", t.year, t.month, t.day, t.hour,
           t.minute, t.second, t.msec, t.usec);
}

// low must be a nonzero power of two, because the loop tests low, 2 * low and so on; starting from
// 0 it would not end.
bool kfmuPowerOfTwoIn(u32 v, u32 low, u32 high) {
  for (u64 p = low; p <= high; p <<= 1)
    if (p == v) return true;
  return false;
}

// Works from the disk's own record, so rec must be filled before the call.
void kfmuSetDisplay(kfmudsk *d) {
  DiscText t = disc_text(d->rec);
  snprintf(d->display, sizeof d->display, "%s", t.uid[0] != '\0' ? t.uid : t.path);
}

// offset counts from the start of the block while body starts DGM_KFBH_SIZE bytes later, hence the
// subtraction. Passing the block itself would read the wrong field.
u32 kfmuHdr32(const u8 *body, u32 offset) { return dgm_get32(body + offset - DGM_KFBH_SIZE); }
u16 kfmuHdr16(const u8 *body, u32 offset) { return dgm_get16(body + offset - DGM_KFBH_SIZE); }
u8 kfmuHdr8(const u8 *body, u32 offset) { return body[offset - DGM_KFBH_SIZE]; }

void kfmuDiscover(kfmuctx *ctx) {
  kfmuHeading(ctx, "DISCOVERY");
  const kfmuScratch scratch(ctx, KFMU_HDR_BUF);
  u8 *buf = static_cast<u8 *>(scratch.p);
  kfmuLoadLibs(ctx);
  for (kfmulib *lib : kfmuEach<kfmulib>(ctx->libs)) {
    // A library's exclusions have to be complete before its first disk is judged.
    for (kfmuparam *x : kfmuEach<kfmuparam>(ctx->excludes)) kfmuDiscoverExcluded(ctx, x->text, lib);
    if (ctx->n_diskstrings == 0) kfmuDiscoverDisks(ctx, "", lib, buf);
    for (kfmuparam *s : kfmuEach<kfmuparam>(ctx->diskstrings))
      kfmuDiscoverDisks(ctx, s->text, lib, buf);
  }
}

// iosize becomes the unit of the main handle, and later reads must fit it. Opening clears the
// failure state; a disk that is already open is an internal error.
int kfmuOpenDisk(kfmuctx *ctx, kfmudsk *dsk, u32 iosize) {
  if (dsk->main != nullptr) kfmuInternal(ctx, "Double open", dsk->display);
  dsk->main = open_with_unit(dsk->lib->ctx, dsk->rec, iosize);
  if (dsk->main == nullptr) {
    kfmuDiskMsg(ctx, dsk);
    kfmuError(ctx, 202, {kfmuU(dsk->rdn)});
    dsk->failed = 1;
    return 0;
  }
  dsk->iosize = iosize;
  dsk->failed = 0;
  dsk->errors = 0;
  return 1;
}

int kfmuRead(kfmuctx *ctx, kfmudsk *dsk, u8 *buf, u64 offset, u32 size) {
  // The first read sets the unit for those that follow. A disk whose open failed still has no main
  // handle, so the next read tries again.
  if (dsk->main == nullptr && !kfmuOpenDisk(ctx, dsk, size)) return 0;
  if (dsk->failed) return 0;
  const u32 bs = kfmuHdr16(dsk->hdr, DGM_HDR_BLKSIZE);
  kfklhdl *h = dsk->main;
  bool ok = false;
  // Reads below the main unit use a second handle opened with the metadata block size: on a disk
  // opened for 1M, a 4K block goes through small. The size must be a multiple of that block size.
  if (size < dsk->iosize) {
    if (bs == 0 || size % bs != 0) kfmuInternalNum(ctx, "Bad small I/O size", size);
    if (dsk->small == nullptr) dsk->small = open_with_unit(dsk->lib->ctx, dsk->rec, bs);
    if (dsk->small == nullptr) {
      kfmuDiskMsg(ctx, dsk);
      kfmuError(ctx, 202, {kfmuU(dsk->rdn)});
    }
    h = dsk->small;
  } else if (size % dsk->iosize != 0) {
    kfmuInternalNum(ctx, "Bad I/O size", size);
  }
  if (h != nullptr) {
    ok = kfklRead(h, buf, offset, size) == 0;
    if (!ok) {
      kfmuDiskMsg(ctx, dsk);
      kfmuError(ctx, 200, {kfmuU(size), kfmuU(dsk->rdn), kfmuU(offset)});
    }
  }
  if (ok) {
    // errors counts failures in a row, so scattered bad blocks do not add up to a failed disk.
    dsk->errors = 0;
    return 1;
  }
  // After KFMU_MAX_ERRORS failures in a row, reads return 0 without touching the disk until it is
  // closed and opened again.
  if (++dsk->errors >= KFMU_MAX_ERRORS) dsk->failed = 1;
  return 0;
}

int kfmuReadSplit(kfmuctx *ctx, kfmudsk *dsk, u8 *buf, u64 offset, u32 size) {
  // A largest transfer of 0 means the library sets no limit.
  u64 most = u64(rec32(dsk->rec, KFKL_REC_MAXIO)) * rec32(dsk->rec, KFKL_REC_SECTOR);
  if (most == 0 || size <= most) return kfmuRead(ctx, dsk, buf, offset, size);
  // With a limit of 65536, a read of 81920 becomes 65536 and 16384. If this opens the disk, the
  // unit is 65536 and the shorter rest goes through the small handle. A failed piece ends the read
  // with 0, leaving the buffer partly filled.
  for (u64 done = 0; done < size; done += most) {
    u32 len = static_cast<u32>(size - done < most ? size - done : most);
    if (!kfmuRead(ctx, dsk, buf + done, offset + done, len)) return 0;
  }
  return 1;
}

void kfmuCloseDisk(kfmudsk *dsk) {
  kfklClose(dsk->main);
  kfklClose(dsk->small);
  // Cleared so that kfmuOpenDisk accepts the disk again instead of reporting a double open.
  dsk->main = dsk->small = nullptr;
}
