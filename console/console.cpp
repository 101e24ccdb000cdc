// ZEM Console.
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "zem.h"
#include "zem_debug.h"
#include "zem_guard.h"
#include "zem_keys.h"
#include "zem_sim.h"

uint8_t aucInput[80];
uint8_t ucPtr = 0;
uint8_t aucInput2[80];
uint16_t uiKbd = 0;
uint32_t ulSector = 0;
ZEMSector stTemp;

namespace {

constexpr uint16_t KEY_BACKSPACE = 8;
constexpr uint16_t KEY_ENTER = 13;
constexpr uint16_t KEY_ESC = 27;
constexpr uint16_t KEY_EXTENDED = 256;
// Characters a line holds; the last byte of the buffer is its NUL.
constexpr uint8_t LINE_MAX = sizeof aucInput - 1;
// Bytes moved per host transfer step.
constexpr uint32_t CHUNK = 1024;
// Buffer of a host stream: the host is read and written in large steps.
constexpr size_t HOST_BUFFER = 1 << 16;

const char* pcLine() { return reinterpret_cast<const char*>(aucInput); }
const char* pcLine2() { return reinterpret_cast<const char*>(aucInput2); }

// Print a prompt and read a line: true when it was accepted with Enter.
bool bAsk(const char* pcPrompt) {
  printf("%s", pcPrompt);
  return vInputLine() == 1;
}

}  // namespace

/*==========================================================================
 * Keys, line editor, help
 *========================================================================*/

uint16_t readkey() {
  int iCode = _getch();
  if ((iCode & 0xFF) == 0) return static_cast<uint16_t>(KEY_EXTENDED + _getch());
  return static_cast<uint16_t>(iCode & 0xFF);
}

uint16_t vInputLine() {
  memset(aucInput, 0, sizeof aucInput);
  ucPtr = 0;
  for (;;) {
    uint16_t uiKey = readkey();
    if (uiKey >= KEY_EXTENDED) continue;
    if (uiKey == KEY_ENTER) {
      printf("\n\r");
      ucPtr = 0;
      return 1;
    }
    if (uiKey == KEY_ESC) return 0;
    if (uiKey == KEY_BACKSPACE) {
      if (ucPtr > 0) {
        printf("\b \b");
        --ucPtr;
        aucInput[ucPtr] = 0;
      }
      continue;
    }
    if (ucPtr >= LINE_MAX) continue;  // full line: the key is refused unseen
    printf("%c", uiKey);
    aucInput[ucPtr++] = static_cast<uint8_t>(uiKey);
  }
}

void vPrintHelp() {
  printf("\n\r");
  printf("h - shows this help site\n\r");
  printf("i - imports file from FAT to ZEM\n\r");
  printf("e - exports file from ZEM to FAT\n\r");
  printf("k - kill file\n\r");
  printf("l - lists file in current directory in ZEM\n\r");
  printf("c - choose folder in current directory in zem\n\r");
  printf("m - make new folder in current directory\n\r");
  printf("r - select root dir\n\r");
  printf("g - go to next (linked) sector\n\r");
  printf("j - jumps to sector\n\r");
  printf("+ - next sector\n\r");
  printf("- - previous sector\n\r");
  printf("space - shows current sector\n\r");
  printf("esc - quits console\n\r");
  printf("\n\r");
}

/*==========================================================================
 * Host file transfer
 *========================================================================*/

namespace {

bool bRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Open an import source, for reading only. Only a regular file (or a link to one) has a
// length to copy: a FIFO or a device is never opened (its open may wait, and
// its reads would copy whatever comes), and what turned into one since the
// path was looked at is closed again.
FILE* pOpenSource(const char* pcPath) {
  struct stat st;
  if (stat(pcPath, &st) != 0 || !bRegular(st)) return nullptr;
  FILE* f = fopen(pcPath, "rb");
  if (f != nullptr && (fstat(fileno(f), &st) != 0 || !bRegular(st))) {
    fclose(f);
    f = nullptr;
  }
  return f;
}

}  // namespace

uint16_t bFAT16FileExists(const char* pcPath) {
  FILE* f = pOpenSource(pcPath);
  if (f == nullptr) return 0;
  fclose(f);
  return 1;
}

