// The product as a host sees it: the shared library exports exactly the 39
// functions, and krgtool formats and drives a store from the command line.
#include <filesystem>
#include <set>
#include <sstream>

#include "registry/host_tool.h"

namespace krgtest {
namespace {

// The two sets must match both ways: a prop function gone from the library fails the test, and so
// does a helper symbol that has become visible. Adding or removing an export means changing this
// list and the count below it.
TEST(SharedLibrary, ExportsExactlyThePropFunctions) {
  const std::set<std::string> expected = {"prop_setup",
                                          "prop_init",
                                          "prop_dump_ctx",
                                          "prop_open",
                                          "prop_create_key",
                                          "prop_delete_key",
                                          "prop_move_key",
                                          "prop_delete_value",
                                          "prop_enum_subkey",
                                          "prop_set_value",
                                          "prop_get_value",
                                          "prop_create_n_set_key",
                                          "prop_get_security",
                                          "prop_set_security",
                                          "prop_close",
                                          "prop_batch_execute",
                                          "prop_terminate",
                                          "prop_init_reboot",
                                          "prop_reinit",
                                          "prop_get_id",
                                          "prop_recover",
                                          "prop_recover_numpage",
                                          "prop_check_perm_recurse",
                                          "prop_get_status",
                                          "prop_bkup",
                                          "prop_recover_media",
                                          "prop_get_conf",
                                          "prop_check_storage",
                                          "prop_overwrite_conf",
                                          "prop_repair_conf",
                                          "prop_get_dev",
                                          "prop_compare_dev",
                                          "prop_replace_dev",
                                          "prop_check_dev",
                                          "prop_get_block",
                                          "prop_interpret_block",
                                          "prop_set_block",
                                          "prop_get_state",
                                          "prop_set_state"};
  // A set drops repeats, so 39 entries with one name typed twice would leave 38 and stop here,
  // before the library is read.
  ASSERT_EQ(expected.size(), 39u);
  // With -D nm reads the dynamic symbol table, the one a host links against, and --defined-only
  // leaves out the symbols the library imports, such as those of libc.
  const Output nm = run("nm -D --defined-only " + bindir() + "/libkrgstore.so");
  ASSERT_EQ(nm.status, 0) << "nm could not read the library";
  std::set<std::string> defined;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    // T marks a global symbol in the text section. An exported variable (D or B) or a weak
    // function (W) fails here even when its name is in the list.
    EXPECT_EQ(type, "T") << name;
    // A versioned symbol is printed with its version after an @, so prop_open@@V1 is stored as
    // prop_open. Without an @, find returns npos and substr keeps the whole name.
    defined.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(defined, expected);
}

// One store is carried through the whole test, and each command is a krgtool process of its own,
// so what a later command reads must have reached the files under the root. The steps build on
// each other and cannot be reordered.
TEST(HostTool, FormatsAndDrivesAStore) {
  // No location file is made here, only the root directory. The format below has to create and
  // configure both locations itself.
  RegStore store(0);
  const std::string tool = bindir() + "/krgtool --root '" + store.root + "' ";
  ASSERT_EQ(run(tool + "format --locations 2").status, 0);
  const Output sys = run(tool + "get SYSTEM");
  EXPECT_EQ(sys.status, 0);
  // A key without a value prints an empty line and exits 0. That keeps it apart from a key that
  // does not exist, which prints nothing and exits 4, as checked after the recursive rm.
  EXPECT_EQ(sys.out, "\n");
  EXPECT_EQ(run(tool + "set SYSTEM.a.b hello").status, 0);
  // The option stands after the positional arguments here, so the parser must accept it in that
  // place too.
  EXPECT_EQ(run(tool + "set SYSTEM.a.n 42 --type ub4").status, 0);
  EXPECT_EQ(run(tool + "get SYSTEM.a.b").out, "hello\n");
  EXPECT_EQ(run(tool + "get SYSTEM.a.n").out, "42\n");
  EXPECT_EQ(run(tool + "ls SYSTEM.a").out, "b\nn\n");
  // The third argument is the name under the new parent: SYSTEM.a becomes QMS.moved, and its
  // subkeys b and n go with it, which the next ls shows.
  EXPECT_EQ(run(tool + "mv SYSTEM.a QMS moved").status, 0);
  EXPECT_EQ(run(tool + "ls QMS.moved").out, "b\nn\n");
  EXPECT_EQ(run(tool + "rm QMS.moved").status, 1);  // not empty
  EXPECT_EQ(run(tool + "rm -r QMS.moved").status, 0);
  const Output gone = run(tool + "get QMS.moved");
  EXPECT_EQ(gone.status, 4);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(run(tool + "recover").status, 0);
  EXPECT_NE(run(tool + "dump").out.find("proprdc: backend_ctx->prop_ctx_tag=PROPCTXT"),
            std::string::npos);
}

// Nothing was formatted and no location is configured, so the command fails at prop_init and never
// gets to look for the key. The root comes through the environment variable here, not through
// --root.
TEST(HostTool, ReportsFailuresByCodeAndName) {
  RegStore store(0);
  const Output r = run("KRG_NODE_ROOT='" + store.root + "' " + bindir() + "/krgtool get SYSTEM");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("prop_init failed: "), std::string::npos) << r.err;
}

TEST_F(HostToolRun, HelpListsEveryCommand) {
  for (const char *form : {"help", "--help"}) {
    SCOPED_TRACE(form);
    const Output r = tool(form);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *cmd : {"format", "recover", "dump", "set", "get", "ls", "tree", "rm", "mv",
                            "sec", "downgrade", "demo", "help"})
      EXPECT_NE(r.out.find(std::string("\n  ") + cmd), std::string::npos) << cmd;
  }
}

