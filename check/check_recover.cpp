// ZEM integrity check, recovery: every sector's header names its chain
// (type, file number, index), so what no entry reaches can be put back.
// A cut chain is joined to the one sector that continues it; chains that
// no entry reaches are gathered by their links, headers and indexes into
// pieces, and each piece that holds data is entered in the directory
// /lost+found, named after its file number. Nothing that holds data is
// freed.
#include "check_internal.h"

#include <cstring>

#include "zem.h"

namespace zemcheck {

namespace {

// Searches for a continuation; each is a pass over the tables (and, for a
// directory, a read per candidate), so a store full of cut chains stays
// linear.
constexpr uint32_t MAX_JOIN_SEARCHES = 64;

// An orphan: a file or directory sector on no chain.
bool bOrphan(ZEMCheckWork* pstWork, uint32_t s) {
  if (s >= pstWork->stRun.ulSectors || pstWork->aulOwner[s] != ZEM_NONE) return false;
  uint8_t c = ucClassOf(pstWork, s);
  return (c == ZEM_CLASS_FILE || c == ZEM_CLASS_DIRECTORY) && (pstWork->aucState[s] & FLAG_UNKNOWN) == 0;
}

// n follows p in a piece: the walk's rule for a later sector (same type,
// the next index, and for a file the same number), judged on the tables
// rather than through a walk. A piece begins at whatever index its first
// sector carries, not at 0, and goes by the class the check took each
// sector for, which for a sector kept as a file under a damaged type byte
// is not the type a walk would read.
bool bFollows(ZEMCheckWork* pstWork, uint32_t p, uint32_t n) {
  if (ucClassOf(pstWork, p) != ucClassOf(pstWork, n) || pstWork->aulIndexOf[n] != pstWork->aulIndexOf[p] + 1)
    return false;
  return ucClassOf(pstWork, p) == ZEM_CLASS_DIRECTORY || pstWork->aulNumberOf[p] == pstWork->aulNumberOf[n];
}

// What follows an orphan: by the headers where they prove its chain (the
// chain of a file whose directory no entry reaches), else by its link.
uint32_t ulNextOfOrphan(ZEMCheckWork* pstWork, uint32_t s, const ZEMSector& st) {
  return bProven(pstWork, s) ? ulProvenNext(pstWork, s) : st.stHeader.ulNextSector;
}

// By the class the check took the sector for: one kept as a file under a
// damaged type byte holds data when its payload is not erased, whatever
// its bytes would read as slots.
bool bHoldsData(ZEMCheckWork* pstWork, uint32_t s, const ZEMSector& st) {
  if (ucClassOf(pstWork, s) == ZEM_CLASS_FILE) return !bAllErased(st.aucData, ZEM_PAYLOAD_SIZE);
  for (const ZEMDirEntry& e : st.astEntries)
    if (e.ucType != SECTOR_FREE) return true;
  return false;
}

// Gather the piece that begins at orphan h: its sectors are claimed (owned
// by h) and linked in aulPieceNext.
void vGatherPiece(ZEMCheckWork* pstWork, uint32_t h) {
  Piece& p = pstWork->astPieces[pstWork->ulPieces++];
  p = Piece{h, 0, pstWork->aulNumberOf[h], pstWork->aulIndexOf[h], ZEM_NONE, ucClassOf(pstWork, h), false, false};
  ZEMSector st;
  for (uint32_t s = h; s != ZEM_NONE;) {
    pstWork->aulOwner[s] = h;
    pstWork->aulPieceNext[s] = ZEM_NONE;
    ++p.ulSectors;
    vZEMReadSector(pstWork->pstVol, &st, s);
    p.bData = p.bData || bHoldsData(pstWork, s, st);
    uint32_t n = ulNextOfOrphan(pstWork, s, st);
    if (!bOrphan(pstWork, n) || !bFollows(pstWork, s, n)) {
      n = p.ucType == ZEM_CLASS_FILE
              ? ulContinuation(pstWork, SECTOR_FILE, pstWork->aulNumberOf[s], pstWork->aulIndexOf[s] + 1)
              : ZEM_NONE;
      if (n != ZEM_NONE) ++pstWork->stRun.stResult.ulJoined;
    }
    pstWork->aulPieceNext[s] = n;
    s = n;
  }
}

// The entries of directory pieces name the pieces they hold: those are
// reached through their directory, not entered on their own.
void vMarkReferenced(ZEMCheckWork* pstWork) {
  ZEMSector st;
  for (uint32_t i = 0; i < pstWork->ulPieces; ++i) {
    if (pstWork->astPieces[i].ucType != ZEM_CLASS_DIRECTORY || !pstWork->astPieces[i].bData) continue;
    for (uint32_t s = pstWork->astPieces[i].ulFirst; s != ZEM_NONE; s = pstWork->aulPieceNext[s]) {
      vZEMReadSector(pstWork->pstVol, &st, s);
      for (const ZEMDirEntry& e : st.astEntries) {
        if (e.ucType == SECTOR_FREE || bNameIs(e, "..") || e.ulStartSector >= pstWork->stRun.ulSectors) continue;
        if (pstWork->aulOwner[e.ulStartSector] != e.ulStartSector || e.ulStartSector == pstWork->astPieces[i].ulFirst)
          continue;
        for (uint32_t k = 0; k < pstWork->ulPieces; ++k)
          if (pstWork->astPieces[k].ulFirst == e.ulStartSector) pstWork->astPieces[k].bReferenced = true;
      }
    }
  }
}

// A number for a piece, taken in the kept FFN table (written with the table
// at the end of the pass): the one wanted when nothing the walk reached
// uses it, else a number the table never handed out (one it did may be
// carried by a file inside a piece, which keeps its own); ZEM_NONE when
// none is left.
uint32_t ulTakeNumber(ZEMCheckWork* pstWork, uint32_t ulWanted) {
  auto bFree = [pstWork](uint32_t n) { return n < pstWork->stRun.stResult.ulNumbers && !bBit(pstWork->aucInUse, n); };
  uint32_t n = ulWanted;
  if (n == ZEM_NONE || !bFree(n)) {
    n = ZEM_NONE;
    for (uint32_t k = 1; k < pstWork->stRun.stResult.ulNumbers && n == ZEM_NONE; ++k)
      if (bFree(k) && bMarkedFree(pstWork, k)) n = k;
  }
  if (n == ZEM_NONE) return ZEM_NONE;
  vSetBit(pstWork->aucInUse, n);
  vMarkTaken(pstWork, n);
  return n;
}

// Write a piece's headers as a chain of its own: indexes from 0, the links
// of the piece, the last ending it; a file's sectors all carry its number,
// a directory's first sector its own.
void vRelinkPiece(ZEMCheckWork* pstWork, const Piece& p) {
  ZEMSector st;
  uint32_t k = 0;
  for (uint32_t s = p.ulFirst; s != ZEM_NONE; s = pstWork->aulPieceNext[s], ++k) {
    vZEMReadSector(pstWork->pstVol, &st, s);
    ZEMSectorHeader h = st.stHeader;
    st.stHeader.ucType = p.ucType;
    st.stHeader.ulIndex = k;
    st.stHeader.ulNextSector = pstWork->aulPieceNext[s];
    if (p.ucType == ZEM_CLASS_FILE || k == 0) st.stHeader.ulFileNumber = p.ulNewNumber;
    memset(st.stHeader.aucFiller, ZEM_ERASED, sizeof st.stHeader.aucFiller);
    if (memcmp(&h, &st.stHeader, sizeof h) != 0) vZEMWriteSector(pstWork->pstVol, &st, s);
  }
}

// The name of a piece in /lost+found: its file number, and the index it
// began at when that was not 0 ("412+100"); "-2", "-3", ... when taken.
void vPieceName(ZEMCheckWork* pstWork, const Piece& p, uint32_t ulDir, char* pcName, size_t uName) {
  char acBase[ZEM_NAME_MAX + 1];
  if (p.ulFirstIndex == 0) snprintf(acBase, sizeof acBase, "%u", p.ulNumber);
  else snprintf(acBase, sizeof acBase, "%u+%u", p.ulNumber, p.ulFirstIndex);
  snprintf(pcName, uName, "%s", acBase);
  uint16_t bDir = p.ucType == ZEM_CLASS_DIRECTORY;
  for (uint32_t i = 2; stZEMFindFile(pstWork->pstVol, ulDir, pcName, bDir).ulStartSector != ZEM_NONE; ++i) {
    char acSuffix[12];
    snprintf(acSuffix, sizeof acSuffix, "-%u", i);
    size_t uKeep = ZEM_NAME_MAX - strlen(acSuffix);
    snprintf(pcName, uName, "%.*s%s", static_cast<int>(uKeep), acBase, acSuffix);
  }
}

// A recovered directory's ".." names /lost+found, which now holds it.
void vPointParentAt(ZEMCheckWork* pstWork, uint32_t ulDir, uint32_t ulLost) {
  ZEMSector st, stLost;
  vZEMReadSector(pstWork->pstVol, &st, ulDir);
  vZEMReadSector(pstWork->pstVol, &stLost, ulLost);
  ZEMDirEntry& e = st.astEntries[0];
  if (e.ucType != SECTOR_DIRECTORY || !bNameIs(e, "..")) return;
  e.ulStartSector = ulLost;
  e.ulFileNumber = stLost.stHeader.ulFileNumber;
  e.ulLength = 0;
  vZEMWriteSector(pstWork->pstVol, &st, ulDir);
}

}  // namespace

uint32_t ulContinuation(ZEMCheckWork* pstWork, uint8_t ucType, uint32_t ulNumber, uint32_t ulIndex) {
  if (pstWork->ulJoinSearches >= MAX_JOIN_SEARCHES || ulIndex == 0) return ZEM_NONE;
  ++pstWork->ulJoinSearches;
  uint32_t ulFound = ZEM_NONE;
  ZEMSector st;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    // Named by no link: a sector that some link names continues that chain.
    if (pstWork->aulOwner[s] != ZEM_NONE || ucClassOf(pstWork, s) != ucType || pstWork->aulIndexOf[s] != ulIndex ||
        pstWork->aucNamed[s] != 0)
      continue;
    if (ucType == SECTOR_FILE && pstWork->aulNumberOf[s] != ulNumber) continue;
    if (ucType == SECTOR_DIRECTORY) {
      // A directory's later sector carries the number of the entry that
      // grew it, in its slot 0 unless that entry is gone.
      vZEMReadSector(pstWork->pstVol, &st, s);
      const ZEMDirEntry& e = st.astEntries[0];
      if (e.ucType != SECTOR_FREE && e.ulFileNumber != st.stHeader.ulFileNumber) continue;
    }
    if (ulFound != ZEM_NONE) return ZEM_NONE;
    ulFound = s;
  }
  return ulFound;
}

