// The local-copy open of an unreachable disk group: the dump tool extracts the group's
// registry file from the disks into a private directory, and the copy is read from there.
#include <string.h>

#include "kgfo_int.h"
#include "dumptool/kfmu.h"

namespace {

// Gives read access to a disk group's registry file by extracting it into a temporary file.
// kgfoOpenDirty allocates a local-mode handle and, inside one error frame, picks a name in a new
// private directory, has kfmu_main write the copy there, takes its size and opens it. The steps
// share the handle's file context, name object and directory, so kgfolcl_pick_fname must run
// first. When a step answers 0 or raises, kgfolcl_discard undoes whatever had been reached.
constexpr char kSeparators[] = ",'";

void fail_text(slos *rec, kgectx *gp, const char *tag, const char *line) {
  kgfo_fail(rec, KGFO_ERR_OTHER, tag, nullptr);
  KGF_PRINT(gp, "%s", line);
}

}  // namespace

// The copy's base name stays "tmp-GROUP.krg"; it lives in a directory of its
// own (0700) under the temporary directory, so no other process can put a
// link there or share it with another open.
int kgfolcl_pick_fname(slos *rec, kgectx *gp, kgfohdl *h, const char *group) {
  if (h->lfictx == nullptr) h->lfictx = h->ctx->pctx;
  snprintf(h->lclname, sizeof h->lclname, "tmp-%s.krg", group);
  if (sltmpmkdir(h->lcldir, sizeof h->lcldir) != 0) {
    // An empty name tells kgfolcl_discard that there is no directory to remove.
    h->lcldir[0] = '\0';
    fail_text(rec, gp, "kgfolclpick1", "kgfolcl_pick_fname: no private directory for the copy\n");
    return 0;
  }
  // The directory's name object is needed only to build the file's name and is released at once.
  // The file's name object stays with the handle until kgfolcl_discard.
  lfinam *dir = lfimknam(h->lfictx, nullptr, h->lcldir, LFI_NAME_KIND1, LFI_NAME_KIND2);
  h->lname = dir != nullptr ? lfimknam(h->lfictx, dir, h->lclname, LFI_NAME_KIND1, LFI_NAME_KIND2) : nullptr;
  lfifno(h->lfictx, dir);
  if (h->lname == nullptr) {
    fail_text(rec, gp, "kgfolclpick1", "kgfolcl_pick_fname: lfimknam failed\n");
    return 0;
  }
  char full[KGFO_NAME_MAX + 1];
  if (lfigfn(h->lfictx, h->lname, full, sizeof full) != 0) {
    fail_text(rec, gp, "kgfolclpick2", "kgfolcl_pick_fname: lfigfn failed\n");
    return 0;
  }
  KGF_PRINT(gp, "kgfolcl_pick_fname: tmp file=%s\n", full);
  return 1;
}

int kgfolcl_args(kgfolclArgs *a, kgectx *gp, kghds *heap, const char *ds, const char *group,
                 const char *output) {
  // Clears dscopy too, so kgfolcl_args_free may follow any return of this function.
  memset(a, 0, sizeof *a);
  a->gp = gp;
  a->heap = heap;
  snprintf(a->ext, sizeof a->ext, "%s.%d", group, KGFO_REGISTRY_FILE);
  a->argv[0] = const_cast<char *>("kgfo");
  // This entry carries the context pointer instead of text; kgfolcl_extract therefore prints the
  // vector from entry 2 on.
  a->argv[1] = reinterpret_cast<char *>(gp);
  a->argv[2] = const_cast<char *>("-extract");
  a->argv[3] = a->ext;
  a->argv[4] = const_cast<char *>("-output");
  a->argv[5] = const_cast<char *>(output);
  a->argv[6] = const_cast<char *>("-nodir");
  a->argv[7] = const_cast<char *>("-noreport");
  a->argc = 8;
  // Without a discovery string the vector stays at its eight fixed entries, which counts as
  // success.
  if (ds == nullptr || *ds == '\0') return 1;
  const size_t len = strlen(ds) + 1;
  a->dscopy = static_cast<char *>(kghalf(gp, heap, len, "kgfods"));
  if (a->dscopy == nullptr) return 0;
  memcpy(a->dscopy, ds, len);
  char *save = nullptr;
  u32 n = 0;
  // Commas and quotes both separate, so 'd1','d2' gives d1 and d2. The tokens lie inside dscopy,
  // so argv is valid only until kgfolcl_args_free.
  for (char *c = lsttokr(a->dscopy, kSeparators, &save); c != nullptr; c = lsttokr(nullptr, kSeparators, &save)) {
    // Checked before anything is stored, which keeps argv within its bounds: each component takes
    // two entries, so three of them bring argc from 8 to 14.
    if (++n > KGFO_DS_MAX) {
      KGF_PRINT(gp, "ERROR: Too many diskstring components!");
      return 0;
    }
    a->argv[a->argc++] = const_cast<char *>("-diskstring");
    a->argv[a->argc++] = c;
  }
  return 1;
}

