// Online replacement and removal of the primary or the mirror, and the
// check before it: the history written by the master, the non-master's
// reopen, requests refused before anything changes, and a crash at every
// write of the master's replacement.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "format10/v10_fixture.h"
#include "support/crash_sweep.h"

namespace krgtest {
namespace {

// Fixture that opens a mirrored store on p0 and p1 and adds an empty third file, so a test can go
// straight to the replacement. Results are judged from four sides: alerts, the configuration, the
// boot-block history and the state of each slot in the handle.
class V10Replace : public V10Test {
 protected:
  void SetUp() override {
    V10Test::SetUp();
    format(true);
    ASSERT_EQ(open(), 0u);
    fresh = root_ + "/new.krg";
    std::ofstream(fresh).flush();
    // Discards what the format and the open reported, so the counts in a test cover its own calls
    // alone.
    alerts();
  }
  // Reads one value of the configuration key. "?" means the key did not open and "-" that the
  // value could not be read, so a removed mirror shows as "-" and not as an empty name.
  static std::string config(const char *value) {
    HKEY k{};
    // Zeroed because a registry string may be stored without its terminator; the text then still
    // ends inside the buffer.
    char buf[512] = {};
    DWORD size = sizeof buf;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, krghost::kConfigKey, 0, KEY_READ, &k) != 0) return "?";
    const LONG rc =
        RegQueryValueExA(k, value, nullptr, nullptr, reinterpret_cast<u8 *>(buf), &size);
    RegCloseKey(k);
    return rc == 0 ? buf : "-";
  }
  // num_entry, previous set, new set of a location's boot block.
  static std::vector<u32> history(const std::string &path) {
    const V10Page b = raw(path, 0);
    std::vector<u32> out;
    // The history is five big-endian words in the 20 bytes before PROPR10_BB_HIST_END: the count
    // at -20, the previous set at -16 and -12, the new set at -8 and -4.
    for (u32 i = 0; i < 5; ++i)
      out.push_back(proprut_be32_at(b.data(), PROPR10_BB_HIST_END - 20 + 4 * i));
    return out;
  }
  u32 state(u32 slot) const { return h()->propr10handle_native_state[slot]; }

  std::string fresh;
};

// Follows a new mirror through its whole life: accepted but stale, filled by the sync, then open
// both in this handle and after a reopen.
TEST_F(V10Replace, TheMasterReplacesTheMirrorAndRecordsTheHistory) {
  ASSERT_EQ(propr10dev_check(ctx, 1, fresh.c_str(), 1), 0u);
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
  EXPECT_EQ(count_of(alerts(), "1007|" + fresh), 1u);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_STALE));
  EXPECT_EQ(config(PROPR10_CONF_MIRROR), fresh);
  const u32 id0 = dev_name_id(p0.c_str()), id1 = dev_name_id(p1.c_str());
  // Two entries: the set before was p0 and p1, the set after is p0 and the new file. Sets are
  // stored as ids derived from the names, so the test derives the same ids to compare.
  EXPECT_EQ(history(p0), (std::vector<u32>{2, id0, id1, id0, dev_name_id(fresh.c_str())}));
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_GE(u64(st.st_size), PROPR10_FILE_BYTES) << "the master's check grows the file";
  // The replacement leaves the new mirror stale, since it does not hold the store's pages yet. The
  // sync is what turns it open, so it must come before the close for the reopen to find both
  // locations current.
  ASSERT_EQ(propr10iosync(h()), 0u);
  EXPECT_EQ(state(1), u32(PROPR_LOC_OPEN));
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_OPEN));
}

// The master's call comes first because it records the new set in the configuration, which the
// non-master's call relies on. The close and reopen give a handle that starts from that recorded
// set.
TEST_F(V10Replace, ANonMasterOnlyOpensTheNewLocation) {
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
  close();
  // Another node's view: the configuration already names the new mirror.
  ASSERT_EQ(open(), 0u);
  // Taken after the reopen, so that a difference later can come from the non-master's call alone.
  const V10Page boot = raw(p0, 0), blank = raw(fresh, 0);
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 0), 0u);
  EXPECT_EQ(raw(p0, 0), boot) << "no history from a non-master";
  EXPECT_EQ(raw(fresh, 0), blank);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_STALE));
}

