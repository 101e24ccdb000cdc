// ZEM chain and directory walks. See zem_walk.h for the rules.
#include "zem_walk.h"

#include "zem.h"
#include "zem_sim.h"

void vZEMWalkBegin(ZEMChainWalk* pstWalk, uint32_t ulStart, uint8_t ucType, uint32_t ulFileNumber) {
  pstWalk->ulSector = ZEM_NONE;
  pstWalk->ulNext = ulStart;
  pstWalk->ulIndex = 0;
  pstWalk->ulFileNumber = ulFileNumber;
  pstWalk->ulSteps = 0;
  pstWalk->ucType = ucType;
  pstWalk->ucEnd = ZEM_WALK_GOING;
}

void vZEMWalkFrom(ZEMChainWalk* pstWalk, uint32_t ulSector, const ZEMSector* pstSector, uint32_t ulPlace,
                  uint8_t ucType, uint32_t ulFileNumber) {
  vZEMWalkBegin(pstWalk, ulSector, ucType, ulFileNumber);
  pstWalk->stSector = *pstSector;
  pstWalk->ulSector = ulSector;
  pstWalk->ulIndex = ulPlace + 1;
  pstWalk->ulSteps = 1;
}

uint8_t ucZEMWalkFault(const ZEMChainWalk* pstWalk, const ZEMSectorHeader* pstHeader) {
  const ZEMChainWalk& w = *pstWalk;
  const ZEMSectorHeader& h = *pstHeader;
  if (h.ucType == SECTOR_FREE) return ZEM_WALK_FREE;
  if (h.ucType != w.ucType) return ZEM_WALK_TYPE;
  if (w.ulFileNumber != ZEM_NONE && h.ulFileNumber != w.ulFileNumber) return ZEM_WALK_NUMBER;
  if (w.ulIndex != 0 && h.ulIndex != w.ulIndex) return ZEM_WALK_INDEX;
  return ZEM_WALK_GOING;
}

uint16_t bZEMWalkNext(ZEMChainWalk* pstWalk) {
  ZEMChainWalk& w = *pstWalk;
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  if (w.ulSector != ZEM_NONE) w.ulNext = w.stSector.stHeader.ulNextSector;
  if (w.ulNext == ZEM_NONE) w.ucEnd = ZEM_WALK_LAST;
  else if (!bZEMSectorInStore(w.ulNext)) w.ucEnd = ZEM_WALK_OUTSIDE;
  // Indexes rise by one along the walk, so it cannot pass a sector twice
  // but through the first; the bound is there for a store that changes
  // under it.
  else if (w.ulSteps >= ulNumSectors) w.ucEnd = ZEM_WALK_INDEX;
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  ZEMSector st;
  vZEMReadSector(&st, w.ulNext);
  w.ucEnd = ucZEMWalkFault(&w, &st.stHeader);
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  w.stSector = st;
  w.ulSector = w.ulNext;
  ++w.ulIndex;
  ++w.ulSteps;
  return 1;
}

void vZEMDirBegin(ZEMDirWalk* pstWalk, uint32_t ulDir) {
  vZEMWalkBegin(&pstWalk->stChain, ulDir, SECTOR_DIRECTORY, ZEM_NONE);
  pstWalk->ucSlot = ZEM_DIR_ENTRIES;
}

uint16_t bZEMDirNextSlot(ZEMDirWalk* pstWalk) {
  if (pstWalk->stChain.ulSector != ZEM_NONE && pstWalk->ucSlot + 1u < ZEM_DIR_ENTRIES) {
    ++pstWalk->ucSlot;
    return 1;
  }
  if (!bZEMWalkNext(&pstWalk->stChain)) return 0;
  pstWalk->ucSlot = 0;
  return 1;
}

uint16_t bZEMDirNext(ZEMDirWalk* pstWalk, ZEMDirEntry* pstEntry) {
  while (bZEMDirNextSlot(pstWalk)) {
    const ZEMDirEntry* pe = pstZEMDirSlot(pstWalk);
    if (pe->ucType == SECTOR_FREE) continue;
    *pstEntry = *pe;
    return 1;
  }
  return 0;
}
