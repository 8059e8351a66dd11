// Block reads and writes of an open file: transfers cut into slices of at most 16384 bytes,
// reads through a direct-mapped cache of whole rows when the handle has one.
#include <string.h>

#include <algorithm>

#include "kgfp_int.h"

namespace {

// Moves blocks of an open file between a caller's buffer and the server, optionally reading
// through a row cache. kgfpRead and kgfpWrite enter transfer, which takes the handle's mutex and
// calls kgfpSlicedIO; that loops over kgfpIO for direct slices or over kgfpCacheRead for cached
// rows. A cache miss calls kgfpSlicedIO again, uncached, to fill a whole row. Writes go straight
// to the server and first empty the cached row they touch. The cache belongs to the handle, and
// its slots are used under that same mutex.
struct Row {
  // The row's number within the file, the block's place inside the row, the row's first block, and
  // the cache slot the row falls into.
  u32 row, offset, base, slot;
};

// With 32 blocks a row and 4 slots, block 200 is in row 6 at offset 8; the row starts at block 192
// and uses slot 2. Rows 2 and 10 share that slot, so a slot's base has to be compared before its
// data is used.
Row map_block(const kgfpCache *c, u32 b) {
  const u32 row = b / c->rowblocks;
  return {row, b % c->rowblocks, row * c->rowblocks, row % c->nslots};
}

// The handle's mutex for the length of a call; a raised error is raised again once released.
template <class F>
void under_mutex(kgfphdl *h, F body) {
  sltsmxg(h->tsctx, &h->mx);
  // The frame catches a raise from the body, which would otherwise skip the release below and
  // leave the mutex held.
  const bool done = kge_frame(h->conn.gctx, body);
  sltsmxr(h->tsctx, &h->mx);
  if (!done) kgerse(h->conn.gctx);
}

}  // namespace

int kgfpCacheInit(kgfphdl *h, u32 slots, u32 rowblocks) {
  kgectx *gp = h->conn.gctx;
  // No slots, or rows of no blocks, would divide by zero at the first lookup.
  if (slots == 0 || rowblocks == 0) return 0;
  // Rows made of whole slices let a transfer that starts on a row boundary be cut without a slice
  // crossing into the next row, which kgfpCacheShootdown insists on. 32 blocks of 512 bytes make
  // 16384 and pass; 8 of them make 4096 and raise.
  if ((static_cast<u64>(rowblocks) * h->lblksz) % KGFP_SLICE != 0)
    kgeasnmierr(gp, h->conn.fac, "kgfpCacheInit02", 3, KGF_NUM(rowblocks), KGF_NUM(h->lblksz), KGF_NUM(KGFP_SLICE));
  if (h->flags & KGFP_FLAG_CACHE) return 0;
  KGF_PRINT(gp, "kgfpCacheInit (hdl=%p)\n", static_cast<void *>(h));
  int ok = 0;
  under_mutex(h, [&] {
    kgfpCache *c = static_cast<kgfpCache *>(kghalf(gp, h->conn.heap, sizeof(kgfpCache), "kgfpCache"));
    if (c == nullptr) return;
    c->rowblocks = rowblocks;
    c->nslots = slots;
    c->subheap = kghini(gp, h->conn.heap, "kgfpCacheHeap", 4096, 32767, 32767, 32767, 1);
    c->slots = c->subheap != nullptr ? kgfArray_construct(gp, c->subheap, sizeof(kgfpSlot), slots) : nullptr;
    if (c->slots == nullptr) {
      kghfrh(gp, c->subheap);
      kghfrf(gp, h->conn.heap, c, "kgfpCache");
      return;
    }
    // The handle gets the cache only once all its parts exist. Pointer and flag are set together,
    // as kgfpSlicedIO looks at the pointer and transfer at the flag.
    h->cache = c;
    h->flags |= KGFP_FLAG_CACHE;
    ok = 1;
  });
  if (ok)
    KGF_TRC(gp, 2, "CC %d rows x %d blocks = %dMB\n", slots, rowblocks,
            static_cast<int>(static_cast<u64>(slots) * rowblocks * h->lblksz / 1048576));
  return ok;
}

