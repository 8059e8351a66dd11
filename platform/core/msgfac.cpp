// Message facility: numbered messages formatted from a catalogue with typed arguments, kept on
// a stack until cleared; a signalled message unwinds to the caller's frame.
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "tool.h"
#include "../faults/fault_point.h"

namespace {

// Turns a message number and its arguments into a line such as "VDMP-00210: diskgroup X has no
// disks" and appends it to the context's stack. lemini ties a context to one catalogue, lemrec
// looks up and formats, and lemcount, lemnum and lemtext read the stack back by index until lemclr
// empties it. lemsig records in the same way and then throws, so the message is already on the
// stack when the caller's frame catches the signal. No lock guards a context.
struct Text {
  u32 number;
  const char *text;
};

// The catalogue of the dump tool (product "RORUZ", facility "VDMP").
constexpr Text kVdmp[] = {
    {101, "the command line was refused (status %u)"},
    {102, "error %u fetching the value of option -%s"},
    {104, "value of option -%s is out of range (%s)"},
    {105, "option -%s conflicts with option -%s"},
    {106, "option -%s is required by option -%s"},
    {108, "bad -extract value \"%s\""},
    {109, "bad -print value \"%s\""},
    {200, "read of %u bytes failed on disk N%04u at byte offset %u"},
    {201, "disk N%04u is '%s'"},
    {202, "disk N%04u cannot be opened for reading"},
    {203, "file %s is deleted"},
    {204, "heartbeat detected on disk N%04u of diskgroup %s"},
    {205, "disk N%04u cannot be opened"},
    {206, "discovery string '%s' refused by library %s"},
    {207, "discovery string '%s' refused by the default library"},
    {208, "file directory block of file %s not found"},
    {209, "bad metadata block on disk N%04u: AU %u block %u, expected type %u"},
    {210, "diskgroup %s has no disks"},
    {211, "disks of diskgroup %s disagree on its geometry"},
    {212, "diskgroup %s has no AU size"},
    {213, "disk N%04u named in map file %s is unknown"},
    {214, "a map line of diskgroup %s has no image"},
    {215, "%u blocks differ between the mirror copies of file %s"},
    {216, "%u blocks of file %s were not found"},
    {217, "%u extent copies of file %s do not cover their extents"},
    {218, "file %s claims %u bytes, more than its extents and disks hold (%u bytes)"},
    {300, "cannot name or create file %s"},
    {301, "cannot open file %s"},
    {302, "directory %s does not exist"},
    {303, "short write to %s: %u of %u bytes"},
    {304, "cannot create the dump directory in '%s'"},
    {305, "report line %u is not in the expected form"},
    {306, "line %u: %s"},
    {307, "report ends too early at line %u"},
    {308, "map file %s line %u is not in the expected form"},
    {309, "short read of image file %s: %u of %u bytes"},
    {310, "read of text file %s failed (%d)"},
    {400, "disk library %s refused discovery string '%s'"},
    {401, "disk library: disk %s has I/O unit %u"},
    {402, "disk library: %s"},
    {403, "disk library: read of disk %s failed: %s"},
    {404, "disk library: %s of disk %s at byte %s"},
    {405, "disk library: transfer on disk %s at byte %u is not in whole I/O units"},
    {406, "disk library: error %u looking at %s"},
    {407, "disk library: cannot open disk %s: error %u (%s)"},
    {600, "internal error [%s] [%s]"},
    {601, "internal error [%s]"},
};

struct Catalogue {
  const char *product;
  const char *facility;
  const Text *texts;
  size_t count;
};

// A further facility needs its own Text array and a row here; lemini searches these rows.
constexpr Catalogue kCatalogues[] = {
    {"RORUZ", "VDMP", kVdmp, sizeof kVdmp / sizeof kVdmp[0]},
};

struct Message {
  u32 number;
  u32 severity;
  std::string text;
};

}  // namespace

struct lemctx {
  // Points into the static table above, so it needs no release and outlives the context.
  const Catalogue *catalogue;
  // In the order recorded: index 0 is the oldest message.
  std::vector<Message> stack;
};

extern "C" {

// Both names must match exactly, case included; otherwise the result is null. The caller ends the
// context with lemtrm.
lemctx *lemini(const char *product, const char *facility, u32 internal1, u32 internal2) {
  if (product == nullptr || facility == nullptr ||
      krg_fault_hit("lemini", facility, nullptr) != KRG_FAULT_NONE)
    return nullptr;
  for (const Catalogue &c : kCatalogues)
    if (strcmp(c.product, product) == 0 && strcmp(c.facility, facility) == 0)
      return new lemctx{&c, {}};
  return nullptr;
}

void lemtrm(lemctx *ctx) { delete ctx; }

void lemrec(lemctx *ctx, u32 number, u32 severity, const lsfarg *args, size_t nargs) {
  if (ctx == nullptr) return;
  // A number the catalogue lacks still reaches the reader, with its arguments unformatted.
  const char *fmt = "message without text";
  // The loop runs through the whole catalogue without stopping, so a number entered twice would
  // take its later text.
  for (size_t i = 0; i < ctx->catalogue->count; i++)
    if (ctx->catalogue->texts[i].number == number) fmt = ctx->catalogue->texts[i].text;
  char body[4096];
  lsfpv(nullptr, body, sizeof body, fmt, args, nargs);
  // Large enough for this facility: "VDMP-", ten digits at most, ": " and the terminator come to
  // 18 bytes.
  char head[32];
  lstprintf(head, sizeof head, "%s-%05u: ", ctx->catalogue->facility, number);
  ctx->stack.push_back({number, severity, std::string(head) + body});
}

u32 lemcount(const lemctx *ctx) { return ctx != nullptr ? static_cast<u32>(ctx->stack.size()) : 0; }

// An index past the end gives 0, a number the catalogue does not use.
u32 lemnum(const lemctx *ctx, u32 i) {
  return ctx != nullptr && i < ctx->stack.size() ? ctx->stack[i].number : 0;
}

// The pointer is good only until the stack next changes, since another lemrec may move the strings
// and lemclr or lemtrm destroys them.
const char *lemtext(const lemctx *ctx, u32 i) {
  return ctx != nullptr && i < ctx->stack.size() ? ctx->stack[i].text.c_str() : "";
}

void lemclr(lemctx *ctx) {
  if (ctx != nullptr) ctx->stack.clear();
}

}  // extern "C"

// With a null context nothing is recorded, but the throw still happens, so control does not return
// to the line after the call.
void lemsig(lemctx *ctx, u32 number, const lsfarg *args, size_t nargs) {
  lemrec(ctx, number, LEM_SEV_SIGNAL, args, nargs);
  throw lemsignal{number};
}
