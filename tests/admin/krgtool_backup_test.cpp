// krgtool's backup, restore and configuration commands on a fresh
// three-location store, as an operator uses them: a backup read in the
// backup mode, restores refused, killed at every write and made over
// zeroed locations, the overwrite of a lagging location, offline repair
// and online replacement.
#include <fstream>
#include <iterator>

#include "krgtool_fixture.h"
#include "krghost.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

// Runs the krgtool program as a child process on a store in a private root and judges it by exit
// status, error text, file bytes and the printed tree. SetUp records the tree as t0 and then takes
// the backup "bk", so t0 is both the starting state and what a full restore must give back. The
// tests then change the store, by commands or by writing to the location files directly, run the
// command under test, and compare the tree with t0 or with a later one. Statuses tell failures
// apart: 1 for a call that failed, 2 for a refused command line, 99 for an injected crash.
class KrgtoolBackup : public KrgtoolStore {
 protected:
  KrgtoolBackup() : KrgtoolStore("krgtool-backup") {}
  void SetUp() override {
    KrgtoolStore::SetUp();
    t0 = tree();
    ASSERT_EQ(tool("backup " + path("bk")).status, 0);
  }
  std::string tree() const { return tool("tree").out; }
  std::string path(const std::string &name) const { return root_.dir() + "/" + name; }
  // Reads the whole file and then cuts the result, so max limits what is returned and not what is
  // read. A file that cannot be opened gives an empty string.
  static std::string slurp_file(const std::string &file, size_t max = std::string::npos) {
    std::ifstream f(file, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(0, max);
  }
  static void spit(const std::string &file, const std::string &bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The text must run through the blank and the bracket after the code, so code "8" matches
  // "failed: 8 (" but neither "failed: 81 (" nor "failed: 18 (".
  static bool failed_with(const Output &o, const std::string &call, const std::string &code) {
    return o.status == 1 && o.err.find(call + " failed: " + code + " (") != std::string::npos;
  }
  size_t count(const std::string &text, const std::string &part) const {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string t0;
};

TEST_F(KrgtoolBackup, TheBackupReadsAsAStoreAndIsNeverALocation) {
  EXPECT_EQ(tool("--backup " + path("bk") + " tree").out, t0);
  const Output st = tool("--backup " + path("bk") + " status");
  EXPECT_EQ(st.status, 0) << st.err;
  // The store has three locations, but its backup is a single image and shows up as one location
  // in slot 0.
  EXPECT_EQ(count(st.out, "location\t"), 1u);
  EXPECT_NE(st.out.find("location\t0\topen\t" + path("bk") + "\n"), std::string::npos);
  EXPECT_EQ(tool("--backup " + path("bk") + " set SYSTEM.x 1").status, 2);
  // The second target is location 1 spelled through "/./", so comparing names as plain text would
  // let it pass. Even --force must not turn a live location into a backup.
  for (const std::string &target : {loc(1), root_.dir() + "/./loc1.krg"})
    EXPECT_TRUE(failed_with(tool("backup --force " + target), "prop_bkup", "8")) << target;
  EXPECT_EQ(tool("status").status, 0);
}

TEST_F(KrgtoolBackup, RestoreRefusesWhatIsNoWholeImage) {
  std::string random(10000, '\0');
  // A fixed multiplication gives scattered but repeatable bytes: i = 1 yields 2654435761 >> 11 =
  // 1296111, whose low byte is 239.
  for (size_t i = 0; i < random.size(); ++i) random[i] = char((i * 2654435761u) >> 11);
  spit(path("rnd"), random);
  const std::string image = slurp_file(path("bk"));
  // Everything but the last 4096 bytes is a real image, so a check of its beginning alone would
  // accept it.
  spit(path("short"), image.substr(0, image.size() - 4096));
  // With --force the open store is no reason to refuse, so the error must come from the image
  // itself.
  for (const char *bad : {"rnd", "short"})
    EXPECT_TRUE(failed_with(tool(std::string("restore --force ") + path(bad)), "prop_recover_media", "22"))
        << bad;
  EXPECT_EQ(tree(), t0);
}

// Killed at each write, a restore leaves a store that fails to open or holds
// the state before or after it; run to its end it gives the backup's state.
TEST_F(KrgtoolBackup, RestoreKilledAtEveryWrite) {
  // The change makes the state before the restore differ from t0; otherwise the sweep could not
  // tell the two apart.
  ASSERT_EQ(tool("set SYSTEM.x changed").status, 0);
  const std::string t1 = tree();
  u32 k = 1, seen_before = 0, seen_failed = 0;
  for (;; ++k) {
    ASSERT_LT(k, 200u);
    // The fault hits the k-th write. Once k exceeds the number of writes the restore makes,
    // nothing fires, the status is 0 and the loop ends. The store is not put back between rounds,
    // so each restore starts from what the last kill left.
    const Output r = tool("restore --force " + path("bk"), "KRG_FAULTS=WriteFile@" + std::to_string(k) + "=crash");
    if (r.status == 0) break;
    ASSERT_EQ(r.status, 99) << r.err;
    const Output t = tool("tree");
    if (t.status != 0) {
      ++seen_failed;
      continue;
    }
    EXPECT_TRUE(t.out == t1 || t.out == t0) << "write " << k;
    seen_before += t.out == t1;
  }
  // Both counters must have moved, or the sweep never met an early kill that kept the old state or
  // a later one that left the store unopenable.
  EXPECT_GT(seen_before, 0u);
  EXPECT_GT(seen_failed, 0u);
  EXPECT_EQ(tree(), t0);
}

// A store that opens (also one being imported, which only the upgrade mode
// opens) is replaced only with --force, and is left byte for byte as it was.
TEST_F(KrgtoolBackup, RestoreAsksBeforeItReplacesAStore) {
  ASSERT_EQ(tool("set SYSTEM.x after-the-backup").status, 0);
  const std::string t1 = tree();
  for (const char *state : {"0", "16"}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(tool(std::string("state ") + state).status, 0);
    // Taken after the state command, which itself changes the store; only the refused restore lies
    // between the two images.
    const FileImage before({loc(0), loc(1), loc(2)});
    const Output r = tool("restore " + path("bk"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "krgtool: " + loc(0) + ", " + loc(1) + ", " + loc(2) +
                         " hold a store that opens; restore --force restores over it\n");
    EXPECT_TRUE(FileImage({loc(0), loc(1), loc(2)}) == before);
  }
  // The loop ends in state 16, so the state goes back to 0 before the tree is read.
  ASSERT_EQ(tool("state 0").status, 0);
  EXPECT_EQ(tree(), t1);
  ASSERT_EQ(tool("restore --force " + path("bk")).status, 0);
  EXPECT_EQ(tree(), t0);
}

TEST_F(KrgtoolBackup, RestoreOverZeroedLocations) {
  ASSERT_EQ(tool("set SYSTEM.x changed").status, 0);
  for (u32 i = 0; i < 3; ++i) {
    const int fd = ::open(loc(i).c_str(), O_WRONLY);
    // The first 8 MiB are overwritten in place, without truncation. This covers the boot block
    // words that other tests read from offset 102400 on.
    const std::string zero(8 << 20, '\0');
    ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), 0), ssize_t(zero.size()));
    ::close(fd);
  }
  // The store no longer opens, which is why the restore below needs no --force.
  EXPECT_EQ(tool("get SYSTEM.x").status, 1);
  EXPECT_EQ(tool("restore " + path("bk")).status, 0);
  EXPECT_EQ(tree(), t0);
  EXPECT_EQ(tool("status").status, 0);
}

TEST_F(KrgtoolBackup, OverwriteKeepsEachLocationsSequenceNumber) {
  const Output conf = tool("conf");
  // A reverse search limited to position 0 is a test for a prefix.
  EXPECT_EQ(conf.out.rfind("configured\t1\nlocal_only\t0\n", 0), 0u);
  EXPECT_EQ(count(conf.out, "location\t"), 3u);
  // Location 2 is saved before the set and put back after it, so it lags behind the other two when
  // the overwrite runs.
  ASSERT_EQ(run("cp --sparse=always '" + loc(2) + "' '" + path("s") + "'").status, 0);
  ASSERT_EQ(tool("set SYSTEM.y 1").status, 0);
  ASSERT_EQ(run("cp --sparse=always '" + path("s") + "' '" + loc(2) + "'").status, 0);
  ASSERT_EQ(tool("overwrite").status, 0);
  // The overwrite must not level the sequence numbers: location 2 still has to show the lower one,
  // so that the recovery can tell which copy is behind.
  EXPECT_LT(be32_at(loc(2), 102400 + 352), be32_at(loc(0), 102400 + 352));
  ASSERT_EQ(tool("recover").status, 0);
  EXPECT_EQ(tool("get SYSTEM.y").out, "1\n");
}

TEST_F(KrgtoolBackup, RepairThenOverwrite) {
  spit(path("n1.krg"), "");
  const Output r = tool("repair 1 " + path("n1.krg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(tool("conf").out.find("location\t1\t" + path("n1.krg") + "\n"), std::string::npos);
  EXPECT_EQ(slurp_file(path("supervisor/vex.qmsd")),
            "START_DEPENDENCIES=hard(vex.gmsd,vex.tsynd)pullup(vex.gmsd,vex.tsynd)\n"
            "STOP_DEPENDENCIES=hard(intermediate:vex.gmsd)\nflags=16\n");
  EXPECT_EQ(tool("get SYSTEM.a.b").status, 1);  // the boot blocks name the old set
  ASSERT_EQ(tool("overwrite").status, 0);
  // An overwrite leaves 1 in this word, an online replacement 2, as ReplaceOnlineThenDelete shows.
  EXPECT_EQ(be32_at(loc(0), 102400 + 300), 1u);
  EXPECT_EQ(be32_at(loc(2), 102400 + 300), 1u);
  ASSERT_EQ(tool("recover").status, 0);
  EXPECT_EQ(count(tool("status").out, "\topen\t"), 3u);
  EXPECT_EQ(tree(), t0);

  // The injected failure of the resource registration does not fail the repair; it shows only in
  // the flags, 81 instead of 16.
  ASSERT_EQ(tool("repair 1 " + path("n1.krg"), "KRG_FAULTS=clsqms_register_resource2@1=fail").status, 0);
  EXPECT_NE(slurp_file(path("supervisor/vex.qmsd")).find("flags=81\n"), std::string::npos);
  const std::string conf = tool("conf").out;
  // Location 2 already belongs to slot 2, and slot 4 would leave slot 3 empty before it. Both are
  // refused and the configuration stays as it was.
  EXPECT_TRUE(failed_with(tool("repair 0 " + loc(2)), "prop_repair_conf", "8"));
  EXPECT_TRUE(failed_with(tool("repair 4 " + path("x.krg")), "prop_repair_conf", "8"));
  EXPECT_EQ(tool("conf").out, conf);
  // A repair takes either a new name or --delete: neither and both are refused as command lines.
  EXPECT_EQ(tool("repair 1").status, 2);
  EXPECT_EQ(tool("repair 1 " + path("x.krg") + " --delete").status, 2);
}

TEST_F(KrgtoolBackup, ReplaceOnlineThenDelete) {
  spit(path("n2.krg"), "");
  ASSERT_EQ(tool("replace 1 " + path("n2.krg")).status, 0);
  EXPECT_NE(slurp_file(path("trace/krg.log")).find("ALERT 1007 " + path("n2.krg")), std::string::npos);
  EXPECT_EQ(be32_at(loc(0), 102400 + 300), 2u);
  ASSERT_EQ(tool("recover").status, 0);
  EXPECT_EQ(count(tool("status").out, "\topen\t"), 3u);
  EXPECT_EQ(tree(), t0);

  // 106496 is 102400 + 4096, so the copy reaches 4096 bytes past the offset where the boot block
  // words are read.
  const std::string head = slurp_file(loc(0), 106496);
  EXPECT_TRUE(failed_with(tool("replace 1 " + loc(0)), "prop_replace_dev", "8"));
  EXPECT_TRUE(failed_with(tool("check-dev 1 " + loc(0)), "prop_check_dev", "8"));
  EXPECT_EQ(slurp_file(loc(0), 106496), head);
  // A location in use passes the storage check, though check-dev refuses it for another slot.
  EXPECT_EQ(tool("check-storage " + loc(0)).out, "ok\n");
  EXPECT_TRUE(failed_with(tool("check-storage " + path("none")), "prop_check_storage", "8"));

  // Only --delete deletes; a slot without a location has none to delete,
  // and the dry run refuses what the replacement would refuse.
  const std::string conf = tool("conf").out;
  EXPECT_EQ(tool("replace 1 ''").status, 2);
  EXPECT_TRUE(failed_with(tool("replace 4 --delete"), "prop_replace_dev", "8"));
  EXPECT_TRUE(failed_with(tool("check-dev 1 /nonexistent/dir/x"), "prop_check_dev", "8"));
  // Alone, a node that is not the master has no master's record to follow.
  spit(path("n3.krg"), "");
  EXPECT_TRUE(failed_with(tool("replace 1 " + path("n3.krg") + " --master 0"), "prop_replace_dev", "8"));
  EXPECT_EQ(tool("conf").out, conf);
  EXPECT_EQ(tree(), t0);

  ASSERT_EQ(tool("replace 2 --delete").status, 0);
  EXPECT_NE(slurp_file(path("trace/krg.log")).find("ALERT 1010 " + loc(2)), std::string::npos);
  EXPECT_EQ(count(tool("conf").out, "location\t"), 2u);
  // Location 0 in slot 1 would give status 1, as above; status 2 shows that the master value is
  // refused first.
  EXPECT_EQ(tool("replace 1 " + loc(0) + " --master 2").status, 2);
}

// Killed at any of its writes, a replacement leaves a store that recovers
// with every key, on the old location set or the new one.
TEST_F(KrgtoolBackup, ReplaceKilledAtEveryWrite) {
  spit(path("new.krg"), "");
  // The image includes the empty new file, so each round starts without the pages an earlier round
  // wrote to it.
  const FileImage snap({loc(0), loc(1), loc(2), path("new.krg")});
  const std::pair<std::string, u32> calls[] = {{"WriteFile", 12}, {"RegSetValueExA", 2}, {"RegDeleteValueA", 2}};
  for (const auto &[call, last] : calls) {
    for (u32 n = 1; n <= last; ++n) {
      SCOPED_TRACE(call + " " + std::to_string(n));
      snap.restore();
      // The configuration is not part of the file image and is reset on its own; otherwise a round
      // could start with new.krg already in slot 1.
      for (u32 i = 0; i < 3; ++i) krghost::set_location(i, loc(i));
      const Output r = tool("replace 1 " + path("new.krg"), "KRG_FAULTS=" + call + "@" + std::to_string(n) + "=crash");
      // Status 0 is allowed because the replacement may make fewer calls than the sweep counts,
      // and then the fault never fires.
      EXPECT_TRUE(r.status == 0 || r.status == 99) << r.err;
      EXPECT_EQ(tool("recover").status, 0);
      EXPECT_EQ(tree(), t0);
      const std::string conf = tool("conf").out;
      EXPECT_TRUE(conf.find("location\t1\t" + loc(1) + "\n") != std::string::npos ||
                  conf.find("location\t1\t" + path("new.krg") + "\n") != std::string::npos);
    }
  }
}

}  // namespace
}  // namespace krgtest
