// ZEM file system core.
//
// Every operation reads whole sectors into a 512-byte image of its own and
// writes every sector it changes before it returns; nothing is cached between
// calls but the descriptor, the free-sector cursor, the open-file table and
// the current directory.
//
// Every chain is followed by the walks of zem_walk.h, whose rules end a walk
// as if the chain ended there at a link outside the store or to a sector that
// does not belong to the chain, and after as many steps as the store has
// sectors. No store content can make an operation hang, or write into a
// structure that is not its own.
#include "zem.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "zem_index.h"
#include "zem_sim.h"
#include "zem_walk.h"

namespace {

void vMarkWritten(ZEMVolume* pstVol, const ZEMFile* pstFile) {
  if (pstFile >= pstVol->stFiles && pstFile < pstVol->stFiles + ZEM_MAX_OPEN_FILES)
    pstVol->aucSlotWrote[pstFile - pstVol->stFiles] = 1;
}

// Bytes that the last sector of a file of that length holds.
uint16_t uiLastSectorBytes(uint32_t ulLength) {
  if (ulLength == 0) return 0;
  return static_cast<uint16_t>((ulLength - 1) % ZEM_PAYLOAD_SIZE + 1);
}

// Count free sectors from the cursor upwards, without moving it: true when
// there are at least ulWanted of them.
bool bFreeSectorsAhead(ZEMVolume* pstVol, uint32_t ulWanted) {
  uint32_t ulSaved = pstVol->ulLastFreeSector;
  uint32_t ulFound = 0;
  while (ulFound < ulWanted) {
    uint32_t ulFree = ulZEMFindFreeSector(pstVol);
    if (ulFree == ZEM_NONE) break;
    ++ulFound;
    pstVol->ulLastFreeSector = ulFree + 1;  // look past it, as if it were written
  }
  pstVol->ulLastFreeSector = ulSaved;
  return ulFound >= ulWanted;
}

// What one walk of a directory tells a create: whether an entry of the kind
// and name is there, where the first free slot lies, and the chain's last
// sector with the place after it (where the directory grows when no slot is
// free).
struct DirScan {
  bool bNameTaken;
  uint32_t ulSlotSector;  // ZEM_NONE: no free slot
  uint8_t ucSlot;
  uint32_t ulLastSector;
  uint32_t ulGrowIndex;   // the index a sector added after ulLastSector gets
};

// bScanDir's answer from the directory index, as the walk gives it: false
// when the index cannot give it.
bool bScanIndexed(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName, size_t uLen, uint8_t ucType,
                  DirScan* pstScan) {
  uint32_t ulSector = ZEM_NONE;
  uint8_t ucSlot = 0;
  if (pcName != nullptr) {
    ZEMDirEntry stEntry;
    uint8_t ucFound = ucZEMIndexFind(pstVol, ulDir, pcName, uLen, ucType, &ulSector, &ucSlot, &stEntry);
    if (ucFound == ZEM_INDEX_UNKNOWN) return false;
    // A taken name ends the scan: what else it found is not looked at.
    if (ucFound == ZEM_INDEX_FOUND) {
      pstScan->bNameTaken = true;
      return true;
    }
  }
  uint32_t ulLast = ZEM_NONE, ulGrow = 0;
  if (ucZEMIndexRoom(pstVol, ulDir, &ulSector, &ucSlot, &ulLast, &ulGrow) == ZEM_INDEX_UNKNOWN) return false;
  pstScan->ulSlotSector = ulSector;
  pstScan->ucSlot = ucSlot;
  // Without a name the walk ends at the free slot, short of the end.
  if (pcName != nullptr || ulSector == ZEM_NONE) {
    pstScan->ulLastSector = ulLast;
    pstScan->ulGrowIndex = ulGrow;
  }
  return true;
}

// Walk directory ulDir once, looking at its sectors where they lie; false
// when it is no directory. Without a name the walk ends at the first free
// slot (all that an append needs); with one it goes on to the chain's end
// unless the name turns up.
bool bScanDir(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName, uint8_t ucType, DirScan* pstScan) {
  *pstScan = DirScan{false, ZEM_NONE, 0, ulDir, 1};
  size_t uLen = pcName == nullptr ? 0 : strlen(pcName);
  if (bScanIndexed(pstVol, ulDir, pcName, uLen, ucType, pstScan)) return true;
  ZEMDirWalk w;
  vZEMDirLook(&w, ulDir);
  while (bZEMDirNextSlot(pstVol, &w)) {
    const ZEMDirEntry& e = *pstZEMDirSlot(&w);
    if (e.ucType == SECTOR_FREE && pstScan->ulSlotSector == ZEM_NONE) {
      pstScan->ulSlotSector = w.stChain.ulSector;
      pstScan->ucSlot = w.ucSlot;
      if (pcName == nullptr) return true;
    }
    if (pcName != nullptr && e.ucType == ucType && bZEMNameIs(&e, pcName, uLen)) {
      pstScan->bNameTaken = true;
      return true;
    }
  }
  if (w.stChain.ulSector == ZEM_NONE) return false;
  pstScan->ulLastSector = w.stChain.ulSector;
  pstScan->ulGrowIndex = w.stChain.ulIndex;
  return true;
}

// Room for one more entry at the place a scan found and for ulSectors new
// sectors of the thing to be entered: the free sectors that both need must
// be there.
bool bRoomAt(ZEMVolume* pstVol, const DirScan& stScan, uint32_t ulSectors) {
  return bFreeSectorsAhead(pstVol, stScan.ulSlotSector != ZEM_NONE ? ulSectors : ulSectors + 1);
}

// Enter the record at the place a scan found: its first free slot, or else
// a new sector linked to the chain's full last one (the link written
// first). Returns the sector that holds the entry, ZEM_NONE when the volume
// had no sector to grow by.
uint32_t ulEnterAt(ZEMVolume* pstVol, const DirScan& stScan, const ZEMFile* pstFile, const char* pcName,
                   uint16_t bDirectory) {
  ZEMSector st;
  if (stScan.ulSlotSector != ZEM_NONE) {
    vZEMReadSector(pstVol, &st, stScan.ulSlotSector);
    vZEMSetDirEntry(&st, stScan.ucSlot, *pstFile, pcName, bDirectory);
    vZEMWriteSector(pstVol, &st, stScan.ulSlotSector);
    return stScan.ulSlotSector;
  }
  vZEMReadSector(pstVol, &st, stScan.ulLastSector);
  uint32_t ulNew = ulZEMFindFreeSector(pstVol);
  st.stHeader.ulNextSector = ulNew;
  vZEMWriteSector(pstVol, &st, stScan.ulLastSector);
  if (ulNew == ZEM_NONE) return ZEM_NONE;
  vZEMPrepareSector(&st, SECTOR_DIRECTORY, pstFile->ulFileNumber, stScan.ulGrowIndex, ZEM_NONE);
  vZEMSetDirEntry(&st, 0, *pstFile, pcName, bDirectory);
  vZEMWriteSector(pstVol, &st, ulNew);
  return ulNew;
}

// The slot that a handle names while its file is open, else null.
ZEMFile* pstOpenSlot(ZEMVolume* pstVol, uint8_t ucHandle) {
  if (ucHandle >= ZEM_MAX_OPEN_FILES) return nullptr;
  ZEMFile* p = &pstVol->stFiles[ucHandle];
  return p->ulStartSector == ZEM_NONE ? nullptr : p;
}

}  // namespace

/*==========================================================================
 * Start-up, formatting and mounting
 *========================================================================*/

