// krgtool's store commands: format, recover, dump.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "hooks.h"
#include "krgtool.h"

namespace krgtool {

namespace {

// How long a command waits for the process that has the store.
constexpr unsigned kLockWaitMs = 5000;

constexpr char kFileSlot[] = "file";
constexpr char kGroupChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$";

std::string location_file(u32 slot) {
  return std::string(krg_node_root()) + "/loc" + std::to_string(slot) + ".krg";
}

}  // namespace

void configure_locations(u32 n, u64 bytes) {
  configure_locations(std::vector<std::string>(n, kFileSlot), bytes);
}

void configure_locations(const std::vector<std::string> &slots, u64 bytes) {
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    if (i >= slots.size()) {
      krghost::clear_location(i);  // absent already is as good
      continue;
    }
    // A disk group is named as it is; its file is made by the store.
    if (slots[i] != kFileSlot) {
      const LONG rc = krghost::set_location(i, slots[i]);
      if (rc != ERROR_SUCCESS)
        throw Error{"cannot name " + slots[i] + " in the location configuration: registry error " +
                    std::to_string(rc)};
      continue;
    }
    const std::string path = location_file(i);
    if (!krghost::make_location_file(path, bytes, true))
      throw Error{"cannot make " + path + " of " + std::to_string(bytes) +
                  " bytes: " + std::strerror(errno)};
    const LONG rc = krghost::set_location(i, path);
    if (rc != ERROR_SUCCESS)
      throw Error{"cannot name " + path + " in the location configuration: registry error " +
                  std::to_string(rc)};
  }
}

void hold_store() {
  static std::unique_ptr<krghost::RootLock> held;  // released when the process ends
  if (held != nullptr) return;
  auto lock = std::make_unique<krghost::RootLock>(kLockWaitMs, [](long holder) {
    std::fprintf(stderr, "krgtool: waiting up to %u s for %s, which has the store\n",
                 kLockWaitMs / 1000,
                 holder != 0 ? ("process " + std::to_string(holder)).c_str() : "another process");
  });
  if (lock->error != 0)
    throw Error{"cannot lock the store: " + std::string(krg_node_root()) + ": " +
                std::strerror(lock->error)};
  if (!lock->held())
    throw Error{lock->holder != 0 ? "store in use by process " + std::to_string(lock->holder)
                                  : std::string("store in use by another process")};
  held = std::move(lock);
}

void open_store(krghost::Server &s, u32 mode, const std::string &backup) {
  hold_store();
  if (!backup.empty()) {
    check("prop_init", s.open(prkrg_backup_level, backup.c_str()));
    return;
  }
  check("prop_init", s.open(mode));
  if (krghost::Server::replays(mode)) check("prop_recover", prop_recover(s.ctx));
}

namespace {

// What a format replaces: the location configuration and the location files
// it makes anew, which are moved to NAME.old first.  Unless kept, all of it
// is put back, so a format that fails leaves what it found as it was.
class Replaced {
 public:
  Replaced() {
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i) config_[i] = krghost::location(i);
  }
  ~Replaced() {
    if (kept_ || (made_.empty() && !configured_)) return;  // nothing was replaced yet
    for (const std::string &f : made_) ::unlink(f.c_str());
    for (const std::string &f : moved_) ::rename((f + ".old").c_str(), f.c_str());
    for (u32 i = 0; i < PROPR_MAX_LOC; ++i)
      if (config_[i].empty())
        krghost::clear_location(i);
      else
        krghost::set_location(i, config_[i]);
  }
  Replaced(const Replaced &) = delete;
  Replaced &operator=(const Replaced &) = delete;

