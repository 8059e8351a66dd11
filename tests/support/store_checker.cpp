/*
 * Builds small page-tree stores on disk, opens them through the location layer, and verifies what
 * one location holds. A test describes a tree as a map from data page to node; formatting turns it
 * into page images kept by store page number and writes the same set to every location, apart from
 * the votes in the boot block. Opening reads the boot block first, because the addresses and
 * counts in it locate everything else. The checker works from the disk pages of a single slot, so
 * a test can compare the locations with each other or with an earlier state.
 */
#include "support/store_checker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace krgtest {

namespace {

constexpr u32 kLocPages = PROPR_FILE_MIN_PAGES;  // a file location's smallest size
constexpr u32 kNumFcl = 3;        // ceiling(65536 / 32512)
// Each of the 3 bitmaps is kept in two copies, so 6 pages come off the count.
constexpr u32 kNumPage = kLocPages - 2 * kNumFcl;

u32 be(const u8 *p, u32 off) {
  u32 v = 0;
  proprutgetbe32(p + off, &v);
  return v;
}
void put(u8 *p, u32 off, u32 v) {
  proprutputbe32(v, p + off);
}

// Leaves the checksum unset: it must be computed after the caller has filled in the body.
void init_page(proprhandle *h, u8 *page, u32 store_page, u16 type) {
  std::memset(page, 0, PROPR_PAGE_SIZE);
  propr_hdr hdr;
  proprut_init_hdr(h, &hdr, store_page, type);
  std::memcpy(page, &hdr, sizeof hdr);
}

bool hdr_ok(const u8 *page, u16 mask) {
  propr_hdr hdr;
  std::memcpy(&hdr, page, sizeof hdr);
  return proprut_validate_hdr(&hdr, mask) == 1;
}

}  // namespace

// The handle's rtnst must be set beforehand, since the header carries the store page number, not
// the data page number. The children must fit behind offset 40, which allows (4096 - 40) / 4 =
// 1014 of them.
void encode_node(proprhandle *h, u32 page, const TestNode &node, u8 out[4096]) {
  init_page(h, out, h->proprhandle_rtnst / PROPR_PAGE_SIZE + page, PROPR_BLK_TNODE);
  put(out, 32, node.payload);
  put(out, 36, static_cast<u32>(node.children.size()));
  for (size_t i = 0; i < node.children.size(); ++i)
    put(out, 40 + 4 * static_cast<u32>(i), node.children[i]);
  proprut_set_checksum(out, PROPR_PAGE_SIZE);
}

std::vector<u32> test_children(const u8 *page) {
  std::vector<u32> out;
  const u32 n = be(page, 36);
  // The cap keeps a damaged count from reading past the page: entry 999 ends at 40 + 4 * 1000 =
  // 4040, still below 4096.
  for (u32 i = 0; i < n && i < 1000; ++i) out.push_back(be(page, 40 + 4 * i));
  return out;
}