void vZEMInitFS(ZEMVolume* pstVol, ZEMStore* pstStore) {
  pstVol->pstStore = pstStore;
  pstVol->stZEMInfo = ZEMInfo{};
  vZEMSimInit(pstVol->pstStore, &pstVol->stPrint);
  // A store that could not be created is not open: "Creating ZEM" and
  // "ready." would report a volume that was never made.
  if (pstVol->pstStore->bMemoryCreated && pstVol->pstStore->ucZEMMemState == 1) {
    vZEMPrintf(&pstVol->stPrint, "Creating ZEM\n\r");
    vZEMCreateFS(pstVol, pstStore, ZEM_STORE_SECTORS, ZEM_MAX_FILES);
    // Only a formatted store takes the store's name.
    if (bZEMSimPublishStore(pstVol->pstStore)) vZEMPrintf(&pstVol->stPrint, "ready.\n\r");
  }
  vZEMMountFS(pstVol, pstStore);
}

void vZEMMountFS(ZEMVolume* pstVol, ZEMStore* pstStore) {
  pstVol->pstStore = pstStore;
  // As at a program start: a store without system info leaves it all zero,
  // never with an earlier mount's descriptor.
  pstVol->stZEMInfo = ZEMInfo{};
  vZEMLoadFS(pstVol);
  pstVol->stCurrentDir = stEmptyFile;
  pstVol->stCurrentDir.ulStartSector = pstVol->stZEMInfo.ulRootDirSector;
  for (ZEMFile& f : pstVol->stFiles) f = stEmptyFile;
  memset(pstVol->aucSlotWrote, 0, sizeof pstVol->aucSlotWrote);
  memset(pstVol->aucReplacing, 0, sizeof pstVol->aucReplacing);
}

void vZEMCreateFS(ZEMVolume* pstVol, ZEMStore* pstStore, uint32_t ulSectors, uint32_t ulMaxFiles) {
  pstVol->pstStore = pstStore;
  vZEMDropDirIndex(pstVol);  // the directories it held are formatted away
  uint32_t ulTables = ulMaxFiles / ZEM_FFN_PER_SECTOR + 1;
  pstVol->stZEMInfo.ulSectorCount = ulSectors;
  pstVol->stZEMInfo.ulSectorSize = ZEM_SECTOR_SIZE;
  pstVol->stZEMInfo.ulMaxFiles = ulMaxFiles;
  pstVol->stZEMInfo.ulSystemSector = 0;
  pstVol->stZEMInfo.ulFFNSector = pstVol->stZEMInfo.ulSystemSector + 1;
  pstVol->stZEMInfo.ulRootDirSector = pstVol->stZEMInfo.ulFFNSector + ulTables;

  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_SYSTEM_INFO, 0, 0, ZEM_NONE);
  st.stInfo = pstVol->stZEMInfo;
  vZEMWriteSector(pstVol, &st, pstVol->stZEMInfo.ulSystemSector);
  for (uint32_t k = 0; k < ulTables; ++k) {
    uint32_t ulNext = (k + 1 == ulTables) ? ZEM_NONE : pstVol->stZEMInfo.ulFFNSector + k + 1;
    vZEMPrepareSector(&st, SECTOR_FFN_TABLE, 0, k, ulNext);
    vZEMWriteSector(pstVol, &st, pstVol->stZEMInfo.ulFFNSector + k);
  }
  vZEMPrepareSector(&st, SECTOR_DIRECTORY, 0, 0, ZEM_NONE);
  vZEMWriteSector(pstVol, &st, pstVol->stZEMInfo.ulRootDirSector);
  (void)ulZEMGetFreeFileNumber(pstVol);  // number 0: the root directory's
}

void vZEMLoadFS(ZEMVolume* pstVol) {
  pstVol->ulLastFreeSector = ZEM_NONE;
  vZEMDropDirIndex(pstVol);  // what it held was another mount's
  if (pstVol->pstStore->ucZEMMemState != 1) {
    pstVol->ucZEMVolumeState = ZEM_VOL_NO_STORE;
  } else if (pstVol->pstStore->ulNumSectors == 0) {
    // Nothing to read: the descriptor is not taken from an unfilled buffer.
    pstVol->ucZEMVolumeState = ZEM_VOL_EMPTY;
  } else {
    ZEMSector st;
    vZEMReadSector(pstVol, &st, 0);
    if (st.stHeader.ucType != SECTOR_SYSTEM_INFO) {
      pstVol->ucZEMVolumeState = ZEM_VOL_NOT_FORMATTED;
    } else if (!bZEMIsVolume(&st)) {
      // Never taken for a descriptor: nothing may be written by its fields.
      pstVol->ucZEMVolumeState = ZEM_VOL_NOT_ZEM;
    } else {
      pstVol->stZEMInfo = st.stInfo;
      pstVol->ucZEMVolumeState =
          pstVol->stZEMInfo.ulRootDirSector < pstVol->pstStore->ulNumSectors ? ZEM_VOL_OK : ZEM_VOL_BAD_DESCRIPTOR;
    }
  }
  // The search primes the cursor for the writes to come. A store opened for
  // reading only takes none: a search there starts from the root as this
  // one would, on a volume that nothing changes, and finds the same sector,
  // so the mount spares the look at every used sector.
  if (bZEMSimWritable(pstVol->pstStore)) (void)ulZEMFindFreeSector(pstVol);
}

uint32_t ulZEMGetRootDirSector(ZEMVolume* pstVol) { return pstVol->stZEMInfo.ulRootDirSector; }

uint16_t bZEMIsVolume(const ZEMSector* pstSector0) {
  if (pstSector0 == nullptr || pstSector0->stHeader.ucType != SECTOR_SYSTEM_INFO) return 0;
  const ZEMInfo& i = pstSector0->stInfo;
  // As vZEMCreateFS lays a volume out; 64 bits, so no field can wrap it.
  uint64_t ullRoot = 1ull + i.ulMaxFiles / ZEM_FFN_PER_SECTOR + 1;
  return i.ulSectorSize == ZEM_SECTOR_SIZE && i.ulSystemSector == 0 && i.ulFFNSector == 1 &&
         i.ulRootDirSector == ullRoot && i.ulSectorCount > ullRoot;
}

uint32_t ulZEMVolumeSectors(const ZEMSector* pstSector0) {
  return bZEMIsVolume(pstSector0) ? pstSector0->stInfo.ulSectorCount : 0;
}

/*==========================================================================
 * Allocation: free sectors
 *========================================================================*/

namespace {

// The last sector a free-sector search looks at: never beyond the fixed
// bound, and never beyond the store's last sector (the store has one).
uint32_t ulSearchEnd(ZEMVolume* pstVol) {
  return pstVol->pstStore->ulNumSectors - 1 < ZEM_SEARCH_LIMIT ? pstVol->pstStore->ulNumSectors - 1 : ZEM_SEARCH_LIMIT;
}

}  // namespace

uint32_t ulZEMFindFreeSector(ZEMVolume* pstVol) {
  uint32_t ulStart =
      (pstVol->ulLastFreeSector == ZEM_NONE) ? pstVol->stZEMInfo.ulRootDirSector : pstVol->ulLastFreeSector;
  if (pstVol->pstStore->ulNumSectors == 0 || pstVol->pstStore->ucZEMMemState != 1) return ZEM_NONE;
  uint32_t ulEnd = ulSearchEnd(pstVol);
  ZEMSector stSpare;
  for (uint32_t s = ulStart; s <= ulEnd; ++s) {
    if (pstZEMLookAt(pstVol, s, &stSpare)->stHeader.ucType == SECTOR_FREE) {
      pstVol->ulLastFreeSector = s;
      return s;
    }
  }
  return ZEM_NONE;
}

