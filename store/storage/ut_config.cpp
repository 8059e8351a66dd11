/* Location configuration kept in the Windows registry: reading it, finding
 * its key, the older-format location, and writing it back. */
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/storage/storage.h"

namespace {

constexpr const char kKrgKey[] = PROPR_KRG_CONF_KEY;
constexpr const char kHrgKey[] = PROPR_HRG_CONF_KEY;
constexpr const char k92Key[] = PROPR_V92_CONF_KEY;
constexpr const char k92Value[] = PROPR_V92_CONF_VALUE;
constexpr const char *const *kKrgValues = proprut_loc_values;
constexpr const char *kHrgValues[1] = {PROPR_HRG_LOC_VALUE};
// Room for PROPR_NAME_MAX characters and the NUL. A location row handed to query_sz with this size
// must be at least as big.
constexpr u32 kRowSize = PROPR_NAME_MAX + 1;
constexpr u32 kHomeSize = 260; /* 259 characters and the NUL */

struct ValueNames {
  const char *const *names;
  u32 count;
};
// A node-local configuration has a single location value, a cluster one PROPR_MAX_LOC. Reading and
// rewriting both take their list here, so slot i names the same value in both.
ValueNames value_names(bool node_local) {
  return node_local ? ValueNames{kHrgValues, 1} : ValueNames{kKrgValues, PROPR_MAX_LOC};
}

// kMissing and kFailed are kept apart because read_home reports them as different errors. kEmpty
// is a REG_SZ with no characters before its first NUL.
enum class Sz { kOk, kMissing, kTooLong, kWrongType, kEmpty, kFailed };

struct SzResult {
  Sz kind;
  LONG ret;   /* the query's own result */
  DWORD type; /* the stored type */
  u32 len;    /* text length for kOk, stored bytes otherwise */
};

/* Reads a REG_SZ value as text of at most cap - 1 characters.  `out` is
 * written only for a good value and is then always terminated; a value of
 * another type, or one that does not fit, leaves it as it was. */
SzResult query_sz(HKEY key, const char *value, char *out, u32 cap) {
  // One byte more than the query may fill, all zero, so a value stored without its NUL still ends
  // inside the buffer.
  std::vector<char> tmp(cap + 1, '\0');
  DWORD type = REG_NONE;
  DWORD size = cap;
  const LONG ret =
      RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<u8 *>(tmp.data()), &size);
  if (ret == ERROR_FILE_NOT_FOUND) return {Sz::kMissing, ret, type, 0};
  // Size is judged before type, so an oversized value of another type is reported as kTooLong. The
  // query has by then set size to the bytes the value needs.
  if (ret == ERROR_MORE_DATA) return {Sz::kTooLong, ret, type, size};
  if (ret != ERROR_SUCCESS) return {Sz::kFailed, ret, type, 0};
  if (type != REG_SZ) return {Sz::kWrongType, ret, type, size};
  const u32 len = static_cast<u32>(strnlen(tmp.data(), std::min<DWORD>(size, cap)));
  if (len == 0) return {Sz::kEmpty, ret, type, 0};
  // Catches text that fills all cap bytes without a NUL. With cap 6, "false" and its NUL fit and
  // give len 5, while six characters stored bare give len 6 and are refused; with their NUL they
  // would be seven bytes and end in ERROR_MORE_DATA above.
  if (len >= cap) return {Sz::kTooLong, ret, type, size};
  std::memcpy(out, tmp.data(), len);
  out[len] = '\0';
  return {Sz::kOk, ret, type, len};
}

/* Error text for the caller: a lead text, then the system's message for
 * `oserr` (0: none) as far as it fits. */
