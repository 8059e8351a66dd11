// Finding the local instance in group services and connecting to it; the connection's owner.
#include <string.h>

#include <memory>
#include <string>

#include "kgf_int.h"
#include "kgfn.h"

namespace {

// Finds the volume-manager instance to use from the records published in group services and opens
// a session on it. kgfnConnect drives the work: it prepares environment and handles,
// kgfnFindLocalNode copies the chosen record into c->pubdata, kgfn_get_beqinfo picks the bequeath
// item out of it, and the skfnbeq calls turn that into a connect string for the server attach.
// Failures after the environment is ready pass through connect_failed, which leaves the connection
// without handles. The thread id in c->owner, created by kgfnConnect, is what kgfnConnAcquire,
// kgfnConnRelease and kgfnConnCheckHeld work on.
constexpr const char *kGroup = "RGM_ALL";
constexpr const char *kSrc = "kgfn";
constexpr u32 kConnectMax = 4097;

// Assembled byte by byte, so p needs no alignment: 0x34 0x12 gives 0x1234.
u16 get16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// An item head: the type in bits 10 to 15, the value's length in bits 0 to 9.
u32 item_type(u16 head) { return head >> 10; }
// A head of 0x0405 is type 1 with a value of 5 bytes.
u32 item_len(u16 head) { return head & 0x3ff; }

void record(kgfnconn *c, u32 number, const char *text) { kgerem(c->gctx, c->fac, number, text); }

void record_gs(kgfnconn *c) { record(c, KGFN_ERR_GS, "VEX-29701: unable to connect to group services"); }

// A code of 0 is recorded as 1, so the entry has a nonzero number, and an empty text is replaced
// by tag1.
void record_os(kgfnconn *c, const slos &err) {
  kgerecoserr(c->gctx, c->fac, err.code != 0 ? err.code : 1, err.text[0] ? err.text : err.tag1);
}

// Clears every handle of a connection and its owner.
void conn_clear(kgfnconn *c) {
  // Only forgets the pointers; whatever must be freed has to be freed before. The environment,
  // global context, heap and facility stay.
  c->errhp = c->srvhp = c->svchp = c->authp = nullptr;
  c->owner = nullptr;
}

// The calling thread's id, compared with the owner.
bool owner_is_me(kgfnconn *c) {
  void *me = nullptr;
  int same = 0;
  // Failing to get an id counts as not being the owner, so kgfnConnCheckHeld raises rather than
  // lets the call through.
  if (DALThreadIdInit(c->env, c->errhp, &me) != DAL_SUCCESS) return false;
  DALThreadIdGet(c->env, c->errhp, me);
  DALThreadIdSame(c->env, c->errhp, c->owner, me, &same);
  DALThreadIdDestroy(c->env, c->errhp, &me);
  return same != 0;
}

// An id that was not yet created counts as no owner, the same as one set to null.
bool owner_null(kgfnconn *c) {
  int null = 1;
  if (c->owner != nullptr) DALThreadIdNull(c->env, c->errhp, c->owner, &null);
  return null != 0;
}

}  // namespace

int kgfn_pub_node(const u8 *pub, u64 len) { return len < KGFN_PUB_MIN ? -1 : get16(pub + KGFN_PUB_NODE); }

// Checks the length only. That the SID ends within its 32 bytes is established by kgfn_pub_sound,
// which must come before using the result as a string.
const char *kgfn_pub_sid(const u8 *pub, u64 len) {
  return len < KGFN_PUB_MIN ? nullptr : reinterpret_cast<const char *>(pub + KGFN_PUB_SID);
}

int kgfn_pub_sound(const u8 *pub, u64 len) {
  if (len < KGFN_PUB_MIN || len > KGFN_PUBDATA_MAX) return 0;
  if (memchr(pub + KGFN_PUB_SID, '\0', KGFN_PUB_SID_LEN) == nullptr) return 0;
  // With a home text of 8 characters the record needs at least 44 + 8 + 1 = 53 bytes, and the
  // items start at offset 53. An item there with a 10-byte value must end by 65, where the next
  // head is read.
  const u64 home = get16(pub + KGFN_PUB_HOMELEN);
  if (KGFN_PUB_HOME + home + 1 > len) return 0;  // 45 + L must lie within the record
  // The first NUL must stand exactly at the stated length, so the length field and the string
  // cannot disagree.
  if (memchr(pub + KGFN_PUB_HOME, '\0', home + 1) != pub + KGFN_PUB_HOME + home) return 0;
  // Each item the bequeath walk reads, head and value, lies within it too.
  for (u64 at = KGFN_PUB_HOME + home + 1; at + 2 <= len; at += 2 + item_len(get16(pub + at)))
    if (at + 2 + item_len(get16(pub + at)) > len) return 0;
  return 1;
}

