// The stores of the two older formats, page by page: a 9.2 store as a downgrade writes it, or a
// 10.x store as its engine makes it, each holding a few keys, changed by the input and opened by
// its own engine.  The 9.2 store is opened in boot mode 5, every key read, one made and removed;
// the 10.x store is opened, its tree walked with its names, recovered and its page count
// repaired.  Input: a flag byte (bit 0: the 10.x store, else the 9.2 one; bit 1: recompute
// every page's checksum), then page patches (fuzz_common's encoding) over the 9.2 area, pages
// counted from its start at byte 0xA01000, or over the 10.x store's logical pages.
#include <string.h>

#include <string>
#include <vector>

#include "format10/format10.h"
#include "format92/format92.h"
#include "fuzz_common.h"

namespace {

using namespace krgfuzz;

// The 9.2 location holds 64 pages after its area's fixed part.
constexpr u64 kV92Bytes = PROPR9_AREA_BASE + PROPR9_PAGE0_OFF + 64ull * PROPR_PAGE_SIZE;
// Walk bounds of a 10.x tree: a damaged store may link a key to its own ancestor.
constexpr u32 kV10Depth = 8, kV10Keys = 200;

std::string g_v92, g_v10;
Image g_v92_image, g_v10_image;

// The 9.2 store a downgrade of a fresh store writes, with a key holding a value and one whose
// subkeys spill into a slotted page.
void make_v92() {
  Env &e = env();
  g_v92 = e.root + "/v92.krg";
  if (!krghost::make_location_file(e.loc_path, krghost::kMinLocBytes, true) ||
      !krghost::make_location_file(g_v92, kV92Bytes, true) ||
      krghost::set_config_text(krghost::kV92ConfigKey, krghost::kV92LocValue, g_v92) != 0 ||
      e.server.format() != 0 || e.server.terminate() != 0 ||
      e.server.setup(prkrg_v92_downgrade_level) != 0)
    std::abort();
  {
    const krghost::KeyRef db(e.server.ctx, "DATABASE");
    for (u32 i = 0; i < 16 && db.rc == 0; ++i) {
      std::string name = "spill" + std::to_string(i);
      name.resize(250, 'x');
      prop_key *made = nullptr;
      u32 disp = 0;
      if (prop_create_key(e.server.ctx, db.key, name.c_str(), e.server.sec, &made, &disp) != 0)
        continue;
      const std::string value(300 * (i + 1), char('a' + i));
      (void)prop_set_value(e.server.ctx, made, BYTESTREAM, value.data(), u32(value.size()));
      prop_close(e.server.ctx, made);
    }
  }
  e.server.terminate();
  g_v92_image = read_image(g_v92, PROPR9_AREA_BASE);
}

// A key made under `parent` as the 10.x engine makes one, committed.
void make_v10_key(propr10handle *h, propr_keydesc *parent, const char *name,
                  propr_keydesc *child, char *child_name) {
  sec_attr sec{63, 3, 3, "carol", "ops"};
  *child = {};
  child->key_comp_name = child_name;
  if (propr10utcstnode(h, parent, child, name, &sec) != 0 || propr10utfsu(h) != 0) std::abort();
  snprintf(child_name, PROPR_COMP_SIZE, "%s", name);
  child->name_len = u32(strlen(name));
}

// A 10.x store with a key, a key below it and, under the root, keys enough for a slotted page.
void make_v10() {
  Env &e = env();
  g_v10 = e.root + "/v10-0.krg";
  krghost::Caller &c = e.server.caller;
  if (!krghost::make_location_file(g_v10, PROPR10_FILE_BYTES, true) ||
      krghost::set_config_text(krghost::kConfigKey, PROPR10_CONF_PRIMARY, g_v10) != 0 ||
      krghost::set_config_text(krghost::kConfigKey, krghost::kLocalOnlyValue, "false") != 0 ||
      propr10_format(c.mem, c.sctx, &c.ctx, 7) != 0)
    std::abort();
  prop_ctx *ctx = nullptr;
  if (propr10_open(&ctx, c.mem, c.sctx, nullptr, &c.ctx, prkrg_install_level, nullptr) != 0)
    std::abort();
  propr10handle *h = propr10_handle(ctx);
  char root_name[PROPR_COMP_SIZE] = "", a_name[PROPR_COMP_SIZE], b_name[PROPR_COMP_SIZE];
  propr_keydesc root{}, a, b;
  root.key_comp_name = root_name;
  make_v10_key(h, &root, "a", &a, a_name);
  make_v10_key(h, &a, "b", &b, b_name);
  for (u32 i = 0; i < 20; ++i) {
    std::string name = "k" + std::to_string(i);
    name.resize(200, 'y');
    make_v10_key(h, &root, name.c_str(), &b, b_name);
  }
  propr10_close(ctx);
  g_v10_image = read_image(g_v10, PROPR_PREFIX_BYTES);
}

// Reads a key's node, its owner and group names and, within the bounds, its subkeys.
void v10_walk(propr10handle *h, const propr_keydesc &key, u32 depth, u32 *keys) {
  if (depth > kV10Depth || ++*keys > kV10Keys) return;
  tnode node{};
  alignas(8) u8 image[PROPR_PAGE_SIZE];
  if (propr10utrtnode(h, &node, key.child_addr, image) != 0) return;
  for (u32 kind : {u32(PROPR_NAMEDB_OWNER), u32(PROPR_NAMEDB_GROUP)}) {
    char name[PROPR_NAME64] = {};
    u64 len = sizeof name;
    if (propr10utidtoname(h, kind == PROPR_NAMEDB_OWNER ? node.owner_id : node.group_id, name,
                          &len, kind) == 0)
      KRGFUZZ_CHECK(len <= sizeof name && memchr(name, 0, sizeof name) != nullptr);
  }
  // What a damaged node holds up to its first fault is walked all the same.
  std::vector<std::string> names;
  (void)propr10ut_subkey_names(h, image, "fuzz", &names, nullptr);
  for (const std::string &n : names) {
    if (n.size() >= PROPR_COMP_SIZE) continue;
    char child_name[PROPR_COMP_SIZE] = {};
    propr_keydesc child{};
    child.key_comp_name = child_name;
    if (propr10utfkce(h, &key, n.c_str(), &child) != PROPR_ENTRY_FOUND) continue;
    child.name_len = u32(n.size());
    memcpy(child_name, n.c_str(), n.size());
    v10_walk(h, child, depth + 1, keys);
  }
}

void fuzz_v92(const Image &image) {
  Env &e = env();
  LeakCheck leaks;
  if (!write_image(g_v92, image, PROPR9_AREA_BASE, kV92Bytes)) std::abort();
  if (e.server.open(prkrg_v92_upgrade_level) == 0) {
    walk_store();
    touch_store();
    e.server.terminate();
  }
}

void fuzz_v10(const Image &image) {
  krghost::Caller &c = env().server.caller;
  LeakCheck leaks;
  if (!write_image(g_v10, image, PROPR_PREFIX_BYTES, PROPR10_FILE_BYTES)) std::abort();
  prop_ctx *ctx = nullptr;
  if (propr10_open(&ctx, c.mem, c.sctx, nullptr, &c.ctx, prkrg_install_level, nullptr) != 0)
    return;
  char root_name[PROPR_COMP_SIZE] = "";
  propr_keydesc root{};
  root.key_comp_name = root_name;
  u32 keys = 0;
  v10_walk(propr10_handle(ctx), root, 0, &keys);
  (void)propr10recover(ctx);
  (void)r10recovernumpage(ctx);
  propr10_close(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  make_v92();
  make_v10();
  drain_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size == 0) return 0;
  const bool v10 = data[0] & 1;
  Image image = v10 ? g_v10_image : g_v92_image;
  decode_patches(data + 1, size - 1, &image);
  if (data[0] & 2) rechecksum(&image);
  if (v10)
    fuzz_v10(image);
  else
    fuzz_v92(image);
  drain_output();
  return 0;
}
