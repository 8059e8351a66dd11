// Disk-image writer: lays a group's files out over its disks, then writes every disk's
// metadata AUs, file directory copies and data pieces into sparse image files.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dg_disk.h"
#include "hooks.h"

namespace {

// Builds and edits the image files of disk groups in two ways. dg_disk_make plans in memory:
// check_group, lay_directory and lay_file fill a Layout with allocation entries, directory entries
// and pieces of data, which write_disk turns into one image per disk. The calls that later change
// or map a file load the existing images into a Group, find the directory block with dir_block and
// write changed blocks back. Both ways must number extents alike, since the allocation tables
// alone tell which AU belongs to which file. Helpers throw Failure, and the extern "C" functions
// turn it into a return value.
constexpr u32 kBlock = 4096;
constexpr u32 kDefaultAu = 1u << 20;
constexpr u32 kFreeAus = 4;            // left free at the end of every disk
constexpr u32 kMaxFileNumber = 65535;  // keeps the file directory small
constexpr u32 kCompat = 0x0b200000;    // compatibility 11.2.0.0

struct Failure {
  std::string why;
};

[[noreturn]] void fail(std::string why) { throw Failure{std::move(why)}; }

// Entries one allocation-table block holds, rounded down to a multiple of DGM_AT_MULTIPLE: if the
// multiple were 64, room for 500 would give 448. write_disk and each_table both count with it, so
// tables are read back where they were written.
u32 at_entries(u32 block_size) {
  return DGM_AT_MULTIPLE *
         (((block_size - DGM_AT_FIXED - DGM_KFBH_SIZE) / DGM_AT_ENTRY_SIZE) / DGM_AT_MULTIPLE);
}

bool power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up to the smallest n with 2^n at least v: 131072 gives 17, and 5 would give 3. put_entry
// passes stripe sizes that lay_file has checked to be powers of two, where the result is exact.
u32 log2_of(u64 v) {
  u32 n = 0;
  while ((1ull << n) < v) n++;
  return n;
}

// file_word joins the file number with flag bits such as DGM_KFDAT1_VALID, so mask it with
// DGM_KFDAT1_FNUMMSK before comparing numbers.
struct AtEntry {
  u32 extent = 0;
  u32 file_word = 0;  // 0: free
};

struct Disk {
  std::vector<AtEntry> at;  // by AU
  // Only moves forward. AU 2 is kept for the first directory extent, even on disks that hold no
  // copy of it.
  u32 next_au = 3;          // data from AU 3
  u32 f1b1 = 0;
  int fd = -1;
};

// One run of file data for one disk. data points into the caller's buffer and is not copied, so
// that buffer must live until write_disk has run.
struct Piece {
  u32 disk;
  u64 offset;
  const u8 *data;
  u32 len;
};

struct Place {
  u32 disk;
  u32 au;
};

struct Entry {  // what one file directory block says
  u32 number;
  u64 size;
  u32 extents;
  u32 block_size;
  u32 copies;
  u32 breaks[3];
  u32 stripe_size;  // 0: not striped
  u32 width;
  u8 extent_log2[4];
};

// An AU of a file's indirect extent: its extent-map blocks point at the file's extents.
struct XmapAu {
  u32 disk, au;
  u32 file;
  u32 v;       // indirect extent number without its copy slot
  u32 copies;  // of the data extents
  // Each copy of each indirect AU carries the file's full list; put_xmap picks the range its block
  // covers.
  std::vector<Place> extents;  // by extent number
};

struct Layout {
  const dg_group_spec *g;
  u32 au;
  u32 bpa;     // blocks per AU
  u32 stride;  // AUs per stride; 0 until the disk size is known (one stride)
  std::vector<Disk> disks;
  std::vector<XmapAu> xmaps;
  std::vector<std::vector<Place>> dir;  // copies of each directory extent
  std::vector<Entry> entries;
  std::vector<Piece> pieces;
  u32 turn = 0;  // the disk the next extent starts on
  dgm_time when;
};

// The first two AUs of every stride hold the disk's own metadata.
bool stride_head(u32 stride, u64 au) { return (stride != 0 ? au % stride : au) < 2; }

// `aus` AUs in a row outside the stride heads; word: the file number and its flags.
u32 allocate(Layout &l, u32 disk, u32 aus, u32 word, u32 extent) {
  // Walks forward until enough AUs in a row miss the stride heads; meeting a head restarts the run
  // just behind it. With stride 8, next_au 6 and four AUs wanted, 6 and 7 fit but 8 and 9 are
  // heads, so the run becomes 10 to 13 and next_au 14. AUs 6 and 7 stay free. All AUs of a run get
  // the same extent number.
  Disk &d = l.disks[disk];
  u32 first = d.next_au;
  for (u32 j = 0; j < aus;) {
    if (stride_head(l.stride, u64(first) + j)) {
      first += j + 1;
      j = 0;
    } else {
      j++;
    }
  }
  d.next_au = first + aus;
  if (d.at.size() < d.next_au) d.at.resize(d.next_au);
  for (u32 j = 0; j < aus; j++) d.at[first + j] = {extent, word | DGM_KFDAT1_VALID};
  return first;
}

// The directory has one block per file number, so the highest number sets its length: with 256
// blocks per AU, top file 300 needs 300 / 256 + 1 = 2 extents. The copies of extent v go to disk v
// and the disks after it, modulo the disk count.
void lay_directory(Layout &l, u32 top_file) {
  u32 n = static_cast<u32>(l.disks.size());
  u32 copies = l.g->redundancy;
  u32 extents = top_file / l.bpa + 1;
  for (Disk &d : l.disks) d.at.resize(3);
  for (u32 v = 0; v < extents; v++) {
    std::vector<Place> places;
    for (u32 i = 0; i < copies; i++) {
      u32 disk = (v + i) % n;
      // A mirrored group reserves three slots per extent whatever its copy count: with two copies,
      // extent 1 takes slots 3 and 4, and 5 stays unused. dir_block divides by DGM_META_SLOTS to
      // get the extent back.
      u32 slot = copies == 1 ? v : v * DGM_META_SLOTS + i;
      u32 au;
      if (v == 0) {
        // Extent 0 has a fixed place, which write_disk records in the disk header through f1b1; on
        // disks without a copy f1b1 stays 0.
        au = 2;
        l.disks[disk].at[2] = {slot, DGM_FD_FILE | DGM_KFDAT1_VALID};
        l.disks[disk].f1b1 = 2;
      } else {
        au = allocate(l, disk, 1, DGM_FD_FILE, slot);
      }
      places.push_back({disk, au});
    }
    l.dir.push_back(places);
  }
  Entry self{DGM_FD_FILE, u64(extents) * l.au, extents * copies, kBlock, copies,
             {DGM_NO_BREAK, DGM_NO_BREAK, DGM_NO_BREAK}, 0, 1, {0, 0, 0, 0}};
  l.entries.push_back(self);
}

// Checks the file's shape, then allocates whole extent sets until they cover f.size. A set is
// width columns of one extent per copy, and the data goes round the columns stripe by stripe. The
// last set is allocated in full even if the data ends early; an empty file gets no data extents.
void lay_file(Layout &l, const dg_file_spec &f) {
  u32 n = static_cast<u32>(l.disks.size());
  Entry e{};
  e.number = f.number;
  e.size = f.size;
  e.block_size = f.block_size ? f.block_size : kBlock;
  e.copies = f.copies ? f.copies : l.g->redundancy;
  e.stripe_size = f.stripe_size;
  e.width = f.stripe_size ? f.width : 1;
  bool any_break = f.breaks[0] || f.breaks[1] || f.breaks[2];
  // Three zero counts mean that the first extent size holds for the whole file. Otherwise each
  // count says how many extents, mirror copies not included, use that size, and a zero skips the
  // size.
  for (int i = 0; i < 3; i++) e.breaks[i] = any_break ? f.breaks[i] : DGM_NO_BREAK;
  memcpy(e.extent_log2, f.extent_log2, 4);
  std::string what = "file " + std::to_string(f.number) + ": ";
  if (f.number < 2 || f.number > kMaxFileNumber) fail(what + "number must be 2 to 65535");
  // With no more copies than disks, copies placed on consecutive disks never share one.
  // dg_disk_file_map reads the count back through a mask of 15.
  if (e.copies < 1 || e.copies > 15 || e.copies > n) fail(what + "more copies than disks");
  if (e.block_size % 512 != 0) fail(what + "block size must be a multiple of 512");
  u32 stripe = f.stripe_size ? f.stripe_size : l.au;
  // An unstriped file uses the AU as its stripe, so its block size must divide the AU: 1536 passes
  // the test for multiples of 512 but fails here. No file block is thus split over two pieces.
  if (!power_of_two(stripe) || stripe > l.au || stripe < 512 || stripe % e.block_size != 0)
    fail(what + "stripe size must be a power of two of whole blocks, at most the AU size");
  if (e.width < 1 || e.width > 255) fail(what + "width must be 1 to 255");
  // Each set takes the width off breaks[cls] below; a count that is not a multiple would step past
  // zero and wrap.
  for (int i = 0; i < 3; i++)
    if (e.breaks[i] != DGM_NO_BREAK && e.breaks[i] % e.width != 0)
      fail(what + "extent counts must be multiples of the width");
  for (int i = 0; i < 4; i++)
    if (e.extent_log2[i] > 6) fail(what + "extents hold at most 64 AUs");

  // The fourth count is never used up, so the search for a non-zero one ends there at the latest.
  u32 breaks[4] = {e.breaks[0], e.breaks[1], e.breaks[2], DGM_NO_BREAK};
  u32 cls = 0;
  u64 done = 0;
  u32 set = 0;
  const u32 per_set = e.width * e.copies;
  std::vector<Place> extents;
  while (done < f.size) {
    while (breaks[cls] == 0) cls++;
    u32 z = 1u << e.extent_log2[cls];
    std::vector<std::vector<Place>> column(e.width);
    for (u32 c = 0; c < e.width; c++) {
      // turn runs on across columns, sets and files, which spreads the first copies over the
      // disks. With three disks and two copies, turns 0, 1 and 2 use disks 0 and 1, 1 and 2, 2 and
      // 0.
      u32 start = l.turn++ % n;
      for (u32 i = 0; i < e.copies; i++) {
        u32 disk = (start + i) % n;
        // Numbers run over copies, then columns, then sets: with width 2 and two copies, set 1,
        // column 1, copy 0 is 1 * 4 + 1 * 2 + 0 = 6. extents is filled in the same order, so its
        // index is the extent number, as put_xmap needs.
        u32 extent = set * per_set + c * e.copies + i;
        column[c].push_back({disk, allocate(l, disk, z, f.number, extent)});
        extents.push_back(column[c].back());
      }
    }
    // Stripes in one extent. With 1 MiB AUs, 128 KiB stripes and one AU per extent there are 8
    // rows; at width 4, row 2, column 1 holds stripe 2 * 4 + 1 = 9 of the set, counted from 0.
    u32 rows = (l.au / stripe) * z;
    for (u32 r = 0; r < rows && done < f.size; r++)
      for (u32 c = 0; c < e.width && done < f.size; c++) {
        u32 len = static_cast<u32>(std::min<u64>(stripe, f.size - done));
        for (const Place &p : column[c])
          l.pieces.push_back({p.disk, u64(p.au) * l.au + u64(r) * stripe, f.data + done, len});
        done += len;
      }
    if (breaks[cls] != DGM_NO_BREAK) breaks[cls] -= e.width;
    set++;
  }
  e.extents = set * per_set;
  l.entries.push_back(e);
  // Indirect extents after the data, one AU each, with the metadata's copies: three slots
  // per extent in a mirrored group.
  const u32 copies = l.g->redundancy;
  for (u32 v = 0; v < f.indirect; v++) {
    u32 start = l.turn++ % n;
    for (u32 i = 0; i < copies; i++) {
      u32 disk = (start + i) % n;
      u32 slot = copies == 1 ? v : v * DGM_META_SLOTS + i;
      u32 au = allocate(l, disk, 1, f.number | DGM_KFDAT1_INDIRECT, slot);
      // The map AU is placed by the group's redundancy, but its blocks record e.copies, the data's
      // own count; the two can differ.
      l.xmaps.push_back({disk, au, f.number, v, e.copies, extents});
    }
  }
}

// Sets only these fields, so b must be zeroed beforehand. write_block seals the block once its
// body is complete.
void put_header(u8 *b, u8 type, u32 blk, u32 obj) {
  b[DGM_KFBH_ENDIAN] = 1;
  b[DGM_KFBH_HARD] = DGM_HARD_4K;
  b[DGM_KFBH_TYPE] = type;
  b[DGM_KFBH_DATFMT] = 1;
  dgm_put32(b + DGM_KFBH_BLK, blk);
  dgm_put32(b + DGM_KFBH_OBJ, obj);
}

void put_text(u8 *p, const std::string &s) {
  memcpy(p, s.data(), std::min<size_t>(s.size(), DGM_HDR_NAME_LEN));
}

// Marks the entry allocated through the lowest bit of DGM_FD_INCARN; dg_disk_file_create clears
// that word again. The size is split into two words: 5 GiB becomes high 1 and low 0x40000000. An
// unstriped file stores 0 for both width and stripe size.
void put_entry(u8 *b, const Entry &e, const dgm_time &when) {
  u8 *p = b + DGM_KFBH_SIZE;
  dgm_put32(p + DGM_FD_INCARN, 1);
  dgm_put32(p + DGM_FD_HIBYTES, static_cast<u32>(e.size >> 32));
  dgm_put32(p + DGM_FD_LOBYTES, static_cast<u32>(e.size));
  dgm_put32(p + DGM_FD_XTNTCNT, e.extents);
  dgm_put32(p + DGM_FD_BLKSIZE, e.block_size);
  p[DGM_FD_FILETYPE] = e.number == DGM_FD_FILE ? 15 : 1;
  p[DGM_FD_DXRS] = static_cast<u8>(e.copies);
  for (int i = 0; i < 3; i++) dgm_put32(p + DGM_FD_DXSIZ + 4 * i, e.breaks[i]);
  p[DGM_FD_STRPWDTH] = e.stripe_size ? static_cast<u8>(e.width) : 0;
  p[DGM_FD_STRPSZ] = e.stripe_size ? static_cast<u8>(log2_of(e.stripe_size)) : 0;
  dgm_time_put(p + DGM_FD_CRETS, &when);
  dgm_time_put(p + DGM_FD_MODTS, &when);
  memcpy(p + DGM_FD_DASZ, e.extent_log2, 4);
}

// Continues after a short write. A return of 0 counts as failure too, so the loop cannot spin.
void pwrite_all(int fd, const void *buf, size_t size, u64 offset) {
  const u8 *p = static_cast<const u8 *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) fail("write failed");
    done += static_cast<size_t>(n);
  }
}