// Walks the group's member bitmap and stops at the first record that matches: by exact SID, or by
// the local node number when sid is null. Returning 0 covers both a failed query and no match; the
// caller records its own error for either.
static int find_node_sid(kgfnconn *c, kgxgnctx *gs, const char *sid, u32 *member) {
  kgectx *gp = c->gctx;
  u32 max = 0;
  int rc = kgxgnqat(gs, KGXGN_ATTR_MAX_MEMBERS, &max);
  if (rc != 1) {
    KGF_PRINT(gp, "kgfn_find_node_sid01 %d ctx=%p\n", rc, static_cast<void *>(gs));
    record_gs(c);
    return 0;
  }
  // The bitmap starts zeroed, and the extra byte keeps the size above 0 when max is 0.
  std::unique_ptr<u8[]> bitmap(new (std::nothrow) u8[max + 1]());
  if (!bitmap) {
    KGF_PRINT(gp, "kgfn_find_node_sid02 %d\n", max);
    return 0;
  }
  u32 info[2] = {0, 0};
  if (kgxgnqgrp(gs, kGroup, bitmap.get(), info, 0) != 1) {
    KGF_PRINT(gp, "kgfn_find_node_sid03\n");
    record_gs(c);
    return 0;
  }
  u32 local = 0;
  if (sid == nullptr) {
    if (kgxgnqcnum(gs, &local) != 1) {
      KGF_PRINT(gp, "kgfn_find_node_sid05\n");
      record_gs(c);
      return 0;
    }
    KGF_PRINT(gp, "kgfn_find_node_sid local node number: %d (%d mbrs, %d max)\n", local, info[1], max);
  }
  u32 visited = 0;
  for (u32 m = 0; m < max && visited < info[1]; m++) {
    // Member 11 is bit 3 of byte 1.
    if (!(bitmap[m / 8] & (1u << (m % 8)))) continue;
    visited++;
    u8 pub[KGFN_PUBDATA_MAX];
    // Set again for each member, since the call takes the buffer size here and returns the
    // record's length in the same variable.
    u32 len = sizeof pub;
    rc = kgxgnpbdata(gs, kGroup, m, pub, &len);
    if (rc != 1) {
      // An unreadable record does not end the search, but its member still counts as visited.
      KGF_PRINT(gp, "kgfn_find_node_sid04 member=%d ret=%d\n", m, rc);
      continue;
    }
    // Another process wrote the record: its texts and items must lie inside it.
    if (!kgfn_pub_sound(pub, len)) {
      KGF_PRINT(gp, "kgfn_find_node_sid06 buflen=%d\n", len);
      continue;
    }
    KGF_PRINT(gp, "kgfn_find_node_sid checking node %d (%s)\n", kgfn_pub_node(pub, len), kgfn_pub_sid(pub, len));
    KGF_PRINT(gp, "  processed=%d memnum=%d buflen=%d\n", visited, m, len);
    // The cast loses nothing: kgfn_pub_sound has already excluded the short records for which
    // kgfn_pub_node answers -1.
    const bool match = sid == nullptr ? static_cast<u32>(kgfn_pub_node(pub, len)) == local
                                      : strcmp(kgfn_pub_sid(pub, len), sid) == 0;
    if (match) {
      KGF_TRC(gp, 3, "kgfn_find_node_sid sid=%s memnum=%d\n", kgfn_pub_sid(pub, len), m);
      *member = m;
      return 1;
    }
  }
  return 0;
}

