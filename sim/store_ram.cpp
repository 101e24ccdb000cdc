// The RAM store: sectors in memory that the caller owns and keeps alive
// while the store is open. Fast and without a file, for tests and for
// images made in memory; it never grows, and holds no lock.
#include "store_backend.h"

#include <cstring>

namespace {

constexpr uint32_t SECTOR = ZEM_SIM_SECTOR_BYTES;

void vRamRead(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector) {
  memcpy(pBuffer, pstStore->pucBase + static_cast<uint64_t>(ulSector) * SECTOR, SECTOR);
}

void vRamWrite(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  memcpy(pstStore->pucBase + static_cast<uint64_t>(ulSector) * SECTOR, pBuffer, ulBytes);
}

// The caller's memory has the size it was given.
uint16_t bRamExtend(ZEMStore*, uint32_t) { return 0; }

// The memory stays the caller's.
void vRamClose(ZEMStore*) {}

}  // namespace

const ZEMStoreOps stZEMRamOps = {vRamRead, vRamWrite, bRamExtend, vRamClose, 1};

uint16_t bZEMSimOpenRam(ZEMStore* pstStore, uint8_t* pucMemory, uint32_t ulSectors) {
  vZEMSimCloseMemory(pstStore);
  pstStore->ucZEMSimFailure = ZEM_SIM_OK;
  if (pucMemory == nullptr) ulSectors = 0;
  pstStore->pucBase = pucMemory;
  pstStore->bReadOnlyStore = 0;
  pstStore->pstOps = &stZEMRamOps;
  pstStore->ulNumSectors = ulSectors;
  pstStore->ullZEMSimFileSize = static_cast<uint64_t>(ulSectors) * SECTOR;
  pstStore->ucZEMMemState = 1;
  vZEMFaultReset(pstStore);
  vZEMStoreShowViews(pstStore);
  return 1;
}
