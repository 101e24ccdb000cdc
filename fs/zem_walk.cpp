// ZEM chain and directory walks. See zem_walk.h for the rules.
#include "zem_walk.h"

#include "zem_sector.h"
#include "zem_sim.h"

void vZEMWalkBegin(ZEMChainWalk* pstWalk, uint32_t ulStart, uint8_t ucType, uint32_t ulFileNumber) {
  pstWalk->pstView = nullptr;
  pstWalk->ulSector = ZEM_NONE;
  pstWalk->ulNext = ulStart;
  pstWalk->ulIndex = 0;
  pstWalk->ulFileNumber = ulFileNumber;
  pstWalk->ulSteps = 0;
  pstWalk->ucType = ucType;
  pstWalk->ucEnd = ZEM_WALK_GOING;
}

uint8_t ucZEMChainFault(const ZEMSectorHeader* pstHeader, uint8_t ucType, uint32_t ulFileNumber, uint32_t ulPlace) {
  const ZEMSectorHeader& h = *pstHeader;
  if (h.ucType == SECTOR_FREE) return ZEM_WALK_FREE;
  if (h.ucType != ucType) return ZEM_WALK_TYPE;
  if (ulFileNumber != ZEM_NONE && h.ulFileNumber != ulFileNumber) return ZEM_WALK_NUMBER;
  if (ulPlace != 0 && h.ulIndex != ulPlace) return ZEM_WALK_INDEX;
  return ZEM_WALK_GOING;
}

uint8_t ucZEMLinkEnd(ZEMVolume* pstVol, uint32_t ulLink, uint32_t ulSteps) {
  if (ulLink == ZEM_NONE) return ZEM_WALK_LAST;
  if (!bZEMSectorInStore(pstVol, ulLink)) return ZEM_WALK_OUTSIDE;
  // Indexes rise by one along the walk, so it cannot pass a sector twice
  // but through the first; the bound is there for a store that changes
  // under it.
  if (ulSteps >= pstVol->pstStore->ulNumSectors) return ZEM_WALK_INDEX;
  return ZEM_WALK_GOING;
}

namespace {

// The link of the next step, judged before the sector is read.
bool bLinkGoesOn(ZEMVolume* pstVol, ZEMChainWalk* pstWalk) {
  ZEMChainWalk& w = *pstWalk;
  if (w.ucEnd != ZEM_WALK_GOING) return false;
  if (w.ulSector != ZEM_NONE) w.ulNext = pstZEMWalkSector(&w)->stHeader.ulNextSector;
  w.ucEnd = ucZEMLinkEnd(pstVol, w.ulNext, w.ulSteps);
  return w.ucEnd == ZEM_WALK_GOING;
}

// Judge the sector the link names by its header: true when it belongs,
// and the walk then stands on it (the caller keeps the sector).
bool bStepOnto(ZEMChainWalk* pstWalk, const ZEMSectorHeader* pstHeader) {
  ZEMChainWalk& w = *pstWalk;
  w.ucEnd = ucZEMChainFault(pstHeader, w.ucType, w.ulFileNumber, w.ulIndex);
  if (w.ucEnd != ZEM_WALK_GOING) return false;
  w.ulSector = w.ulNext;
  ++w.ulIndex;
  ++w.ulSteps;
  return true;
}

// Take the sector just judged: the walk stands on it.
uint16_t bTake(ZEMChainWalk* pstWalk, const ZEMSector* pstSector, bool bView) {
  ZEMChainWalk& w = *pstWalk;
  if (!bStepOnto(pstWalk, &pstSector->stHeader)) return 0;
  if (bView) {
    w.pstView = pstSector;
  } else {
    w.stSector = *pstSector;
    w.pstView = nullptr;
  }
  return 1;
}

}  // namespace

