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

void vScanSectors() {
  ZEMSector st;
  memset(aucNamed, 0, stRun.ulSectors);
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) {
    vZEMReadSector(&stZEMTheVolume, &st, s);
    aulOwner[s] = ZEM_NONE;
    uint8_t t = st.stHeader.ucType;
    aulIndexOf[s] = st.stHeader.ulIndex;
    aulNumberOf[s] = st.stHeader.ulFileNumber;
    uint32_t ulNext = st.stHeader.ulNextSector;
    aulNextOf[s] = ulNext;
    if ((t == SECTOR_DIRECTORY || t == SECTOR_FILE) && ulNext < stRun.ulSectors && aucNamed[ulNext] < NAMED_MANY)
      ++aucNamed[ulNext];
    bool bFirst = (t == SECTOR_DIRECTORY || t == SECTOR_FILE) && st.stHeader.ulIndex == 0;
    aulFirstOf[s] = bFirst ? st.stHeader.ulFileNumber : ZEM_NONE;
    if (t <= SECTOR_FILE) {
      aucState[s] = t;
    } else if (t == SECTOR_FREE) {
      aucState[s] = ZEM_CLASS_FREE;
      if (!bAllErased(reinterpret_cast<const uint8_t*>(&st), sizeof st)) {
        aucState[s] |= FLAG_UNERASED;
        vRunAdd(RUN_UNERASED, s, t);
      }
    } else {
      aucState[s] = ZEM_CLASS_DAMAGED | FLAG_UNKNOWN;
      vRunAdd(RUN_UNKNOWN, s, t);
    }
  }
  vRunFlush(RUN_UNKNOWN);
  vRunFlush(RUN_UNERASED);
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
bool bRootAt(uint32_t s, uint32_t ulMaxFiles) {
  return s >= 2 && s < stRun.ulSectors && ucClassOf(s) == ZEM_CLASS_DIRECTORY && s == ulRootByMaxFiles(ulMaxFiles);
}

// One field of the descriptor that must hold a value: reported, and set when
// repairing.
bool bMendField(uint32_t* pulField, uint32_t ulWanted, const char* pcName) {
  if (*pulField == ulWanted) return false;
  vProblem(0, DESCRIPTOR, "%s is %lld, expected %u", pcName, llShow(*pulField), ulWanted);
  if (!stRun.bRepair) return false;
  *pulField = ulWanted;
  vRepaired(0, DESCRIPTOR, "%s set to %u", pcName, ulWanted);
  return true;
}

bool bMendSystemHeader(ZEMSector* pst) {
  bool bChanged = false;
  ZEMSectorHeader& h = pst->stHeader;
  if (h.ulFileNumber != 0 || h.ulIndex != 0 || h.ulNextSector != ZEM_NONE) {
    vProblem(0, DESCRIPTOR, "header has file number %lld, index %lld, next %lld, expected 0, 0, -1",
             llShow(h.ulFileNumber), llShow(h.ulIndex), llShow(h.ulNextSector));
    if (stRun.bRepair) {
      h.ulFileNumber = 0;
      h.ulIndex = 0;
      h.ulNextSector = ZEM_NONE;
      vRepaired(0, DESCRIPTOR, "header set to file number 0, index 0, next -1");
      bChanged = true;
    }
  }
  bChanged |= bMendFiller(pst, 0, DESCRIPTOR);
  uint8_t* pucRest = pst->aucData + sizeof(ZEMInfo);
  if (!bAllErased(pucRest, ZEM_PAYLOAD_SIZE - sizeof(ZEMInfo))) {
    vProblem(0, DESCRIPTOR, "payload bytes 40..495 are not all 0xFF");
    if (stRun.bRepair) {
      memset(pucRest, ZEM_ERASED, ZEM_PAYLOAD_SIZE - sizeof(ZEMInfo));
      vRepaired(0, DESCRIPTOR, "payload bytes 40..495 set to 0xFF");
      bChanged = true;
    }
  }
  return bChanged;
}

}  // namespace

