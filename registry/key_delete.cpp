// Deleting a key, alone or with its whole subtree, as one undo-log
// operation; and the release of a subtree that the move shares.
#include <string.h>

#include <array>

#include "registry/registry.h"

namespace {

// The delete's step: each node's value pages go as the node is met, each
// slotted page once its subkeys are gone, the node page last.
struct ReleaseStep final : propr_subtree_step {
  explicit ReleaseStep(u32 flags) : flags(flags) {}
  // A key without a value makes prdvali answer PROPR_VALUE_EMPTY, which is normal here and lets
  // the walk go on. Other failures are traced and reach the walk as PROPR_ERR_STORAGE.
  u32 node(proprhandle *h, u32 page, tnode *n, u8 *image) override {
    const u32 rc = prdvali(h, n, page, image, 0, flags);
    if (rc != 0 && rc != PROPR_VALUE_EMPTY) {
      clsdprft(proprut_raw_comp(h), 0, "prdkrec: problem deleting value ");
      return PROPR_ERR_STORAGE;
    }
    return PROPR_SUCCESS;
  }
  u32 slotted_done(proprhandle *h, u32 page) override {
    if (proprutcfp(h, page, flags) == 0) return PROPR_SUCCESS;
    clsdprft(proprut_raw_comp(h), 0, "prdkey: could not free the slotted page");
    return PROPR_ERR_STORAGE;
  }
  u32 node_done(proprhandle *h, u32 page) override {
    if (proprutcfp(h, page, flags) == 0) return PROPR_SUCCESS;
    clsdprft(proprut_raw_comp(h), 0, "prdkey: could not free the tnode");
    return PROPR_ERR_STORAGE;
  }
  // Handed on to prdvali and proprutcfp unchanged. When the move runs this step its flags include
  // PROPR_FLAG_DEFER_FREE, so each release carries that bit.
  u32 flags;
};

const propr_walk_text kReleaseText = {
    "prdkrec: problem reading the tnode [%d], return [%d]",
    "prdkrec: Problem reading the slotted page %d",
    "prdkrec: page %d cannot be a key of this subtree",
    "prdkrec: page %d cannot be a key of this subtree",
    "dkrec: Problem allocating subkey desc",
    "dkrec: SLOTTED: Problem allocating subkey desc",
    "prdkrec: IN TNODE: Problem deleting subkey [%s], addr [%d]",
    "prdkrec: SLOTTED: Problem deleting subkey [%s], addr [%d]"};

}  // namespace

// Releases the node at `page` and what hangs below it, but leaves the entry in the parent's
// directory: delete_tree and move_entries remove that with proprutdkce afterwards. It neither
// begins nor rolls back a log, so it must be called inside a begun operation whose owner undoes a
// walk that failed halfway.
extern "C" u32 prdkrec(prop_ctx *ctx, proprhandle *handle, u32 page, propr_keydesc *desc,
                       u32 flags) {
  if (ctx == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prdkrec: ctx is NULL");
    return PROPR_ERR_NULL_CTX;
  }
  if (handle == nullptr) {
    clsdprft(proprut_raw_comp(nullptr), 0, "prdkrec: Backend context passed is null");
    return PROPR_ERR_NULL_CTX;
  }
  ReleaseStep step(flags);
  return propr_walk_subtree(ctx->metactx, handle, page, &step, kReleaseText, flags);
}

