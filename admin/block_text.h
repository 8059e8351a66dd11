/* The text of a block rendering: pieces formatted by the typed formatter
 * and appended while they fit. */
#ifndef KRG_ADMIN_BLOCK_TEXT_H
#define KRG_ADMIN_BLOCK_TEXT_H

#include "admin/admin.h"

#ifdef __cplusplus
#include <cstring>

/* Bytes of a rendering's buffer. */
#define PROPR_RENDER_SIZE (2u * PROPR_PAGE_SIZE)

/* One typed value of a piece. */
struct propr_text_value {
  u32 type;
  const void *value;
};

/* Pieces appended at the end of the text with the room left as their
 * capacity.  A piece the formatter refuses, or one longer than the room
 * left, stops the text with PROPR_ERR_BUFFER_TOO_SMALL and leaves no byte of
 * it behind; one that fills the room exactly is kept.  A marker makes the
 * result PROPR_ERR_BAD_ARG and the text goes on. */
class propr_text {
 public:
  using V = propr_text_value;
  propr_text(void *print, char *out, i64 capacity = PROPR_RENDER_SIZE)
      : print_(print), out_(out), remaining_(capacity) {}
  bool add(const char *fmt) {
    return !stopped_ && put(lsfp(print_, at(), remaining_, fmt, LSFP_END));
  }
  bool add(const char *fmt, V a) {
    return !stopped_ && put(lsfp(print_, at(), remaining_, fmt, a.type, a.value, LSFP_END));
  }
  bool add(const char *fmt, V a, V b) {
    return !stopped_ &&
           put(lsfp(print_, at(), remaining_, fmt, a.type, a.value, b.type, b.value, LSFP_END));
  }
  bool mark(const char *text) {
    if (result_ == PROPR_SUCCESS) result_ = PROPR_ERR_BAD_ARG;
    return add(text);
  }
  bool stop(u32 code) {
    result_ = code;
    stopped_ = true;
    return false;
  }
  bool stopped() const { return stopped_; }
  u32 result() const { return result_; }
  size_t length() const { return length_; }

 private:
  char *at() { return out_ + length_; }
  bool put(i64 n) {
    if (n < 0 || n > remaining_) {
      std::memset(at(), 0, size_t(remaining_));
      return stop(PROPR_ERR_BUFFER_TOO_SMALL);
    }
    remaining_ -= n;
    length_ += size_t(n);
    return true;
  }
  void *print_;
  char *out_;
  i64 remaining_;
  size_t length_ = 0;
  u32 result_ = PROPR_SUCCESS;
  bool stopped_ = false;
};

#endif /* __cplusplus */

#endif /* KRG_ADMIN_BLOCK_TEXT_H */
