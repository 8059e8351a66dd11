/* The dump tool's context, records and internal functions, shared by its
 * files: entry and options (kfmu_main.cpp, kfmu_args.cpp), messages
 * (kfmu_msg.cpp), dump directory and output files (kfmu_files.cpp),
 * discovery and disk I/O (kfmu_disc.cpp), allocation scan (kfmu_scan.cpp),
 * file extraction (kfmu_extract.cpp), the settings section (kfmu_settings.cpp),
 * block printing (kfmu_print.cpp) and the read-back of a previous dump
 * (kfmu_readback.cpp). */
#ifndef KRG_DUMPTOOL_KFMU_INT_H
#define KRG_DUMPTOOL_KFMU_INT_H

#include <initializer_list>

#include "kfbt.h"
#include "kfmu.h"

/* ---- Lists: circular, doubly linked, the head inside its owner ------------ */

struct kfmulink {
  kfmulink *next;
  kfmulink *prev;
};
void kfmuListInit(kfmulink *head);
void kfmuListAppend(kfmulink *head, kfmulink *e);   /* at the end */
void kfmuListPush(kfmulink *head, kfmulink *e);     /* at the head */
void kfmuListBefore(kfmulink *at, kfmulink *e);     /* e goes before at */

/* Iterates the records of a list; each record type begins with its link.
 * The next link is taken before the body runs, so the body may free the record. */
template <class T>
struct kfmuRange {
  kfmulink *head;
  struct It {
    kfmulink *at, *next;
    T *operator*() const { return reinterpret_cast<T *>(at); }
    It &operator++() {
      at = next;
      next = at->next;
      return *this;
    }
    bool operator!=(const It &o) const { return at != o.at; }
  };
  It begin() const { return {head->next, head->next->next}; }
  It end() const { return {head, head}; }
};
template <class T>
kfmuRange<T> kfmuEach(kfmulink &head) {
  return {&head};
}

/* ---- Sizes ------------------------------------------------------------------ */

enum {
  KFMU_PRIVATE = 4096,      /* the private block of a run */
  KFMU_VALUE = 512,         /* buffer of one option value */
  KFMU_GROUP = 32,          /* group names of the command line: 30 characters at most */
  KFMU_GROUP_MAX = 30,
  KFMU_WORD = 56,           /* the file word of an -extract value */
  KFMU_DISC = 456,          /* part of a discovery record kept */
  KFMU_HDR_BUF = 65536,     /* discovery's header buffer */
  KFMU_HDR_READ = 32768,    /* bytes read for a header and for the heartbeat */
  KFMU_PRINT = 512,         /* one piece of free text */
  KFMU_REPORT = 4096,       /* one piece of report text */
  KFMU_XPT_GROW = 10000,    /* extent map growth */
  KFMU_MAX_ERRORS = 9,      /* consecutive read failures that give a disk up */
  KFMU_IMAGE_LIMIT = 0x7fffffff,
  KFMU_HEARTBEAT_MS = 6000,
  KFMU_DIR_WAIT_MS = 1000,  /* wait for a dump directory name of the next second */
};
#define KFMU_BADPATTERN 0xBADFDA7Au
/* The report line of a group scanned without a stride of its own, between the group's
 * heading and its lines; the read-back passes over it. */
#define KFMU_STRIDE_ASSUMED "** WARNING: STRIDE SIZE ASSUMED BASED ON AU SIZE **"
#define KFMU_XPT_DIR 0xFFFFFFFFu /* extent map entry of a file directory AU */

/* ---- Records ---------------------------------------------------------------- */

struct kfmugrp;

struct kfmuparam {
  kfmulink link;
  char *text; /* KFMU_VALUE bytes */
};

struct kfmuxcl {
  kfmulink link;
  u32 has_uid;
  u8 rec[KFMU_DISC];
};

struct kfmulib {
  kfmulink link;
  const char *library; /* NULL: the default library */
  kfklctx *ctx;
  kfmulink excluded;
};

struct kfmudsk {
  kfmulink link;
  u16 dsknum;
  u32 repeat;
  char display[KFKL_REC_PATH_LEN + 1];
  u8 *heartbeat; /* one metadata block; NULL with -noheart */
  u8 rec[KFMU_DISC];
  u8 hdr[DGM_KFDHDB_SIZE]; /* the header body: block offsets from 32 */
  kfmulib *lib;
  u32 rdn; /* report disk number */
  u32 alloc_aus, dump_aus;
  u64 saved;
  u32 bad_meta, bad_at, free_aus, beats, map_lines;
  kfklhdl *main;
  u32 iosize;
  kfklhdl *small;
  u32 failed;
  u32 errors;
};

