// ZEM sector store. See zem_sim.h for the back-ends.
//
// Every write reaches the operating system before the call returns: into the
// shared mapping (the page cache) or through pwrite. A process killed at any
// moment loses no write that returned.
#include "zem_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr uint32_t SECTOR = 512;
// Bytes of the map made writable at once ahead of a write (see vWriteAhead).
constexpr uint64_t WRITE_AHEAD = 512 * 1024;
constexpr uint64_t PAGE_MASK = 4095;
// Sectors written per host call while a new store is filled.
constexpr uint32_t FILL_BATCH = 128;

enum : uint8_t { BACKEND_NONE, BACKEND_MAP, BACKEND_FD, BACKEND_RAM };

uint8_t ucBackend = BACKEND_NONE;
int iFd = -1;
uint8_t* pucBase = nullptr;  // the mapping, or the caller's RAM
uint64_t ullMapBytes = 0;
uint64_t ullAheadStart = 0;  // the part of the map last made writable
uint64_t ullAheadEnd = 0;
uint16_t bAheadPays = 0;     // the map's file system gains from vWriteAhead
uint16_t bReadOnlyStore = 0;

uint32_t ulCutAt = 0;      // 0: no power cut
uint32_t ulCutBase = 0;    // ulZEMSimWrites when the cut was armed
uint16_t bCutTorn = 0;

ZEMSimWrite* pstWriteLog = nullptr;  // see vZEMSimLogWrites
uint32_t ulLogCapacity = 0;

// A store opened anew starts with its counters at 0 and the power on: a cut
// armed against the old count would otherwise fire at once (the count went
// back below its base).
void vResetCounters() {
  ulZEMSimReads = 0;
  ulZEMSimWrites = 0;
  ulCutAt = 0;
  ulCutBase = 0;
  bCutTorn = 0;
  bZEMSimPowerCut = 0;
}

uint16_t bFail(uint8_t ucWhy, int iErr) {
  ucZEMSimFailure = ucWhy;
  iZEMSimErrno = iErr;
  return 0;
}

// Map the open descriptor; where that fails the store goes on with pread.
void vMapOrFallBack(uint64_t ullBytes) {
  ucBackend = BACKEND_FD;
  if (ullBytes == 0) return;
  int iProt = bReadOnlyStore ? PROT_READ : (PROT_READ | PROT_WRITE);
  void* p = mmap(nullptr, ullBytes, iProt, MAP_SHARED, iFd, 0);
  if (p == MAP_FAILED) return;
  pucBase = static_cast<uint8_t*>(p);
  ullMapBytes = ullBytes;
  ullAheadStart = ullAheadEnd = 0;
  struct statfs stFs {};
  bAheadPays = fstatfs(iFd, &stFs) != 0 || stFs.f_type != TMPFS_MAGIC;
  ucBackend = BACKEND_MAP;
}

// A page of a shared map that was first read is mapped read-only, and its
// first write then costs a write-protect fault of its own; the volume reads
// every fresh sector (the free-sector search) before it writes it. Asking the
// kernel to make a window ahead of the write writable in one call spares those
// faults. It changes no byte; on a kernel without it, writes just fault.
// On tmpfs it costs more than it spares (a page mapped by a read is
// writable at once there): the 16 MiB import took 20 ms with it, 16.5
// without, where on ext4 it takes 16.6 ms with and 29.6 without.
void vWriteAhead(uint64_t ullOffset) {
#ifdef MADV_POPULATE_WRITE
  if (ullOffset >= ullAheadStart && ullOffset + SECTOR <= ullAheadEnd) return;
  uint64_t ullStart = ullOffset & ~PAGE_MASK;
  uint64_t ullEnd = ullStart + WRITE_AHEAD < ullMapBytes ? ullStart + WRITE_AHEAD : ullMapBytes;
  madvise(pucBase + ullStart, ullEnd - ullStart, MADV_POPULATE_WRITE);
  ullAheadStart = ullStart;
  ullAheadEnd = ullEnd;
#else
  (void)ullOffset;
#endif
}

// Write the bytes of one sector write that the power cut lets through.
uint32_t ulBytesAllowed() {
  ++ulZEMSimWrites;
  if (ulCutAt == 0) return SECTOR;
  uint32_t ulNth = ulZEMSimWrites - ulCutBase;
  if (ulNth < ulCutAt) return SECTOR;
  bZEMSimPowerCut = 1;
  return (ulNth == ulCutAt && bCutTorn) ? SECTOR / 2 : 0;
}

