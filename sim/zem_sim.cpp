// ZEM sector store. See zem_sim.h for the back-ends.
//
// Every write reaches the operating system before the call returns: into the
// shared mapping (the page cache) or through pwrite. A process killed at any
// moment loses no write that returned.
#include "zem_sim.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint32_t SECTOR = ZEM_SIM_SECTOR_BYTES;
// Bytes of the map made writable at once ahead of a write (see vWriteAhead).
constexpr uint64_t WRITE_AHEAD = 512 * 1024;
constexpr uint64_t PAGE_MASK = 4095;
// Bytes past the last write within which a write continues its stream.
constexpr uint64_t STREAM_GAP = 4 * SECTOR;

enum : uint8_t { BACKEND_NONE, BACKEND_MAP, BACKEND_FD, BACKEND_RAM };
// Sectors written per host call while a new store is filled.
constexpr uint32_t FILL_BATCH = 128;
// Bytes of a path the store keeps.
constexpr size_t PATH_BYTES = ZEM_SIM_PATH_BYTES;

// A store opened anew starts with its counters at 0 and the power on: a cut
// armed against the old count would otherwise fire at once (the count went
// back below its base).
void vResetCounters(ZEMStore* pstStore) {
  pstStore->ulZEMSimReads = 0;
  pstStore->ulZEMSimWrites = 0;
  pstStore->ulCutAt = 0;
  pstStore->ulCutBase = 0;
  pstStore->ulCutBytes = 0;
  pstStore->ucCutTear = ZEM_TEAR_OLD;
  pstStore->bZEMSimPowerCut = 0;
}

uint16_t bFail(ZEMStore* pstStore, uint8_t ucWhy, int iErr) {
  pstStore->ucZEMSimFailure = ucWhy;
  pstStore->iZEMSimErrno = iErr;
  return 0;
}

// A file shrunk under its map (another program truncated the image) makes
// an access beyond its new end fault with SIGBUS. Such a fault in the map
// ends the program with one line on standard error and status 1; any other
// SIGBUS is left to end the program as it would have.
//
// The handler gets nothing but the faulting address, so the stores whose
// files are mapped are listed where it can reach them: the only state of
// the store kept outside its record. A store past the table's room is not
// listed, and its shrunk file ends the program as any SIGBUS does.
constexpr size_t MAPPED_MAX = 16;  // mapped stores at once that the handler knows
ZEMStore* volatile apstMapped[MAPPED_MAX];
bool bBusHandled = false;  // the handler is installed (once per process)

void vOnBus(int, siginfo_t* pstInfo, void*) {
  const uint8_t* p = static_cast<const uint8_t*>(pstInfo->si_addr);
  for (ZEMStore* pstStore : apstMapped) {
    if (pstStore == nullptr || pstStore->ucBackend != BACKEND_MAP) continue;
    if (p < pstStore->pucBase - pstStore->ullMapLead || p >= pstStore->pucBase + pstStore->ullMapBytes) continue;
    ssize_t iDone = write(STDERR_FILENO, pstStore->acShrunkMessage, pstStore->uShrunkMessage);
    (void)iDone;
    _exit(1);
  }
  signal(SIGBUS, SIG_DFL);  // the fault comes again, now with the default action
}

// The store's map enters the handler's list, or leaves it.
void vListMapped(ZEMStore* pstStore, bool bMapped) {
  for (ZEMStore* volatile& pstEntry : apstMapped)
    if (pstEntry == pstStore) pstEntry = nullptr;
  if (!bMapped) return;
  for (ZEMStore* volatile& pstEntry : apstMapped)
    if (pstEntry == nullptr) {
      pstEntry = pstStore;
      return;
    }
}

// Unmap the store's file, if it is mapped.
void vUnmap(ZEMStore* pstStore) {
  if (pstStore->ucBackend != BACKEND_MAP) return;
  vListMapped(pstStore, false);
  munmap(pstStore->pucBase - pstStore->ullMapLead, pstStore->ullMapLead + pstStore->ullMapBytes);
}

void vCatchShrinking(ZEMStore* pstStore, const char* pcPath) {
#ifdef __GLIBC__
  const char* pcProgram = program_invocation_short_name;
#else
  const char* pcProgram = "zem";
#endif
  size_t uRoom = sizeof pstStore->acShrunkMessage;
  int n = snprintf(pstStore->acShrunkMessage, uRoom,
                   "%s: image '%s' was cut short by another program while in use; stopped\n", pcProgram, pcPath);
  pstStore->uShrunkMessage = n < 0 ? 0 : (static_cast<size_t>(n) < uRoom ? static_cast<size_t>(n) : uRoom - 1);
  if (bBusHandled) return;
  struct sigaction stOld {};
  if (sigaction(SIGBUS, nullptr, &stOld) != 0 || stOld.sa_handler == SIG_IGN) return;
  struct sigaction stNew {};
  stNew.sa_sigaction = vOnBus;
  stNew.sa_flags = SA_SIGINFO;
  sigemptyset(&stNew.sa_mask);
  bBusHandled = sigaction(SIGBUS, &stNew, nullptr) == 0;
}

