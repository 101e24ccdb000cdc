// zemtool: progress of long transfers (build, put -r, get -r) on standard
// error. Nothing is shown unless standard error is a terminal and the
// transfer has run for half a second; then a line that overwrites itself
// a few times a second, cleared at the end. ZEMTOOL_PROGRESS_DELAY_MS sets
// another delay (0: from the start), for a terminal that wants it sooner.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "zemtool.h"

namespace zemtool {

namespace {

using Clock = std::chrono::steady_clock;

// Quiet before this much time has passed (unless the environment says
// otherwise), and between updates.
constexpr auto DELAY = std::chrono::milliseconds(500);
constexpr auto INTERVAL = std::chrono::milliseconds(200);

struct Progress {
  bool bOn = false;
  bool bShown = false;
  uint64_t ullFiles = 0, ullBytes = 0, ullFilesDone = 0, ullBytesDone = 0;
  Clock::duration tDelay = DELAY;
  Clock::time_point tStart, tLast;
};
Progress stZEMProgress;

void Show(bool bForce) {
  Progress& p = stZEMProgress;
  if (!p.bOn) return;
  Clock::time_point t = Clock::now();
  if (!bForce && (t - p.tStart < p.tDelay || (p.bShown && t - p.tLast < INTERVAL))) return;
  p.tLast = t;
  p.bShown = true;
  fprintf(stderr, "\r%llu of %llu files, %llu of %llu bytes ", static_cast<unsigned long long>(p.ullFilesDone),
          static_cast<unsigned long long>(p.ullFiles), static_cast<unsigned long long>(p.ullBytesDone),
          static_cast<unsigned long long>(p.ullBytes));
  fflush(stderr);
}

}  // namespace

void ProgressBegin(uint64_t ullFiles, uint64_t ullBytes) {
  stZEMProgress = Progress{};
  stZEMProgress.bOn = isatty(STDERR_FILENO) != 0;
  stZEMProgress.ullFiles = ullFiles;
  stZEMProgress.ullBytes = ullBytes;
  stZEMProgress.tStart = Clock::now();
  const char* pcDelay = getenv("ZEMTOOL_PROGRESS_DELAY_MS");
  char* pcEnd = nullptr;
  unsigned long ulMs = pcDelay != nullptr ? strtoul(pcDelay, &pcEnd, 10) : 0;
  if (pcDelay != nullptr && *pcDelay != '\0' && *pcEnd == '\0' && ulMs <= 3600000)
    stZEMProgress.tDelay = std::chrono::milliseconds(ulMs);
}

void ProgressBytes(uint64_t ullBytes) {
  stZEMProgress.ullBytesDone += ullBytes;
  Show(false);
}

void ProgressFile() {
  ++stZEMProgress.ullFilesDone;
  Show(false);
}

void ProgressEnd() {
  if (stZEMProgress.bShown) {
    Show(true);
    fprintf(stderr, "\n");
  }
  stZEMProgress = Progress{};
}

}  // namespace zemtool