void vLogWrite(const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  if (ulZEMSimLogged < ulLogCapacity) {
    ZEMSimWrite& w = pstWriteLog[ulZEMSimLogged];
    w.ulSector = ulSector;
    w.ulBytes = ulBytes;
    memcpy(w.aucData, pBuffer, ulBytes);
  }
  ++ulZEMSimLogged;
}

}  // namespace

uint16_t bMemoryCreated = 0;
uint8_t ucZEMMemState = 0;
uint32_t ulNumSectors = 0;
uint8_t ucZEMSimFailure = ZEM_SIM_OK;
int iZEMSimErrno = 0;
uint64_t ullZEMSimFileSize = 0;
uint32_t ulZEMSimReads = 0;
uint32_t ulZEMSimWrites = 0;
uint16_t bZEMSimPowerCut = 0;
uint32_t ulZEMSimLogged = 0;

/*--------------------------------------------------------------------------
 * Creation
 *------------------------------------------------------------------------*/

uint16_t bZEMSimCreateFile(const char* pcPath, uint32_t ulSectors, uint16_t bProgress) {
  // O_EXCL: creation is for a missing file only, never for one that exists.
  int iNew = open(pcPath, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (iNew < 0) return bFail(ZEM_SIM_CANNOT_CREATE, errno);
  if (bProgress) printf("Creating Memory Storage\n\r");

  static uint8_t aucFill[FILL_BATCH * SECTOR];
  memset(aucFill, 0xFF, sizeof aucFill);
  bool bOk = true;
  for (uint32_t i = 0; bOk && i < ulSectors; i += FILL_BATCH) {
    uint32_t ulCount = (ulSectors - i < FILL_BATCH) ? ulSectors - i : FILL_BATCH;
    size_t uBytes = static_cast<size_t>(ulCount) * SECTOR;
    if (pwrite(iNew, aucFill, uBytes, static_cast<off_t>(i) * SECTOR) !=
        static_cast<ssize_t>(uBytes)) {
      bOk = false;  // progress shows no sector that was not written
      break;
    }
    if (bProgress)
      for (uint32_t k = i; k < i + ulCount; ++k) printf("%d kB          \r", static_cast<int>(k / 2));
  }
  int iErr = bOk ? 0 : (errno ? errno : ENOSPC);
  if (close(iNew) != 0 && bOk) {
    bOk = false;
    iErr = errno;
  }
  if (bProgress && bOk) printf("ready.\n\r");
  if (!bOk) {
    // A half-written store would later pass for a real one: take it away.
    unlink(pcPath);
    return bFail(ZEM_SIM_CANNOT_CREATE, iErr);
  }
  return 1;
}

/*--------------------------------------------------------------------------
 * Opening and closing
 *------------------------------------------------------------------------*/

uint16_t bZEMSimOpenFile(const char* pcPath, uint16_t bReadOnly) {
  vZEMSimCloseMemory();
  ucZEMSimFailure = ZEM_SIM_OK;
  iZEMSimErrno = 0;
  ullZEMSimFileSize = 0;
  iFd = open(pcPath, bReadOnly ? O_RDONLY : O_RDWR);
  if (iFd < 0) return bFail(ZEM_SIM_CANNOT_OPEN, errno);
  struct stat st {};
  if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int iErr = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
    close(iFd);
    iFd = -1;
    return bFail(ZEM_SIM_CANNOT_OPEN, iErr);
  }
  uint64_t ullSize = static_cast<uint64_t>(st.st_size);
  ullZEMSimFileSize = ullSize;
  uint8_t ucWhy = ZEM_SIM_OK;
  if (ullSize % SECTOR != 0) ucWhy = ZEM_SIM_BAD_SIZE;
  else if (ullSize / SECTOR > 0xFFFFFFFFull) ucWhy = ZEM_SIM_TOO_LARGE;
  if (ucWhy != ZEM_SIM_OK) {
    close(iFd);
    iFd = -1;
    return bFail(ucWhy, 0);
  }
  bReadOnlyStore = bReadOnly;
  vMapOrFallBack(ullSize);
  ulNumSectors = static_cast<uint32_t>(ullSize / SECTOR);
  ucZEMMemState = 1;
  vResetCounters();
  return 1;
}

uint16_t bZEMSimOpenMemory() { return bZEMSimOpenFile(ZEM_STORE_NAME, 0); }

