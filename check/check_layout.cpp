// ZEM integrity check, the phases over the volume's layout: every sector
// once, the descriptor, the FFN table, and at the end the sectors on no
// chain.
#include "check_internal.h"

#include <bit>
#include <cstring>

#include "zem.h"

namespace zemcheck {

/*--------------------------------------------------------------------------
 * Phase 1: every sector once
 *------------------------------------------------------------------------*/

void vScanSectors(ZEMCheckWork* pstWork) {
  ZEMSector stSpare;
  memset(pstWork->aucNamed, 0, pstWork->stRun.ulSectors);
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    // Looked at where the store holds it: a copy of every sector was a
    // third of a check's time.
    const ZEMSector& st = *pstZEMLookAt(pstWork->pstVol, s, &stSpare);
    pstWork->aulOwner[s] = ZEM_NONE;
    uint8_t t = st.stHeader.ucType;
    pstWork->aucTypeOf[s] = t;
    pstWork->aulIndexOf[s] = st.stHeader.ulIndex;
    pstWork->aulNumberOf[s] = st.stHeader.ulFileNumber;
    uint32_t ulNext = st.stHeader.ulNextSector;
    pstWork->aulNextOf[s] = ulNext;
    if ((t == SECTOR_DIRECTORY || t == SECTOR_FILE) && ulNext < pstWork->stRun.ulSectors &&
        pstWork->aucNamed[ulNext] < NAMED_MANY)
      ++pstWork->aucNamed[ulNext];
    bool bFirst = (t == SECTOR_DIRECTORY || t == SECTOR_FILE) && st.stHeader.ulIndex == 0;
    pstWork->aulFirstOf[s] = bFirst ? st.stHeader.ulFileNumber : ZEM_NONE;
    if (t <= SECTOR_FILE) {
      pstWork->aucState[s] = t;
    } else if (t == SECTOR_FREE) {
      pstWork->aucState[s] = ZEM_CLASS_FREE;
      if (!bAllErased(reinterpret_cast<const uint8_t*>(&st), sizeof st)) {
        pstWork->aucState[s] |= FLAG_UNERASED;
        vRunAdd(pstWork, RUN_UNERASED, s, t);
      }
    } else {
      pstWork->aucState[s] = ZEM_CLASS_DAMAGED | FLAG_UNKNOWN;
      vRunAdd(pstWork, RUN_UNKNOWN, s, t);
    }
  }
  vRunFlush(pstWork, RUN_UNKNOWN);
  vRunFlush(pstWork, RUN_UNERASED);
}

/*--------------------------------------------------------------------------
 * Phase 2: the descriptor
 *------------------------------------------------------------------------*/