void set_errtext(char *errbuf, u64 *errbuf_sz, const char *lead, LONG oserr) {
  // *errbuf_sz is the buffer's capacity on entry and the text length without the NUL on return. A
  // longer text with capacity 10 leaves 9 characters and the value 9, so a second call would see a
  // smaller buffer; a failing read calls this at most once. With capacity 0 nothing is written.
  if (*errbuf_sz == 0) return;
  const size_t cap = static_cast<size_t>(std::min<u64>(*errbuf_sz, 0x10000));
  std::string text = lead;
  if (oserr != 0) {
    char msg[512];
    ut_os_message(static_cast<u32>(oserr), msg, sizeof msg);
    text += msg;
  }
  const size_t len = std::min(text.size(), cap - 1);
  std::memcpy(errbuf, text.data(), len);
  errbuf[len] = '\0';
  *errbuf_sz = len;
}

/* Reads "qms_home" into home; 0 or the failure code. */
u32 read_home(u64 comp, HKEY key, char *home, char *errbuf, u64 *errbuf_sz) {
  const char *value = "qms_home";
  // The caller's home buffer must hold kHomeSize bytes, as that is the limit the query works to.
  SzResult r = query_sz(key, value, home, kHomeSize);
  if (r.kind == Sz::kWrongType) {
    clsdprft(comp, 0,
             "ut_read_reg:14: [%s]registry value data type [%d] does not match expected [%d] ie "
             "REG_SZ. ",
             value, r.type, REG_SZ);
    /* Text of another type is no home directory: as if it were missing. */
    r = {Sz::kMissing, ERROR_FILE_NOT_FOUND, r.type, 0};
  }
  switch (r.kind) {
    case Sz::kOk:
      clsdprft(comp, 2, "utgdv: QMS HOME is [%s]", home);
      return PROPR_SUCCESS;
    case Sz::kEmpty:
      set_errtext(errbuf, errbuf_sz, "qms_home registry value is empty", 0);
      clsdprft(comp, 0, "utgdv: [%s] registry value is empty", value);
      return PROPR_ERR_BAD_LOCATION;
    case Sz::kTooLong:
      // The code is given as ERROR_MORE_DATA outright, since query_sz also reports kTooLong for an
      // unterminated value whose query succeeded, and r.ret is then no error.
      clsdprft(comp, 0, "ut_read_reg:13: [%s] registry value cannot be opened. OS error [%d] [%s]",
               value, ERROR_MORE_DATA, "");
      clsdprft(comp, 0, "utgdv: [%s] registry value [%s] is too long [%d]", value, value, r.len);
      set_errtext(errbuf, errbuf_sz, "qms_home registry value too long", ERROR_MORE_DATA);
      return PROPR_ERR_BAD_LOCATION;
    default: {
      char msg[512];
      ut_os_message(static_cast<u32>(r.ret), msg, sizeof msg);
      clsdprft(comp, 0, "ut_read_reg:13: [%s] registry value cannot be opened. OS error [%d] [%s]",
               value, r.ret, msg);
      // The default case serves kMissing, which a value of another type was turned into above, and
      // kFailed. A missing value counts as a bad configuration; a failed query means the registry
      // could not be read.
      if (r.kind == Sz::kMissing) {
        set_errtext(errbuf, errbuf_sz, "qms_home registry value does not exist.", r.ret);
        return PROPR_ERR_BAD_LOCATION;
      }
      set_errtext(errbuf, errbuf_sz, "Error accessing qms_home registry value.", r.ret);
      return PROPR_ERR_CONFIG_ACCESS;
    }
  }
}

// Only raises the switch: *local_only becomes 1 for "true" in upper or lower case and is otherwise
// left alone, so utgdv clears it beforehand. No outcome here fails the read.
void read_local_only(u64 comp, HKEY key, u32 *local_only) {
  // Room for five characters and the NUL, so "true" and "false" both fit. Longer text comes back
  // as kTooLong and is merely traced.
  char text[6] = {};
  const SzResult r = query_sz(key, PROPR_LOCAL_ONLY_VALUE, text, sizeof text);
  if (r.kind == Sz::kOk) {
    if (strcasecmp(text, "true") == 0) {
      clsdprft(comp, 2, "ut_read_reg:5:Local Only KRG detected");
      *local_only = 1;
    }
  } else if (r.kind == Sz::kWrongType) {
    clsdprft(comp, 0,
             "ut_read_reg:4:the registry key does not have the right data type.. REG_SZ expected");
  } else if (r.kind != Sz::kEmpty) {
    clsdprft(comp, 2, "ut_read_reg: Local_Only query returned %d", r.ret);
  }
}

