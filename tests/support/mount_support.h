// Shared helpers of the tests that mount an image over FUSE: whether the
// mount can be tried on this machine, and whether a mount point is mounted
// now. Inline in this header, not in the support library: whether zemtool
// was built with libfuse3 (ZEM_HAVE_FUSE) is known to each test's target.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zemtest {

// Why the mount cannot be tested here; empty when it can.
inline std::string NoMountHere() {
#ifndef ZEM_HAVE_FUSE
  return "zemtool was built without libfuse3 (install libfuse3-dev)";
#else
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no usable /dev/fuse";
  if (system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is missing (install fuse3)";
  return "";
#endif
}

// Whether mount point mnt is mounted now, as /proc/self/mountinfo lists it.
inline bool MountedAt(const std::string& mnt) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string a, b, c, d, point;
    in >> a >> b >> c >> d >> point;
    if (point == mnt) return true;
  }
  return false;
}

}  // namespace zemtest
