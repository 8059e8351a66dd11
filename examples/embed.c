/* A registry server in one C file: it makes the contexts the exports take,
 * configures one location, formats a store, opens it again and creates,
 * reads, enumerates and frees through the exports alone.
 *
 *   embed [DIR]   DIR is the node root (default: a fresh directory in /tmp)
 *
 * Exit 0 when every call answered as expected; 1 with the failing call on
 * stderr otherwise. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hooks.h"
#include "krgstore.h"

/* The location configuration the back end reads: one value per slot below
 * this key of HKEY_LOCAL_MACHINE. */
#define CONFIG_KEY "SOFTWARE\\Zentar\\krg"
#define SLOT0_VALUE "krgconfig_loc"

/* The guard words in front of a block the back end hands over. */
#define FRAME_HEAD 16

/* What the server owns for the life of the store. */
typedef struct server {
  lmmctx *mem;    /* memory context (metactx): every block of the back end */
  sltsctx *sctx;  /* thread services */
  int sclsctx;    /* cluster services: passed through, never read */
  secctx self;    /* the server's own security context */
  krgctx kctx;    /* the registry context */
  sec_attr first; /* security of the three first keys */
  prop_ctx *ctx;  /* the store, once set up or opened */
} server;

static int fail(const char *call, u32 rc) {
  fprintf(stderr, "embed: %s returned %u\n", call, (unsigned)rc);
  return 1;
}

#define CALL(name, expr)                              \
  do {                                                \
    const u32 rc_ = (expr);                           \
    if (rc_ != PROPR_SUCCESS) return fail(name, rc_); \
  } while (0)

static sec_attr make_sec(u32 user, u32 group, u32 other, const char *owner, const char *grp) {
  sec_attr s;
  memset(&s, 0, sizeof s);
  s.userperm = user;
  s.groupperm = group;
  s.otherperm = other;
  snprintf(s.username, sizeof s.username, "%s", owner);
  snprintf(s.groupname, sizeof s.groupname, "%s", grp);
  return s;
}

static void server_make(server *s) {
  sltstid self;
  memset(s, 0, sizeof *s);
  s->mem = lmm_ctx_create();
  s->sctx = sltsini();
  memcpy(s->self.secctx_tag, "PRSECCTX", sizeof s->self.secctx_tag);
  snprintf(s->self.secctx_username, sizeof s->self.secctx_username, "root");
  snprintf(s->self.secctx_groupname, sizeof s->self.secctx_groupname, "root");
  s->self.secctx_checking = 1;
  s->self.secctx_privileged = 1;
  s->kctx.krgctx_mode = prkrg_install_level;
  s->kctx.krgctx_secctx = &s->self;
  s->kctx.krgctx_sctx = s->sctx;
  s->kctx.krgctx_kind = PROPR_KIND_KRG;
  s->kctx.krgctx_alert_base = PROPR_ALERT_BASE_DEFAULT;
  s->kctx.krgctx_facility = "KRG";
  sltstgi(s->sctx, &self);
  s->kctx.krgctx_main_tid = self.id;
  sltsmxi(s->sctx, &s->kctx.krgctx_mutex);
  s->first = make_sec(ALL_ACCESS, READ, READ, "root", "root");
}

static void server_end(server *s) {
  sltsmxd(s->sctx, &s->kctx.krgctx_mutex);
  sltster(s->sctx);
  lmm_ctx_destroy(s->mem);
}

/* The subkey list of prop_enum_subkey is the caller's: a block of the
 * memory context that starts FRAME_HEAD bytes before the list. */
static void free_list(server *s, char *list) {
  if (list != NULL) lmmfree(s->mem, lmmtophp(s->mem), list - FRAME_HEAD, 0);
}

