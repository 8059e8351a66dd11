// File operations of the file-access library: open, the two-phase create and its commit,
// close, delete, rename and the mount check.
#include <string.h>

#include "kgfo_int.h"

namespace {

// The name of a file of `type` for an open or a delete (create: false) or a
// create (true); false for a refused type.
bool file_name(char (&out)[KGFO_NAME_MAX + 1], const char *group, u32 type, const char *name,
               bool create) {
  // The name argument is not used for this type. With group DATA an open or a delete gets
  // "+DATA.255.4294967295" and a create gets "+DATA.255.1".
  if (type == KGFO_FILE_TYPE_NUMBERED) {
    snprintf(out, sizeof out, "+%s.%d.%lu", group, KGFO_REGISTRY_FILE, create ? 1ul : 4294967295ul);
    return true;
  }
  if (type != KGFO_FILE_TYPE_NAMED || name == nullptr) return false;
  if (create) {
    snprintf(out, sizeof out, "+%s/%s", group, name);
    return true;
  }
  // An open or a delete takes the name as it stands, without adding the group, so it must already
  // be a full name such as the one kgfoCreate2P writes back. A name of 320 characters or more is
  // refused rather than cut.
  if (strlen(name) >= KGFO_NAME_MAX) return false;
  snprintf(out, sizeof out, "%s", name);
  return true;
}

// What an asked mode opens: the handle's mode and kgfpOpen's number for the
// access text the instance gets.
struct OpenMode {
  // hmode is what the handle remembers and access is what kgfpOpen is told; they are separate
  // because KGFO_MODE_READ_ALT opens as KGFO_MODE_READ and is not kept on the handle.
  u32 asked, hmode;
  i32 access;
};
// KGFO_MODE_LOCAL has no row, so kgfoOpenFile refuses it.
constexpr OpenMode kOpenModes[] = {
    {KGFO_MODE_READ, KGFO_MODE_READ, KGFP_OPEN_READ},
    {KGFO_MODE_READ_ALT, KGFO_MODE_READ, KGFP_OPEN_READ},
    {KGFO_MODE_RDWR, KGFO_MODE_RDWR, KGFP_OPEN_WRITE},
    {KGFO_MODE_RS, KGFO_MODE_RS, KGFP_OPEN_RS},
};

// NULL for a mode the open refuses.
const OpenMode *open_mode(u32 asked) {
  for (const OpenMode &m : kOpenModes)
    if (m.asked == asked) return &m;
  return nullptr;
}

}  // namespace

// Checks the mode and the name before it borrows a handle, since kgfoAllocHandle may have to
// connect. Once the entry guard has let the call in, every path runs through the leave label,
// which takes the guard's count down again.
kgfohdl *kgfoOpenFile(slos *rec, kgfoctx *ctx, const char *group, u32 blksz, u32 mode, u32 type,
                      const char *name) {
  slosClear(rec);
  if (!KGFO_ENTER(rec, ctx, "kgfoOpn4")) return nullptr;
  kgectx *gp = ctx->gp;
  KGF_TRC(gp, 3, "kgfoOpenFile ctx=%p dg=%s mode=%d \n", static_cast<void *>(ctx), group, mode);
  kgfohdl *h = nullptr;
  const OpenMode *om = open_mode(mode);
  char fname[KGFO_NAME_MAX + 1];
  if (om == nullptr) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoOpenFile05", nullptr);
    goto leave;
  }
  if (!file_name(fname, group, type, name, false)) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoOpenFile03", nullptr);
    goto leave;
  }
  h = kgfoAllocHandle(rec, ctx, 0);
  if (h == nullptr) goto leave;
  h->blksz = blksz;
  h->mode = om->hmode;
  {
    // These variables sit in a block of their own because the jumps to leave may not pass over
    // initialised variables that are still in scope there.
    kgectx *hgp = h->fp.conn.gctx;
    u64 pbs = 0, fsz = 0;
    if (!kgfo_call(rec, hgp, "kgfoOpenFile01", [&] {
          return kgfpOpen(fname, type, om->access, blksz, &h->fp, &pbs, &fsz) != 0;
        })) {
      // The open's failure is recorded through the handle's own error context, so the handle is
      // given back after kgfo_call has returned. Setting h to NULL keeps the leave step from
      // closing it again.
      kgfoFreeHandle(ctx, h, 0);
      h = nullptr;
      goto leave;
    }
    h->pblksz = pbs;
    h->size = fsz;
    KGF_PRINT(gp, "kgfoOpen: success hdl=%p ctx=%p\n", static_cast<void *>(h), static_cast<void *>(ctx));
  }