void vZEMRewindFreeSearch(ZEMVolume* pstVol) { pstVol->ulLastFreeSector = ZEM_NONE; }

uint32_t ulZEMCountFreeSectors(ZEMVolume* pstVol) {
  if (pstVol->pstStore->ulNumSectors == 0 || pstVol->pstStore->ucZEMMemState != 1) return 0;
  uint32_t ulEnd = ulSearchEnd(pstVol);
  uint32_t ulFree = 0;
  ZEMSector stSpare;
  for (uint32_t s = pstVol->stZEMInfo.ulRootDirSector; s <= ulEnd; ++s)
    if (pstZEMLookAt(pstVol, s, &stSpare)->stHeader.ucType == SECTOR_FREE) ++ulFree;
  return ulFree;
}

bool bZEMFreeSectorsAtLeast(ZEMVolume* pstVol, uint64_t ullNeed) {
  if (ullNeed == 0) return true;
  if (pstVol->pstStore->ulNumSectors == 0 || pstVol->pstStore->ucZEMMemState != 1) return false;
  uint32_t ulFirst = pstVol->stZEMInfo.ulRootDirSector;
  uint64_t ullFree = 0;
  ZEMSector stSpare;
  for (uint32_t s = ulSearchEnd(pstVol) + 1; s-- > ulFirst;)
    if (pstZEMLookAt(pstVol, s, &stSpare)->stHeader.ucType == SECTOR_FREE && ++ullFree == ullNeed) return true;
  return false;
}

uint32_t ulZEMReserveFreeSector(ZEMVolume* pstVol, uint8_t ucType, uint32_t ulFileNumber, uint32_t ulIndex) {
  uint32_t ulSector = ulZEMFindFreeSector(pstVol);
  if (ulSector == ZEM_NONE) return ZEM_NONE;
  ZEMSector st;
  vZEMPrepareSector(&st, ucType, ulFileNumber, ulIndex, ZEM_NONE);
  vZEMWriteSector(pstVol, &st, ulSector);
  return ulSector;
}

/*==========================================================================
 * Allocation: file numbers
 *========================================================================*/

uint32_t ulZEMFindFreeFileNumberSector(uint32_t ulTableIndex, const ZEMSector* pstFFN) {
  for (uint32_t i = 0; i < ZEM_PAYLOAD_SIZE; ++i) {
    uint8_t ucBits = pstFFN->aucData[i];
    if (ucBits == 0) continue;
    uint64_t ullNumber = static_cast<uint64_t>(ulTableIndex) * ZEM_FFN_PER_SECTOR + i * 8 +
                         static_cast<uint32_t>(std::countr_zero(ucBits));
    // ZEM_NONE marks free slots and entries: no file may carry it.
    return ullNumber >= ZEM_NONE ? ZEM_NONE : static_cast<uint32_t>(ullNumber);
  }
  return ZEM_NONE;
}

uint32_t ulZEMGetFreeFileNumber(ZEMVolume* pstVol) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, pstVol->stZEMInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE);
  while (bZEMWalkNext(pstVol, &w)) {
    ZEMSector& st = w.stSector;
    uint32_t r = ulZEMFindFreeFileNumberSector(st.stHeader.ulIndex, &st);
    if (r == ZEM_NONE) continue;
    st.aucData[(r / 8) % ZEM_PAYLOAD_SIZE] &= static_cast<uint8_t>(~(1u << (r % 8)));
    vZEMWriteSector(pstVol, &st, w.ulSector);
    return r;
  }
  return ZEM_NONE;
}

void vZEMGiveBackFileNumber(ZEMVolume* pstVol, uint32_t ulNumber) {
  if (ulNumber == ZEM_NONE) return;
  ZEMChainWalk w;
  vZEMWalkBegin(&w, pstVol->stZEMInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE);
  while (bZEMWalkNext(pstVol, &w)) {
    ZEMSector& st = w.stSector;
    if (st.stHeader.ulIndex != ulNumber / ZEM_FFN_PER_SECTOR) continue;
    uint8_t& ucBits = st.aucData[(ulNumber / 8) % ZEM_PAYLOAD_SIZE];
    uint8_t ucBit = static_cast<uint8_t>(1u << (ulNumber % 8));
    if ((ucBits & ucBit) != 0) return;  // free already: nothing to write
    ucBits = static_cast<uint8_t>(ucBits | ucBit);
    vZEMWriteSector(pstVol, &st, w.ulSector);
    return;
  }
}

uint32_t ulZEMCountFreeFileNumbers(ZEMVolume* pstVol) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, pstVol->stZEMInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE);
  uint32_t ulFree = 0;
  while (bZEMWalkNext(pstVol, &w))
    for (uint8_t ucBits : w.stSector.aucData) ulFree += static_cast<uint32_t>(std::popcount(ucBits));
  return ulFree;
}

/*==========================================================================
 * Directory entries
 *========================================================================*/

void vZEMSetDirEntry(ZEMSector* pstSector, uint8_t ucIndex, ZEMFile stFile, const char* pcName,
                     uint16_t bDirectory) {
  if (pstSector == nullptr || ucIndex >= ZEM_DIR_ENTRIES) return;
  ZEMDirEntry e;
  memset(&e, 0, sizeof e);
  e.ulFileNumber = stFile.ulFileNumber;
  e.ulStartSector = stFile.ulStartSector;
  e.ulLength = stFile.ulLength;
  e.ucType = bDirectory ? SECTOR_DIRECTORY : SECTOR_FILE;
  e.ucReserved = 0;
  if (pcName != nullptr) memcpy(e.acName, pcName, strnlen(pcName, ZEM_NAME_MAX));
  pstSector->astEntries[ucIndex] = e;
}

void vZEMAppendFileToDirectory(ZEMVolume* pstVol, uint32_t ulDirSector, const ZEMFile* pstFile, const char* pcName,
                               uint16_t bDirectory) {
  DirScan stScan;
  if (pstFile == nullptr || !bScanDir(pstVol, ulDirSector, nullptr, 0, &stScan)) return;
  (void)ulEnterAt(pstVol, stScan, pstFile, pcName, bDirectory);
}

namespace {

// Set the entry's length from the record, or free it.
void vChangeEntry(ZEMDirEntry* pstEntry, const ZEMFile* pstFile, bool bRemove) {
  if (bRemove) memset(pstEntry, ZEM_ERASED, sizeof *pstEntry);
  else pstEntry->ulLength = pstFile->ulLength;
}

// Change the record's entry in the sector it was found or put in, when that
// is a directory sector and holds it still: false when it does not.
bool bChangeEntryAtHint(ZEMVolume* pstVol, const ZEMFile* pstFile, bool bRemove) {
  uint32_t s = pstFile->ulEntrySector;
  if (s == 0 || !bZEMSectorInStore(pstVol, s)) return false;
  ZEMSector st;
  vZEMReadSector(pstVol, &st, s);
  if (st.stHeader.ucType != SECTOR_DIRECTORY) return false;
  for (ZEMDirEntry& e : st.astEntries) {
    if (e.ulFileNumber != pstFile->ulFileNumber) continue;
    vChangeEntry(&e, pstFile, bRemove);
    vZEMWriteSector(pstVol, &st, s);
    return true;
  }
  return false;
}

// Find the first entry that carries the record's file number, in the
// record's directory (the root when it names none); set its length from the
// record, or free it, and write the sector back. No match writes nothing.
void vChangeEntryByNumber(ZEMVolume* pstVol, const ZEMFile* pstFile, bool bRemove) {
  if (pstFile == nullptr) return;
  // File numbers are one per file on the volume: the entry that carries it
  // where the lookup saw it is the one the walk below would find.
  if (bChangeEntryAtHint(pstVol, pstFile, bRemove)) return;
  ZEMDirWalk w;
  vZEMDirBegin(&w, pstFile->ulDirSector == ZEM_NONE ? pstVol->stZEMInfo.ulRootDirSector : pstFile->ulDirSector);
  while (bZEMDirNextSlot(pstVol, &w)) {
    ZEMDirEntry& e = *pstZEMDirSlotToChange(&w);
    if (e.ulFileNumber != pstFile->ulFileNumber) continue;
    vChangeEntry(&e, pstFile, bRemove);
    vZEMWriteSector(pstVol, &w.stChain.stSector, w.stChain.ulSector);
    return;
  }
}

}  // namespace