// Map the image's bytes of the open descriptor (from ullFileOffset on);
// where that fails the store goes on with pread.
void vMapOrFallBack(ZEMStore* pstStore, uint64_t ullBytes) {
  pstStore->ucBackend = BACKEND_FD;
  if (ullBytes == 0) return;
  int iProt = pstStore->bReadOnlyStore ? PROT_READ : (PROT_READ | PROT_WRITE);
  uint64_t ullLead = pstStore->ullFileOffset & PAGE_MASK;
  void* p = mmap(nullptr, ullLead + ullBytes, iProt, MAP_SHARED, pstStore->iFd,
                 static_cast<off_t>(pstStore->ullFileOffset - ullLead));
  if (p == MAP_FAILED) return;
  pstStore->ullMapLead = ullLead;
  pstStore->pucBase = static_cast<uint8_t*>(p) + ullLead;
  pstStore->ullMapBytes = ullBytes;
  pstStore->ullAheadStart = pstStore->ullAheadEnd = 0;
  pstStore->ullLastWrite = 0;
  struct statfs stFs {};
  pstStore->bAheadPays = fstatfs(pstStore->iFd, &stFs) != 0 || stFs.f_type != TMPFS_MAGIC;
  pstStore->ucBackend = BACKEND_MAP;
  vListMapped(pstStore, true);
}

// Make the pages [ullStart, ullEnd) of the mapping writable, changing no
// byte. On x86 a locked "or" of 0 into each page is a write access that
// leaves the byte as it was: its fault maps the page's whole folio
// writable, and the pages after it in the folio cost no fault of their own.
// MADV_POPULATE_WRITE, which does the same elsewhere, walks and marks every
// page on its own: an import of 16 MiB took 0.90 to 0.93 x as long with the
// touches (in process, through the map, 2 x 20 pairs).
#if defined(__x86_64__) || defined(__i386__)
#define ZEM_WRITE_AHEAD 1
void vMakeWritable(ZEMStore* pstStore, uint64_t ullStart, uint64_t ullEnd) {
  uint8_t* pucMapping = pstStore->pucBase - pstStore->ullMapLead;
  for (uint64_t u = ullStart; u < ullEnd; u += PAGE_MASK + 1) asm volatile("lock orb $0, %0" : "+m"(pucMapping[u]));
}
#elif defined(MADV_POPULATE_WRITE)
#define ZEM_WRITE_AHEAD 1
void vMakeWritable(ZEMStore* pstStore, uint64_t ullStart, uint64_t ullEnd) {
  madvise(pstStore->pucBase - pstStore->ullMapLead + ullStart, ullEnd - ullStart, MADV_POPULATE_WRITE);
}
#endif

// A page of a shared map that was first read is mapped read-only, and its
// first write then costs a write-protect fault of its own; the volume reads
// every fresh sector (the free-sector search) before it writes it. Making a
// window ahead of the write writable in one go spares those faults. It
// changes no byte; on a kernel without MADV_POPULATE_WRITE (and not x86),
// writes just fault.
// On tmpfs it costs more than it spares (a page mapped by a read is
// writable at once there): the 16 MiB import took 20 ms with it, 16.5
// without, where on ext4 it takes 16.6 ms with and 29.6 without.
void vWriteAhead(ZEMStore* pstStore, uint64_t ullOffset) {
#ifdef ZEM_WRITE_AHEAD
  uint64_t ullLast = pstStore->ullLastWrite;
  pstStore->ullLastWrite = ullOffset;
  // The window is renewed a page before its end: the free-sector search
  // looks at the sector after the last write before that sector is written,
  // and a look at a page the window does not cover maps it (and the pages
  // around it) read-only, whose write faults then cost several times a
  // fresh one.
  bool bInWindow = ullOffset >= pstStore->ullAheadStart && ullOffset < pstStore->ullAheadEnd;
  if (bInWindow &&
      (ullOffset + SECTOR + PAGE_MASK + 1 <= pstStore->ullAheadEnd || pstStore->ullAheadEnd == pstStore->ullMapBytes))
    return;
  // Only a stream of writes gains: a write outside the window that does not
  // follow closely on the one before (a directory entry, the FFN table
  // between files) pays for its own fault, not for a window it will not use.
  // Creating many small files each populated 512 KiB before.
  if (ullOffset < ullLast || ullOffset > ullLast + STREAM_GAP) return;
  // Offsets in the mapping, whose first page may begin before sector 0.
  uint64_t ullMapped = pstStore->ullMapLead + pstStore->ullMapBytes;
  // A window renewed early goes on from its end.
  uint64_t ullStart = (pstStore->ullMapLead + (bInWindow ? pstStore->ullAheadEnd : ullOffset)) & ~PAGE_MASK;
  uint64_t ullEnd = ullStart + WRITE_AHEAD < ullMapped ? ullStart + WRITE_AHEAD : ullMapped;
  vMakeWritable(pstStore, ullStart, ullEnd);
  ullStart = ullStart > pstStore->ullMapLead ? ullStart - pstStore->ullMapLead : 0;
  ullEnd -= pstStore->ullMapLead;
  if (!bInWindow) pstStore->ullAheadStart = ullStart;
  pstStore->ullAheadEnd = ullEnd;
#else
  (void)ullOffset;
#endif
}