void kgfolcl_args_free(kgfolclArgs *a) {
  if (a->dscopy != nullptr) kghfrf(a->gp, a->heap, a->dscopy, "kgfods");
  a->dscopy = nullptr;
}

int kgfolcl_extract(kgectx *gp, kghds *heap, lpmctx *pctx, kgfohdl *h, const char *ds,
                    const char *group, const char *output) {
  kgfolclArgs a;
  // Stands as the result when the argument vector cannot be built and the tool is not run.
  int r = KFMU_FAILED;
  if (kgfolcl_args(&a, gp, heap, ds, group, output)) {
    KGF_PRINT(gp, "kfmu_main called with args:");
    for (int i = 2; i < a.argc; i++) KGF_PRINT(gp, " %s", a.argv[i]);
    KGF_PRINT(gp, "\n");
    r = kfmu_main(pctx, nullptr, 0, a.argc, a.argv);
    // Counted errors: the copy may hold filler where the disks could not be read.
    if (r == KFMU_COUNTED) lfidlb(h->lfictx, h->lname);
  }
  kgfolcl_args_free(&a);
  if (r != KFMU_OK) KGF_PRINT(gp, "kfmu_main failed with error %d\n", r);
  // Counted errors are a failure as well; their copy has been deleted above.
  return r == KFMU_OK;
}

int kgfolcl_copyin(slos *rec, kgectx *gp, kghds *heap, kgfohdl *h, const char *ds, const char *group) {
  lpmctx *pctx = lpmprinit();
  if (pctx == nullptr) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfolclmeta", nullptr);
    return 0;
  }
  char output[LFI_NAME_MAX];
  snprintf(output, sizeof output, "%s", lfinamtext(h->lfictx, h->lname));
  const int ok = kgfolcl_extract(gp, heap, pctx, h, ds, group, output);
  if (!ok) {
    // An error left on the stack is moved into the record and the stack reset. Without one, the
    // record still gets a plain failure, so a 0 from here comes with a reason.
    if (kgeges(gp)) {
      kgfo_kge2slos(rec, gp, 0, "kgfolclcpi1", KGFO_ERR_OTHER);
      kgeres_where(gp, "kgfolclcpi1");
    } else {
      kgfo_fail(rec, KGFO_ERR_OTHER, "kgfolclcpi2", nullptr);
    }
  }
  lpmprterm(pctx);
  return ok;
}

int kgfolcl_open(slos *rec, kgectx *gp, kgfohdl *h) {
  h->lfile = lfilini(h->lfictx, LFI_KIND_BINARY, 2, 64, 1, 4, "kgfo");
  if (h->lfile == nullptr) {
    fail_text(rec, gp, "kgfolclopn1", "kgfolcl_open: lfilini failed\n");
    return 0;
  }
  if (lfiopn(h->lfictx, h->lfile, h->lname) != 0) {
    lficls(h->lfictx, h->lfile);
    // Cleared so that kgfolcl_discard does not close the same file a second time.
    h->lfile = nullptr;
    fail_text(rec, gp, "kgfolclopn2", "kgfolcl_open: lfiopn failed\n");
    return 0;
  }
  KGF_PRINT(gp, "kgfolcl_open opened file %s\n", h->lclname);
  return 1;
}

