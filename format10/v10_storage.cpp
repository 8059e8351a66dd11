// The 10.x storage layer: the primary and mirror in the Windows registry,
// their files or raw partitions, positioned transfers, sizes, the candidate
// check and the rewrite of the configuration.
#include <cstring>
#include <string_view>

#include "format10/v10_util.h"

namespace {

// The open needs the full device path, while QueryDosDeviceA takes the bare name, so
// spropr10utopen spells krgcfg both ways.
constexpr char kKrgcfg[] = "\\\\.\\krgcfg";
// Unbuffered transfers must use offsets, lengths and buffer addresses that fit the device's sector
// size, which is why open_slot asks for the block size before it accepts a location. Write-through
// keeps a finished write from resting in the system's cache.
constexpr DWORD kOpenFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
// Data pages and bitmap copies together are the location's pages: the last
// data page ends at the fixed area, the prefix and all of them.
static_assert(u64{PROPR10_LOC_OVERHEAD} + u64{PROPR10_MAX_LOC_PAGES} * PROPR_PAGE_SIZE ==
              0x100000000ull);

// A native location is kept as a pointer to an allocated HANDLE, not as the HANDLE itself. A null
// pointer therefore means no open location, and whoever passes a cell passes the address of a
// HANDLE.
HANDLE *cell_of(void *cell) {
  return static_cast<HANDLE *>(cell);
}

krgctx *ctx_of(const propr10handle *h) {
  return h != nullptr ? h->propr10handle_krgctx : nullptr;
}

// OPEN_EXISTING makes a missing file an error instead of creating an empty one. Sharing for read
// and write lets other handles to the same location stay open beside this one.
HANDLE open_location(const char *name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
}

// The trace texts of opening the primary and the mirror.
struct OpenTexts {
  // The argument types belong to the format: a new text here must take exactly one string, and
  // open_failed a string followed by the error code.
  u_fmt<const char *> raw;
  u_fmt<const char *, DWORD> open_failed;
  // The three texts from here on are printed through "%s", so they carry no arguments of their
  // own.
  const char *block_size;
  const char *geometry;
  const char *too_small;
};
constexpr OpenTexts kPrimaryTexts = {
    "10utopen:7:KRG is using rawdevice %s", "10utopen:9:failed to open KRG file/disk %s,  oserror=%d",
    "10utopen:10.1: Failied to retrieve os min block size",
    "10utopen:11: Could not get geometry of device",
    "10utopen:12:Not enough space in the backing store"};
constexpr OpenTexts kMirrorTexts = {
    "10utopen:15:KRG Mirror is using rawdevice %s",
    "10utopen:16:failed to open KRG file/disk %s,  oserror=%d",
    "10utopen:18: Failed to retrieve os min block size",
    "10utopen:19: Could not get geometry of device",
    "10utopen:20:Not enough space in the backing store"};

// Opens `name` into `slot`: state 3 with a handle cell, or state 1 with the
// OS handle closed again.
void open_slot(propr10handle *h, u32 slot, const char *name, const OpenTexts &t) {
  // The slot is marked unavailable before the first step that can fail, so every early return
  // leaves that state behind. The open state is set last, once the cell and the page count are in
  // place.
  const u64 comp = v10_osd(h);
  if (std::strstr(name, "\\\\.\\") != nullptr) u_tracef(comp, 2, t.raw, name);
  // strncpy writes no terminator when the name fills all PROPR10_NAME_MAX characters, so the next
  // line adds it.
  std::strncpy(h->propr10handle_filename[slot], name, PROPR10_NAME_MAX);
  h->propr10handle_filename[slot][PROPR10_NAME_MAX] = '\0';
  h->propr10handle_native_state[slot] = PROPR_LOC_UNAVAILABLE;
  HANDLE os = open_location(name);
  if (os == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    u_tracef(comp, 0, t.open_failed, name, err);
    ut_record_oserr(ctx_of(h), err);
    return;
  }
  // The two probes expect a cell, so the address of this local serves as one. The allocated cell
  // is made only after the location has passed every test, and a refusal has just the OS handle to
  // give back.
  HANDLE local = os;
  u32 bytes = 0, pages = 0;
  const char *refusal = nullptr;
  // The order matters for the text reported: the first test that fails names the refusal and the
  // later ones are not run.
  if (spropr10utosmbsz(h, &bytes, &local) != PROPR_SUCCESS)
    refusal = t.block_size;
  else if (spropr10utsz(h, &pages, &local) != PROPR_SUCCESS)
    refusal = t.geometry;
  else if (pages < PROPR10_MIN_LOC_PAGES)
    refusal = t.too_small;
  // A null cell stands for two outcomes, a refused location or a failed allocation. Only the first
  // has a text to trace, but both must close the OS handle.
  void *cell = refusal == nullptr ? u_allocm(h->propr10handle_metactx, sizeof(HANDLE)) : nullptr;
  if (cell == nullptr) {
    if (refusal != nullptr) clsdprft(comp, 0, "%s", refusal);
    CloseHandle(os);
    return;
  }
  *cell_of(cell) = os;
  // The handle keeps the largest block size met, so that one value serves both locations: with 512
  // for the primary and 4096 for the mirror it ends at 4096.
  if (bytes > h->propr10handle_os_min_block_size) h->propr10handle_os_min_block_size = bytes;
  h->propr10handle_native[slot] = cell;
  h->propr10handle_native_numpage[slot] = pages;
  h->propr10handle_native_state[slot] = PROPR_LOC_OPEN;
}

// Copies the system's text for `err` into the caller's error buffer.
void put_error(char *errbuf, u64 *errbuf_sz, u32 err) {
  // The size goes in as the buffer's capacity and comes back as the result of ut_os_message. A
  // second call with the same variable would take that result for the capacity; spropr10utgdv
  // reaches this at most once per call.
  if (errbuf == nullptr || errbuf_sz == nullptr || *errbuf_sz == 0) return;
  *errbuf_sz = ut_os_message(err, errbuf, static_cast<size_t>(*errbuf_sz));
}

// The configuration key: KRG_LOC in developer mode, else the default.
void config_key(u32 developer, char path[PROPR10_NAME_MAX + 1], const char *unset_text) {
  // The text is traced whenever no path comes back, whatever the mode. The default key is copied
  // without a length check, so it must fit the PROPR10_NAME_MAX + 1 bytes of path.
  udp_krg_loc(developer, path);
  if (path[0] == '\0') {
    clsdprft(v10_osd(nullptr), 2, "%s", unset_text);
    std::strcpy(path, PROPR_KRG_CONF_KEY);
  }
}

// One REG_SZ value into `buf` of `cap` bytes: the registry's code, its type
// and the bytes it gave (its NUL included).
LONG read_text(HKEY key, const char *value, char *buf, DWORD cap, DWORD *type, DWORD *size) {
  *size = cap;
  *type = REG_NONE;
  // The size is both input and output, hence its reset on each call. The registry does not promise
  // a terminated string, so callers must add the NUL themselves, and a value larger than cap comes
  // back as an error code.
  return RegQueryValueExA(key, value, nullptr, type, reinterpret_cast<u8 *>(buf), size);
}

// The 10.x transfer is the storage layer's under the 10.x texts: no wrap
// or short-transfer lines of its own.
constexpr ut_xfer_texts kTransferTexts = {"10utread", "10utwrite", nullptr, nullptr};

// A null handle is accepted and gives a null context and a zero flag; the flag is 1 only at the
// backup level.
ut_xfer xfer_of(propr10handle *h) {
  return {h, v10_osd(h), ctx_of(h),
          h != nullptr && h->propr10handle_bootlevel == prkrg_backup_level ? 1u : 0u,
          &kTransferTexts};
}

u32 transfer(propr10handle *h, void *buf, u32 len, u32 offset, void *cell, u32 flags) {
  const ut_xfer x = xfer_of(h);
  return ut_transfer(&x, static_cast<u8 *>(buf), len, offset, cell_of(cell), flags);
}

}  // namespace

