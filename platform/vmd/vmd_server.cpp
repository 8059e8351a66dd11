// The instance's life: formatting and mounting, the profile, the member file, the session and
// control sockets, and the heartbeat.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "../faults/fault_point.h"
#include "hooks.h"
#include "vmd_int.h"

namespace {

// Runs the instance from start to stop. Starting takes the root's lock, prepares the groups and
// sockets, publishes the member record and then launches three threads: one accepts sessions, one
// answers control lines, one beats the disks. Each session gets its own thread, which records its
// number when it ends so that another thread can join it. Stopping wakes and joins the three loops
// before it ends the sessions. The state's lock guards what statements see, sessions_mu the
// session tables, and stop_mu the stop flag.
constexpr size_t kSocketPathMax = 107;
constexpr size_t kPubMax = 255;
constexpr u32 kMaxMembers = 64;

// Readers see either the old file or the complete new one. The temporary file lies beside the
// target because rename cannot cross file systems, and it is synced first so that the new name
// does not reach the disk ahead of its bytes.
bool write_atomic(const std::string &path, const std::string &bytes) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

int listen_on(const std::string &path, std::string *err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() > kSocketPathMax) {
    *err = "socket path " + path + " is longer than 107 bytes";
    return -1;
  }
  // The length check leaves at least one byte of the zeroed 108-byte sun_path as the terminator.
  memcpy(a.sun_path, path.data(), path.size());
  unlink(path.c_str());  // a dead instance's socket
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    *err = "cannot listen on " + path + ": " + strerror(errno);
    return -1;
  }
  return fd;
}

// Stores the low byte first whatever the host's byte order: 300 becomes 2c 01. Both bytes must
// already exist in the string.
void put16(std::string &s, size_t at, u16 v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace


namespace {

void serve_session(vmd_server *s, int fd, u64 id) {
  vmd::Session se;
  se.fd = fd;
  ucred peer{};
  socklen_t plen = sizeof peer;
  // The peer's user is looked up once per connection and handed to answer with each message.
  const bool same_user = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) == 0 && peer.uid == geteuid();
  std::string body;
  while (dalwire::recv_msg(fd, &body)) {
    dalwire::Reply r;
    u32 delay = 0;
    {
      std::lock_guard<std::mutex> lock(s->state.mu);
      delay = s->state.delay_ms;
      // Messages of all sessions are answered one at a time under the state's lock. A message that
      // ends the session gets no reply.
      if (!vmd::answer(s->state, se, same_user, body, &r)) break;
    }
    // Sleeps after the lock is released, so an injected delay holds up this session and not the
    // others.
    if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!dalwire::send_msg(fd, dalwire::encode(r))) break;
  }
  // The accept loop joins this thread at its next connection, or the stop does.
  std::lock_guard<std::mutex> lock(s->sessions_mu);
  // Erasing and closing under one lock keeps vmd_kill_sessions from shutting down a descriptor
  // number that has been reused. The number of the session goes into the finished list last, and
  // the thread takes no further lock, so joining it under sessions_mu cannot deadlock.
  s->session_fds.erase(fd);
  close(fd);
  s->finished.push_back(id);
}

// Joins the sessions that ended, so that their stacks go; under sessions_mu.
void reap_locked(vmd_server *s) {
  for (const u64 id : s->finished) {
    auto it = s->session_threads.find(id);
    if (it == s->session_threads.end()) continue;
    it->second.join();
    s->session_threads.erase(it);
  }
  s->finished.clear();
}

// A session for a new connection; one that cannot be started refuses that
// connection alone.
void start_session(vmd_server *s, int fd) {
  // Held until the thread is stored in the map. A session that ends at once must wait for this
  // lock, so its number cannot reach the finished list before its thread can be found.
  std::lock_guard<std::mutex> lock(s->sessions_mu);
  reap_locked(s);
  const u64 id = s->next_session++;
  try {
    s->session_fds.insert(fd);
    // The map entry is made before the thread starts. If adding it failed with the thread already
    // running, destroying the joinable thread object would end the process.
    std::thread &t = s->session_threads[id];
    // An injected failure is the one the system gives when it has no thread to spare.
    if (krg_fault_hit("vmd_session", nullptr, nullptr) != KRG_FAULT_NONE)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    t = std::thread(serve_session, s, fd, id);
    return;
  } catch (const std::exception &e) {
    s->session_threads.erase(id);
    s->session_fds.erase(fd);
    clsdprft(clsdgetcompid("VMD"), 0, "vmd: cannot start a session (%zu running): %s; connection refused",
             s->session_threads.size(), e.what());
  }
  close(fd);
}

