// Helpers of the key-operation tests: handles that close themselves, the
// standard spilled tree, and the set of key names a store holds.
#ifndef TESTS_REGISTRY_KEY_UTIL_H
#define TESTS_REGISTRY_KEY_UTIL_H

#include <set>
#include <sstream>
#include <string>

#include "support/registry_fixture.h"

namespace krgtest {

// An opened key of the store (none for a NULL name), closed when it goes.
struct KeyRef : krghost::KeyRef {
  KeyRef(RegStore &s, const char *name) : krghost::KeyRef(s.ctx, name) {}
};

// Node page of a key as a fresh open finds it; 0 when it cannot be opened.
inline u32 open_page(RegStore &s, const char *name) {
  KeyRef k(s, name);
  return k.key != nullptr ? k.key->keydesc->child_addr : 0;
}

inline void create_or_fail(RegStore &s, prop_key *parent, const std::string &sub) {
  prop_key *k = nullptr;
  u32 disp = 0;
  ASSERT_EQ(prop_create_key(s.ctx, parent, sub.c_str(), s.sec, &k, &disp), 0u) << sub;
  prop_close(s.ctx, k);
}

// Name of subkey i of SYSTEM.big: "k" and three digits, then `pad`.
inline std::string big_sub(u32 i, const std::string &pad = "") {
  char name[16];
  std::snprintf(name, sizeof name, "k%03u", i);
  return name + pad;
}

// SYSTEM.big with `n` subkeys big_sub(i, pad) (past about 200 short names, or
// 60 with a 40-byte pad, they spill from the node into slotted pages), and
// k007.a.b below one of them.
inline void build_big(RegStore &s, u32 n = 300, const std::string &pad = "") {
  KeyRef sys(s, "SYSTEM");
  ASSERT_EQ(sys.rc, 0u);
  create_or_fail(s, sys.key, "big");
  KeyRef big(s, "SYSTEM.big");
  ASSERT_EQ(big.rc, 0u);
  for (u32 i = 0; i < n; ++i) create_or_fail(s, big.key, big_sub(i, pad));
  create_or_fail(s, big.key, big_sub(7, pad) + ".a.b");
}

// Every key name below the first keys, as a walk through the exports finds them.
inline std::set<std::string> key_names(RegStore &s) {
  std::set<std::string> out;
  std::istringstream in(s.tree());
  std::string line;
  while (std::getline(in, line)) out.insert(line.substr(0, line.find(' ')));
  return out;
}

}  // namespace krgtest

#endif  // TESTS_REGISTRY_KEY_UTIL_H