namespace {

constexpr const char* DESCRIPTOR = "descriptor";

// Where the format puts the root directory: right after the FFN table,
// whose length formatting takes from ulMaxFiles.
uint32_t ulRootByMaxFiles(uint32_t ulMaxFiles) { return 1 + ulMaxFiles / ZEM_FFN_PER_SECTOR + 1; }

// A sector that is the root directory's first one: in its place, and a
// directory sector. Its number and index are mended with the tree.
bool bRootAt(ZEMCheckWork* pstWork, uint32_t s, uint32_t ulMaxFiles) {
  return s >= 2 && s < pstWork->stRun.ulSectors && ucClassOf(pstWork, s) == ZEM_CLASS_DIRECTORY &&
         s == ulRootByMaxFiles(ulMaxFiles);
}

// One field of the descriptor that must hold a value: reported, and set when
// repairing.
bool bMendField(ZEMCheckWork* pstWork, uint32_t* pulField, uint32_t ulWanted, const char* pcName) {
  if (*pulField == ulWanted) return false;
  vProblem(pstWork, 0, DESCRIPTOR, "%s is %lld, expected %u", pcName, llShow(*pulField), ulWanted);
  if (!pstWork->stRun.bRepair) return false;
  *pulField = ulWanted;
  vRepaired(pstWork, 0, DESCRIPTOR, "%s set to %u", pcName, ulWanted);
  return true;
}

bool bMendSystemHeader(ZEMCheckWork* pstWork, ZEMSector* pst) {
  bool bChanged = false;
  ZEMSectorHeader& h = pst->stHeader;
  if (h.ulFileNumber != 0 || h.ulIndex != 0 || h.ulNextSector != ZEM_NONE) {
    vProblem(pstWork, 0, DESCRIPTOR, "header has file number %lld, index %lld, next %lld, expected 0, 0, -1",
             llShow(h.ulFileNumber), llShow(h.ulIndex), llShow(h.ulNextSector));
    if (pstWork->stRun.bRepair) {
      h.ulFileNumber = 0;
      h.ulIndex = 0;
      h.ulNextSector = ZEM_NONE;
      vRepaired(pstWork, 0, DESCRIPTOR, "header set to file number 0, index 0, next -1");
      bChanged = true;
    }
  }
  bChanged |= bMendFiller(pstWork, pst, 0, DESCRIPTOR);
  uint8_t* pucRest = pst->aucData + sizeof(ZEMInfo);
  if (!bAllErased(pucRest, ZEM_PAYLOAD_SIZE - sizeof(ZEMInfo))) {
    vProblem(pstWork, 0, DESCRIPTOR, "payload bytes 40..495 are not all 0xFF");
    if (pstWork->stRun.bRepair) {
      memset(pucRest, ZEM_ERASED, ZEM_PAYLOAD_SIZE - sizeof(ZEMInfo));
      vRepaired(pstWork, 0, DESCRIPTOR, "payload bytes 40..495 set to 0xFF");
      bChanged = true;
    }
  }
  return bChanged;
}

}  // namespace

void vSetClass(ZEMCheckWork* pstWork, uint32_t s, uint8_t ucClass) {
  pstWork->aucState[s] =
      static_cast<uint8_t>((pstWork->aucState[s] & ~(CLASS_MASK | FLAG_UNKNOWN | FLAG_UNERASED)) | ucClass);
  if (pstWork->aulIndexOf[s] == 0) pstWork->aulFirstOf[s] = pstWork->aulNumberOf[s];
}

bool bDirectoryPayload(const ZEMSector& st) {
  for (const ZEMDirEntry& e : st.astEntries)
    if (e.ucType != SECTOR_FREE && e.ucType != SECTOR_DIRECTORY && e.ucType != SECTOR_FILE) return false;
  return bAllErased(st.aucData + sizeof st.astEntries, ZEM_PAYLOAD_SIZE - sizeof st.astEntries);
}

namespace {

// The root directory's first sector in the place that both the descriptor
// and ulMaxFiles give it, whose type byte alone is damaged: nothing else
// can lie there, so it gets its type back.
bool bMendRootType(ZEMCheckWork* pstWork, const ZEMInfo& stInfo) {
  uint32_t s = stInfo.ulRootDirSector;
  if (s != ulRootByMaxFiles(stInfo.ulMaxFiles) || s < 2 || s >= pstWork->stRun.ulSectors) return false;
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, s);
  if (!bDirectoryPayload(st)) return false;
  vProblem(pstWork, s, "/", "type %s, expected 2 (directory)", stTypeText(st.stHeader.ucType).ac);
  vSetClass(pstWork, s, ZEM_CLASS_DIRECTORY);
  if (pstWork->stRun.bRepair) {
    st.stHeader.ucType = SECTOR_DIRECTORY;
    vZEMWriteSector(pstWork->pstVol, &st, s);
    vRepaired(pstWork, s, "/", "type set to 2 (directory)");
  }
  return true;
}

// A sector written by the check before the tree walk: its tables as
// phase 1 would have read them.
void vTakeAsRead(ZEMCheckWork* pstWork, uint32_t s, const ZEMSector& st) {
  const ZEMSectorHeader& h = st.stHeader;
  pstWork->aucTypeOf[s] = h.ucType;
  pstWork->aulIndexOf[s] = h.ulIndex;
  pstWork->aulNumberOf[s] = h.ulFileNumber;
  pstWork->aulNextOf[s] = h.ulNextSector;
  bool bChain = h.ucType == SECTOR_DIRECTORY || h.ucType == SECTOR_FILE;
  pstWork->aulFirstOf[s] = bChain && h.ulIndex == 0 ? h.ulFileNumber : ZEM_NONE;
  if (h.ucType <= SECTOR_FILE) pstWork->aucState[s] = h.ucType;
  else if (h.ucType == SECTOR_FREE) pstWork->aucState[s] = ZEM_CLASS_FREE;
  else pstWork->aucState[s] = ZEM_CLASS_DAMAGED | FLAG_UNKNOWN;
}

