// vmd: the volume-manager instance stand-in of one node root.
//   vmd --root R [--group G]... [--disks N] [--disk-mb M]
//   vmd --root R ctl WORDS...
// Serving, it prints "vmd ready R/vmd/vmd.sock" and runs until SIGTERM or SIGINT (exit 0,
// member file removed).  ctl prints the instance's answer (exit 1 for an error answer or
// no instance).  Exit 1 when the instance cannot start, 2 on bad usage.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "hooks.h"
#include "vmd.h"

namespace {

const char kUsage[] =
    "usage: vmd --root R [--group G]... [--disks N] [--disk-mb M]\n"
    "       vmd --root R ctl WORDS...\n";

int usage(const std::string &why) {
  fprintf(stderr, "vmd: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool number(const char *text, unsigned long max, u32 *out) {
  if (text == nullptr || *text < '1' || *text > '9') return false;
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' || v > max) return false;
  *out = static_cast<u32>(v);
  return true;
}

std::string absolute(const std::string &dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {};
  return std::string(cwd) + "/" + dir;
}

}  // namespace

int main(int argc, char **argv) {
  vmd_config c;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--root") {
    c.root = argv[i + 1];
    i += 2;
  }
  if (c.root.empty()) return usage("--root needs a directory");
  c.root = absolute(c.root);
  while (!c.root.empty() && c.root.size() > 1 && c.root.back() == '/') c.root.pop_back();
  if (i < argc && std::string(argv[i]) == "ctl") {
    std::string line;
    for (int j = i + 1; j < argc; j++) line += (j > i + 1 ? " " : "") + std::string(argv[j]);
    if (line.empty()) return usage("ctl needs a control line");
    std::string answer;
    if (!vmd_ctl_send(c.root, line, &answer)) {
      fprintf(stderr, "vmd: no instance answers on %s/vmd/ctl.sock\n", c.root.c_str());
      return 1;
    }
    fputs(answer.c_str(), stdout);
    return answer.rfind("error", 0) == 0 ? 1 : 0;
  }
  for (; i < argc; i += 2) {
    const std::string opt = argv[i];
    const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (val == nullptr) return usage(opt + " needs a value");
    if (opt == "--group") {
      c.groups.push_back(val);
    } else if (opt == "--disks") {
      if (!number(val, 100, &c.disks)) return usage("--disks must be 1 to 100");
    } else if (opt == "--disk-mb") {
      if (!number(val, 1u << 20, &c.disk_mb) || c.disk_mb < 8) return usage("--disk-mb must be 8 or more");
    } else {
      return usage("unknown option " + opt);
    }
  }
  krg_set_node_root(c.root.c_str());  // its trace lines go to the root it serves
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the threads inherit the mask
  std::string err;
  vmd_server *s = vmd_start(c, &err);
  if (s == nullptr) {
    fprintf(stderr, "vmd: %s\n", err.c_str());
    return 1;
  }
  printf("vmd ready %s\n", vmd_socket(s).c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  vmd_stop(s, true);
  return 0;
}
