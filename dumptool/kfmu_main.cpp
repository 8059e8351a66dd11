// The entry: one context per run, initialised, parsed, run in its phases inside the error
// frame, and released whole on every way out.
#include <stdlib.h>
#include <string.h>

#include "kfmu_int.h"

// A run keeps its state in one zero-filled block, which kfmu_main allocates, passes to each phase
// and frees last. kfmuInit builds the message context, the lists and the library state, then the
// options are parsed and kfmuRun either reads back a previous dump or makes a new one. A signalled
// message unwinds to the single catch in kfmu_main, so the final flush and kfmuTerm follow both
// success and failure. The zero fill matters because teardown tests pointers that an early failure
// never set.
static_assert(sizeof(kfmuctx) <= KFMU_PRIVATE, "the context lives in the run's private block");

void kfmuListInit(kfmulink *head) { head->next = head->prev = head; }

// The old predecessor is reached through at->prev, so it must be linked to e before at->prev is
// overwritten. On an empty list the head is its own predecessor and the same four steps work
// without a special case.
void kfmuListBefore(kfmulink *at, kfmulink *e) {
  e->next = at;
  e->prev = at->prev;
  at->prev->next = e;
  at->prev = e;
}

void kfmuListAppend(kfmulink *head, kfmulink *e) { kfmuListBefore(head, e); }
void kfmuListPush(kfmulink *head, kfmulink *e) { kfmuListBefore(head->next, e); }

// Does not return null, so callers need no check. Exhaustion is signalled instead, which ties this
// call to code running inside the try of kfmu_main; kfmuLibAlloc is the variant that hands the
// null back.
void *kfmuAlloc(kfmuctx *ctx, size_t size) {
  void *p = lmmcalloc(ctx->mem, ctx->heap, 1, size, 0, "kfmu");
  if (p == nullptr) kfmuInternalNum(ctx, "Out of memory", size);
  return p;
}

void kfmuFree(kfmuctx *ctx, void *p) { lmmfree(ctx->mem, ctx->heap, p, 0); }

namespace {

// Runs before the try block is entered, so failure is reported by returning 0 and not by a signal.
int kfmuInit(kfmuctx *ctx) {
  ctx->msg = lemini("RORUZ", "VDMP", 600, 601);
  if (ctx->msg == nullptr) return 0;
  ctx->params = lrmini();
  if (ldxnow(ctx->date) != 0) {
    lsfarg args[] = {kfmuS("Date error"), kfmuS("")};
    lemrec(ctx->msg, 600, LEM_SEV_RECORD, args, 2);
    return 0;
  }
  ctx->out = lfistd(ctx->mem, LFI_STDOUT);
  ctx->err = lfistd(ctx->mem, LFI_STDERR);
  for (kfmulink *l : {&ctx->groups, &ctx->libs, &ctx->diskstrings, &ctx->excludes, &ctx->dumps,
                      &ctx->extracts, &ctx->outputs, &ctx->prints})
    kfmuListInit(l);
  ctx->next_rdn = 1;
  ctx->little = 1;
  kfmuLibCallbacks(ctx, &ctx->callbacks);
  // The library can allocate through kfmuLibAlloc from here on, so mem and heap must already be in
  // the context.
  ctx->kfkl = kfklInit(&kfmuPrintTable, ctx, ctx, kfmuLibAlloc, kfmuLibFree);
  return ctx->kfkl != nullptr;
}

void free_params(kfmuctx *ctx, kfmulink *list) {
  for (kfmuparam *p : kfmuEach<kfmuparam>(*list)) {
    kfmuFree(ctx, p->text);
    kfmuFree(ctx, p);
  }
}

// Everything the run opened or allocated goes, whatever phase it ended in.
void kfmuTerm(kfmuctx *ctx) {
  // A null link means kfmuInit stopped before the lists were set up, and walking them would follow
  // null pointers.
  if (ctx->groups.next != nullptr) {
    for (kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups)) {
      kfmuCloseFile(ctx, &g->image_name, &g->image);
      kfmuCloseFile(ctx, &g->map_name, &g->map);
      kfmuFree(ctx, g->aubuf);
      for (kfmudsk *d : kfmuEach<kfmudsk>(g->disks)) {
        kfmuCloseDisk(d);
        kfmuFree(ctx, d->heartbeat);
        kfmuFree(ctx, d);
      }
      for (kfmufile *f : kfmuEach<kfmufile>(g->files)) {
        kfmuCloseFile(ctx, &f->fname, &f->file);
        kfmuFree(ctx, f->map);
        kfmuFree(ctx, f);
      }
      for (kfmublk *b : kfmuEach<kfmublk>(g->prints)) {
        // These records still point at disks freed just above, so that pointer must not be
        // followed here.
        for (kfmuaud *a : kfmuEach<kfmuaud>(b->found)) kfmuFree(ctx, a);
        kfmuFree(ctx, b);
      }
      kfmuCloseImages(ctx, g);
      kfmuFree(ctx, g);
    }
    // Disks refer to their library, so their handles are closed before the library contexts are
    // terminated, and kfklTerm follows after both.
    for (kfmulib *l : kfmuEach<kfmulib>(ctx->libs)) {
      for (kfmuxcl *x : kfmuEach<kfmuxcl>(l->excluded)) kfmuFree(ctx, x);
      kfklTermCtx(l->ctx);
      kfmuFree(ctx, l);
    }
    for (kfmulink *l : {&ctx->diskstrings, &ctx->excludes, &ctx->dumps, &ctx->extracts,
                        &ctx->outputs, &ctx->prints})
      free_params(ctx, l);
  }
  // The report may be the standard output object made in kfmuInit, which is not closed as a dump
  // file.
  if (ctx->report != ctx->out) kfmuCloseFile(ctx, &ctx->report_name, &ctx->report);
  kfmuCloseText(ctx);
  lfifno(ctx->mem, ctx->readdir);
  lfifno(ctx->mem, ctx->dumpdir);
  lrmtrm(ctx->params);
  kfklTerm(ctx->kfkl);
  lemtrm(ctx->msg);
}

