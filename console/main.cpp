// ZEM Console entry point. With no arguments it starts on zem.dat in the
// working directory; --version prints the version. Other arguments are
// ignored, as they always were.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "console.h"
#include "zem_debug.h"
#include "zem_keys.h"
#include "zem_sim.h"

namespace {

// Arguments that answer and end the program at once; -1 when there are none
// and the console is to start.
int iZEMAnswerArguments(int iArgc, char** ppcArgv) {
  if (iArgc == 2 && strcmp(ppcArgv[1], "--version") == 0) {
    printf("zem %s\n", ZEM_VERSION);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int iArgc, char** ppcArgv) {
  // Before anything is opened: the store must never become standard output.
  vZEMSimStandardDescriptors();
  int iAnswered = iZEMAnswerArguments(iArgc, ppcArgv);
  if (iAnswered >= 0) return iAnswered;
  // To a pipe or a file, output goes in large blocks; it is flushed before
  // every key read, so nothing waits behind a prompt.
  static char acOut[1 << 16];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, acOut, _IOFBF, sizeof acOut);
  // The dump's text column shows CP437 glyphs on a UTF-8 terminal only.
  bZEMDebugGlyphs = bZEMDebugUtf8Terminal();
  int iStatus = iZEMConsoleStart();
  if (iStatus != 0) return iStatus;
  vZEMKeysStart();
  return iZEMConsoleRun();
}
