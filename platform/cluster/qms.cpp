// Resource services of the local supervisor: a client, resources with text
// attributes and lists of them; a registration keeps the resource's
// attributes in a file of the node root.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"
#include "../faults/fault_point.h"

// Collects named attribute sets and writes each to a file of its own. The client owns resources
// and lists through unique_ptr; lists and callers hold plain pointers, so destroying a list leaves
// its resources alive until the client is deleted. A caller makes the client, fills resources,
// appends them to a list and registers the list. A refusal comes back as an entry of the results
// list, read with clsqms_reslist_first and clsqms_res_get_op_status.
struct clsqms_res {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  int op_status = 0;
  std::string message;
};

struct clsqms_reslist {
  clsqms_api *api = nullptr;
  std::vector<clsqms_res *> items;
};

struct clsqms_api {
  std::vector<std::unique_ptr<clsqms_res>> resources;
  std::vector<std::unique_ptr<clsqms_reslist>> lists;
};

namespace {

// The callers test this after their pointer checks, so a call refused for a null argument does not
// reach the fault point.
bool failed(const char *call) {
  return krg_fault_hit(call, nullptr, nullptr) != KRG_FAULT_NONE;
}

// Writes the resource's record whole: a new file renamed over the old one.
bool keep_registration(const clsqms_res &r, u32 flags) {
  const std::string dir = std::string(krg_node_root()) + "/supervisor";
  if (krg_mkdirs(dir.c_str()) != 0) return false;
  std::string text;
  // An attribute TYPE with value x and flags 2 give the lines "TYPE=x" and "flags=2"; a resource
  // without attributes still gets the flags line.
  for (const auto &[name, value] : r.attrs) text += name + "=" + value + "\n";
  text += "flags=" + std::to_string(flags) + "\n";
  const std::string path = dir + "/" + r.name, tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. The fsync comes before the rename so that the final name does
  // not come to stand for unwritten contents; on failure the rename is skipped and an earlier
  // record stays as it was.
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  ::close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

extern "C" {

int clsqms_init_qms(clsqms_api **api, int, int, u32) {
  if (api == nullptr || failed("clsqms_init_qms")) return -1;
  *api = new clsqms_api;
  return 0;
}

int clsqms_term_qms(clsqms_api **api) {
  if (api == nullptr || *api == nullptr || failed("clsqms_term_qms")) return -1;
  delete *api;
  *api = nullptr;
  return 0;
}

int clsqms_res_create(clsqms_api *api, const char *name, clsqms_res **res) {
  if (api == nullptr || name == nullptr || res == nullptr || failed("clsqms_res_create")) return -1;
  api->resources.push_back(std::make_unique<clsqms_res>());
  api->resources.back()->name = name;
  *res = api->resources.back().get();
  return 0;
}

int clsqms_res_set_attr(clsqms_res *res, const char *name, const char *value) {
  if (res == nullptr || name == nullptr || value == nullptr || failed("clsqms_res_set_attr"))
    return -1;
  // Setting a name again replaces its value in place, so a name occurs once and keeps its first
  // position in the record.
  for (auto &attr : res->attrs)
    if (attr.first == name) {
      attr.second = value;
      return 0;
    }
  res->attrs.emplace_back(name, value);
  return 0;
}

int clsqms_reslist_create(clsqms_api *api, clsqms_reslist **list) {
  if (api == nullptr || list == nullptr || failed("clsqms_reslist_create")) return -1;
  api->lists.push_back(std::make_unique<clsqms_reslist>());
  api->lists.back()->api = api;
  *list = api->lists.back().get();
  return 0;
}

int clsqms_reslist_append(clsqms_reslist *list, clsqms_res *res) {
  if (list == nullptr || res == nullptr || failed("clsqms_reslist_append")) return -1;
  list->items.push_back(res);
  return 0;
}

int clsqms_reslist_destroy(clsqms_reslist *list) {
  if (list == nullptr || failed("clsqms_reslist_destroy")) return -1;
  auto &lists = list->api->lists;
  for (auto it = lists.begin(); it != lists.end(); ++it)
    if (it->get() == list) {
      lists.erase(it);
      return 0;
    }
  return -1;
}

int clsqms_register_resource2(clsqms_reslist *list, u32 flags, void *, void *,
                              clsqms_reslist *results) {
  if (list == nullptr || list->items.empty()) return -1;
  const bool fail = failed("clsqms_register_resource2");
  // Stops at the first failure: if the second of three items fails, the first one's file stays,
  // the third is not tried and results gains at most one entry.
  for (clsqms_res *r : list->items) {
    if (!fail && keep_registration(*r, flags)) continue;
    if (results != nullptr) {
      // Starts null because clsqms_res_create leaves it untouched on failure; the entry is then
      // left out and the call still returns -1.
      clsqms_res *copy = nullptr;
      clsqms_res_create(results->api, r->name.c_str(), &copy);
      if (copy != nullptr) {
        copy->op_status = 1;
        copy->message = "registration refused";
        results->items.push_back(copy);
      }
    }
    return -1;
  }
  return 0;
}

int clsqms_reslist_first(clsqms_reslist *list, clsqms_res **first) {
  if (list == nullptr || first == nullptr || list->items.empty() || failed("clsqms_reslist_first"))
    return -1;
  *first = list->items.front();
  return 0;
}

int clsqms_res_get_op_status(clsqms_res *res, int *status, const char **message) {
  if (res == nullptr || status == nullptr || failed("clsqms_res_get_op_status")) return -1;
  *status = res->op_status;
  // The text belongs to the resource and ends with it.
  if (message != nullptr) *message = res->message.c_str();
  return 0;
}

}  // extern "C"
