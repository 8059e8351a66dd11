// The format descriptors of the page codecs.
#include "store/page/page.h"

extern "C" {

const propr_fmt propr_fmt_current = {PROPR_HDR_SIZE,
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
                                     PROPR_DB_NUM_ENTRY};

const propr_fmt propr_fmt_v92 = {2, 2, 10, 17, 18, 22, 34, 38, 294, 378, 500, 16, 8, 4096, 4};

}  // extern "C"