void vZEMUpdateFileLengthInDir(ZEMVolume* pstVol, const ZEMFile* pstFile) {
  vChangeEntryByNumber(pstVol, pstFile, false);
}

void vZEMRemoveFileInDir(ZEMVolume* pstVol, const ZEMFile* pstFile) { vChangeEntryByNumber(pstVol, pstFile, true); }

uint16_t bZEMNameIs(const ZEMDirEntry* pstEntry, const char* pcName, size_t uLen) {
  const ZEMDirEntry& e = *pstEntry;
  if (uLen > sizeof e.acName || memcmp(e.acName, pcName, uLen) != 0) return 0;
  return uLen == sizeof e.acName || e.acName[uLen] == '\0';
}

ZEMFile stZEMFileOfEntry(const ZEMDirEntry* pstEntry, uint32_t ulDirSector, uint32_t ulEntrySector) {
  ZEMFile stFound = stEmptyFile;
  stFound.ulFileNumber = pstEntry->ulFileNumber;
  stFound.ulLength = pstEntry->ulLength;
  stFound.ulStartSector = pstEntry->ulStartSector;
  stFound.ulCurrentSector = pstEntry->ulStartSector;
  stFound.ulCurrentIndex = 0;
  stFound.ulDirSector = ulDirSector;
  stFound.uiPos = 0;
  stFound.ucLocked = 0;
  stFound.ulEntrySector = ulEntrySector;
  return stFound;
}

ZEMFile stZEMFindFile(ZEMVolume* pstVol, uint32_t ulDirSector, const char* pcName, uint16_t bDirectory) {
  uint8_t ucWanted = bDirectory ? SECTOR_DIRECTORY : SECTOR_FILE;
  if (pcName == nullptr) return stEmptyFile;
  size_t uLen = strlen(pcName);
  uint32_t ulSector = ZEM_NONE;
  uint8_t ucSlot = 0;
  ZEMDirEntry stEntry;
  uint8_t ucIndexed = ucZEMIndexFind(pstVol, ulDirSector, pcName, uLen, ucWanted, &ulSector, &ucSlot, &stEntry);
  if (ucIndexed == ZEM_INDEX_ABSENT) return stEmptyFile;
  if (ucIndexed == ZEM_INDEX_FOUND) return stZEMFileOfEntry(&stEntry, ulDirSector, ulSector);
  ZEMDirWalk w;
  vZEMDirLook(&w, ulDirSector);
  while (bZEMDirNextSlot(pstVol, &w)) {
    const ZEMDirEntry& e = *pstZEMDirSlot(&w);
    if (e.ucType != ucWanted || !bZEMNameIs(&e, pcName, uLen)) continue;
    return stZEMFileOfEntry(&e, ulDirSector, w.stChain.ulSector);
  }
  return stEmptyFile;
}

/*==========================================================================
 * Current directory
 *========================================================================*/

void vZEMRootDir(ZEMVolume* pstVol) {
  pstVol->stCurrentDir = stEmptyFile;
  pstVol->stCurrentDir.ulStartSector = pstVol->stZEMInfo.ulRootDirSector;
}

uint16_t bZEMMkDir(ZEMVolume* pstVol, const char* pcName) {
  uint32_t ulDir = pstVol->stCurrentDir.ulStartSector;
  // One walk: the name must be free, and the entry must fit before
  // anything is claimed.
  DirScan stScan;
  if (!bScanDir(pstVol, ulDir, pcName, SECTOR_DIRECTORY, &stScan)) return 0;
  if (stScan.bNameTaken || !bRoomAt(pstVol, stScan, 1)) return 0;
  ZEMFile stNew = stZEMNewFile(pstVol, SECTOR_DIRECTORY);
  if (stNew.ulStartSector == ZEM_NONE) return 0;
  (void)ulEnterAt(pstVol, stScan, &stNew, pcName, 1);
  ZEMFile stParent = pstVol->stCurrentDir;
  vZEMAppendFileToDirectory(pstVol, stNew.ulStartSector, &stParent, "..", 1);
  return 1;
}

uint16_t bZEMCdDir(ZEMVolume* pstVol, const char* pcName) {
  ZEMFile stFound = stZEMFindFile(pstVol, pstVol->stCurrentDir.ulStartSector, pcName, 1);
  if (stFound.ulStartSector == ZEM_NONE) return 0;
  pstVol->stCurrentDir = stFound;
  return 1;
}

void vZEMPutShown(ZEMVolume* pstVol, char c) {
  unsigned char uc = static_cast<unsigned char>(c);
  if (pstVol->bZEMEscapeControls && (uc < 0x20 || uc == 0x7F)) vZEMPrintf(&pstVol->stPrint, "\\x%02X", uc);
  else vZEMPrintBytes(&pstVol->stPrint, &c, 1);
}

void vOutputString(ZEMVolume* pstVol, const char* pcText, uint8_t ucWidth) {
  bool bEnded = pcText == nullptr;
  for (uint8_t i = 0; i < ucWidth; ++i) {
    if (!bEnded && pcText[i] == '\0') bEnded = true;
    if (bEnded) vZEMPrintf(&pstVol->stPrint, " ");
    else vZEMPutShown(pstVol, pcText[i]);
  }
}

void vZEMDirLine(ZEMVolume* pstVol, const ZEMDirEntry* pstEntry) {
  const ZEMDirEntry& e = *pstEntry;
  vZEMPrintf(&pstVol->stPrint, " ");
  vOutputString(pstVol, e.acName, 16);
  vZEMPrintf(&pstVol->stPrint, " ");
  if (e.ucType == SECTOR_DIRECTORY) vZEMPrintf(&pstVol->stPrint, " <DIR> ");
  else if (e.ucType == SECTOR_FILE) vZEMPrintf(&pstVol->stPrint, " %5d ", static_cast<int32_t>(e.ulLength));
  vZEMPrintf(&pstVol->stPrint, " %5d ", static_cast<int32_t>(e.ulStartSector));
  vZEMPrintf(&pstVol->stPrint, "%s", pstVol->pcZEMLineEnd);
}

void vZEMDirHeader(ZEMVolume* pstVol) {
  vZEMPrintf(&pstVol->stPrint, " File Name         Leng   Start %s", pstVol->pcZEMLineEnd);
  vZEMPrintf(&pstVol->stPrint, "--------------------------------%s", pstVol->pcZEMLineEnd);
}

void vZEMDir(ZEMVolume* pstVol) {
  vZEMDirHeader(pstVol);
  ZEMDirWalk w;
  vZEMDirBegin(&w, pstVol->stCurrentDir.ulStartSector);
  ZEMDirEntry e;
  while (bZEMDirNext(pstVol, &w, &e)) vZEMDirLine(pstVol, &e);
}

/*==========================================================================
 * Paths
 *========================================================================*/

