// Giving back file numbers that nothing carries. See zem_reclaim.h.
#include "zem_reclaim.h"

#include <cstring>

#include "zem.h"
#include "zem_sim.h"
#include "zem_walk.h"

namespace {

void vCarried(ZEMVolume* pstVol, uint32_t ulNumber) {
  if (ulNumber / 8 < sizeof pstVol->aucCarried)
    pstVol->aucCarried[ulNumber / 8] |= static_cast<uint8_t>(1u << (ulNumber % 8));
}

bool bCarried(ZEMVolume* pstVol, uint32_t ulNumber) {
  return (pstVol->aucCarried[ulNumber / 8] >> (ulNumber % 8)) & 1u;
}

// Every number a sector header or a directory slot carries, in any sector
// that is neither free nor part of the system area: strays and sectors of
// unknown type keep their numbers too, so that repair may still join them.
void vMarkCarried(ZEMVolume* pstVol) {
  memset(pstVol->aucCarried, 0, sizeof pstVol->aucCarried);
  vCarried(pstVol, 0);  // the root directory's
  for (const ZEMFile& f : pstVol->stFiles) vCarried(pstVol, f.ulFileNumber);
  vCarried(pstVol, pstVol->stCurrentDir.ulFileNumber);
  // Each sector is looked at where the store holds it: a copy of every
  // sector was most of what this scan cost.
  ZEMSector stSpare;
  for (uint32_t s = 0; s < pstVol->pstStore->ulNumSectors; ++s) {
    const ZEMSector& st = *pstZEMLookAt(pstVol, s, &stSpare);
    uint8_t t = st.stHeader.ucType;
    if (t == SECTOR_FREE || t == SECTOR_SYSTEM_INFO || t == SECTOR_FFN_TABLE) continue;
    vCarried(pstVol, st.stHeader.ulFileNumber);
    if (t != SECTOR_DIRECTORY) continue;
    for (const ZEMDirEntry& e : st.astEntries)
      if (e.ucType != SECTOR_FREE) vCarried(pstVol, e.ulFileNumber);
  }
}

// Free the bits of numbers that are taken and carried by nothing, in one
// table sector covering numbers from ulFirst; the count of them.
uint32_t ulFreeUncarried(ZEMVolume* pstVol, ZEMSector* pst, uint32_t ulFirst) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < ZEM_FFN_PER_SECTOR; ++i) {
    uint32_t ulNumber = ulFirst + i;
    uint8_t& ucBits = pst->aucData[i / 8];
    uint8_t ucBit = static_cast<uint8_t>(1u << (i % 8));
    if ((ucBits & ucBit) != 0 || bCarried(pstVol, ulNumber)) continue;
    ucBits |= ucBit;
    ++n;
  }
  return n;
}

}  // namespace

uint32_t ulZEMReclaimFileNumbers(ZEMVolume* pstVol, uint16_t bWrite) {
  if (pstVol->ucZEMVolumeState != ZEM_VOL_OK) return 0;
  vMarkCarried(pstVol);
  uint32_t ulGiven = 0;
  // The table is walked as taking a number walks it. Numbers are given back
  // only where every sector's index is its place, the first's too: a sector
  // out of place or out of order ends it.
  ZEMChainWalk w;
  vZEMWalkBegin(&w, pstVol->stZEMInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE);
  for (uint32_t k = 0; k < ZEM_RECLAIM_MAX_FFN_SECTORS && bZEMWalkNext(pstVol, &w); ++k) {
    ZEMSector& st = w.stSector;
    if (st.stHeader.ulIndex != k) break;
    uint32_t n = ulFreeUncarried(pstVol, &st, k * ZEM_FFN_PER_SECTOR);
    if (n > 0 && bWrite) vZEMWriteSector(pstVol, &st, w.ulSector);
    ulGiven += n;
  }
  return ulGiven;
}
