// krgtool's commands of the 9.2 format and of key security: downgrade, sec.
#include <cstdio>
#include <string>

#include "hooks.h"
#include "krgtool.h"

namespace krgtool {

bool v92_configured() {
  HKEY k{};
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, krghost::kV92ConfigKey, 0, KEY_QUERY_VALUE, &k) !=
      ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE, size = 0;
  const LONG rc = RegQueryValueExA(k, krghost::kV92LocValue, nullptr, &type, nullptr, &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS && type == REG_SZ && size > 1;
}

namespace {

// Bytes of a 9.2 file location: the area before page 0 and the pages a
// plain file is counted with.
constexpr u64 kV92FileBytes = 0xA0F600ull + 16384ull * PROPR_PAGE_SIZE;

// Writes an empty 9.2 store on the 9.2 location (made under the node root
// when none is configured) and clears the current store's boot blocks.
Outcome downgrade(const Args &a, krghost::Server &s) {
  hold_store();
  if (!a.has("--force"))
    refuse_store_that_opens(s, "downgrade --force replaces it by the 9.2 store");
  if (!v92_configured()) {
    const std::string path = std::string(krg_node_root()) + "/v92.krg";
    if (!krghost::make_location_file(path, kV92FileBytes, true))
      throw Failure{"create 9.2 location file", PROPR_ERR_STORAGE};
    if (krghost::set_config_text(krghost::kV92ConfigKey, krghost::kV92LocValue, path) !=
        ERROR_SUCCESS)
      throw Failure{"configure 9.2 location", PROPR_ERR_CONFIG_ACCESS};
  }
  check("prop_setup", s.setup(prkrg_v92_downgrade_level));
  return Outcome::kDone;
}

Outcome sec(const Args &a, krghost::Server &s) {
  const OpenKey key(s, a.words[0]);
  sec_attr attr{};
  check("prop_get_security", prop_get_security(s.ctx, key.key, &attr));
  std::printf("%.64s %.64s %u %u %u\n", attr.username, attr.groupname, attr.userperm,
              attr.groupperm, attr.otherperm);
  return Outcome::kDone;
}

}  // namespace

const std::vector<Command> &v92_commands() {
  static const std::vector<Command> t = {
      {"downgrade",
       "downgrade [--force]",
       "replace this store by an empty 9.2 store (DIR/v92.krg unless one is configured), which "
       "--mode 6 opens; --force over a store that opens",
       0,
       0,
       {{"--force", false}},
       false,
       downgrade},
      {"sec", "sec KEY", "print OWNER GROUP USERPERM GROUPPERM OTHERPERM", 1, 1, {}, true, sec},
  };
  return t;
}

}  // namespace krgtool
