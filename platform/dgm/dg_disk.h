/* Disk-image writer of the volume-manager stand-in: sparse disk images of one
 * disk group, laid out as the volume manager keeps its disks.
 *
 * Per disk: AU 0 holds the disk header (block 0), a free-space block and the
 * allocation table of the first stride; AU 1 ends with the heartbeat block;
 * the file directory (file 1) starts in AU 2 of disk 0, its mirror copies in
 * AU 2 of the next disks; data extents follow from AU 3, the extents given
 * to the disks in turn and each copy on another disk, then each file's
 * indirect extents (extent-map blocks pointing at its extents, with the
 * metadata's copies).  Every further stride begins with two AUs of the
 * disk's own: the first holds the stride's allocation table, the second is
 * empty; extents never cross them.  Every block of a metadata AU is a valid
 * block, so a fresh image dumps cleanly; zero blocks of file data are holes
 * of the sparse image.  Images are named DIR/<group>_<n>.img. */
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
  u32 stride;        /* AUs per stride, a multiple of 448; 0: one stride covers each disk */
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
  u32 indirect;          /* indirect extents (one AU each) mapping its extents; 0: none */
} dg_file_spec;

/* Writes the group's images (replacing any; images of the group past its
 * disk count are removed once the new ones are written, and a make refused
 * before it writes leaves them all).  0 on success, else -1 with the reason
 * in err. */
int dg_disk_make(const char *dir, const dg_group_spec *group, const dg_file_spec *files,
                 u32 nfiles, char *err, size_t cap);
/* The images of `group` in dir ("G_N.img"): their count, and the first in
 * name order (a path) into `first`. */
u32 dg_disk_count_images(const char *dir, const char *group, char *first, size_t cap);
/* Rewrites the heartbeat block of every image in dir once. */
int dg_disk_beat(const char *dir, char *err, size_t cap);
/* Clears the allocated bit of file `number` in every copy of its directory
 * entry. */
int dg_disk_delete(const char *dir, const char *group, u32 number, char *err, size_t cap);

/* ---- Files of a mounted group, as the volume-manager instance keeps them --
 * `paths` are the group's images, every disk once (any order); each call
 * reads the allocation tables afresh.  New files get one AU per extent,
 * extent e of copy i on disk (e + i) mod disks, from AU 3 up. */
enum { DG_MAP_SLOTS = 4096 };
typedef struct dg_place {
  u32 disk; /* disk number */
  u32 au;
} dg_place;
typedef struct dg_file_map {
  u64 size;
  u32 block_size;
  u32 au_size;
  u32 copies;
  u32 allocated; /* the entry's allocated bit */
  u32 nslots;
  dg_place slots[DG_MAP_SLOTS]; /* by extent number: set × copies + copy */
} dg_file_map;

/* Allocates the AUs of file `number` (size bytes, at least one AU) and writes
 * its directory entry with the allocated bit clear.  An uncommitted file of
 * that number is replaced; a committed one is refused. */
int dg_disk_file_create(const char *const *paths, u32 ndisks, u32 number, u64 size,
                        u32 block_size, char *err, size_t cap);
/* Sets (allocated != 0) or clears the allocated bit of the file's entry. */
int dg_disk_file_commit(const char *const *paths, u32 ndisks, u32 number, int allocated,
                        char *err, size_t cap);
/* Clears the allocated bit and frees the file's AUs. */
int dg_disk_file_drop(const char *const *paths, u32 ndisks, u32 number, char *err, size_t cap);
/* The file's entry and extents; -1 when the directory holds no entry for it. */
int dg_disk_file_map(const char *const *paths, u32 ndisks, u32 number, dg_file_map *map,
                     char *err, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KRG_PLATFORM_DGM_DG_DISK_H */
