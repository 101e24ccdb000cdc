#include "harness_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::string sScratch;

// Emptied after each input; only the directory itself is left at the end.
void vRemoveScratch() { rmdir(sScratch.c_str()); }

}  // namespace

const std::string& sZEMFuzzScratch() {
  if (sScratch.empty()) {
    const char* pcBase = getenv("TMPDIR");
    std::string tmpl = std::string(pcBase && *pcBase ? pcBase : "/tmp") + "/zemfuzz.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      perror("zem fuzz: mkdtemp");
      abort();
    }
    sScratch = buf.data();
    atexit(vRemoveScratch);
  }
  return sScratch;
}

FuzzPlace::FuzzPlace(const std::string& dir) {
  iOldDir = open(".", O_RDONLY | O_DIRECTORY);
  // Without its scratch directory the harness must not run at all: the
  // console would write host files where it stands.
  if (iOldDir < 0 || chdir(dir.c_str()) != 0) {
    perror("zem fuzz: scratch directory");
    abort();
  }
  fflush(stdout);
  iOldOut = dup(STDOUT_FILENO);
  int iNull = open("/dev/null", O_WRONLY);
  dup2(iNull, STDOUT_FILENO);
  close(iNull);
}

FuzzPlace::~FuzzPlace() {
  fflush(stdout);
  dup2(iOldOut, STDOUT_FILENO);
  close(iOldOut);
  if (fchdir(iOldDir) != 0) abort();
  close(iOldDir);
}
