// Shared pieces of the fuzz targets: a private node root for the process, a
// compact encoding of store images, sample stores made through the exports,
// and the walk that reads every key of an opened store.
#ifndef FUZZ_FUZZ_COMMON_H
#define FUZZ_FUZZ_COMMON_H

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "krghost.h"
#include "registry/registry.h"

namespace krgfuzz {

using Page = std::array<u8, PROPR_PAGE_SIZE>;
// Store pages by store page number; pages not listed are zero.
using Image = std::map<u32, Page>;

// Pages a sample location holds beyond the prefix; patches past it are dropped.
inline constexpr u32 kStorePages =
    u32((krghost::kMinLocBytes - PROPR_PREFIX_BYTES) / PROPR_PAGE_SIZE);

// A fault the harness finds in the code under test: reported and fatal, so
// that libFuzzer keeps the input.
#define KRGFUZZ_CHECK(cond)                                                         \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The process's caller: node root (trace log discarded), the server with
// its contexts and the store it opens, and the configured location path of
// the writable copies.
struct Env {
  krghost::Server server;
  std::string root;
  std::string loc_path;     // configured location (with prefix)
  std::string backup_path;  // backup image (without prefix)
};
Env &env();

// Image encoding: records of u32 page, u16 offset, u16 length (little-endian)
// and the bytes, laid over zero pages.  Records that leave the store or the
// page are clipped or dropped, so every input decodes.
void decode_patches(const u8 *data, size_t size, Image *image);
std::vector<u8> encode_patches(const Image &image);
// Recomputes the checksum of every page whose byte 0 asks for one.
void rechecksum(Image *image);

// Writes the image into `path` (recreated), store page n at prefix + n * 4096,
// the file `bytes` long (0: sized to hold a sample store).  False when the
// file cannot be written.
bool write_image(const std::string &path, const Image &image, u64 prefix, u64 bytes = 0);
// Reads the non-zero store pages of a location file.
Image read_image(const std::string &path, u64 prefix);

// Sample stores made through the exports on env().loc_path; see seedgen.
enum Sample { kSampleSmall = 0, kSampleSpilled = 1, kSampleInterrupted = 2, kSampleCount = 3 };
Image make_sample(Sample which);

// Checks, when it goes, that the caller's memory holds as many blocks as when
// it came.
struct LeakCheck {
  LeakCheck();
  ~LeakCheck();
  size_t before;
};
// Throws away the trace lines and alerts kept so far.
void drain_output();

// Reads every key reachable from the first keys of the open store: opens,
// values, security, subkey lists, bounded in depth and count.
void walk_store();
// One small change on the open writable store: a key created under SYSTEM
// with a value, then deleted.  Only the status codes matter.
void touch_store();

// With `backup`, opens `image` in the backup boot mode and walks it; with
// `writable`, opens a copy at the configured location, recovers, walks and
// changes it.  Each open is terminated and the caller's memory checked for
// leaks.
void open_and_walk(const Image &image, bool backup, bool writable);

// Byte offset of the log metadata page that the image's boot block records.
u32 image_lsst(const Image &image);

// Page-level decoding of one entry directory of format `f` (a node's, a
// slotted page's): listing, lookups of every entry by name, a deletion and
// an insertion of `name`, each checked against what a sound directory
// implies; a damaged directory must be refused with 26 and left unchanged.
void fuzz_directory(const propr_fmt &f, const Page &page, u32 start, const std::string &name);
// A handle good for page-level calls: no locations, the sample store's
// geometry.
proprhandle *page_handle();
// The input's bytes as one page, zero-padded; the rest goes to *rest.
Page take_page(const u8 *&data, size_t &size);
// The flag byte that starts an input, taken off it; false for an empty input.
bool take_flags(const u8 *&data, size_t &size, u8 *flags);

}  // namespace krgfuzz

#endif  // FUZZ_FUZZ_COMMON_H