uint8_t stParseNextPathPart(char* pcPart, const char* pcPath, uint16_t* puiPos) {
  memset(pcPart, 0, ZEM_PART_SIZE);
  for (uint32_t i = 0; i < ZEM_PART_SIZE; ++i) {
    char c = pcPath[*puiPos];
    if (c == '\\') {
      ++*puiPos;
      return 1;
    }
    if (c == '\0') return 0;
    pcPart[i] = c;
    ++*puiPos;
  }
  return 2;
}

ZEMFile stParsePath(ZEMVolume* pstVol, uint32_t ulDirSector, const char* pcPath) {
  // The position is 16 bits wide: a longer path cannot be walked to its end.
  if (pcPath == nullptr || strlen(pcPath) > 0xFFFF - ZEM_PART_SIZE) return stEmptyFile;
  uint32_t ulDir = ulDirSector == ZEM_NONE ? pstVol->stZEMInfo.ulRootDirSector : ulDirSector;
  char acPart[ZEM_PART_SIZE];
  uint16_t uiPos = 0;
  for (uint32_t ulParts = 0;; ++ulParts) {
    uint8_t ucResult = stParseNextPathPart(acPart, pcPath, &uiPos);
    if (ucResult == 0) return stZEMFindFile(pstVol, ulDir, acPart, 0);
    if (ucResult == 2) return stEmptyFile;
    if (ulParts == 0) continue;  // whatever stands before the first backslash
    ZEMFile stInner = stZEMFindFile(pstVol, ulDir, acPart, 1);
    if (stInner.ulStartSector == ZEM_NONE) return stEmptyFile;
    ulDir = stInner.ulStartSector;
  }
}

/*==========================================================================
 * Files: the open-file table and a file's life
 *========================================================================*/

uint8_t ucZEMFindFreeFileEntry(ZEMVolume* pstVol) {
  for (uint8_t i = 0; i < ZEM_MAX_OPEN_FILES; ++i)
    if (pstVol->stFiles[i].ulFileNumber == ZEM_NONE) return i;
  return ZEM_NO_HANDLE;
}

ZEMFile stZEMNewFile(ZEMVolume* pstVol, uint8_t ucType) {
  ZEMFile stNew = stEmptyFile;
  if (ucType != SECTOR_DIRECTORY && ucType != SECTOR_FILE) return stNew;
  uint32_t ulSector = ulZEMFindFreeSector(pstVol);
  uint32_t ulNumber = ulZEMGetFreeFileNumber(pstVol);
  // No file is made without a number of its own: ZEM_NONE marks free slots.
  if (ulNumber == ZEM_NONE) return stNew;
  if (ulSector != ZEM_NONE) {
    ZEMSector st;
    vZEMPrepareSector(&st, ucType, ulNumber, 0, ZEM_NONE);
    vZEMWriteSector(pstVol, &st, ulSector);
  }
  stNew.ulFileNumber = ulNumber;
  stNew.ulLength = 0;
  stNew.ulStartSector = ulSector;
  stNew.ulCurrentSector = ulSector;
  stNew.ulCurrentIndex = 0;
  stNew.ulDirSector = ZEM_NONE;
  stNew.uiPos = 0;
  stNew.ucLocked = 0;
  return stNew;
}

uint8_t ucZEMCreateFile(ZEMVolume* pstVol, const char* pcName) {
  uint32_t ulDir = pstVol->stCurrentDir.ulStartSector;
  // One walk of the directory tells whether the name is free, where the
  // entry goes and whether it will fit; close finds the entry where it went.
  DirScan stScan;
  if (!bScanDir(pstVol, ulDir, pcName, SECTOR_FILE, &stScan)) return ZEM_NO_HANDLE;
  if (stScan.bNameTaken) return ZEM_NO_HANDLE;
  uint8_t ucSlot = ucZEMFindFreeFileEntry(pstVol);
  if (ucSlot == ZEM_NO_HANDLE) return ZEM_NO_HANDLE;
  // Refuse before anything is claimed when the entry would not fit.
  if (!bRoomAt(pstVol, stScan, 1)) return ZEM_NO_HANDLE;
  ZEMFile stNew = stZEMNewFile(pstVol, SECTOR_FILE);
  if (stNew.ulStartSector == ZEM_NONE) return ZEM_NO_HANDLE;
  pstVol->stFiles[ucSlot] = stNew;
  pstVol->aucSlotWrote[ucSlot] = 1;
  pstVol->stFiles[ucSlot].ulEntrySector = ulEnterAt(pstVol, stScan, &stNew, pcName, 0);
  pstVol->stFiles[ucSlot].ulDirSector = ulDir;
  return ucSlot;
}

uint8_t ucZEMOpenFile(ZEMVolume* pstVol, const char* pcName) {
  if (ucZEMFindFreeFileEntry(pstVol) == ZEM_NO_HANDLE) return ZEM_NO_HANDLE;
  ZEMFile stFound = stZEMFindFile(pstVol, pstVol->stCurrentDir.ulStartSector, pcName, 0);
  return ucZEMOpenFileRecord(pstVol, &stFound);
}

uint8_t ucZEMOpenFileRecord(ZEMVolume* pstVol, const ZEMFile* pstFound) {
  uint8_t ucSlot = ucZEMFindFreeFileEntry(pstVol);
  if (ucSlot == ZEM_NO_HANDLE) return ZEM_NO_HANDLE;
  pstVol->aucSlotWrote[ucSlot] = 0;
  // An entry whose start names no sector (a damaged one) opens nothing and
  // must leave the slot free: a slot that kept its number stayed taken,
  // and 32 such opens left none for any file after them.
  if (pstFound->ulStartSector == ZEM_NONE) {
    pstVol->stFiles[ucSlot] = stEmptyFile;
    return ZEM_NO_HANDLE;
  }
  pstVol->stFiles[ucSlot] = *pstFound;
  vZEMSeekEOF(pstVol, &pstVol->stFiles[ucSlot]);
  return ucSlot;
}

void vZEMSeekEOF(ZEMVolume* pstVol, ZEMFile* pstFile) {
  if (pstFile == nullptr) return;
  ZEMChainWalk w;
  vZEMWalkBegin(&w, pstFile->ulStartSector, SECTOR_FILE, pstFile->ulFileNumber);
  while (bZEMWalkLook(pstVol, &w)) {
  }
  if (w.ulSector == ZEM_NONE) {
    pstFile->ulLength = 0;  // a start that begins no chain of the file's holds nothing
    pstFile->uiPos = 0;
    return;
  }
  // A file holds no more than its chain: a damaged entry that claims more
  // would have readers copy (and print) up to 4 GiB of nothing.
  uint64_t ullHeld = static_cast<uint64_t>(w.ulIndex) * ZEM_PAYLOAD_SIZE;
  if (pstFile->ulLength > ullHeld) pstFile->ulLength = static_cast<uint32_t>(ullHeld);
  pstFile->ulCurrentSector = w.ulSector;
  pstFile->ulCurrentIndex = pstZEMWalkSector(&w)->stHeader.ulIndex;
  pstFile->uiPos = uiLastSectorBytes(pstFile->ulLength);
}

void vZEMSeekBegin(ZEMVolume* pstVol, uint8_t ucHandle) {
  ZEMFile* p = pstOpenSlot(pstVol, ucHandle);
  if (p == nullptr) return;
  p->ulCurrentSector = p->ulStartSector;
  p->uiPos = 0;
  p->ulCurrentIndex = 0;
}

void vZEMSeek(ZEMFile* pstFile) { (void)pstFile; }