// Stops at the first problem, so *out is complete only when the result is "". The order matters:
// each structure is validated before its fields are used to find the next one.
std::string check_location(proprhandle *h, u32 slot, const ChildFn &children, StoreState *out) {
  *out = StoreState{};
  alignas(8) u8 boot[PROPR_PAGE_SIZE], page[PROPR_PAGE_SIZE];
  auto rd = [&](u8 *buf, u32 off) { return proprior(h, buf, PROPR_PAGE_SIZE, off, 0, slot); };
  if (rd(boot, 0) != 0 || !hdr_ok(boot, PROPR_BLK_METADATA) ||
      proprut_verify_checksum(boot, PROPR_PAGE_SIZE) != 0)
    return "boot block unreadable or damaged";
  if (boot[PROPR_BB_LOG_ACTIVE] != 0) return "an operation is still marked in progress";
  const u32 num_fcl = be(boot, PROPR_BB_NUM_FCL), numpage = be(boot, PROPR_BB_NUMPAGE);
  const u32 rtnst = be(boot, PROPR_BB_RTNST), lsst = be(boot, PROPR_BB_LSST);
  const u32 sel = boot[PROPR_BB_SUPER_SEL];
  alignas(8) u8 super[PROPR_PAGE_SIZE];
  // The selector picks one of two superblock copies, 0 for page 1 and 1 for page 2; anything
  // larger is rejected before it can become an address.
  if (sel > 1 || rd(super, (sel + 1) * PROPR_PAGE_SIZE) != 0 ||
      !hdr_ok(super, PROPR_BLK_METADATA) || proprut_verify_checksum(super, PROPR_PAGE_SIZE) != 0)
    return "current superblock unreadable or damaged";
  if (rd(page, lsst) != 0 || !hdr_ok(page, PROPR_BLK_METADATA) ||
      proprut_verify_checksum(page, PROPR_PAGE_SIZE) != 0)
    return "log metadata damaged";
  for (u32 k = 0; k < num_fcl; ++k) {
    const u32 s = be(super, PROPR_SB_FCL_SEL + 4 * k);
    if (s > 1 || rd(page, proprut_fcl_addr(k, s)) != 0 || !hdr_ok(page, PROPR_BLK_METADATA) ||
        proprut_verify_checksum(page, PROPR_PAGE_SIZE) != 0)
      return "bitmap " + std::to_string(k) + " damaged";
    for (u32 j = 0; j < PROPR_FCL_PAGES; ++j)
      if ((page[PROPR_HDR_SIZE + j / 8] >> (j % 8)) & 1u) {
        // Bit 0 of bitmap 0 stands for data page 1, because the root, page 0, has no bit. Page 9
        // is thus j = 8, the lowest bit of the second byte.
        const u32 p = k * PROPR_FCL_PAGES + j + 1;
        if (p >= numpage) return "bitmap marks page " + std::to_string(p) + " beyond the store";
        out->allocated.insert(p);
      }
  }
  // Walks the tree from the root with an explicit stack.
  std::vector<u32> todo{0};
  std::set<u32> seen;
  while (!todo.empty()) {
    const u32 p = todo.back();
    todo.pop_back();
    if (p >= numpage) return "reference to page " + std::to_string(p) + " beyond the store";
    // A second visit means two parents share a page or the references form a cycle; stopping here
    // also keeps the walk finite.
    if (!seen.insert(p).second) return "page " + std::to_string(p) + " reached twice";
    if (rd(page, rtnst + p * PROPR_PAGE_SIZE) != 0 || !hdr_ok(page, PROPR_MASK_DATA_AREA) ||
        proprut_verify_checksum(page, PROPR_PAGE_SIZE) != 0)
      return "page " + std::to_string(p) + " has no valid header or checksum";
    propr_hdr hdr;
    std::memcpy(&hdr, page, sizeof hdr);
    // Catches an intact page that lies in the wrong place, which its checksum alone would not
    // reveal.
    if (hdr.propr_hdr_blocknum != (rtnst / PROPR_PAGE_SIZE) + p + PROPR_BLOCK_BIAS)
      return "page " + std::to_string(p) + " carries another page's block number";
    // The header is left out, so two states can be equal even where their page headers differ.
    out->pages[p].assign(page + PROPR_HDR_SIZE, page + PROPR_PAGE_SIZE);
    for (u32 c : children(page)) todo.push_back(c);
  }
  // Together the two loops demand that the reachable and allocated sets match, with the root
  // exempt from the first as it has no bit.
  for (u32 p : seen)
    if (p != 0 && !out->allocated.count(p))
      return "reachable page " + std::to_string(p) + " is free in the bitmap";
  for (u32 p : out->allocated)
    if (!seen.count(p)) return "page " + std::to_string(p) + " is allocated but unreachable";
  return "";
}

// Only registers the paths, so the node root must already be set; format() creates the files.
TestStore::TestStore(int nloc) {
  const std::string root = krg_node_root();
  for (int i = 0; i < nloc; ++i) {
    names.push_back(root + "/loc" + std::to_string(i) + ".krg");
    krghost::set_location(u32(i), names.back());
  }
}

TestStore::~TestStore() {
  close();
}