// Accepts until the wake pipe is written.
template <class F>
void accept_loop(vmd_server *s, int lfd, F handle) {
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is left unread, so the pipe stays readable and a single write stops both
    // accept loops.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // The handler takes over the descriptor and closes it. A failed accept is ignored and the loop
    // polls again.
    if (fd >= 0) handle(fd);
  }
}

// Runs in the control thread itself, so control connections are served one after another. A line
// ends at a newline, at the end of input or at 4096 bytes; closing the socket marks the end of the
// answer.
void serve_ctl(vmd_server *s, int fd) {
  std::string line;
  char c;
  while (line.size() < 4096 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  ucred peer{};
  socklen_t plen = sizeof peer;
  std::string answer = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) == 0 && peer.uid == geteuid()
                           ? vmd_control(s, line)
                           : "error: not the instance's user\n";
  dalwire::write_all(fd, answer.data(), answer.size());
  close(fd);
}

// Holds stop_mu except while waiting, so a stop cannot slip in unnoticed between the check of the
// flag and the wait. The wait has no predicate, so an early wake merely beats sooner. A stop waits
// for a beat in progress.
void beat(vmd_server *s) {
  const std::string dir = s->config.root + "/disks";
  std::unique_lock<std::mutex> lock(s->stop_mu);
  while (!s->stopping) {
    bool on;
    {
      std::lock_guard<std::mutex> l(s->state.mu);
      on = s->state.heartbeat;
    }
    if (on) {
      char why[256];
      dg_disk_beat(dir.c_str(), why, sizeof why);
    }
    s->stop_cv.wait_for(lock, std::chrono::seconds(1));
  }
}

bool publish(vmd_server *s, std::string *err) {
  const std::string gs = s->config.root + "/gs";
  const std::string node_file = gs + "/local_node";
  if (krg_mkdirs((gs + "/RGM_ALL").c_str()) != 0) {
    *err = "cannot create " + gs;
    return false;
  }
  // A missing local_node file is created with number 1; one that holds no number also gives 1 but
  // is left as it is.
  u32 node = 1;
  FILE *f = fopen(node_file.c_str(), "r");
  if (f != nullptr) {
    unsigned v = 0;
    if (fscanf(f, "%u", &v) == 1) node = v;
    fclose(f);
  } else if (!write_atomic(node_file, "1\n")) {
    *err = "cannot write " + node_file;
    return false;
  }
  if (node >= kMaxMembers) {
    *err = "node number " + std::to_string(node) + " is not a member number";
    return false;
  }
  // node at 6, home length at 10, SID at 12, home at 44, then the bequeath item (type 1).
  const std::string sid = "+VMD" + std::to_string(node), home = s->config.root;
  // The zero fill ends the SID, whose six characters at most fit well within bytes 12 to 43.
  std::string rec(44, '\0');
  put16(rec, 6, static_cast<u16>(node));
  put16(rec, 10, static_cast<u16>(home.size()));
  memcpy(&rec[12], sid.data(), sid.size());
  rec += home;
  rec += '\0';
  std::string head(2, '\0');
  // Type 1 sits above the low ten bits, which hold the length. A 20-byte socket path gives 1024 +
  // 20 = 1044, stored as 14 04.
  put16(head, 0, static_cast<u16>((1u << 10) | s->sock.size()));
  rec += head + s->sock;
  if (rec.size() > kPubMax) {
    *err = "node root too long for the member record (" + std::to_string(rec.size()) + " bytes)";
    return false;
  }
  s->member_file = gs + "/RGM_ALL/" + std::to_string(node);
  if (!write_atomic(s->member_file, rec)) {
    *err = "cannot write " + s->member_file;
    return false;
  }
  return true;
}

