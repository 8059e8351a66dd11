// krgtool: a small host for the storage back end.  It stands in for the
// registry server: builds the contexts the server would own from the platform
// stand-ins, configures the locations in the registry stand-in, and drives the
// library's exports from the command line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "krgstore.h"
#include "hooks.h"

namespace {

const char *const kLocValues[5] = {"krgconfig_loc", "krgmirrorconfig_loc", "krgconfig_loc3",
                                   "krgconfig_loc4", "krgconfig_loc5"};
const char kConfigKey[] = "SOFTWARE\\Zentar\\krg";
// Pages of the prefix and fixed area that a location holds beyond its data.
constexpr unsigned long long kMinLocBytes = 0x41F000ull + 65536ull * 4096;

const char *status_name(u32 code) {
  struct Name {
    u32 code;
    const char *name;
  };
  static const Name names[] = {
      {PROPR_SUCCESS, "PROPR_SUCCESS"},
      {PROPR_ERR_GENERIC, "PROPR_ERR_GENERIC"},
      {PROPR_ERR_BOOTMODE, "PROPR_ERR_BOOTMODE"},
      {PROPR_ERR_NULL_CTX, "PROPR_ERR_NULL_CTX"},
      {PROPR_ERR_KEY_NOT_FOUND, "PROPR_ERR_KEY_NOT_FOUND"},
      {PROPR_ERR_ACCESS, "PROPR_ERR_ACCESS"},
      {PROPR_ERR_RESOURCE, "PROPR_ERR_RESOURCE"},
      {PROPR_ERR_BAD_KEYHANDLE, "PROPR_ERR_BAD_KEYHANDLE"},
      {PROPR_ERR_BAD_ARG, "PROPR_ERR_BAD_ARG"},
      {PROPR_ERR_BUFFER_TOO_SMALL, "PROPR_ERR_BUFFER_TOO_SMALL"},
      {PROPR_ERR_KEY_NOT_EMPTY, "PROPR_ERR_KEY_NOT_EMPTY"},
      {PROPR_ERR_V92_KEY_IN_USE, "PROPR_ERR_V92_KEY_IN_USE"},
      {PROPR_ERR_NO_MEMORY, "PROPR_ERR_NO_MEMORY"},
      {PROPR_ERR_NULL_ARG, "PROPR_ERR_NULL_ARG"},
      {PROPR_ERR_V92_VALUE_TOO_BIG, "PROPR_ERR_V92_VALUE_TOO_BIG"},
      {PROPR_ERR_VALUE_TOO_BIG, "PROPR_ERR_VALUE_TOO_BIG"},
      {PROPR_ERR_TOO_MANY_SUBKEYS, "PROPR_ERR_TOO_MANY_SUBKEYS"},
      {PROPR_ERR_INVALID_FORMAT, "PROPR_ERR_INVALID_FORMAT"},
      {PROPR_ERR_CLUSTER, "PROPR_ERR_CLUSTER"},
      {PROPR_ERR_STORAGE, "PROPR_ERR_STORAGE"},
      {PROPR_ERR_NO_SPACE, "PROPR_ERR_NO_SPACE"},
      {PROPR_ERR_NOT_CONFIGURED, "PROPR_ERR_NOT_CONFIGURED"},
      {PROPR_ERR_DEVICE_MISMATCH, "PROPR_ERR_DEVICE_MISMATCH"},
      {PROPR_ERR_LOG_FULL, "PROPR_ERR_LOG_FULL"},
      {PROPR_ERR_DGM_UNSUPPORTED, "PROPR_ERR_DGM_UNSUPPORTED"},
      {PROPR_ERR_UNALLOCATED, "PROPR_ERR_UNALLOCATED"},
      {PROPR_ERR_BAD_BLOCK, "PROPR_ERR_BAD_BLOCK"},
      {PROPR_ERR_BAD_LOCATION, "PROPR_ERR_BAD_LOCATION"},
      {PROPR_ERR_CONFIG_ACCESS, "PROPR_ERR_CONFIG_ACCESS"},
      {PROPR_ERR_DEPENDENCIES, "PROPR_ERR_DEPENDENCIES"},
      {PROPR_ERR_IMPORTING, "PROPR_ERR_IMPORTING"},
  };
  for (const Name &n : names)
    if (n.code == code) return n.name;
  return "unknown status";
}

// A failed call: its status code and name on stderr, and a non-zero exit.
struct Failure {
  const char *what;
  u32 code;
};

void check(const char *what, u32 code) {
  if (code != 0) throw Failure{what, code};
}

// What the registry server owns and hands the back end.
class Server {
 public:
  Server() : mem_(lmm_ctx_create()), sctx_(sltsini()) {
    kctx_.krgctx_mode = prkrg_install_level;
    kctx_.krgctx_sctx = sctx_;
    kctx_.krgctx_kind = PROPR_KIND_KRG;
    kctx_.krgctx_alert_base = PROPR_ALERT_BASE_DEFAULT;
    kctx_.krgctx_facility = "KRG";
    kctx_.krgctx_compid = clsdcompreg("krgtool", "KRGTOOL", 1024, 1, 1, 0, 0);
    sltsmxi(sctx_, &kctx_.krgctx_mutex);
    sec_.userperm = ALL_ACCESS;
    sec_.groupperm = READ;
    sec_.otherperm = READ;
    std::snprintf(sec_.username, sizeof sec_.username, "%s", "root");
    std::snprintf(sec_.groupname, sizeof sec_.groupname, "%s", "root");
  }
  ~Server() {
    close();
    sltsmxd(sctx_, &kctx_.krgctx_mutex);
    sltster(sctx_);
    lmm_ctx_destroy(mem_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  void format() {
    check("prop_setup", prop_setup(&ctx_, sctx_, &scls_, &sec_, mem_, &kctx_, 0, nullptr));
  }
  // Opens as the server does: a writable open replays an interrupted update.
  void open() {
    check("prop_init", prop_init(&ctx_, mem_, sctx_, &scls_, prkrg_install_level, &kctx_, nullptr));
    check("prop_recover", prop_recover(ctx_));
  }
  void close() {
    if (ctx_) prop_terminate(ctx_, 0);
    ctx_ = nullptr;
  }

  prop_key *open_key(const std::string &name) {
    prop_key *key = nullptr;
    check("prop_open", prop_open(ctx_, name.c_str(), &key, 0));
    return key;
  }
  void close_key(prop_key *key) {
    if (key) prop_close(ctx_, key);
  }
  // Opens `name`, creating it and every missing key above it; the first
  // component must exist (keys directly below the root are made at format).
  prop_key *open_or_create(const std::string &name) {
    const size_t dot = name.find('.');
    prop_key *top = open_key(name.substr(0, dot));
    if (dot == std::string::npos) return top;
    prop_key *key = nullptr;
    u32 disposition = 0;
    const u32 rc =
        prop_create_key(ctx_, top, name.substr(dot + 1).c_str(), sec_, &key, &disposition);
    close_key(top);
    check("prop_create_key", rc);
    return key;
  }
  std::vector<std::string> subkeys(prop_key *key) {
    char *list = nullptr;
    u32 len = 0, count = 0;
    check("prop_enum_subkey", prop_enum_subkey(ctx_, key, &list, &len, &count));
    std::vector<std::string> names;
    for (const char *p = list; p && count > 0 && p < list + len && *p; p += std::strlen(p) + 1)
      names.push_back(p);
    std::sort(names.begin(), names.end());
    // The list stays in the memory context, which goes with the server.
    return names;
  }
  std::string value(prop_key *key) {
    std::vector<u8> buf(81536);
    u32 type = 0, size = u32(buf.size());
    check("prop_get_value", prop_get_value(ctx_, key, &type, buf.data(), &size, 0));
    buf.resize(size);
    if (type == UB4 && size == 4) {
      u32 v = 0;
      std::memcpy(&v, buf.data(), 4);
      return std::to_string(v);
    }
    std::string text(buf.begin(), buf.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  void set_value(prop_key *key, const std::string &text, const std::string &type) {
    if (type == "ub4") {
      const u32 v = u32(std::strtoul(text.c_str(), nullptr, 0));
      check("prop_set_value", prop_set_value(ctx_, key, UB4, &v, 4));
    } else if (type == "bytes") {
      check("prop_set_value", prop_set_value(ctx_, key, BYTESTREAM, text.data(), u32(text.size())));
    } else {
      check("prop_set_value",
            prop_set_value(ctx_, key, VEXTEXT, text.c_str(), u32(text.size() + 1)));
    }
  }

  prop_ctx *ctx() { return ctx_; }
  sec_attr sec() const { return sec_; }

 private:
  lmmctx *mem_;
  sltsctx *sctx_;
  krgctx kctx_{};
  sec_attr sec_{};
  int scls_ = 0;
  prop_ctx *ctx_ = nullptr;
};

// Creates `n` location files under the node root and names them in the
// registry stand-in; slots beyond `n` are unconfigured.
void configure(u32 n, unsigned long long bytes) {
  krg_reg_create_key(kConfigKey);
  HKEY key{};
  check("RegOpenKeyExA", u32(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, &key)));
  for (u32 i = 0; i < 5; ++i) {
    if (i >= n) {
      RegDeleteValueA(key, kLocValues[i]);
      continue;
    }
    const std::string path = std::string(krg_node_root()) + "/loc" + std::to_string(i) + ".krg";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
      if (fd >= 0) ::close(fd);
      RegCloseKey(key);
      throw Failure{"create location file", PROPR_ERR_STORAGE};
    }
    ::close(fd);
    RegSetValueExA(key, kLocValues[i], 0, REG_SZ, reinterpret_cast<const u8 *>(path.c_str()),
                   DWORD(path.size() + 1));
  }
  RegCloseKey(key);
}

void usage() {
  std::fprintf(stderr,
               "usage: krgtool [--root DIR] COMMAND\n"
               "  format [--locations N] [--size-mb M]   create N (1-5) locations and format\n"
               "  set KEY VALUE [--type text|ub4|bytes]  set a value (missing keys are made)\n"
               "  get KEY | ls KEY | rm [-r] KEY | mv KEY NEWPARENT [NEWNAME]\n"
               "  recover | dump | demo\n");
}

int run_demo();

int run(std::vector<std::string> args) {
  std::string type = "text";
  u32 locations = 1;
  unsigned long long bytes = kMinLocBytes;
  bool recursive = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "--root" && has_next) {
      krg_set_node_root(args[++i].c_str());
    } else if (a == "--type" && has_next) {
      type = args[++i];
    } else if (a == "--locations" && has_next) {
      locations = u32(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (a == "--size-mb" && has_next) {
      bytes = std::strtoull(args[++i].c_str(), nullptr, 10) << 20;
    } else if (a == "-r") {
      recursive = true;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    usage();
    return 2;
  }
  const std::string cmd = words[0];
  const auto need = [&](size_t n) {
    if (words.size() < n + 1) {
      usage();
      return false;
    }
    return true;
  };
  if (cmd == "demo") return run_demo();
  if (cmd == "format") {
    if (locations < 1 || locations > 5) {
      std::fprintf(stderr, "krgtool: --locations must be 1 to 5\n");
      return 2;
    }
    configure(locations, bytes);
    Server s;
    s.format();
    return 0;
  }
  Server s;
  if (cmd == "set" && need(2)) {
    s.open();
    prop_key *key = s.open_or_create(words[1]);
    s.set_value(key, words[2], type);
    s.close_key(key);
  } else if (cmd == "get" && need(1)) {
    s.open();
    prop_key *key = s.open_key(words[1]);
    const std::string v = s.value(key);
    s.close_key(key);
    std::printf("%s\n", v.c_str());
  } else if (cmd == "ls" && need(1)) {
    s.open();
    prop_key *key = s.open_key(words[1]);
    for (const std::string &n : s.subkeys(key)) std::printf("%s\n", n.c_str());
    s.close_key(key);
  } else if (cmd == "rm" && need(1)) {
    s.open();
    prop_key *key = s.open_key(words[1]);
    const u32 rc = prop_delete_key(s.ctx(), key, recursive ? 1 : 0);
    s.close_key(key);
    check("prop_delete_key", rc);
  } else if (cmd == "mv" && need(2)) {
    s.open();
    prop_key *src = s.open_key(words[1]);
    prop_key *parent = s.open_key(words[2]);
    const std::string name = words.size() > 3 ? words[3] : words[1].substr(words[1].rfind('.') + 1);
    prop_key *moved = nullptr;
    const u32 rc = prop_move_key(s.ctx(), src, parent, name.c_str(), nullptr, &moved, 0);
    s.close_key(moved);
    s.close_key(parent);
    s.close_key(src);
    check("prop_move_key", rc);
  } else if (cmd == "recover") {
    s.open();
  } else if (cmd == "dump") {
    s.open();
    krg_trace_capture(1);
    krg_trace_take(nullptr, 0);
    const u32 rc = prop_dump_ctx(s.ctx());
    std::string text(1 << 24, '\0');
    text.resize(krg_trace_take(text.data(), text.size()));
    std::fwrite(text.data(), 1, text.size(), stdout);
    check("prop_dump_ctx", rc);
  } else {
    usage();
    return 2;
  }
  return 0;
}

// The whole key life cycle on a fresh three-location store.
int run_demo() {
  char tmpl[] = "/tmp/krgtool-demo-XXXXXX";
  if (!mkdtemp(tmpl)) throw Failure{"mkdtemp", PROPR_ERR_STORAGE};
  krg_set_node_root(tmpl);
  std::printf("node root %s\n", tmpl);
  configure(3, kMinLocBytes);
  {
    Server s;
    s.format();
    std::printf("formatted a store on 3 locations\n");
    s.close();
    s.open();
    std::printf("reopened; first keys:");
    for (const char *k : {"DATABASE", "QMS", "SYSTEM"}) {
      s.close_key(s.open_key(k));
      std::printf(" %s", k);
    }
    std::printf("\n");
    prop_key *alpha = s.open_or_create("SYSTEM.demo.alpha");
    s.set_value(alpha, "hello from the demo", "text");
    s.close_key(alpha);
    prop_key *beta = s.open_or_create("SYSTEM.demo.beta");
    s.set_value(beta, "42", "ub4");
    s.close_key(beta);
    std::printf("created SYSTEM.demo.alpha and SYSTEM.demo.beta with values\n");
    prop_key *key = s.open_key("SYSTEM.demo.alpha");
    std::printf("read back SYSTEM.demo.alpha = \"%s\"\n", s.value(key).c_str());
    s.close_key(key);
    key = s.open_key("SYSTEM.demo");
    std::printf("SYSTEM.demo holds:");
    for (const std::string &n : s.subkeys(key)) std::printf(" %s", n.c_str());
    std::printf("\n");
    prop_key *parent = s.open_key("DATABASE");
    prop_key *moved = nullptr;
    check("prop_move_key", prop_move_key(s.ctx(), key, parent, "demo", nullptr, &moved, 0));
    std::printf("moved SYSTEM.demo to DATABASE.demo\n");
    s.close_key(key);
    s.close_key(parent);
    s.close_key(moved);
    prop_key *gone = s.open_key("DATABASE.demo.beta");
    check("prop_delete_key", prop_delete_key(s.ctx(), gone, 0));
    s.close_key(gone);
    std::printf("deleted DATABASE.demo.beta\n");
  }
  Server s;
  s.open();
  prop_key *key = s.open_key("DATABASE.demo.alpha");
  std::printf("after reopen DATABASE.demo.alpha = \"%s\"\n", s.value(key).c_str());
  s.close_key(key);
  key = s.open_key("DATABASE.demo");
  std::printf("after reopen DATABASE.demo holds:");
  for (const std::string &n : s.subkeys(key)) std::printf(" %s", n.c_str());
  std::printf("\n");
  s.close_key(key);
  prop_key *old = nullptr;
  const u32 rc = prop_open(s.ctx(), "SYSTEM.demo", &old, 0);
  std::printf("SYSTEM.demo after the move: %u (%s)\n", rc, status_name(rc));
  if (rc == 0) s.close_key(old);
  s.close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure &f) {
    std::fprintf(stderr, "krgtool: %s failed: %u (%s)\n", f.what, f.code, status_name(f.code));
    return 1;
  }
}
