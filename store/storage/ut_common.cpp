/* Pieces shared by the storage and configuration layers: the developer-mode
 * decision, the trace component and the recording of OS errors. */
#include <algorithm>
#include <cstring>

#include "store/storage/storage.h"

u32 ut_developer(const proprhandle *handle) {
  if (handle != nullptr && handle->proprhandle_krgctx != nullptr)
    return handle->proprhandle_krgctx->krgctx_developer != 0 ? 1 : 0;
  u32 flag = 0;
  udp_developer_env_set(&flag);
  return flag;
}

u64 ut_osd_comp(const proprhandle *handle) {
  if (handle != nullptr && handle->proprhandle_krgosd_compid != 0)
    return handle->proprhandle_krgosd_compid;
  return clsdgetcompid("KRGOSD");
}

size_t ut_os_message(u32 oserr, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return 0;
  buf[0] = '\0';
  char *text = nullptr;
  // The system allocates the text, so it has to go back through LocalFree below. Inserts are
  // ignored because no arguments are passed for a message that holds %1.
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, oserr, 0x400, reinterpret_cast<char *>(&text), 0, nullptr);
  size_t len = 0;
  if (n != 0 && text != nullptr) {
    // A text longer than the buffer is cut: with cap 16 at most 15 characters are copied, leaving
    // room for the NUL.
    len = std::min(static_cast<size_t>(n), std::strlen(text));
    len = std::min(len, cap - 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
  }
  if (text != nullptr) LocalFree(text);
  return len;
}

// When the system has no text for the code, ut_os_message leaves an empty string and the number is
// still recorded.
void ut_record_oserr(krgctx *ctx, u32 oserr) {
  char text[1024];
  ut_os_message(oserr, text, sizeof text);
  u_set_gbl_comp_text(ctx, U_COMP_OSERR, oserr, text);
}