// An empty name asks for removal. The surviving mirror moves into slot 0 of both the handle and
// the configuration, and slot 1 becomes unset, not stale.
TEST_F(V10Replace, RemovingThePrimaryMakesTheMirrorThePrimary) {
  ASSERT_EQ(propr10dev_replace(ctx, 0, "", 1), 0u);
  EXPECT_EQ(count_of(alerts(), "1010|" + p0), 1u);
  EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p1);
  EXPECT_EQ(config(PROPR10_CONF_MIRROR), "-");
  EXPECT_EQ(std::string(h()->propr10handle_filename[0]), p1);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  const u32 id0 = dev_name_id(p0.c_str()), id1 = dev_name_id(p1.c_str());
  // Read from p1, the location that stays. The new set is p1 followed by the id of the empty name,
  // which stands for no mirror: {2, p0, p1, p1, ""}.
  EXPECT_EQ(history(p1), (std::vector<u32>{2, id0, id1, id1, dev_name_id("")}));
  close();
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(state(1), u32(PROPR_LOC_UNSET));
}

// The master's check writes a blank boot block on the new location: naming
// the other live location must be refused before it, with the store open
// and the configuration as it was.
TEST_F(V10Replace, RequestsRefusedBeforeAnythingChanges) {
  // A plain file would be grown to the store's size, so a device of fixed size is used to reach
  // the no-space answer.
  ASSERT_EQ(krg_device_create("\\\\.\\v10tiny", 1u << 20, 512), 0);
  struct Case {
    const char *what;
    u32 slot;
    std::string name;
    u32 expected;
  };
  // The "/./" spelling names the same file as p0 with different text, so comparing the strings
  // alone would let it through. The long name has 301 characters with its slash.
  const Case cases[] = {
      {"the primary as the mirror", 1, p0, PROPR_ERR_BAD_ARG},
      {"the mirror as the primary", 0, p1, PROPR_ERR_BAD_ARG},
      {"the primary spelt otherwise", 1, root_ + "/./v10-0.krg", PROPR_ERR_BAD_ARG},
      {"a third slot", 2, fresh, PROPR_ERR_STORAGE},
      {"a name above 260 characters", 1, "/" + std::string(300, 'n'), PROPR_ERR_BAD_ARG},
      {"a partition too small for the store", 1, "\\\\.\\v10tiny", PROPR_ERR_NO_SPACE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const V10Page b0 = raw(p0, 0, 2), b1 = raw(p1, 0, 2);
    // An unchanged count of closes shows that a refused request did not close and reopen the
    // store's own handles on its way to the error.
    const unsigned closes = krg_fault_count("CloseHandle");
    EXPECT_EQ(propr10dev_replace(ctx, c.slot, c.name.c_str(), 1), c.expected);
    // The too-small partition is left out here and in the close count: those checks are for
    // requests that can be refused from the slot and the name, without looking at the new
    // location.
    if (c.expected != PROPR_ERR_NO_SPACE) {
      EXPECT_EQ(propr10dev_check(ctx, c.slot, c.name.c_str(), 1), c.expected);
      EXPECT_EQ(alerts(), "");
    }
    // Empties the alerts again, so that those of the too-small partition do not show up in the
    // next case.
    alerts();
    EXPECT_EQ(raw(p0, 0, 2), b0);
    EXPECT_EQ(raw(p1, 0, 2), b1);
    EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
    EXPECT_EQ(state(1), u32(PROPR_LOC_OPEN));
    EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p0);
    EXPECT_EQ(config(PROPR10_CONF_MIRROR), p1);
    if (c.expected != PROPR_ERR_NO_SPACE) {
      EXPECT_EQ(krg_fault_count("CloseHandle"), closes);
    }
  }
  // A null name is a bad argument, unlike the empty name, which is a request to remove.
  EXPECT_EQ(propr10dev_check(ctx, 0, nullptr, 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(propr10dev_replace(nullptr, 0, "x", 1), u32(PROPR_ERR_NULL_CTX));
}

// A slot whose partner is not open may hold the only current copy of the
// store: replacing it, even by its own name, is refused as the check
// refuses it, before the master's check blanks it.
TEST_F(V10Replace, TheOnlyCurrentLocationIsNotReplaced) {
  struct Case {
    u32 slot;  // the only current one
    std::string name;
    u32 master;
  };
  // Runs with each slot lagging in turn, so the rule is shown for the primary and for the mirror.
  // The close at the top ends the store left open by SetUp or by the previous round.
  for (u32 lagging : {0u, 1u}) {
    const u32 current = 1 - lagging;
    close();
    format(true);
    ASSERT_EQ(open(), 0u);
    // Every write to `lagging` fails during one change: the other location
    // takes both votes, and the reopen finds `lagging` stale.
    krg_fault_add("WriteFile", 0, KRG_FAULT_FAIL, 0, (lagging == 0 ? p0 : p1).c_str());
    u32 page = 0;
    // A small complete change: begin the log, take a free page, commit. It gives the two locations
    // different contents, which a store merely opened and closed would not have.
    ASSERT_EQ(propr10utbeginlog(h(), 1), 0u);
    ASSERT_EQ(propr10utffp(h(), &page), 0u);
    ASSERT_EQ(propr10utfsu(h()), 0u);
    krg_fault_reset();
    close();
    // The lagging slot is judged stale from what is on disk, so the fault is removed and the store
    // reopened before the state is checked.
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(state(lagging), u32(PROPR_LOC_STALE));
    alerts();
    const std::string own = current == 0 ? p0 : p1;
    // The current slot by its own name as master, then by the new file as master and as
    // non-master. The partner is stale in all three, so neither the name nor the role may change
    // the answer.
    const Case cases[] = {{current, own, 1}, {current, fresh, 1}, {current, fresh, 0}};
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.slot) + " by " + c.name + (c.master ? " as master" : ""));
      const V10Page b0 = raw(p0, 0, 2), b1 = raw(p1, 0, 2), blank = raw(fresh, 0);
      EXPECT_EQ(propr10dev_check(ctx, c.slot, c.name.c_str(), c.master), u32(PROPR_ERR_STORAGE));
      EXPECT_EQ(propr10dev_replace(ctx, c.slot, c.name.c_str(), c.master), u32(PROPR_ERR_STORAGE));
      EXPECT_EQ(alerts(), "");
      EXPECT_EQ(raw(p0, 0, 2), b0);
      EXPECT_EQ(raw(p1, 0, 2), b1);
      EXPECT_EQ(raw(fresh, 0), blank);
      EXPECT_EQ(state(current), u32(PROPR_LOC_OPEN));
      EXPECT_EQ(state(lagging), u32(PROPR_LOC_STALE));
      EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p0);
      EXPECT_EQ(config(PROPR10_CONF_MIRROR), p1);
    }
    // Removal is refused for the same reason. Checking the mirror value is enough for both slots:
    // removing the primary would move p1 out of it, and removing the mirror would delete it.
    EXPECT_EQ(propr10dev_replace(ctx, current, "", 1), u32(PROPR_ERR_STORAGE));
    EXPECT_EQ(config(PROPR10_CONF_MIRROR), p1);
  }
}