void pread_all(int fd, void *buf, size_t size, u64 offset) {
  u8 *p = static_cast<u8 *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) fail("read failed");
    done += static_cast<size_t>(n);
  }
}

// The seal comes directly before the write, so every field must be in b by now; a block changed
// later has to pass through here again.
void write_block(int fd, u8 *b, u64 offset) {
  dgm_seal(b, kBlock);
  pwrite_all(fd, b, kBlock, offset);
}

// A piece of file data; its zero blocks stay holes of the sparse image.
void write_data(int fd, const u8 *p, u32 len, u64 offset) {
  // Skipping zeros works because dg_disk_make truncates the image first, so unwritten ranges read
  // as zeros. The last chunk may be short: a 512-byte stripe is tested and written as 512 bytes.
  for (u32 at = 0; at < len; at += kBlock) {
    const u32 n = std::min(kBlock, len - at);
    if (std::any_of(p + at, p + at + n, [](u8 c) { return c != 0; }))
      pwrite_all(fd, p + at, n, offset + at);
  }
}

// The allocation-table entry of an AU as the disk keeps it.
AtEntry at_entry(const Disk &d, u32 stride, u32 au) {
  // A stride's first AU is recorded as extent 0; the scan numbers it by its stride.
  if (stride_head(stride, au)) return {au % stride == 0 ? 0 : au, DGM_KFDAT1_VALID};
  return au < d.at.size() ? d.at[au] : AtEntry{};
}

