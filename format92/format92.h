/* The 9.2-format engine: the one 9.2 location at its fixed offsets (store
 * creation also uses its I/O to clear an old 9.2 store), its bitmap, name
 * pages, key nodes and the operations of boot modes 5 and 6.  No undo log:
 * every change is written in place, in an order that leaves at worst a page
 * allocated and unreferenced.  The key node and directory codecs are the
 * store's, given propr_fmt_v92.  Builds on the store.
 *
 * The 9.2 area, at device byte 0xA01000 + offset (integers big-endian):
 *
 *   offset            size  content
 *   0x0                512  boot block: "KRG Rawdevice\0" at 0, "1.0\0" at 14,
 *                           superblock selector (u8, 0 or 1) at 100
 *   0x200, 0x400       512  superblock copy 0, 1: 4 numpage (low 32 bits, not
 *                           read back), 8..23 four words kept as read, 24 bitmap
 *                           count (1), 28 bitmap selector (u8, 0 or 1)
 *   0x600, 0x1600     4096  bitmap copy 0, 1: bit b (byte b / 8, 1 << b % 8) set
 *                           when page b + 1 is in use (pages 1 to 32768)
 *   0x2600           40960  reserved; its first page: 0 1 header, u32 1 at 4
 *   0xC600, 0xD600    4096  owner, group name database: 0 1 header; counters at
 *                           4 (num_entry, end_free, free_size), slots from 16
 *   0xE600 + 4096 n   4096  page n; 0 is the root key node
 *
 *   key node   off  size  (propr_fmt_v92)
 *                0     2  0 1
 *                2     8  owner id, group id
 *               10     5  user, group, other level, link count, isndk
 *               17     1  data type;  18 value size;  22 node number, 26, 30 times
 *               34     4  subkey count;  38 256 value head
 *              294    80  20 value page numbers;  374 single-indirect (always 0)
 *              378   100  25 slotted page numbers, dense;  500 entry directory
 *   slotted page: bytes 0..15 zero, entry directory at 16
 *   value page:   4096 raw value bytes */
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

/* Offsets in the 9.2 area. */
#define PROPR9_BOOT_OFF 0x0u
#define PROPR9_BLOCK_SIZE 512u
#define PROPR9_SUPER_OFF(sel) (((sel) + 1u) * PROPR9_BLOCK_SIZE)
#define PROPR9_BITMAP_OFF(sel) (0x600u + (sel) * PROPR_PAGE_SIZE)
#define PROPR9_RESERVED_OFF 0x2600u
#define PROPR9_OWNER_DB_OFF 0xC600u
#define PROPR9_GROUP_DB_OFF 0xD600u
/* Boot block and superblock fields. */
#define PROPR9_BB_VERSION_OFF 14u
#define PROPR9_BB_VERSION "1.0"
#define PROPR9_BB_SUPER_SEL 100u
#define PROPR9_SB_NUMPAGE 4u
#define PROPR9_SB_WORDS 8u
#define PROPR9_SB_NUM_BITMAP 24u
#define PROPR9_SB_BITMAP_SEL 28u
/* Pages the bitmap hands out, 1 to 32768; page 0 is the root. */
#define PROPR9_MAX_PAGE 32768u
#define PROPR9_MAX_VALUE_SIZE 82176u /* 256 in the node, 20 pages of 4096 */
#define PROPR9_NODE_DIR 500u
#define PROPR9_KCE_DIR 16u

/* The engine's own codes: a child entry's lookup, a node or name page that
 * could not be read or written, the signature check. */
enum {
  PROPR9_FOUND = 1,
  PROPR9_NOT_FOUND = 2,
  PROPR9_READ_FAILED = 8,
  PROPR9_WRITE_FAILED = 9,
  PROPR9_FORMAT_OK = 17
};
/* Kinds of the name databases. */
enum { PROPR9_DB_OWNER = 1, PROPR9_DB_GROUP = 2 };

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

/* ---- Bitmap, superblock, boot block, signature ---- */

/* 0 with *page; 6 none free; 1 a bitmap, superblock or boot block write
 * failed (the handle's selectors then name what the disk names); 26 the
 * bitmap could not be read. */
u32 propr9utffp(propr9handle *h9, u32 *page);
/* 0; 26 for a page outside 1 to 32768 or a read or write failure (the
 * selectors as for propr9utffp). */
u32 propr9utcfp(propr9handle *h9, u32 page);
u32 propr9utwsb(propr9handle *h9);
u32 propr9initb(propr9handle *h9, u8 selector);
/* 17 signature present; 22 absent; 1 read failed. */
u32 propr9utchkfmt(propr9handle *h9);

/* ---- Name databases (kind PROPR9_DB_OWNER or PROPR9_DB_GROUP) ---- */

u32 propr9utnametoid(propr9handle *h9, const char *name, u32 *id, u32 kind);
/* *len: the buffer's capacity in, the need on 12. */
u32 propr9utidtoname(propr9handle *h9, u32 id, char *buf, u64 *len, u32 kind);

/* ---- Key nodes and their entries ---- */

void propr9utinitnode(tnode *node);
/* A new node without value or subkeys; 9 when the write fails. */
u32 propr9utwtnode(propr9handle *h9, tnode *node, u32 page);
/* Reads page `page` into buffer and decodes it; 8 on failure. */
u32 propr9utrtnode(propr9handle *h9, tnode *node, u32 page, u8 buffer[4096]);
/* PROPR9_FOUND with out's flag, child page and parent page; PROPR9_NOT_FOUND;
 * 26 a NULL name, a read failure or a damaged page. */
u32 propr9utfkce(propr9handle *h9, const propr_keydesc *parent, const char *name,
                 propr_keydesc *out);
/* 0 inserted; 6 no room; 26 otherwise. */
u32 propr9utckce(propr9handle *h9, const propr_keydesc *child, const propr_keydesc *parent);
/* Removes the entry named by desc from its parent; 0 or 26. */
u32 propr9utdkce(propr9handle *h9, const propr_keydesc *desc);
/* 0 created; 6 no free page; 26 otherwise (the page is released again). */
u32 propr9utcstnode(propr9handle *h9, const propr_keydesc *parent, propr_keydesc *child,
                    const char *name, const sec_attr *sec);
/* 0; 26 for a value that would need a second single-indirect page. */
u32 propr9utfnop(u32 size, u32 *num_page, u32 *num_direct, u32 *num_single);
u32 propr9ssec_tnode(propr9handle *h9, tnode *node, const sec_attr *sec);
u32 propr9gsec_tnode(propr9handle *h9, const propr_keydesc *desc, sec_attr *sec);

/* ---- Writing a new store ---- */

u32 propr9initsuper(propr9handle *h9);
u32 propr9initbitmap(propr9handle *h9);
u32 propr9initarea(propr9handle *h9);
u32 propr9initblocks(propr9handle *h9);
/* The root and the first keys; 0, 12, or the first failing write's 26. */
u32 propr9inikeys(propr9handle *h9, const sec_attr *sec);

/* Operations of boot modes 5 and 6. */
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
u32 propr9dkrec(prop_ctx *ctx, propr9handle *h9, u32 page, const propr_keydesc *desc);
u32 propr9dvali(propr9handle *h9, tnode *node, u32 page, u8 image[4096]);

#ifdef __cplusplus
}
#endif

#endif /* KRG_FORMAT92_H */
