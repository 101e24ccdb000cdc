// Shared helpers of the tests that mount an image over FUSE: whether the
// mount can be tried on this machine, whether a mount point is mounted now,
// and a mount served by zemtool in a child. Inline in this header, not in the support library: whether zemtool
// was built with libfuse3 (ZEM_HAVE_FUSE) is known to each test's target.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Serve image on mount point mnt by zemtool mount --foreground in a child:
// globals go before the image (e.g. --no-index), options after the mount
// point's command (e.g. --read-only); the child's standard output and error
// go to log, and it runs in cwd unless cwd is empty. *pid is the child, -1
// once it has ended (and been reaped). True once mnt is mounted; false when
// the child ended first or the wait ran out (patient: under the sanitizers
// and a parallel test run a start is slow).
inline bool StartMount(const std::string& cwd, const std::vector<std::string>& globals, const std::string& image,
                       const std::vector<std::string>& options, const std::string& mnt, const std::string& log,
                       pid_t* pid) {
  std::vector<std::string> args = {ZEMTOOL_BIN};
  args.insert(args.end(), globals.begin(), globals.end());
  for (const std::string& s : {std::string("-f"), image, std::string("mount"), std::string("--foreground")})
    args.push_back(s);
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(mnt);
  *pid = fork();
  if (*pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 3000; ++i) {
    if (MountedAt(mnt)) return true;
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zemtest
