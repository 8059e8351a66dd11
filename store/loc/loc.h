/* Location layer: the up to five locations of a store as one replicated
 * device.  Opening decides which locations are usable, stale or failed (store
 * ids, device history, votes and quorum); every page write goes to every open
 * location, reads rotate over them and fail over; two-location stores keep
 * votes; the caching mode writes through four I/O threads; a stale location
 * is brought back by copying an open one onto it.  Depends on the storage
 * layer and the page formats. */
#ifndef KRG_STORE_LOC_H
#define KRG_STORE_LOC_H

#include "store/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the location layer of a handle: the handle and vote mutexes, the
 * locations, and in the caching mode the I/O threads. */
u32 proprioini(proprhandle *handle);
/* Opens every configured location and decides which are usable, stale, and
 * whether the store may be opened at all. */
u32 proprioo(proprhandle *handle, u32 confchk, u32 votechk, u32 flags);
/* Closes every location. */
u32 propriocl(proprhandle *handle);
/* Checks a candidate location; with write 1 writes a blank page at its start
 * and at `offset`. */
u32 propriodvch(proprhandle *handle, const char *name, u32 offset, u32 write, u32 flags);
/* Bits of proprhandle_mutex_valid: which mutexes proprioini created. */
#define PROPR_MX_HANDLE 0x1u
#define PROPR_MX_VOTES 0x2u
/* Destroys only the location-layer mutexes that were created; proprioterm
 * calls it in place of destroying proprhandle_mutex itself. */
void proprio_mxterm(proprhandle *handle);

/* ---- Replicated write and rotating read ---- */

/* Writes `len` bytes at store byte `offset`: loc 0..4 one slot directly,
 * PROPR_LOC_ALL every open slot (0 when at least half the configured slots
 * took it, else PROPR_ERR_STORAGE). */
u32 propriow(proprhandle *handle, const void *buf, u32 len, u32 offset, u32 loc);
/* Reads `len` bytes at store byte `offset`: loc 0..4 one slot directly,
 * PROPR_LOC_ALL the rotating read over the open slots (PROPR_SUCCESS,
 * PROPR_ERR_INVALID_FORMAT, PROPR_ERR_STORAGE).  A copy any page of which
 * fails the header check at its own place (its block and the store's id)
 * fails its slot, and the next slot is read.  A copy whose checksum
 * does not verify is passed over for a later slot's good one (the damaged
 * slots are then failed); with no good copy the first damaged one is
 * returned and no state changes.  PROPR_FLAG_BYPASS, the only flag looked
 * at, returns the first copy read, checking neither header nor checksum. */
u32 proprior(proprhandle *handle, void *buf, u32 len, u32 offset, u32 flags, u32 loc);
/* Takes a slot out of service (PROPR_LOC_FAILED) and raises the failed-location
 * alert; `fn` prefixes the trace when the log name cannot be had. */
void proprio_locfail(proprhandle *handle, u32 slot, const char *fn);
/* Slot state under proprhandle_mutex. */
u32 proprio_getstate(proprhandle *handle, u32 slot);
void proprio_setstate(proprhandle *handle, u32 slot, u32 state);
/* One transfer on one slot through its kind's record; the I/O threads use it
 * too.  Changes no state. */
u32 proprio_devio(proprhandle *handle, u32 slot, int write, void *buf, u32 len, u32 offset);
/* Location-layer trace lines go to the handle's KRGRAW component. */
#define PROPRIO_TRACE(h, lvl, ...) clsdprft((h)->proprhandle_krgraw_compid, (lvl), __VA_ARGS__)

/* ---- I/O threads ---- */

/* Starts the four I/O threads of the caching mode (PROPR_SUCCESS,
 * PROPR_ERR_NO_MEMORY, PROPR_ERR_STORAGE).  A failed
 * start stops the threads already started: every record ends exited. */
u32 proprioth(proprhandle *handle);
/* Body of an I/O thread; `record` is its proprio_threq.  The writer fills
 * buffer, length and offset, posts `request`, waits on `done` and reads
 * `result` atomically. */
void proprio_thfunc(void *record);
/* Stops the location layer: closes the locations, ends the disk-group
 * context, destroys the mutexes and semaphores that exist and stops the
 * threads.  Safe on a handle whose start failed part-way, and again. */
u32 proprioterm(proprhandle *handle);

/* ---- Votes and quorum ---- */

u32 dev_rvotes(const u8 *bootbuf, u32 *my_votes, u32 *total_votes);
u32 dev_wvotes(u8 *bootbuf, u32 my_votes, u32 total_votes);
/* Gives one location new votes (serialised with every other vote change). */
u32 propriowv(proprhandle *handle, u32 my_votes, u32 total_votes, u32 loc);
/* Puts the votes into `image` and writes it to page 0 of `loc`, publishing
 * the group-private data around the write. */
u32 propriowv_bootbuf(proprhandle *handle, u8 *image, u32 my_votes, u32 total_votes, u32 loc);
/* Two-location re-balancing rule; 0 for any other count. */
u32 propriowm(proprhandle *handle);
/* Two-location check at open. */
u32 propriovck(proprhandle *handle, u32 answered, const u32 result[5], const u32 lsn[5],
               const u32 krgid[5]);
