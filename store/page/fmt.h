/* Format descriptors: where the page formats of the store generations that
 * share the page codecs differ.  A codec given a descriptor reads and writes
 * that generation's pages; the current format's codecs pass
 * propr_fmt_current.  A generation adds its own descriptor here.
 *
 *   field             current  9.2  10.x  meaning
 *   hdr_size               32    2    32  page header bytes (9.2: bytes 0 and 1 = 0, 1)
 *   tn_owner               32    2    32  owner id; group id at +4
 *   tn_levels              40   10    40  user, group, other level; link count +3; isndk +4
 *   tn_data_type           45   17    45
 *   tn_value_size          46   18    46
 *   tn_node_number        310   22   310  creation time +4; modification time +8
 *   tn_num_subkey          50   34    50
 *   tn_value_head          54   38    54  first 256 value bytes
 *   tn_direct             322  294   322  20 value page numbers
 *   tn_kce_addr           406  378   406  25 slotted page numbers
 *   tn_dir                582  500   582  the node's own entry directory
 *   kce_dir                32   16    32  directory of a slotted page
 *   reuse_charge            0    8     0  slot bytes charged again when a deleted slot is reused
 *   value_page_bytes     4064 4096  4064  value bytes per value page
 *   db_base                32    4    32  name database counters; slots at base + 12
 *   hdr_version             3    -     2  header version byte written
 *   hdr_check_or            0    -     1  1: the type test is (type | mask) != 0, so a
 *                                         caller's mask narrows nothing
 *   node_format             3    -     2  format word of a node made here
 *   log_pages            1024    -    20  log metadata page and its slots
 *   hist_sets               5    -     2  device ids per history set (bytes 300 to 316
 *                                         hold the first two)
 *   hdr_identity            3    0     0  lowest header version whose block number and
 *                                         store id the check at a page's own place
 *                                         compares; 0: the format's check never does
 *   loc_overhead      0x41F000    - 0x33000  bytes of a location before its counted pages:
 *                                         the prefix and the fixed area; a location
 *                                         counts pages only as far as 32-bit device
 *                                         offsets reach past them */
#ifndef KRG_STORE_PAGE_FMT_H
#define KRG_STORE_PAGE_FMT_H

#include "store/base/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct propr_fmt {
  u32 hdr_size;
  u32 tn_owner;
  u32 tn_levels;
  u32 tn_data_type;
  u32 tn_value_size;
  u32 tn_node_number;
  u32 tn_num_subkey;
  u32 tn_value_head;
  u32 tn_direct;
  u32 tn_kce_addr;
  u32 tn_dir;
  u32 kce_dir;
  u32 reuse_charge;
  u32 value_page_bytes;
  u32 db_base;
  u32 hdr_version;
  u32 hdr_check_or;
  u32 node_format;
  u32 log_pages;
  u32 hist_sets;
  u32 hdr_identity;
  u32 loc_overhead;
} propr_fmt;

extern const propr_fmt propr_fmt_current;
extern const propr_fmt propr_fmt_v92;
extern const propr_fmt propr_fmt_v10;

#ifdef __cplusplus
}
#endif

#endif /* KRG_STORE_PAGE_FMT_H */