void vZEMCloseFile(ZEMVolume* pstVol, uint8_t ucHandle) {
  ZEMFile* p = pstOpenSlot(pstVol, ucHandle);
  if (p == nullptr) return;
  // A replacement closed without its switch is given up.
  if (pstVol->aucReplacing[ucHandle]) {
    vZEMReplaceAbort(pstVol, ucHandle);
    return;
  }
  if (pstVol->aucSlotWrote[ucHandle]) vZEMUpdateFileLengthInDir(pstVol, p);
  pstVol->aucSlotWrote[ucHandle] = 0;
  *p = stEmptyFile;
}

uint32_t ulZEMFileLength(ZEMVolume* pstVol, uint8_t ucHandle) {
  ZEMFile* p = pstOpenSlot(pstVol, ucHandle);
  return p == nullptr ? 0 : p->ulLength;
}

uint16_t bZEMKillFile(ZEMVolume* pstVol, const char* pcName) {
  ZEMFile stFound = stZEMFindFile(pstVol, pstVol->stCurrentDir.ulStartSector, pcName, 0);
  if (stFound.ulStartSector == ZEM_NONE) return 0;
  return bZEMKillFileRecord(pstVol, &stFound);
}

namespace {

// Give back the sectors of a file's chain, first to last. Only the file's
// own sectors: a damaged link into another chain must not free that chain's.
void vFreeFileChain(ZEMVolume* pstVol, uint32_t ulStart, uint32_t ulFileNumber) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, ulStart, SECTOR_FILE, ulFileNumber);
  vZEMWalkFreeRest(pstVol, &w);
}

}  // namespace

uint16_t bZEMKillFileRecord(ZEMVolume* pstVol, const ZEMFile* pstFile) {
  if (pstFile == nullptr || pstFile->ulStartSector == ZEM_NONE) return 0;
  // A slot left on a killed file would read and write sectors that are free.
  for (const ZEMFile& f : pstVol->stFiles)
    if (f.ulStartSector == pstFile->ulStartSector) return 0;
  vZEMRemoveFileInDir(pstVol, pstFile);

  vFreeFileChain(pstVol, pstFile->ulStartSector, pstFile->ulFileNumber);
  return 1;
}

void vZEMKillFile(ZEMVolume* pstVol, const char* pcName) { (void)bZEMKillFile(pstVol, pcName); }

/*==========================================================================
 * Files: replacing one whole
 *========================================================================*/

namespace {

// Enter a new file's chain (ucZEMCreateBegin) under its name, with its
// length, in the one slot write that makes it appear. Where the directory
// has no free slot it grows by a sector that holds the entry, linked first
// as every directory grows. False, with nothing written, when the name has
// been taken meanwhile or no sector is left to grow by.
bool bEnterCreated(ZEMVolume* pstVol, uint8_t ucHandle) {
  const ZEMFile& stNew = pstVol->stFiles[ucHandle];
  DirScan stScan;
  if (!bScanDir(pstVol, stNew.ulDirSector, pstVol->aacCreated[ucHandle], SECTOR_FILE, &stScan) || stScan.bNameTaken)
    return false;
  if (stScan.ulSlotSector == ZEM_NONE && ulZEMFindFreeSector(pstVol) == ZEM_NONE) return false;
  return ulEnterAt(pstVol, stScan, &stNew, pstVol->aacCreated[ucHandle], 0) != ZEM_NONE;
}

bool bReplacing(ZEMVolume* pstVol, uint8_t ucHandle) {
  return ucHandle < ZEM_MAX_OPEN_FILES && pstVol->aucReplacing[ucHandle] != ZEM_WHOLE_NONE;
}

// Let a replacing handle go without a write: its new chain is the caller's.
void vDropReplacing(ZEMVolume* pstVol, uint8_t ucHandle) {
  pstVol->stFiles[ucHandle] = stEmptyFile;
  pstVol->aucSlotWrote[ucHandle] = 0;
  pstVol->aucReplacing[ucHandle] = 0;
}

}  // namespace

uint8_t ucZEMCreateBegin(ZEMVolume* pstVol, const char* pcName) {
  uint32_t ulDir = pstVol->stCurrentDir.ulStartSector;
  DirScan stScan;
  if (pcName == nullptr || !bScanDir(pstVol, ulDir, pcName, SECTOR_FILE, &stScan) || stScan.bNameTaken)
    return ZEM_NO_HANDLE;
  uint8_t ucSlot = ucZEMFindFreeFileEntry(pstVol);
  if (ucSlot == ZEM_NO_HANDLE || !bRoomAt(pstVol, stScan, 1)) return ZEM_NO_HANDLE;
  ZEMFile stNew = stZEMNewFile(pstVol, SECTOR_FILE);
  // A number taken without a sector to start the file is given back.
  if (stNew.ulStartSector == ZEM_NONE) {
    vZEMGiveBackFileNumber(pstVol, stNew.ulFileNumber);
    return ZEM_NO_HANDLE;
  }
  stNew.ulDirSector = ulDir;
  pstVol->stFiles[ucSlot] = stNew;
  pstVol->aucSlotWrote[ucSlot] = 0;
  memset(pstVol->aacCreated[ucSlot], 0, sizeof pstVol->aacCreated[ucSlot]);
  memcpy(pstVol->aacCreated[ucSlot], pcName, strnlen(pcName, ZEM_NAME_MAX));
  pstVol->aucReplacing[ucSlot] = ZEM_WHOLE_CREATE;
  return ucSlot;
}

uint8_t ucZEMReplaceBegin(ZEMVolume* pstVol, const char* pcName) {
  ZEMFile stOld = stZEMFindFile(pstVol, pstVol->stCurrentDir.ulStartSector, pcName, 0);
  if (stOld.ulStartSector == ZEM_NONE) return ZEM_NO_HANDLE;
  for (const ZEMFile& f : pstVol->stFiles)
    if (f.ulStartSector == stOld.ulStartSector) return ZEM_NO_HANDLE;
  uint8_t ucSlot = ucZEMFindFreeFileEntry(pstVol);
  if (ucSlot == ZEM_NO_HANDLE) return ZEM_NO_HANDLE;
  ZEMFile stNew = stZEMNewFile(pstVol, SECTOR_FILE);
  // A number taken without a sector to start the file is given back.
  if (stNew.ulStartSector == ZEM_NONE) {
    vZEMGiveBackFileNumber(pstVol, stNew.ulFileNumber);
    return ZEM_NO_HANDLE;
  }
  stNew.ulDirSector = stOld.ulDirSector;
  pstVol->stFiles[ucSlot] = stNew;
  pstVol->aucSlotWrote[ucSlot] = 0;
  pstVol->astReplaced[ucSlot] = stOld;
  pstVol->aucReplacing[ucSlot] = ZEM_WHOLE_REPLACE;
  return ucSlot;
}

uint16_t bZEMReplaceCommit(ZEMVolume* pstVol, uint8_t ucHandle) {
  if (!bReplacing(pstVol, ucHandle)) return 0;
  if (pstVol->aucReplacing[ucHandle] == ZEM_WHOLE_CREATE) {
    if (!bEnterCreated(pstVol, ucHandle)) {
      vZEMReplaceAbort(pstVol, ucHandle);
      return 0;
    }
    vDropReplacing(pstVol, ucHandle);
    return 1;
  }
  const ZEMFile stOld = pstVol->astReplaced[ucHandle];
  const ZEMFile stNew = pstVol->stFiles[ucHandle];
  // The old entry, found by its file number: the switch is its one write.
  ZEMDirWalk w;
  vZEMDirBegin(&w, stOld.ulDirSector);
  bool bSwitched = false;
  while (!bSwitched && bZEMDirNextSlot(pstVol, &w)) {
    ZEMDirEntry& e = *pstZEMDirSlotToChange(&w);
    if (e.ucType != SECTOR_FILE || e.ulFileNumber != stOld.ulFileNumber || e.ulStartSector != stOld.ulStartSector)
      continue;
    e.ulFileNumber = stNew.ulFileNumber;
    e.ulStartSector = stNew.ulStartSector;
    e.ulLength = stNew.ulLength;
    vZEMWriteSector(pstVol, &w.stChain.stSector, w.stChain.ulSector);
    bSwitched = true;
  }
  if (!bSwitched) {
    vZEMReplaceAbort(pstVol, ucHandle);
    return 0;
  }
  vDropReplacing(pstVol, ucHandle);
  vFreeFileChain(pstVol, stOld.ulStartSector, stOld.ulFileNumber);
  return 1;
}

