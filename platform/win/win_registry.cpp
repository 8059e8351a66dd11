// Windows registry over files: a key is a folder under <root>/registry/hklm,
// a value a file holding its type (4 bytes, little-endian) and its data.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "win.h"
#include "internal.h"
#include "../hooks.h"

namespace {

// Access bits that read or change a key; a denial refuses a mask holding any.
constexpr DWORD kReadBits = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | 0x10u | GENERIC_READ;
constexpr DWORD kWriteBits = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x20u | 0x10000u | GENERIC_WRITE;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;

// What an open handle points to. The rights are fixed when the key is opened and later calls test
// only these, so a denial set afterwards affects new opens and not handles already held.
struct RegKey {
  std::string dir;
  DWORD granted;
};

krgwin::LiveSet<RegKey> &live() {
  static auto *s = new krgwin::LiveSet<RegKey>;  // outlives static teardown
  return *s;
}

std::string hklm_dir() {
  return std::string(krg_node_root()) + "/registry/hklm";
}

// Folder of a key path relative to base: one "k." entry per component.
std::string key_dir(std::string base, std::string_view path) {
  // "Software\Foo" becomes base + "/k.software/k.foo". Empty components from leading, doubled or
  // trailing backslashes are skipped, and the lowercasing in encode_name makes paths ignore ASCII
  // case.
  while (!path.empty()) {
    size_t cut = path.find('\\');
    std::string_view comp = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (!comp.empty()) base += "/k." + krgwin::encode_name(comp);
  }
  return base;
}

// The "v." prefix keeps values apart from the "k." folders and from ".deny" in the same folder. A
// value with an empty name is stored as "v." itself.
std::string value_file(std::string_view value) {
  return "v." + krgwin::encode_name(value);
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Registry calls return their code directly; this mirrors it into the thread's last error, success
// included.
LONG result(LONG code) {
  SetLastError(DWORD(code));
  return code;
}

// The key behind a handle, with HKEY_LOCAL_MACHINE as a key of full access.
bool resolve(HKEY key, RegKey *out) {
  // The predefined root is no allocated object, so it is matched before the live set is asked.
  // Callers get a copy of the key and work on that.
  if (key == HKEY_LOCAL_MACHINE) {
    *out = RegKey{hklm_dir(), KEY_ALL_ACCESS};
    return true;
  }
  if (key == nullptr || !live().contains(key)) return false;
  *out = *static_cast<RegKey *>(key);
  return true;
}

// Reads the denial kept in the key's folder: bit 1 reads, bit 2 writes.
int denial(const std::string &dir) {
  int fd = open((dir + "/.deny").c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file means no denial, as does an empty one. Otherwise the file holds one digit
  // written by krg_reg_deny, where '3' refuses both kinds of access.
  if (fd < 0) return 0;
  char c = 0;
  int got = int(read(fd, &c, 1));
  close(fd);
  return got == 1 ? c - '0' : 0;
}

DWORD grant(DWORD access) {
  // The specific rights are added beside the generic bits. Without this a key opened with
  // GENERIC_READ would fail the KEY_QUERY_VALUE test in RegQueryValueExA.
  if (access & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  return access;
}

// Appends to out, so callers pass an empty vector. After a failed read it may hold part of the
// file, and err is set only on failure.
bool read_all(const std::string &path, std::vector<u8> *out, int *err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  u8 chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), chunk, chunk + n);
  }
  close(fd);
  return true;
}

}  // namespace

