// What is common to the image-file back-ends (store_map.cpp and
// store_pread.cpp): opening an image file, its lock, the window of a larger
// file, building a new image and publishing it, formatting an image anew
// over its old bytes, growing it, and closing it.
#include "store_backend.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint32_t SECTOR = ZEM_SIM_SECTOR_BYTES;
// Sectors written per host call while a new store is filled.
constexpr uint32_t FILL_BATCH = 128;
// Bytes of a path the store keeps.
constexpr size_t PATH_BYTES = ZEM_SIM_PATH_BYTES;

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

// Make the open, checked and locked descriptor the store: mapped, sized
// and counted from 0.
uint16_t bOpenDescriptor(ZEMStore* pstStore, int iFile, uint64_t ullSize, const char* pcPath) {
  vZEMCatchShrinking(pstStore, pcPath);
  pstStore->iFd = iFile;
  pstStore->ullZEMSimFileSize = ullSize;
  vZEMMapOrPread(pstStore, ullSize);
  pstStore->ulNumSectors = static_cast<uint32_t>(ullSize / SECTOR);
  pstStore->ucZEMMemState = 1;
  vZEMFaultReset(pstStore);
  vZEMStoreShowViews(pstStore);
  return 1;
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
  vZEMUnmap(pstStore);
  pstStore->pucBase = nullptr;
  pstStore->ullMapBytes = 0;
  pstStore->ullMapLead = 0;
  uint64_t ullSize = static_cast<uint64_t>(ulSectors) * SECTOR;
  vZEMMapOrPread(pstStore, ullSize);
  pstStore->ullZEMSimFileSize = ullSize;
  pstStore->ulNumSectors = ulSectors;
  vZEMStoreShowViews(pstStore);
}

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

// Give up an open that found the file unfit or in use: the descriptor is
// closed and the failure set.
uint16_t bCloseFailing(ZEMStore* pstStore, uint8_t ucWhy, int iErr) {
  close(pstStore->iFd);
  pstStore->iFd = -1;
  return bZEMStoreFail(pstStore, ucWhy, iErr);
}

}  // namespace

/*--------------------------------------------------------------------------
 * Creation
 *------------------------------------------------------------------------*/

uint16_t bZEMSimCreateStore(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors, const ZEMPrint* pstPrint) {
  vZEMSimCloseMemory(pstStore);
  vZEMSimStandardDescriptors();
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  pstStore->iZEMSimErrno = 0;
  pstStore->lZEMSimLockHolder = 0;
  if (strlen(pcPath) + 32 >= PATH_BYTES) return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_CREATE, ENAMETOOLONG);
  vRemoveLeftovers(pcPath);
  struct stat st {};
  if (lstat(pcPath, &st) == 0) return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_CREATE, EEXIST);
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
    return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_CREATE, errno);
  }
  (void)flock(iNew, LOCK_EX | LOCK_NB);  // marks the build as alive
  vZEMPrintf(pstPrint, "Creating Memory Storage\n\r");
  int iErr = iFillErased(iNew, 0, ulSectors, pstPrint);
  if (iErr != 0) {
    // A half-written store would later pass for a real one: take it away.
    unlink(pstStore->acBuildPath);
    pstStore->acBuildPath[0] = '\0';
    close(iNew);
    return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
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
  return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
}

uint16_t bZEMSimCreateFile(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors, const ZEMPrint* pstPrint) {
  uint16_t bOk = bZEMSimCreateStore(pstStore, pcPath, ulSectors, pstPrint) && bZEMSimPublishStore(pstStore);
  vZEMSimCloseMemory(pstStore);
  return bOk;
}

/*--------------------------------------------------------------------------
 * Opening, growing and closing
 *------------------------------------------------------------------------*/

void vZEMSimStandardDescriptors() {
  for (int i = 0; i <= 2; ++i) {
    if (fcntl(i, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free descriptor: i itself, as every lower one is open.
    int iNull = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (iNull >= 0 && iNull != i) close(iNull);
  }
}

uint16_t bZEMSimOpenFile(ZEMStore* pstStore, const char* pcPath, uint16_t bReadOnly) {
  vZEMSimCloseMemory(pstStore);
  vZEMSimStandardDescriptors();
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  pstStore->iZEMSimErrno = 0;
  pstStore->ullZEMSimFileSize = 0;
  pstStore->lZEMSimLockHolder = 0;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  pstStore->iFd = open(pcPath, (bReadOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC);
  if (pstStore->iFd < 0) return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_OPEN, errno);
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
    return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_CREATE, iErr);
  }
  if (!bZEMSimOpenFile(pstStore, pcPath, 0) && pstStore->ucZEMSimFailure != ZEM_SIM_BAD_SIZE &&
      pstStore->ucZEMSimFailure != ZEM_SIM_TOO_LARGE)
    return 0;
  // Any size will do, as the file is made anew: an open that refused the
  // size is made again by hand.
  if (pstStore->ucZEMMemState != 1) {
    pstStore->iFd = open(pcPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (pstStore->iFd < 0) return bZEMStoreFail(pstStore, ZEM_SIM_CANNOT_OPEN, errno);
    struct stat st {};
    if (fstat(pstStore->iFd, &st) != 0 || !S_ISREG(st.st_mode)) return bCloseFailing(pstStore, ZEM_SIM_NOT_REGULAR, 0);
    if (!bLock(pstStore->iFd, 0)) {
      pstStore->lZEMSimLockHolder = lLockHolder(pstStore->iFd);
      return bCloseFailing(pstStore, ZEM_SIM_IN_USE, 0);
    }
  } else {
    // Unmapped, but the descriptor and its lock are kept.
    pstStore->pucZEMSimViews = nullptr;
    vZEMUnmap(pstStore);
    pstStore->pstOps = nullptr;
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
    return bZEMStoreFail(pstStore, ZEM_SIM_BAD_SIZE, 0);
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

uint16_t bZEMSimIsStoreFile(const ZEMStore* pstStore, const char* pcPath) {
  if (pstStore->ucZEMMemState != 1 || pstStore->iFd < 0 || pcPath == nullptr) return 0;
  struct stat stPath {
  }, stStore{};
  return stat(pcPath, &stPath) == 0 && fstat(pstStore->iFd, &stStore) == 0 && stPath.st_dev == stStore.st_dev &&
         stPath.st_ino == stStore.st_ino;
}

uint16_t bZEMFileExtend(ZEMStore* pstStore, uint32_t ulSectors) {
  // A window of a larger file has the size it was given: it never grows.
  bool bWindow = pstStore->ullFileOffset != 0 || pstStore->ullWindowBytes != 0 || pstStore->bWindowToSettle;
  if (pstStore->iFd < 0 || bWindow) return 0;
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

void vZEMFileClose(ZEMStore* pstStore) {
  // A build closed before it was published is given up.
  if (pstStore->acBuildPath[0] != '\0') unlink(pstStore->acBuildPath);
  pstStore->acBuildPath[0] = '\0';
  if (pstStore->iFd >= 0) close(pstStore->iFd);
  pstStore->iFd = -1;
}
