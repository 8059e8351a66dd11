// -directory: the groups, disks and block locations of a previous dump rebuilt from its report
// and map files, and blocks read back from its image files.  The files are outside input:
// every field is read within the width of its record and every number is checked before it
// sizes or addresses anything.
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

namespace {

constexpr size_t kLine = 4096;
constexpr u32 kMaxSeq = 9999;  // the map line's four-digit image sequence number
// A group name of the report is read whole, as long as its header field, so that a longer
// name never passes for a shorter group's.
static_assert(DGM_HDR_NAME_LEN == 32, "the group name formats read 32 characters");

void kfmuOpenText(kfmuctx *ctx, const char *name) {
  if (ctx->text != nullptr) kfmuInternal(ctx, "Second text file open", name);
  snprintf(ctx->text_label, sizeof ctx->text_label, "%s", name);
  if (kfmuOpenFile(ctx, ctx->readdir, name, LFI_MODE_OPEN, LFI_KIND_TEXT, kLine, &ctx->text,
                   &ctx->text_name) != 0)
    kfmuSignal(ctx, 301, {kfmuS(name)});
  ctx->lines = 0;
}

// 1 with the next non-empty line, 0 at the end of the file (which is then closed).
int kfmuReadLine(kfmuctx *ctx, char *buf) {
  for (;;) {
    const long n = lfird(ctx->mem, ctx->text, buf, kLine);
    ctx->lines++;
    if (n == LFI_END) {
      kfmuCloseText(ctx);
      buf[0] = '\0';
      return 0;
    }
    if (n < 0) kfmuSignal(ctx, 310, {kfmuS(ctx->text_label), kfmuU(static_cast<u32>(n))});
    if (n > 0) return 1;
  }
}

struct Reader {
  kfmuctx *ctx;
  char line[kLine];