TEST_F(HostToolRun, TreeListsEveryKeyDepthFirstInNameOrder) {
  ASSERT_EQ(tool("format").status, 0);
  // Made out of name order, with a key whose name sorts between a parent and
  // its child.
  ASSERT_EQ(tool("set SYSTEM.b.x hi").status, 0);
  // SYSTEM.a is made after SYSTEM.b.x, so output in order of creation would fail. SYSTEM.b itself
  // came into being as the parent of x and gets its own value only in the next step.
  ASSERT_EQ(tool("set SYSTEM.a 7 --type ub4").status, 0);
  ASSERT_EQ(tool("set SYSTEM.b AB --type bytes").status, 0);
  // The character - (0x2d) sorts before . (0x2e), so a plain sort of full names would put
  // SYSTEM.b-c ahead of SYSTEM.b.x. The walk must finish the subtree of b before it goes on to the
  // sibling b-c. The value is the largest a ub4 can hold.
  ASSERT_EQ(tool("set SYSTEM.b-c 4294967295 --type ub4").status, 0);
  // Each line has tab-separated fields: name, type, value, owner, group and the three permission
  // levels. A key without a value has type none and an empty value field, and bytes are shown in
  // hex, so AB reads 4142.
  const std::string keys =
      "SYSTEM\tnone\t\troot\troot\t63/3/3\n"
      "SYSTEM.a\tub4\t7\troot\troot\t63/3/3\n"
      "SYSTEM.b\tbytes\t4142\troot\troot\t63/3/3\n"
      "SYSTEM.b.x\ttext\thi\troot\troot\t63/3/3\n"
      "SYSTEM.b-c\tub4\t4294967295\troot\troot\t63/3/3\n";
  const Output all = tool("tree");
  EXPECT_EQ(all.status, 0);
  // Name order holds below the first keys only. The first keys themselves come as DATABASE,
  // SYSTEM, QMS, which is not alphabetical.
  EXPECT_EQ(all.out,
            "DATABASE\tnone\t\troot\troot\t63/3/3\n" + keys + "QMS\tnone\t\troot\troot\t63/3/3\n");
  EXPECT_EQ(tool("tree SYSTEM").out, keys);
  // SYSTEM.b-c must not show up here: the subtree is found by parent and child, not by names that
  // begin with SYSTEM.b.
  EXPECT_EQ(tool("tree SYSTEM.b").out,
            "SYSTEM.b\tbytes\t4142\troot\troot\t63/3/3\n"
            "SYSTEM.b.x\ttext\thi\troot\troot\t63/3/3\n");
  const Output missing = tool("tree SYSTEM.nothere");
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.out, "");
}

