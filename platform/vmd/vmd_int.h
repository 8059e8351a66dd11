/* Inside the instance stand-in: its groups, open files, counters and
 * injected behaviour, shared by the session, statement and control code. */
#ifndef KRG_PLATFORM_VMD_INT_H
#define KRG_PLATFORM_VMD_INT_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../dal/dal_wire.h"
#include "../dgm/dg_disk.h"
#include "vmd.h"

namespace vmd {

struct Group {
  std::string name;                // upper case, as in the disk headers
  std::vector<std::string> paths;  // by disk number
  u32 au_size = 0;
  u64 disk_bytes = 0;
  bool mounted = true;
};

struct OpenFile {
  std::string group;
  u32 number = 0;
  bool writable = false;
  bool committed = false;
  std::unique_ptr<dg_file_map> map;
};

// Injected behaviour of one statement.
struct Injection {
  u32 fail_count = 0;
  u32 fail_code = 0;
  i64 short_bytes = -1;  // next call moves at most this many bytes
  i64 long_bytes = -1;   // next call reports this many bytes
};

struct Session {
  int fd = -1;
  bool begun = false;
  u32 next_handle = 1;
  std::map<u32, OpenFile> files;
};

struct State {
  std::mutex mu;
  std::vector<Group> groups;
  std::map<std::string, u64> counts;  // per statement name, and "prepare"
  std::map<std::string, Injection> inject;
  std::vector<std::string> log;  // "read BLOCK LENGTH"
  u32 delay_ms = 0;
  bool heartbeat = true;
};

// The statements the instance knows, in the order `stats` lists them.
constexpr int kStatements = 17;
extern const char *const kStatementNames[kStatements];
// The statement's index (1-based) for its exact text, 0 for any other text.
u32 statement_id(const std::string &text);
// Runs statement `id` with the binds of one execute message.
dalwire::Reply execute(State &st, Session &se, u32 id, const std::vector<dalwire::Bind> &binds);
// The reply to one client message of a session (the caller holds st.mu);
// false when the message ends the session.
bool answer(State &st, Session &se, bool same_user, const std::string &body, dalwire::Reply *r);

// Groups: formatting, mounting and the bytes of their files.
bool format_missing(const vmd_config &c, std::string *err);
bool mount_all(const std::string &disks_dir, std::vector<Group> *out, std::string *err);
Group *find_group(State &st, const std::string &name);  // without case
std::vector<const char *> c_paths(const Group &g);
// Moves up to `length` bytes at byte `offset` of the file (reads: into buf).
bool file_io(const Group &g, const OpenFile &f, bool write, u64 offset, std::string *buf);

std::string error_text(u32 code, const std::string &what);

}  // namespace vmd

struct vmd_server {
  vmd_config config;
  std::string sock, ctl_sock, member_file;
  int lock_fd = -1, listen_fd = -1, ctl_fd = -1;
  int wake[2] = {-1, -1};  // written to stop the accept loops
  vmd::State state;
  std::mutex sessions_mu;
  std::set<int> session_fds;
  std::map<u64, std::thread> session_threads;  // by session number
  std::vector<u64> finished;                   // sessions that ended, not yet joined
  u64 next_session = 0;
  std::thread accept_thread, ctl_thread, beat_thread;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
};

// Control actions that reach past the state.
void vmd_kill_sessions(vmd_server *s);
void vmd_unpublish(vmd_server *s);

#endif /* KRG_PLATFORM_VMD_INT_H */
