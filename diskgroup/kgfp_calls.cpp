// File and group calls: each one anonymous block of dbms_diskgroup or one query on the
// handle's connection.
#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "kgfp_int.h"

namespace {

// Runs file and group operations as statements on the handle's connection: initialise the
// statement, prepare a text, bind its variables by name, execute. The steps are chained so that
// the first failure skips the rest. The handle's state word orders the calls: kgfpOpen and
// kgfpCreate need a connected handle and turn it into an open one, which kgfpCommit, kgfpClose,
// kgfpAbort and kgfpResize then work on through the stored file number. Commit, close and abort
// finish with kgfpRubout. Block transfers in kgfpIO use a statement of their own, so the one in
// the handle is left alone.
constexpr const char *kSrc = "kgfp";
constexpr u16 kCounted = DAL_TYPE_VCS;

const char kOpen[] = DGM_STMT_OPEN;
const char kCreate[] = DGM_STMT_CREATE;
const char kCommit[] = DGM_STMT_COMMIT;
const char kAbort[] = DGM_STMT_ABORT;
const char kClose[] = DGM_STMT_CLOSE;
const char kRead[] = DGM_STMT_READ;
const char kWrite[] = DGM_STMT_WRITE;
const char kResize[] = DGM_STMT_RESIZE;
const char kDrop[] = DGM_STMT_DROP;
const char kRename[] = DGM_STMT_RENAME;
const char kMapExtent[] = DGM_STMT_MAP_EXTENT;
const char kFileAttr4[] = DGM_STMT_FILE_ATTR;
const char kFileAttr5[] = DGM_STMT_FILE_ATTR_NUMBERED;
const char kGroupState[] = DGM_STMT_GROUP_STATE;
const char kDiskInfo[] = DGM_STMT_DISK_INFO;
const char kGroupDisks[] = DGM_STMT_GROUP_DISKS;
const char kSessionEvent[] = DGM_STMT_SESSION_EVENT;

// Raises unless the handle is connected with no file open. The caller passes its own line number,
// which tells in the error which call was refused.
void check_init(kgfphdl *h, int line) {
  if (h->magic != KGFP_MAGIC_CONN)
    kgeasnmierr(h->conn.gctx, h->conn.fac, "kgfpCheckInit", 2, KGF_NUM(h->magic), KGF_NUM(line));
}

// The counterpart for calls that need an open file.
void check_magic(kgfphdl *h, int line) {
  if (h->magic != KGFP_MAGIC_OPEN)
    kgeasnmierr(h->conn.gctx, h->conn.fac, "kgfpCheckMagic", 2, KGF_NUM(h->magic), KGF_NUM(line));
}

// The length is given, so the text needs no NUL. The const is cast away because the same bind call
// serves output variables too.
int bind_char(kgfnstmt *s, const char *name, const char *text, size_t len) {
  return kgfnStmtBind(s, nullptr, name, const_cast<char *>(text), static_cast<i32>(len), nullptr, DAL_TYPE_CHR);
}
// A name with its NUL.
int bind_name(kgfnstmt *s, const char *name, const char *text) { return bind_char(s, name, text, strlen(text) + 1); }
// The length of the returned text arrives in alen; callers go by that and not by a NUL.
int bind_char_out(kgfnstmt *s, const char *name, char *buf, u32 cap, u16 *alen) {
  return kgfnStmtBind(s, nullptr, name, buf, static_cast<i32>(cap), alen, DAL_TYPE_CHR);
}
template <class T>
int bind_int(kgfnstmt *s, const char *name, T *v) {
  // The size of the variable is bound as its length, so only the integer widths listed here are
  // let through.
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  return kgfnStmtBind(s, nullptr, name, v, sizeof(T), nullptr, DAL_TYPE_INT);
}
int bind_raw(kgfnstmt *s, const char *name, void *p, u64 size) {
  return kgfnStmtBind(s, nullptr, name, p, static_cast<i32>(size), nullptr, DAL_TYPE_BIN);
}

// One block with the handle's :handle on the slot's statement.
int handle_block(kgfphdl *h, const char *text) {
  // The statement slot is prepared anew for each such call. It must have been initialised already,
  // which kgfpOpen or kgfpCreate did.
  return kgfnStmtPrepare(&h->stmt, text) && bind_int(&h->stmt, ":handle", &h->fh) && kgfnStmtExecute(&h->stmt);
}

}  // namespace

