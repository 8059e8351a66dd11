// vmd: the volume-manager instance stand-in of one node root.
//   vmd --root R [--group G]... [--disks N] [--disk-mb M]
//   vmd --root R ctl WORDS...
// Serving, it prints "vmd ready R/vmd/vmd.sock" and runs until SIGTERM or SIGINT (exit 0,
// member file removed); its control socket is R/vmd/ctl.sock.  ctl prints the instance's
// answer (exit 1 for an error answer or no instance).  Exit 1 when the instance cannot start,
// 2 on bad usage; --help prints the usage on stdout.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "cmdline.h"
#include "hooks.h"
#include "vmd.h"

namespace {

const char kUsage[] =
    "usage: vmd --root R [--group G]... [--disks N] [--disk-mb M]\n"
    "       vmd --root R ctl WORDS...\n";

const std::vector<krghost::CmdOption> kOptions = {
    {"--root", true}, {"--group", true}, {"--disks", true}, {"--disk-mb", true}};

int usage(const std::string &why) {
  fprintf(stderr, "vmd: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool number(const std::string &text, u64 min, u64 max, u32 *out) {
  u64 v = 0;
  if (!krghost::whole_number(text, min, max, &v)) return false;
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
  krghost::CmdLine line;
  std::string why;
  // The words after ctl are the control line, passed on as they are.
  if (!krghost::parse_cmdline(std::vector<std::string>(argv + 1, argv + argc), kOptions, &line,
                              &why, true))
    return usage(why);
  if (line.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  vmd_config c;
  c.root = line.value("--root");
  if (c.root.empty()) return usage("--root needs a directory");
  c.root = absolute(c.root);
  while (!c.root.empty() && c.root.size() > 1 && c.root.back() == '/') c.root.pop_back();
  if (!line.words.empty()) {
    if (line.words[0] != "ctl") return usage("unknown command " + line.words[0]);
    if (line.options.size() != 1) return usage("ctl takes only --root");
    std::string text;
    for (size_t j = 1; j < line.words.size(); j++) text += (j > 1 ? " " : "") + line.words[j];
    if (text.empty()) return usage("ctl needs a control line");
    std::string answer;
    if (!vmd_ctl_send(c.root, text, &answer)) {
      fprintf(stderr, "vmd: no instance answers on %s/vmd/ctl.sock\n", c.root.c_str());
      return 1;
    }
    fputs(answer.c_str(), stdout);
    return answer.rfind("error", 0) == 0 ? 1 : 0;
  }
  c.groups = line.values("--group");
  if (line.has("--disks") && !number(line.value("--disks"), 1, 100, &c.disks))
    return usage("--disks must be 1 to 100");
  if (line.has("--disk-mb") && !number(line.value("--disk-mb"), 8, 1u << 20, &c.disk_mb))
    return usage("--disk-mb must be 8 or more");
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
