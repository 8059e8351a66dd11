// krg10tool: test support for the 10.x-format engine (not shipped).  It
// stands in for a server of a 10.x store: the location configuration in the
// registry stand-in (the key krgtool uses, so give it a node root of its
// own), one command per run under the node root's store lock.
//
//   krg10tool [--root DIR] COMMAND [ARGS]
//     format [--mirror] [--id N] [--force]  DIR/v10-0.krg (and DIR/v10-1.krg), then a fresh
//                                 store; --force over a store
//     status                      slot states and votes, then the store's sizes
//     alloc                       takes a data page and commits; prints it
//     free P                      releases data page P (in use) and commits
//     sync                        copies the open location onto a stale one; prints status
//     mkkey KEY                   makes KEY under its existing parent (root, root, 63, 3, 3),
//                                 commits without a log
//     ls [KEY]                    subkey names of KEY (the root without), sorted
//     getsec KEY                  OWNER GROUP USERPERM GROUPPERM OTHERPERM
//     setsec KEY OWNER GROUP U G O  sets the security record as one logged change
//     recover                     rolls back an interrupted change
//     numpage                     recovers, fits the page count; prints it
//     check SLOT NAME [--master]  whether replace with the same arguments would go ahead now
//     replace SLOT NAME [--master]  replaces slot SLOT by NAME ("" removes it)
//
// KRG_DEVELOPER_ENV "TRUE" (or "true") sets the registry context's developer flag.
//
// Options go before or after the command, as "--opt value" or "--opt=value";
// --help prints the usage on stdout.  Exit codes: 0 done; 1 a call failed
// ("krg10tool: CALL failed: CODE (NAME)") or something else did
// ("krg10tool: WHAT"); 2 bad usage (the message and the usage on stderr).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cmdline.h"
#include "format10/format10.h"
#include "krghost.h"

namespace {

constexpr int kExitDone = 0, kExitFailed = 1, kExitUsage = 2;
constexpr char kUsage[] =
    "usage: krg10tool [--root DIR] COMMAND [ARGS]\n"
    "  format [--mirror] [--id N] [--force]  fresh store on DIR/v10-0.krg (and\n"
    "                              DIR/v10-1.krg); --force over a store\n"
    "  status                      slot states and votes, store id and sizes\n"
    "  alloc                       take a data page, commit, print it\n"
    "  free P                      release data page P (in use), commit\n"
    "  sync                        resynchronise a stale location, then status\n"
    "  mkkey KEY                   make KEY under its parent (not logged), commit\n"
    "  ls [KEY]                    subkey names of KEY (the root without), sorted\n"
    "  getsec KEY                  owner, group and the three permission levels\n"
    "  setsec KEY OWNER GROUP U G O  set the security record (logged)\n"
    "  recover                     roll back an interrupted change\n"
    "  numpage                     recover, fit the page count, print it\n"
    "  check SLOT NAME [--master]  whether replace SLOT NAME would go ahead now\n"
    "  replace SLOT NAME [--master]  replace slot SLOT by NAME (\"\" removes it)\n";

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
  prop_ctx *ctx() const { return ctx_; }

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

// A store on a file it would make stays unless --force says to format over it.
void format(krghost::Caller &c, const krghost::CmdLine &line) {
  const bool mirror = line.has("--mirror");
  u32 id = 0;
  if (line.has("--id")) {
    id = number(line.value("--id"), "--id");
    if (id == 0 || id > 0x7FFFFFFFu) throw Usage{"--id wants 1 to 2147483647"};
  }
  const std::string root = krg_node_root();
  const std::string primary = root + "/v10-0.krg", second = root + "/v10-1.krg";
  if (!line.has("--force"))
    for (const std::string &f : mirror ? std::vector{primary, second} : std::vector{primary})
      if (krghost::holds_store(f)) throw Error{f + " holds a store; format --force formats over it"};
  if (!krghost::make_location_file(primary, PROPR10_FILE_BYTES, true))
    throw Error{"cannot make " + primary};
  if (mirror && !krghost::make_location_file(second, PROPR10_FILE_BYTES, true))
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

// A key found by its path, with the descriptor the engine takes.
struct Key {
  char name[PROPR_COMP_SIZE] = {};
  propr_keydesc desc{};
};

std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t dot = path.find('.', at);
    out.push_back(path.substr(at, dot - at));
    if (out.back().empty()) throw Usage{"bad key name " + path};
    if (dot == std::string::npos) return out;
    at = dot + 1;
  }
}

