// Owner or group name database page, read as a current and as a 9.2 page:
// every id's entry, the lookup of each name found, and the addition of a
// name.  Input: the 4096-byte page, then the name to add.
#include <cstring>

#include "format92/format92.h"
#include "fuzz_common.h"

namespace {

void fuzz_db(const propr_fmt &f, const krgfuzz::Page &page, const std::string &name) {
  using krgfuzz::Page;
  const u32 count = proprut_be32_at(page.data(), f.db_base);
  for (u32 id = 1; id <= count && id <= PROPR_PAGE_SIZE / 8; ++id) {
    const u8 *entry = nullptr;
    u32 len = 0, entry_id = 0;
    if (proprut_db_entry(f, page.data(), id, &entry, &len, &entry_id) != 0) continue;
    KRGFUZZ_CHECK(entry >= page.data() && entry + len + 4 <= page.data() + page.size());
    const std::string found(reinterpret_cast<const char *>(entry), len);
    u32 fid = 0;
    const u32 rc = proprut_db_find(f, page.data(), found.data(), len, &fid);
    // An empty name is passed over by the lookup.
    KRGFUZZ_CHECK(rc == 0 || rc == PROPR_ERR_STORAGE || (len == 0 && rc == PROPR_ENTRY_NOT_FOUND));
  }
  Page copy = page;
  u32 id = 0;
  const u32 rc = proprut_db_add(f, 0, "", copy.data(), name.data(), u32(name.size()), &id);
  if (rc != 0) {
    KRGFUZZ_CHECK(rc == PROPR_ERR_STORAGE && copy == page);
    return;
  }
  // The new name is the entry of the new id.
  const u8 *entry = nullptr;
  u32 len = 0, entry_id = 0;
  KRGFUZZ_CHECK(proprut_db_entry(f, copy.data(), id, &entry, &len, &entry_id) == 0);
  KRGFUZZ_CHECK(entry_id == id && len == name.size() && std::memcmp(entry, name.data(), len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  using namespace krgfuzz;
  const Page page = take_page(data, size);
  const std::string name(reinterpret_cast<const char *>(data), std::min<size_t>(size, 300));
  (void)proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(page.data()), PROPR_BLK_DB);
  fuzz_db(propr_fmt_current, page, name);
  fuzz_db(propr_fmt_v92, page, name);
  return 0;
}
