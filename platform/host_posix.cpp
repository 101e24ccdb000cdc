// Writing host files. See zem_host.h.
#include "zem_host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif

void vZEMHostReserve(int iFd, uint64_t ullBytes) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  if (ullBytes == 0) return;
  struct stat st {};
  if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A disk without room for all of it may have taken a part: given back, so
  // that a full disk ends the export where the writes run out, as before.
  if (fallocate(iFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(ullBytes)) != 0) vZEMHostRelease(iFd);
#else
  (void)iFd;
  (void)ullBytes;
#endif
}

void vZEMHostRelease(int iFd) {
  int iErr = errno;  // the failure the caller reports
  struct stat st {};
  // Cutting a file to its own length drops the blocks reserved beyond it.
  if (fstat(iFd, &st) == 0 && S_ISREG(st.st_mode)) {
    int iIgnored = ftruncate(iFd, st.st_size);
    (void)iIgnored;
  }
  errno = iErr;
}

bool bZEMHostWriteAll(int iFd, const void* pData, size_t uBytes) {
  const char* pc = static_cast<const char*>(pData);
  size_t uDone = 0;
  while (uDone < uBytes) {
    ssize_t k = write(iFd, pc + uDone, uBytes - uDone);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    uDone += static_cast<size_t>(k);
  }
  return true;
}

