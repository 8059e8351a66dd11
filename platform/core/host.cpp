// The host's system description, a line at a time.
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

#include <string>

#include "tool.h"

// Describes the running system through uname, one line per index from 0 to 2, each ending in a
// newline and cut to fit cap. A higher index or a failed uname gives 0 and an empty string.
extern "C" size_t slgsds(u32 index, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return 0;
  buf[0] = '\0';
  struct utsname u;
  if (uname(&u) != 0) return 0;
  const std::string lines[] = {std::string("Host: ") + u.nodename,
                               std::string("System: ") + u.sysname + " " + u.release,
                               std::string("Machine: ") + u.machine};
  if (index >= sizeof lines / sizeof lines[0]) return 0;
  snprintf(buf, cap, "%s\n", lines[index].c_str());
  return strlen(buf);
}
