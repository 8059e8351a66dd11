// System error codes of the Windows stand-ins: the per-thread last error and
// the message texts.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "win.h"
#include "internal.h"
#include "../faults/fault_point.h"

namespace {

// Keeps one last-error code per thread, maps errno values and injected faults to Windows codes,
// and turns codes into text. Code that fails gets its Windows code from from_errno or inject and
// stores it with SetLastError; GetLastError on the same thread reads it back, and other threads
// keep their own. FormatMessageA finds its text in a constant table and reports its own failures
// through the same slot. Text that it allocates is released with LocalFree.
thread_local DWORD t_last_error = ERROR_SUCCESS;

constexpr std::pair<DWORD, std::string_view> kTexts[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_INVALID_FUNCTION, "The function is not supported for this object."},
    {ERROR_FILE_NOT_FOUND, "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access was denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available."},
    {ERROR_SEEK, "The device could not be positioned."},
    {ERROR_SECTOR_NOT_FOUND, "The sector lies outside the device."},
    {ERROR_WRITE_FAULT, "The device could not be written."},
    {ERROR_READ_FAULT, "The device could not be read."},
    {ERROR_GEN_FAILURE, "The device is not working."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_HANDLE_EOF, "The end of the file was reached."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_DISK_FULL, "The disk is full."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small."},
    {ERROR_NEGATIVE_SEEK, "The position would lie before the start of the file."},
    {ERROR_MORE_DATA, "More data is available than the buffer holds."},
    {ERROR_MR_MID_NOT_FOUND, "No message text exists for this code."},
    {ERROR_REGISTRY_IO_FAILED, "A registry read or write failed."},
};

// A code without an entry gives an empty view, which FormatMessageA takes as "no text"; an entry
// with an empty text would therefore count as missing.
std::string_view text_of(DWORD code) {
  auto it = std::find_if(std::begin(kTexts), std::end(kTexts),
                         [code](const auto &e) { return e.first == code; });
  return it == std::end(kTexts) ? std::string_view() : it->second;
}

}  // namespace

namespace krgwin {

// The fallback covers errno values not listed here, so each caller names the error that suits its
// operation: EIO during a read in transfer comes back as ERROR_READ_FAULT.
DWORD from_errno(int e, DWORD fallback) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    // CreateFileA sets EISDIR itself for a directory, which thus ends up as access denied.
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    default:
      return fallback;
  }
}

int inject(const char *call, const char *name, DWORD def, DWORD *err) {
  int code = 0;
  int action = krg_fault_hit(call, name, &code);
  // Written only when a fault fires, so callers may leave err uninitialised but must read it only
  // after an action other than KRG_FAULT_NONE. A code left at 0 selects def.
  if (action != KRG_FAULT_NONE) *err = code != 0 ? DWORD(code) : def;
  return action;
}

}  // namespace krgwin

extern "C" {

DWORD GetLastError(void) {
  return t_last_error;
}

void SetLastError(DWORD code) {
  t_last_error = code;
}

DWORD FormatMessageA(DWORD flags, const void *source, DWORD code, DWORD lang, char *buf, DWORD size,
                     va_list *args) {
  DWORD err;
  if (krgwin::inject("FormatMessageA", nullptr, ERROR_NOT_ENOUGH_MEMORY, &err) != KRG_FAULT_NONE) {
    SetLastError(err);
    return 0;
  }
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buf == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string_view text = text_of(code);
  if (text.empty()) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  char *out;
  // In this mode buf is really the address of a char pointer, and size is only a minimum: a text
  // of 24 characters takes 25 bytes with size 0 and 100 bytes with size 100.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    out = static_cast<char *>(malloc(std::max<size_t>(text.size() + 1, size)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<char **>(buf) = out;
  } else {
    // The terminating NUL must fit too, so 24 characters need a size of 25; nothing is written
    // when it is smaller.
    if (size < text.size() + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buf;
  }
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  // The count leaves out the NUL and cannot be 0 here, so 0 always means failure.
  return DWORD(text.size());
}

void *LocalFree(void *mem) {
  free(mem);
  return nullptr;
}

}  // extern "C"