/* Raw copy of one value, to put it back after a failed update. */
struct Saved {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<u8> data;
};

// True with present still false means the value did not exist, which is a good save: restore_value
// then deletes it. False means the current state is unknown and the update must not begin.
bool save_value(HKEY key, const char *value, Saved *out) {
  DWORD size = 0;
  LONG ret = RegQueryValueExA(key, value, nullptr, &out->type, nullptr, &size);
  if (ret == ERROR_FILE_NOT_FOUND) return true;
  if (ret != ERROR_SUCCESS && ret != ERROR_MORE_DATA) return false;
  out->data.resize(size);
  // The first query only gave the size. A value that grew in between fails here with
  // ERROR_MORE_DATA; one that shrank is cut to its new size below.
  ret = RegQueryValueExA(key, value, nullptr, &out->type, out->data.data(), &size);
  if (ret != ERROR_SUCCESS) return false;
  out->data.resize(size);
  out->present = true;
  return true;
}

// Puts the bytes back under their stored type, so a value that was not REG_SZ keeps its type.
// Deleting a value that is already gone counts as restored.
LONG restore_value(HKEY key, const char *value, const Saved &saved) {
  if (!saved.present) {
    const LONG ret = RegDeleteValueA(key, value);
    return ret == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : ret;
  }
  return RegSetValueExA(key, value, 0, saved.type, saved.data.data(),
                        static_cast<DWORD>(saved.data.size()));
}

}  // namespace

// Builds the key path below HKEY_LOCAL_MACHINE that both ut_read_reg and utdvrp open, so reading
// and rewriting reach the same key for the same kind and host. On failure path may already hold
// the key without its host part and must not be used.
u32 ut_get_loc_path(u32 node_local, const char *hostname, char *path, u32 size) {
  u32 dev = 0;
  udp_developer_env_set(&dev);
  if (path == nullptr) return PROPR_ERR_STORAGE;
  const u64 comp = clsdgetcompid("KRGOSD");
  char dev_path[kRowSize] = {};
  if (node_local)
    udp_hrg_loc(dev, dev_path);
  else
    udp_krg_loc(dev, dev_path);
  dev_path[kRowSize - 1] = '\0';
  // When the call above leaves dev_path empty, the built-in key of this kind is taken.
  const char *chosen = dev_path[0] != '\0' ? dev_path : (node_local ? kHrgKey : kKrgKey);
  const size_t len = std::strlen(chosen);
  if (len >= size) {
    clsdprft(comp, 2, "ut_get_loc_path: buffer is too small (%d, %d)", static_cast<int>(len), size);
    return PROPR_ERR_STORAGE;
  }
  std::memcpy(path, chosen, len + 1);
  if (dev && node_local) {
    const char *host = hostname != nullptr ? hostname : "";
    const size_t hlen = std::strlen(host);
    // The 2 covers the backslash and the NUL: a key of 20 characters and a host of 5 need 27
    // bytes. A null host counts as empty, and the path then ends in the backslash.
    if (len + hlen + 2 > size) {
      clsdprft(comp, 0, "ut_get_loc_path: buffer is not big enought (%d, %d)",
               static_cast<int>(len + hlen + 2), size);
      return PROPR_ERR_STORAGE;
    }
    path[len] = '\\';
    std::memcpy(path + len + 1, host, hlen + 1);
  }
  return PROPR_SUCCESS;
}

