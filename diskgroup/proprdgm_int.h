/* What the disk-group storage adapter's files share: its file object, the
 * failure report and the diagnosis of a failed operation. */
#ifndef KRG_DISKGROUP_PROPRDGM_INT_H
#define KRG_DISKGROUP_PROPRDGM_INT_H

#include "kgfo.h"
#include "proprdgm.h"

/* The block size and file type of every library call of the adapter; the
 * store file's pages beyond the store's page count; the fewest pages a
 * store file must hold; the most pages of one transfer; the block cache in
 * megabytes. */
enum {
  PROPRDGM_BLOCK = 4096,
  PROPRDGM_EXTRA_PAGES = 1055,
  PROPRDGM_MIN_PAGES = 20000,
  PROPRDGM_MAX_IO_PAGES = 256,
  PROPRDGM_CACHE_MB = 5,
  PROPRDGM_TEXT = 1024
};
enum { PROPRDGM_FLAG_CREATE = 8, PROPRDGM_SYNC_ZERO = 16, PROPRDGM_FLAG_CACHE = 32 };
/* The component's level counts when its flag word has one of these bits and
 * none but those of the second set. */
enum { PROPRDGM_TRACE_ON = 0x4021, PROPRDGM_TRACE_KNOWN = 0x4127 };

/* An open disk-group location as the location layer holds it: the library's
 * handle and the mutex that lets one request at a time reach it (readers
 * under the context's read lock share a location, and the library refuses
 * a second request on a busy handle). */
typedef struct proprdgmfile {
  kgfohdl *hdl;
  sltsmx mx;
  u32 mx_ok;
} proprdgmfile;

u64 proprdgm_comp(const proprhandle *h);
/* Renders the record into buf (zero-filled first) and traces "SLOS : %s". */
void proprut_log_slos(const slos *rec, u64 comp, char *buf, u64 size);
/* The failure report: the "SLOS" line and the global component error 108
 * with `code` and the rendered text. */
void proprdgm_report(proprhandle *h, const slos *rec, u32 code);
void proprdgm_alert(proprhandle *h, const char *fn);
/* Diagnosis: the handle check, then (when it answered 0 and a group is
 * given) the mount check; each non-zero answer traced and alerted.  The
 * last answer. */
u32 proprdgm_diagnose(proprhandle *h, const char *fn, kgfohdl *hdl, const char *group);
/* 1 for a group name of 1 to 30 letters, digits, "_" and "$". */
int proprdgm_group_ok(const char *group);

#endif /* KRG_DISKGROUP_PROPRDGM_INT_H */