// What lies in the root's place (st, read from s), when it holds data, is
// copied to a free sector behind it before the root is put there, unless a
// repair that was cut copied it already; the chain it belongs to then finds
// it there. A copy that a cut tore (the same header, named by no link) is
// written again. False when there is no free sector for it.
bool bKeepPlace(ZEMCheckWork* pstWork, uint32_t s, const ZEMSector& st, const char* pcFor) {
  // A free sector holds nothing, whatever its bytes (repair erases it).
  if (ucClassOf(pstWork, s) == ZEM_CLASS_FREE || bAllErased(st.aucData, ZEM_PAYLOAD_SIZE)) return true;
  // The root's own header over other bytes: a move back that a cut tore,
  // made after the copy.
  const ZEMSectorHeader& h = st.stHeader;
  if (h.ucType == SECTOR_DIRECTORY && h.ulFileNumber == 0 && h.ulIndex == 0) return true;
  ZEMSector stOther;
  uint32_t ulTo = ZEM_NONE;
  uint32_t ulTorn = ZEM_NONE;
  for (uint32_t c = s + 1; c < pstWork->stRun.ulSectors; ++c) {
    if (pstWork->aucState[c] == ZEM_CLASS_FREE) {
      if (ulTo == ZEM_NONE) ulTo = c;
      continue;
    }
    if (ucClassOf(pstWork, c) != ucClassOf(pstWork, s) || pstWork->aulNumberOf[c] != pstWork->aulNumberOf[s] ||
        pstWork->aulIndexOf[c] != pstWork->aulIndexOf[s])
      continue;
    vZEMReadSector(pstWork->pstVol, &stOther, c);
    if (memcmp(&stOther, &st, sizeof st) == 0) return true;
    if (pstWork->aucNamed[c] == 0 && ulTorn == ZEM_NONE) ulTorn = c;
  }
  if (ulTorn != ZEM_NONE) ulTo = ulTorn;
  if (ulTo == ZEM_NONE) return false;
  vZEMWriteSector(pstWork->pstVol, &st, ulTo);
  vTakeAsRead(pstWork, ulTo, st);
  vRepaired(pstWork, ulTo, nullptr, "what sector %u held copied here, before %s goes there", s, pcFor);
  return true;
}

// The root's first sector away from its place, as after it changed places
// with another sector: the one directory sector of number 0 and index 0
// whose payload reads as slots and holds no ".." (every other directory's
// first sector does). ZEM_NONE when there is none, or more than one.
uint32_t ulRootElsewhere(ZEMCheckWork* pstWork, uint32_t s) {
  uint32_t ulFound = ZEM_NONE;
  ZEMSector st;
  for (uint32_t c = 0; c < pstWork->stRun.ulSectors; ++c) {
    if (c == s || ucClassOf(pstWork, c) != ZEM_CLASS_DIRECTORY || pstWork->aulIndexOf[c] != 0 ||
        pstWork->aulNumberOf[c] != 0)
      continue;
    vZEMReadSector(pstWork->pstVol, &st, c);
    const ZEMDirEntry& e = st.astEntries[0];
    if (!bDirectoryPayload(st) || (e.ucType == SECTOR_DIRECTORY && bNameIs(e, ".."))) continue;
    if (ulFound != ZEM_NONE) return ZEM_NONE;
    ulFound = c;
  }
  return ulFound;
}

