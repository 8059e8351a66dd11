// The generic library's global context: a bounded stack of numbered errors, a print routine,
// error frames that raised errors leave through, and the context's heap, level and facilities.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "kge.h"
#include "kgh.h"

namespace {
// Records numbered errors newest first and turns a raise into a C++ exception that kge_frame
// catches. The raising calls push their error and end in kgerse, which throws while a frame is
// counted as open and aborts otherwise. Catching leaves the stack as it was, so the code after the
// frame can read it through kgegec, kgetext or kgebem and then clear it. The same context also
// carries a heap, a trace level, a diagnostic pointer and facilities, which the stack's mutex does
// not cover.
constexpr size_t kDepth = 64;
struct Entry {
  u32 number;
  std::string text;
};
struct Facility {
  std::string product, name, lang, territory;
};
}  // namespace

struct kgectx {
  kgeprintfn print;
  void *arg;
  std::deque<Entry> stack;  // front = top
  mutable std::mutex mu;    // the stack, for a context seen by more than one thread
  // Number of kge_frame calls now open on this context; kgerse throws only when it is above zero.
  std::atomic<int> frames{0};
  kghds *heap = nullptr;
  u32 level = 0;
  // Borrowed: kgetrm releases the heap and libfac but leaves this pointer to whoever set it.
  void *diag = nullptr;
  Facility deffac{"RORUZ", "VEX", "", ""};
  Facility *libfac = nullptr;
};

extern "C" {

kgectx *kgeini(kgeprintfn print, void *arg) {
  kgectx *ctx = new kgectx;
  ctx->print = print;
  ctx->arg = arg;
  ctx->heap = kghnew("kgectx");
  return ctx;
}

void kgetrm(kgectx *ctx) {
  if (ctx == nullptr) return;
  kghdestroy(ctx->heap);
  delete ctx->libfac;
  delete ctx;
}

void kgeprintf(kgectx *ctx, const char *fmt, ...) {
  if (ctx == nullptr) return;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (ctx->print != nullptr)
    ctx->print(ctx->arg, buf);
  else
    fputs(buf, stderr);
}

void kgepush(kgectx *ctx, u32 number, const char *text) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->stack.push_front({number, text != nullptr ? text : ""});
  // The 65th push drops the entry at the back, so kgegbc then reports the oldest survivor, not the
  // first error pushed.
  if (ctx->stack.size() > kDepth) ctx->stack.pop_back();
}

u32 kgedepth(const kgectx *ctx) {
  if (ctx == nullptr) return 0;
  std::lock_guard<std::mutex> lock(ctx->mu);
  return static_cast<u32>(ctx->stack.size());
}

u32 kgenumber(const kgectx *ctx, u32 i) {
  if (ctx == nullptr) return 0;
  std::lock_guard<std::mutex> lock(ctx->mu);
  return i < ctx->stack.size() ? ctx->stack[i].number : 0;
}

const char *kgetext(const kgectx *ctx, u32 i) {
  // A copy: another thread may clear the stack meanwhile.
  thread_local std::string copy;
  // Clearing first makes a null context or an index past the end give "" instead of the text of
  // the previous call.
  copy.clear();
  if (ctx == nullptr) return copy.c_str();
  std::lock_guard<std::mutex> lock(ctx->mu);
  if (i < ctx->stack.size()) copy = ctx->stack[i].text;
  return copy.c_str();
}

void kgeclear(kgectx *ctx) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->stack.clear();
}

void kgerse(kgectx *ctx) {
  // Throwing with no frame open would leave the exception without its catcher, so the process
  // stops here with the top text printed.
  if (ctx == nullptr || ctx->frames <= 0) {
    fprintf(stderr, "kge: error raised outside any frame: %s\n", kgetext(ctx, 0));
    abort();
  }
  // The exception carries only the top number; the texts stay on the stack for the code that
  // follows the frame.
  throw kgeraise{kgegec(ctx)};
}

