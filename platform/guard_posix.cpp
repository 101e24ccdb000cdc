// Finish or undo on POSIX hosts: see zem_guard.h.
#include "zem_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr int aiStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t iDepth = 0;    // operations in flight
volatile sig_atomic_t iPending = 0;  // the signal held, 0 when none
void (*pfOnEnd)() = nullptr;

// End by the signal itself, so that the parent sees what ended the program.
[[noreturn]] void vEndBy(int iSig) {
  if (pfOnEnd != nullptr) pfOnEnd();
  vZEMRaiseDefault(iSig);
  _exit(128 + iSig);
}

void vOnStop(int iSig) {
  if (iDepth == 0 || iPending != 0) vEndBy(iSig);
  iPending = iSig;
}

}  // namespace

void vZEMGuardStart() {
  signal(SIGPIPE, SIG_IGN);
  for (int iSig : aiStopSignals) {
    struct sigaction stOld {};
    if (sigaction(iSig, nullptr, &stOld) == 0 && stOld.sa_handler == SIG_IGN) continue;
    struct sigaction stNew {};
    stNew.sa_handler = vOnStop;
    sigemptyset(&stNew.sa_mask);
    for (int iOther : aiStopSignals) sigaddset(&stNew.sa_mask, iOther);
    // Host calls go on where a held signal broke in.
    stNew.sa_flags = SA_RESTART;
    sigaction(iSig, &stNew, nullptr);
  }
}

void vZEMGuardOnEnd(void (*pfRestore)()) { pfOnEnd = pfRestore; }

void vZEMRaiseDefault(int iSig) {
  signal(iSig, SIG_DFL);
  // The signal is blocked while its handler runs; raised blocked, it would
  // only come back to the handler once that returns, for ever.
  sigset_t stSet;
  sigemptyset(&stSet);
  sigaddset(&stSet, iSig);
  sigprocmask(SIG_UNBLOCK, &stSet, nullptr);
  raise(iSig);
}

void vZEMGuardBegin() { iDepth = iDepth + 1; }

void vZEMGuardEnd() {
  if (iDepth > 0) iDepth = iDepth - 1;
  if (iDepth != 0 || iPending == 0) return;
  fflush(stdout);
  vEndBy(iPending);
}

uint16_t bZEMGuardStopping() { return iPending != 0; }