extern "C" {

LONG RegOpenKeyExA(HKEY root, const char *subkey, DWORD options, DWORD access, HKEY *result_key) {
  // Checked ahead of the fault rules because the next step writes through it; from there on, every
  // failure leaves a null key with the caller.
  if (result_key == nullptr) return result(ERROR_INVALID_PARAMETER);
  *result_key = nullptr;
  DWORD err;
  if (krgwin::inject("RegOpenKeyExA", subkey, ERROR_ACCESS_DENIED, &err) != KRG_FAULT_NONE) {
    return result(LONG(err));
  }
  RegKey base;
  if (!resolve(root, &base)) return result(ERROR_INVALID_HANDLE);
  // A null or empty subkey gives base.dir itself, so the call opens a second handle on the same
  // key with its own rights.
  std::string dir = key_dir(base.dir, subkey != nullptr ? subkey : "");
  if (!is_dir(dir)) return result(ERROR_FILE_NOT_FOUND);
  DWORD granted = grant(access);
  int deny = denial(dir);
  // A denial of 2 lets KEY_READ through and refuses KEY_WRITE. A request for maximum access has
  // been widened to all rights by now, so either denial refuses it outright and does not trim it.
  if (((deny & 1) && (granted & kReadBits)) || ((deny & 2) && (granted & kWriteBits))) {
    return result(ERROR_ACCESS_DENIED);
  }
  auto *k = new RegKey{dir, granted};
  live().add(k);
  *result_key = k;
  return result(ERROR_SUCCESS);
}

LONG RegQueryValueExA(HKEY key, const char *value, DWORD *reserved, DWORD *type, u8 *data,
                      DWORD *size) {
  DWORD err;
  if (krgwin::inject("RegQueryValueExA", value, ERROR_REGISTRY_IO_FAILED, &err) != KRG_FAULT_NONE) {
    return result(LONG(err));
  }
  RegKey k;
  if (!resolve(key, &k)) return result(ERROR_INVALID_HANDLE);
  if (!(k.granted & KEY_QUERY_VALUE)) return result(ERROR_ACCESS_DENIED);
  // Data without a size is refused because the room in the buffer would be unknown.
  if (data != nullptr && size == nullptr) return result(ERROR_INVALID_PARAMETER);
  std::vector<u8> bytes;
  int e = 0;
  if (!read_all(k.dir + "/" + value_file(value != nullptr ? value : ""), &bytes, &e)) {
    return result(e == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_IO_FAILED);
  }
  // The first 4 bytes are the type. A file of exactly 4 bytes is a valid value with no data; a
  // shorter one is damaged.
  if (bytes.size() < 4) return result(ERROR_REGISTRY_IO_FAILED);
  DWORD len = DWORD(bytes.size() - 4);
  if (type != nullptr) {
    *type = DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
  }
  // No data pointer can be present here, so the call only confirms that the value exists and
  // reports its type.
  if (size == nullptr) return result(ERROR_SUCCESS);
  if (data != nullptr) {
    // A 10-byte value offered 4 bytes of room sets the size to 10, leaves data untouched and
    // returns ERROR_MORE_DATA. With null data the same size comes back with success, so a caller
    // can ask first and allocate then.
    if (*size < len) {
      *size = len;
      return result(ERROR_MORE_DATA);
    }
    memcpy(data, bytes.data() + 4, len);
  }
  *size = len;
  return result(ERROR_SUCCESS);
}

LONG RegSetValueExA(HKEY key, const char *value, DWORD reserved, DWORD type, const u8 *data,
                    DWORD size) {
  DWORD err;
  if (krgwin::inject("RegSetValueExA", value, ERROR_REGISTRY_IO_FAILED, &err) != KRG_FAULT_NONE) {
    return result(LONG(err));
  }
  RegKey k;
  if (!resolve(key, &k)) return result(ERROR_INVALID_HANDLE);
  if (!(k.granted & KEY_SET_VALUE)) return result(ERROR_ACCESS_DENIED);
  if (data == nullptr && size != 0) return result(ERROR_INVALID_PARAMETER);
  // Type 4 is stored as 04 00 00 00 ahead of the data, the order in which RegQueryValueExA puts it
  // together again.
  std::vector<u8> bytes{u8(type), u8(type >> 8), u8(type >> 16), u8(type >> 24)};
  // data may be null when size is 0, so no pointer range is formed then.
  if (size != 0) bytes.insert(bytes.end(), data, data + size);
  // The file is replaced by a rename, so a concurrent query reads the old value or the new one,
  // not a mixture.
  int e = krgwin::write_file_atomic(k.dir, value_file(value != nullptr ? value : ""), bytes.data(),
                                    bytes.size());
  if (e != 0) return result(LONG(krgwin::from_errno(e, ERROR_REGISTRY_IO_FAILED)));
  return result(ERROR_SUCCESS);
}

LONG RegDeleteValueA(HKEY key, const char *value) {
  DWORD err;
  if (krgwin::inject("RegDeleteValueA", value, ERROR_REGISTRY_IO_FAILED, &err) != KRG_FAULT_NONE) {
    return result(LONG(err));
  }
  RegKey k;
  if (!resolve(key, &k)) return result(ERROR_INVALID_HANDLE);
  if (!(k.granted & KEY_SET_VALUE)) return result(ERROR_ACCESS_DENIED);
  std::string path = k.dir + "/" + value_file(value != nullptr ? value : "");
  if (unlink(path.c_str()) != 0) {
    return result(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_IO_FAILED);
  }
  int fd = open(k.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the folder does not fail the call, since the value has already been
  // removed.
  if (fd >= 0) {
    fsync(fd);  // the removal survives a crash
    close(fd);
  }
  return result(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
  // The root was never allocated, so closing it does nothing, and it returns before the fault
  // rules are asked.
  if (key == HKEY_LOCAL_MACHINE) return result(ERROR_SUCCESS);
  DWORD err;
  int action = krgwin::inject("RegCloseKey", nullptr, ERROR_INVALID_HANDLE, &err);
  // The key is released even when the close is made to fail: nothing to retry.
  if (!live().remove(key)) return result(ERROR_INVALID_HANDLE);
  delete static_cast<RegKey *>(key);
  return result(action != KRG_FAULT_NONE ? LONG(err) : ERROR_SUCCESS);
}

LONG krg_reg_create_key(const char *subkey) {
  if (subkey == nullptr) return result(ERROR_INVALID_PARAMETER);
  // The path always starts at the local machine root, and an empty subkey names the root folder
  // itself.
  std::string dir = key_dir(hklm_dir(), subkey);
  if (krg_mkdirs(dir.c_str()) != 0) {
    return result(LONG(krgwin::from_errno(errno, ERROR_REGISTRY_IO_FAILED)));
  }
  return result(ERROR_SUCCESS);
}

void krg_reg_deny(const char *subkey, int deny_read, int deny_write) {
  if (subkey == nullptr) return;
  std::string dir = key_dir(hklm_dir(), subkey);
  // Each call sets both denials anew: passing only deny_write after an earlier deny_read leaves
  // just 2. With neither, the file is removed.
  int bits = (deny_read ? 1 : 0) | (deny_write ? 2 : 0);
  if (bits == 0) {
    unlink((dir + "/.deny").c_str());
    return;
  }
  // Both bits give '3', from which denial gets 3 back by subtracting '0'.
  char c = char('0' + bits);
  krgwin::write_file_atomic(dir, ".deny", &c, 1);
}

}  // extern "C"
