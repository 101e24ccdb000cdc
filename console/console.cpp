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
#include "zem_host.h"
#include "zem_host_read.h"
#include "zem_keys.h"
#include "zem_sim.h"

ZEMConsole stZEMConsole;
ZEMStore stZEMConsoleStore;
ZEMVolume stZEMConsoleVolume = {.pstStore = &stZEMConsoleStore, .stPrint = {vZEMPrintToStream, nullptr}};

namespace {

constexpr uint16_t KEY_BACKSPACE = 8;
constexpr uint16_t KEY_ENTER = 13;
constexpr uint16_t KEY_ESC = 27;
constexpr uint16_t KEY_EXTENDED = 256;
// Characters a line holds; the last byte of the buffer is its NUL.
constexpr uint8_t LINE_MAX = sizeof stZEMConsole.aucInput - 1;
// Bytes moved per host transfer step.
constexpr uint32_t CHUNK = 1024;

constexpr const char* pcConsoleUsage =
    "usage: zem [--read-only] [IMAGE]\n"
    "\n"
    "The ZEM Console on the store IMAGE, zem.dat in the working directory by default. An IMAGE\n"
    "that is missing is created with 65536 erased sectors and formatted, as zem.dat is.\n"
    "\n"
    "  --read-only  open IMAGE (which must exist) for reading only, to browse a device dump\n"
    "               without write access: the commands that would write (i, k, m) read\n"
    "               their lines as ever, then say that the volume is read-only and change\n"
    "               nothing\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Keys: h shows them once the console runs; Esc quits.\n";

const char* pcLine() { return reinterpret_cast<const char*>(stZEMConsole.aucInput); }
const char* pcLine2() { return reinterpret_cast<const char*>(stZEMConsole.aucInput2); }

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
  memset(stZEMConsole.aucInput, 0, sizeof stZEMConsole.aucInput);
  stZEMConsole.ucPtr = 0;
  for (;;) {
    uint16_t uiKey = readkey();
    if (uiKey >= KEY_EXTENDED) continue;
    if (uiKey == KEY_ENTER) {
      printf("\n\r");
      stZEMConsole.ucPtr = 0;
      return 1;
    }
    if (uiKey == KEY_ESC) return 0;
    if (uiKey == KEY_BACKSPACE) {
      if (stZEMConsole.ucPtr > 0) {
        printf("\b \b");
        --stZEMConsole.ucPtr;
        stZEMConsole.aucInput[stZEMConsole.ucPtr] = 0;
      }
      continue;
    }
    if (stZEMConsole.ucPtr >= LINE_MAX) continue;  // full line: the key is refused unseen
    printf("%c", uiKey);
    stZEMConsole.aucInput[stZEMConsole.ucPtr++] = static_cast<uint8_t>(uiKey);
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

// The progress count as printf("%d", lValue) then pcTail print it, put at
// pcTo; its length. printf's own formatting cost more than the copy of the
// chunk it counts.
size_t uFormatCount(char* pcTo, int32_t lValue, const char* pcTail) {
  char acDigits[12];
  char* p = acDigits + sizeof acDigits;  // digits grow down from the end
  uint32_t ulRest = lValue < 0 ? 0u - static_cast<uint32_t>(lValue) : static_cast<uint32_t>(lValue);
  do {
    *--p = static_cast<char>('0' + ulRest % 10);
    ulRest /= 10;
  } while (ulRest != 0);
  if (lValue < 0) *--p = '-';
  size_t uDigits = static_cast<size_t>(acDigits + sizeof acDigits - p);
  size_t uTail = strlen(pcTail);
  memcpy(pcTo, p, uDigits);
  memcpy(pcTo + uDigits, pcTail, uTail);
  return uDigits + uTail;
}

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

// Import's count lines, gathered into one write for many chunks: the bytes
// printed are those of a count after each chunk.
struct CountLines {
  size_t uFill;
  char acText[4096];
};

void vFlushCounts(CountLines* pst) {
  if (pst->uFill != 0) fwrite(pst->acText, 1, pst->uFill, stdout);
  pst->uFill = 0;
}

void vAddCount(CountLines* pst, uint32_t ulLeft) {
  if (pst->uFill + 32 > sizeof pst->acText) vFlushCounts(pst);
  pst->uFill += uFormatCount(pst->acText + pst->uFill, static_cast<int32_t>(ulLeft), "\r");
}

// Copy the host file into the open volume file, to the end of its bytes:
// its size (ulLength) only paces the progress. A host file that holds fewer
// bytes than its size said (it shrank, or is a kernel file that reports a
// page) ends where its bytes end, one that holds more (a kernel file that
// says 0, or one that grew) is read on; *pulCopied tells how many there
// were. A held signal stops the copy. The volume is given the bytes in
// CHUNK steps where the host reader holds them (zem_host_read.h).
uint8_t ucCopyInFrom(uint8_t ucHandle, uint32_t ulLength, uint32_t* pulCopied, CountLines* pstCounts) {
  uint32_t ulLeft = ulLength;  // what the size still promises; 0: read on
  *pulCopied = 0;
  for (;;) {
    if (bZEMGuardStopping()) return COPY_STOPPED;
    uint32_t ulWant = (ulLeft == 0 || ulLeft > CHUNK) ? CHUNK : ulLeft;
    const uint8_t* pucBytes = nullptr;
    size_t uGot = uZEMHostReadNext(ulWant, &pucBytes);
    if (uGot == 0) return bZEMHostReadFailed() ? COPY_READ_ERROR : COPY_DONE;
    // The volume records 32-bit lengths: a larger host file cannot fit.
    if (uGot > 0xFFFFFFFFull - *pulCopied) return COPY_FULL;
    vZEMWriteFile(&stZEMConsoleVolume, ucHandle, pucBytes, static_cast<uint16_t>(uGot));
    *pulCopied += static_cast<uint32_t>(uGot);
    if (ulZEMFileLength(&stZEMConsoleVolume, ucHandle) != *pulCopied) return COPY_FULL;
    // Short only at the end of the host file's bytes.
    if (uGot < ulWant) return bZEMHostReadFailed() ? COPY_READ_ERROR : COPY_DONE;
    if (ulLeft == 0) continue;
    ulLeft -= ulWant;
    if (ulWant == CHUNK && ulLeft != 0) vAddCount(pstCounts, ulLeft);
  }
}

uint8_t ucCopyIn(FILE* f, uint8_t ucHandle, uint32_t ulLength, uint32_t* pulCopied) {
  static CountLines stCounts;
  stCounts.uFill = 0;
  vZEMHostReadBegin(f);
  uint8_t ucEnd = ucCopyInFrom(ucHandle, ulLength, pulCopied, &stCounts);
  vZEMHostReadEnd();
  vFlushCounts(&stCounts);
  return ucEnd;
}

// Export's writer: the volume's chunks are read straight into one block
// that goes to the host in one write when it is full.
struct HostBlock {
  int iFd;
  size_t uFill;
  uint8_t aucData[ZEM_HOST_WRITE_BLOCK];
};

bool bFlushBlock(HostBlock* pst) {
  if (!bZEMHostWriteAll(pst->iFd, pst->aucData, pst->uFill)) return false;
  pst->uFill = 0;
  return true;
}

// Room for uCount more bytes at the block's end, flushing it first when it
// has none: null when that flush failed.
uint8_t* pucBlockRoom(HostBlock* pst, size_t uCount) {
  if (pst->uFill + uCount > sizeof pst->aucData && !bFlushBlock(pst)) return nullptr;
  uint8_t* p = pst->aucData + pst->uFill;
  pst->uFill += uCount;
  return p;
}

// Chunks that export reads from the volume in one call: as many as the
// call's 16-bit count holds.
constexpr uint32_t RUN_CHUNKS = 0xFFFF / CHUNK;

// Export's counts for ulRun chunks copied while ulLeft bytes were left
// before them: each as if printed after its own chunk, in one write.
void vPrintExportCounts(uint32_t ulLeft, uint32_t ulRun) {
  char ac[RUN_CHUNKS * 24];
  size_t uAt = 0;
  for (uint32_t i = 1; i <= ulRun; ++i)
    uAt += uFormatCount(ac + uAt, static_cast<int32_t>(ulLeft - i * CHUNK), "         \r");
  fwrite(ac, 1, uAt, stdout);
}

// Take an import that did not complete off the volume again, and say why.
void vDropPartialImport(uint8_t ucHandle, const char* pcSource, const char* pcDest, uint8_t ucWhy) {
  ZEMFile stPartial = stZEMConsoleVolume.stFiles[ucHandle];
  vZEMCloseFile(&stZEMConsoleVolume, ucHandle);
  (void)bZEMKillFileRecord(&stZEMConsoleVolume, &stPartial);
  if (ucWhy == COPY_FULL) printf("\n\rZEM volume full, '%s' not imported\n\r", pcDest);
  else if (ucWhy == COPY_READ_ERROR)
    printf("\n\rError reading Source File '%s' (FAT16), '%s' not imported\n\r", pcSource, pcDest);
  else printf("\n\rInterrupted, '%s' not imported\n\r", pcDest);
}

}  // namespace

void vImportFile(const char* pcSource, const char* pcDest) {
  vZEMGuardBegin();
  FILE* f = pOpenSource(pcSource);
  uint64_t ullLength = 0;
  if (f != nullptr && !bHostLength(f, &ullLength)) ullLength = 0;
  uint8_t ucHandle = ucZEMCreateFile(&stZEMConsoleVolume, pcDest);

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
      bool bExists =
          stZEMFindFile(&stZEMConsoleVolume, stZEMConsoleVolume.stCurrentDir.ulStartSector, pcDest, 0).ulStartSector !=
          ZEM_NONE;
      if (bExists) printf("\n\rDestination File '%s' (ZEM) already exists\n\r", pcDest);
      else printf("\n\rNo room for Destination File '%s' (ZEM)\n\r", pcDest);
    }
    if (f == nullptr) printf("\n\rSource File '%s' (FAT16) doesn't exist\n\r", pcSource);
  }
  if (f != nullptr) fclose(f);
  if (ucHandle != ZEM_NO_HANDLE) vZEMCloseFile(&stZEMConsoleVolume, ucHandle);
  vZEMGuardEnd();
}

