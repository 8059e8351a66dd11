// Soundness of a registry store on its disks: each open location read
// directly, the key tree walked through node, slotted and value pages.
#ifndef TESTS_REGISTRY_TREE_CHECK_H
#define TESTS_REGISTRY_TREE_CHECK_H

#include <string>
#include <vector>

#include "support/store_checker.h"

namespace krgtest {

// The data pages a page of the key tree refers to: a node's subkeys, slotted
// pages and value pages; a slotted page's subkeys.
std::vector<u32> tree_children(const u8 *page);

// "" when every open location is sound (no operation in progress, valid
// headers and checksums, the pages in use exactly the reachable ones) and
// all of them hold the same pages; else what is wrong.  *state gets the
// first location's state when given.
std::string check_store(prop_ctx *ctx, StoreState *state = nullptr);

}  // namespace krgtest

#endif  // TESTS_REGISTRY_TREE_CHECK_H
