/* Registry operations: the exported interface, the back-end context and
 * handle, store creation and opening, key and value operations, batches and
 * trace dumps. */
#ifndef KRG_REGISTRY_H
#define KRG_REGISTRY_H

#include "store/store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Exported interface and dispatch ===================================== */

/* Records a failed export of the caching mode for the caller; a storage
 * failure (26) ends the process after marking the registry context invalid. */
void proprseterror(prop_ctx *ctx, u32 code);
/* Answer of a dispatch target that is not available in this build: traces
 * "<handler>: not available in this build" and returns PROPR_ERR_GENERIC. */
u32 propr_unavailable(const char *handler);
/* Registry kind of a registry context: PROPR_KIND_HRG or PROPR_KIND_KRG (also
 * for NULL). */
u32 propr_kind(const krgctx *kctx);
/* The back end's KRGRAW trace component: the handle's, or looked up by name. */
u64 propr_raw_comp(const proprhandle *handle);
#define PROPR_RAW_COMP_NAME "KRGRAW"

/* ==== Back-end context and handle ========================================== */

u32 proprinit(prop_ctx **ctx, void *metactx, void *sctx, void *sclsctx, u32 bootmode,
              krgctx *kctx, void *arg);
/* refresh 0: open; 1: re-read into an open handle. */
u32 ibctx(proprhandle *handle, u32 refresh);
u32 proprir(prop_ctx *ctx);
u32 proprterminate(prop_ctx *ctx, u32 flags);
void proprhandleterminate(proprhandle *handle);
u32 proprut_compreg(proprhandle *handle);
/* 0 when a boot block image describes a layout this back end can use: a
 * bitmap count of 1 to PROPR_MAX_FCL and the area offsets that count gives;
 * else 22. */
u32 proprut_check_layout(const u8 *bootbuf);

/* ==== Store creation ======================================================= */

u32 propriniconfig(prop_ctx **ctx, void *sctx, void *sclsctx, sec_attr *sec, void *metactx,
                   krgctx *kctx, u32 bootmode, u32 *krgid);
u32 proprinitb(proprhandle *handle, u32 *krgid);
u32 proprinits(proprhandle *handle);
u32 proprinitf(proprhandle *handle);
u32 proprinitl(proprhandle *handle);
u32 proprinitd(proprhandle *handle);
u32 proprinicreateroot(proprhandle *handle, sec_attr *sec, void *metactx);
/* Allocates, fills and locks a context around a handle (open and creation
 * share it); 12 or 26, the place untouched on failure.  `reuse` is storage
 * of an earlier context to use in place of a new allocation. */
u32 propr_make_ctx(prop_ctx **ctx, prop_ctx *reuse, proprhandle *handle, u32 bootmode,
                   void *metactx, void *sctx, void *sclsctx, krgctx *kctx);

/* ==== Key operations ======================================================= */

u32 propropen(prop_ctx *ctx, const char *key_name, prop_key **key, u32 flags);
u32 proprcls(prop_ctx *ctx, prop_key *key);
u32 proprcreate(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec, prop_key **key,
                u32 *disposition, u32 flags);
u32 proprcreate_nested(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec,
                       prop_key **key, u32 *disposition, u32 flags);
u32 proprdkey(prop_ctx *ctx, prop_key *key, u32 recursive, u32 flags);
u32 proprmvkey(prop_ctx *ctx, prop_key *src, prop_key *new_parent, const char *new_name,
               prop_key *existing, prop_key **key, u32 flags);
u32 proprsetval(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size, u32 flags);
u32 proprsetval_nested(prop_ctx *ctx, prop_key *key, u32 type, const void *value, u32 size,
                       u32 flags);
u32 prdval(prop_ctx *ctx, prop_key *key, u32 flags);
u32 proprgval(prop_ctx *ctx, prop_key *key, u32 *type, void *buffer, u32 *size, u32 flags);
u32 prenumsubkey(prop_ctx *ctx, prop_key *key, char **names, u32 *length, u32 *count, u32 flags);
u32 proprcnskey(prop_ctx *ctx, prop_key *parent, const char *subkey, sec_attr *sec, prop_key **key,
                u32 *disposition, u32 type, const void *value, u32 size, u32 flags);
u32 proprgsec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags);
u32 proprssec(prop_ctx *ctx, prop_key *key, sec_attr *sec, u32 flags);
u32 proprbatchexec(prop_ctx *ctx, prop_batch *batch, u32 flags);

/* ==== Trace dumps ========================================================== */

u32 proprdc(prop_ctx *ctx);
u32 proprdc_proprhandle(prop_ctx *ctx, proprhandle *handle);
u32 proprdc_propr_log(prop_ctx *ctx, propr_log *log);
u32 proprdc_propr_fcl(prop_ctx *ctx, propr_fcl *fcl);
u32 proprdc_propr_hdr(prop_ctx *ctx, propr_hdr *hdr);
/* Print callback of the hex dumps. */
int proprdc_print(u64 comp, const char *fmt, ...);

/* ==== Administration handlers (not available in this build) =============== */

u32 prgid(prop_ctx *ctx, u32 *krgid, u32 *devids, u32 *count);
u32 rrecovernumpage(prop_ctx *ctx);
u32 prcpr(prop_ctx *ctx, secctx *sec, prop_key *key, u32 level);
u32 proprgst(prop_ctx *ctx, propr_status *status, u32 flags);
u32 rbkp(prop_ctx *ctx, const char *path);
u32 phy_rec(void *metactx, const char *path, u32 flags);
u32 proprgconf(void *metactx, u32 *count, propr_conf *conf, u32 *local_only, char *home,
               char *errbuf, u64 *errbuf_sz, u32 flags);
u32 proprstcheckstoarge(void *unused, u64 compid, const char *location, char *errbuf,
                        u32 *errbuf_sz, u32 flags);
u32 proprcow(void *metactx);
u32 proprrep(void *metactx, u32 slot, const char *location, u32 flags);
u32 proprdev_compare(u32 *dev1, u32 *dev2, char *errbuf, u32 *errbuf_sz, u32 flags);
u32 dev_replace(prop_ctx *ctx, u32 slot, const char *location, u32 master);
u32 proprdev_check(prop_ctx *ctx, u32 slot, const char *location);
u32 prgblock(prop_ctx *ctx, void *blockref, u32 location, void *buffer, u32 *size, u32 *blockno,
             u32 flags);
u32 priblock(prop_ctx *ctx, u32 blockno, const void *page, char *out, u32 *insize, u32 *outsize,
             u32 flags);
u32 prsblock(prop_ctx *ctx, void *blockref, u32 location, const void *buffer, u32 *size, u32 flags);
u32 proprgstate(prop_ctx *ctx, u32 *state, u32 flags);
u32 proprsstate(prop_ctx *ctx, u32 state, u32 flags);

/* ==== 9.2-format engine ==================================================== */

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

#endif /* KRG_REGISTRY_H */