void vZEMReplaceAbort(ZEMVolume* pstVol, uint8_t ucHandle) {
  if (!bReplacing(pstVol, ucHandle)) return;
  ZEMFile stNew = pstVol->stFiles[ucHandle];
  vDropReplacing(pstVol, ucHandle);
  vFreeFileChain(pstVol, stNew.ulStartSector, stNew.ulFileNumber);
  // No entry ever named the number: with its sectors freed it is free too.
  vZEMGiveBackFileNumber(pstVol, stNew.ulFileNumber);
}

/*==========================================================================
 * Files: reading and writing along the chain
 *========================================================================*/

ZEMResult resZEMWriteFile(ZEMVolume* pstVol, uint8_t ucHandle, const void* pSource, uint16_t uiCount) {
  ZEMFile* p = pstOpenSlot(pstVol, ucHandle);
  return p == nullptr ? ZEM_BAD_HANDLE : resZEMWriteFileBuffer(pstVol, p, pSource, uiCount);
}

void vZEMWriteFile(ZEMVolume* pstVol, uint8_t ucHandle, const void* pSource, uint16_t uiCount) {
  (void)resZEMWriteFile(pstVol, ucHandle, pSource, uiCount);
}

void vZEMReadFile(ZEMVolume* pstVol, uint8_t ucHandle, void* pDest, uint16_t uiCount) {
  ZEMFile* p = pstOpenSlot(pstVol, ucHandle);
  if (p != nullptr) vZEMReadFileBuffer(pstVol, p, pDest, uiCount);
}

namespace {

// Why a record cannot be appended to where it stands, with its current
// sector read into *pstSector; ZEM_OK when it can.
ZEMResult resAppendable(ZEMVolume* pstVol, const ZEMFile* pstFile, ZEMSector* pstSector) {
  if (pstFile == nullptr || pstFile->ulStartSector == ZEM_NONE) return ZEM_BAD_HANDLE;
  if (pstFile->ucLocked != 0) return ZEM_LOCKED;
  if (pstVol->pstStore->ucZEMMemState != 1) return ZEM_STORE_CLOSED;
  const ZEMFile& r = *pstFile;
  if (!bZEMSectorInStore(pstVol, r.ulCurrentSector)) return ZEM_DAMAGED;
  vZEMReadSector(pstVol, pstSector, r.ulCurrentSector);
  // Files are written at their end only: elsewhere the write would have to
  // overwrite bytes in place, and is refused. So is a sector that is not the
  // file's own (a damaged entry naming a free sector or another file's).
  if (pstSector->stHeader.ulFileNumber != r.ulFileNumber) return ZEM_DAMAGED;
  if (pstSector->stHeader.ulNextSector != ZEM_NONE || r.uiPos != uiLastSectorBytes(r.ulLength))
    return ZEM_NOT_AT_END;
  // The end must be in the sector that holds the length's last byte. A file
  // left open at a restart keeps its entry's older length while its chain
  // runs on; appending at the chain's end would leave stale bytes between.
  uint32_t ulEndIndex = r.ulLength == 0 ? 0 : (r.ulLength - 1) / ZEM_PAYLOAD_SIZE;
  if (pstSector->stHeader.ulIndex != ulEndIndex) return ZEM_DAMAGED;
  return ZEM_OK;
}

// The free sector that a search finds once sector ulTaken, just found and
// not yet written, holds the file: the search looks past it. Where it finds
// none the cursor stays on ulTaken, as a search after that write leaves it.
uint32_t ulFindFreeSectorPast(ZEMVolume* pstVol, uint32_t ulTaken) {
  pstVol->ulLastFreeSector = ulTaken + 1;
  uint32_t ulFree = ulZEMFindFreeSector(pstVol);
  if (ulFree == ZEM_NONE) pstVol->ulLastFreeSector = ulTaken;
  return ulFree;
}

}  // namespace

// A sector the file grows by is written once, with its header, its data and,
// where the data runs on, its link: the current sector first, linked to it,
// then it. (Before, it was written prepared, a header and erased data, and
// at once again with its data; the two writes are now one of the second's
// bytes, and every other write is where it was.) A cut or tear of that one
// write leaves only states the two writes could leave, B standing for the
// sector as it was, P for the prepared image and W for the one written now:
// - cut before it: B, as a cut before P;
// - torn after k <= 12 bytes: W's first k bytes are P's (type, file number,
//   index) and the rest is B, as P torn after k;
// - torn after k > 12 bytes, the rest kept: W's first k bytes and then B's;
//   P from byte 12 on is all 0xFF (the link ZEM_NONE, the data erased), and
//   so is a free sector on a sound volume (the check reports one that is
//   not, repair erases it, and ZEM frees a sector by erasing it whole): the
//   same bytes as W torn after k with P under it;
// - torn with the rest scrambled: W's first k bytes and noise, as W torn
//   (or, for k <= 12, P torn) with noise.
// Only a free sector with other bytes than 0xFF behind its type byte, which
// a cut that tore a free sector's write leaves until the next repair, would
// keep those bytes behind a torn W where the two writes left 0xFF. The old
// order leaves that state too: W torn with noise behind its first k bytes,
// the noise being any bytes, those among them.
//
// The record takes each sector's bytes only once the store took that
// sector, so that after a refusal the length is what the chain holds.
ZEMResult resZEMWriteFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, const void* pSource, uint16_t uiCount) {
  ZEMSector b;
  ZEMResult res = resAppendable(pstVol, pstFile, &b);
  if (res != ZEM_OK) return res;
  ZEMFile& r = *pstFile;

  vMarkWritten(pstVol, pstFile);
  const uint8_t* pucSrc = static_cast<const uint8_t*>(pSource);
  uint32_t n = uiCount;
  uint8_t ucType = b.stHeader.ucType;
  uint32_t ulAt = r.ulCurrentSector;  // where b goes
  uint32_t ulPos = r.uiPos;           // where in b the bytes go
  bool bFresh = false;                // ulAt is not written yet: it is free on the media
  while (ulPos + n > ZEM_PAYLOAD_SIZE) {
    uint32_t c = ZEM_PAYLOAD_SIZE - ulPos;
    memcpy(b.aucData + ulPos, pucSrc, c);
    // Volume full: b keeps what fits and ends the chain; the rest is dropped.
    uint32_t ulNew = bFresh ? ulFindFreeSectorPast(pstVol, ulAt) : ulZEMFindFreeSector(pstVol);
    if (ulNew != ZEM_NONE) b.stHeader.ulNextSector = ulNew;
    if ((res = resZEMWriteSector(pstVol, &b, ulAt)) != ZEM_OK) {
      // A sector not written is free still: the next search may take it.
      if (bFresh) pstVol->ulLastFreeSector = ulAt;
      return res;
    }
    r.ulCurrentSector = ulAt;
    r.ulCurrentIndex = b.stHeader.ulIndex;
    r.uiPos = ZEM_PAYLOAD_SIZE;
    r.ulLength += c;
    if (ulNew == ZEM_NONE) return ZEM_NO_SECTOR;
    pucSrc += c;
    n -= c;
    vZEMPrepareSector(&b, ucType, r.ulFileNumber, r.ulCurrentIndex + 1, ZEM_NONE);
    ulAt = ulNew;
    ulPos = 0;
    bFresh = true;
  }
  if (n != 0) memcpy(b.aucData + ulPos, pucSrc, n);  // a count of 0 may come with no buffer
  if ((res = resZEMWriteSector(pstVol, &b, ulAt)) != ZEM_OK) {
    if (bFresh) pstVol->ulLastFreeSector = ulAt;
    return res;
  }
  r.ulCurrentSector = ulAt;
  r.ulCurrentIndex = b.stHeader.ulIndex;
  r.uiPos = static_cast<uint16_t>(ulPos + n);
  r.ulLength += n;
  return ZEM_OK;
}

void vZEMWriteFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, const void* pSource, uint16_t uiCount) {
  (void)resZEMWriteFileBuffer(pstVol, pstFile, pSource, uiCount);
}

void vZEMReadFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, void* pDest, uint16_t uiCount) {
  if (pstFile == nullptr || pstFile->ucLocked != 0) return;
  ZEMFile& r = *pstFile;
  uint8_t* pucDst = static_cast<uint8_t*>(pDest);
  uint32_t n = uiCount;
  if (n == 0) return;  // nothing to move, and there may be no buffer
  if (!bZEMSectorInStore(pstVol, r.ulCurrentSector) || r.uiPos > ZEM_PAYLOAD_SIZE) {
    memset(pucDst, ZEM_ERASED, n);
    return;
  }
  ZEMChainWalk w;
  (void)bZEMWalkFrom(pstVol, &w, r.ulCurrentSector, r.ulStartSector, SECTOR_FILE, r.ulFileNumber, 1);
  const ZEMSector* pb = pstZEMWalkSector(&w);
  while (r.uiPos + n > ZEM_PAYLOAD_SIZE) {
    uint32_t c = ZEM_PAYLOAD_SIZE - r.uiPos;
    memcpy(pucDst, pb->aucData + r.uiPos, c);
    pucDst += c;
    n -= c;
    if (!bZEMWalkLook(pstVol, &w)) {
      // Past the chain's end: erased bytes, and the position stays behind
      // the last sector's last byte.
      memset(pucDst, ZEM_ERASED, n);
      r.uiPos = ZEM_PAYLOAD_SIZE;
      return;
    }
    pb = pstZEMWalkSector(&w);
    r.ulCurrentSector = w.ulSector;
    r.uiPos = 0;
  }
  memcpy(pucDst, pb->aucData + r.uiPos, n);
  r.uiPos = static_cast<uint16_t>(r.uiPos + n);
}

/*==========================================================================
 * Files: positions, rewriting in place, shortening
 *========================================================================*/

namespace {

// Walk the file's chain to the sector at place ulIndex: false when the chain
// ends before it.
bool bChainSector(ZEMVolume* pstVol, const ZEMFile* pstFile, uint32_t ulIndex, ZEMChainWalk* pstWalk) {
  vZEMWalkBegin(pstWalk, pstFile->ulStartSector, SECTOR_FILE, pstFile->ulFileNumber);
  for (uint32_t i = 0; i <= ulIndex; ++i)
    if (!bZEMWalkNext(pstVol, pstWalk)) return false;
  return true;
}

}  // namespace

uint16_t bZEMSeekTo(ZEMVolume* pstVol, ZEMFile* pstFile, uint32_t ulOffset) {
  if (pstFile == nullptr || ulOffset > pstFile->ulLength) return 0;
  // Behind a full sector the position stays in it: the next sector may not
  // exist yet, and a write there adds it.
  uint32_t ulIndex = ulOffset / ZEM_PAYLOAD_SIZE;
  uint32_t ulPos = ulOffset % ZEM_PAYLOAD_SIZE;
  if (ulPos == 0 && ulIndex > 0) {
    --ulIndex;
    ulPos = ZEM_PAYLOAD_SIZE;
  }
  ZEMChainWalk w;
  if (!bChainSector(pstVol, pstFile, ulIndex, &w)) return 0;
  pstFile->ulCurrentSector = w.ulSector;
  pstFile->ulCurrentIndex = ulIndex;
  pstFile->uiPos = static_cast<uint16_t>(ulPos);
  return 1;
}

uint16_t bZEMOverwriteFile(ZEMVolume* pstVol, const ZEMFile* pstFile, uint32_t ulOffset, const void* pSource,
                           uint16_t uiCount) {
  if (pstFile == nullptr || pstFile->ucLocked != 0) return 0;
  if (static_cast<uint64_t>(ulOffset) + uiCount > pstFile->ulLength) return 0;
  if (uiCount == 0) return 1;
  ZEMChainWalk w;
  if (!bChainSector(pstVol, pstFile, ulOffset / ZEM_PAYLOAD_SIZE, &w)) return 0;
  const uint8_t* pucSrc = static_cast<const uint8_t*>(pSource);
  uint32_t ulPos = ulOffset % ZEM_PAYLOAD_SIZE;
  uint32_t n = uiCount;
  for (;;) {
    uint32_t c = ZEM_PAYLOAD_SIZE - ulPos < n ? ZEM_PAYLOAD_SIZE - ulPos : n;
    memcpy(w.stSector.aucData + ulPos, pucSrc, c);
    if (resZEMWriteSector(pstVol, &w.stSector, w.ulSector) != ZEM_OK) return 0;
    pucSrc += c;
    n -= c;
    if (n == 0) return 1;
    // The length said the bytes are there: a chain that ends early is damaged.
    if (!bZEMWalkNext(pstVol, &w)) return 0;
    ulPos = 0;
  }
}

uint16_t bZEMTruncateFile(ZEMVolume* pstVol, ZEMFile* pstFile, uint32_t ulLength) {
  if (pstFile == nullptr || pstFile->ulStartSector == ZEM_NONE || ulLength > pstFile->ulLength) return 0;
  uint32_t ulStart = pstFile->ulStartSector;
  uint32_t ulLastKept = ulLength == 0 ? 0 : (ulLength - 1) / ZEM_PAYLOAD_SIZE;
  ZEMChainWalk w;
  if (!bChainSector(pstVol, pstFile, ulLastKept, &w)) return 0;

  // The entry first: a cut after it leaves a length the chain holds.
  ZEMFile stShort = *pstFile;
  stShort.ulLength = ulLength;
  vZEMUpdateFileLengthInDir(pstVol, &stShort);

  // The rest of the chain is walked on from the sector as it was.
  ZEMChainWalk wRest = w;
  ZEMSector& st = w.stSector;
  uint32_t ulKept = uiLastSectorBytes(ulLength);
  memset(st.aucData + ulKept, ZEM_ERASED, ZEM_PAYLOAD_SIZE - ulKept);
  st.stHeader.ulNextSector = ZEM_NONE;
  vZEMWriteSector(pstVol, &st, w.ulSector);

  vZEMWalkFreeRest(pstVol, &wRest);

  // No slot may keep a position in the sectors just freed.
  for (ZEMFile& f : pstVol->stFiles) {
    if (f.ulStartSector != ulStart || &f == pstFile) continue;
    if (f.ulLength > ulLength) f.ulLength = ulLength;
    vZEMSeekEOF(pstVol, &f);
  }
  pstFile->ulLength = ulLength;
  vZEMSeekEOF(pstVol, pstFile);
  return 1;
}
