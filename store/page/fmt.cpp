// The format descriptors of the page codecs.
#include "store/page/page.h"

namespace {

constexpr propr_fmt kCurrent = {PROPR_HDR_SIZE,
                                PROPR_TN_OWNER_ID,
                                PROPR_TN_USER_PERM,
                                PROPR_TN_DATA_TYPE,
                                PROPR_TN_VALUE_SIZE,
                                PROPR_TN_NODE_NUMBER,
                                PROPR_TN_NUM_SUBKEY,
                                PROPR_TN_VALUE_HEAD,
                                PROPR_TN_DIRECT,
                                PROPR_TN_KCE_ADDR,
                                PROPR_TN_DIR,
                                PROPR_KCE_DIR,
                                0,
                                PROPR_VALUE_PAGE_BYTES,
                                PROPR_DB_NUM_ENTRY,
                                PROPR_HDR_VERSION,
                                0,
                                PROPR_TN_FORMAT,
                                PROPR_LOG_PAGES,
                                PROPR_MAX_LOC,
                                PROPR_HDR_VERSION,
                                PROPR_LOC_OVERHEAD};

// The 10.x pages are the current format's but for the header version, the
// header check, the node format word, a 20-page log and two ids per history
// set; their boot block keeps no committed sequence number, their header
// check compares neither block number nor store id, and their fixed area is
// 26 pages, which lets a location count more pages below 4 GiB.
constexpr propr_fmt v10_of(propr_fmt f) {
  f.hdr_version = 2;
  f.hdr_check_or = 1;
  f.node_format = 2;
  f.log_pages = 20;
  f.hist_sets = 2;
  f.hdr_identity = 0;
  f.loc_overhead = PROPR_PREFIX_BYTES + 26 * PROPR_PAGE_SIZE;
  return f;
}

}  // namespace

extern "C" {

const propr_fmt propr_fmt_current = kCurrent;

// The 9.2 engine keeps its own header, layout and history code.
const propr_fmt propr_fmt_v92 = {2, 2, 10, 17, 18, 22, 34, 38, 294, 378, 500, 16, 8, 4096, 4,
                                 0, 0, 0, 0, 0, 0, 0};

const propr_fmt propr_fmt_v10 = v10_of(kCurrent);

}  // extern "C"