// A refused command line: exit 2, nothing on stdout, and on stderr what was
// wrong (if there is more to say than the usage) and the usage line, once.
struct Refusal {
  // This text goes through the shell, so '' in a case reaches krgtool as an empty argument.
  std::string args;
  // Left empty when krgtool prints the usage line alone, as it does for missing arguments.
  std::string message;
  // Only the part after the global options, which expect_refused puts in front.
  const char *usage;
};

void expect_refused(const HostToolRun &t, const Refusal &c) {
  SCOPED_TRACE(c.args);
  const Output r = t.tool(c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The whole of stderr is compared, so a usage line printed twice or a stray extra message fails
  // the case.
  EXPECT_EQ(r.err, (c.message.empty() ? "" : "krgtool: " + c.message + "\n") +
                       "usage: krgtool [--root DIR] [--mode M] [--backup FILE] " + c.usage + "\n");
}

constexpr char kFormat[] = "format [--locations N|SPEC] [--size-mb M] [--force]";
constexpr char kSet[] = "set KEY VALUE [--type text|ub4|bytes]";
// Expected when the error is met before a command is known. A bad --mode in front of format gives
// this line, while a --mode without its value after get SYSTEM gives the usage of get.
constexpr char kAny[] = "COMMAND [ARGS] (krgtool help lists the commands)";

// Numbers are whole decimal numbers in range; anything else is refused before
// the store is touched.
TEST_F(HostToolRun, RefusesNumbersThatAreNotWholeOrInRange) {
  // The refused text is appended to the message, so an empty argument leaves it ending in the
  // colon and space. The minimum is taken from krghost, but the case with 64 relies on it being
  // larger than 64.
  const std::string size = "--size-mb wants a whole number of MB, at least " +
                           std::to_string(krghost::kMinLocMB) + " (the smallest store): ";
  const std::string locations =
      "--locations wants a whole number from 1 to 5, or up to 5 of +GROUP and file separated by "
      "commas: ";
  const std::string ub4 = "VALUE of type ub4 wants a whole number up to 4294967295: ";
  // Several cases sit just past a limit: 4294967296 is 2^32 and would wrap to 0 in 32 bits, the
  // group name has 31 letters where 30 are allowed, and five groups plus a file make six
  // locations. The twenty-digit size does not fit in 64 bits either, so an overflow must be
  // noticed, not wrapped. For set, -1 needs the -- before it to be read as a value, but after
  // --locations it is taken as that option's value.
  const Refusal cases[] = {
      {"format --size-mb abc", size + "abc", kFormat},
      {"format --size-mb 64", size + "64", kFormat},
      {"format --size-mb 99999999999999999999", size + "99999999999999999999", kFormat},
      {"format --size-mb ''", size, kFormat},
      {"format --locations 2x", locations + "2x", kFormat},
      {"format --locations 0", locations + "0", kFormat},
      {"format --locations 6", locations + "6", kFormat},
      {"format --locations -1", locations + "-1", kFormat},
      // A list: +GROUP (1 to 30 letters, digits, _ and $) or file, at most five.
      {"format --locations +A,+B,+C,+D,+E,file", locations + "+A,+B,+C,+D,+E,file", kFormat},
      {"format --locations +", locations + "+", kFormat},
      {"format --locations +DA-TA", locations + "+DA-TA", kFormat},
      {"format --locations +" + std::string(31, 'G'), locations + "+" + std::string(31, 'G'), kFormat},
      {"format --locations DATA,file", locations + "DATA,file", kFormat},
      {"format --locations +DATA,", locations + "+DATA,", kFormat},
      {"--mode one format", "--mode wants a boot mode number: one", kAny},
      {"set SYSTEM.a 12a --type ub4", ub4 + "12a", kSet},
      {"set SYSTEM.a abc --type ub4", ub4 + "abc", kSet},
      {"set SYSTEM.a 4294967296 --type ub4", ub4 + "4294967296", kSet},
      {"set SYSTEM.a 99999999999 --type ub4", ub4 + "99999999999", kSet},
      {"set --type ub4 -- SYSTEM.a -1", ub4 + "-1", kSet},
      {"set --type ub4 SYSTEM.a ''", ub4, kSet},
  };
  for (const Refusal &c : cases) expect_refused(*this, c);
  // No format in this test is meant to succeed, so a file here could only come from a command that
  // acted before it had checked its numbers.
  EXPECT_FALSE(std::filesystem::exists(root.root + "/loc0.krg")) << "a refused format made a file";
}

// The command line is well formed and the store refuses the operation, so the exit status is 1,
// not 2, and no usage line follows.
TEST_F(HostToolRun, AFailedCallNamesItsCodeAndExits1) {
  ASSERT_EQ(tool("format").status, 0);
  // Setting SYSTEM.a.b also makes SYSTEM.a, which then has a subkey and cannot be removed without
  // -r.
  ASSERT_EQ(tool("set SYSTEM.a.b x").status, 0);
  const Output r = tool("rm SYSTEM.a");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "krgtool: prop_delete_key failed: 10 (PROPR_ERR_KEY_NOT_EMPTY)\n");
}