extern "C" {

// Chooses the names by boot level (the 9.2 registry value or the raw device, the handle's own
// name, or the 10.x configuration), checks them, then opens each slot. One open location is enough
// for success, so callers must look at the slot states to learn which one they have.
u32 spropr10utopen(propr10handle *h) {
  if (v10_null(h, "spropr10utopen", v10_osd(nullptr))) return PROPR_ERR_STORAGE;
  const u64 comp = v10_osd(h);
  // What an earlier open left is cleared first, so that a return before open_slot shows both slots
  // as unavailable and no page count.
  h->propr10handle_numpage = 0;
  h->propr10handle_islocal_only = 0;
  h->propr10handle_native_state[0] = h->propr10handle_native_state[1] = PROPR_LOC_UNAVAILABLE;
  char primary[1024] = {}, mirror[1024] = {};
  const u32 level = h->propr10handle_bootlevel;
  if (level == prkrg_v92_upgrade_level) {
    // The comparison is with 1 because 0 and the error code for a null handle both mean that no
    // name was read.
    if (spropr10ut_read_92_reg(h, primary) != 1) {
      clsdprft(comp, 0, "10utopen:2: CFS not installed for 92 KRG");
      char target[PROPR10_NAME_MAX + 1];
      // Only the existence of the device name is tested here; the target text is not used
      // afterwards.
      if (QueryDosDeviceA("krgcfg", target, sizeof target) == 0) {
        clsdprft(comp, 2, "spropr10utopen:%s does not point to a logical partition. Error is %d",
                 "krgcfg", GetLastError());
        return PROPR_ERR_STORAGE;
      }
      std::strcpy(primary, kKrgcfg);
      clsdprft(comp, 2, "10utopen:4: Raw device location is %s", primary);
    }
  } else if (level == prkrg_backup_level) {
    // The name comes from the handle and the mirror stays empty, so slot 1 ends as unset. Working
    // on a copy also matters because open_slot copies the name back into the same slot, and
    // strncpy must not have overlapping arguments.
    std::memcpy(primary, h->propr10handle_filename[0], PROPR10_NAME_MAX + 1);
  } else if (spropr10utgloc(h, primary, mirror) != 1) {
    // Every failure to read the configuration, a wrong value type included, reaches the caller as
    // this one code.
    return PROPR_ERR_NOT_CONFIGURED;
  }
  // The handle keeps 261-byte names: a longer one is refused, not cut.
  for (const char *name : {primary, mirror}) {
    // Without this test open_slot would open the full name but keep a shortened one in the handle.
    // With 261-byte slots, 260 characters pass and 261 do not.
    if (std::strlen(name) > PROPR10_NAME_MAX) {
      clsdprft(comp, 0, "10utopen:1: input file name too long [%.256s]", name);
      return PROPR_ERR_NOT_CONFIGURED;
    }
  }
  // A registry value holding just a NUL has size 1 and passes the reader's size test, so an empty
  // name can still arrive here. The mirror is not tried in its place, even when one is named.
  if (primary[0] == '\0') {
    h->propr10handle_native_state[0] = PROPR_LOC_UNSET;
    clsdprft(comp, 0, "10utopen:5': Empty or NULL device/file name");
    return PROPR_ERR_NOT_CONFIGURED;
  }
  clsdprft(comp, 2, "10utopen:8: KRG location is %s", primary);
  // The result is not tested yet: a primary that fails to open still lets the mirror be tried.
  open_slot(h, 0, primary, kPrimaryTexts);
  // A mirror spelt exactly like the primary is not opened a second time. As the primary is not
  // empty here, an absent mirror cannot match and falls to the next branch.
  if (std::strcmp(mirror, primary) == 0) {
    h->propr10handle_native_state[1] = PROPR_LOC_UNAVAILABLE;
  } else if (mirror[0] == '\0') {
    clsdprft(comp, 2, "10utopen:13: KRG mirror device not provided");
    h->propr10handle_native_state[1] = PROPR_LOC_UNSET;
  } else {
    open_slot(h, 1, mirror, kMirrorTexts);
    if (h->propr10handle_native_state[1] == PROPR_LOC_OPEN)
      clsdprft(comp, 2, "10utopen:21:Found a mirror device and opened it successfully");
  }
  if (h->propr10handle_native_state[0] != PROPR_LOC_OPEN &&
      h->propr10handle_native_state[1] != PROPR_LOC_OPEN) {
    clsdprft(comp, 0, "10utopen:Could not open any of the devices");
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

// Returns 1 with the name filled in, or 0 with name untouched when the key or value is missing or
// unfit; a null handle gives an error code instead.
u32 spropr10ut_read_92_reg(propr10handle *h, char name[1024]) {
  if (v10_null(h, "spropr10ut_read_92_reg", v10_osd(nullptr))) return PROPR_ERR_STORAGE;
  const u64 comp = v10_osd(h);
  clsdprft(comp, 4, "10ut_read_92_reg: Reg key name [%s] Reg key value name [%s]",
           PROPR_V92_CONF_KEY, PROPR_V92_CONF_VALUE);
  HKEY key{};
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PROPR_V92_CONF_KEY, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return 0;
  char buf[1024] = {};
  DWORD type = REG_NONE, size = 0;
  const LONG rc = read_text(key, PROPR_V92_CONF_VALUE, buf, sizeof buf, &type, &size);
  RegCloseKey(key);
  // At most 1023 bytes are accepted so that the terminator written at name[size] stays inside the
  // 1024-byte buffer. A value of exactly 1024 bytes is read without error and refused here.
  if (rc != ERROR_SUCCESS || size < 1 || size > 1023 || type != REG_SZ) return 0;
  std::memcpy(name, buf, size);
  name[size] = '\0';
  clsdprft(comp, 2, "10ut_read_92_reg:1:KRG file name is %s", name);
  return 1;
}

// Returns 1 or 0, not a PROPR code. The handle is used without a null test, so the caller must
// have checked it.
u32 spropr10utgloc(propr10handle *h, char primary[1024], char mirror[1024]) {
  char errbuf[1024] = {};
  u64 errsz = sizeof errbuf;
  // The reader only ever sets this to 1, so the zero here is what stands for a configuration that
  // is not local only.
  u32 local_only = 0;
  if (spropr10utgdv(primary, mirror, &local_only, errbuf, &errsz) != PROPR_SUCCESS) {
    u_set_gbl_comp_text(ctx_of(h), U_COMP_OSERR, GetLastError(), errbuf);
    return 0;
  }
  h->propr10handle_islocal_only = local_only;
  return 1;
}

// Reads the local-only flag, the primary and the mirror, in that order, and stops at the first
// fault in the two required ones. Both name buffers must hold 1024 bytes, and local_only must be
// set to 0 by the caller.
u32 spropr10utgdv(char primary[1024], char mirror[1024], u32 *local_only, char *errbuf,
                  u64 *errbuf_sz) {
  const u64 comp = v10_osd(nullptr);
  clsdprft(comp, 4, "10utgdv: Reg key name [%s] Reg key value name [%s]", PROPR_KRG_CONF_KEY,
           PROPR10_CONF_PRIMARY);
  // There is no handle to ask here, so developer mode is taken from the environment;
  // spropr10utdvrp takes it from the handle's context.
  u32 developer = 0;
  udp_developer_env_set(&developer);
  char path[PROPR10_NAME_MAX + 1] = {};
  config_key(developer, path, "spropr10utgdv: KRG_LOC not set.");
  clsdprft(comp, 2, "spropr10utgdv: reading KRG location from registry key [%s]", path);
  HKEY key{};
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    put_error(errbuf, errbuf_sz, static_cast<u32>(rc));
    clsdprft(comp, 0, "10utgdv:1:could not open registry key %s os error %s", PROPR_KRG_CONF_KEY,
             errbuf != nullptr ? errbuf : "");
    return PROPR_ERR_NOT_CONFIGURED;
  }
  // The reads run inside a lambda so that each of their returns comes back to the single
  // RegCloseKey below.
  const u32 result = [&]() -> u32 {
    // Six bytes hold "false" with its NUL. A longer text does not fit, so the read fails and the
    // whole configuration counts as missing, not as false.
    char flag[6] = {};
    DWORD type = REG_NONE, size = 0;
    rc = read_text(key, PROPR_LOCAL_ONLY_VALUE, flag, sizeof flag, &type, &size);
    if (rc != ERROR_SUCCESS) {
      put_error(errbuf, errbuf_sz, static_cast<u32>(rc));
      clsdprft(comp, 0, "10utgdv:2:could not read reg value %s os error= %s",
               PROPR_LOCAL_ONLY_VALUE, errbuf != nullptr ? errbuf : "");
      return PROPR_ERR_NOT_CONFIGURED;
    }
    if (type != REG_SZ) {
      clsdprft(comp, 0,
               "10utgdv:4:the registry key does not have the right data type.. REG_SZ expected");
      return PROPR_ERR_STORAGE;
    }
    // Shorter values are ended by the zero fill; this covers a value that takes all six bytes
    // without a NUL.
    flag[sizeof flag - 1] = '\0';
    // Case does not matter, and any other text leaves local_only as the caller set it.
    if (strcasecmp(flag, "true") == 0) {
      clsdprft(comp, 2, "10ut_read_reg:5:Local Only KRG detected");
      *local_only = 1;
    }
    rc = read_text(key, PROPR10_CONF_PRIMARY, primary, 1024, &type, &size);
    if (rc != ERROR_SUCCESS) {
      put_error(errbuf, errbuf_sz, static_cast<u32>(rc));
      clsdprft(comp, 0, "10utgdv:7:could not read reg value %s os error= %s",
               PROPR10_CONF_PRIMARY, errbuf != nullptr ? errbuf : "");
      return PROPR_ERR_NOT_CONFIGURED;
    }
    // The limit leaves room for the terminator: a size of 1023 puts it in the last byte, at index
    // 1023, and 1024 would put it past the end.
    if (size == 0 || size >= 1024) {
      clsdprft(comp, 0, "10utgdv:8:size of file path name is too big or zero %d", size);
      primary[0] = '\0';
      return PROPR_ERR_STORAGE;
    }
    if (type != REG_SZ) {
      clsdprft(comp, 0,
               "10utgdv:9:the registry key does not have the right data type.. REG_SZ expected");
      primary[0] = '\0';
      return PROPR_ERR_STORAGE;
    }
    primary[size] = '\0';
    clsdprft(comp, 2, "10ut_read_reg:10:KRG location is %s", primary);
    // The mirror is optional: none of its faults fails the call.
    rc = read_text(key, PROPR10_CONF_MIRROR, mirror, 1024, &type, &size);
    if (rc != ERROR_SUCCESS) {
      // The error text is written although the call goes on to succeed, so callers must judge by
      // the return code and not by whether errbuf is empty.
      put_error(errbuf, errbuf_sz, static_cast<u32>(rc));
      clsdprft(comp, 2, "10utgdv:11:could not read reg value %s os error= %s",
               PROPR10_CONF_MIRROR, errbuf != nullptr ? errbuf : "");
      // A failed read may leave the buffer in an undefined state; the empty name is what
      // spropr10utopen takes for no mirror.
      mirror[0] = '\0';
    } else if (size == 0 || size >= 1024) {
      clsdprft(comp, 2, "10utgdv:12:size of file path name is too big or zero %d", size);
      mirror[0] = '\0';
    } else if (type != REG_SZ) {
      clsdprft(comp, 2,
               "10utgdv:13:the registry key does not have the right data type.. REG_SZ expected");
      mirror[0] = '\0';
    } else {
      mirror[size] = '\0';
      clsdprft(comp, 2, "10utgdv:14:KRG mirror location is %s", mirror);
      clsdprft(comp, 2, "10utgdv:15:KRG mirror location is %s", mirror);
    }
    return PROPR_SUCCESS;
  }();
  RegCloseKey(key);
  return result;
}

u32 spropr10utdvch(propr10handle *h, const char *name, u32 offset, u32 do_write) {
  if (v10_null(h, "spropr10utdvch", v10_osd(nullptr))) return PROPR_ERR_STORAGE;
  const u64 comp = v10_osd(h);
  if (name == nullptr) {
    clsdprft(comp, 0, "10utdvch:0: newdev is null");
    return PROPR_ERR_STORAGE;
  }
  const ut_xfer x = xfer_of(h);
  // Only the value 1 asks for the write; any other value of do_write leaves it a check without
  // one.
  return ut_dvch_write(&x, "10utdvch", name, offset, do_write == 1 ? 1 : 0);
}

// Applies the change to the handle's names and then writes those names to the registry. It neither
// closes nor opens a location: propr10dev_replace closes the store before this call and reopens it
// afterwards.
u32 spropr10utdvrp(propr10handle *h, u32 slot, const char *name) {
  if (v10_null(h, "spropr10utdvrp", v10_osd(nullptr))) return PROPR_ERR_STORAGE;
  const u64 comp = v10_osd(h);
  if (name == nullptr) {
    clsdprft(comp, 0, "10utdvrp:0: newdev is null");
    return PROPR_ERR_BAD_ARG;
  }
  // Only the primary and the mirror exist, and a name must fit its slot:
  // both are refused before any name changes.
  if (slot >= PROPR10_SLOTS) {
    clsdprft(comp, 0, "10utdvrp: no such location slot [%u]", slot);
    return PROPR_ERR_BAD_ARG;
  }
  if (std::strlen(name) > PROPR10_NAME_MAX) {
    clsdprft(comp, 0, "10utdvrp: location name too long [%.256s]", name);
    return PROPR_ERR_NOT_CONFIGURED;
  }
  auto &names = h->propr10handle_filename;
  // From here on the handle carries the new names, and the registry values below are taken from
  // them, not from the argument.
  dev_apply_change(names, slot, name);
  // The comparison covers both slots after the change, so it also refuses a change that would
  // leave both names empty.
  if (std::strcmp(names[0], names[1]) == 0) {
    clsdprft(comp, 0, "10utdvrp: both devies are same [%s]", names[0]);
    return PROPR_ERR_BAD_ARG;
  }
  // A handle without a context counts as not in developer mode.
  const u32 developer =
      h->propr10handle_krgctx != nullptr ? h->propr10handle_krgctx->krgctx_developer : 0;
  char path[PROPR10_NAME_MAX + 1] = {};
  config_key(developer, path, "spropr10utdvrp: KRG_LOC not setl.");
  HKEY key{};
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
    clsdprft(comp, 0,
             "10utgdv:1:could not open registry key containing KRG configguration %s os error %d",
             PROPR_KRG_CONF_KEY, GetLastError());
    return PROPR_ERR_NOT_CONFIGURED;
  }
  auto set = [&](const char *value, const char *text) {
    // The size given for a REG_SZ value includes its NUL: "abc" is stored as 4 bytes.
    return RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const u8 *>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  };
  // Each step runs only if the one before succeeded, and a step already done is not undone. The
  // primary is written in every case, even when only the mirror changes.
  LONG rc = set(PROPR10_CONF_PRIMARY, names[0]);
  // An empty name means a removal, and the mirror value goes whichever slot was named, since one
  // location is left and it is written as the primary. Deleting a value that does not exist
  // returns an error and ends the sequence.
  if (rc == ERROR_SUCCESS && name[0] == '\0') rc = RegDeleteValueA(key, PROPR10_CONF_MIRROR);
  if (rc == ERROR_SUCCESS && names[1][0] != '\0') rc = set(PROPR10_CONF_MIRROR, names[1]);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    const DWORD err = GetLastError();
    clsdprft(comp, 0, "10utdvrp:9:failed to set value %s,  oserror=%d", name, err);
    ut_record_oserr(ctx_of(h), err);
    return PROPR_ERR_STORAGE;
  }
  return PROPR_SUCCESS;
}