// Returns 1 with the location in out, or 0 on any failure; this is not a PROPR code. On 0 out is
// untouched, and utgdv turns to the raw device instead.
u32 ut_read_92_reg(u64 comp, char *out) {
  clsdprft(comp, 4, "ut_read_92_reg: Reg key name [%s] Reg key value name [%s]", k92Key, k92Value);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, k92Key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return 0;
  const SzResult r = query_sz(key, k92Value, out, kRowSize);
  RegCloseKey(key);
  if (r.kind != Sz::kOk) return 0;
  clsdprft(comp, 2, "ut_read_92_reg:1:KRG file name is %s", out);
  return 1;
}

u32 ut_read_reg(u64 comp, propr_conf *locations, u32 *local_only, char *home, char *errbuf,
                u64 *errbuf_sz, const char *hostname, u32 flags) {
  const bool node_local = (flags & PROPR_KIND_HRG) != 0;
  const ValueNames vn = value_names(node_local);
  clsdprft(comp, 4, "ut_read_reg: Reg key name [%s] Reg key value name [%s]", kKrgKey,
           kKrgValues[0]);
  char path[kRowSize] = {};
  u32 rc = ut_get_loc_path(node_local, hostname, path, sizeof path);
  if (rc != PROPR_SUCCESS) {
    clsdprft(comp, 0, "sproprutgdv: Failed to retrieve location path [%d]", rc);
    return rc;
  }
  clsdprft(comp, 2, "ut_read_reg: reading KRG location from registry key [%s]", path);
  HKEY key = nullptr;
  const LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
  if (e != ERROR_SUCCESS) {
    clsdprft(comp, 0, "ut_read_reg:2:krg registry key %s cannot be opened. error %d", path, e);
    set_errtext(
        errbuf, errbuf_sz,
        node_local ? "Error opening hrg registry key. " : "Error opening krg registry key. ", e);
    // An absent key means that nothing is configured; any other failure, such as refused access,
    // is reported as an access error.
    return e == ERROR_FILE_NOT_FOUND ? PROPR_ERR_NOT_CONFIGURED : PROPR_ERR_CONFIG_ACCESS;
  }
  // The switch is read from the cluster key and qms_home from the node-local one. A bad home ends
  // the read before a location row is touched.
  if (!node_local) {
    read_local_only(comp, key, local_only);
  } else if ((rc = read_home(comp, key, home, errbuf, errbuf_sz)) != PROPR_SUCCESS) {
    RegCloseKey(key);
    return rc;
  }
  for (u32 i = 0; i < vn.count; ++i) {
    // A bad value in one slot is passed over, and its row keeps what the caller put there. Rows
    // must therefore come in cleared, or an old name would pass for a configured one.
    const SzResult r = query_sz(key, vn.names[i], locations->location[i], kRowSize);
    switch (r.kind) {
      case Sz::kOk:
        clsdprft(comp, 2, "ut_read_reg:10:KRG location is %s", locations->location[i]);
        break;
      case Sz::kEmpty:
      case Sz::kTooLong:
        clsdprft(comp, 0, "ut_read_reg:8:size of file path name for [%s] is too big or zero %d",
                 vn.names[i], r.len);
        break;
      case Sz::kWrongType:
        clsdprft(comp, 0,
                 "ut_read_reg:9:the registry key [%s] does not have the right data type.. REG_SZ "
                 "expected",
                 vn.names[i]);
        break;
      default:
        break;
    }
  }
  rc = PROPR_SUCCESS;
  // Only the first location is required; later slots may be missing or bad without failing the
  // read.
  if (locations->location[0][0] == '\0') {
    set_errtext(errbuf, errbuf_sz,
                node_local ? "Error retrieving hrgconfig_loc property."
                           : "Error retrieving krgconfig_loc property.",
                0);
    rc = PROPR_ERR_BAD_LOCATION;
  }
  RegCloseKey(key);
  return rc;
}