/* Slot 0 names one file; the store grows it to the smallest store's size. */
static int configure(const char *path) {
  HKEY key;
  FILE *f = fopen(path, "wb");
  if (f == NULL || fclose(f) != 0) return fail("fopen", 1);
  if (krg_reg_create_key(CONFIG_KEY) != ERROR_SUCCESS) return fail("krg_reg_create_key", 1);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CONFIG_KEY, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
    return fail("RegOpenKeyExA", 1);
  const LONG rc =
      RegSetValueExA(key, SLOT0_VALUE, 0, REG_SZ, (const u8 *)path, (DWORD)(strlen(path) + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : fail("RegSetValueExA", (u32)rc);
}

static int use_store(server *s) {
  prop_key *sys = NULL, *made = NULL, *parent = NULL;
  u32 disposition = 0, type = 0, size = 0, length = 0, count = 0;
  char value[64], *list = NULL;
  const sec_attr sec = make_sec(ALL_ACCESS, READ, READ, "root", "root");
  sec_attr read_back;

  CALL("prop_open", prop_open(s->ctx, "SYSTEM", &sys, 0));
  /* The missing keys between the parent and the new key are made too. */
  CALL("prop_create_n_set_key", prop_create_n_set_key(s->ctx, sys, "embed.greeting", sec, &made,
                                                      &disposition, VEXTEXT, "hello", 6));
  if (disposition != PROPR_KEY_CREATED)
    return fail("prop_create_n_set_key disposition", disposition);
  CALL("prop_close", prop_close(s->ctx, made));
  CALL("prop_create_key", prop_create_key(s->ctx, sys, "embed.second", sec, &made, &disposition));
  CALL("prop_close", prop_close(s->ctx, made));
  CALL("prop_close", prop_close(s->ctx, sys));

  /* A buffer too small gives 9 and the size it needs. */
  CALL("prop_open", prop_open(s->ctx, "SYSTEM.embed.greeting", &made, 0));
  size = 2;
  if (prop_get_value(s->ctx, made, &type, value, &size, 0) != PROPR_ERR_BUFFER_TOO_SMALL ||
      size != 6)
    return fail("prop_get_value into 2 bytes", size);
  size = sizeof value;
  CALL("prop_get_value", prop_get_value(s->ctx, made, &type, value, &size, 0));
  if (type != VEXTEXT || size != 6 || strcmp(value, "hello") != 0)
    return fail("prop_get_value's value", size);
  CALL("prop_get_security", prop_get_security(s->ctx, made, &read_back));
  if (read_back.userperm != ALL_ACCESS || strcmp(read_back.username, "root") != 0)
    return fail("prop_get_security's record", read_back.userperm);
  CALL("prop_close", prop_close(s->ctx, made));

  /* The names, each with its NUL, then one more NUL. */
  CALL("prop_open", prop_open(s->ctx, "SYSTEM.embed", &parent, 0));
  const size_t live = lmm_live_blocks(s->mem);
  CALL("prop_enum_subkey", prop_enum_subkey(s->ctx, parent, &list, &length, &count));
  if (count != 2 || length != 17 || memcmp(list, "greeting\0second\0", 17) != 0)
    return fail("prop_enum_subkey's list", count);
  free_list(s, list);
  if (lmm_live_blocks(s->mem) != live) return fail("freeing the subkey list", 1);
  CALL("prop_close", prop_close(s->ctx, parent));
  return 0;
}

/* Format as at installation (the store is left open), close, then open it as
 * at a start: a server that writes first rolls back an interrupted change. */
static int run(server *s) {
  CALL("prop_setup", prop_setup(&s->ctx, s->sctx, &s->sclsctx, &s->first, s->mem, &s->kctx,
                                prkrg_install_level, NULL));
  CALL("prop_terminate", prop_terminate(s->ctx, 0));
  s->ctx = NULL;
  CALL("prop_init",
       prop_init(&s->ctx, s->mem, s->sctx, &s->sclsctx, prkrg_install_level, &s->kctx, NULL));
  CALL("prop_recover", prop_recover(s->ctx));
  if (use_store(s) != 0) return 1;
  const u32 rc = prop_terminate(s->ctx, 0);
  s->ctx = NULL;
  if (rc != PROPR_SUCCESS) return fail("prop_terminate", rc);
  /* Every block the back end took is back. */
  if (lmm_live_blocks(s->mem) != 0) return fail("lmm_live_blocks", (u32)lmm_live_blocks(s->mem));
  return 0;
}

int main(int argc, char **argv) {
  char made_root[] = "/tmp/krg-embed-XXXXXX";
  const char *root = argc > 1 ? argv[1] : mkdtemp(made_root);
  char path[4096];
  server s;

  if (root == NULL) return fail("mkdtemp", 1);
  krg_set_node_root(root);
  snprintf(path, sizeof path, "%s/embed.krg", krg_node_root());
  if (configure(path) != 0) return 1;
  server_make(&s);
  const int bad = run(&s);
  if (bad) fprintf(stderr, "embed: node root %s\n", root);
  server_end(&s);
  if (!bad) remove(path);
  return bad;
}