struct kfmuxpt {
  u32 ext; /* KFMU_XPT_DIR: a file directory AU holding the file's entry */
  u32 au;
  kfmudsk *dsk;
  u32 count; /* AUs in the extent minus one */
};

struct kfmufile {
  kfmulink link;
  kfmugrp *grp;
  u32 number;
  const char *output; /* the paired -output value, or NULL */
  char name[KFMU_GROUP + KFMU_WORD + 2];
  kfmuxpt *map;
  u32 nmap, cap;
  u8 entry[DGM_KFFFDB_SIZE];
  u32 stripe;
  u16 width, copies;
  u32 breaks[4];
  u32 sizes[4];
  u64 blocks;
  u64 written;
  u64 missing;
  u64 good, bad, nomirror;
  u32 damaged; /* copies whose run of AUs does not cover their extent */
  lfifil *file;
  lfinam *fname;
};

/* A -print spec. */
enum { KFMU_BLK_REPORT = 3, KFMU_BLK_DISK = 6, KFMU_BLK_XTNT = 9, KFMU_BLK_XMAP = 10,
       KFMU_BLK_VIRT = 11 };
struct kfmublk {
  kfmulink link;
  u32 kind;
  u32 f1, f2, f3, count;
  kfmulink found;
  char text[80];
};

/* One copy of a printed block's AU, found by the scan or in a map line of a previous dump
 * (then with its image sequence number, byte offset and blocks saved). */
struct kfmuaud {
  kfmulink link;
  kfmudsk *dsk;
  u32 au;
  u32 file;
  u32 ext;
  u32 auinext;
  u32 rel; /* AU index relative to the -print value's first AU */
  u32 seq;
  u32 offset;
  u32 blocks;
};

/* An image file of a previous dump, opened on first use. */
struct kfmuimg {
  char text[44];
  lfinam *name;
  lfifil *file;
};

struct kfmugrp {
  kfmulink link;
  char name[DGM_HDR_NAME_LEN + 1]; /* a disk header's whole name field (-dump ALL) */
  u8 dump, extract, print;
  kfmulink files;
  kfmulink prints;
  lfifil *image;
  lfinam *image_name;
  lfifil *map;
  lfinam *map_name;
  u8 *aubuf; /* 2 × AU size: read half, dump half */
  u16 blksize;
  u8 redund;
  u32 ausize, secsize, stride;
  kfmulink disks;
  u32 ndisks, dups, faked;
  u32 crets[2];
  u32 mismatch;
  u32 bad_at, bad_meta;
  u64 alloc_aus, free_aus;
  u32 beats, map_lines, dump_aus;
  u64 saved;
  u32 image_offset, image_seq;
  char map_text[44], image_text[44];
  /* scan geometry */
  u32 bpa, at_entries, at_blocks;
  /* read-back: the image files by sequence number */
  kfmuimg *images;
  u32 nimages;
};

/* ---- The tool context ---------------------------------------------------------- */

struct kfmuctx {
  lpmctx *process;
  void *mem, *heap;
  lemctx *msg;
  lrmhdl *params;
  u32 date[6];
  lfifil *out, *err;
  kfklglob *kfkl;
  kfklcallbacks callbacks; /* handed to every library context */
  kfmulink groups, libs;
  u32 next_rdn;
  u8 little;
  kfmulink diskstrings, excludes, dumps, extracts, outputs, prints;
  u32 n_diskstrings, n_excludes, n_dumps, n_extracts, n_outputs, n_prints;
  u32 nfiles;
  char baddisks[KFMU_GROUP];
  u8 dumpall;
  u8 former, baddisks_given, fullscan, external, compare, registry, noacd, noxmap, novirtual,
      noheart, noscan, noread, spfile, noreport, noimage, nomap, filedump, noextract, nodir,
      noprint, hex;
  u8 inproc;
  char parent[KFMU_VALUE];
  char directory[KFMU_VALUE];
  u32 ausize, blksize;
  u32 errors;
  kgectx *caller;
  lfinam *dumpdir;
  lfinam *report_name;
  lfifil *report;
  u32 extracted;
  /* read-back */
  u8 readback;
  lfinam *readdir;
  lfinam *text_name;
  lfifil *text;
  char text_label[KFMU_GROUP + 8];
  u32 lines;
};