namespace {

// Length of an open host file; false when it cannot be told.
bool bHostLength(FILE* f, uint64_t* pullLength) {
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  off_t o = ftello(f);
  if (o < 0 || fseeko(f, 0, SEEK_SET) != 0) return false;
  *pullLength = static_cast<uint64_t>(o);
  return true;
}

// How a copy into the volume ended.
enum : uint8_t { COPY_DONE, COPY_FULL, COPY_READ_ERROR, COPY_STOPPED };

// Store one chunk read from the host; COPY_DONE while the volume took it.
uint8_t ucStoreChunk(uint8_t ucHandle, const uint8_t* pucBuf, size_t uGot, uint32_t* pulCopied) {
  // The volume records 32-bit lengths: a larger host file cannot fit.
  if (uGot > 0xFFFFFFFFull - *pulCopied) return COPY_FULL;
  vZEMWriteFile(ucHandle, pucBuf, static_cast<uint16_t>(uGot));
  *pulCopied += static_cast<uint32_t>(uGot);
  return ulZEMFileLength(ucHandle) == *pulCopied ? COPY_DONE : COPY_FULL;
}

// Copy the host file into the open volume file, to the end of its bytes:
// its size (ulLength) only paces the progress. A host file that holds fewer
// bytes than its size said (it shrank, or is a kernel file that reports a
// page) ends where its bytes end, one that holds more (a kernel file that
// says 0) is read on; *pulCopied tells how many there were. A held signal
// stops the copy.
uint8_t ucCopyIn(FILE* f, uint8_t ucHandle, uint32_t ulLength, uint32_t* pulCopied) {
  uint8_t aucBuf[CHUNK];
  uint32_t ulLeft = ulLength;
  *pulCopied = 0;
  for (;;) {
    if (bZEMGuardStopping()) return COPY_STOPPED;
    uint32_t ulWant = (ulLeft == 0 || ulLeft > CHUNK) ? CHUNK : ulLeft;
    size_t uGot = fread(aucBuf, 1, ulWant, f);
    if (uGot == 0) return ferror(f) ? COPY_READ_ERROR : COPY_DONE;
    uint8_t ucEnd = ucStoreChunk(ucHandle, aucBuf, uGot, pulCopied);
    if (ucEnd != COPY_DONE) return ucEnd;
    if (uGot < ulWant && ferror(f)) return COPY_READ_ERROR;
    if (ulLeft == 0) continue;
    ulLeft -= static_cast<uint32_t>(uGot);
    if (uGot == CHUNK && ulLeft != 0) printf("%d\r", static_cast<int32_t>(ulLeft));
  }
}

// Take an import that did not complete off the volume again, and say why.
void vDropPartialImport(uint8_t ucHandle, const char* pcSource, const char* pcDest, uint8_t ucWhy) {
  ZEMFile stPartial = stFiles[ucHandle];
  vZEMCloseFile(ucHandle);
  (void)bZEMKillFileRecord(&stPartial);
  if (ucWhy == COPY_FULL) printf("\n\rZEM volume full, '%s' not imported\n\r", pcDest);
  else if (ucWhy == COPY_READ_ERROR)
    printf("\n\rError reading Source File '%s' (FAT16), '%s' not imported\n\r", pcSource, pcDest);
  else printf("\n\rInterrupted, '%s' not imported\n\r", pcDest);
}

}  // namespace

void vImportFile(const char* pcSource, const char* pcDest) {
  vZEMGuardBegin();
  FILE* f = pOpenSource(pcSource);
  static char acHostBuffer[HOST_BUFFER];
  if (f != nullptr) setvbuf(f, acHostBuffer, _IOFBF, sizeof acHostBuffer);
  uint64_t ullLength = 0;
  if (f != nullptr && !bHostLength(f, &ullLength)) ullLength = 0;
  uint8_t ucHandle = ucZEMCreateFile(pcDest);

  if (f != nullptr && ucHandle != ZEM_NO_HANDLE) {
    uint32_t ulCopied = 0;
    uint8_t ucEnd = ullLength > 0xFFFFFFFFull ? static_cast<uint8_t>(COPY_FULL)
                                               : ucCopyIn(f, ucHandle, static_cast<uint32_t>(ullLength), &ulCopied);
    if (ucEnd != COPY_DONE) {
      vDropPartialImport(ucHandle, pcSource, pcDest, ucEnd);
      ucHandle = ZEM_NO_HANDLE;
    } else if (ulCopied != 0) {
      // An empty file is imported without a word, as it always was.
      printf("ready      \n\r");
      printf("%d bytes written\n\r", static_cast<int32_t>(ulCopied));
    }
  } else {
    if (ucHandle == ZEM_NO_HANDLE) {
      bool bExists = stZEMFindFile(stCurrentDir.ulStartSector, pcDest, 0).ulStartSector != ZEM_NONE;
      if (bExists) printf("\n\rDestination File '%s' (ZEM) already exists\n\r", pcDest);
      else printf("\n\rNo room for Destination File '%s' (ZEM)\n\r", pcDest);
    }
    if (f == nullptr) printf("\n\rSource File '%s' (FAT16) doesn't exist\n\r", pcSource);
  }
  if (f != nullptr) fclose(f);
  if (ucHandle != ZEM_NO_HANDLE) vZEMCloseFile(ucHandle);
  vZEMGuardEnd();
}

