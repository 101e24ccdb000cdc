// ZEM tree operations: removing an empty directory, moving and renaming.
// See zem_tree.h for the write order each keeps.
#include "zem_tree.h"

#include <cstring>

#include "zem.h"
#include "zem_index.h"
#include "zem_sim.h"
#include "zem_walk.h"

namespace {

// A used directory slot found by a search, and where it lies.
struct SlotRef {
  uint32_t ulSector;
  uint8_t ucSlot;
  ZEMDirEntry stEntry;
};

uint32_t ulDirStart(ZEMVolume* pstVol, uint32_t ulDir) {
  return ulDir == ZEM_NONE ? pstVol->stZEMInfo.ulRootDirSector : ulDir;
}

// The first entry of that kind and name in the directory, in slot order.
bool bFindSlot(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName, uint8_t ucType, SlotRef* pstRef) {
  size_t uLen = strlen(pcName);
  uint32_t ulSector = ZEM_NONE;
  uint8_t ucSlot = 0;
  ZEMDirEntry stEntry;
  uint8_t ucIndexed = ucZEMIndexFind(pstVol, ulDir, pcName, uLen, ucType, &ulSector, &ucSlot, &stEntry);
  if (ucIndexed == ZEM_INDEX_ABSENT) return false;
  if (ucIndexed == ZEM_INDEX_FOUND) {
    *pstRef = SlotRef{ulSector, ucSlot, stEntry};
    return true;
  }
  ZEMDirWalk w;
  vZEMDirBegin(&w, ulDir);
  ZEMDirEntry e;
  while (bZEMDirNext(pstVol, &w, &e)) {
    if (e.ucType != ucType || !bZEMNameIs(&e, pcName, uLen)) continue;
    *pstRef = SlotRef{w.stChain.ulSector, w.ucSlot, e};
    return true;
  }
  return false;
}

bool bIsDirectory(ZEMVolume* pstVol, uint32_t ulSector) {
  if (!bZEMSectorInStore(pstVol, ulSector)) return false;
  ZEMSector st;
  vZEMReadSector(pstVol, &st, ulSector);
  return st.stHeader.ucType == SECTOR_DIRECTORY;
}

// A slot holds what a search found there: a write in between (the target
// slot in the same sector, an append that filled a hole) must not have
// moved it.
bool bSlotStill(const ZEMSector& st, const SlotRef& r) {
  return memcmp(&st.astEntries[r.ucSlot], &r.stEntry, sizeof r.stEntry) == 0;
}

// Write the entry of record stFile under pcName into a found slot.
void vRewriteSlot(ZEMVolume* pstVol, const SlotRef& r, const ZEMFile& stFile, const char* pcName, uint16_t bDirectory) {
  ZEMSector st;
  vZEMReadSector(pstVol, &st, r.ulSector);
  vZEMSetDirEntry(&st, r.ucSlot, stFile, pcName, bDirectory);
  vZEMWriteSector(pstVol, &st, r.ulSector);
}

void vFreeSlot(ZEMVolume* pstVol, const SlotRef& r) {
  ZEMSector st;
  vZEMReadSector(pstVol, &st, r.ulSector);
  if (!bSlotStill(st, r)) return;
  memset(&st.astEntries[r.ucSlot], ZEM_ERASED, sizeof(ZEMDirEntry));
  vZEMWriteSector(pstVol, &st, r.ulSector);
}

ZEMFile stRecordOf(const ZEMDirEntry& e) {
  ZEMFile st = stEmptyFile;
  st.ulFileNumber = e.ulFileNumber;
  st.ulStartSector = e.ulStartSector;
  st.ulCurrentSector = e.ulStartSector;
  st.ulLength = e.ulLength;
  return st;
}

bool bOpen(ZEMVolume* pstVol, uint32_t ulStart) {
  for (const ZEMFile& f : pstVol->stFiles)
    if (f.ulStartSector != ZEM_NONE && f.ulStartSector == ulStart) return true;
  return false;
}

// What a directory's ".." carries for parent ulDir: the parent's start and
// its number, which is none for the root (as making a directory there
// writes it).
ZEMFile stParentLink(ZEMVolume* pstVol, uint32_t ulDir) {
  ZEMFile st = stEmptyFile;
  st.ulStartSector = ulDir;
  if (ulDir == pstVol->stZEMInfo.ulRootDirSector) return st;
  ZEMSector stFirst;
  vZEMReadSector(pstVol, &stFirst, ulDir);
  st.ulFileNumber = stFirst.stHeader.ulFileNumber;
  return st;
}

// True when ulDir is the directory ulMoved or lies below it: the way up
// through the ".." entries from ulDir passes ulMoved before the root.
bool bWithin(ZEMVolume* pstVol, uint32_t ulDir, uint32_t ulMoved) {
  uint32_t s = ulDir;
  for (uint32_t ulSteps = 0; ulSteps <= pstVol->pstStore->ulNumSectors; ++ulSteps) {
    if (s == ulMoved) return true;
    SlotRef r;
    if (s == pstVol->stZEMInfo.ulRootDirSector || !bFindSlot(pstVol, s, "..", SECTOR_DIRECTORY, &r)) return false;
    s = r.stEntry.ulStartSector;
  }
  return true;  // a loop of ".." entries: no way up to be sure of
}

// Room for one more entry: a free slot, or a free sector to grow by.
bool bRoomFor(ZEMVolume* pstVol, uint32_t ulDir) {
  uint32_t ulSlotSector = ZEM_NONE, ulLast = ZEM_NONE, ulGrow = 0;
  uint8_t ucSlot = 0;
  if (ucZEMIndexRoom(pstVol, ulDir, &ulSlotSector, &ucSlot, &ulLast, &ulGrow) == ZEM_INDEX_FOUND)
    return ulSlotSector != ZEM_NONE || ulZEMFindFreeSector(pstVol) != ZEM_NONE;
  ZEMDirWalk w;
  vZEMDirBegin(&w, ulDir);
  while (bZEMDirNextSlot(pstVol, &w))
    if (pstZEMDirSlot(&w)->ucType == SECTOR_FREE) return true;
  return ulZEMFindFreeSector(pstVol) != ZEM_NONE;
}

// The only used slot of an empty directory is its "..".
bool bEmptyDir(ZEMVolume* pstVol, uint32_t ulDir) {
  ZEMDirWalk w;
  vZEMDirBegin(&w, ulDir);
  bool bParentSeen = false;
  ZEMDirEntry e;
  while (bZEMDirNext(pstVol, &w, &e)) {
    if (!bParentSeen && e.ucType == SECTOR_DIRECTORY && bZEMNameIs(&e, "..", 2)) {
      bParentSeen = true;
      continue;
    }
    return false;
  }
  return true;
}

// Give back every sector of a directory chain, first to last.
void vFreeDirChain(ZEMVolume* pstVol, uint32_t ulStart) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, ulStart, SECTOR_DIRECTORY, ZEM_NONE);
  vZEMWalkFreeRest(pstVol, &w);
}