// Without a caller's process context it sets one up for the length of the call and resets it at
// the end. On success c->pubdata and c->publen describe the instance that was found.
int kgfnFindLocalNode(kgfnconn *c, const char *sid, skgpctx *pctx) {
  kgectx *gp = c->gctx;
  skgpctx local{};
  slos err;
  slosClear(&err);
  const bool own = pctx == nullptr;
  bool ok = false;
  if (own && skgpinit(&err, &local, nullptr, gp, 0) == 0) {
    KGF_PRINT(gp, "kgfnFindLocalNode10\n");
    record_os(c, err);
  } else {
    kgxgnctx *gs = nullptr;
    if (kgxgncin(&gs, own ? &local : pctx) != 1) {
      KGF_PRINT(gp, "kgfnFindLocalNode01: VEX-29701\n");
      record_gs(c);
    } else {
      u32 member = 0;
      if (find_node_sid(c, gs, sid, &member)) {
        u32 len = KGFN_PUBDATA_MAX;
        // The search hands back only the member number, so the record is read again, and checked
        // again because its contents may have changed between the two reads.
        if (kgxgnpbdata(gs, kGroup, member, c->pubdata, &len) != 1 || !kgfn_pub_sound(c->pubdata, len)) {
          KGF_PRINT(gp, "kgfnFindLocalNode04: VEX-29701\n");
          record_gs(c);
        } else {
          c->publen = len;
          ok = true;
        }
      } else {
        KGF_PRINT(gp, "kgfnFindLocalNode03: kgfn_find_node_sid found no members\n");
        record(c, KGFN_ERR_NO_MEMBER, "VEX-15077: could not locate the volume-manager instance of the local node");
      }
      // Reached on success and failure alike once the group-services context exists.
      kgxgncdel(gs);
    }
    if (own && skgpreset(&err, &local) == 0) record_os(c, err);
  }
  // Holds the library's convention that a 0 comes with an error on the stack; a silent failure
  // raises instead.
  if (!ok && !kgeges(gp)) kgeasnmierr(gp, c->fac, "kgfnFindLocalNode02", 1, KGF_TXT("ok || kgeges(gp)"));
  return ok ? 1 : 0;
}

// Steps from item to item until the bequeath type turns up. The value returned points into pub and
// is not copied, so it lasts only as long as that record. The home length is read before any
// length check, so pub should have passed kgfn_pub_sound.
int kgfn_get_beqinfo(kgectx *gp, const u8 *pub, u64 publen, const u8 **value, u16 *len) {
  const u64 start = KGFN_PUB_HOME + 1 + get16(pub + KGFN_PUB_HOMELEN);
  KGF_PRINT(gp, "kgfn_get_beqinfo: publen=%d, vlen=%d\n", static_cast<int>(publen),
            static_cast<int>(publen > start ? publen - start : 0));
  for (u64 at = start; at + 2 <= publen;) {
    const u16 head = get16(pub + at);
    const u32 type = item_type(head), vlen = item_len(head);
    if (type == 0) kgeasnmierr(gp, kgelibfac(gp), "kgfn_get_beqinfo02", 1, KGF_TXT("KFMITPL_TYPE(head) > 0"));
    if (type >= 64) kgeasnmierr(gp, kgelibfac(gp), "kgfn_get_beqinfo03", 1, KGF_TXT("KFMITPL_TYPE(head) < (1<<6)"));
    if (type == KGFN_ITEM_BEQ) {
      if (at + 2 + vlen > publen) kgeasnmierr(gp, kgelibfac(gp), "kgfn_get_beqinfo04", 1, KGF_TXT("ok"));
      if (vlen == 0) kgeasnmierr(gp, kgelibfac(gp), "kgfn_get_beqinfo05", 1, KGF_TXT("vallen"));
      *value = pub + at + 2;
      *len = static_cast<u16>(vlen);
      return 1;
    }
    // Skips head and value: an item at 53 with 6 bytes of value leads to 61. Even an empty item
    // advances by 2, so the loop ends.
    at += 2 + vlen;
  }
  KGF_PRINT(gp, "kgfn_get_beqinfo: could not find beq info\n");
  return 0;
}

// Allocation callback for skfnbeqOpenInfo, which gets the connection as its context argument.
// kgfnBeqFree returns the memory to the same heap, so c->heap must not change in between.
void *kgfnBeqAlloc(void *conn, size_t size, const char *comment) {
  kgfnconn *c = static_cast<kgfnconn *>(conn);
  return kghalf(c->gctx, c->heap, size, comment);
}