namespace {

// Hops a symlink chain may take before it counts as a loop, as the kernel's.
constexpr int MAX_LINK_HOPS = 40;

// The directory part of pcPath ("." for none) into pcDir, and its last part.
void vSplitHostPath(const char* pcPath, char* pcDir, const char** ppcBase) {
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

// Follow the symlinks that pcPath names into pd->acFinal, up to the first
// name that is no symlink (or does not exist: a dangling link's target is
// made, as cp makes it). What that last name is goes into *pst, and
// *pbMissing says it does not exist: the caller needs no stat of its own.
// 0 or an errno.
int iFollowLinks(const char* pcPath, ZEMHostDest* pd, struct stat* pst, bool* pbMissing) {
  if (strlen(pcPath) >= sizeof pd->acFinal) return ENAMETOOLONG;
  strcpy(pd->acFinal, pcPath);
  static char acTarget[ZEM_HOST_PATH_BYTES], acDir[ZEM_HOST_PATH_BYTES];
  *pbMissing = false;
  for (int i = 0; i < MAX_LINK_HOPS; ++i) {
    struct stat& st = *pst;
    if (lstat(pd->acFinal, &st) != 0) {
      *pbMissing = errno == ENOENT;
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(st.st_mode)) return 0;
    ssize_t iLen = readlink(pd->acFinal, acTarget, sizeof acTarget - 1);
    if (iLen < 0) return errno;
    acTarget[iLen] = '\0';
    if (acTarget[0] == '/') {
      strcpy(pd->acFinal, acTarget);
      continue;
    }
    const char* pcBase = nullptr;
    vSplitHostPath(pd->acFinal, acDir, &pcBase);
    if (snprintf(pd->acFinal, sizeof pd->acFinal, "%s/%s", acDir, acTarget) >= static_cast<int>(sizeof pd->acFinal))
      return ENAMETOOLONG;
  }
  return ELOOP;
}

// Put try uTry's temporary name beside pd->acFinal into pd->acTemp. 0, or
// ENAMETOOLONG with pd->acTemp "" (a name cut short by the buffer would
// name some other file, and the clean-up removes what pd->acTemp names).
int iTempPath(ZEMHostDest* pd, unsigned uTry) {
  static char acDir[ZEM_HOST_PATH_BYTES], acName[ZEM_HOST_PATH_BYTES];
  const char* pcBase = nullptr;
  vSplitHostPath(pd->acFinal, acDir, &pcBase);
  bool bRoot = strcmp(acDir, "/") == 0;
  if (!bZEMHostTempName(acDir, pcBase, static_cast<long>(getpid()), uTry, acName, sizeof acName) ||
      snprintf(pd->acTemp, sizeof pd->acTemp, "%s/%s", bRoot ? "" : acDir, acName) >=
          static_cast<int>(sizeof pd->acTemp)) {
    pd->acTemp[0] = '\0';
    return ENAMETOOLONG;
  }
  return 0;
}

// Make the temporary file beside pd->acFinal, with the mode (and, where
// allowed, the owner) of pstOld when the file exists. 0 or an errno.
int iMakeTemp(ZEMHostDest* pd, const struct stat* pstOld) {
  for (unsigned uTry = 0; uTry < ZEM_HOST_TEMP_TRIES; ++uTry) {
    int iErr = iTempPath(pd, uTry);
    if (iErr != 0) return iErr;
    pd->iFd = open(pd->acTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (pd->iFd < 0 && errno == EEXIST) continue;
    if (pd->iFd < 0) {
      pd->acTemp[0] = '\0';
      return errno;
    }
    if (pstOld != nullptr) {
      // The owner where this process may give it (as root); the mode then,
      // as a change of owner drops the set-id bits.
      int iIgnored = fchown(pd->iFd, pstOld->st_uid, pstOld->st_gid);
      (void)iIgnored;
      iIgnored = fchmod(pd->iFd, pstOld->st_mode & 07777);
      (void)iIgnored;
    }
    return 0;
  }
  pd->acTemp[0] = '\0';
  return EEXIST;
}

#ifdef O_TMPFILE
// 1: this process can name an unnamed file through /proc/self/fd (procfs
// mounted), 0: it cannot, -1: not asked yet. Asked once per process.
int iProcFdUsable = -1;

// Open an unnamed file in the directory that pd->acFinal lies in, for a
// name that does not exist: nothing of it shows in the directory until the
// commit links it in whole, and a program killed midway leaves nothing at
// all. True when it is open; false where the host refuses (a file system
// without O_TMPFILE, no /proc), and the caller then takes a named temporary
// file, which reports any error of its own.
bool bOpenUnnamed(ZEMHostDest* pd) {
  if (iProcFdUsable < 0) iProcFdUsable = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
  if (iProcFdUsable == 0) return false;
  static char acDir[ZEM_HOST_PATH_BYTES];
  const char* pcBase = nullptr;
  vSplitHostPath(pd->acFinal, acDir, &pcBase);
  // The mode a new file would be created with, the umask applied as ever.
  pd->iFd = open(acDir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (pd->iFd < 0) return false;
  pd->bUnnamed = 1;
  return true;
}

// Link the unnamed file open on pd->iFd in as pcName. 0 or an errno.
int iLinkUnnamed(const ZEMHostDest* pd, const char* pcName) {
  char acProc[48];
  snprintf(acProc, sizeof acProc, "/proc/self/fd/%d", pd->iFd);
  return linkat(AT_FDCWD, acProc, AT_FDCWD, pcName, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The name appeared while the export ran (another program made it): the
// unnamed file is linked in under a temporary name instead and replaces
// that file by the rename, as a name that existed from the start would
// have been. 0 or an errno.
int iLinkTemp(ZEMHostDest* pd) {
  for (unsigned uTry = 0; uTry < ZEM_HOST_TEMP_TRIES; ++uTry) {
    int iErr = iTempPath(pd, uTry);
    if (iErr != 0) return iErr;
    iErr = iLinkUnnamed(pd, pd->acTemp);
    if (iErr == EEXIST) continue;
    if (iErr != 0) pd->acTemp[0] = '\0';
    return iErr;
  }
  pd->acTemp[0] = '\0';
  return EEXIST;
}
#endif

// A destination record that holds nothing yet: no file open, none to
// replace, no temporary name.
void vClearDest(ZEMHostDest* pd) {
  pd->iFd = -1;
  pd->bDirect = 0;
  pd->bExisted = 0;
  pd->bUnnamed = 0;
  pd->acTemp[0] = '\0';
}

// A file for the name pd->acFinal, which is not there: unnamed where the
// file system can, else under a temporary name. 0 or an errno.
int iMakeNew(ZEMHostDest* pd) {
#ifdef O_TMPFILE
  if (bOpenUnnamed(pd)) return 0;
#endif
  return iMakeTemp(pd, nullptr);
}

}  // namespace

uint16_t bZEMHostTempName(const char* pcDir, const char* pcBase, long lPid, unsigned uTry, char* pcOut,
                          size_t uOut) {
  long lMax = pathconf(pcDir, _PC_NAME_MAX);
  size_t uMax = lMax > 0 ? static_cast<size_t>(lMax) : NAME_MAX;
  char acSuffix[48];
  if (uTry == 0) snprintf(acSuffix, sizeof acSuffix, ".zem-get.%ld", lPid);
  else snprintf(acSuffix, sizeof acSuffix, ".zem-get.%ld-%u", lPid, uTry);
  // Where the suffix leaves no byte of the name, the shortest that still
  // tells one process's try from another's.
  if (strlen(acSuffix) + 1 > uMax) {
    if (uTry == 0) snprintf(acSuffix, sizeof acSuffix, "~%ld", lPid);
    else snprintf(acSuffix, sizeof acSuffix, "~%ld-%u", lPid, uTry);
  }
  size_t uSuffix = strlen(acSuffix);
  if (uSuffix + 1 > uMax) return 0;
  size_t uKept = strlen(pcBase);
  if (uKept > uMax - uSuffix) uKept = uMax - uSuffix;
  if (uKept == 0) uKept = 1;  // an empty base cannot be; a name of one byte at least
  if (uKept + uSuffix + 1 > uOut) return 0;
  memcpy(pcOut, pcBase, uKept);
  strcpy(pcOut + uKept, acSuffix);
  if (pcBase[0] == '\0') pcOut[0] = '~';
  return 1;
}

int iZEMHostOpenDest(const char* pcPath, ZEMHostDest* pd) {
  vClearDest(pd);
  struct stat st {};
  bool bMissing = false;
  int iErr = iFollowLinks(pcPath, pd, &st, &bMissing);
  if (iErr != 0) return iErr;
  if (bMissing) return iMakeNew(pd);
  if (S_ISDIR(st.st_mode)) return EISDIR;
  pd->bExisted = 1;
  if (S_ISREG(st.st_mode)) {
    // A file the user may not write is not replaced either, as open(2)
    // would refuse it.
    if (access(pd->acFinal, W_OK) != 0) return errno;
    return iMakeTemp(pd, &st);
  }
  // A device, a FIFO, a terminal: written where it is, never truncated.
  pd->bDirect = 1;
  pd->iFd = open(pd->acFinal, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return pd->iFd < 0 ? errno : 0;
}

int iZEMHostOpenNew(const char* pcPath, ZEMHostDest* pd) {
  vClearDest(pd);
  if (strlen(pcPath) >= sizeof pd->acFinal) return ENAMETOOLONG;
  strcpy(pd->acFinal, pcPath);
  return iMakeNew(pd);
}

int iZEMHostCommitDest(ZEMHostDest* pd) {
#ifdef O_TMPFILE
  if (pd->bUnnamed) {
    // Linked while still open (a closed unnamed file is gone); the close
    // comes after, and where it fails the name just made is taken away
    // again (it was not there before).
    int iErr = iLinkUnnamed(pd, pd->acFinal);
    bool bLinked = iErr == 0;
    if (iErr == EEXIST) iErr = iLinkTemp(pd);
    int iClose = close(pd->iFd) == 0 ? 0 : errno;
    pd->iFd = -1;
    pd->bUnnamed = 0;
    if (iErr == 0) iErr = iClose;
    if (iErr != 0 && bLinked) unlink(pd->acFinal);
    if (iErr == 0 && !bLinked && rename(pd->acTemp, pd->acFinal) != 0) iErr = errno;
    if (iErr != 0 && pd->acTemp[0] != '\0') unlink(pd->acTemp);
    pd->acTemp[0] = '\0';
    return iErr;
  }
#endif
  int iErr = close(pd->iFd) == 0 ? 0 : errno;
  pd->iFd = -1;
  if (iErr == 0 && !pd->bDirect && rename(pd->acTemp, pd->acFinal) != 0) iErr = errno;
  if (iErr != 0 && pd->acTemp[0] != '\0') unlink(pd->acTemp);
  pd->acTemp[0] = '\0';
  return iErr;
}

void vZEMHostAbandonDest(ZEMHostDest* pd) {
  int iErr = errno;
  if (pd->iFd >= 0) close(pd->iFd);
  pd->bUnnamed = 0;
  pd->iFd = -1;
  if (pd->acTemp[0] != '\0') unlink(pd->acTemp);
  pd->acTemp[0] = '\0';
  errno = iErr;
}