bool bBadNewName(const char* pcName) {
  return pcName == nullptr || strlen(pcName) > ZEM_NAME_MAX || strcmp(pcName, "..") == 0;
}

// After a move: open files and the current directory name their new parent.
void vFollowMoved(ZEMVolume* pstVol, uint32_t ulStart, uint32_t ulTo) {
  for (ZEMFile& f : pstVol->stFiles)
    if (f.ulStartSector == ulStart) f.ulDirSector = ulTo;
  if (pstVol->stCurrentDir.ulStartSector == ulStart) pstVol->stCurrentDir.ulDirSector = ulTo;
}

// A file over a file of the same name: the target's slot takes the moved
// record, then the moved file's old slot is freed, then the old chain.
uint8_t ucReplace(ZEMVolume* pstVol, const SlotRef& stFrom, const SlotRef& stTarget, const char* pcNewName,
                  uint32_t ulTo) {
  if (stTarget.stEntry.ulStartSector == stFrom.stEntry.ulStartSector) return ZEM_TREE_OK;  // the same file
  if (bOpen(pstVol, stTarget.stEntry.ulStartSector)) return ZEM_TREE_BUSY;
  vRewriteSlot(pstVol, stTarget, stRecordOf(stFrom.stEntry), pcNewName, 0);
  vFreeSlot(pstVol, stFrom);
  ZEMFile stOld = stRecordOf(stTarget.stEntry);
  stOld.ulDirSector = ulTo;
  // Its entry is gone already: this frees the chain alone.
  (void)bZEMKillFileRecord(pstVol, &stOld);
  vFollowMoved(pstVol, stFrom.stEntry.ulStartSector, ulTo);
  return ZEM_TREE_OK;
}

}  // namespace

