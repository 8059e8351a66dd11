/* What the file-access library's files share: the entry guard and the
 * library's source tags. */
#ifndef KRG_DISKGROUP_KGFO_INT_H
#define KRG_DISKGROUP_KGFO_INT_H

#include "kgf_int.h"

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
