// Trace dumps: the exact text of a handle dumped field by field, the dumps of
// a live store, and the answers to missing structures.
#include <functional>
#include <regex>

#include "support/registry_fixture.h"

namespace krgtest {
namespace {

// Dump lines without the component and level prefix of the trace stand-in.
std::string dump_text(const std::string &trace) {
  // The multiline flag makes ^ match at the start of each line and not just of the whole text. The
  // pattern takes one word and a level of 0, so a line traced at another level keeps its prefix
  // and shows up as a difference. Being static, it is compiled once.
  static const std::regex prefix("^\\S+ 0 ", std::regex::multiline);
  return std::regex_replace(trace, prefix, "");
}

// Compares the complete text, so a field added, dropped, moved or reworded in the dump has to be
// changed here too. That strictness is possible because an empty handle has no addresses, paths or
// page images that vary between runs.
TEST(TraceDump, EmptyHandleGoldenText) {
  RegStore store(0);
  // Value initialisation zeroes every field, which is what makes each number print as 0 and each
  // pointer as NULL or [0x0].
  proprhandle h{};
  prop_ctx ctx{};
  // Set by hand because no setup has run on this context; its text appears in the first line of
  // the expected dump.
  u_set_tag(&ctx, PROPR_CTX_TAG);
  // Without a handle the dump stops with a refusal, as MissingStructuresAreRefused shows for the
  // bare context.
  ctx.propb_ctx = &h;
  RegStore::trace();
  // A handle with no log still dumps successfully. The missing log becomes one line between its
  // begin and end markers, although proprdc_propr_log called directly with NULL returns 13.
  EXPECT_EQ(prop_dump_ctx(&ctx), 0u);
  // Each of the five location slots gives six lines, from the native handle to the total votes,
  // even with no device configured. The uid and gid lists also print NULL entries while their
  // cached counts are 0.
  EXPECT_EQ(dump_text(RegStore::trace()),
            "proprdc: backend_ctx->prop_ctx_tag=PROPCTXT\n"
            "proprdc: backend_ctx->prop_valid=0\n"
            "proprdc: backend_ctx->prop_boot_mode=0\n"
            "proprdc: begin dumping backenctx->prop_ctx\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_sctx=[0x0]\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native[0] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_state[0]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_numpage[0]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_filename[0]=\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_my_votes[0]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_total_votes[0]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native[1] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_state[1]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_numpage[1]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_filename[1]=\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_my_votes[1]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_total_votes[1]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native[2] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_state[2]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_numpage[2]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_filename[2]=\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_my_votes[2]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_total_votes[2]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native[3] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_state[3]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_numpage[3]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_filename[3]=\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_my_votes[3]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_total_votes[3]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native[4] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_state[4]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_native_numpage[4]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_filename[4]=\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_my_votes[4]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_total_votes[4]=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_read_device=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_configured_device_count=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_recover_dev_flag=0\n"
            "proprdc_proprhandle: propb_ctx->numpage=0\n"
            "proprdc_proprhandle: propb_ctx->totalsize=0\n"
            "proprdc_proprhandle: propb_ctx->num_free=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_krgid=0\n"
            "proprdc_proprhandle: propb_ctx->version[0]=0\n"
            "proprdc_proprhandle: propb_ctx->version[1]=0\n"
            "proprdc_proprhandle: propb_ctx->bootbuf=[0x0]\n"
            "proprdc_proprhandle: propb_ctx->superbuf=[0x0]\n"
            "proprdc_proprhandle: begin dumping propb_ctx->proprhandle_propr_log\n"
            "proprdc_propr_log: proprhandle_propr_log is NULL\n"
            "proprdc_proprhandle: end dumping propb_ctx->proprhandle_propr_log\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_fcl=[0x0]\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_num_fcl=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_free_page_list_max=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_free_page_list_used=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_bootlevel=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_last_fcl=0\n"
            "proprdc_proprhandle: propb_ctx->super_block_addr=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_isvalidlog=0\n"
            "proprdc_proprhandle: propb_ctx->root_key_addr=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_odbst=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_gdbst=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_rtnst=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_lsst=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_num_log=0\n"
            "proprdc_proprhandle: propb_ctx->ndk_addr=0\n"
            "proprdc_proprhandle: propb_ctx->num_ndk=0\n"
            "proprdc_proprhandle: propb_ctx->metactx=[0x0]\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_uid[0] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_num_cached_uid=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_num_uid=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_gid[0] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_gid[1] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_gid[2] is NULL\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_num_cached_gid=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_num_gid=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_krgctx=[0x0]\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_os_min_block_size=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_islocal_only=0\n"
            "proprdc_proprhandle: propb_ctx->proprhandle_upgrade_state=0\n"
            "proprdc: end dumping backenctx->propb_ctx\n"
            "proprdc: backend_ctx->metactx=[0x0]\n"
            "proprdc: backend_ctx->prop_sctx=[0x0]\n"
            "proprdc: backend_ctx->prop_sltsmx=[0x0]\n"
            "proprdc: backend_ctx->prop_sclsctx=[0x0]\n"
            "proprdc: backend_ctx->prop_ctx_krgctx=[0x0]\n");
}

// Checks the parts an empty handle cannot show: page images, bitmaps and cached names. Their
// content differs between runs, so the test looks for chosen lines in order instead of comparing
// the whole text.
TEST(TraceDump, LiveStoreDumpsImagesBitmapsAndNames) {
  RegStore store(1);
  // Passed to setup so that the krgid line has a known value to look for.
  u32 id = 77;
  ASSERT_EQ(store.setup(prkrg_install_level, &id), 0u);
  // Discards the lines setup traced, which could otherwise satisfy a search meant for the dump.
  RegStore::trace();
  ASSERT_EQ(prop_dump_ctx(store.ctx), 0u);
  const std::string text = dump_text(RegStore::trace());
  // Sections in the order the dump writes them.
  const char *const in_order[] = {
      "proprdc: backend_ctx->prop_ctx_tag=PROPCTXT",
      "proprdc_proprhandle: propb_ctx->proprhandle_native_state[0]=3",
      "proprdc_proprhandle: propb_ctx->proprhandle_filename[0]=",
      "proprdc_proprhandle: propb_ctx->proprhandle_krgid=77",
      "proprdc_proprhandle: propb_ctx->bootbuf (4096 bytes)",
      "proprdc_proprhandle: propb_ctx->superbuf (4096 bytes)",
      "proprdc_propr_log: propr_log_buf (4096 bytes)",
      "proprdc_proprhandle: propb_ctx->proprhandle_num_fcl=3",
      "proprdc_proprhandle: begin dumping propb_ctx->proprhandle_fcl[0]",
      "proprdc_propr_hdr: propr_fcl_hdr->propr_hdr_checksum_enabled=",
      "proprdc_proprhandle: propr_fcl_hdr->propr_hdr_magic_string[0]=75",
      "proprdc_propr_fcl: proprhandle_fcl->propr_fcl_page (4064 bytes)",
      "proprdc_proprhandle: end dumping propb_ctx->proprhandle_fcl[2]",
      "proprdc_proprhandle: propb_ctx->proprhandle_upgrade_state=16",
      "proprdc: backend_ctx->prop_ctx_krgctx=[0x",
  };
  // Position of the last match. Each search starts from it, so a section written too early is not
  // found and the test fails, even if its text is in the dump. The sizes fit together: a bitmap's
  // 4064 bytes are a 4096-byte page less 32 bytes, and with three bitmaps the last one dumped is
  // number 2.
  size_t at = 0;
  for (const char *want : in_order) {
    const size_t found = text.find(want, at);
    // Has to be an ASSERT: after a miss, found is npos, and going on from there would make every
    // later section look missing as well.
    ASSERT_NE(found, std::string::npos) << want;
    at = found;
  }
  // The first keys' owner and group are cached under id 1.
  EXPECT_NE(text.find("proprdc_proprhandle: propb_ctx->proprhandle_uid[1]=root"),
            std::string::npos);
  // Together with the check after it, this shows that the group list holds dba under id 1 and
  // still prints the empty entry that follows.
  EXPECT_NE(text.find("proprdc_proprhandle: propb_ctx->proprhandle_gid[1]=dba"), std::string::npos);
  EXPECT_NE(text.find("proprdc_proprhandle: propb_ctx->proprhandle_gid[2] is NULL"),
            std::string::npos);
}

// Each dump function checks the context, then the handle behind it, then the structure it is to
// print. The cases break one of these at a time and expect the matching message.
TEST(TraceDump, MissingStructuresAreRefused) {
  RegStore store(0);
  // Zeroed structures are enough here, since every call is refused before it prints any of their
  // fields.
  proprhandle h{};
  propr_log log{};
  propr_fcl fcl{};
  // Has no handle behind it, so it passes the check for a NULL context and fails the next one.
  prop_ctx bare{};
  prop_ctx ctx{};
  // Gives this context a handle, so the cases that use it get as far as the check of the structure
  // argument.
  ctx.propb_ctx = &h;
  struct Case {
    // The codes differ by function: the log dump answers 3 for a missing context or handle and 13
    // for a missing log, while the other functions answer 26 throughout.
    u32 rc;
    const char *trace;
    // The lambdas capture the structures above by reference, which is sound because they are
    // called in the loop below, while those locals still exist.
    std::function<u32()> call;
  };
  const Case cases[] = {
      {26, "proprdc: backend_ctx is NULL", [&] { return proprdc(nullptr); }},
      {26, "proprdc: handle is NULL", [&] { return proprdc(&bare); }},
      {26, "proprdc_proprhandle: backend_ctx is NULL",
       [&] { return proprdc_proprhandle(nullptr, &h); }},
      {26, "proprdc_proprhandle: handle is NULL", [&] { return proprdc_proprhandle(&bare, &h); }},
      {26, "proprdc_proprhandle: propb_ctx is NULL",
       [&] { return proprdc_proprhandle(&ctx, nullptr); }},
      {3, "proprdc_propr_log: backend_ctx is NULL",
       [&] { return proprdc_propr_log(nullptr, &log); }},
      {3, "proprdc_propr_log: handle is NULL", [&] { return proprdc_propr_log(&bare, &log); }},
      {13, "proprdc_propr_log: proprhandle_propr_log is NULL",
       [&] { return proprdc_propr_log(&ctx, nullptr); }},
      {26, "proprdc_propr_fcl: backend_ctx is NULL",
       [&] { return proprdc_propr_fcl(nullptr, &fcl); }},
      {26, "proprdc_propr_fcl: handle is NULL", [&] { return proprdc_propr_fcl(&bare, &fcl); }},
      {26, "proprdc_propr_fcl: proprhandle_fcl is NULL",
       [&] { return proprdc_propr_fcl(&ctx, nullptr); }},
      {26, "proprdc_propr_hdr: backend_ctx is NULL",
       [&] { return proprdc_propr_hdr(nullptr, &fcl.propr_fcl_hdr); }},
      {26, "proprdc_propr_hdr: handle is NULL",
       [&] { return proprdc_propr_hdr(&bare, &fcl.propr_fcl_hdr); }},
      {26, "proprdc_propr_hdr: propr_fcl_hdr is NULL",
       [&] { return proprdc_propr_hdr(&ctx, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trace);
    // Empties the trace for each case, as the comparison below covers everything written since.
    RegStore::trace();
    EXPECT_EQ(c.call(), c.rc);
    // Compares for equality, unlike the searches in the live dump. The refusal must be the one
    // line written, so a function that printed a begin marker or a field before its check would
    // fail.
    EXPECT_EQ(dump_text(RegStore::trace()), std::string(c.trace) + "\n");
  }
}

}  // namespace
}  // namespace krgtest