// The key at the first `depth` components of `path` (the root for 0).
void walk(propr10handle *h, const std::vector<std::string> &parts, size_t depth, Key *key,
          const std::string &path) {
  key->desc = {};
  key->desc.key_comp_name = key->name;
  for (size_t i = 0; i < depth; ++i) {
    Key next;
    next.desc.key_comp_name = next.name;
    const u32 rc = propr10utfkce(h, &key->desc, parts[i].c_str(), &next.desc);
    if (rc == PROPR_ENTRY_NOT_FOUND) throw Error{"no key " + path};
    if (rc != PROPR_ENTRY_FOUND) throw Failure{"propr10utfkce", rc};
    std::snprintf(key->name, sizeof key->name, "%s", parts[i].c_str());
    key->desc.name_len = static_cast<u32>(parts[i].size());
    key->desc.child_addr = next.desc.child_addr;
    key->desc.parent_addr = next.desc.parent_addr;
    key->desc.flag = next.desc.flag;
  }
}

void find_key(propr10handle *h, const std::string &path, Key *key) {
  const std::vector<std::string> parts = components(path);
  walk(h, parts, parts.size(), key, path);
}

void make_key(propr10handle *h, const std::string &path) {
  const std::vector<std::string> parts = components(path);
  Key parent, child;
  walk(h, parts, parts.size() - 1, &parent, path);
  const std::string &last = parts.back();
  if (last.size() >= PROPR_COMP_SIZE) throw Usage{"a key name component is at most 255 bytes"};
  Key found;
  found.desc.key_comp_name = found.name;
  const u32 rc = propr10utfkce(h, &parent.desc, last.c_str(), &found.desc);
  if (rc == PROPR_ENTRY_FOUND) throw Error{"key " + path + " exists"};
  if (rc != PROPR_ENTRY_NOT_FOUND) throw Failure{"propr10utfkce", rc};
  sec_attr sec{63, 3, 3, "root", "root"};
  child.desc.key_comp_name = child.name;
  check("propr10utcstnode", propr10utcstnode(h, &parent.desc, &child.desc, last.c_str(), &sec));
  check("propr10utfsu", propr10utfsu(h));
}

void list_keys(propr10handle *h, const std::vector<std::string> &args) {
  Key key;
  if (args.empty()) {
    key.desc.key_comp_name = key.name;
  } else {
    find_key(h, args[0], &key);
  }
  tnode node{};
  alignas(8) u8 image[PROPR_PAGE_SIZE];
  check("propr10utrtnode", propr10utrtnode(h, &node, key.desc.child_addr, image));
  std::vector<std::string> names;
  const char *failed = nullptr;
  const u32 rc = propr10ut_subkey_names(h, image, "krg10tool", &names, &failed);
  check(failed, rc);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) std::printf("%s\n", n.c_str());
}

std::string name_of(propr10handle *h, u32 id, u32 kind) {
  char buf[PROPR_NAME64] = {};
  u64 len = sizeof buf;
  check("propr10utidtoname", propr10utidtoname(h, id, buf, &len, kind));
  return buf;
}

void get_security(propr10handle *h, const std::string &path) {
  Key key;
  find_key(h, path, &key);
  tnode node{};
  alignas(8) u8 image[PROPR_PAGE_SIZE];
  check("propr10utrtnode", propr10utrtnode(h, &node, key.desc.child_addr, image));
  std::printf("%s %s %u %u %u\n", name_of(h, node.owner_id, PROPR_NAMEDB_OWNER).c_str(),
              name_of(h, node.group_id, PROPR_NAMEDB_GROUP).c_str(), node.user_perm,
              node.group_perm, node.other_perm);
}

u32 level(const std::string &text) {
  const u32 v = number(text, "a permission level");
  if (v > ALL_ACCESS) throw Usage{"a permission level is 0 to 63: " + text};
  return v;
}

sec_attr security_of(const std::vector<std::string> &args) {
  sec_attr sec{level(args[3]), level(args[4]), level(args[5]), {}, {}};
  if (args[1].size() >= PROPR_NAME64 || args[2].size() >= PROPR_NAME64)
    throw Usage{"owner and group names are at most 63 bytes"};
  std::memcpy(sec.username, args[1].c_str(), args[1].size() + 1);
  std::memcpy(sec.groupname, args[2].c_str(), args[2].size() + 1);
  return sec;
}

void set_security(Store &store, const std::string &path, const sec_attr &sec) {
  Key key;
  find_key(store.h(), path, &key);
  prop_key handle{};
  u_set_tag(&handle, PROPR_KEY_TAG);
  handle.keydesc = &key.desc;
  check("propr10ssec", propr10ssec(store.ctx(), &handle, &sec));
}

