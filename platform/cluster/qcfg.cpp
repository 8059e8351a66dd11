// The cluster profile (<node root>/cluster/profile and its offline copy) and
// the rendering of an OS error record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cluster.h"
#include "../faults/fault_point.h"
#include "../generic/slos.h"
#include "../hooks.h"

// Loads a profile text file into a two-level map, element to attribute to value, and answers
// lookups from that copy. The client only gates the two loading calls; a profile keeps no link to
// it and outlives clsqcfg_Term. Later changes to the file are not seen until it is loaded again.
// An error-record formatter sits beside this and shares none of it.
struct clsqcfg_client {
  int unused = 0;
};

struct clsqcfg_profile {
  std::map<std::string, std::map<std::string, std::string>> elements;
};

namespace {

bool failed(const char *call) { return krg_fault_hit(call, nullptr, nullptr) != KRG_FAULT_NONE; }

int load(const char *file, clsqcfg_profile **out) {
  std::ifstream in(std::string(krg_node_root()) + "/cluster/" + file);
  if (!in) return -1;
  auto *p = new clsqcfg_profile;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string element, pair;
    if (!(words >> element)) continue;
    // Creates the element even when no attributes follow. Repeated lines merge, the later value
    // winning: "net a=1" then "net a=2 b=3" leaves a=2 and b=3.
    auto &attrs = p->elements[element];
    while (words >> pair) {
      const size_t eq = pair.find('=');
      // Splits at the first '=', so "k=a=b" stores "a=b"; a word without '=' is dropped. Values
      // cannot hold white space, which ends the word.
      if (eq != std::string::npos) attrs[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  *out = p;
  return 0;
}

}  // namespace

extern "C" {

int clsuSlosFormatDiag(const slos *r, char *buf, size_t *size) {
  if (r == nullptr || buf == nullptr || size == nullptr || *size == 0) return -1;
  // Text that does not fit is cut, and the size reported is what was kept: a capacity of 8 leaves
  // "status " and reports 7.
  const int n = snprintf(buf, *size, "status %u dep %u [%s] [%s]: %s", r->code, r->dep, r->tag1,
                         r->tag2, r->text);
  *size = n < 0 ? 0 : strlen(buf);
  return 0;
}

int clsqcfg_Init(clsqcfg_client **client, u32, u32, u32, u32) {
  if (client == nullptr || failed("clsqcfg_Init")) return -1;
  *client = new clsqcfg_client;
  return 0;
}

int clsqcfg_Term(clsqcfg_client *client) {
  if (client == nullptr || failed("clsqcfg_Term")) return -1;
  delete client;
  return 0;
}

int clsqcfg_getProfile(clsqcfg_client *client, clsqcfg_profile **profile) {
  if (client == nullptr || profile == nullptr || failed("clsqcfg_getProfile")) return -1;
  return load("profile", profile);
}

int clsqcfg_getOfflineProfile(clsqcfg_client *client, clsqcfg_profile **profile) {
  if (client == nullptr || profile == nullptr || failed("clsqcfg_getOfflineProfile")) return -1;
  return load("profile.offline", profile);
}

int clsqcfg_profileDestroy(clsqcfg_profile *profile) {
  // An injected failure returns before the delete, so the caller still owns the profile.
  if (profile == nullptr || failed("clsqcfg_profileDestroy")) return -1;
  delete profile;
  return 0;
}

int clsqcfg_profileGetXmlAttrVal(clsqcfg_profile *profile, char **value, u32, const char *attr,
                                 const clsqcfg_elem *element, u32) {
  if (profile == nullptr || value == nullptr || attr == nullptr || element == nullptr ||
      element->name == nullptr || failed("clsqcfg_profileGetXmlAttrVal"))
    return -1;
  // Built from the explicit length, so the name needs no terminator. The namespace fields take no
  // part in the match.
  auto e = profile->elements.find(std::string(element->name, element->namelen));
  if (e == profile->elements.end()) return -1;
  auto a = e->second.find(attr);
  if (a == e->second.end()) return -1;
  *value = strdup(a->second.c_str());
  // The copy belongs to the caller and stays valid after the profile is destroyed.
  return *value != nullptr ? 0 : -1;
}

void clsqcfgFree(char *value, clsqcfg_client *) { free(value); }

}  // extern "C"
