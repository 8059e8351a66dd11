/* What the file-access library's files share: its context and handle, the
 * per-thread data, handle allocation and checks, the translation of errors
 * into the OS error record, the entry guard, the local copy and the
 * library's source tags.
 *
 * Convention as in kgfo.h, but for kgfoVerifyHandle, kgfoFreeHandle and the
 * local-copy steps (kgfolcl_*): 1 success, 0 failure (the record filled). */
#ifndef KRG_DISKGROUP_KGFO_INT_H
#define KRG_DISKGROUP_KGFO_INT_H

#include "kgf_int.h"
#include "kgfo.h"
#include "kgfp.h"

struct kgfohdl {
  kgfoctx *ctx;
  kgfphdl fp;
  u32 blksz;
  u64 pblksz;
  u64 size; /* blocks */
  u32 mode;
  /* A local copy: its file library context, open file, name object, base
   * name and the private directory that holds it. */
  void *lfictx;
  lfifil *lfile;
  lfinam *lname;
  char lclname[KGFO_NAME_MAX];
  char lcldir[KGFO_NAME_MAX];
};

typedef struct kgfoTsd {
  void *metactx;
  void *heap;
  u32 flags; /* KGFO_TSD_LEVEL: the context's level is applied */
  u32 level;
} kgfoTsd;
enum { KGFO_TSD_LEVEL = 2 };

struct kgfoctx {
  kgectx *gp;
  kghds *heap;
  void *env;
  kgfohdl *prebuilt; /* NULL while lent out */
  u32 level;
  u32 nesting; /* entry guard; not put back after an overlap */
  lpmctx *pctx;
  sltsky key;
  u32 key_ok;
  sltsctx *ts;
  sltsmx slotmx; /* guards the pre-built slot */
};

void kgfoThreadSetup(kgfoctx *ctx);
void kgfoTraceDumpOnError(kgectx *gp, u32 ok, const slos *rec, const char *file, u32 line);

kgfohdl *kgfoAllocHandle(slos *rec, kgfoctx *ctx, u32 env_only);
/* The pre-built handle back into its slot, any other destroyed; 0 for a
 * handle of another context.  Nothing raised while releasing it reaches the
 * caller; disconnect only goes to the trace. */
int kgfoFreeHandle(kgfoctx *ctx, kgfohdl *hdl, u32 disconnect);
int kgfoVerifyHandle(slos *rec, kgfoctx *ctx, kgfohdl *hdl, const char *tag);
void kgfo_kge2slos(slos *rec, kgectx *gp, u32 err, const char *tag, u32 status);
void kgfoSignalError(slos *rec, kgectx *gp, u32 err, const char *tag);
void kgfoConnectError(slos *rec, kgectx *gp, const char *tag);
void kgfoConcurrentAccess(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line);

int kgfolcl_pick_fname(slos *rec, kgectx *gp, kgfohdl *hdl, const char *group);
int kgfolcl_copyin(slos *rec, kgectx *gp, kghds *heap, kgfohdl *hdl, const char *ds,
                   const char *group);
/* The dump tool's argument vector of one extraction; kgfolcl_args_free
 * releases the copy of the discovery string.  0 when the string has more
 * than KGFO_DS_MAX components. */
typedef struct kgfolclArgs {
  char *argv[KGFO_ARGV_MAX];
  int argc;
  char ext[128];
  char *dscopy;
  kgectx *gp;
  kghds *heap;
} kgfolclArgs;
int kgfolcl_args(kgfolclArgs *a, kgectx *gp, kghds *heap, const char *ds, const char *group,
                 const char *output);
void kgfolcl_args_free(kgfolclArgs *a);
int kgfolcl_extract(kgectx *gp, kghds *heap, lpmctx *pctx, kgfohdl *hdl, const char *ds,
                    const char *group, const char *output);
int kgfolcl_open(slos *rec, kgectx *gp, kgfohdl *hdl);
int kgfolcl_read(slos *rec, kgectx *gp, kgfohdl *hdl, u32 off, u32 len, void *buf);
u64 kgfolcl_size(kgfohdl *hdl);
int kgfolcl_terminate(slos *rec, kgectx *gp, kgfohdl *hdl);
/* Deletes what a local copy left (file, name object, private directory). */
void kgfolcl_discard(kgfohdl *hdl);

/* Entry guard of open, create, commit, close and delete: false when another
 * guarded call is inside (the record then says so).  The counter is a plain
 * one without a lock: it finds overlapping calls, it does not keep them apart
 * (the adapter calls from one thread per store).  It is not put back after an
 * overlap, so every later guarded call fails as well. */
bool kgfo_enter(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line);
bool kgfo_leave(slos *rec, kgfoctx *ctx, const char *tag, const char *file, u32 line);
#define KGFO_ENTER(rec, ctx, tag) kgfo_enter((rec), (ctx), (tag), __FILE__, __LINE__)
#define KGFO_LEAVE(rec, ctx, tag) kgfo_leave((rec), (ctx), (tag), __FILE__, __LINE__)
#define KGFO_DUMP(gp, ok, rec) kgfoTraceDumpOnError((gp), (ok), (rec), __FILE__, __LINE__)

/* A failure the library found itself: status, tags "kgfo" and `tag`, and
 * a text when one is given. */
void kgfo_fail(slos *rec, u32 status, const char *tag, const char *text);

/* Runs a call-layer body inside an error frame of gp: a body that returns
 * false with its error on the stack ends in the record through
 * kgfoSignalError with `failed`, an error raised in it with `raised`, and
 * the stack is reset.  True when the body succeeded. */
template <class F>
bool kgfo_call(slos *rec, kgectx *gp, const char *failed, const char *raised, F &&body) {
  bool ok = false;
  const bool done = kge_frame(gp, [&] { ok = body(); });
  if (done && ok) return true;
  const char *tag = done ? failed : raised;
  kgfoSignalError(rec, gp, 0, tag);
  kgeres_where(gp, tag);
  return false;
}
/* The same with one tag for both. */
template <class F>
bool kgfo_call(slos *rec, kgectx *gp, const char *tag, F &&body) {
  return kgfo_call(rec, gp, tag, tag, static_cast<F &&>(body));
}

#endif /* KRG_DISKGROUP_KGFO_INT_H */