void kgfnBeqFree(void *conn, void *ptr, const char *comment) {
  kgfnconn *c = static_cast<kgfnconn *>(conn);
  kghfrf(c->gctx, c->heap, ptr, comment);
}

// Asks the server handle for its status; only status 1 counts as connected. Status 0 is recorded
// as a broken connection, and a failed query with the error it left in errhp.
int kgfnCheckDALConnection(kgfnconn *c) {
  u32 status = 0, size = 0;
  sword st = DALAttrGet(c->srvhp, DAL_HTYPE_SERVER, &status, &size, DAL_ATTR_SERVER_STATUS, c->errhp);
  if (st != DAL_SUCCESS) {
    kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__);
    return 0;
  }
  if (status == 1) return 1;
  if (status == 0) record(c, KGFN_ERR_BROKEN, "VEX-01611: the connection to the instance is broken");
  return 0;
}

// Raises whenever a thread already holds the connection, the caller included, so acquiring does
// not nest.
void kgfnConnAcquire(kgfnconn *c) {
  if (!owner_null(c)) kgeasnmierr(c->gctx, c->fac, "kgfnConnAcquire01", 1, KGF_PTR(c->owner));
  if (c->owner != nullptr) DALThreadIdGet(c->env, c->errhp, c->owner);
}

void kgfnConnRelease(kgfnconn *c) {
  if (owner_null(c)) kgeasnmierr(c->gctx, c->fac, "kgfnConnRelease01", 0);
  // The id is set to null but stays allocated for the next kgfnConnAcquire.
  DALThreadIdSetNull(c->env, c->errhp, c->owner);
}

// A connection held by nobody passes; only one held by another thread raises.
void kgfnConnCheckHeld(kgfnconn *c) {
  if (owner_null(c) || owner_is_me(c)) return;
  kgeasnmierr(c->gctx, c->fac, "kgfnConnCheckHeld01", 1, KGF_PTR(c->owner));
}

// Undoes what a failed connect made (its step 18).
static int connect_failed(kgfnconn *c, skfnbeqinfo *beq, slos *err, bool env_here) {
  if (beq->open) skfnbeqCloseInfo(err, beq);
  // Must precede freeing errhp, which this call still takes. No session handle is freed here,
  // because the session steps in kgfnConnect free theirs when they fail.
  if (c->owner != nullptr) DALThreadIdDestroy(c->env, c->errhp, &c->owner);
  if (c->errhp != nullptr) DALHandleFree(c->errhp, DAL_HTYPE_ERROR);
  if (c->svchp != nullptr) DALHandleFree(c->svchp, DAL_HTYPE_SVCCTX);
  if (c->srvhp != nullptr) DALHandleFree(c->srvhp, DAL_HTYPE_SERVER);
  conn_clear(c);
  KGF_PRINT(c->gctx, "kgfnConnect04c\n");
  // Last, because the handles came from this environment and the line above prints through its
  // global context. An environment that existed before the connect is kept.
  if (env_here) kgfnDestroyEnv(c);
  return 0;
}