// The sector in the root's place (st, read from s) as a move back that a
// cut tore leaves it: the bytes of the root's first sector (stRoot, from
// ulRoot) up to some byte, and from there on those of the copy kept of
// what the place held, another directory sector.
bool bTornOver(ZEMCheckWork* pstWork, uint32_t s, const ZEMSector& st, uint32_t ulRoot, const ZEMSector& stRoot) {
  const uint8_t* puc = reinterpret_cast<const uint8_t*>(&st);
  const uint8_t* pucRoot = reinterpret_cast<const uint8_t*>(&stRoot);
  size_t p = 0;
  while (p < sizeof st && puc[p] == pucRoot[p]) ++p;
  if (p == sizeof st) return false;
  ZEMSector stOther;
  const uint8_t* pucOther = reinterpret_cast<const uint8_t*>(&stOther);
  for (uint32_t c = 0; c < pstWork->stRun.ulSectors; ++c) {
    if (c == s || c == ulRoot || ucClassOf(pstWork, c) != ZEM_CLASS_DIRECTORY) continue;
    vZEMReadSector(pstWork->pstVol, &stOther, c);
    if (memcmp(puc + p, pucOther + p, sizeof st - p) == 0) return true;
  }
  return false;
}

// A directory sector in the root's place whose payload reads as no slots,
// or that a move back tore, while the root's first sector lies elsewhere:
// the move is done again.
bool bRootTorn(ZEMCheckWork* pstWork, uint32_t s) {
  uint32_t ulRoot = ulRootElsewhere(pstWork, s);
  if (ulRoot == ZEM_NONE) return false;
  ZEMSector st, stRoot;
  vZEMReadSector(pstWork->pstVol, &st, s);
  vZEMReadSector(pstWork->pstVol, &stRoot, ulRoot);
  return !bDirectoryPayload(st) || bTornOver(pstWork, s, st, ulRoot, stRoot);
}

// A directory sector in the root's place that is another directory's (a
// later sector, or a first one with its ".." in slot 0), while the root's
// first sector lies elsewhere: they changed places, and the root is moved
// back instead of the other's header being rewritten as the root's.
bool bRootSwapped(ZEMCheckWork* pstWork, uint32_t s) {
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, s);
  const ZEMDirEntry& e = st.astEntries[0];
  bool bOther = st.stHeader.ulIndex != 0 || (e.ucType == SECTOR_DIRECTORY && bNameIs(e, ".."));
  return bOther && ulRootElsewhere(pstWork, s) != ZEM_NONE;
}

// The descriptor is one formatting wrote (bZEMIsVolume), so the root's
// place is its: a directory elsewhere is never taken for the root, which
// would leave a descriptor no volume has. A root that is not there is put
// back in its place when recovering: its first sector moved back when it
// is found elsewhere, else made anew, so that everything below it can be
// found again, in /lost+found; without recovery that would throw the
// volume away. What its place held is kept first.
bool bMendRoot(ZEMCheckWork* pstWork, const ZEMInfo& stInfo) {
  uint32_t s = stInfo.ulRootDirSector;
  pstWork->stRun.ulRoot = s;
  bool bTorn = bRootAt(pstWork, s, stInfo.ulMaxFiles) && bRootTorn(pstWork, s);
  bool bSwapped = bRootAt(pstWork, s, stInfo.ulMaxFiles) && !bTorn && bRootSwapped(pstWork, s);
  if (bRootAt(pstWork, s, stInfo.ulMaxFiles) && !bTorn && !bSwapped) return true;
  if (bSwapped) {
    vProblem(pstWork, s, "/",
             "the root's place holds another directory's sector, the root's first sector lies at sector %u",
             ulRootElsewhere(pstWork, s));
  } else {
    if (!bTorn && bMendRootType(pstWork, stInfo)) return true;
    vProblem(pstWork, 0, DESCRIPTOR,
             "ulRootDirSector %lld names no root directory, and no directory follows the FFN table", llShow(s));
  }
  if (!pstWork->stRun.bRecover || s >= pstWork->stRun.ulSectors) return false;
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, s);
  if (!bKeepPlace(pstWork, s, st, "the root directory")) {
    vWarning(pstWork, s, "/", "no free sector to keep what the root's place holds: the root is not made there");
    return false;
  }
  uint32_t ulOld = ulRootElsewhere(pstWork, s);
  if (ulOld != ZEM_NONE) {
    // Written in its place first, then the sector it came from erased: a
    // cut in between leaves a copy, which recovery keeps.
    vZEMReadSector(pstWork->pstVol, &st, ulOld);
    vZEMWriteSector(pstWork->pstVol, &st, s);
    vTakeAsRead(pstWork, s, st);
    vZEMPrepareSector(&st, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
    vZEMWriteSector(pstWork->pstVol, &st, ulOld);
    vTakeAsRead(pstWork, ulOld, st);
    vRepaired(pstWork, s, "/", "root directory's first sector moved back from sector %u", ulOld);
    return true;
  }
  vZEMPrepareSector(&st, SECTOR_DIRECTORY, 0, 0, ZEM_NONE);
  vZEMWriteSector(pstWork->pstVol, &st, s);
  vTakeAsRead(pstWork, s, st);
  vRepaired(pstWork, s, "/", "root directory made anew, empty: what it held goes to /lost+found");
  return true;
}

