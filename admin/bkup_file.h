/* What the backup and the media restore share: the backup file helpers over
 * the portable file library (create, open, read and write at byte offsets,
 * length, delete, close), and the private handle of a handler that works
 * without an open store. */
#ifndef KRG_ADMIN_BKUP_FILE_H
#define KRG_ADMIN_BKUP_FILE_H

#include "admin/admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the helpers. */
enum { PROULFIO_OK = 0, PROULFIO_FAILED = 1, PROULFIO_ABSENT = 2, PROULFIO_EXISTS = 3 };

/* A new file at `path` (PROULFIO_EXISTS when there is one); both objects set
 * on success, both NULL on failure. */
u32 proulfio_create(void *metactx, lfinam **name, lfifil **file, const char *path);
/* The existing file at `path`, for reading (PROULFIO_ABSENT when there is
 * none); both objects set on success, both NULL on failure. */
u32 proulfio_open_existing(void *metactx, lfinam **name, lfifil **file, const char *path);
/* Reads `len` bytes at byte `off`; a read past the end is no error. */
u32 proulfio_read(void *metactx, lfifil *file, u32 off, void *buf, u32 len);
/* Writes `len` bytes at byte `off` and flushes them. */
u32 proulfio_write(void *metactx, lfifil *file, u32 off, const void *buf, u32 len);
u32 proulfio_length(void *metactx, lfinam *name, u64 *bytes);
/* Opens, closes and deletes the file at `path`: the open's code when it
 * cannot be opened, else PROULFIO_OK or PROULFIO_FAILED. */
u32 proulfio_delete(void *metactx, const char *path);
/* Flushes and closes a given file object, frees a given name object. */
u32 proulfio_close(void *metactx, lfinam *name, lfifil *file);

/* The rest of the family, of files of the type "PROULFIO".  A NULL context
 * is the process-level one (lpminit).  They trace nothing; only proulfion
 * prints to the console. */
/* A name object for `file` in directory `dir`; NULL on failure. */
lfinam *proulfio_mkname(void *ctx, const char *dir, const char *file);
/* The named file opened for reading; NULL on failure. */
lfifil *proulfio_open(void *ctx, lfinam *name);
/* The named file opened through a local file object, given in *file (NULL
 * on failure); PROULFIO_FAILED after printing why. */
u32 proulfion(void *ctx, lfifil **file, lfinam *name);
/* PROULFIO_OK when the named file exists, else PROULFIO_FAILED. */
u32 proulfio_exists(void *ctx, lfinam *name);
/* The named file, proven openable, cut or extended to `size` bytes. */
u32 proulfio_trim(void *ctx, lfinam *name, u32 size);
/* The text behind the first "=" of the first line (at most 80 bytes) of
 * file `file` in `dir`, in *text from the memory context (the caller frees
 * it with u_freem); `arg` is not read.  PROULFIO_FAILED, *text NULL, when a
 * step fails or the line holds no "=". */
u32 proulfio_read_value(void *ctx, const char *dir, const char *file, void *arg, char **text);
/* Renames the file at `from` to `to`. */
u32 proulfio_rename(void *ctx, const char *from, const char *to);
/* Copies the file at `from` into a new file at `to`. */
u32 proulfio_copy(void *ctx, const char *from, const char *to);
/* Deletes the named file, proven openable first, and frees `name`:
 * PROULFIO_FAILED when the delete fails, else PROULFIO_OK. */
u32 proulfio_close_delete(void *ctx, lfinam *name);

/* Before a restore writes any page of an image of `image_pages` pages: fits
 * a page count of 0 to the locations (the handle's and the boot block's),
 * and proves on each open location the room for the store's last data page
 * and for the image's last page with a blank page there; PROPR_ERR_NO_SPACE
 * when they cannot hold it. */
u32 phy_helper(proprhandle *handle, u8 *image_boot, u32 image_pages);

/* A zero-filled handle of a handler's own, at `bootlevel`, with its trace
 * components and `metactx`; NULL without memory. */
proprhandle *propr_private_handle(void *metactx, u32 bootlevel);
/* The one teardown of a private handle: its locations closed, the
 * disk-group context ended, its mutexes and its own thread services and
 * registry context ended, every buffer freed once, the handle freed. */
void propr_private_free(proprhandle *handle);

#ifdef __cplusplus
}
#endif

#endif /* KRG_ADMIN_BKUP_FILE_H */