namespace {

// A sector on no chain whose type byte names what cannot lie there: a
// system or FFN sector outside the places the descriptor gives them, or a
// free sector that a chain's link names and that still carries a file
// number and an index. Its type byte is damaged. (A sector freed by a cut
// part-way, its type byte erased and the rest not, is named by no link:
// its chain's sectors before it were freed first, or its entry removed.)
bool bStrayType(ZEMCheckWork* pstWork, uint32_t s) {
  uint8_t c = ucClassOf(pstWork, s);
  if (c == ZEM_CLASS_SYSTEM || c == ZEM_CLASS_FFN) return true;
  return c == ZEM_CLASS_FREE && (pstWork->aucState[s] & FLAG_UNERASED) && pstWork->aucNamed[s] > 0 &&
         pstWork->aulNumberOf[s] != ZEM_NONE && pstWork->aulIndexOf[s] != ZEM_NONE;
}

}  // namespace

void vRecoverReset(ZEMCheckWork* pstWork) {
  pstWork->ulJoinSearches = 0;
  pstWork->ulPieces = 0;
  pstWork->stRun.bOrphansLeft = false;
}

bool bClaimOrphans(ZEMCheckWork* pstWork) {
  pstWork->ulPieces = 0;
  memset(pstWork->aucHasPred, 0, (pstWork->stRun.ulSectors + 7) / 8);
  ZEMSector st;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    bool bUnknown =
        pstWork->aulOwner[s] == ZEM_NONE && ((pstWork->aucState[s] & FLAG_UNKNOWN) || bStrayType(pstWork, s));
    if (!bOrphan(pstWork, s) && !bUnknown) continue;
    vZEMReadSector(pstWork->pstVol, &st, s);
    // A directory sector whose payload reads as no slots, or a sector of no
    // known type (or of a type that has no business there) whose payload is
    // not erased, holds data under a damaged type byte: it is kept as a
    // file (and a directory walk never erases its bytes as bad slots).
    bool bData = !bAllErased(st.aucData, ZEM_PAYLOAD_SIZE);
    if (bUnknown ? bData : ucClassOf(pstWork, s) == ZEM_CLASS_DIRECTORY && !bDirectoryPayload(st))
      vSetClass(pstWork, s, ZEM_CLASS_FILE);
  }
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    if (!bOrphan(pstWork, s)) continue;
    vZEMReadSector(pstWork->pstVol, &st, s);
    uint32_t n = ulNextOfOrphan(pstWork, s, st);
    if (bOrphan(pstWork, n) && bFollows(pstWork, s, n)) vSetBit(pstWork->aucHasPred, n);
  }
  // Heads first; then whatever a loop of orphans left, from any sector.
  for (int iRound = 0; iRound < 2; ++iRound)
    for (uint32_t s = 0; s < pstWork->stRun.ulSectors && pstWork->ulPieces < MAX_PIECES; ++s)
      if (bOrphan(pstWork, s) && (iRound == 1 || !bBit(pstWork->aucHasPred, s))) vGatherPiece(pstWork, s);
  // Orphans beyond the table's pieces are left as they are, data and all,
  // for the next repair: what this one enters may well reach them.
  for (uint32_t s = 0; pstWork->ulPieces == MAX_PIECES && s < pstWork->stRun.ulSectors && !pstWork->stRun.bOrphansLeft;
       ++s)
    pstWork->stRun.bOrphansLeft = bOrphan(pstWork, s);
  if (pstWork->stRun.bOrphansLeft)
    vWarning(pstWork, ZEM_NONE, nullptr,
             "more chains on no chain than one repair enters (%u): the rest are kept for the next", MAX_PIECES);
  vMarkReferenced(pstWork);
  bool bAny = false;
  for (uint32_t i = 0; i < pstWork->ulPieces; ++i) {
    Piece& p = pstWork->astPieces[i];
    // An empty file a recovered directory holds belongs to something.
    bool bKeep = p.bData || p.bReferenced;
    if (bKeep && !p.bReferenced) {
      // A directory piece that does not begin its directory carries an
      // entry's number in its first sector: it gets a number of its own.
      bool bOwn = p.ucType == ZEM_CLASS_FILE || p.ulFirstIndex == 0;
      p.ulNewNumber = ulTakeNumber(pstWork, bOwn ? p.ulNumber : ZEM_NONE);
      bKeep = p.ulNewNumber != ZEM_NONE;
    } else if (bKeep) {
      p.ulNewNumber = p.ulNumber;
    }
    if (!bKeep) {
      // Data-less (or no number left): on no chain, as before.
      for (uint32_t s = p.ulFirst; s != ZEM_NONE; s = pstWork->aulPieceNext[s]) pstWork->aulOwner[s] = ZEM_NONE;
      p.ulSectors = 0;
      continue;
    }
    // What a recovered directory holds is reported with that directory.
    if (!p.bReferenced)
      vProblem(pstWork, p.ulFirst, nullptr, "%u %s sector%s of file number %lld on no chain (index %u on)", p.ulSectors,
               p.ucType == ZEM_CLASS_FILE ? "file" : "directory", p.ulSectors == 1 ? "" : "s", llShow(p.ulNumber),
               p.ulFirstIndex);
    vRelinkPiece(pstWork, p);
    bAny = bAny || !p.bReferenced;
  }
  return bAny;
}

