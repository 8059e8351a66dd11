/* The volume-manager instance stand-in: one per node root.  It formats and
 * mounts the disk groups whose images lie in <root>/disks, serves sessions
 * of the call interface on <root>/vmd/vmd.sock (same user only), answers
 * the disk-group library's statements, publishes itself in group services
 * (<root>/gs/RGM_ALL/<node number>), rewrites each disk's heartbeat block
 * every second, and takes control lines on <root>/vmd/ctl.sock.  The core
 * runs on threads of the calling process, so tests may run it in-process. */
#ifndef KRG_PLATFORM_VMD_H
#define KRG_PLATFORM_VMD_H

#include <string>
#include <vector>

#include "krgtypes.h"

struct vmd_config {
  std::string root;                 // absolute node root
  std::vector<std::string> groups;  // formatted when none of their images exist
  u32 disks = 1;                    // disks of a group formatted here
  u32 disk_mb = 512;                // size of each such disk
};

struct vmd_server;

/* Formats, mounts, writes the cluster profile's discovery string
 * (<root>/cluster/profile: the line "DGM-Profile DiscoveryString=<root>/disks/ *.img"),
 * listens, publishes the member file atomically and starts the heartbeat.
 * NULL with the reason in err. */
vmd_server *vmd_start(const vmd_config &config, std::string *err);
/* The session socket's path. */
const std::string &vmd_socket(const vmd_server *server);
/* Stops every thread, closes every session and, when unpublish is set,
 * removes the member file. */
void vmd_stop(vmd_server *server, bool unpublish);
/* Runs one control line as `vmd ctl` does (see vmd_ctl.cpp); the answer. */
std::string vmd_control(vmd_server *server, const std::string &line);
/* Sends one control line to the instance of root; false when none answers. */
bool vmd_ctl_send(const std::string &root, const std::string &line, std::string *answer);

#endif /* KRG_PLATFORM_VMD_H */
