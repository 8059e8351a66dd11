// krgtool's command table and what its commands share.  Every command
// follows the same conventions, which the driver (krgtool.cpp) enforces:
//  - stdout carries only what was asked for;
//  - a failed call throws Failure: "krgtool: CALL failed: CODE (NAME)" on
//    stderr, then the first level-0 trace lines the call wrote, each as
//    "krgtool: cause: TEXT", the trace log's path and a hint where the next
//    step is plain, exit 1; a failure that is no status code (a file, the
//    lock) throws Error: "krgtool: MESSAGE", exit 1;
//  - a key that does not exist throws NoSuchKey: "krgtool: no such key KEY",
//    exit 4, apart from every other failure;
//  - bad usage throws UsageError: its message and the command's usage line
//    (once) on stderr, exit 2;
//  - a command that looks for problems returns Outcome::kFound when it found
//    one: exit 3.
#ifndef KRG_TOOLS_KRGTOOL_H
#define KRG_TOOLS_KRGTOOL_H

#include <map>
#include <string>
#include <vector>

#include "cmdline.h"
#include "krghost.h"

namespace krgtool {

enum Exit { kExitDone = 0, kExitFailed = 1, kExitUsage = 2, kExitFound = 3, kExitNoKey = 4 };
enum class Outcome { kDone, kFound };

struct Failure {
  const char *call;
  u32 code;
};
// Throws Failure unless `code` is PROPR_SUCCESS.
void check(const char *call, u32 code);

struct Error {
  std::string message;
};

struct NoSuchKey {
  std::string key;
};

struct UsageError {
  std::string message;  // may be empty: the usage line says it all
};

// The whole number `text` (decimal digits only) in [min, max]; anything else
// throws UsageError "WHAT wants WANTS: TEXT".
u64 number_arg(const std::string &what, const std::string &text, u64 min, u64 max,
               const std::string &wants);

using Option = krghost::CmdOption;

// A command's arguments, the global options taken out.
struct Args {
  std::vector<std::string> words;              // positional, after the command's name
  std::map<std::string, std::string> options;  // given options ("" for one without a value)
  u32 mode = prkrg_install_level;              // --mode: the boot mode prop_init is called with
  bool mode_given = false;                     // --mode was on the command line
  std::string backup;                          // --backup: the backup file opened in mode 8
  bool has(const char *option) const { return options.count(option) != 0; }
  // The option's value as number_arg reads it; `fallback` when not given.
  u64 number(const char *option, u64 fallback, u64 min, u64 max, const std::string &wants) const;
};

// A command.  The driver hands it the registry server, with the store opened
// as open_store() does when the command `opens` it.
struct Command {
  const char *name;
  const char *usage;    // its usage line after the global options
  const char *summary;  // what help says it does
  size_t min_words, max_words;
  std::vector<Option> options;
  bool opens;
  Outcome (*run)(const Args &args, krghost::Server &s);
};

// The commands of each topic, in the order help lists them.
const std::vector<Command> &store_commands();
const std::vector<Command> &key_commands();
const std::vector<Command> &demo_commands();
const std::vector<Command> &admin_commands();
const std::vector<Command> &v92_commands();
const std::vector<Command> &backup_commands();

// The trace component krgtool registers as the server.
inline constexpr char kComponent[] = "KRGTOOL";

// Names `n` fresh location files of `bytes` each under the node root in the
// location configuration; the slots past them are unconfigured.
void configure_locations(u32 n, u64 bytes);
// Slot by slot: "file" (a location file of `bytes` made under the node root)
// or a disk-group location's name; the slots after them are cleared.
void configure_locations(const std::vector<std::string> &slots, u64 bytes);
// Takes the node root's lock for the rest of the process (once), waiting a
// few seconds for a process that holds it: the registry server is the only
// process on its store.  Throws Error "store in use by process P".
void hold_store();
// Opens the store as the registry server does in `mode`: hold_store, then
// prop_init, then prop_recover in the modes it serves.  With a `backup`
// file, that file opened in the backup mode in place of the store.
void open_store(krghost::Server &s, u32 mode, const std::string &backup = "");

// Whether the configured locations hold a store that opens, as the server
// opens it (a store being imported opens in the upgrade mode); it is closed
// again.
bool store_opens(krghost::Server &s);
// The configured locations, comma-separated.
std::string configured_locations();
// Throws Error "LOCATIONS hold(s) a store that opens; WHAT" when they do.
void refuse_store_that_opens(krghost::Server &s, const std::string &what);
// The trace lines of a failed call are those written after the last call
// that succeeded: a call whose failure is expected marks its end itself.
void mark_trace();
// Whether a 9.2 location is configured (downgrade made one).
bool v92_configured();

// A value as set stores it.  A type other than text, ub4 or bytes, or a ub4
// that is not a number, is a UsageError.
struct Value {
  u32 type;
  std::vector<u8> bytes;
};
Value parse_value(const std::string &text, const std::string &type);
// Refuses a key name that breaks a rule of names (empty, a component empty
// or over PROPR_KEY_COMP_MAX bytes, over PROPR_KEY_NAME_MAX bytes in all),
// with a UsageError that says which.
void check_key_name(const std::string &name);
// An opened key, closed when it goes; a bad name or a failed open throws
// (NoSuchKey for a key that does not exist).
struct OpenKey : krghost::KeyRef {
  OpenKey(krghost::Server &s, const std::string &name);
};
// Sets the value of `name`, making it and every missing key above it in the
// same operation; the first key must exist (the keys directly below the root
// come with the format).
void set_key(krghost::Server &s, const std::string &name, const Value &v);
// The value of `key` as get prints it: a 4-byte ub4 in decimal, anything
// else as text.
std::string value_text(krghost::Server &s, prop_key *key);
std::vector<std::string> subkeys(krghost::Server &s, prop_key *key);
// Moves key `from` below `parent` as `name`.
void move_key(krghost::Server &s, const std::string &from, const std::string &parent,
              const std::string &name);

}  // namespace krgtool

#endif  // KRG_TOOLS_KRGTOOL_H