void kgfpCacheTerm(kgfphdl *h) {
  if (!(h->flags & KGFP_FLAG_CACHE)) return;
  kgectx *gp = h->conn.gctx;
  sltsmxg(h->tsctx, &h->mx);
  kgfpCache *c = h->cache;
  const u64 slot_bytes = static_cast<u64>(c->rowblocks) * h->lblksz;
  KGF_TRC(gp, 2, "CC alloc=%d (%dMB) refs=%d hits=%d (%d%%)\n", c->buffers,
          static_cast<int>(c->buffers * slot_bytes / 1048576), c->lookups, c->hits,
          c->lookups != 0 ? static_cast<int>(static_cast<u64>(c->hits) * 100 / c->lookups) : 0);
  // The row buffers come from the subheap and go with it. The cache header is freed last because
  // it holds the pointers to the slots and the subheap.
  kgfArray_destroy(c->slots);
  kghfrh(gp, c->subheap);
  kghfrf(gp, h->conn.heap, c, "kgfpCache");
  h->cache = nullptr;
  h->flags &= ~static_cast<u32>(KGFP_FLAG_CACHE);
  sltsmxr(h->tsctx, &h->mx);
}

// Returns the bytes moved, which may be fewer than len; the caller has to compare. With 512-byte
// blocks, 40960 bytes go uncached as slices of 16384, 16384 and 8192, and b advances by 32, 32 and
// 16. It takes no mutex itself: transfer already holds it, also when kgfpCacheRead comes back here
// for a refill.
u64 kgfpSlicedIO(kgfphdl *h, kgfnconn *conn, kgfnstmt *s, u32 fh, u16 op, u32 b, u64 len, void *buf, u32 use_cache) {
  kgectx *gp = conn->gctx;
  const u64 bs = h->lblksz;
  // The block size divides below, so 0 is refused before the loop.
  if (bs == 0) kgeasnmierr(gp, conn->fac, "kgfpSlicedIO01", 2, KGF_NUM(b), KGF_NUM(len));
  if (use_cache && op == KGFP_IO_WRITE)
    kgeasnmierr(gp, conn->fac, "kgfpSlicedIO02", 2, KGF_NUM(use_cache), KGF_NUM(op));
  KGF_TRC(gp, 4, "IO hdl=%p conn=%p fd=%d off=%d len=%d buf=%p cache=%d\n", static_cast<void *>(h),
          static_cast<void *>(conn), fh, b, static_cast<int>(len), buf, use_cache);
  u8 *p = static_cast<u8 *>(buf);
  u64 total = 0;
  while (len > 0) {
    u64 n;
    if (!use_cache) {
      const u64 chunk = std::min<u64>(len, KGFP_SLICE);
      // The row is emptied before the write, so even a write that fails halfway leaves no old data
      // to be served.
      if (op == KGFP_IO_WRITE && h->cache != nullptr) kgfpCacheShootdown(h, b, chunk);
      n = kgfpIO(h, conn, s, fh, op, b, chunk, p);
      if (n > chunk) {
        // More than was asked: the buffer holds only what was bound, the rest is lost.
        KGF_PRINT(gp, "kgfpSlicedIO: %llu bytes moved of %llu asked\n", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(chunk));
        break;
      }
      // A short reply counts only its whole blocks, so the next slice starts where they end.
      if (n < chunk) n -= n % bs;
    } else {
      // Yields at most the rest of one row; the loop comes back for the next row.
      n = kgfpCacheRead(h, s, b, len, p);
    }
    if (n == 0) break;
    KGF_TRC(gp, 4, "IO tx %d bytes\n", static_cast<int>(n));
    p += n;
    len -= n;
    total += n;
    b += static_cast<u32>(n / bs);
  }
  return total;
}