uint16_t bZEMWalkNext(ZEMVolume* pstVol, ZEMChainWalk* pstWalk) {
  if (!bLinkGoesOn(pstVol, pstWalk)) return 0;
  ZEMSector st;
  vZEMReadSector(pstVol, &st, pstWalk->ulNext);
  return bTake(pstWalk, &st, false);
}

uint16_t bZEMWalkLook(ZEMVolume* pstVol, ZEMChainWalk* pstWalk) {
  if (!bLinkGoesOn(pstVol, pstWalk)) return 0;
  ZEMSector st;
  const ZEMSector* p = pstZEMLookAt(pstVol, pstWalk->ulNext, &st);
  return bTake(pstWalk, p, p != &st);
}

void vZEMWalkFreeRest(ZEMVolume* pstVol, ZEMChainWalk* pstWalk) {
  ZEMSector stFree;
  vZEMPrepareSector(&stFree, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
  // Each sector is looked at where the store holds it; only its header,
  // whose link the next step follows, is kept before the free sector covers
  // it. A copy of every sector was most of what freeing a file cost.
  while (bZEMWalkLook(pstVol, pstWalk)) {
    if (pstWalk->pstView != nullptr) {
      pstWalk->stSector.stHeader = pstWalk->pstView->stHeader;
      pstWalk->pstView = nullptr;
    }
    vZEMWriteSector(pstVol, &stFree, pstWalk->ulSector);
  }
}

uint16_t bZEMWalkFrom(ZEMVolume* pstVol, ZEMChainWalk* pstWalk, uint32_t ulSector, uint32_t ulStart, uint8_t ucType,
                      uint32_t ulFileNumber, uint16_t bLook) {
  vZEMWalkBegin(pstWalk, ulSector, ucType, ulFileNumber);
  if (!bZEMSectorInStore(pstVol, ulSector)) return 0;
  const void* pView = bLook ? pZEMSimViewSector(pstVol->pstStore, ulSector) : nullptr;
  if (pView != nullptr) pstWalk->pstView = static_cast<const ZEMSector*>(pView);
  else vZEMReadSector(pstVol, &pstWalk->stSector, ulSector);
  pstWalk->ulSector = ulSector;
  pstWalk->ulIndex = (ulSector == ulStart ? 0 : pstZEMWalkSector(pstWalk)->stHeader.ulIndex) + 1;
  pstWalk->ulSteps = 1;
  return 1;
}

void vZEMDirBegin(ZEMDirWalk* pstWalk, uint32_t ulDir) {
  vZEMWalkBegin(&pstWalk->stChain, ulDir, SECTOR_DIRECTORY, ZEM_NONE);
  pstWalk->ucSlot = ZEM_DIR_ENTRIES;
  pstWalk->bLook = 0;
}

void vZEMDirLook(ZEMDirWalk* pstWalk, uint32_t ulDir) {
  vZEMDirBegin(pstWalk, ulDir);
  pstWalk->bLook = 1;
}

uint16_t bZEMDirNextSlot(ZEMVolume* pstVol, ZEMDirWalk* pstWalk) {
  if (pstWalk->stChain.ulSector != ZEM_NONE && pstWalk->ucSlot + 1u < ZEM_DIR_ENTRIES) {
    ++pstWalk->ucSlot;
    return 1;
  }
  if (!(pstWalk->bLook ? bZEMWalkLook(pstVol, &pstWalk->stChain) : bZEMWalkNext(pstVol, &pstWalk->stChain))) return 0;
  pstWalk->ucSlot = 0;
  return 1;
}

uint16_t bZEMDirNext(ZEMVolume* pstVol, ZEMDirWalk* pstWalk, ZEMDirEntry* pstEntry) {
  while (bZEMDirNextSlot(pstVol, pstWalk)) {
    const ZEMDirEntry* pe = pstZEMDirSlot(pstWalk);
    if (pe->ucType == SECTOR_FREE) continue;
    *pstEntry = *pe;
    return 1;
  }
  return 0;
}