  // Every location the format reaches: those configured now and `files`.
  std::vector<std::string> locations(const std::vector<std::string> &files) const {
    std::vector<std::string> all = files;
    for (const std::string &c : config_)
      if (!c.empty()) all.push_back(c);
    return all;
  }
  void set_aside(const std::string &file) {
    made_.push_back(file);
    if (::access(file.c_str(), F_OK) != 0) return;
    if (::rename(file.c_str(), (file + ".old").c_str()) != 0)
      throw Error{"cannot move " + file + " aside: " + std::strerror(errno)};
    moved_.push_back(file);
  }
  // The configuration is about to change (also when no file is made: a
  // format on disk groups alone).
  void configuring() { configured_ = true; }
  void keep() {
    kept_ = true;
    for (const std::string &f : moved_) ::unlink((f + ".old").c_str());
  }

 private:
  std::string config_[PROPR_MAX_LOC];
  std::vector<std::string> made_, moved_;
  bool kept_ = false, configured_ = false;
};

// The locations of --locations: N files, or a list of up to five items, each
// "+GROUP" (a disk group's name: 1 to 30 letters, digits, "_" or "$") or
// "file", in slot order.
std::vector<std::string> location_slots(const Args &a) {
  const std::string wants = "a whole number from 1 to " + std::to_string(PROPR_MAX_LOC) +
                            ", or up to " + std::to_string(PROPR_MAX_LOC) +
                            " of +GROUP and file separated by commas";
  const auto it = a.options.find("--locations");
  if (it == a.options.end() || it->second.find_first_not_of("0123456789") == std::string::npos)
    return std::vector<std::string>(a.number("--locations", 1, 1, PROPR_MAX_LOC, wants), kFileSlot);
  std::vector<std::string> slots;
  std::string item;
  std::istringstream in(it->second + ",");
  while (std::getline(in, item, ',')) {
    const bool group = item.size() >= 2 && item.size() <= 31 && item[0] == '+' &&
                       item.find_first_not_of(kGroupChars, 1) == std::string::npos;
    if ((!group && item != kFileSlot) || slots.size() == PROPR_MAX_LOC)
      throw UsageError{"--locations wants " + wants + ": " + it->second};
    slots.push_back(item);
  }
  return slots;
}

// The store is formatted as at installation, whatever --mode says.  A store
// on any location it reaches stays unless --force says to format over it.
Outcome format(const Args &a, krghost::Server &s) {
  const std::string size_wants = "a whole number of MB, at least " +
                                 std::to_string(krghost::kMinLocMB) + " (the smallest store)";
  const std::vector<std::string> slots = location_slots(a);
  const u64 bytes = a.has("--size-mb")
                        ? a.number("--size-mb", 0, krghost::kMinLocMB, INT64_MAX >> 20, size_wants)
                              << 20
                        : krghost::kMinLocBytes;
  hold_store();
  std::vector<std::string> files;
  for (u32 i = 0; i < slots.size(); ++i)
    if (slots[i] == kFileSlot) files.push_back(location_file(i));
  Replaced old;
  if (!a.has("--force"))
    for (const std::string &loc : old.locations(files))
      if (krghost::holds_store(loc)) throw Error{loc + " holds a store; format --force formats over it"};
  for (const std::string &f : files) old.set_aside(f);
  // As mkfs does: what is formatted, before it is.
  for (u32 i = 0; i < slots.size(); ++i)
    if (slots[i] == kFileSlot)
      std::fprintf(stderr, "krgtool: formatting slot %u: %s, %llu bytes\n", i,
                   location_file(i).c_str(), static_cast<unsigned long long>(bytes));
    else
      std::fprintf(stderr, "krgtool: formatting slot %u: %s\n", i, slots[i].c_str());
  old.configuring();
  configure_locations(slots, bytes);
  check("prop_setup", s.format());
  old.keep();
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
       "format [--locations N|SPEC] [--size-mb M] [--force]",
       "N (1-5) location files of M MB under the node root, or SPEC: up to five of +GROUP "
       "(a disk group) and file, comma-separated in slot order; formatted; --force over a store",
       0,
       0,
       {{"--locations", true}, {"--size-mb", true}, {"--force", false}},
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