// Without a partner the removal is a bad argument, where a partner that is merely stale gives a
// storage error. The store is formatted again because SetUp made it mirrored.
TEST_F(V10Replace, RemovingTheOnlyLocationIsRefused) {
  close();
  format(false);
  ASSERT_EQ(open(), 0u);
  alerts();
  const V10Page boot = raw(p0, 0);
  EXPECT_EQ(propr10dev_replace(ctx, 0, "", 1), u32(PROPR_ERR_BAD_ARG));
  EXPECT_EQ(alerts(), "");
  EXPECT_EQ(raw(p0, 0), boot);
  EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
  EXPECT_EQ(config(PROPR10_CONF_PRIMARY), p0);
}

TEST_F(V10Replace, TheCheckWantsTheOtherLocationOpen) {
  ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
  const std::string other = root_ + "/other.krg";
  std::ofstream(other).flush();
  // Slot 1 is still stale as no sync has run, so slot 0 has no open partner and must stay. Slot 1
  // itself may be replaced again, because its partner, slot 0, is open; its own state does not
  // matter.
  EXPECT_EQ(propr10dev_check(ctx, 0, other.c_str(), 1), u32(PROPR_ERR_STORAGE)) << "mirror stale";
  EXPECT_EQ(propr10dev_check(ctx, 1, other.c_str(), 1), 0u);
}