void vWarnSizes(ZEMCheckWork* pstWork, const ZEMInfo& stInfo) {
  if (stInfo.ulSectorCount < pstWork->stRun.ulSectors)
    vWarning(pstWork, 0, DESCRIPTOR, "ulSectorCount is %u, the store has %u sectors", stInfo.ulSectorCount,
             pstWork->stRun.ulSectors);
  uint32_t ulAsked = stInfo.ulMaxFiles / ZEM_FFN_PER_SECTOR + 1;
  if (ulAsked != pstWork->stRun.ulTables)
    vWarning(pstWork, 0, DESCRIPTOR, "ulMaxFiles %u asks for %u FFN table sectors, the table has %u", stInfo.ulMaxFiles,
             ulAsked, pstWork->stRun.ulTables);
}

}  // namespace

bool bCheckDescriptor(ZEMCheckWork* pstWork) {
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, 0);
  pstWork->aulOwner[0] = 0;
  bool bChanged = bMendSystemHeader(pstWork, &st);
  ZEMInfo& i = st.stInfo;
  bChanged |= bMendField(pstWork, &i.ulSystemSector, 0, "ulSystemSector");
  bChanged |= bMendField(pstWork, &i.ulSectorSize, ZEM_SECTOR_SIZE, "ulSectorSize");
  bChanged |= bMendField(pstWork, &i.ulFFNSector, 1, "ulFFNSector");
  bool bRoot = bMendRoot(pstWork, i);
  if (bChanged) vWrite(pstWork, st, 0);
  if (!bRoot) return false;
  pstWork->stRun.ulTables = pstWork->stRun.ulRoot - 1;
  vWarnSizes(pstWork, i);
  return true;
}

/*--------------------------------------------------------------------------
 * Phase 3: the FFN table
 *------------------------------------------------------------------------*/

