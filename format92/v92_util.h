// What the 9.2 engine's sources share: its trace and print lines, the page
// number checks of what it reads from disk, page buffers, and the subkey
// entries of a key node.
#ifndef KRG_FORMAT92_V92_UTIL_H
#define KRG_FORMAT92_V92_UTIL_H

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "format92/format92.h"

// Component-less trace lines of the 9.2 engine.
#define PROPR9_TRACE(level, ...) clsdprft(0, (level), __VA_ARGS__)

namespace propr9 {

using Page = std::array<u8, PROPR_PAGE_SIZE>;

// Failure lines that the engine prints on standard output.
inline void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// A page number the bitmap hands out.
inline bool data_page(u32 p) {
  return p >= 1 && p <= PROPR9_MAX_PAGE;
}
// A key node page: a data page or the root.
inline bool node_page(u32 p) {
  return p <= PROPR9_MAX_PAGE;
}

inline u32 read_page(propr9handle *h9, u32 p, u8 *buf) {
  return spropr9utreadpage(h9, buf, PROPR_PAGE_SIZE, p);
}
inline u32 write_page(propr9handle *h9, u32 p, const u8 *buf) {
  return spropr9utwritepage(h9, buf, PROPR_PAGE_SIZE, p);
}

// The handle of a 9.2 context.
inline propr9handle *handle_of(prop_ctx *ctx) {
  return static_cast<propr9handle *>(ctx->propb_ctx);
}

// One subkey entry as a directory holds it.
struct Child {
  std::string name;
  u32 flag;
  u32 page;
};

// The entries of a key node's own directory in slot order, then those of
// each of its slotted pages in list order; 26 when a page cannot be read or
// is damaged.
u32 children_of(propr9handle *h9, const u8 *node_image, std::vector<Child> *out);

// 26, traced, when the subkey count of the key node at `page` is not the
// number of entries its directories hold.  The count is kept apart from
// the entries, and no log makes the two writes of a slotted page's change
// one: a change cut between them leaves them disagreeing.
u32 subkeys_agree(u32 page, u32 num_subkey, u32 entries);

}  // namespace propr9

#endif  // KRG_FORMAT92_V92_UTIL_H