void vZEMSimInit() {
  bMemoryCreated = 0;
  struct stat st {};
  if (lstat(ZEM_STORE_NAME, &st) != 0 && errno == ENOENT) {
    bMemoryCreated = 1;
    if (!bZEMSimCreateFile(ZEM_STORE_NAME, ZEM_STORE_SECTORS, 1)) return;
  }
  bZEMSimOpenMemory();
}

uint16_t bZEMSimOpenRam(uint8_t* pucMemory, uint32_t ulSectors) {
  vZEMSimCloseMemory();
  ucZEMSimFailure = ZEM_SIM_OK;
  if (pucMemory == nullptr) ulSectors = 0;
  pucBase = pucMemory;
  bReadOnlyStore = 0;
  ucBackend = BACKEND_RAM;
  ulNumSectors = ulSectors;
  ullZEMSimFileSize = static_cast<uint64_t>(ulSectors) * SECTOR;
  ucZEMMemState = 1;
  vResetCounters();
  return 1;
}

void vZEMSimCloseMemory() {
  if (ucZEMMemState != 1) return;
  ucZEMMemState = 0;
  if (ucBackend == BACKEND_MAP) munmap(pucBase, ullMapBytes);
  if (iFd >= 0) close(iFd);
  iFd = -1;
  pucBase = nullptr;
  ullMapBytes = 0;
  ucBackend = BACKEND_NONE;
  ulNumSectors = 0;
}

uint16_t bZEMSimIsStoreFile(const char* pcPath) {
  if (ucZEMMemState != 1 || iFd < 0 || pcPath == nullptr) return 0;
  struct stat stPath {}, stStore {};
  return stat(pcPath, &stPath) == 0 && fstat(iFd, &stStore) == 0 && stPath.st_dev == stStore.st_dev &&
         stPath.st_ino == stStore.st_ino;
}

/*--------------------------------------------------------------------------
 * Sector access
 *------------------------------------------------------------------------*/

void vZEMSimReadSector(void* pBuffer, uint32_t ulSector) {
  if (ucZEMMemState != 1 || ulSector >= ulNumSectors) return;
  uint64_t ullOffset = static_cast<uint64_t>(ulSector) * SECTOR;
  ++ulZEMSimReads;
  if (ucBackend == BACKEND_FD) {
    uint8_t aucTmp[SECTOR];
    // A short read would leave a mix of old and new bytes: keep the old.
    if (pread(iFd, aucTmp, SECTOR, static_cast<off_t>(ullOffset)) == SECTOR)
      memcpy(pBuffer, aucTmp, SECTOR);
    return;
  }
  memcpy(pBuffer, pucBase + ullOffset, SECTOR);
}

const void* pZEMSimViewSector(uint32_t ulSector) {
  if (ucZEMMemState != 1 || ulSector >= ulNumSectors || ucBackend == BACKEND_FD) return nullptr;
  ++ulZEMSimReads;
  return pucBase + static_cast<uint64_t>(ulSector) * SECTOR;
}

void vZEMSimWriteSector(const void* pBuffer, uint32_t ulSector) {
  if (ucZEMMemState != 1 || ulSector >= ulNumSectors || bReadOnlyStore) return;
  uint32_t ulBytes = ulBytesAllowed();
  if (ulBytes == 0) return;
  if (pstWriteLog != nullptr) vLogWrite(pBuffer, ulSector, ulBytes);
  uint64_t ullOffset = static_cast<uint64_t>(ulSector) * SECTOR;
  if (ucBackend == BACKEND_FD) {
    ssize_t iDone = pwrite(iFd, pBuffer, ulBytes, static_cast<off_t>(ullOffset));
    (void)iDone;  // host write errors are not reported upwards
    return;
  }
  if (ucBackend == BACKEND_MAP && bAheadPays) vWriteAhead(ullOffset);
  memcpy(pucBase + ullOffset, pBuffer, ulBytes);
}

void vZEMSimSetPowerCut(uint32_t ulAtWrite, uint16_t bTorn) {
  ulCutAt = ulAtWrite;
  ulCutBase = ulZEMSimWrites;
  bCutTorn = bTorn;
  bZEMSimPowerCut = 0;
}

void vZEMSimLogWrites(ZEMSimWrite* pstLog, uint32_t ulCapacity) {
  pstWriteLog = pstLog;
  ulLogCapacity = pstLog == nullptr ? 0 : ulCapacity;
  ulZEMSimLogged = 0;
}
