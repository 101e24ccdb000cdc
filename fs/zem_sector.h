// ZEM sector primitives: the one way the file system and its walks read,
// write and build whole sectors of the store. The core (zem.cpp) and the
// walks (zem_walk.cpp) both stand on these, and neither on the other for
// them.
#pragma once

#include <cstdint>

#include "zem_defs.h"
#include "zem_sim.h"
#include "zem_volume.h"

// A new sector image: every byte erased (0xFF), then the four header fields.
void vZEMPrepareSector(ZEMSector* pstSector, uint8_t ucType, uint32_t ulFileNumber,
                       uint32_t ulIndex, uint32_t ulNextSector);
// One whole sector from the store; a sector the store refuses is not read.
void vZEMReadSector(ZEMVolume* pstVol, ZEMSector* pstSector, uint32_t ulSector);
// One whole sector to the store; a sector the store refuses is not written.
void vZEMWriteSector(ZEMVolume* pstVol, const ZEMSector* pstSector, uint32_t ulSector);
// Sector ulNumber to look at, not to change: where the store holds it in
// memory, else read into *pstSpare. One read either way. Inline, as the
// view is: walks and searches look at one per sector they pass.
// The store's views step by its own sector size, which is the volume's.
static_assert(sizeof(ZEMSector) == ZEM_SIM_SECTOR_BYTES);
inline const ZEMSector* pstZEMLookAt(ZEMVolume* pstVol, uint32_t ulNumber, ZEMSector* pstSpare) {
  const void* p = pZEMSimViewSector(pstVol->pstStore, ulNumber);
  if (p != nullptr) return static_cast<const ZEMSector*>(p);
  vZEMReadSector(pstVol, pstSpare, ulNumber);
  return pstSpare;
}
// 1 when the store would carry out an access to that sector.
inline uint16_t bZEMSectorInStore(ZEMVolume* pstVol, uint32_t ulNumber) {
  return pstVol->pstStore->ucZEMMemState == 1 && ulNumber < pstVol->pstStore->ulNumSectors;
}