u32 spropr10utclose(propr10handle *h) {
  if (h == nullptr) {
    clsdprft(v10_osd(nullptr), 0, "10utclose: NULL handle passed ");
    return PROPR_ERR_STORAGE;
  }
  u32 rc = PROPR_SUCCESS;
  // The loop covers all PROPR_MAX_LOC entries, not just the two slots in use, and goes on after a
  // failure so that one bad close does not keep the others open.
  for (u32 i = 0; i < PROPR_MAX_LOC; ++i) {
    if (h->propr10handle_native[i] != nullptr &&
        ut_close_native(v10_osd(h), ctx_of(h), h->propr10handle_metactx, "10utclose",
                        &h->propr10handle_native[i], &h->propr10handle_native_state[i]) != 0)
      rc = PROPR_ERR_STORAGE;
  }
  return rc;
}

u32 spropr10utwrite(propr10handle *h, const void *buf, u32 len, u32 offset, void *cell) {
  // The shared transfer takes one buffer pointer for both directions, hence the cast; the write
  // flag sets the direction.
  return transfer(h, const_cast<void *>(buf), len, offset, cell, UT_XFER_WRITE);
}

u32 spropr10utread(propr10handle *h, void *buf, u32 len, u32 offset, void *cell) {
  return transfer(h, buf, len, offset, cell, 0);
}

