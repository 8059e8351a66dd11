// cmdline: the host tools' command-line reader.
#include "cmdline.h"

#include <cstdint>

namespace krghost {

bool CmdLine::has(const std::string &name) const {
  for (const auto &o : options)
    if (o.first == name) return true;
  return false;
}

std::string CmdLine::value(const std::string &name, const std::string &fallback) const {
  // Searching from the back lets the last one given win: "--id 1 --id 2" yields "2". A valueless
  // option was stored with "", so it yields "" and not the fallback.
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->first == name) return it->second;
  return fallback;
}

std::vector<std::string> CmdLine::values(const std::string &name) const {
  std::vector<std::string> all;
  for (const auto &o : options)
    if (o.first == name) all.push_back(o.second);
  return all;
}

bool parse_cmdline(const std::vector<std::string> &args, const CmdLookup &lookup, CmdLine *out,
                   std::string *why, bool words_end_options) {
  *out = CmdLine{};
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &w = args[i];
    // The size test comes first because an empty argument has no w[0]; it also makes "-" a word.
    if (options_end || w.size() < 2 || w[0] != '-') {
      out->words.push_back(w);
      options_end = options_end || words_end_options;
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    if (w == "--help" || w == "-h") {
      // Reading goes on after a help request, so a later usage error still returns false.
      out->help = true;
      continue;
    }
    // "--opt=value": a long option's value after its "=".
    const size_t eq = w.rfind("--", 0) == 0 ? w.find('=') : std::string::npos;
    // "--id=7" gives the name "--id"; without "=", npos makes the name the whole argument.
    const std::string name = w.substr(0, eq);
    const CmdOption *opt = lookup(name, *out);
    if (opt == nullptr) {
      *why = "unknown option " + name;
      return false;
    }
    if (!opt->takes_value) {
      if (eq != std::string::npos) {
        *why = name + " takes no value";
        return false;
      }
      out->options.emplace_back(name, "");
    } else if (eq != std::string::npos) {
      out->options.emplace_back(name, w.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--root --id" gives --root the value
      // "--id".
      out->options.emplace_back(name, args[++i]);
    } else {
      *why = name + " wants a value";
      return false;
    }
  }
  return true;
}

bool parse_cmdline(const std::vector<std::string> &args, const std::vector<CmdOption> &options,
                   CmdLine *out, std::string *why, bool words_end_options) {
  const auto lookup = [&](const std::string &name, const CmdLine &) -> const CmdOption * {
    for (const CmdOption &o : options)
      if (name == o.name) return &o;
    return nullptr;
  };
  return parse_cmdline(args, lookup, out, why, words_end_options);
}

bool whole_number(const std::string &text, u64 min, u64 max, u64 *out) {
  u64 v = 0;
  if (text.empty()) return false;
  for (char c : text) {
    const u64 digit = u64(c - '0');
    // The range test runs before the wrapped digit of a non-digit can matter. Dividing tests for
    // overflow before it happens: after 1844674407370955161 a 5 still fits, a 6 is refused. A
    // refused text leaves *out untouched.
    if (c < '0' || c > '9' || v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace krghost
