/* Storage layer: one location's file or raw partition through the Windows
 * file and device services (open, positioned transfers, sizes, the device
 * check), the configured location names in the Windows registry, the record
 * of operations through which the location layer reaches every kind of
 * location, and the alerts the kinds raise.  Depends on the base and the
 * page formats. */
#ifndef KRG_STORE_STORAGE_H
#define KRG_STORE_STORAGE_H

#include "store/base/trace_fmt.h"
#include "store/page/page.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the configuration lives in the Windows registry, below
 * HKEY_LOCAL_MACHINE: one value per location slot (proprut_loc_values), the
 * local-only switch, and the location of a 9.2 store. */
#define PROPR_KRG_CONF_KEY "SOFTWARE\\Zentar\\krg"
#define PROPR_HRG_CONF_KEY "SOFTWARE\\Zentar\\hrg"
#define PROPR_HRG_LOC_VALUE "hrgconfig_loc"
#define PROPR_LOCAL_ONLY_VALUE "Local_Only"
#define PROPR_V92_CONF_KEY "SOFTWARE\\Zentar\\osdr9\\krg"
#define PROPR_V92_CONF_VALUE "CfsKrgRoot"

/* Location sizes use PROPR_LOC_OVERHEAD, PROPR_MIN_LOC_PAGES,
 * PROPR_FILE_MIN_PAGES and PROPR_MAX_LOC_PAGES of the store layout. */
/* Open attributes of a location outside developer mode. */
#define PROPR_OPEN_DURABLE (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING)

/* The OS handle pointers below point at a slot's handle box
 * (proprhandle_native[i]) or at a handle variable of the caller. */
u32 utopen(proprhandle *handle, u32 flags);
u32 utclose(proprhandle *handle);
/* Closes one slot's OS handle (`*native`, its box): the box freed, the
 * pointer cleared and the state closed; a failed close is traced as
 * "FN:1: Error in CloseHandle", recorded, and leaves the box
 * (PROPR_ERR_STORAGE). */
u32 ut_close_native(u64 comp, krgctx *ctx, void *metactx, const char *fn, void **native,
                    u32 *state);
u32 utwrite(proprhandle *handle, const u8 *buf, u32 len, u32 off, HANDLE *osh);
u32 utread(proprhandle *handle, u8 *buf, u32 len, u32 off, HANDLE *osh);
/* The transfer body behind utread and utwrite, for any engine's handle: a
 * binding of the engine's trace component, its error record, whether its
 * offsets are a backup file's own (no prefix), and the texts it words its
 * own way.  Every transfer holds the lock of its OS handle from the seek to
 * the end of the transfer, refuses one ending past 4 GiB of the device, and
 * leaves zeros where a read brought nothing. */
typedef struct ut_xfer_texts {
  const char *read_fn; /* the name the read's traces start with */
  const char *write_fn;
  /* (fn, len, off), or NULL: traced as a position not set */
  u_fmt<const char *, u32, u32> past_4gib;
  /* (fn, phys off, moved, len), or NULL: traced as a failed transfer */
  u_fmt<const char *, u32, DWORD, u32> short_xfer;
} ut_xfer_texts;
typedef struct ut_xfer {
  const void *handle; /* the engine's handle; NULL is traced and refused */
  u64 comp;
  krgctx *krgctx;
  u32 backup;
  const ut_xfer_texts *texts;
} ut_xfer;
#define UT_XFER_WRITE 0x1u
#define UT_XFER_SHORT_OK 0x2u /* a transfer of fewer bytes than asked succeeds */
u32 ut_transfer(const ut_xfer *x, u8 *buf, u32 len, u32 off, HANDLE *osh, u32 flags);
/* The current engine's binding of a handle. */
ut_xfer ut_xfer_of(proprhandle *handle);
/* The candidate check's body for any engine: `name` opened as a location
 * (PROPR_ERR_BAD_ARG when it cannot be) and, with `write` 1, a blank page
 * written through the binding at store offset 0 (PROPR_ERR_BAD_ARG when that
 * fails) and at `off` (PROPR_ERR_NO_SPACE); traces start with `fn`. */
u32 ut_dvch_write(const ut_xfer *x, const char *fn, const char *name, u32 off, u32 write);
u32 utsz(proprhandle *handle, u32 *pages, HANDLE *osh);
/* The pages a location of `bytes` bytes counts in format `fmt`: those after
 * its overhead (none for a location no larger), at most as many as end
 * within 32-bit device offsets, a larger location being traced with
 * `cap_text` (its pages, the most). */
u32 ut_loc_pages(const propr_fmt *fmt, u64 comp, const char *cap_text, i64 bytes);
u32 utosmbsz(proprhandle *handle, u32 *bytes, HANDLE *osh);
u32 utstoragetype(proprhandle *handle, const char *name, u32 *type, u32 flags);
u32 utstoragetypecommon(u64 comp, u32 developer, const char *name, u32 local_only, u32 *type,
                        u32 *oserr, char *errbuf, u32 *errbuf_sz, u32 flags);