int kgfpOpen(const char *name, u32 type, i32 mode, u64 lblksz, kgfphdl *h, u64 *pblksz, u64 *fsz) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpOpen: start\n");
  check_init(h, __LINE__);
  if (!kgfnStmtInit(&h->stmt, &h->conn)) {
    KGF_PRINT(gp, "kgfpOpen: end (hdl=%p)\n", static_cast<void *>(h));
    return 0;
  }
  const char *fmode = mode == KGFP_OPEN_READ ? "r" : mode == KGFP_OPEN_RS ? "rs" : "w";
  // The binds take addresses, so these locals must live until the execute.
  u32 t = type;
  u64 bs = lblksz;
  int ok = kgfnStmtPrepare(&h->stmt, kOpen) && bind_name(&h->stmt, ":NAME", name) &&
           bind_name(&h->stmt, ":fmode", fmode) && bind_int(&h->stmt, ":type", &t) &&
           bind_int(&h->stmt, ":lblksize", &bs) && bind_int(&h->stmt, ":handle", &h->fh) &&
           bind_int(&h->stmt, ":pblksz", pblksz) && bind_int(&h->stmt, ":fsz", fsz) && kgfnStmtExecute(&h->stmt);
  if (ok) {
    // Set only after the execute succeeded. The statement stays in the slot for the later calls on
    // this file, and the block size is kept because the slicing and the cache divide by it.
    h->magic = KGFP_MAGIC_OPEN;
    h->lblksz = lblksz;
  } else {
    KGF_CHECK(gp, "KGFCHECK kgfpOpen01c: ok: FAILED at %s:%d\n", kSrc);
    // A failed open gives its statement back and leaves the state word as it was, so the handle
    // does not pass for an open one.
    kgfnStmtRelease(&h->stmt);
  }
  KGF_PRINT(gp, "kgfpOpen: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

int kgfpCreate(const char *name, u32 type, u64 lblksz, u64 fsz, kgfphdl *h, u64 *pblksz, char *genname,
               u64 *genlen) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpCreate: start (hdl=%p type=%d name=%s)\n", static_cast<void *>(h), type, name);
  check_init(h, __LINE__);
  if (!kgfnStmtInit(&h->stmt, &h->conn)) {
    KGF_PRINT(gp, "kgfpCreate: end (hdl=%p)\n", static_cast<void *>(h));
    return 0;
  }
  u32 t = type;
  u64 bs = lblksz, size = fsz;
  // On entry *genlen is the room in genname, on success the length of the generated name: 256 in,
  // 30 out. The bind reports a 16-bit length, hence the detour through alen; after a failure
  // *genlen is unchanged.
  u16 alen = 0;
  int ok = kgfnStmtPrepare(&h->stmt, kCreate) && bind_name(&h->stmt, ":NAME", name) &&
           bind_int(&h->stmt, ":type", &t) && bind_int(&h->stmt, ":lblksize", &bs) &&
           bind_int(&h->stmt, ":fsz", &size) && bind_int(&h->stmt, ":handle", &h->fh) &&
           bind_int(&h->stmt, ":pblksz", pblksz) &&
           bind_char_out(&h->stmt, ":genfname", genname, static_cast<u32>(*genlen), &alen) &&
           kgfnStmtExecute(&h->stmt);
  if (ok) {
    h->magic = KGFP_MAGIC_OPEN;
    h->lblksz = lblksz;
    *genlen = alen;
  } else {
    KGF_CHECK(gp, "KGFCHECK kgfpCreate01c: ok: FAILED at %s:%d\n", kSrc);
    kgfnStmtRelease(&h->stmt);
  }
  KGF_PRINT(gp, "kgfpCreate: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

int kgfpCommit(kgfphdl *h) {
  KGF_PRINT(h->conn.gctx, "kgfpCommit: hdl=%p\n", static_cast<void *>(h));
  check_magic(h, __LINE__);
  int ok = handle_block(h, kCommit);
  // Only after success: a failed commit leaves the handle open, so kgfpAbort can still act on it.
  if (ok) kgfpRubout(h);
  return ok;
}

int kgfpClose(kgfphdl *h) {
  if (h->magic != KGFP_MAGIC_OPEN) return 0;
  KGF_PRINT(h->conn.gctx, "kgfpClose: hdl=%p\n", static_cast<void *>(h));
  int ok = handle_block(h, kClose);
  if (ok) kgfpRubout(h);
  return ok;
}

void kgfpAbort(kgfphdl *h) {
  if (h->magic != KGFP_MAGIC_OPEN) return;
  KGF_PRINT(h->conn.gctx, "kgfpAbort: hdl=%p\n", static_cast<void *>(h));
  // The outcome is ignored on purpose: the rubout below follows whether or not the server took the
  // abort.
  if (kgfnStmtPrepare(&h->stmt, kAbort) && bind_int(&h->stmt, ":handle", &h->fh)) kgfnStmtExecuteQuiet(&h->stmt);
  kgfpRubout(h);
}

int kgfpResize(kgfphdl *h, u64 size) {
  KGF_PRINT(h->conn.gctx, "kgfpResize: hdl=%p\n", static_cast<void *>(h));
  check_magic(h, __LINE__);
  u64 fsz = size;
  // Uses the open file's statement slot again; the handle stays open afterwards.
  return kgfnStmtPrepare(&h->stmt, kResize) && bind_int(&h->stmt, ":handle", &h->fh) &&
         bind_int(&h->stmt, ":fsz", &fsz) && kgfnStmtExecute(&h->stmt);
}

int kgfpDelete(kgfphdl *h, const char *name, u32 type) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpDelete: start (hdl=%p type=%d name=%s)\n", static_cast<void *>(h), type, name);
  check_init(h, __LINE__);
  u32 t = type;
  int ok = kgfnStmtInit(&h->stmt, &h->conn) && kgfnStmtPrepare(&h->stmt, kDrop) &&
           bind_name(&h->stmt, ":NAME", name) && bind_int(&h->stmt, ":type", &t) && kgfnStmtExecute(&h->stmt);
  KGF_PRINT(gp, "kgfpDelete: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

int kgfpPrivMode(kgfphdl *h) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpPrivMode: start (hdl=%p)\n", static_cast<void *>(h));
  check_init(h, __LINE__);
  int ok = kgfnStmtInit(&h->stmt, &h->conn) && kgfnStmtPrepare(&h->stmt, kSessionEvent) && kgfnStmtExecute(&h->stmt);
  // Frees the slot, as kgfpRename initialises the same statement right after this call.
  if (ok) kgfnStmtRelease(&h->stmt);
  KGF_PRINT(gp, "kgfpPrivMode: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

int kgfpRename(kgfphdl *h, const char *name, const char *newname, char *genname, u64 *genlen, u32 type) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpRename: start (hdl=%p type=%d name=%s to=%s)\n", static_cast<void *>(h), type, name, newname);
  check_init(h, __LINE__);
  // The rename is sent only in a session where this step succeeded. It leaves the state word
  // alone, so the handle is still merely connected for the statement below.
  if (!kgfpPrivMode(h)) return 0;
  u32 t = type;
  u16 alen = 0;
  int ok = kgfnStmtInit(&h->stmt, &h->conn) && kgfnStmtPrepare(&h->stmt, kRename) &&
           bind_name(&h->stmt, ":NAME", name) && bind_name(&h->stmt, ":tname", newname) &&
           bind_int(&h->stmt, ":type", &t) &&
           bind_char_out(&h->stmt, ":genfname", genname, static_cast<u32>(*genlen), &alen) &&
           kgfnStmtExecute(&h->stmt);
  if (ok) {
    *genlen = alen;
    // Printed by its length, because the returned name is counted and need not end in a NUL.
    KGF_PRINT(gp, "kgfpRename: new file name: %.*s\n", static_cast<int>(alen), genname);
  }
  KGF_PRINT(gp, "kgfpRename: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

int kgfpGroupState(const char *group, kgfphdl *h, char *buf, i32 size) {
  kgectx *gp = h->conn.gctx;
  check_init(h, __LINE__);
  KGF_PRINT(gp, "kgfpGroupState: start (hdl=%p name=%s)\n", static_cast<void *>(h), group);
  // The upper-case copy has a field of 32 bytes: a longer name is refused before it is made.
  const size_t len = strlen(group);
  // A name of 31 characters still leaves room for the NUL, 32 raises. The check stands before the
  // connection is acquired, so its raise leaves nothing held.
  if (len >= KGFP_GROUP_FIELD) kgeasnmierr(gp, h->conn.fac, "kgfpGroupState01", 1, KGF_NUM(len));
  // Paired with a release on both return paths below; a new early return would need one as well.
  kgfnConnAcquire(&h->conn);
  if (!kgfnStmtInit(&h->stmt, &h->conn)) {
    kgfnConnRelease(&h->conn);
    KGF_PRINT(gp, "kgfpGroupState: end (hdl=%p)\n", static_cast<void *>(h));
    return 0;
  }
  char upper[KGFP_GROUP_FIELD] = {};
  // toupper is undefined for negative values, which a plain char may have, hence the cast. The
  // name data1 is looked up as DATA1.
  for (size_t i = 0; i < len; i++) upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(group[i])));
  // The caller finds an empty text if the query fails before it delivers a state; buf must hold at
  // least one byte.
  buf[0] = '\0';
  int ok = kgfnStmtPrepare(&h->stmt, kGroupState) && bind_char(&h->stmt, ":NAME", upper, len) &&
           kgfnStmtSingle(&h->stmt, buf, size);
  if (ok) KGF_PRINT(gp, "kgfpGroupState: state=%s\n", buf);
  kgfnStmtRelease(&h->stmt);
  kgfnConnRelease(&h->conn);
  KGF_PRINT(gp, "kgfpGroupState: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

// Moves one slice and returns the byte count found in :length after the execute, or 0 on failure.
// When 16384 bytes were asked and the block sets 8192, the result is 8192, which kgfpSlicedIO
// treats as a short reply. An operation other than read or write returns 0 before the connection
// is acquired.
u64 kgfpIO(kgfphdl *h, kgfnconn *c, kgfnstmt *, u32 fh, u16 op, u32 block, u64 len, void *buf) {
  kgectx *gp = c->gctx;
  KGF_TRC(gp, 4, "kgfpIO: conn=%p iot=%d\n", static_cast<void *>(c), op);
  if (op != KGFP_IO_READ && op != KGFP_IO_WRITE) return 0;
  kgfnConnAcquire(c);
  kgfnstmt st{};
  u32 handle = fh, offset = block;
  u64 length = len;
  int ok = 0;
  // The frame keeps a raise from skipping kgfnConnRelease below.
  kge_frame(gp, [&] {
    const bool read = op == KGFP_IO_READ;
    // The 8 and 9 are the lengths of the statement names, so they must change together with the
    // names.
    if (!kgfnStmtPrepare2(&st, c, read ? kRead : kWrite, read ? "kgfpread" : "kgfpwrite", read ? 8 : 9)) return;
    ok = bind_int(&st, ":handle", &handle) && bind_int(&st, ":offset", &offset) && bind_int(&st, ":length", &length) &&
         bind_raw(&st, ":buffer", buf, len) && kgfnStmtExecute(&st);
    kgfnStmtRelease2(&st);
    // A transfer that succeeded must not leave an error on the stack for a later check to find.
    if (ok && kgeges(gp)) kgeres_where(gp, "kgfpIO");
  });
  kgfnConnRelease(c);
  (void)h;
  return ok ? length : 0;
}

int kgfpMapExtent(kgfphdl *h, const char *name, u32 xsn, u16 *count, u16 *disks, u32 *aus) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpMapExtent: start\n");
  if (!kgfnStmtInit(&h->stmt, &h->conn)) return 0;
  u32 x = xsn;
  // The statement has three pairs of disk and allocation unit. All are bound to locals, so the
  // caller's arrays are written only after success. The extent size is bound because the statement
  // has the variable, but it is not passed on.
  u16 extsize = 0, d[3] = {0, 0, 0};
  u32 a[3] = {0, 0, 0};
  *count = 0;
  int ok = kgfnStmtPrepare(&h->stmt, kMapExtent) && bind_name(&h->stmt, ":NAME", name) &&
           bind_int(&h->stmt, ":xsn", &x) && bind_int(&h->stmt, ":mapcount", count) &&
           bind_int(&h->stmt, ":extsize", &extsize) && bind_int(&h->stmt, ":disk1", &d[0]) &&
           bind_int(&h->stmt, ":au1", &a[0]) && bind_int(&h->stmt, ":disk2", &d[1]) &&
           bind_int(&h->stmt, ":au2", &a[1]) && bind_int(&h->stmt, ":disk3", &d[2]) &&
           bind_int(&h->stmt, ":au3", &a[2]) && kgfnStmtExecute(&h->stmt);
  // Copies at most three pairs: a count of 2 leaves disks[2] and aus[2] untouched. *count itself
  // stays as the server set it.
  if (ok)
    for (u16 i = 0; i < std::min<u16>(*count, 3); i++) {
      disks[i] = d[i];
      aus[i] = a[i];
    }
  kgfnStmtRelease(&h->stmt);
  KGF_PRINT(gp, "kgfpMapExtent: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

int kgfpFileAttr(kgfphdl *h, const char *name, u32 *type, u32 *fsz, u64 *lblksz, u32 form_flag) {
  kgectx *gp = h->conn.gctx;
  KGF_PRINT(gp, "kgfpFileAttr: start\n");
  if (!kgfnStmtInit(&h->stmt, &h->conn)) return 0;
  // The results are bound straight to the caller's variables, so their values on entry are bound
  // as well and their content after a failure is not to be relied on.
  int ok = kgfnStmtPrepare(&h->stmt, form_flag ? kFileAttr5 : kFileAttr4) &&
           bind_name(&h->stmt, ":NAME", name) && bind_int(&h->stmt, ":type", type) &&
           bind_int(&h->stmt, ":fsz", fsz) && bind_int(&h->stmt, ":lblksize", lblksz) &&
           kgfnStmtExecute(&h->stmt);
  if (ok) {
    h->magic = KGFP_MAGIC_OPEN;  // its statement stays in the slot, as an open's does
  } else {
    kgfnStmtRelease(&h->stmt);
  }
  KGF_PRINT(gp, "kgfpFileAttr: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

// Only traces the first diagnostic record of the error handle; nothing is put on the error stack.
// Without an environment in the connection nothing is traced.
void kgfpGetDALError(kgfphdl *h, void *errhp) {
  i32 code = 0;
  char text[1024] = "";
  DALErrorGet(errhp, 1, nullptr, &code, text, sizeof text, DAL_HTYPE_ERROR);
  if (h->conn.env != nullptr)
    KGF_TRC(h->conn.gctx, 3, "kgfpGetDALError hdl=%p conn=%p code=%d error='%s'\n", static_cast<void *>(h),
            static_cast<void *>(&h->conn), code, text);
}

int kgfpGetDGInfo(kgfphdl *h, const u8 *group, u16 *number, u32 *ausize, u16 *ndisks, char (*paths)[KGFP_PATH_ROW],
                  u32 rows) {
  kgectx *gp = h->conn.gctx;
  check_init(h, __LINE__);
  // The low byte of the length comes first: 04 00 followed by DATA gives 4, and the bind below
  // passes all 6 bytes.
  const u16 glen = static_cast<u16>(group[0] | (group[1] << 8));
  KGF_PRINT(gp, "kgfpDGInfo: start (hdl=%p name=%.*s)\n", static_cast<void *>(h), static_cast<int>(glen),
            reinterpret_cast<const char *>(group + 2));
  if (!kgfnStmtInit(&h->stmt, &h->conn)) return 0;
  kgfnstmt *s = &h->stmt;
  kgfnconn *c = &h->conn;
  // Each fetch overwrites disk, plen and path, so a row has to be stored before the next fetch.
  u16 disk = 0, plen = 0;
  char path[255];
  int ok = kgfnStmtPrepare(s, kGroupDisks) &&
           kgfnStmtBind(s, nullptr, ":NAME", const_cast<u8 *>(group), 2 + glen, nullptr, kCounted);
  void *def = nullptr;
  // The positions are the query's columns. Group number and allocation unit size go straight to
  // the caller's variables and are written again by each row.
  ok = ok && DALDefineByPos(s->stmthp, &def, c->errhp, 1, number, 2, DAL_TYPE_UIN, nullptr, nullptr, nullptr, 0) == 0 &&
       DALDefineByPos(s->stmthp, &def, c->errhp, 2, ausize, 4, DAL_TYPE_UIN, nullptr, nullptr, nullptr, 0) == 0 &&
       DALDefineByPos(s->stmthp, &def, c->errhp, 3, &disk, 2, DAL_TYPE_UIN, nullptr, nullptr, nullptr, 0) == 0 &&
       DALDefineByPos(s->stmthp, &def, c->errhp, 4, path, sizeof path, DAL_TYPE_CHR, nullptr, &plen, nullptr, 0) == 0 &&
       kgfnStmtExecute(s);
  u16 fetched = 0;
  while (ok) {
    sword st = DALStmtFetch2(s->stmthp, c->errhp, 1, 0, 0, 0);
    // Running out of rows is the normal end; any other status but success turns the whole call
    // into a failure, though paths already stored remain.
    if (st == DAL_NO_DATA) break;
    if (st != DAL_SUCCESS) {
      ok = 0;
      break;
    }
    // A disk number past the caller's table is not stored.
    if (disk < rows) {
      // The path table is indexed by disk number, not by order of arrival: disks 0 and 2 fill
      // paths[0] and paths[2] and leave paths[1] untouched. At most 255 characters are copied,
      // leaving the last byte for the NUL.
      const u16 n = std::min<u16>(plen, KGFP_PATH_ROW - 1);
      memcpy(paths[disk], path, n);
      paths[disk][n] = '\0';
    }
    // Counts rows that were not stored as well, so *ndisks can exceed rows: six disks with rows 4
    // report 6 and fill four paths. The caller must bound its own loop.
    fetched++;
  }
  if (ok) {
    *ndisks = fetched;
    KGF_PRINT(gp, "kgfpGetDGInfo=%d, %d\n", *number, *ausize);
  } else {
    kgfpGetDALError(h, c->errhp);
  }
  kgfnStmtRelease(s);
  KGF_PRINT(gp, "kgfpGetDGInfo: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}

// Looks up one disk by path. The caller's name buffer must have at least 255 bytes, as that size
// is passed to the define without being checked.
int kgfpDiskInfo(kgfphdl *h, const char *path, char *name, u32 *mb) {
  kgectx *gp = h->conn.gctx;
  check_init(h, __LINE__);
  // Raised before the path is printed or looked into.
  if (path == nullptr) kgeasnmierr(gp, h->conn.fac, "kgfpDiskInfo00", 0);
  KGF_PRINT(gp, "kgfpDiskInfo: start (hdl=%p path=%s)\n", static_cast<void *>(h), path);
  if (!kgfnStmtInit(&h->stmt, &h->conn)) return 0;
  kgfnstmt *s = &h->stmt;
  kgfnconn *c = &h->conn;
  // A leading plus sign is dropped: +DISK1 is bound as DISK1, by length and without a NUL.
  const char *bare = path[0] == '+' ? path + 1 : path;
  u16 nlen = 0;
  void *def = nullptr;
  // The single fetch belongs to the chain, so a path that matches no row fails just like a
  // database error and answers 0.
  int ok = kgfnStmtPrepare(s, kDiskInfo) && bind_char(s, ":NAME", bare, strlen(bare)) &&
           DALDefineByPos(s->stmthp, &def, c->errhp, 1, name, 255, DAL_TYPE_CHR, nullptr, &nlen, nullptr, 0) == 0 &&
           DALDefineByPos(s->stmthp, &def, c->errhp, 2, mb, 4, DAL_TYPE_UIN, nullptr, nullptr, nullptr, 0) == 0 &&
           kgfnStmtExecute(s) && DALStmtFetch2(s->stmthp, c->errhp, 1, 0, 0, 0) == DAL_SUCCESS;
  if (ok) {
    name[std::min<u16>(nlen, 254)] = '\0';  // the terminator stays inside the 255 bytes
    KGF_PRINT(gp, "kgfpGetDiskInfo=%s\n", name);
  } else {
    kgfpGetDALError(h, c->errhp);
  }
  // Released on success as well: the result is already in the caller's variables and the handle
  // stays merely connected.
  kgfnStmtRelease(s);
  KGF_PRINT(gp, "kgfpGroupState: end (hdl=%p)\n", static_cast<void *>(h));
  return ok;
}