// Returns 1 with a session open and connected set, or 0 after undoing its own steps. g, h and e
// matter only while the connection has no global context; later calls reuse the one it has.
int kgfnConnect(kgfnconn *c, const char *client, const char *sid, kgectx *g, kghds *h, void *e, skgpctx *pctx) {
  if (c->connected) kgfnDisconnect(c);
  // From here a non-null handle is one this call made, which is what connect_failed relies on.
  conn_clear(c);
  bool env_here = false;
  if (c->gctx == nullptr) {
    if (!kgfnInitEnv(c, g, h, e, nullptr, 0)) {
      if (g != nullptr) KGF_CHECK(g, "KGFCHECK kgfnConnect06c: FALSE: FAILED at %s:%d\n", kSrc);
      return 0;
    }
    env_here = true;
  }
  kgectx *gp = c->gctx;
  skfnbeqinfo beq{};
  slos err;
  slosClear(&err);
  KGF_TRC(gp, 3, "kgfnConnect: conn=%p sid=%s\n", static_cast<void *>(c), sid != nullptr ? sid : "");
  if (DALHandleAlloc(c->env, &c->errhp, DAL_HTYPE_ERROR) != DAL_SUCCESS) {
    c->errhp = nullptr;
    KGF_PRINT(gp, "kgfnConnect: failed to allocate error handle\n");
    return connect_failed(c, &beq, &err, env_here);
  }
  KGF_TRC(gp, 3, "error handle created\n");
  // Each step runs only if the one before succeeded, so after a failure the later handles are
  // still null and are not freed.
  sword st = DALThreadIdInit(c->env, c->errhp, &c->owner);
  if (st == DAL_SUCCESS) st = DALThreadIdSetNull(c->env, c->errhp, c->owner);
  if (st == DAL_SUCCESS) st = DALHandleAlloc(c->env, &c->srvhp, DAL_HTYPE_SERVER);
  if (st == DAL_SUCCESS) st = DALHandleAlloc(c->env, &c->svchp, DAL_HTYPE_SVCCTX);
  if (st != DAL_SUCCESS) {
    // kgfnRecordErr can raise; the frame brings control back here so that the handles are still
    // freed.
    kge_frame(gp, [&] { kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__); });
    return connect_failed(c, &beq, &err, env_here);
  }
  bool found = kgfnFindLocalNode(c, sid, pctx);
  if (!found && sid != nullptr) {
    KGF_PRINT(gp, "kgfnConnect: sid=%s not found\n", sid);
    KGF_PRINT(gp, "kgfnConnect trying again without sid !!!WARNING!!!\n");
    // The second search matches by local node number, so an unknown SID may end in a connection to
    // a different instance on this node.
    found = kgfnFindLocalNode(c, nullptr, pctx);
  }
  if (!found) {
    KGF_PRINT(gp, "kgfnConnect 15077: local node not found\n");
    return connect_failed(c, &beq, &err, env_here);
  }
  const u8 *value = nullptr;
  u16 vlen = 0;
  if (!kgfn_get_beqinfo(gp, c->pubdata, c->publen, &value, &vlen)) {
    // A record without bequeath information does not stop the connect: skfnbeqOpenInfo then gets a
    // null value and length 0, with the home and SID to go by.
    KGF_CHECK(gp, "KGFCHECK kgfnConnect02c: FALSE: FAILED at %s:%d\n", kSrc);
    value = nullptr;
    vlen = 0;
  }
  const char *home = reinterpret_cast<const char *>(c->pubdata + KGFN_PUB_HOME);
  const char *psid = reinterpret_cast<const char *>(c->pubdata + KGFN_PUB_SID);
  // The skfnbeq calls return 0 for success, the reverse of the kgfn routines.
  if (skfnbeqOpenInfo(&err, &beq, value, vlen, home, psid, nullptr, gp, kgfnBeqAlloc, kgfnBeqFree, c) != 0) {
    KGF_PRINT(gp, "kgfnConnect:skfnbeqOpenInfo failed\n");
    record_os(c, err);
    KGF_PRINT(gp, "skfnbeqOpenInfo: %.*s\n", static_cast<int>(vlen), value != nullptr ? reinterpret_cast<const char *>(value) : "");
    KGF_TRC(gp, 3, "vexhome=%s sid=%s\n", home, psid);
    return connect_failed(c, &beq, &err, env_here);
  }
  char cs[kConnectMax];
  u32 cslen = kConnectMax;
  if (skfnbeqGetConnectString(&err, &beq, client, cs, &cslen) != 0) {
    KGF_PRINT(gp, "kgfnConnect:skfnbeqGetConnectString failed\n");
    record_os(c, err);
    return connect_failed(c, &beq, &err, env_here);
  }
  KGF_TRC(gp, 3, "connect string=%s\n", cs);
  const char *pre = nullptr;
  u32 prelen = 0;
  if (skfnbeqPreConnect(&err, &beq, &pre, &prelen) != 0) {
    KGF_PRINT(gp, "kgfnConnect:skfnbeqPreConnect failed\n");
    record_os(c, err);
    return connect_failed(c, &beq, &err, env_here);
  }
  bool ok = false;
  kge_frame(gp, [&] {
    // The length passed is one less than prelen, and the test keeps a prelen of 0 from wrapping
    // around: 12 gives 11, 0 stays 0.
    st = DALAttrSet(c->srvhp, DAL_HTYPE_SERVER, const_cast<char *>(pre), prelen != 0 ? prelen - 1 : 0,
                    DAL_ATTR_PRECONNECT, c->errhp);
    if (st != DAL_SUCCESS) return static_cast<void>(kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__));
    st = DALServerAttach(c->srvhp, c->errhp, cs, static_cast<i32>(cslen), 0x4000);
    // Both calls run before st is tested, so the bequeath information is closed whether or not the
    // attach worked.
    skfnbeqPostConnect(&err, &beq);
    skfnbeqCloseInfo(&err, &beq);
    if (st != DAL_SUCCESS) return static_cast<void>(kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__));
    st = DALAttrSet(c->svchp, DAL_HTYPE_SVCCTX, c->srvhp, 0, DAL_ATTR_SERVER, c->errhp);
    if (st != DAL_SUCCESS) {
      DALServerDetach(c->srvhp, c->errhp, 0);
      return static_cast<void>(kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__));
    }
    st = DALHandleAlloc(c->env, &c->authp, DAL_HTYPE_SESSION);
    if (st != DAL_SUCCESS) {
      c->authp = nullptr;
      DALServerDetach(c->srvhp, c->errhp, 0);
      // With a null error handle kgfnRecordErr raises an internal error carrying the status
      // instead of reading a text; the frame ends there with ok still false.
      return static_cast<void>(kgfnRecordErr(c, st, nullptr, kSrc, __LINE__));
    }
    // Authenticated by the operating system: an empty user and password.
    st = DALAttrSet(c->authp, DAL_HTYPE_SESSION, const_cast<char *>(""), 0, DAL_ATTR_USERNAME, c->errhp);
    if (st == DAL_SUCCESS)
      st = DALAttrSet(c->authp, DAL_HTYPE_SESSION, const_cast<char *>(""), 0, DAL_ATTR_PASSWORD, c->errhp);
    if (st == DAL_SUCCESS) st = DALSessionBegin(c->svchp, c->errhp, c->authp, 2, 0x42);
    if (st == DAL_SUCCESS) {
      st = DALAttrSet(c->svchp, DAL_HTYPE_SVCCTX, c->authp, 0, DAL_ATTR_SESSION, c->errhp);
      if (st != DAL_SUCCESS) DALSessionEnd(c->svchp, c->errhp, c->authp, 0);
    }
    if (st != DAL_SUCCESS) {
      // Undone in reverse order: the session handle, then the attach. authp is cleared so that no
      // stale pointer remains.
      DALHandleFree(c->authp, DAL_HTYPE_SESSION);
      c->authp = nullptr;
      DALServerDetach(c->srvhp, c->errhp, 0);
      return static_cast<void>(kgfnRecordErr(c, st, c->errhp, kSrc, __LINE__));
    }
    ok = true;
  });
  if (!ok) return connect_failed(c, &beq, &err, env_here);
  // Set only after the whole sequence, because kgfnDisconnect takes it to mean that a session and
  // an attach are there to be ended.
  c->connected = 1;
  return 1;
}