void close_fds(vmd_server *s) {
  for (int *fd : {&s->listen_fd, &s->ctl_fd, &s->lock_fd, &s->wake[0], &s->wake[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

}  // namespace

vmd_server *vmd_start(const vmd_config &config, std::string *err) {
  auto s = std::make_unique<vmd_server>();
  s->config = config;
  const std::string &root = config.root;
  const std::string dir = root + "/vmd";
  s->sock = dir + "/vmd.sock";
  s->ctl_sock = dir + "/ctl.sock";
  if (root.empty() || root[0] != '/') {
    *err = "the root must be an absolute path";
    return nullptr;
  }
  if (s->sock.size() > kSocketPathMax) {
    *err = "socket path " + s->sock + " is longer than 107 bytes";
    return nullptr;
  }
  if (krg_mkdirs(dir.c_str()) != 0 || krg_mkdirs((root + "/disks").c_str()) != 0 ||
      krg_mkdirs((root + "/cluster").c_str()) != 0) {
    *err = "cannot create the directories under " + root;
    return nullptr;
  }
  // One instance per root: a dead one's lock is gone with it.
  s->lock_fd = open((dir + "/vmd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Taken before any image is formatted or any socket file unlinked, so a second start on the same
  // root fails without disturbing the running instance. The descriptor stays open to keep the
  // lock.
  if (s->lock_fd < 0 || flock(s->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    *err = "another instance runs on " + root;
    close_fds(s.get());
    return nullptr;
  }
  if (!vmd::format_missing(config, err) || !vmd::mount_all(root + "/disks", &s->state.groups, err) ||
      !write_atomic(root + "/cluster/profile", "DGM-Profile DiscoveryString=" + root + "/disks/*.img\n") ||
      pipe2(s->wake, O_CLOEXEC) != 0) {
    if (err->empty()) *err = "cannot write the cluster profile";
    close_fds(s.get());
    return nullptr;
  }
  s->listen_fd = listen_on(s->sock, err);
  if (s->listen_fd >= 0) s->ctl_fd = listen_on(s->ctl_sock, err);
  // A failed session socket leaves ctl_fd at -1, so one test covers both. Publishing comes after
  // both sockets listen, so a client that finds the record can connect, even before the accept
  // thread runs.
  if (s->ctl_fd < 0 || !publish(s.get(), err)) {
    close_fds(s.get());
    return nullptr;
  }
  // The threads keep this plain pointer; it stays valid because vmd_stop joins them before
  // deleting the server.
  vmd_server *raw = s.get();
  s->accept_thread = std::thread([raw] {
    accept_loop(raw, raw->listen_fd, [raw](int fd) { start_session(raw, fd); });
  });
  s->ctl_thread = std::thread([raw] { accept_loop(raw, raw->ctl_fd, [raw](int fd) { serve_ctl(raw, fd); }); });
  s->beat_thread = std::thread(beat, raw);
  return s.release();
}

const std::string &vmd_socket(const vmd_server *server) { return server->sock; }

void vmd_kill_sessions(vmd_server *s) {
  std::lock_guard<std::mutex> lock(s->sessions_mu);
  // Shuts down without closing, as each descriptor belongs to its session thread. The blocked
  // receive then ends and the thread cleans up after itself.
  for (int fd : s->session_fds) shutdown(fd, SHUT_RDWR);
}

void vmd_unpublish(vmd_server *s) {
  if (!s->member_file.empty()) unlink(s->member_file.c_str());
}

// Frees the server, so the pointer is dead afterwards; NULL is ignored. The member file goes
// first, so that new clients stop finding the instance while it winds down.
void vmd_stop(vmd_server *s, bool unpublish) {
  if (s == nullptr) return;
  if (unpublish) vmd_unpublish(s);
  char c = 1;
  if (write(s->wake[1], &c, 1) != 1) perror("vmd: wake");
  {
    std::lock_guard<std::mutex> lock(s->stop_mu);
    s->stopping = true;
  }
  s->stop_cv.notify_all();
  // The accept thread must end before the sessions are killed, or a connection accepted in between
  // would be missed and its join could wait without end.
  s->accept_thread.join();
  s->ctl_thread.join();
  s->beat_thread.join();
  vmd_kill_sessions(s);
  std::map<u64, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(s->sessions_mu);
    // The threads are moved out and joined without sessions_mu, because each ending session needs
    // that lock to finish.
    threads.swap(s->session_threads);
  }
  for (auto &t : threads) t.second.join();
  // The socket files go while the lock is still held; unlinking them after close_fds could remove
  // those of a new instance.
  unlink(s->sock.c_str());
  unlink(s->ctl_sock.c_str());
  close_fds(s);
  delete s;
}

// Reads until the instance closes the connection, which is how the answer ends. True means that
// the line was sent, not that the command succeeded; an error arrives as answer text.
bool vmd_ctl_send(const std::string &root, const std::string &line, std::string *answer) {
  const std::string path = root + "/vmd/ctl.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() > kSocketPathMax) return false;
  memcpy(a.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  const std::string msg = line + "\n";
  bool ok = dalwire::write_all(fd, msg.data(), msg.size());
  answer->clear();
  char buf[4096];
  ssize_t n;
  while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) answer->append(buf, static_cast<size_t>(n));
  close(fd);
  return ok;
}