/* ---- Memory ------------------------------------------------------------------------ */

void *kfmuAlloc(kfmuctx *ctx, size_t size); /* zero-filled; an internal error when none */
void kfmuFree(kfmuctx *ctx, void *p);

/* Memory of one phase, released however the phase ends (a signalled message unwinds). */
struct kfmuScratch {
  kfmuctx *ctx;
  void *p;
  kfmuScratch(kfmuctx *c, size_t size) : ctx(c), p(kfmuAlloc(c, size)) {}
  ~kfmuScratch() { kfmuFree(ctx, p); }
  kfmuScratch(const kfmuScratch &) = delete;
  kfmuScratch &operator=(const kfmuScratch &) = delete;
};

/* ---- Messages (kfmu_msg.cpp) -------------------------------------------------------- */

using kfmuArgs = std::initializer_list<lsfarg>;
lsfarg kfmuS(const char *text);
lsfarg kfmuU(u64 value);
[[noreturn]] void kfmuSignal(kfmuctx *ctx, u32 number, kfmuArgs args);
void kfmuError(kfmuctx *ctx, u32 number, kfmuArgs args);
void kfmuRecord(kfmuctx *ctx, u32 number, kfmuArgs args);
[[noreturn]] void kfmuInternal(kfmuctx *ctx, const char *text, const char *detail);
[[noreturn]] void kfmuInternalNum(kfmuctx *ctx, const char *text, u64 detail);
void kfmuFlush(kfmuctx *ctx);
void kfmuDiskMsg(kfmuctx *ctx, const kfmudsk *dsk);

/* ---- What the disk-access library calls back (kfmu_msg.cpp) ----------------------------- */

/* Free text of the library: at most 512 bytes, to standard error or, in-process, to the
 * calling library's print routine. */
