// Reading host files. See zem_host_read.h.
#include "zem_host_read.h"

#include <cerrno>
#include <cstring>

namespace {

FILE* pFile = nullptr;
bool bEnd = false;  // a read came short: no more bytes
int iFailure = 0;   // errno of the read that failed; 0: none has
uint8_t aucBlock[ZEM_HOST_READ_BLOCK];
size_t uBlockAt = 0, uBlockHave = 0;

}  // namespace

void vZEMHostReadBegin(FILE* f) {
  pFile = f;
  bEnd = false;
  iFailure = 0;
  uBlockAt = uBlockHave = 0;
}

size_t uZEMHostReadNext(size_t uWant, const uint8_t** ppucBytes) {
  if (uWant > ZEM_HOST_READ_BLOCK) uWant = ZEM_HOST_READ_BLOCK;
  if (uBlockHave - uBlockAt < uWant && !bEnd && iFailure == 0) {
    size_t uKept = uBlockHave - uBlockAt;
    memmove(aucBlock, aucBlock + uBlockAt, uKept);
    size_t uRoom = sizeof aucBlock - uKept;
    size_t uGot = fread(aucBlock + uKept, 1, uRoom, pFile);
    bEnd = uGot < uRoom;
    if (ferror(pFile)) iFailure = errno != 0 ? errno : EIO;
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
