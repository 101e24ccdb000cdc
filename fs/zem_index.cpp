// ZEM directory index. See zem_index.h for what it holds and how it stays
// equal to the media.
#include "zem_index.h"

#include <cstring>

#include "zem.h"
#include "zem_sector.h"
#include "zem_volume.h"
#include "zem_walk.h"

namespace {

ZEMDirIndex& stIndexOf(ZEMVolume* pstVol) { return pstVol->stDirIndex; }

// FNV-1a over the name's bytes, mixed with the directory's first sector:
// one table serves every directory.
uint32_t ulNameHash(uint32_t ulDir, const char* pcName, size_t uLen) {
  uint32_t ul = 2166136261u ^ (ulDir * 2654435761u);
  for (size_t u = 0; u < uLen; ++u) {
    ul ^= static_cast<uint8_t>(pcName[u]);
    ul *= 16777619u;
  }
  return ul;
}

// The bytes of an entry's name: up to its first zero, or all of them.
size_t uEntryNameLen(const ZEMDirEntry* pstEntry) { return strnlen(pstEntry->acName, sizeof pstEntry->acName); }

uint16_t uiSectorHead(uint32_t ulSector) {
  return static_cast<uint16_t>((ulSector * 2654435761u >> 16) & (ZEM_INDEX_SECTOR_HEADS - 1));
}

uint16_t uiNameHead(uint32_t ulHash) { return static_cast<uint16_t>(ulHash & (ZEM_INDEX_NAME_HEADS - 1)); }

// The record of that sector, member or pending; 0 when none.
uint16_t uiFindSector(ZEMDirIndex& x, uint32_t ulSector) {
  for (uint16_t r = x.auiSectorHeads[uiSectorHead(ulSector)]; r != 0; r = x.astSectors[r].uiHashNext)
    if (x.astSectors[r].ulSector == ulSector) return r;
  return 0;
}

void vUnlinkSector(ZEMDirIndex& x, uint16_t uiRec) {
  uint16_t* p = &x.auiSectorHeads[uiSectorHead(x.astSectors[uiRec].ulSector)];
  while (*p != 0 && *p != uiRec) p = &x.astSectors[*p].uiHashNext;
  if (*p == uiRec) *p = x.astSectors[uiRec].uiHashNext;
  x.astSectors[uiRec].uiHashNext = x.uiSectorFree;
  x.uiSectorFree = uiRec;
}

void vUnlinkName(ZEMDirIndex& x, uint16_t uiRec) {
  uint16_t* p = &x.auiNameHeads[uiNameHead(x.astNames[uiRec].ulHash)];
  while (*p != 0 && *p != uiRec) p = &x.astNames[*p].uiHashNext;
  if (*p == uiRec) *p = x.astNames[uiRec].uiHashNext;
  x.astNames[uiRec].uiHashNext = x.uiNameFree;
  x.uiNameFree = uiRec;
}

// Forget one directory and give back its records.
void vDropDir(ZEMDirIndex& x, uint16_t uiDir) {
  ZEMIndexDir& d = x.astDirs[uiDir];
  if (d.ucState == ZEM_INDEX_UNUSED) return;
  for (uint16_t r = d.uiHead; r != 0;) {
    ZEMIndexSector& s = x.astSectors[r];
    for (uint16_t& uiName : s.auiNames)
      if (uiName != 0) vUnlinkName(x, uiName), uiName = 0;
    uint16_t uiNext = s.uiNextInDir;
    vUnlinkSector(x, r);
    r = uiNext;
  }
  if (d.uiPending != 0) vUnlinkSector(x, d.uiPending);
  d = ZEMIndexDir{};
  --x.uiDirsHeld;
}

// Make room by evicting the least recently used directory but uiKeep:
// false when there is none to evict. A directory that is walked holds no
// sectors or names, so it goes only to free its record (bRecord).
bool bEvictOne(ZEMDirIndex& x, uint16_t uiKeep, bool bRecord) {
  uint16_t uiOldest = 0;
  for (uint16_t i = 1; i <= ZEM_INDEX_DIRS; ++i) {
    const ZEMIndexDir& d = x.astDirs[i];
    if (i == uiKeep || d.ucState == ZEM_INDEX_UNUSED || (!bRecord && d.ucState == ZEM_INDEX_WALK)) continue;
    if (uiOldest == 0 || d.ulUsed < x.astDirs[uiOldest].ulUsed) uiOldest = i;
  }
  if (uiOldest == 0) return false;
  vDropDir(x, uiOldest);
  return true;
}

// A fresh sector record for directory uiDir, evicting others when the
// table is full; 0 when nothing can be evicted.
uint16_t uiNewSector(ZEMDirIndex& x, uint16_t uiDir) {
  for (;;) {
    uint16_t r = 0;
    if (x.uiSectorFree != 0) {
      r = x.uiSectorFree;
      x.uiSectorFree = x.astSectors[r].uiHashNext;
    } else if (x.uiSectorTop < ZEM_INDEX_SECTORS) {
      r = ++x.uiSectorTop;
    }
    if (r != 0) {
      x.astSectors[r] = ZEMIndexSector{};
      x.astSectors[r].uiDir = uiDir;
      return r;
    }
    if (!bEvictOne(x, uiDir, false)) return 0;
  }
}

uint16_t uiNewName(ZEMDirIndex& x, uint16_t uiDir) {
  for (;;) {
    uint16_t r = 0;
    if (x.uiNameFree != 0) {
      r = x.uiNameFree;
      x.uiNameFree = x.astNames[r].uiHashNext;
    } else if (x.uiNameTop < ZEM_INDEX_NAMES) {
      r = ++x.uiNameTop;
    }
    if (r != 0) return r;
    if (!bEvictOne(x, uiDir, false)) return 0;
  }
}

// Hold slot ucSlot of sector record uiRec as the entry shows it: false
// when the name table has no room.
bool bTakeSlot(ZEMDirIndex& x, uint16_t uiRec, uint8_t ucSlot, const ZEMDirEntry& e) {
  ZEMIndexSector& s = x.astSectors[uiRec];
  uint16_t uiBit = static_cast<uint16_t>(1u << ucSlot);
  uint16_t& uiName = s.auiNames[ucSlot];
  if (e.ucType == SECTOR_FREE) {
    if (uiName != 0) vUnlinkName(x, uiName), uiName = 0;
    s.uiFreeSlots = static_cast<uint16_t>(s.uiFreeSlots | uiBit);
    ZEMIndexDir& d = x.astDirs[s.uiDir];
    if (d.uiFreeAt == 0 || s.uiPlace < x.astSectors[d.uiFreeAt].uiPlace) d.uiFreeAt = uiRec;
    return true;
  }
  s.uiFreeSlots = static_cast<uint16_t>(s.uiFreeSlots & ~uiBit);
  if (e.ucType != SECTOR_FILE && e.ucType != SECTOR_DIRECTORY) {
    if (uiName != 0) vUnlinkName(x, uiName), uiName = 0;
    return true;
  }
  uint32_t ulHash = ulNameHash(x.astDirs[s.uiDir].ulFirst, e.acName, uEntryNameLen(&e));
  if (uiName != 0 && x.astNames[uiName].ulHash == ulHash && x.astNames[uiName].ucType == e.ucType) return true;
  if (uiName != 0) vUnlinkName(x, uiName), uiName = 0;
  uint16_t uiDir = s.uiDir;
  uint16_t r = uiNewName(x, uiDir);
  // Eviction never takes this directory, so the sector record stands.
  if (r == 0) return false;
  x.astNames[r] = ZEMIndexName{ulHash, uiRec, x.auiNameHeads[uiNameHead(ulHash)], ucSlot, e.ucType};
  x.auiNameHeads[uiNameHead(ulHash)] = r;
  x.astSectors[uiRec].auiNames[ucSlot] = r;
  return true;
}

// A record for sector ulSector in directory uiDir's hash (not its chain).
// Another directory that holds the sector is dropped: one record per
// sector. 0 when the sector is this directory's already, or no room.
uint16_t uiHoldSector(ZEMDirIndex& x, uint16_t uiDir, uint32_t ulSector) {
  uint16_t uiOld = uiFindSector(x, ulSector);
  if (uiOld != 0) {
    if (x.astSectors[uiOld].uiDir == uiDir) return 0;
    vDropDir(x, x.astSectors[uiOld].uiDir);
  }
  uint16_t r = uiNewSector(x, uiDir);
  if (r == 0) return 0;
  x.astSectors[r].ulSector = ulSector;
  x.astSectors[r].uiHashNext = x.auiSectorHeads[uiSectorHead(ulSector)];
  x.auiSectorHeads[uiSectorHead(ulSector)] = r;
  return r;
}

// Append the sector the walk stands on to the directory's chain: false
// when the tables cannot take it.
bool bAppendSector(ZEMDirIndex& x, uint16_t uiDir, const ZEMChainWalk& w) {
  uint16_t r = uiHoldSector(x, uiDir, w.ulSector);
  if (r == 0) return false;
  ZEMIndexDir& d = x.astDirs[uiDir];
  const ZEMSector* pst = pstZEMWalkSector(&w);
  ZEMIndexSector& s = x.astSectors[r];
  s.ulNext = pst->stHeader.ulNextSector;
  s.uiPlace = static_cast<uint16_t>(w.ulIndex - 1);
  if (d.uiTail != 0) x.astSectors[d.uiTail].uiNextInDir = r;
  else d.uiHead = r;
  d.uiTail = r;
  for (uint8_t i = 0; i < ZEM_DIR_ENTRIES; ++i)
    if (!bTakeSlot(x, r, i, pst->astEntries[i])) return false;
  return true;
}

// Take on every sector that belongs after the directory's last one, and
// hold the sector its link names when that does not belong: false when
// the tables cannot hold them, or the chain is more than they can count.
bool bExtend(ZEMVolume* pstVol, uint16_t uiDir, ZEMChainWalk* pstWalk) {
  ZEMDirIndex& x = stIndexOf(pstVol);
  while (bZEMWalkLook(pstVol, pstWalk)) {
    if (pstWalk->ulIndex > 0xFFFF || !bAppendSector(x, uiDir, *pstWalk)) return false;
  }
  if (pstWalk->ucEnd == ZEM_WALK_LAST || pstWalk->ucEnd == ZEM_WALK_OUTSIDE) return true;
  // The walk ended on a sector that does not belong (free, say): a write
  // there may make it belong.
  uint16_t r = uiHoldSector(x, uiDir, pstWalk->ulNext);
  if (r == 0) return false;
  x.astSectors[r].bPending = 1;
  x.astDirs[uiDir].uiPending = r;
  return true;
}

// The directory that no longer fits is walked from now on.
void vWalkOnly(ZEMDirIndex& x, uint16_t uiDir) {
  uint32_t ulFirst = x.astDirs[uiDir].ulFirst;
  vDropDir(x, uiDir);
  ZEMIndexDir& d = x.astDirs[uiDir];
  d.ulFirst = ulFirst;
  d.ucState = ZEM_INDEX_WALK;
  d.ulUsed = ++x.ulClock;
  ++x.uiDirsHeld;
}

// Go on from the directory's last sector after it changed, or after the
// sector its link names did.
void vExtendFromTail(ZEMVolume* pstVol, uint16_t uiDir) {
  ZEMDirIndex& x = stIndexOf(pstVol);
  ZEMIndexDir& d = x.astDirs[uiDir];
  if (d.uiPending != 0) {
    vUnlinkSector(x, d.uiPending);
    d.uiPending = 0;
  }
  ZEMChainWalk w;
  if (!bZEMWalkFrom(pstVol, &w, x.astSectors[d.uiTail].ulSector, d.ulFirst, SECTOR_DIRECTORY, ZEM_NONE, 1) ||
      !bExtend(pstVol, uiDir, &w))
    vWalkOnly(x, uiDir);
}

// The index as it may be used on this volume now: dropped when the store
// is another, or closed.
bool bIndexUsable(ZEMVolume* pstVol) {
  ZEMDirIndex& x = stIndexOf(pstVol);
  ZEMStore* p = pstVol->pstStore;
  if (p == nullptr || p->ucZEMMemState != 1) {
    if (x.uiDirsHeld != 0) vZEMDropDirIndex(pstVol);
    return false;
  }
  if (x.pstStore != p || x.ulSectors != p->ulNumSectors) {
    vZEMDropDirIndex(pstVol);
    x.pstStore = p;
    x.ulSectors = p->ulNumSectors;
  }
  return true;
}

// The directory's record, taking it on with one walk when it is new; 0
// when it is walked instead (no directory there, or too large).
uint16_t uiDirOf(ZEMVolume* pstVol, uint32_t ulDir) {
  if (!pstVol->bZEMDirIndex || !bIndexUsable(pstVol)) return 0;
  ZEMDirIndex& x = stIndexOf(pstVol);
  uint16_t uiFree = 0;
  for (uint16_t i = 1; i <= ZEM_INDEX_DIRS; ++i) {
    ZEMIndexDir& d = x.astDirs[i];
    if (d.ucState == ZEM_INDEX_UNUSED) {
      if (uiFree == 0) uiFree = i;
      continue;
    }
    if (d.ulFirst != ulDir) continue;
    d.ulUsed = ++x.ulClock;
    return d.ucState == ZEM_INDEX_WHOLE ? i : 0;
  }
  ZEMChainWalk w;
  vZEMWalkBegin(&w, ulDir, SECTOR_DIRECTORY, ZEM_NONE);
  ZEMSector stSpare;
  if (!bZEMSectorInStore(pstVol, ulDir) || ucZEMChainFault(&pstZEMLookAt(pstVol, ulDir, &stSpare)->stHeader,
                                                           SECTOR_DIRECTORY, ZEM_NONE, 0) != ZEM_WALK_GOING)
    return 0;  // no directory: the walk's answer costs nothing
  if (uiFree == 0) {
    if (!bEvictOne(x, 0, true)) return 0;
    return uiDirOf(pstVol, ulDir);
  }
  ZEMIndexDir& d = x.astDirs[uiFree];
  d = ZEMIndexDir{};
  d.ulFirst = ulDir;
  d.ucState = ZEM_INDEX_WHOLE;
  d.ulUsed = ++x.ulClock;
  ++x.uiDirsHeld;
  if (!bExtend(pstVol, uiFree, &w)) {
    vWalkOnly(x, uiFree);
    return 0;
  }
  return uiFree;
}

}  // namespace