void kfmuRun(kfmuctx *ctx) {
  if (ctx->directory[0] != '\0') {
    // A previous dump: nothing is discovered or written; no report is open, so only the
    // block printouts reach standard output.
    ctx->readback = 1;
    kfmuOpenDumpDir(ctx);
    kfmuReadReport(ctx);
    kfmuReadMaps(ctx);
    kfmuEndReport(ctx);
    kfmuPrintAll(ctx);
    return;
  }
  kfmuMakeDumpDir(ctx);
  kfmuOpenReport(ctx);
  kfmuSettings(ctx);
  kfmuDiscover(ctx);
  // Leaving out the scan leaves out extraction as well, while the report is still ended and
  // printing still follows.
  if (!ctx->noscan) {
    kfmuScanGroups(ctx);
    kfmuExtractFiles(ctx);
  }
  kfmuEndReport(ctx);
  kfmuPrintAll(ctx);
}

}  // namespace

extern "C" int kfmu_main(lpmctx *process, void *reserved1, u32 reserved2, int argc, char **argv) {
  if (reserved1 != nullptr || reserved2 != 0) return KFMU_FAILED;
  if (process == nullptr || argc < 1 || argv == nullptr || argv[0] == nullptr) return KFMU_FAILED;
  // An in-process call is recognised by this first argument; argv[1] then carries the caller's
  // context pointer, not text.
  const bool inproc = argc >= 2 && strcmp(argv[0], "kgfo") == 0;
  // Only a process of its own may change its environment: in the caller's process another
  // thread may be reading it.
  if (!inproc) setenv("NLS_LANG", "", 1);
  void *mem = lpmmetactx(process);
  void *heap = lmmtophp(mem);
  auto *ctx = static_cast<kfmuctx *>(lmmcalloc(mem, heap, 1, KFMU_PRIVATE, 0, "kfmu"));
  if (ctx == nullptr) return KFMU_FAILED;
  ctx->process = process;
  ctx->mem = mem;
  ctx->heap = heap;
  ctx->inproc = inproc;
  if (inproc) ctx->caller = reinterpret_cast<kgectx *>(argv[1]);
  int result = KFMU_FAILED;
  if (kfmuInit(ctx)) {
    try {
      if (kfmuParseArgs(ctx, argc, argv)) {
        kfmuRun(ctx);
        // In-process, a run that extracted nothing stays KFMU_FAILED even with no errors counted.
        // With two counted errors, a standalone run gives KFMU_COUNTED.
        if (!ctx->inproc || ctx->extracted) result = ctx->errors != 0 ? KFMU_COUNTED : KFMU_OK;
      } else if (!ctx->inproc) {
        result = KFMU_OK;
      }
    } catch (const lemsignal &) {
      result = KFMU_FAILED;
    }
  }
  // Recorded messages may still be queued, and kfmuTerm destroys both the queue and the report
  // they are written to.
  kfmuFlush(ctx);
  kfmuTerm(ctx);
  lmmfree(mem, heap, ctx, 0);
  return result;
}
