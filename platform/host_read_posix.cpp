// Reading host files. See zem_host_read.h.
#include "zem_host_read.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zem_guard.h"

namespace {

FILE* pFile = nullptr;
bool bEnd = false;  // a read came short: no more bytes
int iFailure = 0;   // errno of the read that failed; 0: none has
uint8_t aucBlock[ZEM_HOST_READ_BLOCK];
size_t uBlockAt = 0, uBlockHave = 0;
bool bStream = false;  // a pipe, FIFO, terminal or socket: read as it comes

// At least uNeed bytes (at most uRoom) from a stream into pucTo, fewer only
// at its end or where a read failed. Each read waits in poll first: a
// signal that asks the program to stop breaks into poll (it is never
// restarted), where a read would be restarted and wait for input that may
// never come.
size_t uFillFromStream(uint8_t* pucTo, size_t uNeed, size_t uRoom) {
  int iFd = fileno(pFile);
  size_t uGot = 0;
  while (uGot < uNeed) {
    struct pollfd stPoll = {iFd, POLLIN, 0};
    if (poll(&stPoll, 1, -1) < 0) {
      if (errno == EINTR && !bZEMGuardStopping()) continue;
      iFailure = errno;
      break;
    }
    ssize_t iRead = read(iFd, pucTo + uGot, uRoom - uGot);
    if (iRead > 0) {
      uGot += static_cast<size_t>(iRead);
    } else if (iRead == 0) {
      bEnd = true;
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      iFailure = errno;
      break;
    }
  }
  return uGot;
}

}  // namespace

void vZEMHostReadBegin(FILE* f) {
  pFile = f;
  bEnd = false;
  iFailure = 0;
  uBlockAt = uBlockHave = 0;
  struct stat stInfo {};
  bStream = fstat(fileno(f), &stInfo) == 0 && !S_ISREG(stInfo.st_mode) && !S_ISBLK(stInfo.st_mode);
}

size_t uZEMHostReadNext(size_t uWant, const uint8_t** ppucBytes) {
  if (uWant > ZEM_HOST_READ_BLOCK) uWant = ZEM_HOST_READ_BLOCK;
  if (uBlockHave - uBlockAt < uWant && !bEnd && iFailure == 0) {
    size_t uKept = uBlockHave - uBlockAt;
    memmove(aucBlock, aucBlock + uBlockAt, uKept);
    size_t uRoom = sizeof aucBlock - uKept;
    size_t uGot = 0;
    if (bStream) {
      uGot = uFillFromStream(aucBlock + uKept, uWant - uKept, uRoom);
    } else {
      uGot = fread(aucBlock + uKept, 1, uRoom, pFile);
      bEnd = uGot < uRoom;
      if (ferror(pFile)) iFailure = errno != 0 ? errno : EIO;
    }
    uBlockAt = 0;
    uBlockHave = uKept + uGot;
  }
  size_t uGot = uBlockHave - uBlockAt < uWant ? uBlockHave - uBlockAt : uWant;
  *ppucBytes = aucBlock + uBlockAt;
  uBlockAt += uGot;
  return uGot;
}

uint16_t bZEMHostReadFailed() { return iFailure != 0 ? 1 : 0; }

int iZEMHostReadError() { return iFailure; }

void vZEMHostReadEnd() { pFile = nullptr; }
