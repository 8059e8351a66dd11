// krgtool's store commands: format, recover, dump.
#include <cstdint>
#include <cstdio>
#include <string>

#include "hooks.h"
#include "krgtool.h"

namespace krgtool {

void configure_locations(u32 n, u64 bytes) {
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    if (i >= n) {
      krghost::clear_location(i);  // absent already is as good
      continue;
    }
    const std::string path = std::string(krg_node_root()) + "/loc" + std::to_string(i) + ".krg";
    if (!krghost::make_location_file(path, bytes, true))
      throw Failure{"create location file", PROPR_ERR_STORAGE};
    if (krghost::set_location(i, path) != ERROR_SUCCESS)
      throw Failure{"configure location", PROPR_ERR_CONFIG_ACCESS};
  }
}

void open_store(krghost::Server &s, u32 mode) {
  check("prop_init", s.open(mode));
  if (krghost::Server::replays(mode)) check("prop_recover", prop_recover(s.ctx));
}

namespace {

// The store is formatted as at installation, whatever --mode says.
Outcome format(const Args &a, krghost::Server &s) {
  const std::string size_wants = "a whole number of MB, at least " +
                                 std::to_string(krghost::kMinLocMB) + " (the smallest store)";
  const u32 n = u32(a.number("--locations", 1, 1, PROPR_MAX_LOC,
                             "a whole number from 1 to " + std::to_string(PROPR_MAX_LOC)));
  const u64 bytes = a.has("--size-mb")
                        ? a.number("--size-mb", 0, krghost::kMinLocMB, UINT64_MAX >> 20, size_wants)
                              << 20
                        : krghost::kMinLocBytes;
  configure_locations(n, bytes);
  check("prop_setup", s.format());
  return Outcome::kDone;
}

// The open replays it.
Outcome recover(const Args &, krghost::Server &) {
  return Outcome::kDone;
}

Outcome dump(const Args &, krghost::Server &s) {
  krg_trace_capture(1);
  krg_trace_take(nullptr, 0);
  const u32 rc = prop_dump_ctx(s.ctx);
  std::string text(1 << 24, '\0');
  text.resize(krg_trace_take(text.data(), text.size()));
  std::fwrite(text.data(), 1, text.size(), stdout);
  check("prop_dump_ctx", rc);
  return Outcome::kDone;
}

}  // namespace

const std::vector<Command> &store_commands() {
  static const std::vector<Command> t = {
      {"format",
       "format [--locations N] [--size-mb M]",
       "N (1-5) location files of M MB under the node root, formatted",
       0,
       0,
       {{"--locations", true}, {"--size-mb", true}},
       false,
       format},
      {"recover",
       "recover",
       "open the store, replaying an interrupted update",
       0,
       0,
       {},
       true,
       recover},
      {"dump", "dump", "print the back end's dump of its context", 0, 0, {}, true, dump},
  };
  return t;
}

}  // namespace krgtool