namespace {

constexpr const char* FFN_TABLE = "FFN table";

// A file or directory sector in the place of table sector k (st, as read),
// as after it changed places with that table sector: it is kept first in a
// free sector, where its chain finds it, and the table sector takes back
// the bits of the one table sector of index k found elsewhere; without
// one, every number it covers is marked taken, so that none is handed out
// twice. The bits of a file's data would mark numbers free at random.
// True when it was kept: the sector is then the table's in the check's
// tables too, once its header is set.
bool bKeepFFNPlace(ZEMCheckWork* pstWork, uint32_t k, ZEMSector* pst) {
  uint32_t s = 1 + k;
  if (!bKeepPlace(pstWork, s, *pst, "the FFN table")) {
    vWarning(pstWork, s, FFN_TABLE, "no free sector to keep what the table's place holds");
    return false;
  }
  uint32_t ulFound = ZEM_NONE;
  for (uint32_t c = 1 + pstWork->stRun.ulTables; c < pstWork->stRun.ulSectors; ++c) {
    if (ucClassOf(pstWork, c) != ZEM_CLASS_FFN || pstWork->aulIndexOf[c] != k || pstWork->aulNumberOf[c] != 0) continue;
    ulFound = ulFound == ZEM_NONE ? c : ZEM_CHECK_MAX_SECTORS;
  }
  if (ulFound < pstWork->stRun.ulSectors) {
    ZEMSector stTable;
    vZEMReadSector(pstWork->pstVol, &stTable, ulFound);
    memcpy(pst->aucData, stTable.aucData, ZEM_PAYLOAD_SIZE);
    vRepaired(pstWork, s, FFN_TABLE, "bits taken back from sector %u, the table's sector of index %u", ulFound, k);
  } else {
    memset(pst->aucData, 0, ZEM_PAYLOAD_SIZE);
    vRepaired(pstWork, s, FFN_TABLE, "every number of the sector marked taken: its bits were another sector's");
  }
  return true;
}

void vCheckFFNSector(ZEMCheckWork* pstWork, uint32_t k) {
  uint32_t s = 1 + k;
  ZEMSector& st = pstWork->astFFN[k];
  vZEMReadSector(pstWork->pstVol, &st, s);
  pstWork->aulOwner[s] = 1;
  ZEMSectorHeader& h = st.stHeader;
  uint32_t ulNext = (k + 1 == pstWork->stRun.ulTables) ? ZEM_NONE : s + 1;
  bool bBad = false;
  if (h.ucType != SECTOR_FFN_TABLE) {
    vProblem(pstWork, s, FFN_TABLE, "type %s, expected 1 (FFN table)", stTypeText(h.ucType).ac);
    bBad = true;
  }
  if (h.ulFileNumber != 0) {
    vProblem(pstWork, s, FFN_TABLE, "file number %lld, expected 0", llShow(h.ulFileNumber));
    bBad = true;
  }
  if (h.ulIndex != k) {
    vProblem(pstWork, s, FFN_TABLE, "index %lld, expected %u", llShow(h.ulIndex), k);
    bBad = true;
  }
  if (h.ulNextSector != ulNext) {
    vProblem(pstWork, s, FFN_TABLE, "next sector %lld, expected %lld", llShow(h.ulNextSector), llShow(ulNext));
    bBad = true;
  }
  bool bFiller = bMendFiller(pstWork, &st, s, FFN_TABLE);
  bool bKept = bBad && pstWork->stRun.bRepair && (h.ucType == SECTOR_FILE || h.ucType == SECTOR_DIRECTORY) &&
               bKeepFFNPlace(pstWork, k, &st);
  if (bBad && pstWork->stRun.bRepair) {
    // The table's place is fixed by the descriptor, so its headers are
    // known; the bits are kept, and numbers in use are marked below.
    h.ucType = SECTOR_FFN_TABLE;
    h.ulFileNumber = 0;
    h.ulIndex = k;
    h.ulNextSector = ulNext;
    vRepaired(pstWork, s, FFN_TABLE, "header set to type 1, file number 0, index %u, next %lld", k, llShow(ulNext));
  }
  if (bKept) vTakeAsRead(pstWork, s, st);
  pstWork->abFFNChanged[k] = (bBad || bFiller) && pstWork->stRun.bRepair;
}

}  // namespace

bool bCheckFFN(ZEMCheckWork* pstWork) {
  if (pstWork->stRun.ulTables > ZEM_CHECK_MAX_FFN_SECTORS) {
    if (pstWork->stRun.pOut)
      fprintf(pstWork->stRun.pOut, "not checkable: the FFN table has %u sectors, more than %u\n",
              pstWork->stRun.ulTables, ZEM_CHECK_MAX_FFN_SECTORS);
    return false;
  }
  memset(pstWork->aucInUse, 0, pstWork->stRun.ulTables * ZEM_PAYLOAD_SIZE);
  for (uint32_t k = 0; k < pstWork->stRun.ulTables; ++k) vCheckFFNSector(pstWork, k);
  pstWork->stRun.stResult.ulNumbers = pstWork->stRun.ulTables * ZEM_FFN_PER_SECTOR;
  return true;
}

bool bMarkedFree(ZEMCheckWork* pstWork, uint32_t ulNumber) {
  return bBit(pstWork->astFFN[ulNumber / ZEM_FFN_PER_SECTOR].aucData, ulNumber % ZEM_FFN_PER_SECTOR);
}

