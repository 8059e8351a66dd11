// Call-interface stand-in: handles in memory, statements executed by the instance over its socket.
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "dal.h"
#include "../cluster/cluster.h"
#include "dal_wire.h"
#include "../faults/fault_point.h"
#include "../generic/dbg.h"

namespace {

// Gives programs a handle-based interface to an instance reached over a Unix stream socket. An
// environment comes first and the other handles are allocated on it; a server handle is attached
// to the socket, a session is begun on a service context that points at that server, and
// statements are then prepared, bound, executed and fetched. Requests pass through one routine
// that sends a message, reads its reply and fills the error handle on failure. Result rows arrive
// with the execute reply, and fetches serve them from memory. A registry under a mutex ties
// handles to their environment.
constexpr u32 kLinkDown = 3113;  // end of file on the connection

// As in the other handle structs, type must stay the first member, because of_type reads it
// through a bare pointer.
struct Env {
  u32 type = DAL_HTYPE_ENV;
  kgectx *gctx = nullptr;
};

// Holds one error, the latest. A call that succeeds does not clear it, so it means something only
// after a call has failed.
struct Err {
  u32 type = DAL_HTYPE_ERROR;
  bool has = false;
  u32 code = 0;
  std::string text;
};

// status is 1 while the connection is believed usable. It can drop to 0 with fd still open; the
// socket is closed by a detach, by the next attach or with the handle.
struct Server {
  u32 type = DAL_HTYPE_SERVER;
  int fd = -1;
  std::atomic<u32> status{0};
  std::string preconnect;
};

struct Session {
  u32 type = DAL_HTYPE_SESSION;
  std::string user, password;
  bool begun = false;
  std::map<std::string, u32> cache;  // key -> statement id on the instance
};

// Points at the server and session without owning them: freeing a service context frees neither,
// and both must live as long as it is used.
struct Svc {
  u32 type = DAL_HTYPE_SVCCTX;
  void *env = nullptr;  // for the statements of its cache
  Server *server = nullptr;
  Session *session = nullptr;
};

// Keeps the caller's addresses, not a copy. The memory is read when the statement executes and may
// be written with outputs then, so it must stay valid until after the execute.
struct BindRec {
  std::string name;
  void *value;
  i32 size;
  u16 type;
  u16 *alenp;
};

// Where a column goes at each fetch; the caller's memory must stay valid as long as rows are
// fetched.
struct DefineRec {
  void *value;
  i32 size;
  u16 type;
  u16 *rlenp;
};

// id counts only together with prepared_on; executing on another service context prepares the text
// again. rows holds the result of the last execute and next_row the fetch position in it.
struct Stmt {
  u32 type = DAL_HTYPE_STMT;
  std::string text;
  u32 id = 0;  // 0: not prepared on the instance yet
  Svc *prepared_on = nullptr;
  std::vector<BindRec> binds;
  std::vector<DefineRec> defines;  // by position - 1
  std::vector<std::vector<dalwire::Cell>> rows;
  size_t next_row = 0;
};

// Carries no type tag, so the thread id calls can check only for null. An id of 0 means no thread.
struct ThreadId {
  std::atomic<u64> id{0};
};

// Every live handle and thread id with the environment it was made on, so that releasing an
// environment reclaims what its users dropped (a broken connection's handles are dropped).
std::mutex g_live_mu;
std::map<void *, std::pair<u32, void *>> g_live;  // handle -> (type, 0 for a thread id; env)

// The cast picks the right destructor for a bare pointer. The default branch takes anything else
// for a thread id, which is tracked as type 0, so an environment must not be passed here.
void delete_handle(void *h, u32 type) {
  switch (type) {
    case DAL_HTYPE_ERROR: delete static_cast<Err *>(h); break;
    case DAL_HTYPE_SVCCTX: delete static_cast<Svc *>(h); break;
    case DAL_HTYPE_STMT: delete static_cast<Stmt *>(h); break;
    case DAL_HTYPE_SERVER: {
      Server *s = static_cast<Server *>(h);
      if (s->fd >= 0) close(s->fd);
      delete s;
      break;
    }
    case DAL_HTYPE_SESSION: delete static_cast<Session *>(h); break;
    default: delete static_cast<ThreadId *>(h);
  }
}

void track(void *h, u32 type, void *env) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  g_live[h] = {type, env};
}