// KGFO_LEAVE stands first in the test so that the count drops even when h is NULL. If it reports
// an overlap, a file that did open is closed and the caller gets NULL.
leave:
  // The overlap is what the record tells; the close's own failure is dropped.
  if (!KGFO_LEAVE(rec, ctx, "kgfoOpn5") && h != nullptr) {
    kgf_quiet(h->fp.conn.gctx, "kgfoOpn5", [&] { kgfpClose(&h->fp); });
    kgfoFreeHandle(ctx, h, 0);
    h = nullptr;
  }
  KGFO_DUMP(gp, h != nullptr, rec);
  return h;
}

// First half of the create: the handle it answers belongs to a file not yet committed, and
// kgfoCommit2P must follow. For a named file, name goes in relative to the group and comes back as
// the generated name, so the buffer needs KGFO_NAME_MAX + 1 bytes.
kgfohdl *kgfoCreate2P(slos *rec, kgfoctx *ctx, const char *group, u32 blksz, u32 size, u32 type,
                      char *name) {
  slosClear(rec);
  if (!KGFO_ENTER(rec, ctx, "kgfoCr2P06")) return nullptr;
  kgectx *gp = ctx->gp;
  kgfohdl *h = nullptr;
  char fname[KGFO_NAME_MAX + 1];
  // file_name would refuse this too; the separate test gives the missing name its own tag,
  // kgfoCr2P03 instead of kgfoCr2P04.
  if (type == KGFO_FILE_TYPE_NAMED && name == nullptr) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoCr2P03", nullptr);
  } else if (!file_name(fname, group, type, name, true)) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoCr2P04", nullptr);
  } else if ((h = kgfoAllocHandle(rec, ctx, 0)) != nullptr) {
    h->mode = KGFO_MODE_RDWR;
    h->blksz = blksz;
    // glen goes in as the room in gen and comes back as the length of the generated name; the
    // array has one byte more for the terminator.
    u64 pbs = 0, glen = KGFO_NAME_MAX;
    char gen[KGFO_NAME_MAX + 1] = "";
    if (!kgfo_call(rec, h->fp.conn.gctx, "kgfoCr2P01",
                   [&] { return kgfpCreate(fname, type, blksz, size, &h->fp, &pbs, gen, &glen) != 0; })) {
      kgfoFreeHandle(ctx, h, 0);
      h = nullptr;
    } else {
      h->pblksz = pbs;
      h->size = size;
      if (name != nullptr) {
        if (glen <= KGFO_NAME_MAX) {
          memcpy(name, gen, glen);
          name[glen] = '\0';
        } else {
          kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoCr2P05", nullptr);
        }
      }
    }
  }
  if (!KGFO_LEAVE(rec, ctx, "kgfoCr2P07") && h != nullptr) {
    // The file is not committed yet, so an overlap ends in kgfpAbort here, where kgfoOpenFile uses
    // kgfpClose.
    kgf_quiet(h->fp.conn.gctx, "kgfoCr2P07", [&] { kgfpAbort(&h->fp); });
    kgfoFreeHandle(ctx, h, 0);
    h = nullptr;
  }
  KGFO_DUMP(gp, h != nullptr, rec);
  return h;
}

