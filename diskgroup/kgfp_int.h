/* What the procedure-call layer's files share: the block cache behind
 * kgfphdl's cache pointer and the transfers under kgfpRead and kgfpWrite,
 * each of which answers the bytes it moved (0 on failure). */
#ifndef KRG_DISKGROUP_KGFP_INT_H
#define KRG_DISKGROUP_KGFP_INT_H

#include "kgf.h"
#include "kgf_int.h"
#include "kgfp.h"

typedef struct kgfpSlot {
  u32 base;
  u32 valid; /* whole blocks held from base; 0 = empty */
  u8 *buf;
} kgfpSlot;

struct kgfpCache {
  kgfArray *slots;
  u32 rowblocks;
  u32 nslots;
  kghds *subheap;
  u32 buffers;
  u32 hits;
  u32 lookups;
};

/* One read or write call on the instance; stmt is not used (the call
 * prepares its own through the session's statement cache). */
u64 kgfpIO(kgfphdl *h, kgfnconn *c, kgfnstmt *stmt, u32 fh, u16 op, u32 block, u64 len, void *buf);
u64 kgfpSlicedIO(kgfphdl *h, kgfnconn *c, kgfnstmt *s, u32 fh, u16 op, u32 block, u64 len,
                 void *buf, u32 use_cache);
u64 kgfpCacheRead(kgfphdl *h, kgfnstmt *s, u32 block, u64 len, void *buf);
void kgfpCacheShootdown(kgfphdl *h, u32 block, u64 len);

#endif /* KRG_DISKGROUP_KGFP_INT_H */