void vExportFile(const char* pcSource, const char* pcDest) {
  // The volume file first: a missing source must not empty the host file.
  uint8_t ucHandle = ucZEMOpenFile(&stZEMConsoleVolume, pcSource);
  if (ucHandle == ZEM_NO_HANDLE) {
    printf("\n\rSource File '%s' (ZEM) doesn't exist\n\r", pcSource);
    return;
  }
  vZEMGuardBegin();
  FILE* f = bZEMSimIsStoreFile(&stZEMConsoleStore, pcDest) ? nullptr : fopen(pcDest, "wb+");
  if (f == nullptr) {
    printf("\n\rError opening Destination File '%s' (FAT16)\n\r", pcDest);
    vZEMCloseFile(&stZEMConsoleVolume, ucHandle);
    vZEMGuardEnd();
    return;
  }
  static HostBlock stBlock;
  stBlock.iFd = fileno(f);
  stBlock.uFill = 0;
  vZEMSeekBegin(&stZEMConsoleVolume, ucHandle);
  uint32_t ulLength = ulZEMFileLength(&stZEMConsoleVolume, ucHandle);
  vZEMHostReserve(stBlock.iFd, ulLength);
  uint32_t ulLeft = ulLength;
  bool bOk = true;
  bool bStopped = false;
  // Every chunk but the last piece goes in runs of whole chunks, each run
  // read in one call into the block's room.
  while (bOk && ulLeft > CHUNK && !(bStopped = bZEMGuardStopping())) {
    uint32_t ulRun = (ulLeft - 1) / CHUNK;
    if (ulRun > RUN_CHUNKS) ulRun = RUN_CHUNKS;
    size_t uRoom = (sizeof stBlock.aucData - stBlock.uFill) / CHUNK;
    if (uRoom == 0) {
      bOk = bFlushBlock(&stBlock);
      uRoom = sizeof stBlock.aucData / CHUNK;
    }
    if (ulRun > uRoom) ulRun = static_cast<uint32_t>(uRoom);
    if (!bOk) ulRun = 1;  // the chunk that met the failure is counted, as it always was
    else
      vZEMReadFile(&stZEMConsoleVolume, ucHandle, pucBlockRoom(&stBlock, ulRun * CHUNK),
                   static_cast<uint16_t>(ulRun * CHUNK));
    vPrintExportCounts(ulLeft, ulRun);
    ulLeft -= ulRun * CHUNK;
  }
  if (bOk && !bStopped && ulLeft != 0) {
    uint8_t* pucTo = pucBlockRoom(&stBlock, ulLeft);
    bOk = pucTo != nullptr;
    if (bOk) vZEMReadFile(&stZEMConsoleVolume, ucHandle, pucTo, static_cast<uint16_t>(ulLeft));
  }
  if (bOk && !bStopped) bOk = bFlushBlock(&stBlock);
  if (!bOk) vZEMHostRelease(stBlock.iFd);  // what was not written takes no room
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
  vZEMCloseFile(&stZEMConsoleVolume, ucHandle);
  vZEMGuardEnd();
}