// Second half of the create. A NULL handle counts as committed and answers 1. A handle that passes
// the check is used up by the call, so the caller must neither close it nor commit it again, even
// after a 0.
int kgfoCommit2P(slos *rec, kgfoctx *ctx, kgfohdl *h) {
  slosClear(rec);
  if (!KGFO_ENTER(rec, ctx, "kgfocmt2P4")) return 0;
  kgectx *gp = ctx->gp;
  int committed = 1;
  if (h != nullptr) {
    if (!kgfoVerifyHandle(rec, ctx, h, "kgfocmt2P3")) {
      committed = 0;
    } else {
      KGF_TRC(gp, 3, "kgfoCommit2P: kgfpCommit hdl=%p\n", static_cast<void *>(h));
      committed = kgfo_call(rec, h->fp.conn.gctx, "kgfoCmt2P1", [&] { return kgfpCommit(&h->fp) != 0; });
      kgfoFreeHandle(ctx, h, 0);  // gone whatever the outcome
    }
  }
  // An overlap turns the answer into 0 even if kgfpCommit itself worked.
  if (!KGFO_LEAVE(rec, ctx, "kgfocmt2P5")) committed = 0;
  KGFO_DUMP(gp, committed, rec);
  return committed;
}

// Create, commit and open run one after the other, each with its own entry and leave. This
// function must not enter the guard itself: the inner calls would find the count at 1 and fail as
// overlaps.
kgfohdl *kgfoCreateFile(slos *rec, kgfoctx *ctx, const char *group, u32 blksz, u32 size, u32 type,
                        char *name) {
  slosClear(rec);
  kgfohdl *h = kgfoCreate2P(rec, ctx, group, blksz, size, type, name);
  if (h == nullptr || !kgfoCommit2P(rec, ctx, h)) return nullptr;
  // For a named file, name now holds the generated full name that kgfoCreate2P wrote, which is the
  // form the open expects. If the open fails, the committed file stays.
  return kgfoOpenFile(rec, ctx, group, blksz, KGFO_MODE_RDWR, type, name);
}

// A NULL or foreign handle answers KGFO_ERR_CLOSE and is left alone. One that passes the check is
// released whether or not the close worked, so a failed close must not be tried again with the
// same handle.
u32 kgfoCloseFile(slos *rec, kgfoctx *ctx, kgfohdl *h) {
  slosClear(rec);
  if (!KGFO_ENTER(rec, ctx, "kgfoCls05")) return KGFO_ERR_OTHER;
  kgectx *gp = ctx->gp;
  KGF_PRINT(gp, "kgfoCloseFile ctx=%p hdl=%p\n", static_cast<void *>(ctx), static_cast<void *>(h));
  u32 result = KGFO_ERR_CLOSE;
  if (kgfoVerifyHandle(rec, ctx, h, "kgfoCls2")) {
    bool closed;
    // A local copy is ended by kgfolcl_terminate with the context's error context; the other modes
    // close through the handle's own.
    if (h->mode == KGFO_MODE_LOCAL)
      closed = kgfolcl_terminate(rec, ctx->gp, h) != 0;
    else
      closed = kgfo_call(rec, h->fp.conn.gctx, "kgfoCls3", [&] { return kgfpClose(&h->fp) != 0; });
    kgfoFreeHandle(ctx, h, 0);
    result = closed ? KGFO_SUCCESS : KGFO_ERR_CLOSE;
  }
  if (!KGFO_LEAVE(rec, ctx, "kgfoCls06")) result = KGFO_ERR_OTHER;
  KGFO_DUMP(gp, result == KGFO_SUCCESS, rec);
  return result;
}

// Borrows a handle just for its connection and gives it back at once; no file is opened. The name
// takes the same form as in kgfoOpenFile, and result stays at KGFO_ERR_OTHER unless kgfpDelete
// succeeds.
u32 kgfoDeleteFile(slos *rec, kgfoctx *ctx, const char *group, u32 type, const char *name) {
  slosClear(rec);
  if (!KGFO_ENTER(rec, ctx, "kgfoDel04")) return KGFO_ERR_OTHER;
  kgectx *gp = ctx->gp;
  u32 result = KGFO_ERR_OTHER;
  char fname[KGFO_NAME_MAX + 1];
  if (!file_name(fname, group, type, name, false)) {
    kgfo_fail(rec, KGFO_ERR_OTHER, "kgfoDel03", nullptr);
  } else if (kgfohdl *h = kgfoAllocHandle(rec, ctx, 0)) {
    if (kgfo_call(rec, h->fp.conn.gctx, "kgfoDel02", "kgfoDel01",
                  [&] { return kgfpDelete(&h->fp, fname, type) != 0; }))
      result = KGFO_SUCCESS;
    kgfoFreeHandle(ctx, h, 0);
  }
  if (!KGFO_LEAVE(rec, ctx, "kgfoDel05")) result = KGFO_ERR_OTHER;
  KGFO_DUMP(gp, result == KGFO_SUCCESS, rec);
  return result;
}

