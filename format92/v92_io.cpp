// Location I/O of a 9.2-format store: finding its one location in the Windows
// registry, opening and sizing it, and positioned transfers inside the 9.2
// area that begins at byte 0xA01000 of the location.
#include <algorithm>
#include <cstring>

#include "format92/v92_util.h"

namespace {

constexpr DWORD kNameBuf = 1024;
constexpr u32 kFallbackPages = 16384;
constexpr i64 kMaxBytes = 0x7FFFFFFF;

// One positioned transfer, so that readers sharing the context lock never
// interleave a seek and a transfer.  A transfer that moves fewer bytes than
// asked has failed: a short read must not pass stale bytes off as the page,
// and a short write leaves the page half old.
u32 transfer(propr9handle *h9, void *buf, u32 len, u32 device_off, bool write) {
  if (!h9 || !h9->propr9_loc) return 1;
  if (u64(device_off) + len > (u64(1) << 32)) return 1;  // would wrap onto the area's start
  OVERLAPPED at{};
  at.Offset = device_off;
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(h9->propr9_loc, buf, len, &done, &at)
                        : ReadFile(h9->propr9_loc, buf, len, &done, &at);
  if (ok && done == len) return 0;
  if (!write) std::memset(buf, 0, len);
  return 1;
}

u32 area_off(u32 offset) {
  return PROPR9_AREA_BASE + offset;
}
u32 page_off(u32 page) {
  return PROPR9_AREA_BASE + PROPR9_PAGE0_OFF + page * PROPR_PAGE_SIZE;
}

}  // namespace

extern "C" u32 spropr9ut_read_reg(char *out) {
  u32 dev = 0;
  udp_developer_env_set(&dev);
  char path[PROPR_NAME_MAX + 1] = {};
  udp_krg9_loc(dev, path);
  if (path[0] == '\0') std::strcpy(path, PROPR_V92_CONF_KEY);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  char name[kNameBuf] = {};
  DWORD type = REG_NONE, size = kNameBuf;
  const LONG rc = RegQueryValueExA(key, dev ? proprut_loc_values[0] : PROPR_V92_CONF_VALUE, nullptr, &type,
                                   reinterpret_cast<u8 *>(name), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || size < 1 || size >= kNameBuf || type != REG_SZ) return 0;
  name[size] = '\0';
  std::memcpy(out, name, size + 1);
  PROPR9_TRACE(2, "spropr9ut_read_reg: KRG file found from reg key is %s", out);
  return 1;
}

extern "C" u32 spropr9utopen(propr9handle *h9) {
  char name[kNameBuf] = {};
  if (!spropr9ut_read_reg(name)) {
    char target[PROPR_NAME_MAX] = {};
    if (QueryDosDeviceA("srvcfg", target, sizeof target) == 0) return PROPR_ERR_NOT_CONFIGURED;
    std::strcpy(name, PROPR9_RAW_DEVICE);
  }
  if (name[0] == '\0') {
    PROPR9_TRACE(0, "9utopen: Empty or NULL device/file name for 9 KRG");
    return PROPR_ERR_NOT_CONFIGURED;
  }
  HANDLE osh = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (osh == INVALID_HANDLE_VALUE) return 1;
  h9->propr9_loc = osh;
  spropr9utsz(h9);
  return 0;
}

extern "C" u32 spropr9utclose(propr9handle *h9) {
  if (!h9 || !h9->propr9_loc) return 1;
  if (!CloseHandle(h9->propr9_loc)) return 1;
  h9->propr9_loc = nullptr;
  return 0;
}

extern "C" void spropr9utsz(propr9handle *h9) {
  DISK_GEOMETRY geo{};
  DWORD got = 0;
  if (DeviceIoControl(h9->propr9_loc, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geo, sizeof geo,
                      &got, nullptr)) {
    // In 64 bits: a 32-bit product wraps on a disk of 4 GiB or more and
    // leaves a bound that refuses every allocation.  Capped where the
    // 32-bit offsets of the area end.
    const u64 product = u64{geo.Cylinders.u.LowPart} * geo.TracksPerCylinder * geo.SectorsPerTrack *
                        geo.BytesPerSector;
    const i64 bytes = std::min<i64>(i64(product) - 0xD600, kMaxBytes);
    h9->numpage = bytes >> 12;
    h9->size = bytes;
  } else {
    h9->numpage = kFallbackPages;
    h9->size = i64(kFallbackPages) * PROPR_PAGE_SIZE;
  }
}

extern "C" u32 spropr9utwriteraw(propr9handle *h9, const void *buf, u32 len, u32 offset) {
  return transfer(h9, const_cast<void *>(buf), len, area_off(offset), true);
}

extern "C" u32 spropr9utreadraw(propr9handle *h9, void *buf, u32 len, u32 offset) {
  return transfer(h9, buf, len, area_off(offset), false);
}

extern "C" u32 spropr9utwritepage(propr9handle *h9, const void *buf, u32 len, u32 page) {
  return transfer(h9, const_cast<void *>(buf), len, page_off(page), true);
}

extern "C" u32 spropr9utreadpage(propr9handle *h9, void *buf, u32 len, u32 page) {
  return transfer(h9, buf, len, page_off(page), false);
}
