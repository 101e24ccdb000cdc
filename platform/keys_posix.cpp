// Key input on POSIX hosts.
#include "zem_keys.h"

#include "zem_guard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int ESC = 27;
constexpr int ENTER = 13;
constexpr int BACKSPACE = 8;
// Milliseconds after Esc within which a further byte makes it a sequence.
constexpr int SEQUENCE_WAIT_MS = 50;
// Scan code reported for escape sequences that name no PC key.
constexpr int UNKNOWN_KEY = 0;
// Scan code of Ctrl-@ (Ctrl-2) on the PC keyboard.
constexpr int CTRL_AT_KEY = 3;

enum : uint8_t { SOURCE_PIPE, SOURCE_TERMINAL, SOURCE_SCRIPT };
uint8_t ucSource = SOURCE_PIPE;

const uint8_t* pucScript = nullptr;
size_t uScriptSize = 0;
size_t uScriptPos = 0;

uint8_t aucPipe[4096];
size_t uPipeFill = 0;
size_t uPipePos = 0;
bool bEnded = false;

int iPendingCode = -1;  // second code of an extended key
int iPushedByte = -1;   // a byte read ahead that starts the next key

struct termios stSaved;
volatile sig_atomic_t bRaw = 0;
unsigned char ucErase = 127;

void vRestore() {
  if (bRaw) tcsetattr(STDIN_FILENO, TCSADRAIN, &stSaved);
  bRaw = 0;
}

void vEnterRaw() {
  struct termios t = stSaved;
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &t) == 0) bRaw = 1;
}

void vOnSignal(int iSig) {
  vRestore();
  vZEMRaiseDefault(iSig);
  // Back from a stop (Ctrl-Z, then fg): raw mode again.
  signal(iSig, vOnSignal);
  vEnterRaw();
}

// SIGBUS: the handler found at start (the store's, which ends the program
// with a message when the image shrank under its map) runs after the
// terminal is put back.
struct sigaction stBusBefore;

void vOnBus(int iSig, siginfo_t* pstInfo, void* pContext) {
  vRestore();
  if ((stBusBefore.sa_flags & SA_SIGINFO) != 0 && stBusBefore.sa_sigaction != nullptr)
    stBusBefore.sa_sigaction(iSig, pstInfo, pContext);
  vOnSignal(iSig);
}

// One byte from the pipe or script; -1 at the end.
int iNextStreamByte() {
  if (ucSource == SOURCE_SCRIPT) return uScriptPos < uScriptSize ? pucScript[uScriptPos++] : -1;
  if (uPipePos == uPipeFill) {
    if (bEnded) return -1;
    ssize_t n;
    do n = read(STDIN_FILENO, aucPipe, sizeof aucPipe);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      bEnded = true;
      return -1;
    }
    uPipeFill = static_cast<size_t>(n);
    uPipePos = 0;
  }
  return aucPipe[uPipePos++];
}

// One byte from the terminal, waiting at most iWaitMs (-1: for ever); -1 on
// time-out or end of input.
int iTerminalByte(int iWaitMs) {
  if (iPushedByte >= 0) {
    int b = iPushedByte;
    iPushedByte = -1;
    return b;
  }
  for (;;) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, iWaitMs);
    if (r == 0) return -1;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

int iExtended(int iScan) {
  iPendingCode = iScan;
  return 0;
}

int iTildeKey(int iNumber) {
  switch (iNumber) {
    case 1: case 7: return 71;
    case 2: return 82;
    case 3: return 83;
    case 4: case 8: return 79;
    case 5: return 73;
    case 6: return 81;
    case 11: case 12: case 13: case 14: case 15: return 59 + (iNumber - 11);
    case 17: case 18: case 19: case 20: case 21: return 64 + (iNumber - 17);
    case 23: return 133;
    case 24: return 134;
    default: return UNKNOWN_KEY;
  }
}

int iLetterKey(int c) {
  switch (c) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'P': case 'Q': case 'R': case 'S': return 59 + (c - 'P');
    default: return UNKNOWN_KEY;
  }
}

// After "Esc [": parameters, then a final byte; consumed whole.
int iControlSequence() {
  int c = iTerminalByte(SEQUENCE_WAIT_MS);
  if (c == '[') {  // Linux console F1..F5: Esc [ [ A..E
    c = iTerminalByte(SEQUENCE_WAIT_MS);
    return iExtended(c >= 'A' && c <= 'E' ? 59 + (c - 'A') : UNKNOWN_KEY);
  }
  int iNumber = 0;
  bool bFirst = true;
  while (c >= 0x20 && c < 0x40) {
    if (c == ';') bFirst = false;
    else if (bFirst && c >= '0' && c <= '9' && iNumber < 1000) iNumber = iNumber * 10 + (c - '0');
    c = iTerminalByte(SEQUENCE_WAIT_MS);
  }
  if (c < 0x40 || c > 0x7E) return iExtended(UNKNOWN_KEY);
  return iExtended(c == '~' ? iTildeKey(iNumber) : iLetterKey(c));
}

int iTerminalKey() {
  int c = iTerminalByte(-1);
  if (c < 0) return ESC;  // the terminal is gone: end as Esc would
  if (c == ESC) {
    int d = iTerminalByte(SEQUENCE_WAIT_MS);
    if (d < 0) return ESC;
    if (d == ESC) {
      iPushedByte = d;
      return ESC;
    }
    if (d == '[') return iControlSequence();
    if (d == 'O') return iExtended(iLetterKey(iTerminalByte(SEQUENCE_WAIT_MS)));
    return iExtended(UNKNOWN_KEY);  // Alt and a key
  }
  if (c == ucErase || c == 127) return BACKSPACE;
  if (c == '\n') return ENTER;
  // Ctrl-@ sends a NUL, which would otherwise announce an extended key and
  // swallow the next one; the PC keyboard gives it as 0 followed by 3.
  if (c == 0) return iExtended(CTRL_AT_KEY);
  return c;
}

}  // namespace

int _getch() {
  fflush(stdout);
  if (iPendingCode >= 0) {
    int c = iPendingCode;
    iPendingCode = -1;
    return c;
  }
  if (ucSource == SOURCE_TERMINAL) return iTerminalKey();
  int c = iNextStreamByte();
  if (c < 0) return ESC;
  return c == '\n' ? ENTER : c;
}

void vZEMKeysStart() {
  ucSource = SOURCE_PIPE;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &stSaved) != 0) return;
  ucSource = SOURCE_TERMINAL;
  ucErase = stSaved.c_cc[VERASE];
  atexit(vRestore);
  // SIGINT, SIGTERM and SIGHUP belong to the guard, which ends the program
  // only between operations and puts the terminal back first.
  vZEMGuardOnEnd(vRestore);
  for (int iSig : {SIGQUIT, SIGTSTP, SIGABRT, SIGSEGV, SIGFPE})
    if (signal(iSig, vOnSignal) == SIG_IGN) signal(iSig, SIG_IGN);  // as under nohup: stay ignored
  struct sigaction stBus {};
  stBus.sa_sigaction = vOnBus;
  stBus.sa_flags = SA_SIGINFO;
  sigemptyset(&stBus.sa_mask);
  sigaction(SIGBUS, &stBus, &stBusBefore);
  vEnterRaw();
}

void vZEMKeysScript(const uint8_t* pucKeys, size_t uSize) {
  ucSource = SOURCE_SCRIPT;
  pucScript = pucKeys;
  uScriptSize = uSize;
  uScriptPos = 0;
  iPendingCode = -1;
  iPushedByte = -1;
}

uint16_t bZEMKeysTerminal() { return ucSource == SOURCE_TERMINAL; }
