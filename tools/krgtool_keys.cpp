// krgtool's key commands: set, get, ls, tree, rm, mv.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "krgtool.h"

namespace krgtool {

// Turns command-line words into key operations and stored values back into printable text.
// parse_value makes the typed bytes that set_key stores, and value_text and tree_value render them
// again. OpenKey checks a name before opening it and throws when that fails, so code that holds
// one can use its key at once. Handles that the back end returns from a create or a move are
// closed by hand, before the result is checked, because check throws.
Value parse_value(const std::string &text, const std::string &type) {
  if (type == "text") {
    Value v{VEXTEXT, std::vector<u8>(text.begin(), text.end())};
    // The NUL is part of the stored value, so "abc" takes 4 bytes; text_of drops it again when
    // reading.
    v.bytes.push_back(0);
    return v;
  }
  if (type == "ub4") {
    const u32 n = u32(
        number_arg("VALUE of type ub4", text, 0, 0xFFFFFFFFu, "a whole number up to 4294967295"));
    Value v{UB4, std::vector<u8>(4)};
    // Stored in the machine's own byte order; ub4_of reads it back the same way.
    std::memcpy(v.bytes.data(), &n, 4);
    return v;
  }
  // The characters are stored as typed, without a NUL and without decoding: "ff" is two bytes, not
  // one.
  if (type == "bytes") return Value{BYTESTREAM, std::vector<u8>(text.begin(), text.end())};
  throw UsageError{"--type wants text, ub4 or bytes: " + type};
}

void check_key_name(const std::string &name) {
  const std::string key = "key name " + name + ": ";
  if (name.empty()) throw UsageError{"the key name is empty"};
  if (name.size() > PROPR_KEY_NAME_MAX)
    throw UsageError{"the key name has " + std::to_string(name.size()) + " bytes, over the " +
                     std::to_string(PROPR_KEY_NAME_MAX) + " a name may have"};
  // The dots at either end are tested first to get a message of their own. Since the last
  // character is then no dot, start stays inside the name in the loop below.
  if (name.front() == '.') throw UsageError{key + "it starts with \".\""};
  if (name.back() == '.') throw UsageError{key + "it ends with \".\""};
  size_t start = 0;
  for (u32 k = 1;; ++k) {
    // After the last dot find gives npos, which min turns into the length. "A.bc" ends its
    // components at 1 and 4 and returns; "A..b" has start and end both at 2, so component 2 is
    // empty.
    const size_t end = std::min(name.find('.', start), name.size());
    if (end == start) throw UsageError{key + "component " + std::to_string(k) + " is empty"};
    if (end - start > PROPR_KEY_COMP_MAX)
      throw UsageError{"key name component " + std::to_string(k) + " has " +
                       std::to_string(end - start) + " bytes, over the " +
                       std::to_string(PROPR_KEY_COMP_MAX) + " a component may have"};
    if (end == name.size()) return;
    start = end + 1;
  }
}

namespace {

// Hands the name back so that the check can run inside an initializer, before the base class opens
// the key.
const std::string &checked_name(const std::string &name) {
  check_key_name(name);
  return name;
}

}  // namespace

// A missing key has its own exception, apart from other failures. The base is complete when the
// body throws, so its destructor still runs.
OpenKey::OpenKey(krghost::Server &s, const std::string &name)
    : krghost::KeyRef(s.ctx, checked_name(name).c_str()) {
  if (rc == PROPR_ERR_KEY_NOT_FOUND) throw NoSuchKey{name};
  check("prop_open", rc);
}

namespace {

void set_value(krghost::Server &s, prop_key *key, const Value &v) {
  check("prop_set_value", prop_set_value(s.ctx, key, v.type, v.bytes.data(), u32(v.bytes.size())));
}

// The 9.2 store has no undo log, so nothing makes a key and its value one
// operation there: the key is made, then its value set, and a key this call
// made is taken away again when its value is refused.
void set_key_v92(krghost::Server &s, const OpenKey &top, const std::string &rest,
                 const Value &v) {
  prop_key *made = nullptr;
  u32 disposition = 0;
  const u32 rc = prop_create_key(s.ctx, top.key, rest.c_str(), s.sec, &made, &disposition);
  // A failed create may still have handed back a key; it is closed before check throws.
  if (rc != 0 && made != nullptr) prop_close(s.ctx, made);
  check("prop_create_key", rc);
  try {
    set_value(s, made, v);
  } catch (...) {
    // Only a key made by this call is removed; one that was there before stays. The result of the
    // delete is dropped so that the first error is the one rethrown.
    if (disposition == PROPR_KEY_CREATED) (void)prop_delete_key(s.ctx, made, 0);
    prop_close(s.ctx, made);
    throw;
  }
  prop_close(s.ctx, made);
}

}  // namespace

void set_key(krghost::Server &s, const std::string &name, const Value &v) {
  // The first dot splits the name: "SYSTEM.demo.alpha" opens SYSTEM and makes demo.alpha below it.
  // A name without a dot must exist already, as it is opened and not made.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    const OpenKey key(s, name);
    set_value(s, key.key, v);
    return;
  }
  if (s.ctx->prop_boot_mode == prkrg_v92_upgrade_level ||
      s.ctx->prop_boot_mode == prkrg_v92_downgrade_level) {
    // OpenKey sees only the part before the first dot, so the whole name is checked here.
    check_key_name(name);
    set_key_v92(s, OpenKey(s, name.substr(0, dot)), name.substr(dot + 1), v);
    return;
  }
  // One operation makes the missing keys and sets the value: a crash or a
  // refused value leaves no key without its value.
  check_key_name(name);
  const OpenKey top(s, name.substr(0, dot));
  prop_key *made = nullptr;
  u32 disposition = 0;
  const u32 rc = prop_create_n_set_key(s.ctx, top.key, name.substr(dot + 1).c_str(), s.sec, &made,
                                       &disposition, v.type, v.bytes.data(), u32(v.bytes.size()));
  // Closed first, because check throws on a failure and the handle would stay open.
  if (made != nullptr) prop_close(s.ctx, made);
  check("prop_create_n_set_key", rc);
}