// An extent-map block of an indirect extent: the pointers to the file's extents from its
// first one on, unused pointers all ones.
void put_xmap(u8 *b, const XmapAu &x, u32 block) {
  // block counts through the whole map, across all indirect extents. If a block held 480 pointers,
  // block 2 would begin at extent 960. Blocks past the last extent are still written, with a used
  // count of 0.
  constexpr u32 kPointers =
      DGM_KFFIX_MULTIPLE * (((kBlock - DGM_KFFIXE_AU) / 8) / DGM_KFFIX_MULTIPLE);
  const u64 first = u64(block) * kPointers;
  u32 used = 0;
  for (u32 i = 0; i < kPointers; i++) {
    const u32 off = 8 * i;
    const u64 ext = first + i;
    if (ext < x.extents.size()) {
      dgm_put32(b + DGM_KFFIXE_AU + off, x.extents[ext].au);
      dgm_put16(b + DGM_KFFIXE_DISK + off, static_cast<u16>(x.extents[ext].disk));
      b[DGM_KFFIXE_FLAGS + off] = 3;  // valid, allocated
      used++;
    } else {
      dgm_put32(b + DGM_KFFIXE_AU + off, 0xFFFFFFFFu);
      dgm_put16(b + DGM_KFFIXE_DISK + off, 0xFFFF);
    }
  }
  dgm_put32(b + DGM_KFFIXB_DXSN, static_cast<u32>(first));
  dgm_put16(b + DGM_KFFIXB_XTNTBLK, static_cast<u16>(used));
  b[DGM_KFFIXB_DXRS] = static_cast<u8>(x.copies);
}

