// A small formatted store on file locations, opened through the location
// layer without the registry operations, and a checker of one location's
// disk: headers, the tree, and the bitmap against the reachable pages.
#ifndef TESTS_STORE_CHECKER_H
#define TESTS_STORE_CHECKER_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "krghost.h"
#include "store/store.h"

namespace krgtest {

// Node pages of the test trees: a TNODE page whose body holds a payload word
// at 32, a child count at 36 and the child page numbers from 40.
struct TestNode {
  u32 payload = 0;
  std::vector<u32> children;
};
using TestTree = std::map<u32, TestNode>;  // data page -> node
void encode_node(proprhandle *h, u32 page, const TestNode &node, u8 out[4096]);
std::vector<u32> test_children(const u8 *page);

// What one location holds: every reachable data page's bytes after the
// header, and the data pages its bitmaps mark in use.
struct StoreState {
  std::map<u32, std::vector<u8>> pages;
  std::set<u32> allocated;
  bool operator==(const StoreState &o) const {
    return pages == o.pages && allocated == o.allocated;
  }
};

// Reads location `slot` directly and checks it: boot block, superblock,
// bitmaps and log metadata valid, no operation in progress, every reachable
// page a valid checksummed node, reachable == allocated.  Returns "" when
// sound, else what is wrong; the state goes to *out.
using ChildFn = std::function<std::vector<u32>(const u8 *page)>;
std::string check_location(proprhandle *h, u32 slot, const ChildFn &children, StoreState *out);

// A store on `nloc` file locations under the current node root.
class TestStore {
 public:
  explicit TestStore(int nloc);
  ~TestStore();
  TestStore(const TestStore &) = delete;
  TestStore &operator=(const TestStore &) = delete;

  // Writes a fresh store holding `tree` (root at page 0) on every location.
  void format(const TestTree &tree);
  // Opens the locations and loads the images and descriptors as the open of
  // a store does; 0 on success.
  u32 open();
  void close();

  krghost::Caller caller;
  proprhandle *h = nullptr;
  prop_ctx ctx{};
  std::vector<std::string> names;
  static constexpr u32 kKrgid = 0x1234567;
};

}  // namespace krgtest

#endif  // TESTS_STORE_CHECKER_H