// Gives the number of pages a location may use, from the partition length or, where there is no
// partition to ask, as a fixed count. A file's actual length is not looked at.
u32 spropr10utsz(propr10handle *h, u32 *pages, void *cell) {
  if (h == nullptr || pages == nullptr) {
    clsdprft(v10_osd(h), 0, "10utsz:1:NULL handle passed ");
    return PROPR_ERR_STORAGE;
  }
  const u64 comp = v10_osd(h);
  if (cell == nullptr) {
    clsdprft(comp, 0, "10utsz:2:NULL native handle");
    return PROPR_ERR_STORAGE;
  }
  PARTITION_INFORMATION info{};
  DWORD got = 0;
  // The request fails for an ordinary file, which makes the other branch the normal path for files
  // and not an error.
  if (DeviceIoControl(*cell_of(cell), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info,
                      sizeof info, &got, nullptr)) {
    clsdprft(comp, 2, "10utsz: Device IoCtl IOCTL_DISK_GET_PARTITION_INFO successful");
    const u64 length = static_cast<u64>(info.PartitionLength.QuadPart);
    clsdprft(comp, 2, "10utsz: partition length is %lld, type is %d",
             static_cast<long long>(length), info.PartitionType);
    // Offsets are 32 bits: a larger partition is used as far as they reach.
    *pages = ut_loc_pages(&propr_fmt_v10, comp,
                          "10utsz: Location of %llu pages is used up to %u pages",
                          info.PartitionLength.QuadPart);
  } else {
    clsdprft(comp, 2, "10utsz: Device IoCtl IOCTL_DISK_GET_PARTITION_INFO unsuccessful");
    *pages = PROPR10_FILE_PAGES;
  }
  clsdprft(comp, 2, "10utsz:3:PAGE_SIZE = %d, numpage = %u", PROPR_PAGE_SIZE, *pages);
  return PROPR_SUCCESS;
}

