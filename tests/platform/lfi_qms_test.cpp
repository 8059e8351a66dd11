// The portable file library and the supervisor's resource services: what
// the backup and the dependency update rely on from them.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/node_root.h"

namespace {

class FileLibrary : public TempRootTest {
 protected:
  std::string path(const char *name) const { return root_ + "/" + name; }
};

// Follows one file from creation through a sparse write and a short read to deletion, with the
// existence check before and after.
TEST_F(FileLibrary, CreatesOnlyNewFilesOwnerReadWrite) {
  const std::string p = path("f");
  lfinam *name = lfimknam(nullptr, nullptr, p.c_str(), 1, 2);
  ASSERT_NE(name, nullptr);
  // The check answers 2 for a missing file and 0 for one that exists.
  EXPECT_EQ(lfifex(nullptr, name), 2);
  const lficrtrec rec{57344, 6, "T", p.c_str(), 1, 2};
  ASSERT_EQ(lficrt(nullptr, name, &rec), 0);
  EXPECT_EQ(lfifex(nullptr, name), 0);
  EXPECT_EQ(lficrt(nullptr, name, &rec), LFI_ERROR);  // never over an existing file
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  lfifil *f = lfifini(nullptr, name, LFI_MODE_CREATE, 2, 65, 57344, 6, "T");
  ASSERT_EQ(lfiopn(nullptr, f, name), 0);
  // Moves to 10 units of 1 byte in a file that is still empty, so the write lands beyond its end
  // and leaves a gap that reads as zeros.
  ASSERT_EQ(lfiskbn(nullptr, f, 0, 10, 1), 0);
  EXPECT_EQ(lfiwr(nullptr, f, "abc", 3), 3);
  EXPECT_EQ(lfiflu(nullptr, f), 0);
  // Byte 9 is the last byte of the gap. From there only 4 bytes remain, one zero and "abc",
  // although 8 are asked for.
  ASSERT_EQ(lfiskbn(nullptr, f, 0, 9, 1), 0);
  char buf[8] = {};
  EXPECT_EQ(lfird(nullptr, f, buf, sizeof buf), 4);  // short at the end
  // The length has to be given, because a plain C string would end at the leading zero byte.
  EXPECT_EQ(std::string(buf, 4), std::string("\0abc", 4));
  EXPECT_EQ(lficls(nullptr, f), 0);
  u64 len = 0;
  EXPECT_EQ(lfilen(nullptr, name, &len), 0);
  // 10 bytes of gap plus the 3 written.
  EXPECT_EQ(len, 13u);
  EXPECT_EQ(lfidlb(nullptr, name), 0);
  EXPECT_EQ(lfifex(nullptr, name), 2);
  lfifno(nullptr, name);
}

TEST_F(FileLibrary, EachCallIsAFaultPointOnItsPath) {
  const std::string p = path("g"), other = path("h");
  std::ofstream(p) << "x";
  std::ofstream(other) << "y";
  lfinam *name = lfimknam(nullptr, nullptr, p.c_str(), 1, 2);
  lfinam *name2 = lfimknam(nullptr, nullptr, other.c_str(), 1, 2);
  // Tied to the path of p, so deleting the other file neither fails nor uses the fault up.
  krg_fault_add("lfidlb", 1, KRG_FAULT_FAIL, 0, p.c_str());
  EXPECT_EQ(lfidlb(nullptr, name2), 0);
  EXPECT_EQ(lfidlb(nullptr, name), LFI_ERROR);
  // The failed delete must leave the file in place.
  EXPECT_EQ(lfifex(nullptr, name), 0);
  // With no path given, the fault applies whichever file is opened.
  krg_fault_add("lfiopn", 1, KRG_FAULT_FAIL, 0, nullptr);
  lfifil *f = lfifini(nullptr, name, LFI_MODE_OPEN, 2, 65, 57344, 6, "T");
  EXPECT_EQ(lfiopn(nullptr, f, name), LFI_ERROR);
  // A file object whose open failed still has to be closed, and closing it succeeds.
  EXPECT_EQ(lficls(nullptr, f), 0);
  // A directory is no file of the library's.
  lfinam *dir = lfimknam(nullptr, nullptr, root_.c_str(), 1, 2);
  f = lfifini(nullptr, dir, LFI_MODE_OPEN, 2, 65, 57344, 6, "T");
  EXPECT_EQ(lfiopn(nullptr, f, dir), LFI_ERROR);
  EXPECT_EQ(lfidlb(nullptr, dir), LFI_ERROR);
  lficls(nullptr, f);
  for (lfinam *n : {name, name2, dir}) lfifno(nullptr, n);
}

// A file written from its start: made when missing, emptied when there, one
// line per record of a text file; never through a link or onto a directory.
TEST_F(FileLibrary, ReplacesOnlyRegularFilesAndEndsTextRecords) {
  const std::string target = path("target"), link = path("link");
  std::ofstream(target) << "old contents";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  lfinam *dir = lfimknam(nullptr, nullptr, root_.c_str(), 1, 2);
  // A name can be built from a directory name and a leaf; the joined text must equal the full
  // path.
  lfinam *text = lfimknam(nullptr, dir, "target", 1, 2);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(lfinamtext(nullptr, text), target.c_str());
  lfifil *f = lfifini(nullptr, text, LFI_MODE_REPLACE, 0, 0, 4096, LFI_KIND_TEXT, "T");
  ASSERT_EQ(lfiopn(nullptr, f, text), 0);
  EXPECT_EQ(lfi_open_files(), 1u);
  // The result counts the caller's 3 bytes, not the newline added to end the record.
  EXPECT_EQ(lfiwr(nullptr, f, "one", 3), 3);
  EXPECT_EQ(lfiwr(nullptr, f, "two", 3), 3);
  EXPECT_EQ(lficls(nullptr, f), 0);
  EXPECT_EQ(lfi_open_files(), 0u);
  std::ifstream in(target);
  // Read only after lficls, once both records are complete in the file. The old contents were
  // longer, so the exact match also shows they were cut off.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "one\ntwo\n");

  lfinam *through = lfimknam(nullptr, dir, "link", 1, 2);
  // A link to a regular file and a directory are both refused at open, even in the mode that may
  // replace a file.
  for (lfinam *n : {through, dir}) {
    f = lfifini(nullptr, n, LFI_MODE_REPLACE, 0, 0, 4096, LFI_KIND_BINARY, "T");
    EXPECT_EQ(lfiopn(nullptr, f, n), LFI_ERROR) << lfinamtext(nullptr, n);
    lficls(nullptr, f);
  }
  u64 len = 0;
  EXPECT_EQ(lfilen(nullptr, text, &len), 0);
  // "one" and "two" with their newlines make 4 + 4 bytes.
  EXPECT_EQ(len, 8u);  // the target behind the link is untouched
  // An empty leaf gives no name object, and neither does one of LFI_NAME_MAX characters.
  EXPECT_EQ(lfimknam(nullptr, dir, "", 1, 2), nullptr);
  EXPECT_EQ(lfimknam(nullptr, dir, std::string(LFI_NAME_MAX, 'n').c_str(), 1, 2), nullptr);
  for (lfinam *n : {text, through, dir}) lfifno(nullptr, n);
}

// A text file reads back record by record as it was written (a longer
// record cut, its rest dropped; a last record without its newline kept),
// and a seek counts units of the size it is given.
TEST_F(FileLibrary, ReadsTextRecordsBackAndSeeksInUnits) {
  const std::string p = path("records");
  std::ofstream(p) << "one\n\nabcdefgh\nlast";
  lfinam *name = lfimknam(nullptr, nullptr, p.c_str(), 1, 2);
  lfifil *f = lfifini(nullptr, name, LFI_MODE_OPEN, 0, 0, 6, LFI_KIND_TEXT, "T");
  ASSERT_EQ(lfiopn(nullptr, f, name), 0);
  // Room for 5 characters and the terminating NUL, so "abcdefgh" comes back as "abcde" and "fgh"
  // is dropped.
  char buf[6];
  const struct {
    long result;
    const char *text;
  } records[] = {{3, "one"}, {0, ""}, {5, "abcde"}, {4, "last"}, {LFI_END, ""}, {LFI_END, ""}};
  for (const auto &r : records) {
    EXPECT_EQ(lfird(nullptr, f, buf, sizeof buf), r.result) << r.text;
    EXPECT_STREQ(buf, r.text);
  }
  // A seek starts the records again from where it lands.
  ASSERT_EQ(lfiskbn(nullptr, f, 0, 1, 4), 0);
  EXPECT_EQ(lfird(nullptr, f, buf, sizeof buf), 0);
  EXPECT_EQ(lfiwr(nullptr, f, "x", 1), LFI_ERROR);  // opened to read only
  EXPECT_EQ(lficls(nullptr, f), 0);

  f = lfifini(nullptr, name, LFI_MODE_OPEN, 0, 0, 4, LFI_KIND_BINARY, "T");
  ASSERT_EQ(lfiopn(nullptr, f, name), 0);
  // A unit size of zero is refused.
  EXPECT_EQ(lfiskbn(nullptr, f, 0, 1, 0), LFI_ERROR);
  // Two units of 5 bytes land on byte 10, the "f" of "abcdefgh". A binary read does not stop at
  // the newline, so it returns "fgh" and the newline.
  ASSERT_EQ(lfiskbn(nullptr, f, 0, 2, 5), 0);
  EXPECT_EQ(lfird(nullptr, f, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "fgh\n");
  EXPECT_EQ(lficls(nullptr, f), 0);
  lfifno(nullptr, name);
}

// The standard files stay open through lficls and take no seek or read.
TEST_F(FileLibrary, StandardFilesAreNeverClosed) {
  lfifil *out = lfistd(nullptr, LFI_STDOUT);
  EXPECT_EQ(lfiwr(nullptr, out, "", 0), 0);
  EXPECT_EQ(lfiflu(nullptr, out), 0);
  EXPECT_EQ(lficls(nullptr, out), 0);
  // The same object comes back after lficls, so closing did not discard it.
  EXPECT_EQ(lfistd(nullptr, LFI_STDOUT), out);
  EXPECT_NE(lfistd(nullptr, LFI_STDERR), out);
  EXPECT_EQ(lfiskbn(nullptr, out, 0, 0, 1), LFI_ERROR);
  char c;
  EXPECT_EQ(lfird(nullptr, out, &c, 1), LFI_ERROR);
  // The standard files are left out of the open count.
  EXPECT_EQ(lfi_open_files(), 0u);
}

class Supervisor : public TempRootTest {
 protected:
  // Reads the stored registration back as plain text; a missing file gives an empty string.
  std::string record() const {
    std::ifstream f(root_ + "/supervisor/vex.qmsd");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

TEST_F(Supervisor, KeepsTheLastRegistrationOrReportsItsRefusal) {
  clsqms_api *api = nullptr;
  ASSERT_EQ(clsqms_init_qms(&api, 0, 0, 136), 0);
  clsqms_res *res = nullptr;
  clsqms_reslist *list = nullptr, *results = nullptr;
  ASSERT_EQ(clsqms_res_create(api, "vex.qmsd", &res), 0);
  ASSERT_EQ(clsqms_res_set_attr(res, "A", "1"), 0);
  ASSERT_EQ(clsqms_res_set_attr(res, "B", "2"), 0);
  // Setting "A" again replaces its value but keeps its place, which is why the record shows A=3
  // ahead of B=2.
  ASSERT_EQ(clsqms_res_set_attr(res, "A", "3"), 0);
  ASSERT_EQ(clsqms_reslist_create(api, &list), 0);
  ASSERT_EQ(clsqms_reslist_append(list, res), 0);
  ASSERT_EQ(clsqms_reslist_create(api, &results), 0);
  ASSERT_EQ(clsqms_register_resource2(list, 16, nullptr, nullptr, results), 0);
  // The attributes come in the order first set, followed by the flags given to the registration.
  EXPECT_EQ(record(), "A=3\nB=2\nflags=16\n");
  clsqms_res *first = nullptr;
  // A nonzero result here means the list has no first entry.
  EXPECT_NE(clsqms_reslist_first(results, &first), 0);  // nothing refused

  krg_fault_add("clsqms_register_resource2", 2, KRG_FAULT_FAIL, 0, nullptr);
  EXPECT_NE(clsqms_register_resource2(list, 81, nullptr, nullptr, results), 0);
  // Still flags=16 and not 81: a refused registration must leave the earlier record whole.
  EXPECT_EQ(record(), "A=3\nB=2\nflags=16\n");
  // The same results list is passed to both registrations; after the refusal it holds an entry
  // with a nonzero status and a message.
  ASSERT_EQ(clsqms_reslist_first(results, &first), 0);
  int status = 0;
  const char *message = nullptr;
  ASSERT_EQ(clsqms_res_get_op_status(first, &status, &message), 0);
  EXPECT_NE(status, 0);
  EXPECT_NE(message, nullptr);
  // The lists are destroyed while the api still exists, and ending the api comes last. That call
  // takes the address of the pointer and sets it to null.
  EXPECT_EQ(clsqms_reslist_destroy(results), 0);
  EXPECT_EQ(clsqms_reslist_destroy(list), 0);
  EXPECT_EQ(clsqms_term_qms(&api), 0);
  EXPECT_EQ(api, nullptr);
}

}  // namespace
