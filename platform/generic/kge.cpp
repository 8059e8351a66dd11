// The generic library's global context: a bounded stack of numbered errors and a print routine.
#include <stdarg.h>
#include <stdio.h>

#include <deque>
#include <string>

#include "kge.h"

namespace {
constexpr size_t kDepth = 64;
struct Entry {
  u32 number;
  std::string text;
};
}  // namespace

struct kgectx {
  kgeprintfn print;
  void *arg;
  std::deque<Entry> stack;  // front = top
};

extern "C" {

kgectx *kgeini(kgeprintfn print, void *arg) { return new kgectx{print, arg, {}}; }

void kgetrm(kgectx *ctx) { delete ctx; }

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
  ctx->stack.push_front({number, text != nullptr ? text : ""});
  if (ctx->stack.size() > kDepth) ctx->stack.pop_back();
}

u32 kgedepth(const kgectx *ctx) { return ctx != nullptr ? static_cast<u32>(ctx->stack.size()) : 0; }

u32 kgenumber(const kgectx *ctx, u32 i) {
  return ctx != nullptr && i < ctx->stack.size() ? ctx->stack[i].number : 0;
}

const char *kgetext(const kgectx *ctx, u32 i) {
  return ctx != nullptr && i < ctx->stack.size() ? ctx->stack[i].text.c_str() : "";
}

void kgeclear(kgectx *ctx) {
  if (ctx != nullptr) ctx->stack.clear();
}

}  // extern "C"
