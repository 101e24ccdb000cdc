// Walking chains and directories as the check accepts them, for tools.
#include "zem_check.h"

#include "zem.h"
#include "zem_sim.h"

// Follows a chain link by link, accepting a sector only when its header's type, file number and
// index fit, and lists directory entries on top of that. A Begin call primes the record, then each
// Next call yields one sector or entry until it returns 0. ucEnd keeps why the chain stopped.
void vZEMWalkBegin(ZEMChainWalk* pstWalk, uint32_t ulStart, uint8_t ucType, uint32_t ulFileNumber) {
  pstWalk->ulSector = ZEM_NONE;
  pstWalk->ulNext = ulStart;
  pstWalk->ulIndex = 0;
  pstWalk->ulFileNumber = ulFileNumber;
  pstWalk->ulSteps = 0;
  pstWalk->ucType = ucType;
  pstWalk->ucEnd = ZEM_WALK_GOING;
}

namespace {

uint8_t ucWalkFault(const ZEMChainWalk& w, const ZEMSector& st) {
  const ZEMSectorHeader& h = st.stHeader;
  if (h.ucType == SECTOR_FREE) return ZEM_WALK_FREE;
  if (h.ucType != w.ucType) return ZEM_WALK_TYPE;
  // A walk begun with ZEM_NONE as its number, as directory walks are, accepts sectors of differing
  // numbers.
  if (w.ulFileNumber != ZEM_NONE && h.ulFileNumber != w.ulFileNumber) return ZEM_WALK_NUMBER;
  if (h.ulIndex != w.ulIndex) return ZEM_WALK_INDEX;
  return ZEM_WALK_GOING;
}

}  // namespace

uint16_t bZEMWalkNext(ZEMChainWalk* pstWalk) {
  ZEMChainWalk& w = *pstWalk;
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  // Before the first sector is accepted, ulNext still holds the start.
  if (w.ulSector != ZEM_NONE) w.ulNext = w.stSector.stHeader.ulNextSector;
  if (w.ulNext == ZEM_NONE) w.ucEnd = ZEM_WALK_LAST;
  else if (!bZEMSectorInStore(w.ulNext)) w.ucEnd = ZEM_WALK_OUTSIDE;
  // Indexes rise by one along the walk, so it cannot pass a sector twice;
  // the bound is there for a store that changes under it.
  else if (w.ulSteps >= ulNumSectors) w.ucEnd = ZEM_WALK_INDEX;
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  ZEMSector st;
  vZEMReadSector(&st, w.ulNext);
  w.ucEnd = ucWalkFault(w, st);
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  // Stored only once accepted, so after a refusal stSector keeps the last good sector while ulNext
  // names the refused one.
  w.stSector = st;
  w.ulSector = w.ulNext;
  ++w.ulIndex;
  ++w.ulSteps;
  return 1;
}

void vZEMDirBegin(ZEMDirWalk* pstWalk, uint32_t ulDir) {
  vZEMWalkBegin(&pstWalk->stChain, ulDir, SECTOR_DIRECTORY, ZEM_NONE);
  // Slots count as used up, so the first bZEMDirNext reads a sector before touching astEntries.
  pstWalk->ucSlot = ZEM_DIR_ENTRIES;
}

uint16_t bZEMDirNext(ZEMDirWalk* pstWalk, ZEMDirEntry* pstEntry) {
  for (;;) {
    while (pstWalk->ucSlot < ZEM_DIR_ENTRIES) {
      const ZEMDirEntry& e = pstWalk->stChain.stSector.astEntries[pstWalk->ucSlot++];
      if (e.ucType == SECTOR_FREE) continue;
      *pstEntry = e;
      return 1;
    }
    if (!bZEMWalkNext(&pstWalk->stChain)) return 0;
    pstWalk->ucSlot = 0;
  }
}
