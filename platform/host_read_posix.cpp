// Reading host files. See zem_host_read.h.
#include "zem_host_read.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t PAGE_BYTES = 4096;

FILE* pFile = nullptr;
uint64_t ullAt = 0;         // bytes of the file handed out so far
uint64_t ullMapEnd = 0;     // the file's size under the lease: where the map ends
bool bMapped = false;       // reading through the map, which the read lease keeps whole
uint64_t ullWindowStart = 0;  // the part of the file in the window
uint64_t ullWindowEnd = 0;
bool bEnd = false;          // a plain read came short: no more bytes
int iFailure = 0;           // errno of the read that failed; 0: none has
uint8_t aucBlock[ZEM_HOST_READ_BLOCK];  // plain reads
size_t uBlockAt = 0, uBlockHave = 0;

// Set from the handlers.
volatile sig_atomic_t bLeaseBroken = 0;  // a program waits to change the file
volatile sig_atomic_t bBytesLost = 0;    // the file lost bytes under the map
const uint8_t* volatile pucWindow = nullptr;
volatile size_t uWindowBytes = 0;
struct sigaction stBusBefore {};

void vOnLeaseBreak(int) { bLeaseBroken = 1; }

// A fault in the window: the file was cut short all the same. A page of
// zeros in its place lets the copy in flight finish; the read then fails.
// Any other fault goes to the handler that was there before.
void vOnBus(int iSig, siginfo_t* pstInfo, void* pContext) {
  uintptr_t uAddr = reinterpret_cast<uintptr_t>(pstInfo->si_addr);
  uintptr_t uWindow = reinterpret_cast<uintptr_t>(pucWindow);
  if (uWindow != 0 && uAddr >= uWindow && uAddr < uWindow + uWindowBytes) {
    void* pPage = reinterpret_cast<void*>(uAddr & ~(PAGE_BYTES - 1));
    if (mmap(pPage, PAGE_BYTES, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      bBytesLost = 1;
      return;
    }
  }
  if ((stBusBefore.sa_flags & SA_SIGINFO) != 0 && stBusBefore.sa_sigaction != nullptr) {
    stBusBefore.sa_sigaction(iSig, pstInfo, pContext);
  } else if (stBusBefore.sa_handler != SIG_DFL && stBusBefore.sa_handler != SIG_IGN) {
    stBusBefore.sa_handler(iSig);
  } else {
    signal(SIGBUS, SIG_DFL);  // the fault comes again, now with the default action
  }
}

// The handlers, unless they are in place: the lease's break comes as
// SIGIO, which would otherwise end the program. The fault handler goes in
// front of whatever handles SIGBUS now (the store's, for its own map).
bool bHandlers() {
  struct sigaction stNow {};
  if (sigaction(SIGBUS, nullptr, &stNow) != 0) return false;
  if ((stNow.sa_flags & SA_SIGINFO) == 0 || stNow.sa_sigaction != vOnBus) {
    struct sigaction stNew {};
    stNew.sa_sigaction = vOnBus;
    stNew.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&stNew.sa_mask);
    stBusBefore = stNow;
    if (sigaction(SIGBUS, &stNew, nullptr) != 0) return false;
  }
  struct sigaction stIo {};
  stIo.sa_handler = vOnLeaseBreak;
  stIo.sa_flags = SA_RESTART;
  sigemptyset(&stIo.sa_mask);
  return sigaction(SIGIO, &stIo, nullptr) == 0;
}

void vUnmapWindow() {
  if (pucWindow != nullptr) {
    const uint8_t* p = pucWindow;
    size_t u = uWindowBytes;
    pucWindow = nullptr;
    uWindowBytes = 0;
    munmap(const_cast<uint8_t*>(p), u);
  }
  ullWindowStart = ullWindowEnd = 0;
}

// Map the window that holds byte ullFrom: false when the host refuses.
bool bMapWindow(uint64_t ullFrom) {
  vUnmapWindow();
  uint64_t ullStart = ullFrom & ~(ZEM_HOST_READ_WINDOW - 1);
  uint64_t ullEnd = ullStart + ZEM_HOST_READ_WINDOW < ullMapEnd ? ullStart + ZEM_HOST_READ_WINDOW : ullMapEnd;
  void* p = mmap(nullptr, ullEnd - ullStart, PROT_READ, MAP_SHARED, fileno(pFile), static_cast<off_t>(ullStart));
  if (p == MAP_FAILED) return false;
  uWindowBytes = ullEnd - ullStart;
  pucWindow = static_cast<const uint8_t*>(p);
  ullWindowStart = ullStart;
  ullWindowEnd = ullEnd;
  return true;
}

// Reading through the map ends: the lease goes.
void vDropLease() {
  if (bMapped) (void)fcntl(fileno(pFile), F_SETLEASE, F_UNLCK);
  bMapped = false;
}

// A read failed with iErr: kept for the report, which comes after the
// file is dropped and closed (calls that may set errno of their own).
void vFail(int iErr) {
  iFailure = iErr != 0 ? iErr : EIO;
  errno = iFailure;
}