/*--------------------------------------------------------------------------
 * Locks
 *------------------------------------------------------------------------*/

// Bytes of /proc/locks read at once; a line never comes near it.
constexpr size_t LOCKS_CHUNK = 4096;

// The PID on one line of /proc/locks ("1: FLOCK ADVISORY WRITE 4242
// 08:01:1234 0 EOF") when the line is a lock held on that file, else 0.
int32_t lHolderOnLine(const char* pcLine, const struct stat& st) {
  char acKind[16], acMode[16], acAccess[16];
  long lPid = 0;
  unsigned uMajor = 0, uMinor = 0;
  unsigned long long ullInode = 0;
  // A waiter's line carries "->" before its kind: it holds nothing.
  if (sscanf(pcLine, "%*d: %15s %15s %15s %ld %x:%x:%llu", acKind, acMode, acAccess, &lPid, &uMajor, &uMinor,
             &ullInode) != 7)
    return 0;
  if (strcmp(acKind, "FLOCK") != 0 || lPid <= 0) return 0;
  if (uMajor != major(st.st_dev) || uMinor != minor(st.st_dev) || ullInode != st.st_ino) return 0;
  return static_cast<int32_t>(lPid);
}

// The process that holds a lock on the open file, where the host tells
// (Linux lists every lock in /proc/locks); 0 elsewhere.
int32_t lLockHolder(int iFile) {
  struct stat st {};
  if (fstat(iFile, &st) != 0) return 0;
  int iLocks = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (iLocks < 0) return 0;
  char acBuf[LOCKS_CHUNK + 1];
  size_t uFill = 0;
  int32_t lPid = 0;
  for (;;) {
    ssize_t n = read(iLocks, acBuf + uFill, LOCKS_CHUNK - uFill);
    if (n <= 0) break;
    uFill += static_cast<size_t>(n);
    acBuf[uFill] = '\0';
    char* pcLine = acBuf;
    for (char* pcEnd; lPid == 0 && (pcEnd = strchr(pcLine, '\n')) != nullptr; pcLine = pcEnd + 1) {
      *pcEnd = '\0';
      lPid = lHolderOnLine(pcLine, st);
    }
    if (lPid != 0) break;
    uFill = static_cast<size_t>(acBuf + uFill - pcLine);
    memmove(acBuf, pcLine, uFill);
    if (uFill == LOCKS_CHUNK) uFill = 0;  // no line is this long: drop it
  }
  close(iLocks);
  return lPid;
}