uint8_t ucZEMIndexFind(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName, size_t uLen, uint8_t ucType,
                       uint32_t* pulSector, uint8_t* pucSlot, ZEMDirEntry* pstEntry) {
  uint16_t uiDir = uiDirOf(pstVol, ulDir);
  if (uiDir == 0) return ZEM_INDEX_UNKNOWN;
  if (uLen > ZEM_NAME_MAX + 1) return ZEM_INDEX_ABSENT;
  ZEMDirIndex& x = stIndexOf(pstVol);
  uint32_t ulHash = ulNameHash(ulDir, pcName, uLen);
  // Of the records that match, the first in chain order, as a walk finds it.
  uint16_t uiBest = 0;
  for (uint16_t r = x.auiNameHeads[uiNameHead(ulHash)]; r != 0; r = x.astNames[r].uiHashNext) {
    const ZEMIndexName& n = x.astNames[r];
    if (n.ulHash != ulHash || n.ucType != ucType || x.astSectors[n.uiSector].uiDir != uiDir) continue;
    const ZEMIndexSector& s = x.astSectors[n.uiSector];
    ZEMSector stSpare;
    const ZEMDirEntry& e = pstZEMLookAt(pstVol, s.ulSector, &stSpare)->astEntries[n.ucSlot];
    if (e.ucType != ucType) {
      // The media say otherwise: the index is not to be trusted.
      vZEMDropDirIndex(pstVol);
      return ZEM_INDEX_UNKNOWN;
    }
    if (!bZEMNameIs(&e, pcName, uLen)) continue;  // another name of the same hash
    if (uiBest != 0) {
      const ZEMIndexName& b = x.astNames[uiBest];
      uint16_t uiBestPlace = x.astSectors[b.uiSector].uiPlace;
      if (uiBestPlace < s.uiPlace || (uiBestPlace == s.uiPlace && b.ucSlot < n.ucSlot)) continue;
    }
    uiBest = r;
    *pstEntry = e;
  }
  if (uiBest == 0) return ZEM_INDEX_ABSENT;
  *pulSector = x.astSectors[x.astNames[uiBest].uiSector].ulSector;
  *pucSlot = x.astNames[uiBest].ucSlot;
  return ZEM_INDEX_FOUND;
}