u32 utdvch(proprhandle *handle, const char *name, u32 off, u32 wswitch, u32 flags);
/* Reads the page at store offset `off` of the file or raw partition `name`,
 * which no slot holds, opened for reading only: PROPR_SUCCESS, or
 * PROPR_ERR_BAD_ARG when it cannot be opened or read (a disk-group name
 * among them). */
u32 utpeek(proprhandle *handle, const char *name, u32 off, u8 page[PROPR_PAGE_SIZE]);
/* 1 when two configured names reach the same file or partition (equal
 * names, or the same device and inode behind two spellings) or the same
 * disk group (equal "+" names without case), else 0. */
u32 ut_same_location(const char *a, const char *b);
/* Developer flag of the handle's registry context; without one (or without
 * a handle) KRG_DEVELOPER_ENV decides. */
u32 ut_developer(const proprhandle *handle);
/* The handle's KRGOSD trace component, or the one looked up by name. */
u64 ut_osd_comp(const proprhandle *handle);
/* The system's message text for an OS error, at most cap - 1 characters
 * and a NUL; returns its length. */
size_t ut_os_message(u32 oserr, char *buf, size_t cap);
/* Records an OS failure as global component error U_COMP_OSERR with its text. */
void ut_record_oserr(krgctx *ctx, u32 oserr);

/* ---- Location configuration ---- */

u32 utgdv(propr_conf *locations, u32 *local_only, char *home, char *errbuf, u64 *errbuf_sz,
          const char *hostname, u32 flags);
u32 ut_read_reg(u64 comp, propr_conf *locations, u32 *local_only, char *home, char *errbuf,
                u64 *errbuf_sz, const char *hostname, u32 flags);
u32 ut_read_92_reg(u64 comp, char *out);
u32 ut_get_loc_path(u32 node_local, const char *hostname, char *path, u32 size);
u32 utdvrp(proprhandle *handle, i32 slot, void *unused);


/* ---- Location kinds ---- */

/* What the location layer does with a location of one kind, so that it
 * never names a kind.  Files and partitions open and close together
 * (open_all, close_all: utopen, which also gives every configured name its
 * storage type, and utclose); a kind served above the store opens slot by
 * slot (start, then open and size; close), after them.  NULL: the kind has
 * no such step. */
typedef struct propr_loc_kind {
  u32 (*open_all)(proprhandle *handle, u32 flags);
  u32 (*close_all)(proprhandle *handle);
  /* The kind's context of one store: made before each slot's open and each
   * check (later calls find it), ended when the location layer stops. */
  u32 (*start)(proprhandle *handle);
  u32 (*end)(proprhandle *handle);
  /* `flags` are those of the location open; `pages` sizes a location the
   * open has to create. */
  u32 (*open)(proprhandle *handle, const char *name, u32 pages, void **native, u32 flags);
  u32 (*size)(proprhandle *handle, void *native, const char *name, u32 *pages);
  u32 (*close)(proprhandle *handle, void *native);
  u32 (*read)(proprhandle *handle, void *buf, u32 len, u32 off, void *native, const char *name);
  u32 (*write)(proprhandle *handle, const void *buf, u32 len, u32 off, void *native,
               const char *name);
  /* Rewrites the boot block in place before the replay undoes on it. */
  u32 (*sync)(proprhandle *handle, void *native, const char *name);
  u32 (*check)(proprhandle *handle, const char *name, u32 off, u32 write, u32 flags);
  /* The kind's words in the location layer's traces: its short name and the
   * names of its start, open and size operations. */
  const char *label, *start_fn, *open_fn, *size_fn;
} propr_loc_kind;

/* Gives the record of the kind a storage type names, for a kind served
 * above the store (disk groups), once at library start. */
void ut_give_kind(u32 storage_type, const propr_loc_kind *kind);
/* The record that serves a slot of `storage_type`: files and partitions
 * (types 0, 1 and 3), and a type whose kind was not given, are this
 * layer's (which opens no disk group and refuses one in the check). */
const propr_loc_kind *ut_kind(u32 storage_type);
/* The record of the device check for a candidate name: a name holding "+"
 * anywhere is a disk group's. */
const propr_loc_kind *ut_check_kind(const char *name);
/* The kinds in the order their slots open: this layer's first, then each
 * given one by storage type; NULL past the last. */
const propr_loc_kind *ut_kind_at(u32 index);

/* Raises alert `id` carrying `name` (NULL: none) and the trace log's name;
 * when that name cannot be had traces "<fn>: Unable to get log name (%d)"
 * to the handle's KRGRAW component instead. */
void ut_alert_id(proprhandle *handle, u32 id, const char *name, const char *fn);
/* The same for alert base + `rel`, the base the registry context's. */
void ut_alert(proprhandle *handle, u32 rel, const char *name, const char *fn);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The cluster registry's location values, slot by slot. */
inline constexpr const char *proprut_loc_values[PROPR_MAX_LOC] = {
    "krgconfig_loc", "krgmirrorconfig_loc", "krgconfig_loc3", "krgconfig_loc4", "krgconfig_loc5"};
#endif /* __cplusplus */

#endif /* KRG_STORE_STORAGE_H */
