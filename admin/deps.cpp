// Resource dependencies of the registry resource: the local supervisor
// starts "vex.qmsd" after the group-services and time daemons, and after
// the volume manager when a location lies in a disk group.
#include "admin/admin.h"

namespace {

// Builds one resource definition and registers it with the supervisor. u_mdgmd picks a dependency
// pair, opens a client, creates the resource, sets both attributes and puts it in a list, as
// registration works on lists. If the plain registration fails, it is tried once more with the
// queueing flags. Client owns what was opened, so each return can leave directly.
constexpr char kResource[] = "vex.qmsd";
// The second set adds 1 and 64 to the plain 16, giving 81, which the last failure trace prints in
// hex as 51.
constexpr u32 kRegister = 16, kRegisterQueued = 16 | 1 | 64;

struct Deps {
  const char *start, *stop;
};
constexpr Deps kWithDgm = {
    "hard(intermediate:vex.dgm,vex.gmsd,vex.tsynd)pullup(vex.dgm,vex.gmsd,vex.tsynd)",
    "hard(shutdown:vex.dgm,intermediate:vex.gmsd)"};
constexpr Deps kWithoutDgm = {"hard(vex.gmsd,vex.tsynd)pullup(vex.gmsd,vex.tsynd)",
                              "hard(intermediate:vex.gmsd)"};

// The client and the lists one call made, released on every way out.
struct Client {
  clsqms_api *api = nullptr;
  clsqms_reslist *list = nullptr, *results = nullptr;
  // The lists go before the client they were created from. The null tests let a call that failed
  // early release just what it had made.
  ~Client() {
    if (results != nullptr) clsqms_reslist_destroy(results);
    if (list != nullptr) clsqms_reslist_destroy(list);
    if (api != nullptr) clsqms_term_qms(&api);
  }
};

// Every failure returns the same code; the supervisor's own rc survives only in the trace. fmt
// must take the int first and the u32 second.
u32 failed(u64 comp, u_fmt<int, u32> fmt, int rc) {
  u_tracef(comp, 0, fmt, rc, PROPR_ERR_RESOURCE);
  return PROPR_ERR_RESOURCE;
}

}  // namespace

extern "C" u32 u_mdgmd(void *metactx, u64 comp, u32 with_dgm) {
  const Deps &deps = with_dgm ? kWithDgm : kWithoutDgm;
  Client c;
  int rc = clsqms_init_qms(&c.api, 0, 0, 136);
  if (rc != 0) {
    // Reset so that the destructor does not end a client that never started; the failed list
    // creations below do the same.
    c.api = nullptr;
    return failed(comp, "u_mdgmd:2: clsqms_init_api failed [%d]. Return [%d]", rc);
  }
  clsqms_res *res = nullptr;
  if ((rc = clsqms_res_create(c.api, kResource, &res)) != 0)
    return failed(comp, "u_mdgmd:3: clsqms_res_create failed [%d]. Return [%d]", rc);
  if ((rc = clsqms_res_set_attr(res, "START_DEPENDENCIES", deps.start)) != 0)
    return failed(comp, "u_mdgmd:4: clsqms_res_set_attr START_DEP failed [%d]. Return [%d]", rc);
  if ((rc = clsqms_res_set_attr(res, "STOP_DEPENDENCIES", deps.stop)) != 0)
    return failed(comp, "u_mdgmd:5: clsqms_res_set_attr STOP_DEP failed [%d]. Return [%d]", rc);
  if ((rc = clsqms_reslist_create(c.api, &c.list)) != 0) {
    c.list = nullptr;
    return failed(comp, "u_mdgmd:6: clsqms_reslist_create failed [%d]. Return [%d]", rc);
  }
  if ((rc = clsqms_reslist_append(c.list, res)) != 0)
    return failed(comp, "u_mdgmd:8: clsqms_reslist_append failed [%d]. Return [%d]", rc);
  if ((rc = clsqms_reslist_create(c.api, &c.results)) != 0) {
    c.results = nullptr;
    return failed(comp, "u_mdgmd:9: clsqms_reslist_create failed [%d]. Return [%d]", rc);
  }
  rc = clsqms_register_resource2(c.list, kRegister, nullptr, nullptr, c.results);
  if (rc == 0) {
    clsdprft(comp, 1, "u_mdgmd:11: clsqms_register_resource2 succeeded [%d]. Return [%d]", rc, 0);
    return PROPR_SUCCESS;
  }
  clsdprft(comp, 1,
           "u_mdgmd:11': clsqms_register_resource2 failed [%d]. Retrying operation with QUEUE and "
           "ASYNC flags.",
           rc);
  // The retry gets a fresh result list, so the status read afterwards belongs to the second
  // attempt. Clearing the pointer at once keeps the destructor from destroying the old list again.
  clsqms_reslist_destroy(c.results);
  c.results = nullptr;
  if ((rc = clsqms_reslist_create(c.api, &c.results)) != 0) {
    c.results = nullptr;
    return failed(comp, "u_mdgmd:13: clsqms_reslist_create failed [%d]. Return [%d]", rc);
  }
  // Success here means the request was queued, yet the caller sees the same PROPR_SUCCESS as for a
  // completed registration.
  rc = clsqms_register_resource2(c.list, kRegisterQueued, nullptr, nullptr, c.results);
  if (rc == 0) {
    clsdprft(comp, 1, "u_mdgmd:15: clsqms_register_resource2 successfully queued [%d]. Return [%d]",
             rc, 0);
    return PROPR_SUCCESS;
  }
  clsqms_res *first = nullptr;
  int status = 0;
  const char *message = nullptr;
  // The status serves the trace only; failing to get it does not alter the returned code.
  if (clsqms_reslist_first(c.results, &first) == 0 &&
      clsqms_res_get_op_status(first, &status, &message) == 0)
    clsdprft(comp, 0, "u_mdgmd:14: clsqms_reg_res op stat [%d] for resource [%s]", status,
             kResource);
  clsdprft(comp, 0, "u_mdgmd:15: clsqms_register_resource2 failed [%d] flags [%x]. Return [%d]", rc,
           kRegisterQueued, PROPR_ERR_RESOURCE);
  return PROPR_ERR_RESOURCE;
}
