// krgtool: a small host for the storage back end.  It stands in for the
// registry server, the only process on its store: it builds the contexts the
// server would own, configures the locations in the registry stand-in, and
// drives the library's exports, one command per run.  This file holds the
// driver: the global options, the command table and its conventions.
#include "krgtool.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dumptool/kfmu.h"
#include "hooks.h"

namespace krgtool {

namespace {

// Where in the trace log the lines of the call being made begin.
u64 trace_mark = 0;

}  // namespace

void mark_trace() {
  trace_mark = krghost::trace_log_end();
}

void check(const char *call, u32 code) {
  if (code != PROPR_SUCCESS) throw Failure{call, code};
  mark_trace();
}

u64 number_arg(const std::string &what, const std::string &text, u64 min, u64 max,
               const std::string &wants) {
  u64 v = 0;
  if (!krghost::whole_number(text, min, max, &v))
    throw UsageError{what + " wants " + wants + ": " + text};
  return v;
}

u64 Args::number(const char *option, u64 fallback, u64 min, u64 max,
                 const std::string &wants) const {
  const auto it = options.find(option);
  return it == options.end() ? fallback : number_arg(option, it->second, min, max, wants);
}

namespace {

// The trace lines a failure prints at most.
constexpr size_t kMaxCauses = 3;
constexpr char kGlobalUsage[] = "krgtool [--root DIR] [--mode M] [--backup FILE]";
// The commands that read a backup file in place of the store.
constexpr const char *kBackupReaders[] = {"get", "ls", "tree", "status", "id", "block"};

Outcome help(const Args &, krghost::Server &);

const std::vector<Command> &commands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> t;
    for (const auto *topic :
         {&store_commands(), &key_commands(), &admin_commands(), &backup_commands(),
          &v92_commands(),
          &demo_commands()})
      t.insert(t.end(), topic->begin(), topic->end());
    t.push_back({"help", "help", "list the commands (also --help)", 0, 0, {}, false, help});
    return t;
  }();
  return all;
}

