// cmdline: the one command-line reader of the host tools (krgtool,
// krg10tool, dgdisk, vmd, krgbench), so that each takes its options the same
// way, as a person expects from sqlite3 or git:
//  - each option declares whether it takes a value: "--opt value" and
//    "--opt=value" for one that does, a bare "--opt" for one that does not;
//  - options may come before or after the words, in any order; "--" ends the
//    options, and "-" alone is a word;
//  - "--help" and "-h" ask for the usage, which goes to stdout with exit 0;
//  - a usage error is a message; the tool prints it and its usage on stderr
//    and exits 2.
// Nothing here prints or exits.
#ifndef KRG_TOOLS_HOST_CMDLINE_H
#define KRG_TOOLS_HOST_CMDLINE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "krgtypes.h"

namespace krghost {

// An option a tool takes: "--type" with a value, "-r" without.
struct CmdOption {
  const char *name;
  bool takes_value;
};

struct CmdLine {
  std::vector<std::string> words;                            // in the order given
  std::vector<std::pair<std::string, std::string>> options;  // "" for one without a value
  bool help = false;                                         // --help or -h was given

  bool has(const std::string &name) const;
  // The value given last for `name`; `fallback` when it was not given.
  std::string value(const std::string &name, const std::string &fallback = "") const;
  // Every value given for `name` (an option given more than once).
  std::vector<std::string> values(const std::string &name) const;
};

// The option of that name the tool takes at this point (the words read so
// far may choose a command and so its options), or NULL when it takes none.
using CmdLookup = std::function<const CmdOption *(const std::string &name, const CmdLine &so_far)>;

// Reads `args` (without the program's name) into `out`.  With `words_end_options`
// the first word ends the options (vmd's "ctl WORDS...", passed on as they are).
// False with `why` set on a usage error: an option the tool does not take, or
// one that wants a value given none (or one given to an option without).
bool parse_cmdline(const std::vector<std::string> &args, const CmdLookup &lookup, CmdLine *out,
                   std::string *why, bool words_end_options = false);
// The same for a table of options that does not depend on the words.
bool parse_cmdline(const std::vector<std::string> &args, const std::vector<CmdOption> &options,
                   CmdLine *out, std::string *why, bool words_end_options = false);

// `text` as a whole decimal number (digits only) in [min, max].
bool whole_number(const std::string &text, u64 min, u64 max, u64 *out);

}  // namespace krghost

#endif  // KRG_TOOLS_HOST_CMDLINE_H