// ---- A crash at every write of the master's replacement --------------------

struct ReplaceShape {
  const char *name;
  bool mirrored;  // else the primary alone, and slot 1 is added
  u32 slot;
  // Chooses the name passed to the replacement: the new empty file, the empty name for a removal,
  // or the name the slot already has.
  enum Target { kFresh, kRemoved, kItself } target;
};

// One sweep: a replacement shape, the system call to count, and whether the child dies cleanly at
// that call or in the middle of it.
struct ReplaceCrashCase {
  ReplaceShape shape;
  const char *call;
  int action;
};

// Found by the test framework when it prints a parameter, which would otherwise appear as raw
// bytes.
void PrintTo(const ReplaceCrashCase &c, std::ostream *os) { *os << c.shape.name << " " << c.call; }

using LocationSet = std::vector<std::string>;

// A store with a tree of names, a value and security records.
class V10TreeStore : public V10Test {
 protected:
  // Parents stand before their children because make_store creates the keys in this order and
  // looks each parent up by its path.
  static constexpr const char *kKeys[] = {"DATABASE", "DATABASE.a", "DATABASE.b", "SYSTEM"};

  void make_store(bool mirrored) {
    format(mirrored);
    ASSERT_EQ(open(), 0u);
    const sec_attr secs[] = {{63, 3, 3, "root", "root"},
                             {63, 3, 0, "alice", "staff"},
                             {1, 2, 3, "bob", "ops"},
                             {32, 0, 0, "carol", "staff"}};
    // Key i gets record i of secs, so the two arrays must keep the same length and order.
    for (u32 i = 0; i < std::size(kKeys); ++i) {
      const std::string path = kKeys[i];
      const size_t dot = path.rfind('.');
      Key parent = find(dot == std::string::npos ? "" : path.substr(0, dot)), child;
      // For "DATABASE.a" the dot is at 8, giving the parent "DATABASE" and the component "a". For
      // "SYSTEM" there is no dot: npos + 1 wraps to 0, so the whole name is used and the parent is
      // the root.
      ASSERT_EQ(propr10utcstnode(h(), &parent.desc, &child.desc, path.substr(dot + 1).c_str(),
                                 &secs[i]),
                0u);
    }
    tnode node{};
    alignas(8) u8 image[PROPR_PAGE_SIZE];
    const u32 page = find("DATABASE.b").desc.child_addr;
    // The node is read first and written back with its value fields changed, so the owner,
    // permissions and links set at creation are kept.
    ASSERT_EQ(propr10utrtnode(h(), &node, page, image), 0u);
    node.data_type = 3;
    node.value_size = 11;
    // The text is exactly 11 bytes and goes in without a terminator; readers must rely on
    // value_size.
    std::memcpy(node.value_head, "value of b.", 11);
    ASSERT_EQ(propr10utwtnode(h(), &node, page, image), 0u);
    ASSERT_EQ(propr10utfsu(h()), 0u);
  }