// Take the image's lock without waiting. A file system that keeps no locks
// at all (ENOLCK, EOPNOTSUPP) cannot hold one: the open goes on unlocked.
bool bLock(int iFile, uint16_t bShared) {
  if (flock(iFile, (bShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

// Write the bytes of one sector write that the power cut lets through.
uint32_t ulBytesAllowed(ZEMStore* pstStore) {
  ++pstStore->ulZEMSimWrites;
  if (pstStore->ulCutAt == 0) return SECTOR;
  uint32_t ulNth = pstStore->ulZEMSimWrites - pstStore->ulCutBase;
  if (ulNth < pstStore->ulCutAt) return SECTOR;
  pstStore->bZEMSimPowerCut = 1;
  return ulNth == pstStore->ulCutAt ? pstStore->ulCutBytes : 0;
}

// True for the write the power cut tears with noise behind its bytes.
bool bScrambles(ZEMStore* pstStore) {
  return pstStore->ulCutAt != 0 && pstStore->ucCutTear == ZEM_TEAR_SCRAMBLED &&
         pstStore->ulZEMSimWrites - pstStore->ulCutBase == pstStore->ulCutAt;
}

// The torn sector: its first ulBytes from the write, then noise seeded by
// the sector and the write count, so every cut tears differently and every
// run alike.
void vScramble(ZEMStore* pstStore, uint8_t* pucSector, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  memcpy(pucSector, pBuffer, ulBytes);
  uint32_t x = ulSector * 2654435761u ^ pstStore->ulZEMSimWrites * 40503u ^ 0x9E3779B9u;
  for (uint32_t i = ulBytes; i < SECTOR; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    pucSector[i] = static_cast<uint8_t>(x >> 8);
  }
}

// Views go where the store holds its sectors in memory: the map or the RAM
// store. A window that starts at an odd byte of its file puts every sector
// off the alignment of its 32-bit fields: its sectors are read by copy.
void vShowViews(ZEMStore* pstStore) {
  bool bMemory =
      pstStore->ucZEMMemState == 1 && (pstStore->ucBackend == BACKEND_MAP || pstStore->ucBackend == BACKEND_RAM);
  bool bAligned = reinterpret_cast<uintptr_t>(pstStore->pucBase) % alignof(uint32_t) == 0;
  pstStore->pucZEMSimViews = bMemory && pstStore->pucBase != nullptr && bAligned ? pstStore->pucBase : nullptr;
}

// Make the open, checked and locked descriptor the store: mapped, sized
// and counted from 0.
uint16_t bOpenDescriptor(ZEMStore* pstStore, int iFile, uint64_t ullSize, const char* pcPath) {
  vCatchShrinking(pstStore, pcPath);
  pstStore->iFd = iFile;
  pstStore->ullZEMSimFileSize = ullSize;
  vMapOrFallBack(pstStore, ullSize);
  pstStore->ulNumSectors = static_cast<uint32_t>(ullSize / SECTOR);
  pstStore->ucZEMMemState = 1;
  vResetCounters(pstStore);
  vShowViews(pstStore);
  return 1;
}

void vLogWrite(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  if (pstStore->ulZEMSimLogged < pstStore->ulLogCapacity) {
    ZEMSimWrite& w = pstStore->pstWriteLog[pstStore->ulZEMSimLogged];
    w.ulSector = ulSector;
    w.ulBytes = ulBytes;
    memcpy(w.aucData, pBuffer, ulBytes);
  }
  ++pstStore->ulZEMSimLogged;
}

// The image's bytes in a file of ullFile bytes: the window, or the whole
// file; ullZEMSimFileSize tells them (the file's size when the window does
// not fit). ZEM_SIM_OK when they are a store.
uint8_t ucImageBytes(ZEMStore* pstStore, uint64_t ullFile, uint64_t* pullBytes) {
  pstStore->ullZEMSimFileSize = ullFile;
  if (pstStore->ullWindowOffset > ullFile ||
      (pstStore->ullWindowBytes != 0 && pstStore->ullWindowBytes > ullFile - pstStore->ullWindowOffset))
    return ZEM_SIM_OUTSIDE;
  *pullBytes = pstStore->ullWindowBytes != 0 ? pstStore->ullWindowBytes : ullFile - pstStore->ullWindowOffset;
  pstStore->ullZEMSimFileSize = *pullBytes;
  pstStore->ullFileOffset = pstStore->ullWindowOffset;
  // Its whole sectors until it is settled: the descriptor may end it before
  // the bytes that make up no sector.
  pstStore->ullRestBytes = *pullBytes;
  if (pstStore->bWindowToSettle && pstStore->ullWindowBytes == 0) *pullBytes -= *pullBytes % SECTOR;
  if (*pullBytes % SECTOR != 0) return ZEM_SIM_BAD_SIZE;
  if (*pullBytes / SECTOR > 0xFFFFFFFFull) return ZEM_SIM_TOO_LARGE;
  return ZEM_SIM_OK;
}

// The store mapped anew at ulSectors sectors (read through the descriptor
// where the map fails), with its views: after the file or the window
// changed size.
void vRemap(ZEMStore* pstStore, uint32_t ulSectors) {
  pstStore->pucZEMSimViews = nullptr;
  vUnmap(pstStore);
  pstStore->pucBase = nullptr;
  pstStore->ullMapBytes = 0;
  pstStore->ullMapLead = 0;
  uint64_t ullSize = static_cast<uint64_t>(ulSectors) * SECTOR;
  vMapOrFallBack(pstStore, ullSize);
  pstStore->ullZEMSimFileSize = ullSize;
  pstStore->ulNumSectors = ulSectors;
  vShowViews(pstStore);
}

}  // namespace

ZEMStore stZEMTheStore;

ZEMSimStatus stZEMSimStatus(const ZEMStore* pstStore) {
  return ZEMSimStatus{pstStore->ucZEMMemState,     pstStore->ucZEMSimFailure, pstStore->iZEMSimErrno,
                      pstStore->ullZEMSimFileSize, pstStore->ulNumSectors,    pstStore->lZEMSimLockHolder};
}

/*--------------------------------------------------------------------------
 * Creation
 *------------------------------------------------------------------------*/

namespace {

// What a temporary image's name adds to the image's own.
constexpr char NEW_SUFFIX[] = ".zem-new.";

// Write ulSectors erased sectors to the file from byte ullFrom on; 0 or the
// errno of the call that failed.
int iFillErased(int iFile, uint64_t ullFrom, uint32_t ulSectors, const ZEMPrint* pstPrint) {
  uint8_t aucFill[FILL_BATCH * SECTOR];
  memset(aucFill, 0xFF, sizeof aucFill);
  for (uint32_t i = 0; i < ulSectors; i += FILL_BATCH) {
    uint32_t ulCount = (ulSectors - i < FILL_BATCH) ? ulSectors - i : FILL_BATCH;
    size_t uBytes = static_cast<size_t>(ulCount) * SECTOR;
    // A short write is carried on: the write that then fails tells why.
    for (size_t uDone = 0; uDone < uBytes;) {
      off_t oAt = static_cast<off_t>(ullFrom + static_cast<uint64_t>(i) * SECTOR + uDone);
      ssize_t iDone = pwrite(iFile, aucFill + uDone, uBytes - uDone, oAt);
      if (iDone < 0 && errno == EINTR) continue;
      if (iDone < 0) return errno;
      if (iDone == 0) return ENOSPC;
      uDone += static_cast<size_t>(iDone);
    }
    // Progress shows no sector that was not written.
    if (pstPrint != nullptr)
      for (uint32_t k = i; k < i + ulCount; ++k) vZEMPrintf(pstPrint, "%d kB          \r", static_cast<int>(k / 2));
  }
  return 0;
}

// The directory part of a path ("." for none) and its last part.
void vSplitPath(const char* pcPath, char* pcDir, const char** ppcBase) {
  const char* pcSlash = strrchr(pcPath, '/');
  *ppcBase = pcSlash ? pcSlash + 1 : pcPath;
  if (pcSlash == nullptr) {
    strcpy(pcDir, ".");
    return;
  }
  size_t uLen = pcSlash == pcPath ? 1 : static_cast<size_t>(pcSlash - pcPath);
  memcpy(pcDir, pcPath, uLen);
  pcDir[uLen] = '\0';
}

// Digits a process number takes at most: the temporary name leaves room
// for them.
constexpr size_t PID_DIGITS = 7;

// Bytes of the image's own name that its temporary names keep: all of it
// where the directory's names (its NAME_MAX; 17 bytes inside a ZEM mount)
// have room for the suffix and a process number beside it, else its first
// bytes, so that every build of the image, alive or dead, has the same.
size_t uKeptBase(const char* pcDir, const char* pcBase) {
  long lMax = pathconf(pcDir, _PC_NAME_MAX);
  size_t uMax = lMax > 0 ? static_cast<size_t>(lMax) : NAME_MAX;
  size_t uRoom = uMax > strlen(NEW_SUFFIX) + PID_DIGITS ? uMax - strlen(NEW_SUFFIX) - PID_DIGITS : 1;
  size_t uBase = strlen(pcBase);
  return uBase < uRoom ? uBase : uRoom;
}

// Remove the temporary images of builds of pcPath that did not finish: a
// build in progress holds its file's lock, a dead one no longer does.
void vRemoveLeftovers(const char* pcPath) {
  if (strlen(pcPath) + 32 >= PATH_BYTES) return;
  char acDir[PATH_BYTES], acName[PATH_BYTES];
  const char* pcBase = nullptr;
  vSplitPath(pcPath, acDir, &pcBase);
  size_t uBase = uKeptBase(acDir, pcBase), uSuffix = strlen(NEW_SUFFIX);
  DIR* pDir = opendir(acDir);
  if (pDir == nullptr) return;
  while (struct dirent* pEntry = readdir(pDir)) {
    const char* pc = pEntry->d_name;
    if (strncmp(pc, pcBase, uBase) != 0 || strncmp(pc + uBase, NEW_SUFFIX, uSuffix) != 0) continue;
    const char* pcPid = pc + uBase + uSuffix;
    if (*pcPid == '\0' || strspn(pcPid, "0123456789") != strlen(pcPid)) continue;
    if (snprintf(acName, sizeof acName, "%s/%s", acDir, pc) >= static_cast<int>(sizeof acName)) continue;
    int iOld = open(acName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iOld < 0) continue;
    struct stat st {};
    if (fstat(iOld, &st) == 0 && S_ISREG(st.st_mode) && flock(iOld, LOCK_EX | LOCK_NB) == 0) unlink(acName);
    close(iOld);
  }
  closedir(pDir);
}

}  // namespace

uint16_t bZEMSimCreateStore(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors, const ZEMPrint* pstPrint) {
  vZEMSimCloseMemory(pstStore);
  vZEMSimStandardDescriptors();
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  pstStore->iZEMSimErrno = 0;
  pstStore->lZEMSimLockHolder = 0;
  if (strlen(pcPath) + 32 >= PATH_BYTES) return bFail(pstStore, ZEM_SIM_CANNOT_CREATE, ENAMETOOLONG);
  vRemoveLeftovers(pcPath);
  struct stat st {};
  if (lstat(pcPath, &st) == 0) return bFail(pstStore, ZEM_SIM_CANNOT_CREATE, EEXIST);
  {
    char acDir[PATH_BYTES];
    const char* pcBase = nullptr;
    vSplitPath(pcPath, acDir, &pcBase);
    int iDirPart = static_cast<int>(pcBase - pcPath);
    int iKept = static_cast<int>(uKeptBase(acDir, pcBase));
    snprintf(pstStore->acBuildPath, sizeof pstStore->acBuildPath, "%.*s%.*s%s%ld", iDirPart, pcPath, iKept, pcBase,
             NEW_SUFFIX, static_cast<long>(getpid()));
  }
  snprintf(pstStore->acFinalPath, sizeof pstStore->acFinalPath, "%s", pcPath);
  // O_EXCL: a name that exists is never built over.
  int iNew = open(pstStore->acBuildPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (iNew < 0) {
    pstStore->acBuildPath[0] = '\0';
    return bFail(pstStore, ZEM_SIM_CANNOT_CREATE, errno);
  }
  (void)flock(iNew, LOCK_EX | LOCK_NB);  // marks the build as alive
  vZEMPrintf(pstPrint, "Creating Memory Storage\n\r");
  int iErr = iFillErased(iNew, 0, ulSectors, pstPrint);
  if (iErr != 0) {
    // A half-written store would later pass for a real one: take it away.
    unlink(pstStore->acBuildPath);
    pstStore->acBuildPath[0] = '\0';
    close(iNew);
    return bFail(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
  }
  vZEMPrintf(pstPrint, "ready.\n\r");
  pstStore->bReadOnlyStore = 0;
  pstStore->ullFileOffset = 0;
  return bOpenDescriptor(pstStore, iNew, static_cast<uint64_t>(ulSectors) * SECTOR, pcPath);
}

uint16_t bZEMSimPublishStore(ZEMStore* pstStore) {
  if (pstStore->ucZEMMemState != 1 || pstStore->acBuildPath[0] == '\0') return 0;
  // link, unlike rename, never replaces: an image that another program
  // made meanwhile stays.
  int iErr = link(pstStore->acBuildPath, pstStore->acFinalPath) == 0 ? 0 : errno;
  if (iErr == EPERM || iErr == EOPNOTSUPP || iErr == EXDEV) {
    struct stat st {};
    iErr = lstat(pstStore->acFinalPath, &st) == 0
               ? EEXIST
               : (rename(pstStore->acBuildPath, pstStore->acFinalPath) == 0 ? 0 : errno);
  }
  unlink(pstStore->acBuildPath);
  pstStore->acBuildPath[0] = '\0';
  if (iErr == 0) return 1;
  vZEMSimCloseMemory(pstStore);
  return bFail(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
}

uint16_t bZEMSimCreateFile(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors, const ZEMPrint* pstPrint) {
  uint16_t bOk = bZEMSimCreateStore(pstStore, pcPath, ulSectors, pstPrint) && bZEMSimPublishStore(pstStore);
  vZEMSimCloseMemory(pstStore);
  return bOk;
}

/*--------------------------------------------------------------------------
 * Opening and closing
 *------------------------------------------------------------------------*/

void vZEMSimStandardDescriptors() {
  for (int i = 0; i <= 2; ++i) {
    if (fcntl(i, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free descriptor: i itself, as every lower one is open.
    int iNull = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (iNull >= 0 && iNull != i) close(iNull);
  }
}

namespace {

// Give up an open that found the file unfit or in use: the descriptor is
// closed and the failure set.
uint16_t bCloseFailing(ZEMStore* pstStore, uint8_t ucWhy, int iErr) {
  close(pstStore->iFd);
  pstStore->iFd = -1;
  return bFail(pstStore, ucWhy, iErr);
}

}  // namespace

uint16_t bZEMSimOpenFile(ZEMStore* pstStore, const char* pcPath, uint16_t bReadOnly) {
  vZEMSimCloseMemory(pstStore);
  vZEMSimStandardDescriptors();
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  pstStore->iZEMSimErrno = 0;
  pstStore->ullZEMSimFileSize = 0;
  pstStore->lZEMSimLockHolder = 0;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  pstStore->iFd = open(pcPath, (bReadOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC);
  if (pstStore->iFd < 0) return bFail(pstStore, ZEM_SIM_CANNOT_OPEN, errno);
  struct stat st {};
  if (fstat(pstStore->iFd, &st) != 0) return bCloseFailing(pstStore, ZEM_SIM_CANNOT_OPEN, errno);
  if (!S_ISREG(st.st_mode)) return bCloseFailing(pstStore, ZEM_SIM_NOT_REGULAR, 0);
  fcntl(pstStore->iFd, F_SETFL, fcntl(pstStore->iFd, F_GETFL) & ~O_NONBLOCK);
  if (!bLock(pstStore->iFd, bReadOnly)) {
    pstStore->lZEMSimLockHolder = lLockHolder(pstStore->iFd);
    return bCloseFailing(pstStore, ZEM_SIM_IN_USE, 0);
  }
  uint64_t ullSize = 0;
  uint8_t ucWhy = ucImageBytes(pstStore, static_cast<uint64_t>(st.st_size), &ullSize);
  if (ucWhy != ZEM_SIM_OK) return bCloseFailing(pstStore, ucWhy, 0);
  pstStore->bReadOnlyStore = bReadOnly;
  return bOpenDescriptor(pstStore, pstStore->iFd, ullSize, pcPath);
}

uint16_t bZEMSimOpenForOverwrite(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors) {
  // An image in a window of a larger file is erased within its window only.
  bool bWindow = pstStore->ullWindowOffset != 0 || pstStore->ullWindowBytes != 0;
  if (bWindow) {
    if (!bZEMSimOpenFile(pstStore, pcPath, 0)) return 0;
    int iErr = iFillErased(pstStore->iFd, pstStore->ullFileOffset, pstStore->ulNumSectors, nullptr);
    if (iErr == 0) return 1;
    vZEMSimCloseMemory(pstStore);
    return bFail(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
  }
  if (!bZEMSimOpenFile(pstStore, pcPath, 0) && pstStore->ucZEMSimFailure != ZEM_SIM_BAD_SIZE &&
      pstStore->ucZEMSimFailure != ZEM_SIM_TOO_LARGE)
    return 0;
  // Any size will do, as the file is made anew: an open that refused the
  // size is made again by hand.
  if (pstStore->ucZEMMemState != 1) {
    pstStore->iFd = open(pcPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (pstStore->iFd < 0) return bFail(pstStore, ZEM_SIM_CANNOT_OPEN, errno);
    struct stat st {};
    if (fstat(pstStore->iFd, &st) != 0 || !S_ISREG(st.st_mode)) return bCloseFailing(pstStore, ZEM_SIM_NOT_REGULAR, 0);
    if (!bLock(pstStore->iFd, 0)) {
      pstStore->lZEMSimLockHolder = lLockHolder(pstStore->iFd);
      return bCloseFailing(pstStore, ZEM_SIM_IN_USE, 0);
    }
  } else {
    // Unmapped, but the descriptor and its lock are kept.
    pstStore->pucZEMSimViews = nullptr;
    vUnmap(pstStore);
    pstStore->ucBackend = BACKEND_NONE;
    pstStore->pucBase = nullptr;
    pstStore->ullMapLead = 0;
    pstStore->ucZEMMemState = 0;
  }
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  pstStore->ullFileOffset = 0;
  uint64_t ullSize = static_cast<uint64_t>(ulSectors) * SECTOR;
  if (ftruncate(pstStore->iFd, static_cast<off_t>(ullSize)) != 0)
    return bCloseFailing(pstStore, ZEM_SIM_CANNOT_CREATE, errno);
  int iErr = iFillErased(pstStore->iFd, 0, ulSectors, nullptr);
  if (iErr != 0) return bCloseFailing(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
  pstStore->bReadOnlyStore = 0;
  return bOpenDescriptor(pstStore, pstStore->iFd, ullSize, pcPath);
}

void vZEMSimSetWindow(ZEMStore* pstStore, uint64_t ullOffset, uint64_t ullBytes) {
  pstStore->ullWindowOffset = ullOffset;
  pstStore->ullWindowBytes = ullBytes;
  pstStore->bWindowToSettle = 0;
}

void vZEMSimSetWindowToSettle(ZEMStore* pstStore, uint64_t ullOffset) {
  vZEMSimSetWindow(pstStore, ullOffset, 0);
  pstStore->bWindowToSettle = 1;
}

uint16_t bZEMSimSettleWindow(ZEMStore* pstStore, uint32_t ulSectors) {
  if (pstStore->ucZEMMemState != 1 || !pstStore->bWindowToSettle) return pstStore->ucZEMMemState == 1;
  if (ulSectors == 0 || ulSectors > pstStore->ulNumSectors) {
    if (pstStore->ullRestBytes % SECTOR == 0) return 1;
    vZEMSimCloseMemory(pstStore);
    pstStore->ullZEMSimFileSize = pstStore->ullRestBytes;
    return bFail(pstStore, ZEM_SIM_BAD_SIZE, 0);
  }
  if (ulSectors == pstStore->ulNumSectors) return 1;
  // Mapped anew at the window's size: no page behind it is touched, not
  // even by the write-ahead, which changes no byte but dirties its pages.
  vRemap(pstStore, ulSectors);
  return 1;
}

uint16_t bZEMSimOpenMemory(ZEMStore* pstStore) { return bZEMSimOpenFile(pstStore, pstStore->pcZEMSimStorePath, 0); }

void vZEMSimInit(ZEMStore* pstStore, const ZEMPrint* pstPrint) {
  pstStore->bMemoryCreated = 0;
  const char* pcPath = pstStore->pcZEMSimStorePath;
  if (pstStore->bZEMSimStoreReadOnly) {
    (void)bZEMSimOpenFile(pstStore, pcPath, 1);
    return;
  }
  struct stat st {};
  if (lstat(pcPath, &st) != 0 && errno == ENOENT) {
    // Left open on the build: the caller formats it, then publishes it.
    pstStore->bMemoryCreated = 1;
    (void)bZEMSimCreateStore(pstStore, pcPath, ZEM_STORE_SECTORS, pstPrint);
    return;
  }
  vRemoveLeftovers(pcPath);
  bZEMSimOpenMemory(pstStore);
}

uint16_t bZEMSimOpenRam(ZEMStore* pstStore, uint8_t* pucMemory, uint32_t ulSectors) {
  vZEMSimCloseMemory(pstStore);
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  if (pucMemory == nullptr) ulSectors = 0;
  pstStore->pucBase = pucMemory;
  pstStore->bReadOnlyStore = 0;
  pstStore->ucBackend = BACKEND_RAM;
  pstStore->ulNumSectors = ulSectors;
  pstStore->ullZEMSimFileSize = static_cast<uint64_t>(ulSectors) * SECTOR;
  pstStore->ucZEMMemState = 1;
  vResetCounters(pstStore);
  vShowViews(pstStore);
  return 1;
}

void vZEMSimCloseMemory(ZEMStore* pstStore) {
  if (pstStore->ucZEMMemState != 1) return;
  pstStore->ucZEMMemState = 0;
  pstStore->pucZEMSimViews = nullptr;
  // A build closed before it was published is given up.
  if (pstStore->acBuildPath[0] != '\0') unlink(pstStore->acBuildPath);
  pstStore->acBuildPath[0] = '\0';
  vUnmap(pstStore);
  if (pstStore->iFd >= 0) close(pstStore->iFd);
  pstStore->iFd = -1;
  pstStore->pucBase = nullptr;
  pstStore->ullMapBytes = 0;
  pstStore->ullMapLead = 0;
  pstStore->ullFileOffset = 0;
  pstStore->ucBackend = BACKEND_NONE;
  pstStore->ulNumSectors = 0;
}

uint16_t bZEMSimIsStoreFile(const ZEMStore* pstStore, const char* pcPath) {
  if (pstStore->ucZEMMemState != 1 || pstStore->iFd < 0 || pcPath == nullptr) return 0;
  struct stat stPath {
  }, stStore{};
  return stat(pcPath, &stPath) == 0 && fstat(pstStore->iFd, &stStore) == 0 && stPath.st_dev == stStore.st_dev &&
         stPath.st_ino == stStore.st_ino;
}

uint16_t bZEMSimWritable(const ZEMStore* pstStore) { return pstStore->ucZEMMemState == 1 && !pstStore->bReadOnlyStore; }

/*--------------------------------------------------------------------------
 * Sector access
 *------------------------------------------------------------------------*/

void vZEMSimReadSector(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector) {
  if (pstStore->ucZEMMemState != 1 || ulSector >= pstStore->ulNumSectors) return;
  uint64_t ullOffset = static_cast<uint64_t>(ulSector) * SECTOR;
  ++pstStore->ulZEMSimReads;
  if (pstStore->ucBackend == BACKEND_FD) {
    uint8_t aucTmp[SECTOR];
    // A short read would leave a mix of old and new bytes: keep the old.
    if (pread(pstStore->iFd, aucTmp, SECTOR, static_cast<off_t>(pstStore->ullFileOffset + ullOffset)) == SECTOR)
      memcpy(pBuffer, aucTmp, SECTOR);
    return;
  }
  memcpy(pBuffer, pstStore->pucBase + ullOffset, SECTOR);
}

void vZEMSimWriteSector(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector) {
  if (pstStore->ucZEMMemState != 1 || ulSector >= pstStore->ulNumSectors || pstStore->bReadOnlyStore) return;
  uint32_t ulBytes = ulBytesAllowed(pstStore);
  uint8_t aucTorn[SECTOR];
  if (bScrambles(pstStore)) {
    vScramble(pstStore, aucTorn, pBuffer, ulSector, ulBytes);
    pBuffer = aucTorn;
    ulBytes = SECTOR;
  }
  if (ulBytes == 0) return;
  if (pstStore->pstWriteLog != nullptr) vLogWrite(pstStore, pBuffer, ulSector, ulBytes);
  uint64_t ullOffset = static_cast<uint64_t>(ulSector) * SECTOR;
  if (pstStore->ucBackend == BACKEND_FD) {
    ssize_t iDone = pwrite(pstStore->iFd, pBuffer, ulBytes, static_cast<off_t>(pstStore->ullFileOffset + ullOffset));
    (void)iDone;  // host write errors are not reported upwards
    return;
  }
  if (pstStore->ucBackend == BACKEND_MAP && pstStore->bAheadPays) vWriteAhead(pstStore, ullOffset);
  memcpy(pstStore->pucBase + ullOffset, pBuffer, ulBytes);
}

void vZEMSimSetPowerCut(ZEMStore* pstStore, uint32_t ulAtWrite, uint32_t ulTornBytes, uint8_t ucTear) {
  pstStore->ulCutAt = ulAtWrite;
  pstStore->ulCutBase = pstStore->ulZEMSimWrites;
  pstStore->ulCutBytes = ulTornBytes < SECTOR ? ulTornBytes : SECTOR;
  pstStore->ucCutTear = ucTear;
  pstStore->bZEMSimPowerCut = 0;
}

uint16_t bZEMSimExtend(ZEMStore* pstStore, uint32_t ulSectors) {
  // A window of a larger file has the size it was given: it never grows.
  bool bWindow = pstStore->ullFileOffset != 0 || pstStore->ullWindowBytes != 0 || pstStore->bWindowToSettle;
  if (pstStore->ucZEMMemState != 1 || pstStore->bReadOnlyStore || pstStore->ucBackend == BACKEND_RAM ||
      pstStore->iFd < 0 || bWindow)
    return 0;
  if (ulSectors <= pstStore->ulNumSectors) return 1;
  if (iFillErased(pstStore->iFd, static_cast<uint64_t>(pstStore->ulNumSectors) * SECTOR,
                  ulSectors - pstStore->ulNumSectors, nullptr) != 0) {
    // What did not grow is cut off again: the image stays whole sectors.
    int iIgnored = ftruncate(pstStore->iFd, static_cast<off_t>(pstStore->ulNumSectors) * SECTOR);
    (void)iIgnored;
    return 0;
  }
  vRemap(pstStore, ulSectors);
  return 1;
}

void vZEMSimLogWrites(ZEMStore* pstStore, ZEMSimWrite* pstLog, uint32_t ulCapacity) {
  pstStore->pstWriteLog = pstLog;
  pstStore->ulLogCapacity = pstLog == nullptr ? 0 : ulCapacity;
  pstStore->ulZEMSimLogged = 0;
}