// Serves one request up to the end of its row and returns the bytes copied, or 0 when no buffer
// could be had or the refill fell short. The caller's buffer is written only after the row is
// known to hold the data.
u64 kgfpCacheRead(kgfphdl *h, kgfnstmt *s, u32 b, u64 len, void *buf) {
  kgfpCache *c = h->cache;
  kgectx *gp = h->conn.gctx;
  const u64 bs = h->lblksz, slot_bytes = static_cast<u64>(c->rowblocks) * bs;
  const Row r = map_block(c, b);
  const u64 n = std::min<u64>(len, static_cast<u64>(c->rowblocks - r.offset) * bs);
  KGF_TRC(gp, 4, "CR off=%d nb=%d row=%d rowoff=%d rowaddr=%d\n", b, static_cast<int>(n), r.slot, r.offset, r.base);
  c->lookups++;
  kgfpSlot *slot = static_cast<kgfpSlot *>(kgfArray_getGrow(c->slots, r.slot));
  // Bytes the row must hold from its start: a request of 4096 at offset 8 of 512-byte blocks needs
  // 8192, that is 16 valid blocks.
  const u64 need = r.offset * bs + n;
  if (slot->buf != nullptr && slot->base == r.base && slot->valid * bs >= need) {
    c->hits++;
    KGF_TRC(gp, 4, "CR cache hit\n");
  } else {
    if (slot->buf == nullptr) {
      slot->buf = static_cast<u8 *>(kghalp(gp, c->subheap, slot_bytes, "kgfpBuffer"));
      if (slot->buf == nullptr) return 0;
      slot->valid = 0;
      c->buffers++;
    }
    KGF_TRC(gp, 4, "CR cache miss\n");
    slot->valid = 0;  // emptied until the refill is known good
    // Reads the whole row, so that neighbouring blocks hit later. The last argument switches the
    // cache off; otherwise the call would come back here for the same row.
    const u64 m = kgfpSlicedIO(h, &h->conn, s, h->fh, KGFP_IO_READ, r.base, slot_bytes, slot->buf, 0);
    // A row at the end of the file may come back short; that is enough as long as it covers this
    // request. Otherwise the slot stays empty.
    if (m < need) return 0;
    slot->base = r.base;
    KGF_TRC(gp, 4, "CR read %d bytes\n", static_cast<int>(slot_bytes));
    // Only the blocks really read count as valid, so a later request further into a short row is a
    // miss.
    slot->valid = static_cast<u32>(m / bs);
  }
  const u8 *src = slot->buf + r.offset * bs;
  KGF_TRC(gp, 4, "CR copying %d bytes at byte offset %d src=%p\n", static_cast<int>(n), static_cast<int>(r.offset * bs),
          static_cast<const void *>(src));
  memcpy(buf, src, n);
  return n;
}

// Empties the cached row that a write slice falls into. The caller holds the mutex.
void kgfpCacheShootdown(kgfphdl *h, u32 b, u64 len) {
  kgfpCache *c = h->cache;
  const u64 bs = h->lblksz;
  const Row r = map_block(c, b);
  KGF_TRC(h->conn.gctx, 4, "CS off=%d nb=%d row=%d rowoff=%d rowaddr=%d\n", b, static_cast<int>(len), r.slot, r.offset,
          r.base);
  // Only one row is looked up, so the slice must end inside it: with rows of 32 blocks of 512
  // bytes, 4096 bytes at offset 24 end exactly at 16384 and pass.
  if (r.offset * bs + len > static_cast<u64>(c->rowblocks) * bs)
    kgeasnmierr(h->conn.gctx, h->conn.fac, "kgfpCacheShootdown01", 4, KGF_NUM(b), KGF_NUM(len), KGF_NUM(bs),
                KGF_NUM(c->rowblocks));
  kgfpSlot *slot = static_cast<kgfpSlot *>(kgfArray_get(c->slots, r.slot));
  // No slot or no buffer means nothing is cached here; another base means the slot holds a
  // different row, which this write does not touch.
  if (slot == nullptr || slot->buf == nullptr || slot->base != r.base) return;
  KGF_TRC(h->conn.gctx, 4, "CS kill row=%d\n", r.slot);
  // The buffer stays allocated and is filled again by the next read that misses in this slot.
  slot->valid = 0;
}

// Common path of kgfpRead and kgfpWrite. The state check comes before the mutex is taken, so its
// raise has nothing to release. A partial transfer answers 0 even though some bytes have moved; a
// length of 0 moves nothing and answers 1.
static int transfer(kgfphdl *h, u16 op, u32 block, u64 len, void *buf) {
  const bool read = op == KGFP_IO_READ;
  if (h->magic != KGFP_MAGIC_OPEN)
    kgeasnmierr(h->conn.gctx, h->conn.fac, "kgfpCheckMagic", 2, KGF_NUM(h->magic), KGF_NUM(__LINE__));
  KGF_TRC(h->conn.gctx, 4, read ? "kgfpRead: start hdl=%p offset=%d len=%d\n" : "kgfpWrite: start hdl=%p offset=%d len=%d\n",
          static_cast<void *>(h), block, static_cast<int>(len));
  u64 n = 0;
  under_mutex(h, [&] {
    n = kgfpSlicedIO(h, &h->conn, &h->stmt, h->fh, op, block, len, buf,
                     read && (h->flags & KGFP_FLAG_CACHE) ? 1 : 0);
  });
  KGF_TRC(h->conn.gctx, 4, read ? "kgfpRead: end (nb=%d)\n" : "kgfpWrite: end (nb=%d)\n", static_cast<int>(n));
  return n == len ? 1 : 0;
}

int kgfpRead(kgfphdl *h, u32 block, u64 len, void *buf) { return transfer(h, KGFP_IO_READ, block, len, buf); }

int kgfpWrite(kgfphdl *h, u32 block, u64 len, const void *buf) {
  return transfer(h, KGFP_IO_WRITE, block, len, const_cast<void *>(buf));
}