  void next() {
    if (!kfmuReadLine(ctx, line)) kfmuSignal(ctx, 307, {kfmuU(ctx->lines)});
  }
  [[noreturn]] void bad() {
    kfmuRecord(ctx, 306, {kfmuU(ctx->lines), kfmuS(line)});
    kfmuSignal(ctx, 305, {kfmuU(ctx->lines)});
  }
  // The next line must carry `label`; its value is the rest of the line after one blank.
  void text(const char *label, char *out, size_t cap) {
    next();
    int at = -1;
    char fmt[64];
    snprintf(fmt, sizeof fmt, " %s:%%n", label);
    sscanf(line, fmt, &at);
    if (at < 0) bad();
    const char *v = line + at;
    if (*v == ' ') v++;
    snprintf(out, cap, "%s", v);
  }
  // The next line must carry `label` and a number (hexadecimal after "0x" when asked), read
  // wide so that no value overflows the conversion.
  u32 number(const char *label, bool hex = false) {
    next();
    char fmt[64];
    snprintf(fmt, sizeof fmt, hex ? " %s: 0x%%8llx" : " %s: %%10llu", label);
    unsigned long long v = 0;
    if (sscanf(line, fmt, &v) != 1 || v > 0xffffffffull) bad();
    return static_cast<u32>(v);
  }
};

bool major_heading(const char *line) {
  int at = -1;
  sscanf(line, "**%*[*] %*1[A-Z] %n", &at);
  return at >= 0;
}

void put32(kfmudsk *d, u32 off, u32 v) {
  dgm_put32(d->hdr + off - DGM_KFBH_SIZE, v);
}
void put8(kfmudsk *d, u32 off, u32 v) {
  d->hdr[off - DGM_KFBH_SIZE] = static_cast<u8>(v);
}
void put16(kfmudsk *d, u32 off, u32 v) {
  dgm_put16(d->hdr + off - DGM_KFBH_SIZE, static_cast<u16>(v));
}

void put_text(u8 *rec, u32 off, size_t width, const char *text) {
  memset(rec + off, 0, width);
  memcpy(rec + off, text, strnlen(text, width));
}

// One disk report of a disk of a printed group: the disk's record as discovery made it.
void read_disk(Reader &r, kfmugrp *g, u32 rdn, const char *path, const char *uid, const char *label,
               u32 sector, u32 mb) {
  kfmuctx *ctx = r.ctx;
  auto *d = static_cast<kfmudsk *>(kfmuAlloc(ctx, sizeof(kfmudsk)));
  kfmuListAppend(&g->disks, &d->link);
  g->ndisks++;
  d->rdn = rdn;
  put_text(d->rec, KFKL_REC_PATH, u32(KFKL_REC_PATH_LEN) - 1, path);
  put_text(d->rec, KFKL_REC_UID, u32(KFKL_REC_UID_LEN) - 1, uid);
  put_text(d->rec, KFKL_REC_LABEL, u32(KFKL_REC_UID) - u32(KFKL_REC_LABEL) - 1, label);
  dgm_put32(d->rec + KFKL_REC_SECTOR, sector);
  dgm_put32(d->rec + KFKL_REC_MB, mb);
  kfmuSetDisplay(d);
  char name[kLine];
  r.text("Disk Name", name, sizeof name);
  memcpy(d->hdr + DGM_HDR_DSKNAME - DGM_KFBH_SIZE, name, strnlen(name, DGM_HDR_NAME_LEN));
  r.text("Failure Group Name", name, sizeof name);
  memcpy(d->hdr + DGM_HDR_FGNAME - DGM_KFBH_SIZE, name, strnlen(name, DGM_HDR_NAME_LEN));
  d->dsknum = static_cast<u16>(r.number("Disk Number"));
  put16(d, DGM_HDR_DSKNUM, d->dsknum);
  put8(d, DGM_HDR_HDRSTS, r.number("Header Status"));
  r.next();
  r.next();
  put32(d, DGM_HDR_COMPAT, r.number("Compatibility Version", true));
  put16(d, DGM_HDR_SECSIZE, r.number("Disk Sector Size"));
  put32(d, DGM_HDR_DSKSIZE, r.number("Disk size in AUs"));
  put8(d, DGM_HDR_GRPTYP, r.number("Group Redundancy"));
  put16(d, DGM_HDR_BLKSIZE, r.number("Metadata Block Size"));
  put32(d, DGM_HDR_AUSIZE, r.number("AU Size"));
  put32(d, DGM_HDR_MFACT, r.number("Stride"));
}

// The disk reports of the DISCOVERY section; the line after them stays in r.line.
void read_disks(Reader &r) {
  kfmuctx *ctx = r.ctx;
  r.next();
  for (u32 k = 1;; k++) {
    u32 number = 0;
    for (;;) {
      if (sscanf(r.line, "--%*[-] DISK REPORT N%4u", &number) == 1) break;
      if (major_heading(r.line)) return;
      r.next();
    }
    if (number != k) r.bad();
    char path[KFKL_REC_PATH_LEN], uid[KFKL_REC_UID_LEN], label[40];
    r.text("Disk Path", path, sizeof path);
    r.text("Unique Disk ID", uid, sizeof uid);
    r.text("Disk Label", label, sizeof label);
    const u32 sector = r.number("Physical Sector Size");
    const u32 mb = r.number("Disk Size");
    r.next();
    char gname[DGM_HDR_NAME_LEN + 1] = "";
    if (sscanf(r.line, " Group Name: %32s", gname) == 1) {
      if (kfmugrp *g = kfmuFindGroup(ctx, gname)) {
        read_disk(r, g, k, path, uid, label, sector, mb);
        r.next();
      }
    }
  }
}

// The geometry of each printed group from its SCANNING DISKGROUP section.
void read_groups(Reader &r) {
  kfmuctx *ctx = r.ctx;
  for (;;) {
    char gname[DGM_HDR_NAME_LEN + 1] = "";
    kfmugrp *g = nullptr;
    if (sscanf(r.line, "**%*[*] SCANNING DISKGROUP %32s ", gname) == 1)
      g = kfmuFindGroup(ctx, gname);
    if (!kfmuReadLine(ctx, r.line)) return;
    if (g != nullptr && strcmp(r.line, KFMU_STRIDE_ASSUMED) == 0 && !kfmuReadLine(ctx, r.line))
      return;
    u32 created = 0;
    if (g == nullptr || sscanf(r.line, " Creation Time: %10u", &created) != 1) continue;
    r.next();  // Disks Discovered
    const u32 redund = r.number("Redundancy");
    const u32 ausize = r.number("AU Size");
    const u32 blksize = r.number("Metadata Block Size");
    // Geometry sizes every later read: only what a disk header may hold is taken.
    if (!kfmuPowerOfTwoIn(blksize, 4096, 32768) || !kfmuPowerOfTwoIn(ausize, 65536, 67108864))
      r.bad();
    g->redund = static_cast<u8>(redund);
    g->ausize = ausize;
    g->blksize = static_cast<u16>(blksize);
    g->secsize = r.number("Physical Sector Size");
    g->stride = r.number("Metadata Stride");
    if (!kfmuReadLine(ctx, r.line)) return;
  }
}

// The disk of a map line: its report disk number.
kfmudsk *report_disk(kfmugrp *g, u32 rdn) {
  for (kfmudsk *d : kfmuEach<kfmudsk>(g->disks))
    if (d->rdn == rdn) return d;
  return nullptr;
}

void read_map(kfmuctx *ctx, kfmugrp *g) {
  char name[KFMU_GROUP + 8];
  snprintf(name, sizeof name, "%s.map", g->name);
  kfmuOpenText(ctx, name);
  g->bpa = g->ausize / g->blksize;
  u32 top = 0;
  char line[kLine];
  while (kfmuReadLine(ctx, line)) {
    unsigned n, dn, r, a, f, ind, e, u, c, s;
    unsigned long long b;
    const int got = sscanf(line, "N%4u D%4u R%2u A%8u F%8u I%1u E%8u U%2u C%5u S%4u B%10llu", &n,
                           &dn, &r, &a, &f, &ind, &e, &u, &c, &s, &b);
    if (got != 11 || s > kMaxSeq || b > 0xffffffffull) {
      kfmuRecord(ctx, 306, {kfmuU(ctx->lines), kfmuS(line)});
      kfmuSignal(ctx, 308, {kfmuS(name), kfmuU(ctx->lines)});
    }
    if (s == 0) {
      kfmuError(ctx, 214, {kfmuS(g->name)});
      kfmuReport(ctx, "** UNABLE TO PRINT BLOCKS FROM DISKGROUP %s **\n", g->name);
      kfmuCloseText(ctx);
      break;
    }
    kfmudsk *d = report_disk(g, n);
    if (d == nullptr) {
      kfmuRecord(ctx, 306, {kfmuU(ctx->lines), kfmuS(line)});
      kfmuSignal(ctx, 213, {kfmuU(n), kfmuS(name)});
    }
    kfmuMatchPrint(ctx, g, d, a, f, e, DGM_KFDAT1_VALID | (ind == 1 ? DGM_KFDAT1_INDIRECT : 0), u,
                   s, static_cast<u32>(b), c);
    if (s > top) top = s;
  }
  g->images = static_cast<kfmuimg *>(kfmuAlloc(ctx, sizeof(kfmuimg) * (top + 1)));
  g->nimages = top + 1;
}

}  // namespace

