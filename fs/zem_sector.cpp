// ZEM sector primitives. See zem_sector.h.
#include "zem_sector.h"

#include <cstring>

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

void vZEMWriteSector(ZEMVolume* pstVol, const ZEMSector* pstSector, uint32_t ulSector) {
  vZEMSimWriteSector(pstVol->pstStore, pstSector, ulSector);
}
