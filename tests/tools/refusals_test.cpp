// Nothing destructive without asking: each command that would replace what
// is there refuses (exit 1, nothing changed) and goes through with --force.
#include <filesystem>
#include <functional>
#include <map>

#include "krghost.h"
#include "tools/tools_fixture.h"

namespace {

class Refusals : public krgtest::ToolsRoot {
 protected:
  // Every file below the node root with its bytes, the trace log and the
  // lock's holder left out.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir()))
      if (e.is_regular_file() && e.path().filename() != "krg.log" &&
          e.path().filename() != krghost::kLockFile)
        all[e.path().string()] = bytes_of(e.path().string());
    return all;
  }
  // `cmd` is refused, naming --force, and changes no file; `cmd --force` is not.
  void expect_asks(const std::string &cmd, const std::function<krgtest::Output(const std::string &)> &tool) {
    SCOPED_TRACE(cmd);
    const auto before = files();
    const krgtest::Output refused = tool(cmd);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(files() == before);
    const krgtest::Output forced = tool(cmd + " --force");
    EXPECT_EQ(forced.status, 0) << forced.err;
  }
  std::function<krgtest::Output(const std::string &)> krgtool_fn() const {
    return [this](const std::string &a) { return krgtool(a); };
  }
};

TEST_F(Refusals, BackupOntoAnExistingFile) {
  ASSERT_EQ(krgtool("format").status, 0);
  const std::string file = dir() + "/b.bkp";
  std::ofstream(file) << "keep me";
  expect_asks("backup " + file, krgtool_fn());
  EXPECT_NE(bytes_of(file), "keep me");
  EXPECT_EQ(krgtool("--backup " + file + " ls SYSTEM").status, 0);
  // The location file is still the library's refusal, forced or not.
  const krgtest::Output own = krgtool("backup " + dir() + "/loc0.krg --force");
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err.substr(0, own.err.find('\n')), "krgtool: prop_bkup failed: 8 (PROPR_ERR_BAD_ARG)");
}

TEST_F(Refusals, DowngradeOfAStoreThatOpens) {
  ASSERT_EQ(krgtool("format").status, 0);
  ASSERT_EQ(krgtool("set SYSTEM.a x").status, 0);
  expect_asks("downgrade", krgtool_fn());
  EXPECT_EQ(krgtool("--mode 6 ls DATABASE").status, 0);
  // Over what no longer opens it asks nothing.
  EXPECT_EQ(krgtool("downgrade").status, 0);
}

TEST_F(Refusals, AFormatOfTheTenStoreOverOne) {
  ASSERT_EQ(krg10tool("format --mirror").status, 0);
  ASSERT_EQ(krg10tool("alloc").out, "1\n");
  expect_asks("format --mirror", [this](const std::string &a) { return krg10tool(a); });
  EXPECT_EQ(krg10tool("alloc").out, "1\n");  // a fresh store
}

TEST_F(Refusals, AMakeOverTheImagesOfItsGroup) {
  const std::string disks = dir() + "/disks", data = dir() + "/f";
  std::ofstream(data) << "payload";
  const auto dgdisk = [&](const std::string &a) {
    return program("dgdisk", "make '" + disks + "' --group DATA --file 2=" + data + " " + a);
  };
  ASSERT_EQ(dgdisk("--disks 3").status, 0);
  ASSERT_EQ(program("dgdisk", "make '" + disks + "' --group OTHER --file 2=" + data).status, 0);
  expect_asks("make '" + disks + "' --group DATA --file 2=" + data,
              [this](const std::string &a) { return program("dgdisk", a); });
  // Forced, the group is the new one alone: no disk of the old beside it.
  EXPECT_TRUE(std::filesystem::exists(disks + "/DATA_0.img"));
  EXPECT_FALSE(std::filesystem::exists(disks + "/DATA_1.img"));
  EXPECT_FALSE(std::filesystem::exists(disks + "/DATA_2.img"));
  EXPECT_TRUE(std::filesystem::exists(disks + "/OTHER_0.img"));
}

// A forced make that is refused before it writes leaves the old group whole, and the images
// of a group whose name starts with another's ("DATA_X") are never taken for that one's.
TEST_F(Refusals, AFailedForcedMakeAndAnotherGroupLeaveTheImages) {
  const std::string disks = dir() + "/disks", data = dir() + "/f";
  std::ofstream(data) << "payload";
  const auto dgdisk = [&](const std::string &a) { return program("dgdisk", a); };
  const std::string make = "make '" + disks + "' --file 2=" + data + " --group ";
  ASSERT_EQ(dgdisk(make + "DATA --disks 3").status, 0);
  ASSERT_EQ(dgdisk(make + "DATA_X --disks 2").status, 0);
  const auto before = files();
  const krgtest::Output small = dgdisk(make + "DATA --disks 3 --disk-mb 1 --force");
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("too small"), std::string::npos) << small.err;
  EXPECT_TRUE(files() == before) << "a refused make removes nothing";
  EXPECT_EQ(dgdisk("delete '" + disks + "' --group DATA --file 2").status, 0)
      << "DATA_X's images are not DATA's disks";
  ASSERT_EQ(dgdisk(make + "DATA --disks 1 --force").status, 0);
  for (const char *name : {"DATA_0", "DATA_X_0", "DATA_X_1"})
    EXPECT_TRUE(std::filesystem::exists(disks + "/" + name + ".img")) << name;
  for (const char *name : {"DATA_1", "DATA_2"})
    EXPECT_FALSE(std::filesystem::exists(disks + "/" + name + ".img")) << name;
}

// As mkfs does: a format says what it formats, here one location where the
// configuration had three.
TEST_F(Refusals, AFormatSaysWhatItFormats) {
  ASSERT_EQ(krgtool("format --locations 3").status, 0);
  const krgtest::Output r = krgtool("format --force --size-mb 300");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "krgtool: formatting slot 0: " + dir() + "/loc0.krg, 314572800 bytes\n");
}

}  // namespace