TEST_F(HostToolRun, BadUsagePrintsTheUsageLineOnce) {
  // No store is formatted in this test, so each of these must be refused before the store is
  // opened; otherwise stderr would report a failed prop_init. After --root, a following --mode is
  // refused as a directory name instead of being used as one, and a --root at the very end is told
  // apart from one with an empty value.
  const Refusal cases[] = {
      {"get", "", "get KEY"},
      {"get SYSTEM DATABASE", "unexpected argument DATABASE", "get KEY"},
      {"set SYSTEM.a", "", kSet},
      {"set SYSTEM.a v --type", "--type wants a value", kSet},
      {"set SYSTEM.a v --type float", "--type wants text, ub4 or bytes: float", kSet},
      {"rm -x SYSTEM.a", "unknown option -x", "rm [-r] KEY"},
      {"mv SYSTEM.a", "", "mv KEY NEWPARENT [NEWNAME]"},
      {"tree SYSTEM DATABASE", "unexpected argument DATABASE", "tree [KEY]"},
      {"format extra", "unexpected argument extra", kFormat},
      {"set SYSTEM.a v w", "unexpected argument w", kSet},
      {"set SYSTEM.a v --type foo", "--type wants text, ub4 or bytes: foo", kSet},
      {"set SYSTEM.a -r", "unknown option -r", kSet},
      {"", "", kAny},
      {"frobnicate", "unknown command frobnicate", kAny},
      // The global options go before or after the command, and --root names a directory.
      {"--bogus get SYSTEM", "unknown option --bogus", kAny},
      {"get SYSTEM --mode", "--mode wants a value", "get KEY"},
      {"--root '' get SYSTEM", "--root wants a directory: ", kAny},
      {"--root --mode 1 get SYSTEM", "--root wants a directory: --mode", kAny},
      {"get SYSTEM --root", "--root wants a value", "get KEY"},
      {"--root", "--root wants a value", kAny},
  };
  for (const Refusal &c : cases) expect_refused(*this, c);
}

