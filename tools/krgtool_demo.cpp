// krgtool demo: the whole key life cycle on a fresh three-location store in a
// node root of its own.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "hooks.h"
#include "krgtool.h"

namespace krgtool {
namespace {

// Runs a fixed tour of a store: it makes a temporary node root, formats three locations there,
// then sets, reads, lists, moves and deletes keys, printing each step. The store is closed and
// opened again on the way to show that the changes last. The order is binding, since the node root
// must be set before the store is held and each step uses keys left by earlier ones.
void print_subkeys(krghost::Server &s, const char *label, prop_key *key) {
  std::printf("%s", label);
  for (const std::string &n : subkeys(s, key)) std::printf(" %s", n.c_str());
  std::printf("\n");
}

Outcome demo(const Args &a, krghost::Server &s) {
  // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/krgtool-demo-XXXXXX";
  if (!mkdtemp(tmpl)) throw Error{std::string("cannot make a node root: ") + std::strerror(errno)};
  krg_set_node_root(tmpl);
  std::printf("node root %s\n", tmpl);
  hold_store();
  configure_locations(3, krghost::kMinLocBytes);
  check("prop_setup", s.format());
  std::printf("formatted a store on 3 locations\n");
  check("prop_terminate", s.terminate());
  open_store(s, a.mode);
  std::printf("reopened; first keys:");
  for (const char *k : {"DATABASE", "QMS", "SYSTEM"}) {
    const OpenKey first(s, k);
    std::printf(" %s", k);
  }
  std::printf("\n");
  set_key(s, "SYSTEM.demo.alpha", parse_value("hello from the demo", "text"));
  set_key(s, "SYSTEM.demo.beta", parse_value("42", "ub4"));
  std::printf("created SYSTEM.demo.alpha and SYSTEM.demo.beta with values\n");
  // The unnamed OpenKey lives until the end of the statement, so its key is still open while the
  // value is read.
  std::printf("read back SYSTEM.demo.alpha = \"%s\"\n",
              value_text(s, OpenKey(s, "SYSTEM.demo.alpha").key).c_str());
  print_subkeys(s, "SYSTEM.demo holds:", OpenKey(s, "SYSTEM.demo").key);
  move_key(s, "SYSTEM.demo", "DATABASE", "demo");
  std::printf("moved SYSTEM.demo to DATABASE.demo\n");
  check("prop_delete_key", prop_delete_key(s.ctx, OpenKey(s, "DATABASE.demo.beta").key, 0));
  std::printf("deleted DATABASE.demo.beta\n");

  check("prop_terminate", s.terminate());
  open_store(s, a.mode);
  std::printf("after reopen DATABASE.demo.alpha = \"%s\"\n",
              value_text(s, OpenKey(s, "DATABASE.demo.alpha").key).c_str());
  print_subkeys(s, "after reopen DATABASE.demo holds:", OpenKey(s, "DATABASE.demo").key);
  // KeyRef only records the result. OpenKey would throw NoSuchKey here, where the missing key is
  // what the demo wants to show.
  const u32 rc = krghost::KeyRef(s.ctx, "SYSTEM.demo").rc;
  std::printf("SYSTEM.demo after the move: %u (%s)\n", rc, krghost::status_name(rc));
  // Closed before its node root goes: the close still traces.
  check("prop_terminate", s.terminate());
  // With an error code remove_all reports instead of throwing, so leftovers do not fail the demo.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return Outcome::kDone;
}

}  // namespace

const std::vector<Command> &demo_commands() {
  static const std::vector<Command> t = {
      {"demo",
       "demo",
       "the key life cycle on a fresh store in a node root of its own",
       0,
       0,
       {},
       false,
       demo},
  };
  return t;
}

}  // namespace krgtool