void kgeasnmierr(kgectx *ctx, void *, const char *tag, u32 nargs, ...) {
  std::string text = "VEX-00600: internal error code, arguments: [";
  text += tag != nullptr ? tag : "";
  text += "]";
  va_list ap;
  va_start(ap, nargs);
  // Each argument takes two variadic slots, a type and then a value, and the value must be passed
  // with the exact type read here, such as u64 for KGE_ARG_NUM. Tag "x" with one number 7 ends the
  // text in "arguments: [x], [7]".
  for (u32 i = 0; i < nargs; i++) {
    char buf[64];
    switch (va_arg(ap, int)) {
      case KGE_ARG_NUM:
        snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(va_arg(ap, u64)));
        text += std::string(", [") + buf + "]";
        break;
      case KGE_ARG_PTR:
        snprintf(buf, sizeof buf, "%p", va_arg(ap, void *));
        text += std::string(", [") + buf + "]";
        break;
      // Any type other than number or pointer is read as a text, with null shown as empty
      // brackets.
      default: {
        const char *t = va_arg(ap, const char *);
        text += std::string(", [") + (t != nullptr ? t : "") + "]";
      }
    }
  }
  va_end(ap);
  // Without a context kgepush records nothing, so the text is printed here before kgerse aborts.
  if (ctx == nullptr) fprintf(stderr, "kge: %s\n", text.c_str());
  kgepush(ctx, KGE_INTERNAL, text.c_str());
  kgerse(ctx);
}

void kgesec(kgectx *ctx, void *facility, u32 number, const char *text) {
  kgerem(ctx, facility, number, text);
  kgerse(ctx);
}

void kgerem(kgectx *ctx, void *, u32 number, const char *text) { kgepush(ctx, number, text); }

void kgerecoserr(kgectx *ctx, void *facility, u32 number, const char *text) {
  kgerem(ctx, facility, number, text);
}

int kgeges(const kgectx *ctx) { return kgedepth(ctx) != 0; }

u32 kgegec(const kgectx *ctx) { return kgenumber(ctx, 0); }

u32 kgegbc(const kgectx *ctx) {
  if (ctx == nullptr) return 0;
  std::lock_guard<std::mutex> lock(ctx->mu);
  return !ctx->stack.empty() ? ctx->stack.back().number : 0;
}

int kgeisermsg(u32 number) { return number == KGE_INTERNAL; }

size_t kgebem(const kgectx *ctx, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return 0;
  std::string all;
  // Each text is appended at once because the next kgetext call overwrites the thread's copy.
  for (u32 i = 0; i < kgedepth(ctx); i++) all += std::string(kgetext(ctx, i)) + "\n";
  // Keeps one byte for the NUL: with cap 10, a message of 10 bytes or more is cut to 9.
  size_t n = all.size() < cap ? all.size() : cap - 1;
  all.copy(buf, n);
  buf[n] = '\0';
  return n;
}

void kgeres_where(kgectx *ctx, const char *where) {
  if (ctx == nullptr) return;
  // The report has to precede kgeclear, which would bring the printed depth to zero.
  if (ctx->level >= 3 && kgeges(ctx))
    kgeprintf(ctx, "kgeres_where %s: %u errors cleared\n", where != nullptr ? where : "",
              kgedepth(ctx));
  kgeclear(ctx);
}

// kge_frame pairs this with kge_pop_guard_fr in a guard's destructor, so the count falls again on
// a normal finish and on a raise alike.
void kge_push_guard_fr(kgectx *ctx) { ctx->frames++; }
void kge_pop_guard_fr(kgectx *ctx) { ctx->frames--; }

kghds *kgedefheap(kgectx *ctx) { return ctx != nullptr ? ctx->heap : nullptr; }
u32 kgetrclvl(const kgectx *ctx) { return ctx != nullptr ? ctx->level : 0; }
void kgesettrclvl(kgectx *ctx, u32 level) {
  if (ctx != nullptr) ctx->level = level;
}
void *kgediag(const kgectx *ctx) { return ctx != nullptr ? ctx->diag : nullptr; }
void kgesetdiag(kgectx *ctx, void *diag) {
  if (ctx != nullptr) ctx->diag = diag;
}
void *kgedeffac(kgectx *ctx) { return ctx != nullptr ? &ctx->deffac : nullptr; }
void *kgelibfac(const kgectx *ctx) { return ctx != nullptr ? ctx->libfac : nullptr; }

void *kgefaa2(kgectx *ctx, const char *product, const char *facility, const char *lang,
              const char *territory, u32, u32, u32, u32) {
  if (ctx == nullptr || product == nullptr || facility == nullptr) return nullptr;
  // The slot is filled once: later calls return the first facility, whatever names they pass. The
  // context owns it until kgetrm.
  if (ctx->libfac == nullptr)
    ctx->libfac = new Facility{product, facility, lang != nullptr ? lang : "",
                               territory != nullptr ? territory : ""};
  return ctx->libfac;
}

}  // extern "C"