void TestStore::format(const TestTree &tree) {
  proprhandle fh{};
  fh.proprhandle_krgid = kKrgid;
  propr_layout lay{};
  proprut_layout(kNumFcl, &lay);
  // Must precede the encode_node calls below, which derive their block numbers from it.
  fh.proprhandle_rtnst = lay.rtnst;
  u32 ids[5] = {};
  char err[1024] = {};
  u64 errsz = sizeof err;
  proprdev_get(&fh, ids, err, &errsz, PROPR_KIND_KRG);

  std::map<u32, std::vector<u8>> pages;  // store page -> bytes
  // Returns a zeroed page with its header stamped; asking for the same page again would wipe what
  // was put there.
  auto page_at = [&](u32 store_page, u16 type) -> u8 * {
    auto &v = pages[store_page];
    v.assign(PROPR_PAGE_SIZE, 0);
    init_page(&fh, v.data(), store_page, type);
    return v.data();
  };
  u8 *boot = page_at(0, PROPR_BLK_METADATA);
  put(boot, PROPR_BB_KRGID, kKrgid);
  put(boot, PROPR_BB_NUM_FCL, kNumFcl);
  put(boot, PROPR_BB_LSST, lay.lsst);
  put(boot, PROPR_BB_ODBST, lay.odbst);
  put(boot, PROPR_BB_GDBST, lay.gdbst);
  put(boot, PROPR_BB_RTNST, lay.rtnst);
  put(boot, PROPR_BB_NUMPAGE, kNumPage);
  put(boot, PROPR_BB_FMT_WORD, 2);
  boot[PROPR_BB_FMT_BYTES] = 2;
  boot[PROPR_BB_FMT_BYTES + 2] = 3;
  dev_whist(boot, ids, nullptr);
  // Both copies get the same content, so either one is usable whichever the selector names.
  for (u32 s = 1; s <= 2; ++s) {
    u8 *sb = page_at(s, PROPR_BLK_METADATA);
    put(sb, PROPR_SB_NDK_ADDR, lay.ndk_addr);
    put(sb, PROPR_SB_NUM_NDK, 1);
  }
  for (u32 k = 0; k < kNumFcl; ++k)
    for (u32 s = 0; s < 2; ++s) {
      u8 *bm = page_at(proprut_fcl_addr(k, s) / PROPR_PAGE_SIZE, PROPR_BLK_METADATA);
      for (const auto &[p, node] : tree)
        if (p != 0 && (p - 1) / PROPR_FCL_PAGES == k) {
          // The inverse of the checker's mapping: data page 10 gives j = 9, so bit 1 of the second
          // byte is set in both copies.
          const u32 j = (p - 1) % PROPR_FCL_PAGES;
          bm[PROPR_HDR_SIZE + j / 8] |= static_cast<u8>(1u << (j % 8));
        }
    }
  page_at(lay.lsst / PROPR_PAGE_SIZE, PROPR_BLK_METADATA);
  page_at(lay.odbst / PROPR_PAGE_SIZE, PROPR_BLK_DB);
  page_at(lay.gdbst / PROPR_PAGE_SIZE, PROPR_BLK_DB);
  for (const auto &[p, node] : tree) {
    auto &v = pages[lay.rtnst / PROPR_PAGE_SIZE + p];
    v.assign(PROPR_PAGE_SIZE, 0);
    encode_node(&fh, p, node, v.data());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Each location gets its own copy of the boot block. With two locations each one holds 1 of 2
    // votes, and the checksum has to follow that change.
    std::vector<u8> b = pages[0];
    if (names.size() == 2) dev_wvotes(b.data(), 1, 2);
    proprut_set_checksum(b.data(), PROPR_PAGE_SIZE);
    // On failure the format ends quietly, with this location and the later ones not written.
    if (!krghost::make_location_file(names[i], krghost::kMinLocBytes, true)) return;
    const int fd = ::open(names[i].c_str(), O_RDWR);
    if (fd < 0) return;
    for (auto &[sp, bytes] : pages) {
      u8 *src = sp == 0 ? b.data() : bytes.data();
      if (sp != 0) proprut_set_checksum(src, PROPR_PAGE_SIZE);
      (void)!pwrite(fd, src, PROPR_PAGE_SIZE, PROPR_PREFIX_BYTES + off_t(sp) * PROPR_PAGE_SIZE);
    }
    ::close(fd);
  }
}

