/* The key tree on the store: key nodes read, written, created and linked;
 * subkey entries searched, inserted and deleted across a node and its
 * slotted pages; owner and group names mapped to ids through their database
 * pages and the handle's caches; and the permission check of a key's
 * security record.  Every change logs the page it overwrites first.  Depends
 * on the transactions. */
#ifndef KRG_STORE_TREE_H
#define KRG_STORE_TREE_H

#include "store/txn/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Key node pages ---- */

/* Encodes the node into `image` and writes it as data page `page`. */
u32 proprutwtnode(proprhandle *handle, tnode *node, u32 page, u8 image[4096]);
/* Reads, checks (PROPR_FLAG_BYPASS lets a bad header through) and decodes. */
u32 proprutrtnode(proprhandle *handle, tnode *node, u32 page, u8 buffer[4096], u32 flags);
u32 proprutcstnode(proprhandle *handle, propr_keydesc *parent, propr_keydesc *child,
                   const char *name, const sec_attr *security);
u32 proprutcltnode(proprhandle *handle, propr_keydesc *parent, u32 page, propr_keydesc *link,
                   const char *name);
/* Value-page counts of a value of `size` bytes; PROPR_ERR_STORAGE beyond one
 * indirect page. */
u32 proprutfnop(proprhandle *handle, u32 size, u32 *num_page, u32 *num_direct, u32 *num_single);
u32 proprssec_tnode(proprhandle *handle, tnode *node, const sec_attr *security);

/* ---- Subkey entry directories ---- */

/* Each reads the pages it changes and bounds what it reads: a directory that
 * leaves its page gives PROPR_ERR_STORAGE (PROPR_ERR_BAD_TNODE for the node of
 * an insertion or deletion) and no page is changed. */
u32 proprutfkce(proprhandle *handle, const propr_keydesc *parent, const char *name,
                propr_keydesc *out);
u32 proprutckce(proprhandle *handle, const propr_keydesc *child, const propr_keydesc *parent);
u32 proprutdkce(proprhandle *handle, const propr_keydesc *desc, u32 flags);

/* ---- Owner and group name databases ---- */

/* Kinds of the lookups. */
enum { PROPR_NAMEDB_OWNER = 1, PROPR_NAMEDB_GROUP = 2 };
/* Ids below this are cached in the handle; higher ids are read from the page. */
#define PROPR_NAMEDB_CACHE 256u

/* Loads both name caches from the pages. */
u32 proprutiid(proprhandle *handle);
/* Name of an id of `kind`; *len is the buffer's size on entry, the name's
 * length on success, the size needed on PROPR_ERR_NO_MEMORY from the page path. */
u32 proprutidtoname(proprhandle *handle, u32 id, char *buf, u64 *len, u32 kind);
/* Id of a name, the name being added when new; any kind but 1 is group. */
u32 proprutnametoid(proprhandle *handle, const char *name, u32 *id, u32 kind);

/* ---- The handle ---- */

/* Stops the locations and releases the handle with all it holds. */
void proprhandleterminate(proprhandle *handle);

/* ---- Permission check ---- */

/* PROPR_SUCCESS granted; PROPR_ERR_ACCESS denied or a missing, untagged or
 * unterminated security context or record; PROPR_ERR_STORAGE for a NULL
 * handle. */
u32 proprut_check_permission(proprhandle *handle, secctx *ctx, sec_attr *attr, u32 required);
/* 64-byte name fields need not be terminated on the wire: these look at
 * most 64 bytes.  proprut_name64_ok: 1 when the field holds a NUL. */
#define PROPR_NAME64 64u
u32 proprut_name64_ok(const char *field);
/* 1 when both fields are terminated and equal. */
u32 proprut_name64_eq(const char *a, const char *b);
/* Copies a terminated field into dst[64]; 1 (dst untouched) when src holds
 * no NUL within 64 bytes. */
u32 proprut_name64_copy(char *dst, const char *src);

#ifdef __cplusplus
}
#endif

#endif /* KRG_STORE_TREE_H */