int kfmuPrint(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* print, print, internal error (600), nothing. */
extern const kfklprinttab kfmuPrintTable;
/* The block of a run's library contexts: its error callbacks count messages 400 to 407. */
void kfmuLibCallbacks(kfmuctx *ctx, kfklcallbacks *block);
/* The library's memory: zero-filled from the run's heap, NULL when there is none. */
void *kfmuLibAlloc(void *ctx, size_t size);
void kfmuLibFree(void *ctx, void *p);

/* ---- Dump directory and files (kfmu_files.cpp) ---------------------------------------- */

/* "vdmp_YYYY_MM_DD_HH_MM_SS" of a date (year, month, day, hour, minute, second). */
void kfmuDumpDirName(const u32 date[6], char *buf, size_t cap);
void kfmuMakeDumpDir(kfmuctx *ctx);
void kfmuOpenReport(kfmuctx *ctx);
void kfmuEndReport(kfmuctx *ctx);
void kfmuReport(kfmuctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kfmuHeading(kfmuctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kfmuSubHeading(kfmuctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* The 78-column heading line of a text (fill '*' or '-'), newline first. */
void kfmuHeadingText(const char *text, char fill, char *buf, size_t cap);
void kfmuOpenMap(kfmuctx *ctx, kfmugrp *grp);
void kfmuMapLine(kfmuctx *ctx, kfmugrp *grp, const kfmudsk *dsk, u32 au, u32 file, u32 indirect,
                 u32 ext, u32 auinext, u32 blocks, u32 offset, bool good);
/* One map line's text. */
void kfmuMapText(char *buf, size_t cap, u32 rdn, u32 dsknum, u32 repeat, u32 au, u32 file,
                 u32 indirect, u32 ext, u32 auinext, u32 blocks, u32 seq, u32 offset, bool good);
void kfmuCloseMap(kfmuctx *ctx, kfmugrp *grp);
void kfmuOpenImage(kfmuctx *ctx, kfmugrp *grp);
u32 kfmuImageWrite(kfmuctx *ctx, kfmugrp *grp, u32 size);
void kfmuCloseImage(kfmuctx *ctx, kfmugrp *grp);
void kfmuCreateOutput(kfmuctx *ctx, kfmugrp *grp, kfmufile *file);
void kfmuWriteOutput(kfmuctx *ctx, kfmufile *file, const u8 *buf, u32 size);
void kfmuCloseOutput(kfmuctx *ctx, kfmufile *file);
/* Makes the name and file objects of `name` in `dir` and opens the file in `mode` (LFI_MODE_*):
 * 0; 300 when the name or the object cannot be made, 301 when the file cannot be opened, and
 * then nothing is left behind and both outputs are NULL. */
u32 kfmuOpenFile(kfmuctx *ctx, const lfinam *dir, const char *name, u32 mode, u32 kind,
                 u32 record, lfifil **file, lfinam **nameobj);
void kfmuCloseFile(kfmuctx *ctx, lfinam **name, lfifil **file);
void kfmuWrite(kfmuctx *ctx, const lfinam *name, lfifil *file, const void *buf, size_t size);

/* ---- Options (kfmu_args.cpp) ------------------------------------------------------------ */

int kfmuParseArgs(kfmuctx *ctx, int argc, char **argv);
/* One upper-cased -print value: the block kind, fields, count and normalised text, and its
 * group name (KFMU_GROUP bytes); false when the value is incomplete. */
bool kfmuParsePrintSpec(const char *value, kfmublk *spec, char *group);
kfmugrp *kfmuFindGroup(kfmuctx *ctx, const char *name);
kfmugrp *kfmuGetGroup(kfmuctx *ctx, const char *name);

/* ---- Discovery and disk I/O (kfmu_disc.cpp) --------------------------------------------- */

void kfmuDiscover(kfmuctx *ctx);
int kfmuOpenDisk(kfmuctx *ctx, kfmudsk *dsk, u32 iosize);
int kfmuRead(kfmuctx *ctx, kfmudsk *dsk, u8 *buf, u64 offset, u32 size);
int kfmuReadSplit(kfmuctx *ctx, kfmudsk *dsk, u8 *buf, u64 offset, u32 size);
void kfmuCloseDisk(kfmudsk *dsk);
/* The display name of a disk record: its unique id, else its path. */
void kfmuSetDisplay(kfmudsk *dsk);
/* True when v is a power of two from low to high. */
bool kfmuPowerOfTwoIn(u32 v, u32 low, u32 high);
/* A time stamp (two words) as "YYYY/MM/DD HH:MM:SS.mmmuuu". */
void kfmuTimeText(const u8 *stamp, char *buf, size_t cap);
/* A header body field by its block offset. */
u32 kfmuHdr32(const u8 *body, u32 offset);
u16 kfmuHdr16(const u8 *body, u32 offset);
u8 kfmuHdr8(const u8 *body, u32 offset);

/* ---- Scan and extraction (kfmu_scan.cpp, kfmu_extract.cpp) -------------------------------- */

void kfmuScanGroups(kfmuctx *ctx);
/* The virtual extent of a metadata file's extent number: three slots per extent unless the
 * group keeps one copy. */
u32 kfmuMetaExtent(const kfmugrp *grp, u32 ext);
int kfmuCheckBlock(kfmuctx *ctx, kfmudsk *dsk, const u8 *block, u32 au, u32 blk_in_au, u8 type,
                   const kfbtaddr *addr);
void kfmuExtractFiles(kfmuctx *ctx);

/* ---- Settings, printing and read-back (kfmu_settings.cpp, kfmu_print.cpp, kfmu_readback.cpp) */

void kfmuSettings(kfmuctx *ctx);
/* Offers one AU to every print spec of the group. */
void kfmuMatchPrint(kfmuctx *ctx, kfmugrp *grp, kfmudsk *dsk, u32 au, u32 file, u32 ext, u32 flags,
                    u32 auinext, u32 seq, u32 offset, u32 blocks);
void kfmuPrintAll(kfmuctx *ctx);
/* The contents of one block: formatted, else (and always with -hex) hexadecimal. */
void kfmuPrintBlock(kfmuctx *ctx, const u8 *block, u32 size);
void kfmuOpenDumpDir(kfmuctx *ctx);
void kfmuReadReport(kfmuctx *ctx);
void kfmuReadMaps(kfmuctx *ctx);
int kfmuImageRead(kfmuctx *ctx, kfmugrp *grp, u32 seq, u64 offset, u32 size, u8 *buf);
/* Closes the group's image files of a previous dump and releases their table. */
void kfmuCloseImages(kfmuctx *ctx, kfmugrp *grp);
void kfmuCloseText(kfmuctx *ctx);

#endif /* KRG_DUMPTOOL_KFMU_INT_H */