// Writes one image, which must already be open in d.fd at its full length. stride is a parameter
// because l.stride may be 0, and it must be a whole multiple of the entries per table block, or
// the tables would not cover it.
void write_disk(const Layout &l, u32 index, u32 aus, u32 stride) {
  const Disk &d = l.disks[index];
  const u32 phys = DGM_KFOBJ_PHYS | index;
  const u32 entries = at_entries(kBlock);
  const u32 tables = stride / entries;
  std::vector<u8> b(kBlock);
  // Every block is built in the one buffer, so it is cleared first; otherwise fields left unset
  // would keep the previous block's bytes.
  auto fresh = [&](u8 type, u32 blk, u32 obj) {
    std::fill(b.begin(), b.end(), 0);
    put_header(b.data(), type, blk, obj);
  };
  for (u64 head = 0; head < aus; head += stride) {
    // The stride's first AU: the disk header (AU 0 only), free space, the stride's
    // allocation table, the rest empty; its blocks are numbered by the stride.
    const u32 k = static_cast<u32>(head / stride);
    // Blocks here are numbered by stride, not by AU: with 256 blocks per AU the second stride
    // starts at 256, while its second AU is numbered from (head + 1) * 256.
    const u32 base = k * l.bpa;
    const u64 at = head * l.au;
    if (k == 0) {
      fresh(DGM_KFBTYP_DISKHEAD, 0, phys);
      char name[40];
      snprintf(name, sizeof name, "%s_%04u", l.g->group, index);
      dgm_put32(b.data() + DGM_HDR_COMPAT, kCompat);
      dgm_put16(b.data() + DGM_HDR_DSKNUM, static_cast<u16>(index));
      b[DGM_HDR_GRPTYP] = l.g->redundancy;
      b[DGM_HDR_HDRSTS] = DGM_HDRSTS_MEMBER;
      put_text(b.data() + DGM_HDR_DSKNAME, name);
      put_text(b.data() + DGM_HDR_GRPNAME, l.g->group);
      put_text(b.data() + DGM_HDR_FGNAME, name);
      dgm_time_put(b.data() + DGM_HDR_CRESTMP, &l.when);
      dgm_time_put(b.data() + DGM_HDR_MNTSTMP, &l.when);
      dgm_put16(b.data() + DGM_HDR_SECSIZE, 512);
      dgm_put16(b.data() + DGM_HDR_BLKSIZE, static_cast<u16>(kBlock));
      dgm_put32(b.data() + DGM_HDR_AUSIZE, l.au);
      dgm_put32(b.data() + DGM_HDR_MFACT, stride);
      dgm_put32(b.data() + DGM_HDR_DSKSIZE, aus);
      dgm_put32(b.data() + DGM_HDR_F1B1LOCN, d.f1b1);
      dgm_time_put(b.data() + DGM_HDR_GRPSTMP, &l.when);
    } else {
      fresh(DGM_KFBTYP_PST_NONE, base, phys);
    }
    write_block(d.fd, b.data(), at);
    fresh(DGM_KFBTYP_FREESPC, base + 1, phys);
    write_block(d.fd, b.data(), at + kBlock);
    for (u32 j = 0; j < tables; j++) {
      fresh(DGM_KFBTYP_ALLOCTBL, base + DGM_AT_FIRST_BLOCK + j, phys);
      const u64 first = head + u64(j) * entries;
      dgm_put32(b.data() + DGM_AT_AUNUM, static_cast<u32>(first));
      // Entries past the end of the disk stay zero.
      for (u32 e = 0; e < entries && first + e < aus; e++) {
        const AtEntry a = at_entry(d, stride, static_cast<u32>(first + e));
        u8 *p = b.data() + DGM_AT_ENTRIES + e * DGM_AT_ENTRY_SIZE;
        dgm_put32(p, a.extent);
        dgm_put32(p + 4, a.file_word);
      }
      write_block(d.fd, b.data(), at + u64(DGM_AT_FIRST_BLOCK + j) * kBlock);
    }
    for (u32 i = DGM_AT_FIRST_BLOCK + tables; i < l.bpa; i++) {
      fresh(DGM_KFBTYP_PST_NONE, base + i, phys);
      write_block(d.fd, b.data(), at + u64(i) * kBlock);
    }
    // Its second AU: empty blocks numbered by the AU; the disk's heartbeat ends AU 1.
    if (head + 1 >= aus) break;
    for (u32 i = 0; i < l.bpa; i++) {
      // This is the block that dg_disk_beat looks for, at two AUs minus one block.
      bool beat = k == 0 && i == l.bpa - 1;
      fresh(beat ? DGM_KFBTYP_HBEAT : DGM_KFBTYP_PST_NONE, static_cast<u32>(head + 1) * l.bpa + i,
            phys);
      write_block(d.fd, b.data(), at + l.au + u64(i) * kBlock);
    }
  }
  // File directory copies on this disk.
  for (size_t v = 0; v < l.dir.size(); v++)
    for (const Place &p : l.dir[v]) {
      if (p.disk != index) continue;
      for (u32 i = 0; i < l.bpa; i++) {
        u32 number = static_cast<u32>(v) * l.bpa + i;
        fresh(DGM_KFBTYP_FILEDIR, number, DGM_FD_FILE);
        // A number without an entry gets a header and an empty body. Its zero block size is what
        // set_allocated and dg_disk_file_map take to mean that there is no entry.
        for (const Entry &e : l.entries)
          if (e.number == number) put_entry(b.data(), e, l.when);
        write_block(d.fd, b.data(), u64(p.au) * l.au + u64(i) * kBlock);
      }
    }
  for (const XmapAu &x : l.xmaps) {
    if (x.disk != index) continue;
    for (u32 i = 0; i < l.bpa; i++) {
      const u32 block = x.v * l.bpa + i;
      fresh(DGM_KFBTYP_INDIRECT, block | DGM_KFBLK_TYPE, x.file);
      put_xmap(b.data(), x, block);
      write_block(d.fd, b.data(), u64(x.au) * l.au + u64(i) * kBlock);
    }
  }
  for (const Piece &p : l.pieces)
    if (p.disk == index) write_data(d.fd, p.data, p.len, p.offset);
}