// Call this before deleting the handle: once the memory is freed, another thread may get the same
// address for a new handle, and its entry would be erased instead.
void untrack(void *h) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  g_live.erase(h);
}

// Entries are taken out under the lock and deleted after it is released. The order of deletion
// does not matter, because no handle's destructor follows its pointers to other handles.
void release_all(void *env) {
  std::vector<std::pair<void *, u32>> mine;
  {
    std::lock_guard<std::mutex> lock(g_live_mu);
    for (auto it = g_live.begin(); it != g_live.end();)
      if (it->second.second == env) {
        mine.emplace_back(it->first, it->second.first);
        it = g_live.erase(it);
      } else {
        ++it;
      }
  }
  for (auto &m : mine) delete_handle(m.first, m.second);
}

// Numbers threads from 1 in the order they first ask, which leaves 0 for the null id.
u64 self_id() {
  static std::atomic<u64> next{1};
  thread_local u64 mine = next++;
  return mine;
}

// A null handle, or one that is not an error handle, is ignored, so callers may pass errhp on
// unchecked.
void set_error(void *errhp, u32 code, const std::string &text) {
  Err *e = static_cast<Err *>(errhp);
  if (e == nullptr || e->type != DAL_HTYPE_ERROR) return;
  e->has = true;
  e->code = code;
  e->text = text;
}

// The fault point of each call: a failure answers DAL_ERROR with the error set.
bool injected(const char *call, void *errhp) {
  int code = 0;
  if (krg_fault_hit(call, nullptr, &code) == KRG_FAULT_NONE) return false;
  // A rule that sets no code counts as a lost connection, giving a text such as "VEX-03113:
  // DALStmtFetch2 failed".
  u32 c = code != 0 ? static_cast<u32>(code) : kLinkDown;
  char text[128];
  snprintf(text, sizeof text, "VEX-%05u: %s failed", c, call);
  set_error(errhp, c, text);
  return true;
}

// Null is refused, but any other pointer is read, so h must point at a live handle.
bool of_type(void *h, u32 type) { return h != nullptr && *static_cast<u32 *>(h) == type; }

// One request and its reply; a broken connection marks the server down.
sword call(Server *srv, void *errhp, const std::string &msg, dalwire::Reply *reply) {
  std::string body;
  // The tests run left to right, so nothing is sent on a server already marked down. A reply is
  // matched to its request by order alone, so requests on one server must not overlap.
  if (srv == nullptr || srv->fd < 0 || srv->status.load() != 1 || !dalwire::send_msg(srv->fd, msg) ||
      !dalwire::recv_msg(srv->fd, &body) || !dalwire::decode(body, reply)) {
    // From here on requests fail at once, without touching the socket, until the server is
    // attached again.
    if (srv != nullptr) srv->status.store(0);
    set_error(errhp, kLinkDown, "VEX-03113: end-of-file on communication channel");
    return DAL_ERROR;
  }
  // The instance refused the request but the connection works, so the server stays up.
  if (reply->status != 0) {
    set_error(errhp, reply->code, reply->text);
    return DAL_ERROR;
  }
  return DAL_SUCCESS;
}

// Has the instance prepare the text and keeps the statement id it returns. On failure the
// statement's id and prepared_on are unchanged.
sword prepare_on(Svc *svc, Stmt *st, void *errhp) {
  if (svc == nullptr || svc->session == nullptr || !svc->session->begun) {
    set_error(errhp, 1012, "VEX-01012: not logged on");
    return DAL_ERROR;
  }
  dalwire::Writer w('P');
  w.str(st->text);
  dalwire::Reply r;
  sword s = call(svc->server, errhp, w.bytes(), &r);
  if (s != DAL_SUCCESS) return s;
  st->id = r.stmt;
  st->prepared_on = svc;
  return DAL_SUCCESS;
}

// Copies at most cap bytes of an output into place.
u16 copy_out(void *value, i32 size, u16 type, const std::string &data) {
  if (value == nullptr || size <= 0) return 0;
  size_t cap = static_cast<size_t>(size);
  // Goes through a zeroed 8-byte integer, so short data is padded with zeros. On a little-endian
  // machine a smaller target gets the low bytes: 300 into 2 bytes gives 2C 01 and returns 2.
  if (type == DAL_TYPE_INT || type == DAL_TYPE_UIN) {
    u64 v = 0;
    memcpy(&v, data.data(), data.size() < 8 ? data.size() : 8);
    memcpy(value, &v, cap < 8 ? cap : 8);
    return static_cast<u16>(cap < 8 ? cap : 8);
  }
  // Longer data is cut and no terminator is added, so the caller needs the returned length to find
  // the end.
  size_t n = data.size() < cap ? data.size() : cap;
  memcpy(value, data.data(), n);
  return static_cast<u16>(n);
}