namespace {

// A piece of a file's contents up to its first NUL, as l prints it. On a
// terminal, control bytes but tab, line feed and carriage return are shown
// as \xNN, so that a file cannot drive the terminal; elsewhere they go out
// as they are.
void vPrintContents(const char* pcText) {
  if (!stZEMConsoleVolume.bZEMEscapeControls) {
    printf("%s", pcText);
    return;
  }
  for (const char* p = pcText; *p != '\0'; ++p) {
    if (*p == '\t' || *p == '\n' || *p == '\r') putchar(*p);
    else vZEMPutShown(&stZEMConsoleVolume, *p);
  }
}

}  // namespace

void vListFile(const char* pcName) {
  char acBuf[CHUNK + 1];
  acBuf[CHUNK] = '\0';
  uint8_t ucHandle = ucZEMOpenFile(&stZEMConsoleVolume, pcName);
  if (ucHandle == ZEM_NO_HANDLE) {
    printf("\n\rSource File '%s' (ZEM) doesn't exist\n\r", pcName);
    return;
  }
  uint32_t ulLeft = ulZEMFileLength(&stZEMConsoleVolume, ucHandle);
  vZEMSeekBegin(&stZEMConsoleVolume, ucHandle);
  while (ulLeft > CHUNK) {
    vZEMReadFile(&stZEMConsoleVolume, ucHandle, acBuf, CHUNK);
    vPrintContents(acBuf);
    ulLeft -= CHUNK;
  }
  if (ulLeft != 0) {
    memset(acBuf, 0, CHUNK);
    vZEMReadFile(&stZEMConsoleVolume, ucHandle, acBuf, static_cast<uint16_t>(ulLeft));
    vPrintContents(acBuf);
  }
  vZEMCloseFile(&stZEMConsoleVolume, ucHandle);
}