// "--" ends the options, so a value or key may look like one; "--help" and
// "-h" before the command list the commands, after it give its usage.
TEST_F(HostToolRun, OptionsEndAtDoubleDashAndHelpExitsZero) {
  ASSERT_EQ(tool("format").status, 0);
  // Without the -- this is the refused case "unknown option -r" of the usage test.
  EXPECT_EQ(tool("set SYSTEM.a -- -r").status, 0);
  // Here -- comes before the key, so it covers both arguments after it: --help is stored as a
  // value and no help is printed.
  EXPECT_EQ(tool("set -- SYSTEM.b --help").status, 0);
  // --root is a global option that is accepted after the command as well, so the scan for global
  // options also has to stop at the --.
  EXPECT_EQ(tool("set -- SYSTEM.c --root").status, 0);
  EXPECT_EQ(tool("get SYSTEM.a").out, "-r\n");
  EXPECT_EQ(tool("get -- SYSTEM.b").out, "--help\n");
  EXPECT_EQ(tool("get SYSTEM.c").out, "--root\n");
  for (const char *form : {"help", "--help", "-h"}) {
    const Output r = tool(form);
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.err, "") << form;
    EXPECT_EQ(r.out.find("usage: "), 0u) << form;
    // Searching from position 1 skips the usage line found at the start, so a hit would be a
    // second one.
    EXPECT_EQ(r.out.find("usage: ", 1), std::string::npos) << form;
  }
  const Output set = tool("set --help");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.err, "");
  // Help for one command goes to stdout with status 0, where a refusal puts the same line on
  // stderr with status 2. Only the beginning is compared, so more text may follow the usage line.
  EXPECT_EQ(set.out.find(std::string("usage: krgtool [--root DIR] [--mode M] [--backup FILE] ") + kSet + "\n"), 0u)
      << set.out;
}

// A name the store refuses with 8 alone is refused first, saying which rule
// it breaks; the first keys are neither deleted nor moved (nothing can make
// a key below the root again).
TEST_F(HostToolRun, RefusesKeyNamesByTheirRuleAndKeepsTheFirstKeys) {
  ASSERT_EQ(tool("format").status, 0);
  // SYSTEM.a and SYSTEM.a.b exist, so the refusals below cannot be explained by missing keys, and
  // a command that wrongly went ahead would change the tree compared at the end.
  ASSERT_EQ(tool("set SYSTEM.a.b x").status, 0);
  // Both are one byte past a limit: 256 against 255 for a component, and 7 + 1017 = 1024 against
  // 1023 for the whole name.
  const std::string comp(256, 'c'), name = "SYSTEM." + std::string(1017, 'n');
  // Components are counted from 1 with the first key included, so in SYSTEM..a the empty one is
  // number 2. The two messages about length give the byte count and leave out the long name.
  const Refusal cases[] = {
      {"get SYSTEM.a.", "key name SYSTEM.a.: it ends with \".\"", "get KEY"},
      {"get .SYSTEM", "key name .SYSTEM: it starts with \".\"", "get KEY"},
      {"set SYSTEM..a x", "key name SYSTEM..a: component 2 is empty", kSet},
      {"ls ''", "the key name is empty", "ls KEY"},
      {"set SYSTEM.a." + comp + " x",
       "key name component 3 has 256 bytes, over the 255 a component may have", kSet},
      {"set " + name + " x", "the key name has 1024 bytes, over the 1023 a name may have", kSet},
      {"rm SYSTEM.a.b.", "key name SYSTEM.a.b.: it ends with \".\"", "rm [-r] KEY"},
      {"tree SYSTEM.a.", "key name SYSTEM.a.: it ends with \".\"", "tree [KEY]"},
      {"mv SYSTEM.a QMS b.c", "new name b.c: a new name is one component, without \".\"",
       "mv KEY NEWPARENT [NEWNAME]"},
      {"mv SYSTEM.a QMS..x", "key name QMS..x: component 2 is empty", "mv KEY NEWPARENT [NEWNAME]"},
      {"rm -r SYSTEM", "SYSTEM is a first key: the store keeps it, so it cannot be deleted",
       "rm [-r] KEY"},
      {"rm QMS", "QMS is a first key: the store keeps it, so it cannot be deleted", "rm [-r] KEY"},
      {"mv DATABASE QMS", "DATABASE is a first key: the store keeps it, so it cannot be moved",
       "mv KEY NEWPARENT [NEWNAME]"},
      {"mv SYSTEM QMS other", "SYSTEM is a first key: the store keeps it, so it cannot be moved",
       "mv KEY NEWPARENT [NEWNAME]"},
  };
  for (const Refusal &c : cases) expect_refused(*this, c);
  // The complete tree is compared, so a refused set, mv or rm that still created, moved or deleted
  // a key shows up here. SYSTEM.a has type none because it was made only as the parent of b.
  EXPECT_EQ(tool("tree").out,
            "DATABASE\tnone\t\troot\troot\t63/3/3\n"
            "SYSTEM\tnone\t\troot\troot\t63/3/3\n"
            "SYSTEM.a\tnone\t\troot\troot\t63/3/3\n"
            "SYSTEM.a.b\ttext\tx\troot\troot\t63/3/3\n"
            "QMS\tnone\t\troot\troot\t63/3/3\n");
  // The longest names the rules allow still work.
  const std::string longest = "SYSTEM.a." + std::string(255, 'c');
  // The last component has 255 bytes, one fewer than the refused 256, and the whole name has 264.
  EXPECT_EQ(tool("set " + longest + " y").status, 0);
  EXPECT_EQ(tool("get " + longest).out, "y\n");
}

