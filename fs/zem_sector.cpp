// ZEM sector primitives. See zem_sector.h.
#include "zem_sector.h"

#include <cstring>

#include "zem_index.h"

void vZEMPrepareSector(ZEMSector* pstSector, uint8_t ucType, uint32_t ulFileNumber,
                       uint32_t ulIndex, uint32_t ulNextSector) {
  memset(pstSector, ZEM_ERASED, sizeof *pstSector);
  pstSector->stHeader.ucType = ucType;
  pstSector->stHeader.ulFileNumber = ulFileNumber;
  pstSector->stHeader.ulIndex = ulIndex;
  pstSector->stHeader.ulNextSector = ulNextSector;
}

void vZEMReadSector(ZEMVolume* pstVol, ZEMSector* pstSector, uint32_t ulSector) {
  vZEMSimReadSector(pstVol->pstStore, pstSector, ulSector);
}

ZEMResult resZEMWriteSector(ZEMVolume* pstVol, const ZEMSector* pstSector, uint32_t ulSector) {
  ZEMResult res = resZEMSimWriteSector(pstVol->pstStore, pstSector, ulSector);
  // The directory index sees every sector the volume writes, so that it
  // stays what the media hold.
  if (pstVol->stDirIndex.uiDirsHeld != 0) vZEMIndexWritten(pstVol, pstSector, ulSector, res);
  return res;
}

void vZEMWriteSector(ZEMVolume* pstVol, const ZEMSector* pstSector, uint32_t ulSector) {
  (void)resZEMWriteSector(pstVol, pstSector, ulSector);
}
