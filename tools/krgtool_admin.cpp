// krgtool's administration commands: id, state, status, block, setblock,
// checkperm, numpage.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hooks.h"
#include "krgtool.h"

namespace krgtool {
namespace {

// Carries out the commands that look at or mend the store as a whole, and builds the table that
// ties each command word to its handler. A handler takes the parsed arguments, calls the back end
// through s.ctx and answers kDone, or kFound when it ran but has a problem or a refusal to show; a
// failure it cannot report as a finding leaves as an exception. state and numpage open the store
// themselves, in the mode they need, while the other handlers use s.ctx as they receive it. The
// block commands share the helpers that read the location and the block numbers.
constexpr u32 kRenderSize = 2 * PROPR_PAGE_SIZE;

Outcome id(const Args &, krghost::Server &s) {
  // All three start at zero, so a slot that is not filled in prints as 0. The five device ids are
  // printed whatever the count is, which needs PROPR_MAX_LOC to be at least 5.
  u32 krgid = 0, count = 0, dev[PROPR_MAX_LOC] = {};
  check("prop_get_id", prop_get_id(s.ctx, &krgid, dev, &count));
  std::printf("store_id\t%u\nlocations\t%u\ndevice_ids\t%u %u %u %u %u\n", krgid, count, dev[0],
              dev[1], dev[2], dev[3], dev[4]);
  return Outcome::kDone;
}

// A store being imported opens only in the upgrade mode, so that is the
// default here.
Outcome state(const Args &a, krghost::Server &s) {
  u32 value = 0;
  // Parsed before the store is opened, so a bad VALUE is refused without opening it.
  if (!a.words.empty())
    value = u32(number_arg("VALUE", a.words[0], 0, 0xFFFFFFFFu, "a whole number up to 4294967295"));
  open_store(s, a.mode_given ? a.mode : u32(prkrg_upgrade_level));
  // With VALUE the state is set and nothing is printed; without it, value is reused to receive the
  // current state.
  if (!a.words.empty()) {
    check("prop_set_state", prop_set_state(s.ctx, value, 0));
    return Outcome::kDone;
  }
  check("prop_get_state", prop_get_state(s.ctx, &value, 0));
  std::printf("%u\n", value);
  return Outcome::kDone;
}

/* ---- status ---- */

const char *state_name(u32 st) {
  // The position is the state number, so the order matters: 3 gives "open", and 6 or more gives
  // "unknown".
  static const char *const names[] = {"unset", "unavailable", "stale", "open", "closed", "failed"};
  return st < std::size(names) ? names[st] : "unknown";
}

// The scan reports each damaged copy, and each bitmap bit past the page
// count, by a trace line; these are read back as the findings.
std::vector<std::string> findings(const std::string &trace) {
  std::vector<std::string> out;
  size_t at = 0;
  // A last line without a newline ends at trace.size(), and the step to end + 1 then passes the
  // end and stops the loop.
  for (size_t end; at < trace.size(); at = end + 1) {
    end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(at, end - at);
    unsigned slot = 0, page = 0, block = 0;
    // Both arrays hold the 15 characters that the scan formats allow plus the NUL. For example
    // "gst: Dev/Page/Block [1/-/7] is CORRUPT (header)" becomes "corrupt", 1, -, 7 and "header",
    // separated by tabs.
    char what[16] = {}, data_page[16] = {};
    // The marker is searched for anywhere in the line, so text in front of it does no harm.
    const size_t g = line.find("gst: ");
    if (g == std::string::npos) continue;
    const char *p = line.c_str() + g;
    // A system page has no data page number: "-".
    if (std::sscanf(p, "gst: Dev/Page/Block [%u/%15[0-9-]/%u] is CORRUPT (%15[a-z])", &slot,
                    data_page, &block, what) == 4)
      out.push_back("corrupt\t" + std::to_string(slot) + "\t" + data_page + "\t" +
                    std::to_string(block) + "\t" + what);
    else if (std::sscanf(p, "gst: Page/Block [%u/%u] is marked in use beyond", &page, &block) == 2)
      out.push_back("stray\t" + std::to_string(page) + "\t" + std::to_string(block));
  }
  return out;
}

Outcome status(const Args &a, krghost::Server &s) {
  krg_trace_capture(1);
  // Stands before the scan and keeps nothing, so that the findings come from this scan and not
  // from earlier work.
  krg_trace_take(nullptr, 0);
  propr_status st{};
  // The result is only held here. The trace is taken first, because check throws on a failure and
  // the captured lines would be left behind.
  const u32 rc = prop_get_status(s.ctx, &st, a.has("--bypass") ? PROPR_FLAG_BYPASS : 0);
  std::string trace(1 << 24, '\0');
  // Cuts the 16 MiB buffer down to the length taken, so that findings() does not walk the unused
  // zero bytes.
  trace.resize(krg_trace_take(trace.data(), trace.size()));
  check("prop_get_status", rc);
  std::printf("version\t%.16s\ntotal_kb\t%u\nused_kb\t%u\nfree_kb\t%u\n", st.version, st.total_kb,
              st.used_kb, st.free_kb);
  bool found = false;
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    // A slot without a name holds no location and does not count as a problem, whatever its state.
    if (st.name[i][0] == '\0') continue;
    std::printf("location\t%u\t%s\t%.261s\n", i, state_name(st.state[i]), st.name[i]);
    // One named location that is not open is enough to turn the outcome into kFound, as is one
    // finding from the trace.
    found |= st.state[i] != PROPR_LOC_OPEN;
  }
  for (const std::string &f : findings(trace)) {
    std::printf("%s\n", f.c_str());
    found = true;
  }
  return found ? Outcome::kFound : Outcome::kDone;
}

/* ---- block, setblock ---- */

u32 location_of(const Args &a) {
  // Without --loc the call covers PROPR_LOC_ALL. The range given here is the whole of u32, so a
  // number such as 7 is passed on to the back end as it stands.
  return u32(a.number("--loc", PROPR_LOC_ALL, 0, 0xFFFFFFFFu, "a location slot 0 to 4, or 100"));
}

// number_arg holds the value to the u32 range, so the cast loses nothing.
u32 block_number(const std::string &text) {
  return u32(number_arg("block number", text, 0, 0xFFFFFFFFu, "a whole number up to 4294967295"));
}

// A result a block command reports and goes on after: what it was given
// is printed, the exit says a problem was found.
void report(const std::string &what, const char *call, u32 rc) {
  // Goes to stderr, which keeps stdout for the rendered blocks alone.
  std::fprintf(stderr, "krgtool: block %s: %s returned %u (%s)\n", what.c_str(), call, rc,
               krghost::status_name(rc));
}

// Reads and renders one block; true when a problem was reported.
bool show_block(krghost::Server &s, void *ref, u32 flags, u32 loc, const std::string &what,
                u32 asked, const Args &a, bool first) {
  // ref depends on flags: with PROPR_BLK_BY_NUMBER it points to the u32 block number, with
  // PROPR_BLK_BY_KEY it is the open key. asked is used in the first case only.
  std::vector<u8> page(PROPR_PAGE_SIZE);
  u32 size = PROPR_PAGE_SIZE, blkno = 0;
  const u32 rc = prop_get_block(s.ctx, ref, loc, page.data(), &size, &blkno, flags);
  // An unallocated or bad block is still worth seeing, so those two results are reported below and
  // the work goes on; any other failure ends the command.
  if (rc != 0 && rc != PROPR_ERR_UNALLOCATED && rc != PROPR_ERR_BAD_BLOCK)
    throw Failure{"prop_get_block", rc};
  bool found = false;
  if (rc != 0) {
    report(what, "prop_get_block", rc);
    found = true;
    // A key's node page found free is not copied: nothing to show.
    if (flags & PROPR_BLK_BY_KEY) return found;
  }
  const auto out = a.options.find("--out");
  if (out != a.options.end()) {
    // The raw page is saved before it is rendered, so the bytes are there even if the rendering
    // fails. A file already at that path is emptied first.
    std::ofstream f(out->second, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(page.data()), std::streamsize(page.size()));
    if (!f) throw Failure{"write --out file", PROPR_ERR_STORAGE};
  }
  std::vector<char> text(kRenderSize);
  u32 in = PROPR_PAGE_SIZE, outsz = kRenderSize;
  // The renderer needs the block's number: by key it is the one prop_get_block put in blkno, by
  // number the one the user asked for.
  const u32 r = prop_interpret_block(s.ctx, (flags & PROPR_BLK_BY_KEY) ? blkno : asked,
                                     page.data(), text.data(), &in, &outsz, 0);
  if (!first) std::printf("\n");
  // The buffer starts as zeros and strnlen stops at its end, so text that fills it without a NUL
  // is not read past. Printing comes before r is tested, so text already rendered is shown even
  // with an error.
  std::fwrite(text.data(), 1, strnlen(text.data(), text.size()), stdout);
  // This refusal concerns the one block, so it is reported and the next block still gets its turn;
  // other errors end the command.
  if (r == PROPR_ERR_BAD_ARG) {
    report(what, "prop_interpret_block", r);
    found = true;
  } else if (r != 0) {
    throw Failure{"prop_interpret_block", r};
  }
  return found;
}

Outcome block(const Args &a, krghost::Server &s) {
  const u32 loc = location_of(a);
  if (a.has("--key")) {
    if (!a.words.empty()) throw UsageError{"block takes numbers or --key, not both"};
    // Keeps the key open until show_block has returned.
    const OpenKey key(s, a.options.at("--key"));
    return show_block(s, key.key, PROPR_BLK_BY_KEY, loc, a.options.at("--key"), 0, a, true)
               ? Outcome::kFound
               : Outcome::kDone;
  }
  if (a.words.empty()) throw UsageError{"block wants a block number or --key KEY"};
  if (a.has("--out") && a.words.size() != 1) throw UsageError{"--out saves one block"};
  std::vector<u32> numbers;
  // All numbers are parsed before the first block is read, so "block 3 x" is refused with nothing
  // printed for block 3.
  for (const std::string &w : a.words) numbers.push_back(block_number(w));
  bool found = false;
  // The |= calls show_block every time, so a problem with one block does not hide the ones after
  // it.
  for (size_t i = 0; i < numbers.size(); ++i)
    found |= show_block(s, &numbers[i], PROPR_BLK_BY_NUMBER, loc, a.words[i], numbers[i], a, i == 0);
  return found ? Outcome::kFound : Outcome::kDone;
}

Outcome setblock(const Args &a, krghost::Server &s) {
  const bool by_key = a.has("--key");
  // The table admits one or two words for both forms; here --key must come with FILE alone, and
  // the other form with N and FILE. FILE is the last word either way.
  if (a.words.size() != (by_key ? 1u : 2u)) throw UsageError{};
  const std::string &file = a.words.back();
  // Only a regular file is read: a directory cannot be, and a FIFO would
  // hold the store until something writes to it.
  std::error_code ec;
  std::vector<u8> page;
  if (std::filesystem::is_regular_file(file, ec)) {
    std::ifstream f(file, std::ios::binary);
    // The file is read to its end rather than for one page, so that one that is too long is
    // noticed by the size test.
    page.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Also catches a path that is missing or not a regular file: nothing was read, so page has 0
  // bytes. It comes before any key is opened or block written.
  if (page.size() != PROPR_PAGE_SIZE)
    throw UsageError{"FILE wants a regular file of exactly " + std::to_string(PROPR_PAGE_SIZE) +
                     " bytes: " + file};
  const u32 loc = location_of(a);
  u32 size = PROPR_PAGE_SIZE;
  if (by_key) {
    const OpenKey key(s, a.options.at("--key"));
    check("prop_set_block", prop_set_block(s.ctx, key.key, loc, page.data(), &size, PROPR_BLK_BY_KEY));
    return Outcome::kDone;
  }
  u32 n = block_number(a.words[0]);
  check("prop_set_block", prop_set_block(s.ctx, &n, loc, page.data(), &size, PROPR_BLK_BY_NUMBER));
  return Outcome::kDone;
}

/* ---- checkperm, numpage ---- */

u32 level_arg(const std::string &text) {
  // Names must match exactly and are tried first; other text, "read" included, goes on to
  // number_arg as a number from 0 to ALL_ACCESS.
  static const struct {
    const char *name;
    u32 level;
  } levels[] = {{"NONE", NONE},
                {"QUERY_KEY", QUERY_KEY},
                {"ENUMERATE_SUB_KEYS", ENUMERATE_SUB_KEYS},
                {"READ", READ},
                {"SET_KEY", SET_KEY},
                {"CREATE_LINK", CREATE_LINK},
                {"CREATE_SUB_KEY", CREATE_SUB_KEY},
                {"DELETE_KEY", DELETE_KEY},
                {"WRITE", WRITE},
                {"ALL_ACCESS", ALL_ACCESS}};
  for (const auto &l : levels)
    if (text == l.name) return l.level;
  return u32(number_arg("LEVEL", text, 0, ALL_ACCESS,
                        "a permission level name (READ, WRITE, ...) or a number up to 63"));
}

// Without --user and --group the server's own, privileged, context asks.
Outcome checkperm(const Args &a, krghost::Server &s) {
  const u32 level = level_arg(a.words[1]);
  // A copy, so the changes below do not reach the server's own context.
  secctx caller = s.caller.root;
  // One option is enough to replace both names; the one not given becomes an empty string.
  if (a.has("--user") || a.has("--group")) {
    const auto text = [&](const char *opt) {
      const auto it = a.options.find(opt);
      return it == a.options.end() ? std::string() : it->second;
    };
    // snprintf cuts a name that is too long for the field and still ends it with a NUL.
    std::snprintf(caller.secctx_username, sizeof caller.secctx_username, "%s",
                  text("--user").c_str());
    std::snprintf(caller.secctx_groupname, sizeof caller.secctx_groupname, "%s",
                  text("--group").c_str());
    caller.secctx_sclsctx = &s.sclsctx;
    // The copy came from root with its privilege; left set, the named user would be asking with
    // the server's own rights.
    caller.secctx_privileged = 0;
  }
  // Opened with the server's context, not the caller's: the named user matters only to the check
  // itself.
  const OpenKey key(s, a.words[0]);
  const u32 rc = prop_check_perm_recurse(s.ctx, &caller, key.key, level);
  // A refusal is the answer the user asked for, so it is printed and gives kFound; any other error
  // goes through check as a failure.
  if (rc == PROPR_ERR_ACCESS) {
    std::printf("denied\n");
    return Outcome::kFound;
  }
  check("prop_check_perm_recurse", rc);
  std::printf("granted\n");
  return Outcome::kDone;
}

// The page count is repaired in the caching mode only, as the server does it.
Outcome numpage(const Args &, krghost::Server &s) {
  open_store(s, prkrg_caching_level);
  check("prop_recover_numpage", prop_recover_numpage(s.ctx));
  return Outcome::kDone;
}

}  // namespace

const std::vector<Command> &admin_commands() {
  // Built on the first call and kept, so the reference stays valid. The two numbers bound the
  // count of words, and handlers index a.words relying on them: checkperm reads words[0] and
  // words[1] because its entry says 2 and 2. The bool beside an option tells whether it takes a
  // value.
  static const std::vector<Command> t = {
      {"id", "id", "the store id, the location count and the device ids", 0, 0, {}, true, id},
      {"state",
       "state [VALUE]",
       "print or set the upgrade state (opened in mode 4 unless --mode)",
       0,
       1,
       {},
       false,
       state},
      {"status",
       "status [--bypass]",
       "sizes, location states and a check of every page in use (--bypass: report only)",
       0,
       0,
       {{"--bypass", false}},
       true,
       status},
      {"block",
       "block N... | block --key KEY [--loc L] [--out FILE]",
       "render blocks as text; --out saves one raw block",
       0,
       SIZE_MAX,
       {{"--key", true}, {"--loc", true}, {"--out", true}},
       true,
       block},
      {"setblock",
       "setblock N FILE | setblock --key KEY FILE [--loc L]",
       "write a raw 4096-byte block from a regular FILE; refused (39) unless its header names "
       "that block of this store, and a boot block this store's layout",
       1,
       2,
       {{"--key", true}, {"--loc", true}},
       true,
       setblock},
      {"checkperm",
       "checkperm KEY LEVEL [--user U --group G]",
       "whether LEVEL is held on KEY and every key below it",
       2,
       2,
       {{"--user", true}, {"--group", true}},
       true,
       checkperm},
      {"numpage",
       "numpage",
       "recover the page count from the locations (caching mode)",
       0,
       0,
       {},
       false,
       numpage},
  };
  return t;
}

}  // namespace krgtool