void vMarkTaken(ZEMCheckWork* pstWork, uint32_t ulNumber) {
  uint32_t k = ulNumber / ZEM_FFN_PER_SECTOR;
  uint32_t i = ulNumber % ZEM_FFN_PER_SECTOR;
  uint8_t& ucBits = pstWork->astFFN[k].aucData[i / 8];
  ucBits = static_cast<uint8_t>(ucBits & ~(1u << (i % 8)));
  pstWork->abFFNChanged[k] = true;
}

// A file number seen in use by the file or directory at pcWhat, whose entry
// lies in ulEntrySector.
void vUseNumber(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulEntrySector, const char* pcWhat) {
  if (ulNumber >= pstWork->stRun.stResult.ulNumbers) {
    vProblem(pstWork, ulEntrySector, pcWhat, "file number %lld lies outside the FFN table", llShow(ulNumber));
    return;
  }
  if (bBit(pstWork->aucInUse, ulNumber)) {
    vProblem(pstWork, ulEntrySector, pcWhat, "file number %u is also used by another file or directory", ulNumber);
    return;
  }
  vSetBit(pstWork->aucInUse, ulNumber);
  if (!bMarkedFree(pstWork, ulNumber)) return;
  uint32_t s = 1 + ulNumber / ZEM_FFN_PER_SECTOR;
  vProblem(pstWork, s, pcWhat, "file number %u is in use but marked free in the FFN table", ulNumber);
  if (!pstWork->stRun.bRepair) return;
  vMarkTaken(pstWork, ulNumber);
  vRepaired(pstWork, s, pcWhat, "file number %u marked in use", ulNumber);
}

void vFinishFFN(ZEMCheckWork* pstWork) {
  uint32_t ulFree = 0;
  for (uint32_t k = 0; k < pstWork->stRun.ulTables; ++k) {
    if (pstWork->abFFNChanged[k]) vZEMWriteSector(pstWork->pstVol, &pstWork->astFFN[k], 1 + k);
    for (uint8_t c : pstWork->astFFN[k].aucData) ulFree += static_cast<uint32_t>(std::popcount(c));
  }
  pstWork->stRun.stResult.ulNumbersFree = ulFree;
  // No operation but reclaim gives a number back: a volume that makes and
  // kills files runs out of them while nearly empty.
  uint32_t ulNumbers = pstWork->stRun.stResult.ulNumbers;
  if (static_cast<uint64_t>(ulFree) * 100 < ulNumbers)
    vWarning(pstWork, 1, "FFN table",
             "only %u of %u file numbers are left (fewer than 1%%): reclaim gives back those no file uses", ulFree,
             ulNumbers);
}

/*--------------------------------------------------------------------------
 * Phase 5: sectors on no chain
 *------------------------------------------------------------------------*/

namespace {

void vEraseSector(ZEMCheckWork* pstWork, uint32_t s) {
  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
  vZEMWriteSector(pstWork->pstVol, &st, s);
  vRunAdd(pstWork, RUN_ERASED, s, SECTOR_FREE);
}

}  // namespace

void vCheckOrphans(ZEMCheckWork* pstWork) {
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    if (pstWork->aulOwner[s] != ZEM_NONE) continue;
    uint8_t c = ucClassOf(pstWork, s);
    bool bUsed = c <= ZEM_CLASS_FILE;
    if (bUsed) vRunAdd(pstWork, RUN_ORPHAN, s, c);
    else vRunFlush(pstWork, RUN_ORPHAN);
    // A used sector is erased only when recovery had room for every piece
    // (it claimed each one that holds data).
    bool bErase = bUsed ? !pstWork->stRun.bOrphansLeft : (pstWork->aucState[s] & (FLAG_UNKNOWN | FLAG_UNERASED)) != 0;
    if (pstWork->stRun.bRepair && bErase) vEraseSector(pstWork, s);
    else vRunFlush(pstWork, RUN_ERASED);
  }
  vRunFlush(pstWork, RUN_ORPHAN);
  vRunFlush(pstWork, RUN_ERASED);
}

}  // namespace zemcheck
