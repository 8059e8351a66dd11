// Stores damaged on disk in the ways the fuzz targets found: each must open
// or be refused with a status code, and give back every block it took.
#include "support/registry_fixture.h"

namespace krgtest {
namespace {

class CorruptStore : public RegistryTest {
 protected:
  // A store whose owner database names root, alice and bob as ids 1 to 3.
  void SetUp() override {
    ASSERT_EQ(store.setup(), 0u);
    for (const char *owner : {"alice", "bob"}) {
      prop_key *parent = nullptr, *key = nullptr;
      u32 disp = 0;
      ASSERT_EQ(prop_open(store.ctx, "SYSTEM", &parent, 0), 0u);
      ASSERT_EQ(prop_create_key(store.ctx, parent, owner,
                                make_sec(ALL_ACCESS, READ, NONE, owner, ""), &key, &disp),
                0u);
      prop_close(store.ctx, key);
      prop_close(store.ctx, parent);
    }
    ASSERT_EQ(store.terminate(), 0u);
    odb_page_ = RegStore::be32(store.page(0, 0), PROPR_BB_ODBST) / PROPR_PAGE_SIZE;
  }

  // The id stored at the end of the entry of slot n.
  static u32 id_offset(const Page &db, u32 n) {
    const u32 slot = PROPR_DB_SLOTS + 8 * (n - 1);
    return RegStore::be32(db, slot + 4) + RegStore::be32(db, slot) - 4;
  }

  u32 odb_page_ = 0;
};

TEST_F(CorruptStore, OwnerIdsOutOfOrderAreAllReleased) {
  Page db = store.page(0, odb_page_);
  ASSERT_EQ(RegStore::be32(db, PROPR_DB_NUM_ENTRY), 3u);
  RegStore::put_be32(db, id_offset(db, 2), 3);
  RegStore::put_be32(db, id_offset(db, 3), 2);
  RegStore::rechecksum(db);
  store.put_page(0, odb_page_, db);

  ASSERT_EQ(store.init(), 0u);
  ASSERT_EQ(store.terminate(), 0u);
  EXPECT_EQ(store.leaked(), 0u);
}

}  // namespace
}  // namespace krgtest