void vEnterOrphans(ZEMCheckWork* pstWork) {
  // Entered through the file system, as making a directory and a file
  // would: the descriptor and the cursor as at a program start.
  vZEMLoadFS(pstWork->pstVol);
  ZEMFile stSaved = pstWork->pstVol->stCurrentDir;
  vZEMRootDir(pstWork->pstVol);
  uint32_t ulRoot = pstWork->pstVol->stCurrentDir.ulStartSector;
  uint32_t ulLost = stZEMFindFile(pstWork->pstVol, ulRoot, "lost+found", 1).ulStartSector;
  if (ulLost == ZEM_NONE && bZEMMkDir(pstWork->pstVol, "lost+found")) {
    ulLost = stZEMFindFile(pstWork->pstVol, ulRoot, "lost+found", 1).ulStartSector;
    vRepaired(pstWork, ulLost, "/lost+found", "directory made for what no entry reaches");
  }
  if (ulLost == ZEM_NONE) {
    vWarning(pstWork, ZEM_NONE, nullptr, "no room for /lost+found: orphans are left on no chain");
    pstWork->pstVol->stCurrentDir = stSaved;
    return;
  }
  for (uint32_t i = 0; i < pstWork->ulPieces; ++i) {
    const Piece& p = pstWork->astPieces[i];
    if (p.ulSectors == 0 || p.bReferenced) continue;
    char acName[ZEM_NAME_MAX + 1];
    vPieceName(pstWork, p, ulLost, acName, sizeof acName);
    uint16_t bDir = p.ucType == ZEM_CLASS_DIRECTORY;
    ZEMFile stRecord = stEmptyFile;
    stRecord.ulFileNumber = p.ulNewNumber;
    stRecord.ulStartSector = p.ulFirst;
    stRecord.ulLength = bDir ? 0 : ulRepairLength(p.ulSectors);
    if (bDir && p.ulFirstIndex == 0) vPointParentAt(pstWork, p.ulFirst, ulLost);
    vZEMAppendFileToDirectory(pstWork->pstVol, ulLost, &stRecord, acName, bDir);
    char acPathTo[PATH_MAX_LENGTH];
    snprintf(acPathTo, sizeof acPathTo, "/lost+found/%s", acName);
    if (stZEMFindFile(pstWork->pstVol, ulLost, acName, bDir).ulStartSector != p.ulFirst) {
      vWarning(pstWork, p.ulFirst, acPathTo, "no room in /lost+found: left on no chain");
      continue;
    }
    ++pstWork->stRun.stResult.ulRecovered;
    if (bDir)
      vRepaired(pstWork, p.ulFirst, acPathTo, "directory of %u sector%s entered, length 0 before and after",
                p.ulSectors, p.ulSectors == 1 ? "" : "s");
    else
      vRepaired(pstWork, p.ulFirst, acPathTo,
                "file entered with the %u bytes its chain of %u sector%s holds (before: on no chain)",
                stRecord.ulLength, p.ulSectors, p.ulSectors == 1 ? "" : "s");
  }
  pstWork->pstVol->stCurrentDir = stSaved;
}

}  // namespace zemcheck