/* Quorum check at open; marks stale slots and sets propr_log_lsn. */
u32 propriomck(proprhandle *handle, u32 answered, const u32 result[5], const u32 commit_lsn[5],
               const u32 lsn[5], const u32 krgid[5]);
/* Brings the group-private data in line with the in-memory votes. */
u32 propriupdategrppridata(proprhandle *handle);

/* ---- Location consistency and resynchronisation ---- */

/* Reads a location's boot block metadata straight through the storage layer. */
u32 propriogid(proprhandle *handle, void *native, const char *name, u32 storage_type, u32 *krgid,
               u32 *lsst, u32 *num_entry, u32 dev_prev[5], u32 dev_new[5], u32 *my_votes,
               u32 *total_votes, u32 *commit_lsn, u8 *hdr_version);
/* Log sequence number from the log metadata page at `lsst` of one slot. */
u32 proprioglsn(proprhandle *handle, u32 slot, u32 lsst, u32 *lsn);
/* Copies the used part of slot `src` onto slot `dst`, boot block last with
 * votes 1/2; on failure leaves `dst` with a zeroed page 0. */
u32 proprio_copy(proprhandle *handle, u32 dst, u32 src);
/* Copies the first open slot onto every stale one, then re-balances votes. */
u32 propriosync(proprhandle *handle);


/* ---- Device ids and replacement history ---- */

#define PROPR_EMPTY_NAME_ID 1028247821u

u32 proprdev_get(proprhandle *handle, u32 ids[5], char *errbuf, u64 *errbuf_sz, u32 flags);
u32 dev_verify(proprhandle *handle, u32 *count);
u32 dev_whist(u8 *boot, const u32 *dev_prev, const u32 *dev_new);
u32 dev_rhist(u8 version, const u8 *boot, u32 *num_entry, u32 dev_prev[5], u32 dev_new[5]);
u32 dev_chist(u64 comp, u32 *is_match, u32 *is_needrecover, const u32 my_dev[5], u32 num_entry,
              const u32 dev_prev[5], const u32 dev_new[5], u32 flags);
/* Id of one configured name ("/" and "\\" read as "_"). */
u32 dev_name_id(const char *name);
/* The id set of a list of configured names: slots 0 and 1 always hashed,
 * an empty slot 2 to 4 id 0. */
void dev_ids_of(const char names[PROPR_MAX_LOC][PROPR_NAME_MAX + 1], u32 ids[PROPR_MAX_LOC]);
/* A change of a list of names: `location` into slot `slot` (< PROPR_MAX_LOC),
 * or "" to delete it, the later names moving down. */
void dev_apply_change(char names[PROPR_MAX_LOC][PROPR_NAME_MAX + 1], u32 slot,
                      const char *location);
/* A deletion is written value by value, each later name one slot down: cut
 * short, the list names the location it had reached in two neighbouring
 * slots.  Such a list, once the later of the two is deleted, becomes the
 * handle's, with its ids and `count`, when it verifies; PROPR_ERR_BAD_ARG,
 * the handle unchanged, for any other list. */
u32 dev_cut_deletion(proprhandle *handle, u32 *count);


/* ---- Free-space bitmaps as the locations read them ---- */

/* Reads bitmap k on its first use (its current copy, header checked). */
u32 proprut_read_fcl(proprhandle *handle, u32 k);
/* Highest data page in use by the bitmaps (0 when none), for the copy of a
 * store onto a stale location; PROPR_ERR_STORAGE when a bitmap cannot be read. */
u32 proprut_last_used_page(proprhandle *handle, u32 *page);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <functional>

/* The copy of a store onto a stale location as each engine runs it (the
 * current engine's proprio_copy, the 10.x engine's): the destination's
 * sizes checked, its boot block zeroed before any page changes, the pages up
 * to the last one in use copied, the source's boot block written last with
 * 1/2 votes, and page 0 zeroed again after any failure, so that a copy cut
 * short leaves a location that reads as unformatted, never a half-copy an
 * open would trust.  The binding carries the engine's trace name (`fn`),
 * its sizes and its own steps; each step traces its own failure. */
struct proprut_store_copy {
  void *metactx;
  u64 comp;
  const char *fn;
  u32 dst;
  u32 src;
  u32 dst_pages; /* the locations' page counts */
  u32 src_pages;
  u32 numpage;
  u32 num_fcl;
  u32 rtnst;
  std::function<u32()> before;             /* after the size check; may be empty */
  std::function<u32(u32 *page)> last_used; /* the last data page in use */
  std::function<u32(const u8 *zero)> trash; /* a zero page onto the destination's page 0 */
  proprut_copy_io runs;                     /* the pages after the boot block */
  std::function<u32(u32 pages)> tail;       /* after the runs of `pages` pages; may be empty */
  std::function<u32(u8 *boot)> boot;        /* the source's boot block onto the destination */
};
u32 proprut_copy_store(const proprut_store_copy &copy);
#endif /* __cplusplus */

#endif /* KRG_STORE_LOC_H */
