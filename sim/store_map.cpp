// The mapped image file: the image's bytes mapped shared into memory, so
// that a read or a look at a sector is a copy or a pointer, and a write
// reaches the page cache before the call returns (a process killed at any
// moment loses no write that returned). Where the map fails the store goes
// on through pread (store_pread.cpp).
#include "store_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr uint32_t SECTOR = ZEM_SIM_SECTOR_BYTES;
// Bytes of the map made writable at once ahead of a write (see vWriteAhead).
constexpr uint64_t WRITE_AHEAD = 512 * 1024;
// The bits of an offset within its host page (pages of 4 KiB).
constexpr uint64_t PAGE_MASK = 4095;
// Bytes past the last write within which a write continues its stream.
constexpr uint64_t STREAM_GAP = 4 * SECTOR;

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
// The handler is installed. A signal's handler belongs to the process, not to
// a store, so it is installed once, by the first store that maps a file.
bool bBusHandled = false;

void vOnBus(int, siginfo_t* pstInfo, void*) {
  const uint8_t* p = static_cast<const uint8_t*>(pstInfo->si_addr);
  for (ZEMStore* pstStore : apstMapped) {
    if (pstStore == nullptr || pstStore->pstOps != &stZEMMapOps) continue;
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

void vMapRead(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector) {
  memcpy(pBuffer, pstStore->pucBase + static_cast<uint64_t>(ulSector) * SECTOR, SECTOR);
}

void vMapWrite(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  uint64_t ullOffset = static_cast<uint64_t>(ulSector) * SECTOR;
  if (pstStore->bAheadPays) vWriteAhead(pstStore, ullOffset);
  memcpy(pstStore->pucBase + ullOffset, pBuffer, ulBytes);
}

void vMapClose(ZEMStore* pstStore) {
  vZEMUnmap(pstStore);
  vZEMFileClose(pstStore);
}

}  // namespace

const ZEMStoreOps stZEMMapOps = {vMapRead, vMapWrite, bZEMFileExtend, vMapClose, 1};

void vZEMCatchShrinking(ZEMStore* pstStore, const char* pcPath) {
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
void vZEMMapOrPread(ZEMStore* pstStore, uint64_t ullBytes) {
  pstStore->pstOps = &stZEMPreadOps;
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
  pstStore->pstOps = &stZEMMapOps;
  vListMapped(pstStore, true);
}

void vZEMUnmap(ZEMStore* pstStore) {
  if (pstStore->pstOps != &stZEMMapOps) return;
  vListMapped(pstStore, false);
  munmap(pstStore->pucBase - pstStore->ullMapLead, pstStore->ullMapLead + pstStore->ullMapBytes);
  pstStore->pstOps = &stZEMPreadOps;
}