// The commands, how many words each takes and its own options.
struct Command {
  const char *name;
  size_t min_words, max_words;
  std::vector<krghost::CmdOption> options;
};
const std::vector<Command> kCommands = {
    {"format", 0, 0, {{"--mirror", false}, {"--id", true}, {"--force", false}}},
    {"status", 0, 0, {}},
    {"alloc", 0, 0, {}},
    {"free", 1, 1, {}},
    {"sync", 0, 0, {}},
    {"mkkey", 1, 1, {}},
    {"ls", 0, 1, {}},
    {"getsec", 1, 1, {}},
    {"setsec", 6, 6, {}},
    {"recover", 0, 0, {}},
    {"numpage", 0, 0, {}},
    {"check", 2, 2, {{"--master", false}}},
    {"replace", 2, 2, {{"--master", false}}},
};
const krghost::CmdOption kRootOption = {"--root", true};

const Command *find(const std::string &name) {
  for (const Command &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// --root anywhere; a command's own options once its name was read.
const krghost::CmdOption *lookup(const std::string &name, const krghost::CmdLine &so_far) {
  if (name == kRootOption.name) return &kRootOption;
  const Command *cmd = so_far.words.empty() ? nullptr : find(so_far.words[0]);
  if (cmd != nullptr)
    for (const krghost::CmdOption &o : cmd->options)
      if (name == o.name) return &o;
  return nullptr;
}

// Refuses to free a page the bitmap holds free: the commit would log a
// change that changes nothing, and a test that means to free a page in use
// would pass on a wrong number.
void refuse_free_page(propr10handle *h, u32 page) {
  if (page == 0 || (page - 1) / PROPR_FCL_PAGES >= h->propr10handle_num_fcl) return;
  const u32 k = (page - 1) / PROPR_FCL_PAGES, j = (page - 1) % PROPR_FCL_PAGES;
  check("propr10ut_read_fcl", propr10ut_read_fcl(h, k));
  if (!proprut_fcl_bit(h->propr10handle_fcl[k], j))
    throw Error{"page " + std::to_string(page) + " is free"};
}

int run(const std::vector<std::string> &argv) {
  krghost::CmdLine line;
  std::string why;
  if (!krghost::parse_cmdline(argv, lookup, &line, &why)) throw Usage{why};
  if (line.help || (!line.words.empty() && line.words[0] == "help")) {
    std::fputs(kUsage, stdout);
    return kExitDone;
  }
  if (line.words.empty()) throw Usage{};
  const std::string cmd = line.words[0];
  const Command *command = find(cmd);
  if (command == nullptr) throw Usage{"unknown command " + cmd};
  const std::vector<std::string> args(line.words.begin() + 1, line.words.end());
  if (args.size() < command->min_words || args.size() > command->max_words)
    throw Usage{cmd + ": wrong arguments"};
  const std::string root = line.value("--root");
  if (line.has("--root") && (root.empty() || root[0] == '-'))
    throw Usage{"--root wants a directory"};
  const u32 page = cmd == "free" ? number(args[0], "free") : 0;
  const u32 slot = cmd == "check" || cmd == "replace" ? number(args[0], "SLOT") : 0;
  const bool keyed =
      cmd == "mkkey" || cmd == "getsec" || cmd == "setsec" || (cmd == "ls" && !args.empty());
  if (keyed) components(args[0]);
  const sec_attr sec = cmd == "setsec" ? security_of(args) : sec_attr{};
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
  if (const char *dev = std::getenv("KRG_DEVELOPER_ENV");
      dev != nullptr && (std::strcmp(dev, "TRUE") == 0 || std::strcmp(dev, "true") == 0))
    caller.ctx.krgctx_developer = 1;
  if (cmd == "format") {
    format(caller, line);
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
    refuse_free_page(h, page);
    check("propr10utbeginlog", propr10utbeginlog(h, 2));
    check("propr10utcfp", propr10utcfp(h, page));
    check("propr10utfsu", propr10utfsu(h));
  } else if (cmd == "sync") {
    check("propr10iosync", propr10iosync(h));
    print_status(h);
  } else if (cmd == "mkkey") {
    make_key(h, args[0]);
  } else if (cmd == "ls") {
    list_keys(h, args);
  } else if (cmd == "getsec") {
    get_security(h, args[0]);
  } else if (cmd == "setsec") {
    set_security(store, args[0], sec);
  } else if (cmd == "recover") {
    check("propr10recover", propr10recover(store.ctx()));
  } else if (cmd == "numpage") {
    check("r10recovernumpage", r10recovernumpage(store.ctx()));
    std::printf("%u\n", h->propr10handle_numpage);
  } else if (cmd == "check") {
    check("propr10dev_check",
          propr10dev_check(store.ctx(), slot, args[1].c_str(), line.has("--master") ? 1 : 0));
  } else {
    check("propr10dev_replace",
          propr10dev_replace(store.ctx(), slot, args[1].c_str(), line.has("--master") ? 1 : 0));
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