void vExportFile(const char* pcSource, const char* pcDest) {
  // The volume file first: a missing source must not empty the host file.
  uint8_t ucHandle = ucZEMOpenFile(pcSource);
  if (ucHandle == ZEM_NO_HANDLE) {
    printf("\n\rSource File '%s' (ZEM) doesn't exist\n\r", pcSource);
    return;
  }
  vZEMGuardBegin();
  FILE* f = bZEMSimIsStoreFile(pcDest) ? nullptr : fopen(pcDest, "wb+");
  if (f == nullptr) {
    printf("\n\rError opening Destination File '%s' (FAT16)\n\r", pcDest);
    vZEMCloseFile(ucHandle);
    vZEMGuardEnd();
    return;
  }
  static char acHostBuffer[HOST_BUFFER];
  setvbuf(f, acHostBuffer, _IOFBF, sizeof acHostBuffer);
  vZEMSeekBegin(ucHandle);
  uint32_t ulLength = ulZEMFileLength(ucHandle);
  uint32_t ulLeft = ulLength;
  uint8_t aucBuf[CHUNK];
  bool bOk = true;
  bool bStopped = false;
  while (bOk && ulLeft > CHUNK && !(bStopped = bZEMGuardStopping())) {
    vZEMReadFile(ucHandle, aucBuf, CHUNK);
    bOk = fwrite(aucBuf, 1, CHUNK, f) == CHUNK;
    ulLeft -= CHUNK;
    printf("%d         \r", static_cast<int32_t>(ulLeft));
  }
  if (bOk && !bStopped && ulLeft != 0) {
    vZEMReadFile(ucHandle, aucBuf, static_cast<uint16_t>(ulLeft));
    bOk = fwrite(aucBuf, 1, ulLeft, f) == ulLeft;
  }
  if (fclose(f) != 0) bOk = false;
  if (bStopped) {
    // Undone: the host file is whole or absent, never cut short.
    unlink(pcDest);
    printf("\n\rInterrupted, '%s' not exported\n\r", pcDest);
  } else if (!bOk) {
    printf("\n\rError writing Destination File '%s' (FAT16)\n\r", pcDest);
  } else if (ulLength != 0) {
    printf("ready      \n\r");
    printf("%d bytes read\n\r", static_cast<int32_t>(ulLength));
  }
  vZEMCloseFile(ucHandle);
  vZEMGuardEnd();
}

void vListFile(const char* pcName) {
  char acBuf[CHUNK + 1];
  acBuf[CHUNK] = '\0';
  uint8_t ucHandle = ucZEMOpenFile(pcName);
  if (ucHandle == ZEM_NO_HANDLE) {
    printf("\n\rSource File '%s' (ZEM) doesn't exist\n\r", pcName);
    return;
  }
  uint32_t ulLeft = ulZEMFileLength(ucHandle);
  vZEMSeekBegin(ucHandle);
  while (ulLeft > CHUNK) {
    vZEMReadFile(ucHandle, acBuf, CHUNK);
    printf("%s", acBuf);
    ulLeft -= CHUNK;
  }
  if (ulLeft != 0) {
    memset(acBuf, 0, CHUNK);
    vZEMReadFile(ucHandle, acBuf, static_cast<uint16_t>(ulLeft));
    printf("%s", acBuf);
  }
  vZEMCloseFile(ucHandle);
}

/*==========================================================================
 * Commands
 *========================================================================*/