  // A descriptor together with the buffer its name pointer refers to. The copy constructor points
  // the copy at its own buffer, since a plain copy would keep pointing into the source, which may
  // be gone once find returns. Assignment is deleted for the same reason.
  struct Key {
    char name[PROPR_COMP_SIZE] = {};
    propr_keydesc desc{};
    Key() { desc.key_comp_name = name; }
    Key(const Key &o) : desc(o.desc) {
      std::memcpy(name, o.name, sizeof name);
      desc.key_comp_name = name;
    }
    Key &operator=(const Key &) = delete;
  };
  u32 state(u32 slot) const { return h()->propr10handle_native_state[slot]; }
  // The key at `path` ("" the root); a descriptor with no page when missing.
  Key find(const std::string &path) const {
    Key key;
    // An empty path skips the loop and yields the root, whose page address is 0. A missing key is
    // returned with address 0 as well, so callers must look at the path to tell them apart.
    for (size_t at = 0; !path.empty();) {
      const size_t dot = path.find('.', at);
      // "DATABASE.b" gives "DATABASE" (at 0, dot 8) and then "b" (at 9, no dot, so the length runs
      // to the end).
      const std::string part = path.substr(at, dot - at);
      Key next;
      if (propr10utfkce(h(), &key.desc, part.c_str(), &next.desc) != PROPR_ENTRY_FOUND)
        return Key{};
      std::snprintf(key.name, sizeof key.name, "%s", part.c_str());
      key.desc.name_len = u32(part.size());
      // The fields are copied one by one so that key_comp_name keeps pointing at this key's own
      // buffer and not at that of `next`, which ends with this pass.
      key.desc.child_addr = next.desc.child_addr;
      key.desc.parent_addr = next.desc.parent_addr;
      key.desc.flag = next.desc.flag;
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return key;
  }
  // Every key with its subkey count, security record and value.
  std::string tree() const {
    std::string out;
    for (const char *path : {"", "DATABASE", "DATABASE.a", "DATABASE.b", "SYSTEM"}) {
      const Key key = find(path);
      tnode node{};
      alignas(8) u8 image[PROPR_PAGE_SIZE];
      // Address 0 means missing for a named key but is the valid address of the root, hence the
      // test on the path.
      if ((path[0] != '\0' && key.desc.child_addr == 0) ||
          propr10utrtnode(h(), &node, key.desc.child_addr, image) != 0) {
        out += std::string(path) + " missing\n";
        continue;
      }
      char owner[PROPR_NAME64] = {}, group[PROPR_NAME64] = {};
      u64 lo = sizeof owner, lg = sizeof group;
      propr10utidtoname(h(), node.owner_id, owner, &lo, PROPR_NAMEDB_OWNER);
      propr10utidtoname(h(), node.group_id, group, &lg, PROPR_NAMEDB_GROUP);
      out += std::string(path) + " " + std::to_string(node.num_subkey) + " " + owner + " " +
             group + " " + std::to_string(node.user_perm) + " " + std::to_string(node.group_perm) +
             " " + std::to_string(node.other_perm) + " " + std::to_string(node.data_type) + " " +
             std::string(reinterpret_cast<const char *>(node.value_head),
                         std::min<u32>(node.value_size, PROPR_VALUE_HEAD_SIZE)) +
             "\n";
    }
    return out;
  }
};

// The master replaces in a child that dies at the Nth call of one kind.
class V10ReplaceCrash : public V10TreeStore, public ::testing::WithParamInterface<ReplaceCrashCase> {
 protected:
  // The configured primary and mirror; a mirror under the primary's name is
  // none, as the engine reads it.
  static LocationSet configured() {
    LocationSet set{krghost::location(0), krghost::location(1)};
    if (set[1] == set[0]) set[1].clear();
    return set;
  }
  static void configure_set(const LocationSet &set) {
    ASSERT_EQ(krghost::set_config_text(krghost::kConfigKey, PROPR10_CONF_PRIMARY, set[0]), 0);
    set_mirror(set[1]);
  }
  // Whether the boot block of `path` names `set` as its configuration.
  static bool history_names(const std::string &path, const LocationSet &set) {
    // With one history entry the first set is the configuration; with two it is the second. After
    // a mirror is replaced the count is 2 and the set to match is p0 and the new file. Another
    // count, or a block that does not decode, names no set.
    const V10Page b = raw(path, 0);
    u32 num = 0, prev[PROPR_MAX_LOC] = {}, next[PROPR_MAX_LOC] = {};
    if (dev_rhist(u8(propr_fmt_v10.hdr_version), b.data(), &num, prev, next) != 0) return false;
    const u32 *named = num == 1 ? prev : num == 2 ? next : nullptr;
    return named != nullptr && named[0] == dev_name_id(set[0].c_str()) &&
           named[1] == dev_name_id(set[1].c_str());
  }
};

// Repeats the replacement with the fault one call later each time, until a run completes. After
// each run the parent opens and recovers what the child left, and expects the old or the new set,
// never a mixture, with the tree unchanged.
TEST_P(V10ReplaceCrash, OpensWithTheOldOrTheNewSet) {
  const ReplaceCrashCase &c = GetParam();
  make_store(c.shape.mirrored);
  const std::string t = tree(), fresh = root_ + "/new.krg";
  close();
  std::ofstream(fresh).flush();
  const LocationSet old_set = configured();
  LocationSet new_set = old_set;
  std::string target;
  switch (c.shape.target) {
    case ReplaceShape::kFresh:
      target = fresh;
      new_set[c.shape.slot] = fresh;
      break;
    case ReplaceShape::kRemoved:
      // Erasing the slot shifts the other location down: {p0, p1} without slot 0 becomes {p1, ""},
      // and without slot 1 {p0, ""}. The target stays empty, which is how the call asks for a
      // removal.
      new_set.erase(new_set.begin() + c.shape.slot);
      new_set.push_back("");
      break;
    case ReplaceShape::kItself:
      target = old_set[c.shape.slot];
      break;
  }
  // Taken with the store closed and the new file still empty, so each run starts from the same
  // bytes.
  const FileImage snap({p0, p1, fresh});
  unsigned crashes = 0;
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(nth));
    ASSERT_LT(nth, 40u);
    // Both the files and the configuration are put back, since a child may have died after
    // changing one and not the other.
    snap.restore();
    configure_set(old_set);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit so that it does not run the parent's test teardown. Codes 3
      // and 4 mark a failed open and a refused replacement, and the parent accepts neither.
      if (open() != 0) _exit(3);
      krg_fault_reset();  // counted from the replacement, not the parent's calls
      krg_fault_add(c.call, nth, c.action, 0, nullptr);
      _exit(propr10dev_replace(ctx, c.shape.slot, target.c_str(), 1) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    const int died = c.action == KRG_FAULT_TORN ? KRG_FAULT_EXIT_TORN : KRG_FAULT_EXIT_CRASH;
    ASSERT_TRUE(code == 0 || code == died) << code;
    const LocationSet set = configured();
    EXPECT_TRUE(set == old_set || set == new_set) << set[0] << " " << set[1];
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(propr10recover(ctx), 0u);
    EXPECT_EQ(tree(), t);
    EXPECT_EQ(state(0), u32(PROPR_LOC_OPEN));
    // Compares two truths: the mirror must be open when the configuration names one, and must not
    // be when it names none.
    EXPECT_EQ(state(1) == PROPR_LOC_OPEN, !set[1].empty());
    for (u32 s = 0; s < PROPR10_SLOTS; ++s)
      if (!set[s].empty()) {
        // The boot block of each configured location must agree with the configuration, wherever
        // the cut fell between writing the one and the other.
        EXPECT_TRUE(history_names(set[s], set)) << set[s];
      }
    close();
    ASSERT_EQ(open(), 0u) << "opened again";
    close();
    // A clean exit means the replacement made fewer than nth such calls, so it ran to its end: now
    // the old set is no longer acceptable and the sweep is over.
    if (code == 0) {
      EXPECT_TRUE(set == new_set);
      break;
    }
    ++crashes;
  }
  // Guards against a sweep that tests nothing: if the named call were never made, the first run
  // would succeed and the loop would end at once.
  EXPECT_GT(crashes, 0u) << "the fault never fired";
}