uint8_t ucZEMIndexRoom(ZEMVolume* pstVol, uint32_t ulDir, uint32_t* pulSlotSector, uint8_t* pucSlot,
                       uint32_t* pulLastSector, uint32_t* pulGrowIndex) {
  uint16_t uiDir = uiDirOf(pstVol, ulDir);
  if (uiDir == 0) return ZEM_INDEX_UNKNOWN;
  ZEMDirIndex& x = stIndexOf(pstVol);
  ZEMIndexDir& d = x.astDirs[uiDir];
  uint16_t r = d.uiFreeAt;
  while (r != 0 && x.astSectors[r].uiFreeSlots == 0) r = x.astSectors[r].uiNextInDir;
  d.uiFreeAt = r;
  *pulSlotSector = ZEM_NONE;
  *pucSlot = 0;
  if (r != 0) {
    *pulSlotSector = x.astSectors[r].ulSector;
    *pucSlot = static_cast<uint8_t>(__builtin_ctz(x.astSectors[r].uiFreeSlots));
  }
  *pulLastSector = x.astSectors[d.uiTail].ulSector;
  *pulGrowIndex = x.astSectors[d.uiTail].uiPlace + 1u;
  return ZEM_INDEX_FOUND;
}

void vZEMIndexWritten(ZEMVolume* pstVol, const ZEMSector* pstSector, uint32_t ulSector, ZEMResult resWrite) {
  ZEMDirIndex& x = stIndexOf(pstVol);
  if (x.uiDirsHeld == 0) return;
  // Held for another store: forgotten before it is used again.
  if (x.pstStore != pstVol->pstStore) {
    vZEMDropDirIndex(pstVol);
    return;
  }
  uint16_t r = uiFindSector(x, ulSector);
  if (r == 0) return;
  uint16_t uiDir = x.astSectors[r].uiDir;
  // A refused write may have left anything there.
  if (resWrite != ZEM_OK) {
    vDropDir(x, uiDir);
    return;
  }
  x.astDirs[uiDir].ulUsed = ++x.ulClock;
  if (x.astSectors[r].bPending) {
    vExtendFromTail(pstVol, uiDir);
    return;
  }
  ZEMIndexSector& s = x.astSectors[r];
  // A sector that no longer belongs ends the chain before it; one whose
  // link changes, anywhere but at the end, changes what follows it.
  bool bLast = s.uiNextInDir == 0;
  bool bRelinked = pstSector->stHeader.ulNextSector != s.ulNext;
  if (ucZEMChainFault(&pstSector->stHeader, SECTOR_DIRECTORY, ZEM_NONE, s.uiPlace) != ZEM_WALK_GOING ||
      (bRelinked && !bLast)) {
    vDropDir(x, uiDir);
    return;
  }
  for (uint8_t i = 0; i < ZEM_DIR_ENTRIES; ++i) {
    if (!bTakeSlot(x, r, i, pstSector->astEntries[i])) {
      vWalkOnly(x, uiDir);
      return;
    }
  }
  if (bRelinked) {
    x.astSectors[r].ulNext = pstSector->stHeader.ulNextSector;
    vExtendFromTail(pstVol, uiDir);
  }
}

void vZEMDropDirIndex(ZEMVolume* pstVol) {
  ZEMDirIndex& x = stIndexOf(pstVol);
  if (x.uiDirsHeld == 0 && x.uiSectorTop == 0 && x.uiNameTop == 0) return;
  // Only the directories and the hash heads are cleared (42,004 of the
  // index's 345,200 bytes): a sector or name record is written whole when
  // it is handed out again, so a drop after every mount does not touch
  // the rest. The store the index describes stays.
  memset(x.astDirs, 0, sizeof x.astDirs);
  memset(x.auiSectorHeads, 0, sizeof x.auiSectorHeads);
  memset(x.auiNameHeads, 0, sizeof x.auiNameHeads);
  x.uiDirsHeld = 0;
  x.uiSectorTop = x.uiSectorFree = 0;
  x.uiNameTop = x.uiNameFree = 0;
}
