// The metadata type dictionary: the 280 types of the volume manager's on-disk vocabulary in
// their fixed index order, with the members of the blocks this tool meets (block header, disk
// header, allocation table, free space, file directory, indirect and heartbeat blocks, change
// records).  A structure without a layout of its own here is one run of words of its size.
#include <string.h>

#include <array>

#include "kfbt.h"

// The tables keep their hand-made layout.
// clang-format off
namespace {

// Dictionary indices, in the dictionary's order.
enum : u32 {
  // A type's index is its place in this list, counted from 0, so T_null is 0 and T_ub4 is 4.
  // kNames follows the same order by position, and the run of T_IT_KFCOP_ entries also fixes the
  // change-record opcodes through OPCODE. Inserting, removing or swapping an entry renumbers the
  // types after it, and inside that run it changes opcode values as well.
  T_null, T_vextext, T_ub1, T_ub2, T_ub4, T_sb1, T_sb2, T_sb4, T_kfcn, T_kfrs, T_kftslo,
  T_kftshi, T_kfts, T_kfsts, T_kfcop, T_kfobj, T_kfblk, T_kfbl, T_kfbtyp, T_kfblnk, T_kfxpf,
  T_kfxp, T_kfbh, T_kfraba, T_kfracdb, T_lgearray, T_kfracdc, T_kfrvbyte, T_kfrlge, T_bcdarray,
  T_kfrvan, T_kfrvbn, T_kfrcdf, T_kfrbcd, T_IT_KFCOP_KFDAT_NEW, T_IT_KFCOP_KFDAT_ALLOC,
  T_IT_KFCOP_KFDAT_DEALLOC, T_IT_KFCOP_KFDAT_PIVOT, T_IT_KFCOP_KFDAT_CHGLIST,
  T_IT_KFCOP_KFDAT_SHRINK, T_IT_KFCOP_KFDAT_ADVANCE, T_IT_KFCOP_KFDAT_ZONE, T_IT_KFCOP_KFDFS_NEW,
  T_IT_KFCOP_KFDFS_CHG, T_IT_KFCOP_KFDFS_ADVANCE, T_IT_KFCOP_KFDFS_CHGZN, T_IT_KFCOP_KFDDD_ADD,
  T_IT_KFCOP_KFDDD_AUSTS, T_IT_KFCOP_KFDDD_STATE, T_IT_KFCOP_KFDDD_ZONE, T_IT_KFCOP_KFDDD_SRRLOC,
  T_IT_KFCOP_KFDSD_COMMIT, T_IT_KFCOP_KFDDD_UPDTMR, T_IT_KFCOP_KFDDD_RPRTIM,
  T_IT_KFCOP_KFDDD_ADDV11, T_IT_KFCOP_KFDDD_RSTTMR, T_IT_KFCOP_KFDHDR_CHANGE,
  T_IT_KFCOP_KFFFD_NEW, T_IT_KFCOP_KFFFD_ADD, T_IT_KFCOP_KFFFD_GROW, T_IT_KFCOP_KFFFD_EXT,
  T_IT_KFCOP_KFFFD_SETALS, T_IT_KFCOP_KFFFD_COMMIT, T_IT_KFCOP_KFFFD_SETUSM,
  T_IT_KFCOP_KFFFD_SETBSZ, T_IT_KFCOP_KFFFD_UPDATE, T_IT_KFCOP_KFFFD_ADDVX,
  T_IT_KFCOP_KFFFD_SET_VX, T_IT_KFCOP_KFFFD_ZECUPD, T_IT_KFCOP_KFFFD_SETZONES,
  T_IT_KFCOP_KFFLH_NEW, T_IT_KFCOP_KFFLH_UPD, T_IT_KFCOP_KFFBLK_NEW, T_IT_KFCOP_KFFDIR_NEW,
  T_IT_KFCOP_KFFDIR_OVR, T_IT_KFCOP_KFFDIR_PAR, T_IT_KFCOP_KFFENT_DEL, T_IT_KFCOP_KFFIX_NEW,
  T_IT_KFCOP_KFFIX_EXT, T_IT_KFCOP_KFRACDC_NEW, T_IT_KFCOP_KFRACD_NEW, T_IT_KFCOP_KFRCOD_NEW,
  T_IT_KFCOP_KFRCOD_BGO, T_IT_KFCOP_KFRCOD_RBO, T_IT_KFCOP_KFRCOD_DATA, T_IT_KFCOP_KFRCOD_CRASH,
  T_IT_KFCOP_KFRCOD_ADV, T_IT_KFCOP_KFR_BWR, T_IT_KFCOP_KFR_BWR1, T_IT_KFCOP_KFR_BWR2,
  T_IT_KFCOP_KFR_BWR3, T_IT_KFCOP_KFR_ADD_DISK, T_IT_KFCOP_KFTM_ADD, T_IT_KFCOP_KFTM_UPD,
  T_IT_KFCOP_KFAADE_ADD, T_IT_KFCOP_KFAADE_CMT, T_IT_KFCOP_KFEADE_ADD, T_IT_KFCOP_KFEADE_UPD,
  T_IT_KFCOP_KFVVDE_ADD, T_IT_KFCOP_KFVVDE_UPD, T_IT_KFCOP_KFZUDE_ADD, T_IT_KFCOP_KFZGDE_ADD,
  T_IT_KFCOP_KFZGDE_UPD, T_IT_KFCOP_KFDUS_NEW, T_IT_KFCOP_KFDUS_UPD, T_IT_KFCOP_KFSP_HDR,
  T_rawChgData, T_aus, T_disks, T_kfrbwr, T_kfrbwrArray, T_kfrbwr1, T_kfrbwr1Array, T_kfrbwr2,
  T_kfrbwr2Array, T_kfrbwr3, T_kfrbwr3Array, T_kfrcbg, T_bgdata, T_kfrcrb10, T_kfrcrb, T_kfrcdt,
  T_kfrcrbv, T_kfrcrdt, T_kfrcrdtData, T_kffbin, T_kffban, T_kffdin, T_kffdan, T_kffbnd,
  T_kffdnd, T_kffden, T_kffvda, T_kffdhf, T_kffdhb, T_kffdhe, T_kfzdan, T_kfdisk, T_kfdmask,
  T_kfsphflg, T_kfdmode, T_kfdhdr, T_kfdsta, T_kfdgtp, T_kfdasz, T_kfdcl, T_kfdzn, T_kfddrb,
  T_kfdhdb, T_kfdat0, T_kfdat1, T_kfdat2, T_kfdata, T_kfdatf, T_kfdate, T_kfdatt, T_kfdatt10,
  T_kfdatb, T_kfdatb10, T_kfdfsf, T_kfdfsb, T_kfdfsb10, T_kfdfse0, T_kfdfse, T_kfdfse10,
  T_kfdcls, T_kfdzon, T_kfdsLoc, T_kfdsDdLoc, T_kfddchfl, T_kfddde, T_kfdvan, T_kfdvaa, T_kfdval,
  T_kfdvap, T_kfdvav, T_kfdvaz, T_kfdvfn, T_kfdvfv, T_kfdvfc, T_kfdvfz, T_kfdvda, T_kfdvdad,
  T_kfdvdu, T_kfdvdz, T_kfdvdt, T_kfdvdsl, T_kfdvdut, T_kfdvdrt, T_kfdvrtm, T_kfdase, T_kfdasc,
  T_kfdDrtimerCod, T_kffile, T_kffn, T_kfffdf, T_kfffdb, T_kfffde, T_kffixb, T_kffixe, T_kfflhe,
  T_kffrbkf, T_kffrbk10, T_kffrbk, T_kfvrbk, T_kffvbn, T_kffvba, T_kffvdn, T_kffvdo, T_kffvdp,
  T_kffvfn, T_xptrs_kffvfn, T_kffvfa, T_kffvfax, T_kffvfs, T_kffvfu, T_kffvfw, T_kffvfx,
  T_xptrarray, T_kffvln, T_kffvlu, T_kffvin, T_kffvix, T_ixptrarray, T_kffvalf, T_kffval,
  T_kffvcm, T_kffvum, T_kffvbs, T_kffvxs, T_kffvfz, T_kffvzn, T_kffzrbk, T_kftmdf, T_kftmta,
  T_kftmde, T_kftvta, T_kftvtu, T_kfadef, T_kfaflg, T_kfanm, T_kfade, T_kfavent, T_kfavcmt,
  T_kfacrb, T_kfeflags, T_kfede, T_kfevadd, T_kfevupd, T_kfevupdValue, T_kfevcv, T_kfevcvArr,
  T_kfsb8, T_kfdusde, T_kfdusvd, T_kfdsde, T_kfdvsde, T_kfzude, T_kfzudeav, T_kfzgde, T_kfzgdeav,
  T_kfzgdeuv, T_kfvvdes, T_kfvvde, T_kfvdav, T_kfvduv, T_kfdpHdrBv0, T_kfdpHdrBv1,
  T_kfdpHdrPairBv1, T_kfdpDtaIdx, T_kfdpDtaStatv0, T_kfdpDtaEv0, T_kfdpDtaStatv1, T_kfdpDtaPart,
  T_kfdpDtaEv1, T_kfdpHbeatB, T_kfdsHdrB, T_kfgrb, T_kfspbals, T_kfsphcv,
  T_COUNT
};
// Ties the length of the enum to KFBT_NTYPES, which sizes both kNames and the table. It checks the
// count alone, so two swapped entries still pass.
static_assert(u32(T_COUNT) == u32(KFBT_NTYPES));

// String i names the type with index i, and build copies it into record i. Too many strings fail
// to compile, but a short list would leave null pointers at the end, which kfbttsGet would hand to
// strcmp. A new type needs its string at the same position as its T_ entry.
constexpr const char *kNames[KFBT_NTYPES] = {
    "null", "vextext", "ub1", "ub2", "ub4", "sb1", "sb2", "sb4", "kfcn", "kfrs", "kftslo",
    "kftshi", "kfts", "kfsts", "kfcop", "kfobj", "kfblk", "kfbl", "kfbtyp", "kfblnk", "kfxpf",
    "kfxp", "kfbh", "kfraba", "kfracdb", "lgearray", "kfracdc", "kfrvbyte", "kfrlge", "bcdarray",
    "kfrvan", "kfrvbn", "kfrcdf", "kfrbcd", "IT_KFCOP_KFDAT_NEW", "IT_KFCOP_KFDAT_ALLOC",
    "IT_KFCOP_KFDAT_DEALLOC", "IT_KFCOP_KFDAT_PIVOT", "IT_KFCOP_KFDAT_CHGLIST",
    "IT_KFCOP_KFDAT_SHRINK", "IT_KFCOP_KFDAT_ADVANCE", "IT_KFCOP_KFDAT_ZONE",
    "IT_KFCOP_KFDFS_NEW", "IT_KFCOP_KFDFS_CHG", "IT_KFCOP_KFDFS_ADVANCE", "IT_KFCOP_KFDFS_CHGZN",
    "IT_KFCOP_KFDDD_ADD", "IT_KFCOP_KFDDD_AUSTS", "IT_KFCOP_KFDDD_STATE", "IT_KFCOP_KFDDD_ZONE",
    "IT_KFCOP_KFDDD_SRRLOC", "IT_KFCOP_KFDSD_COMMIT", "IT_KFCOP_KFDDD_UPDTMR",
    "IT_KFCOP_KFDDD_RPRTIM", "IT_KFCOP_KFDDD_ADDV11", "IT_KFCOP_KFDDD_RSTTMR",
    "IT_KFCOP_KFDHDR_CHANGE", "IT_KFCOP_KFFFD_NEW", "IT_KFCOP_KFFFD_ADD", "IT_KFCOP_KFFFD_GROW",
    "IT_KFCOP_KFFFD_EXT", "IT_KFCOP_KFFFD_SETALS", "IT_KFCOP_KFFFD_COMMIT",
    "IT_KFCOP_KFFFD_SETUSM", "IT_KFCOP_KFFFD_SETBSZ", "IT_KFCOP_KFFFD_UPDATE",
    "IT_KFCOP_KFFFD_ADDVX", "IT_KFCOP_KFFFD_SET_VX", "IT_KFCOP_KFFFD_ZECUPD",
    "IT_KFCOP_KFFFD_SETZONES", "IT_KFCOP_KFFLH_NEW", "IT_KFCOP_KFFLH_UPD", "IT_KFCOP_KFFBLK_NEW",
    "IT_KFCOP_KFFDIR_NEW", "IT_KFCOP_KFFDIR_OVR", "IT_KFCOP_KFFDIR_PAR", "IT_KFCOP_KFFENT_DEL",
    "IT_KFCOP_KFFIX_NEW", "IT_KFCOP_KFFIX_EXT", "IT_KFCOP_KFRACDC_NEW", "IT_KFCOP_KFRACD_NEW",
    "IT_KFCOP_KFRCOD_NEW", "IT_KFCOP_KFRCOD_BGO", "IT_KFCOP_KFRCOD_RBO", "IT_KFCOP_KFRCOD_DATA",
    "IT_KFCOP_KFRCOD_CRASH", "IT_KFCOP_KFRCOD_ADV", "IT_KFCOP_KFR_BWR", "IT_KFCOP_KFR_BWR1",
    "IT_KFCOP_KFR_BWR2", "IT_KFCOP_KFR_BWR3", "IT_KFCOP_KFR_ADD_DISK", "IT_KFCOP_KFTM_ADD",
    "IT_KFCOP_KFTM_UPD", "IT_KFCOP_KFAADE_ADD", "IT_KFCOP_KFAADE_CMT", "IT_KFCOP_KFEADE_ADD",
    "IT_KFCOP_KFEADE_UPD", "IT_KFCOP_KFVVDE_ADD", "IT_KFCOP_KFVVDE_UPD", "IT_KFCOP_KFZUDE_ADD",
    "IT_KFCOP_KFZGDE_ADD", "IT_KFCOP_KFZGDE_UPD", "IT_KFCOP_KFDUS_NEW", "IT_KFCOP_KFDUS_UPD",
    "IT_KFCOP_KFSP_HDR", "rawChgData", "aus", "disks", "kfrbwr", "kfrbwrArray", "kfrbwr1",
    "kfrbwr1Array", "kfrbwr2", "kfrbwr2Array", "kfrbwr3", "kfrbwr3Array", "kfrcbg", "bgdata",
    "kfrcrb10", "kfrcrb", "kfrcdt", "kfrcrbv", "kfrcrdt", "kfrcrdtData", "kffbin", "kffban",
    "kffdin", "kffdan", "kffbnd", "kffdnd", "kffden", "kffvda", "kffdhf", "kffdhb", "kffdhe",
    "kfzdan", "kfdisk", "kfdmask", "kfsphflg", "kfdmode", "kfdhdr", "kfdsta", "kfdgtp", "kfdasz",
    "kfdcl", "kfdzn", "kfddrb", "kfdhdb", "kfdat0", "kfdat1", "kfdat2", "kfdata", "kfdatf",
    "kfdate", "kfdatt", "kfdatt10", "kfdatb", "kfdatb10", "kfdfsf", "kfdfsb", "kfdfsb10",
    "kfdfse0", "kfdfse", "kfdfse10", "kfdcls", "kfdzon", "kfdsLoc", "kfdsDdLoc", "kfddchfl",
    "kfddde", "kfdvan", "kfdvaa", "kfdval", "kfdvap", "kfdvav", "kfdvaz", "kfdvfn", "kfdvfv",
    "kfdvfc", "kfdvfz", "kfdvda", "kfdvdad", "kfdvdu", "kfdvdz", "kfdvdt", "kfdvdsl", "kfdvdut",
    "kfdvdrt", "kfdvrtm", "kfdase", "kfdasc", "kfdDrtimerCod", "kffile", "kffn", "kfffdf",
    "kfffdb", "kfffde", "kffixb", "kffixe", "kfflhe", "kffrbkf", "kffrbk10", "kffrbk", "kfvrbk",
    "kffvbn", "kffvba", "kffvdn", "kffvdo", "kffvdp", "kffvfn", "xptrs_kffvfn", "kffvfa",
    "kffvfax", "kffvfs", "kffvfu", "kffvfw", "kffvfx", "xptrarray", "kffvln", "kffvlu", "kffvin",
    "kffvix", "ixptrarray", "kffvalf", "kffval", "kffvcm", "kffvum", "kffvbs", "kffvxs",
    "kffvfz", "kffvzn", "kffzrbk", "kftmdf", "kftmta", "kftmde", "kftvta", "kftvtu", "kfadef",
    "kfaflg", "kfanm", "kfade", "kfavent", "kfavcmt", "kfacrb", "kfeflags", "kfede", "kfevadd",
    "kfevupd", "kfevupdValue", "kfevcv", "kfevcvArr", "kfsb8", "kfdusde", "kfdusvd", "kfdsde",
    "kfdvsde", "kfzude", "kfzudeav", "kfzgde", "kfzgdeav", "kfzgdeuv", "kfvvdes", "kfvvde",
    "kfvdav", "kfvduv", "kfdpHdrBv0", "kfdpHdrBv1", "kfdpHdrPairBv1", "kfdpDtaIdx",
    "kfdpDtaStatv0", "kfdpDtaEv0", "kfdpDtaStatv1", "kfdpDtaPart", "kfdpDtaEv1", "kfdpHbeatB",
    "kfdsHdrB", "kfgrb", "kfspbals", "kfsphcv",
};

// ---- Lists -------------------------------------------------------------------------------

constexpr kfbtmem m(const char *name, u32 type, u64 offset, u32 count = 1, u64 flags = 0) {
  // The arguments put the offset before the count, while the record stores the count first.
  // m("spare_kfdatb", T_ub4, 8, 8) is therefore eight ub4 starting at byte 8, ending at byte 40.
  // Leaving out the count means a single element.
  return {name, type, count, offset, flags};
}
// A constant is stored in the same record as a member: the count slot holds the marker
// KFBT_CONST_ENUM and the offset slot holds the value. In e("KFBTYP_FILEDIR", 4) the 4 is thus a
// value to compare with, not a byte offset.
constexpr kfbtmem e(const char *name, u64 value) { return {name, 0, KFBT_CONST_ENUM, value, 0}; }
// Same reuse of the record for a bit field: the marker is KFBT_CONST_MASK and the offset slot
// holds the mask as it lies in the word, not shifted down.
constexpr kfbtmem k(const char *name, u64 mask) { return {name, 0, KFBT_CONST_MASK, mask, 0}; }

// A list whose last record carries the end-of-list flag.
template <size_t N>
constexpr std::array<kfbtmem, N> L(const kfbtmem (&in)[N]) {
  // N comes from the braced list, so the array always fits its entries and nobody has to keep a
  // length by hand.
  std::array<kfbtmem, N> a{};
  for (size_t i = 0; i < N; i++) a[i] = in[i];
  // The type records keep a bare pointer to the list and no length, so this flag is what tells a
  // walker where to stop. It is or-ed in because the last entry may already carry flags of its
  // own, such as KFBT_MEM_TOTAL_LEN.
  a[N - 1].flags |= KFBT_MEM_LAST;
  return a;
}

// The change-record opcodes: arm types, members of kfrbcd and constants of kfcop.
#define KFCOPS(X)                                                                               \
  X(KFDAT_NEW) X(KFDAT_ALLOC) X(KFDAT_DEALLOC) X(KFDAT_PIVOT) X(KFDAT_CHGLIST) X(KFDAT_SHRINK)  \
  X(KFDAT_ADVANCE) X(KFDAT_ZONE) X(KFDFS_NEW) X(KFDFS_CHG) X(KFDFS_ADVANCE) X(KFDFS_CHGZN)      \
  X(KFDDD_ADD) X(KFDDD_AUSTS) X(KFDDD_STATE) X(KFDDD_ZONE) X(KFDDD_SRRLOC) X(KFDSD_COMMIT)      \
  X(KFDDD_UPDTMR) X(KFDDD_RPRTIM) X(KFDDD_ADDV11) X(KFDDD_RSTTMR) X(KFDHDR_CHANGE)            \
  X(KFFFD_NEW) X(KFFFD_ADD) X(KFFFD_GROW) X(KFFFD_EXT) X(KFFFD_SETALS) X(KFFFD_COMMIT)          \
  X(KFFFD_SETUSM) X(KFFFD_SETBSZ) X(KFFFD_UPDATE) X(KFFFD_ADDVX) X(KFFFD_SET_VX)                \
  X(KFFFD_ZECUPD) X(KFFFD_SETZONES) X(KFFLH_NEW) X(KFFLH_UPD) X(KFFBLK_NEW) X(KFFDIR_NEW)       \
  X(KFFDIR_OVR) X(KFFDIR_PAR) X(KFFENT_DEL) X(KFFIX_NEW) X(KFFIX_EXT) X(KFRACDC_NEW)            \
  X(KFRACD_NEW) X(KFRCOD_NEW) X(KFRCOD_BGO) X(KFRCOD_RBO) X(KFRCOD_DATA) X(KFRCOD_CRASH)        \
  X(KFRCOD_ADV) X(KFR_BWR) X(KFR_BWR1) X(KFR_BWR2) X(KFR_BWR3) X(KFR_ADD_DISK) X(KFTM_ADD)      \
  X(KFTM_UPD) X(KFAADE_ADD) X(KFAADE_CMT) X(KFEADE_ADD) X(KFEADE_UPD) X(KFVVDE_ADD)            \
  X(KFVVDE_UPD) X(KFZUDE_ADD) X(KFZGDE_ADD) X(KFZGDE_UPD) X(KFDUS_NEW) X(KFDUS_UPD) X(KFSP_HDR)

// An opcode's value: its place in the list, from 1.
#define OPCODE(n) (T_IT_KFCOP_##n - T_IT_KFCOP_KFDAT_NEW + 1)

// Structures laid out as one run of words (bytes when the size is not a multiple of 4).
#define GENERIC(X)                                                                              \
  X(kfblnk, 8) X(kfraba, 8) X(kfracdc, 52) X(kfrvan, 4) X(kfrvbn, 4) X(kfrbwr, 16)             \
  X(kfrbwr1, 16) X(kfrbwr2, 16) X(kfrbwr3, 16) X(kfrcbg, 12) X(kfrcrb10, 12) X(kfrcrb, 2)        \
  X(kfrcdt, 8) X(kfrcrbv, 4) X(kfrcrdt, 8) X(kffdan, 8) X(kffden, 8) X(kffvda, 8) X(kffdhb, 16)  \
  X(kffdhe, 12) X(kfzdan, 8) X(kfddrb, 8) X(kfdatt, 8) X(kfdatt10, 8) X(kfdsLoc, 8)             \
  X(kfdsDdLoc, 8) X(kfddde, 448) X(kfdvan, 4) X(kfdvaa, 4) X(kfdval, 4) X(kfdvap, 4)            \
  X(kfdvav, 4) X(kfdvaz, 4) X(kfdvfn, 4) X(kfdvfv, 4) X(kfdvfc, 4) X(kfdvfz, 4) X(kfdvda, 4)    \
  X(kfdvdad, 4) X(kfdvdu, 4) X(kfdvdz, 4) X(kfdvdt, 4) X(kfdvdsl, 4) X(kfdvdut, 4)              \
  X(kfdvdrt, 4) X(kfdvrtm, 4) X(kfdase, 4) X(kfdasc, 4) X(kfdDrtimerCod, 4) X(kfflhe, 28)       \
  X(kffrbk10, 8) X(kffrbk, 8) X(kfvrbk, 8) X(kffvbn, 4) X(kffvba, 4) X(kffvdn, 4) X(kffvdo, 4)  \
  X(kffvdp, 4) X(kffvfa, 4) X(kffvfax, 4) X(kffvfs, 4) X(kffvfu, 4) X(kffvfw, 4) X(kffvfx, 4)   \
  X(kffvln, 4) X(kffvlu, 4) X(kffvin, 4) X(kffvix, 4) X(kffval, 4) X(kffvcm, 4) X(kffvum, 4)    \
  X(kffvbs, 4) X(kffvxs, 4) X(kffvfz, 4) X(kffvzn, 4) X(kffzrbk, 8) X(kftmta, 4)                \
  X(kftmde, 136) X(kftvta, 4) X(kftvtu, 4) X(kfade, 76) X(kfavent, 4) X(kfavcmt, 4)             \
  X(kfacrb, 8) X(kfede, 372) X(kfevadd, 4) X(kfevupd, 4) X(kfevcv, 4) X(kfdusde, 24)            \
  X(kfdusvd, 4) X(kfdsde, 3956) X(kfdvsde, 4) X(kfzude, 4028) X(kfzudeav, 4) X(kfzgde, 4028)    \
  X(kfzgdeav, 4) X(kfzgdeuv, 4) X(kfvvdes, 4) X(kfvvde, 2220) X(kfvdav, 4) X(kfvduv, 4)         \
  X(kfdpHdrBv0, 36) X(kfdpHdrBv1, 36) X(kfdpHdrPairBv1, 264) X(kfdpDtaIdx, 4)                   \
  X(kfdpDtaStatv0, 4) X(kfdpDtaEv0, 48) X(kfdpDtaStatv1, 4) X(kfdpDtaPart, 4) X(kfdpDtaEv1, 48) \
  X(kfdsHdrB, 12) X(kfgrb, 8) X(kfspbals, 268) X(kfsphcv, 4)

// Picks the widest word that divides the size evenly: 372 gives ub4, 2 gives ub2, and an odd size
// would fall back to ub1. It must test in the same order as word_size, or the count computed from
// one would not fit the type chosen by the other.
constexpr u32 word_type(u64 size) { return size % 4 == 0 ? T_ub4 : size % 2 == 0 ? T_ub2 : T_ub1; }
// The byte width of the type word_type picks. It serves twice, as the divisor for the element
// count and as the alignment of the finished structure.
constexpr u64 word_size(u64 size) { return size % 4 == 0 ? 4 : size % 2 == 0 ? 2 : 1; }

// Builds a list with one member, data_ plus the type name, at offset 0. For kfede the size 372
// gives 372 / 4 = 93 ub4; for kfrcrb the size 2 gives one ub2.
#define GENERIC_LIST(n, size) \
  constexpr auto Lg_##n = L({m("data_" #n, word_type(size), 0, u32((size) / word_size(size)))});
// The same GENERIC table is expanded again in build to make the type records, so a size is written
// once and the list and its record cannot disagree.
GENERIC(GENERIC_LIST)
#undef GENERIC_LIST

// Scalars with constants.
constexpr auto Lc_kftslo = L({k("KFTSLO_MINUTE", 0xfc000000), k("KFTSLO_SECOND", 0x3f00000),
                              k("KFTSLO_MSEC", 0xffc00), k("KFTSLO_USEC", 0x3ff)});
// The hour sits here in the high word, while minutes and smaller units are in kftslo. The fields
// are packed from bit 0 up as 5 bits of hour, 5 of day, 4 of month and 12 of year. The word
// 0x1fa0dea splits into year 2024 (0x7e8 << 14), month 3 (0xc00), day 15 (0x1e0) and hour 10
// (0xa).
constexpr auto Lc_kftshi = L({k("KFTSHI_YEAR", 0x3ffc000), k("KFTSHI_MONTH", 0x3c00),
                              k("KFTSHI_DAY", 0x3e0), k("KFTSHI_HOUR", 0x1f)});
constexpr auto Lc_kfsts = L({k("KFSTS_VALID", 0x1), k("KFSTS_STATE", 0xfe)});
#define KFCOP_CONST(n) e("KFCOP_" #n, OPCODE(n)),
// KFCOPS pastes its entries together with no separator, so KFCOP_CONST brings its own trailing
// comma. The values come from the enum positions, not from the order within KFCOPS: KFDAT_NEW is
// 1, KFDAT_ALLOC is 2 and KFDFS_NEW is 9.
constexpr auto Lc_kfcop = L({KFCOPS(KFCOP_CONST)});
#undef KFCOP_CONST
// The type takes the top four bits and the number the low twenty, leaving bits 20 to 27 without a
// name. For example 0x80000001 is type 8, number 1.
constexpr auto Lc_kfobj = L({k("KFOBJ_TYPE", 0xf0000000), k("KFOBJ_NUMBER", 0xfffff)});
// The top bit alone is the type, which leaves 31 bits for the block number.
constexpr auto Lc_kfblk = L({k("KFBLK_TYPE", 0x80000000), k("KFBLK_NUMBER", 0x7fffffff)});
// The values run from 0 to 28 without a gap and are written out rather than derived, so the order
// of the entries has no effect on them. They must fit in one byte, because build lays this enum
// over ub1.
constexpr auto Lc_kfbtyp = L({
    e("KFBTYP_INVALID", 0),    e("KFBTYP_DISKHEAD", 1),  e("KFBTYP_FREESPC", 2),
    e("KFBTYP_ALLOCTBL", 3),   e("KFBTYP_FILEDIR", 4),   e("KFBTYP_LISTHEAD", 5),
    e("KFBTYP_DISKDIR", 6),    e("KFBTYP_ACDC", 7),      e("KFBTYP_CHNGDIR", 8),
    e("KFBTYP_COD_BGO", 9),    e("KFBTYP_TMPLTDIR", 10), e("KFBTYP_ALIASDIR", 11),
    e("KFBTYP_INDIRECT", 12),  e("KFBTYP_PST_NONE", 13), e("KFBTYP_HASHNODE", 14),
    e("KFBTYP_COD_RBO", 15),   e("KFBTYP_COD_DATA", 16), e("KFBTYP_PST_META", 17),
    e("KFBTYP_PST_DTA", 18),   e("KFBTYP_HBEAT", 19),    e("KFBTYP_SR", 20),
    e("KFBTYP_STALEDIR", 21),  e("KFBTYP_VOLUMEDIR", 22), e("KFBTYP_ATTRDIR", 23),
    e("KFBTYP_USERDIR", 24),   e("KFBTYP_GROUPDIR", 25), e("KFBTYP_USEDSPC", 26),
    e("KFBTYP_DGMSPFALS", 27), e("KFBTYP_LAST", 28)});
constexpr auto Lc_kfxpf = L({k("KFXPF_VALID", 0x1), k("KFXPF_ALLOC", 0x2), k("KFXPF_SPARE", 0xfc)});
constexpr auto Lc_kfrcdf = L({k("KFRCDF_FIRST", 0x1), k("KFRCDF_LAST", 0x2)});
// One word carries two things: bit 0 is a flag and the other 31 bits are the incarnation. The mask
// is not shifted, so a raw word of 7 has the flag set and 3 in the upper field.
constexpr auto Lc_kffbin = L({k("KFFBIN_ALOMSK", 0x1), k("KFFBIN_INCARN", 0xfffffffe)});
constexpr auto Lc_kffdin = L({k("KFFDIN_VALID", 0x1), k("KFFDIN_NUMBER", 0xfffffffe)});
constexpr auto Lc_kffdhf = L({k("KFFDHF_USED", 0x1), k("KFFDHF_COUNT", 0xfffe)});
// Bit 0 and the high four bits are named; bits 1 to 3 have no constant.
constexpr auto Lc_kfdmask = L({k("KFDMASK_ONLINE", 0x1), k("KFDMASK_ZONES", 0xf0)});
constexpr auto Lc_kfsphflg = L({k("KFSPHFLG_VALID", 0x1), k("KFSPHFLG_SPARE", 0xfffffffe)});
constexpr auto Lc_kfdmode = L({k("KFDMODE_ONLINE", 0x1), k("KFDMODE_READ", 0x2),
                               k("KFDMODE_WRITE", 0x4)});
constexpr auto Lc_kfdhdr = L({e("KFDHDR_INVALID", 0), e("KFDHDR_UNKNOWN", 1),
                              e("KFDHDR_CANDIDATE", 2), e("KFDHDR_MEMBER", 3),
                              e("KFDHDR_FORMER", 4), e("KFDHDR_CONFLICT", 5),
                              e("KFDHDR_INCOMPAT", 6), e("KFDHDR_PROVISIONED", 7)});
constexpr auto Lc_kfdsta = L({e("KFDSTA_INVALID", 0), e("KFDSTA_UNKNOWN", 1), e("KFDSTA_NORMAL", 2),
                              e("KFDSTA_DROPPED", 3)});
constexpr auto Lc_kfdgtp = L({e("KFDGTP_INVALID", 0), e("KFDGTP_EXTERNAL", 1),
                              e("KFDGTP_NORMAL", 2), e("KFDGTP_HIGH", 3)});
constexpr auto Lc_kfdasz = L({k("KFDASZ_LOG2", 0x3f)});
constexpr auto Lc_kfdcl = L({e("KFDCL_INVALID", 0), e("KFDCL_COLD", 1), e("KFDCL_HOT", 2)});
constexpr auto Lc_kfdzn = L({e("KFDZN_COLD", 0), e("KFDZN_HOT", 1)});
// The low 24 bits hold the extent number and the top byte is spare, so a number above 0xffffff
// cannot be held here.
constexpr auto Lc_kfdat0 = L({k("KFDAT0_XNUMMSK", 0xffffff), k("KFDAT0_SPARE", 0xff000000)});
// The flags lie at bits 23 and 22, just above the file number in the low 20 bits; bits 20, 21 and
// the top byte have no name. The word 0x800100 is valid, not indirect, file 256.
constexpr auto Lc_kfdat1 = L({k("KFDAT1_VALID", 0x800000), k("KFDAT1_INDIRECT", 0x400000),
                              k("KFDAT1_FNUMMSK", 0xfffff)});
// Its valid flag is the same bit, 0x800000, as in kfdat1. The kfdate union depends on that, since
// it tests this bit before it is known which of the two layouts applies.
constexpr auto Lc_kfdat2 = L({k("KFDAT2_VALID", 0x800000), k("KFDAT2_FRLINK", 0x3fffff)});
// Two counts share one byte, four bits each, so neither goes above 15. A byte of 0x35 has 5 in the
// FREE bits and 3 in the FRAG bits.
constexpr auto Lc_kfdfsf = L({k("KFDFSF_FREE", 0xf), k("KFDFSF_FRAG", 0xf0)});
// The wide counterpart of kfdfsf: the same two fields with 16 bits each in a ub4, FREE again in
// the low half.
constexpr auto Lc_kfdfse0 = L({k("KFDFSE0_FREE", 0xffff), k("KFDFSE0_FRAG", 0xffff0000)});
constexpr auto Lc_kfddchfl = L({k("KFDDCHFL_DIRTY", 0x1), k("KFDDCHFL_SPARE", 0xfffe)});
// The values are not contiguous: after 3 comes 15, so they cannot serve as indices into a table of
// four or five entries.
constexpr auto Lc_kffile = L({e("KFFILE_INVALID", 0), e("KFFILE_DATA", 1), e("KFFILE_LOG", 2),
                              e("KFFILE_REGISTRY", 3), e("KFFILE_METADATA", 15)});
constexpr auto Lc_kfffdf = L({k("KFFFDF_VALID", 0x1), k("KFFFDF_STRIPED", 0x2)});
constexpr auto Lc_kffrbkf = L({k("KFFRBKF_VALID", 0x1), k("KFFRBKF_SPARE", 0xfe)});
constexpr auto Lc_kffvalf = L({k("KFFVALF_USED", 0x1), k("KFFVALF_SPARE", 0xfe)});
constexpr auto Lc_kftmdf = L({k("KFTMDF_SYSTEM", 0x1), k("KFTMDF_SPARE", 0xfe)});
constexpr auto Lc_kfadef = L({k("KFADEF_SYSTEM", 0x1), k("KFADEF_DIR", 0x2)});
constexpr auto Lc_kfaflg = L({k("KFAFLG_VALID", 0x1), k("KFAFLG_SPARE", 0xfe)});
constexpr auto Lc_kfeflags = L({k("KFEFLAGS_READONLY", 0x1), k("KFEFLAGS_SYSTEM", 0x2)});

// Structures.
constexpr auto Lm_kfcn = L({m("base_kfcn", T_ub4, 0), m("wrap_kfcn", T_ub4, 4)});
// The high word comes first on disk, at offset 0, and the low word at offset 4. Comparing two
// stamps means comparing hi_kfts before lo_kfts.
constexpr auto Lm_kfts = L({m("hi_kfts", T_kftshi, 0), m("lo_kfts", T_kftslo, 4)});
constexpr auto Lm_kfbl = L({m("blk_kfbl", T_kfblk, 0), m("obj_kfbl", T_kfobj, 4)});
// The members fill the 8 bytes without a gap: 4 for the allocation unit, 2 for the disk, then one
// each for the flags and the check byte. Arrays of extent pointers rely on this size as their
// step.
constexpr auto Lm_kfxp = L({m("au_kfxp", T_ub4, 0), m("disk_kfxp", T_ub2, 4),
                            m("flags_kfxp", T_kfxpf, 6), m("chk_kfxp", T_ub1, 7)});
// The two structures inside take 8 bytes each, kfbl at 4 to 11 and kfcn at 16 to 23, so the last
// spare word ends exactly at 32, the size given in build.
constexpr auto Lm_kfbh = L({m("endian_kfbh", T_ub1, 0), m("hard_kfbh", T_ub1, 1),
                            m("type_kfbh", T_kfbtyp, 2), m("datfmt_kfbh", T_ub1, 3),
                            m("block_kfbh", T_kfbl, 4), m("check_kfbh", T_ub4, 12),
                            m("fcn_kfbh", T_kfcn, 16), m("spare1_kfbh", T_ub4, 24),
                            m("spare2_kfbh", T_ub4, 28)});
// A change directory block: its fixed part, then the byte length of records it names.
constexpr auto Lm_kfracdb = L({m("size_kfracdb", T_ub2, 0), m("ub2spare_kfracdb", T_ub2, 2),
                               m("thread_kfracdb", T_ub4, 4), m("seq_kfracdb", T_ub4, 8),
                               m("lge_kfracdb", T_lgearray, 0)});
// A group of change records: its total length, the records' byte length, then the records.
constexpr auto Lm_kfrlge = L({m("len_kfrlge", T_ub2, 0, 1, KFBT_MEM_TOTAL_LEN),
                              m("bcdlen_kfrlge", T_ub2, 2), m("thread_kfrlge", T_ub4, 4),
                              m("bcd_kfrlge", T_bcdarray, 0)});
// Makes one member per opcode, named cv_KFCOP_ plus the opcode and typed with the matching arm.
// The comma belongs to the macro because KFCOPS adds none between entries.
#define KFCOP_ARM_MEMBER(n) m("cv_KFCOP_" #n, T_IT_KFCOP_##n, 0),
// The fixed part ends at byte 28, after ub4spare_kfrbcd. The arms, opdata, au and disks members
// have wrapper types of varying length and follow that part, so the offset 0 they carry is not
// their position: byte 0 belongs to opcode_kfrbcd.
constexpr auto Lm_kfrbcd = L({m("opcode_kfrbcd", T_ub2, 0), m("oplen_kfrbcd", T_ub2, 2),
                              m("redund_kfrbcd", T_ub1, 4), m("flags_kfrbcd", T_kfrcdf, 5),
                              m("ub2spare_kfrbcd", T_ub2, 6), m("blk_kfrbcd", T_kfbl, 8),
                              m("fcn_kfrbcd", T_kfcn, 16), m("ub4spare_kfrbcd", T_ub4, 24),
                              KFCOPS(KFCOP_ARM_MEMBER) m("opdata_kfrbcd", T_rawChgData, 0),
                              m("au_kfrbcd", T_aus, 0), m("disks_kfrbcd", T_disks, 0)});
#undef KFCOP_ARM_MEMBER
constexpr auto Lm_kffban = L({m("number_kffban", T_ub4, 0), m("incarn_kffban", T_ub4, 4)});
constexpr auto Lm_kffbnd = L({m("incarn_kffbnd", T_kffbin, 0), m("frlist_kffbnd", T_kffban, 4)});
// Three kffbnd of 12 bytes each, at 0, 12 and 24, which makes the 36 bytes set in build. A change
// to the size of kffbnd has to be carried into these offsets by hand, and into the members that
// follow node_kfffdb.
constexpr auto Lm_kffdnd = L({m("node_kffdnd", T_kffbnd, 0), m("overfl_kffdnd", T_kffbnd, 12),
                              m("parent_kffdnd", T_kffbnd, 24)});
// Text members count bytes, because vextext has size 1, so a count of 32 is a 32-byte name. The
// spare run closes the layout: 236 + 61 * 4 = 480. Together with the 32 bytes of kfbh that is 512.
// A new field must be cut out of the spare words so that the total stays the same.
constexpr auto Lm_kfdhdb = L({
    m("provstr_kfdhdb", T_vextext, 0, 32),  m("compat_kfdhdb", T_ub4, 32),
    m("dsknum_kfdhdb", T_ub2, 36),          m("grptyp_kfdhdb", T_kfdgtp, 38),
    m("hdrsts_kfdhdb", T_kfdhdr, 39),       m("dskname_kfdhdb", T_vextext, 40, 32),
    m("grpname_kfdhdb", T_vextext, 72, 32), m("fgname_kfdhdb", T_vextext, 104, 32),
    m("capname_kfdhdb", T_vextext, 136, 32), m("crestmp_kfdhdb", T_kfts, 168),
    m("mntstmp_kfdhdb", T_kfts, 176),       m("secsize_kfdhdb", T_ub2, 184),
    m("blksize_kfdhdb", T_ub2, 186),        m("ausize_kfdhdb", T_ub4, 188),
    m("mfact_kfdhdb", T_ub4, 192),          m("dsksize_kfdhdb", T_ub4, 196),
    m("pmcnt_kfdhdb", T_ub4, 200),          m("fstlocn_kfdhdb", T_ub4, 204),
    m("altlocn_kfdhdb", T_ub4, 208),        m("f1b1locn_kfdhdb", T_ub4, 212),
    m("redomirrors_kfdhdb", T_ub2, 216, 4), m("dbcompat_kfdhdb", T_ub4, 224),
    m("grpstmp_kfdhdb", T_kfts, 228),       m("spare_kfdhdb", T_ub4, 236, 61)});
constexpr auto Lm_kfdata = L({m("lo_kfdata", T_kfdat0, 0), m("hi_kfdata", T_kfdat1, 4)});
constexpr auto Lm_kfdatf = L({m("next_kfdatf", T_kfdat2, 0), m("prev_kfdatf", T_kfdat2, 4)});
// Both members start at offset 0 because they are two readings of the same 8 bytes: a pair of
// free-list links, or an extent number with its file word. The discriminator set in build decides
// between them.
constexpr auto Lm_kfdate = L({m("free_kfdate", T_kfdatf, 0), m("allo_kfdate", T_kfdata, 0)});
// The spare run is eight words from byte 8, which brings the structure to 8 + 32 = 40 bytes.
constexpr auto Lm_kfdatb = L({m("aunum_kfdatb", T_ub4, 0), m("shrink_kfdatb", T_ub4, 4),
                              m("spare_kfdatb", T_ub4, 8, 8)});
constexpr auto Lm_kfdatb10 = L({m("aunum_kfdatb10", T_ub4, 0), m("shrink_kfdatb10", T_ub4, 4),
                                m("spare_kfdatb10", T_ub4, 8, 8)});
// Three words in use and three spare, 24 bytes in all; kfdfsb10 has just the first two words and
// is 8 bytes long.
constexpr auto Lm_kfdfsb = L({m("aunum_kfdfsb", T_ub4, 0), m("max_kfdfsb", T_ub4, 4),
                              m("cnt_kfdfsb", T_ub4, 8), m("spare_kfdfsb", T_ub4, 12, 3)});
constexpr auto Lm_kfdfsb10 = L({m("aunum_kfdfsb10", T_ub4, 0), m("max_kfdfsb10", T_ub4, 4)});
constexpr auto Lm_kfdfse = L({m("fse_kfdfse", T_kfdfsf, 0)});
constexpr auto Lm_kfdfse10 = L({m("fse_kfdfse10", T_kfdfse0, 0)});
// Offsets are written by hand and leave no gap. The three-element arrays at 36 and 48 end at 48
// and 60, and the spare run ends at 104 + 270 * 4 = 1184, the size in build. Inserting a field
// means moving each later offset or taking the room from the spare words.
constexpr auto Lm_kfffdb = L({
    m("node_kfffdb", T_kffbnd, 0),        m("hibytes_kfffdb", T_ub4, 12),
    m("lobytes_kfffdb", T_ub4, 16),       m("xtntcnt_kfffdb", T_ub4, 20),
    m("xtnteof_kfffdb", T_ub4, 24),       m("blkSize_kfffdb", T_ub4, 28),
    m("flags_kfffdb", T_kfffdf, 32),      m("fileType_kfffdb", T_kffile, 33),
    m("dXrs_kfffdb", T_ub1, 34),          m("iXrs_kfffdb", T_ub1, 35),
    m("dXsiz_kfffdb", T_ub4, 36, 3),      m("iXsiz_kfffdb", T_ub4, 48, 3),
    m("xtntblk_kfffdb", T_ub2, 60),       m("break_kfffdb", T_ub2, 62),
    m("priZn_kfffdb", T_kfdzn, 64),       m("secZn_kfffdb", T_kfdzn, 65),
    m("ub2spare_kfffdb", T_ub2, 66),      m("alias_kfffdb", T_ub4, 68, 2),
    m("strpwdth_kfffdb", T_ub1, 76),      m("strpsz_kfffdb", T_ub1, 77),
    m("usmsz_kfffdb", T_ub2, 78),         m("crets_kfffdb", T_kfts, 80),
    m("modts_kfffdb", T_kfts, 88),        m("dasz_kfffdb", T_ub1, 96, 4),
    m("iasz_kfffdb", T_ub1, 100, 4),      m("spare_kfffdb", T_ub4, 104, 270)});
constexpr auto Lm_kfffde = L({m("xptr_kfffde", T_kfxp, 0)});
// The members add up as 4 + 2 + 1 + 1 + 4 = 12 bytes, with the one-byte spare keeping the last
// word on a multiple of 4.
constexpr auto Lm_kffixb = L({m("dxsn_kffixb", T_ub4, 0), m("xtntblk_kffixb", T_ub2, 4),
                              m("dXrs_kffixb", T_ub1, 6), m("ub1spare_kffixb", T_ub1, 7),
                              m("ub4spare_kffixb", T_ub4, 8)});
constexpr auto Lm_kffixe = L({m("xptr_kffixe", T_kfxp, 0)});
// A file's extent pointers up to the record's total length.
constexpr auto Lm_kffvfn = L({m("len_kffvfn", T_ub4, 0, 1, KFBT_MEM_TOTAL_LEN),
                              m("cnt_kffvfn", T_ub4, 4), m("xptrs_kffvfn", T_xptrs_kffvfn, 0)});
// The time stamp is an 8-byte kfts at offset 4, so the four words of rnd begin at 12 and end at
// 28.
constexpr auto Lm_kfdpHbeatB = L({m("instance_kfdpHbeatB", T_ub4, 0), m("ts_kfdpHbeatB", T_kfts, 4),
                                  m("rnd_kfdpHbeatB", T_ub4, 12, 4)});

// ---- Records -----------------------------------------------------------------------------

constexpr kfbtts rec(u16 tclass, const kfbtmem *list, u64 size, u64 align, u32 ref = 0,
                     const char *len = nullptr) {
  // The initialiser is positional and has to follow the member order of kfbtts. Slots left null or
  // zero here are filled later in build where they apply: the name for every type, the
  // discriminator, the mask and the selector for some.
  return {nullptr, tclass, list, size, align, 0, 0, ref, len, nullptr, 0};
}
template <size_t N>
constexpr kfbtts st(const std::array<kfbtmem, N> &list, u64 size, u64 align = 4) {
  // Just the pointer is kept, so the list must outlive the table. The Lc_, Lm_ and Lg_ lists are
  // constants at namespace scope for that reason; a list made on the spot in the call would not be
  // a valid constant.
  return rec(KFBT_STRUCT, list.data(), size, align);
}
// The size doubles as the alignment, which holds for words of 1, 2 and 4 bytes.
constexpr kfbtts scalar(u16 tclass, u64 size) { return rec(tclass, nullptr, size, size); }
template <size_t N>
constexpr kfbtts over(u16 tclass, const std::array<kfbtmem, N> &list, u32 base, u64 size) {
  // An enum or mask is a list of constants laid over a plain word: base goes into the reference
  // slot and says how to read the bits. The size is passed separately and must equal that of the
  // base type.
  return rec(tclass, list.data(), size, size, base);
}
// An alias has no list; it refers to another type by index and repeats that type's size, which has
// to be kept equal by hand.
constexpr kfbtts alias(u32 ref, u64 size) { return rec(KFBT_ALIAS, nullptr, size, size, ref); }
// Wrappers take size and alignment from what they reference.
constexpr kfbtts wrap(u16 tclass, u32 ref, const char *len) {
  // Size and alignment 0 mark them as not known here. len is the name of the member that holds the
  // length, kept as plain text, so renaming such a member in its list means changing the string in
  // build too.
  return rec(tclass, nullptr, 0, 0, ref, len);
}

// Fills the table slot by slot at compile time, indexed by the T_ constants, so the order of the
// assignments is free except where a field is set after its record. The groups are plain words,
// masks, enums, aliases, wrappers, the union, structures and generic runs; names come last, in one
// pass over all slots.
constexpr std::array<kfbtts, KFBT_NTYPES> build() {
  std::array<kfbtts, KFBT_NTYPES> t{};
  // A slot that no later line fills keeps this class, and all_defined then stops the build.
  // Without the marker a forgotten type would remain a zeroed record with a valid name.
  for (kfbtts &r : t) r.tclass = 0xffff;  // not yet defined
  t[T_null] = rec(KFBT_NULL, nullptr, 0, 1);
  // A text element is one byte, so the count of a text member is its length in bytes.
  t[T_vextext] = rec(KFBT_TEXT, nullptr, 1, 1);
  t[T_ub1] = scalar(KFBT_UB1, 1);
  t[T_ub2] = scalar(KFBT_UB2, 2);
  t[T_ub4] = scalar(KFBT_UB4, 4);
  t[T_sb1] = scalar(KFBT_SB1, 1);
  t[T_sb2] = scalar(KFBT_SB2, 2);
  t[T_sb4] = scalar(KFBT_SB4, 4);

  t[T_kftslo] = over(KFBT_MASK, Lc_kftslo, T_ub4, 4);
  t[T_kftshi] = over(KFBT_MASK, Lc_kftshi, T_ub4, 4);
  t[T_kfsts] = over(KFBT_MASK, Lc_kfsts, T_ub4, 4);
  t[T_kfobj] = over(KFBT_MASK, Lc_kfobj, T_ub4, 4);
  t[T_kfblk] = over(KFBT_MASK, Lc_kfblk, T_ub4, 4);
  t[T_kfxpf] = over(KFBT_MASK, Lc_kfxpf, T_ub1, 1);
  t[T_kfrcdf] = over(KFBT_MASK, Lc_kfrcdf, T_ub1, 1);
  t[T_kffbin] = over(KFBT_MASK, Lc_kffbin, T_ub4, 4);
  t[T_kffdin] = over(KFBT_MASK, Lc_kffdin, T_ub4, 4);
  t[T_kffdhf] = over(KFBT_MASK, Lc_kffdhf, T_ub2, 2);
  t[T_kfdmask] = over(KFBT_MASK, Lc_kfdmask, T_ub1, 1);
  t[T_kfsphflg] = over(KFBT_MASK, Lc_kfsphflg, T_ub4, 4);
  t[T_kfdmode] = over(KFBT_MASK, Lc_kfdmode, T_ub1, 1);
  t[T_kfdasz] = over(KFBT_MASK, Lc_kfdasz, T_ub1, 1);
  t[T_kfdat0] = over(KFBT_MASK, Lc_kfdat0, T_ub4, 4);
  // This writes the whole record and leaves the mask at 0, so the separate assignment of kfdat1's
  // mask has to stay after it.
  t[T_kfdat1] = over(KFBT_MASK, Lc_kfdat1, T_ub4, 4);
  t[T_kfdat2] = over(KFBT_MASK, Lc_kfdat2, T_ub4, 4);
  t[T_kfdfsf] = over(KFBT_MASK, Lc_kfdfsf, T_ub1, 1);
  t[T_kfdfse0] = over(KFBT_MASK, Lc_kfdfse0, T_ub4, 4);
  t[T_kfddchfl] = over(KFBT_MASK, Lc_kfddchfl, T_ub2, 2);
  t[T_kfffdf] = over(KFBT_MASK, Lc_kfffdf, T_ub1, 1);
  t[T_kffrbkf] = over(KFBT_MASK, Lc_kffrbkf, T_ub1, 1);
  t[T_kffvalf] = over(KFBT_MASK, Lc_kffvalf, T_ub1, 1);
  t[T_kftmdf] = over(KFBT_MASK, Lc_kftmdf, T_ub1, 1);
  t[T_kfadef] = over(KFBT_MASK, Lc_kfadef, T_ub1, 1);
  t[T_kfaflg] = over(KFBT_MASK, Lc_kfaflg, T_ub1, 1);
  t[T_kfeflags] = over(KFBT_MASK, Lc_kfeflags, T_ub1, 1);
  // The file word's allocation bits are what a selector reads of it.
  t[T_kfdat1].mask = 0xffffff;

  // Opcodes are two bytes wide on disk, unlike the other enums here, which sit in one byte.
  t[T_kfcop] = over(KFBT_ENUM, Lc_kfcop, T_ub2, 2);
  t[T_kfbtyp] = over(KFBT_ENUM, Lc_kfbtyp, T_ub1, 1);
  t[T_kfdhdr] = over(KFBT_ENUM, Lc_kfdhdr, T_ub1, 1);
  t[T_kfdsta] = over(KFBT_ENUM, Lc_kfdsta, T_ub1, 1);
  t[T_kfdgtp] = over(KFBT_ENUM, Lc_kfdgtp, T_ub1, 1);
  t[T_kfdcl] = over(KFBT_ENUM, Lc_kfdcl, T_ub1, 1);
  t[T_kfdzn] = over(KFBT_ENUM, Lc_kfdzn, T_ub1, 1);
  t[T_kffile] = over(KFBT_ENUM, Lc_kffile, T_ub1, 1);

  t[T_kfrs] = alias(T_ub4, 4);
  t[T_kfrvbyte] = alias(T_ub1, 1);
  t[T_kfdisk] = alias(T_ub2, 2);
  t[T_kfdcls] = alias(T_ub1, 1);
  t[T_kfdzon] = alias(T_ub1, 1);
  t[T_kffn] = alias(T_ub4, 4);
  // A name is text, so the alias has the one-byte size of vextext and the using member supplies
  // the length.
  t[T_kfanm] = alias(T_vextext, 1);
  t[T_kfsb8] = alias(T_ub4, 4);

  // For this group the named member gives a length in bytes, not a number of elements. Change
  // records nest through it: kfracdb holds kfrlge groups limited by size_kfracdb, and a group
  // holds kfrbcd records limited by bcdlen_kfrlge.
  t[T_lgearray] = wrap(KFBT_ARR_BYTES, T_kfrlge, "size_kfracdb");
  t[T_bcdarray] = wrap(KFBT_ARR_BYTES, T_kfrbcd, "bcdlen_kfrlge");
  t[T_bgdata] = wrap(KFBT_ARR_BYTES, T_ub1, "len_bgdata");
  t[T_kfrcrdtData] = wrap(KFBT_ARR_BYTES, T_ub1, "len_kfrcrdt");
  t[T_ixptrarray] = wrap(KFBT_ARR_BYTES, T_kfxp, "len_kffvix");
  t[T_kfevupdValue] = wrap(KFBT_ARR_BYTES, T_ub1, "len_kfevupd");
  t[T_kfevcvArr] = wrap(KFBT_ARR_BYTES, T_kfevcv, "len_kfevcv");
  // Here the named member is a number of elements. aus and disks share redund_kfrbcd, so a value
  // of 2 stands for two ub4 (8 bytes) and two ub2 (4 bytes).
  t[T_aus] = wrap(KFBT_ARR_COUNT, T_ub4, "redund_kfrbcd");
  t[T_disks] = wrap(KFBT_ARR_COUNT, T_ub2, "redund_kfrbcd");
  t[T_kfrbwrArray] = wrap(KFBT_ARR_COUNT, T_kfrbwr, "cnt_kfrbwr");
  t[T_kfrbwr1Array] = wrap(KFBT_ARR_COUNT, T_kfrbwr1, "cnt_kfrbwr1");
  t[T_kfrbwr2Array] = wrap(KFBT_ARR_COUNT, T_kfrbwr2, "cnt_kfrbwr2");
  t[T_kfrbwr3Array] = wrap(KFBT_ARR_COUNT, T_kfrbwr3, "cnt_kfrbwr3");
  t[T_xptrarray] = wrap(KFBT_ARR_COUNT, T_kfxp, "cnt_kffvfx");
  t[T_rawChgData] = wrap(KFBT_SIZED, T_ub1, "oplen_kfrbcd");
  // This length covers the whole record, fixed part included. With len_kffvfn at 24, the 8 fixed
  // bytes leave 16, room for two 8-byte extent pointers.
  t[T_xptrs_kffvfn] = wrap(KFBT_TRAILING, T_kfxp, "len_kffvfn");
// An arm wraps the raw change data and adds the condition under which it applies: opcode_kfrbcd
// equal to its own opcode. The arm for KFDFS_NEW, for instance, applies when the opcode is 9.
#define KFCOP_ARM(n)                                                             \
  t[T_IT_KFCOP_##n] = wrap(KFBT_ARM, T_rawChgData, "oplen_kfrbcd");              \
  t[T_IT_KFCOP_##n].sel_name = "opcode_kfrbcd";                                  \
  t[T_IT_KFCOP_##n].sel_value = OPCODE(n);
  // Runs before the naming loop, which leaves the selector name alone where one is already set.
  KFCOPS(KFCOP_ARM)
#undef KFCOP_ARM

  t[T_kfdate] = rec(KFBT_UNION, Lm_kfdate.data(), 8, 4);
  // The word at offset 4 is hi_kfdata in one reading and prev_kfdatf in the other, and both use
  // bit 0x800000 as their valid flag. That makes the bit readable before the reading is chosen.
  // These two fields must follow the rec call, which would overwrite them.
  t[T_kfdate].disc_offset = 4;
  t[T_kfdate].mask = 0x800000;

  t[T_kfcn] = st(Lm_kfcn, 8);
  t[T_kfts] = st(Lm_kfts, 8);
  t[T_kfbl] = st(Lm_kfbl, 8);
  t[T_kfxp] = st(Lm_kfxp, 8);
  t[T_kfbh] = st(Lm_kfbh, 32);
  t[T_kfracdb] = st(Lm_kfracdb, 12);
  // For the change-record structures the size is that of the fixed part alone: 8 here, 12 for
  // kfracdb and 28 for kfrbcd. The records or data that follow are not included.
  t[T_kfrlge] = st(Lm_kfrlge, 8);
  t[T_kfrbcd] = st(Lm_kfrbcd, 28);
  t[T_kffban] = st(Lm_kffban, 8);
  t[T_kffbnd] = st(Lm_kffbnd, 12);
  t[T_kffdnd] = st(Lm_kffdnd, 36);
  t[T_kfdhdb] = st(Lm_kfdhdb, 480);
  t[T_kfdata] = st(Lm_kfdata, 8);
  t[T_kfdatf] = st(Lm_kfdatf, 8);
  t[T_kfdatb] = st(Lm_kfdatb, 40);
  t[T_kfdatb10] = st(Lm_kfdatb10, 40);
  t[T_kfdfsb] = st(Lm_kfdfsb, 24);
  t[T_kfdfsb10] = st(Lm_kfdfsb10, 8);
  // The alignment is given because the default of 4 would be wrong for a one-byte entry; such
  // entries lie at consecutive bytes.
  t[T_kfdfse] = st(Lm_kfdfse, 1, 1);
  t[T_kfdfse10] = st(Lm_kfdfse10, 4);
  t[T_kfffdb] = st(Lm_kfffdb, 1184);
  t[T_kfffde] = st(Lm_kfffde, 8);
  t[T_kffixb] = st(Lm_kffixb, 12);
  t[T_kffixe] = st(Lm_kffixe, 8);
  // The fixed part is the length and the count; the extent pointers after it are not in the 8
  // bytes.
  t[T_kffvfn] = st(Lm_kffvfn, 8);
  t[T_kfdpHbeatB] = st(Lm_kfdpHbeatB, 28);
// The alignment follows the word size, so kfrcrb gets 2 and the sizes divisible by 4 get 4.
#define GENERIC_TYPE(n, size) t[T_##n] = st(Lg_##n, size, word_size(size));
  GENERIC(GENERIC_TYPE)
#undef GENERIC_TYPE

  for (u32 i = 0; i < KFBT_NTYPES; i++) {
    // Sets the name by index, which is why kNames and the enum must agree in order.
    t[i].name = kNames[i];
    // A type without a selector of its own gets its own name there, so sel_name is non-null in the
    // finished table. The arms keep opcode_kfrbcd because they set it earlier.
    if (t[i].sel_name == nullptr) t[i].sel_name = kNames[i];
  }
  return t;
}

// Looks for the marker that build puts in every slot at the start. It finds types that were never
// assigned; a slot assigned twice passes, with the later record in force.
constexpr bool all_defined(const std::array<kfbtts, KFBT_NTYPES> &t) {
  for (const kfbtts &r : t)
    if (r.tclass == 0xffff) return false;
  return true;
}

}  // namespace

// The table is computed by the compiler, so it is ready before any code runs and is read-only.
// Pointers into it stay valid for the whole run and must not be freed.
constexpr std::array<kfbtts, KFBT_NTYPES> kfbtTypes = build();
static_assert(all_defined(kfbtTypes), "every index has its type");

// Finds a type by its exact, case-sensitive name with a scan from index 0. A null name matches
// nothing and takes the same path as an unknown one: the error callback is called if there is one,
// then the result is null. Callers must check for null.
const kfbtts *kfbttsGet(kfbtctx *ctx, const char *name) {
  for (const kfbtts &t : kfbtTypes)
    if (name != nullptr && strcmp(t.name, name) == 0) return &t;
  // Both the context and its callback may be absent; the lookup then fails silently. A null name
  // is reported as an empty string, so the callback gets a readable pointer for it.
  if (ctx != nullptr && ctx->err_cb != nullptr)
    ctx->err_cb(ctx->arg, "kfbttsGet", "Invalid TS name", name != nullptr ? name : "", 0);
  return nullptr;
}

// Finds a type by index in one step. The result points into the same table as kfbttsGet's, so both
// give the same address for the same type.
const kfbtts *kfbtTypeAt(kfbtctx *ctx, u32 index) {
  if (index < KFBT_NTYPES) return &kfbtTypes[index];
  // An index equal to KFBT_NTYPES returns null without a report, so a loop can count up from 0
  // until it gets null. With 280 types, 280 ends quietly, while 281 calls the error callback with
  // the index before returning null.
  if (index > KFBT_NTYPES && ctx != nullptr && ctx->err_cb != nullptr)
    ctx->err_cb(ctx->arg, "kfbttsGet", "Invalid idx", "", index);
  return nullptr;
}
// clang-format on