// Asks the device for its sector size and, failing that, finds the smallest read it accepts. The
// trial reads use the caller's cell, so the location must already be open with kOpenFlags for the
// answer to mean anything.
u32 spropr10utosmbsz(propr10handle *h, u32 *bytes, void *cell) {
  if (v10_null(h, "spropr10utosmbsz", v10_osd(nullptr))) return PROPR_ERR_STORAGE;
  const u64 comp = v10_osd(h);
  if (bytes == nullptr || cell == nullptr) return PROPR_ERR_STORAGE;
  DISK_GEOMETRY geo{};
  DWORD got = 0;
  if (DeviceIoControl(*cell_of(cell), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geo, sizeof geo,
                      &got, nullptr)) {
    clsdprft(comp, 2, "10utosmbsz: IoCtl IOCTL_DISK_GET_DRIVE_GEOMETRY successful");
    clsdprft(comp, 2, "10utosmbsz: Byte size per sector is %d", geo.BytesPerSector);
    *bytes = geo.BytesPerSector;
    return PROPR_SUCCESS;
  }
  clsdprft(comp, 2,
           "10utosmbsz: IoCtl IOCTL_DISK_GET_DRIVE_GEOMETRY unsuccessful. Trying brute force "
           "method.");
  u32 rc = PROPR_ERR_STORAGE;
  // Tries 512 to 8192 bytes in steps of 512 at offset 0. An unbuffered read must be a multiple of
  // the sector size, so on a device with 4096-byte sectors the first seven sizes fail and the
  // eighth, 4096, is the answer.
  for (u32 k = 1; k <= 16; ++k) {
    const u32 size = 512 * k;
    proprut_buffer buf(h->propr10handle_metactx, size);
    if (buf.get() == nullptr) {
      clsdprft(comp, 0, "10utosmbsz:1:Failure allocating memory");
      return PROPR_ERR_STORAGE;
    }
    rc = spropr10utread(h, buf.get(), size, 0, cell);
    if (rc == PROPR_SUCCESS) {
      clsdprft(comp, 2, "10utosmbsz:0:OS_MIN_BLOCK_SIZE=%d", size);
      *bytes = size;
      return PROPR_SUCCESS;
    }
  }
  // Reached when none of the 16 sizes could be read; the code is that of the last attempt, and
  // *bytes has not been written.
  return rc;
}

}  // extern "C"