/*==========================================================================
 * Commands
 *========================================================================*/

namespace {

void vShowSector() { vZEMDebugSector(&stZEMConsoleVolume, stZEMConsole.ulSector); }

// On a store opened read-only, the commands that write read their lines
// exactly as they would to write (a script on standard input keeps its
// step), then say so in one line instead. (The store could not write
// anyway: it is opened and mapped for reading only.)
bool bRefusedReadOnly() {
  if (!stZEMConsoleStore.bZEMSimStoreReadOnly) return false;
  printf("\n\rZEM volume is read-only\n\r");
  return true;
}

// How import's lines ended.
enum : uint8_t { LINES_GIVEN, LINES_ABANDONED, LINES_NO_SOURCE };

// Import's lines: the host file, and only when it exists the name it gets.
uint8_t ucImportLines() {
  if (!bAsk("import ")) return LINES_ABANDONED;
  if (!bFAT16FileExists(pcLine())) return LINES_NO_SOURCE;
  memcpy(stZEMConsole.aucInput2, stZEMConsole.aucInput, sizeof stZEMConsole.aucInput2);
  return bAsk("into ") ? LINES_GIVEN : LINES_ABANDONED;
}

void vCommandImport() {
  uint8_t ucLines = ucImportLines();
  if (bRefusedReadOnly()) return;
  if (ucLines == LINES_NO_SOURCE) printf("\n\rSource File '%s' doesn't exist\n\r", pcLine());
  if (ucLines == LINES_GIVEN) vImportFile(pcLine2(), pcLine());
}

void vCommandExport() {
  if (!bAsk("export ")) return;
  memcpy(stZEMConsole.aucInput2, stZEMConsole.aucInput, sizeof stZEMConsole.aucInput2);
  if (!bAsk("into ")) return;
  vExportFile(pcLine2(), pcLine());
}

void vCommandList() {
  if (bAsk("list file ")) vListFile(pcLine());
}

void vCommandKill() {
  bool bLine = bAsk("kill ");
  if (bRefusedReadOnly() || !bLine) return;
  vZEMGuardBegin();
  if (bZEMKillFile(&stZEMConsoleVolume, pcLine())) printf("\n\rFile %s killed\n\r", pcLine());
  vZEMGuardEnd();
}

void vCommandMkDir() {
  bool bLine = bAsk("md ");
  if (bRefusedReadOnly() || !bLine) return;
  vZEMGuardBegin();
  if (bZEMMkDir(&stZEMConsoleVolume, pcLine())) printf("\n\rDir %s created\n\r", pcLine());
  vZEMGuardEnd();
}

void vCommandCdDir() {
  if (bAsk("cd ") && bZEMCdDir(&stZEMConsoleVolume, pcLine())) printf("\n\rDir %s selected\n\r", pcLine());
}

void vCommandRoot() {
  printf("root dir\n\r");
  stZEMConsole.ulSector = ulZEMGetRootDirSector(&stZEMConsoleVolume);
  vZEMRootDir(&stZEMConsoleVolume);
}

void vCommandJump() {
  if (!bAsk("jump ")) return;
  printf("\n\r");
  // atoi's reading, without its undefined overflow: a negative value is
  // taken as its 32-bit pattern.
  stZEMConsole.ulSector = static_cast<uint32_t>(strtoll(pcLine(), nullptr, 10));
  vShowSector();
}

void vCommandNext() {
  printf("goto next sector\n\r");
  if (!bZEMSectorInStore(&stZEMConsoleVolume, stZEMConsole.ulSector)) {
    printf("not in store\n\r");
    return;
  }
  vZEMReadSector(&stZEMConsoleVolume, &stZEMConsole.stTemp, stZEMConsole.ulSector);
  if (stZEMConsole.stTemp.stHeader.ulNextSector == ZEM_NONE) {
    printf("last sector\n\r");
    return;
  }
  stZEMConsole.ulSector = stZEMConsole.stTemp.stHeader.ulNextSector;
  vShowSector();
}

void vDispatch(uint16_t uiKey) {
  switch (uiKey) {
    case ' ': vShowSector(); break;
    case '+': ++stZEMConsole.ulSector; vShowSector(); break;
    case '-': if (stZEMConsole.ulSector != 0) --stZEMConsole.ulSector; vShowSector(); break;
    case 'c': vCommandCdDir(); break;
    case 'd': printf("\n\rDirectory :\n\r"); vZEMDir(&stZEMConsoleVolume); break;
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
  switch (stZEMConsoleVolume.ucZEMVolumeState) {
    case ZEM_VOL_EMPTY: return "has no sectors";
    case ZEM_VOL_NOT_FORMATTED: return "is not a ZEM volume: sector 0 is no system info sector";
    case ZEM_VOL_NOT_ZEM: return "is not a ZEM volume: sector 0 holds no descriptor that formatting writes";
    case ZEM_VOL_BAD_DESCRIPTOR: return "is shorter than its descriptor says: the image ends before its root directory";
    default: return nullptr;
  }
}

}  // namespace

/*==========================================================================
 * Start-up and the command loop
 *========================================================================*/

int iZEMConsoleOptions(int iArgc, char** ppcArgv, const char* pcVersion) {
  bool bOptions = true;
  const char* pcImage = nullptr;
  for (int i = 1; i < iArgc; ++i) {
    const char* pc = ppcArgv[i];
    if (bOptions && strcmp(pc, "--") == 0) {
      bOptions = false;
    } else if (bOptions && (strcmp(pc, "--help") == 0 || strcmp(pc, "-h") == 0)) {
      printf("%s", pcConsoleUsage);
      return 0;
    } else if (bOptions && strcmp(pc, "--version") == 0) {
      printf("zem %s\n", pcVersion);
      return 0;
    } else if (bOptions && strcmp(pc, "--read-only") == 0) {
      stZEMConsoleStore.bZEMSimStoreReadOnly = 1;
    } else if (bOptions && pc[0] == '-' && pc[1] != '\0') {
      fprintf(stderr, "zem: unknown option '%s' (zem --help shows the usage)\n", pc);
      return 2;
    } else if (pcImage == nullptr) {
      pcImage = pc;
    } else {
      fprintf(stderr, "zem: one IMAGE only (zem --help shows the usage)\n");
      return 2;
    }
  }
  if (stZEMConsoleStore.bZEMSimStoreReadOnly && pcImage == nullptr) {
    fprintf(stderr, "zem: --read-only needs an IMAGE (zem --help shows the usage)\n");
    return 2;
  }
  if (pcImage != nullptr) stZEMConsoleStore.pcZEMSimStorePath = pcImage;
  return -1;
}

int iZEMConsoleStart() {
  const char* pcStore = stZEMConsoleStore.pcZEMSimStorePath;
  // A first start builds and formats the store: it finishes before a signal
  // ends the console.
  vZEMGuardBegin();
  vZEMInitFS(&stZEMConsoleVolume, &stZEMConsoleStore);
  vZEMGuardEnd();
  ZEMSimStatus stStore = stZEMSimStatus(&stZEMConsoleStore);
  if (stStore.ucOpen != 1) {
    fflush(stdout);
    if (stStore.ucFailure == ZEM_SIM_BAD_SIZE)
      fprintf(stderr, "zem: store '%s' is %llu bytes, not a whole number of 512-byte sectors\n",
              pcStore, static_cast<unsigned long long>(stStore.ullFileSize));
    else if (stStore.ucFailure == ZEM_SIM_IN_USE && stStore.lLockHolder != 0)
      fprintf(stderr, "zem: store '%s' is in use by process %ld\n", pcStore,
              static_cast<long>(stStore.lLockHolder));
    else if (stStore.ucFailure == ZEM_SIM_IN_USE)
      fprintf(stderr, "zem: store '%s' is in use by another program\n", pcStore);
    else if (stStore.ucFailure == ZEM_SIM_NOT_REGULAR)
      fprintf(stderr, "zem: store '%s' is not a regular file\n", pcStore);
    else
      fprintf(stderr, "zem: cannot %s store '%s': %s\n",
              stStore.ucFailure == ZEM_SIM_CANNOT_CREATE ? "create" : "open", pcStore,
              stStore.iErrno ? strerror(stStore.iErrno) : "too large");
    return 1;
  }
  const char* pcProblem = pcVolumeProblem();
  if (pcProblem != nullptr) {
    fflush(stdout);
    fprintf(stderr, "zem: store '%s' %s\n", pcStore, pcProblem);
    return 1;
  }
  return 0;
}

int iZEMConsoleRun() {
  printf("ZEM Console\n\r");
  vPrintHelp();
  stZEMConsole.ulSector = ulZEMGetRootDirSector(&stZEMConsoleVolume);
  do {
    stZEMConsole.uiKbd = readkey();
    vDispatch(stZEMConsole.uiKbd);
  } while (stZEMConsole.uiKbd != KEY_ESC);
  fflush(stdout);
  return 0;
}
