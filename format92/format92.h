/* The 9.2-format engine: the one 9.2 location at its fixed offsets (its I/O
 * is built; store creation uses it to clear an old 9.2 store) and the
 * operations of boot modes 5 and 6 (not built yet: registry/exports.cpp
 * answers them with propr_unavailable).  Builds on the store. */
#ifndef KRG_FORMAT92_H
#define KRG_FORMAT92_H

#include "store/store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start of the 9.2 area on its location, and of its page 0. */
#define PROPR9_AREA_BASE 0xA01000u
#define PROPR9_PAGE0_OFF 0xE600u
#define PROPR9_SIGNATURE "KRG Rawdevice"
#define PROPR9_RAW_DEVICE "\\\\.\\srvcfg"

/* The handle of one open 9.2 location. */
typedef struct propr9handle {
  HANDLE propr9_loc;      /* the open location */
  i64 numpage;
  i64 size;
  u32 propr9_num_bitmap;  /* always 1 */
  u32 propr9_bitmap_sel[1];
  u32 propr9_super_sel;
  u32 propr9_super_words[4];
} propr9handle;

u32 spropr9ut_read_reg(char *out);
u32 spropr9utopen(propr9handle *h9);
u32 spropr9utclose(propr9handle *h9);
u32 spropr9utwriteraw(propr9handle *h9, const void *buf, u32 len, u32 offset);
u32 spropr9utreadraw(propr9handle *h9, void *buf, u32 len, u32 offset);
u32 spropr9utwritepage(propr9handle *h9, const void *buf, u32 len, u32 page);
u32 spropr9utreadpage(propr9handle *h9, void *buf, u32 len, u32 page);
void spropr9utsz(propr9handle *h9);

/* Operations of boot modes 5 and 6 (not available in this build). */
u32 propr9iniconfig(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec, void *metactx,
                    krgctx *kctx, u32 mode);
u32 propr9init(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 mode);
u32 propr9open(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags);
u32 propr9create_key(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                     prop_key **key, u32 *disposition);
u32 propr9dkey(prop_ctx *ctx, prop_key *key, u32 recursive);
u32 propr9dval(prop_ctx *ctx, prop_key *key);
u32 propr9enumsubkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length, u32 *count);
u32 propr9setval(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size);
u32 propr9gval(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size);
u32 propr9cnskey(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                 prop_key **key, u32 *disposition, u32 type, const void *value, u32 size);
u32 propr9gsec(prop_ctx *ctx, prop_key *key, sec_attr *sec);
u32 propr9ssec(prop_ctx *ctx, prop_key *key, sec_attr *sec);
u32 propr9cls(prop_ctx *ctx, prop_key *key);
u32 propr9terminate(prop_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KRG_FORMAT92_H */