std::vector<ReplaceCrashCase> replace_crash_cases() {
  const ReplaceShape shapes[] = {
      {"MirrorByANewFile", true, 1, ReplaceShape::kFresh},
      {"PrimaryByANewFile", true, 0, ReplaceShape::kFresh},
      {"MirrorRemoved", true, 1, ReplaceShape::kRemoved},
      {"PrimaryRemoved", true, 0, ReplaceShape::kRemoved},
      {"MirrorByItself", true, 1, ReplaceShape::kItself},
      {"MirrorAdded", false, 1, ReplaceShape::kFresh},
  };
  std::vector<ReplaceCrashCase> out;
  for (const ReplaceShape &sh : shapes) {
    out.push_back({sh, "WriteFile", KRG_FAULT_CRASH});
    out.push_back({sh, "WriteFile", KRG_FAULT_TORN});
    out.push_back({sh, "RegSetValueExA", KRG_FAULT_CRASH});
    // Limited to removals, because a shape that makes no such call would fail the check that at
    // least one crash happened. With three sweeps for each of the six shapes this makes 20 cases.
    if (sh.target == ReplaceShape::kRemoved) out.push_back({sh, "RegDeleteValueA", KRG_FAULT_CRASH});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, V10ReplaceCrash, ::testing::ValuesIn(replace_crash_cases()),
                         [](const auto &i) {
                           // Builds names such as "MirrorRemoved_RegDeleteValueA_crash". The
                           // action is part of the name because the crash and torn sweeps of
                           // WriteFile would otherwise share one, and test names must be unique.
                           return std::string(i.param.shape.name) + "_" + i.param.call + "_" +
                                  (i.param.action == KRG_FAULT_CRASH ? "crash" : "torn");
                         });

// The check answers what the replacement with the same arguments does, and
// a refused replacement leaves the store as it was: the same pages and
// configuration, and a store that opens with its whole tree.  A non-master
// reopens with the configuration check, so it waits for the master to
// record the new set.  The master writes the new location by the store's
// page count, so a count lost in the handle refuses it.
class V10CheckAsReplace : public V10TreeStore {};

TEST_F(V10CheckAsReplace, TheCheckAnswersWhatTheReplacementDoes) {
  enum Setup {
    kMirrored,
    kPrimaryAlone,
    kMirrorRemovedByNonMaster,
    kReplacedByMaster,
    kPageCountLost
  };
  // Used as an index into names[] below, so the two orders must match.
  enum Target { kFresh, kMissing, kNone, kPrimary, kMirror };
  struct Case {
    const char *what;
    Setup setup;
    u32 slot;
    Target target;
    u32 master;
    u32 expected;
  };
  // Several rows differ in one field to show what decides: a new mirror by a non-master is refused
  // before the master's replacement and accepted after it, while the master succeeds in the same
  // setup where the non-master is refused.
  const Case cases[] = {
      {"a new mirror by a non-master after a non-master's removal", kMirrorRemovedByNonMaster, 1,
       kFresh, 0, PROPR_ERR_STORAGE},
      {"a new mirror by the master after a non-master's removal", kMirrorRemovedByNonMaster, 1,
       kFresh, 1, PROPR_SUCCESS},
      {"a new mirror by a non-master before the master", kMirrored, 1, kFresh, 0,
       PROPR_ERR_STORAGE},
      {"a new primary by a non-master before the master", kMirrored, 0, kFresh, 0,
       PROPR_ERR_STORAGE},
      {"a mirror added by a non-master before the master", kPrimaryAlone, 1, kFresh, 0,
       PROPR_ERR_STORAGE},
      {"a new mirror by a non-master after the master", kReplacedByMaster, 1, kFresh, 0,
       PROPR_SUCCESS},
      {"a new mirror by the master", kMirrored, 1, kFresh, 1, PROPR_SUCCESS},
      {"a mirror added by the master", kPrimaryAlone, 1, kFresh, 1, PROPR_SUCCESS},
      {"the mirror by itself, by the master", kMirrored, 1, kMirror, 1, PROPR_SUCCESS},
      {"the mirror by itself, by a non-master", kMirrored, 1, kMirror, 0, PROPR_SUCCESS},
      {"the mirror removed by a non-master", kMirrored, 1, kNone, 0, PROPR_SUCCESS},
      {"a new location that does not open, by the master", kMirrored, 1, kMissing, 1,
       PROPR_ERR_BAD_ARG},
      {"a new location that does not open, by a non-master", kMirrored, 1, kMissing, 0,
       PROPR_ERR_BAD_ARG},
      {"the only location removed", kPrimaryAlone, 0, kNone, 1, PROPR_ERR_BAD_ARG},
      {"the primary as the mirror", kMirrored, 1, kPrimary, 0, PROPR_ERR_BAD_ARG},
      {"a third slot", kMirrored, 2, kFresh, 0, PROPR_ERR_STORAGE},
      {"a new mirror by the master with no page count", kPageCountLost, 1, kFresh, 1,
       PROPR_ERR_STORAGE},
  };
  const std::string fresh = root_ + "/new.krg";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The first case has no open store, as this fixture opens none in its setup.
    if (ctx != nullptr) close();
    ::unlink(fresh.c_str());
    std::ofstream(fresh).flush();
    make_store(c.setup != kPrimaryAlone);
    if (c.setup == kMirrorRemovedByNonMaster) {
      ASSERT_EQ(propr10dev_replace(ctx, 1, "", 0), 0u);
    } else if (c.setup == kReplacedByMaster) {
      ASSERT_EQ(propr10dev_replace(ctx, 1, fresh.c_str(), 1), 0u);
      // The reopen makes the handle start from the set the master recorded, as another node's
      // would.
      close();
      ASSERT_EQ(open(), 0u);
    }
    const std::string names[] = {fresh, root_ + "/no/such/dir/x.krg", "", p0, p1};
    const std::string &name = names[c.target];
    const std::string t = tree();
    if (c.setup == kPageCountLost) h()->propr10handle_numpage = 0;  // after the tree: reads need it
    // Configuration, states and files are captured after the setup, which itself may have changed
    // them; a refusal is measured against this point.
    const std::string config[] = {krghost::location(0), krghost::location(1)};
    const u32 states[] = {state(0), state(1)};
    const FileImage snap({p0, p1, fresh});
    alerts();
    // The check runs first, on the untouched store. Both calls are held to the same expected code,
    // so a disagreement between them fails the case.
    EXPECT_EQ(propr10dev_check(ctx, c.slot, name.c_str(), c.master), c.expected);
    EXPECT_TRUE(FileImage({p0, p1, fresh}) == snap) << "the check writes nothing";
    EXPECT_EQ(propr10dev_replace(ctx, c.slot, name.c_str(), c.master), c.expected);
    // An accepted replacement is meant to change these, so they are compared for refusals alone.
    // The reopen and the tree comparison below hold for both outcomes.
    if (c.expected != PROPR_SUCCESS) {
      EXPECT_EQ(alerts(), "");
      EXPECT_TRUE(FileImage({p0, p1, fresh}) == snap);
      EXPECT_EQ(krghost::location(0), config[0]);
      EXPECT_EQ(krghost::location(1), config[1]);
      EXPECT_EQ(state(0), states[0]);
      EXPECT_EQ(state(1), states[1]);
    }
    close();
    ASSERT_EQ(open(), 0u) << "the store opens";
    EXPECT_EQ(tree(), t);
  }
}

}  // namespace
}  // namespace krgtest
