// Slotted subkey page, current and 9.2: header check and its entry
// directory.  Input: the 4096-byte page, then a name to insert.
#include "format92/format92.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  using namespace krgfuzz;
  const Page page = take_page(data, size);
  const std::string name(reinterpret_cast<const char *>(data), size);
  (void)proprut_validate_hdr(reinterpret_cast<const propr_hdr *>(page.data()), PROPR_BLK_KCE);
  fuzz_directory(propr_fmt_current, page, PROPR_KCE_DIR, name);
  fuzz_directory(propr_fmt_v92, page, PROPR9_KCE_DIR, name);
  return 0;
}
