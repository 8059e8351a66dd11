/* The key tree on the store: key nodes read, written, created and linked;
 * subkey entries searched, inserted and deleted across a node and its
 * slotted pages; owner and group names mapped to ids through their database
 * pages and the handle's caches; and the permission check of a key's
 * security record.  Every change logs the page it overwrites first.  Depends
 * on the transactions. */
#ifndef KRG_STORE_TREE_H
#define KRG_STORE_TREE_H

#include "store/base/trace_fmt.h"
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

/* ---- The bindings the tree bodies run on ---- */

/* What the node, directory and name bodies need of an engine's pages: data
 * page p lies at rtnst + 4096 p; read and write move one 4096-byte page at a
 * store offset (reads give 0 or PROPR_ERR_STORAGE); take and release are the
 * free-space search and release; before_overwrite saves the before-image of
 * an existing page changed in place, or is NULL where the caller logs every
 * page itself.  `prefix` begins the traces that name a function
 * ("proprut", "propr10ut", "propr9ut"); `texts` holds the traces whose
 * wording is the engine's own, `rules` where its directories differ. */
typedef struct propr_tree_texts propr_tree_texts;
typedef struct propr_dir_rules propr_dir_rules;
typedef struct propr_pageio {
  const propr_fmt *fmt;
  void *handle;
  krgctx *krgctx;
  u32 rtnst;
  u32 numpage;
  u32 krgid;
  u64 comp;
  u32 (*read)(void *handle, u8 *page, u32 offset, u32 flags);
  u32 (*write)(void *handle, const u8 *page, u32 offset);
  u32 (*take)(void *handle, u32 *page);
  u32 (*release)(void *handle, u32 page, u32 flags);
  u32 (*before_overwrite)(void *handle, u32 page, const u8 *image);
  const char *prefix;
  const propr_tree_texts *texts;
  const propr_dir_rules *rules; /* NULL: those of an engine with an undo log */
} propr_pageio;

/* The order of a deletion that empties a slotted page.  With an undo log the
 * page is released first and the node rewritten after it (a cut is rolled
 * back); without one the node that names the page is rewritten first and
 * the page released after it, so that a cut leaves at worst a page in use
 * that nothing names. */
typedef enum propr_release_order {
  PROPR_RELEASE_FIRST = 0,
  PROPR_RELEASE_AFTER_NODE = 1
} propr_release_order;

/* Where the subkey entry directories of the engines differ beyond their
 * texts; each engine keeps its own.  Those of an engine with an undo log
 * (the current and the 10.x engine): release first, every check, the
 * body's own traces, no hook. */
struct propr_dir_rules {
  propr_release_order release;
  /* A change checks its node whole (header, directory, the subkey bound)
   * and each slotted page before it writes; else a directory is checked by
   * the codec where it is searched or changed, and the count has no bound. */
  bool check_first;
  /* The body writes its own traces; else only the engine's texts and the
   * codec's lines. */
  bool body_traces;
  /* An entry found is damage when it names a page outside 1 to numpage - 1,
   * and a deletion finds its entry as the lookup does (names empty passed
   * over, traced under the lookup's name). */
  bool entry_in_store;
  /* Called for a deletion under a node that counts no subkey, before the
   * search, with the node's image; its result ends the deletion.  NULL: such
   * a node is refused when the entry is found. */
  u32 (*no_subkey)(void *handle, u32 page, const u8 *node);
  /* The engine's own lines beyond its texts, each NULL where it writes none:
   * a node's slotted-page list damaged (page); printed on standard output
   * with the error number and the node's offset, an insertion's node that
   * could not be had and a deletion's node that could not be written; the
   * names the insertion and the deletion in one directory trace (NULL:
   * "ikcesp", "dkcesp"). */
  u_fmt<u32> list_damaged;             /* (page) */
  u_fmt<int, u32> ckce_node_unread;    /* (errno, offset) */
  u_fmt<int, u32> dkce_node_unwritten; /* (errno, offset) */
  const char *ikcesp;
  const char *dkcesp;
};

/* A failure trace in an engine's wording: its text, and whether the text
 * takes the failing call's code before the arguments that follow (every one
 * a u32: the code, then at most two more). */
typedef struct propr_fail_text {
  const char *text;
  bool with_code;
#ifdef __cplusplus
  constexpr propr_fail_text() : text(nullptr), with_code(false) {}
  consteval propr_fail_text(const char *t, bool code) : text(t), with_code(code) {
    if (!(code ? u_fmt_fits<u32, u32, u32>(t) : u_fmt_fits<u32, u32>(t)))
      u_fmt_check::text_does_not_fit_its_arguments(t);
  }
#endif
} propr_fail_text;

