// krg10tool: test support for the 10.x-format engine (not shipped).  It
// stands in for a server of a 10.x store: the location configuration in the
// registry stand-in (the key krgtool uses, so give it a node root of its
// own), one command per run under the node root's store lock.
//
//   krg10tool [--root DIR] COMMAND [ARGS]
//     format [--mirror] [--id N]  DIR/v10-0.krg (and DIR/v10-1.krg), then a fresh store
//     status                      slot states and votes, then the store's sizes
//     alloc                       takes a data page and commits; prints it
//     free P                      releases data page P and commits
//     sync                        copies the open location onto a stale one; prints status
//
// Exit codes: 0 done; 1 a call failed ("krg10tool: CALL failed: CODE (NAME)")
// or something else did ("krg10tool: WHAT"); 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "format10/format10.h"
#include "krghost.h"

namespace {

constexpr int kExitDone = 0, kExitFailed = 1, kExitUsage = 2;
constexpr char kUsage[] =
    "usage: krg10tool [--root DIR] COMMAND [ARGS]\n"
    "  format [--mirror] [--id N]  fresh store on DIR/v10-0.krg (and DIR/v10-1.krg)\n"
    "  status                      slot states and votes, store id and sizes\n"
    "  alloc                       take a data page, commit, print it\n"
    "  free P                      release data page P, commit\n"
    "  sync                        resynchronise a stale location, then status\n";

struct Failure {
  std::string call;
  u32 code;
};
struct Error {
  std::string what;
};
struct Usage {
  std::string what;
};

void check(const char *call, u32 rc) {
  if (rc != PROPR_SUCCESS) throw Failure{call, rc};
}

u32 number(const std::string &text, const char *what) {
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || v > 0xFFFFFFFFull)
    throw Usage{std::string(what) + " wants a whole decimal number: " + text};
  return static_cast<u32>(v);
}

// The store open for one command, closed when it goes.
class Store {
 public:
  explicit Store(krghost::Caller &c) {
    check("propr10_open", propr10_open(&ctx_, c.mem, c.sctx, nullptr, &c.ctx,
                                       prkrg_install_level, nullptr));
  }
  ~Store() { propr10_close(ctx_); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  propr10handle *h() const { return propr10_handle(ctx_); }

 private:
  prop_ctx *ctx_ = nullptr;
};

const char *state_name(u32 state) {
  static constexpr const char *kNames[] = {"unset", "unavailable", "stale",
                                           "open",  "closed",      "failed"};
  return state < 6 ? kNames[state] : "unknown";
}

void print_status(const propr10handle *h) {
  for (u32 s = 0; s < PROPR10_SLOTS; ++s) {
    const u32 state = h->propr10handle_native_state[s];
    const char *name = state == PROPR_LOC_UNSET || h->propr10handle_filename[s][0] == '\0'
                           ? "-"
                           : h->propr10handle_filename[s];
    std::printf("slot %u %s %s %u/%u\n", s, name, state_name(state), h->propr10handle_my_votes[s],
                h->propr10handle_total_votes[s]);
  }
  std::printf("id %u numpage %u bitmaps %u rtnst %u\n", h->propr10handle_krgid,
              h->propr10handle_numpage, h->propr10handle_num_fcl, h->propr10handle_rtnst);
}

// Bytes of a location file: the prefix and the store up to its last page
// (the file is sparse; the format writes that page).
constexpr u64 kFileBytes = u64{PROPR_PREFIX_BYTES} + 0x1a000u + 3u * 8192u +
                           u64{PROPR10_FILE_PAGES - 6} * PROPR_PAGE_SIZE;

void format(krghost::Caller &c, const std::vector<std::string> &args) {
  bool mirror = false;
  u32 id = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mirror") {
      mirror = true;
    } else if (args[i] == "--id" && i + 1 < args.size()) {
      id = number(args[++i], "--id");
      if (id == 0 || id > 0x7FFFFFFFu) throw Usage{"--id wants 1 to 2147483647"};
    } else {
      throw Usage{"format takes [--mirror] [--id N]: " + args[i]};
    }
  }
  const std::string root = krg_node_root();
  const std::string primary = root + "/v10-0.krg", second = root + "/v10-1.krg";
  if (!krghost::make_location_file(primary, kFileBytes, true))
    throw Error{"cannot make " + primary};
  if (mirror && !krghost::make_location_file(second, kFileBytes, true))
    throw Error{"cannot make " + second};
  const char *key = krghost::kConfigKey;
  if (krghost::set_config_text(key, PROPR10_CONF_PRIMARY, primary) != ERROR_SUCCESS ||
      krghost::set_config_text(key, krghost::kLocalOnlyValue, "false") != ERROR_SUCCESS)
    throw Error{"cannot write the location configuration"};
  if (mirror) {
    if (krghost::set_config_text(key, PROPR10_CONF_MIRROR, second) != ERROR_SUCCESS)
      throw Error{"cannot write the location configuration"};
  } else {
    HKEY k{};
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      RegDeleteValueA(k, PROPR10_CONF_MIRROR);
      RegCloseKey(k);
    }
  }
  check("propr10_format", propr10_format(c.mem, c.sctx, &c.ctx, id));
}

