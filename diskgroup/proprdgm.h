/* The disk-group storage adapter: the operations that serve a location
 * whose name begins with "+" (a store file inside a disk group), and the
 * record of them that the store is given for such locations. */
#ifndef KRG_DISKGROUP_PROPRDGM_H
#define KRG_DISKGROUP_PROPRDGM_H

#include "store/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A file handle here is the adapter's file object of an open location. */
u32 proprdgmini(proprhandle *handle);
u32 proprdgmterm(proprhandle *handle);
u32 proprdgmo(proprhandle *handle, const char *name, u32 size, void **file, u32 flags);
u32 proprdgmfill(proprhandle *handle, void *file, const char *name, u32 *pages);
u32 proprdgmcl(proprhandle *handle, void *file);
u32 proprdgmr(proprhandle *handle, void *buf, u32 len, u32 off, void *file, const char *name);
u32 proprdgmw(proprhandle *handle, const void *buf, u32 len, u32 off, void *file,
              const char *name);
u32 proprdgmsync(proprhandle *handle, void *file, const char *name, u32 flags);
u32 proprdgmdvch(proprhandle *handle, const char *name, u32 off, u32 wswitch);

/* The location kind of storage type PROPR_STORAGE_DGM. */
extern const propr_loc_kind proprdgm_kind;

#ifdef __cplusplus
}
#endif

#endif /* KRG_DISKGROUP_PROPRDGM_H */