// A number becomes its 8 raw bytes, the form the integer branch of copy_out reads.
std::string cell_bytes(const dalwire::Cell &c) {
  if (c.text) return c.chars;
  return std::string(reinterpret_cast<const char *>(&c.number), 8);
}

}  // namespace

// An environment's print lines (the disk-group library's text trace and its
// trace dumps) go to the trace log, not to the server's standard error.
static void print_to_trace(void *, const char *text) { clsdprft(clsdgetcompid("KGF"), 2, "%s", text); }

extern "C" {

sword DALEnvCreate(void **envp, u32) {
  if (envp == nullptr) return DAL_INVALID_HANDLE;
  *envp = nullptr;
  if (injected("DALEnvCreate", nullptr)) return DAL_ERROR;
  Env *e = new Env;
  e->gctx = kgeini(print_to_trace, nullptr);
  *envp = e;
  return DAL_SUCCESS;
}

// Returns null for anything that is not an environment; the context still belongs to the
// environment and ends with it.
kgectx *DALEnvGlobalCtx(void *env) {
  return of_type(env, DAL_HTYPE_ENV) ? static_cast<Env *>(env)->gctx : nullptr;
}

sword DALHandleAlloc(void *parent, void **hndlp, u32 type) {
  if (!of_type(parent, DAL_HTYPE_ENV) || hndlp == nullptr) return DAL_INVALID_HANDLE;
  *hndlp = nullptr;
  if (injected("DALHandleAlloc", nullptr)) return DAL_ERROR;
  switch (type) {
    case DAL_HTYPE_ERROR: *hndlp = new Err; break;
    // The parent is remembered because DALStmtPrepare2 receives only the service context, yet must
    // register its statement under an environment.
    case DAL_HTYPE_SVCCTX: *hndlp = new Svc; static_cast<Svc *>(*hndlp)->env = parent; break;
    case DAL_HTYPE_STMT: *hndlp = new Stmt; break;
    case DAL_HTYPE_SERVER: *hndlp = new Server; break;
    case DAL_HTYPE_SESSION: *hndlp = new Session; break;
    // *hndlp is already null here and nothing has been registered.
    default: return DAL_INVALID_HANDLE;
  }
  track(*hndlp, type, parent);
  return DAL_SUCCESS;
}

// type must match the handle's own tag. Freeing an environment also frees every handle and thread
// id still registered on it, so none of them may be used afterwards.
sword DALHandleFree(void *h, u32 type) {
  if (!of_type(h, type)) return DAL_INVALID_HANDLE;
  if (injected("DALHandleFree", nullptr)) return DAL_ERROR;
  if (type == DAL_HTYPE_ENV) {
    Env *e = static_cast<Env *>(h);
    release_all(e);
    // The diagnostic context is looked up through gctx, so it has to be released before kgetrm
    // ends gctx.
    dbgc_rls_diagctx(static_cast<dbgc *>(kgediag(e->gctx)));
    kgetrm(e->gctx);
    delete e;
  } else {
    untrack(h);
    delete_handle(h, type);
  }
  return DAL_SUCCESS;
}

// Accepts a server or session on a service context, a user name or password on a session, and the
// preconnect text on a server. Any other pairing, or a pointer of the wrong handle type, ends as
// error 24315.
sword DALAttrSet(void *h, u32 htype, void *attr, u32 size, u32 attrtype, void *errhp) {
  if (!of_type(h, htype)) return DAL_INVALID_HANDLE;
  if (injected("DALAttrSet", errhp)) return DAL_ERROR;
  if (htype == DAL_HTYPE_SVCCTX && attrtype == DAL_ATTR_SERVER && of_type(attr, DAL_HTYPE_SERVER)) {
    static_cast<Svc *>(h)->server = static_cast<Server *>(attr);
  } else if (htype == DAL_HTYPE_SVCCTX && attrtype == DAL_ATTR_SESSION &&
             of_type(attr, DAL_HTYPE_SESSION)) {
    static_cast<Svc *>(h)->session = static_cast<Session *>(attr);
  } else if (htype == DAL_HTYPE_SESSION &&
             (attrtype == DAL_ATTR_USERNAME || attrtype == DAL_ATTR_PASSWORD)) {
    // Text is taken by its size, not up to a terminator; a null pointer gives an empty string.
    std::string v(attr != nullptr ? static_cast<const char *>(attr) : "", attr != nullptr ? size : 0);
    (attrtype == DAL_ATTR_USERNAME ? static_cast<Session *>(h)->user
                                   : static_cast<Session *>(h)->password) = v;
  } else if (htype == DAL_HTYPE_SERVER && attrtype == DAL_ATTR_PRECONNECT) {
    static_cast<Server *>(h)->preconnect =
        std::string(attr != nullptr ? static_cast<const char *>(attr) : "", attr != nullptr ? size : 0);
  } else {
    set_error(errhp, 24315, "VEX-24315: illegal attribute type");
    return DAL_ERROR;
  }
  return DAL_SUCCESS;
}

sword DALAttrGet(void *h, u32 htype, void *attr, u32 *size, u32 attrtype, void *errhp) {
  if (!of_type(h, htype) || attr == nullptr) return DAL_INVALID_HANDLE;
  if (injected("DALAttrGet", errhp)) return DAL_ERROR;
  if (htype != DAL_HTYPE_SERVER || attrtype != DAL_ATTR_SERVER_STATUS) {
    set_error(errhp, 24315, "VEX-24315: illegal attribute type");
    return DAL_ERROR;
  }
  Server *s = static_cast<Server *>(h);
  u32 status = s->status.load();
  if (status == 1) {
    // A peer that closed its end leaves the socket readable with no bytes.
    pollfd p{s->fd, POLLIN, 0};
    char c;
    // The zero timeout keeps this from waiting, and MSG_PEEK leaves a pending byte in place for
    // the next reply. recv returning 0 means the peer has closed.
    if (poll(&p, 1, 0) > 0 && ((p.revents & (POLLHUP | POLLERR)) ||
                               recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
      s->status.store(0);
      status = 0;
    }
  }
  *static_cast<u32 *>(attr) = status;
  if (size != nullptr) *size = 4;
  return DAL_SUCCESS;
}

// link is the path of the instance's socket, len bytes long, and needs no terminator.
sword DALServerAttach(void *srvhp, void *errhp, const char *link, i32 len, u32) {
  if (!of_type(srvhp, DAL_HTYPE_SERVER)) return DAL_INVALID_HANDLE;
  if (injected("DALServerAttach", errhp)) return DAL_ERROR;
  Server *s = static_cast<Server *>(srvhp);
  std::string path(link != nullptr ? link : "", link != nullptr && len > 0 ? len : 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for a terminator, so with the 108-byte sun_path of Linux 107
  // characters fit. A zero byte inside would end the path early, or at the front select an
  // abstract socket name.
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) {
    set_error(errhp, 12154, "VEX-12154: could not resolve the connect identifier");
    return DAL_ERROR;
  }
  memcpy(a.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    set_error(errhp, 12541, "VEX-12541: no listener");
    return DAL_ERROR;
  }
  // Only an instance of the calling user is spoken to.
  ucred peer{};
  socklen_t plen = sizeof peer;
  // The kernel supplies these credentials, so the check does not depend on anything the peer
  // sends.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0 || peer.uid != geteuid()) {
    close(fd);
    set_error(errhp, 12547, "VEX-12547: instance not run by the calling user");
    return DAL_ERROR;
  }
  // The old connection is closed only now, so an attach that fails leaves it as it was.
  if (s->fd >= 0) close(s->fd);
  s->fd = fd;
  s->status.store(1);
  return DAL_SUCCESS;
}

// Closes the socket without sending a message, and succeeds on a server that was never attached.
// Later requests through the handle fail until the next attach.
sword DALServerDetach(void *srvhp, void *errhp, u32) {
  if (!of_type(srvhp, DAL_HTYPE_SERVER)) return DAL_INVALID_HANDLE;
  if (injected("DALServerDetach", errhp)) return DAL_ERROR;
  Server *s = static_cast<Server *>(srvhp);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->status.store(0);
  return DAL_SUCCESS;
}

// The service context needs an attached server first, set through DALAttrSet; without one the
// request fails as a lost connection.
sword DALSessionBegin(void *svchp, void *errhp, void *usrhp, u32, u32) {
  if (!of_type(svchp, DAL_HTYPE_SVCCTX) || !of_type(usrhp, DAL_HTYPE_SESSION))
    return DAL_INVALID_HANDLE;
  if (injected("DALSessionBegin", errhp)) return DAL_ERROR;
  Svc *svc = static_cast<Svc *>(svchp);
  Session *u = static_cast<Session *>(usrhp);
  dalwire::Writer w('S');
  w.str(u->user);
  w.str(u->password);
  dalwire::Reply r;
  sword st = call(svc->server, errhp, w.bytes(), &r);
  if (st != DAL_SUCCESS) return st;
  // Set only after the instance accepted the logon. The session is also linked to the service
  // context, so no separate DALAttrSet is needed for this one.
  u->begun = true;
  svc->session = u;
  return DAL_SUCCESS;
}

// Works on the local handle alone and sends nothing to the instance.
sword DALSessionEnd(void *svchp, void *errhp, void *usrhp, u32) {
  if (!of_type(svchp, DAL_HTYPE_SVCCTX) || !of_type(usrhp, DAL_HTYPE_SESSION))
    return DAL_INVALID_HANDLE;
  if (injected("DALSessionEnd", errhp)) return DAL_ERROR;
  Session *u = static_cast<Session *>(usrhp);
  u->begun = false;
  // Cached statement ids belong to the session that ended, so a later logon with this handle
  // prepares its statements anew.
  u->cache.clear();
  return DAL_SUCCESS;
}

sword DALThreadIdInit(void *env, void *errhp, void **tid) {
  if (tid == nullptr) return DAL_INVALID_HANDLE;
  if (injected("DALThreadIdInit", errhp)) return DAL_ERROR;
  *tid = new ThreadId;
  // Type 0 marks a thread id in the registry, so freeing env also frees the ones nobody destroyed.
  track(*tid, 0, env);
  return DAL_SUCCESS;
}

sword DALThreadIdDestroy(void *, void *, void **tid) {
  if (tid == nullptr) return DAL_INVALID_HANDLE;
  untrack(*tid);
  delete static_cast<ThreadId *>(*tid);
  *tid = nullptr;
  return DAL_SUCCESS;
}

sword DALThreadIdSetNull(void *, void *, void *tid) {
  if (tid == nullptr) return DAL_INVALID_HANDLE;
  static_cast<ThreadId *>(tid)->id.store(0);
  return DAL_SUCCESS;
}

// Stores the number of the calling thread, so it has to be called on the thread that the id is to
// name.
sword DALThreadIdGet(void *, void *, void *tid) {
  if (tid == nullptr) return DAL_INVALID_HANDLE;
  static_cast<ThreadId *>(tid)->id.store(self_id());
  return DAL_SUCCESS;
}

sword DALThreadIdNull(void *, void *, void *tid, int *is_null) {
  if (tid == nullptr || is_null == nullptr) return DAL_INVALID_HANDLE;
  *is_null = static_cast<ThreadId *>(tid)->id.load() == 0;
  return DAL_SUCCESS;
}

// Compares the stored numbers, so two null ids count as the same.
sword DALThreadIdSame(void *, void *, void *a, void *b, int *same) {
  if (a == nullptr || b == nullptr || same == nullptr) return DAL_INVALID_HANDLE;
  *same = static_cast<ThreadId *>(a)->id.load() == static_cast<ThreadId *>(b)->id.load();
  return DAL_SUCCESS;
}

// Stores the text and contacts no one; the instance first sees it at execute. The handle can be
// used again, as its earlier binds, defines and rows are dropped.
sword DALStmtPrepare(void *stmtp, void *errhp, const char *text, u32 len, u32, u32) {
  if (!of_type(stmtp, DAL_HTYPE_STMT) || text == nullptr) return DAL_INVALID_HANDLE;
  if (injected("DALStmtPrepare", errhp)) return DAL_ERROR;
  Stmt *st = static_cast<Stmt *>(stmtp);
  // A terminator counted in len is not part of the statement: "SELECT 1" passed with length 9 is
  // stored as 8 characters.
  if (len > 0 && text[len - 1] == '\0') len--;
  st->text.assign(text, len);
  // 0 makes DALStmtExecute prepare the new text rather than run the old statement.
  st->id = 0;
  st->prepared_on = nullptr;
  st->binds.clear();
  st->defines.clear();
  st->rows.clear();
  return DAL_SUCCESS;
}

// Makes a new statement handle and prepares it at once, so a session must have begun. With a key,
// the id is looked up in the session's cache and a hit saves the round trip. The text is not
// compared on a hit, so a key must always stand for the same text.
sword DALStmtPrepare2(void *svchp, void **stmtp, void *errhp, const char *text, u32 len,
                      const char *key, u32 keylen, u32, u32) {
  if (!of_type(svchp, DAL_HTYPE_SVCCTX) || stmtp == nullptr || text == nullptr)
    return DAL_INVALID_HANDLE;
  if (injected("DALStmtPrepare2", errhp)) return DAL_ERROR;
  Svc *svc = static_cast<Svc *>(svchp);
  if (svc->session == nullptr || !svc->session->begun) {
    set_error(errhp, 1012, "VEX-01012: not logged on");
    return DAL_ERROR;
  }
  Stmt *st = new Stmt;
  track(st, DAL_HTYPE_STMT, svc->env);
  if (len > 0 && text[len - 1] == '\0') len--;
  st->text.assign(text, len);
  std::string k(key != nullptr ? key : "", key != nullptr ? keylen : 0);
  auto it = k.empty() ? svc->session->cache.end() : svc->session->cache.find(k);
  if (it != svc->session->cache.end()) {
    st->id = it->second;
    st->prepared_on = svc;
  } else {
    sword s = prepare_on(svc, st, errhp);
    if (s != DAL_SUCCESS) {
      // The statement was registered before the request, so it must leave the registry before it
      // is deleted.
      untrack(st);
      delete st;
      *stmtp = nullptr;
      return s;
    }
    if (!k.empty()) svc->session->cache[k] = st->id;
  }
  *stmtp = st;
  // A hit returns DAL_SUCCESS and a fresh prepare DAL_SUCCESS_WITH_INFO. Comparing it with end()
  // still works after the insertion above, because inserting into a std::map invalidates no
  // iterators.
  return it != svc->session->cache.end() ? DAL_SUCCESS : DAL_SUCCESS_WITH_INFO;
}

// Frees the handle only. The id stays in the session's cache, so a later DALStmtPrepare2 with the
// same key still finds it.
sword DALStmtRelease(void *stmtp, void *errhp, const char *, u32, u32) {
  if (!of_type(stmtp, DAL_HTYPE_STMT)) return DAL_INVALID_HANDLE;
  if (injected("DALStmtRelease", errhp)) return DAL_ERROR;
  untrack(stmtp);
  delete static_cast<Stmt *>(stmtp);
  return DAL_SUCCESS;
}

sword DALBindByName(void *stmtp, void **bindp, void *errhp, const char *name, i32 namelen,
                    void *value, i32 size, u16 type, void *, u16 *alenp, u16 *, u32, u32 *, u32) {
  if (!of_type(stmtp, DAL_HTYPE_STMT) || name == nullptr || namelen <= 0 || size < 0)
    return DAL_INVALID_HANDLE;
  if (injected("DALBindByName", errhp)) return DAL_ERROR;
  Stmt *st = static_cast<Stmt *>(stmtp);
  std::string n(name, static_cast<size_t>(namelen));
  // Binding a name again replaces its record, so each name is sent once. Names are compared byte
  // for byte.
  for (BindRec &b : st->binds)
    if (b.name == n) {
      b = {n, value, size, type, alenp};
      if (bindp != nullptr) *bindp = &b;
      return DAL_SUCCESS;
    }
  st->binds.push_back({n, value, size, type, alenp});
  if (bindp != nullptr) *bindp = &st->binds.back();
  return DAL_SUCCESS;
}

sword DALDefineByPos(void *stmtp, void **defnp, void *errhp, u32 position, void *value, i32 size,
                     u16 type, void *, u16 *rlenp, u16 *, u32) {
  if (!of_type(stmtp, DAL_HTYPE_STMT) || position == 0 || size < 0) return DAL_INVALID_HANDLE;
  if (injected("DALDefineByPos", errhp)) return DAL_ERROR;
  Stmt *st = static_cast<Stmt *>(stmtp);
  // Positions count from 1 and may come in any order. Defining position 3 first creates three
  // records, and the two empty ones have a null value, which copy_out skips.
  if (st->defines.size() < position) st->defines.resize(position, DefineRec{nullptr, 0, 0, nullptr});
  st->defines[position - 1] = {value, size, type, rlenp};
  if (defnp != nullptr) *defnp = &st->defines[position - 1];
  return DAL_SUCCESS;
}

sword DALStmtExecute(void *svchp, void *stmtp, void *errhp, u32 iters, u32, const void *, void *,
                     u32) {
  if (!of_type(svchp, DAL_HTYPE_SVCCTX) || !of_type(stmtp, DAL_HTYPE_STMT))
    return DAL_INVALID_HANDLE;
  if (injected("DALStmtExecute", errhp)) return DAL_ERROR;
  Svc *svc = static_cast<Svc *>(svchp);
  Stmt *st = static_cast<Stmt *>(stmtp);
  // True after DALStmtPrepare, which leaves the id at 0, and when the statement was prepared on
  // another service context.
  if (st->id == 0 || st->prepared_on != svc) {
    sword s = prepare_on(svc, st, errhp);
    if (s != DAL_SUCCESS) return s;
  }
  dalwire::Writer w('E');
  w.u32v(st->id);
  w.u32v(iters);
  w.u16v(static_cast<u16>(st->binds.size()));
  for (const BindRec &b : st->binds) {
    w.str(b.name);
    w.u16v(b.type);
    w.u32v(static_cast<u32>(b.size));
    // The full size is sent for every bind, outputs included, so value must have that many
    // readable bytes. A null value goes out as zero bytes.
    w.str(b.value != nullptr ? std::string(static_cast<const char *>(b.value), b.size)
                             : std::string(b.size, '\0'));
  }
  dalwire::Reply r;
  sword s = call(svc->server, errhp, w.bytes(), &r);
  if (s != DAL_SUCCESS) return s;
  for (const auto &o : r.outs)
    for (BindRec &b : st->binds)
      if (b.name == o.first) {
        // Outputs are matched to binds by name and written straight into the caller's memory;
        // alenp receives the number of bytes written.
        u16 n = copy_out(b.value, b.size, b.type, o.second);
        if (b.alenp != nullptr) *b.alenp = n;
      }
  // Replaces the rows of any earlier execute, and fetching starts again at the first.
  st->rows = std::move(r.rows);
  st->next_row = 0;
  return DAL_SUCCESS;
}

// Serves one row per call from memory, whatever nonzero nrows says, and returns DAL_NO_DATA after
// the last. With nrows 0 it succeeds without moving on.
sword DALStmtFetch2(void *stmtp, void *errhp, u32 nrows, u16, i32, u32) {
  if (!of_type(stmtp, DAL_HTYPE_STMT)) return DAL_INVALID_HANDLE;
  if (injected("DALStmtFetch2", errhp)) return DAL_ERROR;
  Stmt *st = static_cast<Stmt *>(stmtp);
  if (nrows == 0) return DAL_SUCCESS;
  if (st->next_row >= st->rows.size()) return DAL_NO_DATA;
  const auto &row = st->rows[st->next_row++];
  // Stops at the shorter of the two lists: columns without a define are dropped, and defines
  // beyond the row leave their memory untouched.
  for (size_t i = 0; i < st->defines.size() && i < row.size(); i++) {
    const DefineRec &d = st->defines[i];
    u16 n = copy_out(d.value, d.size, d.type, cell_bytes(row[i]));
    if (d.rlenp != nullptr) *d.rlenp = n;
  }
  return DAL_SUCCESS;
}

// There is one record, number 1, so a loop over record numbers ends at 2 with DAL_NO_DATA. Reading
// it does not clear it, and text too long for buf is cut but still terminated.
sword DALErrorGet(void *hndlp, u32 recordno, char *, i32 *errcodep, char *buf, u32 bufsiz, u32 type) {
  if (!of_type(hndlp, type) || type != DAL_HTYPE_ERROR) return DAL_INVALID_HANDLE;
  Err *e = static_cast<Err *>(hndlp);
  if (!e->has || recordno != 1) return DAL_NO_DATA;
  if (errcodep != nullptr) *errcodep = static_cast<i32>(e->code);
  if (buf != nullptr && bufsiz > 0) snprintf(buf, bufsiz, "%s", e->text.c_str());
  return DAL_SUCCESS;
}

}  // extern "C"