// Can be called repeatedly, as it closes the previous handle first. After an error the handle
// stays set, and the next close() or the destructor releases it.
u32 TestStore::open() {
  close();
  h = static_cast<proprhandle *>(u_allocm(caller.mem, sizeof(proprhandle)));
  h->metactx = caller.mem;
  h->proprhandle_sctx = caller.sctx;
  h->proprhandle_bootlevel = prkrg_install_level;
  h->proprhandle_krgraw_compid = clsdgetcompid("KRGRAW");
  u32 rc = proprioini(h);
  if (rc != 0) return rc;
  h->bootbuf = static_cast<u8 *>(u_allocm(caller.mem, PROPR_PAGE_SIZE));
  h->superbuf = static_cast<u8 *>(u_allocm(caller.mem, PROPR_PAGE_SIZE));
  if ((rc = proprior(h, h->bootbuf, PROPR_PAGE_SIZE, 0, 0, PROPR_LOC_ALL)) != 0) return rc;
  const u8 *b = h->bootbuf;
  h->version[0] = b[10];
  h->super_block_addr = b[PROPR_BB_SUPER_SEL];
  h->proprhandle_isvalidlog = b[PROPR_BB_LOG_ACTIVE];
  h->proprhandle_krgid = be(b, PROPR_BB_KRGID);
  h->proprhandle_num_fcl = be(b, PROPR_BB_NUM_FCL);
  h->proprhandle_lsst = be(b, PROPR_BB_LSST);
  h->proprhandle_odbst = be(b, PROPR_BB_ODBST);
  // The log area runs from lsst up to odbst, so its page count is the distance between them.
  h->proprhandle_num_log = (h->proprhandle_odbst - h->proprhandle_lsst) / PROPR_PAGE_SIZE;
  h->proprhandle_gdbst = be(b, PROPR_BB_GDBST);
  h->proprhandle_rtnst = be(b, PROPR_BB_RTNST);
  h->numpage = be(b, PROPR_BB_NUMPAGE);
  rc = proprior(h, h->superbuf, PROPR_PAGE_SIZE, (h->super_block_addr + 1) * PROPR_PAGE_SIZE, 0,
                PROPR_LOC_ALL);
  if (rc != 0) return rc;
  if ((rc = proprutifcl(h)) != 0 || (rc = proprutilog(h)) != 0) return rc;
  // Records which of the two copies of each bitmap is current; the descriptors must have been
  // built by then.
  for (u32 k = 0; k < h->proprhandle_num_fcl; ++k)
    h->proprhandle_fcl[k]->free_space_addr = be(h->superbuf, PROPR_SB_FCL_SEL + 4 * k);
  std::memcpy(ctx.prop_ctx_tag, PROPR_CTX_TAG, 9);
  // Set only once everything has loaded, as close() takes a non-null propb_ctx to mean that the
  // lock was initialised.
  ctx.propb_ctx = h;
  ctx.metactx = caller.mem;
  ctx.prop_sctx = caller.sctx;
  SltsPrInit(caller.sctx, &ctx.prop_rwlock);
  return 0;
}

void TestStore::close() {
  if (h == nullptr) return;
  propriocl(h);
  proprio_mxterm(h);
  if (ctx.propb_ctx != nullptr) SltsPrDestroy(caller.sctx, &ctx.prop_rwlock);
  ctx = prop_ctx{};
  // The log and bitmap descriptors may be absent after a failed open, hence the null tests.
  // Members are freed before the structure that points to them, and the handle goes last.
  if (h->proprhandle_propr_log) {
    u_freem(caller.mem, h->proprhandle_propr_log->propr_log_buf);
    u_freem(caller.mem, h->proprhandle_propr_log->propr_log_tnode_list);
    u_freem(caller.mem, h->proprhandle_propr_log);
  }
  for (u32 k = 0; h->proprhandle_fcl && k < h->proprhandle_num_fcl; ++k)
    u_freem(caller.mem, h->proprhandle_fcl[k]);
  u_freem(caller.mem, h->proprhandle_fcl);
  u_freem(caller.mem, h->propr_handle_free_page_list);
  u_freem(caller.mem, h->bootbuf);
  u_freem(caller.mem, h->superbuf);
  u_freem(caller.mem, h);
  // Makes a second close() a no-op.
  h = nullptr;
}

}  // namespace krgtest
