// Configuration query, location check, offline repair with the registry
// resource's dependencies, and the overwrite of every location's boot block.
#include <fstream>
#include <iterator>

#include "admin/bkup_file.h"
#include "admin_fixture.h"
#include "support/node_root.h"

namespace krgtest {
namespace {

// Returns the whole record file as one string. A file that can't be opened yields no characters,
// so an empty result also stands for "nothing was registered", which several tests rely on.
std::string qms_record(const std::string &root) {
  std::ifstream f(root + "/supervisor/vex.qmsd");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Expected record text when no disk group takes part. Both constants end in a newline so that a
// test can join them and append the flags line.
constexpr char kNoDgmStart[] = "START_DEPENDENCIES=hard(vex.gmsd,vex.tsynd)pullup(vex.gmsd,vex.tsynd)\n";
constexpr char kNoDgmStop[] = "STOP_DEPENDENCIES=hard(intermediate:vex.gmsd)\n";

class ConfTest : public ::testing::Test {
 protected:
  // Three locations fill slots 0 to 2. The list has five slots, so 3 and 4 start out empty.
  ConfTest() : s(3) {}
  std::string loc(u32 i) const { return krghost::location(i); }
  std::string file(const char *name) const { return s.root + "/" + name; }
  // Works from the caller's memory context, without an open store context. An empty name removes
  // the slot, and any other name replaces or adds a location.
  u32 repair(u32 slot, const std::string &name, u32 flags = PROPR_KIND_KRG) {
    return prop_repair_conf(s.caller.mem, slot, name.c_str(), flags);
  }
  // The temporary stream creates the file and closes it at once. An existing file would be
  // truncated to zero length.
  void touch(const std::string &path) const { std::ofstream(path, std::ios::binary); }
  RegStore s;
};

TEST_F(ConfTest, QueryGivesTheConfiguredFlagAndTheNames) {
  propr_conf c{};
  // 7 is neither of the expected answers, so a call that left the outputs alone would fail the
  // checks below.
  u32 configured = 7, local_only = 7;
  char home[261] = {}, err[256] = {};
  u64 errsz = sizeof err;
  s.add_location(3);
  // Only slots 0 and 1 stay configured, so the entries from 2 on must come back as empty strings.
  krghost::clear_location(2);
  krghost::clear_location(3);
  ASSERT_EQ(prop_get_conf(s.caller.mem, &configured, &c, &local_only, home, err, &errsz,
                          PROPR_KIND_KRG),
            0u);
  EXPECT_EQ(configured, 1u);
  EXPECT_EQ(local_only, 0u);
  EXPECT_EQ(std::string(c.location[0]), s.paths[0]);
  EXPECT_EQ(std::string(c.location[1]), s.paths[1]);
  for (u32 i = 2; i < 5; ++i) EXPECT_EQ(c.location[i][0], '\0');

  // The size is passed by address and may come back changed, so the full capacity is set again.
  // Asking for both registry kinds at once is refused, and the flag is still cleared to 0.
  errsz = sizeof err;
  EXPECT_EQ(prop_get_conf(s.caller.mem, &configured, &c, &local_only, home, err, &errsz,
                          PROPR_KIND_KRG | PROPR_KIND_HRG),
            u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(configured, 0u);
  EXPECT_EQ(prop_get_conf(s.caller.mem, &configured, nullptr, &local_only, home, err, &errsz,
                          PROPR_KIND_KRG),
            u32(PROPR_ERR_NULL_ARG));
  // A node without the configuration key: no failure, the flag says it.
  {
    TempNodeRoot bare("noconf");
    configured = 7;
    errsz = sizeof err;
    EXPECT_EQ(prop_get_conf(s.caller.mem, &configured, &c, &local_only, home, err, &errsz,
                            PROPR_KIND_KRG),
              0u);
    EXPECT_EQ(configured, 0u);
  }
  // The fixture is still in use after the bare node's scope ends, so the node root is pointed back
  // at its store.
  krg_set_node_root(s.root.c_str());
}

TEST_F(ConfTest, CheckStorageOfFilesAndDiskGroups) {
  char err[128];
  const struct {
    const char *name;
    std::string location;
    u32 flags, rc;
  } cases[] = {
      {"a file", s.paths[0], PROPR_KIND_KRG, 0},
      {"a disk group for the cluster registry", "+DATA/krg", PROPR_KIND_KRG, 0},
      {"a disk group for the node-local one", "+DATA/krg", PROPR_KIND_HRG, PROPR_ERR_DGM_UNSUPPORTED},
      {"a missing path", s.root + "/none", PROPR_KIND_KRG, PROPR_ERR_BAD_ARG},
      {"an empty name", "", PROPR_KIND_KRG, PROPR_ERR_BAD_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a message left by an earlier refusal can't pass for this one's.
    std::memset(err, 0, sizeof err);
    // Goes in as the buffer's capacity and, on a refusal, comes back as the message length without
    // the NUL.
    u32 sz = sizeof err;
    EXPECT_EQ(prop_check_storage(nullptr, 0, c.location.c_str(), err, &sz, c.flags), c.rc);
    if (c.rc != 0) {
      EXPECT_NE(err[0], '\0');
      EXPECT_EQ(sz, std::strlen(err));
    }
  }
  // An error buffer without a NUL is not read past its size.
  std::memset(err, 'x', sizeof err);
  // With a stated size of 16, the message is cut to 15 characters plus the NUL, and 15 is
  // reported. Index 16 is the first byte past that size and must keep its 'x'.
  u32 sz = 16;
  EXPECT_EQ(prop_check_storage(nullptr, 0, "+DATA", err, &sz, PROPR_KIND_HRG),
            u32(PROPR_ERR_DGM_UNSUPPORTED));
  EXPECT_EQ(std::string(err), "Zentar Local Re");
  EXPECT_EQ(sz, 15u);
  EXPECT_EQ(err[16], 'x');
}

TEST_F(ConfTest, DeletingTheMiddleSlotMovesTheLastDown) {
  const std::string p = loc(0), r = loc(2);
  // With p, q, r in slots 0 to 2, removing slot 1 must leave p, r and no hole, because slots are
  // filled without gaps.
  ASSERT_EQ(repair(1, ""), 0u);
  EXPECT_EQ(loc(0), p);
  EXPECT_EQ(loc(1), r);  // krgmirrorconfig_loc
  for (u32 i = 2; i < 5; ++i) EXPECT_EQ(loc(i), "");
  EXPECT_EQ(qms_record(s.root), std::string(kNoDgmStart) + kNoDgmStop + "flags=16\n");
  EXPECT_EQ(s.leaked(), 0u);
}

// A configuration write that fails part-way leaves the list and the values
// as they were: half a list may name a location twice.
TEST_F(ConfTest, AFailedWriteKeepsListAndValues) {
  const std::string p = loc(0), q = loc(1), r = loc(2);
  krg_fault_reset();
  // Removing slot 1 needs r written there and the last value deleted. Only the delete is refused,
  // so slot 1 must still name q afterwards, whichever step came first.
  krg_fault_add("RegDeleteValueA", 1, KRG_FAULT_FAIL, 0, "krgconfig_loc3");
  EXPECT_EQ(repair(1, ""), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(loc(0), p);
  EXPECT_EQ(loc(1), q);
  EXPECT_EQ(loc(2), r);

  // dev_update changes the handle's name list as well as the stored values, so the list is filled
  // from the configuration first. The handle must be freed before the leak check.
  proprhandle *h = propr_private_handle(s.caller.mem, 0);
  for (u32 i = 0; i < 3; ++i) std::snprintf(h->proprhandle_filename[i], 261, "%s", loc(i).c_str());
  krg_fault_reset();
  // Removing slot 0 would turn p, q, r into q, r. The write to slot 1 is refused, so a q already
  // stored in slot 0 has to be put back to p.
  krg_fault_add("RegSetValueExA", 1, KRG_FAULT_FAIL, 0, "krgmirrorconfig_loc");
  EXPECT_EQ(dev_update(h, 0, ""), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(std::string(h->proprhandle_filename[0]), p);
  EXPECT_EQ(std::string(h->proprhandle_filename[1]), q);
  EXPECT_EQ(std::string(h->proprhandle_filename[2]), r);
  EXPECT_EQ(loc(0), p);
  EXPECT_EQ(loc(1), q);
  propr_private_free(h);
  EXPECT_EQ(s.leaked(), 0u);
}

TEST_F(ConfTest, RefusedChangesWriteNothing) {
  s.add_location(3);
  // Slot 3 is empty while 0 to 2 are in use, so filling slot 4 would leave a gap.
  krghost::clear_location(3);
  touch(file("new"));
  // In the second case the path text differs from slot 0's but names the same file. Comparing
  // strings alone would let one file serve as two locations.
  const struct {
    const char *name;
    u32 slot;
    std::string location;
    u32 rc;
  } cases[] = {
      {"another slot's name", 0, s.paths[1], PROPR_ERR_BAD_ARG},
      {"another slot's file spelled otherwise", 2, s.root + "/./loc0.krg", PROPR_ERR_BAD_ARG},
      {"a gap before the slot", 4, file("new"), PROPR_ERR_BAD_ARG},
      {"slot 5", 5, file("new"), PROPR_ERR_BAD_ARG},
      {"a missing file", 1, file("none"), PROPR_ERR_BAD_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    krg_fault_reset();
    EXPECT_EQ(repair(c.slot, c.location), c.rc);
    // The reset above restarts the call counts for each case. Zero calls means the refusal comes
    // before the first write, not that a write was undone.
    EXPECT_EQ(krg_fault_count("RegSetValueExA") + krg_fault_count("RegDeleteValueA"), 0u);
  }
  EXPECT_EQ(prop_repair_conf(s.caller.mem, 1, nullptr, PROPR_KIND_KRG), u32(PROPR_ERR_NULL_ARG));
  EXPECT_EQ(qms_record(s.root), "");
}

TEST_F(ConfTest, LocalOnlyTakesReplacementsOnly) {
  ASSERT_EQ(krghost::set_config_text(krghost::kConfigKey, krghost::kLocalOnlyValue, "true"), 0);
  touch(file("new"));
  // Removing slot 1 or filling slot 3 would change the number of locations. Putting another file
  // in slot 0 keeps it at three and is accepted.
  EXPECT_EQ(repair(1, ""), u32(PROPR_ERR_BAD_LOCATION));
  EXPECT_EQ(repair(3, file("new")), u32(PROPR_ERR_BAD_LOCATION));
  EXPECT_EQ(repair(0, file("new")), 0u);
  EXPECT_EQ(loc(0), file("new"));
  EXPECT_EQ(qms_record(s.root), "");  // no dependency touched
}

TEST_F(ConfTest, NodeLocalRepairLeavesTheDependencies) {
  touch(file("hrg"));
  touch(file("hrg2"));
  // The node-local registry has its own key and value, so this repair leaves the cluster
  // registry's list and its resource alone.
  ASSERT_EQ(krghost::set_config_text(PROPR_HRG_CONF_KEY, PROPR_HRG_LOC_VALUE, file("hrg")), 0);
  ASSERT_EQ(krghost::set_config_text(PROPR_HRG_CONF_KEY, "qms_home", s.root), 0);
  EXPECT_EQ(repair(0, file("hrg2"), PROPR_KIND_HRG), 0u);
  EXPECT_EQ(qms_record(s.root), "");
}

// Registered at once (16), or queued on the retry (81); both refused is 6
// with the first result's operation status traced.
TEST_F(ConfTest, DependenciesRegisteredOrQueued) {
  const struct {
    u32 with_dgm;
    int failures;
    u32 rc;
    std::string record;
  } cases[] = {
      {0, 0, 0, std::string(kNoDgmStart) + kNoDgmStop + "flags=16\n"},
      {1, 0, 0,
       "START_DEPENDENCIES=hard(intermediate:vex.dgm,vex.gmsd,vex.tsynd)pullup(vex.dgm,vex.gmsd,"
       "vex.tsynd)\nSTOP_DEPENDENCIES=hard(shutdown:vex.dgm,intermediate:vex.gmsd)\nflags=16\n"},
      {0, 1, 0, std::string(kNoDgmStart) + kNoDgmStop + "flags=81\n"},
      {0, 2, PROPR_ERR_RESOURCE, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.record);
    // Without this, the last case, which registers nothing, would read the record of the case
    // before it.
    std::remove((s.root + "/supervisor/vex.qmsd").c_str());
    krg_fault_reset();
    // Faults are numbered by call: one failure hits only the first registration and lets the retry
    // through, while two also hit the retry.
    for (int i = 1; i <= c.failures; ++i)
      krg_fault_add("clsqms_register_resource2", unsigned(i), KRG_FAULT_FAIL, 0, nullptr);
    // Drops earlier trace text. Otherwise the "queued" line of the third case would still be found
    // in the fourth.
    RegStore::trace();
    EXPECT_EQ(u_mdgmd(s.caller.mem, 0, c.with_dgm), c.rc);
    EXPECT_EQ(qms_record(s.root), c.record);
    const std::string trace = RegStore::trace();
    EXPECT_EQ(has(trace, "successfully queued"), c.failures == 1);
    EXPECT_EQ(has(trace, "u_mdgmd:14: clsqms_reg_res op stat [1] for resource [vex.qmsd]"),
              c.failures == 2);
  }
  krg_fault_reset();
  // When the first step fails, no resource may be created. The fault covers only the first call,
  // which u_mdgmd uses up, so the repair that follows succeeds.
  krg_fault_add("clsqms_init_qms", 1, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(u_mdgmd(s.caller.mem, 0, 0), u32(PROPR_ERR_RESOURCE));
  EXPECT_EQ(krg_fault_count("clsqms_res_create"), 0u);
  EXPECT_EQ(prop_repair_conf(s.caller.mem, 0, s.paths[0].c_str(), PROPR_KIND_KRG), 0u);
  krg_fault_reset();
  // Call number 0 fails every call, retry included. The repair reports this as
  // PROPR_ERR_DEPENDENCIES, not as the PROPR_ERR_RESOURCE that u_mdgmd returns.
  krg_fault_add("clsqms_register_resource2", 0, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(repair(0, s.paths[0]), u32(PROPR_ERR_DEPENDENCIES));
}

// Each location keeps its own boot block, with a history of one entry
// naming the current configuration.
TEST_F(ConfTest, OverwriteRewritesEachLocationsOwnBootBlock) {
  s.fresh();
  ASSERT_EQ(s.terminate(), 0u);
  Page lagging = s.page(2, 0);
  // Location 2 is put one LSN behind, and its checksum is recomputed so that the block stays valid
  // and differs only in age.
  RegStore::put_be32(lagging, PROPR_BB_LSN, RegStore::be32(lagging, PROPR_BB_LSN) - 1);
  RegStore::rechecksum(lagging);
  s.put_page(2, 0, lagging);
  const std::string moved = s.root + "/moved.krg";
  ASSERT_EQ(std::rename(s.paths[1].c_str(), moved.c_str()), 0);
  krghost::set_location(1, moved);
  const Page before[3] = {s.page(0, 0), s.page(1, 0), s.page(2, 0)};
  ASSERT_EQ(prop_overwrite_conf(s.caller.mem), 0u);
  EXPECT_EQ(s.leaked(), 0u);
  u32 ids[5] = {};
  char err[64];
  u64 errsz = sizeof err;
  ASSERT_EQ(proprdev_get(nullptr, ids, err, &errsz, PROPR_KIND_KRG), 0u);
  s.paths[1] = moved;
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Page b = s.page(i, 0);
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY), 1u);
    // The word at the history offset is the entry count, and the one 8 bytes on is the id. All
    // three locations must carry the same ids[1], not ids[i].
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_HISTORY + 8), ids[1]);
    // Location 2 must still be one behind. Copying a single boot block to all locations would make
    // the LSNs equal and fail here.
    EXPECT_EQ(RegStore::be32(b, PROPR_BB_LSN), RegStore::be32(before[i], PROPR_BB_LSN));
    EXPECT_EQ(std::memcmp(b.data() + 320, before[i].data() + 320, 8), 0);
    EXPECT_EQ(proprut_verify_checksum(b.data(), PROPR_PAGE_SIZE), 0);
  }
  // The rewritten boot blocks must also be good enough for a normal open and a recovery.
  ASSERT_EQ(s.init(prkrg_install_level), 0u);
  EXPECT_EQ(prop_recover(s.ctx), 0u);
}

// The overwrite must reach half of the locations: with two of three boot
// blocks unwritable it fails, with one it does not.
TEST_F(ConfTest, OverwriteNeedsHalfTheBootBlocks) {
  s.fresh();
  ASSERT_EQ(s.terminate(), 0u);
  krg_fault_reset();
  // The last argument limits the fault to one file. With locations 1 and 2 blocked, one of three
  // is written, less than half; with only location 2 blocked, two of three are enough.
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[1].c_str());
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[2].c_str());
  RegStore::trace();
  EXPECT_EQ(prop_overwrite_conf(s.caller.mem), u32(PROPR_ERR_STORAGE));
  EXPECT_TRUE(RegStore::trace().find("proprcow: problem writing back the bootbuf") != std::string::npos);
  krg_fault_reset();
  krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, s.paths[2].c_str());
  EXPECT_EQ(prop_overwrite_conf(s.caller.mem), 0u);
  EXPECT_EQ(s.leaked(), 0u);
}

// The boot block buffer, the last allocation the overwrite makes, cannot be
// had: that is a memory failure, 12, with nothing written and nothing left
// allocated.
TEST_F(ConfTest, OverwriteWithoutItsBootBlockBufferAnswersTwelve) {
  s.fresh();
  ASSERT_EQ(s.terminate(), 0u);
  // Taken before the successful run too, so the final comparison also requires an overwrite under
  // an unchanged configuration to put back identical bytes.
  const Page before = s.page(0, 0);
  krg_fault_reset();
  ASSERT_EQ(prop_overwrite_conf(s.caller.mem), 0u);
  // The successful run serves to count the allocations. If it made nine, the ninth is failed in
  // the second run, and the reset in between restarts the count so that the numbers match.
  const unsigned last = krg_fault_count("lmmcalloc");
  krg_fault_reset();
  krg_fault_add("lmmcalloc", last, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_EQ(prop_overwrite_conf(s.caller.mem), u32(PROPR_ERR_NO_MEMORY));
  krg_fault_reset();
  EXPECT_EQ(s.leaked(), 0u);
  EXPECT_EQ(s.page(0, 0), before);
}

}  // namespace
}  // namespace krgtest
