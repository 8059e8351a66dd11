// The block printer: walks a block through the type dictionary and hands every field to the
// line callback as one text line.  Counts, lengths and discriminators come from the block
// itself, so every read is bounded by the block, every member index by its list and every
// element count by what remains of the block; a bad value goes to the error callback and the
// printing goes on.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kfbt.h"
#include "platform.h"

namespace {

// Prints one block by recursive descent over the type dictionary. kfbtTraverseBlock prints the
// header, finds the block's kind, then walks its fixed part, entries and tail. kfbtTravInt repeats
// elements, prints scalars and text, and hands structures and unions to trav_struct and
// trav_union, which call it back for their members. The shared kfbtctx carries the block, the
// growing path, the line buffer, the nesting depth and the line count. kfbtInit must come first,
// then kfbtSetSwap if the data needs swapping.
constexpr u32 kMaxDepth = 24;     // nesting of the dictionary's types is far below this
constexpr u32 kMaxMembers = 256;  // a list without its end record stops here
// Set in an element count to force "[0]" even for a single element; the low 31 bits hold the count
// itself.
constexpr u32 kShowIndex = 0x80000000u;
constexpr int kFieldWidth = 38;
constexpr int kNarrower = 14;
// Nested counts from the block can describe the same bytes over and over; a block's printout
// ends after two lines per byte, far more than any real block needs.
constexpr u64 kLinesPerByte = 2;

// These classes stand for another type through ref. trav_struct resolves them with unwrap before
// printing, since kfbtTravInt rejects them as illegal.
bool wrapper(u16 c) {
  return c == KFBT_ARR_BYTES || c == KFBT_ARR_COUNT || c == KFBT_ARM_IDX || c == KFBT_ARM ||
         c == KFBT_SIZED || c == KFBT_TRAILING;
}

void error(kfbtctx *c, const char *t1, const char *t2, const char *name, u64 n) {
  if (c->err_cb != nullptr) c->err_cb(c->arg, t1, t2, name != nullptr ? name : "", n);
}

// off is tested first so that the subtraction cannot wrap. In a 4096-byte block, 2 bytes at 4095
// fail because just 1 remains; length 0 at 4096 passes.
bool inside(const kfbtctx *c, u64 off, u64 len) {
  return off <= c->block_size && len <= c->block_size - off;
}

// Follows wrapper references to the type that gives size, alignment and element type; the
// first length-member name met on the way goes to *len.
const kfbtts *unwrap(kfbtctx *c, const kfbtts *t, const char **len) {
  for (u32 i = 0; t != nullptr && wrapper(t->tclass); i++) {
    // Stops a chain of references that loops back on itself.
    if (i == kMaxDepth) {
      error(c, "kfbtTravInt", "Illegal TC", t->name, t->tclass);
      return nullptr;
    }
    if (len != nullptr && *len == nullptr) *len = t->len_name;
    t = kfbtTypeAt(c, t->ref);
  }
  return t;
}

// Gives 0 for a type that cannot be resolved, so callers must test the result before dividing by
// it.
u64 size_of(kfbtctx *c, const kfbtts *t) {
  const kfbtts *u = unwrap(c, t, nullptr);
  return u != nullptr ? u->size : 0;
}

// t must not be null. The fallback is 1 because trav_struct divides by the alignment.
u64 kfbtGetAlign(kfbtctx *c, const kfbtts *t) {
  const kfbtts *u = unwrap(c, t, nullptr);
  if (u == nullptr || u->align == 0) {
    error(c, "kfbtGetAlign", "No alignment", t->name, t->tclass);
    return 1;
  }
  return u->align;
}

// Text is printed whole, also through aliases.
bool is_text(kfbtctx *c, const kfbtts *t) {
  for (u32 i = 0; t != nullptr && t->tclass == KFBT_ALIAS && i < kMaxDepth; i++)
    t = kfbtTypeAt(c, t->ref);
  return t != nullptr && t->tclass == KFBT_TEXT;
}

// Lists carry no length of their own; the end flag sits on the last valid record, which is
// therefore counted.
u32 list_length(const kfbtmem *list) {
  if (list == nullptr) return 0;
  for (u32 i = 0; i < kMaxMembers; i++)
    if (list[i].flags & KFBT_MEM_LAST) return i + 1;
  return kMaxMembers;
}

const kfbtmem *find_member(const kfbtts *t, const char *name) {
  if (name == nullptr) return nullptr;
  const u32 n = list_length(t->list);
  for (u32 i = 0; i < n; i++)
    if (strcmp(t->list[i].name, name) == 0) return &t->list[i];
  return nullptr;
}

// Reads a scalar (after aliases, masks and enumerations); false when it cannot be read.
bool kfbtGetTsValue(kfbtctx *c, const kfbtts *t, u64 off, u64 *value) {
  *value = 0;
  for (u32 i = 0; t != nullptr &&
                  (t->tclass == KFBT_ALIAS || t->tclass == KFBT_MASK || t->tclass == KFBT_ENUM);
       i++) {
    // A reference of 0 counts as no base, and the depth limit ends a circular chain.
    if (t->ref == 0 || i == kMaxDepth) {
      error(c, "kfbtGetTsValue", "Missing base", t->name, 0);
      return false;
    }
    t = kfbtTypeAt(c, t->ref);
  }
  if (t == nullptr) return false;
  u32 n = 0;
  switch (t->tclass) {
    case KFBT_UB1:
    case KFBT_SB1:
      n = 1;
      break;
    case KFBT_UB2:
    case KFBT_SB2:
      n = 2;
      break;
    case KFBT_UB4:
    case KFBT_SB4:
      n = 4;
      break;
    default:
      error(c, "kfbtGetTsValue", "Illegal TC", t->name, t->tclass);
      return false;
  }
  // The test must precede the pointer arithmetic, as off can come from lengths stored in the
  // block.
  if (!inside(c, off, n)) {
    error(c, "kfbtGetTsValue", "Beyond block", t->name, off);
    return false;
  }
  const u8 *p = c->block + off;
  u64 v = 0;
  // Builds the value from its top byte down, whatever the host's byte order or the field's
  // alignment. Bytes 34 12 give 0x1234 without swap and 0x3412 with it.
  for (u32 i = 0; i < n; i++) v |= u64(p[c->swap ? i : n - 1 - i]) << (8 * (n - 1 - i));
  // Relies on the three signed classes being consecutive. The sign is spread over 64 bits: a
  // one-byte 0xFE becomes -2.
  if (t->tclass >= KFBT_SB1 && t->tclass <= KFBT_SB4) {
    const u64 sign = 1ull << (8 * n - 1);
    if (v & sign) v |= ~((sign << 1) - 1);
  }
  *value = v;
  return true;
}

// A member's value, read in the record at rec.
u64 kfbtGetAdValue(kfbtctx *c, u64 rec, const kfbtmem *mb) {
  const kfbtts *t = kfbtTypeAt(c, mb->type);
  if (t == nullptr) return 0;
  if (t->tclass != KFBT_UB1 && t->tclass != KFBT_UB2 && t->tclass != KFBT_UB4 &&
      t->tclass != KFBT_ALIAS && t->tclass != KFBT_MASK) {
    error(c, "kfbtGetAdValue", "Illegal TC", t->name, t->tclass);
    return 0;
  }
  u64 v = 0;
  kfbtGetTsValue(c, t, rec + mb->offset, &v);
  // Only a member whose own type is a mask is masked here; one that reaches a mask through an
  // alias is not.
  if (t->tclass == KFBT_MASK && t->mask != 0) v &= t->mask;
  return v;
}

// The part of a member name before its first "_" ("cv_KFCOP_" names: the part after it).
void short_name(const char *name, char *out, size_t cap) {
  static const char prefix[] = "cv_KFCOP_";
  if (strncmp(name, prefix, sizeof prefix - 1) == 0) {
    snprintf(out, cap, "%s", name + sizeof prefix - 1);
    return;
  }
  const char *u = strchr(name, '_');
  int len = u != nullptr ? static_cast<int>(u - name) : static_cast<int>(strlen(name));
  snprintf(out, cap, "%.*s", len, name);
}

// Path pieces are appended and taken back off; a path beyond its buffer is cut.
struct PathMark {
  kfbtctx *c;
  size_t len;
  explicit PathMark(kfbtctx *ctx) : c(ctx), len(strlen(ctx->path)) {}
  // Cuts the path back to its length at construction, so each way out of a scope restores it.
  ~PathMark() { c->path[len] = '\0'; }
  // With text given, fmt must take a string; with null it must take the number n.
  void add(const char *fmt, const char *text, u32 n = 0) {
    size_t at = strlen(c->path);
    if (text != nullptr)
      snprintf(c->path + at, sizeof c->path - at, fmt, text);
    else
      snprintf(c->path + at, sizeof c->path - at, fmt, n);
  }
};

// Keeps values ending in one column: a 10-character path leaves 28. A path of 38 or more gives 0,
// and the value follows it directly.
int field_width(const kfbtctx *c) {
  int w = kFieldWidth - static_cast<int>(strlen(c->path));
  return w > 0 ? w : 0;
}

void append(kfbtctx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Continues at the end of the present line, so a new line must start with line[0] set to the
// terminator. What does not fit is dropped.
void append(kfbtctx *c, const char *fmt, ...) {
  size_t at = strlen(c->line);
  if (at >= sizeof c->line - 1) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(c->line + at, sizeof c->line - at, fmt, ap);
  va_end(ap);
}

void emit(kfbtctx *c, u32 tclass, u32 count, u64 off) {
  // A cut line still ends its line.
  size_t len = strlen(c->line);
  if (len > 0 && c->line[len - 1] != '\n') c->line[len - 1] = '\n';
  // A 4096-byte block gets 8192 lines. The next one goes to the error callback instead, and the
  // raised counter makes later kfbtTravInt calls return at once.
  if (++c->lines > kLinesPerByte * c->block_size) {
    error(c, "kfbtTravInt", "Too many lines", "", c->lines - 1);
    return;
  }
  if (c->line_cb != nullptr)
    c->line_cb(c->arg, tclass, count, c->line, inside(c, off, 0) ? c->block + off : nullptr);
}

// Gives 63 for an empty mask, which keeps the caller's shift within 64 bits.
u32 low_bit(u64 mask) {
  u32 s = 0;
  while (s < 63 && !(mask & (1ull << s))) s++;
  return s;
}

u32 bits(u64 mask) {
  u32 n = 0;
  // Each step clears the lowest set bit: 12 becomes 8, then 0, so the count is 2.
  for (; mask != 0; mask &= mask - 1) n++;
  return n;
}

// The symbolic part of a number line.
void kfbtTravNames(kfbtctx *c, u64 value, u64 size, const kfbtmem *consts) {
  // The first constant's code decides how the whole list is read; without constants or with code 0
  // the value is repeated in hex, two digits per byte.
  const u32 code = consts != nullptr ? consts[0].count : 0;
  if (consts == nullptr || code == 0) {
    append(c, " 0x%0*llx\n", static_cast<int>(2 * size), static_cast<unsigned long long>(value));
    return;
  }
  const u32 n = list_length(consts);
  if (code == KFBT_CONST_ENUM) {
    // An enumeration constant keeps its value in offset and must match exactly.
    for (u32 i = 0; i < n; i++)
      if (consts[i].offset == value) {
        append(c, " %s\n", consts[i].name);
        return;
      }
    append(c, " *** Unknown Enum ***\n");
    return;
  }
  if (code != KFBT_CONST_MASK) {
    error(c, "kfbtTravNames", "Illegal RC", consts[0].name, code);
    append(c, "\n");
    return;
  }
  for (u32 i = 0; i < n; i++) {
    // For a mask, offset holds the bits of one field. Mask 0x0c with value 0x0a gives 8 >> 2 = 2.
    // One-bit fields show one letter of their label, wider ones up to four.
    const u64 mask = consts[i].offset;
    const char *u = strchr(consts[i].name, '_');
    const char *label = u != nullptr ? u + 1 : consts[i].name;
    const u32 width = bits(mask);
    append(c, " %.*s=%s%llx", width == 1 ? 1 : 4, label, width >= 4 ? "0x" : "",
           static_cast<unsigned long long>((value & mask) >> low_bit(mask)));
  }
  append(c, "\n");
}

// The offset shown is off - base, counted from the start of the part being printed, so base must
// not exceed off.
void number_line(kfbtctx *c, u16 tclass, u64 value, u64 size, u64 base, u64 off,
                 const kfbtmem *consts, bool narrow) {
  int w = field_width(c);
  if (narrow) w = w > kNarrower ? w - kNarrower : 0;
  c->line[0] = '\0';
  if (tclass >= KFBT_SB1 && tclass <= KFBT_SB4)
    append(c, "%s:%*lld", c->path, w, static_cast<long long>(value));
  else
    append(c, "%s:%*llu", c->path, w, static_cast<unsigned long long>(value));
  append(c, " ; 0x%03llx:", static_cast<unsigned long long>(off - base));
  kfbtTravNames(c, value, size, consts);
  emit(c, tclass, 1, off);
}

u64 kfbtTravInt(kfbtctx *c, u64 base, u64 off, const kfbtts *t, u32 count, const kfbtmem *consts);

u64 trav_struct(kfbtctx *c, u64 base, u64 off, const kfbtts *t);

// Returns the union's full size on each path, even for an unreadable or illegal discriminator, so
// the members after it keep their place.
u64 trav_union(kfbtctx *c, u64 base, u64 off, const kfbtts *t) {
  u64 word = 0;
  if (!kfbtGetTsValue(c, kfbttsGet(c, "ub4"), off + t->disc_offset, &word)) return t->size;
  // With mask 0x0f00 and word 0x0235 the index is 0x0200 >> 8 = 2. A mask of 0 selects the first
  // member.
  const u32 index = t->mask != 0 ? static_cast<u32>((word & t->mask) >> low_bit(t->mask)) : 0;
  {
    // The inner scope takes ".discriminator" off the path again before the chosen member's name is
    // added.
    PathMark mark(c);
    mark.add("%s", ".discriminator");
    number_line(c, KFBT_UB4, index, 4, base, off + t->disc_offset, nullptr, true);
  }
  // The index comes from the block, so it is tested before it reaches the list.
  if (index >= list_length(t->list)) {
    error(c, "kfbtTravInt", "Illegal discriminator", t->name, index);
    return t->size;
  }
  const kfbtmem &mb = t->list[index];
  char part[KFBT_PATH];
  short_name(mb.name, part, sizeof part);
  PathMark mark(c);
  mark.add(".%s", part);
  kfbtTravInt(c, base, off + mb.offset, kfbtTypeAt(c, mb.type), mb.count, nullptr);
  return t->size;
}

// Returns the bytes the value covers, which trav_struct adds up to place what follows. base
// affects only the offsets shown, while off is where data is read.
u64 kfbtTravInt(kfbtctx *c, u64 base, u64 off, const kfbtts *t, u32 count, const kfbtmem *consts) {
  if (t == nullptr || c->lines > kLinesPerByte * c->block_size) return 0;
  if (c->depth >= kMaxDepth) {
    error(c, "kfbtTravInt", "Illegal TC", t->name, t->tclass);
    return 0;
  }
  // The destructor lowers the depth on each of the returns below.
  struct Depth {
    kfbtctx *c;
    explicit Depth(kfbtctx *ctx) : c(ctx) { c->depth++; }
    ~Depth() { c->depth--; }
  } depth(c);
  u32 n = count & ~kShowIndex;
  // One element with kShowIndex set is not equal to 1 and so takes the indexed path. Text stays
  // out because its count is its length in characters.
  if (count != 1 && !is_text(c, t)) {
    const u64 esize = size_of(c, t);
    const u64 room = off <= c->block_size ? c->block_size - off : 0;
    // With 100 bytes left and 8-byte elements at most 12 are printed, so a count of 20 is reported
    // and cut. A size of 0 would divide by zero, so it allows a single element.
    const u64 most = esize != 0 ? room / esize : (n != 0 ? 1 : 0);
    if (n > most) {
      error(c, "kfbtTravInt", "Count beyond block", t->name, n);
      n = static_cast<u32>(most);
    }
    for (u32 i = 0; i < n; i++) {
      PathMark mark(c);
      mark.add("[%d]", nullptr, i);
      // The inner call gets a count of 1, so it goes on to the switch instead of looping again.
      kfbtTravInt(c, base, off + u64(i) * esize, t, 1, consts);
    }
    return u64(n) * esize;
  }
  switch (t->tclass) {
    case KFBT_NULL:
      return 0;
    case KFBT_UB1:
    case KFBT_UB2:
    case KFBT_UB4:
    case KFBT_SB1:
    case KFBT_SB2:
    case KFBT_SB4: {
      u64 v = 0;
      if (kfbtGetTsValue(c, t, off, &v))
        number_line(c, t->tclass, v, t->size, base, off, consts, false);
      // The size is returned even when the value could not be read, so the walk still moves past
      // the field.
      return t->size;
    }
    case KFBT_TEXT: {
      const u64 room = off <= c->block_size ? c->block_size - off : 0;
      u64 len = n < room ? n : room;
      if (len < n) error(c, "kfbtTravInt", "Count beyond block", t->name, n);
      const char *p = len != 0 ? reinterpret_cast<const char *>(c->block + off) : "";
      // Stored text need not be terminated, so strnlen and the print precision bound it. The
      // return value is the full field length, padding included.
      const int text = static_cast<int>(strnlen(p, len));
      c->line[0] = '\0';
      append(c, "%s:%*.*s ; 0x%03llx: length=%d\n", c->path, field_width(c), text, p,
             static_cast<unsigned long long>(off - base), text);
      emit(c, KFBT_TEXT, n, off);
      return len;
    }
    case KFBT_ALIAS:
      return kfbtTravInt(c, base, off, kfbtTypeAt(c, t->ref), count, consts);
    case KFBT_MASK:
    case KFBT_ENUM:
      // The type's own constants travel down to the base number, whose line then shows their
      // names.
      kfbtTravInt(c, base, off, kfbtTypeAt(c, t->ref), 1, t->list);
      return t->size;
    case KFBT_UNION:
      return trav_union(c, base, off, t);
    case KFBT_STRUCT:
      return trav_struct(c, base, off, t);
    default:
      error(c, "kfbtTravInt", "Illegal TC", t->name, t->tclass);
      return 0;
  }
}

// Element count of a variable part from its length value Q.
u64 variable_count(u16 tclass, bool has_len, u64 q, u64 esize, u64 rec_size) {
  switch (tclass) {
    case KFBT_ARR_BYTES:
      return esize != 0 ? q / esize : 0;
    case KFBT_ARR_COUNT:
      return q;
    case KFBT_TRAILING:
      return q > rec_size && esize != 0 ? (q - rec_size) / esize : 0;
    case KFBT_SIZED:
      return has_len ? (esize != 0 ? q / esize : 0) : 1;
    default:
      return 1;
  }
}

// fixed adds up the plain members and var the variable parts, which start at off + t->size. extra
// shifts the reads when the last member is repeated, and total holds the record's own length once
// known is set.
u64 trav_struct(kfbtctx *c, u64 base, u64 off, const kfbtts *t) {
  const u32 members = list_length(t->list);
  if (members == 0) return 0;
  const u64 room = off <= c->block_size ? c->block_size - off : 0;
  u64 fixed = 0, var = 0, extra = 0, total = 0;
  bool known = false, group = false, matched = false;
  for (u32 i = 0; i < members;) {
    const kfbtmem &mb = t->list[i];
    const kfbtts *mt = kfbtTypeAt(c, mb.type);
    const u64 before = fixed + var;
    if (mt != nullptr) {
      char part[KFBT_PATH];
      short_name(mb.name, part, sizeof part);
      PathMark mark(c);
      mark.add(".%s", part);
      if (!wrapper(mt->tclass)) {
        fixed += kfbtTravInt(c, base, off + mb.offset + extra, mt, mb.count, nullptr);
        if (mb.flags & KFBT_MEM_TOTAL_LEN) {
          total = kfbtGetAdValue(c, off + extra, &mb);
          known = true;
          // The length comes from the block; cutting it to the room left keeps the repetition
          // below within bounds.
          if (total > room) {
            error(c, "kfbtTravInt", "Illegal disk len:", t->name, total);
            total = room;
          }
        }
      } else {
        const char *len = nullptr;
        // The length member's name may sit on any wrapper of the chain, so unwrap collects it
        // while resolving the element type.
        const kfbtts *elem = unwrap(c, mt, &len);
        u64 q = 0;
        if (len != nullptr) {
          const kfbtmem *lm = find_member(t, len);
          if (lm != nullptr)
            q = kfbtGetAdValue(c, off + extra, lm);
          else
            error(c, "kfbtTravInt", "Missing length member", t->name, 0);
        }
        const u64 esize = elem != nullptr ? elem->size : 0;
        bool print = true, indices = true;
        u64 cnt = variable_count(mt->tclass, len != nullptr, q, esize, t->size), least = 0;
        switch (mt->tclass) {
          case KFBT_ARM_IDX:
          case KFBT_ARM: {
            // The first arm opens a group, and later arms belong to it until a default arm closes
            // it.
            if (!group) {
              group = true;
              matched = false;
            }
            print = false;
            // Once one arm has matched, the rest of the group is skipped without reading the
            // selector.
            if (!matched) {
              const kfbtmem *sel = find_member(t, mt->sel_name);
              if (sel != nullptr && kfbtGetAdValue(c, off + extra, sel) == mt->sel_value) {
                matched = print = true;
                const kfbtts *ref = kfbtTypeAt(c, mt->ref);
                // An arm can refer to another wrapper, so the count follows the class of that
                // type; an ordinary type counts as 1.
                cnt = ref != nullptr
                          ? variable_count(ref->tclass, len != nullptr, q, esize, t->size)
                          : 1;
                indices = mt->tclass == KFBT_ARM_IDX;
                if (mt->tclass == KFBT_ARM && len != nullptr) least = q;
              }
            }
            break;
          }
          case KFBT_SIZED:
            if (group) {
              group = false;
              // The default arm is printed only when none of the group's arms matched.
              print = !matched;
            } else {
              error(c, "kfbtTravInt", "KF3_SIZ_COND", mt->name, 0);
            }
            indices = false;
            if (len != nullptr) least = q;
            break;
          default:
            if (group) error(c, "kfbtTravInt", "KF3_ARRSIZ_DFLT", mt->name, 0);
            break;
        }
        if (print) {
          // Keeps the count out of the bit used by kShowIndex.
          if (cnt > 0x7fffffff) cnt = 0x7fffffff;
          u64 printed = 0;
          if (cnt > 0)
            printed = kfbtTravInt(c, base, off + t->size + var, elem,
                                  static_cast<u32>(cnt) | (indices ? kShowIndex : 0), nullptr);
          // A stored length can exceed what was printed; the larger of the two is skipped so that
          // the next part starts after it.
          var += printed > least ? printed : least;
          const u64 align = elem != nullptr ? kfbtGetAlign(c, elem) : 1;
          // Rounds up to the element's alignment: 13 with alignment 4 becomes 16.
          var = (var + align - 1) / align * align;
        }
      }
    }
    // Members beyond the stored total length are not part of this record.
    if (known && fixed + var >= total) break;
    if (i + 1 < members) {
      i++;
      continue;
    }
    // Records of a known total length repeat their last member while another fits and each
    // repetition moves on.
    const u64 esize = mt != nullptr ? size_of(c, mt) : 0;
    // The break above guarantees that fixed + var is below total, so the subtraction cannot wrap.
    // A null mt has esize 0 and leaves here before it is used.
    if (!known || fixed + var == before || esize == 0 || total - fixed - var < esize) break;
    if (!wrapper(mt->tclass)) {
      // With offset 0 extra would not grow, and the same bytes would be printed again.
      if (mb.offset == 0) break;
      extra += mb.offset;
    }
  }
  u64 result = fixed + var;
  // On a mismatch both lengths are reported and the stored one wins, so the caller continues where
  // the record says it ends.
  if (known && total != result) {
    error(c, "kfbtTravInt", "Illegal disk len:", t->name, total);
    error(c, "expected len", "", t->name, result);
    result = total;
  }
  return result;
}

}  // namespace

void kfbtInit(kfbtctx *ctx, kfbtlinefn line, kfbterrfn err, void *arg) {
  // Clears swap too, so kfbtSetSwap has to be called after this.
  memset(ctx, 0, sizeof *ctx);
  ctx->line_cb = line;
  ctx->err_cb = err;
  ctx->arg = arg;
}

void kfbtSetSwap(kfbtctx *ctx, u32 endian) {
  ctx->swap = endian != 1;
}

// The block stays the caller's and only the reference is dropped. The callbacks remain, so the
// context can print another block.
void kfbtTerm(kfbtctx *ctx) {
  ctx->block = nullptr;
  ctx->block_size = 0;
}

u64 kfbtTraverseBlock(kfbtctx *ctx, u32 block_size, const u8 *block) {
  if (block == nullptr || block_size < DGM_KFBH_SIZE) return 0;
  ctx->block = block;
  ctx->block_size = block_size;
  ctx->depth = 0;
  ctx->lines = 0;
  snprintf(ctx->path, sizeof ctx->path, "kfbh");
  kfbtTravInt(ctx, 0, 0, kfbttsGet(ctx, "kfbh"), 1, nullptr);
  // Type and format are single bytes, so they can be taken from the block without regard to swap.
  const kfbtkind *kind = kfbtKindOf(block[DGM_KFBH_TYPE], block[DGM_KFBH_DATFMT]);
  if (kind == nullptr) {
    error(ctx, "kfbtTraverseBlock", "Invalid RGM block type", "", block[DGM_KFBH_TYPE]);
    return 0;
  }
  const struct {
    u32 index;
    const char *what;
  } parts[] = {{kind->fixed_index, "Invalid FIX type specifier"},
               {kind->entry_index, "Invalid ARR type specifier"},
               {kind->tail_index, "Invalid VAR type specifier"}};
  const kfbtts *types[3] = {};
  for (int i = 0; i < 3; i++) {
    // Index 0 marks a part the kind does not have. The others are resolved before any is printed,
    // so a bad index leaves just the header's lines.
    if (parts[i].index == 0) continue;
    types[i] = kfbtTypeAt(ctx, parts[i].index);
    if (types[i] == nullptr) {
      error(ctx, "kfbtTraverseBlock", parts[i].what, "", parts[i].index);
      return 0;
    }
  }
  const u64 entries = kfbtEntries(kind, block_size);
  const u64 counts[3] = {1, entries, 1};
  u64 at = DGM_KFBH_SIZE, result = 0;
  for (int i = 0; i < 3; i++) {
    if (types[i] == nullptr) continue;
    snprintf(ctx->path, sizeof ctx->path, "%s", types[i]->name);
    // Offsets in these lines count from the end of the header, since that is the base passed for
    // all three parts.
    kfbtTravInt(ctx, DGM_KFBH_SIZE, at, types[i], static_cast<u32>(counts[i]), nullptr);
    // Parts are placed by the table's sizes, not by what the walk returned, so a damaged entry
    // does not shift the next part. Type 2, format 1 in 4096 bytes has 8 fixed bytes and 1014
    // entries of 4, so the result is 4064.
    const u64 size = i == 0   ? kind->fixed_size
                     : i == 1 ? entries * kind->entry_size
                              : types[i]->size;
    at += size;
    result += size;
  }
  return result;
}
