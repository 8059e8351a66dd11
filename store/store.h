/* The page and device store, layer by layer (each header states its
 * contract; every layer builds only on the ones listed before it):
 *   base/      utilities, error records, developer switches, scoped locks
 *   page/      page formats and their codecs (no I/O)
 *   keycache/  the in-memory key cache
 *   storage/   one location through the Windows services; configuration
 *   loc/       the replicated locations, votes, I/O threads, resync
 *   txn/       bitmaps, undo log, replay and commit
 *   tree/      key nodes, entry directories, name databases, permission */
#ifndef KRG_STORE_H
#define KRG_STORE_H

#include "store/base/base.h"
#include "store/page/page.h"
#include "store/keycache/keycache.h"
#include "store/storage/storage.h"
#include "store/loc/loc.h"
#include "store/txn/txn.h"
#include "store/tree/tree.h"

#endif /* KRG_STORE_H */