// Flags must carry exactly one of the two kind bits. The cluster kind needs local_only, the
// node-local kind needs home and hostname, and the pointers of the other kind may be null.
u32 utgdv(propr_conf *locations, u32 *local_only, char *home, char *errbuf, u64 *errbuf_sz,
          const char *hostname, u32 flags) {
  const u64 comp = clsdgetcompid("KRGOSD");
  if (locations == nullptr || errbuf == nullptr || errbuf_sz == nullptr) {
    clsdprft(comp, 0, "utgdv: Null parameter passed");
    return PROPR_ERR_NULL_ARG;
  }
  const bool krg = (flags & PROPR_KIND_KRG) != 0;
  const bool hrg = (flags & PROPR_KIND_HRG) != 0;
  if (krg && local_only == nullptr) {
    clsdprft(comp, 0, "utgdv: Null local only parameter passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (hrg && home == nullptr) {
    clsdprft(comp, 0, "utgdv: Null qms home parameter passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (!krg && !hrg) {
    clsdprft(comp, 0, "utgdv: Invalid flags [%x].", flags);
    return PROPR_ERR_BAD_ARG;
  }
  if (krg && hrg) {
    clsdprft(comp, 0, "utgdv: Invalid flags combination [%x].", flags);
    return PROPR_ERR_BAD_ARG;
  }
  if (hrg && hostname == nullptr) {
    clsdprft(comp, 0, "utgdv:4: NULL parameter hostname passed");
    return PROPR_ERR_NULL_ARG;
  }
  if (krg) *local_only = 0;
  // A 9.2 location that is found stays in row 0 and the normal read still follows, where a good
  // krgconfig_loc replaces it. Only when none is found does the raw device decide the result here.
  if (krg && (flags & PROPR_CONF_V92) != 0 && ut_read_92_reg(comp, locations->location[0]) == 0) {
    clsdprft(comp, 2, "utgdv:2: CFS not installed for 92 KRG");
    std::strcpy(locations->location[0], "\\\\.\\krgcfg");
    char target[PROPR_NAME_MAX] = {};
    // The lookup takes the bare device name, without the prefix used to open it. Only its
    // existence matters; the target text is not used.
    if (QueryDosDeviceA("krgcfg", target, sizeof target) != 0) {
      clsdprft(comp, 2, "utgdv:4: Raw device location is %s", locations->location[0]);
      return PROPR_SUCCESS;
    }
    clsdprft(comp, 0, "utgdv:%s does not point to a logical partition. Error is %d",
             locations->location[0], GetLastError());
    return PROPR_ERR_STORAGE;
  }
  return ut_read_reg(comp, locations, local_only, home, errbuf, errbuf_sz, hostname, flags);
}

// Rewrites the whole list from the handle's file names: it saves the current values, writes in
// slot order and, at the first failure, puts the saved ones back. The slot argument is only
// checked against its upper bound and does not limit what is written.
u32 utdvrp(proprhandle *handle, i32 slot, void *unused) {
  const u64 comp = clsdgetcompid("KRGOSD");
  if (handle == nullptr) {
    clsdprft(comp, 0, "sproprutdvrp: Backend context passed is null");
    return PROPR_ERR_STORAGE;
  }
  if (slot > 4) {
    clsdprft(comp, 0, "utdvrp:0: cfg is not valid (%d)", slot);
    return PROPR_ERR_BAD_ARG;
  }
  const krgctx *ctx = handle->proprhandle_krgctx;
  // Without a context the cluster key and its list are used.
  const bool node_local = ctx != nullptr && ctx->krgctx_kind == PROPR_KIND_HRG;
  char path[kRowSize] = {};
  u32 rc = ut_get_loc_path(node_local, ctx != nullptr ? ctx->krgctx_hostname : nullptr, path,
                           sizeof path);
  if (rc != PROPR_SUCCESS) {
    clsdprft(comp, 0, "utdvrp: fail to get location path [%d]", rc);
    return rc;
  }
  const ValueNames vn = value_names(node_local);
  HKEY key = nullptr;
  LONG ret = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &key);
  if (ret != ERROR_SUCCESS) {
    clsdprft(comp, 0,
             "utgdv:1:could not open registry key containing KRG configuration %s os error %d",
             kKrgKey, ret);
    return PROPR_ERR_NOT_CONFIGURED;
  }
  /* Keep the values as they are, so a failed update can put them back:
   * half an update leaves a list that may not open the store. */
  std::vector<Saved> saved(vn.count);
  HKEY rkey = nullptr;
  // KEY_WRITE does not grant reading values, so the copies are taken through a second handle.
  ret = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &rkey);
  bool have_saved = ret == ERROR_SUCCESS;
  // The saving ends before the first write, so a value that cannot be read stops the update with
  // the registry unchanged.
  for (u32 i = 0; have_saved && i < vn.count; ++i)
    have_saved = save_value(rkey, vn.names[i], &saved[i]);
  if (rkey != nullptr) RegCloseKey(rkey);
  if (!have_saved) {
    clsdprft(comp, 0, "utdvrp: cannot read the current values under %s (%d)", path, ret);
    RegCloseKey(key);
    ut_record_oserr(handle->proprhandle_krgctx, ret != ERROR_SUCCESS ? ret : GetLastError());
    return PROPR_ERR_STORAGE;
  }

  // vn.count stands for no failure, as the real slots end at vn.count - 1.
  u32 failed = vn.count;
  DWORD oserr = 0;
  for (u32 i = 0; i < vn.count; ++i) {
    const char *name = handle->proprhandle_filename[i];
    if (name[0] == '\0') {
      ret = RegDeleteValueA(key, vn.names[i]);
      // An empty name means the slot should have no value, so one already absent is as wanted.
      if (ret == ERROR_FILE_NOT_FOUND) ret = ERROR_SUCCESS;
    } else {
      // REG_SZ data counts its NUL, hence len + 1: a name of 10 characters is stored as 11 bytes.
      // The string supplies that NUL even when the name fills all PROPR_NAME_MAX characters.
      const size_t len = strnlen(name, PROPR_NAME_MAX);
      std::string text(name, len);
      ret = RegSetValueExA(key, vn.names[i], 0, REG_SZ, reinterpret_cast<const u8 *>(text.c_str()),
                           static_cast<DWORD>(len + 1));
    }
    if (ret != ERROR_SUCCESS) {
      oserr = GetLastError();
      if (oserr == 0) oserr = static_cast<DWORD>(ret);
      failed = i;
      break;
    }
  }
  if (failed == vn.count) {
    RegCloseKey(key);
    return PROPR_SUCCESS;
  }

  const char *name = handle->proprhandle_filename[failed];
  if (name[0] == '\0')
    clsdprft(comp, 0, "utdvrp:9:failed to delete %s,  oserror=%d, lRet=%d", vn.names[failed], oserr,
             ret);
  else
    clsdprft(comp, 0, "utdvrp:9:failed to set value %s=%s,  oserror=%d, lRet=%d", vn.names[failed],
             name, oserr, ret);
  // The failed slot is restored too. In a list of five, a failure at slot 2 puts back 0, 1 and 2,
  // while 3 and 4 were not yet touched. A restore that fails is traced and the remaining ones are
  // still tried.
  for (u32 i = 0; i <= failed; ++i) {
    const LONG r = restore_value(key, vn.names[i], saved[i]);
    if (r != ERROR_SUCCESS)
      clsdprft(comp, 0, "utdvrp:10: could not restore %s (%d)", vn.names[i], r);
  }
  RegCloseKey(key);
  // oserr was taken at the failing write, so the restoring calls cannot replace it. The caller
  // gets an error even when the old values are all back.
  ut_record_oserr(handle->proprhandle_krgctx, oserr);
  return PROPR_ERR_STORAGE;
}