// A failure that is no status code says what failed, without a code's name.
TEST_F(HostToolRun, NamesNoStatusForAFailureThatIsNone) {
  // The root is a regular file, so opening anything below it fails with the system error "Not a
  // directory" and no store call gets to return a status.
  const std::string file = root.root + "/plain";
  ASSERT_EQ(run("touch '" + file + "'").status, 0);
  for (const char *cmd : {"format", "get SYSTEM", "set SYSTEM.a b"}) {
    SCOPED_TRACE(cmd);
    // The command line is put together here because the root must be the plain file, not the
    // fixture's own directory.
    const Output r = run(bindir() + "/krgtool --root '" + file + "' " + cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("krgtool: "), 0u) << r.err;
    // A system error number read as a store status would be printed with the name of some
    // unrelated PROPR_ code.
    EXPECT_EQ(r.err.find("PROPR_"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  }
}

// A relative --root is taken from the directory the command runs in, and the
// locations are configured by absolute paths: the store is the same one from
// any other directory.
TEST_F(HostToolRun, ARelativeRootConfiguresAbsoluteLocations) {
  const std::string tool_at = bindir() + "/krgtool";
  const std::string here = root.root + "/here", there = root.root + "/there";
  ASSERT_EQ(run("mkdir -p '" + here + "' '" + there + "'").status, 0);
  // The commands below change directory first, so a relative path to krgtool would no longer lead
  // to it. It is resolved while the test's own working directory still applies.
  const std::string abs_tool = std::filesystem::absolute(tool_at).string();
  // Only here and there were made above, so format also has to create the directory rel.
  ASSERT_EQ(run("cd '" + here + "' && " + abs_tool + " --root rel format --locations 2").status, 0);
  // The same root spelled with ./ and a trailing slash must lead to the same store.
  ASSERT_EQ(run("cd '" + here + "' && " + abs_tool + " --root ./rel/ set SYSTEM.a x").status, 0);
  EXPECT_EQ(
      run("cd '" + there + "' && " + abs_tool + " --root '" + here + "/rel' get SYSTEM.a").out,
      "x\n");
  // The same relative root elsewhere is another (unformatted) store.
  EXPECT_EQ(run("cd '" + there + "' && " + abs_tool + " --root rel get SYSTEM.a").status, 1);
  // krghost::location reads the configuration in the test's own process, so that process is
  // pointed at the relative store's root for the two checks. The expected paths are absolute and
  // carry neither ./ nor a doubled slash.
  krg_set_node_root((here + "/rel").c_str());
  EXPECT_EQ(krghost::location(0), here + "/rel/loc0.krg");
  EXPECT_EQ(krghost::location(1), here + "/rel/loc1.krg");
  // The fixture's root is put back, so that later registry calls in this process do not go to the
  // other store.
  krg_set_node_root(root.root.c_str());
}

// prop_init gets the mode as given; prop_recover comes only in the modes that
// write, so a read-only open works and a refused mode fails at prop_init.
TEST_F(HostToolRun, OpensInTheBootModeGiven) {
  ASSERT_EQ(tool("format --locations 2").status, 0);
  ASSERT_EQ(tool("set SYSTEM.a hello").status, 0);
  EXPECT_EQ(tool("--mode 1 get SYSTEM.a").out, "hello\n");
  EXPECT_EQ(tool("--mode 1 set SYSTEM.b cached").status, 0);
  // Mode 2 reads what the mode 1 command before it wrote, so that write must have reached the
  // files by the time its process ended.
  EXPECT_EQ(tool("--mode 2 get SYSTEM.b").out, "cached\n");
  struct Case {
    const char *args;
    const char *err;
  };
  // The call named in the message shows how far each command got. Mode 3 is refused at prop_init,
  // while mode 2 opens the store and gives the same code 2 only at the write. Mode 5 finds no 9.2
  // location configured, as nothing was downgraded here.
  const Case cases[] = {
      {"--mode 3 get SYSTEM.a", "krgtool: prop_init failed: 2 (PROPR_ERR_BOOTMODE)\n"},
      {"--mode 5 get SYSTEM.a", "krgtool: prop_init failed: 33 (PROPR_ERR_NOT_CONFIGURED)\n"},
      {"--mode 2 set SYSTEM.a x",
       "krgtool: prop_create_n_set_key failed: 2 (PROPR_ERR_BOOTMODE)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Output r = tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The set refused in mode 2 must have left the earlier value in place.
  EXPECT_EQ(tool("get SYSTEM.a").out, "hello\n");
}

// After the downgrade the default mode no longer opens the store. Mode 5 is used below for reading
// the 9.2 store and mode 6 for changing it, so each change made in mode 6 is checked by a separate
// command in mode 5.
TEST_F(HostToolRun, DowngradesAndServesTheNinePointTwoStore) {
  ASSERT_EQ(tool("format --locations 2").status, 0);
  // The current store is replaced: only --force says so.
  ASSERT_EQ(tool("downgrade --force").status, 0);
  const std::string err = tool("ls DATABASE").err;
  // Only the first line is compared here. The hint is looked for separately and must start a line
  // of its own, as its pattern begins with a newline.
  EXPECT_EQ(err.substr(0, err.find('\n')), "krgtool: prop_init failed: 22 (PROPR_ERR_INVALID_FORMAT)");
  EXPECT_NE(err.find("\nkrgtool: hint: the store was downgraded to 9.2: --mode 6 opens that one\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(tool("--mode 5 sec QAV").out, "root root 63 3 3\n");
  ASSERT_EQ(tool("--mode 6 set DATABASE.a.b hello").status, 0);
  EXPECT_EQ(tool("--mode 5 get DATABASE.a.b").out, "hello\n");
  // A 9.2 store has its own code for a key that still has subkeys: 11, where the current store
  // answers 10.
  EXPECT_EQ(tool("--mode 6 rm DATABASE.a").err,
            "krgtool: prop_delete_key failed: 11 (PROPR_ERR_V92_KEY_IN_USE)\n");
  ASSERT_EQ(tool("--mode 6 rm -r DATABASE.a").status, 0);
  const Output ls = tool("--mode 5 ls DATABASE");
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "");
  // The 9.2 store has no log: a refused value takes away the key made for it.
  EXPECT_EQ(tool("--mode 6 set DATABASE.w " + std::string(82176, 'x')).err,
            "krgtool: prop_set_value failed: 16 (PROPR_ERR_V92_VALUE_TOO_BIG)\n");
  // DATABASE.a was removed above, so the listing is empty unless DATABASE.w was left behind.
  EXPECT_EQ(tool("--mode 5 ls DATABASE").out, "");
  // A second downgrade reuses the configured 9.2 location.
  ASSERT_EQ(tool("format").status, 0);
  ASSERT_EQ(tool("downgrade --force").status, 0);
  EXPECT_EQ(tool("--mode 5 ls CLUSTER").status, 0);
}

TEST(HostTool, DemoShowsTheKeyLifeCycle) {
  const Output demo = run(bindir() + "/krgtool demo");
  EXPECT_EQ(demo.status, 0);
  EXPECT_NE(demo.out.find("read back SYSTEM.demo.alpha = \"hello from the demo\""),
            std::string::npos);
  // The newline right after alpha means that no other subkey is listed. The line is printed after
  // the demo has closed and reopened its store, so the key must have outlived the first context.
  EXPECT_NE(demo.out.find("after reopen DATABASE.demo holds: alpha\n"), std::string::npos);
}

}  // namespace
}  // namespace krgtest