void kgfnDisconnect(kgfnconn *c) {
  kgectx *gp = c->gctx;
  KGF_PRINT(gp, "kgfnDisconnect: conn = %p\n", static_cast<void *>(c));
  KGF_TRC(gp, 3, "kgfnDisconnect: conn = %p connected=%d\n", static_cast<void *>(c), c->connected);
  // The flag is tested first, so the server handle is queried only after a completed connect. The
  // session ends before the server is detached, and errhp goes last because the calls before it
  // use it.
  if (c->connected && kgfnCheckDALConnection(c)) {
    DALSessionEnd(c->svchp, c->errhp, c->authp, 0);
    DALServerDetach(c->srvhp, c->errhp, 0);
    DALThreadIdDestroy(c->env, c->errhp, &c->owner);
    DALHandleFree(c->svchp, DAL_HTYPE_SVCCTX);
    DALHandleFree(c->authp, DAL_HTYPE_SESSION);
    DALHandleFree(c->srvhp, DAL_HTYPE_SERVER);
    DALHandleFree(c->errhp, DAL_HTYPE_ERROR);
  }
  // A broken connection's handles are dropped; its environment reclaims them.
  c->connected = 0;
  // The environment and global context remain, so a later kgfnConnect can reuse them;
  // kgfnDestroyEnv is the call that gives them up.
  conn_clear(c);
}