void kfmuCloseText(kfmuctx *ctx) {
  kfmuCloseFile(ctx, &ctx->text_name, &ctx->text);
  ctx->text_label[0] = '\0';
}

void kfmuOpenDumpDir(kfmuctx *ctx) {
  ctx->readdir = lfimknam(ctx->mem, nullptr, ctx->directory, LFI_NAME_KIND1, LFI_NAME_KIND2);
  if (ctx->readdir == nullptr) kfmuInternal(ctx, "Cannot create path object", ctx->directory);
  char full[KFMU_VALUE];
  if (lfigfn(ctx->mem, ctx->readdir, full, sizeof full) != 0 || !sdbgrfude_dir_exists(full))
    kfmuSignal(ctx, 302, {kfmuS(ctx->directory)});
}

void kfmuReadReport(kfmuctx *ctx) {
  const kfmuScratch reader(ctx, sizeof(Reader));
  auto *r = static_cast<Reader *>(reader.p);
  r->ctx = ctx;
  kfmuOpenText(ctx, "report.txt");
  for (;;) {
    r->next();
    unsigned endian = 0;
    if (sscanf(r->line, "Endianess: %10u", &endian) == 1) {
      ctx->little = static_cast<u8>(endian);
      break;
    }
  }
  for (;;) {
    r->next();
    int at = -1;
    sscanf(r->line, "**%*[*] DISCOVERY %n", &at);
    if (at >= 0) break;
  }
  read_disks(*r);
  read_groups(*r);
  if (ctx->text != nullptr) kfmuCloseText(ctx);
}

void kfmuReadMaps(kfmuctx *ctx) {
  for (kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups)) {
    if (g->ausize == 0) {
      kfmuError(ctx, 212, {kfmuS(g->name)});
      continue;
    }
    if (g->ndisks == 0) {
      kfmuError(ctx, 210, {kfmuS(g->name)});
      continue;
    }
    read_map(ctx, g);
  }
}

int kfmuImageRead(kfmuctx *ctx, kfmugrp *g, u32 seq, u64 offset, u32 size, u8 *buf) {
  if (seq >= g->nimages) return 0;
  kfmuimg &img = g->images[seq];
  if (img.file == nullptr) {
    snprintf(img.text, sizeof img.text, "%.30s_%04u.img", g->name, seq % 10000);
    if (kfmuOpenFile(ctx, ctx->readdir, img.text, LFI_MODE_OPEN, LFI_KIND_BINARY, size, &img.file,
                     &img.name) != 0) {
      kfmuError(ctx, 301, {kfmuS(img.text)});
      return 0;
    }
  }
  if (offset % size != 0) kfmuInternalNum(ctx, "offset not multiple of block size", offset);
  // Seeks count whole blocks, so that images past 4 GB stay reachable.
  if (offset / size > 0xFFFFFFFFu || lfiskbn(ctx->mem, img.file, 0, u32(offset / size), size) != 0)
    kfmuInternalNum(ctx, "image seek failed", offset);
  const long got = lfird(ctx->mem, img.file, buf, size);
  if (got < 0 || static_cast<u32>(got) != size) {
    kfmuError(ctx, 309, {kfmuS(img.text), kfmuU(got > 0 ? static_cast<u64>(got) : 0), kfmuU(size)});
    return 0;
  }
  return 1;
}

void kfmuCloseImages(kfmuctx *ctx, kfmugrp *g) {
  for (u32 i = 0; i < g->nimages; i++) kfmuCloseFile(ctx, &g->images[i].name, &g->images[i].file);
  kfmuFree(ctx, g->images);
  g->images = nullptr;
  g->nimages = 0;
}