std::vector<std::string> subkeys(krghost::Server &s, prop_key *key) {
  std::vector<std::string> names;
  check("prop_enum_subkey", s.subkeys(key, &names));
  return names;
}

namespace {

// Text values are stored with their NUL, which is not shown.
std::string text_of(const u8 *p, u32 n) {
  std::string t(reinterpret_cast<const char *>(p), n);
  // Takes off one NUL at most, and an empty value is left alone.
  if (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

// The size counts as well as the type, because ub4_of reads four bytes without asking how many
// there are.
bool is_ub4(u32 type, u32 size) {
  return type == UB4 && size == 4;
}

std::string ub4_of(const u8 *p) {
  u32 v = 0;
  std::memcpy(&v, p, 4);
  return std::to_string(v);
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_of(const u8 *p, u32 n) {
  std::string out;
  for (u32 i = 0; i < n; ++i) {
    // High half first, so the byte 0x2F gives "2f".
    out += kHexDigits[p[i] >> 4];
    out += kHexDigits[p[i] & 15];
  }
  return out;
}

std::string type_name(u32 type) {
  switch (type) {
    case NOVALUE:
      return "none";
    case UB4:
      return "ub4";
    case VEXTEXT:
      return "text";
    case BYTESTREAM:
      return "bytes";
    default:
      // A type without a name here is shown by its number.
      return std::to_string(type);
  }
}

// A name or text as ls and tree print it: backslash, tab, newline and the
// other control bytes escaped, so that every line is one key and every tab
// ends a field.
std::string escaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    // Plain char may be signed, and then a byte such as 0xE9 would compare as below 0x20. As
    // unsigned, bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable.
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a real tab and the two characters \t in a name print
    // differently.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (b < 0x20 || b == 0x7F)
      out += std::string("\\x") + kHexDigits[b >> 4] + kHexDigits[b & 15];
    else
      out += c;
  }
  return out;
}

// A value in tree's VALUE column: ub4 in decimal, text escaped, none empty,
// any other bytes in hex.
std::string tree_value(u32 type, const u8 *p, u32 n) {
  if (type == NOVALUE) return "";
  // A UB4 value that is not 4 bytes long fails this test and ends up in hex.
  if (is_ub4(type, n)) return ub4_of(p);
  if (type == VEXTEXT) return escaped(text_of(p, n));
  return hex_of(p, n);
}

Outcome set(const Args &a, krghost::Server &s) {
  const auto type = a.options.find("--type");
  const Value v = parse_value(a.words[1], type == a.options.end() ? "text" : type->second);
  // Opened only once the value is known to be good.
  open_store(s, a.mode);
  set_key(s, a.words[0], v);
  return Outcome::kDone;
}

Outcome get(const Args &a, krghost::Server &s) {
  std::printf("%s\n", value_text(s, OpenKey(s, a.words[0]).key).c_str());
  return Outcome::kDone;
}

Outcome ls(const Args &a, krghost::Server &s) {
  // The names are copies, so the loop does not need the key to stay open.
  for (const std::string &n : subkeys(s, OpenKey(s, a.words[0]).key))
    std::printf("%s\n", escaped(n).c_str());
  return Outcome::kDone;
}

Outcome tree(const Args &a, krghost::Server &s) {
  std::vector<std::string> tops(std::begin(krghost::kFirstKeys), std::end(krghost::kFirstKeys));
  // A KEY given replaces the default first keys and is checked before the walk starts.
  if (!a.words.empty()) tops.assign(1, checked_name(a.words[0]));
  for (const std::string &top : tops)
    s.walk(top, [&](const krghost::KeyView &k) {
      // Only the key the user named can be "no such key"; the same result for a key further down
      // is an ordinary failure.
      if (k.open_rc == PROPR_ERR_KEY_NOT_FOUND && k.name == top) throw NoSuchKey{top};
      check("prop_open", k.open_rc);
      check("prop_get_value", k.value_rc);
      check("prop_get_security", k.sec_rc);
      check("prop_enum_subkey", k.subkeys_rc);
      // A name that fills all 64 bytes has no NUL, so the length is bounded.
      const std::string owner(k.sec.username, strnlen(k.sec.username, 64));
      const std::string group(k.sec.groupname, strnlen(k.sec.groupname, 64));
      std::printf("%s\t%s\t%s\t%s\t%s\t%u/%u/%u\n", escaped(k.name).c_str(),
                  type_name(k.type).c_str(), tree_value(k.type, k.value, k.size).c_str(),
                  escaped(owner).c_str(), escaped(group).c_str(), k.sec.userperm,
                  k.sec.groupperm, k.sec.otherperm);
    });
  return Outcome::kDone;
}

// The exports make no key directly below the root: a first key deleted or
// moved away would leave no place for the keys the server keeps there.
void refuse_first_key(const std::string &name, const char *what) {
  // Only the whole name counts: "SYSTEM" is refused, "SYSTEM.demo" is not.
  for (const char *first : krghost::kFirstKeys)
    if (name == first)
      throw UsageError{name + " is a first key: the store keeps it, so it cannot be " + what};
}

Outcome rm(const Args &a, krghost::Server &s) {
  refuse_first_key(a.words[0], "deleted");
  check("prop_delete_key", prop_delete_key(s.ctx, OpenKey(s, a.words[0]).key, a.has("-r") ? 1 : 0));
  return Outcome::kDone;
}

Outcome mv(const Args &a, krghost::Server &s) {
  const std::string &from = a.words[0];
  refuse_first_key(from, "moved");
  // Without NEWNAME the last component is kept: "SYSTEM.demo.alpha" gives "alpha". With no dot,
  // rfind gives npos, and adding 1 wraps to 0, so the whole name is used.
  move_key(s, from, a.words[1], a.words.size() > 2 ? a.words[2] : from.substr(from.rfind('.') + 1));
  return Outcome::kDone;
}

}  // namespace

void move_key(krghost::Server &s, const std::string &from, const std::string &parent,
              const std::string &name) {
  // The shared check allows dots, so a second test limits the new name to one component.
  check_key_name(name);
  if (name.find('.') != std::string::npos)
    throw UsageError{"new name " + name + ": a new name is one component, without \".\""};
  // Opened in this order, so a missing source is reported before a missing parent; both stay open
  // until the function ends.
  const OpenKey src(s, from), to(s, parent);
  prop_key *moved = nullptr;
  const u32 rc = prop_move_key(s.ctx, src.key, to.key, name.c_str(), nullptr, &moved, 0);
  if (moved != nullptr) prop_close(s.ctx, moved);
  check("prop_move_key", rc);
}

std::string value_text(krghost::Server &s, prop_key *key) {
  std::vector<u8> buf(krghost::kMaxValueBytes);
  // size goes in as the room in buf and comes back as the length of the value.
  u32 type = 0, size = u32(buf.size());
  check("prop_get_value", prop_get_value(s.ctx, key, &type, buf.data(), &size, 0));
  // Unlike tree, everything but a ub4 is given as text, byte strings included, with no escaping.
  return is_ub4(type, size) ? ub4_of(buf.data()) : text_of(buf.data(), size);
}

const std::vector<Command> &key_commands() {
  // The word limits protect the handlers, which index a.words without testing: mv may hold 2 or 3
  // words, so it tests only for the third. set has false before its handler and opens the store
  // itself, while the others have true and do not.
  static const std::vector<Command> t = {
      {"set",
       "set KEY VALUE [--type text|ub4|bytes]",
       "set a value (default text); missing keys below the first are made",
       2,
       2,
       {{"--type", true}},
       false,
       set},
      {"get", "get KEY", "print the value (ub4 in decimal)", 1, 1, {}, true, get},
      {"ls", "ls KEY", "list the subkeys, sorted", 1, 1, {}, true, ls},
      {"tree",
       "tree [KEY]",
       "KEY and every key below it, one line each (default: the three first keys)",
       0,
       1,
       {},
       true,
       tree},
      {"rm",
       "rm [-r] KEY",
       "delete a key; -r with everything below it",
       1,
       1,
       {{"-r", false}},
       true,
       rm},
      {"mv",
       "mv KEY NEWPARENT [NEWNAME]",
       "move a key below another, renamed if asked",
       2,
       3,
       {},
       true,
       mv},
  };
  return t;
}

}  // namespace krgtool