namespace {

void vShowSector() { vZEMDebugSector(ulSector); }

void vCommandImport() {
  if (!bAsk("import ")) return;
  if (!bFAT16FileExists(pcLine())) {
    printf("\n\rSource File '%s' doesn't exist\n\r", pcLine());
    return;
  }
  memcpy(aucInput2, aucInput, sizeof aucInput2);
  if (!bAsk("into ")) return;
  vImportFile(pcLine2(), pcLine());
}

void vCommandExport() {
  if (!bAsk("export ")) return;
  memcpy(aucInput2, aucInput, sizeof aucInput2);
  if (!bAsk("into ")) return;
  vExportFile(pcLine2(), pcLine());
}

void vCommandList() {
  if (bAsk("list file ")) vListFile(pcLine());
}

void vCommandKill() {
  if (!bAsk("kill ")) return;
  vZEMGuardBegin();
  if (bZEMKillFile(pcLine())) printf("\n\rFile %s killed\n\r", pcLine());
  vZEMGuardEnd();
}

void vCommandMkDir() {
  if (!bAsk("md ")) return;
  vZEMGuardBegin();
  if (bZEMMkDir(pcLine())) printf("\n\rDir %s created\n\r", pcLine());
  vZEMGuardEnd();
}

void vCommandCdDir() {
  if (bAsk("cd ") && bZEMCdDir(pcLine())) printf("\n\rDir %s selected\n\r", pcLine());
}

void vCommandRoot() {
  printf("root dir\n\r");
  ulSector = ulZEMGetRootDirSector();
  vZEMRootDir();
}

void vCommandJump() {
  if (!bAsk("jump ")) return;
  printf("\n\r");
  // atoi's reading, without its undefined overflow: a negative value is
  // taken as its 32-bit pattern.
  ulSector = static_cast<uint32_t>(strtoll(pcLine(), nullptr, 10));
  vShowSector();
}

void vCommandNext() {
  printf("goto next sector\n\r");
  if (!bZEMSectorInStore(ulSector)) {
    printf("not in store\n\r");
    return;
  }
  vZEMReadSector(&stTemp, ulSector);
  if (stTemp.stHeader.ulNextSector == ZEM_NONE) {
    printf("last sector\n\r");
    return;
  }
  ulSector = stTemp.stHeader.ulNextSector;
  vShowSector();
}

void vDispatch(uint16_t uiKey) {
  switch (uiKey) {
    case ' ': vShowSector(); break;
    case '+': ++ulSector; vShowSector(); break;
    case '-': if (ulSector != 0) --ulSector; vShowSector(); break;
    case 'c': vCommandCdDir(); break;
    case 'd': printf("\n\rDirectory :\n\r"); vZEMDir(); break;
    case 'e': vCommandExport(); break;
    case 'g': vCommandNext(); break;
    case 'h': vPrintHelp(); break;
    case 'i': vCommandImport(); break;
    case 'j': vCommandJump(); break;
    case 'k': vCommandKill(); break;
    case 'l': vCommandList(); break;
    case 'm': vCommandMkDir(); break;
    case 'r': vCommandRoot(); break;
    default: break;
  }
}

const char* pcVolumeProblem() {
  switch (ucZEMVolumeState) {
    case ZEM_VOL_EMPTY: return "has no sectors";
    case ZEM_VOL_NOT_FORMATTED: return "is not a ZEM volume: sector 0 is no system info sector";
    case ZEM_VOL_BAD_DESCRIPTOR: return "has a damaged descriptor: its FFN table or root directory lies outside the store";
    default: return nullptr;
  }
}

}  // namespace

/*==========================================================================
 * Start-up and the command loop
 *========================================================================*/

int iZEMConsoleStart() {
  // A first start builds and formats the store: it finishes before a signal
  // ends the console.
  vZEMGuardBegin();
  vZEMInitFS();
  vZEMGuardEnd();
  ZEMSimStatus stStore = stZEMSimStatus();
  if (stStore.ucOpen != 1) {
    fflush(stdout);
    if (stStore.ucFailure == ZEM_SIM_BAD_SIZE)
      fprintf(stderr, "zem: store '%s' is %llu bytes, not a whole number of 512-byte sectors\n",
              ZEM_STORE_NAME, static_cast<unsigned long long>(stStore.ullFileSize));
    else if (stStore.ucFailure == ZEM_SIM_IN_USE && stStore.lLockHolder != 0)
      fprintf(stderr, "zem: store '%s' is in use by process %ld\n", ZEM_STORE_NAME,
              static_cast<long>(stStore.lLockHolder));
    else if (stStore.ucFailure == ZEM_SIM_IN_USE)
      fprintf(stderr, "zem: store '%s' is in use by another program\n", ZEM_STORE_NAME);
    else if (stStore.ucFailure == ZEM_SIM_NOT_REGULAR)
      fprintf(stderr, "zem: store '%s' is not a regular file\n", ZEM_STORE_NAME);
    else
      fprintf(stderr, "zem: cannot %s store '%s': %s\n",
              stStore.ucFailure == ZEM_SIM_CANNOT_CREATE ? "create" : "open", ZEM_STORE_NAME,
              stStore.iErrno ? strerror(stStore.iErrno) : "too large");
    return 1;
  }
  const char* pcProblem = pcVolumeProblem();
  if (pcProblem != nullptr) {
    fflush(stdout);
    fprintf(stderr, "zem: store '%s' %s\n", ZEM_STORE_NAME, pcProblem);
    return 1;
  }
  return 0;
}

int iZEMConsoleRun() {
  printf("ZEM Console\n\r");
  vPrintHelp();
  ulSector = ulZEMGetRootDirSector();
  do {
    uiKbd = readkey();
    vDispatch(uiKbd);
  } while (uiKbd != KEY_ESC);
  fflush(stdout);
  return 0;
}