const Command *find(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

void print_help() {
  std::printf("usage: %s COMMAND [ARGS]\n", kGlobalUsage);
  std::printf(
      "  --root DIR  node root: registry, devices and trace of the platform stand-ins\n"
      "  --mode M    boot mode the store is opened in (default 0; 1 caching, 2 reboot, 4 upgrade,\n"
      "              5 a 9.2 store being upgraded, 6 the 9.2 store downgrade made; 8 is --backup)\n"
      "  --backup FILE  get, ls, tree, status, id and block read the backup FILE (mode 8)\n"
      "commands:\n");
  // A usage too wide for the column puts its summary on the next line.
  constexpr int kColumn = 38;
  for (const Command &c : commands()) {
    if (std::strlen(c.usage) <= size_t(kColumn))
      std::printf("  %-*s %s\n", kColumn, c.usage, c.summary);
    else
      std::printf("  %s\n  %-*s %s\n", c.usage, kColumn, "", c.summary);
  }
  std::printf(
      "exit: 0 done, 1 a call failed, 2 bad usage, 3 a check found a problem, 4 no such key\n");
}

Outcome help(const Args &, krghost::Server &) {
  print_help();
  return Outcome::kDone;
}

// The options before the command's name and after it alike: the global
// ones, and the command's own once its name was read.
const std::vector<Option> kGlobalOptions = {{"--root", true}, {"--mode", true}, {"--backup", true}};

const Option *lookup(const std::string &name, const krghost::CmdLine &so_far) {
  for (const Option &o : kGlobalOptions)
    if (name == o.name) return &o;
  const Command *cmd = so_far.words.empty() ? nullptr : find(so_far.words[0]);
  if (cmd != nullptr)
    for (const Option &o : cmd->options)
      if (name == o.name) return &o;
  return nullptr;
}

// The node root as an absolute path: the location names that format puts in
// the registry stand-in must reach the same files from any directory.
void set_node_root(std::string dir) {
  if (dir.empty()) {
    const char *env = getenv("KRG_NODE_ROOT");
    if (env == nullptr || *env == '\0') return;  // the default is absolute
    dir = env;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) throw Error{"cannot resolve the node root " + dir + ": " + ec.message()};
  if (abs.has_parent_path() && !abs.has_filename()) abs = abs.parent_path();  // no trailing "/"
  krg_set_node_root(abs.c_str());
}

void print_usage(FILE *to, const Command *cmd) {
  if (cmd != nullptr)
    std::fprintf(to, "usage: %s %s\n", kGlobalUsage, cmd->usage);
  else
    std::fprintf(to, "usage: %s COMMAND [ARGS] (krgtool help lists the commands)\n", kGlobalUsage);
}

int run(const std::vector<std::string> &argv, const Command **cmd) {
  krghost::CmdLine line;
  std::string why;
  if (!krghost::parse_cmdline(argv, lookup, &line, &why)) {
    if (!line.words.empty()) *cmd = find(line.words[0]);
    throw UsageError{why};
  }
  // The global options' values first: they mean the same for every command.
  const std::string root = line.value("--root");
  if (line.has("--root") && (root.empty() || root[0] == '-'))
    throw UsageError{"--root wants a directory: " + root};
  const bool mode_given = line.has("--mode");
  const u32 mode = mode_given ? u32(number_arg("--mode", line.value("--mode"), 0, 0xFFFFFFFFu,
                                               "a boot mode number"))
                              : u32(prkrg_install_level);
  if (line.words.empty()) {
    if (!line.help) throw UsageError{};
    print_help();
    return kExitDone;
  }
  *cmd = find(line.words[0]);
  if (*cmd == nullptr) throw UsageError{"unknown command " + line.words[0]};
  if (line.help) {
    print_usage(stdout, *cmd);
    std::printf("  %s\n", (*cmd)->summary);
    return kExitDone;
  }
  Args a;
  a.words.assign(line.words.begin() + 1, line.words.end());
  for (const auto &[name, value] : line.options) a.options[name] = value;
  if (a.words.size() > (*cmd)->max_words)
    throw UsageError{"unexpected argument " + a.words[(*cmd)->max_words]};
  if (a.words.size() < (*cmd)->min_words) throw UsageError{};
  a.mode = mode;
  a.mode_given = mode_given;
  if (a.has("--backup")) {
    a.backup = a.options["--backup"];
    if (a.backup.empty()) throw UsageError{"--backup wants a file"};
    if (std::find(std::begin(kBackupReaders), std::end(kBackupReaders), line.words[0]) ==
        std::end(kBackupReaders))
      throw UsageError{"--backup serves get, ls, tree, status, id and block"};
    if (a.mode_given) throw UsageError{"--backup opens the file in mode 8: no --mode with it"};
  }
  set_node_root(root);
  mark_trace();
  krghost::Server server(kComponent);
  if ((*cmd)->opens) open_store(server, a.mode, a.backup);
  return (*cmd)->run(a, server) == Outcome::kFound ? kExitFound : kExitDone;
}

// After a failed call: the level-0 trace lines it wrote, the log they are
// in, and the next step where it is plain.
void explain(u32 code, const Command *cmd) {
  const std::vector<std::string> causes = krghost::trace_causes(trace_mark);
  for (size_t i = 0; i < causes.size() && i < kMaxCauses; ++i)
    std::fprintf(stderr, "krgtool: cause: %s\n", causes[i].c_str());
  // The open names a configuration no boot block accepts after one line a location.
  const bool none_accepts =
      std::any_of(causes.begin(), causes.end(), [](const std::string &c) {
        return c.find("configuration on none of disks is valid") != std::string::npos;
      });
  if (!causes.empty())
    std::fprintf(stderr, "krgtool: trace: %s\n", krghost::trace_log_path().c_str());
  const bool formatting = cmd != nullptr && std::strcmp(cmd->name, "format") == 0;
  const char *hint = nullptr;
  if (code == PROPR_ERR_NOT_CONFIGURED && !formatting && configured_locations().empty() &&
      !v92_configured())
    hint = "no store is configured under this node root: krgtool format makes one";
  else if (code == PROPR_ERR_INVALID_FORMAT && v92_configured())
    hint = "the store was downgraded to 9.2: --mode 6 opens that one";
  else if (none_accepts)
    hint = "no location's boot block accepts this configuration: krgtool overwrite makes them";
  if (hint != nullptr) std::fprintf(stderr, "krgtool: hint: %s\n", hint);
}

}  // namespace
}  // namespace krgtool

int main(int argc, char **argv) {
  using namespace krgtool;
  // A location file over the size limit fails its call instead of ending the
  // process, so a format can put back what it replaced.
  signal(SIGXFSZ, SIG_IGN);
  // A wait inside the library says so when it begins: the dump tool traces the
  // local copy's heartbeat wait.
  krg_trace_listen(
      1,
      [](void *, const char *component, int, const char *text) {
        if (std::strcmp(component, KFMU_TRACE_COMP) == 0) std::fprintf(stderr, "krgtool: %s\n", text);
      },
      nullptr);
  const Command *cmd = nullptr;
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc), &cmd);
  } catch (const Failure &f) {
    std::fprintf(stderr, "krgtool: %s failed: %u (%s)\n", f.call, f.code,
                 krghost::status_name(f.code));
    explain(f.code, cmd);
    return kExitFailed;
  } catch (const NoSuchKey &k) {
    std::fprintf(stderr, "krgtool: no such key %s\n", k.key.c_str());
    const std::string first = k.key.substr(0, k.key.find('.'));
    if (std::find(std::begin(krghost::kFirstKeys), std::end(krghost::kFirstKeys), first) ==
        std::end(krghost::kFirstKeys))
      std::fprintf(stderr, "krgtool: hint: keys live below DATABASE, SYSTEM and QMS\n");
    return kExitNoKey;
  } catch (const Error &e) {
    std::fprintf(stderr, "krgtool: %s\n", e.message.c_str());
    return kExitFailed;
  } catch (const UsageError &u) {
    if (!u.message.empty()) std::fprintf(stderr, "krgtool: %s\n", u.message.c_str());
    print_usage(stderr, cmd);
    return kExitUsage;
  }
}
