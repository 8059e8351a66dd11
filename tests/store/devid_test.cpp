// Device ids of the configuration, the list check, and the replacement
// history in the boot block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ut_fixture.h"

namespace {

using krgtest::kConfigKey;
using krgtest::kLocValues;
using krgtest::put_sz;
using krgtest::UtTest;

using Ids = std::array<u32, 5>;

// Checks how location names become device ids, which lists of names are accepted, and how a
// replacement of locations is recorded in the boot block and compared later. The fixture tests
// write a configuration to the registry or fill the handle's name slots, then call the function
// under test and look at its code and outputs. The history tests write the previous and new id
// sets with dev_whist and read them back with dev_rhist; dev_chist then decides from such sets
// whether a node's own ids are current. Outputs are often preset to odd values, so that an
// untouched one shows.
class DevIds : public UtTest {
 protected:
  // Passes a zeroed message buffer and its size, so `err` comes back empty when the call writes no
  // message.
  u32 get(proprhandle *h, Ids *ids, u32 flags = 0, std::string *err = nullptr) {
    char buf[256] = {};
    u64 size = sizeof buf;
    const u32 rc = proprdev_get(h, ids->data(), buf, &size, flags);
    if (err != nullptr) *err = buf;
    return rc;
  }
  void set_names(std::initializer_list<std::string> names) {
    std::memset(h_->proprhandle_filename, 0, sizeof h_->proprhandle_filename);
    u32 i = 0;
    for (const std::string &n : names) std::strcpy(h_->proprhandle_filename[i++], n.c_str());
  }
};

TEST_F(DevIds, IdsOfTheConfiguration) {
  ASSERT_EQ(krg_reg_create_key(kConfigKey), ERROR_SUCCESS);
  put_sz(kConfigKey, "krgconfig_loc", "/dev/krg");
  put_sz(kConfigKey, krghost::kLocalOnlyValue, "true");
  Ids ids{};
  ASSERT_EQ(get(h_.get(), &ids), PROPR_SUCCESS);
  // The id is the hash of the name with its separators replaced, over its 8 characters, cut to 31
  // bits.
  const u32 h = u_hash("_dev_krg", 8, 0) & 0x7FFFFFFFu;
  EXPECT_EQ(ids, (Ids{h, 1028247821u, 0, 0, 0}));         // slot 1 is hashed even when empty
  EXPECT_STREQ(h_->proprhandle_filename[0], "/dev/krg");  // stored as configured
  EXPECT_EQ(h_->proprhandle_islocal_only, 1u);

  // "/" and "\" read as "_": such spellings share an id.
  for (const char *same : {"\\dev\\krg", "_dev_krg", "/dev\\krg"})
    EXPECT_EQ(dev_name_id(same), h) << same;
  EXPECT_NE(dev_name_id("/dev/krg2"), h);

  // A failed read leaves the handle's names and the ids alone.
  put_sz(kConfigKey, "krgconfig_loc", "");
  // Recognisable values, so that a partial write before the failure would show.
  ids = {1, 2, 3, 4, 5};
  std::string err;
  EXPECT_EQ(get(h_.get(), &ids, 0, &err), PROPR_ERR_BAD_LOCATION);
  EXPECT_EQ(err, "Error retrieving krgconfig_loc property.");
  EXPECT_EQ(ids, (Ids{1, 2, 3, 4, 5}));
  EXPECT_STREQ(h_->proprhandle_filename[0], "/dev/krg");
}

TEST_F(DevIds, WithoutRegistryContextFlagsChooseTheKind) {
  ASSERT_EQ(krg_reg_create_key("SOFTWARE\\Zentar\\hrg"), ERROR_SUCCESS);
  put_sz("SOFTWARE\\Zentar\\hrg", "hrgconfig_loc", "/node/loc");
  put_sz("SOFTWARE\\Zentar\\hrg", "qms_home", "/opt/qms");
  Ids ids{};
  ASSERT_EQ(get(nullptr, &ids, PROPR_KIND_HRG), PROPR_SUCCESS);
  EXPECT_EQ(ids[0], dev_name_id("/node/loc"));
  EXPECT_EQ(ids[1], 1028247821u);
  // Flags of 0 select the other kind, whose key this test never creates.
  EXPECT_EQ(get(nullptr, &ids, 0), PROPR_ERR_NOT_CONFIGURED);  // the cluster key is missing

  // The same call succeeded above, so the injected failure alone accounts for the cluster error.
  krg_fault_add("clsuhost", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(get(nullptr, &ids, PROPR_KIND_HRG), PROPR_ERR_CLUSTER);
  char buf[8];
  u64 size = sizeof buf;
  // Each pointer is null in turn while the key for flags 0 is still missing, so the argument check
  // has to come before the configuration is read. The null handle is no error.
  EXPECT_EQ(proprdev_get(nullptr, nullptr, buf, &size, 0), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(proprdev_get(nullptr, ids.data(), nullptr, &size, 0), PROPR_ERR_NULL_ARG);
  EXPECT_EQ(proprdev_get(nullptr, ids.data(), buf, nullptr, 0), PROPR_ERR_NULL_ARG);
}

TEST_F(DevIds, VerifyTheList) {
  const std::string file = make_file("one", 4096);
  // A second directory entry for the same file: no clean-up of the path turns one name into the
  // other, so only the file's identity gives the duplicate away.
  std::filesystem::create_hard_link(file, root_ + "/alias");
  struct Case {
    std::vector<std::string> names;
    u32 rc;
    u32 count;
  } cases[] = {
      {{"/a"}, PROPR_SUCCESS, 1},
      {{"/a", "/b", "/c", "/d", "/e"}, PROPR_SUCCESS, 5},
      {{"/a/x", "\\a\\x"}, PROPR_SUCCESS, 2},  // same id, yet two names
      {{}, PROPR_ERR_NOT_CONFIGURED, 0},
      {{"/a", "", "/c"}, PROPR_ERR_BAD_ARG, 0},
      {{"/a", "/b", "/c", "/a"}, PROPR_ERR_BAD_ARG, 0},
      {{file, root_ + "/./one"}, PROPR_ERR_BAD_ARG, 0},  // one file, two spellings
      {{file, "/b", root_ + "/alias"}, PROPR_ERR_BAD_ARG, 0},
      // A disk group is one location whatever the case of its name.
      {{"+data", "+DATA"}, PROPR_ERR_BAD_ARG, 0},
      {{"+DATA", "+ALT", file}, PROPR_SUCCESS, 3},
  };
  for (const Case &c : cases) {
    // Names left from the previous case would count as well: after the list of five, the next list
    // of two would still show five filled slots.
    std::memset(h_->proprhandle_filename, 0, sizeof h_->proprhandle_filename);
    for (size_t i = 0; i < c.names.size(); ++i)
      std::strcpy(h_->proprhandle_filename[i], c.names[i].c_str());
    // Preset so that a refused list has to set the count to 0 itself.
    u32 count = 99;
    EXPECT_EQ(dev_verify(h_.get(), &count), c.rc) << c.names.size();
    EXPECT_EQ(count, c.count);
  }
  EXPECT_EQ(dev_verify(h_.get(), nullptr), PROPR_ERR_NULL_ARG);
}

// Decodes big-endian bytes without the store's own helpers, so the offsets and byte order are
// checked independently of dev_rhist. Bytes 0, 0, 0, 21 give 21.
u32 be32(const u8 *p) {
  return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

TEST_F(DevIds, HistoryInTheBootBlock) {
  const Ids prev{11, 12, 13, 14, 15}, next{21, 22, 23, 24, 25};
  std::vector<u8> boot(4096, 0xC3);  // every byte outside the history must survive
  ASSERT_EQ(dev_whist(boot.data(), prev.data(), next.data()), PROPR_SUCCESS);
  struct Field {
    u32 off, value;
  } fields[] = {{300, 2},  {304, 11}, {308, 12}, {312, 21}, {316, 22}, {328, 13},
                {332, 14}, {336, 15}, {340, 23}, {344, 24}, {348, 25}};
  for (const Field &f : fields) EXPECT_EQ(be32(&boot[f.off]), f.value) << f.off;
  // The history takes two ranges: 300 to 319 for the count and slots 0 and 1 of both sets, and 328
  // to 351 for slots 2 to 4. The eight bytes between them belong to something else and must stay.
  for (u32 i = 0; i < 4096; ++i)
    if (i < 300 || (i >= 320 && i < 328) || i >= 352) {
      ASSERT_EQ(boot[i], 0xC3) << i;
    }

  u32 num = 0;
  Ids p{}, n{};
  ASSERT_EQ(dev_rhist(3, boot.data(), &num, p.data(), n.data()), PROPR_SUCCESS);
  EXPECT_EQ(num, 2u);
  EXPECT_EQ(p, prev);
  EXPECT_EQ(n, next);
  // An older header did not carry slots 2 to 4, whatever the bytes hold.
  ASSERT_EQ(dev_rhist(2, boot.data(), &num, p.data(), n.data()), PROPR_SUCCESS);
  // Both arrays still held 13 to 15 and 23 to 25 from the read above, so these zeros are written
  // by the call.
  EXPECT_EQ(p, (Ids{11, 12, 0, 0, 0}));
  EXPECT_EQ(n, (Ids{21, 22, 0, 0, 0}));

  // An absent set is written as zeros.
  ASSERT_EQ(dev_whist(boot.data(), nullptr, next.data()), PROPR_SUCCESS);
  ASSERT_EQ(dev_rhist(3, boot.data(), &num, p.data(), n.data()), PROPR_SUCCESS);
  // The count follows the new set: 2 when one is given, even without a previous set, and 1 when it
  // is absent.
  EXPECT_EQ(num, 2u);
  EXPECT_EQ(p, (Ids{}));
  ASSERT_EQ(dev_whist(boot.data(), prev.data(), nullptr), PROPR_SUCCESS);
  ASSERT_EQ(dev_rhist(3, boot.data(), &num, p.data(), n.data()), PROPR_SUCCESS);
  EXPECT_EQ(num, 1u);
  EXPECT_EQ(n, (Ids{}));

  // The same call with a real boot block succeeded just above, so the null block is what is
  // refused.
  EXPECT_EQ(dev_whist(nullptr, prev.data(), nullptr), PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_rhist(3, nullptr, &num, p.data(), n.data()), PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_rhist(3, boot.data(), nullptr, p.data(), n.data()), PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_rhist(3, boot.data(), &num, nullptr, n.data()), PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_rhist(3, boot.data(), &num, p.data(), nullptr), PROPR_ERR_STORAGE);
}

TEST(DevChist, CompareWithHistory) {
  // The sets differ in the last slot only, so a comparison that stopped early would take them for
  // equal.
  const Ids mine{1, 2, 3, 4, 5}, other{1, 2, 3, 4, 6};
  struct Case {
    u32 num;
    Ids prev, next;
    u32 flags;
    u32 rc, match, recover;
  } cases[] = {
      {1, mine, other, 0, 0, 1, 0},  // one entry: the previous set counts
      {1, other, mine, 0, 0, 0, 0},
      {2, other, mine, 0, 0, 1, 0},  // two: the new set counts
      {2, mine, other, 0, 0, 0, 0},
      {2, mine, other, PROPR_FLAG_CHECK_PREV_IDS, 0, 1, 1},
      {2, other, other, PROPR_FLAG_CHECK_PREV_IDS, 0, 0, 1},
      {2, other, mine, PROPR_FLAG_CHECK_PREV_IDS, 0, 1, 0},
      {0, mine, mine, 0, PROPR_ERR_STORAGE, 0, 0},  // never written
      {3, mine, mine, 0, PROPR_ERR_STORAGE, 0, 0},
  };
  // With PROPR_FLAG_CHECK_PREV_IDS the new set is tried first. If it differs, `recover` becomes 1
  // and the previous set decides `match`: mine then other gives 1 and 1, other twice gives 0 and
  // 1. Without the flag a mismatch leaves `recover` at 0.
  for (const Case &c : cases) {
    // Preset to 9, so the cases with a count of 0 or 3 also prove that both outputs are cleared on
    // an error.
    u32 match = 9, recover = 9;
    EXPECT_EQ(
        dev_chist(0, &match, &recover, mine.data(), c.num, c.prev.data(), c.next.data(), c.flags),
        c.rc);
    EXPECT_EQ(match, c.match) << c.num << " " << c.flags;
    EXPECT_EQ(recover, c.recover) << c.num << " " << c.flags;
  }
  u32 match = 0, recover = 0;
  // One entry whose previous set equals `mine` is a plain match in the table above, so the null
  // pointer is the only cause of each refusal here.
  EXPECT_EQ(dev_chist(0, nullptr, &recover, mine.data(), 1, mine.data(), mine.data(), 0),
            PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_chist(0, &match, nullptr, mine.data(), 1, mine.data(), mine.data(), 0),
            PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_chist(0, &match, &recover, nullptr, 1, mine.data(), mine.data(), 0),
            PROPR_ERR_STORAGE);
  EXPECT_EQ(dev_chist(0, &match, &recover, mine.data(), 1, nullptr, mine.data(), 0),
            PROPR_ERR_STORAGE);
}

}  // namespace
