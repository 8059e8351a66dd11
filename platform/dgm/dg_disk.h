/* Disk-image writer of the volume-manager stand-in: sparse disk images of one
 * disk group, laid out as the volume manager keeps its disks.
 *
 * Per disk: AU 0 holds the disk header (block 0), a free-space block and the
 * allocation table; AU 1 ends with the heartbeat block; the file directory
 * (file 1) starts in AU 2 of disk 0, its mirror copies in AU 2 of the next
 * disks; data extents follow from AU 3, the extents given to the disks in
 * turn and each copy on another disk.  Every block of a metadata AU is a
 * valid block, so a fresh image dumps cleanly.  One stride covers each disk.
 * Images are named DIR/<group>_<n>.img. */
#ifndef KRG_PLATFORM_DGM_DG_DISK_H
#define KRG_PLATFORM_DGM_DG_DISK_H

#include <stddef.h>

#include "krgtypes.h"
#include "dgm_format.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dg_group_spec {
  const char *group; /* 1-30 characters A-Z 0-9 _ $ */
  u32 disks;         /* 1 or more */
  u8 redundancy;     /* DGM_GRPTYP_*: metadata copies 1, 2 or 3 */
  u32 au_size;       /* 0: 1 MiB; a power of two from 64 KiB to 64 MiB */
  u64 disk_bytes;    /* 0: as small as the contents allow (plus a few free AUs) */
  dgm_time created;  /* year 0: now */
} dg_group_spec;

typedef struct dg_file_spec {
  u32 number; /* 2 to 65535 (1 is the file directory) */
  const u8 *data;
  u64 size;
  u32 stripe_size;       /* 0: not striped; else a power of two, at most the AU size */
  u32 width;             /* stripe columns when striped */
  u32 copies;            /* 0: the group's redundancy */
  u32 breaks[3];         /* extents of size classes 0-2; all 0: DGM_NO_BREAK */
  u8 extent_log2[4];     /* log2 AUs per extent of each class (0: 1 AU) */
  u32 block_size;        /* 0: 4096 */
} dg_file_spec;

/* Writes the group's images (replacing any).  0 on success, else -1 with
 * the reason in err. */
int dg_disk_make(const char *dir, const dg_group_spec *group, const dg_file_spec *files,
                 u32 nfiles, char *err, size_t cap);
/* Rewrites the heartbeat block of every image in dir once. */
int dg_disk_beat(const char *dir, char *err, size_t cap);
/* Clears the allocated bit of file `number` in every copy of its directory
 * entry. */
int dg_disk_delete(const char *dir, const char *group, u32 number, char *err, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_DGM_DG_DISK_H */