/* The traces of the tree bodies that the two engines word apart (beyond the
 * prefix), with the arguments each takes after the code of a failure.  A
 * NULL line is one the engine never writes. */
struct propr_tree_texts {
  propr_fail_text rtnode_read;        /* (page, PROPR_ERR_BAD_TNODE) */
  propr_fail_text wtnode_write;       /* (offset) */
  const char *initnode_done;          /* () a new node initialised */
  const char *ssec_tnode;             /* the name the security transfer of a new node traces */
  const char *fkcesp;                 /* the name the lookup in one directory traces */
  propr_fail_text fkce_read_node;     /* (offset) */
  propr_fail_text fkce_read_slotted;  /* (offset) */
  propr_fail_text ckce_read_node;     /* (offset) */
  propr_fail_text ckce_read_slotted;  /* (offset, index) */
  propr_fail_text ckce_write_slotted; /* (offset) */
  propr_fail_text ckce_write_node;    /* (offset) */
  propr_fail_text dkce_read_node;     /* (offset) */
  propr_fail_text dkce_write_slotted; /* (offset) */
  propr_fail_text dkce_write_node;    /* (offset) */
  u_fmt<> rtnode_bypass;
  u_fmt<u32> cltnode_name_len; /* (length) or NULL */
  propr_fail_text iid_group_read; /* (offset) */
  u_fmt<int, const char *> idtoname_short_owner; /* (size, name) */
  u_fmt<int, const char *> idtoname_short_group;
  propr_fail_text nametoid_write; /* (offset) */
  u_fmt<int> perm_no_key_group;   /* (the identity service's error) */
  u_fmt<> perm_refused_other;     /* refusal at the others' level */
  u_fmt<> perm_refused_other_2;   /* its second line, or NULL */
};

/* The owner and group name caches of a handle and where their pages lie. */
typedef struct propr_names {
  const propr_pageio *io;
  void *sctx;
  sltsmx *idmutex;
  void *metactx;
  char **uid;
  u32 *num_cached_uid;
  u32 *num_uid;
  char **gid;
  u32 *num_cached_gid;
  u32 *num_gid;
  u32 odbst;
  u32 gdbst;
} propr_names;

/* The bindings of a current-format handle. */
propr_pageio proprut_pageio_of(proprhandle *handle);
propr_names proprut_names_of(proprhandle *handle, const propr_pageio *io);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The bodies behind the proprut* and propr10ut* operations of the same names. */
u32 proprut_io_wtnode(const propr_pageio &io, const tnode *node, u32 page, u8 image[4096]);
u32 proprut_io_rtnode(const propr_pageio &io, tnode *node, u32 page, u8 buffer[4096], u32 flags);
u32 proprut_io_fkce(const propr_pageio &io, const propr_keydesc *parent, const char *name,
                    propr_keydesc *out);
u32 proprut_io_ckce(const propr_pageio &io, const propr_keydesc *child,
                    const propr_keydesc *parent);
u32 proprut_io_dkce(const propr_pageio &io, const propr_keydesc *desc, u32 flags);
u32 proprut_io_cstnode(const propr_pageio &io, const propr_names &names,
                       const propr_keydesc *parent, propr_keydesc *child, const char *name,
                       const sec_attr *security);
u32 proprut_io_cltnode(const propr_pageio &io, const propr_keydesc *parent, u32 page,
                       propr_keydesc *link, const char *name);
/* The one bounded copy of a component name into a descriptor's 256-byte
 * buffer, with its length; false (descriptor untouched) for a name above
 * 255 bytes or a descriptor without a buffer. */
bool proprut_set_comp_name(propr_keydesc *desc, const char *name);
u32 proprut_io_fnop(const propr_pageio &io, u32 size, u32 *num_page, u32 *num_direct,
                    u32 *num_single);
/* The record's names become the node's ids (a new name is added) and its
 * levels the node's; `fn` names the caller in the traces. */
u32 proprut_io_ssec_tnode(const propr_names &names, const char *fn, tnode *node,
                          const sec_attr *security);
u32 proprut_names_iid(const propr_names &names);
u32 proprut_names_idtoname(const propr_names &names, u32 id, char *buf, u64 *len, u32 kind);
u32 proprut_names_nametoid(const propr_names &names, const char *name, u32 *id, u32 kind);
/* Traces a failure at level 0 in the engine's wording of it (none for a
 * NULL text). */
void proprut_trace_fail(u64 comp, const propr_fail_text &text, u32 code, u32 offset,
                        u32 index = 0);

/* The access decision; `fn` begins the traces. */
u32 proprut_permission(u64 comp, const char *fn, const propr_tree_texts &texts, secctx *ctx,
                       const sec_attr *attr, u32 required);
#endif /* __cplusplus */

#endif /* KRG_STORE_TREE_H */