dgm_time now_time() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  return {u32(tm.tm_year + 1900), u32(tm.tm_mon + 1), u32(tm.tm_mday), u32(tm.tm_hour),
          u32(tm.tm_min), u32(tm.tm_sec), 0, 0};
}

// Runs before anything is laid out or written. The name becomes part of the image file names, and
// the allowed characters include no path separator. Redundancy doubles as the number of metadata
// copies, hence the comparison with the disk count. A stride of 0 passes and means a single
// stride, sized later by dg_disk_make.
void check_group(const dg_group_spec &g) {
  size_t len = g.group != nullptr ? strlen(g.group) : 0;
  if (len < 1 || len > 30) fail("group name must be 1 to 30 characters");
  for (size_t i = 0; i < len; i++) {
    char c = g.group[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
      fail("group name may hold A-Z, 0-9, _ and $ only");
  }
  if (g.disks < 1 || g.disks > 1000) fail("disks must be 1 to 1000");
  if (g.redundancy < DGM_GRPTYP_EXTERNAL || g.redundancy > DGM_GRPTYP_HIGH)
    fail("redundancy must be external, normal or high");
  if (g.redundancy > g.disks) fail("redundancy needs as many disks as copies");
  u32 au = g.au_size ? g.au_size : kDefaultAu;
  if (!power_of_two(au) || au < 65536 || au > 67108864) fail("AU size must be 64K to 64M");
  // A stride's allocation table lies in its first AU after the disk header and free space.
  const u32 entries = at_entries(kBlock);
  if (g.stride % entries != 0 || g.stride / entries > au / kBlock - DGM_AT_FIRST_BLOCK)
    fail("stride must be a multiple of " + std::to_string(entries) +
         " AUs whose table fits its first AU");
}

// The disk number of a group's image name "G_N.img", or -1 for a name that is not one: the
// images of group "DATA_X" are not group "DATA"'s.
long image_number(const std::string &name, const std::string &group) {
  const std::string prefix = group + "_";
  if (name.size() <= prefix.size() + 4 || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - 4, 4, ".img") != 0)
    return -1;
  // For group "DATA", "DATA_12.img" leaves "12", while "DATA_X_0.img" leaves "X_0" and is
  // rejected. The limit of nine digits keeps stol from overflowing.
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stol(digits);
}

// The images in dir: every one, or those of `group`, in name order.
std::vector<std::string> images(const char *dir, const char *group) {
  std::vector<std::string> out;
  DIR *d = opendir(dir);
  if (d == nullptr) fail(std::string("cannot read ") + dir);
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    const bool any = group == nullptr && n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0;
    if (any || (group != nullptr && image_number(n, group) >= 0))
      out.push_back(std::string(dir) + "/" + n);
  }
  closedir(d);
  // Name order is not disk order: "G_10.img" sorts before "G_2.img". Group::load does not depend
  // on it, as it takes the number from each disk header.
  std::sort(out.begin(), out.end());
  return out;
}

struct Fd {
  int fd;
  explicit Fd(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd < 0) fail("cannot open " + path);
  }
  ~Fd() { close(fd); }
};

int report(const Failure &f, char *err, size_t cap) {
  if (err != nullptr && cap > 0) snprintf(err, cap, "%s", f.why.c_str());
  return -1;
}

// A group's images as the instance keeps them: each disk's header facts and
// allocation table, indexed by disk number.
struct GroupDisk {
  int fd = -1;
  u32 aus = 0;
  u32 stride = 0;
  u32 tables = 0;           // allocation-table blocks of a stride
  std::vector<AtEntry> at;  // by AU
  bool dirty = false;
};

// Calls fn(byte offset of the table block, AU its first entry describes, entries it holds)
// for every allocation-table block of the disk, stride by stride.
template <class Fn>
void each_table(const GroupDisk &d, u32 au_size, Fn fn) {
  // If a block held 448 entries, a disk of 1000 AUs with stride 896 would give calls for AUs 0 to
  // 447, 448 to 895 and 896 to 999, the last with count 104. A stride of 0 would never end the
  // loop, so Group::load refuses it.
  const u32 entries = at_entries(kBlock);
  for (u64 head = 0; head < d.aus; head += d.stride)
    for (u32 j = 0; j < d.tables; j++) {
      const u64 first = head + u64(j) * entries;
      if (first >= d.aus) return;
      fn(head * au_size + u64(DGM_AT_FIRST_BLOCK + j) * kBlock, static_cast<u32>(first),
         static_cast<u32>(std::min<u64>(entries, d.aus - first)));
    }
}

struct Group {
  u32 au = 0;
  u32 bpa = 0;
  u8 redundancy = DGM_GRPTYP_EXTERNAL;
  std::vector<GroupDisk> disks;

