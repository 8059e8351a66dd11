/* Messages between the call interface and the instance (vmd), over a Unix
 * stream socket.  A message is a u32 length, then that many bytes: a kind
 * byte and its fields.  Integers are little-endian; a text or byte string is
 * a u32 length and its bytes.
 *
 * | kind | sender | fields                                                  |
 * | 'S'  | client | user, password: session begin                           |
 * | 'P'  | client | statement text (no NUL): prepare                        |
 * | 'E'  | client | u32 statement id, u32 iterations, u16 binds; each bind: |
 * |      |        | name, u16 type, u32 size, value (size bytes)            |
 * | 'R'  | server | i32 status (0 ok, -1 error), u32 error code, error text,|
 * |      |        | u32 statement id, u16 outputs (name, value), u32 rows,  |
 * |      |        | u16 columns, then per cell u8 'I' + u64 or 'T' + text   |
 * Every client message gets one 'R'.  A message over kWireMax bytes ends the
 * connection. */
#ifndef KRG_PLATFORM_DAL_WIRE_H
#define KRG_PLATFORM_DAL_WIRE_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "krgtypes.h"

namespace dalwire {

constexpr u32 kWireMax = 1u << 20;

struct Bind {
  std::string name;
  u16 type = 0;
  std::string value;  // exactly the bound size
};

struct Cell {
  bool text = false;
  u64 number = 0;
  std::string chars;
};

struct Reply {
  i32 status = 0;
  u32 code = 0;
  std::string text;
  u32 stmt = 0;
  std::vector<std::pair<std::string, std::string>> outs;
  std::vector<std::vector<Cell>> rows;
};

class Writer {
 public:
  explicit Writer(char kind) { buf_.push_back(kind); }
  void u8v(u8 v) { buf_.push_back(static_cast<char>(v)); }
  void u16v(u16 v) { raw(&v, 2); }
  void u32v(u32 v) { raw(&v, 4); }
  void u64v(u64 v) { raw(&v, 8); }
  void str(const std::string &s) {
    u32v(static_cast<u32>(s.size()));
    buf_.append(s);
  }
  const std::string &bytes() const { return buf_; }

 private:
  void raw(const void *p, size_t n) { buf_.append(static_cast<const char *>(p), n); }
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(const std::string &b) : b_(b) {}
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  u8 u8v() { return static_cast<u8>(take(1)[0]); }
  u16 u16v() { return num<u16>(); }
  u32 u32v() { return num<u32>(); }
  u64 u64v() { return num<u64>(); }
  std::string str() {
    u32 n = u32v();
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return {};
    }
    return std::string(take(n), n);
  }

 private:
  template <class T>
  T num() {
    T v{};
    memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  const char *take(size_t n) {
    static const char zero[8] = {};
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return zero;
    }
    const char *p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  const std::string &b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool send_msg(int fd, const std::string &body) {
  u32 n = static_cast<u32>(body.size());
  return write_all(fd, reinterpret_cast<const char *>(&n), 4) && write_all(fd, body.data(), n);
}

inline bool recv_msg(int fd, std::string *body) {
  u32 n = 0;
  if (!read_all(fd, reinterpret_cast<char *>(&n), 4) || n == 0 || n > kWireMax) return false;
  body->resize(n);
  return read_all(fd, body->data(), n);
}

inline std::string encode(const Reply &r) {
  Writer w('R');
  w.u32v(static_cast<u32>(r.status));
  w.u32v(r.code);
  w.str(r.text);
  w.u32v(r.stmt);
  w.u16v(static_cast<u16>(r.outs.size()));
  for (const auto &o : r.outs) {
    w.str(o.first);
    w.str(o.second);
  }
  w.u32v(static_cast<u32>(r.rows.size()));
  w.u16v(r.rows.empty() ? 0 : static_cast<u16>(r.rows[0].size()));
  for (const auto &row : r.rows)
    for (const Cell &c : row) {
      w.u8v(c.text ? 'T' : 'I');
      if (c.text)
        w.str(c.chars);
      else
        w.u64v(c.number);
    }
  return w.bytes();
}

inline bool decode(const std::string &body, Reply *r) {
  Reader in(body);
  if (in.u8v() != 'R') return false;
  r->status = static_cast<i32>(in.u32v());
  r->code = in.u32v();
  r->text = in.str();
  r->stmt = in.u32v();
  u16 outs = in.u16v();
  for (u16 i = 0; i < outs && in.ok(); i++) {
    std::string name = in.str();
    r->outs.emplace_back(name, in.str());
  }
  u32 rows = in.u32v();
  u16 cols = in.u16v();
  if (!in.ok() || rows > kWireMax) return false;
  r->rows.assign(rows, std::vector<Cell>(cols));
  for (auto &row : r->rows)
    for (Cell &c : row) {
      c.text = in.u8v() == 'T';
      if (c.text)
        c.chars = in.str();
      else
        c.number = in.u64v();
    }
  return in.ok();
}

}  // namespace dalwire

#endif /* KRG_PLATFORM_DAL_WIRE_H */
