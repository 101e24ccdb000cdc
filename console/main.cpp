// ZEM Console entry point: zem [--read-only] [IMAGE], zem --help, zem
// --version; with no arguments, on zem.dat in the working directory.
#include <cstdio>

#include <unistd.h>

#include "console.h"
#include "zem.h"
#include "zem_debug.h"
#include "zem_guard.h"
#include "zem_keys.h"
#include "zem_sim.h"

int main(int iArgc, char** ppcArgv) {
  // Before anything is opened: the store must never become standard output.
  vZEMSimStandardDescriptors();
  int iOptions = iZEMConsoleOptions(iArgc, ppcArgv, ZEM_VERSION);
  if (iOptions >= 0) return iOptions;
  vZEMGuardStart();
  // To a pipe or a file, output goes in large blocks; it is flushed before
  // every key read, so nothing waits behind a prompt.
  static char acOut[1 << 16];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, acOut, _IOFBF, sizeof acOut);
  // The dump's text column shows CP437 glyphs on a UTF-8 terminal only.
  stZEMConsoleVolume.bZEMDebugGlyphs = bZEMDebugUtf8Terminal();
  // Names and file contents never drive the terminal they are shown on; a
  // pipe gets the bytes as they are.
  stZEMConsoleVolume.bZEMEscapeControls = isatty(STDOUT_FILENO);
  int iStatus = iZEMConsoleStart();
  if (iStatus != 0) return iStatus;
  vZEMKeysStart();
  return iZEMConsoleRun();
}