  // The destructor does not run for an object whose constructor throws, so files opened so far are
  // closed here before the failure goes on.
  explicit Group(const std::vector<std::string> &paths) {
    try {
      load(paths);
    } catch (const Failure &) {
      close_all();
      throw;
    }
  }
  ~Group() { close_all(); }
  void close_all() {
    for (GroupDisk &d : disks)
      if (d.fd >= 0) close(d.fd);
    disks.clear();
  }
  void load(const std::vector<std::string> &paths) {
    if (paths.empty()) fail("no disks");
    disks.resize(paths.size());
    std::vector<u8> b(kBlock);
    const u32 entries = at_entries(kBlock);
    for (const std::string &path : paths) {
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) fail("cannot open " + path);
      ssize_t got = pread(fd, b.data(), kBlock, 0);
      if (got != static_cast<ssize_t>(kBlock)) {
        close(fd);
        fail(path + ": no disk header");
      }
      u32 number = dgm_get16(b.data() + DGM_HDR_DSKNUM);
      // Numbers must lie below the path count and not repeat, so after the loop each slot of disks
      // has its own open file, whatever the order of paths.
      if (number >= disks.size() || disks[number].fd >= 0) {
        close(fd);
        fail(path + ": disk number out of place");
      }
      GroupDisk &d = disks[number];
      d.fd = fd;
      au = dgm_get32(b.data() + DGM_HDR_AUSIZE);
      bpa = au / kBlock;
      redundancy = b[DGM_HDR_GRPTYP];
      d.aus = dgm_get32(b.data() + DGM_HDR_DSKSIZE);
      d.stride = dgm_get32(b.data() + DGM_HDR_MFACT);
      if (d.stride == 0) fail(path + ": no stride");
      d.tables = (d.stride + entries - 1) / entries;
      d.at.resize(d.aus);
    }
    for (GroupDisk &d : disks)
      each_table(d, au, [&](u64 at, u32 first, u32 count) {
        pread_all(d.fd, b.data(), kBlock, at);
        for (u32 e = 0; e < count; e++) {
          const u8 *p = b.data() + DGM_AT_ENTRIES + e * DGM_AT_ENTRY_SIZE;
          d.at[first + e] = {dgm_get32(p) & DGM_KFDAT0_XNUMMSK, dgm_get32(p + 4)};
        }
      });
    if (redundancy < DGM_GRPTYP_EXTERNAL || redundancy > disks.size()) fail("bad redundancy");
  }
  // A copy would close the same descriptors a second time.
  Group(const Group &) = delete;
  Group &operator=(const Group &) = delete;
  // Byte offset of a directory block within the copy at p. With 256 blocks per AU, file 300 is
  // block 300 % 256 = 44 of its AU.
  u64 block_at(const Place &p, u32 number) const {
    return u64(p.au) * au + u64(number % bpa) * kBlock;
  }
};

constexpr u32 kNone = ~0u;

struct DirBlock {
  u32 disk = kNone;          // the copy read
  std::vector<Place> copies; // every copy of the block
};

// The directory block that describes file `number`, read into b.
DirBlock dir_block(const Group &g, u32 number, std::vector<u8> &b) {
  // Finds the copies through the loaded allocation tables, then reads them in disk order until one
  // carries the right number and type. If none does, disk stays kNone and b holds nothing usable,
  // so test disk before using b.
  DirBlock out;
  const bool mirrored = g.redundancy != DGM_GRPTYP_EXTERNAL;
  for (u32 disk = 0; disk < g.disks.size(); disk++)
    for (u32 au = 0; au < g.disks[disk].aus; au++) {
      const AtEntry &a = g.disks[disk].at[au];
      if ((a.file_word & DGM_KFDAT1_VALID) && (a.file_word & DGM_KFDAT1_FNUMMSK) == DGM_FD_FILE &&
          (mirrored ? a.extent / DGM_META_SLOTS : a.extent) == number / g.bpa)
        out.copies.push_back({disk, au});
    }
  for (const Place &p : out.copies) {
    pread_all(g.disks[p.disk].fd, b.data(), kBlock, g.block_at(p, number));
    if (dgm_get32(b.data() + DGM_KFBH_BLK) == number && b[DGM_KFBH_TYPE] == DGM_KFBTYP_FILEDIR) {
      out.disk = p.disk;
      break;
    }
  }
  return out;
}

// Sets or clears the allocated bit of every copy of the file's entry; the
// copies changed.
u32 set_allocated(const Group &g, u32 number, bool allocated) {
  // Clearing passes over copies that are already clear, so a second delete changes 0 copies and
  // its caller reports the file as not found. Setting counts a copy even if its bit was set, so a
  // repeated commit succeeds. Each copy is edited from its own content, and the file's AUs are
  // left alone.
  std::vector<u8> b(kBlock);
  u32 changed = 0;
  for (const Place &p : dir_block(g, number, b).copies) {
    const u64 at = g.block_at(p, number);
    pread_all(g.disks[p.disk].fd, b.data(), kBlock, at);
    if (dgm_get32(b.data() + DGM_KFBH_BLK) != number || b[DGM_KFBH_TYPE] != DGM_KFBTYP_FILEDIR)
      continue;
    u8 *incarn = b.data() + DGM_KFBH_SIZE + DGM_FD_INCARN;
    u32 word = dgm_get32(incarn);
    if (!allocated && !(word & 1)) continue;
    if (allocated && dgm_get32(b.data() + DGM_KFBH_SIZE + DGM_FD_BLKSIZE) == 0) continue;  // no entry
    dgm_put32(incarn, allocated ? word | 1 : word & ~1u);
    write_block(g.disks[p.disk].fd, b.data(), at);
    changed++;
  }
  return changed;
}

// Writes back all table blocks of a changed disk. Each is read first, so its header and other
// bytes are kept.
void flush_at(const Group &g, GroupDisk &d) {
  if (!d.dirty) return;
  std::vector<u8> b(kBlock);
  each_table(d, g.au, [&](u64 at, u32 first, u32 count) {
    pread_all(d.fd, b.data(), kBlock, at);
    for (u32 e = 0; e < count; e++) {
      u8 *p = b.data() + DGM_AT_ENTRIES + e * DGM_AT_ENTRY_SIZE;
      dgm_put32(p, d.at[first + e].extent);
      dgm_put32(p + 4, d.at[first + e].file_word);
    }
    write_block(d.fd, b.data(), at);
  });
  d.dirty = false;
}

// Frees every AU of the file.
void release_extents(Group &g, u32 number) {
  // The mask drops the flag bits, so indirect extents are freed together with the data. The tables
  // reach the images before this returns.
  for (GroupDisk &d : g.disks) {
    for (AtEntry &a : d.at)
      if ((a.file_word & DGM_KFDAT1_VALID) && (a.file_word & DGM_KFDAT1_FNUMMSK) == number) {
        a = AtEntry{};
        d.dirty = true;
      }
    flush_at(g, d);
  }
}

}  // namespace