// Unlike the open and the delete, this takes the present name relative to the group: DATA and a/b
// become "+DATA/a/b". newname is passed on as given. On success name is overwritten with the
// generated name, so it needs KGFO_NAME_MAX + 1 bytes; on failure it is unchanged.
u32 kgfoRenameFile(slos *rec, kgfoctx *ctx, const char *group, u32 type, const char *newname,
                   char *name) {
  slosClear(rec);
  kgectx *gp = ctx->gp;
  if (type != KGFO_FILE_TYPE_NAMED || name == nullptr || newname == nullptr) {
    kgfo_fail(rec, KGFO_ERR_OTHER, type == KGFO_FILE_TYPE_NUMBERED ? "kgfoRenameFile05" : "kgfoRenameFile03",
              nullptr);
    KGFO_DUMP(gp, 0, rec);
    return KGFO_ERR_BADARG;
  }
  char fname[KGFO_NAME_MAX + 1];
  // The result needs no test, because the type and the name were checked above and nothing else
  // makes this form fail.
  file_name(fname, group, type, name, true);
  u32 result = KGFO_ERR_OTHER;
  if (kgfohdl *h = kgfoAllocHandle(rec, ctx, 0)) {
    u64 glen = KGFO_NAME_MAX;
    char gen[KGFO_NAME_MAX + 1] = "";
    // The file's own name goes first and the new one second, as the instance's
    // statement takes them (:NAME renamed to :tname).
    if (kgfo_call(rec, h->fp.conn.gctx, "kgfoRenameFile02", "kgfoRenameFile01",
                  [&] { return kgfpRename(&h->fp, fname, newname, gen, &glen, type) != 0; })) {
      // A longer generated name is cut here instead of refused: a glen of 325 copies 320 bytes and
      // puts the terminator at name[320].
      const u64 n = glen <= KGFO_NAME_MAX ? glen : u64{KGFO_NAME_MAX};
      memcpy(name, gen, n);
      name[n] = '\0';
      result = KGFO_SUCCESS;
    }
    kgfoFreeHandle(ctx, h, 0);
  }
  KGFO_DUMP(gp, result == KGFO_SUCCESS, rec);
  return result;
}

// Asks the instance for the group's state over a borrowed connection. The answer is taken from
// rec->code on failure, so rec must not be NULL.
u32 kgfoCheckMount(slos *rec, kgfoctx *ctx, const char *group) {
  kgectx *gp = ctx->gp;
  KGF_TRC(gp, 3, "kgfoCheckMount ctx=%p dg=%s\n", static_cast<void *>(ctx), group);
  kgfohdl *h = kgfoAllocHandle(rec, ctx, 0);
  if (h == nullptr) {
    KGFO_DUMP(gp, 0, rec);
    return rec->code != 0 ? rec->code : u32{KGFO_ERR_UNREACHABLE};
  }
  char state[30] = "";
  bool mounted = false;
  if (kgfo_call(rec, h->fp.conn.gctx, "kgfoCkMt01",
                [&] { return kgfpGroupState(group, &h->fp, state, sizeof state) != 0; })) {
    // The match is exact: a state of "DISMOUNTED" for group DATA gives the text "diskgroup DATA
    // not mounted (DISMOUNTED)" and the answer 6.
    mounted = strcmp(state, "MOUNTED") == 0;
    if (!mounted) {
      char text[159];
      snprintf(text, sizeof text, "diskgroup %s not mounted (%s)", group, state);
      kgfo_fail(rec, KGFO_ERR_NOTMOUNTED, "kgfoCkMt03", text);
    }
  }
  kgfoFreeHandle(ctx, h, 1);
  KGF_TRC(gp, 3, "kgfoCheckMount dg=%s ok=%d\n", group, mounted ? 1 : 0);
  KGFO_DUMP(gp, mounted, rec);
  return mounted ? u32{KGFO_SUCCESS} : rec->code;
}
