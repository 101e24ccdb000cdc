// ZEM Console entry point. Command-line arguments are ignored.
#include <clocale>
#include <cstdio>
#include <cstring>

#include <langinfo.h>
#include <unistd.h>

#include "console.h"
#include "zem_debug.h"
#include "zem_keys.h"

namespace {

// The dump's text column shows CP437 glyphs on a UTF-8 terminal only.
bool bUtf8Terminal() {
  if (!isatty(STDOUT_FILENO)) return false;
  bool bUtf8 = false;
  if (setlocale(LC_CTYPE, "") != nullptr) bUtf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  setlocale(LC_ALL, "C");
  return bUtf8;
}

}  // namespace

int main() {
  // To a pipe or a file, output goes in large blocks; it is flushed before
  // every key read, so nothing waits behind a prompt.
  static char acOut[1 << 16];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, acOut, _IOFBF, sizeof acOut);
  bZEMDebugGlyphs = bUtf8Terminal();
  int iStatus = iZEMConsoleStart();
  if (iStatus != 0) return iStatus;
  vZEMKeysStart();
  return iZEMConsoleRun();
}