extern "C" {

// Plans the whole group before creating any file, so a bad specification or too small a disk fails
// with existing images untouched. Returns 0, or -1 with the reason in err.
int dg_disk_make(const char *dir, const dg_group_spec *group, const dg_file_spec *files,
                 u32 nfiles, char *err, size_t cap) {
  Layout l;
  try {
    if (dir == nullptr || group == nullptr) fail("no directory or group");
    check_group(*group);
    l.g = group;
    l.au = group->au_size ? group->au_size : kDefaultAu;
    l.bpa = l.au / kBlock;
    l.when = group->created.year != 0 ? group->created : now_time();
    l.stride = group->stride;
    l.disks.resize(group->disks);
    u32 top = DGM_FD_FILE;
    for (u32 i = 0; i < nfiles; i++) {
      top = std::max(top, files[i].number);
      for (u32 j = 0; j < i; j++)
        if (files[j].number == files[i].number) fail("file number given twice");
    }
    // Needed before lay_directory, which sizes the directory by this number; the check in lay_file
    // would come too late.
    if (top > kMaxFileNumber) fail("file numbers go up to 65535");
    lay_directory(l, top);
    for (u32 i = 0; i < nfiles; i++) lay_file(l, files[i]);
    u32 need = 0;
    // All disks get one size, so the fullest decides. A given disk_bytes is rounded down to whole
    // AUs and must still reach this.
    for (const Disk &d : l.disks) need = std::max(need, d.next_au + kFreeAus);
    u64 aus64 = group->disk_bytes ? group->disk_bytes / l.au : need;
    if (aus64 < need) fail("disks too small for the files");
    const u32 entries = at_entries(kBlock);
    if (l.stride == 0 && aus64 > u64(entries) * (l.bpa - DGM_AT_FIRST_BLOCK))
      fail("disks too large for one stride");
    // Block numbers are 32 bits wide: with 256 blocks per AU the limit is 16777215 AUs.
    if (aus64 > 0xFFFFFFFFull / l.bpa) fail("disks too large");
    u32 aus = static_cast<u32>(aus64);
    // Rounded up to whole table blocks: at 448 entries, 1000 AUs would give 1344. This is never
    // shorter than the disk, so AUs 0 and 1 are the only heads, just as allocate assumed with
    // stride 0.
    u32 stride = l.stride != 0 ? l.stride : entries * ((aus + entries - 1) / entries);
    if (krg_mkdirs(dir) != 0) fail(std::string("cannot create ") + dir);
    for (u32 i = 0; i < group->disks; i++) {
      std::string path = std::string(dir) + "/" + group->group + "_" + std::to_string(i) + ".img";
      Disk &d = l.disks[i];
      d.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (d.fd < 0 || ftruncate(d.fd, static_cast<off_t>(u64(aus) * l.au)) != 0)
        fail("cannot create " + path);
      write_disk(l, i, aus, stride);
    }
    // Written whole: only now do the old group's disks past the new count go.
    const std::string prefix = std::string(dir) + "/";
    // Going from four disks to two removes images 2 and 3, which dg_disk_delete would otherwise
    // load as members of the group.
    for (const std::string &path : images(dir, group->group))
      if (image_number(path.substr(prefix.size()), group->group) >= long(group->disks))
        unlink(path.c_str());
  } catch (const Failure &f) {
    for (Disk &d : l.disks)
      if (d.fd >= 0) close(d.fd);
    return report(f, err, cap);
  }
  for (Disk &d : l.disks) close(d.fd);
  return 0;
}

u32 dg_disk_count_images(const char *dir, const char *group, char *first, size_t cap) {
  // Emptied before the other checks, so the caller gets a terminated string even when the result
  // is 0.
  if (first != nullptr && cap > 0) first[0] = '\0';
  if (dir == nullptr || group == nullptr) return 0;
  try {
    const std::vector<std::string> found = images(dir, group);
    if (!found.empty() && first != nullptr && cap > 0)
      snprintf(first, cap, "%s", found.front().c_str());
    return static_cast<u32>(found.size());
  } catch (const Failure &) {
    return 0;  // no directory: no images
  }
}

// Adds one to the heartbeat counter of each image in dir, whatever its group. The block's place
// follows from the AU size: 2 * 1048576 - 4096 = 2093056 for 1 MiB. The first failure ends the
// run, and images already done keep their new count.
int dg_disk_beat(const char *dir, char *err, size_t cap) {
  try {
    std::vector<u8> b(kBlock);
    for (const std::string &path : images(dir, nullptr)) {
      Fd f(path);
      pread_all(f.fd, b.data(), kBlock, 0);
      u32 au = dgm_get32(b.data() + DGM_HDR_AUSIZE);
      u64 at = 2ull * au - kBlock;
      pread_all(f.fd, b.data(), kBlock, at);
      if (b[DGM_KFBH_TYPE] != DGM_KFBTYP_HBEAT) fail(path + ": no heartbeat block");
      dgm_put32(b.data() + DGM_KFBH_SIZE, dgm_get32(b.data() + DGM_KFBH_SIZE) + 1);
      write_block(f.fd, b.data(), at);
    }
  } catch (const Failure &f) {
    return report(f, err, cap);
  }
  return 0;
}

// Only clears the allocated bit. The AUs stay marked with the file's number until
// dg_disk_file_create reuses that number or frees them on the way.
int dg_disk_delete(const char *dir, const char *group, u32 number, char *err, size_t cap) {
  try {
    std::vector<std::string> paths = images(dir, group);
    Group g(paths);
    if (set_allocated(g, number, false) == 0)
      fail("file " + std::to_string(number) + " not found");
  } catch (const Failure &f) {
    return report(f, err, cap);
  }
  return 0;
}

// Reserves AUs and writes an entry that is not yet allocated; dg_disk_file_commit sets the bit.
// The file is laid out unstriped, with one AU per extent and the group's redundancy. A block size
// of 0 is refused because it marks an empty directory block.
int dg_disk_file_create(const char *const *paths, u32 ndisks, u32 number, u64 size,
                        u32 block_size, char *err, size_t cap) {
  try {
    Group g(std::vector<std::string>(paths, paths + ndisks));
    if (number < 2 || number > kMaxFileNumber) fail("file number must be 2 to 65535");
    if (block_size == 0 || block_size % 512 != 0) fail("block size must be a multiple of 512");
    std::vector<u8> b(kBlock);
    DirBlock at = dir_block(g, number, b);
    // The directory is not extended here. With 256 blocks per AU and a single directory extent,
    // file numbers end at 255.
    if (at.disk == kNone) fail("no directory block for file " + std::to_string(number));
    if (dgm_get32(b.data() + DGM_KFBH_SIZE + DGM_FD_INCARN) & 1)
      fail("file " + std::to_string(number) + " exists");
    // Frees what dg_disk_delete or an uncommitted create left under this number; otherwise old and
    // new AUs would carry the same extent numbers.
    release_extents(g, number);
    const u32 n = static_cast<u32>(g.disks.size());
    const u32 copies = g.redundancy;
    // Rounded up and at least one: 2.5 AUs give 3 sets, and size 0 gives 1.
    const u64 sets = std::max<u64>(1, (size + g.au - 1) / g.au);
    for (u64 set = 0; set < sets; set++)
      for (u32 i = 0; i < copies; i++) {
        GroupDisk &d = g.disks[(set + i) % n];
        // First fit from AU 3. Stride heads need no test of their own, as their table entries
        // carry DGM_KFDAT1_VALID and so are not 0.
        u32 au = 3;
        while (au < d.aus && d.at[au].file_word != 0) au++;
        if (au >= d.aus) fail("no free AU for file " + std::to_string(number));
        d.at[au] = {static_cast<u32>(set * copies + i), number | DGM_KFDAT1_VALID};
        d.dirty = true;
      }
    // The tables go out before the entry, so the entry never describes AUs that are not yet
    // recorded. Running out of space throws earlier, with the new claims still only in memory.
    for (GroupDisk &d : g.disks) flush_at(g, d);
    Entry e{number, size, static_cast<u32>(sets * copies), block_size, copies,
            {DGM_NO_BREAK, DGM_NO_BREAK, DGM_NO_BREAK}, 0, 1, {0, 0, 0, 0}};
    std::fill(b.begin(), b.end(), 0);
    put_header(b.data(), DGM_KFBTYP_FILEDIR, number, DGM_FD_FILE);
    put_entry(b.data(), e, now_time());
    dgm_put32(b.data() + DGM_KFBH_SIZE + DGM_FD_INCARN, 0);  // not visible until committed
    for (const Place &p : at.copies) write_block(g.disks[p.disk].fd, b.data(), g.block_at(p, number));
  } catch (const Failure &f) {
    return report(f, err, cap);
  }
  return 0;
}

// A non-zero allocated completes dg_disk_file_create; 0 hides the file again but keeps its AUs
// reserved.
int dg_disk_file_commit(const char *const *paths, u32 ndisks, u32 number, int allocated,
                        char *err, size_t cap) {
  try {
    Group g(std::vector<std::string>(paths, paths + ndisks));
    if (set_allocated(g, number, allocated != 0) == 0)
      fail("file " + std::to_string(number) + " not found");
  } catch (const Failure &f) {
    return report(f, err, cap);
  }
  return 0;
}

int dg_disk_file_drop(const char *const *paths, u32 ndisks, u32 number, char *err, size_t cap) {
  try {
    Group g(std::vector<std::string>(paths, paths + ndisks));
    // The entry is cleared before the AUs are freed, so a stop in between leaves unused AUs
    // reserved and not an allocated file whose AUs are free.
    if (set_allocated(g, number, false) == 0)
      fail("file " + std::to_string(number) + " not found");
    release_extents(g, number);
  } catch (const Failure &f) {
    return report(f, err, cap);
  }
  return 0;
}

// Combines the directory entry with the allocation tables. A file that is not allocated is still
// described, with allocated 0, as long as its entry records a block size. If the file is not
// found, map is left unchanged.
int dg_disk_file_map(const char *const *paths, u32 ndisks, u32 number, dg_file_map *map,
                     char *err, size_t cap) {
  try {
    Group g(std::vector<std::string>(paths, paths + ndisks));
    std::vector<u8> b(kBlock);
    DirBlock at = dir_block(g, number, b);
    if (at.disk == kNone || dgm_get32(b.data() + DGM_KFBH_SIZE + DGM_FD_BLKSIZE) == 0)
      fail("file " + std::to_string(number) + " not found");
    const u8 *e = b.data() + DGM_KFBH_SIZE;
    *map = dg_file_map{};
    map->size = (u64(dgm_get32(e + DGM_FD_HIBYTES)) << 32) | dgm_get32(e + DGM_FD_LOBYTES);
    map->block_size = dgm_get32(e + DGM_FD_BLKSIZE);
    map->allocated = dgm_get32(e + DGM_FD_INCARN) & 1;
    map->copies = e[DGM_FD_DXRS] & 15;
    map->au_size = g.au;
    for (u32 disk = 0; disk < g.disks.size(); disk++)
      for (u32 au = 0; au < g.disks[disk].aus; au++) {
        const AtEntry &a = g.disks[disk].at[au];
        // Indirect extents count their slots from 0 too and would overwrite the data extents in
        // map->slots.
        if (!(a.file_word & DGM_KFDAT1_VALID) || (a.file_word & DGM_KFDAT1_INDIRECT) ||
            (a.file_word & DGM_KFDAT1_FNUMMSK) != number)
          continue;
        // Extents numbered DG_MAP_SLOTS or higher are left out without an error. nslots is the
        // highest recorded number plus one, so it can include slots that no AU filled.
        if (a.extent < DG_MAP_SLOTS) {
          map->slots[a.extent] = {disk, au};
          map->nslots = std::max(map->nslots, a.extent + 1);
        }
      }
  } catch (const Failure &f) {
    return report(f, err, cap);
  }
  return 0;
}

}  // extern "C"
