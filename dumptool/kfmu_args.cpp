// The option table, the fetching of every value, the -dump, -extract and -print specs, and
// the rules that tie the options together.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "kfmu_int.h"

namespace {

// Turns the command line into the run's settings in kfmuctx: flags, numbers, text lists, and a
// kfmugrp for each named group with its files and print blocks. kfmuParseArgs drives it: the
// parameter manager parses argv against the table, values are fetched by option name, the three
// spec parsers file their texts under groups, and kfmuCheckRules judges the finished settings
// last. The order matters, because the -extract parser already reads the filedump and nodir flags
// and the rules need the list counts. A bad value ends in kfmuSignal, which this code relies on
// not to return.
#define ROW(name, flags, kind, title, text) \
  { name, flags, title "\n" text, kind, {0, 0, 0, 0} }

// The 31 options, in the order the parameter manager lists them.
const lrmopt kfmuOptions[] = {
    ROW("dump", LRM_REPEAT, LRM_TEXT, "Diskgroups to dump",
        "-dump <diskgroup>: This option specifies the name of a diskgroup to dump, or ALL for "
        "every diskgroup found."),
    ROW("extract", LRM_REPEAT, LRM_TEXT, "Files to extract",
        "-extract <diskgroup>.<file>: This option names a file to extract, by number or by the "
        "name of a metadata file (KRG is file 255)."),
    ROW("output", LRM_REPEAT, LRM_TEXT, "Files to create for extract",
        "-output <file>: This option names the file an -extract at the same position creates."),
    ROW("print", LRM_REPEAT, LRM_TEXT, "Block to print",
        "-print <diskgroup>.<block>: This option names a block to print, for example DATA.D0.A0.B0."),
    ROW("diskstring", LRM_REPEAT, LRM_TEXT, "Diskstring for discovery",
        "-diskstring <string>: This option gives a discovery string; without it the default is "
        "used."),
    ROW("exclude", LRM_REPEAT, LRM_TEXT, "Disks to exclude",
        "-exclude <string>: This option gives a discovery string of disks to leave out."),
    ROW("former", 0, LRM_FLAG, "Include dropped disks",
        "-former: This option includes disks that were dropped from their diskgroup."),
    ROW("baddisks", 0, LRM_TEXT, "Include disks with bad headers",
        "-baddisks <diskgroup>: This option adds disks without a valid header to a diskgroup."),
    ROW("directory", 0, LRM_TEXT, "Directory from previous dump",
        "-directory <dir>: This option reads the dump directory of an earlier run."),
    ROW("fullscan", 0, LRM_FLAG, "Scan entire disk",
        "-fullscan: This option reads the first block of every AU instead of the allocation "
        "table."),
    ROW("external", 0, LRM_FLAG, "Assume external redundancy",
        "-external: This option assumes external redundancy for disks with bad headers."),
    ROW("ausize", 0, LRM_NUMBER, "AU size for corrupt disks",
        "-ausize <bytes>: This option gives the AU size of disks with bad headers."),
    ROW("blksize", 0, LRM_NUMBER, "DGM block size for corrupt disks",
        "-blksize <bytes>: This option gives the metadata block size of disks with bad headers."),
    ROW("compare", 0, LRM_FLAG, "Compare file mirrors",
        "-compare: This option compares every mirror copy of an extracted file."),
    ROW("registry", 0, LRM_FLAG, "Dump registry files",
        "-registry: This option also dumps the AUs of files 128 to 255."),
    ROW("noacd", 0, LRM_FLAG, "Do not dump ACD",
        "-noacd: This option leaves trailing change directory blocks out of the images."),
    ROW("noxmap", 0, LRM_FLAG, "Do not dump extent maps",
        "-noxmap: This option leaves indirect extents out of the dump."),
    ROW("novirtual", 0, LRM_FLAG, "Do not dump virtual metadata",
        "-novirtual: This option dumps physically addressed metadata only."),
    ROW("noheart", 0, LRM_FLAG, "Do not check for heartbeat",
        "-noheart: This option neither waits for nor checks heartbeats."),
    ROW("noscan", 0, LRM_FLAG, "Deep discovery only",
        "-noscan: This option stops after reading the disk headers."),
    ROW("noread", 0, LRM_FLAG, "Shallow discovery only",
        "-noread: This option stops after discovery, reading no disk."),
    ROW("spfile", 0, LRM_FLAG, "Extract usable spfile",
        "-spfile: This option is accepted and changes nothing."),
    ROW("parent", 0, LRM_TEXT, "Parent for dump directory",
        "-parent <dir>: This option names the directory the dump directory is made in."),
    ROW("noimage", 0, LRM_FLAG, "Do not create image files",
        "-noimage: This option writes no image files."),
    ROW("nomap", 0, LRM_FLAG, "Do not create map or image files",
        "-nomap: This option writes no map and no image files."),
    ROW("noextract", 0, LRM_FLAG, "Do not create extracted file",
        "-noextract: This option reads extracted files without writing them."),
    ROW("nodir", 0, LRM_FLAG, "Do not create a dump directory",
        "-nodir: This option makes no dump directory; the report goes to standard output."),
    ROW("noreport", 0, LRM_FLAG, "Do not generate a report",
        "-noreport: This option writes no report."),
    ROW("noprint", 0, LRM_FLAG, "Do no print block contents",
        "-noprint: This option prints the headers of printed blocks only."),
    ROW("hex", 0, LRM_FLAG, "Always print block contents in hex",
        "-hex: This option prints every block in hexadecimal."),
    ROW("filedump", 0, LRM_FLAG, "Dump files rather than extract",
        "-filedump: This option dumps the blocks of every -extract file instead."),
    {nullptr, 0, nullptr, 0, {0, 0, 0, 0}},
};

#undef ROW

// A metadata file name, the number of leading letters that must at least be given (min), and the
// file number it stands for.
struct Keyword {
  const char *word;
  size_t min;
  u32 number;
};
// The minimums keep abbreviations apart, so a new row must not let one word match two rows.
// USEDSPC and USER first differ at their fourth letter, hence 4 for both; DG and DGM give file 2,
// while DGMS can match DGMSPFIL alone and gives 253.
constexpr Keyword kKeywords[] = {
    {"FILE", 1, 1},     {"DGMDISK", 2, 2},   {"CHANGE", 2, 3},     {"CONTOP", 2, 4},
    {"TEMPLATE", 1, 5}, {"ALIAS", 2, 6},     {"VOL", 1, 7},        {"USEDSPC", 4, 8},
    {"ATTRIBUTES", 2, 9}, {"USER", 4, 10},   {"GROUP", 1, 11},     {"STALENESS", 6, 12},
    {"DGMSPFIL", 4, 253}, {"STALEREG", 6, 254}, {"KRG", 1, 255},
};

// Walks the table to its null-name row. A name that is not in the table is a mistake in the
// calling code, not in the user's input, so it is an internal error; the function has no return
// after it and relies on kfmuInternal not coming back.
const lrmopt *kfmuFindParam(kfmuctx *ctx, const char *name) {
  for (const lrmopt *row = kfmuOptions; row->name != nullptr; row++)
    if (strcmp(row->name, name) == 0) return row;
  kfmuInternal(ctx, "kfmuFindParam", name);
}

// Status 0 keeps the value, 101 (not given) is ignored for an optional row, anything else
// is message 102.
bool fetched(kfmuctx *ctx, const char *name, int status) {
  if (status == LRM_OK) return true;
  // The row is looked up for its flags when the option was not given. No row in the present table
  // carries LRM_REQUIRED, so an absent option leads to false here, not to message 102.
  if (status == LRM_NOT_GIVEN && !(kfmuFindParam(ctx, name)->flags & LRM_REQUIRED)) return false;
  kfmuSignal(ctx, 102, {kfmuU(static_cast<u32>(status)), kfmuS(name)});
}

// The result of fetched is dropped because absence is no error; callers tell an absent text by its
// empty first character, as kfmuParseArgs does for baddisks.
void kfmuGetText(kfmuctx *ctx, const char *name, char *buf, size_t cap) {
  fetched(ctx, name, lrmgsv(ctx->params, name, 0, buf, cap));
}

void kfmuGetFlag(kfmuctx *ctx, const char *name, u8 *flag) {
  fetched(ctx, name, lrmgfv(ctx->params, name, flag));
}

void kfmuGetNumber(kfmuctx *ctx, const char *name, u32 *value) {
  fetched(ctx, name, lrmgnv(ctx->params, name, value));
}

// Asks for value 0, 1, 2 and so on until the manager reports none given or no more, and appends a
// copy of each. The list keeps command line order, which is what pairs the nth -output with the
// nth -extract. The list head must be initialised before the call.
void kfmuGetStrList(kfmuctx *ctx, const char *name, kfmulink *list, u32 *count) {
  for (u32 i = 0;; i++) {
    char value[KFMU_VALUE];
    int status = lrmgsv(ctx->params, name, i, value, sizeof value);
    if (status == LRM_NOT_GIVEN || status == LRM_NO_MORE) break;
    // Reached with LRM_OK or a real error, as the two ending statuses have left the loop; an error
    // stops the run with message 102.
    fetched(ctx, name, status);
    auto *p = static_cast<kfmuparam *>(kfmuAlloc(ctx, sizeof(kfmuparam)));
    kfmuListAppend(list, &p->link);
    p->text = static_cast<char *>(kfmuAlloc(ctx, KFMU_VALUE));
    memcpy(p->text, value, sizeof value);
    (*count)++;
  }
}

// Accepts low doubled any number of times up to high, so the value must be a power of two when low
// is one. For ausize, 65536 and 131072 pass and 100000 gives message 104. Zero passes because it
// stands for "not given"; low itself must not be 0, or the loop would not end.
void range_check(kfmuctx *ctx, const char *name, u32 value, u32 low, u32 high, const char *text) {
  if (value == 0) return;
  // 64 bits keep the doubling from wrapping when high is near the top of 32 bits.
  for (u64 v = low; v <= high; v <<= 1)
    if (v == value) return;
  kfmuSignal(ctx, 104, {kfmuS(name), kfmuS(text)});
}

void upper(char *s) {
  // The cast matters: toupper is undefined for a negative char other than EOF, which a byte above
  // 127 can be.
  for (; *s != '\0'; s++) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

// Lower case is not accepted, so a spec must go through upper first. The dot is not in the set and
// therefore ends the group name.
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Length of the group name at the start of a spec (stops at the first other character).
size_t group_length(const char *s) {
  size_t n = 0;
  while (name_char(s[n])) n++;
  return n;
}

// A whole decimal number of 32 bits; false when it is not one.
bool number32(const char *s, size_t len, u32 *out) {
  if (len == 0) return false;
  u64 v = 0;
  for (size_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + u32(s[i] - '0');
    // Tested after each digit, so v is below 2^32 before the next multiplication and cannot wrap
    // 64 bits however long the text is. 4294967295 is accepted, 4294967296 is not, and out is left
    // untouched on failure.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<u32>(v);
  return true;
}

// Matches an abbreviation of at least min letters, or the full word: F gives 1, K gives 255, and
// US gives 0 because both words starting so need four letters. 0 can mean "no keyword" since no
// row has that number.
u32 file_of_word(const char *word) {
  size_t len = strlen(word);
  for (const Keyword &k : kKeywords)
    if (len >= k.min && len <= strlen(k.word) && strncmp(k.word, word, len) == 0) return k.number;
  return 0;
}

void kfmuParseDump(kfmuctx *ctx) {
  kfmuGetStrList(ctx, "dump", &ctx->dumps, &ctx->n_dumps);
  for (kfmuparam *p : kfmuEach<kfmuparam>(ctx->dumps)) {
    upper(p->text);
    // ALL makes no group record here; kfmuReadHeader creates the groups as it meets their disks.
    if (strcmp(p->text, "ALL") == 0) {
      ctx->dumpall = 1;
      continue;
    }
    // The group name field holds 30 characters; a longer value names no group.
    size_t len = strlen(p->text);
    if (len < 1 || len > KFMU_GROUP_MAX) kfmuSignal(ctx, 104, {kfmuS("dump"), kfmuS("1-30 characters")});
    // Asking twice for one group is harmless, as the second request finds the first one's record.
    kfmuGetGroup(ctx, p->text)->dump = 1;
  }
}

// Files each -extract under its group, one kfmufile per file number, and gives it the -output at
// the same position. Needs filedump and nodir fetched beforehand.
void kfmuParseExtract(kfmuctx *ctx) {
  kfmuGetStrList(ctx, "extract", &ctx->extracts, &ctx->n_extracts);
  kfmuGetStrList(ctx, "output", &ctx->outputs, &ctx->n_outputs);
  // Either no -output is given or as many as there are -extract values; otherwise the pairing by
  // position would have gaps.
  if (ctx->n_outputs != 0) {
    if (ctx->n_outputs != ctx->n_extracts) kfmuSignal(ctx, 105, {kfmuS("output"), kfmuS("extract")});
    if (ctx->filedump) kfmuSignal(ctx, 105, {kfmuS("output"), kfmuS("filedump")});
  }
  // A cursor that moves through the outputs in step with the loop below. The list is circular, so
  // it equals the list head when there are no outputs or they are used up.
  kfmulink *out = ctx->outputs.next;
  for (kfmuparam *p : kfmuEach<kfmuparam>(ctx->extracts)) {
    upper(p->text);
    // "<group>.<word>": the word is held in 56 bytes, a longer one is refused.
    size_t glen = group_length(p->text);
    if (glen < 1 || glen > KFMU_GROUP_MAX || p->text[glen] != '.')
      kfmuSignal(ctx, 108, {kfmuS(p->text)});
    const char *word = p->text + glen + 1;
    size_t wlen = strlen(word);
    if (wlen == 0 || wlen >= KFMU_WORD) kfmuSignal(ctx, 108, {kfmuS(p->text)});
    // Keywords are tried before numbers. For DATA.255 no keyword matches and number32 gives 255,
    // the same file as DATA.KRG.
    u32 number = file_of_word(word);
    if (number == 0 && !number32(word, wlen, &number)) {
      // Not a number at all reads as 0; digits too many for 32 bits are refused.
      bool digits = strspn(word, "0123456789") == wlen;
      if (digits) kfmuSignal(ctx, 108, {kfmuS(p->text)});
      number = 0;
    }
    char gname[KFMU_GROUP] = {0};
    memcpy(gname, p->text, glen);
    kfmugrp *grp = kfmuGetGroup(ctx, gname);
    kfmufile *file = nullptr;
    for (kfmufile *f : kfmuEach<kfmufile>(grp->files))
      if (f->number == number) file = f;
    // DATA.KRG after DATA.255 finds the record of the first, so the file is listed and counted
    // once and keeps the first spelling's name and output.
    bool created = file == nullptr;
    if (created) {
      file = static_cast<kfmufile *>(kfmuAlloc(ctx, sizeof(kfmufile)));
      file->grp = grp;
      file->number = number;
      snprintf(file->name, sizeof file->name, "%s.%s", gname, word);
      kfmuListAppend(&grp->files, &file->link);
      grp->extract = 1;
      ctx->nfiles++;
    }
    // With -filedump the file's blocks go into the dump, so the group is marked for dumping and
    // the extract mark set above is taken back.
    if (ctx->filedump) {
      grp->dump = 1;
      grp->extract = 0;
    }
    if (out != &ctx->outputs) {
      if (created) file->output = reinterpret_cast<kfmuparam *>(out)->text;
      // Moves on even for a repeated file whose output is not used; otherwise the following files
      // would get the wrong outputs.
      out = out->next;
    } else if (ctx->nodir) {
      // Without an -output the extracted file has no given place to go, and -nodir rules out the
      // dump directory.
      kfmuSignal(ctx, 105, {kfmuS("extract"), kfmuS("nodir")});
    }
  }
}

// Parses each value into a local block first, so a record is allocated and filed only for a spec
// that is valid.
void kfmuParsePrint(kfmuctx *ctx) {
  kfmuGetStrList(ctx, "print", &ctx->prints, &ctx->n_prints);
  for (kfmuparam *p : kfmuEach<kfmuparam>(ctx->prints)) {
    upper(p->text);
    kfmublk b{};
    char gname[KFMU_GROUP];
    if (!kfmuParsePrintSpec(p->text, &b, gname)) kfmuSignal(ctx, 109, {kfmuS(p->text)});
    kfmugrp *grp = kfmuGetGroup(ctx, gname);
    grp->print = 1;
    auto *rec = static_cast<kfmublk *>(kfmuAlloc(ctx, sizeof(kfmublk)));
    *rec = b;
    // Must follow the structure copy, which would overwrite the list head; a circular list also
    // has to be initialised at its final address.
    kfmuListInit(&rec->found);
    kfmuListAppend(&grp->prints, &rec->link);
  }
}

void conflict(kfmuctx *ctx, const char *a, const char *b) {
  kfmuSignal(ctx, 105, {kfmuS(a), kfmuS(b)});
}

// Checks combinations and sets the flags that other flags imply. Tests come before the implied
// settings they could be confused with, so a message names the option the user gave. The first
// conflict found ends the run.
void kfmuCheckRules(kfmuctx *ctx) {
  // An earlier dump fixes what was discovered and read, so the options that steer this are
  // refused. Left out of the list, and so allowed with -directory, are print, noprint, hex and
  // spfile.
  if (ctx->directory[0] != '\0') {
    const struct {
      const char *name;
      bool given;
    } others[] = {
        {"dump", ctx->n_dumps != 0},     {"extract", ctx->n_extracts != 0},
        {"output", ctx->n_outputs != 0}, {"diskstring", ctx->n_diskstrings != 0},
        {"exclude", ctx->n_excludes != 0}, {"former", ctx->former != 0},
        {"baddisks", ctx->baddisks_given != 0}, {"fullscan", ctx->fullscan != 0},
        {"external", ctx->external != 0}, {"ausize", ctx->ausize != 0},
        {"blksize", ctx->blksize != 0},  {"compare", ctx->compare != 0},
        {"registry", ctx->registry != 0}, {"noacd", ctx->noacd != 0},
        {"noxmap", ctx->noxmap != 0},    {"novirtual", ctx->novirtual != 0},
        {"noheart", ctx->noheart != 0},  {"noscan", ctx->noscan != 0},
        {"noread", ctx->noread != 0},    {"parent", ctx->parent[0] != '\0'},
        {"noimage", ctx->noimage != 0},  {"nomap", ctx->nomap != 0},
        {"noextract", ctx->noextract != 0}, {"nodir", ctx->nodir != 0},
        {"noreport", ctx->noreport != 0}, {"filedump", ctx->filedump != 0},
    };
    for (const auto &o : others)
      if (o.given) conflict(ctx, "directory", o.name);
  }
  // kfmuFakeHeader builds its headers from these two sizes and divides by the AU size, so neither
  // may be missing. In the other direction the sizes have no use without -baddisks.
  if (ctx->baddisks_given) {
    if (ctx->ausize == 0) kfmuSignal(ctx, 106, {kfmuS("ausize"), kfmuS("baddisks")});
    if (ctx->blksize == 0) kfmuSignal(ctx, 106, {kfmuS("blksize"), kfmuS("baddisks")});
    kfmuGetGroup(ctx, ctx->baddisks)->dump = 1;
  } else {
    if (ctx->ausize != 0) kfmuSignal(ctx, 106, {kfmuS("baddisks"), kfmuS("ausize")});
    if (ctx->blksize != 0) kfmuSignal(ctx, 106, {kfmuS("baddisks"), kfmuS("blksize")});
  }
  // The message is the conflict one, although the rule is that -compare needs at least one
  // -extract.
  if (ctx->compare && ctx->n_extracts == 0) conflict(ctx, "compare", "extract");
  if (ctx->novirtual) {
    ctx->noacd = ctx->noxmap = 1;
    if (ctx->registry) conflict(ctx, "novirtual", "registry");
  }
  // The options that need disk contents beyond the headers; both discovery-only options below
  // refuse them.
  const struct {
    const char *name;
    bool given;
  } scans[] = {{"dump", ctx->n_dumps != 0},
               {"extract", ctx->n_extracts != 0},
               {"print", ctx->n_prints != 0},
               {"fullscan", ctx->fullscan != 0}};
  if (ctx->noscan) {
    for (const auto &s : scans)
      if (s.given) conflict(ctx, "noscan", s.name);
    // Makes kfmuReadHeader skip the heartbeat block, so a disk is not dropped because that block
    // cannot be read.
    ctx->noheart = 1;
  }
  if (ctx->noread) {
    for (const auto &s : scans)
      if (s.given) conflict(ctx, "noread", s.name);
    // Set after the noscan test above, so that a conflict is reported under noread when that was
    // the option given.
    ctx->noscan = 1;
  }
  if (ctx->noimage && ctx->filedump) conflict(ctx, "noimage", "filedump");
  if (ctx->nomap) {
    ctx->noimage = 1;
    if (ctx->filedump) conflict(ctx, "nomap", "filedump");
  }
  if (ctx->noextract && ctx->filedump) conflict(ctx, "noextract", "filedump");
  // With no dump directory there is no place for map or image files, so both are switched off.
  if (ctx->nodir) {
    if (ctx->filedump) conflict(ctx, "nodir", "filedump");
    ctx->nomap = ctx->noimage = 1;
  }
}

// Callback for lrmhorv, which hands back the context given to it as an untyped pointer.
void print_help(void *arg, const char *text) {
  auto *ctx = static_cast<kfmuctx *>(arg);
  kfmuWrite(ctx, nullptr, ctx->out, text, strlen(text));
}

}  // namespace

// One -print value: "<group>" then elements ".<letter><number>" that drive the block form.
bool kfmuParsePrintSpec(const char *v, kfmublk *b, char *gname) {
  // gname is filled as soon as the group part is valid, even if a later element fails, whereas b
  // is written only on success.
  size_t glen = group_length(v);
  if (glen < 1 || glen > KFMU_GROUP_MAX || v[glen] != '.') return false;
  memcpy(gname, v, glen);
  gname[glen] = '\0';
  // state is the position in the form, f collects its numbers, and a missing count element means 1
  // block.
  u32 state = 0, f[3] = {0, 0, 0}, count = 1;
  bool complete = false, counted = false;
  const char *p = v + glen;
  while (*p != '\0') {
    // The count element closes the spec: once it is read, further text is an error.
    if (*p != '.' || counted) return false;
    char letter = p[1];
    if (letter == '\0') return false;
    const char *digits = p + 2;
    size_t n = strspn(digits, "0123456789");
    u32 num;
    // Fails on a letter without digits as well as on a number too big for 32 bits.
    if (!number32(digits, n, &num)) return false;
    p = digits + n;
    struct Step {
      u32 from;
      char letter;
      u32 to;
      int field;  // index into f; 2 with `zero` also clears field 2
    };
    // Transitions of the parser. DATA.D0.A0.B0 goes 0 to 4 to 5 to 6 and fills f[0], f[1] and
    // f[2]. The states 3, 6, 9, 10 and 11 are complete forms; a letter without a row for the
    // current state is refused, which also fixes the order of the elements.
    static const Step steps[] = {{0, 'N', 1, 0}, {0, 'D', 4, 0}, {0, 'F', 7, 0}, {1, 'A', 2, 1},
                                 {4, 'A', 5, 1}, {2, 'B', 3, 2}, {5, 'B', 6, 2}, {7, 'X', 8, 1},
                                 {8, 'B', 9, 2}, {7, 'M', 10, 2}, {7, 'V', 11, 2}};
    // The count is accepted in any state, but since nothing may follow it, DATA.D0.C5 still fails
    // the completeness test at the end.
    if (letter == 'C') {
      if (num == 0) return false;
      count = num;
      counted = true;
      continue;
    }
    const Step *s = nullptr;
    for (const Step &st : steps)
      if (st.from == state && st.letter == letter) s = &st;
    // File number 0 is refused, while 0 is valid after N and D.
    if (s == nullptr || (letter == 'F' && num == 0)) return false;
    f[s->field] = num;
    if (s->to == 10 || s->to == 11) f[1] = 0;
    state = s->to;
    complete = state == 3 || state == 6 || state == 9 || state == 10 || state == 11;
  }
  if (!complete) return false;
  // The final state doubles as the kind, so the numbers in the step table are seen by users of
  // kfmublk and cannot be changed here alone.
  b->kind = state;
  b->f1 = f[0];
  b->f2 = f[1];
  b->f3 = f[2];
  b->count = count;
  static const char *const forms[] = {"%s.N%u.A%u.B%u.C%u", "%s.D%u.A%u.B%u.C%u",
                                      "%s.F%u.X%u.B%u.C%u"};
  // The normalised text spells out the count: DATA.D0.A0.B0 becomes DATA.D0.A0.B0.C1. States 10
  // and 11 have no middle number; for 3, 6 and 9, state / 3 - 1 gives form 0, 1 and 2.
  if (state == 10 || state == 11)
    snprintf(b->text, sizeof b->text, state == 10 ? "%s.F%u.M%u.C%u" : "%s.F%u.V%u.C%u", gname,
             b->f1, b->f3, b->count);
  else
    snprintf(b->text, sizeof b->text, forms[state / 3 - 1], gname, b->f1, b->f2, b->f3, b->count);
  return true;
}

// Compares exactly, case included, which is why option values are put in upper case first. Null
// means the group was not asked for, and kfmuReadHeader leaves such a group's disks out.
kfmugrp *kfmuFindGroup(kfmuctx *ctx, const char *name) {
  for (kfmugrp *g : kfmuEach<kfmugrp>(ctx->groups))
    if (strcmp(g->name, name) == 0) return g;
  return nullptr;
}

// Returns the group's single record, creating it on first use. Marks and counters are not set here
// though kfmuAddDisk reads ndisks and faked, so the code relies on kfmuAlloc giving zeroed memory.
kfmugrp *kfmuGetGroup(kfmuctx *ctx, const char *name) {
  if (kfmugrp *g = kfmuFindGroup(ctx, name)) return g;
  auto *g = static_cast<kfmugrp *>(kfmuAlloc(ctx, sizeof(kfmugrp)));
  snprintf(g->name, sizeof g->name, "%s", name);
  kfmuListInit(&g->files);
  kfmuListInit(&g->prints);
  kfmuListInit(&g->disks);
  kfmuListAppend(&ctx->groups, &g->link);
  return g;
}

// Returns 1 when the settings are complete and 0 when lrmhorv reports that help was dealt with; in
// that case no option value has been fetched.
int kfmuParseArgs(kfmuctx *ctx, int argc, char **argv) {
  // In-process, argv[1] is the caller's context (set by the entry), not an argument.
  const int skip = ctx->inproc ? 2 : 1;
  // The comparison keeps the count from going negative when there are no arguments after the
  // skipped ones.
  int status = lrmpaa(ctx->params, kfmuOptions, argc > skip ? argc - skip : 0, argv + skip);
  if (status != LRM_OK) kfmuSignal(ctx, 101, {kfmuU(static_cast<u32>(status))});
  if (lrmhorv(ctx->params, print_help, ctx) != 0) return 0;

  kfmuGetStrList(ctx, "diskstring", &ctx->diskstrings, &ctx->n_diskstrings);
  kfmuGetStrList(ctx, "exclude", &ctx->excludes, &ctx->n_excludes);
  kfmuGetFlag(ctx, "former", &ctx->former);
  kfmuGetText(ctx, "baddisks", ctx->baddisks, sizeof ctx->baddisks);
  ctx->baddisks_given = ctx->baddisks[0] != '\0';
  // Group names are compared exactly, so this one is raised like those of the other options.
  upper(ctx->baddisks);
  kfmuGetText(ctx, "directory", ctx->directory, sizeof ctx->directory);
  kfmuGetFlag(ctx, "fullscan", &ctx->fullscan);
  kfmuGetFlag(ctx, "external", &ctx->external);
  kfmuGetNumber(ctx, "ausize", &ctx->ausize);
  range_check(ctx, "ausize", ctx->ausize, 65536, 67108864, "64K - 64M");
  kfmuGetNumber(ctx, "blksize", &ctx->blksize);
  range_check(ctx, "blksize", ctx->blksize, 4096, 32768, "4K - 32K");
  const struct {
    const char *name;
    u8 *flag;
  } flags[] = {{"compare", &ctx->compare},     {"registry", &ctx->registry},
               {"noxmap", &ctx->noxmap},       {"novirtual", &ctx->novirtual},
               {"noheart", &ctx->noheart},     {"noscan", &ctx->noscan},
               {"noread", &ctx->noread}};
  for (const auto &f : flags) kfmuGetFlag(ctx, f.name, f.flag);
  kfmuGetText(ctx, "parent", ctx->parent, sizeof ctx->parent);
  const struct {
    const char *name;
    u8 *flag;
  } more[] = {{"noimage", &ctx->noimage}, {"noacd", &ctx->noacd},         {"nomap", &ctx->nomap},
              {"filedump", &ctx->filedump}, {"noextract", &ctx->noextract}, {"nodir", &ctx->nodir},
              {"noreport", &ctx->noreport}, {"noprint", &ctx->noprint},     {"hex", &ctx->hex},
              {"spfile", &ctx->spfile}};
  // Has to come before the spec parsers, since kfmuParseExtract looks at filedump and nodir.
  for (const auto &f : more) kfmuGetFlag(ctx, f.name, f.flag);

  kfmuParseDump(ctx);
  kfmuParseExtract(ctx);
  kfmuParsePrint(ctx);
  // The values have been copied into the context by now, so the manager can go. A fetch added
  // below this line would have no parameters to read from.
  lrmtrm(ctx->params);
  ctx->params = nullptr;
  kfmuCheckRules(ctx);
  return 1;
}
