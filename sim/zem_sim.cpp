// ZEM sector store: the front that every call of zem_sim.h comes through.
// It refuses what no back-end may carry out (an access to a closed store,
// beyond its end, a write to a read-only store) and hands the rest to the
// open back-end's calls; writes pass the fault layer on their way.
//
// The back-ends, one file each: store_map.cpp (the mapped image file),
// store_pread.cpp (the image file through pread), store_ram.cpp (memory
// the caller owns); store_file.cpp holds what the image files share, and
// store_fault.cpp the power cut, the tears and the write log.
#include "zem_sim.h"

#include "store_backend.h"

ZEMSimStatus stZEMSimStatus(const ZEMStore* pstStore) {
  return ZEMSimStatus{pstStore->ucZEMMemState,     pstStore->ucZEMSimFailure, pstStore->iZEMSimErrno,
                      pstStore->ullZEMSimFileSize, pstStore->ulNumSectors,    pstStore->lZEMSimLockHolder};
}

uint16_t bZEMStoreFail(ZEMStore* pstStore, uint8_t ucWhy, int iErr) {
  pstStore->ucZEMSimFailure = ucWhy;
  pstStore->iZEMSimErrno = iErr;
  return 0;
}

// Views go where the store holds its sectors in memory: the map or the RAM
// store. A window that starts at an odd byte of its file puts every sector
// off the alignment of its 32-bit fields: its sectors are read by copy.
void vZEMStoreShowViews(ZEMStore* pstStore) {
  bool bMemory = pstStore->ucZEMMemState == 1 && pstStore->pstOps != nullptr && pstStore->pstOps->bInMemory;
  bool bAligned = reinterpret_cast<uintptr_t>(pstStore->pucBase) % alignof(uint32_t) == 0;
  pstStore->pucZEMSimViews = bMemory && pstStore->pucBase != nullptr && bAligned ? pstStore->pucBase : nullptr;
}

uint16_t bZEMSimWritable(const ZEMStore* pstStore) { return pstStore->ucZEMMemState == 1 && !pstStore->bReadOnlyStore; }

void vZEMSimReadSector(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector) {
  if (pstStore->ucZEMMemState != 1 || ulSector >= pstStore->ulNumSectors) return;
  ++pstStore->ulZEMSimReads;
  pstStore->pstOps->pfnRead(pstStore, pBuffer, ulSector);
}

void vZEMSimWriteSector(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector) {
  if (pstStore->ucZEMMemState != 1 || ulSector >= pstStore->ulNumSectors || pstStore->bReadOnlyStore) return;
  uint8_t aucTorn[ZEM_SIM_SECTOR_BYTES];
  uint32_t ulBytes = ulZEMFaultPass(pstStore, &pBuffer, ulSector, aucTorn);
  if (ulBytes != 0) pstStore->pstOps->pfnWrite(pstStore, pBuffer, ulSector, ulBytes);
}

uint16_t bZEMSimExtend(ZEMStore* pstStore, uint32_t ulSectors) {
  if (pstStore->ucZEMMemState != 1 || pstStore->bReadOnlyStore) return 0;
  return pstStore->pstOps->pfnExtend(pstStore, ulSectors);
}

void vZEMSimCloseMemory(ZEMStore* pstStore) {
  if (pstStore->ucZEMMemState != 1) return;
  pstStore->ucZEMMemState = 0;
  pstStore->pucZEMSimViews = nullptr;
  pstStore->pstOps->pfnClose(pstStore);
  pstStore->pstOps = nullptr;
  pstStore->pucBase = nullptr;
  pstStore->ullMapBytes = 0;
  pstStore->ullMapLead = 0;
  pstStore->ullFileOffset = 0;
  pstStore->ulNumSectors = 0;
}