int run(const std::vector<std::string> &argv) {
  size_t i = 0;
  std::string root;
  if (i < argv.size() && argv[i] == "--root") {
    if (i + 1 == argv.size() || argv[i + 1].empty() || argv[i + 1][0] == '-')
      throw Usage{"--root wants a directory"};
    root = argv[i + 1];
    i += 2;
  }
  if (i == argv.size()) throw Usage{};
  const std::string cmd = argv[i];
  const std::vector<std::string> args(argv.begin() + std::ptrdiff_t(i + 1), argv.end());
  if (cmd == "help" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return kExitDone;
  }
  const bool known = cmd == "format" || cmd == "status" || cmd == "alloc" || cmd == "free" ||
                     cmd == "sync";
  if (!known) throw Usage{"unknown command " + cmd};
  if (cmd == "free" ? args.size() != 1 : cmd != "format" && !args.empty())
    throw Usage{cmd + ": wrong arguments"};
  const u32 page = cmd == "free" ? number(args[0], "free") : 0;
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(root, ec).lexically_normal();
    if (ec) throw Error{"cannot resolve the node root " + root};
    if (abs.has_parent_path() && !abs.has_filename()) abs = abs.parent_path();
    krg_set_node_root(abs.c_str());
  }
  krghost::RootLock lock(5000);
  if (!lock.held()) throw Error{"store in use by process " + std::to_string(lock.holder)};
  krghost::Caller caller("krg10tool");
  if (cmd == "format") {
    format(caller, args);
    return kExitDone;
  }
  Store store(caller);
  propr10handle *h = store.h();
  if (cmd == "status") {
    print_status(h);
  } else if (cmd == "alloc") {
    u32 taken = 0;
    check("propr10utbeginlog", propr10utbeginlog(h, 1));
    check("propr10utffp", propr10utffp(h, &taken));
    check("propr10utfsu", propr10utfsu(h));
    std::printf("%u\n", taken);
  } else if (cmd == "free") {
    check("propr10utbeginlog", propr10utbeginlog(h, 2));
    check("propr10utcfp", propr10utcfp(h, page));
    check("propr10utfsu", propr10utfsu(h));
  } else {
    check("propr10iosync", propr10iosync(h));
    print_status(h);
  }
  return kExitDone;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure &f) {
    std::fprintf(stderr, "krg10tool: %s failed: %u (%s)\n", f.call.c_str(), f.code,
                 krghost::status_name(f.code));
  } catch (const Error &e) {
    std::fprintf(stderr, "krg10tool: %s\n", e.what.c_str());
  } catch (const Usage &u) {
    if (!u.what.empty()) std::fprintf(stderr, "krg10tool: %s\n", u.what.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  return kExitFailed;
}