namespace {

// The formats must take their arguments in the order propr_check_key gives them: name, cached
// address, handle's address and code for a mismatch; name and code for a missing key; name and
// address when the handle is used.
const propr_keychk_text kKeyCheck = {
    "prdkey: Addr for [%s] retrieved from cache [%d] did not match the one from the handle "
    "[%d]. Keyhandle passed is invalid. Return [%d].",
    "prdkey: Could not find addr for [%s] in backend cache. Keyhandle passed is invalid. Return "
    "[%d].",
    "prdkey: Could not find addr for [%s] in backend cache. Using the one in the keyhandle [%d]."};

const propr_op_text kDelText = {
    "prdkey: Null context passed ", "prdkey: Backend context passed is null",
    "prdkey: NULL keyhandle passed", "prdkey: Backend key handle passed is null"};

constexpr const char *kRecoverFail = "prdkey: Failed in recovery [%d]";
// Takes the place of kRecoverFail when the subtree was released but its entry could not be
// removed, so the trace tells the two failures apart.
constexpr const char *kRecoverFailKce = "prdkey:1: Failed in recovery [%d]";

using Page = std::array<u8, PROPR_PAGE_SIZE>;

// The plain delete of a key without subkeys.
u32 delete_leaf(proprhandle *h, prop_key *key, u32 flags) {
  const u64 comp = proprut_raw_comp(h);
  const u32 page = key->keydesc->child_addr;
  tnode node{};
  Page image{};
  // The handle may be older than the node, so the subkey count is taken from a fresh read.
  if (proprutrtnode(h, &node, page, image.data(), flags) != 0) {
    clsdprft(comp, 0, "prdkey: problem reading the tnode");
    return PROPR_ERR_STORAGE;
  }
  // Nothing has been released yet, but the caller has already begun the log, so even this refusal
  // goes back through its rollback.
  if (node.num_subkey != 0) {
    clsdprft(comp, 2, "prdkey: the key is not empty");
    return PROPR_ERR_KEY_NOT_EMPTY;
  }
  u32 rc = prdvali(h, &node, page, image.data(), 0, flags);
  if (rc != 0 && rc != PROPR_VALUE_EMPTY) {
    clsdprft(comp, 0, "prdkey: problem deleting value ");
    return PROPR_ERR_STORAGE;
  }
  // The entry goes before the page it points to is freed. Its failure code is passed on as it is,
  // unlike the read, value and page failures, which become PROPR_ERR_STORAGE.
  rc = proprutdkce(h, key->keydesc, flags);
  if (rc != 0) {
    clsdprft(comp, 0, "prdkey: Could not delete the KCE from parent tnode. Ret [%d]", rc);
    return rc;
  }
  if (proprutcfp(h, page, flags) != 0) {
    clsdprft(comp, 0, "prdkey: could not free the tnode");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// *fail_fmt: the text a failed rollback of this step is traced with.
u32 delete_tree(prop_ctx *ctx, proprhandle *h, prop_key *key, u32 flags, u_fmt<u32> *fail_fmt) {
  const u64 comp = proprut_raw_comp(h);
  clsdprft(comp, 4, "prdkey: RECURSIVE delete option chosen ");
  // The walk frees the key's own node page as its last step, so no proprutcfp follows here as it
  // does in delete_leaf.
  u32 rc = prdkrec(ctx, h, key->keydesc->child_addr, key->keydesc, flags);
  if (rc != 0) return rc;
  rc = proprutdkce(h, key->keydesc, flags);
  if (rc != 0) {
    clsdprft(comp, 0, "prdkey: Could not delete KCE from the parent tnode. Ret [%d]", rc);
    *fail_fmt = kRecoverFailKce;
  }
  return rc;
}

}  // namespace

// The caller's handle is neither changed nor freed, whatever the outcome.
extern "C" u32 proprdkey(prop_ctx *ctx, prop_key *key, u32 recursive, u32 flags) {
  propr_ctx_guard lock;
  proprhandle *h = nullptr;
  u32 rc = propr_op_enter(ctx, key, &kDelText, &lock, &h, flags | PROPR_FLAG_WRITE_LOCK);
  // A stale handle is refused before the log begins, so the early return below has nothing to
  // undo.
  if (rc == 0) rc = propr_check_key(h, key, PROPR_ERR_KEY_NOT_FOUND, &kKeyCheck, flags);
  if (rc == 0)
    rc = propr_op_begin(h, recursive ? PROPR_OP_DELETE_KEY_RECURSE : PROPR_OP_DELETE_KEY,
                        "prdkey: Problem in begin log", flags);
  if (rc != 0) return rc;
  const u64 comp = proprut_raw_comp(h);
  // Both forms of delete take an entry out of the parent, so its page is logged before either one
  // runs.
  if (proprut_log_once(h, key->keydesc->parent_addr, nullptr) != 0) {
    clsdprft(comp, 0, "prdkey: Problem in writing log (parent tnode)");
    // 26 whatever the rollback gives.
    return propr_op_rollback(ctx, PROPR_ERR_STORAGE, kRecoverFail, PROPR_RB_KEEP);
  }
  u_fmt<u32> fail_fmt = kRecoverFail;
  rc = recursive ? delete_tree(ctx, h, key, flags, &fail_fmt) : delete_leaf(h, key, flags);
  // The recovery test answers 0 only when the rollback undid the delete: a
  // failed one leaves the delete's writes on the store.
  if (rc == 0 && udp_recover_env_set(ut_developer(h), "TRUE") == 1)
    return propr_op_test_end(ctx, "prdkey: Recovery test. Exiting after calling recover",
                             kRecoverFail, 0);
  // A failed step is rolled back and a finished one committed; either way a nonzero code returns
  // before the cache is touched, which keeps the cached names in step with the store.
  rc = rc != 0 ? propr_op_rollback(ctx, rc, fail_fmt, PROPR_RB_REPLACE)
               : propr_op_commit(ctx, kRecoverFail, flags);
  if (rc != 0) return rc;
  // A recursive delete also has to drop the cached names below the key, hence the 1.
  rc = proprch_delete(h->proprhandle_proprch_ctx, key->key_name, recursive ? 1 : 0, key->depth,
                      flags);
  // The delete is already committed, so a cache failure is only traced and the caller still hears
  // success. A name that was not cached is no problem at all.
  if (rc != 0 && rc != PROPRCH_NOT_CACHED)
    clsdprft(comp, 0, "prdkey: Problem deleting [%s] from backend cache %d", key->key_name, rc);
  return PROPR_SUCCESS;
}
