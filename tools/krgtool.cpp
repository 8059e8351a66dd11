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

#include "hooks.h"

namespace krgtool {

void check(const char *call, u32 code) {
  if (code != PROPR_SUCCESS) throw Failure{call, code};
}

u64 number_arg(const std::string &what, const std::string &text, u64 min, u64 max,
               const std::string &wants) {
  u64 v = 0;
  bool ok = !text.empty();
  for (char c : text) {
    const u64 digit = u64(c - '0');
    if (c < '0' || c > '9' || v > (UINT64_MAX - digit) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + digit;
  }
  if (!ok || v < min || v > max) throw UsageError{what + " wants " + wants + ": " + text};
  return v;
}

u64 Args::number(const char *option, u64 fallback, u64 min, u64 max,
                 const std::string &wants) const {
  const auto it = options.find(option);
  return it == options.end() ? fallback : number_arg(option, it->second, min, max, wants);
}

namespace {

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

Outcome help(const Args &, krghost::Server &) {
  std::printf("usage: %s COMMAND [ARGS]\n", kGlobalUsage);
  std::printf(
      "  --root DIR  node root: registry, devices and trace of the platform stand-ins\n"
      "  --mode M    boot mode the store is opened in (default 0; 1 caching, 2 reboot, 4 upgrade)\n"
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
  std::printf("exit: 0 done, 1 a call failed, 2 bad usage, 3 a check found a problem\n");
  return Outcome::kDone;
}

// Splits what follows the command's name into words and its own options;
// "--help" or "-h" among the options asks for the command's usage.
Args parse_command(const Command &cmd, const std::vector<std::string> &rest, u32 mode,
                   bool mode_given, const std::string &backup) {
  Args a;
  a.mode = mode;
  a.mode_given = mode_given;
  a.backup = backup;
  bool options_end = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string &w = rest[i];
    if (options_end || w.size() < 2 || w[0] != '-') {
      a.words.push_back(w);
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    if (w == "--help" || w == "-h") {
      a.options["--help"] = "";
      continue;
    }
    const Option *opt = nullptr;
    for (const Option &o : cmd.options)
      if (w == o.name) opt = &o;
    if (opt == nullptr) throw UsageError{"unknown option " + w};
    if (!opt->takes_value) {
      a.options[w] = "";
    } else if (i + 1 < rest.size()) {
      a.options[w] = rest[++i];
    } else {
      throw UsageError{w + " wants a value"};
    }
  }
  if (a.has("--help")) return a;
  if (a.words.size() > cmd.max_words)
    throw UsageError{"unexpected argument " + a.words[cmd.max_words]};
  if (a.words.size() < cmd.min_words) throw UsageError{};
  return a;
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

// The global options come before the command's name.
int run(const std::vector<std::string> &argv, const Command **cmd) {
  u32 mode = prkrg_install_level;
  bool mode_given = false;
  std::string root, backup;
  size_t i = 0;
  std::vector<std::string> rest;
  for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-'; ++i) {
    const std::string &a = argv[i];
    if (a == "--help" || a == "-h") {
      rest.assign(1, "help");
      break;
    }
    if (a != "--root" && a != "--mode" && a != "--backup") throw UsageError{"unknown option " + a};
    if (i + 1 == argv.size()) throw UsageError{a + " wants a value"};
    const std::string &value = argv[++i];
    if (a == "--mode") {
      mode = u32(number_arg("--mode", value, 0, 0xFFFFFFFFu, "a boot mode number"));
      mode_given = true;
    } else if (a == "--backup") {
      if (value.empty()) throw UsageError{"--backup wants a file"};
      backup = value;
    } else if (value.empty() || value[0] == '-') {
      throw UsageError{"--root wants a directory: " + value};
    } else {
      root = value;
    }
  }
  if (rest.empty()) rest.assign(argv.begin() + std::ptrdiff_t(i), argv.end());
  if (rest.empty()) throw UsageError{};
  *cmd = find(rest[0]);
  if (*cmd == nullptr) throw UsageError{"unknown command " + rest[0]};
  const Args args =
      parse_command(**cmd, std::vector<std::string>(rest.begin() + 1, rest.end()), mode,
                    mode_given, backup);
  if (args.has("--help")) {
    print_usage(stdout, *cmd);
    std::printf("  %s\n", (*cmd)->summary);
    return kExitDone;
  }
  if (!backup.empty()) {
    if (std::find(std::begin(kBackupReaders), std::end(kBackupReaders), rest[0]) ==
        std::end(kBackupReaders))
      throw UsageError{"--backup serves get, ls, tree, status, id and block"};
    if (mode_given) throw UsageError{"--backup opens the file in mode 8: no --mode with it"};
  }
  set_node_root(root);
  krghost::Server server(kComponent);
  if ((*cmd)->opens) open_store(server, args.mode, args.backup);
  return (*cmd)->run(args, server) == Outcome::kFound ? kExitFound : kExitDone;
}

}  // namespace
}  // namespace krgtool

int main(int argc, char **argv) {
  using namespace krgtool;
  // A location file over the size limit fails its call instead of ending the
  // process, so a format can put back what it replaced.
  signal(SIGXFSZ, SIG_IGN);
  const Command *cmd = nullptr;
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc), &cmd);
  } catch (const Failure &f) {
    std::fprintf(stderr, "krgtool: %s failed: %u (%s)\n", f.call, f.code,
                 krghost::status_name(f.code));
    return kExitFailed;
  } catch (const Error &e) {
    std::fprintf(stderr, "krgtool: %s\n", e.message.c_str());
    return kExitFailed;
  } catch (const UsageError &u) {
    if (!u.message.empty()) std::fprintf(stderr, "krgtool: %s\n", u.message.c_str());
    print_usage(stderr, cmd);
    return kExitUsage;
  }
}