// Go on with plain reads: the block holds the uKept bytes from ullAt on,
// and the stream goes on behind them.
void vReadOn(size_t uKept) {
  uBlockAt = 0;
  uBlockHave = uKept;
  vUnmapWindow();
  vDropLease();
  if (fseeko(pFile, static_cast<off_t>(ullAt + uKept), SEEK_SET) != 0) vFail(errno);
}

// Copy the mapped bytes [ullFrom, ullFrom + uBytes) to pucTo, through as
// many windows as they lie in: false when the host refuses one.
bool bCopyMapped(uint8_t* pucTo, uint64_t ullFrom, size_t uBytes) {
  while (uBytes != 0) {
    if ((ullFrom < ullWindowStart || ullFrom >= ullWindowEnd) && !bMapWindow(ullFrom)) return false;
    size_t u = ullFrom + uBytes <= ullWindowEnd ? uBytes : static_cast<size_t>(ullWindowEnd - ullFrom);
    memcpy(pucTo, pucWindow + (ullFrom - ullWindowStart), u);
    pucTo += u;
    ullFrom += u;
    uBytes -= u;
  }
  return true;
}

// Take the lease and map the first window (bMapped); false (and nothing
// held) where the host gives either no lease or no map.
bool bTryMap() {
  int iFd = fileno(pFile);
  struct stat st {};
  // A file of a block or less comes in one plain read: the lease and the
  // map would cost more than the copy they spare (put -r of many files).
  if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) <= ZEM_HOST_READ_BLOCK || !bHandlers())
    return false;
  bLeaseBroken = 0;
  bBytesLost = 0;
  if (fcntl(iFd, F_SETLEASE, F_RDLCK) != 0) return false;
  bMapped = true;
  // Sized under the lease: no program can cut the file short from here on.
  ullMapEnd = fstat(iFd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (ullMapEnd == 0 || !bMapWindow(0)) {
    vDropLease();
    ullMapEnd = 0;
    return false;
  }
  return true;
}

size_t uFromBlock(size_t uWant, const uint8_t** ppucBytes);

size_t uFromMap(size_t uWant, const uint8_t** ppucBytes) {
  if (bBytesLost) {
    vReadOn(0);
    vFail(EIO);
    return 0;
  }
  // As a rule the bytes lie in the window: handed out where they are.
  if (ullAt >= ullWindowStart && ullAt + uWant <= ullWindowEnd) {
    *ppucBytes = pucWindow + (ullAt - ullWindowStart);
    ullAt += uWant;
    return uWant;
  }
  // Else they go through the block: across a window's end, or up to the
  // map's end, behind which plain reads go on (the file grew).
  size_t uMapped = ullAt + uWant <= ullMapEnd ? uWant : static_cast<size_t>(ullMapEnd - ullAt);
  if (!bCopyMapped(aucBlock, ullAt, uMapped)) {
    vReadOn(0);
    return uFromBlock(uWant, ppucBytes);
  }
  if (uMapped != uWant) {
    vReadOn(uMapped);
    return uFromBlock(uWant, ppucBytes);
  }
  *ppucBytes = aucBlock;
  ullAt += uWant;
  return uWant;
}

size_t uFromBlock(size_t uWant, const uint8_t** ppucBytes) {
  if (uBlockHave - uBlockAt < uWant && !bEnd && iFailure == 0) {
    size_t uKept = uBlockHave - uBlockAt;
    memmove(aucBlock, aucBlock + uBlockAt, uKept);
    size_t uRoom = sizeof aucBlock - uKept;
    size_t uGot = fread(aucBlock + uKept, 1, uRoom, pFile);
    bEnd = uGot < uRoom;
    if (ferror(pFile)) vFail(errno);
    uBlockAt = 0;
    uBlockHave = uKept + uGot;
  }
  size_t uGot = uBlockHave - uBlockAt < uWant ? uBlockHave - uBlockAt : uWant;
  *ppucBytes = aucBlock + uBlockAt;
  uBlockAt += uGot;
  ullAt += uGot;
  return uGot;
}

}  // namespace

void vZEMHostReadBegin(FILE* f) {
  pFile = f;
  ullAt = 0;
  ullMapEnd = 0;
  bEnd = false;
  iFailure = 0;
  uBlockAt = uBlockHave = 0;
  bMapped = bTryMap();
}

size_t uZEMHostReadNext(size_t uWant, const uint8_t** ppucBytes) {
  if (uWant > ZEM_HOST_READ_BLOCK) uWant = ZEM_HOST_READ_BLOCK;
  // A program waits to change the file: the lease goes before the next bytes.
  if (bMapped && bLeaseBroken) vReadOn(0);
  if (bMapped) return uFromMap(uWant, ppucBytes);
  return uFromBlock(uWant, ppucBytes);
}

uint16_t bZEMHostReadFailed() { return iFailure != 0 ? 1 : 0; }

int iZEMHostReadError() { return iFailure; }

void vZEMHostReadEnd() {
  vUnmapWindow();
  vDropLease();
  pFile = nullptr;
}