int kgfolcl_read(slos *rec, kgectx *gp, kgfohdl *h, u32 off, u32 len, void *buf) {
  char line[128];
  if (lfiskbn(h->lfictx, h->lfile, 0, off, 1) != 0) {
    snprintf(line, sizeof line, "kgfolcl_read: lfiseek failed (off=%u)\n", off);
    fail_text(rec, gp, "kgfolclrd1", line);
    return 0;
  }
  // A short read is a failure: 100 bytes for a request of 512 answer 0, and the buffer's content
  // must not be used.
  if (lfird(h->lfictx, h->lfile, buf, len) != static_cast<long>(len)) {
    snprintf(line, sizeof line, "kgfolcl_read: lfird failed (off=%u, len=%u)\n", off, len);
    fail_text(rec, gp, "kgfolclrd2", line);
    return 0;
  }
  return 1;
}

// A length that cannot be read gives 0, the same answer as for an empty file.
u64 kgfolcl_size(kgfohdl *h) {
  u64 bytes = 0;
  return lfilen(h->lfictx, h->lname, &bytes) == 0 ? bytes : 0;
}

// Each field is cleared once released, so a second call finds nothing to do. The order matters:
// the file is closed, then deleted through its name object, then that object is freed, and the
// directory goes last.
void kgfolcl_discard(kgfohdl *h) {
  if (h->lfile != nullptr) lficls(h->lfictx, h->lfile);
  h->lfile = nullptr;
  if (h->lname != nullptr) {
    lfidlb(h->lfictx, h->lname);  // a copy that is not there is as good
    lfifno(h->lfictx, h->lname);
  }
  h->lname = nullptr;
  if (h->lcldir[0] != '\0') sltmprmdir(h->lcldir);
  h->lcldir[0] = '\0';
}

int kgfolcl_terminate(slos *, kgectx *gp, kgfohdl *h) {
  KGF_PRINT(gp, "kgfolcl_terminate clearing file %s\n", h->lclname);
  if (h->lfile != nullptr) lficls(h->lfictx, h->lfile);
  h->lfile = nullptr;
  // Deleted here first so that a failure reaches the trace; kgfolcl_discard tries again without a
  // message and releases the name and the directory.
  if (h->lname != nullptr && lfidlb(h->lfictx, h->lname) != 0)
    KGF_PRINT(gp, "kgfolcl_terminate: lfidlb failed to delete temp file %s\n", h->lclname);
  kgfolcl_discard(h);
  return 1;
}

kgfohdl *kgfoOpenDirty(slos *rec, kgfoctx *ctx, const char *ds, const char *group, u32 blksz) {
  slosClear(rec);
  kgfohdl *h = kgfoAllocHandle(rec, ctx, 1);
  if (h == nullptr) return nullptr;
  h->mode = KGFO_MODE_LOCAL;
  h->blksz = blksz;
  kgectx *gp = h->fp.conn.gctx;
  bool ok = false;
  const bool finished = kge_frame(gp, [&] {
    if (!kgfolcl_pick_fname(rec, gp, h, group)) return;
    KGF_PRINT(gp, "kgfoOpenDirty: picked filename\n");
    KGF_PRINT(gp, "kgfoOpenDirty: copying registry\n");
    if (!kgfolcl_copyin(rec, gp, ctx->heap, h, ds, group)) return;
    h->pblksz = 1;
    // Whole blocks only: 1000000 bytes in blocks of 4096 give 244. A block size of 0 gives size 0
    // instead of a division by zero.
    h->size = blksz != 0 ? kgfolcl_size(h) / blksz : 0;
    KGF_PRINT(gp, "kgfoOpenDirty: opening copy\n");
    ok = kgfolcl_open(rec, gp, h) != 0;
  });
  // Only a raised error still has to be put into the record; a step that answered 0 has filled it
  // already.
  if (!finished) {
    kgfoSignalError(rec, gp, 0, "kgfoOpenDirty01");
    kgeres_where(gp, "kgfoOpenDirty01");
  }
  if (!finished || !ok) {
    // Nothing of a failed open stays: the copy, its name and its directory go.
    kgfolcl_discard(h);
    // Comes after the discard, which still needs the handle's file context and names.
    kgfoFreeHandle(ctx, h, 0);
    h = nullptr;
  }
  KGFO_DUMP(ctx->gp, h != nullptr, rec);
  return h;
}
