// krgtool's commands of backup, restore and the location configuration:
// backup, restore, overwrite, repair, conf, check-storage, replace,
// check-dev.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hooks.h"
#include "krgtool.h"

namespace krgtool {
namespace {

u32 slot_arg(const std::string &text) {
  // The back end answers a slot past the last with its own refusal.
  return u32(number_arg("SLOT", text, 0, 0xFFFFFFFFu, "a location slot number"));
}

// SLOT LOC, or SLOT --delete: the new location name ("" deletes, which the
// back end takes as the deletion: only --delete says so).
std::string location_arg(const Args &a) {
  const bool del = a.has("--delete");
  if (del == (a.words.size() == 2)) throw UsageError{"give either LOC or --delete"};
  if (!del && a.words[1].empty()) throw UsageError{"LOC is empty: --delete deletes the slot"};
  return del ? std::string() : a.words[1];
}

// The library replaces an existing file; krgtool asks first, as it does
// before a format over a store.
Outcome backup(const Args &a, krghost::Server &s) {
  const std::string &file = a.words[0];
  if (!a.has("--force") && ::access(file.c_str(), F_OK) == 0)
    throw Error{file + " exists; backup --force replaces it"};
  open_store(s, a.mode);
  check("prop_bkup", prop_bkup(s.ctx, file.c_str()));
  return Outcome::kDone;
}

}  // namespace

bool store_opens(krghost::Server &s) {
  u32 rc = s.open(prkrg_install_level);
  if (rc == PROPR_ERR_IMPORTING) rc = s.open(prkrg_upgrade_level);
  mark_trace();  // a store that does not open is an answer, not a failure
  if (rc != PROPR_SUCCESS) return false;
  check("prop_terminate", s.terminate());
  return true;
}

std::string configured_locations() {
  std::string names;
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
    if (const std::string loc = krghost::location(i); !loc.empty())
      names += (names.empty() ? "" : ", ") + loc;
  return names;
}

void refuse_store_that_opens(krghost::Server &s, const std::string &what) {
  if (!store_opens(s)) return;
  const std::string names = configured_locations();
  throw Error{names + (names.find(", ") == std::string::npos ? " holds" : " hold") +
              " a store that opens; " + what};
}

namespace {

// The restore writes the locations of the cluster registry without a store
// open; it holds the store all the same.  Like a format, it replaces a store
// that opens only when --force says so: what a restore is for is a store
// that does not.
Outcome restore(const Args &a, krghost::Server &s) {
  hold_store();
  if (!a.has("--force")) refuse_store_that_opens(s, "restore --force restores over it");
  check("prop_recover_media", prop_recover_media(s.caller.mem, a.words[0].c_str(), PROPR_KIND_KRG));
  return Outcome::kDone;
}

Outcome overwrite(const Args &, krghost::Server &s) {
  hold_store();
  check("prop_overwrite_conf", prop_overwrite_conf(s.caller.mem));
  return Outcome::kDone;
}

Outcome repair(const Args &a, krghost::Server &s) {
  const u32 slot = slot_arg(a.words[0]);
  const std::string loc = location_arg(a);
  hold_store();
  check("prop_repair_conf", prop_repair_conf(s.caller.mem, slot, loc.c_str(), PROPR_KIND_KRG));
  return Outcome::kDone;
}

Outcome conf(const Args &, krghost::Server &s) {
  hold_store();
  u32 configured = 0, local_only = 0;
  propr_conf c{};
  char home[PROPR_NAME_MAX + 1] = {};
  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  check("prop_get_conf", prop_get_conf(s.caller.mem, &configured, &c, &local_only, home, errbuf,
                                       &errsz, PROPR_KIND_KRG));
  std::printf("configured\t%u\nlocal_only\t%u\n", configured, local_only);
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
    if (c.location[i][0] != '\0') std::printf("location\t%u\t%.261s\n", i, c.location[i]);
  return Outcome::kDone;
}

Outcome check_storage(const Args &a, krghost::Server &) {
  char errbuf[1024] = {};
  u32 errsz = sizeof errbuf;
  const u32 rc = prop_check_storage(nullptr, clsdgetcompid(kComponent), a.words[0].c_str(), errbuf,
                                    &errsz, PROPR_KIND_KRG);
  if (rc != 0 && errbuf[0] != '\0') std::fprintf(stderr, "krgtool: %.1023s\n", errbuf);
  check("prop_check_storage", rc);
  std::printf("ok\n");
  return Outcome::kDone;
}

// Replacement and its check run on the store open in the caching mode.
Outcome replace(const Args &a, krghost::Server &s) {
  const u32 slot = slot_arg(a.words[0]);
  const std::string loc = location_arg(a);
  const u32 master = u32(a.number("--master", 1, 0, 1, "0 or 1"));
  open_store(s, prkrg_caching_level);
  check("prop_replace_dev", prop_replace_dev(s.ctx, slot, loc.c_str(), master));
  return Outcome::kDone;
}

Outcome check_dev(const Args &a, krghost::Server &s) {
  const u32 slot = slot_arg(a.words[0]);
  open_store(s, prkrg_caching_level);
  check("prop_check_dev", prop_check_dev(s.ctx, slot, a.words[1].c_str()));
  return Outcome::kDone;
}

}  // namespace

const std::vector<Command> &backup_commands() {
  static const std::vector<Command> t = {
      {"backup",
       "backup FILE [--force]",
       "copy the store's image into the new file FILE; --force over an existing file",
       1,
       1,
       {{"--force", false}},
       false,
       backup},
      {"restore",
       "restore FILE [--force]",
       "write the backup FILE onto every configured location; --force over a store that opens",
       1,
       1,
       {{"--force", false}},
       false,
       restore},
      {"overwrite",
       "overwrite",
       "make every location's boot block accept the current configuration",
       0,
       0,
       {},
       false,
       overwrite},
      {"repair",
       "repair SLOT LOC | repair SLOT --delete",
       "name LOC in the configuration's SLOT, or delete it (no store open)",
       1,
       2,
       {{"--delete", false}},
       false,
       repair},
      {"conf", "conf", "the configured locations", 0, 0, {}, false, conf},
      {"check-storage",
       "check-storage LOC",
       "whether LOC can serve as a location",
       1,
       1,
       {},
       false,
       check_storage},
      {"replace",
       "replace SLOT LOC [--master 0|1] | replace SLOT --delete",
       "replace, add or delete the location of SLOT online (caching mode; master 1 by default)",
       1,
       2,
       {{"--master", true}, {"--delete", false}},
       false,
       replace},
      {"check-dev",
       "check-dev SLOT LOC",
       "whether LOC may replace the location of SLOT (caching mode)",
       2,
       2,
       {},
       false,
       check_dev},
  };
  return t;
}

}  // namespace krgtool