void vSetClass(uint32_t s, uint8_t ucClass) {
  aucState[s] = static_cast<uint8_t>((aucState[s] & ~(CLASS_MASK | FLAG_UNKNOWN | FLAG_UNERASED)) | ucClass);
  if (aulIndexOf[s] == 0) aulFirstOf[s] = aulNumberOf[s];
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
bool bMendRootType(const ZEMInfo& stInfo) {
  uint32_t s = stInfo.ulRootDirSector;
  if (s != ulRootByMaxFiles(stInfo.ulMaxFiles) || s < 2 || s >= stRun.ulSectors) return false;
  ZEMSector st;
  vZEMReadSector(&stZEMTheVolume, &st, s);
  if (!bDirectoryPayload(st)) return false;
  vProblem(s, "/", "type %s, expected 2 (directory)", stTypeText(st.stHeader.ucType).ac);
  vSetClass(s, ZEM_CLASS_DIRECTORY);
  if (stRun.bRepair) {
    st.stHeader.ucType = SECTOR_DIRECTORY;
    vZEMWriteSector(&stZEMTheVolume, &st, s);
    vRepaired(s, "/", "type set to 2 (directory)");
  }
  return true;
}

// A sector written by the check before the tree walk: its tables as
// phase 1 would have read them.
void vTakeAsRead(uint32_t s, const ZEMSector& st) {
  const ZEMSectorHeader& h = st.stHeader;
  aulIndexOf[s] = h.ulIndex;
  aulNumberOf[s] = h.ulFileNumber;
  aulNextOf[s] = h.ulNextSector;
  bool bChain = h.ucType == SECTOR_DIRECTORY || h.ucType == SECTOR_FILE;
  aulFirstOf[s] = bChain && h.ulIndex == 0 ? h.ulFileNumber : ZEM_NONE;
  if (h.ucType <= SECTOR_FILE) aucState[s] = h.ucType;
  else if (h.ucType == SECTOR_FREE) aucState[s] = ZEM_CLASS_FREE;
  else aucState[s] = ZEM_CLASS_DAMAGED | FLAG_UNKNOWN;
}

// What lies in the root's place (st, read from s), when it holds data, is
// copied to a free sector behind it before the root is put there, unless a
// repair that was cut copied it already; the chain it belongs to then finds
// it there. A copy that a cut tore (the same header, named by no link) is
// written again. False when there is no free sector for it.
bool bKeepPlace(uint32_t s, const ZEMSector& st, const char* pcFor) {
  // A free sector holds nothing, whatever its bytes (repair erases it).
  if (ucClassOf(s) == ZEM_CLASS_FREE || bAllErased(st.aucData, ZEM_PAYLOAD_SIZE)) return true;
  // The root's own header over other bytes: a move back that a cut tore,
  // made after the copy.
  const ZEMSectorHeader& h = st.stHeader;
  if (h.ucType == SECTOR_DIRECTORY && h.ulFileNumber == 0 && h.ulIndex == 0) return true;
  ZEMSector stOther;
  uint32_t ulTo = ZEM_NONE;
  uint32_t ulTorn = ZEM_NONE;
  for (uint32_t c = s + 1; c < stRun.ulSectors; ++c) {
    if (aucState[c] == ZEM_CLASS_FREE) {
      if (ulTo == ZEM_NONE) ulTo = c;
      continue;
    }
    if (ucClassOf(c) != ucClassOf(s) || aulNumberOf[c] != aulNumberOf[s] || aulIndexOf[c] != aulIndexOf[s]) continue;
    vZEMReadSector(&stZEMTheVolume, &stOther, c);
    if (memcmp(&stOther, &st, sizeof st) == 0) return true;
    if (aucNamed[c] == 0 && ulTorn == ZEM_NONE) ulTorn = c;
  }
  if (ulTorn != ZEM_NONE) ulTo = ulTorn;
  if (ulTo == ZEM_NONE) return false;
  vZEMWriteSector(&stZEMTheVolume, &st, ulTo);
  vTakeAsRead(ulTo, st);
  vRepaired(ulTo, nullptr, "what sector %u held copied here, before %s goes there", s, pcFor);
  return true;
}

// The root's first sector away from its place, as after it changed places
// with another sector: the one directory sector of number 0 and index 0
// whose payload reads as slots and holds no ".." (every other directory's
// first sector does). ZEM_NONE when there is none, or more than one.
uint32_t ulRootElsewhere(uint32_t s) {
  uint32_t ulFound = ZEM_NONE;
  ZEMSector st;
  for (uint32_t c = 0; c < stRun.ulSectors; ++c) {
    if (c == s || ucClassOf(c) != ZEM_CLASS_DIRECTORY || aulIndexOf[c] != 0 || aulNumberOf[c] != 0) continue;
    vZEMReadSector(&stZEMTheVolume, &st, c);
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
bool bTornOver(uint32_t s, const ZEMSector& st, uint32_t ulRoot, const ZEMSector& stRoot) {
  const uint8_t* puc = reinterpret_cast<const uint8_t*>(&st);
  const uint8_t* pucRoot = reinterpret_cast<const uint8_t*>(&stRoot);
  size_t p = 0;
  while (p < sizeof st && puc[p] == pucRoot[p]) ++p;
  if (p == sizeof st) return false;
  ZEMSector stOther;
  const uint8_t* pucOther = reinterpret_cast<const uint8_t*>(&stOther);
  for (uint32_t c = 0; c < stRun.ulSectors; ++c) {
    if (c == s || c == ulRoot || ucClassOf(c) != ZEM_CLASS_DIRECTORY) continue;
    vZEMReadSector(&stZEMTheVolume, &stOther, c);
    if (memcmp(puc + p, pucOther + p, sizeof st - p) == 0) return true;
  }
  return false;
}

// A directory sector in the root's place whose payload reads as no slots,
// or that a move back tore, while the root's first sector lies elsewhere:
// the move is done again.
bool bRootTorn(uint32_t s) {
  uint32_t ulRoot = ulRootElsewhere(s);
  if (ulRoot == ZEM_NONE) return false;
  ZEMSector st, stRoot;
  vZEMReadSector(&stZEMTheVolume, &st, s);
  vZEMReadSector(&stZEMTheVolume, &stRoot, ulRoot);
  return !bDirectoryPayload(st) || bTornOver(s, st, ulRoot, stRoot);
}

// A directory sector in the root's place that is another directory's (a
// later sector, or a first one with its ".." in slot 0), while the root's
// first sector lies elsewhere: they changed places, and the root is moved
// back instead of the other's header being rewritten as the root's.
bool bRootSwapped(uint32_t s) {
  ZEMSector st;
  vZEMReadSector(&stZEMTheVolume, &st, s);
  const ZEMDirEntry& e = st.astEntries[0];
  bool bOther = st.stHeader.ulIndex != 0 || (e.ucType == SECTOR_DIRECTORY && bNameIs(e, ".."));
  return bOther && ulRootElsewhere(s) != ZEM_NONE;
}

// The descriptor is one formatting wrote (bZEMIsVolume), so the root's
// place is its: a directory elsewhere is never taken for the root, which
// would leave a descriptor no volume has. A root that is not there is put
// back in its place when recovering: its first sector moved back when it
// is found elsewhere, else made anew, so that everything below it can be
// found again, in /lost+found; without recovery that would throw the
// volume away. What its place held is kept first.
bool bMendRoot(const ZEMInfo& stInfo) {
  uint32_t s = stInfo.ulRootDirSector;
  stRun.ulRoot = s;
  bool bTorn = bRootAt(s, stInfo.ulMaxFiles) && bRootTorn(s);
  bool bSwapped = bRootAt(s, stInfo.ulMaxFiles) && !bTorn && bRootSwapped(s);
  if (bRootAt(s, stInfo.ulMaxFiles) && !bTorn && !bSwapped) return true;
  if (bSwapped) {
    vProblem(s, "/", "the root's place holds another directory's sector, the root's first sector lies at sector %u",
             ulRootElsewhere(s));
  } else {
    if (!bTorn && bMendRootType(stInfo)) return true;
    vProblem(0, DESCRIPTOR, "ulRootDirSector %lld names no root directory, and no directory follows the FFN table",
             llShow(s));
  }
  if (!stRun.bRecover || s >= stRun.ulSectors) return false;
  ZEMSector st;
  vZEMReadSector(&stZEMTheVolume, &st, s);
  if (!bKeepPlace(s, st, "the root directory")) {
    vWarning(s, "/", "no free sector to keep what the root's place holds: the root is not made there");
    return false;
  }
  uint32_t ulOld = ulRootElsewhere(s);
  if (ulOld != ZEM_NONE) {
    // Written in its place first, then the sector it came from erased: a
    // cut in between leaves a copy, which recovery keeps.
    vZEMReadSector(&stZEMTheVolume, &st, ulOld);
    vZEMWriteSector(&stZEMTheVolume, &st, s);
    vTakeAsRead(s, st);
    vZEMPrepareSector(&st, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
    vZEMWriteSector(&stZEMTheVolume, &st, ulOld);
    vTakeAsRead(ulOld, st);
    vRepaired(s, "/", "root directory's first sector moved back from sector %u", ulOld);
    return true;
  }
  vZEMPrepareSector(&st, SECTOR_DIRECTORY, 0, 0, ZEM_NONE);
  vZEMWriteSector(&stZEMTheVolume, &st, s);
  vTakeAsRead(s, st);
  vRepaired(s, "/", "root directory made anew, empty: what it held goes to /lost+found");
  return true;
}

void vWarnSizes(const ZEMInfo& stInfo) {
  if (stInfo.ulSectorCount < stRun.ulSectors)
    vWarning(0, DESCRIPTOR, "ulSectorCount is %u, the store has %u sectors", stInfo.ulSectorCount, stRun.ulSectors);
  uint32_t ulAsked = stInfo.ulMaxFiles / ZEM_FFN_PER_SECTOR + 1;
  if (ulAsked != stRun.ulTables)
    vWarning(0, DESCRIPTOR, "ulMaxFiles %u asks for %u FFN table sectors, the table has %u", stInfo.ulMaxFiles,
             ulAsked, stRun.ulTables);
}

}  // namespace

bool bCheckDescriptor() {
  ZEMSector st;
  vZEMReadSector(&stZEMTheVolume, &st, 0);
  aulOwner[0] = 0;
  bool bChanged = bMendSystemHeader(&st);
  ZEMInfo& i = st.stInfo;
  bChanged |= bMendField(&i.ulSystemSector, 0, "ulSystemSector");
  bChanged |= bMendField(&i.ulSectorSize, ZEM_SECTOR_SIZE, "ulSectorSize");
  bChanged |= bMendField(&i.ulFFNSector, 1, "ulFFNSector");
  bool bRoot = bMendRoot(i);
  if (bChanged) vWrite(st, 0);
  if (!bRoot) return false;
  stRun.ulTables = stRun.ulRoot - 1;
  vWarnSizes(i);
  return true;
}

/*--------------------------------------------------------------------------
 * Phase 3: the FFN table
 *------------------------------------------------------------------------*/

bool abFFNChanged[ZEM_CHECK_MAX_FFN_SECTORS];
uint8_t aucInUse[ZEM_CHECK_MAX_FFN_SECTORS * ZEM_PAYLOAD_SIZE];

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
bool bKeepFFNPlace(uint32_t k, ZEMSector* pst) {
  uint32_t s = 1 + k;
  if (!bKeepPlace(s, *pst, "the FFN table")) {
    vWarning(s, FFN_TABLE, "no free sector to keep what the table's place holds");
    return false;
  }
  uint32_t ulFound = ZEM_NONE;
  for (uint32_t c = 1 + stRun.ulTables; c < stRun.ulSectors; ++c) {
    if (ucClassOf(c) != ZEM_CLASS_FFN || aulIndexOf[c] != k || aulNumberOf[c] != 0) continue;
    ulFound = ulFound == ZEM_NONE ? c : ZEM_CHECK_MAX_SECTORS;
  }
  if (ulFound < stRun.ulSectors) {
    ZEMSector stTable;
    vZEMReadSector(&stZEMTheVolume, &stTable, ulFound);
    memcpy(pst->aucData, stTable.aucData, ZEM_PAYLOAD_SIZE);
    vRepaired(s, FFN_TABLE, "bits taken back from sector %u, the table's sector of index %u", ulFound, k);
  } else {
    memset(pst->aucData, 0, ZEM_PAYLOAD_SIZE);
    vRepaired(s, FFN_TABLE, "every number of the sector marked taken: its bits were another sector's");
  }
  return true;
}

void vCheckFFNSector(uint32_t k) {
  uint32_t s = 1 + k;
  ZEMSector& st = astFFN[k];
  vZEMReadSector(&stZEMTheVolume, &st, s);
  aulOwner[s] = 1;
  ZEMSectorHeader& h = st.stHeader;
  uint32_t ulNext = (k + 1 == stRun.ulTables) ? ZEM_NONE : s + 1;
  bool bBad = false;
  if (h.ucType != SECTOR_FFN_TABLE) {
    vProblem(s, FFN_TABLE, "type %s, expected 1 (FFN table)", stTypeText(h.ucType).ac);
    bBad = true;
  }
  if (h.ulFileNumber != 0) {
    vProblem(s, FFN_TABLE, "file number %lld, expected 0", llShow(h.ulFileNumber));
    bBad = true;
  }
  if (h.ulIndex != k) {
    vProblem(s, FFN_TABLE, "index %lld, expected %u", llShow(h.ulIndex), k);
    bBad = true;
  }
  if (h.ulNextSector != ulNext) {
    vProblem(s, FFN_TABLE, "next sector %lld, expected %lld", llShow(h.ulNextSector), llShow(ulNext));
    bBad = true;
  }
  bool bFiller = bMendFiller(&st, s, FFN_TABLE);
  bool bKept =
      bBad && stRun.bRepair && (h.ucType == SECTOR_FILE || h.ucType == SECTOR_DIRECTORY) && bKeepFFNPlace(k, &st);
  if (bBad && stRun.bRepair) {
    // The table's place is fixed by the descriptor, so its headers are
    // known; the bits are kept, and numbers in use are marked below.
    h.ucType = SECTOR_FFN_TABLE;
    h.ulFileNumber = 0;
    h.ulIndex = k;
    h.ulNextSector = ulNext;
    vRepaired(s, FFN_TABLE, "header set to type 1, file number 0, index %u, next %lld", k, llShow(ulNext));
  }
  if (bKept) vTakeAsRead(s, st);
  abFFNChanged[k] = (bBad || bFiller) && stRun.bRepair;
}

}  // namespace

bool bCheckFFN() {
  if (stRun.ulTables > ZEM_CHECK_MAX_FFN_SECTORS) {
    if (stRun.pOut)
      fprintf(stRun.pOut, "not checkable: the FFN table has %u sectors, more than %u\n", stRun.ulTables,
              ZEM_CHECK_MAX_FFN_SECTORS);
    return false;
  }
  memset(aucInUse, 0, stRun.ulTables * ZEM_PAYLOAD_SIZE);
  for (uint32_t k = 0; k < stRun.ulTables; ++k) vCheckFFNSector(k);
  stRun.stResult.ulNumbers = stRun.ulTables * ZEM_FFN_PER_SECTOR;
  return true;
}

bool bMarkedFree(uint32_t ulNumber) {
  return bBit(astFFN[ulNumber / ZEM_FFN_PER_SECTOR].aucData, ulNumber % ZEM_FFN_PER_SECTOR);
}

void vMarkTaken(uint32_t ulNumber) {
  uint32_t k = ulNumber / ZEM_FFN_PER_SECTOR;
  uint32_t i = ulNumber % ZEM_FFN_PER_SECTOR;
  uint8_t& ucBits = astFFN[k].aucData[i / 8];
  ucBits = static_cast<uint8_t>(ucBits & ~(1u << (i % 8)));
  abFFNChanged[k] = true;
}

// A file number seen in use by the file or directory at pcWhat, whose entry
// lies in ulEntrySector.
void vUseNumber(uint32_t ulNumber, uint32_t ulEntrySector, const char* pcWhat) {
  if (ulNumber >= stRun.stResult.ulNumbers) {
    vProblem(ulEntrySector, pcWhat, "file number %lld lies outside the FFN table", llShow(ulNumber));
    return;
  }
  if (bBit(aucInUse, ulNumber)) {
    vProblem(ulEntrySector, pcWhat, "file number %u is also used by another file or directory", ulNumber);
    return;
  }
  vSetBit(aucInUse, ulNumber);
  if (!bMarkedFree(ulNumber)) return;
  uint32_t s = 1 + ulNumber / ZEM_FFN_PER_SECTOR;
  vProblem(s, pcWhat, "file number %u is in use but marked free in the FFN table", ulNumber);
  if (!stRun.bRepair) return;
  vMarkTaken(ulNumber);
  vRepaired(s, pcWhat, "file number %u marked in use", ulNumber);
}

void vFinishFFN() {
  uint32_t ulFree = 0;
  for (uint32_t k = 0; k < stRun.ulTables; ++k) {
    if (abFFNChanged[k]) vZEMWriteSector(&stZEMTheVolume, &astFFN[k], 1 + k);
    for (uint8_t c : astFFN[k].aucData) ulFree += static_cast<uint32_t>(std::popcount(c));
  }
  stRun.stResult.ulNumbersFree = ulFree;
  // No operation but reclaim gives a number back: a volume that makes and
  // kills files runs out of them while nearly empty.
  uint32_t ulNumbers = stRun.stResult.ulNumbers;
  if (static_cast<uint64_t>(ulFree) * 100 < ulNumbers)
    vWarning(1, "FFN table", "only %u of %u file numbers are left (fewer than 1%%): reclaim gives back those no file uses",
             ulFree, ulNumbers);
}

/*--------------------------------------------------------------------------
 * Phase 5: sectors on no chain
 *------------------------------------------------------------------------*/

namespace {

void vEraseSector(uint32_t s) {
  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
  vZEMWriteSector(&stZEMTheVolume, &st, s);
  vRunAdd(RUN_ERASED, s, SECTOR_FREE);
}

}  // namespace

void vCheckOrphans() {
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) {
    if (aulOwner[s] != ZEM_NONE) continue;
    uint8_t c = ucClassOf(s);
    bool bUsed = c <= ZEM_CLASS_FILE;
    if (bUsed) vRunAdd(RUN_ORPHAN, s, c);
    else vRunFlush(RUN_ORPHAN);
    // A used sector is erased only when recovery had room for every piece
    // (it claimed each one that holds data).
    bool bErase = bUsed ? !stRun.bOrphansLeft : (aucState[s] & (FLAG_UNKNOWN | FLAG_UNERASED)) != 0;
    if (stRun.bRepair && bErase) vEraseSector(s);
    else vRunFlush(RUN_ERASED);
  }
  vRunFlush(RUN_ORPHAN);
  vRunFlush(RUN_ERASED);
}

}  // namespace zemcheck