uint8_t ucZEMRemoveDir(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName) {
  uint32_t ulIn = ulDirStart(pstVol, ulDir);
  if (pcName == nullptr) return ZEM_TREE_NOT_FOUND;
  if (ulIn != pstVol->stZEMInfo.ulRootDirSector && strcmp(pcName, "..") == 0) return ZEM_TREE_BAD_NAME;
  SlotRef r;
  if (!bFindSlot(pstVol, ulIn, pcName, SECTOR_DIRECTORY, &r)) return ZEM_TREE_NOT_FOUND;
  uint32_t ulStart = r.stEntry.ulStartSector;
  if (ulStart == pstVol->stCurrentDir.ulStartSector) return ZEM_TREE_BUSY;
  if (!bEmptyDir(pstVol, ulStart)) return ZEM_TREE_NOT_EMPTY;
  vFreeSlot(pstVol, r);
  // An entry that names no directory chain of its own is only taken off.
  if (bIsDirectory(pstVol, ulStart) && ulStart != ulIn && ulStart != pstVol->stZEMInfo.ulRootDirSector)
    vFreeDirChain(pstVol, ulStart);
  return ZEM_TREE_OK;
}

uint8_t ucZEMMove(ZEMVolume* pstVol, uint32_t ulFromDir, const char* pcName, uint16_t bDirectory, uint32_t ulToDir,
                  const char* pcNewName) {
  uint32_t ulFrom = ulDirStart(pstVol, ulFromDir);
  uint32_t ulTo = ulDirStart(pstVol, ulToDir);
  uint8_t ucType = bDirectory ? SECTOR_DIRECTORY : SECTOR_FILE;
  if (pcName == nullptr) return ZEM_TREE_NOT_FOUND;
  if (ulFrom != pstVol->stZEMInfo.ulRootDirSector && strcmp(pcName, "..") == 0) return ZEM_TREE_BAD_NAME;
  if (bBadNewName(pcNewName)) return ZEM_TREE_BAD_NAME;
  SlotRef stFrom;
  if (!bFindSlot(pstVol, ulFrom, pcName, ucType, &stFrom)) return ZEM_TREE_NOT_FOUND;
  if (!bIsDirectory(pstVol, ulTo)) return ZEM_TREE_NOT_FOUND;
  uint32_t ulStart = stFrom.stEntry.ulStartSector;
  if (bDirectory && bWithin(pstVol, ulTo, ulStart)) return ZEM_TREE_INTO_ITSELF;

  SlotRef stTarget;
  if (bFindSlot(pstVol, ulTo, pcNewName, ucType, &stTarget)) {
    bool bSelf = stTarget.ulSector == stFrom.ulSector && stTarget.ucSlot == stFrom.ucSlot;
    if (bSelf) return ZEM_TREE_OK;
    if (bDirectory) return ZEM_TREE_EXISTS;
    return ucReplace(pstVol, stFrom, stTarget, pcNewName, ulTo);
  }
  ZEMFile stRecord = stRecordOf(stFrom.stEntry);
  if (ulFrom == ulTo) {
    vRewriteSlot(pstVol, stFrom, stRecord, pcNewName, bDirectory);
    return ZEM_TREE_OK;
  }
  if (!bRoomFor(pstVol, ulTo)) return ZEM_TREE_NO_ROOM;
  vZEMAppendFileToDirectory(pstVol, ulTo, &stRecord, pcNewName, bDirectory);
  if (bDirectory) {
    SlotRef stUp;
    if (bFindSlot(pstVol, ulStart, "..", SECTOR_DIRECTORY, &stUp))
      vRewriteSlot(pstVol, stUp, stParentLink(pstVol, ulTo), "..", 1);
  }
  vFreeSlot(pstVol, stFrom);
  vFollowMoved(pstVol, ulStart, ulTo);
  return ZEM_TREE_OK;
}
